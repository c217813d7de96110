// The read side of the index owner lease: whether a live owner holds a root's
// owner lock, which token it published, and whether that token vouches for the
// store a configuration names.
//
// A store is served to searches only while the maintainer inside `kavri serve`
// holds <root>/.kavri/bm25.owner.lock exclusively (a flock lock) and has published
// in it a token of 16 random generation bytes followed by the 32-byte maintenance
// identity of the store it keeps fresh. The search step's index attempt reads
// maintained_generation before it nominates, after opening the store and after the
// query, and the nominated run once more after verification: all reads must return
// the same token. The probes never create, write or repair anything: the lock file
// is opened without O_CREAT, so a read-only checkout simply has no owner.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kavri/scan/bm25_index/resolve.h"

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
