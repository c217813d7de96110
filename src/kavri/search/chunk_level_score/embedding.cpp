// The embedding channel: the cosine of the query and each candidate's lexical
// text, computed at search time over the pool ripgrep already produced.
//
// It never fails a search: whenever the configuration, the endpoint or its cache
// cannot deliver, every row scores 0.0 and the callers keep their lexical and
// rerank behaviour. Only vec_score counts as a row's channel score; fts_score is
// a lexical signal and never moves a pool into the presets with a channel.

#include <algorithm>
#include <cmath>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/log.h"

namespace kavri::chunk_level_score {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.chunk_level_score");
  return log;
}

}  // namespace

double best_channel_score(const SearchResult& chunk) { return std::max(chunk.vec_score, 0.0); }

bool has_channel_scores(const std::vector<SearchResult>& chunks) {
  return std::any_of(chunks.begin(), chunks.end(), [](const SearchResult& r) { return best_channel_score(r) > 0.0; });
}

double cosine_channel_score(const std::vector<double>& query_vec, const std::vector<double>& doc_vec) {
  if (query_vec.empty() || doc_vec.empty() || query_vec.size() != doc_vec.size()) return 0.0;
  double dot = 0.0, q_sq = 0.0, d_sq = 0.0;
  for (std::size_t i = 0; i < query_vec.size(); ++i) {
    dot += query_vec[i] * doc_vec[i];
    q_sq += query_vec[i] * query_vec[i];
    d_sq += doc_vec[i] * doc_vec[i];
  }
  const double q_norm = std::sqrt(q_sq);
  const double d_norm = std::sqrt(d_sq);
  if (q_norm <= 0.0 || d_norm <= 0.0) return 0.0;
  const double score = dot / (q_norm * d_norm);
  // A NaN norm passes the test above and ends here.
  if (!std::isfinite(score)) return 0.0;
  return std::max(0.0, std::min(1.0, score));
}

bool embedding_available(const clients::Clients* clients) {
  return clients != nullptr && clients->settings != nullptr && clients->settings->has_embedding();
}

std::vector<double> compute_embedding_channel_scores(const std::string& query,
                                                     const std::vector<SearchResult>& results,
                                                     clients::Clients* clients,
                                                     const std::optional<std::vector<double>>& query_embedding,
                                                     bool persist) {
  const std::vector<double> zeros(results.size(), 0.0);
  if (results.empty() || !embedding_available(clients)) return zeros;
  try {
    std::vector<double> query_vec;
    if (query_embedding) {
      query_vec = *query_embedding;
    } else {
      auto answer = clients->embed_texts({query}, std::nullopt, /*is_query=*/true);
      if (!answer.empty()) query_vec = std::move(answer.front());
    }
    if (query_vec.empty()) return zeros;

    std::vector<std::string> texts;
    texts.reserve(results.size());
    for (const auto& row : results) texts.push_back(lexical_content(row));
    const auto doc_vecs = clients->embed_texts(texts, std::nullopt, /*is_query=*/false, persist);
    if (doc_vecs.size() != results.size()) {
      logger().warning("Embedding channel returned {} vectors for {} results", doc_vecs.size(), results.size());
      return zeros;
    }
    std::vector<double> scores;
    scores.reserve(doc_vecs.size());
    for (const auto& doc_vec : doc_vecs) scores.push_back(cosine_channel_score(query_vec, doc_vec));
    return scores;
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (...) {
    logger().warning("Noindex embedding channel failed, falling back to zero channel{}", rt::log::exception_text());
    return zeros;
  }
}

}  // namespace kavri::chunk_level_score
