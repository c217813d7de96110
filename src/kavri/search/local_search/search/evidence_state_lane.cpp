// The evidence-state lane bound to the round: its source, its fusion and its
// budget come from the request.
#include "kavri/search/local_search/normal_bridge.h"
#include "kavri/search/local_search/search/pipeline.h"

namespace kavri::local_search::search {

EvidenceStateOutcome evidence_state_beam(const std::string& query, const Rows& grounding_rows,
                                         const UltraRoundState& state) {
  if (!state.source) return empty_evidence_state_outcome("lane_unavailable");
  // The source outlives every worker of the lane: the request's pointer is held
  // by each copy of the bound source.
  const std::shared_ptr<LocalFsSource> owner = state.source;
  evidence_state::EvidenceStateSource source;
  source.dispatch_ripgrep = [owner](const std::vector<NoIndexQueryPlan>& plans, std::int64_t nlp, std::int64_t other,
                                    double timeout_sec) {
    return owner->dispatch_ripgrep(plans, nlp, other, timeout_sec);
  };
  source.build_chunks = [owner](const std::vector<RgMatch>& matches, const std::vector<std::string>& keywords,
                                std::int64_t files, std::int64_t chunks, const types::NamedList<double>& weights) {
    return owner->build_chunks(matches, keywords, files, chunks, weights);
  };
  const evidence_state::EvidenceStateFusion fuse = fuse_evidence_state_candidates;
  const evidence_state::BeamArgs args{.source = source,
                                      .fuse = fuse,
                                      .grounding_results = grounding_rows,
                                      .config = state.config,
                                      .clients = state.clients,
                                      .rerank_cache = state.rerank_cache.get(),
                                      .request_deadline_s = state.ultra_budget_deadline_s,
                                      .code_mode = state.code_mode};
  return evidence_state::run_ultra_evidence_state_beam(query, args);
}

}  // namespace kavri::local_search::search
