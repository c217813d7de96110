/*
 * Starts real programs and checks what the parent gets back: output, exit code or signal, and
 * whether a process is left behind. With run, a command goes to its end and its results come back
 * together; with spawn, the test holds a Child, often reads its pipe through a LineReader, and
 * then waits for it, terminates it or reaps it. Seeing an exit through wait is separate from
 * reaping, which matters because an unreaped leader keeps its process group addressable. Deadlines
 * of 60 or 120 seconds only bound a hang, while the checks on elapsed time show that a 30 second
 * sleep was cut short.
 */
#include "kavri/rt/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::rt::process {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Going through the shell gives the tests redirection, traps and background jobs.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

SpawnOptions opts(std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  return o;
}

// Fixes an absolute time at the moment of the call, so time spent before the actual wait counts
// against it.
Clock::time_point in(Clock::duration d) { return Clock::now() + d; }

// Lets a test set a few options inside the run call itself; fields that set does not touch keep
// their defaults.
template <class Set>
RunOptions ro(Set set) {
  RunOptions o;
  set(o);
  return o;
}

// True once pid no longer names a live process (gone, or a zombie nobody reaped).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content;
  try {
    content.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return true;  // it ended between the open and the read (ESRCH)
  }
  // The command name sits in parentheses and may contain ')' itself, so the last one is used, and
  // the state letter follows two characters on. In "42 (a) b) Z" the last ')' is at index 8 and
  // 'Z' at 10. Text without a ')' counts as gone.
  const auto close = content.rfind(')');
  return close == std::string::npos || (close + 2 < content.size() && content[close + 2] == 'Z');
}

// Polls because waitpid works only on our own children, and this is used for a child's children,
// whose end has to be read from /proc.
bool becomes_gone(pid_t pid, Clock::duration within = 20s) {
  const auto until = in(within);
  while (Clock::now() < until) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// ECHILD means the pid is no longer our child. A running child would give 0 and an unreaped one
// its pid. errno is cleared first so that an old value cannot satisfy the check.
void expect_reaped(pid_t pid) {
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessSpawnTest, RefusesBadInvocationsWithClearErrors) {
  try {
    spawn(opts({"kavri-no-such-program-xyz", "arg"}));
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.filename(), "kavri-no-such-program-xyz");
  }
  try {
    spawn(opts({"/nonexistent/dir/tool"}));
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.filename(), "/nonexistent/dir/tool");
  }
  EXPECT_THROW(spawn(opts({})), ValueError);

  // The program itself can be found here, so the error has to name the directory; filename tells
  // the two causes apart.
  SpawnOptions bad_cwd = opts({"true"});
  bad_cwd.cwd = "/nonexistent/cwd";
  try {
    spawn(bad_cwd);
    FAIL() << "expected FileNotFoundError";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(e.filename(), "/nonexistent/cwd");
  }
  // A PATH from env is the one searched.
  SpawnOptions no_path = opts({"sleep", "0"});
  no_path.env = std::vector<std::string>{"PATH=/nonexistent"};
  EXPECT_THROW(spawn(no_path), FileNotFoundError);
}

TEST(ProcessRunTest, CapturesOutputsAndKeepsExitCodeApartFromSignal) {
  RunResult r = run(opts(sh("printf 'to out'; printf 'to err' >&2; exit 3")));
  EXPECT_EQ(r.stdout_data, "to out");
  EXPECT_EQ(r.stderr_data, "to err");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.term_signal, std::nullopt);
  EXPECT_FALSE(r.timed_out || r.stdout_truncated || r.stderr_truncated);

  // "$$" is the shell's own pid, so the shell dies by the signal. The exit code then stays empty
  // instead of turning into a number built from the signal.
  RunResult k = run(opts(sh("kill -USR1 $$")));
  EXPECT_EQ(k.exit_code, std::nullopt);
  EXPECT_EQ(k.term_signal, SIGUSR1);
}

TEST(ProcessRunTest, EnvCwdAndStdioChoices) {
  SpawnOptions o = opts(sh("pwd; echo \"$KAVRI_T\"; echo \"${HOME:-unset}\""));
  o.cwd = "/";
  // The later of two equal names wins, giving "two". HOME is unset because env replaces the whole
  // environment and adds nothing from ours.
  o.env = std::vector<std::string>{"KAVRI_T=one", "KAVRI_T=two"};
  EXPECT_EQ(run(o).stdout_data, "/\ntwo\nunset\n");

  SpawnOptions quiet = opts(sh("cat; echo gone >&2"));
  // cat meets end of file at once on /dev/null, so the script goes on and exits 0.
  quiet.stdin_mode = Stdio::devnull();
  quiet.stderr_mode = Stdio::devnull();
  RunResult q = run(quiet, ro([](RunOptions& o) { o.capture_stderr = false; }));
  EXPECT_EQ(q.stdout_data, "");
  EXPECT_EQ(q.stderr_data, "");
  EXPECT_EQ(q.exit_code, 0);

  // mkstemp writes the real name over the X characters, so this must be a writable array, and it
  // holds the path used below.
  char tmpl[] = "/tmp/kavri-proc-out-XXXXXX";
  fsio::UniqueFd file(::mkstemp(tmpl));
  ASSERT_TRUE(file);
  SpawnOptions to_file = opts(sh("echo into file"));
  to_file.stdout_mode = Stdio::from_fd(file.get());
  EXPECT_EQ(run(to_file, ro([](RunOptions& o) { o.capture_stdout = false; })).exit_code, 0);
  EXPECT_EQ(fsio::read_file(tmpl), "into file\n");
  ::unlink(tmpl);
}

TEST(ProcessRunTest, LargeInputAndOutputsFlowWithoutDeadlock) {
  std::string input(3 * 1024 * 1024, '\0');
  // Since 7 is odd, the values run through all 256 bytes, zero and newline included, and a lost or
  // moved byte shows up. At 3 MiB neither direction fits in a pipe, so run has to write and read
  // in turn: sending everything first would stall once cat's output filled up.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7 + 3);
  RunResult echoed = run(opts({"cat"}), ro([&](RunOptions& o) {
    o.input = input;
    o.deadline = in(120s);
  }));
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_EQ(echoed.stdout_data.size(), input.size());
  // EXPECT_TRUE avoids printing megabytes of bytes on failure.
  EXPECT_TRUE(echoed.stdout_data == input);

  // Standard error is filled between two parts of standard output. Reading one stream to its end
  // first would block the child on the other. The parts add up to 2000000 + 500000 = 2500000
  // bytes.
  RunResult both = run(opts(sh("head -c 2000000 /dev/zero; head -c 1500000 /dev/zero >&2; "
                               "head -c 500000 /dev/zero")),
                       ro([](RunOptions& o) { o.deadline = in(120s); }));
  EXPECT_EQ(both.stdout_data.size(), 2500000u);
  EXPECT_EQ(both.stderr_data.size(), 1500000u);
  EXPECT_EQ(both.exit_code, 0);
}

TEST(ProcessRunTest, ChildThatStopsReadingInputDoesNotKillUs) {
  // head leaves after three bytes with most of the 8 MiB unsent. Writing to a pipe with no reader
  // raises SIGPIPE, which by default ends the writing process, so run has to take this as the end
  // of input and still report the child's own result.
  RunResult r = run(opts({"head", "-c", "3"}), ro([](RunOptions& o) {
                   o.input = std::string(8 * 1024 * 1024, 'z');
                   o.deadline = in(120s);
                 }));
  EXPECT_EQ(r.stdout_data, "zzz");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(ProcessRunTest, ByteCapsDrainOrStop) {
  // Draining: the child runs to its end, the extra bytes are dropped.
  RunResult drained = run(opts(sh("head -c 1000000 /dev/zero; echo e >&2")),
                          ro([](RunOptions& o) {
                            // Limits standard output alone. The "e" written afterwards and exit
                            // code 0 show that the child got past its million bytes.
                            o.max_stdout_bytes = 1000;
                            o.deadline = in(120s);
                          }));
  EXPECT_EQ(drained.stdout_data, std::string(1000, '\0'));
  EXPECT_TRUE(drained.stdout_truncated);
  EXPECT_EQ(drained.stderr_data, "e\n");
  EXPECT_FALSE(drained.stderr_truncated);
  EXPECT_EQ(drained.exit_code, 0);

  // Stopping: `yes` never ends by itself.
  const auto start = Clock::now();
  RunResult stopped = run(opts({"yes"}), ro([](RunOptions& o) {
                            o.max_stdout_bytes = 10000;
                            o.stop_at_cap = true;
                            o.deadline = in(120s);
                          }));
  // Far below the 120 second deadline, so together with timed_out being false it shows that the
  // cap ended the run.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_TRUE(stopped.stdout_truncated);
  ASSERT_EQ(stopped.stdout_data.size(), 10000u);
  EXPECT_EQ(stopped.stdout_data.substr(0, 6), "y\ny\ny\n");
  EXPECT_EQ(stopped.term_signal, SIGTERM);

  // A cap exactly at the output's size is not a truncation.
  RunResult exact = run(opts(sh("printf abc")), ro([](RunOptions& o) { o.max_stdout_bytes = 3; }));
  EXPECT_EQ(exact.stdout_data, "abc");
  EXPECT_FALSE(exact.stdout_truncated);
}

TEST(ProcessRunTest, DeadlineStopsTheGroupAndKeepsEarlierOutput) {
  const auto start = Clock::now();
  // The background sleep inherits the output pipe. Stopping only the shell would leave that pipe
  // open for up to 30 seconds, which the 20 second limit below would catch.
  RunResult r = run(opts(sh("echo started; sleep 30 & wait")), ro([](RunOptions& o) { o.deadline = in(500ms); }));
  const auto took = Clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.stdout_data, "started\n");
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 20s);

  // The deadline also holds when nothing is captured.
  RunResult quiet = run(opts({"sleep", "30"}), ro([](RunOptions& o) {
                          o.capture_stdout = o.capture_stderr = false;
                          o.deadline = in(300ms);
                        }));
  EXPECT_TRUE(quiet.timed_out);
  EXPECT_EQ(quiet.term_signal, SIGTERM);
}

TEST(ProcessChildTest, PollWaitAndReapLeaveNoZombie) {
  SpawnOptions o = opts({"sleep", "30"});
  Child c = spawn(o);
  const pid_t pid = c.pid();
  // The child leads a group numbered like its own pid, so the group can be signalled without
  // reaching the test process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(c.poll_exit(), std::nullopt);
  // A wait that runs out returns nothing and leaves the child running, so it can still be
  // terminated.
  EXPECT_EQ(c.wait(in(100ms)), std::nullopt);
  ExitStatus s = c.terminate_group(10.0);
  EXPECT_EQ(s.term_signal, SIGTERM);
  expect_reaped(pid);
  // Again is harmless and signals nothing.
  EXPECT_EQ(c.terminate_group().term_signal, SIGTERM);

  Child quick = spawn(opts(sh("exit 7")));
  auto st = quick.wait(in(60s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 7);
  // The status remains available after the first wait: poll_exit and reap both give 7 again. reap
  // has to come before expect_reaped, because wait only observes the exit.
  EXPECT_EQ(quick.poll_exit()->exit_code, 7);
  EXPECT_EQ(quick.reap().exit_code, 7);
  expect_reaped(quick.pid());
}

TEST(ProcessChildTest, IgnoredSigtermIsFollowedBySigkillAfterGrace) {
  SpawnOptions o = opts(sh("trap '' TERM; echo ready; sleep 30"));
  o.stdout_mode = Stdio::pipe();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd());
  std::string_view line;
  // "ready" is printed after the trap is set. Without this read SIGTERM could arrive too early and
  // end the shell, and the test would see the wrong signal.
  ASSERT_EQ(lines.next_line(line, in(60s)), LineReader::Result::line);
  EXPECT_EQ(line, "ready");
  const auto start = Clock::now();
  ExitStatus s = c.terminate_group(0.5);
  const auto took = Clock::now() - start;
  EXPECT_EQ(s.term_signal, SIGKILL);
  // The lower bound shows that the 0.5 second grace was really given before SIGKILL.
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 20s);
  expect_reaped(c.pid());
}

TEST(ProcessChildTest, StoppingReachesTheChildsOwnChildren) {
  // "$!" is the pid of the background sleep, printed so that the test can follow a process it did
  // not start itself.
  SpawnOptions o = opts(sh("sleep 30 & echo $!; wait"));
  o.stdout_mode = Stdio::pipe();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd());
  std::string_view line;
  ASSERT_EQ(lines.next_line(line, in(60s)), LineReader::Result::line);
  const pid_t grandchild = std::stoi(std::string(line));
  // A shell running a script has no job control, so its background job stays in the shell's group
  // and is reached by the group signal.
  EXPECT_EQ(::getpgid(grandchild), c.pid());
  c.terminate_group(10.0);
  EXPECT_TRUE(becomes_gone(grandchild));
}

TEST(ProcessChildTest, StragglersAreStoppedAfterTheLeaderExited) {
  // The leader exits at once; its background child keeps the group alive. The
  // leader is observed but not reaped, so its group can still be signalled safely.
  SpawnOptions o = opts(sh("sleep 30 & echo $!"));
  o.stdout_mode = Stdio::pipe();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd());
  std::string_view line;
  ASSERT_EQ(lines.next_line(line, in(60s)), LineReader::Result::line);
  const pid_t straggler = std::stoi(std::string(line));
  auto st = c.wait(in(60s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->exit_code, 0);
  // Proves that the straggler outlived its leader, so its later end is due to terminate_group.
  EXPECT_FALSE(process_gone(straggler));
  // The result is the leader's own status, still 0, although the signal went out after it had
  // exited.
  EXPECT_EQ(c.terminate_group(10.0).exit_code, 0);
  EXPECT_TRUE(becomes_gone(straggler));
  expect_reaped(c.pid());
}

TEST(ProcessChildTest, DestructorStopsAndReapsARunningChild) {
  pid_t pid = -1;
  const auto start = Clock::now();
  {
    Child c = spawn(opts({"sleep", "30"}));
    pid = c.pid();
    // Locals are destroyed in reverse order, so moved stops and reaps the child first and c is
    // destroyed after it.
    Child moved = std::move(c);  // the moved-from object must not touch the child
  }
  EXPECT_LT(Clock::now() - start, 20s);
  expect_reaped(pid);
}

TEST(ProcessChildTest, GroupAndSessionChoices) {
  SpawnOptions same = opts({"sleep", "30"});
  same.new_process_group = false;
  Child a = spawn(same);
  EXPECT_EQ(::getpgid(a.pid()), ::getpgrp());
  EXPECT_FALSE(a.owns_group());
  // Signals only the child itself: we are still here to check.
  EXPECT_EQ(a.terminate_group(10.0).term_signal, SIGTERM);

  SpawnOptions session = opts({"sleep", "30"});
  // A new session also makes a new group, and both take the child's pid as their number.
  session.new_session = true;
  Child b = spawn(session);
  EXPECT_EQ(::getsid(b.pid()), b.pid());
  EXPECT_EQ(::getpgid(b.pid()), b.pid());
  EXPECT_EQ(b.terminate_group(10.0).term_signal, SIGTERM);
}

TEST(ProcessChildTest, OurDescriptorsDoNotLeakIntoChildren) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // Descriptors 0 to 2 exist in the child anyway, so a lower number would prove nothing.
  ASSERT_GE(leaky, 3);
  // Without a leak the output is just the count, which is what lets stoi parse it below.
  RunResult r = run(opts(sh("test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked; "
                            "ls /proc/self/fd | wc -l")));
  ::close(leaky);
  EXPECT_EQ(r.stdout_data.find("leaked"), std::string::npos);
  // 0, 1, 2 and the directory ls reads.
  EXPECT_LE(std::stoi(r.stdout_data), 4);
}

TEST(ProcessLineReaderTest, SplitsLinesAcrossReadsAndDeliversTheLastUnterminatedLine) {
  // Sends "a", an empty line, "b" joined to a million 'x', and "end" without a newline. The long
  // line exceeds what a pipe holds by default, so it has to be put together from several reads.
  SpawnOptions o = opts(sh("printf 'a\\n\\nb'; head -c 1000000 /dev/zero | tr '\\000' x; printf '\\nend'"));
  o.stdout_mode = Stdio::pipe();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd(), UNLIMITED, 4096);
  std::vector<std::string> got;
  std::string_view line;
  LineReader::Result res;
  while ((res = lines.next_line(line, in(60s))) == LineReader::Result::line) got.emplace_back(line);
  EXPECT_EQ(res, LineReader::Result::eof);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(got[1], "");
  EXPECT_EQ(got[2], "b" + std::string(1000000, 'x'));
  EXPECT_EQ(got[3], "end");
  // Newlines count too: 4 bytes for "a\n\nb", the million, and 4 for "\nend".
  EXPECT_EQ(lines.bytes_read(), 4 + 1000000u + 4);
  // End of file is repeatable, so asking again gives the same answer.
  EXPECT_EQ(lines.next_line(line), LineReader::Result::eof);
  EXPECT_EQ(c.wait(in(60s))->exit_code, 0);
}

TEST(ProcessLineReaderTest, TimesOutAndResumes) {
  SpawnOptions o = opts(sh("echo first; sleep 30"));
  o.stdout_mode = Stdio::pipe();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd());
  std::string_view line;
  ASSERT_EQ(lines.next_line(line, in(60s)), LineReader::Result::line);
  EXPECT_EQ(line, "first");
  // A timeout is not final: the same reader is used again below.
  EXPECT_EQ(lines.next_line(line, in(200ms)), LineReader::Result::timeout);
  // Ending the child closes the write end, while our read end stays usable, so the reader reports
  // end of file, not an error.
  c.terminate_group(10.0);
  EXPECT_EQ(lines.next_line(line, in(60s)), LineReader::Result::eof);
}

TEST(ProcessLineReaderTest, CapDeliversWholeLinesThenReportsTruncation) {
  SpawnOptions o = opts({"yes", "abc"});
  o.stdout_mode = Stdio::pipe();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd(), 10);  // "abc\nabc\nab": two whole lines fit
  std::string_view line;
  ASSERT_EQ(lines.next_line(line, in(60s)), LineReader::Result::line);
  EXPECT_EQ(line, "abc");
  ASSERT_EQ(lines.next_line(line, in(60s)), LineReader::Result::line);
  EXPECT_EQ(line, "abc");
  // The leftover "ab" is not handed out as a line. Truncation is reported once; the next call goes
  // on draining and times out.
  EXPECT_EQ(lines.next_line(line, in(60s)), LineReader::Result::truncated);
  EXPECT_TRUE(lines.truncated());
  // Keeps draining (the child is never blocked) until told to stop.
  EXPECT_EQ(lines.next_line(line, in(200ms)), LineReader::Result::timeout);
  // Drained bytes are counted as well, so the total passes the cap of 10.
  EXPECT_GT(lines.bytes_read(), 10u);
  c.terminate_group(10.0);
  EXPECT_EQ(lines.next_line(line, in(60s)), LineReader::Result::eof);
}

TEST(ProcessLineReaderTest, ConsumesRipgrepJsonWhileItRuns) {
  char tmpl[] = "/tmp/kavri-proc-rg-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  for (int i = 0; i < 50; ++i) {
    // One needle line in each of the 50 files gives exactly 50 matches.
    fsio::atomic_write(dir / ("f" + std::to_string(i) + ".txt"), "alpha\nneedle " + std::to_string(i) + "\n");
  }
  // --no-config keeps a user's own ripgrep settings from changing the output.
  SpawnOptions o = opts({"rg", "--json", "--no-config", "needle", dir.string()});
  o.stdout_mode = Stdio::pipe();
  o.stdin_mode = Stdio::devnull();
  Child c = spawn(o);
  LineReader lines(c.stdout_fd());
  std::string_view line;
  int matches = 0;
  int others = 0;
  while (lines.next_line(line, in(60s)) == LineReader::Result::line) {
    ASSERT_EQ(line.front(), '{');
    ASSERT_EQ(line.back(), '}');
    if (line.find("\"type\":\"match\"") != std::string_view::npos) {
      ++matches;
    } else {
      // ripgrep also writes begin, end and summary messages, so lines that are not matches are
      // expected.
      ++others;
    }
  }
  EXPECT_EQ(matches, 50);
  EXPECT_GT(others, 0);
  EXPECT_EQ(c.wait(in(60s))->exit_code, 0);
  fs::remove_all(dir);
}

TEST(ProcessKillGroupTest, RefusesDangerousTargetsAndReportsMissingGroups) {
  // The system's kill takes a group as a negated number: 1 would become -1, meaning every process
  // we may signal, 0 means our own group, and a negative number would turn into a single pid.
  for (pid_t bad : {-5, -1, 0, 1}) EXPECT_THROW(kill_group(bad, 0), ValueError) << bad;
  Child c = spawn(opts({"sleep", "30"}));
  // Signal 0 delivers nothing and only asks whether the group exists.
  EXPECT_TRUE(kill_group(c.pid(), 0));
  EXPECT_TRUE(kill_group(c.pid(), SIGKILL));
  auto st = c.wait(in(60s));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->term_signal, SIGKILL);
  // Until it is reaped, the dead leader still holds its pid and group, so the group can be
  // reported missing only after this call.
  c.reap();
  EXPECT_FALSE(kill_group(c.pid(), 0));
}

}  // namespace
}  // namespace kavri::rt::process
