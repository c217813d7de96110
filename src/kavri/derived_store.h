// The derived store: the directory under a project's ".kavri/" that holds one
// entry per source document, with everything derived from it.
//
// This header holds what the conversion cache builds on: the names of a store's
// directories and entry members, the Store record, the lexical split of an entry
// member path, the directory chains below a store that never follow a symbolic
// link, and this machine's vouch over a published body. Store lookups go through a
// StoreResolver, one per operation (a search, a preparation run); conversion cache
// path helpers take it as a parameter.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavri::derived_store {

inline constexpr std::string_view STATE_DIR = ".kavri";
inline constexpr std::string_view DERIVED_DIR = "derived";
inline constexpr std::string_view TEXT_NAME = "text.md";
inline constexpr std::string_view META_NAME = "meta.json";
inline constexpr std::string_view IMAGES_NAME = "images";
inline constexpr std::string_view VISION_NAME = "vision.md";
inline constexpr std::string_view ORPHANED_NAME = "orphaned";
// The entry file names; the image directory is not one of them.
inline constexpr std::array<std::string_view, 4> ENTRY_FILE_NAMES{TEXT_NAME, META_NAME, VISION_NAME,
                                                                  ORPHANED_NAME};

bool is_entry_file_name(std::string_view name) noexcept;

// An available store. `root` is an absolute, resolved directory; every path below
// is composed lexically, without touching the file system.
struct Store {
  std::string root;

  std::string state_dir() const;  // root/.kavri
  std::string derived() const;    // root/.kavri/derived
  // `path` relative to the root: "" for the root itself, else the part after the
  // root (its trailing "/" removed) and one separator.
  std::string rel(std::string_view path) const;
  std::string entry_dir(std::string_view source) const;  // derived joined with rel(source)

  bool operator==(const Store&) const = default;
};

// Memoized store lookups of one operation.
class StoreResolver {
 public:
  virtual ~StoreResolver() = default;
  // The store of the deepest directory at or above `path` that carries a store
  // marker, when that store is available; none when no directory carries a marker
  // or when the deepest one is not available (an unavailable deepest store is never
  // passed over for one above it). Lexical over absolute paths.
  virtual std::optional<Store> owning_store(const std::string& path) = 0;
};

// A fresh resolver for one lookup, used where a caller passes none. Until the
// store probe joins this module it finds no available store, so every path helper
// of the conversion cache answers "no entry", as it does outside any store.
std::unique_ptr<StoreResolver> new_store_resolver();

// Splits an entry member path "R/.kavri/derived/SOURCE/MEMBER" into (R/SOURCE,
// MEMBER), lexically; none when the path is not one. Never fails.
std::optional<std::pair<std::string, std::string>> entry_owner(std::string_view path);

// The prefix of `path` up to and including the first ".kavri", "derived" pair of
// components; none without one.
std::optional<std::string> derived_root_of(std::string_view path);

// True when `path` is `base` or lies lexically below it and every level from
// `base` down to `path` is a real directory by lstat. False on any doubt.
bool real_directory_chain(std::string_view base, std::string_view path);

// Creates `path` below the real directory `base`, one level at a time with mode
// 0700; an existing level must be a real directory (never a symbolic link). A
// level that vanishes while its child is created restarts the chain, at most
// `attempts` times in all. Raises OSError: EINVAL when `path` is not under `base`,
// ENOTDIR "not a real directory: <level>", or the last not-found failure.
void make_real_directories(std::string_view base, std::string_view path, int attempts = 3);

// Removes `path`, then each parent, while the directory lies strictly below `base`;
// the first removal that fails ends the walk quietly. `base` is never removed.
void prune_empty_directories(std::string_view base, std::string_view path);

// This machine's keyed digest (HMAC-SHA-256 with the key in ~/.kavrirc/store.key,
// made on first use) over a body digest and a source digest, in lowercase hex. No
// path enters it, so a moved entry still vouches for the same bytes. Raises
// OSError when no usable key can be read or created.
std::string entry_vouch(std::string_view body_sha256, std::string_view source_sha256);

namespace detail {
// The key bytes (at least 32), created as 32 random bytes when missing.
std::string machine_key();
// os.path.normpath of a POSIX path.
std::string normpath(std::string_view path);
// os.path.abspath: made absolute against the current directory, then normpath.
std::string abspath(std::string_view path);
}  // namespace detail

}  // namespace kavri::derived_store
