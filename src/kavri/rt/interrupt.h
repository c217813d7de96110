// Interrupts: how Ctrl-C, SIGTERM and a closed terminal (SIGHUP) stop the program.
//
// The signal handler never ends the process. It sets one flag and makes a wake
// descriptor readable; every blocking wait of the runtime layer (child waits, pipe
// and socket reads, HTTP transfers, result cells and semaphores) watches the flag
// or the descriptor and raises KeyboardInterrupt on the thread that waits. The
// error boundary maps that to exit status 130, and every scope on the way out runs
// its clean-up: child groups are stopped and reaped, temporary files removed,
// locks released.
//
// Clean-up itself must be able to wait (a stopped child is reaped after a grace
// period), so a Shield makes the waits of its thread behave as if no interrupt
// had come. A second interrupt while clean-up runs ends the process at once with
// status 130; before that the handler stops every child group still in the
// registry below, so no child is left behind even when unwinding is skipped.
//
// rt::process registers every child it starts and removes it when it reaps it;
// rt::workers::exit_process stops what is still registered before the process
// ends. Temporary files and directories are registered the same way (second
// registry below), so the exit path and the second interrupt remove those whose
// owner never got to unwind. The program's main() calls install() once.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "kavri/rt/errors.h"

namespace kavri::rt::interrupt {

using Clock = std::chrono::steady_clock;
using TimePoint = std::optional<Clock::time_point>;

// The exit status of a process ended by an interrupt.
inline constexpr int EXIT_INTERRUPTED = 130;

// Handlers for SIGINT, SIGTERM and SIGHUP; a signal that was ignored when the
// program started (nohup, a background job) stays ignored. Safe to call again.
void install();

// True once an interrupt arrived (a signal or request()).
bool requested() noexcept;

// What a signal does, from ordinary code: sets the flag and wakes the waits. It
// never ends the process, however often it is called.
void request() noexcept;

// Raises KeyboardInterrupt when an interrupt arrived, unless this thread is shielded.
void check();

// True while a Shield is alive on this thread.
bool shielded() noexcept;

// While alive, the waits of this thread ignore the interrupt: clean-up that has to
// wait (reaping a stopped child) runs to its end. Nests.
class Shield {
 public:
  Shield() noexcept;
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;
};

// poll(2) on fds until one is ready or the deadline passes (none: no limit), woken
// by an interrupt too. Returns the number of ready entries (0 on timeout); EINTR
// is retried with the remaining time. Raises KeyboardInterrupt (unless shielded)
// and the OSError of a failed poll.
int poll_fds(pollfd* fds, nfds_t count, TimePoint deadline);

// One descriptor: true when it is ready for events (or has hung up or failed),
// false when the deadline passed.
bool wait_fd(int fd, short events, TimePoint deadline);

// Sleeps until the deadline; an interrupt ends the sleep with KeyboardInterrupt.
void sleep_until(Clock::time_point when);

// A condition-variable wait that an interrupt ends: waits (lock held) until pred()
// holds or the deadline passes and returns the final pred(); raises
// KeyboardInterrupt when an interrupt arrives first (unless shielded).
namespace detail {
std::stop_token stop_token();
}  // namespace detail
template <class Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, TimePoint deadline,
                Pred pred) {
  const bool watching = !shielded();
  if (watching) check();
  const std::stop_token token = watching ? detail::stop_token() : std::stop_token();
  for (;;) {
    // One wait never blocks longer than an hour, which keeps far deadlines clear
    // of the clock's overflow.
    auto slice_end = Clock::now() + std::chrono::hours(1);
    if (deadline && *deadline < slice_end) slice_end = *deadline;
    if (cv.wait_until(lock, token, slice_end, pred)) return true;
    if (watching) check();
    if (deadline && Clock::now() >= *deadline) return pred();
  }
}

// ---- the registry of live children ---------------------------------------------

// Records a child until it is reaped. owns_group: signals go to its process group
// (pid is the group id), else to the child alone. The slot, or -1 when the
// registry is full (the child then relies on its owner alone).
int register_child(pid_t pid, bool owns_group) noexcept;
void unregister_child(int slot) noexcept;
// How many children are registered now.
std::size_t registered_children() noexcept;

// SIGKILL to every registered child (its group when it has one). Async-signal-safe:
// the last-resort path of the handler and the process's exit path call it.
void kill_registered_children() noexcept;

// ---- the registry of temporary paths -------------------------------------------
//
// The process ends through _exit (rt::workers), so a temporary path held by a
// thread that is not unwinding at that moment (an abandoned worker, any thread when
// the second interrupt comes) would outlive the process. Its owner records it here
// from creation to removal; the exit path and the second interrupt remove what is
// still recorded. A directory goes with the entries directly inside it (the
// temporary directories of a search hold plain files); a deeper tree is left.

// Records path (absolute) until unregister_temp_path. The slot, or -1 when the
// registry is full or the path too long (the owner's own clean-up then stands alone).
int register_temp_path(std::string_view path, bool directory) noexcept;
void unregister_temp_path(int slot) noexcept;
// How many paths are registered now.
std::size_t registered_temp_paths() noexcept;

// Removes every registered path and forgets it. Async-signal-safe.
void remove_registered_temp_paths() noexcept;

namespace detail {
// Forgets an interrupt so one test process can exercise several. Not for
// production code: a real interrupt is final.
void reset_for_tests();
}  // namespace detail

}  // namespace kavri::rt::interrupt
