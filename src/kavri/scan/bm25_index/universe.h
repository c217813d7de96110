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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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
