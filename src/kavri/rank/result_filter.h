// Result filter: the relevance gates at the end of a search, and the evidence
// tests they share.
//
// Observable evidence (a literal query term in a row's path, title, header or body)
// is a verifiable fact about a document; reranker scores are uncalibrated and the
// fused or blended page score only orders rows. So the gates look for literal
// evidence first, and the direct-evidence test never counts `score`, `rrf_score` or
// `fused_score` as relevance. An exact symbol search stays grep-like: no weak score
// can veto a literal hit.
//
// `autocut_filter` cuts the final page of the search kernel at the knee of its score
// curve above a recall floor (`final_autocut_min_results`). The finalize pipeline
// and the remote pipeline run `weak_evidence_filter`, which drops a whole page that
// nothing ties to the query. The kernel's final page ends in `tail_quality_filter`,
// the terminal weak-tail gate that drops single tail rows without evidence. All
// functions are pure and never change a row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::result_filter {

using models::SearchResult;

inline constexpr std::int64_t FINAL_AUTOCUT_PROTECTED_RESULTS = 3;
inline constexpr double TAIL_RELATIVE_SCORE_FLOOR_RATIO = 0.5;
inline constexpr std::int64_t FINAL_AUTOCUT_SMALL_BUDGET = 10;
inline constexpr std::int64_t FINAL_AUTOCUT_LARGE_BUDGET_KEEP_NUM = 1;
inline constexpr std::int64_t FINAL_AUTOCUT_LARGE_BUDGET_KEEP_DEN = 8;
inline constexpr double AUTOCUT_HARD_CLIFF_MEAN_MULTIPLIER = 2.5;
inline constexpr double AUTOCUT_HARD_CLIFF_DROP_RATIO = 0.35;
inline constexpr double TAIL_RAW_EVIDENCE_MIN_SCORE = 0.1;
inline constexpr double TAIL_RERANK_MIN_NORM = 0.05;
inline constexpr std::size_t MAX_QUERY_EVIDENCE_TERMS = 32;

// Cuts a list (best first, by `score`) at its score cliff; never below min_results
// rows (or the whole list when it is shorter), never to nothing.
std::vector<SearchResult> autocut_filter(const std::vector<SearchResult>& results, double epsilon = 0.01,
                                         std::int64_t min_results = 0);
// The recall floor of the final page for a result budget.
std::int64_t final_autocut_min_results(std::int64_t top_k);

// The whole page, or nothing when nothing ties it to the query: a literal query
// term anywhere keeps it; a reranked page is judged on its raw scores only when the
// model's score contract allows an absolute reading (else it is kept); a page
// without rerank scores needs direct score evidence and a best `score` of at least
// min_score. Never removes single rows.
std::vector<SearchResult> weak_evidence_filter(std::string_view query, const std::vector<SearchResult>& results,
                                               double min_score = 0.1, double rerank_min_score = 0.15,
                                               const std::optional<std::string>& rerank_model = std::nullopt);

// The terminal weak-tail gate: the first protected_results rows stay; a later row
// stays when its page axis reaches relative_floor_ratio of the page's best, or it
// carries its own evidence. Returns the head and the kept tail in input order,
// never a replacement row; a short page (or protected_results <= 0) comes back
// unchanged.
struct TailQualityOptions {
  std::int64_t protected_results = FINAL_AUTOCUT_PROTECTED_RESULTS;
  double relative_floor_ratio = TAIL_RELATIVE_SCORE_FLOOR_RATIO;
  bool allow_raw_evidence_with_low_rerank = false;
  double min_raw_score = TAIL_RAW_EVIDENCE_MIN_SCORE;
  double min_rerank_norm = TAIL_RERANK_MIN_NORM;
};
std::vector<SearchResult> tail_quality_filter(std::string_view query, const std::vector<SearchResult>& results,
                                              const TailQualityOptions& options = {});

namespace detail {
// Evidence of one tail row below the floor: a literal hit first, then the
// reranker's verdict when it has one (a low verdict decides unless raw evidence
// may override it), then the best direct raw value.
bool tail_has_quality_evidence(const SearchResult& result, bool has_literal_evidence,
                               bool allow_raw_evidence_with_low_rerank, double min_raw_score, double min_rerank_norm);
// The literal terms of a query worth looking for in a row: code-like tokens and their
// long pieces, content words (lower-cased ASCII), CJK runs and their bigrams; at
// most 32, in the order first accepted.
std::vector<std::string> query_evidence_terms(std::string_view query);
// Whether a term occurs (as a plain substring, case folded) in the row's path, title,
// header or body.
bool has_literal_evidence(const SearchResult& result, const std::vector<std::string>& terms);
// Positive relevance evidence that does not come from fusion.
bool has_scored_direct_evidence(const SearchResult& result);
// Provider-side values of a remote row's metadata, finite (0.0 when unusable).
double remote_provider_prior(const SearchResult& result);
double remote_direct_evidence(const SearchResult& result);
// The relevance axis of page-level gates: fused_score when present, else score.
double page_axis_score(const SearchResult& result);
}  // namespace detail

}  // namespace kavri::result_filter
