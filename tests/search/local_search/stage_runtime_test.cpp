/*
 * Exercises the runner that gives search stages a time budget. A stage with a deadline runs on a
 * worker thread once its slot wins one of four shared units, and its value or error travels back
 * through a cell; a stage without a deadline runs on the caller's thread. The pool is shared by
 * all tests in the process, so a unit leaked by one would upset the counts in the next. Client
 * stages and joined stages are layered on the same idea, with their own rules for ownership and
 * admission.
 */
#include "kavri/search/local_search/stage_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "kavri/rt/context.h"

namespace kavri::local_search::stage_runtime {
namespace {

using rt::deadline::Deadline;
using namespace std::chrono_literals;

// Reads the shared pool, so exact counts hold only while no worker from an earlier test still has
// a unit.
std::size_t free_units() { return noindex_timed_stage_slots().available(); }

// Holds every timed-stage unit until released, as four busy stages would.
struct AllUnitsHeld {
  std::vector<std::shared_ptr<StageSlot>> slots;
  AllUnitsHeld() {
    for (std::size_t i = 0; i < NOINDEX_TIMED_STAGE_SLOT_COUNT; ++i) {
      slots.push_back(std::make_shared<StageSlot>());
      // A fatal ASSERT cannot be used here, because it returns from the function in a way a
      // constructor does not allow.
      EXPECT_TRUE(slots.back()->acquire(1.0));
    }
  }
  // Releasing in the destructor returns the units even when a failed ASSERT leaves the test early.
  ~AllUnitsHeld() {
    for (auto& s : slots) s->release();
  }
};

// A gate the stages wait on until the test opens it.
struct Gate {
  std::promise<void> opener;
  // Workers capture a copy of this future, so several can wait on one gate. It must be declared
  // after opener, from which it is initialised.
  std::shared_future<void> opened;
  Gate() : opened(opener.get_future().share()) {}
  // May be called once per gate; a second set_value on the promise throws.
  void open() { opener.set_value(); }
};

TEST(StageSlot, ReleaseIsOnceAndNoTimeTakesNothing) {
  ASSERT_EQ(free_units(), 4u);
  StageSlot slot;
  // With no time left the slot reports false even though all four units are free.
  EXPECT_FALSE(slot.acquire(0.0));
  EXPECT_FALSE(slot.acquire(-1.0));
  EXPECT_EQ(free_units(), 4u);
  EXPECT_FALSE(slot.admitted());

  StageSlot held;
  ASSERT_TRUE(held.acquire(1.0));
  EXPECT_EQ(free_units(), 3u);
  EXPECT_TRUE(held.admitted());
  held.release();
  // The second release must add nothing, or the pool would report five units.
  held.release();
  EXPECT_EQ(free_units(), 4u);
  // admitted() tells whether the slot ever got a unit, not whether it still holds one.
  EXPECT_TRUE(held.admitted());
  // A closed slot takes a free unit, gives it back and reports false.
  EXPECT_FALSE(held.acquire(1.0));
  EXPECT_EQ(free_units(), 4u);
}

TEST(StartStage, PastDeadlineFailsWithoutAThread) {
  std::atomic<bool> ran{false};
  auto started = start_noindex_stage_before_deadline([&] { ran = true; return 1; }, Deadline::after(0.0));
  // Checked without waiting: the timeout is already in the cell when the start call returns.
  ASSERT_TRUE(started.cell->done());
  try {
    // The two failures are told apart by type, and the admission error is caught first so that it
    // cannot pass for the plain deadline error.
    started.cell->get();
    FAIL() << "expected a timeout";
  } catch (const StageAdmissionExhausted&) {
    FAIL() << "a past deadline is not an admission failure";
  } catch (const rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "noindex stage deadline exhausted");
  }
  EXPECT_FALSE(started.slot->admitted());
  // Releasing a slot that was never admitted must leave the pool at four.
  started.slot->release();
  EXPECT_FALSE(ran);
  EXPECT_EQ(free_units(), 4u);
}

TEST(StartStage, FiveStagesRunFourAtOnce) {
  Gate gate;
  std::atomic<int> running{0};
  // The future is captured by value and the counter by reference, so the counter must outlive the
  // workers; the get() calls below see to that.
  auto op = [&running, opened = gate.opened] {
    ++running;
    opened.wait();
    return 7;
  };
  std::vector<StartedStage<int>> stages;
  for (int i = 0; i < 4; ++i) stages.push_back(start_noindex_stage_before_deadline(op, Deadline::after(10.0)));
  while (running.load() < 4) std::this_thread::sleep_for(1ms);
  // The fifth waits for a unit and gives up at its own deadline.
  auto fifth = start_noindex_stage_before_deadline(op, Deadline::after(0.3));
  // The 5 second wait is only an outer limit. The error arrives after about 0.3 seconds, from the
  // stage's own deadline.
  auto waited = fifth.cell->wait_for(Deadline::after(5.0));
  ASSERT_TRUE(waited.raised());
  EXPECT_THROW(std::rethrow_exception(waited.error()), StageAdmissionExhausted);
  // Still four, so the fifth operation was never entered.
  EXPECT_EQ(running.load(), 4);
  EXPECT_FALSE(fifth.slot->admitted());

  // A sixth with time enough starts once one of the four ends.
  auto sixth = start_noindex_stage_before_deadline([] { return 9; }, Deadline::after(10.0));
  // Gives the sixth worker time to start wrongly; without the pause, the check below could pass
  // merely because the thread had not run yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sixth.cell->done());
  gate.open();
  EXPECT_EQ(sixth.cell->get(), 9);
  for (auto& s : stages) {
    EXPECT_EQ(s.cell->get(), 7);
    // Release is idempotent, so the caller can do this whether or not the worker has already
    // returned the unit, and the final count is exact.
    s.slot->release();
    EXPECT_TRUE(s.slot->admitted());
  }
  sixth.slot->release();
  EXPECT_EQ(free_units(), 4u);
}

TEST(StartStage, CallerReleaseBeforeAdmissionLeavesWorkerNothing) {
  std::atomic<bool> ran{false};
  // Declared outside the block so that it outlives the held units. Leaving the block frees all
  // four, and only then could the waiting worker be admitted.
  StartedStage<int> started;
  {
    AllUnitsHeld busy;
    started = start_noindex_stage_before_deadline([&] { ran = true; return 1; }, Deadline::after(10.0));
    std::this_thread::sleep_for(50ms);
    started.slot->release();  // the caller gives up while the worker still waits
  }
  // The slot was closed by the caller, so the worker gets an admission error although units are
  // free and most of its 10 seconds remain.
  EXPECT_THROW(started.cell->get(), StageAdmissionExhausted);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(started.slot->admitted());
  EXPECT_EQ(free_units(), 4u);
}

TEST(StartStage, CallerReleaseWhileRunningFreesTheUnitOnce) {
  Gate gate;
  auto started = start_noindex_stage_before_deadline([opened = gate.opened] { opened.wait(); return 3; },
                                                     Deadline::after(10.0));
  while (!started.slot->admitted()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(free_units(), 3u);
  // The unit comes back at once while the operation is still blocked on the gate, so the pool
  // limits held units, not running threads.
  started.slot->release();
  EXPECT_EQ(free_units(), 4u);
  gate.open();
  EXPECT_EQ(started.cell->get(), 3);
  // The worker's own release at the end must not return the same unit again.
  EXPECT_EQ(free_units(), 4u);
}

TEST(StartStage, OperationErrorReachesTheCellAndFreesTheUnit) {
  // The explicit return type is needed: a lambda that only throws would otherwise be deduced as
  // returning void.
  auto started = start_noindex_stage_before_deadline([]() -> int { throw rt::ValueError("bad stage"); },
                                                     Deadline::after(5.0));
  EXPECT_THROW(started.cell->get(), rt::ValueError);
  started.slot->release();
  EXPECT_EQ(free_units(), 4u);
}

rt::context::ContextVar<std::string> request_tag("test_request_tag");

TEST(RunStage, WithoutDeadlineRunsInlineEvenWhenAllUnitsAreHeld) {
  // With no unit free, a stage that needed admission could not start, so success here shows that
  // the untimed path bypasses the pool.
  AllUnitsHeld busy;
  auto scope = request_tag.set("caller");
  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  auto run = run_noindex_stage_before_deadline(
      [&] {
        seen = std::this_thread::get_id();
        return request_tag.get();
      },
      Deadline::none());
  EXPECT_EQ(seen, caller);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.value, "caller");
}

TEST(RunStage, PastDeadlineNeverCallsAndMarksOnce) {
  struct Case {
    std::optional<std::string> reason;
    bool marked;
  };
  // The reason decides whether the timeout is recorded. Without one the run still reports
  // timed_out, but neither the error counter nor the incomplete reasons change.
  for (const auto& c : {Case{"noindex_stage_timeout", true}, Case{std::nullopt, false}}) {
    auto accounting = std::make_shared<cache_accounting::CacheAccounting>();
    bool called = false;
    auto run = run_noindex_stage_before_deadline([&] { called = true; return 1; }, Deadline::after(0.0),
                                                 {accounting, c.reason, "llm_final_sort"});
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.value);
    EXPECT_FALSE(called);
    EXPECT_EQ(accounting->counter("llm_final_sort").errors, c.marked ? 1 : 0);
    EXPECT_EQ(accounting->incomplete_reasons().size(), c.marked ? 1u : 0u);
  }
  EXPECT_EQ(free_units(), 4u);
}

TEST(RunStage, StageSleepingPastItsBudgetCostsOnlyItsOutput) {
  auto accounting = std::make_shared<cache_accounting::CacheAccounting>();
  // Shared ownership keeps the flag valid for the worker, which goes on running after the call has
  // returned.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  auto run = run_noindex_stage_before_deadline(
      [finished] {
        std::this_thread::sleep_for(600ms);
        *finished = true;
        return std::string("late");
      },
      Deadline::after(0.15), {accounting, "rerank_abandoned"});
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.value);
  // The budget is 150 ms and the operation takes 600 ms, so a limit of 500 ms allows for
  // scheduling delay yet still proves that the caller did not wait for the end.
  EXPECT_LT(waited, 500ms);
  EXPECT_FALSE(*finished);
  EXPECT_EQ(free_units(), 4u);  // the abandoned worker holds no unit
  EXPECT_EQ(accounting->incomplete_reasons(), std::set<std::string>{"rerank_abandoned"});
  // No counter name was passed, so the error is booked under this default one.
  EXPECT_EQ(accounting->counter("rerank_persistent").errors, 1);
  EXPECT_FALSE(accounting->accounting_complete());
  // At least 150 ms have passed already, so this brings the total to 750 ms or more, beyond the
  // worker's 600 ms sleep. The late finish must not free a second unit.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(*finished);
  EXPECT_EQ(free_units(), 4u);
}

TEST(RunStage, OperationErrorsReachTheCallerAsTheirOwn) {
  try {
    // Throws the same type that a missed deadline uses. It must reach the caller as an exception
    // and not be turned into a timed_out result.
    run_noindex_stage_before_deadline([]() -> int { throw rt::TimeoutError("provider timed out"); },
                                      Deadline::after(5.0));
    FAIL() << "expected the operation's error";
  } catch (const rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "provider timed out");
  }
  EXPECT_EQ(free_units(), 4u);
}

TEST(RunStage, ContextReachesTheWorkerButNotBack) {
  auto scope = request_tag.set("request-1");
  auto run = run_noindex_stage_before_deadline(
      [] {
        std::string seen = request_tag.get();
        // Changes the variable on the worker only; the caller's value is checked after the run.
        auto inner = request_tag.set("worker");
        return seen;
      },
      Deadline::after(5.0));
  EXPECT_EQ(run.value, "request-1");
  EXPECT_EQ(request_tag.get(), "request-1");
}

TEST(ClientStage, DeadlineStageGetsItsOwnBundleClosedAfterwards) {
  auto settings = std::make_shared<const config::Settings>();
  auto request = std::make_shared<clients::Clients>(settings);
  for (bool fail : {false, true}) {
    std::shared_ptr<clients::Clients> used;
    auto op = [&used, fail](std::shared_ptr<clients::Clients> c) {
      // Keeps the bundle alive past the stage, so its closed state can be examined afterwards, on
      // the failing path as well.
      used = c;
      if (fail) throw rt::RuntimeError("stage failed");
      return 5;
    };
    if (fail) {
      EXPECT_THROW(run_noindex_client_stage_before_deadline(request, op, Deadline::after(5.0)), rt::RuntimeError);
    } else {
      EXPECT_EQ(run_noindex_client_stage_before_deadline(request, op, Deadline::after(5.0)).value, 5);
    }
    ASSERT_TRUE(used);
    EXPECT_NE(used, request);
    // The separate bundle shares the request's accounting object, so what a timed stage records
    // still counts toward the request.
    EXPECT_EQ(used->cache_accounting, request->cache_accounting);
    EXPECT_TRUE(used->settings);
    EXPECT_TRUE(used->closed());
  }
  EXPECT_FALSE(request->closed());
}

TEST(ClientStage, UntimedOrForeignClientsAreUsedAsGiven) {
  auto request = std::make_shared<clients::Clients>();
  std::shared_ptr<clients::Clients> used;
  run_noindex_client_stage_before_deadline(request, [&](std::shared_ptr<clients::Clients> c) { used = c; return 0; },
                                           Deadline::none());
  // Without a deadline the stage gets the very same object, and since the caller owns it, it is
  // left open.
  EXPECT_EQ(used, request);
  EXPECT_FALSE(request->closed());

  // Stands in for a client type the runner does not know. Even with a deadline it is passed
  // through as is, so the call count shows up on the original object.
  struct Double {
    int calls = 0;
  };
  auto fake = std::make_shared<Double>();
  auto run = run_noindex_client_stage_before_deadline(
      fake, [](std::shared_ptr<Double> d) { return ++d->calls; }, Deadline::after(5.0));
  EXPECT_EQ(run.value, 1);
  EXPECT_EQ(fake->calls, 1);
}

TEST(JoinedStage, RunsWithoutASlotAndJoinsItsOutcome) {
  AllUnitsHeld busy;
  // The start call returns a callable; invoking it waits for the stage and gives its value. All
  // units are held here, so the stage runs without one.
  auto join = start_joined_stage([] { return std::string("lane"); });
  EXPECT_EQ(join(), "lane");
  auto failing = start_joined_stage([]() -> int { throw rt::ValueError("lane failed"); });
  // The error surfaces at the join, not when the stage is started.
  EXPECT_THROW(failing(), rt::ValueError);
}

}  // namespace
}  // namespace kavri::local_search::stage_runtime
