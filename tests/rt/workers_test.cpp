/*
 * Exercises running work on other threads: result cells, context hand-over, thread names,
 * semaphore slots, staged execution with a deadline, and process exit. Work goes in as a callable,
 * and its value, its exception or the expiry of the wait comes back as three distinct outcomes.
 * Tests that need a worker to overrun hold it behind a gate, let a short wait expire, then open
 * the gate and check what the late worker does. Waits expected to succeed get 30 seconds or no
 * limit, so a slow machine does not fail them.
 */
#include "kavri/rt/workers.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <latch>
#include <vector>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"

namespace kavri::rt::workers {
namespace {

using deadline::Deadline;
using namespace std::chrono_literals;

// A gate the test opens to let a worker finish; shared so a worker that outlives
// the test body still touches live memory.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool finished = false;
  void release() {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep for good.
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void wait_open() {
    std::unique_lock lock(mu);
    // The predicate lets a worker that arrives after release() pass straight through, and guards
    // against spurious wakeups.
    cv.wait(lock, [&] { return open; });
  }
  void mark_finished() {
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  }
  bool wait_finished(Deadline d) {
    std::unique_lock lock(mu);
    return deadline::wait_until(cv, lock, d, [&] { return finished; });
  }
};

TEST(ResultCellTest, ValueTimedOutAndRaisedStayApart) {
  auto ok = submit_with_context([] { return 42; });
  auto r = ok->wait_for(Deadline::after(30));
  ASSERT_EQ(r.outcome(), Outcome::value);
  EXPECT_EQ(r.value(), 42);
  EXPECT_EQ(ok->get(), 42);  // copyable values can be read again

  // The work itself throws TimeoutError here. That must count as raised, because the timed_out
  // outcome is kept for a wait that ran out, whatever the type of the exception.
  auto raising = submit_with_context([]() -> int { throw TimeoutError("upstream timed out"); });
  auto rr = raising->wait_for(Deadline::after(30));
  ASSERT_EQ(rr.outcome(), Outcome::raised);
  EXPECT_FALSE(rr.timed_out());
  try {
    std::rethrow_exception(rr.error());
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "upstream timed out");
  }
  EXPECT_THROW(raising->get(), TimeoutError);

  auto gate = std::make_shared<Gate>();
  auto slow = submit_with_context([gate] {
    gate->wait_open();
    return 1;
  });
  // The gate is still shut, so the 50 ms wait must expire. The result then carries no exception
  // pointer, yet value() throws TimeoutError.
  auto rt = slow->wait_for(Deadline::after(0.05));
  ASSERT_EQ(rt.outcome(), Outcome::timed_out);
  EXPECT_EQ(rt.error(), nullptr);
  EXPECT_THROW(rt.value(), TimeoutError);
  gate->release();
  // An expired wait does not use up the cell: a second wait on it still receives the 1.
  EXPECT_EQ(slow->wait_for(Deadline::after(30)).value(), 1);
}

TEST(ResultCellTest, VoidAndMoveOnlyResults) {
  std::atomic<bool> ran{false};
  auto v = submit_with_context([&ran] { ran = true; });
  v->get();
  EXPECT_TRUE(ran);

  // A unique_ptr cannot be copied, so the first wait moves it out. The next wait reports raised
  // instead of handing back an empty pointer.
  auto m = submit_with_context([] { return std::make_unique<int>(5); });
  auto first = m->wait_for(Deadline::none());
  EXPECT_EQ(*first.value(), 5);
  EXPECT_TRUE(m->wait_for(Deadline::none()).raised());  // handed out once

  // A cell also works without a worker. It accepts one result, and the refused second store leaves
  // it done.
  ResultCell<int> cell;
  cell.set_value(1);
  EXPECT_THROW(cell.set_value(2), RuntimeError);
  EXPECT_TRUE(cell.done());
}

TEST(WorkersTest, LateResultAfterTheCallerGaveUpIsDropped) {
  // Two gates are needed: one holds the worker back until the caller has left, the other reports
  // that the worker is about to return its result.
  auto gate = std::make_shared<Gate>();
  auto finished = std::make_shared<Gate>();
  {
    auto cell = submit_with_context([gate, finished] {
      gate->wait_open();
      finished->mark_finished();
      return std::vector<std::string>(100, "payload");
    });
    EXPECT_TRUE(cell->wait_for(Deadline::after(0.05)).timed_out());
  }  // the caller's reference is gone; the worker now owns the cell alone
  gate->release();
  ASSERT_TRUE(finished->wait_finished(Deadline::after(30)));
  // Give the worker time to store into and free the cell it alone holds.
  std::this_thread::sleep_for(50ms);
}

TEST(WorkersTest, WorkerSeesTheCallersContextAndItsBindingsStayThere) {
  const context::ContextVar<std::string> session("trace_session");
  const context::ContextVar<int> memo("memo");
  auto s = session.set("s-1");
  // Capturing the variables by reference relies on get() below, which blocks until the lambda has
  // finished with them.
  auto cell = submit_with_context([&session, &memo] {
    const std::string seen = session.get();
    auto m = memo.set(5);
    auto inner = session.set("changed in worker");
    return seen + "/" + std::to_string(memo.get()) + "/" + session.get();
  });
  EXPECT_EQ(cell->get(), "s-1/5/changed in worker");
  EXPECT_EQ(session.get(), "s-1");
  EXPECT_FALSE(memo.is_set());
}

TEST(WorkersTest, ThreadNamesAreCutTo15BytesOnACharacterBoundary) {
  // Linux allows 15 bytes plus the terminator. In the second emoji case the character starts at
  // byte 14 and would end at 18, so 14 bytes remain. An embedded NUL ends the name, and twenty
  // stray continuation bytes offer no boundary to back up to, so they are cut at 15.
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"kavri-search-worker", "kavri-search-wo"},
      {"kavri-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "kavri-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},  // 16 -> 14
      {"abcdefghijklm\xe4\xb8\xad", "abcdefghijklm"},                                          // 3-byte char at 13
      {"abcdefghijk\xf0\x9f\x98\x80xyz", "abcdefghijk\xf0\x9f\x98\x80"},                       // ends exactly at 15
      {"abcdefghijklmn\xf0\x9f\x98\x80", "abcdefghijklmn"},
      {std::string("ab\0cd", 5), "ab"},
      {std::string(20, '\x80'), std::string(15, '\x80')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::thread_name_prefix(in), want) << in;

  auto cell = submit_with_context(
      [] {
        // The name is read back from inside the worker, which proves it was applied to the thread;
        // pthread_getname_np needs room for at least 16 bytes.
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        return std::string(buf);
      },
      "kavri-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(cell->get(), "kavri-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
}

TEST(SemaphoreTest, CountsAndRefusesOverRelease) {
  Semaphore sem(2);
  EXPECT_EQ(sem.capacity(), 2u);
  EXPECT_THROW(sem.release(), RuntimeError);
  try {
    sem.release();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "semaphore released too many times");
  }
  EXPECT_TRUE(sem.try_acquire());
  sem.acquire();
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.try_acquire());
  // Only the lower bound is checked, since a busy machine may wake the waiter late.
  const auto t0 = Deadline::clock::now();
  EXPECT_FALSE(sem.try_acquire_until(Deadline::after(0.1)));
  EXPECT_GE(Deadline::clock::now() - t0, 100ms);
  sem.release();
  sem.release();
  EXPECT_THROW(sem.release(), RuntimeError);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SemaphoreTest, PermitsGiveTheirSlotBack) {
  Semaphore sem(1);
  {
    Permit p(sem);
    EXPECT_TRUE(p.held());
    EXPECT_FALSE(Permit::try_acquire_until(sem, Deadline::after(0.01)).has_value());
    // The move carries the slot along, so only the new owner gives it back at the end of the
    // scope; two returns would exceed the capacity of one.
    Permit moved = std::move(p);
    EXPECT_FALSE(p.held());
    EXPECT_TRUE(moved.held());
  }
  EXPECT_EQ(sem.available(), 1u);
  auto q = Permit::try_acquire_until(sem, Deadline::none());
  ASSERT_TRUE(q.has_value());
  q->release();
  EXPECT_FALSE(q->held());
  EXPECT_EQ(sem.available(), 1u);

  // A waiter blocked on a full semaphore gets the slot when another thread gives it back.
  Permit held(sem);
  // The lambda is mutable because release() changes the captured permit. The slot is taken on this
  // thread and returned on another.
  std::thread giver([p = std::move(held)]() mutable {
    std::this_thread::sleep_for(50ms);
    p.release();
  });
  // This slot is taken without a Permit, so it has to be released by hand below.
  EXPECT_TRUE(sem.try_acquire_until(Deadline::after(30)));
  giver.join();
  sem.release();
}

TEST(RunStageTest, ValueTimeoutAndWorkFailure) {
  auto sem = std::make_shared<Semaphore>(2);
  EXPECT_EQ(run_stage("rerank", Deadline::after(30), sem, [] { return 7; }), 7);
  // With a null semaphore the stage runs without an admission limit, and work returning void is
  // accepted.
  run_stage("noop", Deadline::none(), nullptr, [] {});

  auto gate = std::make_shared<Gate>();
  try {
    // The gate is captured by value because the abandoned worker goes on using it after run_stage
    // has thrown.
    run_stage("rerank", Deadline::after(0.05), sem, [gate] {
      gate->wait_open();
      return 1;
    });
    FAIL() << "expected a timeout";
  } catch (const AdmissionError&) {
    FAIL() << "a timeout is not an admission failure";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "rerank timed out");
  }
  // The abandoned work still holds its slot until it really ends.
  EXPECT_EQ(sem->available(), 1u);
  gate->release();
  // The worker returns its slot on its own thread some time after the gate opens, so the count is
  // polled, with a limit.
  const auto until = Deadline::after(30);
  while (sem->available() != 2 && !until.expired()) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(sem->available(), 2u);

  // The work's exception keeps its type. The count is checked without polling, so the slot must be
  // back before the failure reaches the caller.
  EXPECT_THROW(run_stage("s", Deadline::after(30), sem, []() -> int { throw ValueError("bad"); }), ValueError);
  EXPECT_EQ(sem->available(), 2u);
}

TEST(RunStageTest, NoSlotIsAnAdmissionErrorNotATimeout) {
  auto sem = std::make_shared<Semaphore>(1);
  // The only slot is held here, so the work can never start and the deadline runs out while
  // waiting for admission.
  Permit taken(*sem);
  std::atomic<bool> ran{false};
  try {
    run_stage("planner", Deadline::after(0.05), sem, [&ran] { ran = true; });
    FAIL() << "expected an admission failure";
  } catch (const AdmissionError& e) {
    EXPECT_STREQ(e.type_name(), "AdmissionError");
    // Handlers for RuntimeError catch an admission failure, those for OSError do not.
    EXPECT_NE(dynamic_cast<const RuntimeError*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const OSError*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "planner: no admission slot free before the deadline");
  }
  EXPECT_FALSE(ran);
  // The failed attempt neither took a slot nor gave back the one held above.
  EXPECT_EQ(sem->available(), 0u);
}

// The child buffers output on both streams, leaves a detached worker running,
// and ends through exit_process: everything reaches the pipe and the code is kept.
TEST(ExitProcessTest, FlushesOutputAndExitsWithTheCode) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // Full buffering keeps the text inside the child until something flushes it.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    std::printf("c-stdio ");
    std::cout << "cxx-stream ";
    // This thread never ends, so an exit that waited for it would hang the test.
    std::thread([] {
      for (;;) std::this_thread::sleep_for(1s);
    }).detach();
    exit_process(7);
  }
  ::close(fds[1]);
  // With the parent's write end closed, read() reports end of file once the child is gone.
  // Draining the pipe before waitpid keeps a full pipe from blocking the child.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(out, "c-stdio cxx-stream ");
}

}  // namespace
}  // namespace kavri::rt::workers
