// Display keys, the unique-file scan and the unique-file prefix of a code page.
#include "kavri/local_search/code_rescue/unique_files.h"

#include <algorithm>
#include <set>

#include "kavri/local_search/paths.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

std::string display_key(const std::string& file_path, const std::optional<fs::path>& query_root) {
  if (!query_root) return file_path;
  const std::optional<fs::path> file_abs = paths::resolve_match_file(file_path, *query_root);
  if (!file_abs) return file_path;
  const std::optional<std::string> display = paths::display_path_from_abs(*file_abs, *query_root);
  if (!display || display->empty()) return file_path;
  return *display;
}

std::pair<std::unordered_map<std::string, std::int64_t>, std::vector<std::string>> scan_unique_files(
    const std::vector<SearchResult>& results, std::int64_t cap, const UniqueFileKey& key) {
  std::unordered_map<std::string, std::int64_t> first_index;
  std::vector<std::string> unique;
  for (std::size_t i = 0; i < results.size(); ++i) {
    std::string k = key ? key(results[i]) : results[i].file_path;
    if (first_index.count(k)) continue;
    // The map must copy the key before the next line moves it into the list; in the other order it
    // would store a moved-from string.
    first_index.emplace(k, static_cast<std::int64_t>(i));
    unique.push_back(std::move(k));
    // For rows of files a, a, b, c and a cap of 2, the scan ends at b with a at 0 and b at 2. The
    // stored values are row positions, not ranks among the unique files, and c is never seen.
    if (static_cast<std::int64_t>(unique.size()) >= cap) break;
  }
  return {std::move(first_index), std::move(unique)};
}

std::vector<SearchResult> materialize_unique_file_prefix(const std::vector<SearchResult>& results,
                                                         const std::vector<std::string>& preferred_files,
                                                         std::int64_t prefix_size,
                                                         const std::optional<fs::path>& query_root) {
  if (results.empty() || prefix_size <= 0) return results;
  std::unordered_map<std::string, std::size_t> first_index;
  // emplace leaves an existing key alone, so each display key points to its first row.
  for (std::size_t i = 0; i < results.size(); ++i) first_index.emplace(display_key(results[i].file_path, query_root), i);
  // The limit counts preferred files, not moved rows: with a prefix size of 3 and one of those
  // files absent from the page, at most two rows move up.
  const std::size_t considered = std::min(preferred_files.size(), static_cast<std::size_t>(prefix_size));
  std::vector<SearchResult> prefix;
  std::set<std::size_t> used;
  std::optional<double> previous_score;
  for (std::size_t p = 0; p < considered; ++p) {
    const std::string& file = preferred_files[p];
    const auto it = first_index.find(file);
    // Skips a preferred file that has no row here and one that is listed twice, so no row is
    // copied into the prefix twice.
    if (it == first_index.end() || used.count(it->second)) continue;
    const SearchResult& row = results[it->second];
    // The first moved row keeps its score and each later one is seated just below it, whatever its
    // own score was: 0.4 followed by 0.9 becomes 0.4 and 0.399999. The remaining rows keep their
    // scores, so sorting by score afterwards could undo the move.
    const double score = previous_score ? *previous_score - 1e-06 : row.score;
    prefix.push_back(models::copy_search_result(row, [&](SearchResult& r) {
      r.file_path = file;
      r.score = score;
    }));
    used.insert(it->second);
    previous_score = score;
  }
  if (prefix.empty()) return results;
  // Appends the rows that were not moved, so the result has exactly as many rows as the input.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!used.count(i)) prefix.push_back(results[i]);
  }
  return prefix;
}

}  // namespace kavri::local_search::code_rescue
