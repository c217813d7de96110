/*
 * Pins the rules that turn degrade reasons into a verdict on a search: which reasons mean a missed
 * deadline or an incomplete page, how they are gathered from rows and trace, and what a caller is
 * told to do. publish_execution_completeness writes the verdict into a trace report and
 * trace_report_completeness reads it back, tolerating absent or malformed reports. The inputs are
 * built by hand, so no search runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/core/perf.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

SearchResult row(std::optional<Strings> reasons) {
  SearchResult r(-1, "a.md", "x", std::nullopt, std::nullopt, 1, 1, 1.0);
  r.degrade_reasons = std::move(reasons);
  return r;
}

TEST(DegradeReasons, Classification) {
  // Each reason with the deadline flag is also incomplete, but not the reverse. Letter case is
  // ignored. A suffix can change the class: auxiliary_acquisition_failed is incomplete, yet with
  // :OSError it is not.
  const struct {
    std::string reason;
    bool deadline;
    bool incomplete;
  } cases[] = {
      {"deadline_exceeded:search_pipeline", true, true},
      {"capacity_exhausted:search_pipeline", false, true},
      {"budget_exhausted:final_page", true, true},
      {"capacity_exhausted:final_page", false, true},
      {"planning_deadline_exceeded", true, true},
      {"shared_planner_capacity_exhausted", false, true},
      {"rerank_deadline_exceeded", true, true},
      {"lexical_acquisition_capacity_exhausted:match_event_limit", false, true},
      {"auxiliary_acquisition_failed", false, true},
      {"auxiliary_acquisition_failed:OSError", false, false},
      {"materialization_dropped_file:unreadable", false, true},
      {"unreadable_paths", false, true},
      {"UNREADABLE_Paths", false, true},
      {"Deadline_Exceeded:Search_Pipeline", true, true},
      {"hyde_failed", false, false},
      {"grounded_intent_timeout", false, false},
      {"shared_planning_failed", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_deadline_degrade_reason(c.reason), c.deadline) << c.reason;
    EXPECT_EQ(is_incomplete_degrade_reason(c.reason), c.incomplete) << c.reason;
  }
  EXPECT_EQ(final_page_degrade_reason(true), "capacity_exhausted:final_page");
  EXPECT_EQ(final_page_degrade_reason(false), "budget_exhausted:final_page");
}

TEST(DegradeReasons, GatheredSeedsFirstWithoutRepeats) {
  const std::vector<SearchResult> rows{row(Strings{"a", "b"}), row(std::nullopt), row(Strings{"b", "c"})};
  // The seeds give c and d, with the empty string dropped. The rows then add a and b, and their
  // repeated b and c are skipped.
  EXPECT_EQ(search_degrade_reasons(rows, {{"c", "", "d"}}), (Strings{"c", "d", "a", "b"}));
  EXPECT_TRUE(search_degrade_reasons({row(std::nullopt)}).empty());

  const Json none = Json::object();
  // A `noindex` that is not an object, or a reason that is a plain string and not a list, yields
  // nothing instead of an error.
  const Json list_noindex = {{"noindex", Json::array()}};
  const Json string_reason = {{"noindex", {{"degrade_reason", "unreadable_paths"}}}};
  const Json mixed = {{"noindex", {{"degrade_reason", {"hyde_failed", "", "unreadable_paths", "unreadable_paths"}}}}};
  EXPECT_TRUE(trace_incomplete_degrade_reasons(nullptr).empty());
  EXPECT_TRUE(trace_incomplete_degrade_reasons(&none).empty());
  EXPECT_TRUE(trace_incomplete_degrade_reasons(&list_noindex).empty());
  EXPECT_TRUE(trace_incomplete_degrade_reasons(&string_reason).empty());
  // The trace reader filters but does not remove repeats: hyde_failed and the empty string go, and
  // both copies of unreadable_paths stay.
  EXPECT_EQ(trace_incomplete_degrade_reasons(&mixed), (Strings{"unreadable_paths", "unreadable_paths"}));
}

TEST(Completeness, PublishedOnTheReportAndReadBack) {
  perf::capture_trace_reports capture;
  // Without a report there is nothing to mark, so nothing is published either.
  publish_execution_completeness(nullptr, false, {"x"});
  EXPECT_TRUE(capture.sink().empty());

  // The old verdict is overwritten in place and the other fields stay. ordered_json also compares
  // key order, so the expected value below lists the keys in the same sequence.
  Json report = {{"query", "q"}, {"complete", true}, {"degrade_reasons", {"old"}}, {"stages_ms", {{"a", 1.0}}}};
  publish_execution_completeness(&report, false, {"deadline_exceeded:search_pipeline", "hyde_failed"});
  ASSERT_EQ(capture.sink().size(), 1u);
  const Json published = *capture.sink().last();
  EXPECT_EQ(published, (Json{{"query", "q"},
                             {"complete", false},
                             {"degrade_reasons", {"deadline_exceeded:search_pipeline", "hyde_failed"}},
                             {"stages_ms", {{"a", 1.0}}}}));
  EXPECT_EQ(trace_report_completeness(published),
            (std::pair<bool, Strings>{false, {"deadline_exceeded:search_pipeline", "hyde_failed"}}));

  EXPECT_EQ(trace_report_completeness(std::nullopt), (std::pair<bool, Strings>{true, {}}));
  EXPECT_EQ(trace_report_completeness(Json::array()), (std::pair<bool, Strings>{true, {}}));
  // A report without a `complete` field counts as complete even if it lists an incomplete reason;
  // the reader does not judge the reasons again.
  EXPECT_EQ(trace_report_completeness(Json{{"degrade_reasons", {"unreadable_paths"}}}),
            (std::pair<bool, Strings>{true, {"unreadable_paths"}}));
  EXPECT_EQ(trace_report_completeness(Json{{"complete", false}, {"degrade_reasons", "unreadable_paths"}}),
            (std::pair<bool, Strings>{false, {}}));
  // A null verdict is treated like a missing one.
  EXPECT_EQ(trace_report_completeness(Json{{"complete", nullptr}}).first, true);
}

TEST(Completeness, ActionForAnEmptyIncompletePage) {
  EXPECT_EQ(incomplete_search_action({}), "retry");
  // A list of nothing but unreadable_paths leads to the permissions advice, and one other reason
  // beside it turns that back into a retry. The match here is case-sensitive, unlike the
  // classification above.
  EXPECT_EQ(incomplete_search_action({"unreadable_paths", "unreadable_paths"}), "check_permissions");
  EXPECT_EQ(incomplete_search_action({"unreadable_paths", "budget_exhausted:final_page"}), "retry");
  EXPECT_EQ(incomplete_search_action({"UNREADABLE_PATHS"}), "retry");
  EXPECT_TRUE(SearchExecution{}.candidate_tail.empty());
}

}  // namespace
}  // namespace kavri::search
