// Re-stamping a native Markdown file's vision sidecar without a model, and the
// judgement whether a stale one needs augmentation. The sidecar twin of metadata
// re-stamping: a copy with preserved times while augmentation is off would
// otherwise leave every sidecar stale with nothing able to refresh it.
#include <string>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/log.h"

namespace kavri::conversion_cache {

namespace {

namespace sidecar = image_augment::sidecar;

using detail::logger;

using rt::log::exception_text;

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The entry's whole sidecar, only when vision.md is a regular file (not a link) in
// a sound entry.
std::optional<sidecar::VisionSidecar> read_entry_sidecar(const Entry& entry) {
  if (!detail::regular_file(entry.vision()) || !entry.sound()) return std::nullopt;
  return sidecar::read_sidecar(entry.vision());
}

// The entry's sidecar when it is a candidate for re-stamping to `source`. A recorded
// digest is not required here; the locked re-stamp requires it.
std::optional<sidecar::VisionSidecar> restampable_sidecar(const Entry& entry, const SourceFingerprint& source) {
  std::optional<sidecar::VisionSidecar> s = read_entry_sidecar(entry);
  if (!s) return std::nullopt;
  if (s->sidecar_model_epoch != SIDECAR_FORMAT_VERSION) return std::nullopt;
  if (s->md_name != base_name(entry.source)) return std::nullopt;
  if (sidecar::recorded_fingerprint(*s) == source) return std::nullopt;
  return s;
}

}  // namespace

bool refresh_vision_sidecar_fingerprint_locked(const Entry& entry, const SourceFingerprint& source) {
  const std::optional<sidecar::VisionSidecar> s = restampable_sidecar(entry, source);
  if (!s) return false;
  // A sidecar that arrived another way (a pull, a collaborator's sync) is replaced by
  // the next augmentation, never vouched for here.
  if (!kavri_wrote(entry.vision())) return false;
  if (!same_source_bytes(entry.source, source, sidecar::recorded_fingerprint(*s), s->source_sha256)) return false;
  return sidecar::write_sidecar_atomic(entry.vision(), source.stamped(*s));
}

bool refresh_vision_sidecar_fingerprint(const std::string& md_path, const SourceFingerprint& source,
                                        const Entry* entry, StoreResolver* resolver) {
  try {
    const std::optional<Entry> e = entry != nullptr ? std::optional<Entry>(*entry) : entry_for(md_path, resolver);
    if (!e) return false;
    // Unlocked pre-check: spares the lock for the common case; the locked form
    // reads the sidecar again and decides.
    if (!restampable_sidecar(*e, source)) return false;
    const SourceArtifactLock lock = source_artifact_lock(md_path);
    return refresh_vision_sidecar_fingerprint_locked(*e, source);
  } catch (const rt::OSError&) {
    logger().warning("Failed to refresh vision sidecar fingerprint for {}{}", md_path, exception_text());
    return false;
  }
}

bool stale_vision_sidecar_needs_augmentation(const std::string& md_path,
                                             const std::optional<std::string>& expected_contract,
                                             StoreResolver* resolver) {
  try {
    const std::optional<Entry> e = entry_for(md_path, resolver);
    const std::optional<SourceFingerprint> live = SourceFingerprint::capture(md_path);
    if (!e || !live) return true;
    const std::optional<sidecar::VisionSidecar> s = read_entry_sidecar(*e);
    if (!s) return true;
    if (s->sidecar_model_epoch != SIDECAR_FORMAT_VERSION) return true;
    if (s->md_name != base_name(md_path)) return true;
    if (s->augmentation_contract.empty()) return true;
    if (expected_contract && *expected_contract != s->augmentation_contract) return true;
    const SourceFingerprint recorded = sidecar::recorded_fingerprint(*s);
    return recorded != *live && (s->source_sha256.empty() || recorded.size != live->size);
  } catch (const rt::OSError&) {
    // A store that cannot be judged cannot be re-stamped by preparation either.
    return true;
  }
}

}  // namespace kavri::conversion_cache
