// The discovery lane of the feedback round's final sort: after the legacy sort has
// settled the page, a selector model reads that page as read-only context next to
// fused rows that neither the page nor the legacy window held, and may name a few
// of them. The named rows replace the weakest tail rows; the page keeps its head,
// never grows, and is published only when the whole seated page passes the
// terminal weak-tail gate (otherwise the page goes out exactly as it came in).
//
// The pool arithmetic lives here too: whether one prompt may read the fused pool
// (the exhaustive window), the seats a page grants, and the raised fusion rerank
// cap of a small store, so the whole pool survives fusion when the lane will read
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {

// The largest pool one prompt may read whole; also the small-store bound.
inline constexpr std::int64_t LLM_FINAL_SORT_EXHAUSTIVE_POOL_MAX = 160;
// Assumed when the model reports no context window.
inline constexpr std::int64_t LLM_FINAL_SORT_DEFAULT_CONTEXT_TOKENS = 32768;
// Reserved for instructions and framing.
inline constexpr std::int64_t LLM_FINAL_SORT_PROMPT_OVERHEAD_TOKENS = 2048;
// Estimated tokens of one candidate row.
inline constexpr std::int64_t LLM_FINAL_SORT_CANDIDATE_TOKEN_ESTIMATE = 320;
inline constexpr std::int64_t LLM_DISCOVERY_MAX_SEATS = 4;
inline constexpr std::string_view LLM_DISCOVERY_CACHE_NAMESPACE = "llm_discovery";
inline constexpr std::string_view LLM_DISCOVERY_CACHE_VERSION = "discovery-v3";

extern const std::string_view LLM_DISCOVERY_SYSTEM_PROMPT;

// How many fused rows one selector prompt may read: min(pool, context budget / 320)
// when that exceeds the 44-row legacy window; none for an empty pool, a pool over
// 160 rows, or a window no larger than the legacy one. A context of 0 or less
// counts as 32768 tokens.
std::optional<std::int64_t> llm_final_sort_exhaustive_window(std::int64_t pool_size,
                                                             std::int64_t context_window_tokens);
// The exhaustive window, except none in code mode on a store that is not small.
std::optional<std::int64_t> llm_discovery_window(std::int64_t pool_size, std::int64_t context_window_tokens,
                                                 bool small_store, bool code_mode);
// The fusion rerank cap: raised to candidate_count when 0 < candidate_count <= 160,
// never lowered.
std::int64_t llm_final_sort_pool_rerank_cap(std::int64_t rerank_cap, std::int64_t candidate_count);
// The seats of a page of top_k rows: 0 for top_k <= 0, else between 1 and 4 (one
// per five rows).
std::int64_t llm_discovery_seats(std::int64_t top_k);

// Fused rows, in fused order and each key once, that neither the page nor the
// legacy window holds; at most `limit` of them.
Rows llm_discovery_candidates(const Rows& fused, const Rows& page, const Rows& legacy_candidates, std::int64_t limit);
// The final-sort payload rewritten for discovery: "candidates" keeps only the rows
// whose id is a discovery id, "candidate_count" counts them, "output_schema" allows
// 0..expected_count ids, and every other row moves to a trailing "visible_page".
// A prompt without a candidate list comes back unchanged.
std::string llm_discovery_prompt(const std::string& prompt, const std::set<std::string>& discovery_ids);
// The first top_k page rows with their last `seats` rows replaced by the first
// `seats` picks, seats = min(max_seats, picks, page rows): (page, seats).
std::pair<Rows, std::int64_t> seat_llm_discoveries(const Rows& page, const Rows& picks, std::int64_t top_k,
                                                   std::int64_t max_seats);

struct DiscoveryOptions {
  std::int64_t top_k = 0;
  std::int64_t max_seats = 0;
  std::optional<double> timeout_s;
  rt::deadline::Deadline deadline;
  bool allow_raw_evidence_with_low_rerank = true;
};

// The lane: (page to publish, discovery meta). Only the model call is guarded: its
// failure gives reason "llm_error" and the page unchanged; errors while building
// the prompt propagate.
std::pair<Rows, Json> apply_llm_discovery(const std::string& query, const Rows& page, const Rows& candidates,
                                          clients::Clients& clients, const DiscoveryOptions& options);

}  // namespace kavri::local_search::llm_final_sort
