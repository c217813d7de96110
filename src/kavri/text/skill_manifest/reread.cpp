/*
 * Turns one manifest path into a SkillRecord by checking, reading, hashing and parsing the file in
 * a fixed order. The path is first resolved to a link-free form, and the containment test, the
 * open and the record all use that form. The descriptor's status before the read sets how many
 * bytes are read, and a second status afterwards shows whether the file stayed the same. The hash
 * is taken over the raw bytes before a byte order mark is dropped, so both the valid and the
 * invalid outcome carry it.
 */
#include "kavri/text/skill_manifest/reread.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"
#include "kavri/text/skill_manifest/fields.h"
#include "kavri/text/skill_manifest/secure_open.h"

namespace kavri::skill_manifest {

namespace detail {

std::string resolve_strict(const std::string& path) {
  const std::string absolute = rt::fsio::abspath(rt::fsio::expand_user(path));
  // Given a null buffer, realpath allocates its result with malloc, so the owner must release it
  // with std::free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(absolute.c_str(), nullptr), &std::free);
  if (!real) rt::raise_errno(absolute);
  return real.get();
}

// The character after the prefix must be a slash, or a sibling would match: for root
// "/srv/skills", the path "/srv/skills-old/a" has '-' at index 11 and is rejected. The root "/"
// already ends in its slash, so it needs its own case.
bool path_within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace detail

SkillRecord read_skill_record(const std::string& path, const std::vector<std::string>& source_roots,
                              std::int64_t max_file_bytes, const rt::deadline::Deadline& deadline) {
  const std::string resolved = detail::resolve_strict(path);
  const std::vector<std::string> roots = detail::normalize_roots(source_roots);
  // An empty root list skips the containment test. Otherwise one matching root is enough, and both
  // sides are already resolved, so comparing text is sufficient.
  if (!roots.empty()) {
    bool inside = false;
    for (const std::string& root : roots) inside = inside || detail::path_within(resolved, root);
    if (!inside) throw ManifestProblem("manifest escapes its declared roots: " + resolved);
  }

  std::string data;
  {
    const int flags = secure_open_flags(false);
    rt::fsio::UniqueFd fd;
    for (;;) {
      fd.reset(::open(resolved.c_str(), flags));
      if (fd || errno != EINTR) break;
    }
    if (!fd) rt::raise_errno(resolved);
    struct stat file_stat {};
    if (::fstat(fd.get(), &file_stat) != 0) rt::raise_errno(resolved);
    // The non-blocking open lets a FIFO reach this test instead of waiting for a writer.
    if (!S_ISREG(file_stat.st_mode)) throw ManifestProblem("non-regular manifest: " + resolved);
    // The limit is inclusive and is tested before any content is read, so it also bounds the
    // memory used for the data.
    if (static_cast<std::int64_t>(file_stat.st_size) > max_file_bytes)
      throw ManifestProblem(fmt::format("manifest exceeds max_file_bytes ({}): {}", max_file_bytes, resolved));
    data = read_manifest_fd(fd.get(), static_cast<std::size_t>(file_stat.st_size), deadline);
    // A file that shrank shows in the length; one that grew or was rewritten in place
    // shows in a fresh status (nothing past the first size is ever read).
    bool changed = static_cast<std::int64_t>(data.size()) != static_cast<std::int64_t>(file_stat.st_size);
    if (!changed) {
      struct stat after {};
      if (::fstat(fd.get(), &after) != 0) rt::raise_errno(resolved);
      changed = !same_file_snapshot(file_stat, after);
    }
    if (changed) throw ManifestProblem("manifest changed while reading: " + resolved);
    // Closing by hand lets a close error be raised. release() gives up ownership first, so the
    // destructor does not close the same number again.
    if (::close(fd.release()) != 0) rt::raise_errno(resolved);
  }

  const std::string sha = rt::digest::sha256_hex(data);
  std::string_view text = data;
  // Only the view skips the three mark bytes; `data` keeps them, and they count towards the hash.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (const std::optional<std::string> error = rt::text::strict_utf8_error(text)) {
    return invalid_record(rt::text::decode_utf8(data), resolved, roots, sha,
                                  {"manifest is not valid UTF-8: " + *error});
  }
  return detail::parse_resolved_manifest(text, resolved, roots, sha);
}

}  // namespace kavri::skill_manifest
