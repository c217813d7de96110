// Judged rows: carrying phase-1 signals into phase 2 by evidence identity, and
// ranking the survivors' files by their best judged score for the edge reread.
#include <algorithm>
#include <unordered_map>

#include "kavri/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel::detail {

// Finds for each survivor the position of the row with the same evidence key in chunk_results. The
// output runs parallel to survivors, with an absent value where no such row exists.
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

// Negating the score lets a plain ascending sort put the best file first. Files with equal scores
// follow in path order, which keeps the ranking repeatable.
std::pair<double, std::string> edge_file_order_key(const std::string& file_path, double best_score) {
  return {-best_score, file_path};
}

std::vector<std::string> edge_files(const std::vector<SearchResult>& survivors, const RerankScores& rerank_scores) {
  // Holds the highest score of each file. Scores are looked up by the survivor's position, so
  // rerank_scores must belong to this same list; a file whose rows all lack a score gets no rank.
  std::map<std::string, double> best;
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    auto score = rerank_scores.find(static_cast<std::int64_t>(i));
    if (score == rerank_scores.end()) continue;
    auto [it, inserted] = best.emplace(survivors[i].file_path, score->second);
    if (!inserted) it->second = std::max(it->second, score->second);
  }
  std::vector<std::pair<double, std::string>> keys;
  keys.reserve(best.size());
  for (const auto& [path, score] : best) keys.push_back(edge_file_order_key(path, score));
  std::sort(keys.begin(), keys.end());  // std::string compares bytes: code-point order for UTF-8
  std::vector<std::string> edges;
  // Ranks count from 0 and the last one is excluded. With bounds of 2 and 5 and four files, ranks
  // 2 and 3 are returned; with two files or fewer, nothing is.
  for (std::size_t i = EDGE_REREAD_FIRST_RANK; i < std::min(EDGE_REREAD_LAST_RANK, keys.size()); ++i)
    edges.push_back(keys[i].second);
  return edges;
}

}  // namespace kavri::local_search::kernel::detail
