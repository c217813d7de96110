/*
 * Exercises the rerank score cache through its facade and, in the fixture, through a raw CacheDB
 * opened on the same store, so that a test can plant or inspect slot contents directly. A model,
 * query and document become one key, the key is hashed to a slot number, and the slot holds a JSON
 * record with the key, the score and the time of writing. Reads answer with a map from the
 * position in the requested list to the score, so a miss is simply an absent position. The switch
 * tests vary the request environment, which has to be installed before the cache calls it should
 * affect.
 */
#include "kavri/store/rerank_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kavri/store/cache_accounting.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/log.h"

namespace kavri::rerank_cache {
namespace {

using request_env::EnvMap;
using request_env::use_request_env;

// The caches that are read through slot_of must be built with this same count; with another count
// the planted records would land in slots the cache does not look at.
constexpr std::int64_t kSlots = 1000;

// Each test gets a store of its own, named by the test.
std::string store_name() {
  // Gives for example /tmp/kavri-rerank-cache-test/RerankCacheTest.KeyAndRecordBytes. The path is
  // the same on every run, so entries of an earlier run may still be there, and tests that store
  // into it clear it first.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("/tmp/kavri-rerank-cache-test/") + info->test_suite_name() + "." + info->name();
}

// Repeats the cache's own path from key to slot: the packed key is hashed into kSlots slots and
// the number is written in decimal, which is the raw key under which the record lies.
std::string slot_of(std::string_view model, std::string_view query, std::string_view doc) {
  return std::to_string(detail::hash_id(detail::make_key(model, query, doc), kSlots));
}

// Seconds since the epoch with a fraction, the unit of created_at. It has to be the wall clock,
// because a record's age is measured against wall time.
double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class RerankCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument is the lifetime of a record in seconds; the expiry test plants its records
    // one second to either side of it.
    cache_ = std::make_unique<RerankCache>(store_name(), kSlots, 3600);
    cache_->clear_all();
  }
  // A second facade over the same store, to look at or plant raw slots.
  cache_db::CacheDB raw_{store_name()};
  std::unique_ptr<RerankCache> cache_;
  // An empty request environment for the whole test, so no cache switch set outside reaches it. As
  // a member it is in place before SetUp runs.
  use_request_env env_{EnvMap{}};
};

TEST_F(RerankCacheTest, KeyAndRecordBytes) {
  // The key is a compact JSON array. Quotes, backslashes and control characters below 0x20 are
  // escaped, while the slash, 0x7f and non-ASCII text stay as they are; a change here would move
  // existing entries to other keys.
  EXPECT_EQ(detail::make_key("m", "q\"\\/\x7f", "\b\t\n\f\r\x01 é"),
            "[\"v2\",\"m\",\"q\\\"\\\\/\x7f\",\"\\b\\t\\n\\f\\r\\u0001 é\"]");
  EXPECT_EQ(detail::pack_record("[\"v2\"]", 0.75, 1700000000.5),
            R"({"cache_key": "[\"v2\"]", "score": 0.75, "created_at": 1700000000.5})");
  // Whole numbers are accepted for the two floating-point fields, and an unknown field is ignored.
  const auto rec = detail::unpack_record(R"({"cache_key": "k", "score": 1, "created_at": 2, "x": 0})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->score, 1.0);
  EXPECT_EQ(rec->created_at, 2.0);
}

TEST_F(RerankCacheTest, StoredScoresComeBackOnlyForTheSameKey) {
  cache_accounting::CacheAccounting accounting;
  cache_->put_scores("m", "q", {{"d", 0.75}, {"e", -2.5}});
  // Position 0 was never stored, 1 and 2 hit, and the repeated "d" at 3 gets no entry of its own.
  // The four positions therefore count as two hits and two misses.
  const auto hits = cache_->get_scores("m", "q", {"x", "d", "e", "d"}, &accounting);
  EXPECT_EQ(hits, (std::map<std::size_t, double>{{1, 0.75}, {2, -2.5}}));
  EXPECT_EQ(accounting.counter("rerank_persistent"), (cache_accounting::Counter{2, 2, 0}));
  EXPECT_TRUE(cache_->get_scores("other-model", "q", {"d"}).empty());
  EXPECT_TRUE(cache_->get_scores("m", "other query", {"d"}).empty());
  EXPECT_TRUE(cache_->get_scores("m", "q", {}, &accounting).empty());
  EXPECT_EQ(accounting.counter("rerank_persistent").misses, 2);
}

TEST_F(RerankCacheTest, BadSlotsAreMissesAndDeletedWithoutSpoilingTheBatch) {
  cache_->put_scores("m", "q", {{"good", 0.5}});
  const std::vector<std::string> bad_docs = {"a", "b", "c", "d"};
  // Four kinds of damage: bytes that are not UTF-8, JSON cut short, valid JSON that is not an
  // object, and a record without created_at.
  const std::vector<std::string> bad_values = {"\xff\xfe", R"({"cache_key": "x", "sc)", "0.9",
                                               R"({"cache_key": "x", "score": 1})"};
  // Planted after "good" was stored, so the test relies on these documents hashing to other slots
  // than "good".
  for (std::size_t i = 0; i < bad_docs.size(); ++i) raw_.set_bytes("rerank_cache", slot_of("m", "q", bad_docs[i]), bad_values[i]);
  std::vector<std::string> batch = bad_docs;
  batch.push_back("good");
  EXPECT_EQ(cache_->get_scores("m", "q", batch), (std::map<std::size_t, double>{{4, 0.5}}));
  for (const auto& doc : bad_docs) EXPECT_FALSE(raw_.get_bytes("rerank_cache", slot_of("m", "q", doc))) << doc;
}

TEST_F(RerankCacheTest, ExpiredRecordsAreMissesAndStayInTheirSlot) {
  const std::string old_key = detail::make_key("m", "q", "old"), fresh_key = detail::make_key("m", "q", "fresh");
  // An age of 3601 seconds is past the lifetime of 3600, while 3599 leaves one second for the read
  // below to happen.
  raw_.set_bytes("rerank_cache", slot_of("m", "q", "old"), detail::pack_record(old_key, 0.1, wall_now() - 3601));
  raw_.set_bytes("rerank_cache", slot_of("m", "q", "fresh"), detail::pack_record(fresh_key, 0.2, wall_now() - 3599));
  EXPECT_EQ(cache_->get_scores("m", "q", {"old", "fresh"}), (std::map<std::size_t, double>{{1, 0.2}}));
  // Unlike a damaged slot, an expired one is not deleted by the read.
  EXPECT_TRUE(raw_.get_bytes("rerank_cache", slot_of("m", "q", "old")));
}

TEST(RerankCacheSlotsTest, ASharedSlotHoldsTheLatestWrite) {
  use_request_env env(EnvMap{});
  // With a single slot both documents collide. The record of "second" replaces that of "first",
  // and the key kept in the record stops its score from being returned for "first".
  RerankCache one_slot(store_name(), 1, 3600);
  one_slot.clear_all();
  one_slot.put_scores("m", "q", {{"first", 1.0}, {"second", 2.0}});
  EXPECT_EQ(one_slot.get_scores("m", "q", {"first", "second"}), (std::map<std::size_t, double>{{1, 2.0}}));
  EXPECT_EQ(one_slot.count(), 1);
}

TEST(RerankCacheSwitchTest, ToggleValues) {
  for (const char* off : {"off", " OFF ", "False", "0", "no"}) {
    use_request_env env(EnvMap{{"KAVRI_RERANK_CACHE", off}});
    EXPECT_FALSE(detail::is_rerank_cache_toggle_enabled()) << off;
  }
  // An unrecognised word or an empty value leaves the cache on.
  for (const char* on : {"1", "yes", "on", "maybe", ""}) {
    use_request_env env(EnvMap{{"KAVRI_RERANK_CACHE", on}});
    EXPECT_TRUE(detail::is_rerank_cache_toggle_enabled()) << on;
  }
  use_request_env unset(EnvMap{});
  EXPECT_TRUE(detail::is_rerank_cache_toggle_enabled());
}

TEST(RerankCacheSwitchTest, SwitchedOffCacheNeitherReadsNorWritesButCountsAndClears) {
  RerankCache cache(store_name(), kSlots, 3600);
  {
    use_request_env env(EnvMap{});
    cache.clear_all();
    cache.put_scores("m", "q", {{"kept", 0.3}});
  }
  use_request_env env(EnvMap{{"KAVRI_RERANK_CACHE", "off"}});
  cache_accounting::CacheAccounting accounting;
  EXPECT_TRUE(cache.get_scores("m", "q", {"kept"}, &accounting).empty());
  // A lookup while switched off is not counted as a miss either.
  EXPECT_EQ(accounting.counter("rerank_persistent"), cache_accounting::Counter{});
  cache.put_scores("m", "q", {{"new", 0.4}});
  EXPECT_EQ(cache.count(), 1);
  EXPECT_EQ(cache.clear_all(), 1);
}

TEST(RerankCacheSwitchTest, NoCacheTurnsOffTheSharedCacheOnly) {
  use_request_env env(EnvMap{{"KAVRI_NO_CACHE", "1"}});
  EXPECT_FALSE(is_rerank_cache_enabled());
  get_rerank_cache()->put_scores("m", "q", {{"d", 1.0}});
  EXPECT_TRUE(get_rerank_cache()->get_scores("m", "q", {"d"}).empty());
  RerankCache isolated(store_name(), kSlots, 3600);
  isolated.clear_all();
  isolated.put_scores("m", "q", {{"d", 1.0}});
  EXPECT_EQ(isolated.get_scores("m", "q", {"d"}), (std::map<std::size_t, double>{{0, 1.0}}));
}

TEST_F(RerankCacheTest, CountIsMemoizedUntilAStoreOrAClear) {
  cache_->put_scores("m", "q", {{"a", 1.0}, {"b", 2.0}});
  EXPECT_EQ(cache_->count(), 2);
  raw_.set_bytes("rerank_cache", "999999", "x");  // behind the memo's back
  EXPECT_EQ(cache_->count(), 2);
  cache_->put_scores("m", "q", {{"c", 3.0}});
  // Storing drops the memo, so the recount sees a, b, c and the planted slot. The planted "x" is
  // no valid record: slots are counted without being parsed.
  EXPECT_EQ(cache_->count(), 4);

  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink capture;
  EXPECT_EQ(cache_->clear_all(), 4);
  // Clearing an empty store logs nothing, which is why one record is expected below.
  EXPECT_EQ(cache_->clear_all(), 0);
  EXPECT_EQ(cache_->count(), 0);
  rt::log::set_level(rt::log::Level::WARNING);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Rerank cache cleared 4 entries");
}

TEST(RerankCacheLogTest, OneWarningPerOperationThenDebug) {
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  for (const char* op : {"unit-read", "unit-read", "unit-write"}) {
    try {
      throw rt::RuntimeError("backend gone");
    } catch (const rt::RuntimeError&) {
      // Has to run inside the handler: it is given the operation name only, yet its message
      // carries the type and text of the exception being handled.
      detail::log_cache_failure(op);
    }
  }
  rt::log::set_level(rt::log::Level::WARNING);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, rt::log::Level::WARNING);
  EXPECT_EQ(records[0].message,
            "Rerank cache unit-read failed (best-effort; further occurrences at DEBUG)\nRuntimeError: backend gone");
  EXPECT_EQ(records[1].level, rt::log::Level::DEBUG);
  EXPECT_EQ(records[1].message, "Rerank cache unit-read failed\nRuntimeError: backend gone");
  EXPECT_EQ(records[2].level, rt::log::Level::WARNING);
}

TEST(RerankCacheSingletonTest, OneInstanceAcrossThreads) {
  std::shared_ptr<RerankCache> a, b;
  std::thread t1([&] { a = get_rerank_cache(); });
  std::thread t2([&] { b = get_rerank_cache(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kavri::rerank_cache
