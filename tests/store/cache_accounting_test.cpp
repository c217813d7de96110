#include "kavri/store/cache_accounting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::cache_accounting {
namespace {

TEST(CacheAccounting, MarkIncompleteTrimsCountsAndIsPermanent) {
  CacheAccounting accounting;
  EXPECT_TRUE(accounting.accounting_complete());
  accounting.mark_incomplete("  stage_abandoned \n", "rerank_persistent");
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
  EXPECT_TRUE(accounting.accounting_complete());
  accounting.record("embedding_memory", {.hits = 2, .misses = 1});
  EXPECT_EQ(accounting.counter("embedding_memory"), (Counter{2, 1, 0}));
}

using nlohmann::ordered_json;

TEST(CacheAccountingManifest, FreshInstanceHasEveryKeyInOrder) {
  CacheAccounting accounting;
  const ordered_json m = accounting.manifest("warm", true);
  std::vector<std::string> keys;
  for (const auto& [key, value] : m.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "enabled", "requested_lane", "observed_lane", "lane_verified",
                                            "accounting_complete", "hits", "misses", "errors", "incomplete_reasons",
                                            "components", "performance_gate_eligible"}));
  EXPECT_EQ(m["schema"], "kavri.cache_accounting/1");
  EXPECT_EQ(m["observed_lane"], "empty");
  EXPECT_EQ(m["accounting_complete"], true);
  EXPECT_EQ(m["lane_verified"], false);
  EXPECT_EQ(m["performance_gate_eligible"], false);
  EXPECT_EQ(m["incomplete_reasons"], ordered_json::array());
  std::vector<std::string> names;
  for (const auto& [name, entry] : m["components"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"embedding_memory", "embedding_persistent", "llm_final_sort",
                                             "llm_memory", "llm_qmd_expansion", "llm_query_expansion",
                                             "rerank_memory", "rerank_persistent"}));
  EXPECT_EQ(m["components"]["rerank_persistent"],
            (ordered_json{{"enabled", true}, {"version", "rerank-persistent-v2"}, {"hits", 0}, {"misses", 0},
                          {"errors", 0}}));
  EXPECT_EQ(m["components"]["llm_qmd_expansion"]["version"], "llm-persistent-v2");
  EXPECT_EQ(m["components"]["embedding_persistent"]["version"], "embedding-persistent-v2");
  EXPECT_EQ(m["components"]["embedding_memory"]["version"], "clients-embedding-memory-v2");
  ASSERT_EQ(CACHE_COMPONENT_VERSIONS.size(), 8u);
  EXPECT_EQ(CACHE_COMPONENT_VERSIONS[2], (std::pair<std::string, std::string>{"rerank_memory",
                                                                              "clients-rerank-memory-v3"}));
}

TEST(CacheAccountingManifest, LanesComeFromEnabledPersistentCountsOnly) {
  struct Case {
    const char* name;
    std::function<void(CacheAccounting&)> count;
    std::string lane;
    bool persistent;
    std::optional<ComponentEnabled> flags;
    std::string observed;
    std::int64_t hits, misses, errors;
    bool complete, verified, eligible;
  };
  const std::vector<Case> cases = {
      {"memo hits never decide a lane", [](auto& a) { a.record("embedding_memory", 5); }, "warm", true, {}, "empty",
       0, 0, 0, true, false, false},
      {"warm proven", [](auto& a) { a.record("embedding_persistent", 3); }, "warm", true, {}, "warm", 3, 0, 0, true,
       true, true},
      {"warm is not cold", [](auto& a) { a.record("embedding_persistent", 3); }, "cold", true, {}, "warm", 3, 0, 0,
       true, false, false},
      {"lanes are exact text", [](auto& a) { a.record("embedding_persistent", 3); }, " warm", true, {}, "warm", 3, 0,
       0, true, false, false},
      {"cold and mixed",
       [](auto& a) {
         a.record("rerank_persistent", 0, 2);
         a.record("llm_final_sort", 1);
       },
       "cold", true, {}, "mixed", 1, 2, 0, true, false, false},
      {"persistent caches off", [](auto& a) { a.record("rerank_persistent", 0, 4); }, "cold", false, {}, "empty", 0,
       0, 0, true, false, false},
      {"a per-component flag wins both ways",
       [](auto& a) {
         a.record("rerank_persistent", 2, 0, 1);
         a.record("llm_query_expansion", 0, 3);
       },
       "cold", false, ComponentEnabled{{"rerank_persistent", false}, {"llm_query_expansion", true}, {"bogus", true}},
       "cold", 0, 3, 1, false, false, false},
      {"a memo error makes it incomplete",
       [](auto& a) {
         a.record("llm_memory", 0, 0, 1);
         a.record("embedding_persistent", 0, 1);
       },
       "cold", true, {}, "cold", 0, 1, 1, false, false, false},
      {"an incomplete mark", [](auto& a) { a.mark_incomplete(" late ", "llm_memory"); }, "uncontrolled", true, {},
       "empty", 0, 0, 1, false, false, false},
  };
  for (const auto& c : cases) {
    CacheAccounting accounting;
    c.count(accounting);
    const ordered_json m = accounting.manifest(c.lane, c.persistent, c.flags);
    EXPECT_EQ(m["enabled"], c.persistent) << c.name;
    EXPECT_EQ(m["requested_lane"], c.lane == "warm" || c.lane == "cold" ? c.lane : "uncontrolled") << c.name;
    EXPECT_EQ(m["observed_lane"], c.observed) << c.name;
    EXPECT_EQ(m["hits"], c.hits) << c.name;
    EXPECT_EQ(m["misses"], c.misses) << c.name;
    EXPECT_EQ(m["errors"], c.errors) << c.name;
    EXPECT_EQ(m["accounting_complete"], c.complete) << c.name;
    EXPECT_EQ(m["lane_verified"], c.verified) << c.name;
    EXPECT_EQ(m["performance_gate_eligible"], c.eligible) << c.name;
  }
  CacheAccounting off;
  const ordered_json m = off.manifest("", false);
  EXPECT_EQ(m["requested_lane"], "uncontrolled");
  EXPECT_EQ(m["components"]["rerank_persistent"]["enabled"], false);
  EXPECT_EQ(m["components"]["rerank_memory"]["enabled"], true);
}

TEST(CacheAccountingManifest, ReasonsAreSortedAndEveryManifestSeesWholeRecords) {
  CacheAccounting accounting;
  accounting.mark_incomplete("zeta", "llm_memory");
  accounting.mark_incomplete("alpha", "rerank_memory");
  EXPECT_EQ(accounting.manifest("warm", true)["incomplete_reasons"], (ordered_json{"alpha", "zeta"}));

  // Writers and a reader at once: each snapshot's totals match its entries and a
  // batch of one hit and one miss is never seen half applied.
  CacheAccounting shared;
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) shared.record("embedding_persistent", 1, 1);
    });
  for (int i = 0; i < 200; ++i) {
    const ordered_json m = shared.manifest("warm", true);
    const auto& entry = m["components"]["embedding_persistent"];
    ASSERT_EQ(entry["hits"], entry["misses"]);
    ASSERT_EQ(m["hits"], entry["hits"]);
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(shared.manifest("warm", true)["hits"], 6000);
  EXPECT_EQ(shared.manifest("warm", true)["observed_lane"], "mixed");
}

}  // namespace
}  // namespace kavri::cache_accounting
