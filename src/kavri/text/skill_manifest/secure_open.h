// Opening and reading manifests through descriptors beneath a resolved skill root.
//
// A scan opens each root once (open_root_fd, proved to be the directory the caller
// looked at), walks to every manifest from that descriptor without following any
// symbolic link (open_manifest_beneath), and reads a bounded head or the whole file
// under a deadline (read_manifest_fd). An entry swapped or rewritten between its
// status and its open is refused with ESTALE, and a platform that cannot open
// without following a final link, or relative to a directory, opens nothing
// (ENOTSUP). Every descriptor is read-only and close-on-exec; the caller owns what
// is returned, and a failing call closes whatever it opened before it raises.
// Callers: the bounded manifest scan and the hash-bound re-read (to be built).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/rt/deadline.h"
#include "kavri/rt/fsio.h"

namespace kavri::skill_manifest {

// The descriptor flags: O_RDONLY|O_NOFOLLOW|O_CLOEXEC plus O_DIRECTORY for a
// directory or O_NONBLOCK for the manifest. Raises OSError ENOTSUP where the
// platform cannot open securely.
int secure_open_flags(bool directory);

// Same device, inode and file type.
bool same_inode(const struct stat& first, const struct stat& second) noexcept;
// Same inode, size and modification time in nanoseconds.
bool same_file_snapshot(const struct stat& first, const struct stat& second) noexcept;

// The root directory opened by its resolved path, proved to be `expected`'s inode.
rt::fsio::UniqueFd open_root_fd(const std::string& root, const struct stat& expected);

// The components of a relative path without empty and "." parts; ".." or an
// absolute path raises OSError EPERM.
std::vector<std::string> relative_parts(std::string_view relative);

// The directory `relative` beneath root_fd, reached one component at a time.
rt::fsio::UniqueFd open_directory_beneath(int root_fd, std::string_view relative);

struct OpenedManifest {
  rt::fsio::UniqueFd file_fd;    // the manifest
  rt::fsio::UniqueFd parent_fd;  // its directory, to take the status of `name` again
  std::string name;
  struct stat opened {};         // status of file_fd right after the open
};

// The manifest `relative` beneath root_fd; root_fd stays open.
OpenedManifest open_manifest_beneath(int root_fd, std::string_view relative);

// At most `size` bytes in chunks of 65536, the deadline tested before each chunk.
std::string read_manifest_fd(int fd, std::size_t size, const rt::deadline::Deadline& deadline);

}  // namespace kavri::skill_manifest
