// The file a content scan's match names, for the hint legs that scan.
#pragma once

#include <filesystem>
#include <string>

namespace kavri::local_search::code_hints {

// The match path made absolute against the canonical query root when relative,
// then resolved non-strictly (links followed, "." and ".." removed).
std::filesystem::path canonical_match_path(const std::string& match_path, const std::filesystem::path& query_root_abs);

}  // namespace kavri::local_search::code_hints
