// The feedback round's reasoning-chain completion, bound to the request's source,
// clients and budget.
#include "kavri/search/local_search/search/round_chain_completion.h"

#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/search.h"

namespace kavri::local_search::search {

// Takes the ChainSource that chain_source builds and replaces only its match_file hook, leaving
// the rest as built.
chain_completion::ChainSource chain_completion_source(LocalFsSource& source) {
  chain_completion::ChainSource out = chain_completion::chain_source(source);
  const auto [query_abs, query_is_file] = paths::resolve_query_target(source.path);
  // The query target is resolved once and captured by value, because the hook runs after this
  // function has returned.
  out.match_file = [query_abs, query_is_file](const std::string& match_path) {
    const std::optional<std::string> display = paths::resolve_match_display_path(match_path, query_abs, query_is_file);
    // A missing or empty display path falls back to match_path unchanged.
    return display && !display->empty() ? *display : match_path;
  };
  return out;
}

SelectorResult round_chain_completion(const std::string& query, const Rows& page, const UltraRoundState& state) {
  if (!state.source) {
    return {page, nlohmann::ordered_json{{"enabled", false}, {"reason", "unavailable"}}};
  }
  const config::Config& config = state.config;
  // The lambda holds config by reference, so fuse may be called only while that config is alive.
  const chain_completion::ChainFusion fuse = [&config](const std::string& chain_query,
                                                       const std::vector<CandidateChunk>& chunks,
                                                       const std::string& target) {
    return fuse_evidence_state_candidates(chain_query, chunks, target, config);
  };
  // The clients go in as a raw pointer, so ownership stays with state. The null check above must
  // come first, since *state.source is dereferenced here.
  return chain_completion::complete_reasoning_chain(query, page, chain_completion_source(*state.source), fuse,
                                                    state.clients.get(), state.top_k,
                                                    state.ultra_budget_deadline_s);
}

}  // namespace kavri::local_search::search
