// A gate a test opens to let blocked operations return; a waiter gives up after 20 s
// so a broken test fails instead of hanging the suite.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavri::search::testing {

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [this] { return open; });
  }
};

}  // namespace kavri::search::testing
