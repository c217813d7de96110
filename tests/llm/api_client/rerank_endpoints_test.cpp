/*
 * Exercises two rerank calls, one to /rerank and one to /v1/rerank, against a local server that
 * records requests. Each call cleans the query and documents, posts them, and turns the reply into
 * index and score pairs that refer to positions in the document list sent. The tests cover the
 * wire body, how lenient each reply reader is, endpoint URL building, which server receives which
 * key, and the asynchronous forms. Tests that script no reply rely on the server's built-in
 * answers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/http_transport.h"
#include "model_endpoint_server.h"

namespace kavri::api_client {
namespace {

using clients::RerankResult;
using test_support::make_json;
using test_support::ModelEndpointServer;
using Json = nlohmann::ordered_json;

class RerankEndpoints : public ::testing::Test {
 protected:
  ModelEndpointServer server;
  // Declared after the server because its initializer needs the server's URL, and members are
  // initialized in declaration order.
  std::shared_ptr<AiohttpClient> client = create_http_client(config::Settings{}, 0, server.base_url());
};

TEST_F(RerankEndpoints, TeiSendsWireTextAndMapsTheAnswer) {
  // The rows come out of rank order by index, with a negative score and an unused text field. The
  // mapping must keep the reply's order, accept the negative score and ignore the text.
  server.script("/rerank", {make_json(Json::array({{{"index", 1}, {"score", 0.9}, {"text", "x"}},
                                                   {{"index", 0}, {"score", -0.25}}}))});
  const auto results =
      tei_rerank(*client, server.base_url() + "//", "  query \r\n", {"doc one  \n\n\n", "\n\ndoc two"}, " key-1 ");
  EXPECT_EQ(results, (std::vector<RerankResult>{{1, 0.9}, {0, -0.25}}));
  const auto sent = server.requests("/rerank");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The query loses its trailing whitespace but keeps its leading spaces; the documents lose
  // trailing blanks and leading newlines.
  EXPECT_EQ(sent[0].json(), (Json{{"query", "  query"}, {"texts", Json::array({"doc one", "doc two"})}, {"truncate", true}}));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer key-1");
}

TEST_F(RerankEndpoints, LocalServerBodiesAndQwen3Templates) {
  // The base URL already ends in /v1/, which must not be doubled in the request path.
  const std::string url = server.base_url() + "/v1/";
  struct Case {
    std::string model, instruction, task;
    Json query;
    Json first_doc;
    std::optional<std::string> instruct;
  };
  // The first case passes a blank task, which falls back to this default. With no instruction, the
  // Qwen3 model gets the task inside the query text and no instruct field. An explicit instruction
  // is trimmed and sent as instruct instead, leaving the query and documents unwrapped. For the
  // other model, a task goes into instruct.
  const std::string task(QWEN3_RERANK_DEFAULT_TASK);
  const Case cases[] = {
      {"Qwen/Qwen3-Reranker-4B", "", " ", "<Instruct>: " + task + "\n<Query>: q", "<Document>:\nbody", std::nullopt},
      {"Qwen/Qwen3-Reranker-4B", "  Find the definition  ", "", "q", "body", "Find the definition"},
      {"bge-reranker-v2", "", "code search", "q", "body", "code search"},
      {"bge-reranker-v2", "", "", "q", "body", std::nullopt},
  };
  for (const auto& c : cases) {
    omlx_rerank(*client, url, "q\n", {"\nbody", "b"}, c.model, "", c.instruction, c.task);
    const Json body = server.requests("/v1/rerank").back().json();
    EXPECT_EQ(body["model"], c.model);
    EXPECT_EQ(body["query"], c.query) << c.model;
    // The template is applied before cleaning: the newline in "\nbody" is then inside the text and
    // survives, whereas without the template it leads the text and is removed.
    EXPECT_EQ(body["documents"][0], c.first_doc) << c.model;
    EXPECT_EQ(body["top_n"], 2);
    EXPECT_EQ(body["return_documents"], false);
    EXPECT_EQ(body.contains("instruct"), c.instruct.has_value()) << c.model;
    if (c.instruct) {
      EXPECT_EQ(body["instruct"], *c.instruct);
    }
    const std::vector<std::string> keys = {"model", "query", "documents", "top_n", "return_documents"};
    std::vector<std::string> got;
    for (const auto& [k, v] : body.items()) got.push_back(k);
    // Cuts off the optional instruct key, which has to come after these five. A body with fewer
    // keys would be padded with empty strings and fail the comparison.
    got.resize(5);
    EXPECT_EQ(got, keys);
  }
  // No key configured: no authorization header at all.
  EXPECT_FALSE(server.requests("/v1/rerank").back().header("authorization").has_value());
}

TEST_F(RerankEndpoints, LocalAnswerMapping) {
  server.script("/v1/rerank",
                {make_json({{"results", Json::array({{{"index", 2}, {"relevance_score", nullptr}, {"score", 0.5}},
                                                      {{"index", 0}, {"score", 0.5}},
                                                      {{"index", 0}},
                                                      {{"index", 1.0}, {"relevance_score", true}}})}}),
                 make_json({{"id", "x"}})});
  // Rows are returned in reply order and index 0 appears twice, since duplicates are not merged. A
  // relevance_score that is present but null gives NaN and does not fall back to score; score is
  // read when relevance_score is absent, as in the second row.
  const auto r = omlx_rerank(*client, server.base_url(), "q", {"a", "b", "c"}, "m");
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].index, 2);
  // NaN never compares equal to itself, so these rows are checked field by field.
  EXPECT_TRUE(std::isnan(r[0].relevance_score));
  EXPECT_EQ(r[1], (RerankResult{0, 0.5}));
  EXPECT_EQ(r[2].index, 0);
  EXPECT_TRUE(std::isnan(r[2].relevance_score));
  // Values the record cannot hold stay invalid: a real-valued index and a boolean score.
  EXPECT_EQ(r[3].index, -1);
  EXPECT_TRUE(std::isnan(r[3].relevance_score));
  // This consumes the second scripted reply, an object without results, which reads as an empty
  // list. An empty document list is still posted, with top_n 0.
  EXPECT_TRUE(omlx_rerank(*client, server.base_url(), "q", {}, "m").empty());
  EXPECT_EQ(server.requests("/v1/rerank").back().json()["documents"], Json::array());
  EXPECT_EQ(server.requests("/v1/rerank").back().json()["top_n"], 0);
}

TEST_F(RerankEndpoints, MalformedAnswersFailWholly) {
  // One bad row fails the whole call, so callers never get a partial ranking. Here a row without a
  // score is an error, unlike in the /v1/rerank reader, where it becomes NaN.
  const std::vector<Json> tei_bad = {Json{{"results", Json::array()}}, Json::array({1}), Json::array({{{"index", 0}}}),
                                     Json("text")};
  for (const auto& body : tei_bad) {
    server.script("/rerank", {make_json(body)});
    EXPECT_THROW(tei_rerank(*client, server.base_url(), "q", {"a"}), MalformedResponseError) << body.dump();
  }
  // An empty object is accepted as no results, although an object holding a results list was
  // rejected above.
  server.script("/rerank", {make_json(Json::object())});
  EXPECT_TRUE(tei_rerank(*client, server.base_url(), "q", {"a"}).empty());

  // The last entry has a score but no index. Without an index the score cannot be tied to a
  // document, so the reply is refused.
  const std::vector<Json> local_bad = {Json::array(), Json{{"results", Json::object()}},
                                       Json{{"results", Json::array({Json::array()})}},
                                       Json{{"results", Json::array({{{"score", 1}}})}}};
  for (const auto& body : local_bad) {
    server.script("/v1/rerank", {make_json(body)});
    EXPECT_THROW(omlx_rerank(*client, server.base_url(), "q", {"a"}, "m"), MalformedResponseError) << body.dump();
  }
}

TEST(RerankEndpointUrls, LocalServerEndpoint) {
  EXPECT_EQ(detail::omlx_rerank_endpoint("http://h:1/v1/rerank/"), "http://h:1/v1/rerank");
  EXPECT_EQ(detail::omlx_rerank_endpoint("http://h:1/rerank"), "http://h:1/v1/rerank");
  EXPECT_EQ(detail::omlx_rerank_endpoint("http://h:1/v1"), "http://h:1/v1/rerank");
  EXPECT_EQ(detail::omlx_rerank_endpoint("http://h:1"), "http://h:1/v1/rerank");
  // The match on /v1 is case-sensitive, so /V1 is kept as an ordinary path prefix and /v1/rerank
  // is added after it.
  EXPECT_EQ(detail::omlx_rerank_endpoint("http://h:1/V1"), "http://h:1/V1/v1/rerank");
}

TEST(RerankEndpointKeys, KeysStayWithTheirOrigin) {
  ModelEndpointServer a;
  ModelEndpointServer b;
  // One client serves both routes, as a model client bundle does.
  const auto client = create_http_client(config::Settings{}, 0, a.base_url());
  auto audit = std::make_shared<http_transport::ModelRouteAudit>();
  // Routes are recorded while this object is alive, so it has to stay in scope across the three
  // calls.
  auto scope = http_transport::model_route_audit(audit);
  tei_rerank(*client, a.base_url(), "q", {"x"}, "key-for-a");
  omlx_rerank(*client, b.base_url(), "q", {"x"}, "model-b", "key-for-b");
  // Repeats the first route without a key, to show that the client does not remember the one sent
  // earlier.
  tei_rerank(*client, a.base_url(), "q", {"x"});
  for (const auto& req : a.requests()) {
    EXPECT_EQ(req.body.find("key-for"), std::string::npos);
    for (const auto& [k, v] : req.headers) EXPECT_EQ(v.find("key-for-b"), std::string::npos) << k;
  }
  for (const auto& req : b.requests()) {
    for (const auto& [k, v] : req.headers) EXPECT_EQ(v.find("key-for-a"), std::string::npos) << k;
  }
  EXPECT_EQ(a.requests()[0].header("authorization"), "Bearer key-for-a");
  EXPECT_FALSE(a.requests()[1].header("authorization").has_value());
  EXPECT_EQ(b.requests()[0].header("authorization"), "Bearer key-for-b");
  const auto routes = audit->routes();
  // Three calls give two routes: the repeated call to the first server adds no new entry.
  ASSERT_EQ(routes.size(), 2u);
  for (const auto& r : routes) EXPECT_EQ(r.provider.find("key"), std::string::npos);
}

TEST(AsyncRerankEndpoints, BothForms) {
  ModelEndpointServer server;
  const auto client = create_async_http_client(config::Settings{}, 0, server.base_url());
  const auto tei = async_tei_rerank(client, server.base_url(), "alpha beta", {"alpha", "gamma"})->get();
  EXPECT_EQ(tei, (std::vector<RerankResult>{{0, 0.5}, {1, 0.0}}));
  const auto local = async_omlx_rerank(client, server.base_url(), "alpha", {"gamma", "alpha"}, "m")->get();
  // The index is the position in the list that was sent, not the rank: "alpha" was sent second, so
  // index 1 comes first.
  EXPECT_EQ(local, (std::vector<RerankResult>{{1, 1.0}, {0, 0.0}}));
}

}  // namespace
}  // namespace kavri::api_client
