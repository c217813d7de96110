// Judged rows: carrying phase-1 signals into phase 2 by evidence identity, and
// ranking the survivors' files by their best judged score for the edge reread.
#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel::detail {

// Returns one entry per survivor in survivor order, which lets subset_signals_with_rerank pair
// rows and signals by position. Survivors that share an identity all get the same pool index.
std::vector<std::optional<std::int64_t>> evidence_p1_indices(const std::vector<SearchResult>& survivors,
                                                             const std::vector<SearchResult>& chunk_results) {
  std::unordered_map<EvidenceKey, std::int64_t, EvidenceKeyHash> index;
  for (std::size_t i = 0; i < chunk_results.size(); ++i)
    index[evidence_key(chunk_results[i])] = static_cast<std::int64_t>(i);  // the last one wins
  std::vector<std::optional<std::int64_t>> out;
  out.reserve(survivors.size());
  for (const auto& row : survivors) {
    auto it = index.find(evidence_key(row));
    out.push_back(it == index.end() ? std::nullopt : std::optional<std::int64_t>(it->second));
  }
  return out;
}

std::pair<double, std::string> edge_file_order_key(const std::string& file_path, double best_score) {
  return {-best_score, file_path};
}

std::vector<std::string> edge_files(const std::vector<SearchResult>& survivors, const RerankScores& rerank_scores) {
  std::map<std::string, double> best;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    auto score = rerank_scores.find(static_cast<std::int64_t>(i));
    if (score == rerank_scores.end()) continue;
    // emplace leaves an existing entry untouched, so a file seen before needs the explicit max to
    // keep its best score.
    auto [it, inserted] = best.emplace(survivors[i].file_path, score->second);
    if (!inserted) it->second = std::max(it->second, score->second);
  }
  std::vector<std::pair<double, std::string>> keys;
  keys.reserve(best.size());
  for (const auto& [path, score] : best) keys.push_back(edge_file_order_key(path, score));
  std::sort(keys.begin(), keys.end());  // std::string compares bytes: code-point order for UTF-8
  std::vector<std::string> edges;
  // Ranks count from zero. With 13 judged files this yields positions 10, 11 and 12; with 10 or
  // fewer the loop never runs and there are no edge files.
  for (std::size_t i = EDGE_REREAD_FIRST_RANK; i < std::min(EDGE_REREAD_LAST_RANK, keys.size()); ++i)
    edges.push_back(keys[i].second);
  return edges;
}

std::vector<SearchResult> edge_file_rereads(const std::vector<SearchResult>& survivors,
                                            const RerankScores& rerank_scores,
                                            const std::vector<SearchResult>& prefused, std::int64_t budget) {
  const std::vector<std::string> edges = edge_files(survivors, rerank_scores);
  // The budget test must come before the cast to size_t below, where a negative budget would turn
  // into a huge limit.
  if (edges.empty() || budget <= 0) return {};
  std::unordered_map<std::string, std::size_t> edge_position;
  for (std::size_t i = 0; i < edges.size(); ++i) edge_position.emplace(edges[i], i);
  std::unordered_set<EvidenceKey, EvidenceKeyHash> read;
  for (const auto& row : survivors) read.insert(evidence_key(row));
  // The queues point into prefused, which outlives them, so a row is copied only once it is
  // picked.
  std::vector<std::deque<const SearchResult*>> queues(edges.size());
  for (const auto& row : prefused) {
    auto edge = edge_position.find(row.file_path);
    if (edge == edge_position.end()) continue;
    auto& queue = queues[edge->second];
    if (queue.size() >= EDGE_REREAD_PER_FILE) continue;
    // insert both tests and records the identity, so a survivor is skipped and a row repeated in
    // prefused is queued once.
    if (!read.insert(evidence_key(row)).second) continue;
    queue.push_back(&row);
  }
  std::vector<SearchResult> picked;
  const auto limit = static_cast<std::size_t>(budget);
  const auto any_pending = [&queues] {
    return std::any_of(queues.begin(), queues.end(), [](const auto& q) { return !q.empty(); });
  };
  // Each pass takes one row per non-empty queue. Queues of 4, 1 and 2 rows with a budget of 5 give
  // A1, B1, C1, A2, C2.
  while (picked.size() < limit && any_pending()) {
    for (auto& queue : queues) {
      // The limit is checked again here because the budget can run out in the middle of a pass.
      if (queue.empty() || picked.size() >= limit) continue;
      picked.push_back(*queue.front());
      queue.pop_front();
    }
  }
  return picked;
}

}  // namespace kavri::local_search::kernel::detail
