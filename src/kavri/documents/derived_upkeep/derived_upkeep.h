// Store upkeep: keeps the entries under a store's ".kavri/derived/" in step with
// their sources.
//
// An entry is paid-for work (parsing, OCR, image descriptions) and sometimes the
// user's own hand edits, so the upkeep deletes only expired orphans without hand
// edits and fragments that never reached a commit point; a hand edit that cannot
// stay in its entry is set aside in ".kavri/lost+found/", never deleted. Every
// removal first renames the whole entry into ".kavri/trash/" (one atomic rename
// settles a race with an adopter or another remover) and then removes it without
// ever following a symbolic link.
//
// Callers: preparation runs sweep() over a store under its lane lock before it
// plans, offers the sweep's orphans to adoption and calls fix_entry_case() for a
// source whose entry is spelt in another case; adoption removes with trash_entry();
// the clean planner and the store statistics find entries only through the walk
// (detail::EntryDirs) and share the presence and hand-edit tests; the legacy
// vision migration quarantines through detail::to_lost_and_found.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/rt/log.h"

namespace kavri::derived_upkeep {

using derived_store::Store;

// Age of an orphan mark after which the sweep expires the entry; until then a
// moved, renamed or branch-switched source can take the entry over instead of
// being converted again.
inline constexpr std::int64_t ORPHAN_TTL_S = 2592000;  // 30 days
// Age of the newest file of an entry without a commit point, whose owner is
// absent, after which the sweep removes it as a fragment.
inline constexpr std::int64_t FRAGMENT_TTL_S = 3600;
inline constexpr std::string_view TRASH_DIR = "trash";
inline constexpr std::string_view LOST_FOUND_DIR = "lost+found";

// An entry whose owner is gone, offered for adoption.
struct Orphan {
  std::string dir;    // the entry directory, as the walk produced it
  std::string owner;  // R/<rel>
  std::string kind;   // "text" or "vision"
  std::int64_t source_size = -1;
  std::string source_sha256;
  bool user_edited = false;       // always false for "text"
  std::int64_t committed_ns = 0;  // mtime of the commit file itself

  bool operator==(const Orphan&) const = default;
};

// What one sweep found and did; filled as it goes.
struct SweepResult {
  std::vector<Orphan> orphans;              // left in place and offered, walk order
  std::vector<std::string> vision_owners;   // present owners with a readable vision.md
  std::set<std::string> entry_dirs;         // every entry met, removed ones included
  std::int64_t entries = 0;
  std::int64_t marked = 0;
  std::int64_t conflicts = 0;
  std::int64_t expired = 0;
  std::int64_t fragments = 0;
  std::int64_t kept_user_edited = 0;  // past ORPHAN_TTL_S but kept; counted on every sweep
};

// Visits every entry of the store once: clears entries whose owner became a
// directory, removes fragments, marks new orphans and expires old ones. `now`
// (seconds since the epoch) defaults to the wall clock read once. Failures of one
// entry are logged and leave it as it was.
SweepResult sweep(const Store& store, std::optional<double> now = std::nullopt);

// Deletes one entry directory by renaming it into the store's trash and removing it
// there. True exactly when this call removed it; an entry already renamed away is
// false without a message. Takes no lock, so a caller may hold the source lock.
bool trash_entry(const Store& store, const std::string& entry_dir);

// Respells the entry chain `actual_dir` as `wanted_dir` (both below the store's
// derived/) where the two differ only in case and name the same directories. True
// when every level now has the wanted spelling (also when none differed).
bool fix_entry_case(const Store& store, const std::string& actual_dir, const std::string& wanted_dir);

// ---- adoption ---------------------------------------------------------------------

// The orphans of one store's sweep by (kind, recorded source size), each list in
// the sweep's order; orphans without a recorded source digest are left out.
// adopt() removes an orphan it claimed, so no later source of the run gets it.
using AdoptionIndex = std::map<std::pair<std::string, std::int64_t>, std::vector<Orphan>>;
AdoptionIndex adoption_index(const std::vector<Orphan>& orphans);

// Lets `entry.source` (whose fingerprint `source` the caller took; a path ending in
// ".md", any case, looks for "vision" orphans) take over an orphan with the same
// bytes that this machine wrote: the orphan's directory is renamed to the new entry
// path and its commit point re-stamped, under the new owner's exclusive lock. True
// when an orphan was taken over and settled; every refusal and failure is false.
// The caller must not hold that lock.
bool adopt(const conversion_cache::Entry& entry, const conversion_cache::SourceFingerprint& source,
           AdoptionIndex& index);

// ---- legacy migration ---------------------------------------------------------------

// Whether the source's real ".kavri.d" container of this user holds its legacy
// artifacts: the vision sidecar of a Markdown source, the metadata or text of any
// other. One lstat and at most two existence tests; takes no lock.
bool has_legacy_container_artifacts(const std::string& source);

// Moves the source's legacy container generation into `entry` with no model call,
// under the source's exclusive lock: "migrated" (the entry holds the commit point,
// the legacy forms are gone), "discarded" (nothing usable, or the entry takes
// precedence; legacy forms deleted), "quarantined" (untrusted hand edits copied to
// lost+found/ first) or "none" (nothing to migrate). `source` is the fingerprint the
// caller took; it must equal the recorded one exactly. Raises OSError when the move
// itself fails, the legacy forms then intact.
std::string migrate_legacy(const conversion_cache::Entry& entry, const conversion_cache::SourceFingerprint& source);

// ---- clean and statistics ------------------------------------------------------

// What `kavri clean` would remove, worked out without changing anything; the same
// plan is handed to apply_clean.
struct CleanPlan {
  std::vector<Store> stores;            // removed whole, in plan order
  std::vector<std::string> entry_dirs;  // entry subtrees (or, unserved, single entries)
  std::vector<std::string> legacy;      // legacy artifact paths, sorted
  std::vector<std::string> refused;     // trees clean does not own; never touched
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  std::int64_t user_edited = 0;  // vision.md files with hand edits that would go

  // Exactly what apply_clean deletes, in its order, computed afresh: each store's
  // existing derived/, trash/, lost+found/ and marker, then entry_dirs, then legacy.
  std::vector<std::string> targets() const;
};

// The directories at or below `path` (already resolved) carrying a store marker,
// whatever the store's state, in walk order; never entering .git, node_modules,
// __pycache__, .venv, .kavri or .kavri.d, nor a symbolic link.
std::vector<std::string> nested_store_roots(const std::string& path);

// Plans the clean of `path` (absolute, resolved): every store at or below it whole,
// the store's mirror of the path when it lies inside one, and the legacy artifacts
// below a directory. `unserved` plans only orphans and, with `served`, entries whose
// present owner is not in it. A store whose .kavri/ is not a real directory of this
// user, or whose way down to the start is not made of real directories, is refused.
CleanPlan plan_clean(const std::string& path, bool unserved = false,
                     const std::optional<std::set<std::string>>& served = std::nullopt);

// Carries out `plan` (made for the same `path`), re-checking each target before it
// deletes it and forgetting a wholly removed store's root in the registry. Raises
// OSError EIO "could not remove: <paths>" after every other target was attempted
// when a target survived or failed its re-check.
std::vector<std::string> apply_clean(const std::string& path, const CleanPlan& plan);

// One store measured for the status report.
struct StoreStats {
  std::string root;
  std::int64_t entries = 0;
  std::int64_t bytes = 0;
  std::int64_t orphans = 0;
  std::int64_t orphan_bytes = 0;
  std::int64_t unserved = 0;
  std::int64_t unserved_bytes = 0;
  std::int64_t user_edited = 0;

  // {"root", "entries", "bytes", "orphans", "orphan_bytes", "unserved",
  // "unserved_bytes", "user_edited"} in this order.
  nlohmann::ordered_json payload() const;
  bool operator==(const StoreStats&) const = default;
};

// Counts the store's entries and bytes, its orphans, the entries of present owners
// not in `served` (none: nothing is unserved) and the entries with hand-edited
// descriptions. Only reads; raises nothing for file-system trouble.
StoreStats store_stats(const Store& store, const std::optional<std::set<std::string>>& served = std::nullopt);

namespace detail {

const rt::log::Logger& logger();  // "kavri.derived_upkeep"

// "(?:\.staging-)?g-[0-9a-f]{24}", whole name.
bool is_generation_name(std::string_view name) noexcept;
// kavri's temporary (".text-*.tmp", ".meta-", ".vision-", ".orphaned-", ".migrate-")
// and backup (".text.md.<16 hex>.backup", ".meta.json.<16 hex>.backup") names.
bool is_entry_temp_name(std::string_view name) noexcept;

// `path` is a real directory (lstat) whose names are all image generation names;
// an empty one counts. False on any OS error.
bool is_generation_set(const std::string& path);

// (member files, has a generation set) of a listed directory. Opens no file.
std::pair<std::vector<std::string>, bool> entry_markers(const std::string& dirpath,
                                                        const std::vector<std::string>& filenames,
                                                        const std::vector<std::string>& dirnames);

// One entry directory as the walk found it.
struct EntryDir {
  std::string dir;
  std::vector<std::string> files;     // member files, listing order
  std::vector<std::string> dirnames;  // subdirectory names as listed, "images" included
};

// The lazy walk over the entry directories at or below `start` (the store's
// derived/ or a directory in it): top down, depth first, listing order, never
// through a symbolic link, each directory listed only when the walk reaches it. A
// consumer may rename or change the entry it just received before asking for the
// next one; a generation-set images/ is never entered. Raises nothing for
// file-system trouble.
class EntryDirs {
 public:
  EntryDirs(Store store, std::string start);
  std::optional<EntryDir> next();

 private:
  struct Frame {
    std::string path;
    std::vector<std::string> subdirs;
    std::size_t next = 0;
  };
  std::optional<EntryDir> enter(const std::string& path);

  Store store_;
  std::string start_;
  bool started_ = false;
  bool skip_images_ = false;
  std::vector<Frame> stack_;
};

// The owner R/<rel> of an entry directory, computed lexically.
std::string owner_of(const Store& store, const std::string& entry_dir);
// The entry directory's path relative to the store's derived/, lexically.
std::string rel_to_derived(const Store& store, const std::string& entry_dir);
// lstat modification time in nanoseconds; 0 when the path cannot be examined.
std::int64_t mtime_ns(const std::string& path);

// A commit point exists but cannot be read (corrupt, newer format, not UTF-8).
struct Unreadable {
  bool operator==(const Unreadable&) const = default;
};
inline constexpr Unreadable UNREADABLE{};

struct CommitIdentity {
  std::string kind;  // "text" (meta.json) or "vision" (vision.md)
  std::int64_t size = -1;
  std::string sha256;
  bool user_edited = false;
  std::int64_t committed_ns = 0;

  bool operator==(const CommitIdentity&) const = default;
};
using CommitPoint = std::variant<Unreadable, CommitIdentity>;

// None without a commit point; meta.json decides over vision.md.
std::optional<CommitPoint> commit_identity(const std::string& entry_dir);

// The time of the entry's orphan mark; none without a usable mark; the wall clock
// when the mark exists but cannot be read or parsed, so it never grows old.
std::optional<double> orphaned_at(const std::string& entry_dir);
// Writes the mark with `now`, deciding again under the owner's source lock.
bool mark_orphan(const std::string& owner, const std::string& entry_dir, double now);
// Trashes an expired orphan, deciding again under the owner's source lock.
bool expire_orphan(const Store& store, const std::string& owner, const std::string& entry_dir, double now);

// lstat reports a regular file (a symbolic link is absent).
bool owner_present(const std::string& owner);
// Newest lstat modification time (seconds) in the entry's tree; 0.0 when nothing
// could be examined.
double newest_mtime(const std::string& entry_dir);
// The vision.md at `path` (followed if a link) parses and has a user_edited block.
bool sidecar_has_user_edits(const std::string& path);

// Clears an entry whose owner became a directory: its member files and a
// generation-only images/ go, a hand-edited or unreadable vision.md is first moved
// to lost+found; the directory stays as the mirror of the sources below the owner.
// Raises nothing for file-system trouble.
void clear_conflict(const Store& store, const std::string& entry_dir, const std::vector<std::string>& files);

// Copies the regular file `path` (mode 0600) to
// R/.kavri/lost+found/<token>/<rel of entry_dir>/<base name>; `path` stays. Raises
// the OSError of the step that failed.
void to_lost_and_found(const Store& store, const std::string& path, const std::string& entry_dir);

// Adoption's steps. has_commit_point: meta.json or vision.md exists (a link
// counts). written_by_kavri: a "text" orphan's meta.json carries this machine's
// vouch, a "vision" orphan's vision.md is a private file of this user. claim:
// renames the orphan onto the entry path (a fragment there goes to the trash
// first); false when the orphan is back with its owner, taken, or the race is lost.
// settle_adopted: clears the mark and re-stamps the commit point for `source`.
bool has_commit_point(const conversion_cache::Entry& entry);
bool written_by_kavri(const Orphan& orphan, const Store& store);
bool claim(const conversion_cache::Entry& entry, const Orphan& orphan);
bool settle_adopted(const conversion_cache::Entry& entry, const conversion_cache::SourceFingerprint& source,
                    const std::string& kind);

// Migration's steps and file helpers. regular/real_dir: lstat says a regular file /
// a directory. digest: SHA-256 of the UTF-8 text. write_atomic: replaces `path`
// through an exclusive 0600 ".migrate-<r>.tmp" beside it, synced and renamed.
// legacy_container: the source's ".kavri.d" when a real directory of this user.
// move_generation: hard links (or copies) the regular files of a legacy generation
// into images/<generation>/ through ".staging-<generation>". The _locked forms run
// under the source's exclusive lock.
bool regular(const std::string& path);
bool real_dir(const std::string& path);
std::string digest(std::string_view text);
void write_atomic(const std::string& path, std::string_view data);
std::optional<std::string> legacy_container(const std::string& source);
void move_generation(const conversion_cache::Entry& entry, const std::string& generation_dir,
                     const std::string& generation);
std::string migrate_text_locked(const conversion_cache::Entry& entry, const conversion_cache::SourceFingerprint& source);
std::string migrate_vision_locked(const conversion_cache::Entry& entry,
                                  const conversion_cache::SourceFingerprint& source);

// The lstat sizes of every file below `path` (links counted as themselves, never
// followed); 0 for anything but a real directory.
std::int64_t tree_bytes(const std::string& path);
// The store's .kavri is a real directory (lstat) owned by this user.
bool own_real_state_dir(const Store& store);
// The store whose derived/ holds `entry_dir`, with the id its probe reports in any
// state; none outside a derived/ or without a marker.
std::optional<Store> store_of_entry(const std::string& entry_dir);
// Adds the entries under `start` that `keep` does not keep to the plan's counts and
// returns them in walk order.
std::vector<std::string> count_entries(CleanPlan& plan, const Store& store, const std::string& start,
                                       const std::function<bool(const std::string&)>& keep);
// Adds a whole store's lost+found/ and trash/ to the plan's bytes and hand edits.
void count_kept(CleanPlan& plan, const Store& store);

}  // namespace detail

}  // namespace kavri::derived_upkeep
