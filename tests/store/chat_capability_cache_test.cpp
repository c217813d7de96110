/*
 * Tests the chat capability cache against a running Redis server and a clock the fixture controls.
 * The cache's put and get work through one table of the shared cache store, and the fixture
 * reaches the same rows through the same hashed key, so a test can read the exact stored bytes or
 * plant broken ones. The Redis address comes from a use_request_env scope, so each fixture test
 * opens one before its first cache call.
 */
#include "kavri/store/chat_capability_cache.h"

#include <gtest/gtest.h>

#include "cache_db_redis_fixture.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri/store/cache_db/cache_db.h"

namespace kavri::chat_capability_cache {
namespace {

using request_env::use_request_env;

class ChatCapabilityCache : public ::testing::Test {
 protected:
  // The callback reads now_ at each call, so assigning now_ moves time. It captures this, so
  // TearDown must drop it before the fixture dies.
  void SetUp() override { cache_db::detail::set_wall_clock_for_testing([this] { return now_; }); }
  void TearDown() override { cache_db::detail::set_wall_clock_for_testing({}); }
  void plant(const std::string& key, const std::string& bytes) {
    cache_db::get_cache_db()->set_bytes(std::string(TABLE_NAME), store_key(key), bytes, 600);
  }
  std::optional<std::string> raw(const std::string& key) {
    return cache_db::get_cache_db()->get_bytes(std::string(TABLE_NAME), store_key(key));
  }

  double now_ = 1'800'000'000.75;
  kavri::testing::RedisServer redis_;
};

TEST(ChatCapabilityKeys, TrimmedSeparatedAndHashedAsUtf8) {
  // Trimming covers the ideographic space U+3000 as well as ASCII blanks.
  EXPECT_EQ(make_cache_key(" http://gw.example/v1 \t", "\u3000qwen3 "), R"(["v2","http://gw.example/v1","qwen3"])");
  EXPECT_NE(make_cache_key("http://gw.example/v1/", "m"), make_cache_key("http://gw.example/v1", "m"));
  // JSON escaping of the quotes keeps the boundary between the two parts, so shifted text cannot
  // collide.
  EXPECT_NE(make_cache_key("http://a\",\"b", "c"), make_cache_key("http://a", "b\",\"c"));
  const std::string key = make_cache_key("http://gw", "模型-é");
  EXPECT_EQ(key, "[\"v2\",\"http://gw\",\"模型-é\"]");
  EXPECT_EQ(store_key(key), rt::digest::sha256_hex(key));
  EXPECT_EQ(store_key(key).size(), 64u);
}

TEST_F(ChatCapabilityCache, VerdictsRoundTripAndExpire) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  const std::string key = make_cache_key("http://gw/v1", "m1");
  EXPECT_EQ(get(key), std::nullopt);
  put(key, true);
  // The clock reads .75 past the second, yet probed_at is stored as a whole number.
  EXPECT_EQ(raw(key), "{\"cache_key\": " + nlohmann::json(key).dump() + ", \"capable\": true, \"probed_at\": 1800000000}");
  EXPECT_EQ(get(key), true);
  put(key, false);
  EXPECT_EQ(get(key), false);
  EXPECT_EQ(count(), 1);

  // Age counts from the stored 1800000000: 299.9 s hits and 300 s misses. A clock running behind
  // is tolerated by 60 s but not by 61.
  const std::pair<double, std::optional<bool>> ages[] = {
      {1'800'000'299.9, false}, {1'800'000'300.0, std::nullopt}, {1'799'999'940.0, false}, {1'799'999'939.0, std::nullopt}};
  for (const auto& [now, want] : ages) {
    now_ = now;
    EXPECT_EQ(get(key), want) << now;
  }
}

TEST_F(ChatCapabilityCache, MalformedOrForeignRecordsAreMisses) {
  use_request_env env({{"REDIS_URL", redis_.url()}});
  const std::string key = make_cache_key("http://gw/v1", "m1");
  const std::string quoted = nlohmann::json(key).dump();
  // Types are strict: 1 and "true" are no booleans, and 1800000000.0 is no integer. The fifth
  // record is well formed but names another key.
  const std::string bad[] = {
      "{\"cache_key\": " + quoted + ", \"capable\": 1, \"probed_at\": 1800000000}",
      "{\"cache_key\": " + quoted + ", \"capable\": \"true\", \"probed_at\": 1800000000}",
      "{\"cache_key\": " + quoted + ", \"capable\": true, \"probed_at\": 1800000000.0}",
      "{\"cache_key\": " + quoted + ", \"capable\": true}",
      "{\"cache_key\": \"[\\\"v2\\\",\\\"other\\\",\\\"m\\\"]\", \"capable\": true, \"probed_at\": 1800000000}",
      "[true]",
      "not json",
      "\xff\xfe",
  };
  for (const auto& bytes : bad) {
    plant(key, bytes);
    EXPECT_EQ(get(key), std::nullopt) << bytes;
  }
}

TEST_F(ChatCapabilityCache, InvalidateClearAndDisabledOrUnreachableStores) {
  const std::string a = make_cache_key("http://gw/v1", "a");
  const std::string b = make_cache_key("http://gw/v1", "b");
  {
    use_request_env env({{"REDIS_URL", redis_.url()}});
    put(a, true);
    put(b, false);
    invalidate(a);
    EXPECT_EQ(get(a), std::nullopt);
    EXPECT_EQ(get(b), false);
    invalidate();
    EXPECT_EQ(count(), 0);
    put(a, true);
    put(b, true);
  }
  {
    use_request_env env({{"REDIS_URL", redis_.url()}, {"KAVRI_NO_CACHE", "1"}});
    EXPECT_EQ(get(a), std::nullopt);
    put(make_cache_key("http://gw/v1", "c"), true);
    // With the cache off this never reaches Redis, as the count of 2 below shows.
    invalidate();
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(clear_all(), 0);
  }
  {
    use_request_env env({{"REDIS_URL", redis_.url()}});
    EXPECT_EQ(count(), 2);
    EXPECT_EQ(clear_all(), 2);
    EXPECT_EQ(count(), 0);
    put(a, true);
  }
  // With the server gone, reads miss and writes are dropped without an exception.
  redis_.stop();
  use_request_env env({{"REDIS_URL", redis_.url()}});
  EXPECT_EQ(get(a), std::nullopt);
  EXPECT_NO_THROW(put(a, false));
  EXPECT_NO_THROW(invalidate(a));
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(clear_all(), 0);
}

}  // namespace
}  // namespace kavri::chat_capability_cache
