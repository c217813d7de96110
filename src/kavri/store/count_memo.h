// The memo of a cache namespace's entry count. Counting a namespace scans the
// store, so a count is reused for a while; a count that fails keeps the last one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "kavri/rt/errors.h"

namespace kavri::count_memo {

// Advisory: a duplicated count or a stale value within the time to live is
// harmless; the lock only keeps value and time consistent.
class CountMemo {
 public:
  explicit CountMemo(double ttl_s) : ttl_s_(ttl_s) {}

  // The memo while it is younger than the time to live at `now`, else `count()`,
  // remembered. A failing count (fail-open) answers the last value, or 0.
  template <typename Count>
  std::int64_t get(double now, Count&& count) {
    {
      std::lock_guard guard(lock_);
      if (value_ && now - at_ < ttl_s_) return *value_;
    }
    std::int64_t value = 0;
    bool ok = false;
    rt::fail_open(
        [&] {
          value = count();
          ok = true;
        },
        [] {});
    std::lock_guard guard(lock_);
    if (!ok) return value_.value_or(0);
    value_ = value;
    at_ = now;
    return value;
  }

  // Forgets the memo (after a write), so the next count reads the store.
  void reset() {
    std::lock_guard guard(lock_);
    value_.reset();
  }

  // Remembers a count known without reading the store (0 after a clear).
  void set(std::int64_t value, double now) {
    std::lock_guard guard(lock_);
    value_ = value;
    at_ = now;
  }

 private:
  std::mutex lock_;
  double ttl_s_;
  std::optional<std::int64_t> value_;
  double at_ = 0.0;
};

}  // namespace kavri::count_memo
