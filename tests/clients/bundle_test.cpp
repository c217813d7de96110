/*
 * Builds client bundles from settings and checks what their routes do without a usable endpoint,
 * how a forked bundle relates to its parent, and how a code fence is stripped from a reply.
 * Settings are read when the bundle is made, so each changed route needs a new from_settings call.
 * A fork has its own HTTP client and settings but records into the parent's cache accounting.
 */
#include "kavri/clients/clients.h"

#include <gtest/gtest.h>

#include "kavri/api_client/api_client.h"
#include "kavri/cache_db/cache_db.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

TEST(ClientsBundleTest, RoutesOfLaterLayersKeepTheirSeams) {
  config::Settings s;
  auto bundle = Clients::from_settings(s);
  EXPECT_TRUE(bundle->embed_texts({}).empty());
  EXPECT_THROW(bundle->embed_keybert_texts({"x"}, std::nullopt, true), rt::RuntimeError);
  EXPECT_THROW(bundle->final_rerank("q", {"a"}), rt::ValueError);
  EXPECT_TRUE(bundle->final_rerank("q", {}).empty());

  s.rerank_url = "http://127.0.0.1:9/rerank";
  s.rerank_api_format = "tei";
  s.final_rerank_model = "other";
  bundle = Clients::from_settings(s);
  // Caught by hand because the message matters: final_rerank without an endpoint throws the same
  // type.
  try {
    bundle->final_rerank("q", {"a"});
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "TEI rerank endpoints cannot select a different final model");
  }
  // A configured endpoint that does not answer is a transport failure for the
  // caller to fail open on.
  RerankOptions once;
  // No retries, so the failure surfaces after a single attempt.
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
  EXPECT_NE(fork->http, parent->http);
  // Recorded through the fork and read through the parent, which shows the shared counter.
  fork->cache_accounting->record("rerank_memory", 2);
  EXPECT_EQ(parent->cache_accounting->counter("rerank_memory").hits, 2);
  fork->close();
  EXPECT_TRUE(fork->http->closed());
  EXPECT_FALSE(parent->http->closed());

  config::Settings other = s;
  other.rerank_url = "http://127.0.0.1:10";
  EXPECT_EQ(parent->fork_for_stage(other)->settings->rerank_url, other.rerank_url);
  parent->close();
  EXPECT_TRUE(parent->http->closed());
}

TEST(StripJsonFenceTest, RemovesOneSurroundingFence) {
  // An opening fence goes only when a line break ends its line, so "```[1, 2]```" loses just its
  // closing fence. A closing fence without an opening one stays.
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
