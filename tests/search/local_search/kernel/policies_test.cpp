/*
 * Checks what the kernel's policy objects accept when they are built and what their helpers then
 * return. required_slots() fills in the least that a FusePolicy needs, and the FusePolicy tests
 * start from that init and remove or add one part, so a changed outcome belongs to that part.
 * FinalizePolicy and FinalPagePolicy are built straight from designated initialisers.
 */
#include <type_traits>

#include <gtest/gtest.h>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rank/result_filter.h"

namespace kavri::local_search::kernel {
namespace {

// Policies can be built but not reassigned, so one that passed its constructor's checks cannot be
// swapped out by assignment; this is settled at compile time.
static_assert(!std::is_copy_assignable_v<FusePolicy>);
static_assert(!std::is_copy_assignable_v<FinalizePolicy>);
static_assert(!std::is_copy_assignable_v<FinalPagePolicy>);

FusePolicyInit required_slots() {
  FusePolicyInit init;
  init.to_result = [](const CandidateChunk& c, double score, double) {
    return SearchResult(-1, c.file_path, c.content, std::nullopt, c.header, c.start_line, c.end_line, score);
  };
  init.cap_head = [](const std::vector<SearchResult>& rows, std::int64_t) { return rows; };
  init.admit_tail = [](const TailAdmissionArgs&) { return TailAdmissionResult{}; };
  init.apply_rse = [](const std::vector<SearchResult>& rows) { return rows; };
  init.tail_quota = 8;
  return init;
}

TEST(FusePolicy, RequiredSlotsOnlyLeavesEveryOptionalStageOff) {
  const FusePolicy policy(required_slots());
  EXPECT_EQ(policy.tail_quota, 8);
  EXPECT_TRUE(policy.require_prepared_groups);
  EXPECT_FALSE(policy.edge_file_reread);
  EXPECT_FALSE(policy.prepare_keywords || policy.phase1_extra_lists || policy.phase2_extra_lists ||
               policy.single_phase_extra_lists || policy.post_rse || policy.phase1_treatment ||
               policy.observe_chunk_results || policy.observe_phase1 || policy.observe_phase1_replay ||
               policy.observe_prefused || policy.observe_fused);
  EXPECT_FALSE(policy.phase2_trace_name.has_value());
  EXPECT_FALSE(policy.tail_eligible_flags(2, std::vector<std::string>{"a", "b"}).has_value());
}

TEST(FusePolicy, MissingRequiredSlotFailsToBuild) {
  const std::vector<std::pair<const char*, std::function<void(FusePolicyInit&)>>> removals = {
      {"to_result", [](FusePolicyInit& i) { i.to_result = nullptr; }},
      {"cap_head", [](FusePolicyInit& i) { i.cap_head = nullptr; }},
      {"admit_tail", [](FusePolicyInit& i) { i.admit_tail = nullptr; }},
      {"apply_rse", [](FusePolicyInit& i) { i.apply_rse = nullptr; }},
      {"tail_quota", [](FusePolicyInit& i) { i.tail_quota.reset(); }},
  };
  for (const auto& [slot, remove] : removals) {
    // A fresh init per case, so an earlier removal cannot cause a later throw.
    auto init = required_slots();
    remove(init);
    EXPECT_THROW(FusePolicy{std::move(init)}, rt::ValueError) << slot;
  }
  // The weights have no default either: leaving out rrf_w throws and does not count as 0.
  EXPECT_THROW(FinalizePolicy(FinalizePolicyInit{.model_w = 0.5, .prerank_w = 0.3}), rt::ValueError);
  const FinalizePolicy finalize(FinalizePolicyInit{.model_w = 0.5, .prerank_w = 0.3, .rrf_w = 0.2});
  EXPECT_EQ(finalize.final_rerank_pool, 0);
  EXPECT_FALSE(finalize.prerank_uses_source_score);
  EXPECT_FALSE(finalize.rerank_min_score.has_value());
}

TEST(FusePolicy, IndependentGroupNamesDecideTailEligibility) {
  auto none = required_slots();
  // An empty set differs from an unset one. Unset gives no flags at all, as the first test shows;
  // an empty set gives one false per group.
  none.independent_group_names = std::set<std::string>{};
  EXPECT_EQ(FusePolicy(std::move(none)).tail_eligible_flags(2, std::vector<std::string>{"a", "b"}),
            (std::vector<bool>{false, false}));
  auto some = required_slots();
  some.independent_group_names = std::set<std::string>{"b"};
  const FusePolicy policy(std::move(some));
  EXPECT_EQ(policy.tail_eligible_flags(3, std::vector<std::string>{"a", "b", "c"}),
            (std::vector<bool>{false, true, false}));
  // With no group names nothing can match "b", but the result still has one flag for each of the 2
  // groups.
  EXPECT_EQ(policy.tail_eligible_flags(2, std::nullopt), (std::vector<bool>{false, false}));
}

TEST(FinalPagePolicy, AutocutFloorIsClampedIntoThePage) {
  const FinalPagePolicy defaults{};
  EXPECT_EQ(defaults.autocut_epsilon, 0.01);
  EXPECT_FALSE(defaults.post_autocut);
  EXPECT_FALSE(defaults.tail_quality_query.has_value());
  EXPECT_EQ(defaults.autocut_floor(10), result_filter::final_autocut_min_results(10));
  // With min_results set, the floor is that number held between 0 and the page size of 10: -3
  // gives 0, 25 gives 10 and 4 passes unchanged.
  EXPECT_EQ(FinalPagePolicy{.min_results = -3}.autocut_floor(10), 0);
  EXPECT_EQ(FinalPagePolicy{.min_results = 25}.autocut_floor(10), 10);
  EXPECT_EQ(FinalPagePolicy{.min_results = 4}.autocut_floor(10), 4);
}

}  // namespace
}  // namespace kavri::local_search::kernel
