// Fusion: the shared math and keys for merging ranked lists of evidence rows.
//
// Every ranking path merges ranked lists from several channels (retrieval plans,
// prior channels, sources) into one. `reciprocal_rank_fusion_by_key` does weighted
// reciprocal rank fusion, de-duplicating rows by a caller's key (optionally scoring
// whole rank units once per channel); `reciprocal_rank_fusion` keys rows by
// `content_dedup_key`; `rrf_fuse_rankings` applies the same formula to opaque ids;
// `normalize_scores` maps row scores onto [0, 1]; and `stable_result_sort_key` is
// the one deterministic order of score-ordered row lists, so every process ranks
// ties alike. The phase-1 ranking and fusion stage of the search kernel, automatic
// source selection and the tail-quota admissions call these. All functions are pure:
// input rows are never changed, every changed row is a new copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::fusion {

using models::SearchResult;

inline constexpr int DEFAULT_RRF_K = 64;

// XXH64 (seed 0) of the UTF-8 bytes, 16 lowercase hexadecimal digits.
std::string content_hash(std::string_view text);

// The key under which rows with the same text count as one: namespaced by
// `dedup_scope` when present, and for header-judged rows (with contextual_dedup)
// extended by the digest of their rerank text.
std::string content_dedup_key(const SearchResult& result, bool contextual_dedup = true);

using KeyFn = std::function<std::string(const SearchResult&)>;

struct FusionOptions {
  int k = DEFAULT_RRF_K;
  // When set, rows of a rank-unit channel take the 1-based ordinal of their unit as
  // position, and a key scores at most once per such channel.
  KeyFn rank_unit_key_fn;
  // Channels that count units; none means every channel (with rank_unit_key_fn).
  std::optional<std::set<std::size_t>> rank_unit_channels;
};

// Channels are best first; a channel without a weight weighs 1.0. Rows with an
// empty key contribute nothing. The output is sorted by stable_result_sort_key.
std::vector<SearchResult> reciprocal_rank_fusion_by_key(const std::vector<std::vector<SearchResult>>& result_lists,
                                                        const std::vector<double>& weights, const KeyFn& key_fn,
                                                        const FusionOptions& options = {});

std::vector<SearchResult> reciprocal_rank_fusion(const std::vector<std::vector<SearchResult>>& result_lists,
                                                 const std::vector<double>& weights, const FusionOptions& options = {},
                                                 bool contextual_dedup = true);

// Id to fused score, in order of first insertion; empty ids are skipped.
std::vector<std::pair<std::string, double>> rrf_fuse_rankings(const std::vector<std::vector<std::string>>& rank_lists,
                                                              const std::vector<double>& weights = {},
                                                              int k = DEFAULT_RRF_K);

// Min-max over `score`; a list without spread gets 1.0 everywhere.
std::vector<SearchResult> normalize_scores(const std::vector<SearchResult>& results);

using SortKey = std::tuple<double, double, double, double, std::string, std::int64_t, std::int64_t, std::int64_t>;
// (-score, -source_score, -fts_score, -vec_score, file_path, start_line, end_line,
// chunk_id), compared ascending; file paths by UTF-8 bytes (code-point order).
SortKey stable_result_sort_key(const SearchResult& result);
// Sorts by stable_result_sort_key, keeping the order of rows whose keys are equal.
void stable_sort_results(std::vector<SearchResult>& results);

}  // namespace kavri::fusion
