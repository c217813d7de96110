// The code unique-file page of the finalize stage.
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/search/finalize.h"

namespace kavri::local_search::search {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Rebuilds the ranked rows so that the first top_k of them cover more distinct files, and reports
// what changed. Files are compared by their display key under query_root. The function counts
// distinct files on the page and in the whole pool, and rebuilds only when the pool has more. Both
// early exits hand back the rows as they came, with the reason in diag.
std::pair<Rows, ordered_json> materialize_code_unique_file_page(const Rows& results, std::int64_t top_k,
                                                               const std::optional<fs::path>& query_root) {
  ordered_json diag = {{"enabled", true},         {"fired", false},        {"reason", "not_attempted"},
                       {"visible_unique_before", 0}, {"available_unique", 0}, {"promoted_files", ordered_json::array()}};
  const std::function<std::string(const SearchResult&)> key = [&](const SearchResult& row) {
    return code_rescue::display_key(row.file_path, query_root);
  };
  // Clamped at both ends so the slice stays inside results: 3 rows with top_k 5 give 3, and top_k
  // -1 gives 0.
  const std::size_t visible_count = std::min(results.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, top_k)));
  const Rows visible_rows(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(visible_count));
  const std::int64_t cap = std::max<std::int64_t>(1, top_k);
  auto distinct = [&](const Rows& rows) {
    // The scan records at least one key; a page of top_k <= 0 shows none.
    if (top_k <= 0) return std::vector<std::string>{};
    return code_rescue::scan_unique_files(rows, static_cast<std::size_t>(cap), key).unique_files;
  };
  const std::vector<std::string> visible_files = distinct(visible_rows);
  const std::vector<std::string> available_files = distinct(results);
  diag["visible_unique_before"] = static_cast<std::int64_t>(visible_files.size());
  diag["available_unique"] = static_cast<std::int64_t>(available_files.size());
  // A one-row page cannot show a second file, and without rows past the page there is nothing to
  // bring in. Past this point visible_count equals top_k.
  if (top_k <= 1 || static_cast<std::int64_t>(results.size()) <= top_k) {
    diag["reason"] = "insufficient_pool";
    return {results, diag};
  }
  if (available_files.size() <= visible_files.size()) {
    diag["reason"] = "visible_page_already_max_unique";
    return {results, diag};
  }
  Rows rebuilt = code_rescue::materialize_unique_file_prefix(results, available_files, top_k, query_root);
  // Relies on the rebuilt list holding at least visible_count rows, as the end iterator is not
  // checked.
  const Rows rebuilt_visible(rebuilt.begin(), rebuilt.begin() + static_cast<std::ptrdiff_t>(visible_count));
  const std::vector<std::string> after_files = distinct(rebuilt_visible);
  const std::set<std::string> before(visible_files.begin(), visible_files.end());
  ordered_json promoted = ordered_json::array();
  // Walks the new page in order, so promoted_files follows page order. It can be non-empty while
  // fired is false, when one file merely takes another's place.
  for (const std::string& file : after_files)
    if (!before.count(file)) promoted.push_back(file);
  const bool fired = after_files.size() > visible_files.size();
  diag["fired"] = fired;
  diag["reason"] = fired ? "materialized" : "no_change";
  // Present only when a rebuild was tried; the early exits leave this key out.
  diag["visible_unique_after"] = static_cast<std::int64_t>(after_files.size());
  diag["promoted_files"] = std::move(promoted);
  return {std::move(rebuilt), diag};
}

}  // namespace kavri::local_search::search
