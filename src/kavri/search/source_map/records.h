// The records of one source map page and their JSON form.
//
// A page is a SourceMapResult: the resolved root, the mapped target, the clamped
// SourceMapBudget and a list of SourceMapNode (directories, files, sections), with
// the counts, the completeness flag, the next-page cursor and the snapshot
// fingerprint. Records are never changed after they are made: a later page is a
// copy of the unpaged map with some fields replaced. `to_dict` is the one JSON page
// format; the source-map command prints it and the Markdown rendering reads the
// same fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::source_map {

// Default budgets; the builder clamps what callers pass.
inline constexpr std::int64_t DEFAULT_MAX_NODES = 80;
inline constexpr std::int64_t DEFAULT_MAX_DEPTH = 3;
inline constexpr std::int64_t DEFAULT_MAX_FILES_SCANNED = 20000;

// The version written as "schema_version" in every page.
inline constexpr std::int64_t SOURCE_MAP_SCHEMA_VERSION = 1;

struct SourceMapBudget {
  // Nodes per page; also the count above which a mapping mode reports node-budget
  // truncation.
  std::int64_t max_nodes = DEFAULT_MAX_NODES;
  // Depth of ancestor directories a query map turns into directory nodes.
  std::int64_t max_depth = DEFAULT_MAX_DEPTH;
  // Files a query scan may list, entries a directory map may hold, and the cap on
  // the whole node list.
  std::int64_t max_files_scanned = DEFAULT_MAX_FILES_SCANNED;

  // {"max_nodes", "max_depth", "max_files_scanned"}, in that order.
  nlohmann::ordered_json to_dict() const;

  friend bool operator==(const SourceMapBudget&, const SourceMapBudget&) = default;
};

struct SourceMapNode {
  std::string id;    // "dir:…", "file:…" or "section:…#L<first>-L<last>"
  std::string kind;  // "dir", "file" or "section"
  std::string path;  // root-relative, "/" separators, "." for the root
  std::string title;
  double score = 0.0;
  std::optional<std::int64_t> start_line;  // 1-based first line of a section
  std::optional<std::int64_t> end_line;    // last line of a section, inclusive
  std::optional<std::string> summary;
  std::int64_t hit_count = 0;       // matching descendant files (query mode)
  std::int64_t children_count = 0;  // direct children of a directory
  std::vector<std::string> actions;  // follow-up calls
  std::vector<std::string> reasons;  // why the node was chosen

  // "id", "kind", "path", "title", "score" (rounded to 4 decimals, ties to even),
  // "hit_count", "children_count", "actions"; then "start_line" and "end_line" when
  // present, "summary" when present and not empty, "reasons" when not empty.
  nlohmann::ordered_json to_dict() const;

  friend bool operator==(const SourceMapNode&, const SourceMapNode&) = default;
};

struct SourceMapResult {
  std::string root;   // absolute, resolved
  std::string query;  // trimmed; "" when none
  std::string path;   // display path of the mapped target
  std::optional<std::string> node_id;  // as the caller passed it
  SourceMapBudget budget;              // clamped
  std::vector<SourceMapNode> nodes;    // this page, in the mode's order
  std::int64_t scanned_files = 0;
  std::int64_t total_candidates = 0;  // nodes of the whole map, all pages
  bool truncated = false;             // part of the scope is not on this page
  std::vector<std::string> diagnostics;
  // The selected scope was fully enumerated and this is its last page. Sections
  // come from a file's head only, so a file longer than its head window leaves the
  // page incomplete.
  bool complete = true;
  std::optional<std::string> next_cursor;
  std::string fingerprint;

  // All 14 keys, always: "schema_version", "complete", "next_cursor" (null when
  // absent), "fingerprint", "root", "query", "path", "node_id" (null when absent),
  // "budget", "nodes", "scanned_files", "total_candidates", "truncated",
  // "diagnostics".
  nlohmann::ordered_json to_dict() const;

  friend bool operator==(const SourceMapResult&, const SourceMapResult&) = default;
};

}  // namespace kavri::source_map
