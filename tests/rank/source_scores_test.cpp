/*
 * Scores source profiles against a query over three channels, BM25, Jaccard and an optional rerank
 * score, with a local scripted server answering the rerank calls. Each test scripts an answer if
 * it needs one, calls score_sources and then checks the scores and often the number of requests.
 * The lexical scores must come out whatever happens to the rerank call.
 */
#include <gtest/gtest.h>

#include "kavri/core/request_env.h"
#include "kavri/rank/source_scores.h"
#include "kavri/text/lexical_scoring.h"
#include "model_endpoint_server.h"

namespace kavri::source_scores {
namespace {

using test_support::Json;
using test_support::make_json;
using test_support::ModelEndpointServer;

// A bundle whose rerank endpoint is the local scripted server (TEI form), with
// the persistent score cache kept out.
class SourceScoresTest : public ::testing::Test {
 protected:
  // An empty model name gives a bundle that sends no rerank request, which one test relies on.
  std::shared_ptr<clients::Clients> bundle(const std::string& model = "bge-reranker-v2-m3") {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = model;
    return clients::Clients::from_settings(s);
  }
  ModelEndpointServer server_;
  // Kept as a member so that the setting lasts for the whole test; a stored score would spare a
  // request and upset the counts below.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  const std::vector<SourceProfile> profiles_{{"mail", "mail archive of the team"},
                                             {"wiki", "team wiki pages and notes"},
                                             {"code", "source code of the parser"}};
};

TEST_F(SourceScoresTest, OneBatchedRerankCallBesideBothLexicalChannels) {
  // The answer lists index 2 before 0 and leaves out 1, so the scores have to be placed by index
  // and not by position.
  server_.script("/rerank", {make_json(Json::array({{{"index", 2}, {"score", -0.5}}, {{"index", 0}, {"score", 0.75}}}))});
  const SourceScoreMap out = score_sources("parser source", profiles_, bundle().get(), {nullptr, "find code"});

  std::vector<std::string> texts;
  // BM25 weighs a word by the whole set of texts, so the expected values need the three
  // descriptions together.
  for (const auto& p : profiles_) texts.push_back(p.second);
  const auto bm25 = lexical_scoring::compute_bm25_scores("parser source", texts);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].first, profiles_[i].first);
    EXPECT_EQ(out[i].second.bm25, bm25[i]);
    EXPECT_EQ(out[i].second.jaccard, rerank::jaccard_2gram("parser source", profiles_[i].second));
  }
  EXPECT_GT(out[2].second.bm25, 0.0);
  EXPECT_EQ(out[0].second.bm25, 0.0);
  // Raw scores on the model's axis; the position the answer left out has none.
  EXPECT_EQ(out[0].second.ce, 0.75);
  EXPECT_FALSE(out[1].second.ce.has_value());
  EXPECT_EQ(out[2].second.ce, -0.5);

  const auto sent = server_.requests("/rerank");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["texts"].size(), 3u);
  EXPECT_EQ(sent[0].json()["query"], "<intent>find code</intent>\n<query>parser source</query>");
}

TEST_F(SourceScoresTest, WithoutAWorkingRerankTheLexicalChannelsStay) {
  EXPECT_TRUE(score_sources("q", {}, bundle().get()).empty());
  EXPECT_EQ(server_.request_count(), 0u);

  server_.script("/rerank", {make_json({{"error", "bad"}}, 400)});
  // Both bundles are held in variables because the loop works with raw pointers to them.
  const auto unnamed = bundle("");
  const auto failing = bundle();
  for (clients::Clients* c : {static_cast<clients::Clients*>(nullptr), unnamed.get(), failing.get()}) {
    const SourceScoreMap out = score_sources("team notes", profiles_, c);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& [id, scores] : out) EXPECT_FALSE(scores.ce.has_value()) << id;
    EXPECT_GT(out[1].second.bm25, 0.0);
    EXPECT_GT(out[1].second.jaccard, 0.0);
  }
  // The 400 answer is not tried again.
  EXPECT_EQ(server_.request_count(), 1u);  // only the configured bundle asked, once
}

TEST_F(SourceScoresTest, DuplicateIdKeepsItsFirstPlaceWithTheLastScores) {
  const std::vector<SourceProfile> profiles{{"a", "alpha"}, {"b", "beta"}, {"a", "gamma gamma"}};
  const SourceScoreMap out = score_sources("gamma", profiles, nullptr);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "a");
  EXPECT_EQ(out[1].first, "b");
  // Only the last profile contains "gamma", so a positive score in first place shows that it
  // replaced the one for "alpha".
  EXPECT_GT(out[0].second.bm25, 0.0);
  EXPECT_EQ(out[0].second.jaccard, rerank::jaccard_2gram("gamma", "gamma gamma"));
  // A query without BM25 tokens still gets its Jaccard.
  const SourceScoreMap bare = score_sources("!!", {{"x", "wow!!"}}, nullptr);
  EXPECT_EQ(bare[0].second.bm25, 0.0);
  // "!!" and "wow!!" share a pair of characters, and that is all Jaccard needs.
  EXPECT_GT(bare[0].second.jaccard, 0.0);
}

}  // namespace
}  // namespace kavri::source_scores
