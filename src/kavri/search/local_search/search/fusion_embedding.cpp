// The dense channel of local search without stored vectors: the query and the best
// lexical rows embedded at search time, the cosine written into vec_score.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/core/perf.h"

namespace kavri::local_search::search {

// The config flag is tested first, so the clients are not consulted at all when the feature is
// switched off.
bool noindex_embedding_enabled(const config::Config& config, const clients::Clients* clients) {
  if (!config.search.noindex_embed_rerank) return false;
  return chunk_level_score::embedding_available(clients);
}

// Picks the weight by mode and clamps it to 0..1, so 1.7 becomes 1.0 and -0.2 becomes 0.0. NaN
// counts as full weight, 1.0.
double noindex_embedding_channel_scale(const config::Config& config, bool code_mode) {
  const double value = code_mode ? config.search.noindex_embed_channel_w_code : config.search.noindex_embed_channel_w_doc;
  if (std::isnan(value)) return 1.0;
  return std::max(0.0, std::min(1.0, value));
}

// Returns the rows in their input order and number; only vec_score may differ. The best rows by
// score are embedded, and each value is written back to the row it came from.
Rows apply_noindex_embedding_channel(const std::string& query, const Rows& results, const config::Config& config,
                                     clients::Clients* clients,
                                     const std::optional<std::vector<double>>& query_embedding,
                                     std::int64_t rerank_cap, bool code_mode) {
  if (results.empty() || !noindex_embedding_enabled(config, clients)) return results;
  // The larger cap wins, so a config value below rerank_cap has no effect: rerank_cap 30 with
  // noindex_embed_cap 20 gives 30.
  const std::int64_t embed_cap = std::max(rerank_cap, config.search.noindex_embed_cap);

  std::vector<std::size_t> positions(results.size());
  std::iota(positions.begin(), positions.end(), std::size_t{0});
  // Sorts indices instead of rows, so a value can find its way back to the original position.
  // Equal scores keep their input order.
  std::stable_sort(positions.begin(), positions.end(),
                   [&](std::size_t a, std::size_t b) { return results[a].score > results[b].score; });
  // The lower bound matters because a negative cap cast to size_t would become huge. A cap of 50
  // over 12 rows takes 12.
  const std::size_t taken = static_cast<std::size_t>(
      std::clamp<std::int64_t>(embed_cap, 0, static_cast<std::int64_t>(positions.size())));
  positions.resize(taken);
  if (positions.empty()) return results;

  Rows pool;
  pool.reserve(positions.size());
  for (std::size_t p : positions) pool.push_back(results[p]);
  const std::vector<double> values =
      chunk_level_score::compute_embedding_channel_scores(query, pool, clients, query_embedding, true);
  const double scale = noindex_embedding_channel_scale(config, code_mode);

  std::vector<std::optional<double>> channel(results.size());
  std::int64_t positive = 0;
  // values[i] belongs to pool[i], which is results[positions[i]]. If fewer values come back than
  // rows were sent, the remaining rows simply get no value.
  for (std::size_t i = 0; i < positions.size() && i < values.size(); ++i) {
    // A value of 0.6 at scale 0.5 is stored as 0.3. Zero, negative and NaN values stay unset, as
    // does everything at scale 0.
    if (values[i] > 0.0 && scale > 0.0) {
      channel[positions[i]] = values[i] * scale;
      ++positive;
    }
  }
  perf::add_trace_fields({{"noindex_embedding_channel",
                           {{"phase1_pool_size", pool.size()}, {"embed_cap", embed_cap}, {"positive", positive}}}});
  // The trace above is added first, so a run without positive values is still recorded.
  if (positive == 0) return results;

  Rows out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const double value = channel[i].value_or(0.0);
    // The maximum keeps a stronger existing score: 0.4 stays 0.4 against a new 0.3. Rows outside
    // the pool are compared with 0.0.
    out.push_back(models::copy_search_result(results[i],
                                             [&](SearchResult& r) { r.vec_score = std::max(r.vec_score, value); }));
  }
  return out;
}

// Rows without a positive vec_score are left out instead of ranked last, so the list may be empty.
// Ties keep their input order.
Rows embedding_rank_list(const Rows& results) {
  Rows kept;
  for (const auto& row : results)
    if (row.vec_score > 0.0) kept.push_back(row);
  std::stable_sort(kept.begin(), kept.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.vec_score > b.vec_score; });
  return kept;
}

}  // namespace kavri::local_search::search
