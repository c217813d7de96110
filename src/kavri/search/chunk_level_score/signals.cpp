// The shared signals of one pool (phase 1 over the whole pool, phase 2 sliced for
// the survivors of fusion) and the materialized keyword coverage of one group.

#include <algorithm>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/rt/errors.h"

namespace kavri::chunk_level_score {

namespace {

bool is_set(const std::optional<std::string>& field) { return field && !field->empty(); }

// One row without a remote source kind makes the whole batch local, and an empty pool is not
// remote.
bool is_remote_batch(const std::vector<SearchResult>& rows) {
  return !rows.empty() &&
         std::all_of(rows.begin(), rows.end(), [](const SearchResult& r) { return is_set(r.remote_source_kind); });
}

double at_or_zero(const std::vector<double>& values, std::size_t i) { return i < values.size() ? values[i] : 0.0; }

RerankScores to_rerank_scores(const rerank::ScoreMap& scores) {
  RerankScores out;
  for (const auto& [index, score] : scores) out.emplace(static_cast<std::int64_t>(index), score);
  return out;
}

// Keeps one document per row in row order, so that index i in the reranker's answer means row i.
std::vector<std::string> rerank_contents(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(models::format_rerank_content(row));
  return out;
}

}  // namespace

ChunkSignals make_chunk_signals(std::vector<double> bm25_scores, std::vector<double> jac_scores,
                                RerankScores rerank_scores, std::vector<double> channel_scores,
                                std::optional<std::vector<double>> web_prior_scores,
                                std::vector<double> phrase_bonuses, WeightPreset w, std::string rerank_model) {
  ChunkSignals s;
  // Must run before bm25_scores is moved away below, since its size sets the number of zero
  // priors.
  if (!web_prior_scores || web_prior_scores->empty()) web_prior_scores.emplace(bm25_scores.size(), 0.0);
  s.bm25_scores = std::move(bm25_scores);
  s.jac_scores = std::move(jac_scores);
  s.rerank_scores = std::move(rerank_scores);
  s.rerank_model = std::move(rerank_model);
  s.channel_scores = std::move(channel_scores);
  s.web_prior_scores = std::move(web_prior_scores);
  s.phrase_bonuses = std::move(phrase_bonuses);
  s.w = std::move(w);
  return s;
}

// Spreads the sparse scores over one slot per BM25 score, then normalizes them as a pool. With
// three BM25 scores and raw scores at indexes 0 and 5, slot 0 is filled, slots 1 and 2 stay empty
// and index 5 is dropped.
std::vector<std::optional<double>> ChunkSignals::rerank_norms() const {
  std::vector<std::optional<double>> raw(bm25_scores.size());
  for (const auto& [index, score] : rerank_scores)
    if (index >= 0 && static_cast<std::size_t>(index) < raw.size()) raw[static_cast<std::size_t>(index)] = score;
  return rerank::normalize_rerank_pool(raw, rerank_model);
}

// Builds the signals of the rows that survived fusion. Lexical, prior and phrase values are copied
// from phase 1, the channel may be raised by embeddings, and the reranker and the preset are
// decided anew for this smaller set.
ChunkSignals ChunkSignals::subset_with_rerank(
    const std::vector<SearchResult>& survivors,
    const std::map<std::pair<std::string, std::int64_t>, std::int64_t>& p1_index_map,
    const std::optional<std::vector<std::optional<std::int64_t>>>& p1_indices, const std::string& query,
    const SubsetOptions& options) const {
  std::vector<std::optional<std::int64_t>> resolved;
  if (p1_indices) {
    // Explicit indices are matched to survivors by position, so a different length is refused
    // rather than guessed at.
    if (p1_indices->size() != survivors.size()) throw rt::ValueError("p1_indices must align with survivors");
    resolved = *p1_indices;
  } else {
    resolved.reserve(survivors.size());
    for (const auto& s : survivors) {
      // Rows are recognised by file path and start line. A survivor phase 1 did not know stays
      // without an index and gets zeros for its copied signals.
      auto found = p1_index_map.find({s.file_path, s.start_line});
      resolved.push_back(found == p1_index_map.end() ? std::nullopt : std::optional<std::int64_t>(found->second));
    }
  }
  // A wrong index would silently borrow another chunk's signals.
  for (const auto& idx : resolved)
    if (idx && (*idx < 0 || static_cast<std::size_t>(*idx) >= bm25_scores.size()))
      throw rt::IndexError("phase-1 chunk index out of range");

  static const std::vector<double> no_prior;
  const std::vector<double>& prior = web_prior_scores ? *web_prior_scores : no_prior;
  std::vector<double> bm25, jac, channel, web_prior, phrase;
  for (const auto& idx : resolved) {
    // The 0 for a missing index is a placeholder; the tests on idx below keep it from being read
    // as row 0.
    const std::size_t i = idx ? static_cast<std::size_t>(*idx) : 0;
    bm25.push_back(idx ? at_or_zero(bm25_scores, i) : 0.0);
    jac.push_back(idx ? at_or_zero(jac_scores, i) : 0.0);
    channel.push_back(idx ? at_or_zero(channel_scores, i) : 0.0);
    web_prior.push_back(idx ? at_or_zero(prior, i) : 0.0);
    phrase.push_back(idx ? at_or_zero(phrase_bonuses, i) : 0.0);
  }

  if (options.enable_embedding_channel) {
    const auto embedded =
        compute_embedding_channel_scores(query, survivors, options.clients, options.query_embedding, true);
    // Clamped to 0..1, so the scale can weaken an embedding score but not amplify it.
    const double scale = std::max(0.0, std::min(1.0, options.embedding_channel_scale));
    // The embedding can raise a channel score but not lower it: 0.3 against an embedded 0.8 at
    // scale 0.5 becomes 0.4.
    for (std::size_t k = 0; k < channel.size() && k < embedded.size(); ++k)
      channel[k] = std::max(channel[k], embedded[k] * scale);
  }
  const bool has_channel = std::any_of(channel.begin(), channel.end(), [](double v) { return v > 0.0; });
  // Skipping the reranker is honoured only if some survivor has a channel score. Without one the
  // reranker is still asked, so this has to come after the embedding step.
  const bool should_skip_rerank = options.skip_rerank && has_channel;

  RerankScores rerank_map;
  bool has_rerank_score = false;
  if (!should_skip_rerank) {
    const auto sr = small_rerank_scores(query, rerank_contents(survivors), options.clients, options.rerank_cache,
                                        options.intent, "phase2");
    if (sr) {
      rerank_map = to_rerank_scores(*sr);
      // No answer and an empty answer both count as no rerank score, which selects a preset
      // without a rerank weight.
      has_rerank_score = !rerank_map.empty();
    }
  }
  const WeightPreset& w = select_weight_preset(query, is_remote_batch(survivors), has_rerank_score, has_channel);
  return make_chunk_signals(std::move(bm25), std::move(jac), std::move(rerank_map), std::move(channel),
                            std::move(web_prior), std::move(phrase), w, rerank_model_name(options.clients));
}

// Computes phase 1 for a whole pool. Each vector gets one entry per row in the order of results,
// and ranking and subsetting both rely on that alignment.
ChunkSignals precompute_chunk_signals(const std::string& query, const std::vector<SearchResult>& results,
                                      const SignalOptions& options) {
  const std::size_t n = results.size();
  std::vector<std::string> contents;
  lexical_scoring::OptionalTexts languages;
  contents.reserve(n);
  languages.reserve(n);
  bool any_header = false;
  for (const auto& row : results) {
    contents.push_back(row.content);
    languages.push_back(result_code_language(row));
    any_header = any_header || is_set(row.document_header);
  }

  RerankScores rerank_map;
  // A supplied map replaces the reranker call even when use_rerank is set. Its keys have the form
  // path:line, such as "src/a.cpp:12", and rows it lacks stay without a score.
  if (options.precomputed_rerank) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto found =
          options.precomputed_rerank->find(results[i].file_path + ":" + std::to_string(results[i].start_line));
      if (found != options.precomputed_rerank->end()) rerank_map.emplace(static_cast<std::int64_t>(i), found->second);
    }
  } else if (options.use_rerank) {
    const auto sr = small_rerank_scores(query, rerank_contents(results), options.clients, options.rerank_cache,
                                        options.intent, "path");
    if (sr) rerank_map = to_rerank_scores(*sr);
  }
  // Read before rerank_map is moved into the result at the end.
  const bool has_rerank_score = !rerank_map.empty();

  lexical_scoring::OptionalTexts headers;
  lexical_scoring::Bm25Options bm25_options;
  bm25_options.global_df = options.global_df;
  bm25_options.global_n = options.global_n;
  // The options hold a pointer to this local vector, and to headers below, so both must stay alive
  // and unchanged until the BM25 call returns.
  bm25_options.document_languages = &languages;
  // Headers are passed only if some row has one. Then every row contributes an entry, present or
  // not, to keep the positions aligned with contents.
  if (any_header) {
    headers.reserve(n);
    for (const auto& row : results) headers.push_back(row.document_header);
    bm25_options.document_headers = &headers;
  }
  std::vector<double> bm25 = lexical_scoring::compute_bm25_scores(query, contents, bm25_options);

  const bool has_channel = has_channel_scores(results);
  const bool remote = is_remote_batch(results);
  std::vector<double> jac, channel, web_prior, phrase;
  jac.reserve(n);
  channel.reserve(n);
  web_prior.reserve(n);
  phrase.reserve(n);
  for (const auto& row : results) {
    // Compares the query with the bare content; the document header is not part of this signal.
    jac.push_back(rerank::jaccard_2gram(query, row.content));
    channel.push_back(has_channel ? best_channel_score(row) : 0.0);
    // A fully remote batch uses fts_score as its prior. In a mixed or local pool the prior is 0.0
    // for remote rows too.
    web_prior.push_back(remote ? row.fts_score : 0.0);
    // An empty header falls back to the title just as an absent one does.
    const std::optional<std::string>& header = is_set(row.header) ? row.header : row.title;
    phrase.push_back(query_text_bonus(query, row.file_path, row.content, options.query_phrases, header, remote,
                                      row.document_header));
  }
  const WeightPreset& w = select_weight_preset(query, remote, has_rerank_score, has_channel);
  return make_chunk_signals(std::move(bm25), std::move(jac), std::move(rerank_map), std::move(channel),
                            std::move(web_prior), std::move(phrase), w, rerank_model_name(options.clients));
}

// With 5 input keywords of which 3 matched, 2 contributed nothing.
std::int64_t MaterializedKeywordCoverage::zero_contribution_count() const {
  return std::max<std::int64_t>(0, input_keyword_count - matched_keyword_count);
}

// The content must be exactly the lexical text of a row the table was built from. A miss throws,
// since a silent 0.0 would look like a real lack of coverage.
double MaterializedKeywordCoverage::score(const std::string& content) const {
  const auto found = scores_by_content.find(content);
  if (found == scores_by_content.end())
    throw rt::ValueError("materialized keyword coverage does not contain ranked content");
  return found->second;
}

// Scores the lexical text of each row once, so that later rankings of the same rows can look
// coverage up. The weights are fixed at this point; ranking with this table ignores others.
MaterializedKeywordCoverage precompute_materialized_keyword_coverage(const std::vector<SearchResult>& results,
                                                                     const KeywordWeights& keyword_weights) {
  MaterializedKeywordCoverage table;
  std::set<std::string> matched;
  for (const auto& row : results) {
    std::string content = lexical_content(row);
    // Rows with the same text share one entry. Skipping the repeat loses no matched keyword,
    // because the same text was already scored with the same weights.
    if (table.scores_by_content.count(content)) continue;
    const double coverage = nlp::weighted_keyword_coverage(content, keyword_weights, &matched);
    table.scores_by_content.emplace(std::move(content), coverage);
  }
  table.input_keyword_count = static_cast<std::int64_t>(keyword_weights.size());
  // Counts entries of keyword_weights rather than the size of the set, so a keyword listed twice
  // counts twice here as it does in input_keyword_count.
  table.matched_keyword_count = static_cast<std::int64_t>(std::count_if(
      keyword_weights.begin(), keyword_weights.end(), [&](const auto& kw) { return matched.count(kw.first) > 0; }));
  return table;
}

}  // namespace kavri::chunk_level_score
