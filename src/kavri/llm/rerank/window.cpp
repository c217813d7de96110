// Order-only operations on a reranked candidate window: which rows stand on the
// visible page and in which order. No score is read as a calibrated quantity and
// no row is changed.
#include <algorithm>
#include <unordered_set>

#include "kavri/llm/rerank/rerank.h"

namespace kavri::rerank {
namespace detail {

TailAdmission admit_window_tail(const std::vector<std::size_t>& page, const std::vector<std::size_t>& tail_candidates,
                                const std::map<std::size_t, double>& scores, const SearchResultRefs& ordered,
                                const RowIdentitySet& protected_rows, double margin) {
  const auto score = [&](std::size_t pos) {
    auto it = scores.find(pos);
    return it == scores.end() ? 0.0 : it->second;
  };
  TailAdmission out;
  out.page = page;
  std::vector<std::size_t> candidates = tail_candidates;
  // Ties keep the given order: the candidate nearer the page is tried first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [&](std::size_t a, std::size_t b) { return score(a) > score(b); });
  for (std::size_t candidate : candidates) {
    if (out.admitted.size() >= QWEN3_CHAIN_TAIL_MAX_SWAPS) break;
    // A row admitted by an earlier swap is never displaced again.
    std::optional<std::size_t> victim_at;
    for (std::size_t i = 0; i < out.page.size(); ++i) {
      const std::size_t pos = out.page[i];
      if (std::find(out.admitted.begin(), out.admitted.end(), pos) != out.admitted.end()) continue;
      if (protected_rows.count(ordered.at(pos).get())) continue;
      // Among equal lowest scores the one standing last goes first.
      if (!victim_at || score(pos) <= score(out.page[*victim_at])) victim_at = i;
    }
    if (!victim_at) break;
    const std::size_t victim = out.page[*victim_at];
    // Candidates come best first and the victim stays put while nothing is
    // swapped, so once one fails no later one can pass.
    if (score(candidate) < score(victim) + margin) break;
    out.page.erase(out.page.begin() + static_cast<std::ptrdiff_t>(*victim_at));
    out.page.push_back(candidate);
    out.admitted.push_back(candidate);
    out.displaced.push_back(victim);
  }
  return out;
}

std::vector<std::size_t> promote_to_page(const std::vector<std::size_t>& order, const std::vector<std::size_t>& picks,
                                         std::size_t visible_top_k,
                                         const std::unordered_set<std::size_t>& protected_positions) {
  if (picks.empty()) return order;
  const std::unordered_set<std::size_t> chosen(picks.begin(), picks.end());
  const std::size_t k = std::min(visible_top_k, order.size());
  std::vector<std::size_t> head;
  for (std::size_t i = 0; i < k; ++i)
    if (!chosen.count(order[i])) head.push_back(order[i]);
  const std::size_t room = visible_top_k > picks.size() ? visible_top_k - picks.size() : 0;
  std::unordered_set<std::size_t> evicted;
  if (head.size() > room) {
    std::size_t excess = head.size() - room;
    // Evictions are taken from the bottom of the page upward, skipping protected
    // positions.
    for (auto it = head.rbegin(); it != head.rend() && excess > 0; ++it) {
      if (protected_positions.count(*it)) continue;
      evicted.insert(*it);
      --excess;
    }
  }
  std::vector<std::size_t> keep;
  std::vector<std::size_t> displaced;
  for (std::size_t pos : head) (evicted.count(pos) ? displaced : keep).push_back(pos);
  std::vector<std::size_t> out = std::move(keep);
  out.insert(out.end(), picks.begin(), picks.end());
  out.insert(out.end(), displaced.begin(), displaced.end());
  for (std::size_t i = k; i < order.size(); ++i)
    if (!chosen.count(order[i])) out.push_back(order[i]);
  return out;
}

}  // namespace detail

SearchResultRefs order_final_window(const SearchResultRefs& results, const std::vector<std::size_t>& ce_order,
                                    std::optional<std::size_t> visible_top_k) {
  const std::size_t n = results.size();
  const auto rows_at = [&](const std::vector<std::size_t>& order) {
    SearchResultRefs out;
    out.reserve(order.size());
    for (std::size_t pos : order) out.push_back(results.at(pos));
    return out;
  };
  if (n < 2) return results;
  if (!visible_top_k || *visible_top_k >= n) return rows_at(ce_order);
  const std::size_t k = *visible_top_k;
  // The pipeline's own top half of the page may reclaim the back of the page: the
  // cross-encoder judges one query against one document and misses multi-hop
  // passages that lexical and bridge evidence found.
  const std::size_t rescue_depth = k / 2;
  std::unordered_set<std::size_t> prior;
  for (std::size_t i = 0; i < rescue_depth; ++i) prior.insert(i);

  std::vector<std::size_t> picks;
  for (std::size_t i = k; i < ce_order.size(); ++i)
    if (prior.count(ce_order[i])) picks.push_back(ce_order[i]);
  std::vector<std::size_t> order = detail::promote_to_page(ce_order, picks, k, prior);

  picks.clear();
  for (std::size_t i = k; i < order.size(); ++i)
    if (results.at(order[i])->bridge_admitted) picks.push_back(order[i]);
  order = detail::promote_to_page(order, picks, k, prior);
  return rows_at(order);
}

}  // namespace kavri::rerank
