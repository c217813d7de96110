/*
 * Counts cache hits, misses and errors per component and turns them into a verdict on whether a
 * run was warm or cold. The constructor fixes the set of components; record and mark_incomplete
 * then update the counters under one mutex, and manifest reads them under the same mutex to build
 * its report. Errors and incomplete reasons only accumulate, so once a run is incomplete it stays
 * so for the life of the object.
 */
#include "kavri/store/cache_accounting.h"

#include <fmt/format.h>

#include "kavri/store/embed_cache.h"
#include "kavri/store/llm_cache.h"
#include "kavri/store/rerank_cache.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::cache_accounting {

namespace {

// Being noreturn, it lets callers use their iterator right after the end() check.
[[noreturn]] void unknown_component(std::string_view component) {
  throw rt::ValueError(fmt::format("unknown cache accounting component: {}", component));
}

}  // namespace

const ComponentVersions& cache_component_versions() {
  // A function-local static is built on the first call, so the namespace-scope reference in the
  // header can bind to it during startup whatever the initialization order.
  static const ComponentVersions versions = [] {
    // The three persistent LLM components share this tag, so a new LLM_CACHE_VERSION changes all
    // of them together.
    const std::string llm = "llm-persistent-" + std::string(llm_cache::LLM_CACHE_VERSION);
    return ComponentVersions{
        {"embedding_memory", "clients-embedding-memory-v2"},
        {"embedding_persistent", "embedding-persistent-" + std::string(embed_cache::EMBED_CACHE_VERSION)},
        {"rerank_memory", "clients-rerank-memory-v3"},
        {"rerank_persistent", "rerank-persistent-" + std::string(rerank_cache::RERANK_PERSISTENT_CACHE_VERSION)},
        {"llm_memory", "llm-request-memory-v1"},
        {"llm_query_expansion", llm},
        {"llm_qmd_expansion", llm},
        {"llm_final_sort", llm},
    };
  }();
  return versions;
}

bool is_persistent_component(std::string_view component) {
  for (auto name : PERSISTENT_CACHE_COMPONENTS)
    if (name == component) return true;
  return false;
}

CacheAccounting::CacheAccounting() {
  // Every component starts at zero, so one that is never used still appears in the manifest. Names
  // outside this list are rejected later.
  for (auto name : CACHE_COMPONENTS) counters_.emplace(std::string(name), Counter{});
}

void CacheAccounting::record(std::string_view component, const RecordCounts& counts) {
  auto it = counters_.find(component);  // the key set never changes, so no lock is needed to look
  if (it == counters_.end()) unknown_component(component);
  // All three deltas are checked before any is added, so a rejected call leaves the counters
  // untouched.
  if (counts.hits < 0 || counts.misses < 0 || counts.errors < 0)
    throw rt::ValueError("cache accounting deltas must be non-negative");
  std::lock_guard guard(lock_);
  it->second.hits += counts.hits;
  it->second.misses += counts.misses;
  it->second.errors += counts.errors;
}

void CacheAccounting::mark_incomplete(std::string_view reason, std::string_view component) {
  std::string trimmed = rt::text::strip(reason);
  if (trimmed.empty()) throw rt::ValueError("cache accounting incomplete reason must be non-empty");
  auto it = counters_.find(component);
  if (it == counters_.end()) unknown_component(component);
  std::lock_guard guard(lock_);
  // The set keeps a repeated reason once, but the error count rises each time: two calls with the
  // same reason give one reason and two errors.
  incomplete_reasons_.insert(std::move(trimmed));
  it->second.errors += 1;
}

nlohmann::ordered_json CacheAccounting::manifest(std::string_view requested_lane, bool persistent_cache_enabled,
                                                 const std::optional<ComponentEnabled>& component_enabled) const {
  using nlohmann::ordered_json;
  const std::string lane = requested_lane == "warm" || requested_lane == "cold" ? std::string(requested_lane)
                                                                                : std::string("uncontrolled");
  // An explicit override wins, even for a memo. Otherwise memos are always on and persistent
  // components follow the switch: with the switch off and an override turning on llm_final_sort,
  // embedding_persistent stays disabled.
  auto enabled = [&](const std::string& name) {
    if (component_enabled) {
      if (auto it = component_enabled->find(name); it != component_enabled->end()) return it->second;
    }
    return persistent_cache_enabled || !is_persistent_component(name);
  };
  const auto& versions = cache_component_versions();
  auto version_of = [&](const std::string& name) -> std::string {
    for (const auto& [component, version] : versions)
      if (component == name) return version;
    return "";
  };

  ordered_json components = ordered_json::object();
  std::int64_t hits = 0;
  std::int64_t misses = 0;
  std::int64_t errors = 0;
  ordered_json reasons = ordered_json::array();
  {
    // One hold: the totals always agree with the entries of this same snapshot.
    std::lock_guard guard(lock_);
    for (const auto& [name, c] : counters_) {  // ascending by name
      const bool on = enabled(name);
      components[name] = ordered_json{
          {"enabled", on}, {"version", version_of(name)}, {"hits", c.hits}, {"misses", c.misses}, {"errors", c.errors}};
      // Memos and disabled components are listed with their own counts but stay out of the totals
      // that decide the lane.
      if (on && is_persistent_component(name)) {
        hits += c.hits;
        misses += c.misses;
      }
      // Errors are summed for every component, even disabled ones and memos, so any single error
      // makes the accounting incomplete.
      errors += c.errors;
    }
    for (const auto& reason : incomplete_reasons_) reasons.push_back(reason);  // std::set: code-point order
  }

  // Five hits and no misses is warm, no hits and three misses is cold, five and three is mixed,
  // and none of either stays empty.
  std::string observed = "empty";
  if (hits > 0 && misses == 0) observed = "warm";
  else if (misses > 0 && hits == 0) observed = "cold";
  else if (hits > 0 && misses > 0) observed = "mixed";
  // Derived from the snapshot above; calling accounting_complete() here would lock again and could
  // see later records.
  const bool complete = errors == 0 && reasons.empty();
  // "uncontrolled" matches no observed value, so a run without a warm or cold request is never
  // verified.
  const bool verified = complete && lane == observed;
  const bool eligible = verified && (lane == "warm" || lane == "cold");

  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // output.
  ordered_json out = ordered_json::object();
  out["schema"] = std::string(CACHE_ACCOUNTING_SCHEMA);
  out["enabled"] = persistent_cache_enabled;
  out["requested_lane"] = lane;
  out["observed_lane"] = observed;
  out["lane_verified"] = verified;
  out["accounting_complete"] = complete;
  out["hits"] = hits;
  out["misses"] = misses;
  out["errors"] = errors;
  out["incomplete_reasons"] = std::move(reasons);
  out["components"] = std::move(components);
  out["performance_gate_eligible"] = eligible;
  return out;
}

Counter CacheAccounting::counter(std::string_view component) const {
  auto it = counters_.find(component);
  if (it == counters_.end()) unknown_component(component);
  std::lock_guard guard(lock_);
  // The copy is made under the lock, so its three counts belong to the same moment.
  return it->second;
}

std::set<std::string> CacheAccounting::incomplete_reasons() const {
  std::lock_guard guard(lock_);
  return incomplete_reasons_;
}

bool CacheAccounting::accounting_complete() const {
  std::lock_guard guard(lock_);
  if (!incomplete_reasons_.empty()) return false;
  // Looks at every component whether or not a manifest would call it enabled, matching the rule
  // manifest applies.
  for (const auto& [name, c] : counters_)
    if (c.errors > 0) return false;
  return true;
}

}  // namespace kavri::cache_accounting
