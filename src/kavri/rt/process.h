// Child processes: spawned without a shell, read with byte caps, stopped as a group.
//
// Everything kavri runs (ripgrep, git, hooks, helper tools) goes through spawn or
// run. A child gets its own process group (or a new session when asked), so that
// stopping it reaches whatever it started: SIGTERM to the group, a grace period,
// SIGKILL, then the child is reaped. The child is observed without being reaped
// until it is stopped or the Child object ends: its pid (and so its group id) stays
// reserved meanwhile, so a signal can never reach an unrelated process that reused
// the pid. Once reaped, a child is never signalled again.
//
// Every child is kept in the interrupt registry (rt/interrupt) from its start until
// it is reaped, and every wait here ends with KeyboardInterrupt when an interrupt
// arrives (run() stops the child's group first); stopping and reaping a child are
// clean-up and run to their end whatever comes.
//
// Descriptors are close-on-exec everywhere, and the child closes every descriptor
// above 2 before exec, so nothing of ours leaks into it. Signal handlers and the
// signal mask are reset to defaults in the child (SIGPIPE in particular).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/fsio.h"

namespace kavri::rt::process {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

inline constexpr double DEFAULT_GRACE_SECONDS = 5.0;
inline constexpr std::size_t UNLIMITED = std::numeric_limits<std::size_t>::max();

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind { inherit, pipe, devnull, fd };
  Kind kind = Kind::inherit;
  int fd = -1;  // for Kind::fd: a descriptor of ours, duplicated into the child

  static Stdio inherit() { return {}; }
  static Stdio pipe() { return {Kind::pipe, -1}; }
  static Stdio devnull() { return {Kind::devnull, -1}; }
  static Stdio from_fd(int fd) { return {Kind::fd, fd}; }
};

struct SpawnOptions {
  // argv[0] is the program: a path when it holds a '/', else looked up on PATH
  // (the PATH of env when env is given, like a shell would run it).
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // The complete environment as "K=V" entries; absent inherits ours.
  std::optional<std::vector<std::string>> env;
  Stdio stdin_mode;
  Stdio stdout_mode;
  Stdio stderr_mode;
  bool new_process_group = true;
  // A new session also makes a new process group (the session's).
  bool new_session = false;
};

// How a child ended: exactly one of the two is set, except when someone else reaped
// the child first and its status is unknown (both empty).
struct ExitStatus {
  std::optional<int> exit_code;
  std::optional<int> term_signal;
  bool success() const noexcept { return exit_code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A still-running child is stopped (terminate_group with the default grace) and
  // reaped; an exited one is just reaped.
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  // True when signals go to the child's whole process group.
  bool owns_group() const noexcept { return owns_group_; }

  // Our ends of the pipes asked for (-1 when that stream is not a pipe). They stay
  // owned by the Child; close_stdin() signals end of input.
  int stdin_fd() const noexcept { return stdin_.get(); }
  int stdout_fd() const noexcept { return stdout_.get(); }
  int stderr_fd() const noexcept { return stderr_.get(); }
  void close_stdin() noexcept { stdin_.reset(); }
  void close_stdout() noexcept { stdout_.reset(); }
  void close_stderr() noexcept { stderr_.reset(); }

  // The exit status when the child has exited, without blocking.
  std::optional<ExitStatus> poll_exit();
  // Waits for the child to exit until deadline (none: no limit); empty on timeout.
  // An interrupt raises KeyboardInterrupt (the child is left as it is).
  std::optional<ExitStatus> wait(Deadline deadline = std::nullopt);
  // SIGTERM to the group (to the child alone when it has no group of its own), up
  // to grace_seconds for it to exit, SIGKILL, reap. Safe when it already exited:
  // stragglers left in its group are still stopped, and a reaped child is left alone.
  ExitStatus terminate_group(double grace_seconds = DEFAULT_GRACE_SECONDS);
  // Waits for exit (no limit; an interrupt raises KeyboardInterrupt) and reaps,
  // without signalling.
  ExitStatus reap();

 private:
  friend Child spawn(const SpawnOptions& options);
  void signal_child(int sig) noexcept;
  void destroy() noexcept;

  pid_t pid_ = -1;
  int registry_slot_ = -1;
  bool owns_group_ = false;
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
  fsio::UniqueFd pidfd_;
  fsio::UniqueFd stdin_;
  fsio::UniqueFd stdout_;
  fsio::UniqueFd stderr_;
};

// Starts a child. An empty argv raises ValueError; a program that cannot be found
// raises FileNotFoundError naming it; a missing cwd raises FileNotFoundError naming
// the directory; other failures raise the matching OSError.
Child spawn(const SpawnOptions& options);

struct RunOptions {
  // Bytes fed to the child's stdin, which is then closed (stdin becomes a pipe).
  // Absent: stdin is as the SpawnOptions say.
  std::optional<std::string> input;
  // Capture the stream into the result (it becomes a pipe); when false the stream
  // is as the SpawnOptions say.
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Past a cap, bytes are read and dropped (so the child never blocks on a full
  // pipe) and the truncated flag is set. With stop_at_cap the child's group is
  // stopped as soon as either cap is passed instead.
  std::size_t max_stdout_bytes = UNLIMITED;
  std::size_t max_stderr_bytes = UNLIMITED;
  bool stop_at_cap = false;
  // When it passes, the child's group is stopped and timed_out is set; what was
  // read until then is kept.
  Deadline deadline;
  double grace_seconds = DEFAULT_GRACE_SECONDS;
};

struct RunResult {
  std::optional<int> exit_code;
  std::optional<int> term_signal;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  bool timed_out = false;
};

// Spawns, feeds input, reads stdout and stderr concurrently (poll, no deadlock on
// large outputs in either direction) until both end, then reaps. Without a deadline
// this waits for as long as anything holds the child's output pipes open. An
// interrupt stops the child's group (with grace_seconds) and raises KeyboardInterrupt.
RunResult run(const SpawnOptions& spawn_options, const RunOptions& run_options = {});

// Splits a stream (typically a child's stdout) into lines as they arrive, with one
// large read buffer. It does not own the descriptor.
class LineReader {
 public:
  enum class Result {
    line,       // a line is ready (without its '\n')
    eof,        // the stream ended; every line was delivered
    timeout,    // the deadline passed; calling again resumes where it stopped
    truncated,  // max_bytes was passed: the complete lines within it were delivered
  };

  // max_bytes caps the bytes accepted from the stream. After `truncated` is
  // returned, further calls read and drop the rest until eof (or a timeout), so
  // the caller either stops the child or keeps calling to drain it.
  explicit LineReader(int fd, std::size_t max_bytes = UNLIMITED,
                      std::size_t buffer_size = 256 * 1024);

  // On `line`, line views the line until the next call. A last line without a
  // '\n' is delivered at the end of the stream. An interrupt raises
  // KeyboardInterrupt; calling again afterwards resumes.
  Result next_line(std::string_view& line, Deadline deadline = std::nullopt);

  bool truncated() const noexcept { return truncated_; }
  // Bytes read from the stream, dropped ones included.
  std::size_t bytes_read() const noexcept { return total_read_; }

 private:
  // Reads once into the buffer; false on end of stream or timeout (see eof_).
  bool fill(Deadline deadline, bool& timed_out);

  int fd_;
  std::size_t max_bytes_;
  std::size_t chunk_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet delivered
  std::size_t scan_ = 0;   // [start_, scan_) holds no '\n'
  std::size_t end_ = 0;    // end of the bytes read and kept
  std::size_t accepted_ = 0;
  std::size_t total_read_ = 0;
  bool eof_ = false;
  bool truncated_ = false;
  bool truncation_reported_ = false;
};

// killpg(pid, sig) for a child's group. Refuses pid <= 1 (ValueError), which would
// mean our own group, every process or init. False when no such group exists.
bool kill_group(pid_t pid, int sig);

}  // namespace kavri::rt::process
