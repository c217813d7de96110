/*
 * Exercises dispatch_plans, which runs a search function over a list of plans on named worker
 * threads and gathers payloads, counts and errors. The tests use real threads and sleeps: they
 * give plans a delay or a failure, set a deadline, stop event or error predicate, and compare the
 * returned rows with the counters written through `stats_out`. A search may outlive the call that
 * started it, so state touched by abandoned searches has to be owned by the callback. The timing
 * bounds sit between the plans' delays, so a delay and its bound must be changed together.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rt/context.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::kernel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// `delay` plays the part of upstream time. `search` looks at `fail` after sleeping, so a failing
// plan also takes its full delay, which lets a test choose the order in which failures arrive.
struct Plan {
  std::string name;
  std::chrono::milliseconds delay{0};
  bool fail = false;
};

// Kept apart from AuthError so that a predicate can tell an ordinary plan failure from one that
// ends the whole request.
struct UpstreamError : rt::RuntimeError {
  using rt::RuntimeError::RuntimeError;
};
struct AuthError : rt::RuntimeError {
  using rt::RuntimeError::RuntimeError;
};

// A source-bound search: sleeps for the plan's delay, then answers or fails.
PlanOutcome<std::string> search(const Plan& plan) {
  std::this_thread::sleep_for(plan.delay);
  if (plan.fail) throw UpstreamError("upstream down for " + plan.name);
  // The outcome is the plan name, the payload and a cache-hit flag; false here means these
  // searches add nothing to `cache_hits`.
  return {plan.name, "payload:" + plan.name, false};
}

// Fixes the type of a nested braced list, so `{"slow", 3000ms}` builds a Plan whose `fail` stays
// false.
std::vector<Plan> plans(std::initializer_list<Plan> list) { return list; }

// The prefix and the label come back in expectations below, as in "kdisp-0" and "Remote search
// plan 'bad' failed". Deadline, stop event and predicates are left for each test to set.
DispatchOptions options(std::int64_t max_workers = 4) {
  DispatchOptions o;
  o.max_workers = max_workers;
  o.thread_name_prefix = "kdisp";
  o.failure_log_label = "Remote search";
  return o;
}

// The time runs from this call, not from the dispatch, so setup done in between counts against the
// deadline.
std::optional<Clock::time_point> in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

std::vector<std::string> names_of(const DispatchResult<std::string>& r) {
  std::vector<std::string> out;
  for (const auto& [n, p] : r.plan_results) out.push_back(n);
  return out;
}

TEST(DispatchPlans, EmptyRequestStartsNothing) {
  DispatchStats stats;
  // Stale values go in first, so the zero and nullopt checks below pass only if the call resets
  // the caller's stats even when there is nothing to run.
  stats.total = 9;
  stats.plan_errors.emplace();
  auto o = options();
  o.stats_out = &stats;
  std::atomic<int> calls = 0;
  const auto r = dispatch_plans(std::vector<Plan>{}, [&](const Plan& p) { ++calls; return search(p); }, o);
  EXPECT_TRUE(r.plan_results.empty());
  EXPECT_EQ(r.cache_hits, 0);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stats.total, 0);
  EXPECT_EQ(stats.completed, 0);
  EXPECT_EQ(stats.timed_out, 0);
  EXPECT_FALSE(stats.deadline_exceeded);
  EXPECT_FALSE(stats.plan_errors.has_value());
}

TEST(DispatchPlans, OneWorkerSearchesEveryPlanInOrder) {
  // A limit of 0 must act like 1 instead of running nothing; both passes expect the same strict
  // plan order.
  for (std::int64_t max_workers : {0, 1}) {
    auto order = std::make_shared<std::vector<std::string>>();
    auto mu = std::make_shared<std::mutex>();
    const auto r = dispatch_plans(
        plans({{"a"}, {"b"}, {"c"}, {"d"}}),
        [order, mu](const Plan& p) {
          std::lock_guard lock(*mu);
          order->push_back(p.name);
          return search(p);
        },
        options(max_workers));
    EXPECT_EQ(*order, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(names_of(r), *order);
    EXPECT_EQ(*r.find("c"), "payload:c");
  }
}

TEST(DispatchPlans, WorkersAreNamedAndCarryTheCallersContext) {
  static const rt::context::ContextVar<std::string> request_id("request_id");
  // Set on the calling thread alone, so a worker can read "req-7" only if the dispatch carries the
  // caller's context across.
  auto scope = request_id.set("req-7");
  auto seen = std::make_shared<std::set<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  const auto r = dispatch_plans(
      plans({{"p0", 150ms}, {"p1", 150ms}, {"p2", 150ms}, {"p3", 150ms}, {"p4", 150ms}}),
      [seen, mu](const Plan& p) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
          // The lock covers just the insert; holding it through the search would run the 150 ms
          // sleeps one after another.
          std::lock_guard lock(*mu);
          seen->insert(name);
        }
        auto out = search(p);
        // Replaces the payload with the value seen on the worker thread, which is how the context
        // reaches the assertions.
        std::get<1>(out) = request_id.get();
        return out;
      },
      options(8));
  // Workers pull plans from one queue, so on a busy machine a worker may take a
  // second plan before the next worker has started: every plan runs on a named
  // worker, but not necessarily on a worker of its own.
  ASSERT_FALSE(seen->empty());
  // Eight workers are allowed but there are five plans, so the names stop at kdisp-4: the plan
  // count also limits the workers.
  const std::set<std::string> names = {"kdisp-0", "kdisp-1", "kdisp-2", "kdisp-3", "kdisp-4"};
  for (const auto& name : *seen) EXPECT_TRUE(names.count(name)) << name;
  ASSERT_EQ(r.plan_results.size(), 5u);
  for (const auto& [n, payload] : r.plan_results) EXPECT_EQ(payload, "req-7");
}

// Five workers take the five plans at once. The three without a delay finish immediately, while
// the two 1200 ms ones are still asleep when the 300 ms deadline passes.
TEST(DispatchPlans, DeadlineReturnsWhatArrivedAndDropsLateOutcomes) {
  DispatchStats stats;
  auto o = options(5);
  o.stats_out = &stats;
  o.deadline = in(300ms);
  // Shared ownership matters because the slow searches still increment this after dispatch_plans
  // has returned.
  auto late_finished = std::make_shared<std::atomic<int>>(0);
  const auto started = Clock::now();
  const auto r = dispatch_plans(
      plans({{"a"}, {"slow1", 1200ms}, {"b"}, {"slow2", 1200ms}, {"c"}}),
      [late_finished](const Plan& p) {
        auto out = search(p);
        if (p.delay > 0ms) ++*late_finished;
        return out;
      },
      o);
  const auto waited = Clock::now() - started;
  // Anything under 1200 ms proves the call did not wait for the slow plans; the lower bound proves
  // it did wait for the deadline and did not give up as soon as the fast ones were in.
  EXPECT_LT(waited, 900ms);
  EXPECT_GE(waited, 250ms);
  // Sorted because the check is about which plans arrived, not about their order across workers.
  auto got = names_of(r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stats.completed, 3);
  EXPECT_EQ(stats.timed_out, 2);
  EXPECT_TRUE(stats.deadline_exceeded);
  // The abandoned searches run to their end on their own threads; nothing breaks.
  std::this_thread::sleep_for(1100ms);
  // The call returns at about 300 ms, so another 1100 ms brings the clock to about 1400 ms, past
  // the end of both 1200 ms searches.
  EXPECT_EQ(*late_finished, 2);
}

TEST(DispatchPlans, PartialFailureReturnsTheSuccessesAndLogsAtDebug) {
  rt::log::CaptureSink capture;
  const auto previous = rt::log::level();
  // The failure of one plan among successes is logged at DEBUG, so the record is only captured
  // with the level lowered.
  rt::log::set_level(rt::log::Level::DEBUG);
  DispatchStats stats;
  auto o = options(2);
  o.stats_out = &stats;
  // The predicate accepts any error, yet nothing is thrown: one success is enough to return
  // normally.
  o.raise_single_error = [](const std::exception_ptr&) { return true; };
  const auto r = dispatch_plans(plans({{"good"}, {"bad", 0ms, true}}), search, o);
  rt::log::set_level(previous);
  EXPECT_EQ(names_of(r), std::vector<std::string>{"good"});
  EXPECT_EQ(stats.failed, 1);
  ASSERT_TRUE(stats.plan_errors.has_value());
  ASSERT_EQ(stats.plan_errors->size(), 1u);
  EXPECT_EQ(stats.plan_errors->front().first, "bad");
  // Rethrowing shows that the stored pointer keeps the original exception type, not just its text.
  EXPECT_THROW(std::rethrow_exception(stats.plan_errors->front().second), UpstreamError);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, rt::log::Level::DEBUG);
  EXPECT_EQ(records[0].name, "kavri.local_search.kernel");
  EXPECT_EQ(records[0].message, "Remote search plan 'bad' failed: upstream down for bad");
}

TEST(DispatchPlans, EveryPlanFailingRaisesTheEarliestPlansOwnError) {
  rt::log::CaptureSink capture;
  DispatchStats stats;
  auto o = options(3);
  o.stats_out = &stats;
  o.raise_single_error = [](const std::exception_ptr&) { return true; };
  // Returning the exception here is what adds the second line, "RuntimeError: ...", to the logged
  // message checked below.
  o.failure_exc_info = [](const std::exception_ptr& e) { return e; };
  // The first plan fails last.
  try {
    // With three workers the failures arrive as second (0 ms), third (50 ms), first (200 ms). The
    // error raised follows plan order and is the first plan's; the log follows arrival order and
    // starts with the second's.
    dispatch_plans(plans({{"first", 200ms, true}, {"second", 0ms, true}, {"third", 50ms, true}}), search, o);
    FAIL() << "nothing raised";
  } catch (const UpstreamError& e) {
    EXPECT_STREQ(e.what(), "upstream down for first");
  }
  EXPECT_EQ(stats.failed, 3);
  // A failed plan also counts as completed, so `failed` is a part of `completed`, not an addition
  // to it.
  EXPECT_EQ(stats.completed, 3);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  // With no success to return, the same kind of failure is logged at WARNING instead of DEBUG.
  EXPECT_EQ(records[0].level, rt::log::Level::WARNING);
  EXPECT_EQ(records[0].message,
            "Remote search plan 'second' failed: upstream down for second\nRuntimeError: upstream down for second");

  // A rejected failure, or no predicate, returns the empty result instead.
  o.raise_single_error = [](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const rt::Error& err) {
      return std::string(err.what()).find("third") == std::string::npos;
    }
  };
  // The predicate accepts the error of "a", the earliest plan, but rejects that of "third"; a
  // single rejection is enough to hold back the raise.
  EXPECT_TRUE(dispatch_plans(plans({{"a", 0ms, true}, {"third", 0ms, true}}), search, o).plan_results.empty());
  o.raise_single_error = nullptr;
  EXPECT_TRUE(dispatch_plans(plans({{"a", 0ms, true}}), search, o).plan_results.empty());
}

// Four failures and one timeout make up the five plans. The slow plan might still have succeeded,
// so the four errors do not speak for the whole request and the empty result is returned.
TEST(DispatchPlans, FailuresThatDoNotCoverEveryPlanAreNotRaised) {
  DispatchStats stats;
  auto o = options(5);
  o.stats_out = &stats;
  o.deadline = in(250ms);
  o.raise_single_error = [](const std::exception_ptr&) { return true; };
  const auto r = dispatch_plans(
      plans({{"a", 0ms, true}, {"b", 0ms, true}, {"c", 0ms, true}, {"d", 0ms, true}, {"slow", 1000ms}}), search, o);
  EXPECT_TRUE(r.plan_results.empty());
  EXPECT_EQ(stats.failed, 4);
  EXPECT_EQ(stats.timed_out, 1);
}

TEST(DispatchPlans, RequestErrorEndsTheRequestAtOnce) {
  DispatchStats stats;
  auto o = options(3);
  o.stats_out = &stats;
  o.stop_event = std::make_shared<StopEvent>();
  // Only AuthError ends the request; for other exceptions the predicate says false and they stay
  // ordinary plan failures.
  o.raise_request_error = [](const std::exception_ptr& e) {
    try {
      std::rethrow_exception(e);
    } catch (const AuthError&) {
      return true;
    } catch (...) {
      return false;
    }
  };
  const auto started = Clock::now();
  try {
    dispatch_plans(plans({{"ok"}, {"auth", 50ms}, {"slow", 1500ms}}),
                   [](const Plan& p) -> PlanOutcome<std::string> {
                     if (p.name == "auth") {
                       std::this_thread::sleep_for(p.delay);
                       throw AuthError("401 for auth");
                     }
                     return search(p);
                   },
                   o);
    FAIL() << "nothing raised";
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "401 for auth");
  }
  // The auth failure comes at 50 ms and the slow plan needs 1500 ms, so this bound shows the call
  // left without waiting for it.
  EXPECT_LT(Clock::now() - started, 800ms);
  // The caller's event is also an output: dispatch sets it when it ends the request, so code
  // holding the event can see that.
  EXPECT_TRUE(o.stop_event->is_set());
  EXPECT_EQ(stats.timed_out, 0);
  EXPECT_FALSE(stats.deadline_exceeded);
  // "ok" and "auth" count as completed. The abandoned "slow" is in neither `completed` nor
  // `timed_out`, since no deadline was involved.
  EXPECT_EQ(stats.completed, 2);
}

TEST(DispatchPlans, CallerStopEndsTheWaitQuickly) {
  DispatchStats stats;
  auto o = options(2);
  o.stats_out = &stats;
  o.deadline = in(5000ms);
  o.stop_event = std::make_shared<StopEvent>();
  // The stop at 200 ms comes long before the slow plan's 3000 ms and the 5000 ms deadline, so it
  // is the only thing that can end the wait under 400 ms.
  std::thread stopper([stop = o.stop_event] {
    std::this_thread::sleep_for(200ms);
    stop->set();
  });
  const auto started = Clock::now();
  const auto r = dispatch_plans(plans({{"fast"}, {"slow", 3000ms}}), search, o);
  const auto waited = Clock::now() - started;
  // A std::thread destroyed while still joinable terminates the process, so the join has to come
  // before the test ends.
  stopper.join();
  EXPECT_LT(waited, 400ms);
  EXPECT_EQ(names_of(r), std::vector<std::string>{"fast"});
  EXPECT_FALSE(stats.deadline_exceeded);
  // Being stopped is not a timeout: the slow plan is simply missing from the counts.
  EXPECT_EQ(stats.timed_out, 0);
  EXPECT_EQ(stats.completed, 1);
}

TEST(DispatchPlans, StoppedOrExpiredRequestStartsNoWorker) {
  std::atomic<int> calls = 0;
  auto counting = [&calls](const Plan& p) {
    ++calls;
    return search(p);
  };
  DispatchStats stats;
  auto stopped = options();
  stopped.stats_out = &stats;
  stopped.stop_event = std::make_shared<StopEvent>();
  // Set before the call, so the request is already over when it begins.
  stopped.stop_event->set();
  EXPECT_TRUE(dispatch_plans(plans({{"a"}, {"b"}}), counting, stopped).plan_results.empty());
  EXPECT_EQ(stats.timed_out, 0);
  EXPECT_FALSE(stats.deadline_exceeded);

  auto expired = options();
  // The same stats object is used again, so the second call must overwrite what the first one
  // left.
  expired.stats_out = &stats;
  expired.deadline = Clock::now() - 1ms;
  expired.stop_event = std::make_shared<StopEvent>();
  EXPECT_TRUE(dispatch_plans(plans({{"a"}, {"b"}, {"c"}}), counting, expired).plan_results.empty());
  // An expired deadline counts all three plans as timed out and sets the event, whereas the
  // stopped request above reported no timeouts.
  EXPECT_EQ(stats.timed_out, 3);
  EXPECT_TRUE(stats.deadline_exceeded);
  EXPECT_TRUE(expired.stop_event->is_set());
  EXPECT_EQ(calls, 0);
}

// One worker fixes the order x, y, z. The search for "z" answers under the name "y", so results
// are keyed by the outcome's name: "y" keeps its place with the later payload, and all three cache
// hits count although two rows remain.
TEST(DispatchPlans, RepeatedPlanNameKeepsTheLaterPayloadAndCountsEveryHit) {
  auto o = options(1);
  const auto r = dispatch_plans(plans({{"x"}, {"y"}, {"z"}}),
                                [](const Plan& p) -> PlanOutcome<std::string> {
                                  return {p.name == "z" ? "y" : p.name, "from " + p.name, true};
                                },
                                o);
  EXPECT_EQ(names_of(r), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*r.find("y"), "from z");
  EXPECT_EQ(r.cache_hits, 3);
}

TEST(DispatchPlans, NoUpstreamSlotBeforeTheDeadlineTimesEveryPlanOut) {
  auto& slots = detail::dispatch_upstream_slots();
  std::vector<rt::workers::Permit> held;
  for (std::size_t i = 0; i < DISPATCH_UPSTREAM_SLOT_COUNT; ++i) {
    // Slots are shared by all requests, and workers of an earlier one may return theirs slightly
    // late, so each acquisition may wait up to five seconds.
    auto permit = rt::workers::Permit::try_acquire_until(slots, rt::deadline::Deadline::after(5.0));
    ASSERT_TRUE(permit.has_value());
    // Keeping the permits in `held` keeps every slot taken until the test ends.
    held.push_back(std::move(*permit));
  }
  DispatchStats stats;
  auto o = options(5);
  o.stats_out = &stats;
  o.deadline = in(300ms);
  o.stop_event = std::make_shared<StopEvent>();
  std::atomic<int> calls = 0;
  const auto started = Clock::now();
  const auto r = dispatch_plans(plans({{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}),
                                [&calls](const Plan& p) {
                                  ++calls;
                                  return search(p);
                                },
                                o);
  // The workers wait for a slot until the deadline; they do not fail at once when none is free.
  EXPECT_GE(Clock::now() - started, 250ms);
  EXPECT_TRUE(r.plan_results.empty());
  EXPECT_EQ(stats.timed_out, 5);
  EXPECT_TRUE(stats.deadline_exceeded);
  EXPECT_TRUE(o.stop_event->is_set());
  EXPECT_EQ(calls, 0);
}

// Three callers with 24 plans each want 72 searches at once, more than the slots allow, so the
// shared limit has to hold across requests and still let every plan finish.
TEST(DispatchPlans, ConcurrentRequestsShareThirtyTwoUpstreamSlots) {
  auto running = std::make_shared<std::atomic<int>>(0);
  auto peak = std::make_shared<std::atomic<int>>(0);
  auto tracked = [running, peak](const Plan& p) {
    const int now = ++*running;
    int seen = peak->load();
    // A failed exchange loads the current peak into `seen`, so the loop ends once this thread has
    // stored its value or another has stored one at least as high.
    while (now > seen && !peak->compare_exchange_weak(seen, now)) {
    }
    auto out = search(p);
    --*running;
    return out;
  };
  std::vector<Plan> many;
  for (int i = 0; i < 24; ++i) many.push_back({"p" + std::to_string(i), 100ms});
  // Each caller writes its own element and the joins come before the read, so no lock is needed.
  std::vector<std::size_t> sizes(3);
  std::vector<std::thread> callers;
  for (std::size_t c = 0; c < 3; ++c)
    callers.emplace_back([&, c] { sizes[c] = dispatch_plans(many, tracked, options(24)).plan_results.size(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{24, 24, 24}));
  EXPECT_LE(peak->load(), static_cast<int>(DISPATCH_UPSTREAM_SLOT_COUNT));
  // One request can run at most 24 searches, so a higher peak proves that requests overlapped and
  // the upper bound was really put to the test.
  EXPECT_GT(peak->load(), 24);
  // A worker hands its slot back just after publishing its last result, so the
  // caller may return a moment before every slot is free again.
  const auto settle_by = Clock::now() + 5s;
  while (detail::dispatch_upstream_slots().available() != DISPATCH_UPSTREAM_SLOT_COUNT && Clock::now() < settle_by)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(detail::dispatch_upstream_slots().available(), DISPATCH_UPSTREAM_SLOT_COUNT);
}

}  // namespace
}  // namespace kavri::local_search::kernel
