// JavaScript workspace packages and Go module paths: published names mapped to
// places in the repository.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_relation_helpers {

namespace fs = std::filesystem;

namespace {

using CacheKey = std::pair<std::string, std::int64_t>;

// The one piece of process-wide state of the relation graph. Maps are built
// outside the lock; a stored map is shared read-only.
struct WorkspaceCache {
  // Guards maps; every access to them must hold it.
  std::mutex mu;
  // Keyed by the query root and the modification time of its package.json in nanoseconds, so
  // touching that manifest leads to a fresh map.
  std::map<CacheKey, std::shared_ptr<const JsWorkspaceMap>> maps;
};

WorkspaceCache& workspace_cache() {
  static WorkspaceCache* cache = new WorkspaceCache();  // never destroyed: workers may outlive exit
  return *cache;
}

std::optional<std::string> read_text(const fs::path& path) {
  // Only regular files are read: a named pipe would block the search forever.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return detail::decode_utf8_dropping_errors(rt::fsio::read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// Each failure, whether an unreadable file, broken JSON, a non-object document or a missing,
// non-string or empty name, ends in nullopt, so the caller simply skips the directory.
std::optional<std::string> js_workspace_read_package_name(const fs::path& package_json) {
  auto text = read_text(package_json);
  if (!text) return std::nullopt;
  // A byte-order mark is not skipped: such a manifest does not parse.
  if (rt::text::startswith(*text, "\xEF\xBB\xBF")) return std::nullopt;
  nlohmann::ordered_json doc;
  try {
    doc = rt::json_text::loads(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("name");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string name = it->get<std::string>();
  if (name.empty()) return std::nullopt;
  return name;
}

// The order matters to the map built from it: the root comes first, then the children of packages,
// then those of apps, each group sorted by name. When two manifests publish one name, the earlier
// directory keeps it.
std::vector<fs::path> js_workspace_package_dirs(const fs::path& query_root) {
  std::vector<fs::path> dirs{query_root};
  std::set<std::string> seen{detail::posix(query_root)};
  for (std::string_view container : {"packages", "apps"}) {
    fs::path parent = query_root / container;
    std::vector<std::string> names;
    if (is_dir(parent)) {
      std::error_code ec;
      fs::directory_iterator it(parent, ec);
      for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
      // A listing that failed midway contributes nothing, rather than an arbitrary subset.
      if (ec) names.clear();
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // The root counts towards the limit, and reaching it ends the whole walk, so a full packages
      // directory can leave apps unvisited.
      if (dirs.size() >= JS_WORKSPACE_MAX_PACKAGES) return dirs;
      fs::path entry = parent / name;
      if (!is_dir(entry) || name == "node_modules") continue;
      if (!seen.insert(detail::posix(entry)).second) continue;
      dirs.push_back(entry);
    }
  }
  return dirs;
}

std::shared_ptr<const JsWorkspaceMap> js_workspace_package_map(const fs::path& query_root) {
  struct stat st {};
  // Without a root package.json there is no timestamp to key on, so an empty map is returned and
  // nothing is cached.
  if (::stat((query_root / "package.json").c_str(), &st) != 0) return std::make_shared<const JsWorkspaceMap>();
  CacheKey key{detail::posix(query_root), rt::fsio::ns_of(st.st_mtim)};
  WorkspaceCache& cache = workspace_cache();
  {
    // The lock covers just the lookup and is released before the manifests are read. Two threads
    // may therefore build the same map at once; the later one replaces the stored entry, and each
    // still returns its own.
    std::lock_guard lock(cache.mu);
    if (auto it = cache.maps.find(key); it != cache.maps.end()) return it->second;
  }
  auto built = std::make_shared<JsWorkspaceMap>();
  for (const auto& dir : js_workspace_package_dirs(query_root)) {
    if (auto name = js_workspace_read_package_name(dir / "package.json"))
      built->emplace(*name, detail::posix(dir));  // the first directory with a name wins
  }
  std::shared_ptr<const JsWorkspaceMap> stored = std::move(built);
  std::lock_guard lock(cache.mu);
  // A full cache is emptied outright instead of evicting single entries. Callers still holding a
  // map keep it alive through their shared_ptr.
  if (cache.maps.size() >= JS_WORKSPACE_MAP_CACHE_MAX) cache.maps.clear();
  cache.maps[key] = stored;
  return stored;
}

// Splits the reference into a package name and a path inside that package. With "@scope/ui" mapped
// to packages/ui, "@scope/ui/button" becomes packages/ui/button. Whether the result exists is not
// checked here.
std::optional<fs::path> code_relation_js_workspace_path(const fs::path& query_root, std::string_view module_ref) {
  auto map = js_workspace_package_map(query_root);
  if (map->empty()) return std::nullopt;
  std::vector<std::string> parts = rt::text::split(module_ref, std::string_view("/"));
  // A scoped name spans two segments, so that form is tried first and the bare first segment
  // second; other references have a single candidate.
  std::vector<std::size_t> heads = rt::text::startswith(module_ref, "@") ? std::vector<std::size_t>{2, 1}
                                                                          : std::vector<std::size_t>{1};
  for (std::size_t head : heads) {
    if (parts.size() < head) continue;
    std::string name = parts[0];
    for (std::size_t i = 1; i < head; ++i) name += "/" + parts[i];
    auto hit = map->find(name);
    if (hit == map->end()) continue;
    fs::path path(hit->second);
    for (std::size_t i = head; i < parts.size(); ++i)
      if (!parts[i].empty()) path /= parts[i];
    return paths::resolve_nonstrict(path);
  }
  return std::nullopt;
}

// The first line that starts with "module " after trimming decides; later ones are not considered.
std::optional<std::string> code_relation_go_module_name(const fs::path& query_root) {
  auto text = read_text(query_root / "go.mod");
  if (!text) return std::nullopt;
  for (const auto& raw : rt::text::splitlines(*text)) {
    std::string line = rt::text::strip(raw);
    if (!rt::text::startswith(line, "module ")) continue;
    std::string name = rt::text::strip(std::string_view(line).substr(7));
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// With module name "app", the reference "app/store/db" maps to store/db under the root, and "app"
// alone to the root itself.
std::optional<fs::path> code_relation_go_module_path(const fs::path& query_root, std::string_view module_ref) {
  auto name = code_relation_go_module_name(query_root);
  if (!name) return std::nullopt;
  if (module_ref == *name) return query_root;
  // The slash belongs to the prefix, so "application/x" is not taken for a package of module
  // "app".
  std::string prefix = *name + "/";
  if (!rt::text::startswith(module_ref, prefix)) return std::nullopt;
  return paths::resolve_nonstrict(query_root / std::string(module_ref.substr(prefix.size())));
}

namespace detail {

// Takes the lock even for a size, because another thread may be storing a map.
std::size_t js_workspace_map_cache_size() {
  WorkspaceCache& cache = workspace_cache();
  std::lock_guard lock(cache.mu);
  return cache.maps.size();
}

}  // namespace detail

}  // namespace kavri::local_search::code_relation_helpers
