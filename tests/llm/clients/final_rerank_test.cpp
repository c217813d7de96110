/*
 * Runs the final reranking pass of a client bundle against a scripted model endpoint and judges it
 * by the rows returned and the requests recorded. A listwise model receives its window whole, up
 * to a fixed request size, and its scores are never reused. A pointwise model goes through the
 * same score cache as the ordinary route, so a window already scored there costs no request. Both
 * kinds are strict: a bad score fails the call with an error instead of giving partial rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

// This model id selects the whole-window route. The bge model used in other tests stands for the
// pointwise kind.
constexpr const char* LISTWISE = "jinaai/jina-reranker-v3";

// A local-server answer scoring each document by its number / 1000, so that a
// higher number ranks first and every score stays inside [-1, 1].
ScriptedResponse score_documents(const RecordedRequest& req) {
  Json results = Json::array();
  const auto documents = req.json()["documents"];
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // The index is the position within this request, not within the caller's window, so the client
    // has to add the offset of the batch. Documents must be numeric text, since std::stod throws
    // on anything else.
    results.push_back({{"index", i}, {"relevance_score", std::stod(documents[i].get<std::string>()) / 1000.0}});
  }
  return test_support::make_json({{"results", results}});
}

// Each document's text equals its position, so a result row can be checked at a glance: document
// 39 must carry the score 0.039.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back(std::to_string(i));
  return docs;
}

class FinalRerankTest : public ::testing::Test {
 protected:
  // An empty final_model leaves the final pass to use the ordinary rerank model. The format also
  // picks the path: "omlx" posts to /v1/rerank and "tei" to /rerank.
  config::Settings settings(const std::string& format, const std::string& model, const std::string& final_model) {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = format;
    s.rerank_model = model;
    s.final_rerank_model = final_model;
    return s;
  }
  ModelEndpointServer server_;
  // The flag is 0, yet the pointwise test below still finds its scores, so those hits come from
  // the bundle's memory.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(FinalRerankTest, ListwiseWindowGoesOutWholeAndSplitsOnlyPastItsRequestSize) {
  server_.on("/v1/rerank", score_documents);
  auto s = settings("omlx", "bge-reranker-v2-m3", LISTWISE);
  // With this batch size an ordinary split of forty documents would give requests of 16, 16 and 8.
  // The single request below shows that the listwise route does not follow the setting.
  s.rerank_batch_size = 16;
  auto bundle = Clients::from_settings(s);

  const auto forty = bundle->final_rerank("q", numbered(40));
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(forty.front(), (RerankResult{39, 0.039}));
  auto sent = server_.requests("/v1/rerank");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["documents"].size(), 40u);
  EXPECT_EQ(sent[0].json()["model"], LISTWISE);

  const auto hundred = bundle->final_rerank("q", numbered(100));
  sent = server_.requests("/v1/rerank");
  // The list includes the earlier request, so the hundred documents account for entries 1 and 2,
  // cut as 64 + 36. Local index 35 of the second one is document 64 + 35 = 99.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json()["documents"].size(), 64u);
  EXPECT_EQ(sent[2].json()["documents"].size(), 36u);
  ASSERT_EQ(hundred.size(), 100u);
  // The second batch's local indices map back past the first batch, and the
  // rows come back highest first.
  EXPECT_EQ(hundred.front(), (RerankResult{99, 0.099}));
  EXPECT_EQ(hundred.back(), (RerankResult{0, 0.0}));

  // Never cached: the same window is asked for again.
  bundle->final_rerank("q", numbered(40));
  // One request for the first forty, two for the hundred and one more for the repeated forty.
  EXPECT_EQ(server_.requests("/v1/rerank").size(), 4u);
}

TEST_F(FinalRerankTest, ListwiseAnswersMustBeCompleteAndFailuresAreNotRetried) {
  auto bundle = Clients::from_settings(settings("omlx", LISTWISE, ""));
  const std::vector<std::string> window = {"1", "2", "3"};
  struct Case {
    const char* name;
    ScriptedResponse answer;
    const char* message;
  };
  // The first answer scores two of three documents. The second scores all three, but 1.5 lies
  // outside [-1, 1].
  const std::vector<Case> cases = {
      {"missing document", test_support::make_local_rerank({0.3, 0.2}), "rerank provider response is incomplete"},
      {"score out of range", test_support::make_local_rerank({0.3, 1.5, 0.1}),
       "rerank provider response score is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.script("/v1/rerank", {c.answer});
    try {
      bundle->final_rerank("q", window);
      // ADD_FAILURE records the problem and carries on, so the remaining rows still run, whereas
      // FAIL would leave the test.
      ADD_FAILURE() << "expected a strictness error";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }

  // The strictness cases above have already sent requests, so the check for a missing retry counts
  // from here.
  const std::size_t before = server_.requests("/v1/rerank").size();
  server_.script("/v1/rerank", {test_support::make_json({{"error", "busy"}}, 503)});
  EXPECT_ANY_THROW(bundle->final_rerank("q", window));
  EXPECT_EQ(server_.requests("/v1/rerank").size(), before + 1);
}

TEST_F(FinalRerankTest, PointwiseFinalModelSharesTheOrdinaryScoreCache) {
  // The ordinary route scored the window with the same model: the final pass
  // finds every score in memory and sends nothing.
  auto bundle = Clients::from_settings(settings("tei", "bge-reranker-v2-m3", " bge-reranker-v2-m3 "));
  // The configured final model has spaces around its name. It must still count as the same model,
  // because a TEI endpoint refuses a different one.
  server_.script("/rerank", {test_support::make_tei_rerank({0.2, 0.9})});
  const auto ordinary = bundle->rerank("q", {"a", "b"});
  EXPECT_EQ(server_.request_count(), 1u);
  const auto final_rows = bundle->final_rerank("q", {"a", "b"});
  EXPECT_EQ(final_rows, ordinary);
  EXPECT_EQ(final_rows.front(), (RerankResult{1, 0.9}));
  EXPECT_EQ(server_.request_count(), 1u);

  // Strict: a pointwise score outside [-1, 1] fails the final pass.
  server_.script("/rerank", {test_support::make_tei_rerank({3.0})});
  // "c" has not been scored yet, so it misses the cache and really receives the scripted 3.0.
  EXPECT_THROW(bundle->final_rerank("q", {"c"}), rt::ValueError);
}

TEST_F(FinalRerankTest, ConfigurationErrorsComeBeforeAnyRequest) {
  struct Case {
    const char* format;
    const char* model;
    const char* final_model;
    const char* message;
  };
  // In the first row a final model made of blanks counts as absent, and there is no ordinary model
  // to fall back on. In the second the two names differ, which the TEI format cannot express.
  for (const Case& c : std::vector<Case>{
           {"omlx", "", "  ", "final rerank model is not configured"},
           {"tei", "m", "n", "TEI rerank endpoints cannot select a different final model"},
       }) {
    SCOPED_TRACE(c.message);
    auto bundle = Clients::from_settings(settings(c.format, c.model, c.final_model));
    try {
      bundle->final_rerank("q", {"a"});
      ADD_FAILURE() << "expected a configuration error";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The same misconfigured bundle accepts an empty window, so emptiness is checked before the
    // configuration.
    EXPECT_TRUE(bundle->final_rerank("q", {}).empty());
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
}  // namespace kavri::clients
