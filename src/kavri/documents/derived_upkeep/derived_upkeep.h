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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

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

}  // namespace detail

}  // namespace kavri::derived_upkeep
