/*
 * Runs prepare_query_semantics with made-up channels and checks the record it returns. A test
 * fills some slots of QuerySemanticOperations through op and leaves the others empty; what a
 * channel returns lands in the matching field, while an ordinary exception or a missed deadline
 * becomes a degrade reason. Interrupts and errors thrown by an in-flight hook leave the call
 * instead. Where channels must still be running at the deadline, they wait on a shared Gate that
 * the test opens after the call has returned.
 */
#include "kavri/text/query_semantics.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::query_semantics {
namespace {

using rt::deadline::Deadline;
using namespace std::chrono_literals;

// A gate the blocked channels wait on; opened when the test ends so that the
// abandoned workers finish.
struct Gate {
  std::promise<void> open_promise;
  // Must stay below open_promise: members are initialized in declaration order, and this one takes
  // its future from the promise. It is shared because several channels may wait on one gate.
  std::shared_future<void> opened = open_promise.get_future().share();
  // Works once per gate, since setting a promise a second time throws std::future_error.
  void open() { open_promise.set_value(); }
};

template <class T>
SemanticOperation<T> op(std::string name, std::function<T()> run, std::string reason = "",
                        std::function<void()> on_inflight = {}) {
  // Has to run before name is moved in the return statement. A channel named "phrases" with no
  // reason given gets "phrases_failed".
  if (reason.empty()) reason = name + "_failed";
  return SemanticOperation<T>{std::move(name), std::move(run), std::move(reason), std::move(on_inflight)};
}

template <class T>
std::function<T()> blocked_on(const std::shared_ptr<Gate>& gate, T value) {
  // The copied shared_ptr keeps the gate alive for a worker that is still waiting when the test
  // body has ended.
  return [gate, value] {
    gate->opened.wait();
    return value;
  };
}

TEST(QuerySemanticsTest, NothingSelectedGivesTheQueryAndIntentOnly) {
  // The deadline has already passed, yet no reason is expected: with no channel selected there is
  // nothing to time out.
  const auto record = prepare_query_semantics("q", QuerySemanticOperations{}, std::string("why"), Deadline::after(0));
  PreparedQuerySemantics expected;
  expected.original_query = "q";
  expected.intent = "why";
  EXPECT_EQ(record, expected);
}

TEST(QuerySemanticsTest, AFailedChannelCostsOnlyItsOwnArtifact) {
  rt::log::CaptureSink capture;
  QuerySemanticOperations ops;
  ops.phrases = op<Texts>("phrases", [] () -> Texts { throw rt::RuntimeError("model down"); });
  // Blank entries are dropped but the others are not trimmed, so four strings come back as "a" and
  // " b ".
  ops.rewrites = op<Texts>("query_expand", [] { return Texts{" ", "a", "", " b "}; });
  ops.translation = op<std::string>("english_translation", [] { return std::string(" hello "); });
  // This channel and reasoning share a reason on purpose. The record lists it once, while each
  // failure still logs its own warning: three warnings, two reasons.
  ops.hyde = op<std::string>("hyde", [] () -> std::string { throw rt::ValueError("bad"); }, "shared_failed");
  ops.reasoning = op<std::string>("reasoning", [] () -> std::string { throw rt::ValueError("bad"); }, "shared_failed");
  ops.code_hyde = op<CodeHydeResult>("code_hyde", [] { return CodeHydeResult{{"create_engine", "  "}, {"sa.x"}}; });

  const auto record = prepare_query_semantics("q", ops, std::nullopt, Deadline::after(30));
  EXPECT_TRUE(record.phrases.empty());
  EXPECT_EQ(record.rewrites, (Texts{"a", " b "}));
  EXPECT_EQ(record.translation, " hello ");  // stored as returned
  EXPECT_EQ(record.hyde_document, "");
  EXPECT_EQ(record.code_hyde_keywords, (Texts{"create_engine"}));
  EXPECT_EQ(record.code_hyde_phrases, (Texts{"sa.x"}));
  EXPECT_EQ(record.degrade_reasons, (Texts{"phrases_failed", "shared_failed"}));

  std::vector<std::string> warnings;
  // Filtering by logger name keeps records of other components out of the count.
  for (const auto& r : capture.records())
    if (r.name == "kavri.query_semantics") warnings.push_back(r.message);
  ASSERT_EQ(warnings.size(), 3u);
  // The second line of the message carries the exception's type and text, which the degrade reason
  // does not.
  EXPECT_EQ(warnings[0], "Query semantic channel phrases failed\nRuntimeError: model down");
  EXPECT_EQ(warnings[1].rfind("Query semantic channel hyde failed", 0), 0u);
}

TEST(QuerySemanticsTest, LateChannelsTimeOutAtTheDeadlineWithoutBeingAwaited) {
  auto gate = std::make_shared<Gate>();
  auto inflight_calls = std::make_shared<std::atomic<int>>(0);
  QuerySemanticOperations ops;
  ops.phrases = op<Texts>("phrases", [] { return Texts{"fast"}; });
  ops.hyde = op<std::string>("hyde", blocked_on(gate, std::string("late")), "hyde_failed",
                             [inflight_calls] { ++*inflight_calls; });
  // In flight at the deadline but without a hook: only the warning and the reason.
  ops.reasoning = op<std::string>("reasoning", blocked_on(gate, std::string("late")), "reasoning_expand_failed");

  const auto started = std::chrono::steady_clock::now();
  // Two seconds leave the fast channel time to finish, while both gated channels are certain to be
  // unfinished.
  const auto record = prepare_query_semantics("q", ops, std::nullopt, Deadline::after(2.0));
  const auto took = std::chrono::steady_clock::now() - started;
  // Opened only after the call has returned and been timed. If the call waited for its workers,
  // the gate would stay shut and the test would hang.
  gate->open();

  EXPECT_EQ(record.phrases, (Texts{"fast"}));
  EXPECT_EQ(record.hyde_document, "");
  EXPECT_EQ(record.degrade_reasons, (Texts{"hyde_failed", "reasoning_expand_failed"}));
  EXPECT_EQ(inflight_calls->load(), 1);
  EXPECT_LT(took, 20s);  // bounded by the deadline, never by the blocked workers
}

TEST(QuerySemanticsTest, APassedDeadlineOnlyPollsEveryChannelInSlotOrder) {
  auto gate = std::make_shared<Gate>();
  QuerySemanticOperations ops;
  ops.skill_capabilities = op<Texts>("skill_capability", blocked_on(gate, Texts{"x"}));
  ops.phrases = op<Texts>("phrases", blocked_on(gate, Texts{"x"}));
  ops.translation = op<std::string>("english_translation", blocked_on(gate, std::string("x")));
  const auto record = prepare_query_semantics("q", ops, std::nullopt, Deadline::after(0));
  gate->open();
  // The slots were assigned with skill_capabilities first, yet its reason comes last, so the order
  // follows the slots and not the assignments. The texts come from the operation names, hence
  // skill_capability_failed.
  EXPECT_EQ(record.degrade_reasons,
            (Texts{"phrases_failed", "english_translation_failed", "skill_capability_failed"}));
}

TEST(QuerySemanticsTest, WithoutADeadlineEveryChannelIsAwaited) {
  QuerySemanticOperations ops;
  // Slow enough that a call which merely polled would miss the result and report a failure.
  ops.reasoning = op<std::string>("reasoning", [] {
    std::this_thread::sleep_for(300ms);
    return std::string("done");
  });
  const auto record = prepare_query_semantics("q", ops);
  EXPECT_EQ(record.reasoning, "done");
  EXPECT_TRUE(record.degrade_reasons.empty());
}

TEST(QuerySemanticsTest, AChannelsOwnTimeoutReportsInFlightOnlyByItsFlag) {
  struct Case {
    std::function<std::string()> run;
    // How often the in-flight hook must run for this exception.
    int hook_calls;
  };
  // The hook is expected once when the flag is true, and not at all when it is false or when the
  // exception is a plain TimeoutError, which has no flag. All three cases give the same degrade
  // reason.
  const std::vector<Case> cases = {
      {[]() -> std::string { throw InflightTimeoutError("planning deadline exhausted", true); }, 1},
      {[]() -> std::string { throw InflightTimeoutError("planning deadline exhausted", false); }, 0},
      {[]() -> std::string { throw rt::TimeoutError("provider timeout"); }, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    QuerySemanticOperations ops;
    ops.hyde = op<std::string>("hyde", cases[i].run, "hyde_failed", [calls] { ++*calls; });
    // With thirty seconds left, the timeout can only be the channel's own and not the call's
    // deadline.
    const auto record = prepare_query_semantics("q", ops, std::nullopt, Deadline::after(30));
    EXPECT_EQ(record.degrade_reasons, (Texts{"hyde_failed"})) << i;
    EXPECT_EQ(calls->load(), cases[i].hook_calls) << i;
  }
}

TEST(QuerySemanticsTest, AFailingInflightHookLeavesTheCall) {
  QuerySemanticOperations ops;
  // The channel's timeout alone would be absorbed into hyde_failed. The exception from the hook is
  // not, so the caller gets no record at all.
  ops.hyde = op<std::string>(
      "hyde", []() -> std::string { throw InflightTimeoutError("late", true); }, "hyde_failed",
      [] { throw rt::RuntimeError("accounting broke"); });
  EXPECT_THROW(prepare_query_semantics("q", ops, std::nullopt, Deadline::after(30)), rt::RuntimeError);
}

TEST(QuerySemanticsTest, ChannelsRunInACopyOfTheCallersContext) {
  // Static storage lets the lambdas below use the variable without capturing it.
  static const rt::context::ContextVar<std::string> request_var("test_request");
  auto scope = request_var.set("req-1");
  QuerySemanticOperations ops;
  ops.translation = op<std::string>("english_translation", [] {
    auto inner = request_var.set("changed");  // stays on the worker
    return request_var.get();
  });
  ops.hyde = op<std::string>("hyde", [] { return request_var.get(); });
  const auto record = prepare_query_semantics("q", ops);
  EXPECT_EQ(record.translation, "changed");
  // Still the caller's value although the translation channel set its own, so channels do not
  // share one copy.
  EXPECT_EQ(record.hyde_document, "req-1");
  EXPECT_EQ(request_var.get(), "req-1");
}

TEST(QuerySemanticsTest, InterruptsAreNotAbsorbed) {
  QuerySemanticOperations ops;
  // Unlike the RuntimeError and ValueError channels above, this must not turn into hyde_failed.
  ops.hyde = op<std::string>("hyde", []() -> std::string { throw rt::KeyboardInterrupt(); });
  EXPECT_THROW(prepare_query_semantics("q", ops), rt::KeyboardInterrupt);
}

}  // namespace
}  // namespace kavri::query_semantics
