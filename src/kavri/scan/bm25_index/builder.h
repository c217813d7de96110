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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavri/scan/bm25_index/row_state.h"
#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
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

}  // namespace kavri::bm25_index::builder
