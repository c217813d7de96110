// The fusion callback of the late lanes that rank windows for one target text.
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/fusion.h"

namespace kavri::local_search::search {

Rows fuse_evidence_state_candidates(const std::string& query, const std::vector<CandidateChunk>& candidates,
                                    const std::string& target, const config::Config& config) {
  const std::vector<KeywordGroup> groups{KeywordGroup{{target}, 1.0, std::nullopt}};
  MergeAndFuseOptions options;
  options.use_rerank = false;
  options.clients = nullptr;
  options.rerank_cache = nullptr;
  // The whole pool stays eligible: the lane ranks what it gathered, it does not trim it.
  options.rerank_cap = static_cast<std::int64_t>(candidates.size());
  options.emit_trace = false;
  return merge_and_fuse(query, candidates, groups, config, options);
}

}  // namespace kavri::local_search::search
