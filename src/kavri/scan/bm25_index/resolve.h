// Whether the lexical index serves a request, which indexed root owns the
// request's targets, where that root's store lives, and opening it.
//
// The index is opt-in: KAVRI_BM25_INDEX_BACKEND is "none" unless the user says
// "sqlite", and a search path decides on the backend before it reaches for
// anything else here. Both switches are read through the request environment, so
// a per-request environment (the management server's, a benchmark's) is honoured.
//
// Callers use load_config; stop unless the config is enabled; discover_root (an
// absent answer means the full ripgrep scan serves); open_backend. The search
// step's index attempt and the owner probes (bm25_index/owner) call these;
// db_path_for names the store file where a caller needs it without opening it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"

namespace kavri::bm25_index::resolve {

using sqlite_backend::SqliteBm25Backend;

// The store file name inside a root's .kavri directory.
inline constexpr std::string_view DEFAULT_DB_NAME = "bm25.db";

// The resolved index configuration of one request. load_config only ever yields
// the backends "none" and "sqlite"; the index commands build one directly.
struct IndexConfig {
  std::string backend = "none";
  // An explicit store file as the user wrote it; empty: <root>/.kavri/bm25.db.
  std::string db_path{};

  bool enabled() const noexcept { return backend == "sqlite"; }
  friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
};

// Reads the request environment afresh. An unknown backend is warned about
// ("bm25: unknown backend %r; disabling") and read as "none". Never fails.
IndexConfig load_config();

// Where the store of `root` lives: an explicit db_path with a leading ~ expanded
// (otherwise as written), else root/.kavri/bm25.db. Touches no file.
std::filesystem::path db_path_for(const std::filesystem::path& root, const IndexConfig& config);

// The indexed root (absolute, links resolved) that holds every target, or absent.
// With an explicit store path the root is the one the store records, and only
// checked to contain the targets; otherwise the deepest directory at or above the
// targets' common ancestor that holds .kavri/bm25.db (only existence is tested).
std::optional<std::filesystem::path> discover_root(const std::vector<std::string>& targets,
                                                   const IndexConfig& config, double read_timeout_s = 5.0);

// The configured store of `root`. IndexUnavailable for a backend other than
// "sqlite" ("bm25 backend 'x' is not available") and for every failed open.
SqliteBm25Backend open_backend(const std::filesystem::path& root, const IndexConfig& config, bool create = false);

namespace detail {
// request_env_get with `default_value` for an absent or empty answer, then trimmed,
// so a value of blanks only gives "".
std::string env(std::string_view name, std::string_view default_value);
// ~ expanded, made absolute, links and ".." resolved as far as the path exists.
std::filesystem::path normalize_target(const std::string& target);
// The deepest directory that holds every target (a file or a missing path stands
// for its parent); absent for no targets.
std::optional<std::filesystem::path> common_ancestor(const std::vector<std::string>& targets);
// Every target equals `root` or lies below it; true for no targets.
bool contains_all(const std::filesystem::path& root, const std::vector<std::string>& targets);
// The root a store file records, read through its own read-only connection;
// absent when there is no file, no root row, or neither opening can read it.
std::optional<std::filesystem::path> stored_root(const std::filesystem::path& db_path, double timeout_s = 5.0);
}  // namespace detail

}  // namespace kavri::bm25_index::resolve
