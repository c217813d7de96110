/*
 * Checks how endpoint URLs are classed as local or remote, and how model requests are tallied per
 * origin and model. The tally is driven in two ways: directly through record(), and through
 * record_model_request(), which finds its audit in the scope that model_route_audit() opened. That
 * scope lasts as long as the returned object and follows work handed to submit_with_context(), so
 * the worker tests wait for each result before they read the routes.
 */
#include "kavri/llm/http_transport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::http_transport {
namespace {

using nlohmann::ordered_json;

TEST(LocalEndpoint, LoopbackAndMalformedAreLocalEverythingElseRemote) {
  // Text that does not parse as a URL, the empty string included, falls on the local side, so the
  // environment is not trusted for it.
  for (const char* url : {"http://localhost:8000/v1", "http://LocalHost", "http://127.0.0.1:9/x", "https://127.9.8.7",
                          "http://[::1]:8080/v1", "http://[::1]", "", "not a url", "http://[::1:80/"}) {
    EXPECT_TRUE(is_local_endpoint(url)) << url;
    EXPECT_FALSE(trust_env_for_endpoint(url)) << url;
  }
  // Only the plain spellings of loopback count. A trailing dot, the long IPv6 form and an
  // IPv4-mapped address are all treated as remote.
  for (const char* url : {"http://0.0.0.0:8000", "http://192.168.1.5", "http://10.0.0.1:80", "https://api.example.com",
                          "http://localhost.:8000", "http://[0:0:0:0:0:0:0:1]/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_FALSE(is_local_endpoint(url)) << url;
    EXPECT_TRUE(trust_env_for_endpoint(url)) << url;
  }
}

TEST(ModelRouteAudit, CountsPerOriginAndModelWithoutContent) {
  ModelRouteAudit audit;
  EXPECT_TRUE(audit.routes().empty());
  const ordered_json with_model = {{"model", "bge"}, {"query", "secret prompt"}};
  audit.record("https://user:pw@API.Example.com:443/v1/rerank?key=k1", &with_model);
  audit.record("https://api.example.com:443/other/path", &with_model);
  // Missing, empty, null and zero models and a body that is no object all fall under
  // "server-configured". These five and the null body below make the count of 6.
  const ordered_json blank_models[] = {ordered_json::object(), {{"model", ""}}, {{"model", nullptr}},
                                       ordered_json::array({1}), {{"model", 0}}};
  for (const auto& body : blank_models) audit.record("http://[::1]:8080/v1/rerank", &body);
  audit.record("http://[::1]:8080/v1/rerank", nullptr);
  audit.record("http://a.example", &with_model);

  const auto routes = audit.routes();
  ASSERT_EQ(routes.size(), 3u);
  // The origin drops credentials, path and query, lowercases the host, keeps an explicit port and
  // loses the IPv6 brackets. Routes come out sorted by origin, where ':' precedes 'a'.
  EXPECT_EQ(routes[0], (ModelRoute{"http://::1:8080", "server-configured", 6}));
  EXPECT_EQ(routes[1], (ModelRoute{"http://a.example", "bge", 1}));
  EXPECT_EQ(routes[2], (ModelRoute{"https://api.example.com:443", "bge", 2}));
  // The snapshot is a copy.
  audit.record("http://a.example", &with_model);
  EXPECT_EQ(routes[1].requests, 1);
}

TEST(ModelRouteAudit, BadPortOrBracketFailsWithoutEchoingTheQuery) {
  ModelRouteAudit audit;
  for (const char* url : {"http://h:70000/x?key=sekrit", "http://h:abc/?key=sekrit", "http://[::1/?key=sekrit"}) {
    try {
      audit.record(url, nullptr);
      ADD_FAILURE() << url;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).find("sekrit"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(audit.routes().empty());
}

TEST(ModelRouteAudit, ScopesNestAndFollowWorkersAndFailures) {
  const ordered_json body = {{"model", "m"}};
  record_model_request("http://x.example/", &body);  // no scope: nothing happens
  auto outer = std::make_shared<ModelRouteAudit>();
  auto inner = std::make_shared<ModelRouteAudit>();
  {
    auto outer_scope = model_route_audit(outer);
    record_model_request("http://x.example/", &body);
    try {
      auto inner_scope = model_route_audit(inner);
      record_model_request("http://x.example/", &body);
      // A worker started with the request's context counts on the same audit.
      rt::workers::submit_with_context([body] { record_model_request("http://x.example/", &body); })->get();
      // Unwinding destroys inner_scope, which makes the outer audit active again for the next
      // record. Each audit thus ends with two requests.
      throw rt::RuntimeError("boom");
    } catch (const rt::RuntimeError&) {
    }
    record_model_request("http://x.example/", &body);
  }
  record_model_request("http://x.example/", &body);
  EXPECT_EQ(outer->routes(), (std::vector<ModelRoute>{{"http://x.example", "m", 2}}));
  EXPECT_EQ(inner->routes(), (std::vector<ModelRoute>{{"http://x.example", "m", 2}}));
  EXPECT_EQ(active_model_route_audit(), nullptr);
}

TEST(ModelRouteAudit, ConcurrentRecordsAreExact) {
  auto audit = std::make_shared<ModelRouteAudit>();
  auto scope = model_route_audit(audit);
  std::vector<std::shared_ptr<rt::workers::ResultCell<void>>> cells;
  for (int t = 0; t < 8; ++t) {
    cells.push_back(rt::workers::submit_with_context([] {
      for (int i = 0; i < 500; ++i) record_model_request("http://h.example/v1", nullptr);
    }));
  }
  // Waiting on each cell makes the 8 x 500 = 4000 records complete before the routes are read.
  for (auto& c : cells) c->get();
  EXPECT_EQ(audit->routes(), (std::vector<ModelRoute>{{"http://h.example", "server-configured", 4000}}));
}

}  // namespace
}  // namespace kavri::http_transport
