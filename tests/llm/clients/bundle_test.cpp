/*
 * Exercises the client bundle from three sides: which routes raise which error, what a stage fork
 * shares with its parent, and how the cache manifest follows the request environment and the Redis
 * store named in it. The manifest test keeps one bundle alive and swaps the environment block by
 * block, so it shows that the cache flags are looked up at each call and not fixed when the bundle
 * is built. Hits are recorded in a ledger that forks and parent share, which is why a count made
 * on one is asserted on the other. The final test covers stripping a code fence from JSON text.
 */
#include "kavri/llm/clients/clients.h"

#include <gtest/gtest.h>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "cache_db_redis_fixture.h"

namespace kavri::clients {
namespace {

TEST(ClientsBundleTest, RoutesOfLaterLayersKeepTheirSeams) {
  config::Settings s;
  auto bundle = Clients::from_settings(s);
  // Under default settings an empty list gives an empty result, here and in the last rerank below,
  // while a single text or document is enough to raise.
  EXPECT_TRUE(bundle->embed_texts({}).empty());
  EXPECT_THROW(bundle->embed_keybert_texts({"x"}, std::nullopt, true), rt::RuntimeError);
  EXPECT_THROW(bundle->final_rerank("q", {"a"}), rt::ValueError);
  EXPECT_TRUE(bundle->final_rerank("q", {}).empty());

  s.rerank_url = "http://127.0.0.1:9/rerank";
  s.rerank_api_format = "tei";
  s.final_rerank_model = "other";
  bundle = Clients::from_settings(s);
  try {
    // The message proves that the model mismatch is caught as a configuration error. Had the
    // request gone out, port 9 would have given the transport error expected at the end of this
    // test.
    bundle->final_rerank("q", {"a"});
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "TEI rerank endpoints cannot select a different final model");
  }
  // A configured endpoint that does not answer is a transport failure for the
  // caller to fail open on.
  RerankOptions once;
  // With 0 retries one failed attempt is final, so the transport error surfaces without any retry
  // delay.
  once.max_retries = 0;
  EXPECT_THROW(bundle->rerank("q", {"a"}, once), api_client::HttpTransportError);
}

TEST(ClientsBundleTest, ForksShareOnlyTheLedgerAndClosingOneLeavesTheOtherOpen) {
  config::Settings s;
  s.rerank_url = "http://127.0.0.1:9";
  auto parent = Clients::from_settings(s);
  auto fork = parent->fork_for_stage();
  ASSERT_TRUE(fork->settings);
  EXPECT_EQ(fork->settings->rerank_url, s.rerank_url);
  // These are pointers: the fork owns a separate HTTP client, which is what lets close() on the
  // fork leave the parent usable.
  EXPECT_NE(fork->http, parent->http);
  // Recorded on the fork and read from the parent, the 2 hits can only arrive through a shared
  // ledger.
  fork->cache_accounting->record("rerank_memory", 2);
  EXPECT_EQ(parent->cache_accounting->counter("rerank_memory").hits, 2);
  fork->close();
  EXPECT_TRUE(fork->http->closed());
  EXPECT_FALSE(parent->http->closed());

  config::Settings other = s;
  other.rerank_url = "http://127.0.0.1:10";
  // Settings passed to the fork replace the inherited ones, so a stage can use another endpoint
  // without a new parent.
  EXPECT_EQ(parent->fork_for_stage(other)->settings->rerank_url, other.rerank_url);
  parent->close();
  EXPECT_TRUE(parent->http->closed());
}

// The request environment of the test process with the cache variables replaced.
request_env::EnvMap cache_env(std::initializer_list<std::pair<const std::string, std::string>> values) {
  request_env::EnvMap env = request_env::request_env_snapshot();
  // Erasing comes before the new values are set, so a variable exported in the shell that runs the
  // tests cannot leak in, and one not listed is truly unset, not empty.
  for (const char* name : {"REDIS_URL", "KAVRI_NO_CACHE", "KAVRI_RERANK_CACHE", "KAVRI_CACHE_DISABLED_REASON"})
    env.erase(name);
  for (const auto& [k, v] : values) env[k] = v;
  return env;
}

TEST(ClientsCacheManifestTest, FollowsTheCacheStoreOfTheRequest) {
  testing::RedisServer redis;
  auto parent = Clients::from_settings(config::Settings{});
  auto fork = parent->fork_for_stage();
  fork->cache_accounting->record("embedding_persistent", 3);  // a deadline worker's hits

  {
    request_env::use_request_env scope(cache_env({{"REDIS_URL", redis.url()}}));
    // The 3 hits recorded on the fork reach this manifest through the ledger. The observed lane is
    // therefore warm, equals the requested one and counts as verified.
    const auto m = parent->cache_manifest("warm");
    EXPECT_EQ(m["enabled"], true);
    EXPECT_EQ(m["components"]["rerank_persistent"]["enabled"], true);
    EXPECT_EQ(m["observed_lane"], "warm");
    EXPECT_EQ(m["lane_verified"], true);
    EXPECT_EQ(m["performance_gate_eligible"], true);
  }
  {
    request_env::use_request_env scope(cache_env({{"REDIS_URL", redis.url()}, {"KAVRI_RERANK_CACHE", "off"}}));
    // An empty lane name is reported as uncontrolled. Turning off the rerank cache clears that
    // component's flag alone.
    const auto m = parent->cache_manifest("");
    EXPECT_EQ(m["requested_lane"], "uncontrolled");
    EXPECT_EQ(m["components"]["rerank_persistent"]["enabled"], false);
    EXPECT_EQ(m["components"]["embedding_persistent"]["enabled"], true);
  }
  {
    request_env::use_request_env scope(cache_env({{"REDIS_URL", redis.url()}, {"KAVRI_NO_CACHE", "1"}}));
    // The ledger still holds the 3 hits, but with caches switched off the manifest reports 0 and
    // calls the lane empty, whatever lane was requested.
    const auto m = parent->cache_manifest("warm");
    EXPECT_EQ(m["enabled"], false);
    EXPECT_EQ(m["hits"], 0);
    EXPECT_EQ(m["observed_lane"], "empty");
    EXPECT_EQ(m["accounting_complete"], true);  // switched off is no error
  }

  // The store goes away: both flags off, one error on each persistent component.
  const std::string url = redis.url();
  redis.stop();
  {
    request_env::use_request_env scope(cache_env({{"REDIS_URL", url}}));
    const auto m = parent->cache_manifest("warm");
    EXPECT_EQ(m["enabled"], false);
    EXPECT_EQ(m["components"]["rerank_persistent"]["enabled"], false);
    // The total is one error for each of the five persistent components named in the loop below.
    EXPECT_EQ(m["errors"], 5);
    for (const char* name :
         {"embedding_persistent", "rerank_persistent", "llm_query_expansion", "llm_qmd_expansion", "llm_final_sort"})
      EXPECT_EQ(m["components"][name]["errors"], 1) << name;
    EXPECT_EQ(m["accounting_complete"], false);
    EXPECT_EQ(m["lane_verified"], false);
    EXPECT_EQ(m["performance_gate_eligible"], false);
  }
  // Closes the process-wide cache handle, which was last used against the stopped server, before
  // other tests in this binary run.
  cache_db::close_cache_db();
}

TEST(ClientsCacheManifestTest, AFailingStoreReadCountsFiveErrorsAndAnInterruptPasses) {
  cache_accounting::CacheAccounting accounting;
  // The flag reader is passed in as a callable, so both failures are produced without a Redis
  // server.
  const auto m = detail::cache_manifest(accounting, "cold", []() -> detail::PersistentCacheFlags {
    throw rt::OSError(5, "store unreadable");
  });
  EXPECT_EQ(m["errors"], 5);
  EXPECT_EQ(m["enabled"], false);
  EXPECT_THROW(detail::cache_manifest(accounting, "cold",
                                      []() -> detail::PersistentCacheFlags { throw rt::KeyboardInterrupt(); }),
               rt::KeyboardInterrupt);
  // Still 5: the first call wrote its errors into the ledger itself, not just into its returned
  // manifest, and the interrupted call added none.
  EXPECT_EQ(accounting.manifest("cold", false)["errors"], 5);
}

TEST(StripJsonFenceTest, RemovesOneSurroundingFence) {
  // The opening fence is removed together with its line, so a fence written on one line loses just
  // its closing backticks. A closing fence is dropped only at the very end, and only if the text
  // also began with one. An unclosed block still loses its first line, and outer blanks are
  // trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```", ""},
      {"```[1, 2]```", "```[1, 2]"},
      {"[1]\n```", "[1]\n```"},
      {"  {\"a\": 1}  ", "{\"a\": 1}"},
      {"```json\n[1, 2]\n```", "[1, 2]"},
      {"```json\n[1]\n", "[1]"},
      {"```\n[1] ``` x", "[1] ``` x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_json_fence(in), out) << in;
}

}  // namespace
}  // namespace kavri::clients
