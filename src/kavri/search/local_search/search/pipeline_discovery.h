// The feedback round's discovery slots bound to the model final sort's discovery
// lane (llm_final_sort/discovery.h), for the services a real search hands the
// round.
#pragma once

#include <memory>
#include <string>

#include "kavri/search/local_search/search/pipeline.h"

namespace kavri::local_search::search {

// The discovery lane as the round's discovery slot: the page of the call with the
// seats of its top_k, bounded by its timeout and deadline.
SelectorResult round_discovery(const std::string& query, const Rows& page, const Rows& candidates,
                               const std::shared_ptr<clients::Clients>& stage_clients,
                               const UltraRoundServices::FinalSortCall& call);
// Binds the discovery slots (its candidates, its seating and, where the round
// sizes the window per request, the window size) to the final sort's own lane.
void bind_round_discovery(UltraRoundServices& services);

}  // namespace kavri::local_search::search
