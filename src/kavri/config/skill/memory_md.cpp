// The kavri block in a host's Markdown memory file: injected, refreshed or removed
// while every byte outside it, the byte-order mark and the newline convention stay.
#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "kavri/config/skill/skill.h"
#include "kavri/config/skill/skill_internal.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::skill {

namespace fs = std::filesystem;

namespace {

// Expects `cwd` as given: a relative one stays relative, so the paths in result and error messages
// show it the same way.
fs::path memory_dir(const MemoryFileOptions& options) {
  return options.cwd.empty() ? fs::current_path() : fs::path(options.cwd);
}

// The file the operations really read and write. The path as joined, unless a
// symbolic link stands on the way below `dir`: then the link's resolved target,
// which must lie inside `dir` (a user's memory file kept elsewhere through a link
// is not rewritten behind the user's back).
fs::path memory_target(const fs::path& dir, const fs::path& path, std::string_view filename) {
  bool linked = false;
  // The walk starts at `dir` and tests only the components of `filename`, so a link in `dir`
  // itself or above it is accepted. Each test uses symlink_status, which looks at the entry
  // itself; a status that follows links would never report one.
  fs::path walk = dir;
  for (const auto& part : fs::path(filename)) {
    walk /= part;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(walk, ec)) && !ec) {
      linked = true;
      break;
    }
  }
  if (!linked) return path;
  std::error_code ec;
  // Both sides are resolved before they are compared, since `dir` may itself be reached through a
  // link and its unresolved spelling would then not match the resolved target.
  const fs::path base = fs::weakly_canonical(dir, ec);
  const fs::path real = ec ? fs::path() : fs::weakly_canonical(path, ec);
  if (!ec) {
    // With base /w, a target /w/docs/A.md gives docs/A.md and is accepted, while /etc/A.md gives
    // ../etc/A.md and falls through to the throw. An empty result means no relative path exists,
    // and "." means the link leads to the directory itself. An error while resolving ends in the
    // same refusal.
    const fs::path rel = real.lexically_relative(base);
    if (!rel.empty() && *rel.begin() != ".." && rel != ".") return real;
  }
  throw rt::ValueError(fmt::format("{} is a symbolic link that leads out of {}; refusing to write it",
                                   path.string(), dir.string()));
}

// Counts matches that do not overlap. The needle must not be empty: the search would then never
// advance and the loop would not end.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// A marker position in characters, -1 when absent.
long long cp_pos(std::string_view text, std::size_t byte_pos) {
  if (byte_pos == std::string_view::npos) return -1;
  return static_cast<long long>(rt::text::byte_to_cp(text, byte_pos));
}

// Positions are reported in characters, not bytes, counted after the byte-order mark. A file with
// only the begin marker, after five characters, reports begin_pos=5, end_pos=-1.
[[noreturn]] void corrupted(const fs::path& path, std::string_view text, std::size_t begin, std::size_t end) {
  throw rt::ValueError(fmt::format("{} has a corrupted kavri memory-md section (begin_pos={}, end_pos={})",
                                   path.string(), cp_pos(text, begin), cp_pos(text, end)));
}

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

}  // namespace

std::pair<std::string, bool> read_preserving_bom(const fs::path& path) {
  std::string bytes = rt::fsio::read_file(path);
  const bool had_bom = bytes.starts_with(BOM);
  // The mark is cut off here and handed back as a flag, so marker positions and the empty-text
  // test see only real content. Callers must pass the flag to write_preserving_bom or the file
  // loses its mark.
  if (had_bom) bytes.erase(0, BOM.size());
  if (rt::text::strict_utf8_error(bytes)) {
    throw rt::ValueError(fmt::format("{} is not a UTF-8 text file; skipping memory-md step", path.string()));
  }
  return {std::move(bytes), had_bom};
}

std::string_view detect_newline_style(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? std::string_view("\r\n") : std::string_view("\n");
}

int trailing_newline_count(std::string_view text, std::string_view nl) {
  const std::string twice = std::string(nl) + std::string(nl);
  // The double ending is tested first because such a text also ends with a single `nl`.
  if (ends_with(text, twice)) return 2;
  if (ends_with(text, nl)) return 1;
  return 0;
}

void write_preserving_bom(const fs::path& path, std::string_view text, bool had_bom) {
  std::string data;
  if (had_bom) data += BOM;
  data += text;
  // The file keeps its permission bits; a new one gets the usual 0644.
  mode_t mode = 0644;
  struct stat st {};
  // The mask drops the file-type bits of st_mode and keeps the permission, set-id and sticky bits.
  // When stat fails, as for a new file, 0644 stands.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  rt::fsio::AtomicWriteOptions write_options;
  write_options.mode = mode;
  rt::fsio::atomic_write(path, data, write_options);
}

std::string install_md_section(std::string_view filename, std::string_view render_fmt,
                               const MemoryFileOptions& options) {
  const fs::path dir = memory_dir(options);
  const fs::path path = dir / std::string(filename);
  // Rendering comes before any look at the file, so an unknown format or a missing bundle fails
  // with nothing touched, in a dry run too. The block ends at MARK_END without a newline; each
  // branch below decides what follows it.
  const std::string new_block = fmt::format("{}\n{}\n{}", MARK_BEGIN, render_skill(render_fmt), MARK_END);
  const fs::path target = memory_target(dir, path, filename);

  std::error_code ec;
  if (!fs::exists(target, ec)) {
    // A missing file leaves `ec` clear. A set `ec` means the path could not be examined, which
    // must not be taken for absence and lead to creating a file.
    if (ec) rt::raise_os_error(ec.value(), path.string());
    if (options.dry_run) return fmt::format("Would create {} with kavri memory-md block", path.string());
    if (!target.parent_path().empty()) detail::make_dirs(target.parent_path());
    write_preserving_bom(target, new_block + "\n", false);
    return fmt::format("Created {} with kavri memory-md block", path.string());
  }

  const auto [text, had_bom] = read_preserving_bom(target);
  const std::size_t begin_count = count_of(text, MARK_BEGIN);
  const std::size_t end_count = count_of(text, MARK_END);
  // The searches below see only the first of each marker, so with duplicates the replaced span
  // could be the wrong one or swallow text between two blocks.
  if (begin_count > 1 || end_count > 1) {
    throw rt::ValueError(
        fmt::format("{} contains multiple kavri memory-md markers; refusing to heal (begin={}, end={})",
                    path.string(), begin_count, end_count));
  }
  const std::size_t begin = text.find(MARK_BEGIN);
  const std::size_t end = text.find(MARK_END);

  std::string content;
  if (begin == std::string::npos && end == std::string::npos) {
    if (text.empty()) {
      content = new_block + "\n";
    } else {
      const std::string nl(detect_newline_style(text));
      const int trail = trailing_newline_count(text, nl);
      // The separator tops up the existing ending to one blank line before the block, and the
      // block gets a final newline only if the text had one. With "\n" style, "a" becomes "a",
      // blank line, block with no newline after it; "a\n" gets one more newline before the block
      // and one after it.
      const std::string sep = trail == 2 ? "" : trail == 1 ? nl : nl + nl;
      const std::string block_trail = trail >= 1 ? nl : "";
      content = text + sep + new_block + block_trail;
    }
  } else if (begin == std::string::npos || end == std::string::npos || begin >= end) {
    corrupted(path, text, begin, end);
  } else {
    // Whatever followed the old end marker, its newline included, comes from the old text.
    // Refreshing with an unchanged rendering therefore rebuilds identical text, which the
    // comparison before the write relies on.
    content = text.substr(0, begin) + new_block + text.substr(end + MARK_END.size());
  }

  if (options.dry_run) return fmt::format("Would update {} with kavri memory-md block", path.string());
  // A refresh that changes no byte leaves the file alone (same inode, same times),
  // so a repeated set-up is a true no-op for the host.
  if (content != text) write_preserving_bom(target, content, had_bom);
  // The same line is returned when nothing had to be written.
  return fmt::format("Updated {} with kavri memory-md block", path.string());
}

std::string uninstall_md_section(std::string_view filename, const MemoryFileOptions& options) {
  const fs::path dir = memory_dir(options);
  const fs::path path = dir / std::string(filename);
  const fs::path target = memory_target(dir, path, filename);

  std::error_code ec;
  if (!fs::exists(target, ec)) {
    if (ec) rt::raise_os_error(ec.value(), path.string());
    return fmt::format("Nothing to remove (not found: {})", path.string());
  }
  std::string text;
  bool had_bom = false;
  try {
    std::tie(text, had_bom) = read_preserving_bom(target);
  } catch (const rt::ValueError&) {
    // Here undecodable text is reported as nothing to remove, whereas install lets the same
    // ValueError reach its caller.
    return fmt::format("Nothing to remove ({} is not UTF-8)", path.string());
  }
  const std::size_t begin = text.find(MARK_BEGIN);
  const std::size_t end = text.find(MARK_END);
  if (begin == std::string::npos && end == std::string::npos) {
    return fmt::format("Nothing to remove (no kavri memory-md block in {})", path.string());
  }
  if (begin == std::string::npos || end == std::string::npos || begin >= end) corrupted(path, text, begin, end);

  const std::string prefix = text.substr(0, begin);
  const std::string suffix = text.substr(end + MARK_END.size());
  // Taken from the whole text, block included, before the cut.
  const std::string nl(detect_newline_style(text));
  // Only CR and LF are trimmed around the cut, so spaces and tabs next to the block survive, and a
  // file holding them is not treated as empty below.
  const std::string prefix_trimmed = rt::text::rstrip(prefix, "\r\n");
  const std::string suffix_trimmed = rt::text::lstrip(suffix, "\r\n");

  if (prefix_trimmed.empty() && suffix_trimmed.empty()) {
    if (options.dry_run) return fmt::format("Would delete {} (only contained kavri block)", path.string());
    // `target` is the resolved file, so removing it leaves a link at `path` behind; that link is
    // removed next, and a failure there is ignored.
    detail::remove_path(target);
    // A link inside the directory that led to the deleted file would only dangle.
    if (target != path && fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
    return fmt::format("Deleted {} (only contained kavri block)", path.string());
  }
  std::string joined;
  if (!prefix_trimmed.empty() && !suffix_trimmed.empty()) {
    // Text on both sides is rejoined with exactly one blank line, however many newlines surrounded
    // the block.
    joined = prefix_trimmed + nl + nl + suffix_trimmed;
  } else {
    joined = prefix_trimmed.empty() ? suffix_trimmed : prefix_trimmed;
  }
  // A non-empty suffix means something, at least a newline, followed the block, so the result must
  // end with a newline as well. This undoes install's choice: "a\n" with the block added has the
  // suffix "\n" and comes back as "a\n", while "a" has no suffix and comes back as "a".
  if (!suffix.empty() && !joined.ends_with('\n')) joined += nl;

  if (options.dry_run) return fmt::format("Would remove kavri memory-md block from {}", path.string());
  write_preserving_bom(target, joined, had_bom);
  return fmt::format("Removed kavri memory-md block from {}", path.string());
}

}  // namespace kavri::skill
