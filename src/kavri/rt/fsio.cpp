/*
 * Wraps POSIX file calls so that callers get owned descriptors, whole reads and writes, and typed
 * errors. Interrupted reads, writes, syncs and lock attempts are retried, and most failures end in
 * raise_errno() with the path the caller knows; a few functions return an empty result instead,
 * where absence or refusal is an expected answer. Atomic writes and temporary directories register
 * their paths with the interrupt module while they exist, so that an exit can remove them. File
 * locks are polled flock() calls on a lock file that stays on disk, and the path helpers near the
 * end work mostly on text alone.
 */
#include "kavri/rt/fsio.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/text.h"

namespace kavri::rt::fsio {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;

// Eight random bytes give 16 hex digits. getrandom() may return fewer bytes than asked, so the
// loop continues from the count already filled.
std::string random_suffix() {
  unsigned char bytes[8];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno();
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// Writes all of data, resuming after EINTR and short writes.
void write_all_impl(int fd, std::string_view data, const fs::path& name) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno(name.string());
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fsync_or_raise(int fd, const fs::path& name) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) raise_errno(name.string());
  }
}

// Reads up to max_bytes (everything when max_bytes is npos) from an open file.
std::string read_fd_impl(int fd, std::size_t max_bytes, const fs::path& name) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
  }
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(READ_CHUNK, max_bytes - out.size());
    const std::size_t old = out.size();
    out.resize(old + want);
    const ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      // Drops the space added for this read, so a retry does not leave zero bytes in the result.
      out.resize(old);
      if (errno == EINTR) continue;
      raise_errno(name.string());
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

UniqueFd open_for_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) raise_errno(path.string());
  return UniqueFd(fd);
}

// Opens (creating when missing) a lock file without truncating it. A file created
// here gets exactly 0644 regardless of the umask; an existing one keeps its mode and
// is opened read-only when it is not writable to us (flock needs no write access).
UniqueFd open_lock_file(const fs::path& path) {
  for (;;) {
    // O_EXCL tells whether this call created the file, which decides if the mode may be set. It
    // also refuses a symbolic link, and the second open fails on one with ELOOP, which is raised
    // rather than retried.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      UniqueFd owned(fd);
      if (::fchmod(fd, 0644) != 0) raise_errno(path.string());
      return owned;
    }
    if (errno != EEXIST) raise_errno(path.string());
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    // Removed between the two opens: create it again.
    if (errno != ENOENT) raise_errno(path.string());
  }
}

int flock_op(LockMode mode) { return mode == LockMode::exclusive ? LOCK_EX : LOCK_SH; }

// One non-blocking attempt: true when granted.
bool try_flock(int fd, LockMode mode, const fs::path& path) {
  for (;;) {
    if (::flock(fd, flock_op(mode) | LOCK_NB) == 0) return true;
    // Another holder is the one failure that is an answer and not an error.
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) raise_errno(path.string());
  }
}

}  // namespace

// Resetting to the descriptor already held does nothing, since closing it would leave the object
// with a dead number.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    ::close(fd_);
  }
  fd_ = fd;
}

namespace {
// Declared ahead because atomic_write() needs it before its definition below.
void make_dirs(const fs::path& path, std::optional<mode_t> mode);
}  // namespace

// Writes a temporary file beside the target, syncs it and renames it over the target, so a reader
// sees either the old content or the new. The directory must be the same because rename() cannot
// cross file systems. A symbolic link at the path is itself replaced, not followed.
void atomic_write(const fs::path& path, std::string_view data, const AtomicWriteOptions& options) {
  const fs::path name = path.filename();
  // A path such as "a/b/" has an empty last component and names no file to replace.
  if (name.empty() || name == "." || name == "..") {
    raise_os_error(EISDIR, path.string());
  }
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (options.create_parents) make_dirs(dir, options.parents_mode);

  fs::path tmp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    const std::string prefix = options.temp_prefix ? *options.temp_prefix : "." + name.string() + ".";
    tmp = dir / (prefix + random_suffix() + ".tmp");
    const int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           options.mode & 07777);
    if (raw >= 0) {
      fd.reset(raw);
      break;
    }
    // A name collision is astronomically unlikely; anything else is reported
    // against the target, which is what the caller asked to write.
    if (errno != EEXIST || attempt >= 8) raise_errno(path.string());
  }

  // Until it is renamed or removed, the process's exit removes it too.
  std::error_code absolute_ec;
  // Absolute, so that a later change of working directory does not make the cleanup miss the file.
  // If it cannot be computed, the slot is -1 and nothing is registered.
  const fs::path absolute_tmp = fs::absolute(tmp, absolute_ec);
  const int slot = absolute_ec ? -1 : interrupt::register_temp_path(absolute_tmp.string(), /*directory=*/false);
  try {
    // The mode given to open() was reduced by the umask; this sets the exact one.
    if (::fchmod(fd.get(), options.mode & 07777) != 0) raise_errno(path.string());
    write_all_impl(fd.get(), data, path);
    // The data must be on disk before the rename, or a crash could leave the new name pointing at
    // incomplete content.
    fsync_or_raise(fd.get(), path);
    // The descriptor is released first so that the handler below does not close the same number
    // again.
    if (::close(fd.release()) != 0 && errno != EINTR) raise_errno(path.string());
    if (::rename(tmp.c_str(), path.c_str()) != 0) raise_errno(path.string());
  } catch (...) {
    fd.reset();
    ::unlink(tmp.c_str());
    interrupt::unregister_temp_path(slot);
    throw;
  }
  interrupt::unregister_temp_path(slot);

  // Makes the rename itself durable. If this step raises, the target already holds the new data.
  if (options.fsync_directory) {
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) raise_errno(dir.string());
    fsync_or_raise(dfd.get(), dir);
  }
}

namespace {

// A null user means the real user id of the process. The buffer doubles on ERANGE; any other error
// gives no value, just like a missing entry.
std::optional<std::string> passwd_home(const std::string* user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    const int rc = user ? ::getpwnam_r(user->c_str(), &pw, buf.data(), buf.size(), &found)
                        : ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc != ERANGE) break;
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

// A HOME that is set but empty is returned as it is, without asking the password database.
std::string home_directory() {
  if (const char* home = std::getenv("HOME")) return home;
  return passwd_home(nullptr).value_or(std::string());
}

std::filesystem::path user_cache_dir(const std::filesystem::path& home) {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && *xdg != '\0') return xdg;
  return home / ".cache";
}

// Handles "~" and "~user" at the start only; an unknown user leaves the path unchanged. For
// "~bob/x", slash is 4, the user is "bob" and "/x" is appended to that home. For a lone "~", slash
// is 1, the length of the text.
std::string expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = std::min(path.find('/'), path.size());
  std::string home;
  if (slash == 1) {
    if (const char* env = std::getenv("HOME")) {
      home = env;
    } else if (auto pw = passwd_home(nullptr)) {
      home = *pw;
    } else {
      return std::string(path);
    }
  } else {
    const std::string user(path.substr(1, slash - 1));
    auto pw = passwd_home(&user);
    if (!pw) return std::string(path);
    home = *pw;
  }
  while (!home.empty() && home.back() == '/') home.pop_back();
  // Trailing slashes are gone from home, so HOME=/ turns "~/x" into "/x" and not "//x". A lone "~"
  // then leaves an empty text, which stands for the root.
  std::string out = home + std::string(path.substr(slash));
  return out.empty() ? "/" : out;
}

void write_all(int fd, std::string_view data, const fs::path& name) { write_all_impl(fd, data, name); }

std::string read_fd(int fd, const fs::path& name, std::size_t max_bytes) {
  return read_fd_impl(fd, max_bytes, name);
}

std::string read_file(const fs::path& path) {
  UniqueFd fd = open_for_read(path);
  return read_fd_impl(fd.get(), std::string::npos, path);
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT counts as absent; ENOTDIR and a denied permission are raised.
    if (errno == ENOENT) return std::nullopt;
    raise_errno(path.string());
  }
  UniqueFd owned(fd);
  return read_fd_impl(fd, std::string::npos, path);
}

std::string read_file_prefix(const fs::path& path, std::size_t max_bytes) {
  UniqueFd fd = open_for_read(path);
  return read_fd_impl(fd.get(), max_bytes, path);
}

void append_line(const fs::path& path, std::string_view line) {
  std::string record(line);
  // An empty line is written as a single newline. A newline inside the text is not escaped, so
  // such a record spans several lines.
  if (record.empty() || record.back() != '\n') record += '\n';
  UniqueFd fd = open_nofollow(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  // One write keeps the line whole against other appenders; the loop only matters
  // after a short write (a full disk), where finishing the line beats dropping it.
  write_all_impl(fd.get(), record, path);
}

// O_NOFOLLOW guards the last component only; links in the directories before it are still
// followed.
UniqueFd open_nofollow(const fs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) raise_errno(path.string());
  return UniqueFd(fd);
}

// Reports its outcome in the result instead of raising: missing, refused with a reason, or an open
// descriptor. The checks use fstat() on the opened file, so they describe the file that will be
// read even if the path is replaced meanwhile.
OwnFile open_own_file(const fs::path& path) {
  OwnFile file;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    file.missing = errno == ENOENT;
    if (!file.missing) file.refused = std::strerror(errno);
    return file;
  }
  if (::fstat(fd.get(), &file.st) != 0) {
    file.refused = std::strerror(errno);
  } else if (!S_ISREG(file.st.st_mode) || file.st.st_uid != ::getuid() || (file.st.st_mode & 022) != 0) {
    file.refused = "not a private file of ours";
  } else {
    file.fd = std::move(fd);
  }
  return file;
}

// The name is relative to dir_fd, so errors carry the fuller path in shown.
UniqueFd openat_nofollow(int dir_fd, const std::string& name, int flags, mode_t mode, const fs::path& shown) {
  const int fd = ::openat(dir_fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) raise_errno(shown.string());
  return UniqueFd(fd);
}

// Walks down one level at a time, opening each from the descriptor of the level above. A parent
// renamed or swapped for a link during the walk therefore cannot redirect it. With no levels, the
// result is the base itself.
UniqueFd open_directory_chain(const fs::path& base, const std::vector<std::string>& levels,
                              std::optional<mode_t> create_mode, bool base_nofollow) {
  auto not_real = [](const std::string& path) {
    throw NotADirectoryError(ENOTDIR, "not a real directory: " + path);
  };
  const int base_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (base_nofollow ? O_NOFOLLOW : 0);
  UniqueFd dir(::open(base.c_str(), base_flags));
  if (!dir) {
    if (base_nofollow && (errno == ELOOP || errno == ENOTDIR)) not_real(base.string());
    raise_errno(base.string());
  }
  std::string current = base.string();
  for (const std::string& name : levels) {
    current += current.ends_with('/') ? name : "/" + name;
    // An existing entry is accepted here whatever its type; the open below rejects it unless it is
    // a real directory. The umask applies to create_mode.
    if (create_mode && ::mkdirat(dir.get(), name.c_str(), *create_mode) != 0 && errno != EEXIST) {
      raise_errno(current);
    }
    const int next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link or a plain file at this level shows up as one of these two errors.
      if (errno == ELOOP || errno == ENOTDIR) not_real(current);
      raise_errno(current);
    }
    dir.reset(next);
  }
  return dir;
}

namespace {

// mkdir -p. With a mode, new directories get exactly that mode; without one they
// get the default directory mode (0777 less the umask).
void make_dirs(const fs::path& path, std::optional<mode_t> mode) {
  if (path.empty()) return;
  const mode_t create_mode = mode ? *mode : 0777;
  auto made = [&]() {
    if (mode && ::chmod(path.c_str(), *mode) != 0) raise_errno(path.string());
  };
  // Tries the full path first and goes to the parents only on ENOENT, so the common case costs one
  // call. Directories that already exist keep their mode.
  if (::mkdir(path.c_str(), create_mode) == 0) return made();
  if (errno == ENOENT) {
    const fs::path parent = path.lexically_normal().parent_path();
    if (!parent.empty() && parent != path.lexically_normal()) {
      make_dirs(parent, mode);
      if (::mkdir(path.c_str(), create_mode) == 0) return made();
    }
  }
  const int err = errno;
  // Also reached when another process creates the directory first, or when a trailing slash made
  // the recursion create it. A link to a directory is accepted, since stat() follows it.
  if (err == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  }
  raise_os_error(err, path.string());
}

}  // namespace

void ensure_dir(const fs::path& path, mode_t mode) { make_dirs(path, mode); }

// Waits without a limit. The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
FileLock FileLock::acquire(const fs::path& path, LockMode mode) {
  UniqueFd fd = open_lock_file(path);
  if (try_flock(fd.get(), mode, path)) return FileLock(path, mode, std::move(fd));
  // A blocking flock cannot be woken by an interrupt: poll for the lock instead.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    interrupt::sleep_until(Clock::now() + pause);
    if (try_flock(fd.get(), mode, path)) return FileLock(path, mode, std::move(fd));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<FileLock> FileLock::try_acquire(const fs::path& path, LockMode mode) {
  UniqueFd fd = open_lock_file(path);
  if (!try_flock(fd.get(), mode, path)) return std::nullopt;
  return FileLock(path, mode, std::move(fd));
}

std::optional<FileLock> FileLock::acquire(const fs::path& path, LockMode mode,
                                          Clock::time_point deadline) {
  UniqueFd fd = open_lock_file(path);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    // The attempt comes before the deadline check, so a deadline already past still gets one try.
    // The last sleep is cut to the deadline, which allows a final try there.
    if (try_flock(fd.get(), mode, path)) return FileLock(path, mode, std::move(fd));
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    interrupt::sleep_until(std::min<Clock::time_point>(now + pause, deadline));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // Lets go of the lock held so far before taking over the other one.
    release();
    path_ = std::move(other.path_);
    mode_ = other.mode_;
    fd_ = std::move(other.fd_);
  }
  return *this;
}

// The explicit unlock matters when a forked child shares the open file: closing our descriptor
// alone would leave the lock held. The lock file is not deleted.
void FileLock::release() noexcept {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// Works on the text alone, so "a/../b" becomes "b" even if a is a link to elsewhere.
// "//a/./b/../c" gives "//a/c".
std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t initial = 0;
  while (initial < path.size() && path[initial] == '/') ++initial;
  // POSIX keeps exactly two leading slashes; one or three and more become one.
  const std::string lead = initial == 0 ? "" : (initial == 2 ? "//" : "/");
  std::vector<std::string> out;
  for (std::string& comp : rt::text::split(path.substr(initial), "/")) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      // A ".." removes the component before it. At the root it is dropped, so "/../x" gives "/x";
      // in a relative path it is kept, as in "../../x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (lead.empty()) {
        out.push_back(comp);
      }
      continue;
    }
    out.push_back(std::move(comp));
  }
  std::string result = lead + rt::text::join("/", out);
  return result.empty() ? "." : result;
}

std::string abspath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return normpath(path);
  std::string cwd;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) raise_errno();
    buf.resize(buf.size() * 2);
  }
  cwd = buf.data();
  return normpath(join_path(cwd, path));
}

// Takes the first variable that names an existing directory; whether it is writable is not
// checked.
std::string temp_directory() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const char* dir = std::getenv(name);
    struct stat st {};
    if (dir != nullptr && *dir != '\0' && ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return "/tmp";
}

TemporaryDirectory::TemporaryDirectory(std::string_view prefix, const std::string& parent) {
  std::string pattern = join_path(parent.empty() ? temp_directory() : parent, std::string(prefix) + "XXXXXX");
  // mkdtemp() replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) raise_errno(pattern);
  path_ = pattern;
  std::error_code ec;
  const fs::path absolute = fs::absolute(path_, ec);
  if (!ec) registry_slot_ = interrupt::register_temp_path(absolute.string(), /*directory=*/true);
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ec;
  // Errors are ignored, as a destructor must not throw. The path stays registered until the
  // removal has been tried.
  std::filesystem::remove_all(path_, ec);
  interrupt::unregister_temp_path(registry_slot_);
}

// Gives an anonymous in-memory file that other processes can open by path. The path names our
// descriptor number, for example /proc/1234/fd/7, so it works only while that descriptor stays
// open. No value means the facility is unavailable, whereas a failed write raises.
std::optional<MemoryFile> MemoryFile::create(const std::string& name, std::string_view content) {
  const int raw = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (raw < 0) return std::nullopt;
  MemoryFile file;
  file.fd_.reset(raw);
  // Must come before the seals, which forbid any further write.
  write_all_impl(raw, content, name);
  // Every reader sees exactly these bytes.
  ::fcntl(raw, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  file.path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(raw);
  // Without a /proc of ours (none mounted, or one of another pid namespace) no
  // child could open it: what the path holds must be these bytes.
  const UniqueFd probe(::open(file.path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!probe) return std::nullopt;
  try {
    // The probe is a separate open with its own offset at the start; raw itself stands at the end
    // after the write.
    if (read_fd(probe.get(), file.path_) != content) return std::nullopt;
  } catch (const OSError&) {
    return std::nullopt;
  }
  return file;
}

// Entries come in the order readdir() gives them, unsorted. Links to directories are listed under
// dirs, while dangling links and everything else go under files.
std::optional<DirListing> list_directory(const std::string& path, bool follow_final_link) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_final_link ? 0 : O_NOFOLLOW));
  if (raw < 0) return std::nullopt;
  // On success the stream owns raw, and closedir() closes it.
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    ::close(raw);
    return std::nullopt;
  }
  DirListing out;
  bool failed = false;
  for (;;) {
    // readdir() returns null both at the end and on an error; only errno, cleared beforehand,
    // tells them apart. After an error the partial listing is discarded.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      failed = errno != 0;
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(dir), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    (is_dir ? out.dirs : out.files).push_back(name);
  }
  ::closedir(dir);
  if (failed) return std::nullopt;
  return out;
}

// True for a dangling link as well. Any lstat() failure, including a denied permission, gives
// false.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Cuts at the last slash without normalizing: "a/b" gives "a", "/a" gives "/", "a" gives an empty
// text, and "a/" gives "a".
std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kavri::rt::fsio
