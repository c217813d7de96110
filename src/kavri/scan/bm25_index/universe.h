// The code-defined identity of the index's file universe: which ripgrep, which
// enumeration arguments and which built-in exclusions this process would list a
// root with.
//
// Two processes that would enumerate different universes from the same tree get
// different definition digests. The store records this process's digest beside the
// universe fingerprint (SqliteBm25Backend::set_universe_fingerprint) and refuses a
// maintenance identity to a process whose digest differs
// (SqliteBm25Backend::maintenance_identity), so a server running other code than
// the searching command line never vouches for the store.
//
// The module also maps the index's row paths to the bytes they stand for; index
// nomination reads a row's file through physical_path.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/scan/bm25_index/types.h"

namespace kavri::bm25_index::universe {

// The fixed derived-entry layout tag of the definition payload.
inline constexpr std::string_view DERIVED_LAYOUT = "store-entries-1";
// How long ripgrep may take to print its version.
inline constexpr double RG_VERSION_TIMEOUT_SEC = 5.0;
// How many executable states the version memo remembers.
inline constexpr std::size_t RG_VERSION_MEMO_SIZE = 8;

// The definition digest: 64 lowercase hex digits, built afresh on every call from
// the constants as this process sees them and the version of the rg on PATH.
// IndexUnavailable when rg is not on PATH or cannot be inspected or asked.
std::string definition();

// The prefix of every virtual derived row path: a derived row names its entry
// member as if the owner's store sat at the indexed root.
inline constexpr std::string_view DERIVED_ROW_PREFIX = ".kavri/derived/";

// The owner of a derived row path (.kavri/derived/<owner>/text.md or vision.md),
// root-relative; absent for a main row. Lexical: touches no file system.
std::optional<std::string> derived_row_owner(std::string_view rel);

// Where the bytes of a stored row live: root/rel for a main row; for a derived
// row, the text.md or vision.md member (by the row path's suffix) of its owner's
// entry in the owner's store, or root/rel when the owner has no available store.
std::string physical_path(const std::filesystem::path& root, const std::string& rel);


// ---- universe records, row paths and enumeration --------------------------------
//
// The index is a cache of ripgrep's file universe under one root: a file is a
// member exactly when `rg --files` lists it, or when it is the fresh derived
// Markdown of a listed file. Universe::enumerate is the only place that asks;
// every build and reconcile compares what it found with the stored rows of the
// same scope, and none infers membership from lstat. A scoped enumeration is a
// slice of the whole-root one: ripgrep always runs with the root as its rule
// scope, and a directory is handed to it only through real directories, because
// ripgrep follows a symlink named on its command line but never one it meets
// while walking.
//
// Row paths are root-relative with "/" separators and no leading "/". relative and
// lexical_relative write the root as "."; the directory-prefix helpers
// (reachable_stat, is_real_directory, parent, member_parent) write it as "".

using types::FileKind;

// Metadata as lstat or stat gave it (mode, size, times, device, inode).
using Metadata = struct stat;

// Every row kind, in this order.
inline constexpr std::array<FileKind, 3> ALL_FILE_KINDS{FileKind::MAIN, FileKind::CACHE_MD, FileKind::VISION_MD};
// Ignore-file names ripgrep honours in every directory it walks.
inline constexpr std::array<std::string_view, 3> PROJECT_IGNORE_NAMES{".gitignore", ".ignore", ".rgignore"};
// Ignore-control paths relative to a project directory.
inline constexpr std::array<std::string_view, 3> EXACT_IGNORE_RELS{".kavriignore", ".git/info/exclude",
                                                                   ".kavri/.ignore"};
// Names whose presence makes a directory a repository, in this order.
inline constexpr std::array<std::string_view, 2> REPOSITORY_MARKERS{".git", ".jj"};

// One ignore control's (size, mtime_ns); a repository-marker directory records
// DIRECTORY_MARKER instead.
using ControlStat = std::pair<std::int64_t, std::int64_t>;
inline constexpr ControlStat DIRECTORY_MARKER{-1, -1};
// Resolved path text of every existing ignore control outside the watched tree.
using Controls = std::map<std::string, ControlStat>;

// A directory ripgrep enumerates from: its whole subtree, or only its direct
// children. `path` is absolute, at or below the indexed root.
struct Anchor {
  std::filesystem::path path{};
  bool direct_children_only = false;

  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// Which slice of the universe to enumerate: the whole root, or the union of the
// anchors' subtrees (or direct children) and the listed stored members. `markers`
// are repository-marker paths (sub/.git) the enumeration records as known. With
// `whole` set the other fields are not consulted.
struct Scope {
  bool whole = false;
  std::vector<Anchor> anchors{};
  std::vector<std::string> members{};
  std::vector<std::string> markers{};

  friend bool operator==(const Scope&, const Scope&) = default;
};

// The whole-root scope.
inline const Scope WHOLE{.whole = true};

// What one enumeration found: every member in the scope with the lstat of its
// physical file (a derived row: of its entry member; regular files only), and the
// root-relative paths ripgrep reported closed to it, which a search walk over the
// same scope cannot read either.
struct Enumeration {
  std::map<std::string, Metadata> live{};
  std::set<std::string> unreadable{};
};

// The memo of real-directory verdicts by root-relative prefix for one batch.
using DirectoryMemo = std::unordered_map<std::string, bool>;

// Call these two qualified (universe::relative): with path arguments an unqualified
// call also finds std::filesystem::relative.
// `path` relative to `root`, both resolved through symlinks without requiring that
// they exist: "." for the root itself, absent outside it.
std::optional<std::string> relative(const std::filesystem::path& root, const std::filesystem::path& path);
// `path` (made absolute against the working directory and normalized with no file
// access) relative to `root` as passed, by whole components: "." for the root
// itself, absent outside it. A newly created symlink is not followed.
std::optional<std::string> lexical_relative(const std::filesystem::path& root, const std::filesystem::path& path);

// stat (follow_symlinks) or lstat of `path`; absent only for ENOENT and ENOTDIR,
// which prove that the path left the file system. Any other error is
// IndexUnavailable "cannot inspect {path}: {error}".
std::optional<Metadata> stat_or_missing(const std::filesystem::path& path, bool follow_symlinks = false);
// (device, inode) of the root, following a symlink. IndexUnavailable "cannot
// inspect indexed root {root}: {error}" or "indexed root is not a directory: {root}".
std::pair<std::uint64_t, std::uint64_t> root_identity(const std::filesystem::path& root);
// The lstat of root/rel, or absent when no ripgrep walk from the root reaches it
// (a missing directory or a symlink on the way). `directories` memoizes the
// verdicts of the intermediate prefixes for one batch.
std::optional<Metadata> reachable_stat(const std::filesystem::path& root, std::string_view rel,
                                       DirectoryMemo* directories = nullptr);
// Whether root/rel is a real directory reached through real directories; the
// empty rel (the root) is one at no cost.
bool is_real_directory(const std::filesystem::path& root, std::string_view rel, DirectoryMemo* directories = nullptr);
// The lstat of a derived entry member reached only through real store
// directories from <R>/.kavri down; absent otherwise or when it is gone.
std::optional<Metadata> derived_member_stat(const std::string& path);

// The member name of a derived kind ("text.md", "vision.md"); MAIN has none and
// is a caller error (std::invalid_argument).
std::string_view derived_member_name(FileKind kind);
// DERIVED_ROW_PREFIX + owner_rel + "/" + the member name of `kind`.
std::string derived_row_path(std::string_view owner_rel, FileKind kind);
// Everything before the last "/", or "" without one. Lexical.
std::string parent(std::string_view rel);
// The directory a row is listed from: the owner's parent for a derived row, else
// the row's own parent. Lexical.
std::string member_parent(std::string_view rel);
// The text after the last "/" of a path (the whole path without one). Lexical.
inline std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
// Whether `name` is one of a fixed list of names.
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The kind of row a path is, by the auxiliary pass's predicates. Lexical.
FileKind sidecar_kind(std::string_view rel);
// The owner of a derived member and, for a vision sidecar, its augmentation
// contract; both empty when the member is no fresh member of its owner's own
// entry (the owner gone or not a regular file, another store's copy, stale text).
struct SidecarOwner {
  std::string owner{};
  std::string contract{};

  friend bool operator==(const SidecarOwner&, const SidecarOwner&) = default;
};
SidecarOwner sidecar_owner(const std::filesystem::path& path, FileKind kind);
// The augmentation contract recorded in a vision sidecar, "" when unreadable.
std::string vision_contract(const std::string& sidecar_path);

// The index universe of one root. Its repository sets are written only by
// enumerate, each replaced whole, so that the watcher's event thread may read a
// published set while a reconcile enumerates on another; `vouched` is written by
// the build driver after a completed whole-root reconcile. Not otherwise
// synchronized: one reconcile at a time.
class Universe {
 public:
  using PathSet = std::set<std::string>;

  // Resolves `root` through symlinks (it need not exist); no other file access.
  explicit Universe(const std::filesystem::path& root,
                    std::optional<std::vector<std::filesystem::path>> control_paths = std::nullopt);

  const std::filesystem::path& root() const noexcept { return root_; }

  // The members of the scope and the paths closed to ripgrep. IndexUnavailable when
  // the universe cannot be known (ripgrep missing, failing or out of time, a
  // metadata error, the root replaced during the scan); an empty listing is
  // authoritative.
  Enumeration enumerate(const Scope& scope);

  // Snapshots of the repository sets (root-relative, the root as ""): member
  // directories whose .git is a regular file, the repository markers met, and the
  // root with every directory holding a main member and its ancestors.
  std::shared_ptr<const PathSet> nested() const;
  std::shared_ptr<const PathSet> markers() const;
  std::shared_ptr<const PathSet> member_dirs() const;

  // The ignore-control map the last completed whole-root reconcile through this
  // instance bound into the stored universe fingerprint.
  std::optional<Controls> vouched{};

  // ---- ignore controls and fingerprint ----
  // Derives the candidate list afresh (one `git config` child); after an edit of
  // Git's configuration the configured excludes file may have moved.
  void refresh_control_paths();
  // The candidates outside the watched tree: the static list (derived on first
  // use), then the .git file and linked excludes of every nested repository the
  // enumerations met.
  std::vector<std::string> control_paths();
  // The controls map of control_paths(). IndexUnavailable when a metadata read
  // fails for another reason than absence; no partial map.
  Controls controls();
  // The universe fingerprint of the given map, or of controls() (taken before rg
  // is looked for). IndexUnavailable as controls() and definition() raise it.
  std::string fingerprint(const std::optional<Controls>& controls = std::nullopt);
  // Whether an in-root watch event can change rg's universe for stored rows: an
  // ignore control, or a marker directory no enumeration has met inside a
  // directory holding members. Safe on the watcher's thread during an enumeration.
  bool is_control_event(const std::filesystem::path& path) const;
  // Whether the repository marker at root-relative `rel` is already known.
  bool knows_marker(std::string_view rel) const;

 private:
  std::map<std::string, Metadata> list(const std::optional<std::vector<std::string>>& targets,
                                       std::optional<std::int64_t> max_depth, const std::set<std::string>* only,
                                       std::set<std::string>& unreadable);
  void publish(std::shared_ptr<const PathSet> nested, std::shared_ptr<const PathSet> markers,
               std::shared_ptr<const PathSet> member_dirs);

  std::filesystem::path root_;
  // The ignore-control candidates outside the watched tree; derived on first use.
  std::optional<std::vector<std::filesystem::path>> static_controls_;
  mutable std::mutex sets_mutex_;
  std::shared_ptr<const PathSet> nested_;
  std::shared_ptr<const PathSet> markers_;
  std::shared_ptr<const PathSet> member_dirs_;
};

namespace detail {
// One row of a listing: row path, physical path of its bytes, kind.
struct ListingRow {
  std::string rel{};
  std::string physical{};
  FileKind kind = FileKind::MAIN;

  friend bool operator==(const ListingRow&, const ListingRow&) = default;
};
// The owner-join of a listing: each main row, followed at once by its derived row
// when its store entry holds a fresh-enough member and is not orphaned.
std::vector<ListingRow> relativize(const std::filesystem::path& root, const std::vector<std::string>& listed);
// (nested, markers, directories) over the root and every directory holding a main
// member of `live`: two lstats per directory.
struct Repositories {
  std::set<std::string> nested{};
  std::set<std::string> markers{};
  std::set<std::string> directories{};
};
Repositories discover_repositories(const std::filesystem::path& root, const std::map<std::string, Metadata>& live);
}  // namespace detail

// ---- ignore controls outside the watched tree, control events, fingerprint ----
//
// Inside the root an ignore control reaches the maintainer as a watch event
// (is_ignore_control, Universe::is_control_event); outside it no event reports it,
// so its metadata is snapshotted (Universe::controls) and bound with the
// definition digest into the universe fingerprint the store records. The build
// driver snapshots and fingerprints before and after a whole-root pass; the project
// watcher takes the map as its baseline, polls it, and asks is_control_event of
// every path it notes.

// The static ignore-control candidates of `root` (absolute, resolved): the user's
// ripgrep ignore file, Git's global configuration and excludes (asked of one `git
// config` child, 2 s), the markers and linked excludes of the root and every
// ancestor, and the project ignore names of every ancestor. In order, duplicates
// dropped, paths as joined (no normalization). Never fails on Git's account.
std::vector<std::string> ignore_control_paths(const std::filesystem::path& root);
// The canonical digest of the controls map (sorted by path) and a definition digest.
// Pure.
std::string fingerprint(const Controls& controls, std::string_view definition_digest);
// Whether an in-root event path names an ignore file, a Git exclude file, or a
// repository marker that is not an existing directory. Lexical but for one lstat
// of a marker; never fails (a failing lstat counts).
bool is_ignore_control(const std::filesystem::path& root, const std::filesystem::path& path);

namespace detail {
// The info/exclude files a `gitdir:` file in `directory` leads to (its own and the
// common directory's); file-system errors give fewer or none.
std::vector<std::string> linked_git_excludes(const std::string& directory);
// The controls map of `paths`: regular files by resolved path with (size,
// mtime_ns), repository-marker directories as DIRECTORY_MARKER, missing paths and
// anything else skipped. IndexUnavailable "cannot inspect ..." for other errors.
Controls control_stats(const std::vector<std::string>& paths);
}  // namespace detail

namespace detail {
// The definition payload for one ripgrep version string.
nlohmann::ordered_json definition_payload(std::string_view rg_version);
// SHA-256 hex of the canonical text: keys sorted by code point, ", " and ": ",
// every character outside U+0020..U+007E escaped.
std::string canonical_digest(const nlohmann::ordered_json& payload);
// The version line of the rg found on PATH.
std::string rg_identity();
// The version line of one executable, memoized per (path, size, mtime_ns).
std::string rg_version(const std::string& binary, std::int64_t size, std::int64_t mtime_ns);
// How many times rg_version has run an executable (tests check the memo with it).
std::size_t rg_version_probe_count() noexcept;
}  // namespace detail

}  // namespace kavri::bm25_index::universe
