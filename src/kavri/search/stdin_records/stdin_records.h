// Structured text piped into `kavri search`, turned into citeable records.
//
// A record is one natural unit of the piped stream (a JSON line, a Markdown
// section or front-matter block, a commit, a diff hunk or changed file, a log
// event) with the span of piped lines it covers, an identifier, a citation anchor,
// named text fields and JSON metadata. Parsing owns record boundaries and anchors;
// ranking belongs to the local search kernel: search_stdin_records writes one
// private snapshot per record and searches them like any directory, so every
// retrieval improvement reaches piped records too.
//
// The search command calls parse_stdin_records with the piped text and the word
// of its --stdin-format option, then search_stdin_records with the records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/errors.h"

namespace kavri::stdin_records {

// The six words of --stdin-format, in order.
inline constexpr std::string_view STDIN_FORMATS[] = {"auto", "text", "jsonl", "markdown", "git", "log"};

struct StdinField {
  std::string name;
  std::string text;  // as the parser produced it, not trimmed

  friend bool operator==(const StdinField&, const StdinField&) = default;
};

struct StdinRecord {
  std::string record_id;
  // "jsonl", "markdown", "log", or for the git family "git-patch", "git-diff", "git-log".
  std::string format;
  std::string kind;
  std::string title;
  std::string ref;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::vector<StdinField> fields;
  // An object: structured facts about the record, in insertion order.
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

struct StdinDetection {
  std::string format;
  std::optional<std::string> subtype;
  double confidence = 0.0;
  std::int64_t records = 0;
  std::string reason;

  friend bool operator==(const StdinDetection&, const StdinDetection&) = default;
};

struct StdinParseResult {
  std::vector<StdinRecord> records;
  StdinDetection detection;
};

// Structured standard input that does not fit the requested format.
class StructuredStdinError : public rt::ValueError {
 public:
  static constexpr int exit_code = 2;
  using rt::ValueError::ValueError;
  const char* type_name() const noexcept override { return "StructuredStdinError"; }
};

// ---- Shared constants and helpers ------------------------------------------------

// The most records one search of piped input takes: each becomes a snapshot file, so
// time, memory and the files written grow with the count. The search command parses
// with this limit and refuses more (exit status 2) before any snapshot is written.
inline constexpr std::size_t MAX_SEARCHED_RECORDS = 100000;
// Every parser takes a record limit: once it has found one record more than the
// limit it stops reading and returns what it has (limit + 1 records), so input far
// beyond the limit costs no more than input just beyond it.
inline constexpr std::size_t NO_RECORD_LIMIT = static_cast<std::size_t>(-1) - 1;

inline constexpr std::size_t SAMPLE_CHARS = 65536;
inline constexpr std::size_t SAMPLE_NONEMPTY_LINES = 500;
inline constexpr std::string_view JSON_ID_KEYS[] = {"id", "docid", "document_id", "resource_id", "sha"};
inline constexpr std::string_view JSON_TITLE_KEYS[] = {"title", "subject", "name", "summary"};
inline constexpr std::string_view JSON_BODY_KEYS[] = {"content", "text", "body", "message", "description", "snippet"};
inline constexpr std::string_view JSON_REF_KEYS[] = {"ref", "url", "href", "path", "file", "uri"};
inline constexpr std::string_view JSON_TIMESTAMP_KEYS[] = {"timestamp", "time", "date", "created_at", "updated_at"};
inline constexpr std::string_view JSON_SEVERITY_KEYS[] = {"level", "severity", "severity_text"};

// Appends the field unless the value is absent or blank; the value is kept untrimmed.
void add_field(std::vector<StdinField>& fields, std::string name, const std::optional<std::string>& value);
// The value trimmed, runs of characters outside [A-Za-z0-9_.-] as one "-", outer
// hyphens removed, cut to 120 characters; may be empty.
std::string slug(std::string_view value);
// The piped text split into lines as every parser numbers them.
std::vector<std::string> physical_lines(std::string_view text);
// The line of text that starts at pos, without its line break, moving pos past the
// break; none once pos is at the end. Reading from 0 to the end yields physical_lines.
std::optional<std::string_view> next_physical_line(std::string_view text, std::size_t& pos);
// The number a run of decimal digits (of any script) spells; none for anything
// else (a sign, a space, the empty text) or a number beyond 64 bits.
std::optional<std::int64_t> decimal_number(std::string_view digits);

// ---- Git -------------------------------------------------------------------------

// Commit records (git log, log -p, format-patch, --oneline) and the hunk and file
// records of their diffs, in stdin order.
std::vector<StdinRecord> parse_git(std::string_view text, std::size_t limit = NO_RECORD_LIMIT);
std::vector<StdinRecord> parse_git_diff_records(const std::vector<std::string>& lines, std::int64_t base_line_no,
                                                const std::optional<std::string>& commit_sha,
                                                const std::optional<std::string>& commit_subject,
                                                std::size_t limit = NO_RECORD_LIMIT);
std::string parse_diff_path(std::string_view line);
// Whether a line is a commit header, a mail-patch start, a one-line log entry or a
// hunk header (the evidence format detection counts).
bool is_commit_line(std::string_view line);
bool is_from_patch_line(std::string_view line);
bool is_oneline_entry(std::string_view line);
bool is_hunk_header(std::string_view line);

// ---- Logs ------------------------------------------------------------------------

// One record per event: a syslog, ISO-dated or logfmt line and its continuations.
std::vector<StdinRecord> parse_log(std::string_view text, std::size_t limit = NO_RECORD_LIMIT);
// The event a line starts, as an ordered map; none when it starts no event.
std::optional<nlohmann::ordered_json> parse_log_start(std::string_view line, std::int64_t line_no);
// key=value pairs of a logfmt line (shell-quoted words); empty when it is none.
std::vector<std::pair<std::string, std::string>> parse_logfmt(std::string_view line);
bool is_log_continuation(std::string_view line);

// ---- JSON lines ------------------------------------------------------------------

// One record per non-blank line. Strict: a line that does not decode raises
// StructuredStdinError ("invalid JSONL at stdin line N: ..."); lenient: it is skipped.
std::vector<StdinRecord> parse_jsonl(std::string_view text, bool strict, std::size_t limit = NO_RECORD_LIMIT);
StdinRecord json_value_to_record(const nlohmann::ordered_json& value, std::int64_t line_no);
// The text of the first usable scalar under the keys, in key order.
std::optional<std::string> first_scalar(const nlohmann::ordered_json& data, std::span<const std::string_view> keys);

// ---- Markdown --------------------------------------------------------------------

std::vector<StdinRecord> parse_markdown(std::string_view text, std::size_t limit = NO_RECORD_LIMIT);
std::vector<StdinRecord> markdown_section_records(const std::vector<std::string>& lines, std::int64_t start_line_no,
                                                  const std::vector<std::pair<std::string, std::string>>& frontmatter,
                                                  std::size_t limit = NO_RECORD_LIMIT);
// 0-based indexes of the opening and closing "---" of a leading front-matter block.
std::optional<std::pair<std::size_t, std::size_t>> frontmatter_bounds(const std::vector<std::string>& lines);
struct Frontmatter {
  std::vector<std::pair<std::string, std::string>> values;  // first-appearance order
  std::size_t body_start_idx = 0;
};
Frontmatter extract_frontmatter(const std::vector<std::string>& lines);
// (level, text) of an ATX heading line.
std::optional<std::pair<int, std::string>> atx_heading(std::string_view line);
std::optional<std::string> metadata_value(const std::vector<std::pair<std::string, std::string>>& data,
                                          std::initializer_list<std::string_view> keys);

// ---- Format detection and the parse entry ----------------------------------------

StdinDetection detect_stdin_format(std::string_view text);
// Parses the piped text in the requested format ("auto" sniffs; "text" parses
// nothing); bytes that are not UTF-8 read as U+FFFD. An explicit format that
// yields no record raises StructuredStdinError. With a limit, more than `limit`
// records in the result means the input holds more than that (see NO_RECORD_LIMIT).
StdinParseResult parse_stdin_records(std::string_view text, std::string_view stdin_format,
                                     std::size_t limit = NO_RECORD_LIMIT);
StdinParseResult parse_detected(std::string_view text, const StdinDetection& detection, bool strict,
                                std::size_t limit = NO_RECORD_LIMIT);
std::string git_subtype(const std::vector<StdinRecord>& records);

// ---- Record search ---------------------------------------------------------------

// What the record search needs of the local search entry: one search over a root
// with at most `result_per_file_cap` rows per file, declared headers for files, and
// an annotator called on every candidate window (returning none drops it).
struct RecordSearchRequest {
  std::string query;
  std::string root;
  std::string mode;
  std::int64_t top_k = 0;
  std::optional<std::string> intent;
  std::int64_t result_per_file_cap = 1;
  bool no_cache = false;
  // The caller's configuration (or the defaults) with code mode off and the
  // file-size limit raised to admit every snapshot.
  config::Config config;
  std::optional<std::map<std::string, std::string>> document_headers;
  std::function<std::optional<models::CandidateChunk>(const models::CandidateChunk&)> candidate_annotator;
};
using LocalSearch = std::function<std::vector<models::SearchResult>(const RecordSearchRequest&)>;


struct RecordSearchOptions {
  std::string mode = "normal";
  std::int64_t top_k = 10;
  std::optional<std::string> intent;
  bool no_cache = false;
  // The caller's configuration, copied for the search and never modified; none
  // searches with the default configuration.
  std::optional<config::Config> config;
};

// The records ranked by the local search: at most one row per record, each row
// citing the record's ref and span. Fails with RuntimeError when the search returns
// a file outside the snapshots or two rows of one snapshot.
std::vector<models::SearchResult> search_stdin_records(std::string_view query, const std::vector<StdinRecord>& records,
                                                       const RecordSearchOptions& options, const LocalSearch& search);
// The snapshot text of one record: its title, then its fields, blank-line separated.
std::string record_text(const StdinRecord& record);

}  // namespace kavri::stdin_records
