/*
 * Exercises the runner that gives a synchronous stage a deadline by running it on a worker that
 * holds one slot of a process-wide pool. A stage can return, fail by itself, miss its deadline or
 * find no free slot, and the tests tell these outcomes apart by exception type, message and cancel
 * event. The pool is shared by all the tests here, so those that occupy workers wait until every
 * slot is free again before they end. A gate holds a worker inside its operation for as long as a
 * test needs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/context.h"
#include "kavri/search/search.h"
#include "search/gate.h"

namespace kavri::search {
namespace {

using namespace std::chrono_literals;

// Turns a relative time into the absolute deadline that the stage functions take. A negative value
// gives a deadline that has already passed.
double in(double seconds) { return detail::monotonic_now() + seconds; }

using kavri::search::testing::Gate;

// How many slots of the process pool are free right now.
std::size_t free_slots_now() {
  // Counts by taking slots until one is refused and then giving them all back. The count is exact
  // only while no other thread takes or returns slots.
  std::size_t got = 0;
  while (got < SYNC_REQUEST_STAGE_SLOT_COUNT && sync_request_stage_slots().try_acquire()) ++got;
  for (std::size_t k = 0; k < got; ++k) sync_request_stage_slots().release();
  return got;
}

// Waits (bounded) until `n` slots of the process pool are free again.
bool slots_come_back(std::size_t n) {
  // Up to 500 rounds with a pause of 10 ms, so about five seconds at most. Slots taken in a round
  // that falls short are returned before the pause, or the wait would block itself.
  for (int i = 0; i < 500; ++i) {
    std::size_t got = 0;
    while (got < n && sync_request_stage_slots().try_acquire()) ++got;
    for (std::size_t k = 0; k < got; ++k) sync_request_stage_slots().release();
    if (got == n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BoundedStages, ValueAndOwnFailuresPassThrough) {
  EXPECT_EQ(await_bounded_sync_stage([] { return 7; }, in(5), "search-pipeline"), 7);
  EXPECT_EQ(await_bounded_sync_stage([] { return std::string("no deadline"); }, std::nullopt, "x"), "no deadline");
  try {
    // The operation throws the same type that the runner uses for its own deadline. The inner
    // stage name must survive and not be replaced by "outer".
    await_bounded_sync_stage([]() -> int { throw SyncRequestStageDeadlineExceeded("inner-stage"); }, in(5), "outer");
    FAIL();
  } catch (const SyncRequestStageDeadlineExceeded& e) {
    EXPECT_EQ(e.stage(), "inner-stage");
  }
  EXPECT_THROW(await_bounded_sync_stage([]() -> int { throw rt::TimeoutError("own"); }, in(5), "s"), rt::TimeoutError);
  // A worker may return its slot slightly after the caller has its result, so the test waits here
  // and does not check just once.
  EXPECT_TRUE(slots_come_back(SYNC_REQUEST_STAGE_SLOT_COUNT));
}

TEST(BoundedStages, PassedDeadlineComesBeforeCapacity) {
  auto cancel = std::make_shared<CancelEvent>();
  std::atomic<bool> ran{false};
  try {
    // The deadline lies one second in the past, so the operation must not start. The cancel event
    // is set all the same.
    await_bounded_sync_stage([&] { ran = true; return 0; }, in(-1), "final-rerank", cancel);
    FAIL();
  } catch (const SyncRequestStageDeadlineExceeded& e) {
    EXPECT_FALSE(e.capacity_exhausted());
    EXPECT_EQ(e.message(), "request deadline exceeded during final-rerank");
    EXPECT_STREQ(e.type_name(), "_SyncRequestStageDeadlineExceeded");
  }
  EXPECT_TRUE(cancel->is_set());
  EXPECT_FALSE(ran);
}

TEST(BoundedStages, LateResultIsDroppedAndTheSlotHeldUntilTheOperationReturns) {
  // Gate and flag are shared pointers copied into the operation, because it keeps running after
  // the caller has given up on it.
  auto gate = std::make_shared<Gate>();
  auto cancel = std::make_shared<CancelEvent>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const auto started = std::chrono::steady_clock::now();
  try {
    await_bounded_sync_stage(
        [gate, finished] {
          gate->wait();
          finished->store(true);
          return 1;
        },
        in(0.2), "search-pipeline", cancel);
    FAIL();
  } catch (const SyncRequestStageDeadlineExceeded& e) {
    EXPECT_FALSE(e.capacity_exhausted());
  }
  // Shows that the caller returned because of its 0.2 second deadline and did not wait for the
  // gate, which is still closed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(cancel->is_set());
  // The abandoned worker still holds its slot.
  EXPECT_EQ(free_slots_now(), SYNC_REQUEST_STAGE_SLOT_COUNT - 1);
  EXPECT_FALSE(finished->load());
  // Only now can the operation finish and its slot come back. Its result of 1 has no receiver any
  // more.
  gate->release();
  EXPECT_TRUE(slots_come_back(SYNC_REQUEST_STAGE_SLOT_COUNT));
}

TEST(BoundedStages, ANinthStageFailsAtOnceForLackOfAWorker) {
  auto gate = std::make_shared<Gate>();
  std::vector<std::thread> holders;
  std::atomic<int> entered{0};
  for (std::size_t i = 0; i < SYNC_REQUEST_STAGE_SLOT_COUNT; ++i) {
    // Each call blocks its caller until the stage ends, so filling the pool takes one thread per
    // slot. The catch is needed because an exception that leaves a thread function ends the
    // process.
    holders.emplace_back([gate, &entered] {
      try {
        await_bounded_sync_stage(
            [gate, &entered] {
              ++entered;
              gate->wait();
              return 0;
            },
            in(30), "return-units");
      } catch (...) {
      }
    });
  }
  // Waits until every operation is actually running. Otherwise the next stage could still find a
  // free slot.
  for (int i = 0; i < 500 && entered.load() < static_cast<int>(SYNC_REQUEST_STAGE_SLOT_COUNT); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entered.load(), static_cast<int>(SYNC_REQUEST_STAGE_SLOT_COUNT));
  auto cancel = std::make_shared<CancelEvent>();
  try {
    await_bounded_sync_stage([] { return 0; }, in(30), "declared-unit-judge", cancel);
    FAIL();
  } catch (const SyncRequestStageDeadlineExceeded& e) {
    EXPECT_TRUE(e.capacity_exhausted());
    EXPECT_EQ(e.message(), "worker capacity exhausted during declared-unit-judge");
  }
  // Lack of capacity leaves the cancel event alone, unlike a passed deadline.
  EXPECT_FALSE(cancel->is_set());
  try {
    // The final page reports the same shortage with its own exception type and message.
    await_final_page([] { return 0; }, in(30));
    FAIL();
  } catch (const FinalPageDeadlineExceeded& e) {
    EXPECT_TRUE(e.capacity_exhausted());
    EXPECT_EQ(e.message(), "final-page worker capacity exhausted");
  }
  // Without a deadline no slot is needed.
  EXPECT_EQ(await_bounded_sync_stage([] { return 3; }, std::nullopt, "shared-planner"), 3);
  gate->release();
  // The holders use the local counter by reference, so they must be joined before it goes out of
  // scope.
  for (auto& t : holders) t.join();
  EXPECT_TRUE(slots_come_back(SYNC_REQUEST_STAGE_SLOT_COUNT));
}

TEST(BoundedStages, FinalPageFailuresAndContextIsolation) {
  try {
    // A stage deadline from inside the final page is turned into the final page's own exception,
    // with the original kept as the cause. Other errors, such as the ValueError below, pass
    // through with their type unchanged.
    await_final_page([]() -> int { throw SyncRequestStageDeadlineExceeded("final-rerank"); }, in(5));
    FAIL();
  } catch (const FinalPageDeadlineExceeded& e) {
    EXPECT_FALSE(e.capacity_exhausted());
    EXPECT_EQ(e.message(), "final-page request deadline exceeded");
    EXPECT_TRUE(e.cause);
  }
  EXPECT_THROW(await_final_page([]() -> int { throw rt::ValueError("boom"); }, in(5)), rt::ValueError);

  // The worker sees the caller's context; what it binds stays with it.
  static const rt::context::ContextVar<int> marker("bounded-stage-test");
  // The binding lasts as long as this object, so it must stay alive across the stage call.
  const auto scope = marker.set(5);
  const int seen = await_bounded_sync_stage(
      [] {
        const int outer = marker.get();
        marker.assign(9);
        return outer * 10 + marker.get();
      },
      in(5), "final-page");
  // The worker reads the caller's 5 and then its own 9, so 5 * 10 + 9 = 59. The caller still reads
  // 5 afterwards.
  EXPECT_EQ(seen, 59);
  EXPECT_EQ(marker.get(), 5);
}

}  // namespace
}  // namespace kavri::search
