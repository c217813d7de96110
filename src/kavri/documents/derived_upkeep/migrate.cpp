// Migration of the legacy per-directory container (".kavri.d/" beside the sources)
// into the sources' store entries. A move, not a reconversion: the legacy text may
// carry OCR and image descriptions that exist nowhere else. Only a generation whose
// recorded fingerprint equals the live source exactly is carried over (a cloned
// project's container cannot smuggle text into a trusted store), and the legacy
// files are deleted only after the entry's commit point is written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/documents/derived_upkeep/derived_upkeep.h"
#include "kavri/documents/image_augment/derived_md.h"
#include "kavri/documents/image_augment/sidecar.h"
#include "kavri/rt/text.h"
#include "kavri/rt/fsio.h"

namespace kavri::derived_upkeep {

namespace {

namespace cc = conversion_cache;
namespace ds = derived_store;
namespace sc = image_augment::sidecar;
using rt::fsio::join_path;

// Keeps what follows the last slash, so "/p/docs/a.pdf" gives "a.pdf"; a path without a slash
// comes back whole, and one ending in a slash gives an empty string.
std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lowercasing first makes "README.MD" count as Markdown too. The answer selects which legacy files
// matter: the image descriptions for Markdown, the converted text and its metadata for everything
// else.
bool is_markdown(const std::string& source) { return rt::text::lower(source).ends_with(".md"); }

// A regular file's bytes and metadata copied to `target` (created exclusively),
// for a generation file that cannot be hard-linked.
void copy_file(const std::string& from, const std::string& target) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO.
  rt::fsio::UniqueFd in = rt::fsio::open_nofollow(from, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) rt::raise_errno(from);
  const std::string bytes = rt::fsio::read_fd(in.get(), from);
  rt::fsio::UniqueFd out = rt::fsio::open_nofollow(target, O_WRONLY | O_CREAT | O_EXCL, 0600);
  rt::fsio::write_all(out.get(), bytes, target);
  // The target is created with 0600 and gets the source's permission bits only once its content is
  // complete; fchmod is not subject to the umask. The timestamps come after the write, which would
  // otherwise bump the modification time again.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) rt::raise_errno(target);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) rt::raise_errno(target);
  // Releasing the descriptor before closing it by hand prevents a second close by the destructor
  // and lets a failed close surface as an error.
  if (::close(out.release()) != 0) rt::raise_errno(target);
}

// The entry's edited blocks survive; the legacy hand edits replace the entry's
// unedited block of the same (line, image) and are added where it has none.
std::vector<sc::SidecarBlock> merge_edits(const std::vector<sc::SidecarBlock>& current,
                                          const std::vector<sc::SidecarBlock>& legacy) {
  // The map sorts by key, so this list remembers the order in which the legacy edits appeared.
  // Edits for (12, "b.png") and then (3, "a.png") are appended in that order, not by line.
  std::vector<std::pair<std::int64_t, std::string>> order;
  std::map<std::pair<std::int64_t, std::string>, sc::SidecarBlock> edits;
  for (const sc::SidecarBlock& block : legacy) {
    if (!block.user_edited) continue;
    const std::pair<std::int64_t, std::string> key{block.line, block.image};
    // When two legacy edits share a key, the later block wins but keeps the position of the first.
    if (edits.count(key) == 0) order.push_back(key);
    edits[key] = block;
  }
  std::vector<sc::SidecarBlock> merged;
  for (const sc::SidecarBlock& block : current) {
    // An edited block of the entry is deliberately not looked up, so its legacy counterpart stays
    // in the map and is appended below. If both sides edited (5, "x.png") differently, the result
    // holds both texts.
    const auto it = block.user_edited ? edits.end() : edits.find({block.line, block.image});
    if (it == edits.end()) {
      merged.push_back(block);
      continue;
    }
    merged.push_back(it->second);
    // Each legacy edit is used once: a second unedited block with the same key stays as it is, and
    // the loop below skips the consumed key.
    edits.erase(it);
  }
  for (const auto& key : order) {
    const auto it = edits.find(key);
    if (it == edits.end()) continue;
    // A legacy edit the entry already holds word for word (a migration repeated
    // after a crash) is not added twice.
    if (std::find(merged.begin(), merged.end(), it->second) != merged.end()) continue;
    merged.push_back(it->second);
  }
  return merged;
}

}  // namespace

namespace detail {

// lstat does not follow links, so a symlink to a regular file yields false, as does a missing
// path.
bool regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool real_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string digest(std::string_view text) { return cc::detail::body_digest(text); }

// Replaces the file in one step: a reader sees either the old content or the complete new one. The
// temporary lives in the same directory because rename cannot cross file systems, and it is synced
// before the rename so that the new name does not point at unwritten data.
void write_atomic(const std::string& path, std::string_view data) {
  const std::string dir = rt::fsio::parent_dir(path);
  std::string temporary;
  rt::fsio::UniqueFd fd;
  for (;;) {
    temporary = join_path(dir, ".migrate-" + cc::detail::temp_name_token() + ".tmp");
    try {
      fd = rt::fsio::open_nofollow(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
      break;
    } catch (const rt::OSError& e) {
      // A name already taken only means trying another token; any other error ends the attempt.
      if (e.error_number() != EEXIST) throw;
    }
  }
  try {
    rt::fsio::write_all(fd.get(), data, temporary);
    if (::fsync(fd.get()) != 0) rt::raise_errno(temporary);
    if (::close(fd.release()) != 0) rt::raise_errno(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) rt::raise_errno(path);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

// Yields nothing when the container is missing, is a symlink or other non-directory, or fails the
// ownership check. Callers then behave as if there were no legacy data.
std::optional<std::string> legacy_container(const std::string& source) {
  const std::string container = join_path(rt::fsio::parent_dir(source), cc::LEGACY_CONTAINER);
  struct stat st {};
  if (::lstat(container.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || !ds::detail::owned(st)) return std::nullopt;
  return container;
}

// Fills a staging directory and renames it into place, so the final name never shows a half-filled
// generation. Remains of an interrupted run under either name are removed first. The legacy
// originals stay put; the caller deletes them after its commit.
void move_generation(const cc::Entry& entry, const std::string& generation_dir, const std::string& generation) {
  const std::string images = entry.images();
  ds::make_real_directories(entry.store.derived(), images);
  const std::string final_dir = join_path(images, generation);
  if (rt::fsio::lexists(final_dir)) cc::remove_artifact_tree(final_dir);
  const std::string staging = join_path(images, ".staging-" + generation);
  if (rt::fsio::lexists(staging)) cc::remove_artifact_tree(staging);
  if (::mkdir(staging.c_str(), 0700) != 0) rt::raise_errno(staging);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(generation_dir.c_str())) {
    while (const dirent* ent = ::readdir(dir)) {
      const std::string name = ent->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  } else {
    rt::raise_errno(generation_dir);
  }
  for (const std::string& name : names) {
    const std::string from = join_path(generation_dir, name);
    if (!regular(from)) continue;  // subdirectories and links are not carried over
    const std::string to = join_path(staging, name);
    // A hard link shares the data, which therefore outlives the later removal of the legacy name.
    // If linking fails, for instance across file systems, the file is copied.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) copy_file(from, to);
  }
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) rt::raise_errno(final_dir);
}

// Expects the caller to hold the source's artifact lock. Images are placed first, then the text,
// then the metadata that commits the entry; an exception before that point leaves the legacy files
// available for another attempt.
std::string migrate_text_locked(const cc::Entry& entry, const cc::SourceFingerprint& source) {
  const auto [legacy_text, legacy_meta, legacy_images, legacy_vision] = cc::legacy_container_paths(entry.source);
  (void)legacy_vision;
  const std::optional<cc::CacheMeta> meta =
      regular(legacy_meta) ? cc::detail::read_meta_file(legacy_meta) : std::nullopt;
  // Stays empty when the text is missing, unreadable or wrongly encoded, which makes the legacy
  // entry unusable below.
  std::optional<std::string> body;
  if (regular(legacy_text)) {
    try {
      body = cc::detail::read_body_text(legacy_text);
    } catch (const rt::OSError&) {
    } catch (const rt::UnicodeError&) {
    }
  }
  const std::string generation_dir =
      meta && !meta->image_generation.empty() ? join_path(legacy_images, meta->image_generation) : std::string();
  // The body digest ties the text to its metadata, and the fingerprint ties both to the live
  // source. The generation name is validated before the directory built from it is probed; an
  // empty name means there are no images to check.
  const bool usable =
      meta && body && meta->cache_version == cc::LEGACY_CACHE_META_VERSION &&
      meta->parser_contract_version == file_parser::PARSER_CONTRACT_VERSION &&
      cc::detail::valid_body_digest(meta->body_sha256) && digest(*body) == meta->body_sha256 &&
      cc::SourceFingerprint::recorded_in(*meta) == source &&
      (meta->image_generation.empty() || (cc::detail::valid_generation_name(meta->image_generation) &&
                                          real_dir(legacy_images) && real_dir(generation_dir)));
  if (!usable) {
    cc::delete_legacy_artifacts_locked(entry.source);
    return "discarded";
  }
  if (rt::fsio::lexists(entry.meta())) {
    const std::optional<cc::CacheMeta> current = cc::detail::read_meta_file(entry.meta());
    // Only an augmented legacy body replaces an unaugmented entry of the same revision.
    const bool supersedes = !meta->augmentation_contract.empty() && current &&
                            current->augmentation_contract.empty() &&
                            cc::SourceFingerprint::recorded_in(*current) == source;
    if (!supersedes) {
      cc::delete_legacy_artifacts_locked(entry.source);
      return "discarded";
    }
    // The metadata goes first: if the run stops midway, the next one finds no committed entry and
    // migrates again rather than discarding the legacy text.
    for (const std::string& member : {entry.meta(), entry.text(), entry.images()}) cc::remove_artifact_tree(member);
  }
  ds::make_real_directories(entry.store.derived(), entry.dir());
  if (!meta->image_generation.empty()) move_generation(entry, generation_dir, meta->image_generation);
  // Rewriting the image references changes the body, so its digest and the reference hash are
  // replaced below; the remaining metadata fields, apart from the cache version, carry over.
  auto [new_body, refs_hash] = image_augment::derived_md::legacy_refs_to_entry_refs(
      *body, base_of(entry.source), meta->image_generation, meta->augmentation_refs_hash);
  write_atomic(entry.text(), new_body);
  cc::CacheMeta migrated = *meta;
  migrated.cache_version = cc::CACHE_META_VERSION;
  migrated.body_sha256 = digest(new_body);
  migrated.augmentation_refs_hash = refs_hash;
  // A failed commit throws before the deletion below, so the legacy copy survives.
  if (!cc::write_cache_meta(entry, migrated))
    throw rt::OSError(EIO, "cannot commit migrated entry for " + entry.source);
  cc::delete_legacy_artifacts_locked(entry.source);
  return "migrated";
}

// Also runs under the caller's lock. Unlike the text, descriptions that do not match the source
// are not simply dropped: hand edits among them go to lost+found first.
std::string migrate_vision_locked(const cc::Entry& entry, const cc::SourceFingerprint& source) {
  const std::string legacy_path = std::get<3>(cc::legacy_container_paths(entry.source));
  if (!regular(legacy_path)) return "none";
  const std::optional<sc::VisionSidecar> legacy = sc::read_sidecar(legacy_path);
  // The copy comes before the deletion, and an error while copying throws, so the legacy file is
  // not removed without a kept copy.
  const auto quarantine = [&] {
    to_lost_and_found(entry.store, legacy_path, entry.dir());
    cc::delete_legacy_artifacts_locked(entry.source);
    return std::string("quarantined");
  };
  if (!legacy || sc::recorded_fingerprint(*legacy) != source) {
    // An unreadable sidecar counts as edited, because nobody can tell what it holds.
    const bool edited = !legacy || std::any_of(legacy->blocks.begin(), legacy->blocks.end(),
                                               [](const sc::SidecarBlock& b) { return b.user_edited; });
    if (edited) return quarantine();
    cc::delete_legacy_artifacts_locked(entry.source);
    return "discarded";
  }
  ds::make_real_directories(entry.store.derived(), entry.dir());
  const bool has_vision = rt::fsio::lexists(entry.vision());
  const std::optional<sc::VisionSidecar> current = has_vision ? sc::read_sidecar(entry.vision()) : std::nullopt;
  if (!current) {
    if (has_vision) return quarantine();  // the entry's own unreadable sidecar stays as it is
    std::string bytes;
    {
      rt::fsio::UniqueFd in = rt::fsio::open_nofollow(legacy_path, O_RDONLY | O_NONBLOCK);
      bytes = rt::fsio::read_fd(in.get(), legacy_path);
    }
    // With no sidecar in the entry, the legacy bytes are taken over verbatim instead of being
    // parsed and written again.
    write_atomic(entry.vision(), bytes);
  } else {
    // Starts from the entry's own sidecar, so only the block list changes and its other fields
    // stay.
    sc::VisionSidecar merged = *current;
    merged.blocks = merge_edits(current->blocks, legacy->blocks);
    if (!sc::write_sidecar_atomic(entry.vision(), merged))
      throw rt::OSError(EIO, "cannot merge the legacy image descriptions of " + entry.source);
  }
  cc::delete_legacy_artifacts_locked(entry.source);
  return "migrated";
}

}  // namespace detail

bool has_legacy_container_artifacts(const std::string& source) {
  if (!detail::legacy_container(source)) return false;
  const auto [text, meta, images, vision] = cc::legacy_container_paths(source);
  (void)images;
  // Images left over without text or metadata do not count as something to migrate.
  if (is_markdown(source)) return rt::fsio::lexists(vision);
  return rt::fsio::lexists(meta) || rt::fsio::lexists(text);
}

std::string migrate_legacy(const cc::Entry& entry, const cc::SourceFingerprint& source) {
  // This check runs without the lock to spare the common case. Another holder may finish the
  // migration while this call waits, so the locked functions look at the files again.
  if (!has_legacy_container_artifacts(entry.source)) return "none";
  cc::SourceArtifactLock lock = cc::source_artifact_lock(entry.source);
  if (is_markdown(entry.source)) return detail::migrate_vision_locked(entry, source);
  return detail::migrate_text_locked(entry, source);
}

}  // namespace kavri::derived_upkeep
