// Every blocking wait of the runtime layer ends with KeyboardInterrupt on the
// thread that waits when an interrupt arrives; clean-up under a Shield still
// waits; children are registered from spawn to reap.
#include "kavri/rt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#include "kavri/rt/fsio.h"
#include "kavri/rt/process.h"
#include "kavri/rt/workers.h"

namespace {

namespace interrupt = kavri::rt::interrupt;
namespace process = kavri::rt::process;
namespace workers = kavri::rt::workers;
using kavri::rt::KeyboardInterrupt;
using kavri::rt::deadline::Deadline;
using Clock = std::chrono::steady_clock;

// True while pid runs; a zombie left for its new parent to reap counts as gone.
bool process_alive(pid_t pid) {
  // A pid with no entry under /proc leaves the stream unopened, so stat stays empty, the search
  // below finds no parenthesis and the answer is false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  try {
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return false;  // it ended between the open and the read (ESRCH)
  }
  // The command name sits in parentheses and may itself hold spaces or a ')', so the search runs
  // from the end. The state letter is two places on: in "12 (sleep) S 1" the last ')' is at index
  // 9 and the S at 11.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Polls for up to 250 * 20 ms = 5 seconds. Needed for a process that is not our own child, which
// waitpid() cannot wait for; the last call looks once more after the final sleep.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 250 && process_alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !process_alive(pid);
}

// The 30 seconds are far longer than the time limits the tests check, so a child that ends early
// was stopped and did not simply finish.
process::Child spawn_sleep(const std::string& seconds = "30") {
  process::SpawnOptions options;
  options.argv = {"sleep", seconds};
  return process::spawn(options);
}

class InterruptTest : public testing::Test {
 protected:
  // The interrupt state is shared by the whole process. A request left over from one test would
  // make the first wait of the next one raise, hence the reset on both sides.
  void SetUp() override { interrupt::detail::reset_for_tests(); }
  void TearDown() override { interrupt::detail::reset_for_tests(); }
};

TEST_F(InterruptTest, EveryBlockingWaitRaisesOnItsOwnThread) {
  struct Case {
    const char* name;
    std::function<void()> wait;
  };
  // Nothing is written to this pipe and its write end stays open during the loop, so the line
  // reader sees neither data nor end of file.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto cell = std::make_shared<workers::ResultCell<int>>();
  workers::Semaphore semaphore(1);
  // Takes the only permit and keeps it, so both semaphore cases below have to block.
  semaphore.acquire();
  std::mutex mu;
  std::condition_variable_any cv;
  kavri::test_support::TempTree tree("kavri-interrupt");
  const std::string lock_path = tree.path("held.lock");
  // Held through the whole loop, which makes the acquire calls in the table block although they
  // come from the same process.
  const kavri::rt::fsio::FileLock held = kavri::rt::fsio::FileLock::acquire(lock_path);
  // Each entry runs twice, first on a waiter thread and then on the test's own thread, so whatever
  // it blocks on must still be blocked after the first run.
  const std::vector<Case> cases = {
      {"child wait without a deadline", [] { spawn_sleep().wait(); }},
      {"child wait with a deadline", [] { spawn_sleep().wait(Clock::now() + std::chrono::seconds(30)); }},
      {"process run",
       [] {
         process::SpawnOptions spawn;
         spawn.argv = {"sleep", "30"};
         process::run(spawn);
       }},
      {"line reader",
       [&] {
         process::LineReader reader(fds[0]);
         std::string_view line;
         reader.next_line(line);
       }},
      {"result cell", [&] { cell->wait_for(Deadline::after(30)); }},
      {"semaphore acquire", [&] { semaphore.acquire(); }},
      {"semaphore with a deadline", [&] { semaphore.try_acquire_until(Deadline::after(30)); }},
      {"condition variable",
       [&] {
         std::unique_lock lock(mu);
         // With no deadline and a predicate that stays false, an interrupt is the one thing that
         // can end this wait.
         interrupt::wait_until(cv, lock, std::nullopt, [] { return false; });
       }},
      {"file lock", [&] { kavri::rt::fsio::FileLock::acquire(lock_path); }},
      {"file lock with a deadline",
       [&] {
         kavri::rt::fsio::FileLock::acquire(lock_path, kavri::rt::fsio::LockMode::exclusive,
                                            Clock::now() + std::chrono::seconds(30));
       }},
      {"sleep", [] { interrupt::sleep_until(Clock::now() + std::chrono::seconds(30)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the request made for the previous case; otherwise this one would raise before it had
    // blocked at all.
    interrupt::detail::reset_for_tests();
    std::atomic<bool> raised{false};
    std::thread waiter([&] {
      // A wait that returns normally leaves raised false. The catch has to be inside the thread,
      // since an exception leaving a thread function ends the process.
      try {
        c.wait();
      } catch (const KeyboardInterrupt&) {
        raised = true;
      }
    });
    // Gives the waiter time to block, so that the request has to wake a wait already under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto sent = Clock::now();
    interrupt::request();
    waiter.join();
    EXPECT_TRUE(raised.load());
    // The bound is well under the 30 second deadlines, which tells a wake-up from a deadline that
    // merely ran out.
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));
    // A wait that starts after the interrupt raises at once.
    EXPECT_THROW(c.wait(), KeyboardInterrupt);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // The child cases left their waits by exception, twice each, and still no child may remain
  // registered.
  EXPECT_EQ(interrupt::registered_children(), 0u);
}

TEST_F(InterruptTest, InterruptedRunStopsAndReapsTheChildsGroup) {
  std::atomic<pid_t> grandchild{-1};
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread runner([&] {
    process::SpawnOptions spawn;
    // The shell's own child, in the same group, tells its pid on the pipe.
    spawn.argv = {"sh", "-c", "sleep 30 & echo $!; wait"};
    spawn.stdout_mode = process::Stdio::from_fd(fds[1]);
    process::RunOptions run;
    // With capturing off, the shell's output goes to the pipe, and the test can read the pid while
    // run() is still blocked.
    run.capture_stdout = false;
    run.grace_seconds = 1.0;
    EXPECT_THROW(process::run(spawn, run), KeyboardInterrupt);
  });
  char buf[32] = {};
  // Blocks until the shell has printed the pid, so by then both processes exist. One byte of buf
  // is left alone as the terminator atoi() needs.
  const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  grandchild = std::atoi(buf);
  // atoi() gives 0 for text that is no number, and pid 0 has no /proc entry, so gone_soon() would
  // report success without having tested anything.
  ASSERT_GT(grandchild.load(), 1);
  interrupt::request();
  runner.join();
  // Signalling the shell alone would leave its sleep running for 30 seconds, longer than
  // gone_soon() polls.
  EXPECT_TRUE(gone_soon(grandchild)) << "the group was not stopped";
  EXPECT_EQ(interrupt::registered_children(), 0u);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(InterruptTest, ShieldedCleanUpStillWaitsAndTheNextWaitRaises) {
  process::Child child = spawn_sleep();
  // The request is pending before the Shield exists, so the shield must hold back an interrupt
  // that has already arrived.
  interrupt::request();
  {
    const interrupt::Shield shield;
    const auto start = Clock::now();
    // An empty result means the deadline passed with the child still running.
    EXPECT_FALSE(child.wait(Clock::now() + std::chrono::milliseconds(150)).has_value());
    // The lower bound shows that the wait really lasted its 150 ms and did not return early
    // because of the pending request.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_NO_THROW(interrupt::check());
  }
  // The shield only held the interrupt back; the same request, not a new one, raises here.
  EXPECT_THROW(child.wait(), KeyboardInterrupt);
  // Stopping is clean-up: it runs whatever came before.
  const process::ExitStatus status = child.terminate_group(1.0);
  // SIGTERM rather than SIGKILL shows that the child ended on the polite signal, within the grace
  // time.
  EXPECT_EQ(status.term_signal, std::optional<int>(SIGTERM));
}

TEST_F(InterruptTest, ChildrenStayRegisteredUntilReapedAndTheLastResortKillsThem) {
  process::Child a = spawn_sleep();
  process::Child b = spawn_sleep();
  EXPECT_EQ(interrupt::registered_children(), 2u);
  a.terminate_group(1.0);
  EXPECT_EQ(interrupt::registered_children(), 1u);
  // Only sends the signal: b is still to be waited for, and the wait below reports SIGKILL as its
  // end.
  interrupt::kill_registered_children();
  EXPECT_EQ(b.wait(Clock::now() + std::chrono::seconds(5))->term_signal, std::optional<int>(SIGKILL));
  b.reap();
  EXPECT_EQ(interrupt::registered_children(), 0u);
}

// Registered temporary paths go with the exit path or the second interrupt; what
// was unregistered, or never registered, stays.
TEST_F(InterruptTest, RegisteredTemporaryPathsAreRemovedAndOthersLeftAlone) {
  kavri::test_support::TempTree tree("kavri-temp-registry");
  const std::string file = tree.write("rules.rgignore", "x\n");
  const std::string dir = tree.path("snapshots");
  // A directory can be removed only when it is empty, so the hidden entry checks that the clean-up
  // does not skip dot files.
  for (const char* name : {"00000000.txt", "00000001.txt", ".hidden"})
    tree.write(std::string("snapshots/") + name, "s");
  const std::string kept = tree.write("kept.txt", "k");
  const std::string forgotten = tree.write("forgotten.txt", "f");
  const int a = interrupt::register_temp_path(file, false);
  const int b = interrupt::register_temp_path(dir, true);
  const int c = interrupt::register_temp_path(forgotten, false);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // Given up before the removal runs, so two of the three entries are left and forgotten.txt must
  // survive.
  interrupt::unregister_temp_path(c);
  EXPECT_EQ(interrupt::registered_temp_paths(), 2u);
  interrupt::remove_registered_temp_paths();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_TRUE(std::filesystem::exists(forgotten));
  EXPECT_EQ(interrupt::registered_temp_paths(), 0u);
  // The owner's own unregistering afterwards is harmless.
  interrupt::unregister_temp_path(a);
  // A refused registration returns -1, so an owner may pass its result back without checking it.
  interrupt::unregister_temp_path(-1);

  // A full registry refuses; the owner's clean-up then stands alone.
  std::vector<int> slots;
  // The same path may be registered again and again, each time taking a slot of its own. The
  // registry was empty before, so the count of successes is its capacity.
  for (int slot; (slot = interrupt::register_temp_path(kept, false)) >= 0;) slots.push_back(slot);
  EXPECT_EQ(slots.size(), 64u);
  for (const int slot : slots) interrupt::unregister_temp_path(slot);
  // Every slot is free again here, so the refusal comes from the length, 5000 characters against
  // Linux's PATH_MAX of 4096.
  EXPECT_EQ(interrupt::register_temp_path(std::string(5000, 'x'), false), -1);
  EXPECT_EQ(interrupt::registered_temp_paths(), 0u);
}

// The second interrupt ends the process at once, from the handler: the temporary
// directory of a scope that is still waiting goes with it.
TEST_F(InterruptTest, SecondInterruptRemovesTheTemporariesOfScopesThatNeverUnwind) {
  kavri::test_support::TempTree tree("kavri-second-interrupt");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // Installed after the fork, so the handler exists in the child and the test process keeps its
    // own SIGINT handling.
    interrupt::install();
    // Created under the parent's tree, where the parent can look for leftovers once the child is
    // gone.
    const kavri::rt::fsio::TemporaryDirectory held("kavri-held-", tree.root().string());
    kavri::rt::fsio::atomic_write(std::filesystem::path(held.path()) / "00000000.txt", "x");
    {
      // Clean-up that waits: only a second interrupt ends it.
      const interrupt::Shield shield;
      // Sent only when the handler is installed, the directory has a file and the shield is up; an
      // earlier byte would let the first SIGINT arrive too soon.
      [[maybe_unused]] const ssize_t n = ::write(ready[1], "r", 1);
      // Never leaves the loop, so the child cannot run on into the parent's half of the test, and
      // the destructor of held does not run.
      for (;;) interrupt::sleep_until(Clock::now() + std::chrono::seconds(1));
    }
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its copy of the write end, so a child that dies early gives a read of 0
  // here instead of a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // Two SIGINTs pending at once merge into one, so the first needs time to be handled before the
  // second is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The process must exit with its own code; death by the signal itself would make WIFEXITED
  // false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == interrupt::EXIT_INTERRUPTED) << status;
  EXPECT_TRUE(std::filesystem::is_empty(tree.root()));
}

}  // namespace
