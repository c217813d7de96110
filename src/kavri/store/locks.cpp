#include "kavri/store/locks.h"

#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"

namespace kavri::locks {
namespace fs = std::filesystem;
using rt::fsio::UniqueFd;

namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);


// One non-blocking attempt. Any failure counts as "held elsewhere": a file system
// that refuses flock must never look like a granted lock.
bool try_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// mkdir -p with the default directory mode, since lock directories are shared with
// every tool working on the project.
void make_lock_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return;
  // create_directories reports a non-directory in the way as ENOTDIR; mkdir would
  // say EEXIST, which is the more familiar complaint about the final component.
  int err = ec.value();
  if (err == ENOTDIR && fs::exists(dir, ec) && !fs::is_directory(dir, ec)) err = EEXIST;
  rt::raise_os_error(err, dir.string());
}

// Lock files are opened with O_NONBLOCK: a FIFO planted at a lock's name would
// otherwise hold the open until somebody opened its other end. Anything but a
// regular file is refused; the descriptor is handed on blocking again.
UniqueFd regular_lock_file(UniqueFd fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) rt::raise_os_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw rt::OSError(EINVAL, "lock file is not a regular file: " + path.string());
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

// Opens (creating) <root>/.kavri/<filename> without following a link at any
// level below the root: the root is the caller's choice, but what lies inside a
// project may be planted, and a linked .kavri would put the lock file elsewhere.
UniqueFd open_root_lock_file(const fs::path& lock_path) {
  const fs::path kavri = lock_path.parent_path();
  const fs::path root = kavri.parent_path();
  make_lock_dir(root);
  UniqueFd dir;
  try {
    dir = rt::fsio::open_directory_chain(root, {kavri.filename().string()}, 0777);
  } catch (const rt::NotADirectoryError&) {
    struct stat st {};
    // A plain file in the way reads as mkdir's complaint; a link is refused as such.
    if (::lstat(kavri.c_str(), &st) == 0 && S_ISREG(st.st_mode)) rt::raise_os_error(EEXIST, kavri.string());
    throw;
  }
  try {
    return regular_lock_file(
        rt::fsio::openat_nofollow(dir.get(), lock_path.filename().string(), O_WRONLY | O_CREAT | O_NONBLOCK,
                                  0644, lock_path),
        lock_path);
  } catch (const rt::OSError& e) {
    if (e.error_number() != ELOOP) throw;
    std::throw_with_nested(
        rt::OSError(ELOOP, "refusing to open lock file through a symlink: " + lock_path.string()));
  }
}

}  // namespace

UniqueFd open_lock_file(const fs::path& path, int flags) {
  try {
    return regular_lock_file(rt::fsio::open_nofollow(path, (flags & ~O_TRUNC) | O_CREAT | O_NONBLOCK, 0644), path);
  } catch (const rt::OSError& e) {
    if (e.error_number() != ELOOP) throw;
    std::throw_with_nested(
        rt::OSError(ELOOP, "refusing to open lock file through a symlink: " + path.string()));
  }
}

namespace detail {

fs::path kavri_dir(const std::string& root) {
  std::string expanded = rt::fsio::expand_user(root);
  if (expanded.empty()) expanded = ".";
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(expanded), ec);
  if (ec) absolute = fs::current_path() / expanded;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  // A trailing separator would leave an empty last element.
  if (!resolved.has_filename() && resolved.has_parent_path() && resolved != resolved.root_path()) {
    resolved = resolved.parent_path();
  }
  return resolved / ".kavri";
}

}  // namespace detail

RootLock::RootLock(const std::string& root, const std::string& filename)
    : lock_path_(detail::kavri_dir(root) / filename) {}

RootLock::~RootLock() {
  try {
    release();
  } catch (const std::exception&) {
    // Nothing to report to: the descriptor is gone either way, and with it the lock.
  }
}

RootLock& RootLock::operator=(RootLock&& other) noexcept {
  if (this != &other) {
    try {
      release();
    } catch (const std::exception&) {
    }
    lock_path_ = std::move(other.lock_path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

bool RootLock::acquire(bool blocking, double timeout) {
  if (fd_) return true;
  // Closed on every path that does not end holding the lock, exceptions included.
  UniqueFd fd = open_root_lock_file(lock_path_);
  if (try_lock(fd.get())) {
    fd_ = std::move(fd);
    return true;
  }
  if (!blocking) return false;
  // The deadline counts from after the first attempt; 0 or less waits without limit.
  const rt::deadline::Deadline deadline =
      timeout > 0 ? rt::deadline::Deadline::after(timeout) : rt::deadline::Deadline::none();
  while (!deadline.expired()) {
    // An interrupt ends the wait here (KeyboardInterrupt); the descriptor closes on the way out.
    rt::interrupt::sleep_until(std::chrono::steady_clock::now() + POLL_INTERVAL);
    if (try_lock(fd.get())) {
      fd_ = std::move(fd);
      return true;
    }
  }
  return false;
}

void RootLock::release() {
  if (!fd_) return;
  // Not holding afterwards whatever fails: closing the only descriptor of the open
  // file description drops the lock even when the unlock reported an error, and
  // Linux frees the descriptor even when close reports one.
  const int fd = fd_.release();
  const int unlock_err = ::flock(fd, LOCK_UN) == 0 ? 0 : errno;
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (unlock_err != 0) rt::raise_os_error(unlock_err, lock_path_.string());
  if (close_err != 0) rt::raise_os_error(close_err, lock_path_.string());
}

void RootLock::enter() {
  if (fd_) return;
  if (!acquire()) {
    throw rt::RuntimeError("Failed to acquire " + lock_path_.string() + ": another process holds it.");
  }
}

RootLock::Scope::Scope(RootLock& lock) : lock_(lock), uncaught_at_entry_(std::uncaught_exceptions()) {
  lock_.enter();
}

RootLock::Scope::~Scope() noexcept(false) {
  if (std::uncaught_exceptions() > uncaught_at_entry_) {
    // Leaving through a failure: that failure is the one the caller must see.
    try {
      lock_.release();
    } catch (const std::exception&) {
    }
    return;
  }
  lock_.release();
}

}  // namespace kavri::locks
