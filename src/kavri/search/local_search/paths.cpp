/*
 * Turns the paths of scan matches into existing files and into the names shown for them. A query
 * target is resolved to an absolute path, its root is derived from that, and matches are located
 * and displayed relative to the root. Files derived by conversion are shown under the path of
 * their original. Lookups that find no regular file return none instead of throwing.
 */
#include "kavri/search/local_search/paths.h"

#include <system_error>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/fsio.h"

namespace kavri::local_search::paths {

namespace fs = std::filesystem;

namespace {

// The components of a path as pathlib sees them: empty and "." parts dropped.
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.string();
    // Iterating "/a/b/" yields "/", "a", "b" and an empty last part for the trailing slash;
    // dropping it lets both spellings compare equal. The leading "/" stays as a part of its own.
    if (text.empty() || text == ".") continue;
    parts.push_back(std::move(text));
  }
  return parts;
}

// file relative to root by leading components, or none when it is not under root.
std::optional<std::string> relative_parts(const fs::path& file, const fs::path& root) {
  const auto file_parts = parts_of(file);
  const auto root_parts = parts_of(root);
  if (root_parts.size() > file_parts.size()) return std::nullopt;
  // Comparing whole components keeps "/data/docs/a.txt" from counting as under "/data/doc", which
  // a string prefix test would accept. ".." is not resolved here.
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (file_parts[i] != root_parts[i]) return std::nullopt;
  }
  std::string rel;
  for (std::size_t i = root_parts.size(); i < file_parts.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += file_parts[i];
  }
  // An empty string means the file is the root itself, unlike none, which means outside it;
  // callers handle the two separately.
  return rel;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string trim_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// weakly_canonical resolves symlinks in the part that exists and normalizes the rest, so a missing
// path still gets a result. An empty path means the working directory, and if resolving fails the
// path is normalized by text alone.
fs::path resolve_nonstrict(const fs::path& path) {
  fs::path absolute = path.empty() ? fs::path(".") : path;
  if (!absolute.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    absolute = ec ? fs::path("/") / absolute : cwd / absolute;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  return fs::path(trim_trailing_slashes(resolved.string()));
}

std::pair<fs::path, bool> resolve_query_target(const std::string& path) {
  fs::path query_abs = resolve_nonstrict(fs::path(rt::fsio::expand_user(path)));
  return {query_abs, is_file_at(query_abs)};
}

// For the file /d/a.txt the root is /d, so the file itself is displayed as "a.txt".
fs::path query_root_for_target(const fs::path& query_abs, bool query_is_file) {
  return query_is_file ? query_abs.parent_path() : query_abs;
}

std::optional<fs::path> resolve_match_file(const std::string& match_path, const fs::path& query_root) {
  const fs::path raw(match_path);
  if (raw.is_absolute()) {
    fs::path resolved = resolve_nonstrict(raw);
    if (is_file_at(resolved)) return resolved;
    if (is_file_at(raw)) return raw;
    return std::nullopt;
  }
  // Relative paths are display paths or paths of scans rooted at the query root;
  // the working directory (perhaps another checkout of the same tree) never counts.
  const fs::path joined = query_root / raw;
  // Checked before resolving; the resolved result may leave the query root through a symlink, in
  // which case display_path uses its fallback.
  if (!is_file_at(joined)) return std::nullopt;
  return resolve_nonstrict(joined);
}

std::string display_path(const fs::path& file_abs, const fs::path& query_abs, bool query_is_file,
                         const std::string& fallback) {
  const fs::path root = query_root_for_target(query_abs, query_is_file);
  auto rel = relative_parts(file_abs, root);
  if (!rel) return fallback;
  // Reached when the file equals the root; its last component is shown because the relative path
  // would be empty.
  if (rel->empty()) {
    auto parts = parts_of(file_abs);
    return parts.empty() ? std::string() : parts.back();
  }
  return *rel;
}

// Resolves both sides itself, whereas display_path compares its arguments as given.
std::optional<std::string> display_path_from_abs(const fs::path& file_abs, const fs::path& query_root) {
  auto rel = relative_parts(resolve_nonstrict(file_abs), resolve_nonstrict(query_root));
  if (!rel) return std::nullopt;
  if (rel->empty()) return std::string(".");
  return rel;
}

std::pair<std::string, bool> normalize_display_path(const fs::path& file_abs, const fs::path& query_abs,
                                                    bool query_is_file, const std::string& fallback) {
  const std::string text = file_abs.string();
  std::string (*owner_of)(const std::string&) = nullptr;
  // The sidecar test comes first, so it wins for a path that satisfies both tests.
  if (conversion_cache::is_vision_sidecar(text)) {
    owner_of = &conversion_cache::vision_original_path;
  } else if (conversion_cache::is_derived_markdown(text)) {
    owner_of = &conversion_cache::original_path_from_cache;
  } else {
    return {display_path(file_abs, query_abs, query_is_file, fallback), false};
  }
  const fs::path owner_abs(owner_of(text));
  // The fallback goes through the same mapping as the file, so an original outside the root is not
  // shown under its derived name. The flag returned with it is true when no regular file exists at
  // the original's path.
  std::string shown = display_path(owner_abs, query_abs, query_is_file, owner_of(fallback));
  return {std::move(shown), !is_file_at(owner_abs)};
}

std::optional<std::string> resolve_match_display_path(const std::string& match_path, const fs::path& query_abs,
                                                      bool query_is_file) {
  auto file = resolve_match_file(match_path, query_root_for_target(query_abs, query_is_file));
  if (!file) return std::nullopt;
  // match_path doubles as the fallback name, and the missing-original flag is dropped here.
  return normalize_display_path(*file, query_abs, query_is_file, match_path).first;
}

}  // namespace kavri::local_search::paths
