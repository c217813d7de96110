// The index's lock files and its owner lease: who may write a root's lexical
// store, who keeps it fresh, and whether a live owner vouches for the store a
// search is about to use.
//
// A root's .kavri directory holds three lock files. bm25.lock serializes every
// writer of the store (`kavri index build`, `kavri index drop`, the maintainer's
// reconcile passes); it is taken once without waiting, so a writer never queues
// behind another. bm25.maintainer.lock is held by a root's index maintainer for
// its whole life, so a second maintainer of the root refuses to start.
// bm25.owner.lock is the owner lease: the maintainer inside `kavri serve` holds it
// exclusively (a flock lock) after a full reconcile and publishes in it a token of
// 16 random generation bytes followed by the 32-byte maintenance identity of the
// store it keeps fresh; it lets go as soon as a change arrives and takes it again
// once every known change is applied. The kernel drops the lock when the owner
// exits or crashes, so liveness needs no pid file and no heartbeat. Every lock here
// is taken without waiting or with a bounded poll, so no order of the three can
// deadlock; a holder of several takes the writer and maintainer locks before the
// owner lease and lets go of the lease first.
//
// A store is served to searches only while that lease is held. The search step's
// index attempt reads maintained_generation before it nominates, after opening the
// store and after the query, and the nominated run once more after verification:
// all reads must return the same token. The probes never create, write or repair
// anything: the lock file is opened without O_CREAT, so a read-only checkout simply
// has no owner.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavri/scan/bm25_index/resolve.h"
#include "kavri/store/locks.h"

namespace kavri::bm25_index::owner {

using resolve::IndexConfig;

// The three lock files of a root's .kavri directory.
inline constexpr std::string_view OWNER_LOCK_NAME = "bm25.owner.lock";
inline constexpr std::string_view WRITE_LOCK_NAME = "bm25.lock";
inline constexpr std::string_view MAINTAINER_LOCK_NAME = "bm25.maintainer.lock";
// A token is GENERATION_BYTES (unbound) or GENERATION_BYTES + IDENTITY_BYTES (bound).
inline constexpr std::size_t GENERATION_BYTES = 16;
inline constexpr std::size_t IDENTITY_BYTES = 32;

// Whether a live owner holds the root's owner lock, whatever its token.
bool is_maintained(const std::filesystem::path& root);

// The 32-byte maintenance identity of the store `config` names for `root`, read
// through a read-only connection that is always closed again. IndexUnavailable for
// a backend other than "sqlite" and for every store that cannot vouch.
std::string configured_store_identity(const std::filesystem::path& root, const IndexConfig& config);

// The whole token (16 or 48 bytes) of the live owner of `root`, or absent when no
// live owner vouches. With a configuration its store identity is computed (it
// replaces `identity`) and the owner probed again; with an identity the token's
// bytes from offset 16 on must equal it.
std::optional<std::string> maintained_generation(const std::filesystem::path& root,
                                                 const std::optional<IndexConfig>& config = std::nullopt,
                                                 const std::optional<std::string>& identity = std::nullopt);

// The writer lock of root's store, <root>/.kavri/bm25.lock, not yet taken. Every
// writer holds it for the whole of one write, taken with acquire() (one attempt,
// never waiting: the maintainer retries on its own timer).
locks::RootLock writer_lock(const std::filesystem::path& root);

// The writer lock taken once, without waiting; the .kavri directory is created as
// needed. Held elsewhere: RuntimeError "Another bm25 writer already holds
// <root>/.kavri/bm25.lock (an index build, or `kavri serve` syncing this root).
// Wait for it to finish, or stop it, then retry." (the root as passed). Used by
// `kavri index build`; directory and open failures propagate as OSError.
locks::RootLock take_writer_lock(const std::filesystem::path& root);

// The lifetime lock of root's index maintainer, <root>/.kavri/bm25.maintainer.lock,
// not yet taken; taken with acquire() (one attempt). `kavri index drop` takes it
// too, to prove that no maintainer runs.
locks::RootLock maintainer_lock(const std::filesystem::path& root);

// The exclusive side of the owner lease of one root: held by the root's index
// maintainer (inside `kavri serve`) while it vouches that the store is fresh, and
// by `kavri index drop` (timeout 0, unbound token) while it deletes the store.
//
// Acquire and release may come from different threads (the maintainer acquires,
// the watcher's event thread releases); the internal mutex covers only the hand-over
// of the descriptor, never the open, the polling or the token write, so a release is
// never held up by an acquire. A release that runs while an acquire is past its
// own release step does not cancel it: a caller that needs the release to win
// serializes the two itself. The descriptor is close-on-exec and never leaves the
// object; destruction releases a held lease.
class OwnerLease {
 public:
  // Records the root exactly as passed and, when given, the configuration from which
  // acquire computes the store identity it is not handed. Touches no file.
  explicit OwnerLease(std::filesystem::path root, std::optional<IndexConfig> config = std::nullopt);
  ~OwnerLease();
  OwnerLease(const OwnerLease&) = delete;
  OwnerLease& operator=(const OwnerLease&) = delete;

  // Whether this object holds the lock now.
  bool held() const noexcept { return fd_.load() >= 0; }

  // Takes the lease, or confirms one already held, for `identity` (32 bytes; absent
  // or empty publishes an unbound 16-byte token; absent with a configuration uses
  // configured_store_identity, whose IndexUnavailable or OSError propagates before
  // any lock is touched). A lease already held for this identity is kept as it is
  // (same generation, nothing written); one held for another identity is released
  // and taken again with a new generation. The lock is polled every 0.05 s until
  // `timeout` seconds have passed (0 or less: one attempt). True: held, and the
  // published token names `identity`. False: not held (the lock file could not be
  // opened or the token not published, each with a warning; or another holder kept
  // the lock past the timeout, silently). A .kavri directory that cannot be made and
  // a flock failure other than a busy lock raise OSError.
  bool acquire(double timeout = 5.0, const std::optional<std::string>& identity = std::nullopt);

  // Whether the held token names exactly `identity` (32 bytes, or empty for an
  // unbound token); read from the file on every call. False when not held or when
  // the token cannot be read.
  bool vouches_for(std::string_view identity) const;

  // Drops the lease if held; nothing otherwise. The token stays in the file. An
  // unlock or close failure raises OSError after the descriptor is closed.
  void release();

  const std::filesystem::path& lock_path() const noexcept { return path_; }

 private:
  std::filesystem::path root_;
  std::optional<IndexConfig> config_;
  std::filesystem::path path_;
  // The read-write descriptor carrying the exclusive lock, -1 while free; changed
  // only under guard_, read without it by held().
  std::atomic<int> fd_{-1};
  mutable std::mutex guard_;
};

namespace detail {
// root (~ expanded, links resolved as far as it exists)/.kavri/bm25.owner.lock.
std::filesystem::path owner_lock_path(const std::filesystem::path& root);
// One token read at offset 0 without moving the descriptor's offset: exactly 16
// or 48 bytes, else absent (also on an OS error).
std::optional<std::string> read_generation(int fd);
// The path still names the open file (same device and inode); false on any error.
bool path_references_fd(const std::filesystem::path& path, int fd);
// (maintained, generation): (false, absent) without an exclusive holder of the file
// at the path; (true, absent) when no stable token was read; else (true, token).
std::pair<bool, std::optional<std::string>> owner_probe(const std::filesystem::path& root);
}  // namespace detail

}  // namespace kavri::bm25_index::owner
