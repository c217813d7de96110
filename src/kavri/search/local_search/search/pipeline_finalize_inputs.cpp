// What the first-round finalize is handed besides the fused rows: code mode's
// relation keyword weights and the declared-unit judge's visible bound.

#include "kavri/search/local_search/search/pipeline.h"

namespace kavri::local_search::search {

std::optional<nlp::KeywordWeights> finalize_relation_keyword_weights(
    const std::vector<NoIndexQueryPlan>& plans, bool code_mode,
    const std::unordered_map<std::string, std::int64_t>& kw_doc_freqs, std::int64_t total_docs) {
  if (!code_mode) return std::nullopt;
  for (const auto& plan : plans) {
    if (plan.name == "nlp") return nlp::compute_keyword_weights(plan.keywords, 0.15, &kw_doc_freqs, total_docs);
  }
  return std::nullopt;
}

std::optional<std::int64_t> finalize_declared_unit_visible(bool publishes_page, const std::string& mode,
                                                           std::int64_t top_k) {
  if (publishes_page && (mode == "normal" || mode == "fast")) return top_k;
  return std::nullopt;
}

}  // namespace kavri::local_search::search
