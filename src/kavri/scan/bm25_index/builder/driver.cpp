// The build and reconcile driver: one pass shared by `kavri index build` and the
// watcher's syncs, the build around it, and the read-only drift report.
//
// INTENT: the recorded universe fingerprint, from which the store's maintenance
// identity and so every owner lease derive, must never vouch for a universe the
// store does not reflect. A pass that finds the universe changed therefore clears
// it before its first row write, and only a whole-root pass that got through its
// comparison, its repairs and its blind spots records it again.
//
// INVARIANTS: the driver catches nothing (every failure reaches the caller after the
// effects of the steps that ran); it takes no lock and starts no thread; no row is
// written when the root was replaced during the comparison or when a changed path
// cannot be stored.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "kavri/rt/log.h"
#include "kavri/scan/bm25_index/builder.h"
#include "kavri/scan/bm25_index/decode.h"

namespace kavri::bm25_index::builder {

namespace fs = std::filesystem;
using row_state::Content;
using row_state::StoredRow;
using sqlite_backend::SqliteBm25Backend;
using types::IndexStats;
using types::IndexUnavailable;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.bm25_index.builder");
  return log;
}

double unix_seconds_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

constexpr std::size_t LARGEST_FILES = 5;

}  // namespace

namespace detail {

void note_largest(std::vector<std::pair<std::string, std::int64_t>>& largest, std::string path, std::int64_t size) {
  largest.emplace_back(std::move(path), size);
  std::stable_sort(largest.begin(), largest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (largest.size() > LARGEST_FILES) largest.resize(LARGEST_FILES);
}

}  // namespace detail

Drift sync_changes(SqliteBm25Backend& backend, const fs::path& root, const SyncOptions& options) {
  std::optional<universe::Universe> own;
  universe::Universe& u = options.universe ? *options.universe : own.emplace(root);
  const fs::path resolved = u.root();
  const auto before = universe::root_identity(resolved);

  const universe::Controls controls = u.controls();
  const std::string fingerprint = u.fingerprint(controls);
  const bool universe_changed = backend.universe_fingerprint() != fingerprint;

  universe::Scope scope = universe::WHOLE;
  if (options.event_paths && !universe_changed) {
    std::optional<universe::Scope> classified = classify_event_scopes(backend, u, *options.event_paths);
    scope = classified ? std::move(*classified) : universe::WHOLE;
  }
  // The first write of the pass: from here until the pass records it again, no
  // lease can vouch for this store.
  if (scope.whole && universe_changed) backend.set_universe_fingerprint(std::nullopt);

  Drift found = detail::drift(backend, u, scope, options.force_all && scope.whole,
                              scope.whole ? options.force_paths : std::nullopt);

  if (universe::root_identity(resolved) != before)
    throw IndexUnavailable("indexed root changed during reconciliation");
  for (const std::string& rel : found.changed) require_storable(rel);

  if (found.total() != 0) {
    logger().info("bm25: syncing {} changed and {} removed file(s) under {}", found.changed.size(),
                  found.removed.size(), resolved.string());
    refresh_files(backend, resolved, found.changed, found.removed,
                  {.hot_paths = options.hot_paths.value_or(std::set<std::string>{}),
                   .on_refreshed = options.on_refreshed,
                   .progress = options.progress});
  }

  std::optional<std::vector<std::string>> walked;
  if (!scope.whole) {
    walked.emplace();
    for (const universe::Anchor& anchor : scope.anchors) {
      if (anchor.direct_children_only) continue;
      if (std::optional<std::string> rel = universe::lexical_relative(resolved, anchor.path)) walked->push_back(*rel);
    }
  }
  backend.replace_unreadable(walked, std::vector<std::string>(found.unreadable.begin(), found.unreadable.end()));

  if (scope.whole) {
    // A control that existed when the pass began keeps the state it had then: one
    // changed during the pass leaves a fingerprint the next pass finds different.
    universe::Controls vouched = controls;
    for (auto& [path, state] : u.controls()) vouched.emplace(path, state);
    backend.set_universe_fingerprint(u.fingerprint(vouched));
    u.vouched = std::move(vouched);
  }
  return found;
}

IndexStats build_index(SqliteBm25Backend& backend, const fs::path& root, const BuildOptions& options) {
  std::optional<universe::Universe> own;
  universe::Universe& u = options.universe ? *options.universe : own.emplace(root);
  const fs::path resolved = u.root();
  (void)universe::root_identity(resolved);

  IndexStats stats;
  stats.root = resolved.string();
  stats.backend = std::string(SqliteBm25Backend::name);
  stats.built_at = unix_seconds_now();

  const std::map<std::string, StoredRow> known = backend.rows();
  const std::set<std::string> preserved = options.preserve_always_nominate.value_or(std::set<std::string>{});
  std::vector<std::pair<std::string, std::int64_t>> largest;

  std::set<std::string> force_paths;
  for (const auto& [rel, row] : known)
    if (row.state.always_nominate() && row.size <= static_cast<std::int64_t>(decode::MAX_TOKENIZED_BYTES) &&
        !preserved.contains(rel))
      force_paths.insert(rel);

  const RefreshCb record_refresh = [&](const RefreshedFile& item) {
    if (known.contains(item.path))
      ++stats.updated;
    else
      ++stats.added;
    stats.reindexed_bytes += item.size;
    if (item.read.content() == Content::BINARY) ++stats.skipped_binary;
    detail::note_largest(largest, item.path, item.size);
    if (options.on_refreshed) options.on_refreshed(item);
  };

  backend.build(
      [&](bool full) {
        const Drift found = sync_changes(backend, resolved,
                                         {.hot_paths = preserved,
                                          .force_all = full,
                                          .force_paths = force_paths,
                                          .on_refreshed = record_refresh,
                                          .universe = &u,
                                          .progress = options.progress});
        if (options.rebuild) {
          const std::map<std::string, StoredRow> now = backend.rows();
          stats.removed = static_cast<std::int64_t>(
              std::count_if(known.begin(), known.end(), [&](const auto& kv) { return !now.contains(kv.first); }));
        } else {
          stats.removed = static_cast<std::int64_t>(found.removed.size());
        }
      },
      /*reset=*/options.rebuild);

  const IndexStats stored = backend.stats();
  stats.files = stored.files;
  stats.bytes_indexed = stored.bytes_indexed;
  stats.read_errors = stored.read_errors;
  stats.store_bytes = stored.store_bytes;
  stats.largest_files = std::move(largest);

  logger().info("bm25 index built: {} files (+{} ~{} -{}), {:.1f} MB store", stats.files, stats.added,
                stats.updated, stats.removed, static_cast<double>(stats.store_bytes) / 1048576.0);
  if (stats.read_errors != 0)
    logger().warning("bm25: {} file(s) could not be read; retrieval is incomplete until the next build succeeds on them",
                     stats.read_errors);
  return stats;
}

Drift drifted_paths(SqliteBm25Backend& backend, const fs::path& root, bool force_all,
                    const std::optional<std::set<std::string>>& force_paths) {
  universe::Universe u(root);
  return detail::drift(backend, u, universe::WHOLE, force_all, force_paths);
}

}  // namespace kavri::bm25_index::builder
