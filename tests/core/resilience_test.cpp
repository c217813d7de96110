// The active-query count of the process.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "kavri/core/resilience.h"

namespace kavri::resilience {
namespace {

// Counts are compared with a base read first, because the signal is shared by the process and may
// already have open scopes.
TEST(QueryActivitySignalTest, CountsOpenScopesAndRecoversFromFailures) {
  QueryActivitySignal& signal = get_query_signal();
  EXPECT_EQ(&signal, &get_query_signal());
  const std::int64_t base = signal.active_count();
  {
    auto outer = signal.active();
    auto inner = signal.active();
    EXPECT_EQ(signal.active_count(), base + 2);
    EXPECT_TRUE(signal.has_active_queries());
    EXPECT_EQ(get_query_activity_status().at("active_queries"), base + 2);
  }
  EXPECT_THROW(
      {
        auto scope = signal.active();
        throw std::runtime_error("search failed");
      },
      std::runtime_error);
  // This covers both ways out: two scopes closed at the end of their block and one closed while
  // the exception unwinds.
  EXPECT_EQ(signal.active_count(), base);

  QueryActivitySignal own;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Eight threads each open and close 1000 scopes on one signal, so lost updates would tend to
    // show as a non-zero final count.
    threads.emplace_back([&own] {
      for (int j = 0; j < 1000; ++j) auto scope = own.active();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(own.active_count(), 0);
  EXPECT_FALSE(own.has_active_queries());
  EXPECT_EQ(get_query_activity_status().size(), 1u);
}

}  // namespace
}  // namespace kavri::resilience
