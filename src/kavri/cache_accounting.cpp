/*
 * Keeps one counter per known component and a set of reasons why the run's accounting is
 * incomplete. The constructor creates all the keys, and later calls only look them up, so an
 * iterator found before locking stays valid. The lock guards the counter values and the reasons;
 * unknown names throw before it is taken.
 */
#include "kavri/cache_accounting.h"

#include <fmt/format.h>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::cache_accounting {

namespace {

[[noreturn]] void unknown_component(std::string_view component) {
  throw rt::ValueError(fmt::format("unknown cache accounting component: {}", component));
}

}  // namespace

CacheAccounting::CacheAccounting() {
  for (auto name : CACHE_COMPONENTS) counters_.emplace(std::string(name), Counter{});
}

void CacheAccounting::record(std::string_view component, const RecordCounts& counts) {
  auto it = counters_.find(component);  // the key set never changes, so no lock is needed to look
  if (it == counters_.end()) unknown_component(component);
  // Tested before the first addition, so a rejected call leaves all three counters unchanged.
  if (counts.hits < 0 || counts.misses < 0 || counts.errors < 0)
    throw rt::ValueError("cache accounting deltas must be non-negative");
  std::lock_guard guard(lock_);
  it->second.hits += counts.hits;
  it->second.misses += counts.misses;
  it->second.errors += counts.errors;
}

// Both arguments are checked before anything changes. Repeating a reason adds nothing to the set
// but still counts another error.
void CacheAccounting::mark_incomplete(std::string_view reason, std::string_view component) {
  std::string trimmed = rt::text::strip(reason);
  if (trimmed.empty()) throw rt::ValueError("cache accounting incomplete reason must be non-empty");
  auto it = counters_.find(component);
  if (it == counters_.end()) unknown_component(component);
  std::lock_guard guard(lock_);
  incomplete_reasons_.insert(std::move(trimmed));
  it->second.errors += 1;
}

Counter CacheAccounting::counter(std::string_view component) const {
  auto it = counters_.find(component);
  if (it == counters_.end()) unknown_component(component);
  std::lock_guard guard(lock_);
  return it->second;
}

std::set<std::string> CacheAccounting::incomplete_reasons() const {
  std::lock_guard guard(lock_);
  return incomplete_reasons_;
}

// One error in one component is enough to return false; hits and misses play no part.
bool CacheAccounting::accounting_complete() const {
  std::lock_guard guard(lock_);
  if (!incomplete_reasons_.empty()) return false;
  for (const auto& [name, c] : counters_)
    if (c.errors > 0) return false;
  return true;
}

}  // namespace kavri::cache_accounting
