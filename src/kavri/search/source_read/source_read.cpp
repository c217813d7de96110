/*
 * Serves one page of a file's text in a fixed order of steps: check the options, confine the path,
 * read and hash the source, swap in converted text for document formats, check the encoding,
 * compute the fingerprint, then select lines and cut the page. The source is hashed before the
 * swap because the converted text is checked against that digest. The fingerprint covers the whole
 * served text, so it is the same for each page and line range of one version. The test hook is the
 * one piece of mutable state kept here between calls, and a mutex guards it.
 */
#include "kavri/search/source_read/source_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/errors.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/search/source_map/source_map.h"

namespace kavri::source_read {

namespace {

namespace cc = conversion_cache;
using errors::InvalidArgumentsError;
using nlohmann::ordered_json;

[[noreturn]] void refuse(std::string_view message) { throw InvalidArgumentsError(std::string(message)); }

// Allocated once and not destroyed, so the mutex and the hook stay usable while other static
// objects are torn down at exit.
std::mutex& hook_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// Callers hold hook_mutex() while they use the returned reference.
detail::ReadHook& hook_slot() {
  static detail::ReadHook* hook = new detail::ReadHook;
  return *hook;
}

// ---- lexical paths -------------------------------------------------------------
// Paths compare by their components, as written: "." and empty components carry
// no meaning and are dropped, ".." is kept (only resolution folds it), so a path
// spelled with ".." never equals the file it resolves to.

using Parts = std::vector<std::string>;

Parts parts_of(std::string_view path) {
  Parts out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(start, end - start);
    // "/a//./b/" gives {"a", "b"}, while "/a/../b" keeps all three components.
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joined(const Parts& parts) {
  // The root directory has no components, so an empty list stands for "/".
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

std::string current_directory() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) rt::raise_errno();
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

// `path` made absolute against `base` (an absolute path) when it is relative.
Parts absolute_parts(const std::string& path, const std::string& base) {
  if (!path.empty() && path.front() == '/') return parts_of(path);
  Parts out = parts_of(base);
  for (std::string& part : parts_of(path)) out.push_back(std::move(part));
  return out;
}

// Comparing whole components keeps "/data/ab" from counting as below "/data/a", which a plain
// string prefix test would allow. A path is a prefix of itself.
bool starts_with_parts(const Parts& path, const Parts& prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (path[i] != prefix[i]) return false;
  return true;
}

// Every link and ".." resolved; the path must exist (its not-found error goes
// through).
std::string resolve_strict(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) rt::raise_errno(path);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The resolved source file that `path` names inside `root`; refuses a path outside
// the root and one that reaches its file through a link or "..".
std::string confine(const std::string& root, const std::string& path) {
  const std::string cwd = current_directory();
  const Parts lexical_root = absolute_parts(rt::fsio::expand_user(root), cwd);
  const std::string anchor = resolve_strict(joined(lexical_root));
  const bool anchor_is_dir = is_directory(anchor);
  // The root may itself be a file. Relative paths are then taken from its parent directory, but
  // only that one file passes the check below.
  const std::string base = anchor_is_dir ? anchor : rt::fsio::parent_dir(anchor);
  const Parts candidate = absolute_parts(rt::fsio::expand_user(path), base.empty() ? "/" : base);
  // A path spelled through the root's own links, as the root was given, is taken
  // below the anchor.
  Parts target = candidate;
  // With root "/tmp/link" leading to "/srv/data", the path "/tmp/link/a.txt" becomes
  // "/srv/data/a.txt". Otherwise the link in the root's own spelling would cause a refusal below.
  if (starts_with_parts(candidate, lexical_root)) {
    target = parts_of(anchor);
    target.insert(target.end(), candidate.begin() + static_cast<std::ptrdiff_t>(lexical_root.size()), candidate.end());
  }
  const std::string target_text = joined(target);
  const std::string source = resolve_strict(target_text);
  const bool inside = source == anchor || (anchor_is_dir && starts_with_parts(parts_of(source), parts_of(anchor)));
  if (!inside) refuse(OUTSIDE_ROOT);
  // The spelling equals its resolution only when it holds no link and no "..". The outside check
  // runs first, so a link that leaves the root is reported as outside. The answer holds for this
  // moment only, which is why read_regular refuses links again when it opens the file.
  if (target_text != source) refuse(SYMBOLIC_LINK);
  return source;
}

// ---- safe read -----------------------------------------------------------------

void close_now(rt::fsio::UniqueFd& fd) { fd.reset(); }

// The change time is compared as well because a program can set the modification time back after a
// write, while the kernel updates the change time itself.
struct Stat {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stat&) const = default;
};

Stat status_of(int fd, const std::string& path, bool& regular) {
  struct stat st {};
  // Asking the descriptor rather than the path makes both readings describe the same open file,
  // even if the name is replaced in between.
  if (::fstat(fd, &st) != 0) rt::raise_errno(path);
  regular = S_ISREG(st.st_mode);
  return Stat{static_cast<std::int64_t>(st.st_size), rt::fsio::ns_of(st.st_mtim), rt::fsio::ns_of(st.st_ctim)};
}

// ---- the served text -----------------------------------------------------------

struct Served {
  // The defaults describe a plain text file; derived_text overrides them.
  std::string bytes;
  std::string content_kind = "text";
  std::string coverage = "complete";
  std::vector<std::string> warnings;
  std::string line_space = "original";
};

std::string extension_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return rt::text::lower(name.substr(dot + 1));
}

// The derived text of a converted document, bound to its metadata and its source.
Served derived_text(const std::string& source, const std::string& source_digest) {
  // The metadata and both freshness checks use this one entry, so they are judged against the same
  // state of it.
  const std::optional<cc::Entry> entry = cc::entry_for(source);
  const std::optional<cc::CacheMeta> meta = entry ? cc::read_cache_meta(source, &*entry) : std::nullopt;
  const std::optional<std::string> text_path = cc::cache_path(source);
  if (!entry || !meta || !text_path || !cc::is_cache_fresh(source, &*entry)) refuse(PREPARATION_REQUIRED);
  if (!cc::meta_vouched(*entry, *meta)) refuse(UNTRUSTED_PREPARATION);
  Served served;
  served.bytes = read_regular(*text_path);
  // The body digest ties the bytes just read to the metadata, and the source digest ties the
  // metadata to the source read by the caller. Metadata without a source digest skips the second
  // comparison.
  if (rt::digest::sha256_hex(served.bytes) != meta->body_sha256 ||
      (!meta->source_sha256.empty() && meta->source_sha256 != source_digest))
    refuse(PREPARED_MISMATCH);
  // Checked again because the source may have changed while the text was being read.
  if (!cc::is_cache_fresh(source, &*entry)) refuse(STALE_DURING_READ);
  served.content_kind = "derived_text";
  served.coverage = std::string(file_parser::value(meta->parse_status));
  served.warnings = {std::string(CONVERTED_TEXT_WARNING)};
  served.line_space = "derived_text";
  return served;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In "é" (C3 A9), A9 is one and C3 is not.
bool continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

namespace detail {

ReadHook set_read_hook_for_testing(ReadHook hook) {
  std::lock_guard guard(hook_mutex());
  // After the swap the parameter holds the previous hook, which is returned so that a test can
  // restore it.
  std::swap(hook_slot(), hook);
  return hook;
}

}  // namespace detail

std::string read_regular(const std::string& path) {
  const Parts parts = parts_of(path);
  if (parts.empty()) refuse(NOT_REGULAR);
  rt::fsio::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) rt::raise_errno("/");
  std::string walked;
  // O_NOFOLLOW covers only the last component of an open, so each directory is opened on its own,
  // relative to the one before. Moving `next` into `dir` closes the parent once its child is open.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += "/" + parts[i];
    rt::fsio::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) rt::raise_errno(walked);
    dir = std::move(next);
  }
  rt::fsio::UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // Saved before the directory is closed, since closing may overwrite errno.
  const int open_errno = errno;
  close_now(dir);
  if (!file) rt::raise_os_error(open_errno, path);

  bool regular = false;
  const Stat before = status_of(file.get(), path, regular);
  if (!regular || before.size > MAX_FILE_BYTES) refuse(NOT_REGULAR);
  // Reading one byte past the limit makes a file that grew after the size check show up below
  // instead of being cut silently.
  std::string bytes = rt::fsio::read_fd(file.get(), path, static_cast<std::size_t>(MAX_FILE_BYTES) + 1);
  {
    detail::ReadHook hook;
    {
      // The hook is copied under the lock and called after it is released, so a hook may itself
      // call set_read_hook_for_testing without a deadlock.
      std::lock_guard guard(hook_mutex());
      hook = hook_slot();
    }
    if (hook) hook(path);
  }
  const Stat after = status_of(file.get(), path, regular);
  if (static_cast<std::int64_t>(bytes.size()) > MAX_FILE_BYTES || !(before == after)) refuse(CHANGED_DURING_READ);
  return bytes;
}

ordered_json read_source(const std::string& root, const std::string& path, const ReadOptions& options) {
  if (options.offset < 0 || options.max_bytes < MIN_MAX_BYTES || options.max_bytes > MAX_MAX_BYTES ||
      options.start_line < 1 || (options.end_line && *options.end_line < options.start_line))
    refuse(INVALID_RANGE);

  const std::string source = confine(root, path);
  Served served;
  served.bytes = read_regular(source);
  const std::string source_digest = rt::digest::sha256_hex(served.bytes);
  if (cc::BINARY_CONVERTIBLE_EXTENSIONS().contains(extension_of(source)))
    served = derived_text(source, source_digest);

  // A NUL byte is valid UTF-8 and would pass the next check, so it is refused here.
  if (served.bytes.find('\0') != std::string::npos) refuse(UNSUPPORTED_BINARY);
  if (const std::optional<std::string> error = rt::text::strict_utf8_error(served.bytes)) {
    try {
      // Thrown and caught at once because throw_with_nested attaches the exception being handled;
      // this keeps the decoding detail as the nested cause.
      throw rt::UnicodeError(*error);
    } catch (const rt::UnicodeError&) {
      std::throw_with_nested(InvalidArgumentsError(std::string(UNSUPPORTED_ENCODING)));
    }
  }

  rt::digest::Sha256Hasher hasher;
  hasher.update(source_digest);
  // The explicit length is needed: a view built from the literal alone would be empty and add no
  // separator.
  hasher.update(std::string_view("\0", 1));
  hasher.update(served.bytes);
  const std::string fingerprint = "sha256:" + hasher.hexdigest();
  if (options.expected_fingerprint && !options.expected_fingerprint->empty() &&
      *options.expected_fingerprint != fingerprint)
    refuse(FINGERPRINT_DIFFERS);

  // Terminators are kept so that the content is byte for byte the served text and offsets count
  // them too.
  const std::vector<std::string> lines = source_map::split_navigation_lines(served.bytes, /*keep_ends=*/true);
  const auto line_count = static_cast<std::int64_t>(lines.size());
  // An end line of 99 in a file of 10 lines becomes 10. A start line of 12 there selects nothing
  // and, at offset 0, gives an empty page.
  const std::int64_t last_line = std::min(options.end_line.value_or(line_count), line_count);
  std::string selected;
  for (std::int64_t line = options.start_line; line <= last_line; ++line)
    selected += lines[static_cast<std::size_t>(line - 1)];

  const auto length = static_cast<std::int64_t>(selected.size());
  // The offset counts bytes of the selected lines, not of the file, so a continuation must repeat
  // the same line range. An offset equal to the length is valid and gives an empty page.
  if (options.offset > length ||
      (options.offset < length && continuation_byte(selected[static_cast<std::size_t>(options.offset)])))
    refuse(INVALID_OFFSET);
  // Backs up to the start of a character. For "abcé" (5 bytes) with a limit of 4, end moves from 4
  // to 3: this page is "abc" and the next starts at 3. A UTF-8 character has at most four bytes,
  // so the minimum page size always lets a page advance.
  std::int64_t end = std::min(options.offset + options.max_bytes, length);
  while (end < length && continuation_byte(selected[static_cast<std::size_t>(end)])) --end;
  const bool truncated = end < length;

  ordered_json range = ordered_json::object();
  range["start_line"] = options.start_line;
  range["end_line"] = last_line;
  range["byte_start"] = options.offset;
  range["byte_end"] = end;
  ordered_json page = ordered_json::object();
  page["schema_version"] = 1;
  page["path"] = source;
  page["content"] = selected.substr(static_cast<std::size_t>(options.offset), static_cast<std::size_t>(end - options.offset));
  page["fingerprint"] = fingerprint;
  page["source_sha256"] = source_digest;
  page["content_kind"] = served.content_kind;
  page["coverage"] = served.coverage;
  page["warnings"] = served.warnings;
  page["range"] = std::move(range);
  page["line_space"] = served.line_space;
  page["truncated"] = truncated;
  // Null tells the reader to stop. It refers to the selected lines; the file may go on after them.
  page["next_offset"] = truncated ? ordered_json(end) : ordered_json(nullptr);
  return page;
}

}  // namespace kavri::source_read
