// The feedback round's reasoning-chain completion (local_search/chain_completion)
// bound to one request: its local source, clients, top_k and ultra budget deadline.
// The driver's services set it as the round's complete_reasoning_chain.
#pragma once

#include <string>

#include "kavri/search/local_search/chain_completion.h"
#include "kavri/search/local_search/search/pipeline.h"

namespace kavri::local_search::search {

// The round's chain completion over the request's source: entity windows fused for
// their entity alone (fuse_evidence_state_candidates), the request's clients, top_k
// and the ultra budget deadline. Without a source the page stays as it is,
// diagnostics {"enabled": false, "reason": "unavailable"}.
SelectorResult round_chain_completion(const std::string& query, const Rows& page, const UltraRoundState& state);

// The chain completion's view of a request's source: its dispatch, chunk building
// and the display path of a ripgrep hit's file. `source` must outlive it.
chain_completion::ChainSource chain_completion_source(LocalFsSource& source);

}  // namespace kavri::local_search::search
