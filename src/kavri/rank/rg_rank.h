// Coarse ranking of ripgrep match lines before chunk building.
//
// Search without an index has no natural order for its hits: every admitted file
// contributes all of its match lines while the chunk stage works under a budget.
// rg_rank_score, called once per query plan by the local file-system source's
// materialization, groups each file's match lines into clusters of nearby lines,
// scores each cluster's window (built from the match lines or from the scan's
// context lines, never from a file read) with BM25, keyword coverage and keyword
// proximity, and returns the best clusters across all files. A cluster whose line
// holds the whole query text ranks first; declared document headers (BM25F) order
// the clusters before either cap when the query is not empty; a hash of the
// keyword set breaks the remaining ties the same way on every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rt/deadline.h"

namespace kavri::rg_rank {

using fast_search::RgMatch;

inline constexpr std::int64_t CLUSTER_GAP = 20;
inline constexpr std::int64_t CONTEXT_LINES = 0;
inline constexpr double K1 = 1.2;
inline constexpr double W_BM25 = 0.5;
inline constexpr double W_COV = 0.35;
inline constexpr double W_PROX = 0.15;
inline constexpr std::int64_t MAX_CLUSTERS = 10000;
inline constexpr std::int64_t TOP_K = 200;

// Query keyword -> weight, in the plan's ranked keyword order (the order is the
// query order of the proximity signal). Keys are matched as they stand against
// lowercased windows.
using KwWeights = std::vector<std::pair<std::string, double>>;

// Nearby match lines of one file. The computed fields come from the matches;
// file_path is the path of the first match.
struct MatchCluster {
  std::vector<RgMatch> matches;
  std::string file_path;
  std::int64_t first_line = 0;
  std::int64_t last_line = 0;
  std::int64_t span = 1;

  // At least one match; an empty list is a ValueError.
  explicit MatchCluster(std::vector<RgMatch> cluster_matches);
  bool operator==(const MatchCluster&) const = default;
};

struct ScoredCluster {
  MatchCluster cluster;
  double score = 0.0;
  bool operator==(const ScoredCluster&) const = default;
};

// One file's matches grouped in ascending line order: a match joins the open
// cluster while it is at most gap lines after the previous match line.
std::vector<MatchCluster> cluster_match_lines(const std::vector<RgMatch>& file_matches, std::int64_t gap = CLUSTER_GAP);

// w_bm25 * normalized BM25 + w_cov * coverage + w_prox * proximity over the
// cluster's window text (its lines joined by LF).
double score_cluster(const MatchCluster& cluster, std::string_view window_text, const KwWeights& kw_weights,
                     double w_bm25 = W_BM25, double w_cov = W_COV, double w_prox = W_PROX);

// A file's line table from the scan's context map; null when the map has none.
using ContextLookup = std::function<const fast_search::LineTable*(const std::string& path)>;

struct RgRankOptions {
  std::int64_t cluster_gap = CLUSTER_GAP;
  std::int64_t context_lines = CONTEXT_LINES;  // 0 or less: windows of match lines only
  std::int64_t max_clusters = MAX_CLUSTERS;    // clusters that get a window and a score
  std::int64_t top_k = TOP_K;                  // clusters returned
  double w_bm25 = W_BM25;
  double w_cov = W_COV;
  double w_prox = W_PROX;
  std::string query = {};  // the literal test and the BM25F query
  const std::unordered_map<std::string, std::string>* document_headers = nullptr;  // header per file path
  rt::deadline::Deadline deadline = {};  // reached at any check: an empty result
};

// The best clusters of all admitted matches, best first, at most top_k; empty for
// no matches, no keywords, no cluster or a reached deadline (never a partial list).
std::vector<ScoredCluster> rg_rank_score(const std::vector<RgMatch>& admitted_matches, const KwWeights& kw_weights,
                                         const ContextLookup& rg_ctx_map, const RgRankOptions& options = {});

inline std::vector<ScoredCluster> rg_rank_score(const std::vector<RgMatch>& admitted_matches,
                                                const KwWeights& kw_weights, fast_search::RgContextStore& rg_ctx_map,
                                                const RgRankOptions& options = {}) {
  return rg_rank_score(admitted_matches, kw_weights,
                       ContextLookup([&rg_ctx_map](const std::string& path) { return rg_ctx_map.get(path); }), options);
}

namespace detail {

// What the three signals of one window share, collected once. Offsets are bytes
// of the lowercased window; -1 marks an absent keyword.
struct KeywordWindowStats {
  std::vector<std::string> keywords;
  std::vector<double> weights;
  std::vector<std::int64_t> first_positions;
  std::vector<std::int64_t> counts;
  double total_weight = 0.0;
  double matched_weight = 0.0;
  std::int64_t matched_count = 0;
  bool operator==(const KeywordWindowStats&) const = default;
};

KeywordWindowStats keyword_window_stats(std::string_view text_lower, const KwWeights& kw_weights,
                                        std::optional<std::string_view> language = std::nullopt);
std::optional<std::string> code_language_for_path(std::string_view file_path);
double bm25_score_from_stats(const KeywordWindowStats& stats);
double coverage_score_from_stats(const KeywordWindowStats& stats);
std::int64_t longest_ordered_keyword_run_from_stats(std::string_view text_lower, const KeywordWindowStats& stats);
double proximity_score_from_stats(const MatchCluster& cluster, std::string_view text_lower,
                                  const KeywordWindowStats& stats);

std::string read_window_from_ctx(const fast_search::LineTable& lines, const MatchCluster& cluster,
                                 std::int64_t context_lines);
std::string read_window_from_matches(const MatchCluster& cluster);
// Code-point span (end exclusive) of the earliest, then longest, submatch found in
// line under simple case folding.
std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> first_submatch_span(std::string_view line,
                                                                              const std::vector<std::string>& submatches);
std::string truncate_match_line(const RgMatch& match);
// One flag per cluster: a match line holds the whole query literal.
std::vector<bool> query_literal_clusters(const std::vector<MatchCluster>& clusters, std::string_view query);
std::string keyword_prefix(const KwWeights& kw_weights);
std::uint64_t tie_break_hash(std::string_view keyword_prefix, std::string_view file_path, std::int64_t line);

}  // namespace detail
}  // namespace kavri::rg_rank
