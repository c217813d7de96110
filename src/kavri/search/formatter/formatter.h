// Result pages as people, agents and programs read them.
//
// format_results writes one page of rows in the format a FormatOptions names:
// grep-like text blocks (normal or verbose, with highlighted query terms), one
// JSON document, JSON Lines, CSV, Markdown, Obsidian JSON Lines or tab-separated
// file rows. Every format reads a row's location through the location helpers
// (which decide whether line numbers are citations and how a row of a multi-root
// page names its root) and its text through formatted_content (the capped body
// under its capped structural header, image references made absolute). The
// `search`, `web-search` and `isearch` commands call format_results; the JSON
// record builders are also the result schema of the search command's own JSON
// document, of the agent tools and of the management server; format_error_json is
// the structured error object of every machine-mode failure.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"

namespace kavri::formatter {

using models::SearchResult;

// ---- Output options and colours --------------------------------------------------

struct FormatOptions {
  bool color = true;
  // Text path only: verbose blocks with the score bracket.
  bool verbose = false;
  // A name of the dispatch table of format_results; "" and any other name select
  // the text blocks.
  std::string output_format;
  // Handed to the JSON record builder.
  std::string search_mode = "normal";
  // The search root from which the Obsidian format derives its vault.
  std::string search_path;
};

inline constexpr std::string_view RESET = "\x1b[0m";
inline constexpr std::string_view BOLD = "\x1b[1m";
inline constexpr std::string_view RED = "\x1b[31m";
inline constexpr std::string_view GREEN = "\x1b[32m";
inline constexpr std::string_view YELLOW = "\x1b[33m";
inline constexpr std::string_view BLUE = "\x1b[34m";
inline constexpr std::string_view MAGENTA = "\x1b[35m";
inline constexpr std::string_view CYAN = "\x1b[36m";

// NO_COLOR (non-empty) turns colour off and wins; FORCE_COLOR (non-empty) turns it
// on; otherwise colour follows whether standard output is a terminal.
bool detect_color();

// The name by which an agent calls the internal source that produced the row:
// its source id, "chrome site=<profile>" or "chrome" for website rows, "" for a
// local row.
std::string internal_source_name(const SearchResult& result);

// ---- Locations and display paths -------------------------------------------------

// The row's location is a URL: a remote document URL, or a web row (whose
// file_path is then the page address).
bool has_url_location(const SearchResult& result);
// The row's line numbers are navigation hints, not citations.
bool uses_virtual_lines(const SearchResult& result);
// display_path, else file_path, else `fallback`.
std::string local_display_path(const SearchResult& result, std::string_view fallback = "");
// remote_url, else a web row's web_url, else local_display_path.
std::string display_file_path(const SearchResult& result, std::string_view fallback = "?");
// path, path:start or (with include_end) path:start-end; no span for rows with
// virtual lines or no start line.
std::string format_result_location(const SearchResult& result, bool include_end = false,
                                   std::string_view fallback = "?");
// On a page merged from several roots, gives every local row a display_path that
// names its root: relative to `cwd` (the working directory when none) when inside
// it, else absolute. file_path and project_path stay the identity.
void assign_multi_root_display_paths(std::vector<SearchResult>& rows,
                                     const std::optional<std::string>& cwd = std::nullopt);

// ---- Result content --------------------------------------------------------------

inline constexpr std::size_t MAX_FORMATTED_HEADER_BYTES = 1024;
inline constexpr std::size_t FORMAT_CONTENT_SEPARATOR_BYTES = 5;

// At most `limit` characters, with no image reference left open at the end; the
// text itself when limit <= 0 or it already fits.
std::string safe_truncate_snippet(std::string_view text, std::int64_t limit);
// The text with relative image references made absolute against the file the row
// was read from (its derived text.md for a converted document); web and
// internal-source rows are left alone.
std::string rewrite_snippet_image_refs(const SearchResult& result, std::string_view text);
std::string raw_content(const SearchResult& result);
// display_content when non-empty, else raw_content; images rewritten.
std::string display_content(const SearchResult& result);
// The text capped to max_bytes at whole lines, closed by "[truncated]".
std::string truncate_header_utf8_lines(std::string_view text, std::int64_t max_bytes);
// The row's rendered body under its capped structural header: what every format
// shows of a row.
std::string formatted_content(const SearchResult& result);
// Line number -> text of every "L<n>: text" line; the first of a number wins.
std::map<std::int64_t, std::string> numbered_lines(std::string_view text);

// ---- Text and verbose blocks -----------------------------------------------------

// `text` with every control character but the tab written visibly: "\n", "\r" and
// "\xHH" for the C0 controls and DEL, "\u00HH" for the C1 controls; each byte of a
// sequence that is not UTF-8 (a file name that is not UTF-8 keeps its raw bytes) as
// "\xHH". A text page prints file names and file lines as they are; raw, a newline
// in a name would print rows for files that do not exist and an escape sequence in
// a line would reach the terminal. Text without either comes back unchanged.
std::string visible_controls(std::string_view text);

std::string format_normal(const SearchResult& result, std::string_view query, const FormatOptions& options);
std::string format_verbose(const SearchResult& result, std::string_view query, const FormatOptions& options);
std::string format_header(std::string_view file_path, std::int64_t start_line, bool color,
                          bool is_orphan_cache = false, bool is_web = false, bool is_url_location = false);
std::string format_stdin_record_header(std::string_view file_path, bool color);
std::string highlight_lines(const std::vector<std::string>& lines, std::string_view query, bool color);
// Every case-insensitive occurrence of a query term in red bold; the first term in
// query order wins at a position.
std::string highlight_matches(std::string_view text, std::string_view query, bool color);

// ---- JSON records and structured errors ------------------------------------------

struct JsonRecordOptions {
  // Low-level retrieval metadata (the search command's --json --explain).
  bool include_debug = false;
  // Untrusted project background, as separate metadata.
  bool include_context = false;
};

// The compact result object behind "json", "jsonl" and the agent projections.
nlohmann::ordered_json result_to_json_dict(const SearchResult& result, std::string_view search_mode = "normal",
                                           const JsonRecordOptions& options = {});
// The compact object of a web-search row, pinned to provider-snippet evidence.
// ValueError "web-search result must carry a web source" for a row without one.
nlohmann::ordered_json web_search_result_to_json_dict(const SearchResult& result,
                                                      std::string_view search_mode = "normal");
// One JSON line (no newline) of result_to_json_dict.
std::string format_json(const SearchResult& result, std::string_view search_mode = "normal");
// The compact file-listing record of one hit.
nlohmann::ordered_json result_to_files_dict(const SearchResult& result);
// {"error": {"code": ..., "message": ..., "action": ...}} on one line.
std::string format_error_json(std::string_view code, std::string_view message, std::string_view action);

// A document id of at most 8 characters: the shown path's hash on a multi-root
// page, else the index's docid, else the hash of file_path.
std::string stable_docid(const SearchResult& result);
// One line, possibly empty: short_summary, else the content flattened and cut to
// 160 characters.
std::string result_summary(const SearchResult& result);
std::string result_ref(std::string_view file_path, std::int64_t start_line, std::optional<std::int64_t> end_line);
// "embedding", "bm25", "rerank" as the row's scores show them.
std::vector<std::string> result_channels(const SearchResult& result);
nlohmann::ordered_json result_score_details(const SearchResult& result);
// Writes the key unless the value is null, "", [] or {}; zero and false are written.
void put_non_empty(nlohmann::ordered_json& target, const std::string& key, nlohmann::ordered_json value);

// One line of JSON text as every format of this module writes it: ", " and ": ",
// non-ASCII text as itself.
std::string json_line(const nlohmann::ordered_json& value);

// ---- Writers of the formats ------------------------------------------------------

void format_csv(const std::vector<SearchResult>& results, std::ostream& output);
void format_md(const std::vector<SearchResult>& results, std::string_view query, std::ostream& output);
// The fence's language tag: the last component's extension in lower case, "text"
// without one.
std::string markdown_language(std::string_view file_path);
void format_obsidian(const std::vector<SearchResult>& results, std::string_view search_path, std::ostream& output);
// docid, score, location and summary of each row, tab-separated.
void format_files(const std::vector<SearchResult>& results, std::ostream& output);

inline constexpr std::size_t OBSIDIAN_PREVIEW_LINES = 3;
inline constexpr std::size_t OBSIDIAN_PREVIEW_LINE_CHARS = 200;
nlohmann::ordered_json obsidian_match_dict(const SearchResult& result);
std::optional<std::int64_t> obsidian_hit_line(const SearchResult& result);
std::string obsidian_preview(const SearchResult& result, std::optional<std::int64_t> hit_line);
std::string obsidian_section(std::string_view header);
bool is_preview_noise(std::string_view text);
std::int64_t frontmatter_end(const std::map<std::int64_t, std::string>& lines);

// ---- Format dispatch -------------------------------------------------------------

// Writes the page in the format `options` names (detect_color() and defaults when
// none): "json", "jsonl", "obsidian", "files", "md", "csv", else the text blocks
// separated by "--" lines, with "source: " labels on pages that mix internal
// sources. An empty page prints {"results": []}, nothing, or "No results found.".
void format_results(const std::vector<SearchResult>& results, std::string_view query,
                    const std::optional<FormatOptions>& options, std::ostream& output);
void format_results(const std::vector<SearchResult>& results, std::string_view query,
                    const std::optional<FormatOptions>& options = std::nullopt);

// ---- Compact summary and pipeline diagnostics ------------------------------------

// The longest fallback summary, in characters.
inline constexpr std::size_t SUMMARY_CONTENT_MAX = 80;

// The first line with visible content, stripped; one longer than max_len is cut to
// max_len - 1 characters and "\u2026". Empty when no line has content.
std::string first_content_line(std::string_view content, std::size_t max_len = SUMMARY_CONTENT_MAX);
// One numbered block per row: head line (position, location, tag, score), then the
// header, the summary and the keywords when present; rows separated by an empty line.
void format_summary_cli(const std::vector<SearchResult>& results, const std::optional<FormatOptions>& options,
                        std::ostream& output);
void format_summary_cli(const std::vector<SearchResult>& results,
                        const std::optional<FormatOptions>& options = std::nullopt);
// One row as a self-contained block (no colour, no final line break).
std::string format_summary_line(const SearchResult& result, std::int64_t rank);

// One row as a delimited document block for programs: "++++++BeginDocument++++++",
// "Key: value" lines for the fields the row carries, its location, its text after
// "<Content>: " and "++++++EndDocument++++++", joined by LF with no final break.
// Values are inserted as they are.
std::string format_enhanced_chunk(const SearchResult& result);

// The "Pipeline Diagnostics" block of a trace report: route, mode, total, result
// count, the stages slowest first with a bar, one line per root of a multi-root
// report; "No trace data available." for none or an empty report.
void format_explain(const std::optional<nlohmann::ordered_json>& report, std::ostream& output);

}  // namespace kavri::formatter
