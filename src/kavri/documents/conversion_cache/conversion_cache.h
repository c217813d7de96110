// The conversion cache: everything derived from one source document lives in its
// entry under the owning store's ".kavri/derived/" (text.md, meta.json, images/,
// vision.md and the "orphaned" mark).
//
// This header gives the value records every part of the system passes around (the
// metadata record of a published generation, the stat fingerprint of a source, the
// outcome of a conversion), the entry and its member paths, the directory rules that
// keep every entry read and write inside real directories of the store, the reader
// and writer of "meta.json" with this machine's vouch, the per-source artifact lock,
// the all-or-nothing publication of a generation and its readers under the shared
// lock, the content identity of a source, the conversion of one source document
// into a published generation, the re-stamping of an entry whose source changed
// its stat but not its bytes and the revival of orphaned entries, the freshness tests that
// search asks for every hit whose derived text it would use, and the lexical
// recognition of every artifact the tool (or an older version of it) wrote, with the
// ripgrep arguments that keep them out of plain-text search.
//
// Callers: search (freshness, artifact recognition, owner mapping), the ripgrep
// scope and listing (main_universe_exclude_args), preparation and store upkeep
// (entries, locks, metadata, publication; preparation's workers call convert_file
// and revive_orphan), the image augmentation (snapshots and successor
// publications of converted documents; revive_orphan before it reads a sidecar), the document parser's image collector
// (save_image_to_dir), `kavri clean` (legacy forms), and `kavri status`
// (vision_sidecar_state, the one question that may hash a source).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kavri/store/derived_store/derived_store.h"
#include "kavri/documents/file_parser.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"

namespace kavri::rt::log {
class Logger;
}

namespace kavri::conversion_cache {

namespace detail {
// The "kavri.conversion_cache" logger, shared by the module's files.
const rt::log::Logger& logger();
}  // namespace detail

using file_parser::ConversionFidelity;
using file_parser::ParseStatus;
using derived_store::Store;
using derived_store::StoreResolver;

// ---- versions and names ------------------------------------------------------

// Schema version of CacheMeta as written now; raised only on breaking changes.
inline constexpr int CACHE_META_VERSION = 5;
// Schema version of the metadata of the legacy per-directory container layout.
inline constexpr int LEGACY_CACHE_META_VERSION = 4;
// Current format version of vision sidecars.
inline constexpr int SIDECAR_FORMAT_VERSION = 4;

namespace detail {
inline constexpr std::string_view IMAGE_GENERATION_PREFIX = "g-";
inline constexpr std::string_view IMAGE_STAGING_PREFIX = ".staging-g-";
// The generation the metadata selects plus one for rollback.
inline constexpr int IMAGE_GENERATIONS_TO_KEEP = 2;
// Directory names the cleaning of legacy artifacts never descends into.
inline const std::set<std::string, std::less<>> CLEAN_SKIP_DIRS{".venv", "__pycache__", ".git", ".kavri",
                                                              "node_modules"};
// "g-" and 24 lowercase hex digits.
bool valid_generation_name(std::string_view name) noexcept;
// Exactly 64 characters of "0123456789abcdef".
bool valid_body_digest(std::string_view value) noexcept;
}  // namespace detail

// ---- conversion modes ----------------------------------------------------------

namespace detail {
// "fast"/"text-only" -> "text"; "normal"/"ultra"/"noindex"/"image-preserving" ->
// "images"; anything else is its own tier.
std::string conversion_mode_tier(std::string_view mode);
}  // namespace detail

// The fidelity of a query mode (older metadata recorded one instead of a fidelity).
// Raises ValueError "unsupported conversion mode: '<mode>'".
ConversionFidelity conversion_fidelity_for_mode(std::string_view mode);

// ---- records ---------------------------------------------------------------------

// The metadata record of one published generation, persisted as "meta.json".
struct CacheMeta {
  ConversionFidelity fidelity = ConversionFidelity::IMAGE_PRESERVING;
  std::int64_t cache_version = CACHE_META_VERSION;
  std::int64_t parser_contract_version = file_parser::PARSER_CONTRACT_VERSION;
  ParseStatus parse_status = ParseStatus::COMPLETE;
  std::int64_t source_size = -1;
  std::int64_t source_mtime_ns = -1;
  std::int64_t source_ctime_ns = -1;
  std::int64_t source_device = -1;
  std::int64_t source_inode = -1;
  std::string body_sha256;
  std::string source_sha256;
  std::string image_generation;
  std::string augmentation_contract;
  std::string augmentation_refs_hash;
  std::int64_t augmentation_image_count = 0;
  std::string vouch;

  // A record with `fidelity` and every other field at its default.
  static CacheMeta expected(ConversionFidelity fidelity) {
    CacheMeta m;
    m.fidelity = fidelity;
    return m;
  }

  // Whether this stored record can serve a request that expects `other`: its
  // fidelity satisfies the requested one and both versions are equal. Nothing
  // else is compared; the relation is not symmetric.
  bool matches(const CacheMeta& other) const noexcept;

  // The sixteen field names in declaration order (also the JSON keys).
  static const std::vector<std::string_view>& field_names();

  bool operator==(const CacheMeta&) const = default;
};

// The header of a native Markdown file's vision sidecar, as far as freshness reads it.
struct VisionSidecar {
  std::int64_t sidecar_model_epoch = SIDECAR_FORMAT_VERSION;
  std::string md_name;
  std::string augmentation_contract;
  std::string source_sha256;
  std::int64_t source_size = -1;
  std::int64_t source_mtime_ns = -1;
  std::int64_t source_ctime_ns = -1;
  std::int64_t source_device = -1;
  std::int64_t source_inode = -1;

  bool operator==(const VisionSidecar&) const = default;
};

// A stat snapshot of a source file: decides freshness without hashing. A snapshot,
// not an identity: a copy that keeps times changes it while the bytes stay.
struct SourceFingerprint {
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  std::int64_t ctime_ns = -1;
  std::int64_t device = -1;
  std::int64_t inode = -1;

  // One lstat of the path; none for any OS error and for anything but a regular
  // file (a symbolic link to one included).
  static std::optional<SourceFingerprint> capture(const std::string& original_path);
  // The snapshot a record stored, unvalidated (-1 values when unstamped).
  static SourceFingerprint recorded_in(const CacheMeta& record) noexcept;
  static SourceFingerprint recorded_in(const VisionSidecar& record) noexcept;
  // The record (metadata or sidecar) with its source snapshot set to this one.
  template <class Record>
  Record stamped(Record record) const {
    record.source_size = size;
    record.source_mtime_ns = mtime_ns;
    record.source_ctime_ns = ctime_ns;
    record.source_device = device;
    record.source_inode = inode;
    return record;
  }

  bool matches_meta(const CacheMeta& meta) const noexcept { return *this == recorded_in(meta); }

  bool operator==(const SourceFingerprint&) const = default;
};

enum class ConversionState { PUBLISHED, REUSED, CONFLICT, FAILED };
// "published", "reused", "conflict", "failed".
std::string_view value(ConversionState state) noexcept;

// The truthful result of one conversion decision.
struct ConversionOutcome {
  ConversionState state = ConversionState::FAILED;
  std::optional<ParseStatus> parse_status;
  std::optional<std::string> markdown;
  std::vector<std::string> issues;

  // Present text from a published or reused generation; a conflict or a failure is
  // never usable, whatever it carries.
  bool usable() const noexcept {
    return markdown.has_value() && (state == ConversionState::PUBLISHED || state == ConversionState::REUSED);
  }
};

// ---- entries ---------------------------------------------------------------------

// One source's entry directory in its owning store. Member paths are computed from
// the two fields alone, without touching the file system.
struct Entry {
  std::string source;  // absolute, lexically normalized when entry_for made it
  Store store;

  std::string dir() const { return store.entry_dir(source); }
  std::string text() const;
  std::string meta() const;
  std::string images() const;
  std::string vision() const;
  std::string orphaned() const;

  // Every level from the store's ".kavri" down to the entry directory is a real
  // directory by lstat. Never fails.
  bool sound() const;
  // Creates the missing levels below "derived/" (mode 0700, never through a link).
  // Raises OSError.
  void ensure_dir() const;
  // Removes the entry directory and its empty mirror parents below "derived/".
  void prune() const;

  bool operator==(const Entry&) const = default;
};

struct EntryHash {
  std::size_t operator()(const Entry& e) const noexcept;
};

// A coherent snapshot of one published generation.
struct PublishedGeneration {
  SourceFingerprint source_revision;
  CacheMeta meta;
  std::string markdown;
  Entry entry;

  bool operator==(const PublishedGeneration&) const = default;
};

// The entry of a source in its owning store, or none when no available store owns
// it. `resolver` is the operation's; without one a fresh resolver serves this
// lookup. Purely lexical: no symbolic link is resolved, no case folded.
std::optional<Entry> entry_for(const std::string& original_path, StoreResolver* resolver = nullptr);

std::optional<std::string> cache_path(const std::string& original_path);
std::optional<std::string> cache_meta_path(const std::string& original_path);
std::optional<std::string> image_dir_path(const std::string& original_path);
std::optional<std::string> vision_sidecar_path(const std::string& md_path);
// prune() of the source's entry; nothing without one.
void prune_artifact_dir(const std::string& original_path);

// Runs make(entry_dir) with the entry directory present (created below the store's
// "derived/" without following a link) and returns its result. When make fails
// with not-found (an empty-directory cleanup removed a level), the chain is made
// again and make runs again, at most 3 calls in all. Raises OSError EINVAL "not an
// entry directory: <dir>" when the path has no ".kavri", "derived" pair.
template <class Make>
auto in_entry_dir(const std::string& entry_dir, Make&& make) -> decltype(make(entry_dir)) {
  const std::optional<std::string> base = derived_store::derived_root_of(entry_dir);
  if (!base) throw rt::OSError(EINVAL, "not an entry directory: " + entry_dir);
  constexpr int attempts = 3;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    derived_store::make_real_directories(*base, entry_dir);
    try {
      return make(entry_dir);
    } catch (const rt::OSError& e) {
      if (e.error_number() != ENOENT || attempt == attempts) throw;
    }
  }
  throw rt::RuntimeError("unreachable");
}

// ~/.kavrirc/locks/source-artifacts/<sha256 of the canonical path>.lock. Touches no
// file. Identity follows the normalized pathname, not the inode, so replacing or
// deleting a source cannot split two publishers onto two locks.
std::string cache_lock_path(const std::string& original_path);

// Writes PNG bytes as `image_name` inside `image_dir` (created 0700 when missing);
// the saved file's path, or none after a logged warning. Refuses unsafe names,
// non-directories and a symbolic link at the target.
std::optional<std::string> save_image_to_dir(const std::string& image_dir, const std::string& image_name,
                                             std::string_view png_bytes);

// A regular file of this user that group and others can neither read, write nor
// execute (every entry member is written so). False on any OS error.
bool kavri_wrote(const std::string& path);

namespace detail {
// lstat regular-file test; a symbolic link is not one.
bool regular_file(const std::string& path);
// Creates one directory level 0700 or accepts an existing real directory. False
// with a warning otherwise; a missing parent raises FileNotFoundError.
bool ensure_real_directory(const std::string& directory);
}  // namespace detail

// ---- per-source artifact lock -------------------------------------------------

// A held flock on a source's lock file, released on destruction. Not reentrant: a
// second acquisition in the same process blocks.
class SourceArtifactLock {
 public:
  SourceArtifactLock(SourceArtifactLock&&) noexcept = default;
  SourceArtifactLock& operator=(SourceArtifactLock&&) noexcept = default;
  ~SourceArtifactLock() = default;
  bool exclusive() const noexcept { return exclusive_; }
  const std::string& path() const noexcept { return path_; }
  bool held() const noexcept { return static_cast<bool>(fd_); }
  // Unlocks and closes now, so a publication can tell a failed release apart from
  // success. Raises OSError; the descriptor is closed either way.
  void release();

 private:
  friend SourceArtifactLock acquire_cache_lock(const std::string&, bool);
  SourceArtifactLock(std::string path, rt::fsio::UniqueFd fd, bool exclusive)
      : path_(std::move(path)), fd_(std::move(fd)), exclusive_(exclusive) {}
  std::string path_;
  rt::fsio::UniqueFd fd_;  // closing the descriptor releases the flock
  bool exclusive_ = true;
};

// Blocks until the lock of `original_path` is held (shared or exclusive), however
// long that takes; a signal does not end the wait. Raises OSError (the lock file
// cannot be made or opened, a symbolic link stands at its path, flock refused)
// before the caller's block runs.
SourceArtifactLock acquire_cache_lock(const std::string& original_path, bool exclusive);
// The exclusive form, held across the publication of every artifact of one source.
inline SourceArtifactLock source_artifact_lock(const std::string& original_path) {
  return acquire_cache_lock(original_path, true);
}

// ---- metadata file -----------------------------------------------------------------

namespace detail {
// Parses one "meta.json", no lock; none (with a warning for a symbolic link or
// corrupt text) when it cannot be read as a record. Checks no version or digest.
std::optional<CacheMeta> read_meta_file(const std::string& path);
// 8 random characters of lowercase letters, digits and "_": the random part of the
// temporary files written in an entry directory (".meta-<r>.tmp", ".text-<r>.tmp").
std::string temp_name_token();
// The persisted bytes: sixteen keys sorted, raw UTF-8, ", " and ": ", no newline.
std::string meta_payload(const CacheMeta& meta);
// meta.image_generation is empty, or names real directories images/<generation>.
bool meta_image_generation_available(const Entry& entry, const CacheMeta& meta);
}  // namespace detail

// Writes the entry's "meta.json" atomically with a fresh vouch; false after a logged
// warning on any failure (the previous file is then untouched). The caller holds
// the source's exclusive lock; no file is ever written without this machine's vouch.
bool write_cache_meta(const Entry& entry, CacheMeta meta);

namespace detail {
// write_cache_meta in its two halves, for a publication that must have every new
// file written and synced before it renames the first one into place.
struct StagedMeta {
  std::string path;  // ".meta-<r>.tmp" in the entry directory; removed unless committed
  rt::fsio::UniqueFd fd;
  StagedMeta() = default;
  StagedMeta(const StagedMeta&) = delete;
  StagedMeta& operator=(const StagedMeta&) = delete;
  ~StagedMeta();
};
// The vouched record written and synced under a temporary name; none after a
// logged warning.
std::unique_ptr<StagedMeta> stage_cache_meta(const Entry& entry, CacheMeta meta);
// Renames the staged record over "meta.json"; false after a logged warning.
bool commit_staged_meta(const Entry& entry, StagedMeta& staged);
// The published body whose digest the metadata records: "text.md", or the
// previous body under its backup name while a publication (perhaps a dead one)
// has replaced only the body. None when neither matches; when "text.md" cannot
// be read and no backup matches, its OSError or UnicodeError propagates.
std::optional<std::string> read_generation_body(const Entry& entry, const std::string& digest);
}  // namespace detail

// The metadata of a source's entry (looked up when `entry` is none); none without
// an available owning store, for an entry whose directory chain is not sound, and
// whenever read_meta_file gives none. No lock, no judgement of the record.
std::optional<CacheMeta> read_cache_meta(const std::string& original_path, const Entry* entry = nullptr);

// Whether `meta` carries this machine's vouch for its own body and source digests.
// An unusable machine key is logged and answers false, even for a record without a
// vouch. Store upkeep trusts an orphan only with it; reading derived text asks it.
bool meta_vouched(const Entry& entry, const CacheMeta& meta);

// Whether the entry's "text.md", read as published text (strict UTF-8, line ends
// made LF), still hashes to stored.body_sha256. Reads and hashes the whole body:
// re-stamping, revival and adoption ask it, never search.
bool body_matches_meta(const Entry& entry, const CacheMeta& stored);

namespace detail {
// The vouch this machine gives `meta` (entry_vouch of its two digests; the entry
// takes no part, so a moved entry stays vouched). Raises the machine key's OSError.
std::string vouch_for(const Entry& entry, const CacheMeta& meta);
// SHA-256 of the body's UTF-8 bytes, 64 lowercase hex digits.
std::string body_digest(std::string_view content);
// A published body as its readers see it: the file's bytes, which must be valid
// UTF-8 (else UnicodeError), with every CR LF and lone CR turned into LF. Follows a
// symbolic link; the digest, not the file kind, proves the body. Raises OSError.
std::string read_body_text(const std::string& path);
}  // namespace detail

// ---- source identity and the orphan mark --------------------------------------------

// Lowercase hex SHA-256 of the file's bytes, read in 1 MiB chunks (following a
// symbolic link); none when it cannot be opened or read. Nothing is logged.
std::optional<std::string> source_sha256(const std::string& original_path);

// A copy of `record` whose five recorded fingerprint fields are `fingerprint`'s;
// the digests, the vouch and every other field are unchanged.
CacheMeta stamped(CacheMeta record, const SourceFingerprint& fingerprint);
VisionSidecar stamped(VisionSidecar record, const SourceFingerprint& fingerprint);

// Removes the entry's "orphaned" mark (a file or a link, dangling or not). A
// missing mark is no error; any other failure (a directory in its place included)
// raises OSError. The caller holds the source's exclusive lock.
void clear_orphan_mark(const Entry& entry);

// ---- generation publication -----------------------------------------------------------
// Preparation's conversion and the image augmentation of converted documents
// publish through write_cache; the conversion trims image generations afterwards.

// The optimistic pins and the staged image generation of one publication; every
// field left empty is not checked (or, for the images, not published).
struct PublishPins {
  // The source's fingerprint when the caller's work began.
  std::optional<SourceFingerprint> expected_source;
  // A successor's base: the body digest of the generation it was built from.
  std::optional<std::string> expected_body_sha256;
  // The commit state (commit_digest) when the work began; "" demands that the
  // entry still has no "meta.json".
  std::optional<std::string> expected_commit;
  // The staged image generation and the generation path it is to take; both or
  // neither.
  std::optional<std::string> staged_image_dir;
  std::optional<std::string> published_image_dir;
};

// Publishes one body/metadata generation or preserves the previous pair: the body,
// then the staged image generation, then the metadata (stamped with the source's
// fingerprint and the body's digest, vouched), all under the source's exclusive
// lock after re-checking the owning store, the source and the pins. True only when
// the new generation is in place and the orphan mark is gone; false (after a log
// line) leaves the previous generation as it was. Errors that are not OS errors
// propagate after the same rollback. Never call it holding this source's lock.
bool write_cache(const std::string& original_path, const std::string& content, const Entry& entry,
                 const CacheMeta& cache_meta, const PublishPins& pins = {});

// Keeps the generation the metadata selects plus the newest other one for rollback
// (none at all when the metadata selects none); takes the exclusive lock itself,
// logs its failures and raises no OS error.
void cleanup_image_generations(const Entry& entry);

// Removes one file, link or directory tree the system owns without following any
// symbolic link (one put in place of `path` included); logs its failures, raises no
// OS error and takes no lock. Callers test afterwards whether the path is gone.
void remove_artifact_tree(const std::string& path);

namespace detail {
// The entry's commit state: "" without a "meta.json" directory entry (a dangling
// link counts as one), "unreadable" when no record reads from it, else the stored
// body digest. No lock.
std::string commit_digest(const Entry& entry);
}  // namespace detail

// ---- reading a published generation ----------------------------------------------------
// Both readers take the shared lock (never call them holding this source's lock)
// and hand out a body only when it hashes to the digest read under that lock.

// The Markdown body of the source's current generation, or none. `expected_meta`
// given: the stored record must match it (fidelity, schema, parser contract).
// `entry` given: used instead of looking the entry up.
std::optional<std::string> read_cache(const std::string& original_path,
                                      const std::optional<CacheMeta>& expected_meta = std::nullopt,
                                      const Entry* entry = nullptr);

// A coherent snapshot of the source's generation (body, metadata, the live
// fingerprint it describes, its entry) of at least `minimum_fidelity`, or none.
std::optional<PublishedGeneration> read_published_generation(
    const std::string& original_path, ConversionFidelity minimum_fidelity = ConversionFidelity::TEXT_ONLY);

// Whether the live stat `current` of the file (captured by the caller just before)
// is the revision `recorded` describes: equal stats, or equal sizes and bytes
// hashing to `recorded_sha256` while the stat stays `current`. False when the file
// cannot be read.
bool same_source_bytes(const std::string& original_path, const SourceFingerprint& current,
                       const SourceFingerprint& recorded, std::string_view recorded_sha256);

// ---- re-stamping and orphan revival ---------------------------------------------------
// A copy with preserved times, a restore or an attribute change moves a source's stat
// but not its bytes; re-stamping rewrites only the recorded fingerprint so the entry
// stays fresh without a reparse. Revival clears the orphan mark of an entry whose
// owner came back with the same bytes. `source` is the live fingerprint the caller
// captured just before; nothing here captures it except the byte proof. Only the
// conversion of one source, preparation and the image augmentation call these;
// search never does.

namespace detail {
// Whether a stored record is a candidate for re-stamping to `source`: present, with
// a recorded source digest, of the current schema and parser contract, of the same
// size, and with a recorded fingerprint other than `source`.
bool restampable(const std::optional<CacheMeta>& stored, const SourceFingerprint& source) noexcept;
}  // namespace detail

// True iff it rewrote the fingerprint of the entry's "meta.json" to `source` (body,
// digests, image generation and augmentation fields stay as they were). Takes the
// exclusive source lock itself after an unlocked pre-check; `entry`, when given,
// must be the source's entry (else entry_for finds it with `resolver`). An OS error
// is logged and gives false.
bool refresh_source_fingerprint(const std::string& original_path, const SourceFingerprint& source,
                                const Entry* entry = nullptr, StoreResolver* resolver = nullptr);
// The same for a caller that holds the exclusive source lock. Rewrites only a record
// this machine vouched for, whose body still matches its digest and whose source
// bytes are proven unchanged.
bool refresh_source_fingerprint_locked(const Entry& entry, const SourceFingerprint& source);

// True iff it removed the entry's "orphaned" mark because its owner came back with
// the same bytes; the commit point (meta.json, or vision.md of a native Markdown
// file) is then re-stamped. Takes the exclusive source lock itself when a mark is
// there; an OS error is logged and gives false.
bool revive_orphan(const std::string& original_path, const SourceFingerprint& source, const Entry* entry = nullptr,
                   StoreResolver* resolver = nullptr);
// The same for a caller that holds the exclusive source lock. Raises OSError when
// the mark cannot be removed for a reason other than its absence.
bool revive_orphan_locked(const Entry& entry, const SourceFingerprint& source);

// ---- conversion of one source ---------------------------------------------------------
// Preparation calls convert_file on a worker thread for each planned document; nothing
// else does. It reuses the generation already published for the source or parses the
// document (file_parser::parse_file) and publishes the result through write_cache;
// expected problems and lost races end in a truthful outcome, never an exception.

// The keyword arguments of convert_file.
struct ConvertOptions {
  // The output contract asked for.
  ConversionFidelity fidelity = ConversionFidelity::IMAGE_PRESERVING;
  // Skip every form of reuse and parse again.
  bool rebuild = false;
  // The source's stat when the caller planned this conversion; a source changed
  // since then is a conflict and nothing in the store is touched.
  std::optional<SourceFingerprint> expected_source;
};

// Decides, parses and publishes one source as a coherent generation of its entry.
// `file_type` none or empty: detected from the path. Only document, pdf,
// presentation, html and spreadsheet are converted. Raises TypeError "fidelity must
// be a ConversionFidelity" for a value outside the enumeration, and whatever the
// parse raises for contract misuse (after removing what this call staged). The
// caller must not hold this source's lock.
ConversionOutcome convert_file(const std::string& original_path, const std::optional<std::string>& file_type = std::nullopt,
                               const ConvertOptions& options = {});

// ---- vision sidecar reading -------------------------------------------------------

// Parses a sidecar file into its header; none when missing, unreadable or
// malformed. The sidecar module installs its parser here once at start-up; until
// one is installed every sidecar reads as unparsable (so none is fresh).
using SidecarReader = std::function<std::optional<VisionSidecar>(const std::string& sidecar_path)>;
// Returns the previously installed reader.
SidecarReader install_sidecar_reader(SidecarReader reader);
std::optional<VisionSidecar> read_sidecar(const std::string& sidecar_path);

// ---- freshness -----------------------------------------------------------------------

namespace detail {
// Present, of the current schema and parser contract, with a well-formed body digest.
bool current_meta(const std::optional<CacheMeta>& stored) noexcept;
// The entry's sidecar when it is a regular file in a sound entry and parses.
std::optional<VisionSidecar> read_vision(const Entry& entry);
}  // namespace detail

// Whether the published generation still describes the live source (stat and
// metadata only: the body is never opened, the source never hashed). `entry`, when
// given, must be the entry of `original_path`.
bool is_cache_fresh(const std::string& original_path, const Entry* entry = nullptr);
// is_cache_fresh and a non-empty body.
bool has_fresh_text_cache(const std::string& original_path, const Entry* entry = nullptr);
// Whether a native Markdown file's vision supplement is safe to search.
bool has_fresh_vision_sidecar(const std::string& original_path,
                              const std::optional<std::string>& expected_contract = std::nullopt,
                              const Entry* entry = nullptr);
// "fresh", "restampable", "outdated", or none (no store, no live source, no readable
// sidecar). May hash the Markdown source; search never asks it.
std::optional<std::string> vision_sidecar_state(const std::string& original_path,
                                                const std::optional<std::string>& expected_contract,
                                                const Entry* entry = nullptr);

// ---- artifact recognition ---------------------------------------------------------

inline constexpr std::string_view LEGACY_CONTAINER = ".kavri.d";
inline constexpr std::string_view CACHE_SUFFIX = ".kavri.md";
inline constexpr std::string_view CACHE_META_SUFFIX = ".kavri.meta.json";
inline constexpr std::string_view IMAGE_DIR_SUFFIX = ".kavri.images";
inline constexpr std::string_view VISION_SUFFIX = ".kavri.vision.md";
inline constexpr std::string_view CACHE_LOCK_SUFFIX = ".kavri.lock";
inline constexpr std::string_view CACHE_BACKUP_SUFFIX = ".kavri.backup";
inline constexpr std::string_view CACHE_TMP_SUFFIX = ".kavri.tmp";
inline constexpr std::string_view VISION_TMP_SUFFIX = ".kavri.vision.tmp";

using NameSet = std::set<std::string, std::less<>>;

// File types that conversion handles.
const NameSet& BINARY_CONVERTIBLE_TYPES();
const NameSet& NATIVE_READABLE_CONVERTIBLE_TYPES();
const NameSet& CONVERTIBLE_TYPES();
// Their extensions without the dot, built once from the file-type table.
const NameSet& CONVERTIBLE_EXTENSIONS();
const NameSet& BINARY_CONVERTIBLE_EXTENSIONS();
const NameSet& NATIVE_READABLE_CONVERTIBLE_EXTENSIONS();
// The nine ripgrep globs of the sibling and temporary legacy forms.
const std::vector<std::string>& LEGACY_ARTIFACT_GLOBS();

bool needs_conversion(std::string_view file_type);
// "text_cache", "vision_sidecar", "meta", "orphaned", "legacy", or none for a user's file.
std::optional<std::string> derived_artifact_kind(std::string_view path);
bool is_legacy_artifact(std::string_view path);
bool is_vision_sidecar(std::string_view path);
bool is_derived_markdown(std::string_view path);
// Whether a path, given as its components, is the tool's own and never a source.
bool is_artifact_path(const std::vector<std::string>& rel_parts);
// The owner of a "text.md" entry member; any other path maps to itself.
std::string original_path_from_cache(const std::string& cache_file_path);
// The owner of a "vision.md" entry member; any other path maps to itself.
std::string vision_original_path(const std::string& sidecar_path);
// 22 ripgrep arguments, a new list on every call; append after the user's globs.
std::vector<std::string> main_universe_exclude_args();

// Every legacy path of one source that carries a live owner: container forms
// first, then the sibling forms.
std::vector<std::string> legacy_artifact_paths(const std::string& original_path);
// The container's text, meta, images and vision paths of one source, whatever its type.
std::tuple<std::string, std::string, std::string, std::string> legacy_container_paths(
    const std::string& original_path);

// ---- deleting legacy artifacts ----------------------------------------------------
// The current system never writes beside the sources; these delete what older
// versions left there. Nothing is ever deleted through a ".kavri.d" that is a
// symbolic link, and no OS error is raised for a form that cannot be removed.

// The legacy forms of one source, under its exclusive lock: true iff at least one
// existed and none of those is left. `containers` false leaves the ".kavri.d" forms
// alone (migration owns them). No lock is taken when no form exists.
bool delete_legacy_artifacts(const std::string& original_path, bool containers = true);
// The same for a caller holding the source's exclusive lock: removes `present` (or
// every legacy form of the path), then the container when it is left empty.
void delete_legacy_artifacts_locked(const std::string& original_path,
                                    const std::optional<std::vector<std::string>>& present = std::nullopt);
// Every legacy artifact under `root` (never entering CLEAN_SKIP_DIRS, nor a
// container or artifact directory it lists), sorted. `dry_run` lists and changes
// nothing; otherwise the paths that are gone after removal, and containers left
// empty are removed. Takes no lock.
std::vector<std::string> clean_legacy_artifacts(const std::string& root, bool dry_run = false);

namespace detail {
// The lower-cased extension of the last component ("" without a dot).
std::string extension(std::string_view path);
// (kind, owner name) of an already lower-cased file name.
std::optional<std::pair<std::string, std::string>> owner_form(std::string_view name);
// "{a,b,...}" of the set, sorted by code point.
std::string alternation(const NameSet& exts);
}  // namespace detail

// ---- vision sidecar re-stamping ----------------------------------------------------
// Defined in sidecar.cpp, over the sidecar format of
// image_augment/sidecar. A native Markdown file that changed its stat but not its
// bytes gets only its sidecar's header fingerprint rewritten, blocks untouched, with
// no model involved; preparation, the native Markdown augmentation, orphan revival
// and store upkeep ask for it, search asks whether only augmentation can help.

// True iff it re-stamped the sidecar of `md_path` to `source` (a fingerprint the
// caller captured just before). Takes the exclusive source lock itself; `entry`,
// when given, must be the file's entry (else entry_for finds it with `resolver`).
// An OS error while locking is logged and gives false.
bool refresh_vision_sidecar_fingerprint(const std::string& md_path, const SourceFingerprint& source,
                                        const Entry* entry = nullptr, StoreResolver* resolver = nullptr);
// The same for a caller that already holds the exclusive source lock. Only a sidecar
// of the current format, for this file name, that this user wrote with owner-only
// permissions and whose recorded digest still matches the file's bytes is rewritten.
bool refresh_vision_sidecar_fingerprint_locked(const Entry& entry, const SourceFingerprint& source);
// For search, from stat and the sidecar header alone (the file is never opened):
// true when only a new augmentation can refresh the sidecar, false when it is
// current or a model-free preparation run can re-stamp it. `expected_contract` none
// accepts any non-empty contract.
bool stale_vision_sidecar_needs_augmentation(const std::string& md_path,
                                             const std::optional<std::string>& expected_contract,
                                             StoreResolver* resolver = nullptr);

}  // namespace kavri::conversion_cache
