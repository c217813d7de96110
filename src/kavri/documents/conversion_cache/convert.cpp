// Conversion of one source: reuse the published generation when it is proven
// current, else parse without any lock and publish body, images and metadata as one
// generation. One stat fingerprint spans the parse and the publication, and the
// entry and its commit state are fixed before the parse; write_cache re-checks both
// under the exclusive lock, so a concurrent publisher wins and this call reports a
// conflict instead of overwriting a generation it did not start from.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "kavri/config/file_types.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::conversion_cache {

namespace {

using detail::logger;

using rt::log::exception_text;

using file_parser::ParseOutcome;

// Room for the longest member path below an entry directory that a conversion names
// ("/images/.staging-g-" and 24 hexadecimal digits, then a short image name).
constexpr std::size_t ENTRY_MEMBER_ROOM = 64;

ConversionOutcome outcome_of(ConversionState state, std::optional<ParseStatus> parse_status,
                             std::optional<std::string> markdown, std::vector<std::string> issues) {
  return ConversionOutcome{state, parse_status, std::move(markdown), std::move(issues)};
}

ConversionOutcome failed(std::string issue) {
  return outcome_of(ConversionState::FAILED, std::nullopt, std::nullopt, {std::move(issue)});
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The body as its readers will see it. Readers decode text.md as UTF-8 and read
// every CR LF and lone CR as LF before they compare it with the recorded digest, so
// the digest must be taken over that same text: published raw, a body with a CR (or
// an ill-formed byte) would never match its own digest and never be served.
std::string published_text(std::string content) {
  if (!rt::text::is_valid_utf8(content)) content = rt::text::decode_utf8(content);
  if (content.find('\r') == std::string::npos) return content;
  return rt::text::universal_newlines(content);
}

// Whether the directory holds any entry; raises OSError when it cannot be listed.
// Opened without following a link: a staging directory swapped for one is gone.
bool has_children(const std::string& directory) {
  const int raw = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) rt::raise_errno(directory);
  DIR* dir = ::fdopendir(raw);
  if (dir == nullptr) {
    const int err = errno;
    ::close(raw);
    rt::raise_os_error(err, directory);
  }
  bool any = false;
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  const int read_errno = errno;
  ::closedir(dir);
  if (!any && read_errno != 0) rt::raise_os_error(read_errno, directory);
  return any;
}

bool real_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What this call created and still owns after the parse began; released on every
// way out, an exception included.
struct Staging {
  const Entry& entry;
  std::optional<std::string> images_root;
  std::optional<std::string> staged_dir;  // none once a publication took it

  explicit Staging(const Entry& e) : entry(e) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    try {
      if (staged_dir) remove_artifact_tree(*staged_dir);
      // A non-empty images/ (a published generation) stays.
      if (images_root) ::rmdir(images_root->c_str());
      // A new entry that received no generation leaves no empty directories behind.
      entry.prune();
    } catch (...) {
      logger().warning("Failed to clean up after converting {}{}", entry.source, exception_text());
    }
  }
};

// Whether a refused publication lost to someone else (conflict) rather than failed.
bool lost_a_race(const std::string& original_path, const Entry& entry, const SourceFingerprint& source_before,
                 const std::string& base_commit) {
  const std::optional<SourceFingerprint> now = SourceFingerprint::capture(original_path);
  if (!now || *now != source_before) return true;
  try {
    const std::optional<Entry> owner = entry_for(original_path);
    if (!owner || !(*owner == entry)) return true;
  } catch (const rt::OSError&) {
    // The owning store can no longer be judged: it is not the one this call started from.
    return true;
  }
  return detail::commit_digest(entry) != base_commit;
}

}  // namespace

ConversionOutcome convert_file(const std::string& original_path, const std::optional<std::string>& file_type,
                               const ConvertOptions& options) {
  const ConversionFidelity fidelity = options.fidelity;
  if (fidelity != ConversionFidelity::TEXT_ONLY && fidelity != ConversionFidelity::IMAGE_PRESERVING)
    throw rt::TypeError("fidelity must be a ConversionFidelity");

  std::string resolved_type;
  if (file_type && !file_type->empty()) {
    resolved_type = *file_type;
  } else if (const auto detected = config::detect_file_type(original_path)) {
    resolved_type = std::string(*detected);
  }
  if (resolved_type.empty() || !needs_conversion(resolved_type) ||
      NATIVE_READABLE_CONVERTIBLE_TYPES().contains(resolved_type))
    return failed("not_convertible");

  const std::optional<SourceFingerprint> source_before = SourceFingerprint::capture(original_path);
  if (!source_before) return failed("source_unreadable");
  if (options.expected_source && *options.expected_source != *source_before)
    return outcome_of(ConversionState::CONFLICT, std::nullopt, std::nullopt, {"source_changed_since_plan"});

  std::optional<Entry> found;
  try {
    found = entry_for(original_path);
  } catch (const rt::OSError&) {
    logger().warning("Cannot judge the store that owns {}{}", original_path, exception_text());
  }
  if (!found) return failed("store_unavailable");
  const Entry entry = std::move(*found);

  try {
    // The levels are made relative to open directories, which no path length
    // stops; every later member is reached by its full path, so an entry whose
    // members cannot all be named is refused here, before anything is created.
    if (entry.dir().size() + ENTRY_MEMBER_ROOM >= PATH_MAX)
      throw rt::OSError(ENAMETOOLONG, std::strerror(ENAMETOOLONG), entry.dir());
    entry.ensure_dir();
  } catch (const rt::OSError& e) {
    logger().warning("Cannot create the entry directory of {}: {}", original_path, e.what());
    return failed(e.error_number() == ENAMETOOLONG ? "path_too_long" : "staging_unavailable");
  }

  const CacheMeta cache_meta = CacheMeta::expected(fidelity);
  if (!options.rebuild) {
    // An entry that only needed its mark cleared or its fingerprint refreshed is
    // reused below instead of reparsed.
    revive_orphan(original_path, *source_before, &entry);
    refresh_source_fingerprint(original_path, *source_before, &entry);
    if (std::optional<std::string> cached = read_cache(original_path, cache_meta, &entry)) {
      const std::optional<CacheMeta> stored = read_cache_meta(original_path, &entry);
      return outcome_of(ConversionState::REUSED,
                        stored ? std::optional<ParseStatus>(stored->parse_status) : std::nullopt, std::move(cached),
                        {});
    }
  }

  const std::string base_commit = detail::commit_digest(entry);
  const bool image_bearing = file_parser::IMAGE_BEARING_TYPES().contains(resolved_type);

  std::optional<std::string> images_root;
  std::string generation;
  std::optional<std::string> staged_dir;
  std::optional<std::string> published_dir;
  if (image_bearing && fidelity == ConversionFidelity::IMAGE_PRESERVING) {
    images_root = entry.images();
    try {
      derived_store::make_real_directories(entry.store.derived(), *images_root);
    } catch (const rt::OSError&) {
      logger().warning("Failed to create image directory: {}{}", *images_root, exception_text());
      return failed("staging_unavailable");
    }
    const std::string token = rt::digest::token_hex(12);
    generation = std::string(detail::IMAGE_GENERATION_PREFIX) + token;
    const std::string staged = *images_root + "/" + std::string(detail::IMAGE_STAGING_PREFIX) + token;
    if (::mkdir(staged.c_str(), 0700) != 0) {
      try {
        rt::raise_errno(staged);
      } catch (const rt::OSError&) {
        logger().warning("Failed to create image generation staging dir: {}{}", staged, exception_text());
      }
      entry.prune();
      return failed("staging_unavailable");
    }
    staged_dir = staged;
    published_dir = *images_root + "/" + generation;
  }

  Staging owned(entry);
  owned.images_root = images_root;
  owned.staged_dir = staged_dir;

  std::optional<file_parser::ParseStaging> staging;
  if (staged_dir && !generation.empty())
    staging = file_parser::ParseStaging{*staged_dir, std::string(derived_store::IMAGES_NAME) + "/" + generation};
  const ParseOutcome outcome = file_parser::parse_file(original_path, resolved_type, fidelity, staging);

  if (outcome.status == ParseStatus::FAILED) {
    logger().warning("Parse failed for {} ({})", original_path, joined(outcome.issues));
    return outcome_of(ConversionState::FAILED, outcome.status, std::nullopt, outcome.issues);
  }
  const std::string content = published_text(outcome.markdown);

  // The content of a file cannot change without its stat changing, so a parse and a
  // digest taken between two equal fingerprints both describe `source_before`.
  const std::string parsed_sha256 = source_sha256(original_path).value_or("");
  const std::optional<SourceFingerprint> source_after = SourceFingerprint::capture(original_path);
  if (!source_after || *source_after != *source_before) {
    logger().warning("Source changed during conversion: {}", original_path);
    return outcome_of(ConversionState::CONFLICT, outcome.status, std::nullopt, {"publication_conflict"});
  }

  if (staged_dir) {
    bool any = false;
    try {
      any = has_children(*staged_dir);
    } catch (const rt::OSError&) {
      logger().warning("Image staging of {} vanished during conversion{}", original_path, exception_text());
      return outcome_of(ConversionState::FAILED, outcome.status, std::nullopt, {"staging_unavailable"});
    }
    if (!any) {
      // A document without images publishes no image generation.
      remove_artifact_tree(*staged_dir);
      staged_dir.reset();
      owned.staged_dir.reset();
      published_dir.reset();
      generation.clear();
    }
  }

  const std::optional<CacheMeta> current = read_cache_meta(original_path, &entry);
  if (outcome.status == ParseStatus::PARTIAL && current && current->parse_status == ParseStatus::COMPLETE &&
      current->fidelity == fidelity && current->parser_contract_version == file_parser::PARSER_CONTRACT_VERSION &&
      source_before->matches_meta(*current)) {
    // A worse parse never replaces a complete generation of the same contract.
    if (std::optional<std::string> cached = read_cache(original_path, cache_meta, &entry)) {
      std::vector<std::string> issues = outcome.issues;
      issues.emplace_back("partial_not_published");
      std::sort(issues.begin(), issues.end());
      issues.erase(std::unique(issues.begin(), issues.end()), issues.end());
      return outcome_of(ConversionState::REUSED, ParseStatus::COMPLETE, std::move(cached), std::move(issues));
    }
  }

  CacheMeta effective_meta = cache_meta;
  effective_meta.image_generation = generation;
  effective_meta.parse_status = outcome.status;
  effective_meta.source_sha256 = parsed_sha256;

  PublishPins pins;
  pins.expected_source = *source_before;
  pins.expected_commit = base_commit;
  pins.staged_image_dir = staged_dir;
  pins.published_image_dir = published_dir;
  if (write_cache(original_path, content, entry, effective_meta, pins)) {
    owned.staged_dir.reset();  // now the published generation
    if (image_bearing && real_directory(entry.images())) cleanup_image_generations(entry);
    return outcome_of(ConversionState::PUBLISHED, outcome.status, content, outcome.issues);
  }
  if (lost_a_race(original_path, entry, *source_before, base_commit))
    return outcome_of(ConversionState::CONFLICT, outcome.status, std::nullopt, {"publication_conflict"});
  return outcome_of(ConversionState::FAILED, outcome.status, std::nullopt, {"publication_failed"});
}

}  // namespace kavri::conversion_cache
