/*
 * Checks deadlines as points on a clock, with a separate none value that means no limit. The tests
 * build them from budgets in seconds, combine them, derive sub-budgets, and use them to bound
 * waits on a condition variable. The last test binds a deadline to the request context, where
 * nested scopes may tighten it but not extend it, and carries it to a worker through a context
 * snapshot.
 */
#include "kavri/rt/deadline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "kavri/rt/errors.h"

namespace kavri::rt::deadline {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, NoneAfterAndRemaining) {
  const Deadline none = Deadline::none();
  EXPECT_TRUE(none.is_none());
  EXPECT_FALSE(none.expired());
  EXPECT_EQ(none.remaining(), std::nullopt);
  EXPECT_EQ(Deadline(), none);
  // An infinite budget is the same as no deadline, not a very late one.
  EXPECT_TRUE(Deadline::after(std::numeric_limits<double>::infinity()).is_none());

  const Deadline d = Deadline::after(100);
  ASSERT_FALSE(d.is_none());
  EXPECT_FALSE(d.expired());
  EXPECT_GT(*d.remaining(), 90.0);
  EXPECT_LE(*d.remaining(), 100.0);

  // Budgets of zero or less give a deadline that has already expired, and remaining is clamped to
  // 0.0 instead of going negative.
  for (double past : {0.0, -5.0, -std::numeric_limits<double>::infinity()}) {
    const Deadline p = Deadline::after(past);
    EXPECT_TRUE(p.expired()) << past;
    EXPECT_EQ(*p.remaining(), 0.0) << past;
  }
  EXPECT_THROW(Deadline::after(std::nan("")), ValueError);
}

TEST(DeadlineTest, HugeBudgetsSaturateInsteadOfOverflowing) {
  // 1e30 seconds does not fit the clock's time_point, so the conversion must clamp to the maximum.
  // The result is still a real deadline, distinct from none.
  const Deadline far = Deadline::after(1e30);
  ASSERT_FALSE(far.is_none());
  EXPECT_FALSE(far.expired());
  EXPECT_GT(*far.remaining(), 1e8);
  EXPECT_EQ(far.time_point(), Deadline::clock::time_point::max());
}

TEST(DeadlineTest, EarliestAndSubBudgetsNeverExceedTheParent) {
  const Deadline none;
  const Deadline soon = Deadline::after(10);
  const Deadline later = Deadline::after(1000);
  EXPECT_EQ(earliest(soon, later), soon);
  EXPECT_EQ(min(later, soon), soon);
  // None counts as later than a real deadline, whichever side it is passed on.
  EXPECT_EQ(earliest(none, later), later);
  EXPECT_EQ(earliest(soon, none), soon);
  EXPECT_TRUE(earliest(none, none).is_none());

  // A sub-budget is the earlier of now plus the seconds and the parent: with about 10 s left,
  // asking for 60 returns the parent itself.
  EXPECT_EQ(soon.sub_budget_seconds(60), soon);
  EXPECT_LT(*soon.sub_budget_seconds(1).remaining(), 1.01);
  EXPECT_LT(*none.sub_budget_seconds(5).remaining(), 5.01);

  const Deadline half = later.sub_budget_fraction(0.5);
  EXPECT_GT(*half.remaining(), 400.0);
  EXPECT_LE(*half.remaining(), 500.0);
  // The full fraction must not land past the parent, even by a rounding step.
  EXPECT_LE(*later.sub_budget_fraction(1.0).time_point(), *later.time_point());
  EXPECT_TRUE(later.sub_budget_fraction(0.0).expired());
  // A share of no limit is still no limit, while a sub-budget in seconds of none, as above, is
  // finite.
  EXPECT_TRUE(none.sub_budget_fraction(0.5).is_none());
  for (double bad : {-0.1, 1.5, std::nan("")}) EXPECT_THROW(later.sub_budget_fraction(bad), ValueError) << bad;
}

TEST(DeadlineTest, ExpiresWithTime) {
  const Deadline d = Deadline::after(0.05);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(d.expired());
  EXPECT_EQ(*d.remaining(), 0.0);
}

TEST(DeadlineTest, WaitUntilReturnsOnNotifyOrDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  {
    std::unique_lock lock(mu);
    const auto t0 = Deadline::clock::now();
    // ready stays false, so the result is the predicate's value at the deadline, and the elapsed
    // time shows that the wait did not give up early.
    EXPECT_FALSE(wait_until(cv, lock, Deadline::after(0.1), [&] { return ready; }));
    EXPECT_GE(Deadline::clock::now() - t0, 100ms);
    EXPECT_FALSE(wait_until(cv, lock, Deadline::after(-1), [&] { return ready; }));
  }

  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    // ready changes under mu, so the notification cannot slip in between the waiter's predicate
    // check and its sleep.
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(wait_until(cv, lock, Deadline::after(30), [&] { return ready; }));
    // Reset before setter2 starts; otherwise the next wait would find ready true and return
    // without waiting.
    ready = false;
  }
  setter.join();

  std::thread setter2([&] {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(mu);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(wait_until(cv, lock, Deadline::none(), [&] { return ready; }));
  }
  setter2.join();
}

// The request deadline travels with the request context: nested bindings never
// extend it, ending a scope restores the outer one, and a worker that runs with a
// copy of the caller's context sees it.
TEST(DeadlineTest, RequestDeadlineIsBoundNeverExtendedAndCopiedToWorkers) {
  EXPECT_TRUE(request_deadline().is_none());
  const Deadline outer = Deadline::after(60.0);
  {
    const auto scope = request_deadline_scope(outer);
    EXPECT_EQ(request_deadline(), outer);
    {
      // 600 s lies beyond the outer 60 s, so the scope keeps the outer deadline; none is treated
      // the same way.
      const auto later = request_deadline_scope(Deadline::after(600.0));
      EXPECT_EQ(request_deadline(), outer);
      const auto unbounded = request_deadline_scope(Deadline::none());
      EXPECT_EQ(request_deadline(), outer);
    }
    const Deadline inner = Deadline::after(5.0);
    {
      const auto tighter = request_deadline_scope(inner);
      EXPECT_EQ(request_deadline(), inner);
    }
    EXPECT_EQ(request_deadline(), outer);
    const auto ctx = context::current();
    Deadline seen;
    // The worker thread has no bindings of its own, so ctx is what carries the deadline over. The
    // join comes before seen is read, which makes the write visible here.
    std::thread worker([&] { seen = context::run_with_context(ctx, [] { return request_deadline(); }); });
    worker.join();
    EXPECT_EQ(seen, outer);
  }
  EXPECT_TRUE(request_deadline().is_none());
  // A call the request deadline stopped is a time-out to every handler of those.
  const DeadlineExceeded e("request deadline reached");
  EXPECT_NE(dynamic_cast<const TimeoutError*>(&e), nullptr);
  EXPECT_STREQ(e.type_name(), "DeadlineExceeded");
}

}  // namespace
}  // namespace kavri::rt::deadline
