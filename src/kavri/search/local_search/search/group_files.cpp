// The first phase of a match group: its file as a trusted, sanitized line universe
// (a converted document through its fresh derived text), once per search, with
// every refused file counted under its reason.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/log.h"
#include "kavri/rt/workers.h"
#include "kavri/scan/text_lines.h"

namespace kavri::local_search::search::detail {
namespace {

namespace fs = std::filesystem;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search");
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

// A file's lines as read_source_lines cuts them from its bytes.
Lines decode_lines(const std::string& bytes) { return text_lines::split_lf_lines(text_lines::decode_source_text(bytes)); }

// A file's lines with their data URIs replaced: the same lines as
// sanitize_data_uri_lines returns, taken over instead of copied when no line holds
// a data URI.
Lines sanitized_lines(Lines lines) {
  if (!data_uri_sanitize::lines_may_hold_data_uri(lines)) return lines;
  return data_uri_sanitize::sanitize_data_uri_lines(lines).lines;
}

// The whole content of a regular file as read_source_lines reads it, or none.
std::optional<std::string> read_regular_bytes(const std::string& path) {
  rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return rt::fsio::read_fd(fd.get(), path);
  } catch (const rt::OSError&) {
    return std::nullopt;
  }
}

}  // namespace

// What a worker prepared for one match path: its file's lines as read, the same
// lines sanitized when sanitizing changed them, and the semantic file of the
// sanitized lines. The load checks the hits against the read lines and keeps the
// sanitized ones, so it neither decodes nor sanitizes the file again.
struct PreparedGroupFile {
  std::string read_path;
  Lines read_lines;
  std::optional<Lines> sanitized;  // none: the read lines hold no data URI
  semantic_window::SemanticFile semantic_file;
};

class GroupFilePrefetch {
 public:
  GroupFilePrefetch(const BuildContext& ctx, std::vector<std::string> match_paths)
      : shared_(std::make_shared<Shared>()) {
    shared_->query_root = ctx.query_root;
    shared_->max_file_size = ctx.max_file_size;
    for (std::string& path : match_paths) {
      if (!shared_->index.emplace(path, shared_->slots.size()).second) continue;
      Slot slot;
      slot.match_path = std::move(path);
      shared_->slots.push_back(std::move(slot));
    }
  }
  ~GroupFilePrefetch() {
    std::lock_guard lock(shared_->mutex);
    shared_->cancelled = true;
    shared_->changed.notify_all();
    std::size_t prepared = 0;
    std::size_t unused = 0;
    for (const Slot& slot : shared_->slots) {
      if (slot.state == Slot::State::done || (slot.state == Slot::State::taken && slot.was_prepared)) ++prepared;
      if (slot.state == Slot::State::done) ++unused;
    }
    logger().debug("group file prefetch: {} of {} files prepared ahead, {} of them never loaded", prepared,
                   shared_->slots.size(), unused);
  }
  GroupFilePrefetch(const GroupFilePrefetch&) = delete;
  GroupFilePrefetch& operator=(const GroupFilePrefetch&) = delete;

  void start(std::size_t workers) {
    workers = std::min(workers, shared_->slots.size());
    for (std::size_t i = 0; i < workers; ++i) {
      rt::workers::submit_with_context([shared = shared_] { work(*shared); }, "kavri-prefetch");
    }
  }

  // The prepared file of a match path: waits for a worker that is on it; none when
  // no worker took it (or it could not be prepared), and nobody ever will.
  std::optional<PreparedGroupFile> take(const std::string& match_path) {
    Shared& shared = *shared_;
    std::unique_lock lock(shared.mutex);
    const auto at = shared.index.find(match_path);
    if (at == shared.index.end()) return std::nullopt;
    Slot& slot = shared.slots[at->second];
    const std::size_t old_frontier = shared.frontier;
    shared.next = std::max(shared.next, at->second + 1);
    shared.frontier = std::max(shared.frontier, at->second + 1);
    // Each slot the window moved on lets one more waiting worker start: wake that
    // many, not every worker on every load.
    const std::size_t opened = std::min(shared.frontier - old_frontier, GROUP_FILE_PREFETCH_WORKERS);
    for (std::size_t i = 0; i < opened; ++i) shared.changed.notify_one();
    if (slot.state == Slot::State::idle || slot.state == Slot::State::taken) {
      slot.state = Slot::State::taken;
      return std::nullopt;
    }
    rt::interrupt::wait_until(shared.changed, lock, std::nullopt, [&] { return slot.state == Slot::State::done; });
    slot.state = Slot::State::taken;
    slot.was_prepared = true;
    return std::exchange(slot.prepared, std::nullopt);
  }

 private:
  struct Slot {
    enum class State { idle, running, done, taken };
    std::string match_path;
    State state = State::idle;
    bool was_prepared = false;
    std::optional<PreparedGroupFile> prepared;
  };
  struct Shared {
    std::filesystem::path query_root;
    std::int64_t max_file_size = 0;
    std::mutex mutex;
    std::condition_variable_any changed;
    std::vector<Slot> slots;
    std::unordered_map<std::string, std::size_t> index;
    std::size_t next = 0;      // the first slot no worker has looked at
    std::size_t frontier = 0;  // one past the slot of the latest load
    bool cancelled = false;
  };

  static void work(Shared& shared) {
    for (;;) {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] {
        return shared.cancelled || shared.next >= shared.slots.size() ||
               shared.next < shared.frontier + GROUP_FILE_PREFETCH_LOOKAHEAD;
      });
      if (shared.cancelled || shared.next >= shared.slots.size()) return;
      Slot& slot = shared.slots[shared.next++];
      if (slot.state != Slot::State::idle) continue;
      slot.state = Slot::State::running;
      const std::string match_path = slot.match_path;
      lock.unlock();
      std::optional<PreparedGroupFile> prepared;
      try {
        prepared = prepare(shared, match_path);
      } catch (...) {
        // The load reads and parses the file itself, and meets the failure there.
        prepared.reset();
      }
      lock.lock();
      slot.prepared = std::move(prepared);
      slot.state = Slot::State::done;
      shared.changed.notify_all();
    }
  }

  // The plain files only: converted documents, sidecars and refused sizes are
  // left to the load.
  static std::optional<PreparedGroupFile> prepare(const Shared& shared, const std::string& match_path) {
    const std::optional<fs::path> resolved = paths::resolve_match_file(match_path, shared.query_root);
    if (!resolved) return std::nullopt;
    std::string file_abs = resolved->string();
    if (conversion_cache::is_vision_sidecar(file_abs) || conversion_cache::is_derived_markdown(file_abs) ||
        binary_convertible(file_abs)) {
      return std::nullopt;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file_abs, ec);
    if (ec || size > static_cast<std::uintmax_t>(std::max<std::int64_t>(0, shared.max_file_size))) return std::nullopt;
    std::optional<std::string> bytes = read_regular_bytes(file_abs);
    if (!bytes) return std::nullopt;
    PreparedGroupFile prepared;
    prepared.read_lines = decode_lines(*bytes);
    bytes.reset();
    if (data_uri_sanitize::lines_may_hold_data_uri(prepared.read_lines)) {
      prepared.sanitized = data_uri_sanitize::sanitize_data_uri_lines(prepared.read_lines).lines;
    }
    prepared.semantic_file = semantic_window::prepare_semantic_file(
        prepared.sanitized ? *prepared.sanitized : prepared.read_lines, file_abs,
        semantic_window::default_span_cache_dir());
    prepared.read_path = std::move(file_abs);
    return prepared;
  }

  std::shared_ptr<Shared> shared_;
};

void start_group_file_prefetch(BuildContext& ctx, const std::vector<std::string>& match_paths) {
  std::vector<std::string> pending;
  for (const std::string& path : match_paths) {
    if (ctx.file_cache == nullptr || ctx.file_cache->count(path) == 0) pending.push_back(path);
  }
  if (pending.size() < 2) return;
  auto prefetch = std::make_shared<GroupFilePrefetch>(ctx, std::move(pending));
  const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
  prefetch->start(std::min(GROUP_FILE_PREFETCH_WORKERS, hardware));
  ctx.prefetch = std::move(prefetch);
}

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
  std::optional<PreparedGroupFile> prepared;
  if (ctx.prefetch) prepared = ctx.prefetch->take(match_path);
  if (prepared && prepared->read_path != read_path) prepared.reset();
  std::optional<Lines> read_lines =
      prepared ? std::optional<Lines>(std::move(prepared->read_lines)) : text_lines::read_source_lines(read_path);
  if (!read_lines) return refuse(DROP_UNREADABLE);
  if (read_path == file_abs && rg_hits_left_lines(file_matches, *read_lines, /*check_terms=*/true)) {
    return refuse(DROP_CHANGED_DURING_SEARCH);
  }
  Lines lines;
  if (!prepared) {
    lines = sanitized_lines(std::move(*read_lines));
  } else if (prepared->sanitized) {
    lines = std::move(*prepared->sanitized);
  } else {
    lines = std::move(*read_lines);
  }
  read_lines.reset();
  if (lines.empty()) return refuse(DROP_EMPTY_AFTER_SANITIZE);
  if (!ctx.query_is_file && fast_search::is_probably_minified_code(file_abs, lines)) {
    logger().debug("Skipping probably minified code: {}", match_path);
    return refuse(DROP_MINIFIED_ASSET);
  }
  auto entry = std::make_shared<FileCacheEntry>();
  entry->file_abs = *resolved;
  // The prepared semantic file was built from these very lines: the same bytes,
  // decoded and sanitized by the same functions.
  entry->semantic_file =
      prepared ? std::move(prepared->semantic_file)
               : semantic_window::prepare_semantic_file(lines, read_path, semantic_window::default_span_cache_dir());
  entry->lines = std::move(lines);
  if (ctx.file_cache != nullptr) (*ctx.file_cache)[match_path] = entry;
  return LoadedFile{std::move(entry), std::move(read_path)};
}

}  // namespace kavri::local_search::search::detail
