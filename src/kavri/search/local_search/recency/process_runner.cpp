// The bounded git child of the code arm: one child at a time on the caller's
// thread, read in short polls so that the cancel event and the deadline are seen
// within one poll interval, and stopped with its whole process group on every
// way out that is not a normal exit.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/process.h"
#include "kavri/search/local_search/recency/detail.h"

extern char** environ;

namespace kavri::local_search::recency::detail {

namespace {

namespace process = rt::process;

// Our environment with the two settings every git child runs under: untranslated
// output, and no optional index refresh that would take the repository's lock.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LC_ALL=") || text.starts_with("GIT_OPTIONAL_LOCKS=")) continue;
    env.emplace_back(text);
  }
  env.emplace_back("LC_ALL=C");
  env.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return env;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) rt::raise_errno();
}

Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

int returncode_of(const process::ExitStatus& status) {
  if (status.exit_code) return *status.exit_code;
  if (status.term_signal) return -*status.term_signal;
  return -1;
}

// SIGTERM to the child's group, a short grace, SIGKILL, reap. The group outlives
// an exited leader until the leader is reaped, so stragglers git left behind are
// still reached and no unrelated process can be.
int stop_process(process::Child& child) {
  const process::ExitStatus status = child.terminate_group(SUBPROCESS_TERMINATE_GRACE_SECONDS);
  const int code = returncode_of(status);
  return code == 0 ? -1 : code;
}

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& args, Clock::time_point deadline,
                           const RecencyCancelEvent* cancel_event, Json& diagnostics) {
  if (auto reason = abort_reason(cancel_event, deadline)) return {"", -1, std::move(reason)};

  process::SpawnOptions options;
  options.argv = args;
  options.env = child_environment();
  options.stdin_mode = process::Stdio::devnull();
  options.stdout_mode = process::Stdio::pipe();
  options.stderr_mode = process::Stdio::pipe();
  // A session of its own: a group of its own, away from our controlling terminal.
  options.new_session = true;
  process::Child child;
  try {
    child = process::spawn(options);
  } catch (const rt::OSError&) {
    return {"", -1, "git_unavailable"};
  }
  add_diagnostic_count(diagnostics, "subprocess_count");

  struct Pipe {
    int fd;
    std::string data;
  };
  Pipe pipes[2] = {{child.stdout_fd(), {}}, {child.stderr_fd(), {}}};
  std::int64_t total = 0;
  std::optional<std::string> failure;
  std::optional<process::ExitStatus> exited;
  try {
    for (Pipe& p : pipes) set_nonblocking(p.fd);
    std::string chunk(SUBPROCESS_READ_BYTES, '\0');
    while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
      if ((failure = abort_reason(cancel_event, deadline))) break;
      const Clock::time_point now = Clock::now();
      const Clock::time_point wake = std::min(now + seconds(SUBPROCESS_POLL_SECONDS), std::max(now, deadline));
      pollfd fds[2];
      Pipe* owners[2];
      nfds_t n = 0;
      for (Pipe& p : pipes) {
        if (p.fd < 0) continue;
        fds[n] = {p.fd, POLLIN, 0};
        owners[n++] = &p;
      }
      if (rt::interrupt::poll_fds(fds, n, wake) == 0) continue;
      for (nfds_t i = 0; i < n && !failure; ++i) {
        if (fds[i].revents == 0) continue;
        Pipe& p = *owners[i];
        ssize_t got = -1;
        do {
          got = ::read(p.fd, chunk.data(), chunk.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
          rt::raise_errno();
        }
        if (got == 0) {
          if (&p == &pipes[0]) {
            child.close_stdout();
          } else {
            child.close_stderr();
          }
          p.fd = -1;
          continue;
        }
        total += got;
        if (total > MAX_SUBPROCESS_BYTES) {
          failure = "subprocess_byte_limit";
          break;
        }
        p.data.append(chunk.data(), static_cast<std::size_t>(got));
      }
      if (failure) break;
    }
    // Both pipes ended: the child still has until the deadline to exit.
    if (!failure) {
      exited = child.wait(deadline);
      if (!exited) failure = "deadline";
    }
  } catch (...) {
    // A pipe or poll error, or an interrupt: the child does not outlive us.
    child.close_stdout();
    child.close_stderr();
    stop_process(child);
    throw;
  }
  int returncode = -1;
  if (failure) {
    returncode = stop_process(child);
  } else {
    returncode = returncode_of(child.reap());
  }
  child.close_stdout();
  child.close_stderr();
  add_diagnostic_count(diagnostics, "subprocess_bytes", total);
  if (failure) return {"", returncode, std::move(failure)};
  return {std::move(pipes[0].data), returncode, std::nullopt};
}

}  // namespace kavri::local_search::recency::detail
