#include "kavri/rt/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"

extern char** environ;

namespace kavri::rt::process {
namespace fs = std::filesystem;
using fsio::UniqueFd;

namespace {

constexpr std::size_t RUN_READ_CHUNK = 64 * 1024;

bool passed(Deadline deadline) { return deadline && Clock::now() >= *deadline; }

ExitStatus from_siginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exit_code = info.si_status;
  } else {
    s.term_signal = info.si_status;
  }
  return s;
}

ExitStatus from_wait_status(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) s.exit_code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.term_signal = WTERMSIG(st);
  return s;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view key) {
  std::optional<std::string> found;
  for (const auto& entry : env) {
    if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
        entry[key.size()] == '=') {
      found = entry.substr(key.size() + 1);  // the last one wins, as in a shell
    }
  }
  return found;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The file to exec for argv[0]: itself when it names a path, else the first
// executable match on PATH.
std::string find_program(const std::string& name, const std::optional<std::vector<std::string>>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::optional<std::string> path_var;
  if (env) {
    path_var = env_lookup(*env, "PATH");
  } else if (const char* p = std::getenv("PATH")) {
    path_var = p;
  }
  const std::string search = path_var.value_or("/bin:/usr/bin");
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search.find(':', begin);
    std::string dir = search.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  raise_os_error(ENOENT, name);
}

void check(int err) {
  if (err != 0) raise_os_error(err);
}

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    check(posix_spawn_file_actions_init(&actions));
    const int err = posix_spawnattr_init(&attr);
    if (err != 0) {
      posix_spawn_file_actions_destroy(&actions);
      check(err);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Our end and the child's end of one standard stream.
struct StreamEnds {
  UniqueFd ours;
  UniqueFd childs;
};

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) raise_errno();
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which would end the whole
// program by default. Blocking it in this thread turns it into EPIPE; the pending
// signal is then taken back so it never fires later.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  void consume() {
    if (was_pending_) return;
    const timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

}  // namespace

Child spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw ValueError("spawn: argv is empty");
  const std::string program = find_program(options.argv[0], options.env);
  if (options.cwd) {
    struct stat st {};
    if (::stat(options.cwd->c_str(), &st) != 0) raise_errno(options.cwd->string());
    if (!S_ISDIR(st.st_mode)) raise_os_error(ENOTDIR, options.cwd->string());
  }

  SpawnSetup setup;
  StreamEnds ends[3];
  const Stdio* modes[3] = {&options.stdin_mode, &options.stdout_mode, &options.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    const Stdio& m = *modes[target];
    switch (m.kind) {
      case Stdio::Kind::inherit:
        break;
      case Stdio::Kind::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno();
        // fds[0] reads, fds[1] writes: the child reads its stdin, writes the others.
        ends[target].ours.reset(target == 0 ? fds[1] : fds[0]);
        ends[target].childs.reset(target == 0 ? fds[0] : fds[1]);
        check(posix_spawn_file_actions_adddup2(&setup.actions, ends[target].childs.get(), target));
        break;
      }
      case Stdio::Kind::devnull:
        check(posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                               target == 0 ? O_RDONLY : O_WRONLY, 0));
        break;
      case Stdio::Kind::fd:
        if (m.fd < 0) throw ValueError("spawn: Stdio::from_fd needs a valid descriptor");
        check(posix_spawn_file_actions_adddup2(&setup.actions, m.fd, target));
        break;
    }
  }
  if (options.cwd) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd->c_str()));
  }
  // Descriptors someone opened without O_CLOEXEC must not leak into the child.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // setsid already makes the child a group leader; setpgid after it would fail.
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check(posix_spawnattr_setpgroup(&setup.attr, 0));
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(posix_spawnattr_setsigmask(&setup.attr, &none));
  check(posix_spawnattr_setsigdefault(&setup.attr, &all));
  check(posix_spawnattr_setflags(&setup.attr, flags));

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envp_ptr = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envp_ptr = envp.data();
  }

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp_ptr);
  if (err != 0) raise_os_error(err, options.argv[0]);

  Child child;
  child.pid_ = pid;
  child.owns_group_ = options.new_session || options.new_process_group;
  child.registry_slot_ = interrupt::register_child(pid, child.owns_group_);
  // Without a pidfd (old kernels) timed waits fall back to polling.
  // glibc 2.36 declares pidfd_open without C linkage, so go through syscall(2).
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child.pidfd_.reset(pidfd);
  child.stdin_ = std::move(ends[0].ours);
  child.stdout_ = std::move(ends[1].ours);
  child.stderr_ = std::move(ends[2].ours);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      registry_slot_(std::exchange(other.registry_slot_, -1)),
      owns_group_(other.owns_group_),
      reaped_(other.reaped_),
      status_(std::move(other.status_)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    destroy();
    pid_ = std::exchange(other.pid_, -1);
    registry_slot_ = std::exchange(other.registry_slot_, -1);
    owns_group_ = other.owns_group_;
    reaped_ = other.reaped_;
    status_ = std::move(other.status_);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { destroy(); }

void Child::destroy() noexcept {
  // Closing our ends first lets a child that waits for end of input finish by itself.
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  if (pid_ > 0 && !reaped_) {
    // Clean-up: it runs to its end also after an interrupt.
    const interrupt::Shield shield;
    try {
      if (poll_exit()) {
        reap();
      } else {
        terminate_group();
      }
    } catch (...) {
      // A destructor cannot report; the child was stopped as far as possible.
    }
  }
  pidfd_.reset();
  interrupt::unregister_child(std::exchange(registry_slot_, -1));
  pid_ = -1;
}

std::optional<ExitStatus> Child::poll_exit() {
  if (pid_ <= 0) throw ValueError("poll_exit: no child");
  if (status_) return status_;
  siginfo_t info{};
  // WNOWAIT: observe the exit but keep the zombie, so the pid and the group id
  // stay reserved until reap() and stopping stragglers stays safe.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    if (errno == ECHILD) {
      // Reaped behind our back: the pid is no longer ours to signal.
      reaped_ = true;
      interrupt::unregister_child(std::exchange(registry_slot_, -1));
      status_ = ExitStatus{};
      return status_;
    }
    raise_errno();
  }
  if (info.si_pid == 0) return std::nullopt;
  status_ = from_siginfo(info);
  return status_;
}

std::optional<ExitStatus> Child::wait(Deadline deadline) {
  if (auto s = poll_exit()) return s;
  // The pidfd becomes readable when the child exits; the interrupt's wake
  // descriptor is watched alongside it.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = poll_exit()) return s;
    if (passed(deadline)) return std::nullopt;
    if (pidfd_) {
      interrupt::wait_fd(pidfd_.get(), POLLIN, deadline);
    } else {
      auto until = Clock::now() + pause;
      if (deadline) until = std::min(until, *deadline);
      interrupt::sleep_until(until);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

void Child::signal_child(int sig) noexcept {
  if (pid_ <= 1 || reaped_) return;
  if (owns_group_) {
    ::killpg(pid_, sig);
  } else {
    ::kill(pid_, sig);
  }
}

ExitStatus Child::terminate_group(double grace_seconds) {
  if (pid_ <= 0) throw ValueError("terminate_group: no child");
  // Stopping is clean-up: an interrupt must not cut the grace short or skip the reap.
  const interrupt::Shield shield;
  if (reaped_) return status_.value_or(ExitStatus{});
  const bool exited = poll_exit().has_value();
  if (reaped_) return status_.value_or(ExitStatus{});
  if (!exited || owns_group_) {
    signal_child(SIGTERM);
    // A stopped process would hold SIGTERM until continued.
    signal_child(SIGCONT);
  }
  if (!exited) {
    const auto grace = std::chrono::duration<double>(std::max(0.0, grace_seconds));
    wait(Clock::now() + std::chrono::duration_cast<Clock::duration>(grace));
  }
  if (owns_group_ || !status_) signal_child(SIGKILL);
  return reap();
}

ExitStatus Child::reap() {
  if (pid_ <= 0) throw ValueError("reap: no child");
  if (reaped_) return status_.value_or(ExitStatus{});
  wait();
  // Still a zombie here, so the pid cannot have been reused while registered.
  interrupt::unregister_child(std::exchange(registry_slot_, -1));
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) {
      reaped_ = true;
      if (!status_) status_ = ExitStatus{};
      pidfd_.reset();
      return *status_;
    }
    raise_errno();
  }
  reaped_ = true;
  status_ = from_wait_status(st);
  pidfd_.reset();
  return *status_;
}

RunResult run(const SpawnOptions& spawn_options, const RunOptions& run_options) {
  SpawnOptions so = spawn_options;
  if (run_options.input) so.stdin_mode = Stdio::pipe();
  if (run_options.capture_stdout) so.stdout_mode = Stdio::pipe();
  if (run_options.capture_stderr) so.stderr_mode = Stdio::pipe();

  SigpipeBlock sigpipe;
  Child child = spawn(so);
  RunResult result;

  std::string_view pending = run_options.input ? std::string_view(*run_options.input) : std::string_view();
  if (child.stdin_fd() >= 0) {
    if (pending.empty()) {
      child.close_stdin();
    } else {
      set_nonblocking(child.stdin_fd());
    }
  }

  struct Sink {
    int fd;
    std::string* data;
    bool* truncated;
    std::size_t cap;
  };
  Sink sinks[2] = {
      {child.stdout_fd(), &result.stdout_data, &result.stdout_truncated, run_options.max_stdout_bytes},
      {child.stderr_fd(), &result.stderr_data, &result.stderr_truncated, run_options.max_stderr_bytes},
  };
  for (auto& s : sinks) {
    if (s.fd >= 0) set_nonblocking(s.fd);
  }
  std::string buf(RUN_READ_CHUNK, '\0');

  // Reads what is available; false once the stream ended or failed.
  auto read_some = [&](Sink& s) {
    for (;;) {
      const ssize_t n = ::read(s.fd, buf.data(), buf.size());
      if (n > 0) {
        const std::size_t room = s.cap - std::min(s.cap, s.data->size());
        const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        s.data->append(buf.data(), keep);
        if (keep < static_cast<std::size_t>(n)) *s.truncated = true;
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  };
  auto close_sink = [&](Sink& s, int which) {
    s.fd = -1;
    if (which == 0) {
      child.close_stdout();
    } else {
      child.close_stderr();
    }
  };

  bool stop = false;
  ExitStatus status;
  try {
    for (;;) {
      pollfd fds[3];
      int kinds[3];
      nfds_t n = 0;
      if (child.stdin_fd() >= 0) {
        fds[n] = {child.stdin_fd(), POLLOUT, 0};
        kinds[n++] = -1;
      }
      for (int i = 0; i < 2; ++i) {
        if (sinks[i].fd >= 0) {
          fds[n] = {sinks[i].fd, POLLIN, 0};
          kinds[n++] = i;
        }
      }
      if (n == 0) break;
      if (passed(run_options.deadline)) {
        result.timed_out = true;
        break;
      }
      interrupt::poll_fds(fds, n, run_options.deadline);
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (kinds[i] < 0) {
          const ssize_t w = ::write(child.stdin_fd(), pending.data(), pending.size());
          if (w > 0) {
            pending.remove_prefix(static_cast<std::size_t>(w));
          } else if (w < 0 && errno == EPIPE) {
            sigpipe.consume();
            pending = {};  // the child stopped reading: the rest cannot be delivered
          } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
            pending = {};
          }
          if (pending.empty()) child.close_stdin();
        } else {
          Sink& s = sinks[kinds[i]];
          if (!read_some(s)) close_sink(s, kinds[i]);
        }
      }
      if (run_options.stop_at_cap && (result.stdout_truncated || result.stderr_truncated)) break;
    }

    const bool over_cap = result.stdout_truncated || result.stderr_truncated;
    stop = result.timed_out || (run_options.stop_at_cap && over_cap);
    if (!stop) {
      if (child.wait(run_options.deadline)) {
        status = child.reap();
      } else {
        result.timed_out = stop = true;
      }
    }
  } catch (const KeyboardInterrupt&) {
    child.terminate_group(run_options.grace_seconds);
    throw;
  }
  if (stop) {
    status = child.terminate_group(run_options.grace_seconds);
    // Keep what the child wrote before it was stopped.
    for (auto& s : sinks) {
      while (s.fd >= 0) {
        const std::size_t before = s.data->size();
        if (!read_some(s) || s.data->size() == before) break;
      }
    }
  }
  result.exit_code = status.exit_code;
  result.term_signal = status.term_signal;
  return result;
}

LineReader::LineReader(int fd, std::size_t max_bytes, std::size_t buffer_size)
    : fd_(fd), max_bytes_(max_bytes), chunk_(std::max<std::size_t>(buffer_size, 4096)) {}

bool LineReader::fill(Deadline deadline, bool& timed_out) {
  timed_out = false;
  if (truncated_) {
    start_ = scan_ = end_ = 0;  // draining: everything read is dropped
  } else if (start_ > 0) {
    // Move the unfinished line to the front so the buffer grows only with the
    // longest line, not with the stream.
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
  }
  if (buf_.size() - end_ < chunk_ / 2) buf_.resize(end_ + chunk_);
  for (;;) {
    // Waiting in poll rather than in read lets an interrupt end the wait.
    if (!interrupt::wait_fd(fd_, POLLIN, deadline)) {
      timed_out = true;
      return false;
    }
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) raise_errno();
    if (n == 0) {
      eof_ = true;
      return false;
    }
    const auto got = static_cast<std::size_t>(n);
    total_read_ += got;
    if (truncated_) return true;
    const std::size_t keep = std::min(got, max_bytes_ - accepted_);
    accepted_ += keep;
    end_ += keep;
    if (keep < got) truncated_ = true;
    return true;
  }
}

LineReader::Result LineReader::next_line(std::string_view& line, Deadline deadline) {
  for (;;) {
    if (!truncation_reported_ && scan_ < end_) {
      const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_);
      if (nl != nullptr) {
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
        line = std::string_view(buf_.data() + start_, pos - start_);
        start_ = scan_ = pos + 1;
        return Result::line;
      }
      scan_ = end_;
    }
    if (truncated_ && !truncation_reported_) {
      // The partial line cut by the cap is dropped: half a record is worse than none.
      truncation_reported_ = true;
      start_ = scan_ = end_ = 0;
      return Result::truncated;
    }
    if (eof_) {
      if (start_ < end_) {
        line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return Result::line;
      }
      return Result::eof;
    }
    bool timed_out = false;
    if (!fill(deadline, timed_out) && timed_out) return Result::timeout;
  }
}

bool kill_group(pid_t pid, int sig) {
  if (pid <= 1) throw ValueError("kill_group: refusing process group " + std::to_string(pid));
  if (::killpg(pid, sig) == 0) return true;
  if (errno == ESRCH) return false;
  raise_errno();
}

}  // namespace kavri::rt::process
