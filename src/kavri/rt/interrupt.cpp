#include "kavri/rt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace kavri::rt::interrupt {
namespace {

constexpr std::size_t MAX_CHILDREN = 256;
constexpr std::array<int, 3> SIGNALS = {SIGINT, SIGTERM, SIGHUP};

// Everything the signal handler touches is a lock-free atomic, constant-initialised,
// so it is valid before any constructor ran and after every destructor.
std::atomic<int> g_flag{0};
// Readable from the first interrupt on and never drained (except by a test reset):
// every poll that includes it returns at once, however many threads wait.
std::atomic<int> g_wake_fd{-1};
// Written by the handler, drained by the watcher thread, which turns the interrupt
// into a stop request for condition-variable waits (request_stop is no
// async-signal-safe call).
std::atomic<int> g_watch_write_fd{-1};
std::atomic<unsigned> g_raised{0};
std::atomic<unsigned> g_handled{0};
// A positive entry is a process group, a negative one a lone child's pid.
std::array<std::atomic<pid_t>, MAX_CHILDREN> g_children{};

// A temporary path's slot: FREE, BUSY (being filled, or being removed by the exit
// path, which then owns it), FILE or DIRECTORY (filled and live).
constexpr std::size_t MAX_TEMP_PATHS = 64;
enum TempState : int { FREE = 0, BUSY = 1, FILE = 2, DIRECTORY = 3 };
struct TempSlot {
  std::atomic<int> state{FREE};
  char path[PATH_MAX];
};
std::array<TempSlot, MAX_TEMP_PATHS> g_temp_paths{};

thread_local int t_shield_depth = 0;

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<unsigned>::is_always_lock_free);

struct StopState {
  std::mutex mu;
  std::stop_source source;
};

StopState& stop_state() {
  // Never destroyed: detached threads may wait on it while the process ends.
  static StopState* state = new StopState();
  return *state;
}

void wake() noexcept {
  g_raised.fetch_add(1);
  const std::uint64_t one = 1;
  const int wake_fd = g_wake_fd.load();
  if (wake_fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  const int watch_fd = g_watch_write_fd.load();
  if (watch_fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(watch_fd, &byte, 1);
  }
}

void watch(int read_fd) {
  for (;;) {
    pollfd p{read_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;
    char buf[64];
    while (::read(read_fd, buf, sizeof buf) > 0) {
    }
    const unsigned raised = g_raised.load();
    if (g_flag.load() != 0) {
      StopState& state = stop_state();
      std::lock_guard lock(state.mu);
      state.source.request_stop();
    }
    g_handled.store(raised);
  }
}

void ensure_started() {
  static std::once_flag once;
  std::call_once(once, [] {
    stop_state();
    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) raise_errno();
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(efd);
      raise_os_error(err);
    }
    g_wake_fd.store(efd);
    g_watch_write_fd.store(fds[1]);
    std::thread([read_fd = fds[0]] { watch(read_fd); }).detach();
  });
}

extern "C" void on_interrupt_signal(int) {
  const int saved = errno;
  if (g_flag.exchange(1) != 0) {
    // The second interrupt: clean-up is taking too long for the user.
    kill_registered_children();
    remove_registered_temp_paths();
    ::_exit(EXIT_INTERRUPTED);
  }
  wake();
  errno = saved;
}

int timeout_ms(TimePoint deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

void install() {
  ensure_started();
  struct sigaction sa {};
  sa.sa_handler = on_interrupt_signal;
  sigemptyset(&sa.sa_mask);
  for (const int sig : SIGNALS) sigaddset(&sa.sa_mask, sig);
  // Our own waits watch the wake descriptor; everything else just carries on.
  sa.sa_flags = SA_RESTART;
  for (const int sig : SIGNALS) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

bool requested() noexcept { return g_flag.load(std::memory_order_relaxed) != 0; }

void request() noexcept {
  try {
    ensure_started();
  } catch (...) {
    // Without descriptors the flag alone still stops the waits that check it.
  }
  g_flag.store(1);
  wake();
}

void check() {
  if (t_shield_depth == 0 && requested()) throw KeyboardInterrupt();
}

bool shielded() noexcept { return t_shield_depth > 0; }

Shield::Shield() noexcept { ++t_shield_depth; }
Shield::~Shield() { --t_shield_depth; }

int poll_fds(pollfd* fds, nfds_t count, TimePoint deadline) {
  const bool watching = !shielded();
  if (watching) {
    check();
    ensure_started();
  }
  std::vector<pollfd> set(fds, fds + count);
  if (watching) set.push_back({g_wake_fd.load(), POLLIN, 0});
  for (;;) {
    for (auto& p : set) p.revents = 0;
    const int ms = timeout_ms(deadline);
    const int r = ::poll(set.data(), static_cast<nfds_t>(set.size()), ms);
    if (r < 0) {
      if (errno != EINTR) raise_errno();
      if (watching) check();
      continue;
    }
    if (watching && set.back().revents != 0) {
      check();
      // Readable without a pending interrupt only right after a test reset.
    }
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
      fds[i].revents = set[i].revents;
      if (set[i].revents != 0) ++ready;
    }
    if (ready > 0) return ready;
    if (deadline && Clock::now() >= *deadline) return 0;
    if (watching && set.back().revents != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool wait_fd(int fd, short events, TimePoint deadline) {
  pollfd p{fd, events, 0};
  return poll_fds(&p, 1, deadline) > 0;
}

void sleep_until(Clock::time_point when) { poll_fds(nullptr, 0, when); }

namespace detail {
std::stop_token stop_token() {
  ensure_started();
  StopState& state = stop_state();
  std::lock_guard lock(state.mu);
  return state.source.get_token();
}
}  // namespace detail

int register_child(pid_t pid, bool owns_group) noexcept {
  if (pid <= 1) return -1;
  const pid_t entry = owns_group ? pid : -pid;
  for (std::size_t i = 0; i < MAX_CHILDREN; ++i) {
    pid_t expected = 0;
    if (g_children[i].compare_exchange_strong(expected, entry)) return static_cast<int>(i);
  }
  return -1;
}

void unregister_child(int slot) noexcept {
  if (slot >= 0 && static_cast<std::size_t>(slot) < MAX_CHILDREN) g_children[static_cast<std::size_t>(slot)].store(0);
}

std::size_t registered_children() noexcept {
  std::size_t n = 0;
  for (const auto& entry : g_children) n += entry.load() != 0 ? 1 : 0;
  return n;
}

void kill_registered_children() noexcept {
  const int saved = errno;
  for (const auto& slot : g_children) {
    const pid_t entry = slot.load();
    if (entry > 1) {
      ::killpg(entry, SIGKILL);
    } else if (entry < -1) {
      ::kill(-entry, SIGKILL);
    }
  }
  errno = saved;
}

namespace {

struct LinuxDirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// The entries directly inside dir, then dir itself. System calls only: readdir
// would allocate its buffer, which no signal handler may do.
void remove_directory_level(const char* dir) noexcept {
  for (int pass = 0; pass < 4; ++pass) {
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        const char* name = buf + at + offsetof(LinuxDirent64, d_name);
        unsigned short reclen = 0;
        std::memcpy(&reclen, buf + at + offsetof(LinuxDirent64, d_reclen), sizeof reclen);
        at += reclen;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        ::unlinkat(fd, name, 0);
      }
    }
    ::close(fd);
    // Entries removed while the listing ran may have hidden others from it.
    if (::rmdir(dir) == 0 || errno != ENOTEMPTY) return;
  }
}

}  // namespace

int register_temp_path(std::string_view path, bool directory) noexcept {
  if (path.empty() || path.size() >= PATH_MAX) return -1;
  for (std::size_t i = 0; i < MAX_TEMP_PATHS; ++i) {
    int expected = FREE;
    if (!g_temp_paths[i].state.compare_exchange_strong(expected, BUSY)) continue;
    std::memcpy(g_temp_paths[i].path, path.data(), path.size());
    g_temp_paths[i].path[path.size()] = '\0';
    g_temp_paths[i].state.store(directory ? DIRECTORY : FILE);
    return static_cast<int>(i);
  }
  return -1;
}

void unregister_temp_path(int slot) noexcept {
  if (slot < 0 || static_cast<std::size_t>(slot) >= MAX_TEMP_PATHS) return;
  TempSlot& entry = g_temp_paths[static_cast<std::size_t>(slot)];
  // A slot the exit path is removing right now is freed by it.
  for (int live : {FILE, DIRECTORY}) {
    if (entry.state.compare_exchange_strong(live, FREE)) return;
  }
}

std::size_t registered_temp_paths() noexcept {
  std::size_t n = 0;
  for (const auto& entry : g_temp_paths) n += entry.state.load() >= FILE ? 1 : 0;
  return n;
}

void remove_registered_temp_paths() noexcept {
  const int saved = errno;
  for (auto& entry : g_temp_paths) {
    int kind = entry.state.load();
    if (kind < FILE || !entry.state.compare_exchange_strong(kind, BUSY)) continue;
    if (kind == DIRECTORY) {
      remove_directory_level(entry.path);
    } else {
      ::unlink(entry.path);
    }
    entry.state.store(FREE);
  }
  errno = saved;
}

namespace detail {
void reset_for_tests() {
  ensure_started();
  // Let the watcher finish with the interrupt being forgotten, or it would stop
  // the fresh source behind our back.
  for (int i = 0; i < 2000 && g_handled.load() != g_raised.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  StopState& state = stop_state();
  std::lock_guard lock(state.mu);
  g_flag.store(0);
  std::uint64_t value = 0;
  while (::read(g_wake_fd.load(), &value, sizeof value) > 0) {
  }
  state.source = std::stop_source();
}
}  // namespace detail

}  // namespace kavri::rt::interrupt
