// Evidence frontloading: which rows of a candidate pool take the lower half of a
// stage's budget when the stage cuts the pool before its models read it.
//
// Multi-hop document questions hide their second-hop passage behind the bridge
// entity it shares with the first hop, not with the question, so an order by query
// relevance alone buries it. Each row gets a soft-anchor relevance: its own
// relevance OR'ed with its pool-IDF similarity to the evidence the pool leads with
// (rows of other files, weighted by a softmax of robust relevance z-scores).
// frontload keeps the first budget // 2 rows in their seats and gives the other
// seats to the highest soft-anchor relevance; it never reorders the admitted rows.
// The fusion stage's head cap (fast mode outside code mode) and the finalize stage
// call it. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::local_search::evidence_frontload {

using models::SearchResult;

inline constexpr double EPS = 1e-12;

// Min-max rescale of a non-empty sequence; a spread at or below EPS gives zeros.
std::vector<double> minmax(const std::vector<double>& values);

// One unit-length sparse TF-IDF vector per text over the pool's own document
// frequencies (empty for a text without tokens).
std::vector<std::unordered_map<std::string, double>> pool_tfidf(const std::vector<std::string>& texts);

// The soft-anchor relevance in [0, 1] per row. ValueError
// "relevance, texts and owners must align" for misaligned inputs.
std::vector<double> anchor_refined_relevance(const std::vector<double>& relevance,
                                             const std::vector<std::string>& texts,
                                             const std::vector<std::string>& owners);

// Every row once: the admitted rows (budget of them when the pool is larger), then
// the rest, each group in input order. The caller cuts at budget.
std::vector<SearchResult> frontload(const std::vector<SearchResult>& rows, std::int64_t budget);

}  // namespace kavri::local_search::evidence_frontload
