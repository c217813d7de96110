// The package surface a rescue must not evict: a surface file that rides an
// implementation file of its own directory ranked above it.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"

namespace kavri::local_search::code_rescue {

namespace {

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool surface_victim_shielded_by_implementation(const std::string& victim_file, std::int64_t victim_idx,
                                               const std::map<std::string, std::int64_t>& first_visible_idx,
                                               const std::optional<std::filesystem::path>& query_root,
                                               std::map<std::string, std::string>& role_cache) {
  const auto& surfaces = code_relation_helpers::CODE_RELATION_PACKAGE_SURFACES;
  if (std::find(surfaces.begin(), surfaces.end(), name_of(victim_file)) == surfaces.end()) return false;
  // A surface-named file that defines callables is an implementation of its own.
  if (cached_code_file_role(victim_file, query_root, role_cache) != "surface") return false;
  // Edits to the surface follow edits to the implementation above it, so evicting
  // the surface would undo what the implementation brought in.
  const std::string_view directory = parent_of(victim_file);
  for (const auto& [file, idx] : first_visible_idx) {
    if (file == victim_file || idx >= victim_idx || parent_of(file) != directory) continue;
    if (code_paths::is_rescuable_code_source_path(file) &&
        cached_code_file_role(file, query_root, role_cache) == "implementation") {
      return true;
    }
  }
  return false;
}

}  // namespace kavri::local_search::code_rescue
