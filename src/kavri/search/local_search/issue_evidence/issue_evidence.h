// Typed, grounded evidence of a pasted issue report.
//
// parse_issue_evidence turns a code-search query that reads like an issue (a title
// line, template sections, a traceback, repository paths, error messages, fenced
// code) into one immutable IssueEvidence record, without a model, the network or the
// file system. Its facts are grounded in the repository listing the caller passes:
// a path is repository evidence only when it names exactly one listed file, so paths
// into installed dependencies or the reporter's machine never count.
//
// How the work splits: sections.cpp reads the Markdown shape (title, role-tagged
// sections, residual prose, fenced code blocks); paths.cpp normalizes the listing,
// indexes it and resolves path mentions against it; frames.cpp reads stack frames
// and error lines; parser.cpp assembles the record and the localization text (the
// prose that names the files the issue is about). The issue localizer is the one
// caller of parse_issue_evidence; it stores diagnostics() in its own diagnostics and
// proposes files from localization_paths and stack_frames. Everything here is pure
// over patterns compiled once: safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavri::local_search::issue_evidence {

// One named section of the issue body.
struct IssueSection {
  std::string heading;  // heading text without Markdown markers; never empty
  std::string role;     // one of the section roles (see section_role)
  std::string text;     // the section's prose; never empty, trimmed

  bool operator==(const IssueSection&) const = default;
};

// One stack frame whose file resolves into the repository.
struct IssueStackFrame {
  std::string path;    // always an entry of the normalized known listing
  std::string symbol;  // "" when the frame names no function
  long long line = 0;
  std::optional<long long> column;  // absent when the frame gives none

  bool operator==(const IssueStackFrame&) const = default;
};

// One non-empty fenced code block.
struct IssueCodeBlock {
  std::string language;  // first word of the info string, as written; may be ""
  std::string body;      // the block's lines joined with LF, trimmed; never empty

  bool operator==(const IssueCodeBlock&) const = default;
};

// The parse of one query. Never changed after construction.
struct IssueEvidence {
  std::string title;
  std::vector<IssueSection> sections;
  std::vector<std::string> repo_paths;
  std::vector<std::string> localization_paths;
  std::vector<IssueStackFrame> stack_frames;
  std::vector<std::string> symbols;
  std::vector<std::string> error_lines;
  std::vector<IssueCodeBlock> code_blocks;
  std::string residual_prose;

  bool operator==(const IssueEvidence&) const = default;

  // Content-free counts, safe to publish: exactly "sections", "repo_paths",
  // "localization_paths", "stack_frames", "symbols", "error_lines", "code_blocks",
  // in that order (an ordered JSON object of integers).
  nlohmann::ordered_json diagnostics() const;
};

// The roles whose section prose joins the localization text.
inline const std::set<std::string, std::less<>>& localization_section_roles() {
  static const std::set<std::string, std::less<>> roles = {
      "description", "expected_behavior", "actual_behavior", "behavior_contract", "solution"};
  return roles;
}

// The evidence of `query` against the caller's repository listing (repository-
// relative paths). Raises nothing of its own.
IssueEvidence parse_issue_evidence(std::string_view query,
                                   const std::vector<std::string>& known_paths = {});

namespace detail {

// The non-empty texts, each once, in order of first occurrence.
std::vector<std::string> dedupe(const std::vector<std::string>& items);

// --- sections and fenced code -------------------------------------------------

// The heading text of one line, or absent when the line is no heading ("" for a
// heading of only '#' characters).
std::optional<std::string> heading(std::string_view line);
// The role of a heading text; never absent ("other" when nothing fits).
std::string section_role(std::string_view heading);
// The prose of a block of text, trimmed, or "".
std::string prose(std::string_view text);

struct Sections {
  std::string title;
  std::vector<IssueSection> sections;
  std::string residual_prose;
};
Sections extract_sections(std::string_view text);
std::vector<IssueCodeBlock> extract_code_blocks(std::string_view text);

// --- repository paths ---------------------------------------------------------

// Backslashes become "/", one leading "./" goes, then empty entries and repeats.
std::vector<std::string> normalize_known_paths(const std::vector<std::string>& known_paths);

// The index of one normalized listing.
struct KnownPaths {
  std::unordered_set<std::string> paths;
  std::unordered_map<std::string, std::vector<std::string>> by_basename;

  // Takes an already normalized listing.
  static KnownPaths build(const std::vector<std::string>& known_paths);
};

// The one listed path `raw_path` denotes, or absent.
std::optional<std::string> resolve_known_path(std::string_view raw_path, const KnownPaths& known);
// The path-shaped tokens of `text`, in text order.
std::vector<std::string> path_tokens(std::string_view text);
// The listed paths `text` names, each once, in order of first mention.
std::vector<std::string> extract_repo_paths(std::string_view text, const KnownPaths& known);

// --- stack frames and error lines ---------------------------------------------

struct Location {
  std::string path;
  long long line = 0;
  std::optional<long long> column;
  bool operator==(const Location&) const = default;
};
std::optional<Location> parse_location(std::string_view location);
std::vector<IssueStackFrame> extract_stack_frames(std::string_view text, const KnownPaths& known);
std::vector<std::string> extract_error_lines(std::string_view text);

}  // namespace detail

}  // namespace kavri::local_search::issue_evidence
