// The document arm's page: equal-score runs ordered newest UTC day first. Only
// the order changes; the rows themselves are the caller's.
#include <algorithm>
#include <numeric>

#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency {

std::int64_t mtime_utc_day(std::int64_t mtime_ns) {
  std::int64_t day = mtime_ns / NANOSECONDS_PER_UTC_DAY;
  if (mtime_ns % NANOSECONDS_PER_UTC_DAY != 0 && mtime_ns < 0) --day;  // before the epoch: round down
  return day;
}

namespace detail {

TiePage document_tie_page(const std::vector<SearchResult>& results,
                          const std::vector<std::optional<std::int64_t>>& mtimes_ns) {
  const std::size_t n = results.size();
  // Which input row each output position holds.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  TiePage out;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    // Exact equality: scores that differ in any bit are different groups.
    while (end < n && results[end].score == results[start].score) ++end;
    std::vector<std::size_t> known;
    for (std::size_t i = start; i < end; ++i) {
      if (i < mtimes_ns.size() && mtimes_ns[i]) known.push_back(i);
    }
    if (known.size() >= 2) {
      ++out.tie_group_count;
      std::vector<std::size_t> ranked = known;
      std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
        return mtime_utc_day(*mtimes_ns[a]) > mtime_utc_day(*mtimes_ns[b]);
      });
      for (std::size_t k = 0; k < known.size(); ++k) order[known[k]] = ranked[k];
    }
    start = end;
  }
  out.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.rows.push_back(results[order[i]]);
    if (order[i] != i) ++out.moved_count;
  }
  return out;
}

}  // namespace detail
}  // namespace kavri::local_search::recency
