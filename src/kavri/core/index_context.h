// index_context: the scope record of one searched path.
//
// Search never discovers or reuses an index database above or inside the path it
// searches, so every path resolves to the same "no index root, whole tree" scope:
// resolve_index_context returns an IndexContext whose only varying field is the
// resolved path. The record survives as the scope that search traces carry.
//
// Callers: search orchestration (resolve_search_context, once per searched root),
// which hands the record to the no-index pipeline entry.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kavri::index_context {

// Resolved index context for a query path.
struct IndexContext {
  std::string query_path_abs;
  std::optional<std::string> index_root_abs;
  std::string scope_rel = ".";
  std::string scope_type = "all";
  std::string source = "none";

  bool operator==(const IndexContext&) const = default;
};

// Expands a leading "~", makes the path absolute against the current directory,
// follows links as far as the path exists and removes "." and ".." components.
// An absent path (in whole or in part) still resolves.
std::filesystem::path resolve_abs(const std::string& path);

// Return a noindex context.
IndexContext resolve_index_context(const std::string& path);

}  // namespace kavri::index_context
