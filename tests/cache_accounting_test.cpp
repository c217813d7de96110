/*
 * Exercises per-component cache counters and the completeness flag kept beside them. Recording
 * adds hit and miss deltas to a named component, while marking a reason adds an error there and
 * makes the accounting incomplete. The failure cases share one object, so they also show what
 * rejected calls leave behind.
 */
#include "kavri/cache_accounting.h"

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"

namespace kavri::cache_accounting {
namespace {

TEST(CacheAccounting, MarkIncompleteTrimsCountsAndIsPermanent) {
  CacheAccounting accounting;
  EXPECT_TRUE(accounting.accounting_complete());
  accounting.mark_incomplete("  stage_abandoned \n", "rerank_persistent");
  // Trimmed, the first reason equals this one, so the set holds one entry while the error count
  // reaches 2.
  accounting.mark_incomplete("stage_abandoned", "rerank_persistent");
  EXPECT_EQ(accounting.incomplete_reasons(), std::set<std::string>{"stage_abandoned"});
  EXPECT_EQ(accounting.counter("rerank_persistent").errors, 2);
  EXPECT_FALSE(accounting.accounting_complete());
}

TEST(CacheAccounting, BadInputFailsWithItsMessage) {
  CacheAccounting accounting;
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&] { accounting.mark_incomplete(" \t", "rerank_persistent"); },
       "cache accounting incomplete reason must be non-empty"},
      {[&] { accounting.mark_incomplete("late", "rerank_disk"); }, "unknown cache accounting component: rerank_disk"},
      {[&] { accounting.record("nope", {.hits = 1}); }, "unknown cache accounting component: nope"},
      {[&] { accounting.record("llm_memory", {.misses = -1}); }, "cache accounting deltas must be non-negative"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "expected " << c.message;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Two of the rejected calls were mark_incomplete, so a flag set before validation would show
  // here.
  EXPECT_TRUE(accounting.accounting_complete());
  accounting.record("embedding_memory", {.hits = 2, .misses = 1});
  EXPECT_EQ(accounting.counter("embedding_memory"), (Counter{2, 1, 0}));
}

}  // namespace
}  // namespace kavri::cache_accounting
