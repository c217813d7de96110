// Files kavri owns: state written atomically, owner-only, and cross-process locks.
//
// Every module that persists state (indexes, settings, caches, logs) writes through
// atomic_write, so a reader sees either the old file or the new one, never a torn
// mix, and a crash leaves at most a hidden temporary behind. State files are 0600
// and their directories 0700 unless the caller asks otherwise; a file that arrived
// any other way is not trusted. Lock files are the exception: they are shared
// markers, created 0644, opened without following a symlink and never truncated.
//
// Every exclusion between processes (and between threads of one process) uses
// flock. fcntl record locks are never used: they belong to the process, so two
// descriptors of one process would not exclude each other, and closing any
// descriptor of the file would drop them.
//
// Failures raise the OSError kinds of rt/errors.h, naming the file involved.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::rt::fsio {

// A stat time (st_mtim, st_ctim) as whole nanoseconds since the epoch: the form
// every file fingerprint compares.
inline std::int64_t ns_of(const struct timespec& ts) noexcept {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

// dir + "/" + name as text, without doubling a slash dir already ends with; an
// empty dir gives name. No normalisation, no file-system access.
inline std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

// Owns one file descriptor and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

struct AtomicWriteOptions {
  // Mode of the written file, applied exactly (not reduced by the umask).
  mode_t mode = 0600;
  // Also fsync the directory after the rename, so the new name survives a crash.
  bool fsync_directory = false;
  // Create missing parent directories instead of failing.
  bool create_parents = false;
  // Mode of the parent directories created; none gives the default directory mode
  // (0777 less the umask), for directories shared with other tools.
  std::optional<mode_t> parents_mode = 0700;
  // Name prefix of the temporary file; none gives "." + the target's name + ".".
  std::optional<std::string> temp_prefix;
};

// Replaces path with data: a temporary ".<name>.<random>.tmp" (or temp_prefix +
// "<random>.tmp") in the same directory
// (O_EXCL|O_NOFOLLOW), all bytes written, fsync, rename over path. The temporary is
// removed on any failure; the previous content of path is then left untouched.
void atomic_write(const std::filesystem::path& path, std::string_view data,
                  const AtomicWriteOptions& options = {});

// The whole file, as bytes.
// The user's home directory: $HOME when it is set (even to the empty text), else
// the password database's entry, as os.path.expanduser finds it.
std::string home_directory();

// The user's cache directory: $XDG_CACHE_HOME when it is set and not empty, else
// <home>/.cache. The caller names the home (the configuration layer may place it).
std::filesystem::path user_cache_dir(const std::filesystem::path& home);

// os.path.expanduser: a leading "~" or "~/..." takes the home directory, "~name/..."
// that user's; an unknown user leaves the text unchanged; trailing slashes of the
// home are dropped and an empty result is "/".
std::string expand_user(std::string_view path);

// The system's temporary directory as the platform's temporary-file facility
// finds it: $TMPDIR, $TEMP or $TMP of the process when it names a directory, else
// /tmp.
std::string temp_directory();

// A fresh directory (mode 0700) named `prefix` and random characters inside
// `parent` (the temporary directory when empty), removed with everything in it
// when the object goes; a failed removal is ignored. Registered with the
// interrupt's temporary paths meanwhile, so the process's exit removes it (and
// the files directly inside it) even when this object is never destroyed.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(std::string_view prefix, const std::string& parent = "");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  int registry_slot_ = -1;
};

// Bytes that the programs we start read by path() while the object lives, kept
// on no file system: an anonymous memory file (memfd, sealed against change),
// reached as /proc/<our pid>/fd/<n>. The kernel frees it when the object goes or
// when the process ends, however it ends, so nothing is ever left behind. A child
// opens the path itself; the descriptor is close-on-exec like every other.
class MemoryFile {
 public:
  // Absent when the system offers no such file (no memfd, no /proc of ours).
  static std::optional<MemoryFile> create(const std::string& name, std::string_view content);
  const std::string& path() const noexcept { return path_; }

 private:
  MemoryFile() = default;
  UniqueFd fd_;
  std::string path_;
};

// os.path.normpath of a POSIX path: "." and repeated separators dropped, ".."
// folded lexically; exactly two leading slashes are kept; "" gives ".".
std::string normpath(std::string_view path);
// os.path.abspath: made absolute against the current directory, then normpath.
std::string abspath(std::string_view path);

// Writes all of data to fd, retrying short writes and EINTR; errors raise the
// OSError naming `name`.
void write_all(int fd, std::string_view data, const std::filesystem::path& name);

// Everything that remains to be read from an open descriptor (up to max_bytes);
// errors raise the OSError naming `name`.
std::string read_fd(int fd, const std::filesystem::path& name,
                    std::size_t max_bytes = static_cast<std::size_t>(-1));

std::string read_file(const std::filesystem::path& path);
// Same, or none when the file does not exist (other failures still raise).
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path);
// At most max_bytes from the start of the file.
std::string read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// Appends line and a '\n' (unless line already ends with one) in one write(2) with
// O_APPEND, so concurrent appenders never interleave within a line. The file is
// created 0600 when missing; a symlink at path is refused.
void append_line(const std::filesystem::path& path, std::string_view line);

// open(2) with O_NOFOLLOW|O_CLOEXEC added: a symlink at the last component is
// refused (ELOOP, raised as OSError).
UniqueFd open_nofollow(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// A file the system wrote for itself (a cache entry), opened for reading only when it
// is a regular file, not a link, owned by this user and writable by no one else:
// anything else may have been put there by somebody else and is not taken as the
// system's own work. `fd` is empty when the file is missing (`missing`) or was not
// taken (`refused` says why); `st` is its status when opened.
struct OwnFile {
  UniqueFd fd;
  struct stat st {};
  bool missing = false;
  std::string refused;
};
OwnFile open_own_file(const std::filesystem::path& path);

// Opens each of `levels` below the directory `base` in turn, by descriptor and with
// O_NOFOLLOW, so that no level is reached through a symbolic link, even one put in
// place mid-way. With a create mode, missing levels are made with it (less the
// umask). `base` is opened as given, links followed, unless base_nofollow. A level
// that is not a real directory raises NotADirectoryError "not a real directory:
// <path of the level>"; other failures raise their OSError. Returns the descriptor
// of the last level (of `base` when there are none).
UniqueFd open_directory_chain(const std::filesystem::path& base, const std::vector<std::string>& levels,
                              std::optional<mode_t> create_mode, bool base_nofollow = false);

// openat(2) with O_NOFOLLOW|O_CLOEXEC added, relative to an open directory;
// failures raise the OSError naming `shown`.
UniqueFd openat_nofollow(int dir_fd, const std::string& name, int flags, mode_t mode,
                         const std::filesystem::path& shown);

// mkdir -p. Directories it creates get exactly mode; existing ones keep theirs.
// A non-directory in the way raises FileExistsError (or NotADirectoryError for a
// parent component).
void ensure_dir(const std::filesystem::path& path, mode_t mode = 0700);

enum class LockMode { exclusive, shared };

// An flock lock held on a lock file until release() or destruction. Two FileLocks
// exclude each other even within one process and one thread, since each has its
// own open file description.
class FileLock {
 public:
  using Clock = std::chrono::steady_clock;

  // Blocks until the lock is granted. Both waits for a lock end with
  // KeyboardInterrupt when an interrupt arrives (rt/interrupt).
  static FileLock acquire(const std::filesystem::path& path, LockMode mode = LockMode::exclusive);
  // Empty when the lock is held elsewhere.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path,
                                             LockMode mode = LockMode::exclusive);
  // Keeps trying until deadline (flock has no timeout, so this polls with short
  // sleeps); empty when the deadline passes first. A past deadline means one try.
  static std::optional<FileLock> acquire(const std::filesystem::path& path, LockMode mode,
                                         Clock::time_point deadline);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  void release() noexcept;
  bool held() const noexcept { return static_cast<bool>(fd_); }
  LockMode mode() const noexcept { return mode_; }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  FileLock(std::filesystem::path path, LockMode mode, UniqueFd fd)
      : path_(std::move(path)), mode_(mode), fd_(std::move(fd)) {}

  std::filesystem::path path_;
  LockMode mode_ = LockMode::exclusive;
  UniqueFd fd_;
};

// The names of one directory, in the order it gives them, split by kind: `dirs` are
// directories and links that resolve to one, `files` everything else (dangling links
// and names whose kind cannot be told included).
struct DirListing {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// Lists `path`, opened without following a final link unless `follow_final_link`
// (for a caller's own, already resolved starting point). None when the directory
// cannot be opened or reading it fails part way.
std::optional<DirListing> list_directory(const std::string& path, bool follow_final_link = false);

// Whether anything, a dangling link included, stands at `path` (the final link
// not followed).
bool lexists(const std::string& path);

// The text of `path` before its last slash: "" for a bare name, "/" for a name
// at the root.
std::string parent_dir(const std::string& path);

}  // namespace kavri::rt::fsio
