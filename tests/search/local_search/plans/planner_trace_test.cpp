// The planner channel ledger: bounded records, outcomes by value and failure, the
// frozen trace, and records written by the planning workers of the request.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kavri/llm/qmd_expand.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/search/local_search/plans/planner_trace.h"

namespace kavri::local_search::plans {
namespace {

using rt::deadline::Deadline;
using Strings = std::vector<std::string>;

std::vector<std::string> names_of(const PlannerChannelSnapshot& s) {
  std::vector<std::string> out;
  for (const auto& o : s.outcomes) out.push_back(o.name);
  return out;
}

// The outcome one traced call of `make` records.
template <class F>
std::string outcome_of(F make) {
  // A fresh capture for each call keeps the records of different cases apart.
  const auto channels = capture_planner_channels();
  try {
    trace_planner_channel("c", make);
  } catch (...) {
  }
  const auto snap = channels.capture()->snapshot();
  // Any count other than one comes back as text such as <0>, which matches no expected outcome and
  // shows the count in the failure message.
  return snap.outcomes.size() == 1 ? snap.outcomes.front().outcome : "<" + std::to_string(snap.outcomes.size()) + ">";
}

TEST(PlannerTrace, LedgerIsBoundedNamesAreNormalisedAndRecordsSorted) {
  const auto channels = capture_planner_channels();
  PlannerTraceCapture& capture = *channels.capture();
  const std::string long_name(100, 'z');
  auto first_dup = capture.begin("dup");
  // The pause separates the two start times, so sorting by start has a definite result. The
  // records are then finished in reverse order, which shows that finish order plays no part.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto second_dup = capture.begin("  dup ");
  capture.finish(second_dup, "success");
  capture.finish(first_dup, "error");
  // Names are trimmed and cut to 64 characters, and blank ones become "unknown". So far there are
  // 2 dup records, 1 long name and 2 blanks; the ten from the loop make 15.
  capture.begin(long_name);
  capture.begin("   ");
  capture.begin("");
  for (int i = 0; i < 10; ++i) capture.begin("ch" + std::to_string(i));
  ASSERT_TRUE(capture.begin("ch_last_fits").has_value());  // the 16th record
  const auto overflow = capture.begin("overflow");          // the 17th call
  EXPECT_FALSE(overflow.has_value());
  capture.finish(overflow, "success");  // no record: nothing happens

  const PlannerChannelSnapshot snap = capture.snapshot();
  // The refused call is still counted, so the total is 17 while only 16 records exist.
  EXPECT_EQ(snap.logical_calls, 17);
  EXPECT_TRUE(snap.truncated);
  ASSERT_EQ(snap.outcomes.size(), 16u);
  const auto names = names_of(snap);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "unknown"), 2);
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string(64, 'z')), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "overflow"), 0);
  // Same name: by start time, so the earlier "error" comes first.
  const auto dup = std::find(names.begin(), names.end(), "dup") - names.begin();
  EXPECT_EQ(snap.outcomes[dup].outcome, "error");
  EXPECT_EQ(snap.outcomes[dup + 1].name, "dup");
  EXPECT_EQ(snap.outcomes[dup + 1].outcome, "success");
  for (const auto& o : snap.outcomes) {
    EXPECT_EQ(o.logical_calls, 1);
    EXPECT_EQ(o.provider_attempts, 0);
    EXPECT_FALSE(o.provider_attempts_available);
    EXPECT_TRUE(o.usage_missing);
    EXPECT_EQ(o.total_tokens, 0);
    EXPECT_GE(o.duration_ms, 0.0);
  }
  EXPECT_EQ(std::count_if(snap.outcomes.begin(), snap.outcomes.end(),
                          [](const auto& o) { return o.outcome == "inflight"; }),
            14);
}

TEST(PlannerTrace, OutcomeFollowsTheValueOrTheFailure) {
  using qmd_expand::QmdExpandResult;
  struct Case {
    std::string label;
    std::string outcome;
    std::string want;
  };
  // Each outcome is computed while the table is being built. Text and lists of text are empty when
  // they hold nothing but whitespace, including U+3000, whereas a map counts as filled once it has
  // an entry. Zero and false are real values, so they succeed, but an absent optional is empty.
  // Both deadline and time-out exceptions become "timeout"; the other failures become "error".
  const std::vector<Case> cases = {
      {"empty text", outcome_of([] { return std::string(); }), "empty"},
      {"spaces", outcome_of([] { return std::string(" \t\u3000"); }), "empty"},
      {"text", outcome_of([] { return std::string(" a "); }), "success"},
      {"list of blanks", outcome_of([] { return Strings{"", "  "}; }), "empty"},
      {"empty list", outcome_of([] { return Strings{}; }), "empty"},
      {"list with text", outcome_of([] { return Strings{"", "x"}; }), "success"},
      {"empty map", outcome_of([] { return std::map<std::string, std::string>{}; }), "empty"},
      {"map of empty text", outcome_of([] { return std::map<std::string, std::string>{{"k", ""}}; }), "success"},
      {"empty set", outcome_of([] { return std::set<std::string>{}; }), "empty"},
      {"zero", outcome_of([] { return 0; }), "success"},
      {"false", outcome_of([] { return false; }), "success"},
      {"absent", outcome_of([] { return std::optional<std::string>(); }), "empty"},
      {"structured blank", outcome_of([] { return QmdExpandResult{{}, "   "}; }), "empty"},
      {"structured hyde", outcome_of([] { return QmdExpandResult{{""}, "doc"}; }), "success"},
      {"code hyde pair", outcome_of([] { return query_semantics::CodeHydeResult{{}, {"Ident"}}; }), "success"},
      {"code hyde nothing", outcome_of([] { return query_semantics::CodeHydeResult{{""}, {}}; }), "empty"},
      {"planning deadline", outcome_of([]() -> int { throw PlanningDeadlineExceeded(); }), "timeout"},
      {"own time-out", outcome_of([]() -> int { throw rt::TimeoutError("slow provider"); }), "timeout"},
      {"other error", outcome_of([]() -> int { throw rt::RuntimeError("boom"); }), "error"},
      {"interrupt", outcome_of([]() -> int { throw rt::KeyboardInterrupt(); }), "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.want) << c.label;

  // The failure passes through as it was raised; the value as it was returned.
  const auto channels = capture_planner_channels();
  // The explicit return type is needed because a body that only throws would otherwise be deduced
  // as void.
  auto fails = []() -> int { throw rt::TimeoutError("slow provider"); };
  try {
    trace_planner_channel("c", fails);
    ADD_FAILURE() << "no failure";
  } catch (const rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "slow provider");
    // Checking the type name as well as the message shows that the original exception arrives, not
    // a wrapped or sliced one.
    EXPECT_STREQ(e.type_name(), "TimeoutError");
  }
  auto value = [] { return Strings{"a", "b"}; };
  EXPECT_EQ(trace_planner_channel("c", value), (Strings{"a", "b"}));
}

TEST(PlannerTrace, WithoutACaptureChannelsRunUntraced) {
  auto op = [] { return std::string("x"); };
  EXPECT_FALSE(current_planner_trace_capture());
  EXPECT_EQ(trace_planner_channel("c", op), "x");
  // Scopes nest: the inner capture hides the outer one until it ends.
  const auto outer = capture_planner_channels();
  {
    const auto inner = capture_planner_channels();
    trace_planner_channel("inner", op);
    // The inner record is not copied outwards: the outer capture later lists only the call made
    // after the inner scope ended.
    EXPECT_EQ(names_of(inner.capture()->snapshot()), Strings{"inner"});
  }
  EXPECT_EQ(current_planner_trace_capture(), outer.capture());
  trace_planner_channel("outer", op);
  EXPECT_EQ(names_of(outer.capture()->snapshot()), Strings{"outer"});
}

TEST(PlannerTrace, FrozenTraceIsACopyAndLowersSuccess) {
  const auto channels = capture_planner_channels();
  PlannerTraceCapture& capture = *channels.capture();
  {
    // With no channel recorded, usage is not missing and attempts count as available; both flip
    // once records without that data exist. The negative duration is raised to zero.
    const PlannerTrace none = make_planner_trace(capture, "t0", "caller", "success", std::nullopt, -4.0);
    EXPECT_TRUE(none.channel_outcomes.empty());
    EXPECT_EQ(none.logical_calls, 0);
    EXPECT_FALSE(none.usage_missing);
    EXPECT_TRUE(none.provider_attempts_available);
    EXPECT_EQ(none.outcome, "success");
    EXPECT_EQ(none.duration_ms, 0.0);
    EXPECT_FALSE(none.fallback_reason);
  }
  capture.finish(capture.begin("done"), "success");
  // Left unfinished on purpose, so that the freeze below meets a running channel.
  const auto running = capture.begin("late");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string reason;
  // This makes 200 characters in 300 bytes, because é takes two bytes in UTF-8. The limit of 160
  // is therefore shown to count code points, not bytes.
  for (int i = 0; i < 200; ++i) reason += (i % 2 ? "é" : "a");
  const PlannerTrace frozen = make_planner_trace(capture, "t1", "shared", "success", reason, 2.675);
  EXPECT_EQ(frozen.trace_id, "t1");
  EXPECT_EQ(frozen.source, "shared");
  EXPECT_EQ(frozen.outcome, "degraded");  // a channel still running did not succeed
  ASSERT_EQ(frozen.channel_outcomes.size(), 2u);
  EXPECT_EQ(frozen.channel_outcomes[1].name, "late");
  EXPECT_EQ(frozen.channel_outcomes[1].outcome, "inflight");
  // A running channel has no end time, so its duration runs to the moment of the freeze, after the
  // 5 ms sleep.
  EXPECT_GE(frozen.channel_outcomes[1].duration_ms, 5.0);  // up to the freeze
  EXPECT_EQ(frozen.logical_calls, 2);
  EXPECT_TRUE(frozen.usage_missing);
  EXPECT_FALSE(frozen.provider_attempts_available);
  EXPECT_EQ(rt::text::cp_len(*frozen.fallback_reason), 160u);
  EXPECT_EQ(frozen.duration_ms, 2.67);  // the binary value of 2.675 lies below the tie

  // Finishing now changes the live capture but not the frozen copy.
  capture.finish(running, "success");  // a late worker
  EXPECT_EQ(frozen.channel_outcomes[1].outcome, "inflight");
  EXPECT_EQ(capture.snapshot().outcomes[1].outcome, "success");
  // Both channels have succeeded by now, so the same request for "success" is no longer lowered.
  EXPECT_EQ(make_planner_trace(capture, "t2", "shared", "success", std::nullopt, 1.0).outcome, "success");
  EXPECT_EQ(make_planner_trace(capture, "t3", "deterministic_fallback", "fallback", "x", 1.0).outcome, "fallback");
}

TEST(PlannerTrace, PlanningWorkersRecordIntoTheRequestsCapture) {
  const auto clients = std::make_shared<clients::Clients>();
  const auto channels = capture_planner_channels();
  // The worker passes its thread id back through the promise. A second set_value would throw, so
  // this also relies on the operation running once.
  std::promise<std::thread::id> ran_on;
  auto op = query_semantic_operation(
      clients,
      [&ran_on](const ClientsRef&) {
        ran_on.set_value(std::this_thread::get_id());
        return std::string("hypothetical passage");
      },
      "hyde", "hyde_failed", "hyde_planning_timeout", Deadline::after(10.0));
  EXPECT_EQ(op.run(), "hypothetical passage");
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());  // a planning worker
  auto snap = channels.capture()->snapshot();
  ASSERT_EQ(snap.outcomes.size(), 1u);
  EXPECT_EQ(snap.outcomes[0].name, "hyde");
  EXPECT_EQ(snap.outcomes[0].outcome, "success");

  // A call that never started (its deadline already past) leaves no record and no call.
  auto expired = query_semantic_operation(
      clients, [](const ClientsRef&) { return std::string("never"); }, "reasoning", "reasoning_expand_failed",
      "reasoning_expand_planning_timeout", Deadline::after(-1.0));
  // The deadline is checked before the call begins, so the totals below stay at the one earlier
  // hyde call.
  EXPECT_THROW(expired.run(), PlanningDeadlineExceeded);
  snap = channels.capture()->snapshot();
  EXPECT_EQ(snap.logical_calls, 1);
  EXPECT_EQ(snap.outcomes.size(), 1u);

  // A call the caller abandons at its deadline stays "inflight" until it returns.
  std::promise<void> release;
  // A shared future can be copied into the lambda, so the worker keeps its own handle to the gate
  // after the caller has stopped waiting.
  auto gate = release.get_future().share();
  auto late = query_semantic_operation(
      clients,
      [gate](const ClientsRef&) {
        gate.wait();
        return std::string("late");
      },
      "phrases", "phrases_failed", "phrases_planning_timeout", Deadline::after(0.05));
  EXPECT_THROW(late.run(), PlanningDeadlineExceeded);
  // Frozen before the gate opens, which guarantees that the phrases call is still running.
  // Releasing first would let it finish in time and make the outcome depend on scheduling.
  const PlannerTrace frozen = make_planner_trace(*channels.capture(), "t", "root_local", "success", std::nullopt, 0.0);
  // Opened ahead of the assertions, so an early return from one of them does not leave the worker
  // waiting at the gate.
  release.set_value();
  ASSERT_EQ(frozen.channel_outcomes.size(), 2u);
  EXPECT_EQ(frozen.channel_outcomes[1].name, "phrases");
  EXPECT_EQ(frozen.channel_outcomes[1].outcome, "inflight");
  EXPECT_EQ(frozen.outcome, "degraded");
  // Polls for up to 500 steps of 10 ms, about 5 seconds, because the abandoned worker records its
  // result at a time the test cannot know. Index 1 is phrases, which sorts after hyde.
  for (int i = 0; i < 500 && channels.capture()->snapshot().outcomes[1].outcome == "inflight"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(channels.capture()->snapshot().outcomes[1].outcome, "success");
}

}  // namespace
}  // namespace kavri::local_search::plans
