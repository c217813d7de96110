/*
 * Counts hits, misses and errors for a fixed list of component names. The constructor makes a
 * zeroed counter for each name; record adds to it and counter returns a copy, both under the lock.
 * A name outside the list throws ValueError instead of creating a counter.
 */
#include "kavri/cache_db/cache_db.h"

#include "kavri/rt/errors.h"

namespace kavri::cache_db {

const std::vector<std::string>& CacheAccounting::components() {
    // Built on the first call and shared by all instances, so the returned reference stays valid
    // after an instance is gone.
    static const std::vector<std::string> names = {
        "embedding_memory", "embedding_persistent", "rerank_memory",     "rerank_persistent",
        "llm_memory",       "llm_query_expansion",  "llm_qmd_expansion", "llm_final_sort",
    };
    return names;
}

CacheAccounting::CacheAccounting() {
    for (const auto& name : components()) counters_.emplace(name, Counter{});
}

void CacheAccounting::record(std::string_view component, std::int64_t hits, std::int64_t misses,
                             std::int64_t errors) {
    // The key set is fixed at construction, so the membership test needs no lock.
    auto it = counters_.find(component);
    if (it == counters_.end()) {
        throw rt::ValueError("unknown cache accounting component: " + std::string(component));
    }
    // Runs before the additions, so one negative delta rejects the whole call.
    if (hits < 0 || misses < 0 || errors < 0) throw rt::ValueError("cache accounting deltas must be non-negative");
    std::lock_guard guard(lock_);
    it->second.hits += hits;
    it->second.misses += misses;
    it->second.errors += errors;
}

CacheAccounting::Counter CacheAccounting::counter(std::string_view component) const {
    auto it = counters_.find(component);
    if (it == counters_.end()) {
        throw rt::ValueError("unknown cache accounting component: " + std::string(component));
    }
    std::lock_guard guard(lock_);
    return it->second;
}

}  // namespace kavri::cache_db
