// Cache accounting: the run-scoped hit, miss and error counters per cache
// component, and the reasons that make a run's cache proof incomplete.
//
// One instance belongs to one measured run and is reached through the run's
// Clients bundle; forks of the bundle share it, so a deadline worker that
// outlives its caller still writes into the run's own ledger. Cache layers call
// `record` for what they looked up; the timed stage runtime and the planner call
// `mark_incomplete` when they abandon work that may still write a persistent
// cache after the run's snapshot. The object is thread-safe.
//
// `manifest` turns the counters into the run's cache proof for benchmark and
// quality artifacts: the lane the persistent caches observed (warm, cold, mixed or
// empty), whether the accounting is complete, whether the observed lane is the one
// requested and whether the run may feed a performance gate. The in-process memos
// are listed but never decide a lane. Readers of stored manifests recompute the
// verdict from the "components" entries with CACHE_COMPONENT_VERSIONS and
// PERSISTENT_CACHE_COMPONENTS.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::cache_accounting {

// The schema tag of every manifest.
inline constexpr std::string_view CACHE_ACCOUNTING_SCHEMA = "kavri.cache_accounting/1";

// The components the accounting counts, in name order.
inline constexpr std::string_view CACHE_COMPONENTS[] = {
    "embedding_memory",  "embedding_persistent", "llm_final_sort", "llm_memory",
    "llm_qmd_expansion", "llm_query_expansion",  "rerank_memory",  "rerank_persistent",
};

// Component -> the storage generation of its cache, in table order: the memos'
// fixed tags and, for the persistent caches, the version their owners publish.
using ComponentVersions = std::vector<std::pair<std::string, std::string>>;
const ComponentVersions& cache_component_versions();
inline const ComponentVersions& CACHE_COMPONENT_VERSIONS = cache_component_versions();

// The components served by a persistent cache; the others are in-process memos.
inline constexpr std::string_view PERSISTENT_CACHE_COMPONENTS[] = {
    "embedding_persistent", "rerank_persistent", "llm_query_expansion", "llm_qmd_expansion", "llm_final_sort",
};
bool is_persistent_component(std::string_view component);

// Component -> whether it counts, overriding the run's persistent-cache switch.
using ComponentEnabled = std::map<std::string, bool, std::less<>>;

struct Counter {
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::int64_t errors = 0;
  bool operator==(const Counter&) const = default;
};

struct RecordCounts {
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::int64_t errors = 0;
};

class CacheAccounting {
 public:
  CacheAccounting();
  CacheAccounting(const CacheAccounting&) = delete;
  CacheAccounting& operator=(const CacheAccounting&) = delete;

  // Adds non-negative deltas to the component's counters.
  void record(std::string_view component, const RecordCounts& counts);
  void record(std::string_view component, std::int64_t hits, std::int64_t misses = 0, std::int64_t errors = 0) {
    record(component, RecordCounts{hits, misses, errors});
  }
  // Permanently marks the run incomplete with the trimmed reason and counts one
  // error for the component.
  void mark_incomplete(std::string_view reason, std::string_view component);

  // The run's cache proof: the twelve keys "schema", "enabled", "requested_lane",
  // "observed_lane", "lane_verified", "accounting_complete", "hits", "misses",
  // "errors", "incomplete_reasons", "components", "performance_gate_eligible".
  // A lane other than exactly "warm" or "cold" is "uncontrolled". Changes nothing.
  nlohmann::ordered_json manifest(std::string_view requested_lane, bool persistent_cache_enabled,
                                  const std::optional<ComponentEnabled>& component_enabled = std::nullopt) const;

  Counter counter(std::string_view component) const;
  std::set<std::string> incomplete_reasons() const;
  // No component errors and no incomplete reasons.
  bool accounting_complete() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Counter, std::less<>> counters_;
  std::set<std::string> incomplete_reasons_;
};

}  // namespace kavri::cache_accounting
