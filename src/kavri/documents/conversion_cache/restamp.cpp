// Re-stamping the metadata of an entry whose source changed its stat but not its
// bytes, and reviving an orphaned entry whose owner came back with the same bytes.
// Both only ever rewrite what proves the source revision (the fingerprint in
// meta.json or in the vision sidecar header) or remove the mark: no body is touched
// and nothing is reparsed. Every write happens under the exclusive source lock and
// after every test has been repeated there.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/log.h"

namespace kavri::conversion_cache {

namespace {

using detail::logger;

using rt::log::exception_text;

// Any directory entry at the path, a dangling link included.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<Entry> resolve(const std::string& original_path, const Entry* entry, StoreResolver* resolver) {
  if (entry != nullptr) return *entry;
  return entry_for(original_path, resolver);
}

}  // namespace

namespace detail {

bool restampable(const std::optional<CacheMeta>& stored, const SourceFingerprint& source) noexcept {
  if (!stored) return false;
  // Metadata written before the source digest existed cannot prove equal bytes; it
  // reconverts once and records the digest from then on.
  if (stored->source_sha256.empty()) return false;
  if (stored->cache_version != CACHE_META_VERSION) return false;
  if (stored->parser_contract_version != file_parser::PARSER_CONTRACT_VERSION) return false;
  if (stored->source_size != source.size) return false;
  return !source.matches_meta(*stored);
}

}  // namespace detail

bool refresh_source_fingerprint_locked(const Entry& entry, const SourceFingerprint& source) {
  const std::optional<CacheMeta> stored = read_cache_meta(entry.source, &entry);
  if (!detail::restampable(stored, source)) return false;
  if (!same_source_bytes(entry.source, source, SourceFingerprint::recorded_in(*stored), stored->source_sha256))
    return false;
  // A record that arrived with the project (a pull, a sync) is replaced by the next
  // conversion, never vouched for anew.
  if (!meta_vouched(entry, *stored)) {
    logger().warning("Not re-stamping {}: this machine did not write its entry", entry.source);
    return false;
  }
  // The stamp says this body describes these bytes; an edited body must reconvert.
  if (!body_matches_meta(entry, *stored)) {
    logger().warning("Not re-stamping {}: its derived body no longer matches its digest", entry.source);
    return false;
  }
  return write_cache_meta(entry, stamped(*stored, source));
}

bool refresh_source_fingerprint(const std::string& original_path, const SourceFingerprint& source,
                                const Entry* entry, StoreResolver* resolver) {
  try {
    const std::optional<Entry> e = resolve(original_path, entry, resolver);
    if (!e) return false;
    // The common cases (current, edited, unstamped) answer here without the lock.
    if (!detail::restampable(read_cache_meta(original_path, &*e), source)) return false;
    const SourceArtifactLock lock = source_artifact_lock(original_path);
    return refresh_source_fingerprint_locked(*e, source);
  } catch (const rt::OSError&) {
    logger().warning("Failed to refresh source fingerprint for {}{}", original_path, exception_text());
    return false;
  }
}

bool revive_orphan_locked(const Entry& entry, const SourceFingerprint& source) {
  if (!lexists(entry.orphaned()) || !entry.sound()) return false;
  const std::optional<CacheMeta> stored = detail::read_meta_file(entry.meta());
  if (stored) {
    if (!meta_vouched(entry, *stored)) return false;
    if (!detail::current_meta(stored)) return false;
    if (!same_source_bytes(entry.source, source, SourceFingerprint::recorded_in(*stored), stored->source_sha256))
      return false;
    if (!body_matches_meta(entry, *stored)) return false;
  } else {
    // A native Markdown entry: its sidecar header is the commit point.
    const std::optional<VisionSidecar> sidecar = detail::read_vision(entry);
    if (!sidecar) return false;
    if (!kavri_wrote(entry.vision())) return false;
    if (!same_source_bytes(entry.source, source, SourceFingerprint::recorded_in(*sidecar), sidecar->source_sha256))
      return false;
  }
  const std::string mark = entry.orphaned();
  if (::unlink(mark.c_str()) != 0) {
    // Someone else cleared it meanwhile: not ours to report, nothing to re-stamp.
    if (errno == ENOENT) return false;
    rt::raise_errno(mark);
  }
  // The mark is gone either way; a failed re-stamp leaves the entry stale, and the
  // next preparation re-stamps or reconverts it.
  try {
    if (stored) {
      refresh_source_fingerprint_locked(entry, source);
    } else {
      refresh_vision_sidecar_fingerprint_locked(entry, source);
    }
  } catch (const rt::OSError&) {
    logger().warning("Failed to refresh source fingerprint for {}{}", entry.source, exception_text());
  }
  return true;
}

bool revive_orphan(const std::string& original_path, const SourceFingerprint& source, const Entry* entry,
                   StoreResolver* resolver) {
  try {
    const std::optional<Entry> e = resolve(original_path, entry, resolver);
    if (!e) return false;
    if (!lexists(e->orphaned())) return false;
    const SourceArtifactLock lock = source_artifact_lock(original_path);
    return revive_orphan_locked(*e, source);
  } catch (const rt::OSError&) {
    logger().warning("Failed to revive orphaned entry for {}{}", original_path, exception_text());
    return false;
  }
}

}  // namespace kavri::conversion_cache
