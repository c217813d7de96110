// Relevant segments: adjacent relevant chunks of one text document (a local text
// file or a remote document) merge into one continuous evidence row after rank
// fusion.
//
// The local search fusion stage installs apply_local_relevant_segments as the
// relevant-segment slot of its fuse policy, with max_gap_lines from the search
// setting noindex_window_lines; the kernel calls it once per fusion on the
// normalized fused list. apply_remote_relevant_segments is the same step for web
// results and internal-source documents, for the remote pipeline's fuse policy
// (not built yet, so nothing installs it today). Rows of one document whose gaps
// are at most max_gap_lines form runs; the rows of a run whose value (relevance
// minus an irrelevance and a length penalty) is positive form segments, and each
// segment of two or more rows becomes one row spanning them. Code files never
// merge. Pure: unmerged rows pass through, merged rows are new records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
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
// ("remote", source kind, document id / URL / path) for an internal-source row,
// ("web", "", URL / path) for a web row; trailing "/" removed from the identity.
std::tuple<std::string, std::string, std::string> remote_document_key(const SearchResult& row);
// 0.70 score + 0.30 lexical, or 0.55 rerank_norm + 0.30 score + 0.15 lexical when
// the row has a reranker value.
double relevance(const SearchResult& row);
// Relevance minus the irrelevance penalty and the capped length penalty.
double segment_value(const SearchResult& row);
// A row of a run with its position in the list the step was given.
using IndexedRow = std::pair<std::size_t, const SearchResult*>;
// The maximal stretches of a run whose rows have a positive segment value, in run
// order; a row valued 0 or less closes the open stretch, a row whose value is not
// a number neither joins nor closes it.
std::vector<std::vector<IndexedRow>> positive_segments(const std::vector<IndexedRow>& run);
// Stripped, non-empty, first-seen parts joined by a blank line.
std::string join_segment_text(const std::vector<std::optional<std::string>>& parts);
// join_segment_text, with no text instead of an empty one.
std::optional<std::string> join_optional_segment_text(const std::vector<std::optional<std::string>>& parts);

// The list with each positive segment of two or more rows merged; unchanged (same
// order) when nothing merges, else re-sorted by score, source score, path, line.
std::vector<SearchResult> apply_local_relevant_segments(const std::vector<SearchResult>& results,
                                                        std::int64_t max_gap_lines);
// The same over web rows and internal-source rows, grouped by remote_document_key.
std::vector<SearchResult> apply_remote_relevant_segments(const std::vector<SearchResult>& results,
                                                         std::int64_t max_gap_lines = 2);

}  // namespace kavri::relevant_segment
