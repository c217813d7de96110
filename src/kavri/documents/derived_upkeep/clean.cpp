// Planning and carrying out `kavri clean`, and the store statistics of the status
// report. Planning only reads; applying re-checks every target just before it
// deletes it, and never deletes through a state directory that is not a real
// directory of this user or through a symbolic link on the way down.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::derived_upkeep {

namespace {

namespace cc = conversion_cache;
namespace ds = derived_store;
using rt::fsio::join_path;

// A dangling link counts as existing here, so it can still be planned and removed; an lstat
// failure of whatever kind reads as absent.
bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Links are followed because this judges the path the user named; links further down are caught
// separately by walk_tree.
bool is_directory_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a bare name gives "". A trailing
// slash is not trimmed, so "/a/b/" gives "/a/b".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

using Listing = rt::fsio::DirListing;
using rt::fsio::list_directory;

// Visits `top` and every real directory below it, top down and depth first, with
// its listing; `prune` may drop names from the directories before they are entered.
template <class Visit>
void walk_tree(const std::string& top, Visit&& visit, bool follow_top = false) {
  // An explicit stack replaces recursion. Children are pushed in reverse, so with subdirectories a
  // and b the whole of a is visited before b.
  std::vector<std::string> pending{top};
  bool first = true;
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    // Only the very first directory may be reached through a link, and only when follow_top is
    // set.
    std::optional<Listing> listing = list_directory(dir, first && follow_top);
    first = false;
    // A directory that cannot be listed is skipped with everything below it, and the walk goes on
    // with its siblings.
    if (!listing) continue;
    // This has to run before the children are pushed: a visitor that erases names from the listing
    // thereby keeps the walk out of them.
    visit(dir, *listing);
    for (auto it = listing->dirs.rbegin(); it != listing->dirs.rend(); ++it) {
      const std::string child = join_path(dir, *it);
      if (!is_link(child)) pending.push_back(child);
    }
  }
}

// The comparison ends the base in exactly one slash, so "/a/bc" is not under "/a/b". A base of "/"
// shrinks to an empty prefix and then becomes "/" again, which matches every absolute path.
bool under_or_equal(const std::string& candidate, const std::string& base) {
  if (candidate == base) return true;
  std::string prefix = base;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix += '/';
  return candidate.starts_with(prefix);
}

}  // namespace

// ---- shared helpers --------------------------------------------------------------

namespace detail {

// Adds up apparent sizes, not disk blocks. A file that vanishes between the listing and its lstat
// adds nothing.
std::int64_t tree_bytes(const std::string& path) {
  std::int64_t total = 0;
  walk_tree(path, [&total](const std::string& dir, const Listing& listing) {
    for (const std::string& name : listing.files) {
      struct stat st {};
      if (::lstat(join_path(dir, name).c_str(), &st) == 0) total += static_cast<std::int64_t>(st.st_size);
    }
  });
  return total;
}

// Asked once while planning and again before each removal in apply_clean, because the directory
// can be replaced by a link in between.
bool own_real_state_dir(const Store& store) {
  struct stat st {};
  return ::lstat(store.state_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ds::detail::owned(st);
}

// Two steps up lead from the derived root to the store root: "/p/.kavri/derived" to "/p/.kavri" to
// "/p".
std::optional<Store> store_of_entry(const std::string& entry_dir) {
  const std::optional<std::string> derived = ds::derived_root_of(entry_dir);
  if (!derived) return std::nullopt;
  const std::string root = parent_of(parent_of(*derived));
  const std::optional<ds::StoreProbe> probe = ds::probe_store(root);
  if (!probe) return std::nullopt;
  return Store(root, probe->store_id);
}

// An empty `keep` selects every entry. An entry that is kept changes none of the plan's counts,
// since the test comes before them.
std::vector<std::string> count_entries(CleanPlan& plan, const Store& store, const std::string& start,
                                       const std::function<bool(const std::string&)>& keep) {
  std::vector<std::string> selected;
  EntryDirs walk(store, start);
  while (std::optional<EntryDir> entry = walk.next()) {
    if (keep && keep(entry->dir)) continue;
    selected.push_back(entry->dir);
    ++plan.entries;
    plan.bytes += tree_bytes(entry->dir);
    // The member list leaves out symbolic links, so a linked vision.md is not counted as a hand
    // edit here.
    if (std::find(entry->files.begin(), entry->files.end(), ds::VISION_NAME) != entry->files.end() &&
        sidecar_has_user_edits(join_path(entry->dir, ds::VISION_NAME)))
      ++plan.user_edited;
  }
  return selected;
}

// Adds to bytes and user_edited but not to entries, because what lies in these two areas is no
// longer an entry of the store.
void count_kept(CleanPlan& plan, const Store& store) {
  for (std::string_view name : {LOST_FOUND_DIR, TRASH_DIR}) {
    const std::string area = join_path(store.state_dir(), name);
    if (!ds::real_directory_chain(store.state_dir(), area)) continue;
    plan.bytes += tree_bytes(area);
    // Looks at every level because a set-aside vision.md sits below a token directory and the
    // entry's own relative path, at no fixed depth.
    walk_tree(area, [&plan](const std::string& dir, const Listing& listing) {
      if (std::find(listing.files.begin(), listing.files.end(), ds::VISION_NAME) != listing.files.end() &&
          sidecar_has_user_edits(join_path(dir, ds::VISION_NAME)))
        ++plan.user_edited;
    });
  }
}

}  // namespace detail

// ---- planning ----------------------------------------------------------------------

std::vector<std::string> CleanPlan::targets() const {
  // Store parts are listed only while they exist; entry_dirs and legacy are copied from the plan
  // without looking at the disk.
  std::vector<std::string> out;
  for (const Store& store : stores) {
    for (std::string_view name : {ds::DERIVED_DIR, TRASH_DIR, LOST_FOUND_DIR, ds::MARKER_NAME}) {
      const std::string path = join_path(store.state_dir(), name);
      if (exists_nofollow(path)) out.push_back(path);
    }
  }
  out.insert(out.end(), entry_dirs.begin(), entry_dirs.end());
  out.insert(out.end(), legacy.begin(), legacy.end());
  return out;
}

std::vector<std::string> nested_store_roots(const std::string& path) {
  // Matched by name against the children of each visited directory. The starting path itself is
  // not tested, so a search started inside a node_modules directory still runs.
  static const std::set<std::string, std::less<>> skip{".git", "node_modules", "__pycache__", ".venv",
                                                       ".kavri", ".kavri.d"};
  std::vector<std::string> roots;
  if (!is_directory_followed(path)) return roots;
  walk_tree(
      path,
      [&roots](const std::string& dir, Listing& listing) {
        // The marker is probed by its full path, so .kavri never has to be entered. The walk
        // continues below a root it found, which is how stores nested in other stores turn up.
        if (exists_nofollow(join_path(join_path(dir, ds::STATE_DIR), ds::MARKER_NAME))) roots.push_back(dir);
        std::erase_if(listing.dirs, [](const std::string& name) { return skip.count(name) != 0; });
      },
      /*follow_top=*/true);
  return roots;
}

CleanPlan plan_clean(const std::string& path, bool unserved, const std::optional<std::set<std::string>>& served) {
  CleanPlan plan;
  const bool directory = is_directory_followed(path);
  // A set, since a path that is itself a store root is found both by the walk below it and by the
  // resolver; it must be planned only once.
  std::set<std::string> roots;
  if (directory)
    for (std::string& root : nested_store_roots(path)) roots.insert(std::move(root));
  {
    // Covers a path inside a store, where the root lies above it and the downward walk cannot find
    // it. This also serves a path that is a single file.
    ds::StoreResolver resolver;
    if (const std::optional<ds::StoreProbe> deepest = resolver.deepest(path)) roots.insert(deepest->root);
  }
  for (const std::string& root : roots) {
    const std::optional<ds::StoreProbe> probe = ds::probe_store(root);
    if (!probe) continue;
    const Store store(root, probe->store_id);
    if (!detail::own_real_state_dir(store)) {
      plan.refused.push_back(root);
      continue;
    }
    // With path "/p", a store at "/p/s" is taken whole. With path "/p/docs" and a store at "/p",
    // only the mirror "/p/.kavri/derived/docs" is.
    const bool whole = under_or_equal(root, path);
    const std::string start = whole ? store.derived() : join_path(store.derived(), store.rel(path));
    // Tested before the directory chain, so that a path without conversions is passed over quietly
    // instead of being reported as refused.
    if (!exists_nofollow(start)) continue;
    if (!ds::real_directory_chain(store.state_dir(), start)) {
      plan.refused.push_back(start);
      continue;
    }
    if (unserved) {
      // An entry whose owner is gone is never kept. With `served` holding only "/p/a.pdf", the
      // entry of an existing "/p/b.pdf" is selected too; without `served`, presence alone keeps an
      // entry.
      const auto keep = [&store, &served](const std::string& entry_dir) {
        const std::string owner = detail::owner_of(store, entry_dir);
        return detail::owner_present(owner) && (!served || served->count(owner) != 0);
      };
      for (std::string& dir : detail::count_entries(plan, store, start, keep)) plan.entry_dirs.push_back(std::move(dir));
    } else if (whole) {
      // The returned list is dropped on purpose: the store goes as a whole, so only the counts
      // matter.
      detail::count_entries(plan, store, store.derived(), nullptr);
      detail::count_kept(plan, store);
      plan.stores.push_back(store);
    } else {
      detail::count_entries(plan, store, start, nullptr);
      // One target stands for the whole subtree, even when `start` is a mirror directory holding
      // many entries.
      plan.entry_dirs.push_back(start);
    }
  }
  if (!unserved && directory) plan.legacy = cc::clean_legacy_artifacts(path, /*dry_run=*/true);
  return plan;
}

// ---- applying ------------------------------------------------------------------------

std::vector<std::string> apply_clean(const std::string& path, const CleanPlan& plan) {
  std::vector<std::string> removed;
  std::vector<std::string> failed;
  // The chain is checked down to the parent only, because the target need not be a directory: the
  // marker also comes through here.
  const auto remove = [&removed, &failed](const std::string& target, const Store& store) {
    if (!detail::own_real_state_dir(store) || !ds::real_directory_chain(store.state_dir(), parent_of(target))) {
      failed.push_back(target);
      return;
    }
    // Success is judged by looking at the path again afterwards, so anything that survives lands
    // in `failed`.
    cc::remove_artifact_tree(target);
    (exists_nofollow(target) ? failed : removed).push_back(target);
  };

  for (const Store& store : plan.stores) {
    const std::string derived = store.derived();
    for (const std::string& area : {derived, join_path(store.state_dir(), TRASH_DIR),
                                    join_path(store.state_dir(), LOST_FOUND_DIR)})
      if (exists_nofollow(area)) remove(area, store);
    const std::string marker = join_path(store.state_dir(), ds::MARKER_NAME);
    // A store whose entries survived stays a store, marker and trust included.
    if (!exists_nofollow(derived) && exists_nofollow(marker)) {
      remove(marker, store);
      // A store whose probe gave an empty id is not looked up in the registry.
      if (!store.store_id.empty()) ds::forget_root(store.store_id, store.root);
    }
  }

  for (const std::string& entry_dir : plan.entry_dirs) {
    // The plan carries only paths, so the store is worked out afresh. An entry that has vanished
    // is neither removed nor failed; this includes one nested in an entry deleted earlier in this
    // loop.
    const std::optional<Store> store = detail::store_of_entry(entry_dir);
    if (!store || !store->contains(entry_dir) || !exists_nofollow(entry_dir)) continue;
    remove(entry_dir, *store);
    // Climbs from the removed entry towards derived/, so mirror directories do not pile up once
    // their last entry has gone.
    ds::prune_empty_directories(store->derived(), parent_of(entry_dir));
  }

  // The legacy search runs again for real, so the paths reported are those it returns now, not the
  // planned list. An empty plan skips it.
  if (!plan.legacy.empty()) {
    for (std::string& gone : cc::clean_legacy_artifacts(path)) removed.push_back(std::move(gone));
  }

  // Thrown last so that one stubborn target does not stop the others; the caller then gets the
  // failed paths instead of the removed ones.
  if (!failed.empty()) throw rt::OSError(EIO, "could not remove: " + rt::text::join(", ", failed));
  return removed;
}

// ---- statistics ------------------------------------------------------------------------

nlohmann::ordered_json StoreStats::payload() const {
  // The ordered JSON type keeps insertion order, so reordering these lines would change the
  // report's key order.
  return nlohmann::ordered_json{{"root", root},
                                {"entries", entries},
                                {"bytes", bytes},
                                {"orphans", orphans},
                                {"orphan_bytes", orphan_bytes},
                                {"unserved", unserved},
                                {"unserved_bytes", unserved_bytes},
                                {"user_edited", user_edited}};
}

// Orphaned and unserved exclude each other: a missing owner is counted as an orphan whatever
// `served` says, and only a present owner is looked up in it.
StoreStats store_stats(const Store& store, const std::optional<std::set<std::string>>& served) {
  StoreStats stats;
  stats.root = store.root;
  detail::EntryDirs walk(store, store.derived());
  while (std::optional<detail::EntryDir> entry = walk.next()) {
    const std::int64_t size = detail::tree_bytes(entry->dir);
    ++stats.entries;
    stats.bytes += size;
    const std::string owner = detail::owner_of(store, entry->dir);
    if (!detail::owner_present(owner)) {
      ++stats.orphans;
      stats.orphan_bytes += size;
    } else if (served && served->count(owner) == 0) {
      ++stats.unserved;
      stats.unserved_bytes += size;
    }
    // Independent of the owner's state, so one entry can count both as an orphan and as
    // hand-edited.
    if (std::find(entry->files.begin(), entry->files.end(), ds::VISION_NAME) != entry->files.end() &&
        detail::sidecar_has_user_edits(join_path(entry->dir, ds::VISION_NAME)))
      ++stats.user_edited;
  }
  return stats;
}

}  // namespace kavri::derived_upkeep
