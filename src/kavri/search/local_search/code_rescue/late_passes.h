// Three small late passes of the finalize stage that keep a code page's likely fix
// sites visible and near the top:
//
//   - reasoning_rescue puts the reasoning plan's files back on the page when the
//     final rerank pushed them off, into free room or the weakest unprotected seat;
//   - apply_reasoning_source_promotion lifts one reasoning source file ranked just
//     below the first ten files to the ninth file slot;
//   - apply_code_source_tier_order moves the support rows of the visible window
//     behind its source rows, dealing the window's scores out along the new order.
//
// Each returns a new list (or the input itself when it declines) and never changes
// the rows it was given; a moved or placed row is a re-scored copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/code_rescue/diversity.h"

namespace kavri::local_search::code_rescue {

// (page of at most top_k rows, fused rows, reasoning files in plan order, top_k).
// Positions 0-4 are never replaced; a returning row must beat its victim's
// pre-rerank quality strictly. Diagnostics hold file lists only.
StageOutcome reasoning_rescue(const std::vector<SearchResult>& results, const std::vector<SearchResult>& fused,
                              const std::vector<std::string>& reasoning_top2_files, std::int64_t top_k);

// (whole ordered list, reasoning files, top_k, file-type filter): the first
// reasoning source file at unique-file rank 10 to 25 takes the ninth file's first
// position; one row moves.
StageOutcome apply_reasoning_source_promotion(const std::vector<SearchResult>& results,
                                              const std::vector<std::string>& reasoning_top2_files,
                                              std::int64_t top_k, const std::optional<std::string>& file_type);

// (whole ordered list, top_k, file-type filter): within the first top_k rows every
// support row moves behind every source row; no placements.
StageOutcome apply_code_source_tier_order(const std::vector<SearchResult>& results, std::int64_t top_k,
                                          const std::optional<std::string>& file_type);

}  // namespace kavri::local_search::code_rescue
