// Entry anatomy, the walk over a store's entries, and the sweep with its orphan
// marks, expiry, fragments and trash.
#include "kavri/documents/derived_upkeep/derived_upkeep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/text.h"

namespace kavri::derived_upkeep {

namespace {

namespace cc = conversion_cache;
namespace ds = derived_store;

using rt::log::exception_text;

using rt::fsio::join_path;

// The system clock is needed because the result is compared with marks written by earlier runs and
// with file modification times; a monotonic clock shares no epoch with either.
double wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Empty text passes, so callers fix the length before they ask.
bool is_lower_hex(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_entry_file(std::string_view name) {
  return std::find(ds::ENTRY_FILE_NAMES.begin(), ds::ENTRY_FILE_NAMES.end(), name) != ds::ENTRY_FILE_NAMES.end();
}

using Listing = rt::fsio::DirListing;
using rt::fsio::list_directory;

// The seconds are widened before the multiplication. A present-day 1.7 billion seconds becomes
// about 1.7e18, well inside the signed 64-bit limit of about 9.2e18.
std::int64_t mtime_of(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// The mark's text: whole seconds, halves to even (the exact binary value rounded,
// as "%.0f" does), and a line feed.
std::string mark_text(double now) {
  // For example, 1700000000.5 becomes "1700000000" and 1700000001.5 becomes "1700000002", each
  // followed by the line feed.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f\n", now);
  return buf;
}

// Python's float() of already stripped text, as far as marks need it: the whole
// text must be a decimal number (or inf/nan); hexadecimal forms are refused.
std::optional<double> parse_float(const std::string& text) {
  // Must be refused here: strtod would consume nothing, and the end check below would then pass
  // with the value 0.
  if (text.empty()) return std::nullopt;
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  // Refuses trailing text such as "12abc", and also an embedded NUL, where strtod stops early. An
  // out-of-range number like "1e999" is accepted as infinity.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

// The byte length of the first `n` code points of UTF-8 text (lenient: it only
// counts lead bytes; validity is checked afterwards).
std::size_t prefix_bytes(std::string_view bytes, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < bytes.size(); ++count) {
    const auto c = static_cast<unsigned char>(bytes[pos]);
    // The high bits of the lead byte give the length: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A
    // stray continuation byte counts as one, so the loop always advances.
    const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // The clamp matters when the text ends in the middle of a sequence.
    pos = std::min(bytes.size(), pos + len);
  }
  return pos;
}

}  // namespace

namespace detail {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.derived_upkeep");
  return log;
}

// ---- anatomy -------------------------------------------------------------------

bool is_generation_name(std::string_view name) noexcept {
  constexpr std::string_view staging = ".staging-";
  // Taking the prefix off first lets finished and staging names share one test; the remaining 26
  // characters are "g-" and 24 hex digits.
  if (name.starts_with(staging)) name.remove_prefix(staging.size());
  return name.size() == 26 && name.starts_with("g-") && is_lower_hex(name.substr(2));
}

bool is_entry_temp_name(std::string_view name) noexcept {
  for (std::string_view word : {"text", "meta", "vision", "orphaned", "migrate"}) {
    const std::size_t prefix = 1 + word.size() + 1;  // ".", word, "-"
    // The length test comes first so that the indexing stays in range and the prefix and ".tmp"
    // cannot overlap: for "text" the prefix is 6 long, so the shortest match is the 10 characters
    // of ".text-.tmp".
    if (name.size() >= prefix + 4 && name[0] == '.' && name.substr(1, word.size()) == word &&
        name[1 + word.size()] == '-' && name.ends_with(".tmp") &&
        name.find('/') == std::string_view::npos)
      return true;
  }
  for (std::string_view member : {".text.md.", ".meta.json."}) {
    constexpr std::string_view suffix = ".backup";
    // The exact length pins the hex part: a backup of text.md has 9 + 16 + 7 = 32 characters, one
    // of meta.json 11 + 16 + 7 = 34.
    if (name.size() == member.size() + 16 + suffix.size() && name.starts_with(member) && name.ends_with(suffix) &&
        is_lower_hex(name.substr(member.size(), 16)))
      return true;
  }
  return false;
}

bool is_generation_set(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::optional<Listing> listing = list_directory(path);
  if (!listing) return false;
  const auto generation = [](const std::string& n) { return is_generation_name(n); };
  // A single foreign name makes the answer false, and the walk then treats the directory like any
  // other subdirectory.
  return std::all_of(listing->files.begin(), listing->files.end(), generation) &&
         std::all_of(listing->dirs.begin(), listing->dirs.end(), generation);
}

std::pair<std::vector<std::string>, bool> entry_markers(const std::string& dirpath,
                                                        const std::vector<std::string>& filenames,
                                                        const std::vector<std::string>& dirnames) {
  std::vector<std::string> members;
  for (const std::string& name : filenames) {
    // Links are left out, so a directory holding nothing but a linked meta.json is not taken for
    // an entry.
    if ((is_entry_file(name) || is_entry_temp_name(name)) && !is_link(join_path(dirpath, name))) members.push_back(name);
  }
  const bool has_images = std::find(dirnames.begin(), dirnames.end(), ds::IMAGES_NAME) != dirnames.end();
  const bool generation_set = has_images && is_generation_set(join_path(dirpath, ds::IMAGES_NAME));
  return {std::move(members), generation_set};
}

// ---- walk ----------------------------------------------------------------------

EntryDirs::EntryDirs(Store store, std::string start) : store_(std::move(store)), start_(std::move(start)) {}

std::optional<EntryDir> EntryDirs::enter(const std::string& path) {
  std::optional<Listing> listing = list_directory(path);
  if (!listing) return std::nullopt;
  // The frame is pushed before the directory is judged, because entries can lie below mirror
  // directories and below other entries. The names are copied, as the listing's own are moved into
  // the result further down.
  stack_.push_back(Frame{path, listing->dirs, 0});
  // The derived root is never an entry, even if files with member names lie directly in it.
  if (path == store_.derived()) return std::nullopt;
  auto [members, generation_set] = entry_markers(path, listing->files, listing->dirs);
  if (members.empty() && !generation_set) return std::nullopt;  // a mirror directory
  // Only noted here; next() drops images from the frame when the consumer comes back.
  skip_images_ = generation_set;
  return EntryDir{path, std::move(members), std::move(listing->dirs)};
}

std::optional<EntryDir> EntryDirs::next() {
  if (skip_images_) {
    // The entry just handed out is the top frame: none of its children was visited.
    skip_images_ = false;
    // The frame's index is still 0 at this point, so erasing a name cannot make the walk skip a
    // sibling.
    std::vector<std::string>& subdirs = stack_.back().subdirs;
    const auto it = std::find(subdirs.begin(), subdirs.end(), ds::IMAGES_NAME);
    if (it != subdirs.end()) subdirs.erase(it);
  }
  if (!started_) {
    started_ = true;
    // On failure the stack stays empty, so this and all later calls report the end of the walk.
    if (!ds::real_directory_chain(store_.state_dir(), start_)) return std::nullopt;
    if (std::optional<EntryDir> entry = enter(start_)) return entry;
  }
  while (!stack_.empty()) {
    Frame& top = stack_.back();
    if (top.next >= top.subdirs.size()) {
      stack_.pop_back();
      continue;
    }
    // The child path is built and the index advanced before enter() runs, because enter() pushes
    // onto the stack and may leave `top` dangling.
    const std::string child = join_path(top.path, top.subdirs[top.next++]);
    // Tested when the walk moves on, so a link put in place meanwhile is not entered.
    if (is_link(child)) continue;
    // No entry means a mirror directory, now on top of the stack, or one that could not be listed;
    // the loop simply carries on.
    if (std::optional<EntryDir> entry = enter(child)) return entry;
  }
  return std::nullopt;
}

// With derived at "/p/.kavri/derived", the entry "/p/.kavri/derived/docs/a.pdf" gives "docs/a.pdf"
// and derived itself gives ".".
std::string rel_to_derived(const Store& store, const std::string& entry_dir) {
  const std::string path = rt::fsio::abspath(entry_dir);
  const std::string base = rt::fsio::abspath(store.derived());
  const auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= p.size()) {
      const std::size_t slash = p.find('/', pos);
      const std::string part = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      // Dropping empty parts makes doubled and trailing slashes irrelevant to the comparison.
      if (!part.empty()) parts.push_back(part);
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return parts;
  };
  const std::vector<std::string> a = split(path);
  const std::vector<std::string> b = split(base);
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // One ".." for each base component that is not shared, so a path outside derived/ still gets a
  // relative form.
  std::vector<std::string> rel(b.size() - common, "..");
  rel.insert(rel.end(), a.begin() + static_cast<std::ptrdiff_t>(common), a.end());
  if (rel.empty()) return ".";
  return rt::text::join("/", rel);
}

std::string owner_of(const Store& store, const std::string& entry_dir) {
  // The entry for "docs/a.pdf" in the store at "/p" belongs to "/p/docs/a.pdf". The owner does not
  // have to exist.
  return join_path(store.root, rel_to_derived(store, entry_dir));
}

std::int64_t mtime_ns(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return mtime_of(st);
}

// ---- commit points, presence, marks ------------------------------------------

std::optional<CommitPoint> commit_identity(const std::string& entry_dir) {
  const std::string meta = join_path(entry_dir, ds::META_NAME);
  const std::string vision = join_path(entry_dir, ds::VISION_NAME);
  struct stat st {};
  // Once meta.json exists in whatever form, it settles the answer: a broken one gives UNREADABLE
  // and vision.md is not consulted.
  if (::lstat(meta.c_str(), &st) == 0) {
    // Reported as unreadable rather than missing, since sweep() may delete an entry without a
    // commit point as a fragment but keeps an unreadable one.
    if (!S_ISREG(st.st_mode)) return UNREADABLE;
    const std::optional<cc::CacheMeta> record = cc::detail::read_meta_file(meta);
    if (!record) return UNREADABLE;
    return CommitIdentity{"text", record->source_size, record->source_sha256, false, mtime_ns(meta)};
  }
  if (::lstat(vision.c_str(), &st) != 0) return std::nullopt;
  // A link is never read; nor is any other non-regular file, which a reader could
  // block on (a FIFO) and which no writer of ours leaves.
  if (!S_ISREG(st.st_mode)) return UNREADABLE;
  const std::optional<image_augment::sidecar::VisionSidecar> sidecar = image_augment::sidecar::read_sidecar(vision);
  if (!sidecar) return UNREADABLE;
  const bool edited = std::any_of(sidecar->blocks.begin(), sidecar->blocks.end(),
                                  [](const image_augment::sidecar::SidecarBlock& b) { return b.user_edited; });
  return CommitIdentity{"vision", sidecar->source_size, sidecar->source_sha256, edited, mtime_ns(vision)};
}

bool sidecar_has_user_edits(const std::string& path) {
  // Followed like the reader does; only a regular file is opened, so a FIFO put in
  // its place cannot stall a clean or a status report.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const std::optional<image_augment::sidecar::VisionSidecar> sidecar = image_augment::sidecar::read_sidecar(path);
  // An unreadable file counts as having no edits here, whereas commit_identity reports it as
  // UNREADABLE.
  if (!sidecar) return false;
  return std::any_of(sidecar->blocks.begin(), sidecar->blocks.end(),
                     [](const image_augment::sidecar::SidecarBlock& b) { return b.user_edited; });
}

bool owner_present(const std::string& owner) {
  struct stat st {};
  return ::lstat(owner.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<double> orphaned_at(const std::string& entry_dir) {
  const std::string path = join_path(entry_dir, ds::ORPHANED_NAME);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a mark that is surely missing gives none. With other errors the current time stands in,
    // which makes the age about zero and keeps the entry from expiring.
    if (errno == ENOENT) return std::nullopt;
    return wall_clock();
  }
  // Something other than a regular file counts as no mark, so the sweep will try to write one.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  try {
    // The path may have changed since the lstat: opening without following refuses a link, and
    // O_NONBLOCK keeps a FIFO from stalling the call.
    rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(path, O_RDONLY | O_NONBLOCK);
    // 256 bytes are enough for 64 code points of at most four bytes each.
    bytes = rt::fsio::read_fd(fd.get(), path, 64 * 4);
  } catch (const rt::OSError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    return wall_clock();
  }
  // Cutting at a code point boundary keeps a character split by the read limit from failing the
  // UTF-8 check.
  const std::string_view head(bytes.data(), prefix_bytes(bytes, 64));
  if (!rt::text::is_valid_utf8(head)) return wall_clock();
  const std::optional<double> value = parse_float(rt::text::strip(head));
  if (!value) return wall_clock();
  return value;
}

bool mark_orphan(const std::string& owner, const std::string& entry_dir, double now) {
  try {
    cc::SourceArtifactLock lock = cc::acquire_cache_lock(owner, true);
    struct stat st {};
    // Asked again now that the lock is held, because the source may have come back or the entry
    // been moved since the sweep looked.
    if (owner_present(owner) || ::lstat(entry_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The name fits is_entry_temp_name, so a leftover from an interrupted run is still recognised
    // as a member of the entry.
    const std::string temporary = join_path(entry_dir, ".orphaned-" + rt::digest::token_hex(8) + ".tmp");
    {
      rt::fsio::UniqueFd fd = rt::fsio::open_nofollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
      rt::fsio::write_all(fd.get(), mark_text(now), temporary);
      // Closed by hand so that a write error reported only at close is noticed; release() keeps
      // the destructor from closing the descriptor twice.
      if (::close(fd.release()) != 0) rt::raise_errno(temporary);
    }
    const std::string mark = join_path(entry_dir, ds::ORPHANED_NAME);
    // The rename swaps in the finished file, so a reader sees either the former state or a
    // complete mark, never a partial one.
    if (::rename(temporary.c_str(), mark.c_str()) != 0) rt::raise_errno(mark);
    return true;
  } catch (const rt::OSError&) {
    logger().warning("Failed to mark {} orphaned{}", entry_dir, exception_text());
    return false;
  }
}

bool expire_orphan(const Store& store, const std::string& owner, const std::string& entry_dir, double now) {
  try {
    cc::SourceArtifactLock lock = cc::acquire_cache_lock(owner, true);
    const std::optional<double> marked_at = orphaned_at(entry_dir);
    // The mark is read again under the lock, since it may have been cleared or renewed. Negating
    // "greater than" also keeps an entry whose mark parsed as NaN, because that comparison is
    // false.
    if (owner_present(owner) || !marked_at || !(now - *marked_at > static_cast<double>(ORPHAN_TTL_S)))
      return false;
    return trash_entry(store, entry_dir);
  } catch (const rt::OSError&) {
    logger().warning("Failed to expire orphan {}{}", entry_dir, exception_text());
    return false;
  }
}

// Directory times count as well as file times, so adding or removing a file also makes the entry
// look recent.
double newest_mtime(const std::string& entry_dir) {
  double newest = 0.0;
  const auto consider = [&newest](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) newest = std::max(newest, static_cast<double>(mtime_of(st)) / 1e9);
  };
  std::vector<std::string> pending{entry_dir};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    const std::optional<Listing> listing = list_directory(dir);
    if (!listing) continue;
    consider(dir);
    for (const std::string& name : listing->files) consider(join_path(dir, name));
    for (auto it = listing->dirs.rbegin(); it != listing->dirs.rend(); ++it) {
      const std::string child = join_path(dir, *it);
      if (!is_link(child)) pending.push_back(child);
    }
  }
  return newest;
}

}  // namespace detail

// ---- deletion and the sweep ------------------------------------------------------

bool trash_entry(const Store& store, const std::string& entry_dir) {
  const std::string trash = join_path(store.state_dir(), TRASH_DIR);
  std::string destination;
  try {
    // Comes before the rename so that the entry lands in a real directory of this store and not
    // somewhere a link points to.
    ds::make_real_directories(store.state_dir(), trash);
    // A random name lets entries with the same base name lie in the trash side by side.
    destination = join_path(trash, rt::digest::token_hex(8));
    if (::rename(entry_dir.c_str(), destination.c_str()) != 0) rt::raise_errno(entry_dir);
  } catch (const rt::OSError& e) {
    // Lost to an adopter or another remover, or a level on the way vanished.
    if (e.error_number() == ENOENT) return false;
    detail::logger().warning("Failed to move {} into the store's trash{}", entry_dir, exception_text());
    return false;
  }
  // The entry left derived/ with the rename, so the result is true whatever happens here;
  // leftovers stay in the trash, where count_kept measures them.
  cc::remove_artifact_tree(destination);
  const std::size_t slash = entry_dir.rfind('/');
  if (slash != std::string::npos) ds::prune_empty_directories(store.derived(), entry_dir.substr(0, slash));
  return true;
}

SweepResult sweep(const Store& store, std::optional<double> now_arg) {
  // One reading serves the whole sweep, so every entry is aged against the same moment.
  const double now = now_arg ? *now_arg : wall_clock();
  SweepResult result;
  detail::EntryDirs walk(store, store.derived());
  while (std::optional<detail::EntryDir> found = walk.next()) {
    const std::string& entry_dir = found->dir;
    ++result.entries;
    result.entry_dirs.insert(entry_dir);
    const std::string owner = detail::owner_of(store, entry_dir);

    struct stat followed {};
    // A link to a directory is not a conflict; it falls through and counts as an absent owner, as
    // owner_present accepts only regular files.
    if (::stat(owner.c_str(), &followed) == 0 && S_ISDIR(followed.st_mode) && !is_link(owner)) {
      detail::clear_conflict(store, entry_dir, found->files);
      ++result.conflicts;
      continue;
    }

    const bool present = detail::owner_present(owner);
    const std::optional<detail::CommitPoint> identity = detail::commit_identity(entry_dir);
    // This is the case of no commit point at all; an unreadable one has a value and goes on to the
    // orphan rules below.
    if (!identity) {
      // Half-written work of a present owner belongs to its next conversion.
      if (!present && now - detail::newest_mtime(entry_dir) > static_cast<double>(FRAGMENT_TTL_S) &&
          trash_entry(store, entry_dir))
        ++result.fragments;
      continue;
    }
    // Null from here on means that the commit point exists but could not be read.
    const auto* commit = std::get_if<detail::CommitIdentity>(&*identity);
    if (present) {
      if (commit != nullptr && commit->kind == "vision") result.vision_owners.push_back(owner);
      continue;
    }

    std::optional<double> marked_at = detail::orphaned_at(entry_dir);
    if (!marked_at) {
      // An entry that could not be marked is not offered in this run; the next sweep tries again.
      if (!detail::mark_orphan(owner, entry_dir, now)) continue;
      ++result.marked;
      // A fresh mark has age zero, so the entry cannot expire in the sweep that marked it, yet it
      // is offered for adoption straight away.
      marked_at = now;
    }
    // The limit is strict: a mark of 1700000000 is still young at 1702592000 and old one second
    // later.
    const bool old = now - *marked_at > static_cast<double>(ORPHAN_TTL_S);
    if (commit == nullptr) {
      // An unreadable commit point may be a newer format or a hand-saved file: never
      // expired, never offered.
      if (old) ++result.kept_user_edited;
      continue;
    }
    if (old) {
      // Hand edits outlive the limit: the entry is counted as kept and still offered below.
      if (commit->user_edited) {
        ++result.kept_user_edited;
      } else if (detail::expire_orphan(store, owner, entry_dir, now)) {
        ++result.expired;
        continue;
      }
    }
    // Reached by young orphans, by old ones with hand edits, and by old ones that expire_orphan
    // declined or failed to remove.
    result.orphans.push_back(Orphan{entry_dir, owner, commit->kind, commit->size, commit->sha256,
                                    commit->user_edited, commit->committed_ns});
  }
  return result;
}

}  // namespace kavri::derived_upkeep
