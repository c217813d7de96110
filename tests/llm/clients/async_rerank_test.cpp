/*
 * Drives the asynchronous rerank client against a scripted test server and checks both the ranked
 * rows and the requests that produced them. Documents are decimal numbers as text and the handlers
 * score each by its number, so a row mapped back to the wrong position shows up as a wrong score.
 * Pointwise batches may overlap, while listwise windows go out one at a time. Recorded requests
 * add up within a test, so later counts include earlier calls, and a trace session must be open
 * before the call it observes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

// Scores each text by its number / 1000, the batch's rows in reverse order.
ScriptedResponse tei_by_number(const RecordedRequest& req) {
  Json out = Json::array();
  const auto texts = req.json()["texts"];
  // The test comes before the decrement, so the unsigned index runs from size - 1 down to 0 and an
  // empty batch adds no rows.
  for (std::size_t i = texts.size(); i-- > 0;) {
    out.push_back({{"index", i}, {"score", std::stod(texts[i].get<std::string>()) / 1000.0}});
  }
  auto r = test_support::make_json(out);
  // Holds each request open long enough for others to overlap it; the lower bound on peak_active
  // depends on this.
  r.delay = std::chrono::milliseconds(60);
  return r;
}

ScriptedResponse local_by_number(const RecordedRequest& req) {
  Json results = Json::array();
  const auto documents = req.json()["documents"];
  for (std::size_t i = 0; i < documents.size(); ++i) {
    results.push_back({{"index", i}, {"relevance_score", std::stod(documents[i].get<std::string>()) / 1000.0}});
  }
  auto r = test_support::make_json({{"results", results}});
  r.delay = std::chrono::milliseconds(20);
  return r;
}

// Each text equals its own position, so an expected index also gives the expected score: document
// 44 scores 0.044.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> docs;
  for (int i = 0; i < n; ++i) docs.push_back(std::to_string(i));
  return docs;
}

class AsyncRerankTest : public ::testing::Test {
 protected:
  std::shared_ptr<AsyncClients> bundle(const std::string& format, const std::string& model, std::int64_t batch) {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = format;
    s.rerank_model = model;
    s.rerank_batch_size = batch;
    return AsyncClients::from_settings(s);
  }
  // GoogleTest builds a new fixture for each test, so request counts start from zero.
  ModelEndpointServer server_;
};

TEST_F(AsyncRerankTest, PointwiseBatchesOverlapUpToThreeAndMapBackInOrder) {
  server_.on("/rerank", tei_by_number);
  auto clients = bundle("tei", "bge-reranker-v2-m3", 10);
  perf::start_trace_session("q", "test");
  // 45 documents in batches of 10 make five requests: four of 10 and one of 5.
  const auto rows = clients->arerank("q", numbered(45));
  const auto trace = *perf::end_trace_session();
  clients->close();

  ASSERT_EQ(rows.size(), 45u);
  // The server saw this document as index 4 of the fifth batch; adding the batch start of 40 gives
  // 44.
  EXPECT_EQ(rows.front(), (RerankResult{44, 0.044}));
  EXPECT_EQ(rows[1], (RerankResult{43, 0.043}));
  EXPECT_EQ(rows.back(), (RerankResult{0, 0.0}));
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_LE(server_.peak_active(), 3);
  EXPECT_GE(server_.peak_active(), 2);
  const auto& events = trace["rerank_http_batches"];
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t b = 0; b < 5; ++b) {
    // Events are expected in batch order (0, 10, 20, 30, 40), whichever overlapping request
    // finished first.
    EXPECT_EQ(events[b]["batch_start"], b * 10);
    EXPECT_EQ(events[b]["format"], "tei");
    EXPECT_EQ(events[b]["endpoint_host"], server_.base_url().substr(7));
  }
  EXPECT_EQ(events[4]["batch_docs"], 5);
}

TEST_F(AsyncRerankTest, ListwiseWindowsStaySequentialAndAFailureStopsTheRest) {
  server_.on("/v1/rerank", local_by_number);
  auto clients = bundle("omlx", "jinaai/jina-reranker-v3", 32);
  // The configured batch of 32 does not split this call: 50 documents fit in one window of 64.
  EXPECT_EQ(clients->arerank("q", numbered(50)).size(), 50u);
  ASSERT_EQ(server_.requests("/v1/rerank").size(), 1u);

  const auto rows = clients->arerank("q", numbered(100));
  auto sent = server_.requests("/v1/rerank");
  // One request from the call above plus two for 100 documents, split as 64 and 36.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].json()["documents"].size(), 64u);
  EXPECT_EQ(sent[2].json()["documents"].size(), 36u);
  EXPECT_EQ(server_.peak_active(), 1);
  EXPECT_EQ(rows.front(), (RerankResult{99, 0.099}));

  // 150 documents go out as 64, 64 and 22; the second batch fails, so the
  // third is never sent and the call records no trace event.
  server_.on("/v1/rerank", [](const RecordedRequest& req) {
    // A window's first document is also its start offset, so "64" picks out the second window.
    if (req.json()["documents"][0] == "64") return test_support::make_json({{"error", "bad"}}, 400);
    return local_by_number(req);
  });
  perf::start_trace_session("q", "test");
  EXPECT_ANY_THROW(clients->arerank("q", numbered(150)));
  const auto trace = *perf::end_trace_session();
  EXPECT_FALSE(trace.contains("rerank_http_batches"));
  for (const auto& r : server_.requests("/v1/rerank")) EXPECT_NE(r.json()["documents"][0], "128");
  clients->close();
}

TEST_F(AsyncRerankTest, PartialAnswersPassThroughAndUnconfiguredRoutesAnswerNeutrally) {
  // Rows outside their batch are dropped; equal scores keep the service's order.
  server_.script("/v1/rerank",
                 {test_support::make_json({{"results", Json::array({{{"index", 2}, {"relevance_score", 0.5}},
                                                                    {{"index", 3}, {"relevance_score", 0.9}},
                                                                    {{"index", -1}, {"relevance_score", 0.9}},
                                                                    {{"index", 0}, {"relevance_score", 0.5}}})}})});
  // An unknown wire format falls back to the local server's form.
  auto clients = bundle("OMLX", "bge-reranker-v2-m3", 10);
  perf::start_trace_session("q", "test");
  const auto rows = clients->arerank("q", {"a  \r\n\r\n\r\nb   ", "c", "d"});
  const auto trace = *perf::end_trace_session();
  // With three documents only indexes 0 to 2 are valid, so the rows for 3 and -1 go. Document 1
  // got no score and is not filled in.
  EXPECT_EQ(rows, (std::vector<RerankResult>{{2, 0.5}, {0, 0.5}}));
  const auto& event = trace["rerank_http_batches"][0];
  EXPECT_EQ(event["format"], "omlx");
  // Counted on the canonical wire forms ("a\n\nb", "c", "d").
  EXPECT_EQ(event["sum_chars"], 6);
  EXPECT_EQ(event["max_chars"], 4);
  EXPECT_EQ(server_.requests("/v1/rerank")[0].json()["documents"][0], "a\n\nb");
  clients->close();

  auto bare = AsyncClients::from_settings(config::Settings{});
  EXPECT_TRUE(bare->arerank("q", {}).empty());
  // Without a configured service each document gets 1.0 in input order, and the final count shows
  // that no request was sent.
  EXPECT_EQ(bare->arerank("q", {"x", "y", "z"}),
            (std::vector<RerankResult>{{0, 1.0}, {1, 1.0}, {2, 1.0}}));
  bare->close();
  EXPECT_EQ(server_.request_count(), 1u);
}

}  // namespace
}  // namespace kavri::clients
