// Bounded bridge page merge.
#include <algorithm>
#include <deque>

#include "kavri/search/bridge_chain/bridge_chain.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::bridge_chain {

using nlohmann::ordered_json;

namespace {

// Bounds how many blocked swaps the meta lists; further ones are still refused, just not recorded.
inline constexpr std::size_t BLOCKED_EVICTION_SAMPLE = 4;

ordered_json eviction_record(const SearchResult& in, const SearchResult& out) {
  return ordered_json{{"in", in.file_path},
                      {"in_score", rt::pyfmt::py_round(in.rerank_score, 4)},
                      {"out", out.file_path},
                      {"out_score", rt::pyfmt::py_round(out.rerank_score, 4)}};
}

}  // namespace

// Batch-relative scores shift with the rows they were scored beside, so a small lead proves little
// and a margin is asked for. A cacheable score is taken as pointwise and compared directly.
double eviction_margin(const std::optional<std::string>& model) {
  if (!model || model->empty()) return 0.0;
  if (rerank::rerank_scores_cacheable(*model)) return 0.0;
  return BRIDGE_LISTWISE_EVICTION_MARGIN;
}

std::pair<std::vector<SearchResult>, ordered_json> merge_bridge_admissions(
    const std::vector<SearchResult>& first_round_results, const std::vector<SearchResult>& admitted,
    const MergeOptions& options) {
  const std::size_t top_k = options.top_k > 0 ? static_cast<std::size_t>(options.top_k) : 0;
  std::vector<SearchResult> page(first_round_results.begin(),
                                 first_round_results.begin() +
                                     static_cast<std::ptrdiff_t>(std::min(top_k, first_round_results.size())));
  local_search::shared::NoIndexResultKeySet page_keys;
  for (const auto& row : page) page_keys.insert(local_search::shared::noindex_result_key(row));

  std::deque<SearchResult> queue;
  for (const auto& row : admitted) {
    if (page_keys.count(local_search::shared::noindex_result_key(row))) continue;
    // The flag is set on a copy, which leaves the caller's admitted rows as they were.
    queue.push_back(models::copy_search_result(row, [](SearchResult& r) { r.bridge_admitted = true; }));
  }
  const std::int64_t queued = static_cast<std::int64_t>(queue.size());

  std::int64_t filled = 0;
  // Free slots are filled in admitted order without any score test; only a full page makes the
  // remaining rows compete.
  while (!queue.empty() && page.size() < top_k) {
    page.push_back(std::move(queue.front()));
    queue.pop_front();
    ++filled;
  }

  const std::int64_t max_evictions = std::max<std::int64_t>(options.max_evictions, 0);
  // The first protected index range is the page head. With top_k 10 and 2 evictions, protect is 8,
  // so only indexes 8 and 9 can be replaced; with evictions at or above top_k it is 0 and the
  // whole page is open.
  const std::size_t protect =
      static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(top_k) - max_evictions));
  const auto is_measured = [&](const SearchResult& row) { return !options.measured || options.measured(row); };

  ordered_json protected_unmeasured = ordered_json::array();
  for (std::size_t i = protect; i < page.size(); ++i) {
    if (!is_measured(page[i])) protected_unmeasured.push_back(page[i].file_path);
  }

  ordered_json evictions = ordered_json::array();
  ordered_json blocked = ordered_json::array();
  // The weakest row is searched afresh for each incoming row, since the previous swap may have
  // changed which one it is.
  for (SearchResult& incoming : queue) {
    if (static_cast<std::int64_t>(evictions.size()) >= max_evictions) break;
    std::optional<std::size_t> weakest;
    for (std::size_t i = protect; i < page.size(); ++i) {
      if (!is_measured(page[i])) continue;
      if (!weakest) {
        weakest = i;
        continue;
      }
      const SearchResult& w = page[*weakest];
      // Equal rerank scores are decided by the lower first-pass score; if that ties too, the
      // earlier row stays the candidate.
      if (page[i].rerank_score < w.rerank_score ||
          (page[i].rerank_score == w.rerank_score && page[i].score < w.score)) {
        weakest = i;
      }
    }
    // No measured row in the tail means no later incoming row could find one either, as the page
    // has not changed.
    if (!weakest) break;
    const SearchResult& evictee = page[*weakest];
    // With a margin of 0.1 and an evictee at 0.50, an incoming 0.55 is blocked and 0.62 gets the
    // seat. With a margin of 0.0 an equal score is enough.
    if (incoming.rerank_score < evictee.rerank_score + options.eviction_margin) {
      if (blocked.size() < BLOCKED_EVICTION_SAMPLE) blocked.push_back(eviction_record(incoming, evictee));
      continue;
    }
    // Recorded before the move, because evictee refers to the very slot that the next line
    // overwrites.
    evictions.push_back(eviction_record(incoming, evictee));
    page[*weakest] = std::move(incoming);
  }

  ordered_json meta{{"queued", queued}, {"filled", filled}, {"evictions", std::move(evictions)}};
  if (!blocked.empty()) meta["blocked_evictions"] = std::move(blocked);
  if (!protected_unmeasured.empty()) meta["protected_unmeasured"] = std::move(protected_unmeasured);
  return {std::move(page), std::move(meta)};
}

}  // namespace kavri::bridge_chain
