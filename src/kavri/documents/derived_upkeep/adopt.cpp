// Adoption: a source that has no entry yet takes over an orphan with the same
// bytes (a moved, renamed or branch-switched file) instead of being converted
// again. Only an orphan this machine wrote is ever taken over.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::derived_upkeep {

namespace {

namespace cc = conversion_cache;
namespace ds = derived_store;
namespace sc = image_augment::sidecar;
using rt::fsio::join_path;
using rt::log::exception_text;

// The suffix test ignores case: "Notes.MD" gives "vision", "report.pdf" gives "text". The result
// must match the kind recorded on orphans, since it is half of the index key.
std::string kind_of(const std::string& source) { return rt::text::lower(source).ends_with(".md") ? "vision" : "text"; }

}  // namespace

namespace detail {

// Either file counts as a finished entry. adopt() asks this under the lock, because claim()
// trashes whatever stands at the target.
bool has_commit_point(const cc::Entry& entry) { return rt::fsio::lexists(entry.meta()) || rt::fsio::lexists(entry.vision()); }

bool written_by_kavri(const Orphan& orphan, const Store& store) {
  if (orphan.kind == "text") {
    const std::optional<cc::CacheMeta> meta = cc::detail::read_meta_file(join_path(orphan.dir, ds::META_NAME));
    // The entry is built from the old owner, not the adopting source: the record is judged before
    // the directory moves.
    return meta && cc::meta_vouched(cc::Entry{orphan.owner, store}, *meta);
  }
  return cc::kavri_wrote(join_path(orphan.dir, ds::VISION_NAME));
}

// Moves the orphan's directory into the entry's place. False means this orphan could not be taken
// and adopt() tries the next match; an unexpected rename error throws instead.
bool claim(const cc::Entry& entry, const Orphan& orphan) {
  const Store& store = entry.store;
  // Repeated just before the move, since the index may be older than the disk: the owner may have
  // returned or the mark been removed.
  if (owner_present(orphan.owner) || !rt::fsio::lexists(join_path(orphan.dir, ds::ORPHANED_NAME))) return false;
  const std::string target = entry.dir();
  if (rt::fsio::lexists(target)) {
    // A fragment without a commit point stands there; it goes first.
    if (!ds::real_directory_chain(store.state_dir(), target)) return false;
    if (!trash_entry(store, target)) return false;
  }
  ds::make_real_directories(store.derived(), rt::fsio::parent_dir(target));
  if (::rename(orphan.dir.c_str(), target.c_str()) != 0) {
    const int err = errno;
    // The orphan vanished or the target was filled meanwhile: a lost race, not a failure.
    if (err == ENOENT || err == EEXIST || err == ENOTEMPTY) return false;
    rt::raise_os_error(err, orphan.dir);
  }
  ds::prune_empty_directories(store.derived(), rt::fsio::parent_dir(orphan.dir));
  return true;
}

// Makes a claimed directory valid for its new source. It runs after claim(), under the same source
// lock.
bool settle_adopted(const cc::Entry& entry, const cc::SourceFingerprint& source, const std::string& kind) {
  cc::clear_orphan_mark(entry);
  if (kind == "text") {
    const std::optional<cc::CacheMeta> stored = cc::detail::read_meta_file(entry.meta());
    if (!stored || !cc::body_matches_meta(entry, *stored)) {
      logger().warning("Adopted entry for {} failed its body digest; discarding it", entry.source);
      trash_entry(entry.store, entry.dir());
      return false;
    }
    return cc::write_cache_meta(entry, cc::stamped(*stored, source));
  }
  std::optional<sc::VisionSidecar> sidecar = sc::read_sidecar(entry.vision());
  if (!sidecar) return false;
  const std::size_t slash = entry.source.rfind('/');
  const std::string name = slash == std::string::npos ? entry.source : entry.source.substr(slash + 1);
  // The name goes to disk before the re-stamp, which reads the sidecar again and refuses one whose
  // md_name differs from the source's base name.
  if (sidecar->md_name != name) {
    sidecar->md_name = name;
    sc::write_sidecar_atomic(entry.vision(), *sidecar);
  }
  cc::refresh_vision_sidecar_fingerprint_locked(entry, source);
  return true;
}

}  // namespace detail

AdoptionIndex adoption_index(const std::vector<Orphan>& orphans) {
  AdoptionIndex index;
  for (const Orphan& orphan : orphans) {
    // Without a digest, equal bytes cannot be proven.
    if (orphan.source_sha256.empty()) continue;
    // A 1200-byte "a.md" is compared only with orphans under {"vision", 1200}; with none there,
    // adopt() returns before hashing the source.
    index[{orphan.kind, orphan.source_size}].push_back(orphan);
  }
  return index;
}

bool adopt(const cc::Entry& entry, const cc::SourceFingerprint& source, AdoptionIndex& index) {
  const std::string kind = kind_of(entry.source);
  const auto found = index.find({kind, source.size});
  if (found == index.end() || found->second.empty()) return false;
  std::vector<Orphan>& candidates = found->second;
  const std::optional<std::string> digest = cc::source_sha256(entry.source);
  if (!digest) return false;
  // Captured after hashing: a changed fingerprint means the digest may belong to other bytes than
  // `source` describes.
  const std::optional<cc::SourceFingerprint> again = cc::SourceFingerprint::capture(entry.source);
  if (!again || *again != source) return false;

  std::vector<Orphan> matches;
  for (const Orphan& orphan : candidates) {
    if (orphan.source_sha256 != *digest) continue;
    struct stat st {};
    if (::lstat(orphan.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!detail::written_by_kavri(orphan, entry.store)) continue;
    matches.push_back(orphan);
  }
  if (matches.empty()) return false;
  // Hand edits exist nowhere else; among equals the most recent work wins.
  std::stable_sort(matches.begin(), matches.end(), [](const Orphan& a, const Orphan& b) {
    // An edited orphan committed at 100 precedes an unedited one at 900; between two unedited
    // ones, 900 precedes 100.
    if (a.user_edited != b.user_edited) return a.user_edited;
    return a.committed_ns > b.committed_ns;
  });

  try {
    cc::SourceArtifactLock lock = cc::source_artifact_lock(entry.source);
    // Another holder of the lock may have finished this entry while the source was being hashed.
    if (detail::has_commit_point(entry) || !entry.store.contains(entry.source)) return false;
    for (const Orphan& match : matches) {
      if (!detail::claim(entry, match)) continue;
      // The index is shared by reference, so a taken orphan is removed before another source can
      // be offered it. `matches` holds copies, which keeps the loop unaffected.
      const auto it = std::find(candidates.begin(), candidates.end(), match);
      if (it != candidates.end()) candidates.erase(it);
      return detail::settle_adopted(entry, source, kind);
    }
    return false;
  } catch (const rt::OSError&) {
    detail::logger().warning("Adoption failed for {}{}", entry.source, exception_text());
    return false;
  }
}

}  // namespace kavri::derived_upkeep
