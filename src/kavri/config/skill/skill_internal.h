// Helpers the skill module's sources share (not part of its interface).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavri::skill::detail {

// A bundle file as text: strict UTF-8 (UnicodeError otherwise), CR LF and lone CR
// read as LF, a leading byte-order mark kept.
std::string read_bundle_text(const std::filesystem::path& file);

// Replaces `name` in the open directory `dir_fd` with `bytes` atomically: a
// temporary beside it (never through a link), mode and (atime, mtime) set, fsync,
// rename. A file that already holds the same bytes and mode (and modification
// time, when times are given) is left as it is, so a repeated install changes
// nothing. Failures name `shown`.
void write_file_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode,
                   const std::optional<std::pair<struct timespec, struct timespec>>& times,
                   const std::filesystem::path& shown);

// mkdir -p and remove, failing with the OSError kinds of rt/errors.h.
void make_dirs(const std::filesystem::path& dir);
void remove_path(const std::filesystem::path& path);

}  // namespace kavri::skill::detail
