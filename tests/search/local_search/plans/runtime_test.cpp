/*
 * Checks how planning work runs under a deadline: inline without one, otherwise on a worker that
 * holds one of a fixed number of slots and uses a fork of the caller's client bundle. The slots
 * are shared by the whole process, so tests that count them first wait until all are free. Work
 * that outlives its deadline is abandoned by the caller but still finishes on its worker, which is
 * why state used by such work is held through shared pointers. The last test starts several jobs
 * together and reads their results from cells.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "kavri/search/local_search/plans/builders.h"

namespace kavri::local_search::plans {
namespace {

using rt::deadline::Deadline;
using namespace std::chrono_literals;

// Polls until pred() holds, for at most 10 s.
template <class P>
bool eventually(P pred) {
  // A thousand sleeps of 10 ms make up the limit. The check after the loop gives the condition a
  // last chance after the final sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

ClientsRef fresh_clients() { return std::make_shared<clients::Clients>(); }

// With no deadline there is nothing to abandon, so the operation gets the caller's own bundle and
// thread, and the bundle stays open afterwards.
TEST(PlanningRuntime, WithoutDeadlineRunsInlineOnTheCallersBundle) {
  auto root = fresh_clients();
  std::thread::id ran_on;
  ClientsRef seen;
  auto value = call_planning_operation(
      root,
      [&](ClientsRef c) {
        ran_on = std::this_thread::get_id();
        seen = c;
        return 7;
      },
      Deadline::none(), "nlp_keyword_scoring_timeout");
  EXPECT_EQ(value, 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(seen, root);
  EXPECT_FALSE(root->closed());
}

TEST(PlanningRuntime, WithDeadlineRunsOnAClosedStageFork) {
  auto root = fresh_clients();
  std::thread::id ran_on;
  ClientsRef seen;
  auto value = call_planning_operation(
      root,
      [&](ClientsRef c) {
        ran_on = std::this_thread::get_id();
        seen = c;
        return std::string("done");
      },
      Deadline::after(5.0), "nlp_keyword_scoring_timeout");
  EXPECT_EQ(value, "done");
  EXPECT_NE(ran_on, std::this_thread::get_id());
  ASSERT_TRUE(seen);
  EXPECT_NE(seen, root);
  // The fork shares the accounting object with its root, so what is recorded on the fork also
  // shows on the root, although only the fork is closed.
  EXPECT_EQ(seen->cache_accounting, root->cache_accounting);
  EXPECT_TRUE(seen->closed());
  EXPECT_FALSE(root->closed());
}

TEST(PlanningRuntime, ExpiredDeadlineFailsAtOnceWithoutRunning) {
  // The check for an expired deadline applies with and without slot limiting. Nothing has started,
  // so inflight() is false.
  for (bool limit : {true, false}) {
    std::atomic<bool> ran{false};
    try {
      call_before_deadline([&] { ran = true; }, Deadline::after(0.0), limit);
      FAIL() << "no failure";
    } catch (const PlanningDeadlineExceeded& e) {
      EXPECT_FALSE(e.inflight());
      EXPECT_STREQ(e.what(), "planning deadline exhausted");
    }
    EXPECT_FALSE(ran);
  }
}

TEST(PlanningRuntime, LateOperationIsAbandonedMarkedOnceAndClosesItsFork) {
  auto root = fresh_clients();
  auto& slots = detail::PLANNING_TIMED_STAGE_SLOTS();
  // Workers of earlier calls give their slots back just after their callers return.
  ASSERT_TRUE(eventually([&] { return slots.available() == slots.capacity(); }));
  const auto free_before = slots.available();
  // The worker outlives the call below, so the gate, the mutex and the result cell are shared
  // pointers captured by value. References to locals could dangle if the test returned early.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto stage = std::make_shared<std::mutex>();
  auto seen = std::make_shared<ClientsRef>();
  try {
    call_planning_operation(
        root,
        [gate, stage, seen](ClientsRef c) {
          {
            // The inner block frees the mutex before the wait on the gate; otherwise the polling
            // further down could not read the cell while the worker waits.
            std::lock_guard lock(*stage);
            *seen = c;
          }
          while (!*gate) std::this_thread::sleep_for(5ms);
          return 1;
        },
        Deadline::after(0.2), "nlp_keyword_scoring_timeout");
    FAIL() << "no failure";
  } catch (const PlanningDeadlineExceeded& e) {
    // Here the operation had started when the time ran out, unlike the calls that are refused
    // before they run.
    EXPECT_TRUE(e.inflight());
  }
  // The abandoned stage leaves its timeout reason and exactly one error on the root's accounting,
  // so the caller can see that the figures are incomplete.
  EXPECT_EQ(root->cache_accounting->incomplete_reasons(), std::set<std::string>{"nlp_keyword_scoring_timeout"});
  EXPECT_EQ(root->cache_accounting->counter("embedding_persistent").errors, 1);
  // The caller gave the slot back; the worker's own release later does nothing.
  EXPECT_EQ(slots.available(), free_before);
  *gate = true;
  // Opening the gate lets the worker return, and its fork is closed only after that. The lock is
  // needed because the worker writes the cell from its own thread.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(*stage);
    return *seen && (*seen)->closed();
  }));
  EXPECT_EQ(slots.available(), free_before);
}

TEST(PlanningRuntime, OwnTimeoutFailureIsNotTheDeadlineFailure) {
  auto root = fresh_clients();
  try {
    call_planning_operation(
        root, [](ClientsRef) -> int { throw rt::TimeoutError("provider timed out"); }, Deadline::after(5.0),
        "nlp_keyword_scoring_timeout");
    // This handler stands first so that a deadline failure cannot end up in the TimeoutError
    // handler below and pass as the provider's own.
    FAIL() << "no failure";
  } catch (const PlanningDeadlineExceeded&) {
    FAIL() << "the operation's own failure became the deadline failure";
  } catch (const rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "provider timed out");
  }
  EXPECT_TRUE(root->cache_accounting->incomplete_reasons().empty());
}

TEST(PlanningRuntime, NoFreeSlotFailsUnlessAdmissionIsUnlimited) {
  auto& slots = detail::PLANNING_TIMED_STAGE_SLOTS();
  ASSERT_TRUE(eventually([&] { return slots.available() == slots.capacity(); }));
  std::vector<rt::workers::Permit> held;
  // A deadline that has already passed makes each attempt return at once, so the loop ends when
  // the last slot is taken instead of waiting for another.
  while (auto permit = rt::workers::Permit::try_acquire_until(slots, Deadline::after(0.0)))
    held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), detail::PLANNING_TIMED_STAGE_SLOT_COUNT);
  std::atomic<bool> ran{false};
  try {
    // All slots are held, so the call waits for admission until its 0.2 s are used up and fails
    // without having started the operation.
    call_before_deadline([&] { ran = true; }, Deadline::after(0.2));
    FAIL() << "no failure";
  } catch (const PlanningDeadlineExceeded& e) {
    EXPECT_FALSE(e.inflight());
  }
  EXPECT_FALSE(ran);
  // Passing false skips the slot limit, so the call succeeds even while every slot is still held.
  EXPECT_EQ(call_before_deadline([] { return 3; }, Deadline::after(5.0), false), 3);
}

TEST(PlanningRuntime, SlotGoesBackOnceHoweverOftenItIsReleased) {
  auto& slots = detail::PLANNING_TIMED_STAGE_SLOTS();
  ASSERT_TRUE(eventually([&] { return slots.available() == slots.capacity(); }));
  std::vector<rt::workers::Permit> held;
  while (auto permit = rt::workers::Permit::try_acquire_until(slots, Deadline::after(0.0)))
    held.push_back(std::move(*permit));
  // Without a deadline the call needs no slot and runs at once, its failure unchanged.
  EXPECT_EQ(call_before_deadline([] { return std::this_thread::get_id(); }, Deadline::none()),
            std::this_thread::get_id());
  EXPECT_THROW(call_before_deadline([]() -> int { throw rt::ValueError("bad"); }, Deadline::none()), rt::ValueError);

  // A slot whose caller and worker both give it back returns exactly one unit.
  held.back().release();
  held.pop_back();
  ASSERT_TRUE(slots.try_acquire());
  // The unit taken by hand on the line before becomes the slot's to return. Four threads and one
  // later call release it, five times in all, and only one unit may come back.
  const auto slot = std::make_shared<detail::PlanningSlot>(slots);
  std::vector<std::thread> releasers;
  for (int i = 0; i < 4; ++i) releasers.emplace_back([slot] { slot->release(); });
  for (auto& t : releasers) t.join();
  slot->release();
  EXPECT_EQ(slots.available(), 1u);
}

// Cells follow the order of the specs, not the order in which jobs finish. "slow" waits for a flag
// that "fast" sets, so the test also needs both to run at the same time; one after the other,
// "slow" would wait until the deadline.
TEST(PlanningRuntime, JointStartReturnsCellsInSpecOrder) {
  auto root = fresh_clients();
  EXPECT_TRUE(start_planning_jobs(root, {}, Deadline::after(5.0)).empty());

  auto first_may_finish = std::make_shared<std::atomic<bool>>(false);
  detail::PlanningJobSpecs specs;
  specs.emplace_back("slow", detail::PlanningJobSpec{[first_may_finish](ClientsRef) -> std::any {
                                                       while (!*first_may_finish) std::this_thread::sleep_for(5ms);
                                                       return std::string("slow");
                                                     },
                                                     "phrase_keyword_scoring_timeout"});
  specs.emplace_back("fast", detail::PlanningJobSpec{[first_may_finish](ClientsRef) -> std::any {
                                                       *first_may_finish = true;
                                                       return std::string("fast");
                                                     },
                                                     "hyde_keyword_scoring_timeout"});
  // A failing job does not stop the others. Its exception stays in its own cell and is thrown when
  // that result is read.
  specs.emplace_back("broken", detail::PlanningJobSpec{[](ClientsRef) -> std::any {
                                                         throw rt::ValueError("bad text");
                                                       },
                                                       "english_keyword_scoring_timeout"});
  auto jobs = start_planning_jobs(root, specs, Deadline::after(10.0));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].first, "slow");
  EXPECT_EQ(jobs[1].first, "fast");
  EXPECT_EQ(planning_job_result<std::string>(jobs[0].second), "slow");
  EXPECT_EQ(planning_job_result<std::string>(find_planning_job(jobs, "fast")), "fast");
  EXPECT_THROW(planning_job_result<std::string>(jobs[2].second), rt::ValueError);
  // Lookup needs an exact job name and gives a null pointer when there is none.
  EXPECT_EQ(find_planning_job(jobs, "english"), nullptr);
}

}  // namespace
}  // namespace kavri::local_search::plans
