// Derived text in a search: which entry members of the derived stores a search
// reads, and what it could not read.
//
// The auxiliary lane of the ripgrep scan (fast_search_aux) matches the text.md and
// vision.md members of derived entries. derived_join decides which members belong
// to the request: a member takes part only when its entry is valid, its store is
// available, and its owner is a source of the request's own universe (listed with
// the main lane's rules) whose deepest store is that entry's store. The user's
// filters apply to sources only; the lane hands the joined members to ripgrep as
// explicit targets, so no user rule is ever tested against a derived path.
//
// The local search pipeline driver opens aux_sidecar_universe_scope around one
// root's search: the owner-join memo (the probe, the saturation retry and the
// primary replay ask for the same join) and that search's DerivedCoverage, whose
// summary goes into the search's trace data. Multi-root orchestration collects the
// per-root coverages with capture_derived_coverage and reports
// merge_derived_coverage of them. Coverage is a diagnostic of its own: it never
// makes a page incomplete or changes an exit code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/config/sections.h"
#include "kavri/store/derived_store/derived_store.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/context.h"

namespace kavri::rg_sidecar {

using derived_store::Store;
using rg_scope::PathFilter;
using rg_status::RipgrepSearchStatus;

// Example paths a summary carries at most.
inline constexpr std::size_t DERIVED_COVERAGE_EXAMPLES = 5;
// One command line carries at most this many paths, costing at most this many
// bytes together (each path's bytes plus one); the command head does not count.
inline constexpr std::size_t ARGV_TARGETS_MAX = 512;
inline constexpr std::size_t ARGV_BYTES_MAX = 98304;

// ---- coverage ----------------------------------------------------------------------

// The derived coverage summary. Present only when there is something to say. With
// the universe unknown, the three counts that depend on it are none (JSON null),
// never 0.
struct DerivedCoverageSummary {
  std::optional<std::int64_t> unprepared;
  std::int64_t stale_matched = 0;
  std::int64_t stale_needs_augmentation = 0;
  std::optional<std::int64_t> known_failed;
  std::optional<std::int64_t> legacy_unmigrated;
  std::int64_t untrusted_stores = 0;
  std::vector<std::string> examples;

  // The seven keys in their order: "unprepared", "stale_matched",
  // "stale_needs_augmentation", "known_failed", "legacy_unmigrated",
  // "untrusted_stores", "examples".
  nlohmann::ordered_json payload() const;
  bool operator==(const DerivedCoverageSummary&) const = default;
};

// Which binary documents one search could not read through derived text. Shared by
// reference among the search's threads; every set only grows and the unknown flag
// only goes from false to true. A path added twice (two threads, two overlapping
// roots) counts once.
class DerivedCoverage {
 public:
  explicit DerivedCoverage(bool augmentation_enabled = true) : augmentation_enabled(augmentation_enabled) {}
  DerivedCoverage(const DerivedCoverage&) = delete;
  DerivedCoverage& operator=(const DerivedCoverage&) = delete;

  // The search's image augmentation is on: a stale image description can then be
  // refreshed by preparation. Read by the lane's stale-hit reporting.
  const bool augmentation_enabled;

  // The source universe was not listable: there is no unprepared count.
  void mark_unknown();

  // Document sources in the universe without a valid entry.
  void add_unprepared(const std::vector<std::string>& paths) { add(unprepared_, paths); }
  // Owners whose derived text matched but was withheld as stale.
  void add_stale(const std::vector<std::string>& paths) { add(stale_, paths); }
  // Owners of stale vision sidecars that only re-augmentation can refresh.
  void add_needs_augmentation(const std::vector<std::string>& paths) { add(needs_augmentation_, paths); }
  // Sources whose only derived text is still in a legacy ".kavri.d/" container.
  void add_legacy(const std::vector<std::string>& paths) { add(legacy_, paths); }
  // Roots of stores met but not served (foreign or untrusted).
  void add_untrusted_stores(const std::vector<std::string>& roots) { add(untrusted_, roots); }

  // Unions `other` into this one; the two locks are never held together, so two
  // threads absorbing in opposite directions cannot deadlock.
  void absorb(const DerivedCoverage& other);

  // None when nothing was recorded. Reads the preparation failure ledgers outside
  // the lock; never fails on a ledger.
  std::optional<DerivedCoverageSummary> summary() const;

 private:
  struct Snapshot {
    std::set<std::string> unprepared, stale, needs_augmentation, legacy, untrusted;
    bool unknown = false;
  };
  Snapshot snapshot() const;
  void add(std::set<std::string>& set, const std::vector<std::string>& paths);

  mutable std::mutex lock_;
  std::set<std::string> unprepared_;
  std::set<std::string> stale_;
  std::set<std::string> needs_augmentation_;
  std::set<std::string> legacy_;
  std::set<std::string> untrusted_;
  bool unknown_ = false;
};

// The coverages of every search scope opened inside a capture scope, in the order
// their scopes opened. Appends from several threads are safe.
class DerivedCoverageSink {
 public:
  void append(std::shared_ptr<DerivedCoverage> coverage);
  std::vector<std::shared_ptr<DerivedCoverage>> coverages() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<DerivedCoverage>> coverages_;
};

// One summary over several searches (a set union; never summed per root); none for
// an empty sequence or when nothing was recorded.
std::optional<DerivedCoverageSummary> merge_derived_coverage(
    const std::vector<std::shared_ptr<DerivedCoverage>>& coverages);

// The summary of the coverage bound to the running search; none outside a search
// scope.
std::optional<DerivedCoverageSummary> derived_coverage_summary();

// Binds a fresh sink for its extent (restored when it ends, also by exception).
// Workers started inside with a copy of the context append to the same sink, which
// stays usable after the scope ends.
class [[nodiscard]] DerivedCoverageCapture {
 public:
  DerivedCoverageCapture();
  DerivedCoverageCapture(const DerivedCoverageCapture&) = delete;
  DerivedCoverageCapture& operator=(const DerivedCoverageCapture&) = delete;

  const std::shared_ptr<DerivedCoverageSink>& sink() const noexcept { return sink_; }

 private:
  std::shared_ptr<DerivedCoverageSink> sink_;
  rt::context::Scope binding_;
};

inline DerivedCoverageCapture capture_derived_coverage() { return {}; }

// ---- owner-join ------------------------------------------------------------------------

// The valid (entry member, owner source) pairs of one request's scope, with the
// sources the search cannot read through derived text. Never changed once a memo
// holds it.
struct DerivedJoin {
  // Entry member path (text.md or vision.md, as the entry listing prints it) to
  // its owner, the source path, in the order of the source listing (the lane scans
  // the members in this order); each member once.
  std::vector<std::pair<std::string, std::string>> members;
  // Document sources without a valid entry, in listing order.
  std::vector<std::string> unprepared;
  // Sources whose derived text is only in a legacy container, in listing order; a
  // legacy document is also unprepared.
  std::vector<std::string> legacy;
  // Roots of stores met but not served, ascending, each once.
  std::vector<std::string> untrusted;

  bool operator==(const DerivedJoin&) const = default;
};

struct DerivedJoinOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  // Lower case, without the dot (as detail::extension gives them).
  std::set<std::string> doc_extensions;
  bool include_vision = false;
  double timeout_sec = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);
  // The request's completeness record, handed to the source listing.
  RipgrepSearchStatus* status = nullptr;
};

// The join for `targets` and the selector of `options`, memoized inside the running
// search scope (timeout and status are no part of the key); computed afresh and
// recorded nowhere outside one. A computed join is recorded into the search's
// coverage exactly once. Any failure (RipgrepListingUnavailable for a listing that
// did not finish, RuntimeError when rg is missing, ...) first marks the coverage
// unknown, then propagates; nothing is memoized then.
std::shared_ptr<const DerivedJoin> derived_join(const std::vector<std::string>& targets,
                                                const DerivedJoinOptions& options);

// Binds one owner-join memo and one fresh coverage (appended to the capture sink
// bound when it opens) for the search running inside it; restores both when it
// ends, also by exception. Inside an enclosing search scope it does nothing: the
// inner search shares the outer memo and coverage, and its flag is ignored.
class [[nodiscard]] AuxSidecarUniverseScope {
 public:
  explicit AuxSidecarUniverseScope(bool augmentation_enabled = true);
  AuxSidecarUniverseScope(const AuxSidecarUniverseScope&) = delete;
  AuxSidecarUniverseScope& operator=(const AuxSidecarUniverseScope&) = delete;

 private:
  // Destroyed in reverse: the coverage binding is restored before the memo's.
  std::optional<rt::context::Scope> memo_;
  std::optional<rt::context::Scope> coverage_;
};

inline AuxSidecarUniverseScope aux_sidecar_universe_scope(bool augmentation_enabled = true) {
  return AuxSidecarUniverseScope(augmentation_enabled);
}

namespace detail {

// The memo key: targets in their order, file type, path filters, include patterns
// (absent lists as empty ones), document extensions, vision flag.
struct JoinKey {
  std::vector<std::string> targets;
  std::optional<std::string> file_type;
  std::vector<std::pair<std::string, std::string>> path_filters;
  std::vector<std::string> include_patterns;
  std::set<std::string> doc_extensions;
  bool include_vision = false;
  auto operator<=>(const JoinKey&) const = default;
};

// Lookups and stores are atomic; no lock is held while a join is computed, so two
// threads that miss on one key both compute and the later store wins.
struct JoinMemo {
  std::mutex mu;
  std::map<JoinKey, std::shared_ptr<const DerivedJoin>> entries;
};

// The context-local bindings of this module. DERIVED_COVERAGE is what the nominated
// scan marks unknown when its snapshot could not count the derived coverage.
extern const rt::context::ContextVar<std::shared_ptr<JoinMemo>> AUX_SIDECAR_UNIVERSE;
extern const rt::context::ContextVar<std::shared_ptr<DerivedCoverage>> DERIVED_COVERAGE;
extern const rt::context::ContextVar<std::shared_ptr<DerivedCoverageSink>> DERIVED_COVERAGE_SINK;

// One computation of the join, without memo or coverage.
DerivedJoin compute_join(const std::vector<std::string>& targets, const DerivedJoinOptions& options);

// The sources (absolute paths) that the failure ledger of their deepest store names.
std::set<std::string> known_failed_sources(const std::set<std::string>& sources);

// The lower-cased text after the last "." of the final component; "" without one.
std::string extension(std::string_view path);

// `paths` in order, cut into batches of at most ARGV_TARGETS_MAX paths and
// ARGV_BYTES_MAX bytes; a path too long on its own is a batch by itself.
std::vector<std::vector<std::string>> argv_batches(const std::vector<std::string>& paths);

// `path` lies strictly below `root`, lexically.
bool contains(std::string_view root, std::string_view path);

// The store's derived directories that mirror the parts of `targets` inside the
// store, distinct and sorted.
std::vector<std::string> mirror_subtrees(const Store& store, const std::vector<std::string>& targets);

// The non-orphaned text.md and vision.md files under the targets' mirror subtrees
// of `stores`, listed by ripgrep blind to every rule; subtrees that are missing or
// reached through a symbolic link are skipped. Raises RipgrepListingUnavailable for
// a listing that did not finish or failed, RuntimeError when rg is not installed.
std::set<std::string> list_entry_members(const std::vector<Store>& stores, const std::vector<std::string>& targets,
                                         double timeout_sec);

}  // namespace detail

}  // namespace kavri::rg_sidecar
