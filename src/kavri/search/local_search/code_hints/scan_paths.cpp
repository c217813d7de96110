/*
 * Joins a relative match path to the given root and then resolves it, so that different spellings
 * of a file give one path.
 */
#include "kavri/search/local_search/code_hints/scan_paths.h"

#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_hints {

std::filesystem::path canonical_match_path(const std::string& match_path, const std::filesystem::path& query_root_abs) {
  const std::filesystem::path raw(match_path);
  return paths::resolve_nonstrict(raw.is_absolute() ? raw : query_root_abs / raw);
}

}  // namespace kavri::local_search::code_hints
