// Relevant segments: adjacent relevant chunks of one local text document merge
// into one continuous evidence row after rank fusion.
//
// The local search fusion stage installs apply_local_relevant_segments as the
// relevant-segment slot of its fuse policy, with max_gap_lines from the search
// setting noindex_window_lines; the kernel calls it once per fusion on the
// normalized fused list. Rows of one (file_path, source_kind) whose gaps are at
// most max_gap_lines form runs; the rows of a run whose value (relevance minus an
// irrelevance and a length penalty) is positive form segments, and each segment of
// two or more rows becomes one row spanning them. Code files never merge. Pure:
// unmerged rows pass through, merged rows are new records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::relevant_segment {

using models::SearchResult;

inline constexpr double IRRELEVANT_CHUNK_PENALTY = 0.12;
inline constexpr double LINE_PENALTY = 0.001;
inline constexpr double MAX_LENGTH_PENALTY = 0.08;
inline constexpr double SEGMENT_BONUS_PER_EXTRA_CHUNK = 0.02;
inline constexpr double MAX_SEGMENT_BONUS = 0.08;

// Raw or converted text of a local non-code file.
bool is_local_text_result(const SearchResult& row);
// 0.70 score + 0.30 lexical, or 0.55 rerank_norm + 0.30 score + 0.15 lexical when
// the row has a reranker value.
double relevance(const SearchResult& row);
// Relevance minus the irrelevance penalty and the capped length penalty.
double segment_value(const SearchResult& row);
// Stripped, non-empty, first-seen parts joined by a blank line.
std::string join_segment_text(const std::vector<std::optional<std::string>>& parts);

// The list with each positive segment of two or more rows merged; unchanged (same
// order) when nothing merges, else re-sorted by score, source score, path, line.
std::vector<SearchResult> apply_local_relevant_segments(const std::vector<SearchResult>& results,
                                                        std::int64_t max_gap_lines);

}  // namespace kavri::relevant_segment
