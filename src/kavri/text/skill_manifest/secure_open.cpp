// Descriptor-relative manifest opening with identity checks.
#include "kavri/text/skill_manifest/secure_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::skill_manifest {

using rt::fsio::UniqueFd;

namespace {

constexpr std::size_t READ_CHUNK = 65536;

// Takes an explicit error code for refusals decided here, where errno holds nothing relevant.
[[noreturn]] void refuse(int err, const char* message) { throw rt::OSError(err, message); }

struct stat fstat_checked(int fd) {
  struct stat st {};
  while (::fstat(fd, &st) != 0) {
    if (errno != EINTR) rt::raise_errno();
  }
  return st;
}

// Returns -1 with errno still set by the failed open, so the caller must raise before making
// another call that could change it. An interrupted open is simply tried again.
int open_retrying(int dir_fd, const char* path, int flags) {
  for (;;) {
    const int fd = dir_fd == AT_FDCWD ? ::open(path, flags) : ::openat(dir_fd, path, flags);
    if (fd >= 0) return fd;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

int secure_open_flags(bool directory) {
#if !defined(O_NOFOLLOW) || !defined(AT_FDCWD)
  (void)directory;
  refuse(ENOTSUP, "secure no-follow directory-relative open is unavailable");
#else
  int flags = O_RDONLY | O_NOFOLLOW;
#ifdef O_CLOEXEC
  flags |= O_CLOEXEC;
#endif
  if (directory) {
#ifdef O_DIRECTORY
    flags |= O_DIRECTORY;
#endif
  } else {
#ifdef O_NONBLOCK
    // Without this flag, opening a FIFO for reading would block until a writer appears, before the
    // caller could test the file type.
    flags |= O_NONBLOCK;
#endif
  }
  return flags;
#endif
}

// Only the type bits of the mode are compared, so a permission change alone does not make two
// statuses differ. The type matters because an inode number can be reused for another kind of
// file.
bool same_inode(const struct stat& first, const struct stat& second) noexcept {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino &&
         (first.st_mode & S_IFMT) == (second.st_mode & S_IFMT);
}

bool same_file_snapshot(const struct stat& first, const struct stat& second) noexcept {
  return same_inode(first, second) && first.st_size == second.st_size &&
         rt::fsio::ns_of(first.st_mtim) == rt::fsio::ns_of(second.st_mtim);
}

UniqueFd open_root_fd(const std::string& root, const struct stat& expected) {
  const int flags = secure_open_flags(true);
  UniqueFd fd(open_retrying(AT_FDCWD, root.c_str(), flags));
  if (!fd) rt::raise_errno(root);
  // The status comes from the open descriptor rather than the path, so it describes the directory
  // that later walks will start from.
  const struct stat opened = fstat_checked(fd.get());
  if (!same_inode(expected, opened) || !S_ISDIR(opened.st_mode)) refuse(ESTALE, "skill root changed while opening");
  return fd;
}

std::vector<std::string> relative_parts(std::string_view relative) {
  std::vector<std::string> parts;
  if (!relative.empty() && relative.front() == '/') refuse(EPERM, "unsafe relative path component");
  std::size_t start = 0;
  // The bound includes the end so that an empty input or a trailing slash yields one last empty
  // part, which is dropped. For example, "a//./b/" gives "a" and "b", and "" gives no parts.
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") refuse(EPERM, "unsafe relative path component");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

namespace {

// Opens the first `count` parts one at a time, each relative to the directory before it.
// O_NOFOLLOW guards just the last component of a path, so passing single components is what makes
// a link at any level fail.
UniqueFd walk(int root_fd, const std::vector<std::string>& parts, std::size_t count) {
  // Walking starts from a duplicate, so replacing `current` never closes the caller's root_fd.
  // With a count of 0 the duplicate itself is returned.
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) rt::raise_errno();
  for (std::size_t i = 0; i < count; ++i) {
    const int flags = secure_open_flags(true);
    UniqueFd next(open_retrying(current.get(), parts[i].c_str(), flags));
    if (!next) rt::raise_errno(parts[i]);
    // The held descriptor closes as `current` takes the next one.
    current = std::move(next);
  }
  return current;
}

}  // namespace

UniqueFd open_directory_beneath(int root_fd, std::string_view relative) {
  const auto parts = relative_parts(relative);
  return walk(root_fd, parts, parts.size());
}

OpenedManifest open_manifest_beneath(int root_fd, std::string_view relative) {
  const auto parts = relative_parts(relative);
  if (parts.empty()) refuse(EISDIR, "manifest path resolves to the skill root");
  OpenedManifest out;
  // The last part is left out of the walk: for "a/b/SKILL.md" the parent is "a/b" and the name is
  // "SKILL.md".
  out.parent_fd = walk(root_fd, parts, parts.size() - 1);
  out.name = parts.back();
  struct stat before {};
  // The status is taken without following a link and before the open, so that the comparison below
  // can tell whether the name came to mean another file, or the file was modified, in between.
  while (::fstatat(out.parent_fd.get(), out.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EINTR) rt::raise_errno(out.name);
  }
  const int flags = secure_open_flags(false);
  out.file_fd = UniqueFd(open_retrying(out.parent_fd.get(), out.name.c_str(), flags));
  if (!out.file_fd) rt::raise_errno(out.name);
  out.opened = fstat_checked(out.file_fd.get());
  if (!same_file_snapshot(before, out.opened)) refuse(ESTALE, "manifest changed while opening");
  return out;
}

// Stops early at end of file and returns what it has, so a result shorter than `size` is the
// caller's sign that the file shrank. A size of 0 returns at once without testing the deadline.
std::string read_manifest_fd(int fd, std::size_t size, const rt::deadline::Deadline& deadline) {
  std::string data;
  std::size_t remaining = size;
  std::string chunk;
  while (remaining != 0) {
    if (deadline.expired()) throw rt::TimeoutError("skill manifest scan deadline exceeded while reading");
    // A size of 150000 is requested as 65536, 65536 and 18928 bytes when every read is full. A
    // short read lowers `remaining` by just what arrived, and the loop asks again for the rest.
    chunk.resize(std::min(remaining, READ_CHUNK));
    ssize_t got = 0;
    do {
      got = ::read(fd, chunk.data(), chunk.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) rt::raise_errno();
    if (got == 0) break;
    data.append(chunk.data(), static_cast<std::size_t>(got));
    remaining -= static_cast<std::size_t>(got);
  }
  return data;
}

}  // namespace kavri::skill_manifest
