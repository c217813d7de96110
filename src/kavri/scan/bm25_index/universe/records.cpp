// Root-relative paths, metadata reads that tell a vanished path from an unknowable
// one, the root's identity, reachability through real directories, the grammar of
// derived row paths and the freshness gate of derived sidecars.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/scan/bm25_index/universe.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/store/derived_store/derived_store.h"

namespace kavri::bm25_index::universe {

using types::IndexUnavailable;

namespace {

std::string os_text(int err, const std::string& path) { return rt::OSError(err, std::strerror(err), path).what(); }

// The root-relative form of `path` under `root`, both given as absolute texts: "."
// for the root, absent outside it. Whole components only: /r/ab is not under /r/a.
std::optional<std::string> relative_text(std::string root, const std::string& path) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are gone by now, so a root given as "/r/" still equals the path "/r".
  if (path == root) return std::string(".");
  // The root "/" already ends in its separator; a second one would give "//", which no normal
  // absolute path starts with.
  const std::string prefix = root == "/" ? root : root + "/";
  // The separator in the prefix enforces whole components. With root /r/a the prefix is "/r/a/":
  // /r/ab fails the comparison, while /r/a/b/c passes and yields "b/c".
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return path.substr(prefix.size());
}

}  // namespace

std::optional<std::string> relative(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_text(rg_listing::detail::resolve_lenient(root.string()),
                       rg_listing::detail::resolve_lenient(path.string()));
}

// Compares texts without resolving either side, unlike relative(). Only `path` is made absolute,
// so `root` must already be absolute or nothing matches.
std::optional<std::string> lexical_relative(const std::filesystem::path& root, const std::filesystem::path& path) {
  return relative_text(root.string(), rt::fsio::abspath(path.string()));
}

// An empty result means that the path is surely absent. A failure that leaves its state unknown,
// such as a permission error, throws instead, so callers never mistake an unreadable file for a
// deleted one.
std::optional<Metadata> stat_or_missing(const std::filesystem::path& path, bool follow_symlinks) {
  Metadata st{};
  const int rc = follow_symlinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc == 0) return st;
  // Saved at once, because building the message below may change errno.
  const int err = errno;
  // ENOTDIR counts as absence too: a parent component is now a file, so nothing can exist beneath
  // it.
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  throw IndexUnavailable("cannot inspect " + path.string() + ": " + os_text(err, path.string()),
                         std::make_exception_ptr(rt::OSError(err, std::strerror(err), path.string())));
}

// The device and inode pair tells a root from another directory later put under the same name. A
// missing root throws here, unlike in stat_or_missing, and a symlinked root is identified by its
// target.
std::pair<std::uint64_t, std::uint64_t> root_identity(const std::filesystem::path& root) {
  Metadata st{};
  if (::stat(root.c_str(), &st) != 0) {
    const int err = errno;
    throw IndexUnavailable("cannot inspect indexed root " + root.string() + ": " + os_text(err, root.string()),
                           std::make_exception_ptr(rt::OSError(err, std::strerror(err), root.string())));
  }
  if (!S_ISDIR(st.st_mode)) throw IndexUnavailable("indexed root is not a directory: " + root.string());
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<Metadata> reachable_stat(const std::filesystem::path& root, std::string_view rel,
                                       DirectoryMemo* directories) {
  // The empty string is the root itself, the form that parent() returns for a top-level entry.
  if (rel.empty()) return stat_or_missing(root);
  // Every proper prefix, shortest first, must be a real directory: ripgrep never
  // follows a symlink it meets while walking.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
    // For "a/b/c" the loop tests "a", then "a/b"; the full path is left to the final stat.
    const std::string prefix(rel.substr(0, slash));
    bool verdict;
    auto hit = directories ? directories->find(prefix) : DirectoryMemo::iterator{};
    if (directories && hit != directories->end()) {
      verdict = hit->second;
    } else {
      const std::optional<Metadata> st = stat_or_missing(root / prefix);
      verdict = st && S_ISDIR(st->st_mode);
      // Negative verdicts are kept as well, so many rows under one vanished directory cost a
      // single lookup. A verdict lasts as long as the memo, which therefore does not notice later
      // changes on disk.
      if (directories) directories->emplace(prefix, verdict);
    }
    if (!verdict) return std::nullopt;
  }
  return stat_or_missing(root / std::string(rel));
}

bool is_real_directory(const std::filesystem::path& root, std::string_view rel, DirectoryMemo* directories) {
  // Answered without touching the disk; root_identity is the function that checks the root.
  if (rel.empty()) return true;
  const std::optional<Metadata> st = reachable_stat(root, rel, directories);
  return st && S_ISDIR(st->st_mode);
}

std::optional<Metadata> derived_member_stat(const std::string& path) {
  const std::optional<std::string> derived = derived_store::derived_root_of(path);
  if (!derived) return std::nullopt;
  // The chain runs from the directory above the derived root down to the member's own parent; the
  // member itself is left to the stat below.
  if (!derived_store::real_directory_chain(rt::fsio::parent_dir(*derived), rt::fsio::parent_dir(path))) {
    return std::nullopt;
  }
  return stat_or_missing(path);
}

std::string_view derived_member_name(FileKind kind) {
  switch (kind) {
    case FileKind::CACHE_MD:
      return "text.md";
    case FileKind::VISION_MD:
      return "vision.md";
    // Listed without a default label so that a compiler can warn when a new kind is not handled.
    // MAIN leaves the switch and reaches the throw.
    case FileKind::MAIN:
      break;
  }
  throw std::invalid_argument("a main row has no derived member");
}

// The owner's whole path becomes a directory part of the row: owner "docs/a.pdf" with CACHE_MD
// gives the prefix followed by "docs/a.pdf/text.md". MAIN throws through derived_member_name.
std::string derived_row_path(std::string_view owner_rel, FileKind kind) {
  std::string out(DERIVED_ROW_PREFIX);
  out += owner_rel;
  out += '/';
  out += derived_member_name(kind);
  return out;
}

std::string parent(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// A derived row belongs to the directory of its owner: the text row of "docs/a.pdf" gives "docs",
// not the row's own textual parent.
std::string member_parent(std::string_view rel) {
  const std::optional<std::string> owner = derived_row_owner(rel);
  return owner ? parent(*owner) : parent(rel);
}

FileKind sidecar_kind(std::string_view rel) {
  // The vision test first: is_derived_markdown is false for a vision sidecar, and a
  // sidecar stored as a main row would surface hidden derived text to every query.
  if (conversion_cache::is_vision_sidecar(rel)) return FileKind::VISION_MD;
  if (conversion_cache::is_derived_markdown(rel)) return FileKind::CACHE_MD;
  return FileKind::MAIN;
}

// An empty result means that the sidecar has no current owner and must not be used. An owner that
// cannot be inspected throws from stat_or_missing instead.
SidecarOwner sidecar_owner(const std::filesystem::path& path, FileKind kind) {
  const std::string physical = path.string();
  const std::string owner = kind == FileKind::VISION_MD ? conversion_cache::vision_original_path(physical)
                                                        : conversion_cache::original_path_from_cache(physical);
  // An unchanged path means that no owner could be derived from it.
  if (owner == physical) return {};
  const std::optional<Metadata> owner_stat = stat_or_missing(owner);
  const std::optional<conversion_cache::Entry> entry = conversion_cache::entry_for(owner);
  if (!owner_stat || !S_ISREG(owner_stat->st_mode) || !entry) return {};
  if (kind == FileKind::VISION_MD) {
    // The owner's entry must point back at this very file, so a copy lying elsewhere is refused.
    if (entry->vision() != physical) return {};
    // No particular contract is demanded here; the one recorded in the sidecar is returned with
    // the owner.
    if (!conversion_cache::has_fresh_vision_sidecar(owner, std::nullopt, &*entry)) return {};
    return {owner, vision_contract(entry->vision())};
  }
  if (entry->text() != physical || !conversion_cache::has_fresh_text_cache(owner, &*entry)) return {};
  return {owner, std::string()};
}

// An unreadable sidecar gives the same empty string as one that records no contract.
std::string vision_contract(const std::string& sidecar_path) {
  const auto sidecar = conversion_cache::read_sidecar(sidecar_path);
  return sidecar ? sidecar->augmentation_contract : std::string();
}

}  // namespace kavri::bm25_index::universe
