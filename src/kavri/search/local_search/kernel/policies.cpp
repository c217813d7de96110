// Construction of the kernel's policy records: required slots are checked once
// here, so a stage never meets a half-built policy.
#include <algorithm>
#include <utility>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rank/result_filter.h"

namespace kavri::local_search::kernel {

namespace {

// The slot is taken by value and handed back, so a moved-in callable ends up in the policy. An
// empty one throws ValueError with the record and slot names in its text.
template <class T>
T required(T value, const char* record, const char* slot) {
  if (!value) throw rt::ValueError(fmt::format("{} requires the slot {}", record, slot));
  return value;
}

// Tests presence, not the value held, so a tail_quota of 0 or a weight of 0.0 passes and only an
// unset slot throws.
template <class T>
T required_value(const std::optional<T>& value, const char* record, const char* slot) {
  if (!value) throw rt::ValueError(fmt::format("{} requires the slot {}", record, slot));
  return *value;
}

}  // namespace

// The first missing required slot throws out of the initializer list, so no policy object comes to
// exist. Slots passed without a check may stay empty, and code that uses them has to test them
// first, as tail_eligible_flags does.
FusePolicy::FusePolicy(FusePolicyInit init)
    : to_result(required(std::move(init.to_result), "FusePolicy", "to_result")),
      cap_head(required(std::move(init.cap_head), "FusePolicy", "cap_head")),
      admit_tail(required(std::move(init.admit_tail), "FusePolicy", "admit_tail")),
      apply_rse(required(std::move(init.apply_rse), "FusePolicy", "apply_rse")),
      tail_quota(required_value(init.tail_quota, "FusePolicy", "tail_quota")),
      independent_group_names(std::move(init.independent_group_names)),
      prepare_keywords(std::move(init.prepare_keywords)),
      require_prepared_groups(init.require_prepared_groups),
      phase1_extra_lists(std::move(init.phase1_extra_lists)),
      phase2_extra_lists(std::move(init.phase2_extra_lists)),
      single_phase_extra_lists(std::move(init.single_phase_extra_lists)),
      post_rse(std::move(init.post_rse)),
      subset_rerank_kwargs(std::move(init.subset_rerank_kwargs)),
      phase2_trace_name(std::move(init.phase2_trace_name)),
      edge_file_reread(init.edge_file_reread),
      phase1_treatment(std::move(init.phase1_treatment)),
      observe_chunk_results(std::move(init.observe_chunk_results)),
      observe_phase1(std::move(init.observe_phase1)),
      observe_phase1_replay(std::move(init.observe_phase1_replay)),
      observe_prefused(std::move(init.observe_prefused)),
      observe_fused(std::move(init.observe_fused)) {}

std::optional<std::vector<bool>> FusePolicy::tail_eligible_flags(
    std::size_t group_count, const std::optional<std::vector<std::string>>& group_names) const {
  // No name set means the policy draws no distinction, which is different from a vector of false
  // flags: rank_phase1_candidates reads absent flags as all groups eligible.
  if (!independent_group_names) return std::nullopt;
  std::vector<bool> flags(group_count, false);
  if (!group_names) return flags;
  // Both bounds are needed because the name list may be shorter than the group count. With 3
  // groups and 2 names, flags[2] stays false.
  for (std::size_t i = 0; i < group_count && i < group_names->size(); ++i)
    flags[i] = independent_group_names->contains((*group_names)[i]);
  return flags;
}

FinalizePolicy::FinalizePolicy(FinalizePolicyInit init)
    : model_w(required_value(init.model_w, "FinalizePolicy", "model_w")),
      prerank_w(required_value(init.prerank_w, "FinalizePolicy", "prerank_w")),
      rrf_w(required_value(init.rrf_w, "FinalizePolicy", "rrf_w")),
      final_rerank_pool(init.final_rerank_pool),
      post_finalize(std::move(init.post_finalize)),
      prerank_uses_source_score(init.prerank_uses_source_score),
      rerank_min_score(init.rerank_min_score) {}

std::int64_t FinalPagePolicy::autocut_floor(std::int64_t top_k) const {
  if (!min_results) return result_filter::final_autocut_min_results(top_k);
  // The inner max keeps the upper bound at 0 or above, since std::clamp is undefined when the
  // bounds cross. A min_results of 8 with top_k 5 gives 5, and with top_k -1 gives 0.
  return std::clamp<std::int64_t>(*min_results, 0, std::max<std::int64_t>(top_k, 0));
}

}  // namespace kavri::local_search::kernel
