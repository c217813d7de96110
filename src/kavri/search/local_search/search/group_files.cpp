// The first phase of a match group: its file as a trusted, sanitized line universe
// (a converted document through its fresh derived text), once per search, with
// every refused file counted under its reason.
#include <system_error>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/rt/log.h"
#include "kavri/scan/text_lines.h"

namespace kavri::local_search::search::detail {
namespace {

namespace fs = std::filesystem;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.search");
  return log;
}

bool regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

bool binary_convertible(const std::string& path) {
  return conversion_cache::BINARY_CONVERTIBLE_EXTENSIONS().count(conversion_cache::detail::extension(path)) > 0;
}

void note_drop(const BuildContext& ctx, const std::string& match_path, std::string_view reason) {
  if (ctx.drop_sink != nullptr) ++(*ctx.drop_sink)[std::string(reason)];
  if (ctx.drop_detail_sink != nullptr) ctx.drop_detail_sink->emplace(match_path, std::string(reason));
}

void stale_notice(const BuildContext& ctx, const std::string& cache_file_path, const std::string& original_path) {
  if (ctx.stale_logged_set != nullptr) log_stale_cache_once(*ctx.stale_logged_set, cache_file_path, original_path);
}

// The read path of a converted document with fresh derived text, else none (after
// the stale notice when stale derived text is there).
std::optional<std::string> fresh_derived_text(const BuildContext& ctx, const std::string& file_abs) {
  const std::optional<std::string> derived = conversion_cache::cache_path(file_abs);
  if (derived && regular_file(*derived) && conversion_cache::is_cache_fresh(file_abs)) return derived;
  if (derived && regular_file(*derived)) stale_notice(ctx, *derived, file_abs);
  return std::nullopt;
}

std::optional<LoadedFile> load_cached(const BuildContext& ctx, const std::vector<RgMatch>& file_matches,
                                      const std::string& match_path, const FileCacheValue& entry) {
  if (!entry) return std::nullopt;
  const std::string file_abs = entry->file_abs.string();
  std::string read_path = file_abs;
  bool valid = true;
  if (conversion_cache::is_vision_sidecar(file_abs)) {
    const std::string owner = conversion_cache::vision_original_path(file_abs);
    valid = owner == file_abs || path_exists(owner);
  } else if (conversion_cache::is_derived_markdown(file_abs)) {
    const std::string owner = conversion_cache::original_path_from_cache(file_abs);
    valid = owner != file_abs && regular_file(owner) && conversion_cache::is_cache_fresh(owner);
    if (!valid && regular_file(owner)) stale_notice(ctx, file_abs, owner);
  } else if (binary_convertible(file_abs)) {
    const auto derived = fresh_derived_text(ctx, file_abs);
    valid = derived.has_value();
    if (derived) read_path = *derived;
  }
  // Hold the entry while its aliases are cleared: the argument may be the cache's own slot.
  const FileCacheValue held = entry;
  if (!valid) {
    note_drop(ctx, match_path, DROP_STALE_CONVERTED_CACHE);
    invalidate_file_cache_aliases(*ctx.file_cache, held);
    return std::nullopt;
  }
  if (read_path == file_abs && rg_hits_left_lines(file_matches, held->lines, /*check_terms=*/false)) {
    note_drop(ctx, match_path, DROP_CHANGED_DURING_SEARCH);
    invalidate_file_cache_aliases(*ctx.file_cache, held);
    return std::nullopt;
  }
  return LoadedFile{held, read_path};
}

}  // namespace

std::optional<LoadedFile> load_group_file(const BuildContext& ctx, const std::vector<RgMatch>& file_matches,
                                          const std::string& match_path) {
  if (ctx.file_cache != nullptr) {
    if (auto it = ctx.file_cache->find(match_path); it != ctx.file_cache->end()) {
      return load_cached(ctx, file_matches, match_path, it->second);
    }
  }
  const auto refuse = [&](std::string_view reason) -> std::optional<LoadedFile> {
    note_drop(ctx, match_path, reason);
    if (ctx.file_cache != nullptr) (*ctx.file_cache)[match_path] = nullptr;
    return std::nullopt;
  };
  const std::optional<fs::path> resolved = paths::resolve_match_file(match_path, ctx.query_root);
  if (!resolved) return refuse(DROP_UNRESOLVED_PATH);
  const std::string file_abs = resolved->string();
  std::string read_path = file_abs;
  if (conversion_cache::is_vision_sidecar(file_abs)) {
    const std::string owner = conversion_cache::vision_original_path(file_abs);
    if (owner != file_abs && !path_exists(owner)) return refuse(DROP_ORPHAN_VISION_SIDECAR);
  } else if (conversion_cache::is_derived_markdown(file_abs)) {
    const std::string owner = conversion_cache::original_path_from_cache(file_abs);
    const bool owner_regular = regular_file(owner);
    if (owner == file_abs || !owner_regular || !conversion_cache::is_cache_fresh(owner)) {
      if (owner_regular) stale_notice(ctx, file_abs, owner);
      return refuse(DROP_STALE_CONVERTED_CACHE);
    }
  } else if (binary_convertible(file_abs)) {
    const auto derived = fresh_derived_text(ctx, file_abs);
    if (!derived) return refuse(DROP_STALE_CONVERTED_CACHE);
    read_path = *derived;
  }
  {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(read_path, ec);
    if (ec) return refuse(DROP_UNREADABLE);
    if (size > static_cast<std::uintmax_t>(std::max<std::int64_t>(0, ctx.max_file_size))) {
      logger().debug("skipping {}: {} bytes exceeds max_file_size {}", read_path, size, ctx.max_file_size);
      return refuse(DROP_FILE_TOO_LARGE);
    }
  }
  std::optional<Lines> read_lines = text_lines::read_source_lines(read_path);
  if (!read_lines) return refuse(DROP_UNREADABLE);
  if (read_path == file_abs && rg_hits_left_lines(file_matches, *read_lines, /*check_terms=*/true)) {
    return refuse(DROP_CHANGED_DURING_SEARCH);
  }
  Lines lines = data_uri_sanitize::sanitize_data_uri_lines(*read_lines).lines;
  read_lines.reset();
  if (lines.empty()) return refuse(DROP_EMPTY_AFTER_SANITIZE);
  if (!ctx.query_is_file && fast_search::is_probably_minified_code(file_abs, lines)) {
    logger().debug("Skipping probably minified code: {}", match_path);
    return refuse(DROP_MINIFIED_ASSET);
  }
  auto entry = std::make_shared<FileCacheEntry>();
  entry->file_abs = *resolved;
  entry->semantic_file = semantic_window::prepare_semantic_file(lines, read_path);
  entry->lines = std::move(lines);
  if (ctx.file_cache != nullptr) (*ctx.file_cache)[match_path] = entry;
  return LoadedFile{std::move(entry), std::move(read_path)};
}

}  // namespace kavri::local_search::search::detail
