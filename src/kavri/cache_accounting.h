// Cache accounting: the run-scoped hit, miss and error counters per cache
// component, and the reasons that make a run's cache proof incomplete.
//
// One instance belongs to one measured run and is reached through the run's
// Clients bundle; forks of the bundle share it, so a deadline worker that
// outlives its caller still writes into the run's own ledger. Cache layers call
// `record` for what they looked up; the timed stage runtime and the planner call
// `mark_incomplete` when they abandon work that may still write a persistent
// cache after the run's snapshot. The object is thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace kavri::cache_accounting {

// The components the accounting counts, in name order.
inline constexpr std::string_view CACHE_COMPONENTS[] = {
    "embedding_memory",  "embedding_persistent", "llm_final_sort", "llm_memory",
    "llm_qmd_expansion", "llm_query_expansion",  "rerank_memory",  "rerank_persistent",
};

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
