// The derived store: the directory under a project's ".kavri/" that holds one
// entry per source document, with everything derived from it, and this machine's
// record of which stores it trusts.
//
// A store root R is marked by R/.kavri/store.json and holds the real directory
// R/.kavri/derived/. The conversion cache names entries through Store and the
// StoreResolver of its operation; the store upkeep, preparation, the store and clean
// commands and the management server judge stores through probe_store, and trust
// them through the machine registry ~/.kavrirc/stores.json, which binds a store id
// to the device and inode of the store's derived directory (a copied project has a
// new directory and is not trusted until the user says so). Entry metadata carries
// entry_vouch, keyed by ~/.kavrirc/store.key, so an entry that arrived inside a
// project is never served as a document's text.
//
// Preparation names a target's store root with select_store_root and makes or
// judges the store there with create_store (kavri init and project registration
// use declare_store, `kavri store trust` trust_store); a search never creates a
// store and reads only what stores_for_targets returns. ensure_self_ignore keeps
// git and ripgrep blind to a store.
//
// Store paths are composed lexically over absolute, resolved paths; only the probe,
// the registry, root selection, creation and the directory helpers touch the file
// system.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::derived_store {

inline constexpr std::string_view STATE_DIR = ".kavri";
inline constexpr std::string_view DERIVED_DIR = "derived";
inline constexpr std::string_view MARKER_NAME = "store.json";
// The marker layout the system writes and the only one it accepts.
inline constexpr int LAYOUT_VERSION = 1;
inline constexpr std::string_view TEXT_NAME = "text.md";
inline constexpr std::string_view META_NAME = "meta.json";
inline constexpr std::string_view IMAGES_NAME = "images";
inline constexpr std::string_view VISION_NAME = "vision.md";
inline constexpr std::string_view ORPHANED_NAME = "orphaned";
// The entry file names; the image directory is not one of them.
inline constexpr std::array<std::string_view, 4> ENTRY_FILE_NAMES{TEXT_NAME, META_NAME, VISION_NAME,
                                                                  ORPHANED_NAME};
// First line of a state ignore file (.kavri/.gitignore) that the system manages; a
// file that does not begin with it is the user's and is never touched.
inline constexpr std::string_view STATE_GITIGNORE_HEADER = "# managed by kavri";
inline constexpr std::array<std::string_view, 12> STATE_GITIGNORE_ENTRIES{
    ".gitignore", "derived/", "store.json", "lost+found/", "trash/", "agent/", "*.lock", "*-report.json",
    "prepare-failures.json", "bm25.db*", "skill-index.sqlite*", "cache/"};

bool is_entry_file_name(std::string_view name) noexcept;

// The verdict of a probe. Its values reach users unchanged.
enum class StoreState { AVAILABLE, FOREIGN, UNTRUSTED };

// "available", "store_foreign", "store_untrusted".
std::string_view state_value(StoreState state) noexcept;
inline bool operator==(StoreState state, std::string_view value) noexcept { return state_value(state) == value; }
std::ostream& operator<<(std::ostream& out, StoreState state);

// An available store (or, for the upkeep's cleaning, the marked store of an entry).
// `root` is an absolute, resolved directory; every path below is composed
// lexically, without touching the file system.
struct Store {
  std::string root;
  std::string store_id;

  Store() = default;
  // A store named by its root alone has an empty id (lexical path work needs none).
  explicit Store(std::string root_path, std::string id = {})
      : root(std::move(root_path)), store_id(std::move(id)) {}

  std::string state_dir() const;  // root/.kavri
  std::string derived() const;    // root/.kavri/derived
  // `path` is the root or lies below it; exact characters, nothing normalized.
  bool contains(std::string_view path) const;
  // `path` relative to the root: "" for the root itself, else the part after the
  // root (its trailing "/" removed) and one separator. Expects a path that
  // contains() accepts.
  std::string rel(std::string_view path) const;
  std::string entry_dir(std::string_view source) const;  // derived joined with rel(source)

  bool operator==(const Store&) const = default;
};

// What sits at a directory that carries a store marker.
struct StoreProbe {
  std::string root;
  StoreState state = StoreState::FOREIGN;
  std::string store_id;  // empty for FOREIGN
  std::string reason;    // empty for AVAILABLE

  // Store(root, store_id) when AVAILABLE, else none.
  std::optional<Store> store() const;

  bool operator==(const StoreProbe&) const = default;
};

// No candidate directory may hold a derived store for the target.
class NoStoreRoot : public rt::RuntimeError {
 public:
  using rt::RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "NoStoreRoot"; }
};

// The registry exists but cannot be read or is not this user's alone. A file-system
// error, so every handler of those catches it.
class RegistryUnreadable : public rt::OSError {
 public:
  using rt::OSError::OSError;
  const char* type_name() const noexcept override { return "RegistryUnreadable"; }
};

// ---- Probe -------------------------------------------------------------------

// Judges the store marked at `root` (absolute and resolved): none when there is no
// marker, else a verdict with its reason. Writes nothing and raises nothing for a
// missing, damaged or hostile store; a failure to query the registry file's status
// other than its absence reaches the caller.
std::optional<StoreProbe> probe_store(const std::string& root);

// Memoized store lookups of one operation (a search, a preparation run). Lexical
// over absolute, resolved paths. Not thread-safe: one per operation and thread.
class StoreResolver {
 public:
  virtual ~StoreResolver() = default;
  // probe_store(directory), asked once per directory.
  virtual std::optional<StoreProbe> probe(const std::string& directory);
  // The probe of the deepest directory at or above `path` that carries a marker,
  // in any state; none when no directory does.
  virtual std::optional<StoreProbe> deepest(const std::string& path);
  // The store of deepest(path); none when that store is not available: an
  // unavailable deepest store is never passed over for one above it.
  virtual std::optional<Store> owning_store(const std::string& path);

 private:
  std::map<std::string, std::optional<StoreProbe>, std::less<>> probes_;
  std::map<std::string, std::optional<StoreProbe>, std::less<>> deepest_;
};

// A fresh resolver for one lookup, used where a caller passes none.
std::unique_ptr<StoreResolver> new_store_resolver();

// StoreResolver().owning_store(path), for a one-off lookup.
std::optional<Store> owning_store(const std::string& path);

// The stores a search over `targets` reads: each target's deepest store and every
// registered store below a target. Available stores deepest first (then by root);
// unavailable probes in discovery order, for the caller to report. A new resolver is
// used when `resolver` is null.
struct TargetStores {
  std::vector<Store> available;
  std::vector<StoreProbe> unavailable;
};
TargetStores stores_for_targets(const std::vector<std::string>& targets, StoreResolver* resolver = nullptr);

// ---- Registry ----------------------------------------------------------------

// ~/.kavrirc/stores.json (looked up at every call).
std::filesystem::path registry_path();
// Store id -> the roots of its locations, most recently registered first, in the
// registry's order. Empty when none (or when the registry is unusable: logged).
std::vector<std::pair<std::string, std::vector<std::string>>> load_registry();
// Trusts the store at `root` with the identity its derived directory has now.
// Raises ValueError "invalid store id: '<id>'" before taking any lock,
// NotADirectoryError "not a real directory: R/.kavri/derived" for a derived
// directory that is a symbolic link or no directory, FileNotFoundError when it is
// missing, and RegistryUnreadable when the registry is unusable (left untouched).
void register_store(const std::string& store_id, const std::string& root);
// Drops `root` from the id's locations; the id goes only with its last root.
// Writes nothing when nothing was dropped.
void forget_root(const std::string& store_id, const std::string& root);
// Every root the registry remembers, once, deepest first (more "/" first, then
// code-point order). A hint: each root must still be probed.
std::vector<std::string> registered_store_roots();

// ---- Directories below a store -------------------------------------------------

// Splits an entry member path "R/.kavri/derived/SOURCE/MEMBER" into (R/SOURCE,
// MEMBER), lexically; none when the path is not one. Never fails.
std::optional<std::pair<std::string, std::string>> entry_owner(std::string_view path);

// The prefix of `path` up to and including the first ".kavri", "derived" pair of
// components; none without one.
std::optional<std::string> derived_root_of(std::string_view path);

// True when some pair of components of `path` is ".kavri", "derived" under full
// case folding (the derived directory itself included). Lexical.
bool in_derived_store(std::string_view path);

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

// ---- Store root selection ------------------------------------------------------

// The store root for preparing `target` (absolute, symlinks resolved; a file or a
// directory): an existing store at or above it whatever its state, else the
// deepest registered project containing it, else the first of the nearest
// declared root (a .kavri/.env up to the git top level), the git top level and the
// target's directory that is not public. Creates nothing. Raises NoStoreRoot.
std::string select_store_root(const std::string& target, StoreResolver* resolver = nullptr);

// ---- Store creation, declaration, repair and trust --------------------------------

// The judged store at `root` (an existing directory) after creating it, under the
// registry lock, when there was none; a store whose derived directory the user
// deleted is repaired when its marker proves it was trusted at this root. The
// ignore files are brought up to date for an available result.
StoreProbe create_store(const std::string& root);
// The store exactly at `directory`: an existing marker is returned as judged
// (never repaired or trusted), else create_store(directory).
StoreProbe declare_store(const std::string& directory);
// Registers an existing, well-formed store this machine did not create (FOREIGN
// "no_store" without a marker; a FOREIGN store is returned unchanged).
StoreProbe trust_store(const std::string& root);
// Records an available store's root under its id when the registry lacks that root
// or its identity.
void remember_location(const Store& store);

// ---- State-directory ignore files -------------------------------------------------

// Keeps derived/.gitignore, derived/.ignore and a managed .kavri/.gitignore in
// place so git and ripgrep never see the store. Best effort: never raises for a
// file-system error.
void ensure_self_ignore(const Store& store);

// ---- Machine key and vouch -------------------------------------------------------

// This machine's keyed digest (HMAC-SHA-256 with the key in ~/.kavrirc/store.key,
// made on first use) over a body digest and a source digest, in lowercase hex. No
// path enters it, so a moved entry still vouches for the same bytes. Raises
// OSError when no usable key can be read or created: EPERM when the key file is
// not a private regular file of this user, EINVAL when it is truncated.
std::string entry_vouch(std::string_view body_sha256, std::string_view source_sha256);

namespace detail {

// The derived directory's ignore files, in this order, and the content of each.
inline constexpr std::array<std::string_view, 2> DERIVED_IGNORE_FILES{".gitignore", ".ignore"};
inline constexpr std::string_view DERIVED_IGNORE_TEXT = "*\n";
inline constexpr std::size_t REGISTRY_ROOTS_KEPT = 8;

// Exactly 32 lower-case hexadecimal digits.
bool is_store_id(std::string_view text) noexcept;
// The status belongs to the process's effective user.
bool owned(const struct stat& st) noexcept;

// The JSON value of a marker (not following a final symbolic link): at most its
// first 4096 characters, strict UTF-8 without a byte-order mark; none when it
// cannot be read or parsed.
std::optional<nlohmann::ordered_json> read_marker_json(const std::string& marker);

// The marker text as store creation writes it: {"layout": 1, "id": "<id>"} and a
// line feed, 56 bytes.
std::string marker_text(std::string_view store_id);

// One place a store id was registered; device and inode are -1 for a location
// recorded without identity.
struct Location {
  std::string root;
  std::int64_t device = -1;
  std::int64_t inode = -1;

  nlohmann::ordered_json payload() const;
  bool operator==(const Location&) const = default;
};

// Store id -> locations, most recently registered first; ids in the order read.
// The map the readers hand out is shared with the memo and never changed.
struct RegistryMap {
  std::vector<std::pair<std::string, std::vector<Location>>> ids;

  const std::vector<Location>* find(std::string_view id) const;
  void set(const std::string& id, std::vector<Location> locations);
  void erase(std::string_view id);
  bool operator==(const RegistryMap&) const = default;
};

// The user configuration directory, looked up at every call.
std::filesystem::path user_dir();
// Empty map when the file does not exist; RegistryUnreadable when it is unusable.
std::shared_ptr<const RegistryMap> load_locations_strict();
// Never raises RegistryUnreadable: an unusable registry gives an empty map after a
// warning. Other failures of the status query pass through.
std::shared_ptr<const RegistryMap> load_locations();
// Parses registry text by the reading rules; RegistryUnreadable on failure. `path`
// only names the file in messages.
RegistryMap parse_registry(std::string_view bytes, const std::string& path);
// The registry text as written: indent 1, ids sorted, raw UTF-8.
std::string registry_text(const RegistryMap& stores);
// Holds the registry lock (~/.kavrirc/locks/stores.lock, exclusive flock, no time
// limit) for as long as the returned lock lives. Not re-entrant.
rt::fsio::FileLock registry_locked();
// Replaces the registry atomically; the caller holds the registry lock.
void write_registry(const RegistryMap& stores);
// (device, inode) of root/.kavri/derived, which must be a real directory.
std::pair<std::int64_t, std::int64_t> derived_identity(const std::string& root);
// register_store for a caller that already holds the lock; the id is not checked.
void register_unlocked(const std::string& store_id, const std::string& root);
// The registry trusts the id with this derived status (device and inode), or with a
// location recorded without identity at exactly `root`.
bool trusted(const std::string& store_id, const std::string& root, const struct stat& derived);

// The body of create_store; the caller holds the registry lock.
StoreProbe create_store_locked(const std::string& root);
// Recreates derived/ of a store trusted at exactly `root`; none when the store does
// not qualify. The caller holds the registry lock.
std::optional<StoreProbe> repair_derived(const std::string& root);

// Root selection's tests.
bool is_public_directory(const std::string& path);
std::optional<std::string> git_toplevel(const std::string& directory);
std::optional<std::string> deepest_registered_root(const std::string& target);

// Replaces `path` (a symbolic link there is removed, its target untouched) by a
// 0600 file holding `text` through a temporary file and a rename; logs a failure.
void write_text_quietly(const std::string& path, std::string_view text);

// The key bytes (at least 32), created as 32 random bytes when missing.
std::string machine_key();

}  // namespace detail

}  // namespace kavri::derived_store

template <>
struct std::hash<kavri::derived_store::Store> {
  std::size_t operator()(const kavri::derived_store::Store& s) const noexcept;
};

template <>
struct std::hash<kavri::derived_store::StoreProbe> {
  std::size_t operator()(const kavri::derived_store::StoreProbe& p) const noexcept;
};
