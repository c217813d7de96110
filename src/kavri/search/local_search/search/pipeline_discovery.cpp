// The feedback round's discovery slots bound to the final sort's discovery lane.
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/llm_final_sort/discovery.h"
#include "kavri/search/local_search/search/pipeline_discovery.h"

namespace kavri::local_search::search {

SelectorResult round_discovery(const std::string& query, const Rows& page, const Rows& candidates,
                               const std::shared_ptr<clients::Clients>& stage_clients,
                               const UltraRoundServices::FinalSortCall& call) {
  // A stage without clients has no settings, so no model: the lane's own
  // "llm_unavailable" answer.
  const std::shared_ptr<clients::Clients> bundle = stage_clients ? stage_clients : std::make_shared<clients::Clients>();
  llm_final_sort::DiscoveryOptions options;
  options.top_k = call.top_k;
  options.max_seats = llm_final_sort::llm_discovery_seats(call.top_k);
  options.timeout_s = call.timeout_s;
  options.deadline = detail::monotonic_deadline(call.deadline_s);
  options.allow_raw_evidence_with_low_rerank = call.allow_raw_evidence_with_low_rerank;
  return llm_final_sort::apply_llm_discovery(query, page, candidates, *bundle, options);
}

void bind_round_discovery(UltraRoundServices& services) {
  services.discovery_window_size = llm_final_sort::llm_discovery_window;
  services.discovery_candidates = llm_final_sort::llm_discovery_candidates;
  services.discovery = round_discovery;
}

}  // namespace kavri::local_search::search
