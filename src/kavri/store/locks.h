// Root locks: the cross-process exclusion between writers of one artifact under a
// root directory (a project, or a derived store inside it).
//
// A root lock is an exclusive flock on a named, empty file in the root's .kavri/
// directory. Each writer of an independent artifact names its own file, so a long
// preparation run never stalls a writer of something else: project preparation
// takes PREPARE_LOCK_NAME for its conversion lane and AUGMENT_LOCK_NAME for its
// image-description lane; the lexical index store, project registration, the
// build coordinator, project watching and host-plugin installers take names of
// their own. Whether a process is working on a root is learned by trying its lock
// without waiting (and releasing it at once), never from a pid file.
//
// open_lock_file is also the one opener for the other holders of flock lock files
// (the lexical index's owner lease, the derived store's registry, the skill
// index's writer lock): it creates the file 0644 and never truncates it or
// follows a symlink in its last component, since a lock name inside a project tree
// may be a planted link to some other file of the user.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "kavri/rt/fsio.h"

namespace kavri::locks {

inline constexpr std::string_view PREPARE_LOCK_NAME = "prepare.lock";
inline constexpr std::string_view AUGMENT_LOCK_NAME = "augment.lock";

// Opens path with flags plus O_CREAT, O_NOFOLLOW and O_CLOEXEC, mode 0644 (less
// the umask) for a new file; never truncates, never creates directories. A symlink
// as the last component raises OSError(ELOOP) "refusing to open lock file through
// a symlink: <path>" with the open's error nested; any other failure of the open
// raises its own OSError kind.
rt::fsio::UniqueFd open_lock_file(const std::filesystem::path& path, int flags = O_WRONLY);

namespace detail {
// <root>/.kavri: root with a leading ~ expanded, made absolute and resolved
// through symlinks (parts that do not exist stay as written). The appended .kavri
// is not resolved. Touches no file.
std::filesystem::path kavri_dir(const std::string& root);
}  // namespace detail

// An exclusive flock on <root>/.kavri/<filename>. Two RootLocks on the same file
// exclude each other, in one process or in two. One object is used by one thread
// at a time. Destruction releases a held lock (errors of that release are dropped).
class RootLock {
 public:
  // `filename` is a plain file name. Touches no file.
  RootLock(const std::string& root, const std::string& filename);
  ~RootLock();
  RootLock(RootLock&& other) noexcept = default;
  RootLock& operator=(RootLock&& other) noexcept;
  RootLock(const RootLock&) = delete;
  RootLock& operator=(const RootLock&) = delete;

  // True when this object holds the lock on return. Already holding: true at once
  // (there is no hold count; one release frees it). Otherwise creates the lock
  // directory (default directory mode), opens the file and tries once; neither
  // .kavri nor the file is ever reached through a symbolic link (a linked .kavri
  // raises NotADirectoryError "not a real directory: <path>"); a failed
  // try (held elsewhere, or a file system that refuses flock) gives false unless
  // blocking. Blocking polls every 0.1 s until the lock is granted or `timeout`
  // seconds have passed since the first try; a timeout of 0 or less waits without
  // limit; an interrupt ends the wait with KeyboardInterrupt. Directory and open
  // failures propagate; whenever the lock is not taken the descriptor is closed.
  bool acquire(bool blocking = false, double timeout = 0);

  // Gives the lock up if held; harmless when not. An error of the unlock or the
  // close propagates; the object is not holding afterwards either way.
  void release();

  bool held() const noexcept { return static_cast<bool>(fd_); }
  const std::filesystem::path& lock_path() const noexcept { return lock_path_; }

  // Scoped entry: nothing more when already holding; otherwise one attempt without
  // waiting, and RuntimeError "Failed to acquire <lock path>: another process
  // holds it." when it is held elsewhere.
  void enter();

  // Scoped use: enters on construction, releases when the scope ends. A failure
  // inside the scope propagates after the release (whose own error is then
  // dropped); on a normal exit an error of the release propagates.
  class Scope {
   public:
    explicit Scope(RootLock& lock);
    ~Scope() noexcept(false);
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RootLock& lock_;
    int uncaught_at_entry_;
  };

 private:
  std::filesystem::path lock_path_;
  rt::fsio::UniqueFd fd_;
};

}  // namespace kavri::locks
