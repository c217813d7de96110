#include "kavri/store/llm_cache.h"

#include <gtest/gtest.h>

#include "kavri/store/cache_accounting.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::llm_cache {
namespace {

using cache_accounting::CacheAccounting;
using cache_accounting::Counter;
using request_env::EnvMap;
using request_env::use_request_env;

// Each test gets a store of its own, named by the test.
std::string store_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("/tmp/kavri-llm-cache-test/") + info->test_suite_name() + "." + info->name();
}

bool logged(const rt::log::CaptureSink& sink, std::string_view text) {
  for (const auto& r : sink.records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

class LLMCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { cache_db::detail::set_wall_clock_for_testing([this] { return now_; }); }
  void TearDown() override { cache_db::detail::set_wall_clock_for_testing({}); }

  std::unique_ptr<LLMCache> make(std::int64_t slots = 1000, std::int64_t ttl = 3600) {
    return std::make_unique<LLMCache>(store_name(), slots, ttl);
  }
  std::string slot(const std::string& key, std::int64_t slots = 1000) {
    return std::to_string(detail::hash_id(key, slots));
  }

  double now_ = 1'800'000'000.0;
  // A second facade over the same store, to look at or plant raw slots.
  cache_db::CacheDB raw_{store_name()};
  use_request_env env_{EnvMap{}};
};

TEST_F(LLMCacheTest, KeysRecordsAndSlots) {
  EXPECT_EQ(expansion_cache_key("qmd_expand", "parse toml", "qwen3"), R"(["v2","qmd_expand","parse toml","qwen3"])");
  const std::string with_extras = R"(["v2","qmd_expand","parse toml","qwen3","code_lang=ruby","code_mode=False"])";
  EXPECT_EQ(expansion_cache_key("qmd_expand", "parse toml", "qwen3", {{"code_mode", "False"}, {"code_lang", "ruby"}}),
            with_extras);
  EXPECT_EQ(expansion_cache_key("qmd_expand", "parse toml", "qwen3", {{"code_lang", "ruby"}, {"code_mode", "False"}}),
            with_extras);
  EXPECT_EQ(expansion_cache_key("f", "向量 \"q\"\n", "m"), "[\"v2\",\"f\",\"向量 \\\"q\\\"\\n\",\"m\"]");

  EXPECT_EQ(detail::pack_record("[\"v2\"]", Json{{"lex", {"a", "é"}}, {"n", 1.5}}, 1700000000.25),
            R"({"cache_key": "[\"v2\"]", "value": {"lex": ["a", "é"], "n": 1.5}, "created_at": 1700000000.25})");
  const auto unpacked = detail::unpack_record(R"({"cache_key": "k", "created_at": 5})");
  ASSERT_TRUE(unpacked);
  EXPECT_TRUE(std::get<1>(*unpacked).is_null());
  EXPECT_EQ(std::get<2>(*unpacked), 5.0);
  EXPECT_FALSE(detail::unpack_record(R"({"cache_key": "k", "created_at": true})"));
  EXPECT_FALSE(detail::unpack_record(R"(["k"])"));
  EXPECT_THROW(detail::unpack_record("\xff"), rt::ValueError);
  EXPECT_THROW(detail::unpack_record("{not json"), rt::ValueError);
}

TEST_F(LLMCacheTest, ReadsVerifyTheKeyAndCountOnePerLookup) {
  auto cache = make(/*slots=*/1);  // every key shares the one slot
  CacheAccounting accounting;
  const std::string a = expansion_cache_key("f", "a", "m");
  const std::string b = expansion_cache_key("f", "b", "m");
  cache->put(a, Json::array({"x", "y"}));
  EXPECT_EQ(cache->get(a, &accounting), Json::array({"x", "y"}));
  cache->put(b, "rewrite");
  EXPECT_FALSE(cache->get(a, &accounting));
  EXPECT_EQ(cache->get(b, &accounting, "llm_qmd_expansion"), Json("rewrite"));
  EXPECT_EQ(accounting.counter("llm_query_expansion"), (Counter{1, 1, 0}));
  EXPECT_EQ(accounting.counter("llm_qmd_expansion"), (Counter{1, 0, 0}));

  // A stored null reads back as nothing but counts as a hit.
  cache->put(a, nullptr);
  EXPECT_FALSE(cache->get(a, &accounting));
  EXPECT_EQ(accounting.counter("llm_query_expansion").hits, 2);

  // Undecodable bytes are a read failure: a warning and one error.
  raw_.set_bytes("llm_cache", "0", "\xff\xfe");
  rt::log::CaptureSink sink;
  EXPECT_FALSE(cache->get(a, &accounting));
  EXPECT_TRUE(logged(sink, "LLM cache read failed"));
  EXPECT_EQ(accounting.counter("llm_query_expansion").errors, 1);

  // A value whose text would not come back as given is refused, not stored.
  cache->put(a, "v");
  cache->put(a, Json::array({"ok", "\xff"}));
  EXPECT_TRUE(logged(sink, "LLM cache write failed"));
  EXPECT_EQ(cache->get(a), Json("v"));

  // An unknown component is the caller's fault and escapes.
  EXPECT_THROW(cache->get(a, &accounting, "no_such_component"), rt::ValueError);
}

TEST_F(LLMCacheTest, AnEntryExactlyTtlOldIsStillServed) {
  auto cache = make(1000, /*ttl=*/100);
  const std::string key = expansion_cache_key("f", "q", "m");
  raw_.set_bytes("llm_cache", slot(key), detail::pack_record(key, "v", now_ - 100.0));
  EXPECT_EQ(cache->get(key), Json("v"));
  raw_.set_bytes("llm_cache", slot(key), detail::pack_record(key, "v", now_ - 100.25));
  CacheAccounting accounting;
  EXPECT_FALSE(cache->get(key, &accounting));
  EXPECT_EQ(accounting.counter("llm_query_expansion").misses, 1);
  EXPECT_TRUE(cache->get_many({key}).empty());
  // Reads never delete what they refuse.
  EXPECT_TRUE(raw_.get_bytes("llm_cache", slot(key)));
}

TEST_F(LLMCacheTest, BatchesReadEachSlotOnceAndSkipBadRecords) {
  auto cache = make();
  EXPECT_TRUE(cache->get_many({}).empty());
  const std::string a = expansion_cache_key("f", "a", "m");
  const std::string b = expansion_cache_key("f", "b", "m");
  const std::string c = expansion_cache_key("f", "c", "m");
  cache->put_many({{a, 1}, {b, Json::array({"z"})}});
  EXPECT_EQ(cache->get_many({a, b, a, c}), (std::map<std::string, Json>{{a, 1}, {b, Json::array({"z"})}}));

  // A record without created_at is skipped; the other hits stay.
  raw_.set_bytes("llm_cache", slot(c), R"({"cache_key": ")" + std::string("x") + R"(", "value": 1})");
  EXPECT_EQ(cache->get_many({a, c}).size(), 1u);
  // A record that is not JSON spoils the whole batch.
  raw_.set_bytes("llm_cache", slot(c), "not json");
  rt::log::CaptureSink sink;
  EXPECT_TRUE(cache->get_many({a, c}).empty());
  EXPECT_TRUE(logged(sink, "LLM cache batch read failed"));

  // Two keys of one slot: the later record is the one written and read.
  auto tiny = std::make_unique<LLMCache>(store_name() + ".tiny", 1, 3600);
  tiny->put_many({{a, "first"}, {b, "second"}});
  EXPECT_EQ(tiny->get_many({a, b}), (std::map<std::string, Json>{{b, "second"}}));
}

TEST_F(LLMCacheTest, CountIsMemoizedUntilAWrite) {
  auto cache = make();
  EXPECT_EQ(cache->clear_all(), 0);
  EXPECT_EQ(cache->count(), 0);  // within 30 s of the clear: no store call needed
  const std::string a = expansion_cache_key("f", "a", "m");
  ASSERT_NE(slot(a), "999");
  cache->put(a, 1);
  EXPECT_EQ(cache->count(), 1);
  // A write behind the cache's back is not seen while the memo holds.
  raw_.set_bytes("llm_cache", "999", detail::pack_record("k", 1, now_));
  EXPECT_EQ(cache->count(), 1);
  cache->put(expansion_cache_key("f", "b", "m"), 2);
  EXPECT_EQ(cache->count(), 3);
  rt::log::CaptureSink sink;
  const auto level = rt::log::level();
  rt::log::set_level(rt::log::Level::INFO);
  EXPECT_EQ(cache->clear_all(), 3);
  rt::log::set_level(level);
  EXPECT_TRUE(logged(sink, "LLM cache cleared 3 entries"));
  EXPECT_EQ(cache->count(), 0);
}

TEST(LLMCacheSwitches, DisabledStoreReadsNothingAndCountsNothing) {
  use_request_env env{EnvMap{{"KAVRI_NO_CACHE", "1"}, {"REDIS_URL", "memory://llm-cache-disabled"}}};
  LLMCache cache;
  CacheAccounting accounting;
  const std::string key = expansion_cache_key("f", "q", "m");
  cache.put(key, "v");
  cache.put_many({{key, "v"}});
  EXPECT_FALSE(cache.get(key, &accounting));
  EXPECT_TRUE(cache.get_many({key}).empty());
  EXPECT_EQ(accounting.counter("llm_query_expansion"), Counter{});
}

TEST(LLMCacheSwitches, ColdRequestKeepsEntriesToItself) {
  use_request_env env{EnvMap{{"REDIS_URL", "memory://llm-cache-cold"}}};
  LLMCache cache;
  cache.clear_all();
  const std::string key = expansion_cache_key("f", "q", "m");
  CacheAccounting accounting;
  {
    cache_db::request_cache_disabled cold(true);
    cache.put(key, Json::array({"v"}));
    EXPECT_EQ(cache.get(key, &accounting, "llm_query_expansion"), Json::array({"v"}));
    EXPECT_EQ(cache.get_many({key}).size(), 1u);
  }
  EXPECT_EQ(accounting.counter("llm_memory"), (Counter{1, 0, 0}));
  EXPECT_EQ(accounting.counter("llm_query_expansion"), Counter{});
  // The persistent store never saw it, and a later request does not either.
  cache_db::CacheDB shared;
  EXPECT_EQ(shared.count_namespace("llm_cache"), 0);
  EXPECT_FALSE(cache.get(key));
}

TEST(LLMCacheSwitches, OneProcessWideCache) { EXPECT_EQ(get_llm_cache().get(), get_llm_cache().get()); }

}  // namespace
}  // namespace kavri::llm_cache
