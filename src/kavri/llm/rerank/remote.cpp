// Reordering a ranked list of rows by the cross-encoder.
#include <algorithm>
#include <numeric>

#include "kavri/llm/rerank/rerank.h"

namespace kavri::rerank {

std::pair<SearchResultRefs, bool> remote_rerank(const std::string& query, const SearchResultRefs& results,
                                                clients::Clients* clients, std::size_t top_k, RerankCache* cache,
                                                const std::optional<std::string>& intent,
                                                const RemoteRerankOptions& options) {
  if (results.empty()) return {{}, true};
  const auto model = detail::resolve_rerank_model(clients);
  if (!model) return {results, false};
  const std::string rerank_query = build_rerank_query(query, intent);
  const std::size_t head_size = std::min(top_k, results.size());

  std::vector<std::string> documents;
  documents.reserve(head_size);
  for (std::size_t i = 0; i < head_size; ++i) documents.push_back(format_rerank_content(*results[i]));
  const auto scores = detail::fetch_rerank_scores(rerank_query, documents, clients, cache,
                                                  {*model, options.source, options.absolute_deadline});
  if (!scores) return {results, false};
  if (options.require_complete_scores && scores->size() < head_size) return {results, false};

  std::vector<std::optional<double>> raw(head_size);
  for (const auto& [pos, score] : *scores) raw[pos] = score;
  const auto norms = normalize_rerank_pool(raw, *model);

  // Rows with a norm first, highest first; rows without one after them; ties and
  // the unscored keep their input order.
  std::vector<std::size_t> order(head_size);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (norms[a].has_value() != norms[b].has_value()) return norms[a].has_value();
    return norms[a] && *norms[a] > *norms[b];
  });

  SearchResultRefs out;
  out.reserve(results.size());
  for (std::size_t pos : order) {
    out.push_back(std::make_shared<SearchResult>(copy_search_result(*results[pos], [&](SearchResult& r) {
      // An unscored row keeps its previous raw score but never a stale norm.
      if (raw[pos]) r.rerank_score = *raw[pos];
      r.rerank_norm = norms[pos];
    })));
  }
  out.insert(out.end(), results.begin() + static_cast<std::ptrdiff_t>(head_size), results.end());
  return {out, true};
}

}  // namespace kavri::rerank
