// Builds and reconciles the lexical index as a cache of ripgrep's file universe.
//
// Every reconcile compares an enumeration of a scope (universe.h) with the stored
// rows of that scope, classifies what drifted once, and repairs exactly that:
// refresh_files deletes the removed rows and re-reads the changed files the way
// ripgrep reads them (decode.h), writing each row with its content state, NUL
// offset and racy flag. Writers hold the root's writer lock; nothing here takes a
// lock or starts a thread, and callbacks run on the caller's thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavri/scan/bm25_index/row_state.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/bm25_index/types.h"
#include "kavri/scan/bm25_index/universe.h"

namespace kavri::bm25_index::builder {

// ---- row refresh ------------------------------------------------------------------

// The outcome of reading one file at build time. `text` absent is "no searchable
// text" and must never be taken for `read_error`: a binary file legitimately has
// no postings and a current fingerprint, an unreadable one must be retried.
struct FileText {
  std::optional<std::string> text{};
  bool read_error = false;
  std::optional<std::int64_t> nul_offset{};
  // Larger than MAX_TOKENIZED_BYTES and not tokenized.
  bool oversized = false;
  // A derived row whose bytes lie outside the watched root; not read.
  bool outside_watch = false;

  // The store's content state of this outcome.
  row_state::Content content() const noexcept;

  friend bool operator==(const FileText&, const FileText&) = default;
};

// One re-read file, as handed to the refresh callback: the row path, the size of
// the stat taken before the read, the read itself and the racy verdict.
struct RefreshedFile {
  std::string path{};
  std::int64_t size = 0;
  FileText read{};
  bool racy = false;

  friend bool operator==(const RefreshedFile&, const RefreshedFile&) = default;
};

// The racy window when both file stamps fall on whole seconds, and otherwise.
inline constexpr std::int64_t RACY_WINDOW_NS = 2000000000;
inline constexpr std::int64_t RACY_SUBSECOND_WINDOW_NS = 100000000;
// After this long every racy row's window has passed; the project watcher waits
// this long before re-reading the rows recorded racy.
inline constexpr double RACY_SETTLE_S = static_cast<double>(RACY_WINDOW_NS) / 1e9 + 0.1;

// (done, total) of a long pass, and one re-read file.
using ProgressCb = std::function<void(std::int64_t done, std::int64_t total)>;
using RefreshCb = std::function<void(const RefreshedFile& file)>;

struct RefreshOptions {
  // Stored paths the caller marks hot: a NUL-free hot file with a stored row only
  // takes its new fingerprint and becomes "stale" instead of being re-read.
  std::set<std::string> hot_paths{};
  RefreshCb on_refreshed{};
  // Called after every 200th position whose file was re-read.
  ProgressCb progress{};
};

// Repairs `removed` (one delete) and `changed` (each re-read, or deleted when it
// is no longer a reachable regular file or a fresh sidecar) in the store, then
// checkpoints once when anything was touched. Returns removed.size() +
// changed.size(). Catches nothing but unreadable files: a metadata error or a
// store failure raises IndexUnavailable, and rows written before it stay written.
// Called by the reconcile pass of the build driver with the writer lock held.
std::int64_t refresh_files(sqlite_backend::SqliteBm25Backend& backend, const std::filesystem::path& root,
                           const std::vector<std::string>& changed, const std::vector<std::string>& removed,
                           const RefreshOptions& options = {});

// ---- reconcile anchors and watch-event scopes -----------------------------------
//
// The watcher hands the reconcile one debounce batch of changed paths; these map
// it to the slice of the universe the pass compares (stored members, anchors rg
// re-lists, repository markers to record as known), or to the whole root. Events
// only choose scopes: rg's listing decides membership. Called by the reconcile pass
// (sync_changes) on its own thread; only the store is read.

// The directory rg must list for an event path the store does not hold: the
// nearest directory, reached through real directories only, under which a main row
// is stored (its direct children for a file event in that very directory, else
// its subtree), and the whole root when there is none. Absent for a path outside
// the root. IndexUnavailable from metadata reads and the store.
std::optional<universe::Anchor> nearest_member_anchor(sqlite_backend::SqliteBm25Backend& backend,
                                                      const std::filesystem::path& root,
                                                      const std::filesystem::path& event_path);
// One batch's anchors with duplicates and covered anchors dropped: shallowest
// first, equal depths in order of first appearance; a recursive anchor covers its
// own path and everything below it, a direct-children anchor nothing.
std::vector<universe::Anchor> merge_anchors(const std::vector<universe::Anchor>& anchors);
// The scope of one batch of absolute event paths, or absent for the whole root (a
// control event). IndexUnavailable for a name the store cannot hold, a metadata
// error or a store failure.
std::optional<universe::Scope> classify_event_scopes(sqlite_backend::SqliteBm25Backend& backend,
                                                     universe::Universe& universe,
                                                     const std::vector<std::string>& event_paths);
// The source a change inside a derived store speaks for (an entry member, image
// generation, temporary file or the entry itself: its owner; a mirror directory:
// its source directory); absent for the derived root itself. Lexical.
std::optional<std::string> derived_event_owner(const std::string& path);
// Whether an event on a path the store holds nothing at or under can be dropped
// unseen (outside the root, inside .git or node_modules, the store's own .kavri
// files but its .ignore). Lexical.
bool unknown_noise(const std::filesystem::path& root, const std::filesystem::path& path);
// The virtual derived row a source at `owner_rel` could own: text.md of a
// convertible document, vision.md of a Markdown file, else none.
std::vector<std::string> possible_derived_rows(std::string_view owner_rel);
// IndexUnavailable "file name is not valid UTF-8 and cannot be indexed: '...'"
// for a row path the store cannot hold; sync_changes checks every changed path.
void require_storable(std::string_view rel);

namespace detail {
// One file read as ripgrep reads it; `size` is its size from the stat.
FileText read_text(const std::filesystem::path& path, std::int64_t size);
// The file holds no NUL now; false when it holds one or cannot be read.
bool nul_free(const std::filesystem::path& path);
// Whether a same-size rewrite could still land on this exact fingerprint.
bool is_racy(const struct stat& file_stat, std::int64_t read_at_ns) noexcept;
}  // namespace detail

// ---- Drift comparison and the build / reconcile driver ----------------------
//
// Every reconcile is one comparison of ripgrep's listing of a scope with the stored
// rows of the same scope, judged row by row by row_state::is_current. What drifted
// is classified once, here: a listed file without a current row is changed, a
// stored row the listing no longer shows is removed (deleted, newly ignored,
// replaced by a symlink or orphaned), and the repair acts on exactly that, never
// re-deciding deletion from whether the file still exists.
//
// The store's recorded universe fingerprint is kept honest: a pass over a changed
// universe clears it before its first row write, and only a whole-root pass that
// completed records it again, so no owner lease derived from it ever covers a
// half-reconciled universe. The driver takes no lock, starts no thread and catches
// nothing; its callers hold the writer lock for the whole call.

// The result of one comparison. It is a fixed triple; total() is the number of
// paths to repair (unreadable paths are not repaired and do not count).
struct Drift {
  std::vector<std::string> changed{};
  std::vector<std::string> removed{};
  std::set<std::string> unreadable{};

  std::size_t total() const noexcept { return changed.size() + removed.size(); }
  friend bool operator==(const Drift&, const Drift&) = default;
};

// What a whole-root build may be asked besides the store and the root.
struct BuildOptions {
  // Empty the store on entry and re-read every live file.
  bool rebuild = false;
  // Hot rows that must stay nominated for every query: never forced, passed on as
  // hot paths.
  std::optional<std::set<std::string>> preserve_always_nominate{};
  // Called for every re-read file after it was counted.
  RefreshCb on_refreshed{};
  // A long-lived universe to reconcile through (its root is the one that counts);
  // null builds a new one on the root.
  universe::Universe* universe = nullptr;
  ProgressCb progress{};
};

// The options of one reconcile pass.
struct SyncOptions {
  // Absent: a whole-root pass. Given (even empty): the paths of one batch of watch
  // events, which only choose the scope; ripgrep still decides membership.
  std::optional<std::vector<std::string>> event_paths{};
  std::optional<std::set<std::string>> hot_paths{};
  // Applied only when the pass turns out whole-root.
  bool force_all = false;
  std::optional<std::set<std::string>> force_paths{};
  RefreshCb on_refreshed{};
  universe::Universe* universe = nullptr;
  ProgressCb progress{};
};

// One whole-root pass inside the store's build transaction; the statistics of the
// build. IndexUnavailable when the root cannot be inspected (before the store is
// touched) or whenever the universe or the store cannot be known.
types::IndexStats build_index(sqlite_backend::SqliteBm25Backend& backend, const std::filesystem::path& root,
                              const BuildOptions& options = {});

// The reconcile pass shared by the build and the watcher's incremental syncs.
Drift sync_changes(sqlite_backend::SqliteBm25Backend& backend, const std::filesystem::path& root,
                   const SyncOptions& options = {});

// The whole-root drift of a new universe on `root`; writes nothing.
Drift drifted_paths(sqlite_backend::SqliteBm25Backend& backend, const std::filesystem::path& root,
                    bool force_all = false, const std::optional<std::set<std::string>>& force_paths = std::nullopt);

namespace detail {
// The comparison of one scope: enumerates first, then reads the stored side.
Drift drift(sqlite_backend::SqliteBm25Backend& backend, universe::Universe& universe, const universe::Scope& scope,
            bool force_all = false, const std::optional<std::set<std::string>>& force_paths = std::nullopt);
// The stored rows the enumeration of `scope` can list.
std::map<std::string, row_state::StoredRow> stored_rows(sqlite_backend::SqliteBm25Backend& backend,
                                                        const std::filesystem::path& root,
                                                        const universe::Scope& scope);
// The keys of `known` inside `anchor` by its resolved location (none for an anchor
// that escapes the root).
std::set<std::string> stored_paths_in_anchor(const std::map<std::string, row_state::StoredRow>& known,
                                             const std::filesystem::path& root, const universe::Anchor& anchor);
// Appends (path, size) to a largest-first list of at most five; equal sizes keep
// their arrival order, and a size equal to the fifth entry's does not enter.
void note_largest(std::vector<std::pair<std::string, std::int64_t>>& largest, std::string path, std::int64_t size);
}  // namespace detail

// ---- end of drift comparison and driver --------------------------------------

}  // namespace kavri::bm25_index::builder
