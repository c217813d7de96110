// Finding the packaged skill bundles, copying them into host directories and
// exporting the search skill as a zip package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "kavri/config/skill/skill.h"
#include "kavri/config/skill/skill_internal.h"
#include "kavri/rt/data_files.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::skill {

namespace fs = std::filesystem;

namespace {

// Finds a skill bundle among the installed data directories or the source checkout, then either
// copies its tree to a destination or packs it into a zip archive. Both uses go through
// bundle_entries, which lists a tree in a fixed order, so equal trees are handled in the same
// sequence. Copies go through write_file_at, which skips files that already match and replaces the
// others by renaming a finished temporary file. The main skill has a built-in text that stands in
// when its bundle is not found. The only shared state is the override of the search locations, and
// this mutex guards it.
std::mutex& locations_mutex() {
  static std::mutex m;
  return m;
}

// Takes no lock itself, so a caller must hold locations_mutex for as long as it uses the
// reference. An empty optional means that the normal lookup applies.
std::optional<BundleLocations>& locations_override() {
  static std::optional<BundleLocations> value;
  return value;
}

// Whether `path` is a directory (links followed); anything that cannot be
// inspected counts as not one.
bool is_dir_quiet(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

// Appends paths relative to the top directory, joined with "/", and true for a directory. A
// directory comes before its contents, and names are sorted within each directory, not over whole
// paths: a directory "a" holding "b" beside a file "a.txt" gives "a", "a/b", "a.txt", although
// "a.txt" sorts before "a/b" as plain text.
void walk(const fs::path& dir, const std::string& rel, std::vector<std::pair<std::string, bool>>& out) {
  // The names are collected first because a directory iterator promises no order. It also means
  // the directory is closed again before the recursion opens the next one.
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // A failure to open the directory or to advance in it ends the loop and is raised here, so a
  // partly read directory is not taken for a complete one. A single entry that cannot be inspected
  // is merely skipped further down.
  if (ec) rt::raise_os_error(ec.value(), dir.string());
  std::sort(names.begin(), names.end());  // byte order is code-point order
  for (const std::string& name : names) {
    const fs::path abs = dir / name;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const fs::file_status own = fs::symlink_status(abs, ec);
    if (ec) continue;
    // Links are sorted out before the directory test so that the recursion enters real directories
    // only. A link to its own parent directory therefore cannot make the walk endless.
    if (fs::is_symlink(own)) {
      // A link to a file is taken as the file; a link to a directory becomes an
      // empty directory (its content is not walked); a dangling link is passed over.
      const fs::file_status target = fs::status(abs, ec);
      if (ec) continue;
      if (fs::is_directory(target)) {
        out.emplace_back(child, true);
      } else if (fs::is_regular_file(target)) {
        out.emplace_back(child, false);
      }
      continue;
    }
    // Sockets, pipes and devices match neither branch and are left out of the list.
    if (fs::is_directory(own)) {
      out.emplace_back(child, true);
      walk(abs, child, out);
    } else if (fs::is_regular_file(own)) {
      out.emplace_back(child, false);
    }
  }
}

// Splits at "/" and drops empty pieces: "a//b/" gives "a" and "b", and an empty string gives an
// empty list. The names "." and ".." get no special treatment.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t slash = rel.find('/', start);
    const std::size_t end = slash == std::string::npos ? rel.size() : slash;
    if (end > start) parts.push_back(rel.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Whether the file `name` in `dir_fd` already holds exactly `bytes` with `mode` (and
// `mtime`, when one is asked for): then rewriting it would change nothing.
bool same_file(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode,
               const struct timespec* mtime) {
  // With O_NOFOLLOW a link of this name fails to open and so counts as different, even when its
  // target holds the right bytes. The caller then replaces the link with a real file.
  rt::fsio::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The cheap comparisons come before the read. The mask is needed because both modes can carry
  // file type bits: 0100644 & 07777 is 0644.
  if ((st.st_mode & 07777) != (mode & 07777) || static_cast<std::size_t>(st.st_size) != bytes.size()) return false;
  if (mtime && (st.st_mtim.tv_sec != mtime->tv_sec || st.st_mtim.tv_nsec != mtime->tv_nsec)) return false;
  // A read that fails counts as a difference, so the worst result is a rewrite that was not
  // needed.
  try {
    return rt::fsio::read_fd(fd.get(), name, bytes.size() + 1) == bytes;
  } catch (const rt::OSError&) {
    return false;
  }
}

}  // namespace

namespace detail {

// Makes missing parents as well, and a directory that already exists is no error, so callers need
// not check first.
void make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) rt::raise_os_error(ec.value(), dir.string());
}

// A path that does not exist is no error. A directory goes only if it is empty, and a link is
// removed without touching its target.
void remove_path(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) rt::raise_os_error(ec.value(), path.string());
}

std::vector<std::pair<std::string, bool>> bundle_entries(const fs::path& dir) {
  std::vector<std::pair<std::string, bool>> out;
  walk(dir, "", out);
  return out;
}

// The bytes are checked as UTF-8 before the newlines are handled, so invalid text raises an error
// instead of being passed on. Copying and exporting do not come through here; they keep the raw
// bytes of each file.
std::string read_bundle_text(const fs::path& file) {
  const std::string bytes = rt::fsio::read_file(file);
  if (auto error = rt::text::strict_utf8_error(bytes)) throw rt::UnicodeError(*error);
  return rt::text::universal_newlines(bytes);
}

// Writes a temporary file beside the target and renames it into place, so a reader finds the old
// content or the new, never half of it. The pair holds access time, then modification time. The
// shown path serves error messages; the file itself is reached through dir_fd.
void write_file_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode,
                   const std::optional<std::pair<struct timespec, struct timespec>>& times, const fs::path& shown) {
  // Only the modification time is compared, since merely reading a file can move its access time.
  if (same_file(dir_fd, name, bytes, mode, times ? &times->second : nullptr)) return;
  const std::string temp = "." + name + "." + rt::digest::token_hex(8) + ".tmp";
  // O_EXCL refuses a name that already exists. A failed open leaves before the try block, so the
  // cleanup below removes only a file that this call created. Mode 0600 keeps the content private
  // until the final mode is set.
  rt::fsio::UniqueFd fd(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) rt::raise_errno(shown.string());
  try {
    rt::fsio::write_all(fd.get(), bytes, shown);
    // The mode is set explicitly because the one given to openat is reduced by the umask. The
    // times come after the writing, which would otherwise move them again.
    if (::fchmod(fd.get(), mode & 07777) != 0) rt::raise_errno(shown.string());
    if (times) {
      const struct timespec ts[2] = {times->first, times->second};
      if (::futimens(fd.get(), ts) != 0) rt::raise_errno(shown.string());
    }
    // Flushes the data before the rename, so that a crash does not leave the final name on a file
    // whose content never reached the disk.
    if (::fsync(fd.get()) != 0) rt::raise_errno(shown.string());
    fd.reset();
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) rt::raise_errno(shown.string());
  } catch (...) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    throw;
  }
}

}  // namespace detail

// Returns a copy, so callers can go through the locations without holding the lock. An override
// replaces both kinds of location; it is not merged with the real ones.
BundleLocations bundle_locations() {
  {
    std::lock_guard lock(locations_mutex());
    if (locations_override()) return *locations_override();
  }
  return BundleLocations{rt::data_files::installed_data_dirs(), rt::data_files::source_checkout_root()};
}

void set_bundle_locations_for_testing(std::optional<BundleLocations> locations) {
  std::lock_guard lock(locations_mutex());
  locations_override() = std::move(locations);
}

// Tries the installed directories in their given order, then the checkout, and the first existing
// directory wins without a look at its contents. The two places use different names: the main
// skill is "skill" under a data directory but "skills/kavri" in a checkout. The exception type
// matters, because read_skill_md and copy_skill_bundle catch it to fall back on the built-in text.
fs::path locate_skill_dir(std::string_view wheel_data_name, std::string_view repo_dir_name) {
  const BundleLocations where = bundle_locations();
  for (const fs::path& data_dir : where.installed_data_dirs) {
    const fs::path candidate = data_dir / std::string(wheel_data_name);
    if (is_dir_quiet(candidate)) return candidate;
  }
  if (where.checkout_root) {
    const fs::path candidate = *where.checkout_root / "skills" / std::string(repo_dir_name);
    if (is_dir_quiet(candidate)) return candidate;
  }
  throw rt::FileNotFoundError(fmt::format("skills/{}/ not found (neither packaged at kavri/data/{}/ nor repo-relative)",
                                          repo_dir_name, wheel_data_name));
}

fs::path skill_dir_path() { return locate_skill_dir("skill", "kavri"); }
fs::path kavri_agents_md_dir() { return locate_skill_dir("skill-kavri-agents-md", "kavri-agents-md"); }
fs::path kavri_explorer_skill_dir() { return locate_skill_dir("skill-kavri-explorer", "kavri-explorer"); }
fs::path planning_with_files_skill_dir() {
  return locate_skill_dir("skill-planning-with-files", "planning-with-files");
}

std::string generate_claude_skill() {
  return "# kavri\n"
         "\n"
         "Use kavri for semantic repository search when exact keywords are unknown.\n"
         "Use `rg` for exact literals, known files, regex, and exhaustive sweeps.\n"
         "\n"
         "Tool choice:\n"
         "- Concept / intent, behavior, architecture, unfamiliar code: `kavri search`.\n"
         "- Exact literal/regex or known file: `rg` or direct file reads.\n"
         "- Go dependency source: resolve the real directory with `go list`, then search it.\n"
         "\n"
         "Query contract:\n"
         "- Ask a natural-language retrieval goal/question: what to find, learn, or verify.\n"
         "- Do not rewrite the question as regex, keyword soup, guessed symbols, or synonym fan-out.\n"
         "- Scope with path, `--type`, or `--glob`; read cited evidence before searching again.\n"
         "\n"
         "CLI:\n"
         "- `kavri search \"natural-language retrieval goal or question\" .`\n"
         "- `kavri search \"natural-language retrieval goal or question\" --type go <dir>`\n"
         "- `kavri search \"natural-language retrieval goal or question\" -g 'src/**/*.py' .`\n";
}

std::string read_skill_md() {
  try {
    return detail::read_bundle_text(skill_dir_path() / "SKILL.md");
  } catch (const rt::FileNotFoundError&) {
    return generate_claude_skill();
  }
}

// Lays the bundle over whatever the destination holds: files with the same name are replaced, and
// files the bundle does not have stay. The destination is made at the first entry, so an empty
// bundle creates nothing.
void copy_dir_bundle(const fs::path& src_dir, const fs::path& dest_dir) {
  bool dest_ready = false;
  for (const auto& [rel, is_dir] : detail::bundle_entries(src_dir)) {
    if (!dest_ready) {
      detail::make_dirs(dest_dir);
      dest_ready = true;
    }
    std::vector<std::string> levels = components(rel);
    if (is_dir) {
      // The returned descriptor is dropped at once; the call is made for the directory itself, so
      // that one without files appears in the copy too.
      rt::fsio::open_directory_chain(dest_dir, levels, 0777);
      continue;
    }
    // For "docs/a.md" the name is "a.md" and "docs" stays in levels. The list cannot be empty
    // here, since each entry has a non-empty name.
    const std::string name = levels.back();
    levels.pop_back();
    const fs::path source = src_dir / rel;
    struct stat st {};
    // Follows links, so a linked file is copied with the mode and times of its target. It runs
    // before the read because reading can change the access time.
    if (::stat(source.c_str(), &st) != 0) rt::raise_errno(source.string());
    const std::string bytes = rt::fsio::read_file(source);
    const rt::fsio::UniqueFd parent = rt::fsio::open_directory_chain(dest_dir, levels, 0777);
    // Carrying over the modification time is what lets a second copy of an unchanged bundle match
    // in same_file and write nothing.
    detail::write_file_at(parent.get(), name, bytes, st.st_mode, std::make_pair(st.st_atim, st.st_mtim),
                          dest_dir / rel);
  }
}

void copy_skill_bundle(const fs::path& skill_dir) {
  try {
    copy_dir_bundle(skill_dir_path(), skill_dir);
  } catch (const rt::FileNotFoundError&) {
    detail::make_dirs(skill_dir);
    const rt::fsio::UniqueFd dir = rt::fsio::open_directory_chain(skill_dir, {}, std::nullopt);
    detail::write_file_at(dir.get(), "SKILL.md", generate_claude_skill(), 0644, std::nullopt, skill_dir / "SKILL.md");
  }
}

fs::path copy_kavri_explorer_skill_bundle(const fs::path& skills_root) {
  const fs::path dest = skills_root / "kavri-explorer";
  copy_dir_bundle(kavri_explorer_skill_dir(), dest);
  return dest / "SKILL.md";
}

namespace {

// The end-of-central-directory record alone: a zip archive without entries, which
// libzip would not leave on disk.
constexpr std::string_view EMPTY_ZIP("PK\x05\x06\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 22);

// Drops an archive without writing it, on the paths that leave before a successful zip_close.
struct ZipDiscard {
  void operator()(zip_t* z) const noexcept {
    if (z) zip_discard(z);
  }
};

// The earliest time a zip entry can carry (1980-01-01 00:00 local time).
std::time_t zip_epoch() {
  std::tm tm{};
  // Years count from 1900 and months from 0, so 80 and 0 mean January 1980. The -1 below leaves it
  // to mktime to work out daylight saving time.
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

// The bundle is located before the archive is opened, so a missing bundle raises an error while an
// existing output file is still untouched.
std::string export_skill(const fs::path& output) {
  // A bare file name has an empty parent path, which create_directories would reject.
  if (!output.parent_path().empty()) detail::make_dirs(output.parent_path());
  const fs::path bundle = skill_dir_path();

  int zip_error_code = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zip_error_code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, zip_error_code);
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    const std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw rt::OSError(fmt::format("{}: {}", output.string(), text));
  }
  auto fail_zip = [&](const std::string& what) {
    throw rt::OSError(fmt::format("{}: {}", what, zip_strerror(archive.get())));
  };

  // A file that cannot be added ends the export, but the archive is still closed
  // with the entries written before it.
  std::exception_ptr pending;
  std::size_t added = 0;
  try {
    const std::time_t earliest = zip_epoch();
    for (const auto& [rel, is_dir] : detail::bundle_entries(bundle)) {
      if (is_dir) continue;
      const fs::path source = bundle / rel;
      struct stat st {};
      if (::stat(source.c_str(), &st) != 0) rt::raise_errno(source.string());
      if (st.st_mtime < earliest) throw rt::ValueError("ZIP does not support timestamps before 1980");
      const std::string bytes = rt::fsio::read_file(source);
      // libzip reads the buffer only in zip_close, after bytes is gone, and releases it with free,
      // hence a malloc copy. An empty file asks for one byte because malloc(0) may return null,
      // which would look like running out of memory.
      void* copy = std::malloc(bytes.empty() ? 1 : bytes.size());
      if (!copy) throw std::bad_alloc();
      std::memcpy(copy, bytes.data(), bytes.size());
      zip_source_t* src = zip_source_buffer(archive.get(), copy, bytes.size(), 1);
      if (!src) {
        std::free(copy);
        fail_zip(source.string());
      }
      const std::string entry = "kavri/" + rel;
      // On success the archive owns the source. On failure it is still ours, and zip_source_free
      // releases it together with the copy.
      const zip_int64_t index = zip_file_add(archive.get(), entry.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        zip_source_free(src);
        fail_zip(source.string());
      }
      const auto at = static_cast<zip_uint64_t>(index);
      // Unix permissions sit in the upper 16 bits of the attributes: mode 0100644 is 0x81A4 and
      // becomes 0x81A40000.
      if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
          zip_file_set_mtime(archive.get(), at, st.st_mtime, 0) != 0 ||
          zip_file_set_external_attributes(archive.get(), at, 0, ZIP_OPSYS_UNIX,
                                           static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) != 0) {
        fail_zip(source.string());
      }
      ++added;
    }
  } catch (...) {
    pending = std::current_exception();
  }

  // Reached with an empty bundle, but also when the very first file fails; then the empty archive
  // is written and the error is raised afterwards. The handle is discarded before the output is
  // written by other means.
  if (added == 0) {
    archive.reset();
    rt::fsio::AtomicWriteOptions write_options;
    write_options.mode = 0644;
    rt::fsio::atomic_write(output, EMPTY_ZIP, write_options);
  } else {
    // A successful zip_close frees the handle, so release must follow or the deleter would free it
    // again. After a failure the handle is still valid: fail_zip reads its message, and the
    // deleter then discards it.
    if (zip_close(archive.get()) != 0) fail_zip(output.string());
    archive.release();
  }
  if (pending) std::rethrow_exception(pending);
  return "Exported skill package to " + rt::fsio::normpath(output.string());
}

}  // namespace kavri::skill
