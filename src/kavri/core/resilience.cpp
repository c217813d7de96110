// The active-query counter of the process.

#include "kavri/core/resilience.h"

namespace kavri::resilience {

// Holds the signal by reference, so the signal must outlive the scope; the increment here is
// paired with the decrement in the destructor.
QueryActivitySignal::ActiveScope::ActiveScope(QueryActivitySignal& signal) : signal_(signal) {
  std::lock_guard lock(signal_.lock_);
  ++signal_.count_;
}

QueryActivitySignal::ActiveScope::~ActiveScope() {
  std::lock_guard lock(signal_.lock_);
  --signal_.count_;
}

std::int64_t QueryActivitySignal::active_count() const {
  // Locks even to read, which is why lock_ is mutable; the number may be stale once returned.
  std::lock_guard lock(lock_);
  return count_;
}

QueryActivitySignal& get_query_signal() {
  static QueryActivitySignal* const signal = new QueryActivitySignal();  // never destroyed: workers may outlive main
  return *signal;
}

std::map<std::string, std::int64_t> get_query_activity_status() {
  return {{"active_queries", get_query_signal().active_count()}};
}

}  // namespace kavri::resilience
