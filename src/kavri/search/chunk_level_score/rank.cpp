// The chunk-level ranker: one composite score per chunk of a pool.

#include <algorithm>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rt/text.h"

namespace kavri::chunk_level_score {

namespace {


bool has_document_header(const SearchResult& row) { return row.document_header && !row.document_header->empty(); }

}  // namespace

// Takes the first source that yields weights: the given ones, those derived from the scored
// keywords, then the query's own words. The result refers to either given or storage, so both must
// outlive its use.
const KeywordWeights& coverage_weights(const std::string& query, const KeywordWeights& given,
                                       const std::optional<KeywordScores>& keyword_scores, KeywordWeights& storage) {
  if (!given.empty()) return given;
  if (keyword_scores && !keyword_scores->empty()) {
    std::vector<std::string> keywords;
    keywords.reserve(keyword_scores->size());
    for (const auto& [keyword, score] : *keyword_scores) keywords.push_back(keyword);
    // Only the keyword names go in; their scores play no part in the weights.
    storage = nlp::compute_keyword_weights(keywords);
    if (!storage.empty()) return storage;
  }
  // Every non-empty lower-cased word of the query, weight 1.0, once each.
  storage.clear();
  // "Foo foo bar" gives foo and bar, each at 1.0. The seen test runs before the move, while token
  // still holds its text.
  for (auto& token : rt::text::split(rt::text::lower(query))) {
    const bool seen = std::any_of(storage.begin(), storage.end(), [&](const auto& kw) { return kw.first == token; });
    if (!token.empty() && !seen) storage.emplace_back(std::move(token), 1.0);
  }
  return storage;
}

// Scores each row from signals aligned with it by index, drops rows without a positive score,
// sorts the rest and copies them out with their score fields rewritten. The input rows stay
// unchanged.
std::vector<SearchResult> ChunkLevelRanker::operator()(const std::string& query,
                                                       const std::vector<SearchResult>& results,
                                                       const KeywordWeights& keyword_weights,
                                                       const RankOptions& options) const {
  if (results.empty()) return {};
  const MaterializedKeywordCoverage* table = options.materialized_keyword_coverage.get();

  // A materialized table scores coverage itself: no weights are derived for it.
  KeywordWeights derived;
  // With a table, this pointer is set but never read; each coverage below comes from the table
  // instead.
  const KeywordWeights* weights =
      table ? &keyword_weights : &coverage_weights(query, keyword_weights, options.keyword_scores, derived);

  // Holds signals computed here for the length of the call. Signals passed in through the options
  // must have been built for these same results in the same order, since rows are matched to them
  // by position.
  ChunkSignals built;
  const ChunkSignals* signals = options.signals.get();
  if (!signals) {
    built = precompute_chunk_signals(query, results, options.signal_options);
    signals = &built;
  }

  const ScoreWeights w(signals->w);
  const auto norms = signals->rerank_norms();
  static const std::vector<double> no_prior;
  const std::vector<double>& web_priors = signals->web_prior_scores ? *signals->web_prior_scores : no_prior;
  // A signal vector shorter than the pool reads as 0.0 past its end.
  auto at = [](const std::vector<double>& values, std::size_t i) { return i < values.size() ? values[i] : 0.0; };

  // Scores first, rows after: the order is settled on small records, so each kept
  // row is copied once, straight into its place.
  struct Scored {
    // Position in results, used later to copy the right row.
    std::size_t index;
    double score;
    double rerank_term;
    double channel;
    std::optional<double> rr_raw;
    std::optional<double> rr_norm;
  };
  std::vector<Scored> kept;
  kept.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    double coverage;
    // Both branches score the text lexical_content would give, which is also the key of the
    // materialized table. Without a header that is the content itself, so no string is built.
    if (has_document_header(r)) {
      const std::string text = lexical_content(r);
      coverage = table ? table->score(text) : nlp::weighted_keyword_coverage(text, *weights);
    } else {
      coverage = table ? table->score(r.content) : nlp::weighted_keyword_coverage(r.content, *weights);
    }
    const double bm25 = at(signals->bm25_scores, i);
    const double jac = at(signals->jac_scores, i);
    const double channel = at(signals->channel_scores, i);
    const double web_prior = at(web_priors, i);
    const double combined_bonus = at(signals->phrase_bonuses, i);
    const auto raw = signals->rerank_scores.find(static_cast<std::int64_t>(i));
    const std::optional<double> rr_norm = i < norms.size() ? norms[i] : std::nullopt;
    // A row without a normalized rerank score gets 0.0 here and competes on its other signals.
    const double rr = rr_norm ? rerank::evidence_axis(*rr_norm, signals->rerank_model) : 0.0;
    const double rerank_term = rr * w.rerank;
    const double score = w.score({coverage, bm25, jac, rerank_term, channel, web_prior, combined_bonus});
    // Not above zero, or not a number at all (a NaN signal), the chunk has no place
    // in the order.
    if (!(score > 0.0)) continue;
    kept.push_back({i, score, rerank_term, channel,
                    raw == signals->rerank_scores.end() ? std::nullopt : std::optional<double>(raw->second), rr_norm});
  }
  // Equal scores keep their input order. NaN scores are already gone, which the comparison needs
  // to be a valid ordering.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });

  std::vector<SearchResult> ranked;
  ranked.reserve(kept.size());
  for (const Scored& k : kept) {
    const SearchResult& r = results[k.index];
    const bool is_remote = r.remote_source_kind && !r.remote_source_kind->empty();
    ranked.push_back(models::copy_search_result(r, [&](SearchResult& c) {
      c.score = k.score;
      // The score without its reranker share: 0.72 with a rerank term of 0.30 leaves 0.42.
      c.fts_score = prerank_composite(k.score, k.rerank_term);
      // A remote row keeps the source_score it came with. A local row's can only rise.
      if (!is_remote) c.source_score = std::max(r.source_score, k.score);
      c.vec_score = std::max(r.vec_score, k.channel);
      // Without a raw score the copied row's rerank_score is left alone, whereas rerank_norm is
      // overwritten even with an empty value.
      if (k.rr_raw) c.rerank_score = *k.rr_raw;
      c.rerank_norm = k.rr_norm;
    }));
  }
  return ranked;
}

// Adapts the kernel's argument bundle to the main overload. The intent matters only when
// args.signals is null, because it is used just to compute signals.
std::vector<SearchResult> ChunkLevelRanker::operator()(const local_search::kernel::ChunkRankArgs& args) const {
  RankOptions options;
  options.keyword_scores = args.keyword_scores;
  options.signals = args.signals;
  options.materialized_keyword_coverage = args.materialized_keyword_coverage;
  options.signal_options.intent = args.intent;
  return (*this)(args.query, args.results, args.keyword_weights, options);
}

}  // namespace kavri::chunk_level_score
