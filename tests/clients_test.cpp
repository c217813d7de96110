/*
 * Checks the rerank and embedding routes of a bundle, first without endpoints and then with one
 * that does not answer. Empty input returns an empty result even on routes that throw for real
 * input.
 */
#include "kavri/clients.h"

#include <gtest/gtest.h>

#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

TEST(ClientsSeamTest, UnconfiguredRoutesAnswerAtOnceAndConfiguredOnesFailOpen) {
  config::Settings s;
  auto bundle = Clients::from_settings(s);
  EXPECT_TRUE(bundle->embed_texts({}).empty());
  EXPECT_THROW(bundle->embed_keybert_texts({"x"}, std::nullopt, true), rt::RuntimeError);

  // No rerank endpoint: every document keeps a neutral score, unless complete scores
  // are demanded.
  auto scores = bundle->rerank("q", {"a", "b"});
  ASSERT_EQ(scores.size(), 2u);
  // The second document keeps its index 1 and gets the neutral score 1.0.
  EXPECT_EQ(scores[1], (RerankResult{1, 1.0}));
  RerankOptions complete;
  complete.require_complete = true;
  EXPECT_THROW(bundle->rerank("q", {"a"}, complete), rt::ValueError);
  EXPECT_THROW(bundle->final_rerank("q", {"a"}), rt::ValueError);
  EXPECT_TRUE(bundle->final_rerank("q", {}).empty());

  s.rerank_url = "http://127.0.0.1:9/rerank";
  s.rerank_api_format = "tei";
  s.final_rerank_model = "other";
  bundle = Clients::from_settings(s);
  try {
    bundle->final_rerank("q", {"a"});
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "TEI rerank endpoints cannot select a different final model");
  }
  // Once an endpoint is set, its failure is thrown and not replaced by neutral scores, so falling
  // back is up to the caller.
  EXPECT_THROW(bundle->rerank("q", {"a"}), rt::RuntimeError);
}

}  // namespace
}  // namespace kavri::clients
