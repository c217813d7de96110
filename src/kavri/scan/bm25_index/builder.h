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

namespace detail {
// One file read as ripgrep reads it; `size` is its size from the stat.
FileText read_text(const std::filesystem::path& path, std::int64_t size);
// The file holds no NUL now; false when it holds one or cannot be read.
bool nul_free(const std::filesystem::path& path);
// Whether a same-size rewrite could still land on this exact fingerprint.
bool is_racy(const struct stat& file_stat, std::int64_t read_at_ns) noexcept;
}  // namespace detail

}  // namespace kavri::bm25_index::builder
