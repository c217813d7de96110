/*
 * Runs real shell children through run_process and checks the outcome of a normal exit, a signal,
 * too much output, a deadline, a cancellation and a program that can't start. A named failure
 * means that the output was dropped; without one, the status and standard output are the child's
 * own, even if it exited with an error. The number of children and the bytes read are recorded in
 * a diagnostics object made anew for each run. For stuck children the scripts write process ids to
 * files, and the helpers look there to see whether everything started is gone.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kavri/search/local_search/recency/detail.h"
#include "test_files.h"

namespace kavri::local_search::recency::detail {
namespace {

using namespace std::chrono_literals;

// A deadline is a fixed point in time, so one stored in a case table is already running down
// during the earlier cases.
Clock::time_point after(std::chrono::milliseconds ms) { return Clock::now() + ms; }

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

Json fresh_diagnostics() { return base_diagnostics(RecencyPolicy{"observe", "code_git"}, {}); }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A process that is gone, or dead and waiting for its parent.
bool ended(pid_t pid) {
  // Signal 0 delivers nothing and just asks whether the process exists. A dead process that was
  // not waited for still exists, so its state has to be read below.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter follows the command name, which may hold spaces and parentheses of its own,
  // so the search starts from the last one. In "12 (sh) Z 1" it is at index 6 and Z at 8. An
  // unreadable file gives an empty line and the answer false.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// A signal is delivered after kill(2) returns: allow the dying a moment.
bool not_running(pid_t pid) {
  // A hundred tries of 10 ms give a process about one second to end.
  for (int i = 0; i < 100; ++i) {
    if (ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid(const std::string& path) {
  const std::string text = test_support::read_all(path);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(GitChildRunner, CompletedChildrenReturnTheirOutputAndStatusAndFailuresDropIt) {
  struct Case {
    std::string script;
    std::optional<std::string> failure;
    int returncode;
    std::size_t stdout_size;
    // Where the cap is crossed the exact count depends on how much the last read brought in, so a
    // range is given: at least one byte over, at most 65536.
    std::int64_t min_bytes, max_bytes;
  };
  const std::int64_t cap = MAX_SUBPROCESS_BYTES;
  // A signal shows as its negative number, -9 for kill -9, and exit 128 is a result, not a failure
  // of the run. Both pipes share one cap: 1048576 bytes on each make exactly 2097152 and pass, one
  // byte more on standard error fails.
  const std::vector<Case> cases = {
      // Standard error is drained and counted, never returned.
      {"printf out; printf err >&2", std::nullopt, 0, 3, 6, 6},
      {"printf x; exit 128", std::nullopt, 128, 1, 1, 1},
      {"printf x; kill -9 $$", std::nullopt, -9, 1, 1, 1},
      {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", std::nullopt, 0, 1048576, cap, cap},
      // One byte past the cap on either pipe; the crossing read is counted.
      {"head -c 1048576 /dev/zero; head -c 1048577 /dev/zero >&2", "subprocess_byte_limit", -1, 0, cap + 1,
       cap + 65536},
      {"head -c 2097153 /dev/zero", "subprocess_byte_limit", -1, 0, cap + 1, cap + 65536},
      {"head -c 3145728 /dev/zero >&2", "subprocess_byte_limit", -1, 0, cap + 1, cap + 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Json d = fresh_diagnostics();
    const ProcessOutcome got = run_process(sh(c.script), after(10s), nullptr, d);
    EXPECT_EQ(got.failure, c.failure);
    // After a failure any non-zero code will do; the -1 in the table is not compared.
    if (c.failure) {
      EXPECT_NE(got.returncode, 0);
    } else {
      EXPECT_EQ(got.returncode, c.returncode);
    }
    EXPECT_EQ(got.stdout_bytes.size(), c.stdout_size);
    EXPECT_EQ(diagnostic_count(d, "subprocess_count"), 1);
    EXPECT_GE(diagnostic_count(d, "subprocess_bytes"), c.min_bytes);
    EXPECT_LE(diagnostic_count(d, "subprocess_bytes"), c.max_bytes);
  }
}

TEST(GitChildRunner, NothingStartsWhenTheRunIsOverOrTheProgramIsMissing) {
  RecencyCancelEvent cancelled;
  cancelled.set();
  struct Case {
    std::vector<std::string> args;
    Clock::time_point deadline;
    const RecencyCancelEvent* cancel;
    std::string failure;
  };
  // In the second case the deadline is past and the event is set, and cancelled is the failure
  // reported.
  const std::vector<Case> cases = {
      {sh("true"), Clock::now() - 1s, nullptr, "deadline"},
      {sh("true"), Clock::now() - 1s, &cancelled, "cancelled"},
      {sh("true"), after(10s), &cancelled, "cancelled"},
      {{"kavri-no-such-git-program"}, after(10s), nullptr, "git_unavailable"},
      {{"/dev/null"}, after(10s), nullptr, "git_unavailable"},  // not executable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.failure);
    Json d = fresh_diagnostics();
    const ProcessOutcome got = run_process(c.args, c.deadline, c.cancel, d);
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_EQ(got.returncode, -1);
    EXPECT_TRUE(got.stdout_bytes.empty());
    // A program that can't be executed leaves the count at 0 as well, so the number stands for
    // children that really ran.
    EXPECT_EQ(d["subprocess_count"], 0);
    EXPECT_EQ(d["subprocess_bytes"], 0);
  }
}

TEST(GitChildRunner, ChildrenEnvironmentIsUntranslatedAndLockFree) {
  Json d = fresh_diagnostics();
  // LC_ALL=C keeps git's messages untranslated, and GIT_OPTIONAL_LOCKS=0 keeps git status from
  // locking the index just to refresh it. The last part is printed when standard input is not a
  // terminal.
  const ProcessOutcome got =
      run_process(sh("printf '%s|%s' \"$LC_ALL\" \"$GIT_OPTIONAL_LOCKS\"; test -t 0 || printf '|null'"), after(10s),
                  nullptr, d);
  EXPECT_EQ(got.stdout_bytes, "C|0|null");
}

TEST(GitChildRunner, AStuckChildAndWhatItStartedAreStoppedAndReapedAtTheDeadline) {
  test_support::TempTree tree;
  struct Case {
    std::string name, script;
  };
  // Closed pipes do not end the run; ignoring SIGTERM only costs the grace.
  const std::vector<Case> cases = {
      {"closed pipes", "echo $$ > " + tree.path("pid") + "; exec >&- 2>&-; sleep 30"},
      {"ignores SIGTERM", "trap '' TERM; echo $$ > " + tree.path("pid") + "; sleep 30 & echo $! > " +
                              tree.path("grandchild") + "; printf x; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Process ids left by the case before must not be taken for those of this one.
    std::filesystem::remove(tree.path("pid"));
    std::filesystem::remove(tree.path("grandchild"));
    Json d = fresh_diagnostics();
    const Clock::time_point start = Clock::now();
    const ProcessOutcome got = run_process(sh(c.script), after(400ms), nullptr, d);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(got.failure, "deadline");
    EXPECT_TRUE(got.stdout_bytes.empty());
    EXPECT_GE(elapsed, 0.39);
    EXPECT_LT(elapsed, 3.0);
    const pid_t pid = read_pid(tree.path("pid"));
    // kill treats 0 and -1 as a group or as every process in reach, so the test stops here if the
    // script wrote no process id.
    ASSERT_GT(pid, 1);
    // The direct child must be gone entirely, since one that is dead but not waited for would
    // still be found. The grandchild is not this process's to reap, so the check below accepts a
    // dead one and allows it some time.
    EXPECT_NE(::kill(pid, 0), 0) << "the child was not reaped";
    const pid_t grandchild = read_pid(tree.path("grandchild"));
    if (grandchild > 1) {
      EXPECT_TRUE(not_running(grandchild)) << "the child's group was not stopped";
    }
  }
}

TEST(GitChildRunner, CancellationStopsAProducingChildButNotOneWhosePipesAlreadyEnded) {
  {
    RecencyCancelEvent cancel;
    std::thread setter([&] {
      std::this_thread::sleep_for(100ms);
      cancel.set();
    });
    Json d = fresh_diagnostics();
    const Clock::time_point start = Clock::now();
    const ProcessOutcome got = run_process(sh("while :; do echo y; sleep 0.001; done"), after(10s), &cancel, d);
    // The thread holds a reference to cancel and must be joined before the block ends; destroying
    // it unjoined would also terminate the program.
    setter.join();
    EXPECT_EQ(got.failure, "cancelled");
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_GT(diagnostic_count(d, "subprocess_bytes"), 0);
  }
  {
    // Past both ends of file the run only waits for the exit, until the deadline.
    RecencyCancelEvent cancel;
    std::thread setter([&] {
      std::this_thread::sleep_for(50ms);
      cancel.set();
    });
    Json d = fresh_diagnostics();
    // The event is set at 50 ms, well before the exit at about 300 ms, and the run still returns
    // the child's status 3.
    const ProcessOutcome got = run_process(sh("exec >&- 2>&-; sleep 0.3; exit 3"), after(5s), &cancel, d);
    setter.join();
    EXPECT_EQ(got.failure, std::nullopt);
    EXPECT_EQ(got.returncode, 3);
  }
}

}  // namespace
}  // namespace kavri::local_search::recency::detail
