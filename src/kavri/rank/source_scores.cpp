/*
 * Joins three relevance signals per profile by position: BM25 and 2-gram Jaccard for each text
 * and, when a rerank model resolves, one cross-encoder batch over the same texts. All of them
 * index into `texts`, which is built in profile order, so that order has to hold until the join.
 * The result is then keyed by source id instead of index.
 */
#include "kavri/rank/source_scores.h"

#include <unordered_map>

#include "kavri/text/lexical_scoring.h"

namespace kavri::source_scores {

SourceScoreMap score_sources(const std::string& query, const std::vector<SourceProfile>& profiles,
                             clients::Clients* clients, const ScoreSourcesOptions& options) {
  if (profiles.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(profiles.size());
  for (const auto& profile : profiles) texts.push_back(profile.second);

  // The profile pool is its own corpus: no corpus frequencies, languages or headers.
  const std::vector<double> bm25 = lexical_scoring::compute_bm25_scores(query, texts);
  std::vector<double> jaccard;
  jaccard.reserve(texts.size());
  for (const auto& text : texts) jaccard.push_back(rerank::jaccard_2gram(query, text));

  std::optional<rerank::ScoreMap> ce;
  if (const auto model = rerank::detail::resolve_rerank_model(clients)) {
    rerank::FetchOptions fetch;
    fetch.model = *model;
    fetch.source = "source_select";
    ce = rerank::detail::fetch_rerank_scores(rerank::build_rerank_query(query, options.intent), texts, clients,
                                             options.cache, fetch);
  }

  SourceScoreMap out;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t idx = 0; idx < profiles.size(); ++idx) {
    SourceScores scores;
    scores.bm25 = idx < bm25.size() ? bm25[idx] : 0.0;
    scores.jaccard = idx < jaccard.size() ? jaccard[idx] : 0.0;
    if (ce) {
      // An index the reply does not hold keeps `ce` absent, which tells an unscored profile from
      // one that scored 0.0.
      if (const auto it = ce->find(idx); it != ce->end()) scores.ce = it->second;
    }
    const std::string& id = profiles[idx].first;
    // For the ids a, b, a the third profile overwrites entry 0, so the result is a, b with a's
    // last scores.
    if (const auto seen = at.find(id); seen != at.end()) {
      out[seen->second].second = scores;
    } else {
      at.emplace(id, out.size());
      out.emplace_back(id, scores);
    }
  }
  return out;
}

}  // namespace kavri::source_scores
