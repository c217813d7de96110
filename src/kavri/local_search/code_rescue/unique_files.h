// File-level views of a code page: the display key late code passes compare files
// by, the one walk that finds a page's distinct files and their first rows, and the
// move of the first row of preferred files to the head of the list.
//
// Callers: the finalize stage's code unique-file page, and the late code-page
// passes (evidence reorder, localizer promotion, reasoning source promotion) that
// count file ranks the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/models/models.h"

namespace kavri::local_search::code_rescue {

using models::SearchResult;

// The match path's forward-slash display path under the root; the path itself
// without a root, when it does not resolve, or when it lies outside the root.
std::string display_key(const std::string& file_path, const std::optional<std::filesystem::path>& query_root);

using UniqueFileKey = std::function<std::string(const SearchResult& result)>;

// (key -> index of its first row, keys in order), stopping once `cap` keys are
// known (a cap of 0 or less still records the first). Default key: file_path.
std::pair<std::unordered_map<std::string, std::int64_t>, std::vector<std::string>> scan_unique_files(
    const std::vector<SearchResult>& results, std::int64_t cap, const UniqueFileKey& key = {});

// The first row of each of the first prefix_size preferred files (display keys),
// copied under its display key and seated 1e-6 below the previous one, then every
// other row in its order; the input itself when nothing moves.
std::vector<SearchResult> materialize_unique_file_prefix(const std::vector<SearchResult>& results,
                                                         const std::vector<std::string>& preferred_files,
                                                         std::int64_t prefix_size,
                                                         const std::optional<std::filesystem::path>& query_root =
                                                             std::nullopt);

}  // namespace kavri::local_search::code_rescue
