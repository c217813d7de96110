/*
 * Builds execution traces from hand-made inputs and compares the whole result, so order, rounding
 * and limits are fixed along with the values. A trace joins the caller's own measurements with an
 * optional JSON report from the pipeline. The inputs hold the report and the prepared query by
 * pointer, so both must outlive the build, and an edit to the report shows in the next build. The
 * cases go from no report, through stage timings, to reasons, counts and recency.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/digest.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// An absent name gives "<missing>", which differs from the real states such as "unavailable", so a
// dropped invariant shows up as a readable mismatch.
std::string invariant(const SearchExecutionTrace& t, const std::string& name) {
  for (const auto& [n, v] : t.invariants) {
    if (n == name) return v;
  }
  return "<missing>";
}

local_search::plans::PreparedNoIndexQuery prepared() {
  local_search::plans::PreparedNoIndexQuery q;
  q.planner_trace_id = "plan-7";
  q.planner_trace.source = "shared_multi_root";
  return q;
}

TEST(ExecutionTrace, WithoutAReportOnlyTheOwnMeasurements) {
  const auto plan = prepared();
  ExecutionTraceInputs in;
  in.execution_nonce_ns = 42;
  in.prepared_query = &plan;
  in.pipeline_duration_ms = 12.345;
  in.final_page_duration_ms = -3.0;
  in.pipeline_result_count = 7;
  in.visible_result_count = 5;
  in.top_k = 5;
  in.candidate_budget = 100;
  in.deadline_remaining_ms_at_start = 1500.256;
  const SearchExecutionTrace t = build_search_execution_trace(in);
  // The id is the first 20 hex digits of the SHA-256 of nonce, colon and planner trace id, so
  // equal inputs give equal ids.
  EXPECT_EQ(t.trace_id, rt::digest::sha256_hex("42:plan-7").substr(0, 20));
  EXPECT_EQ(t.prepared_trace_id, "plan-7");
  EXPECT_EQ(t.prepared_source, "shared_multi_root");
  EXPECT_TRUE(t.planner_ledger_reference_only);
  EXPECT_TRUE(t.deadline_configured);
  EXPECT_EQ(t.deadline_remaining_ms_at_start, 1500.26);
  // Stages come out sorted by name. The negative -3.0 is raised to 0.0 and 12.345 is rounded to
  // two decimals.
  EXPECT_EQ(t.stage_durations_ms, (std::vector<std::pair<std::string, double>>{{"final_page", 0.0}, {"search_pipeline", 12.35}}));
  EXPECT_FALSE(t.stage_durations_truncated);
  EXPECT_EQ(t.candidate_actual_counts,
            (std::vector<std::pair<std::string, std::int64_t>>{{"pipeline_results", 7}, {"visible_results", 5}}));
  // Five visible rows fit a top_k of 5, so that limit passes. The other two need numbers from the
  // report, and without one they are "unavailable" rather than failed.
  EXPECT_EQ(t.invariants, (std::vector<std::pair<std::string, std::string>>{{"candidate_budget_hard_limit", "unavailable"},
                                                                             {"prepared_trace_identity", "unavailable"},
                                                                             {"top_k_hard_limit", "pass"}}));
  EXPECT_TRUE(t.recency.empty());

  // An empty report is not the same as none: it is there but lacks the planner id, so the identity
  // fails.
  const Json empty = Json::object();
  in.pipeline_trace = &empty;
  EXPECT_EQ(invariant(build_search_execution_trace(in), "prepared_trace_identity"), "fail");
  const Json same = {{"planner_trace_id", "plan-7"}};
  in.pipeline_trace = &same;
  EXPECT_EQ(invariant(build_search_execution_trace(in), "prepared_trace_identity"), "pass");

  // With no prepared query the id is hashed from the fixed name "root-local". Eleven visible rows
  // break a top_k of 10, while an unset budget makes its invariant "not_applicable".
  ExecutionTraceInputs local;
  local.execution_nonce_ns = 42;
  local.visible_result_count = 11;
  local.top_k = 10;
  const SearchExecutionTrace lt = build_search_execution_trace(local);
  EXPECT_EQ(lt.trace_id, rt::digest::sha256_hex("42:root-local").substr(0, 20));
  EXPECT_EQ(lt.prepared_source, "root_local");
  EXPECT_FALSE(lt.deadline_configured);
  EXPECT_EQ(invariant(lt, "top_k_hard_limit"), "fail");
  EXPECT_EQ(invariant(lt, "candidate_budget_hard_limit"), "not_applicable");
  EXPECT_EQ(invariant(lt, "prepared_trace_identity"), "not_applicable");
}

TEST(ExecutionTrace, ReportStagesAreBoundedAndCleaned) {
  Json stages = Json::object();
  // Zero-padded names sort in numeric order. Thirty report stages plus the two own stages make
  // exactly 32, so nothing is cut yet.
  for (int i = 0; i < 30; ++i) stages[fmt::format("s{:02d}", i)] = i;
  Json report = {{"stages_ms", stages}};
  ExecutionTraceInputs in;
  in.pipeline_trace = &report;
  auto t = build_search_execution_trace(in);
  EXPECT_EQ(t.stage_durations_ms.size(), 32u);
  EXPECT_FALSE(t.stage_durations_truncated);

  report["stages_ms"]["a_bad"] = "x";  // skipped, sorts first: no truncation
  EXPECT_FALSE(build_search_execution_trace(in).stage_durations_truncated);
  report["stages_ms"]["z_bad"] = true;  // visited after the thirtieth: truncation
  t = build_search_execution_trace(in);
  EXPECT_TRUE(t.stage_durations_truncated);
  EXPECT_EQ(t.stage_durations_ms.size(), 32u);

  // Both names are equal in their first 80 characters and collapse into one key after the cut. In
  // sorted order long_b comes second, so its 2.0 replaces the 1.0 of long_a.
  const std::string long_a = std::string(80, 'L') + "a";
  const std::string long_b = std::string(80, 'L') + "b";
  const double inf = std::numeric_limits<double>::infinity();
  // NaN and infinity are dropped while -5 becomes 0.0. The report's final_page of 99.0 loses to
  // the caller's own 4.0.
  Json cleaned = {{"stages_ms",
                   {{"neg", -5}, {"nan", std::nan("")}, {"inf", inf}, {"final_page", 99.0}, {long_b, 2.0}, {long_a, 1.0}}}};
  in.pipeline_trace = &cleaned;
  in.final_page_duration_ms = 4.0;
  t = build_search_execution_trace(in);
  EXPECT_EQ(t.stage_durations_ms, (std::vector<std::pair<std::string, double>>{
                                      {std::string(80, 'L'), 2.0}, {"final_page", 4.0}, {"neg", 0.0}, {"search_pipeline", 0.0}}));
}

TEST(ExecutionTrace, ReasonsCountsAndRecencyAreProjected) {
  // One reason above the limit of 32, and a first one above the 160 characters kept per reason.
  Strings reasons(33, "r");
  reasons[0] = std::string(200, 'x');
  // The negative chunk count is left out of the trace, and an actual count of 120 breaks the
  // budget of 100. The nested recency is ignored because a top-level one is present.
  Json report = {{"total_matches", 9},
                 {"noindex",
                  {{"candidates", {{"files", 4}, {"chunks", -1}}},
                   {"candidate_budget", {{"actual", 120}}},
                   {"recency", {{"arm", "ignored"}}}}},
                 {"recency",
                  {{"resolver_ms", 12.34567}, {"reason", std::string(100, 'q')}, {"cache_hits", true}, {"paths", {"a"}}}}};
  ExecutionTraceInputs in;
  in.pipeline_trace = &report;
  in.degrade_reasons = reasons;
  in.candidate_budget = 100;
  auto t = build_search_execution_trace(in);
  EXPECT_EQ(t.degrade_reasons.size(), 32u);
  EXPECT_EQ(t.degrade_reasons[0].size(), 160u);
  EXPECT_TRUE(t.degrade_reasons_truncated);
  EXPECT_EQ(t.candidate_actual_counts,
            (std::vector<std::pair<std::string, std::int64_t>>{{"candidate_files", 4},
                                                                {"pipeline_results", 0},
                                                                {"strict_candidate_actual", 120},
                                                                {"total_matches", 9},
                                                                {"visible_results", 0}}));
  EXPECT_EQ(invariant(t, "candidate_budget_hard_limit"), "fail");
  // Scalars survive: the text is cut to 80 characters and 12.34567 is rounded to three decimals.
  // The "paths" array is dropped.
  EXPECT_EQ(t.recency, (std::vector<std::pair<std::string, Json>>{
                           {"cache_hits", true}, {"reason", std::string(80, 'q')}, {"resolver_ms", 12.346}}));

  // Empty reasons do not count: 37 entries hold 32 real ones, so nothing is reported as truncated.
  Strings thirty_two(32, "r");
  thirty_two.insert(thirty_two.end(), 5, "");
  in.degrade_reasons = thirty_two;
  EXPECT_FALSE(build_search_execution_trace(in).degrade_reasons_truncated);

  report["recency"] = "not a mapping";
  EXPECT_TRUE(build_search_execution_trace(in).recency.empty());
  // Null counts as absent and lets the nested recency through, whereas the string above blocked it
  // and gave an empty result.
  report["recency"] = nullptr;
  EXPECT_EQ(build_search_execution_trace(in).recency, (std::vector<std::pair<std::string, Json>>{{"arm", "ignored"}}));
}

}  // namespace
}  // namespace kavri::search
