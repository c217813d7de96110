// Counts the model calls of the test channel functions that are still running, so
// that a test which abandons a call (the planner gave up on it at a deadline) can
// wait for it to end before the test's server and process go away.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kavri::local_search::plans::planning_test {

inline std::atomic<int>& inflight_calls() {
  static std::atomic<int> count{0};
  return count;
}

struct InflightCall {
  InflightCall() { ++inflight_calls(); }
  ~InflightCall() { --inflight_calls(); }
  InflightCall(const InflightCall&) = delete;
  InflightCall& operator=(const InflightCall&) = delete;
};

// True once no counted call runs; gives up after 20 s.
inline bool abandoned_calls_ended() {
  for (int i = 0; i < 2000 && inflight_calls() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return inflight_calls() == 0;
}

}  // namespace kavri::local_search::plans::planning_test
