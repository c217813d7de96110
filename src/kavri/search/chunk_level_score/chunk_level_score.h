// The chunk scorer: ranks one pool of candidate chunks by a composite of five
// weighted signals inside one retrieval path, before cross-path fusion.
//
// The composite adds keyword coverage, BM25, character 2-gram Jaccard, the small
// cross-encoder rerank and the embedding channel, each times the weight of the
// batch's preset (presets.cpp: eight shared tables chosen from three facts about
// the batch and, for remote batches, the query's shape), a weighted web prior for
// remote batches, and an unweighted query-text bonus (bonuses.cpp: title, phrase,
// short-exact and document bonuses).
//
// Everything that depends only on the query and the chunk texts is held once per
// pool in ChunkSignals (signals.cpp) and shared by every keyword group that ranks
// the pool; only keyword coverage depends on a group's weights, and a
// MaterializedKeywordCoverage table can hold it precomputed per group. The local
// search kernel builds phase-1 signals for the whole pool without the reranker,
// ranks each keyword group with chunk_level_rank (rank.cpp, also reachable as
// the kernel's ChunkLevelRank seam), fuses the lists, and slices the signals for
// the survivors with ChunkSignals::subset_with_rerank, which alone asks the
// reranker (source "phase2"). The fusion stage asks
// compute_embedding_channel_scores (embedding.cpp) for its embedding channel.
//
// Score fields after ranking: `score` is the full composite; `fts_score` the
// composite without its rerank term (the finalize blend's pre-rerank axis, so the
// reranker counts once); `rerank_score` stays the raw model output; `rerank_norm`
// is the row's place on the model axis of its pool, none when never validly
// scored. The row functions (rows.cpp) give a row's lexical text and code
// language and are the rankers' one road to the reranker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/text/lexical_scoring.h"
#include "kavri/core/models/models.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::clients {
class Clients;
}

namespace kavri::local_search::kernel {
struct ChunkRankArgs;
}

namespace kavri::chunk_level_score {

using models::SearchResult;
using nlp::KeywordWeights;
using lexical_scoring::DfMap;
// Keyword to raw extractor score, in the extractor's order.
using KeywordScores = std::vector<std::pair<std::string, double>>;
// Chunk index to raw reranker output; only scored chunks have an entry.
using RerankScores = std::map<std::int64_t, double>;
// Raw rerank scores keyed by a row's file path, ":" and its start line.
using PrecomputedRerank = std::unordered_map<std::string, double>;

// ---- Weight presets and constants -----------------------------------------------

// Signal name to weight, in the presets' column order; a name not listed weighs 0.0.
struct WeightPreset {
  std::vector<std::pair<std::string_view, double>> weights;

  double get(std::string_view signal) const;
  bool operator==(const WeightPreset&) const = default;
};

// The signals of one scored unit (a chunk, or a file over its joined windows);
// rerank_term is already weighted, bonus is added as it is.
struct ScoreTerms {
  double coverage = 0.0;
  double bm25 = 0.0;
  double jac = 0.0;
  double rerank_term = 0.0;
  double channel = 0.0;
  double web_prior = 0.0;
  double bonus = 0.0;
};

// A preset's weights read once per call, and the weighted sum of one unit's terms,
// always added in the same order so that both rankers score alike.
struct ScoreWeights {
  explicit ScoreWeights(const WeightPreset& w);
  double score(const ScoreTerms& t) const;

  double coverage;
  double bm25;
  double jac;
  double rerank;
  double channel;
  double web_prior;
};

namespace presets {
extern const WeightPreset W_RERANK_CHANNEL;
extern const WeightPreset W_RERANK_NO_CHANNEL;
extern const WeightPreset W_NO_RERANK_CHANNEL;
extern const WeightPreset W_NO_RERANK_NO_CHANNEL;
extern const WeightPreset W_WEB_RERANK;
extern const WeightPreset W_WEB_NO_RERANK;
extern const WeightPreset W_WEB_KEYWORD_RERANK;
extern const WeightPreset W_WEB_KEYWORD_NO_RERANK;
}  // namespace presets

inline constexpr double PHRASE_EXACT_CASE_BONUS = 0.2;
inline constexpr double PHRASE_EXACT_LOWER_BONUS = 0.15;
inline constexpr double PHRASE_ORDERED_NEAR_BONUS = 0.08;
inline constexpr double PHRASE_BONUS_CAP = 0.25;
inline constexpr std::size_t SHORT_EXACT_QUERY_MAX_CHARS = 16;
inline constexpr std::size_t SHORT_EXACT_QUERY_POSITION_WINDOW = 60;
inline constexpr double TITLE_BONUS = 0.15;

// The batch's preset, one of the eight shared tables (never a copy to modify).
const WeightPreset& select_weight_preset(std::string_view query, bool is_remote_batch, bool has_rerank_score,
                                         bool has_channel);

// The case-folded query when it is one compact term (2 to 16 characters after
// stripping, no white space, only word characters, ":", "/", "." and "-"), else "".
std::string short_exact_query_term(std::string_view query);

// ---- Query-text bonuses -----------------------------------------------------------

// 0.15 when a phrase of at least 3 characters occurs in the lower-cased header,
// the content's first line or the file stem (with "_" and "-" read as blanks).
double title_bonus(std::string_view file_path, std::string_view content, const std::vector<std::string>& query_phrases,
                   const std::optional<std::string>& header = std::nullopt);
// Exact-case, lower-case or ordered-near levels of every phrase, summed and capped.
double phrase_bonus(std::string_view union_content, const std::vector<std::string>& phrases);
// Start (in characters) of the first match of a case-folded short exact term in a
// case-folded text: as a whole word for a plain ASCII word, else as a substring;
// -1 when there is none.
std::ptrdiff_t find_short_exact_match(std::string_view term, std::string_view content_lower);
// 0.25 for a hit in the header, else 0.04 to 0.25 decaying with the first hit's
// position in the content; 0.0 without a hit or for a query that is not short exact.
double short_exact_query_bonus(std::string_view query, std::string_view content,
                               const std::optional<std::string>& header = std::nullopt);
// max(title + phrase, short-exact) plus the document-header bonus; at most 0.4.
double query_text_bonus(std::string_view query, std::string_view file_path, std::string_view content,
                        const std::vector<std::string>& query_phrases,
                        const std::optional<std::string>& header = std::nullopt, bool short_exact = true,
                        const std::optional<std::string>& document_header = std::nullopt);

// ---- Row functions and the rerank wrapper -------------------------------------------

// Raw reranker scores by document index, or none when rerank is unavailable or the
// request failed. `source` names the calling stage for the rerank counters.
std::optional<rerank::ScoreMap> small_rerank_scores(const std::string& query, const std::vector<std::string>& documents,
                                                    clients::Clients* clients, rerank::RerankCache* rerank_cache,
                                                    const std::optional<std::string>& intent,
                                                    const std::string& source);
// The composite without its rerank term, floored at 0.0 and never rescaled.
double prerank_composite(double full, double rerank_term);
// The declared document header and the content joined by "\n", or the content.
std::string lexical_content(const SearchResult& result);
// The code language of a local row by its file suffix; none for web and remote rows.
std::optional<std::string> result_code_language(const SearchResult& result);
// The configured rerank model, or "" when rerank is unavailable.
std::string rerank_model_name(const clients::Clients* clients);

// ---- Embedding channel ------------------------------------------------------------

// The row's embedding cosine, 0.0 when negative.
double best_channel_score(const SearchResult& chunk);
// Whether some row has a positive channel score.
bool has_channel_scores(const std::vector<SearchResult>& chunks);
// The cosine clamped to [0, 1]; 0.0 for missing, mismatched, zero or non-finite vectors.
double cosine_channel_score(const std::vector<double>& query_vec, const std::vector<double>& doc_vec);
// Whether the bundle's settings configure an embedding endpoint.
bool embedding_available(const clients::Clients* clients);
// The cosine of the query and each row's lexical text, aligned with `results`;
// zeros whenever embeddings cannot be had (never raises for endpoint failures).
std::vector<double> compute_embedding_channel_scores(const std::string& query,
                                                     const std::vector<SearchResult>& results,
                                                     clients::Clients* clients,
                                                     const std::optional<std::vector<double>>& query_embedding =
                                                         std::nullopt,
                                                     bool persist = true);

// ---- Chunk signals ----------------------------------------------------------------

struct SubsetOptions {
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  std::optional<std::string> intent;
  std::optional<std::vector<double>> query_embedding;
  bool enable_embedding_channel = false;
  double embedding_channel_scale = 1.0;
  bool skip_rerank = false;
};

// The keyword-independent signals of one pool, every list indexed by chunk index.
// Built by precompute_chunk_signals (phase 1) or subset_with_rerank (phase 2) and
// never changed afterwards; share it through a pointer to const.
struct ChunkSignals {
  std::vector<double> bm25_scores;
  std::vector<double> jac_scores;
  RerankScores rerank_scores;
  std::string rerank_model;
  std::vector<double> channel_scores;
  // Always present on a record built here (zeros when not a remote batch); absent
  // counts as zeros for every reader.
  std::optional<std::vector<double>> web_prior_scores;
  std::vector<double> phrase_bonuses;
  WeightPreset w;

  // The model axis of the pool: one entry per chunk of bm25_scores, none for a
  // chunk without a valid rerank score. Computed on every read.
  std::vector<std::optional<double>> rerank_norms() const;

  // Phase-2 signals for `survivors`: phase-1 values copied by index (zeros for a
  // survivor without a phase-1 row), optionally raised by the embedding channel,
  // and fresh rerank scores over the survivors alone (source "phase2").
  // `p1_indices`, when given, must align with the survivors (ValueError
  // "p1_indices must align with survivors"); otherwise each survivor is found by
  // (file path, start line) in `p1_index_map`.
  ChunkSignals subset_with_rerank(const std::vector<SearchResult>& survivors,
                                  const std::map<std::pair<std::string, std::int64_t>, std::int64_t>& p1_index_map,
                                  const std::optional<std::vector<std::optional<std::int64_t>>>& p1_indices,
                                  const std::string& query, const SubsetOptions& options = {}) const;
};

// The record with web_prior_scores none or empty turned into zeros as long as
// bm25_scores.
ChunkSignals make_chunk_signals(std::vector<double> bm25_scores, std::vector<double> jac_scores,
                                RerankScores rerank_scores, std::vector<double> channel_scores,
                                std::optional<std::vector<double>> web_prior_scores,
                                std::vector<double> phrase_bonuses, WeightPreset w, std::string rerank_model = "");

// What feeds the phase-1 signal builder (and the ranker when it builds signals).
struct SignalOptions {
  bool use_rerank = true;
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  // Given (even empty): rerank scores come from here and the reranker is not asked.
  const PrecomputedRerank* precomputed_rerank = nullptr;
  std::vector<std::string> query_phrases;
  std::optional<std::string> intent;
  const DfMap* global_df = nullptr;
  std::int64_t global_n = 0;
};

// Phase-1 signals of a whole pool; asks the reranker (source "path") unless
// precomputed scores are given or use_rerank is false.
ChunkSignals precompute_chunk_signals(const std::string& query, const std::vector<SearchResult>& results,
                                      const SignalOptions& options = {});

// The exact keyword coverage of each distinct lexical text of a pool for one
// keyword group, with the group's matched and unmatched keyword counts.
struct MaterializedKeywordCoverage {
  std::unordered_map<std::string, double> scores_by_content;
  std::int64_t input_keyword_count = 0;
  std::int64_t matched_keyword_count = 0;

  // Keyword entries that no text of the pool contains.
  std::int64_t zero_contribution_count() const;
  // The coverage of one lexical text; ValueError "materialized keyword coverage
  // does not contain ranked content" for a text of another pool.
  double score(const std::string& content) const;
};

MaterializedKeywordCoverage precompute_materialized_keyword_coverage(const std::vector<SearchResult>& results,
                                                                     const KeywordWeights& keyword_weights);

// ---- Chunk-level ranker -----------------------------------------------------------

// The weights coverage is scored with: `given` when it holds any; else the weights of
// the keyword scores' keywords in their order; else every distinct lower-cased query
// word at 1.0. Derived weights live in `storage`, which the result may point to.
const KeywordWeights& coverage_weights(const std::string& query, const KeywordWeights& given,
                                       const std::optional<KeywordScores>& keyword_scores, KeywordWeights& storage);

struct RankOptions {
  std::optional<KeywordScores> keyword_scores;
  // Ignored when `signals` is given.
  SignalOptions signal_options;
  std::shared_ptr<const ChunkSignals> signals;
  // When given, keyword_weights and keyword_scores are not read.
  std::shared_ptr<const MaterializedKeywordCoverage> materialized_keyword_coverage;
};

// Ranks a pool by the composite: copies of the rows scoring above 0.0, best first,
// equal scores in pool order. Callable as the kernel's ChunkLevelRank seam too.
struct ChunkLevelRanker {
  std::vector<SearchResult> operator()(const std::string& query, const std::vector<SearchResult>& results,
                                       const KeywordWeights& keyword_weights, const RankOptions& options = {}) const;
  // The kernel's call: its query, pool, group weights and scores, shared signals,
  // materialized coverage and intent; everything else at its default.
  std::vector<SearchResult> operator()(const local_search::kernel::ChunkRankArgs& args) const;
};
inline constexpr ChunkLevelRanker chunk_level_rank{};

// ---- Ranking by file --------------------------------------------------------------

// Raw rerank scores keyed by file path.
using PrecomputedFileRerank = std::unordered_map<std::string, double>;

struct RankByFileOptions {
  // Read only when keyword_weights is empty, and then only for its key order.
  std::optional<KeywordScores> keyword_scores;
  bool use_rerank = true;
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  // Given (even empty): rerank scores come from here and the reranker is not asked.
  const PrecomputedFileRerank* precomputed_rerank = nullptr;
  std::vector<std::string> query_phrases;
  std::optional<std::string> intent;
  const DfMap* global_df = nullptr;
  std::int64_t global_n = 0;
};

// The file-grouped form of the ranker: every file is scored once over the union
// of its windows (every window reranked in one call, source "path", folded per
// file by maximum and normalized over the files), and yields one row, a copy of
// its best window (highest channel score, else highest own score) carrying the
// file's composite; files not above 0.0 are dropped, best first, equal scores in
// first-appearance order. No search path ranks this way today; it stands beside
// chunk_level_rank for callers that want one row per file.
std::vector<SearchResult> chunk_level_rank_by_file(const std::string& query, const std::vector<SearchResult>& results,
                                                   const KeywordWeights& keyword_weights,
                                                   const RankByFileOptions& options = {});

}  // namespace kavri::chunk_level_score
