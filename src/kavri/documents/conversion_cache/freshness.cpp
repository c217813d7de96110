// Whether derived text or a vision sidecar still describes its live source. Search
// asks this for every hit whose derived text it would use, so everything here is
// stat and metadata only; only vision_sidecar_state may hash a source.
#include <sys/stat.h>

#include <cerrno>

#include "kavri/documents/conversion_cache/conversion_cache.h"

namespace kavri::conversion_cache {

namespace {

// Doubt counts as present: a marker that cannot be ruled out keeps an entry stale.
bool something_at(const std::string& path) {
  // lstat looks at the name itself, so even a dangling symbolic link counts as something there.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // Only ENOENT and ENOTDIR prove that nothing is there; an EACCES, for example, returns true.
  return errno != ENOENT && errno != ENOTDIR;
}

// Text after the last slash: "docs/a.pdf" gives "a.pdf", a path without a slash comes back whole,
// and one ending in a slash gives an empty string.
std::string final_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The given entry, else the one entry_for finds.
std::optional<Entry> resolve(const std::string& original_path, const Entry* entry) {
  if (entry != nullptr) return *entry;
  return entry_for(original_path);
}

}  // namespace

namespace detail {

// Versions are compared for equality, so a record from a newer format is rejected just like an
// older one. The has_value test must stay first, since the later terms dereference the record.
bool current_meta(const std::optional<CacheMeta>& stored) noexcept {
  return stored.has_value() && stored->cache_version == CACHE_META_VERSION &&
         stored->parser_contract_version == file_parser::PARSER_CONTRACT_VERSION &&
         valid_body_digest(stored->body_sha256);
}

std::optional<VisionSidecar> read_vision(const Entry& entry) {
  if (!regular_file(entry.vision()) || !entry.sound()) return std::nullopt;
  return read_sidecar(entry.vision());
}

}  // namespace detail

// Answers without a lock and without checking the body against its digest, so the result can be
// outdated as soon as it returns. That is why read_cache asks again under the shared lock and then
// verifies the digest itself.
bool is_cache_fresh(const std::string& original_path, const Entry* entry) {
  try {
    const std::optional<Entry> e = resolve(original_path, entry);
    if (!e) return false;
    const std::optional<SourceFingerprint> source = SourceFingerprint::capture(original_path);
    if (!source) return false;
    if (!detail::regular_file(e->text())) return false;
    // An orphan mark overrides metadata that still matches; publish_locked clears it only after
    // the new pair is in place.
    if (something_at(e->orphaned())) return false;
    if (!e->sound()) return false;
    const std::optional<CacheMeta> stored = detail::read_meta_file(e->meta());
    if (!detail::current_meta(stored)) return false;
    if (!source->matches_meta(*stored)) return false;
    return detail::meta_image_generation_available(*e, *stored);
  } catch (const rt::OSError&) {
    return false;
  }
}

// Freshness plus a non-zero size. A body holding only a newline passes here, although read_cache
// strips it and returns nothing.
bool has_fresh_text_cache(const std::string& original_path, const Entry* entry) {
  try {
    const std::optional<Entry> e = resolve(original_path, entry);
    if (!e) return false;
    // Passing the resolved entry on keeps both checks on the same entry and avoids a second
    // lookup.
    if (!is_cache_fresh(original_path, &*e)) return false;
    struct stat st {};
    return ::lstat(e->text().c_str(), &st) == 0 && st.st_size > 0;
  } catch (const rt::OSError&) {
    return false;
  }
}

// Without an expected contract, any non-empty recorded contract is accepted; with one, it must
// match exactly. The sidecar also has to name this source's final component, so one recorded under
// another file name is not fresh.
bool has_fresh_vision_sidecar(const std::string& original_path, const std::optional<std::string>& expected_contract,
                              const Entry* entry) {
  try {
    const std::optional<Entry> e = resolve(original_path, entry);
    if (!e) return false;
    if (something_at(e->orphaned())) return false;
    const std::optional<SourceFingerprint> source = SourceFingerprint::capture(original_path);
    if (!source) return false;
    const std::optional<VisionSidecar> sidecar = detail::read_vision(*e);
    if (!sidecar) return false;
    if (sidecar->sidecar_model_epoch != SIDECAR_FORMAT_VERSION) return false;
    if (sidecar->md_name != final_component(original_path)) return false;
    if (sidecar->augmentation_contract.empty()) return false;
    if (expected_contract && sidecar->augmentation_contract != *expected_contract) return false;
    return SourceFingerprint::recorded_in(*sidecar) == *source;
  } catch (const rt::OSError&) {
    return false;
  }
}

// Returns nothing when there is no entry, no source fingerprint or no readable sidecar; otherwise
// one of three states. Unlike has_fresh_vision_sidecar, a missing expected contract means
// "outdated" here, not "accept any".
std::optional<std::string> vision_sidecar_state(const std::string& original_path,
                                                const std::optional<std::string>& expected_contract,
                                                const Entry* entry) {
  try {
    const std::optional<Entry> e = resolve(original_path, entry);
    if (!e) return std::nullopt;
    const std::optional<SourceFingerprint> source = SourceFingerprint::capture(original_path);
    const std::optional<VisionSidecar> sidecar = detail::read_vision(*e);
    if (!source || !sidecar) return std::nullopt;
    if (sidecar->sidecar_model_epoch != SIDECAR_FORMAT_VERSION || sidecar->md_name != final_component(original_path) ||
        !expected_contract || sidecar->augmentation_contract != *expected_contract)
      return "outdated";
    const SourceFingerprint recorded = SourceFingerprint::recorded_in(*sidecar);
    // A matching fingerprint under an orphan mark is not "fresh"; it falls through to the content
    // comparison and can still be "restampable".
    if (recorded == *source && !something_at(e->orphaned())) return "fresh";
    // Reached only after the cheap checks, because this comparison may have to read the whole
    // source.
    if (same_source_bytes(original_path, *source, recorded, sidecar->source_sha256)) return "restampable";
    return "outdated";
  } catch (const rt::OSError&) {
    return std::nullopt;
  }
}

}  // namespace kavri::conversion_cache
