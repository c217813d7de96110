/*
 * Drives the HTTP clients against a scripted local server and checks both what callers get back
 * and what the server saw. The base URL given to the factory decides whether a client behaves as
 * local or remote, while each request names its own full URL, so a remote client can be tested
 * against the local server. Where a route audit is in scope, it counts the attempts made by the
 * calls after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/http_transport.h"
#include "kavri/rt/json_text.h"
#include "config/process_env_guard.h"
#include "model_endpoint_server.h"

namespace kavri::api_client {
namespace {

using test_support::make_drop;
using test_support::make_json;
using test_support::make_text;
using test_support::ModelEndpointServer;
using Json = nlohmann::ordered_json;

// Two spellings of one name can sit side by side. get and contains ignore case and get takes the
// first match, while find and set go by exact spelling; so setting "x-id" leaves "X-Id" as it was.
TEST(HttpHeaders, OnlyGetAndMembershipIgnoreCase) {
  Headers h{{"Content-Type", "application/json"}, {"X-Id", "first"}, {"x-id", "second"}};
  EXPECT_EQ(h.get("content-type"), "application/json");
  EXPECT_TRUE(h.contains("CONTENT-TYPE"));
  EXPECT_EQ(h.find("content-type"), nullptr);
  EXPECT_EQ(h.get("X-ID"), "first");
  EXPECT_EQ(h.get("missing", "dflt"), "dflt");
  h.set("x-id", "third");
  EXPECT_EQ(*h.find("x-id"), "third");
  EXPECT_EQ(*h.find("X-Id"), "first");
}

TEST(HttpResponse, JsonAndStatus) {
  const AiohttpResponse empty("GET", "http://h/x", 200, "", std::nullopt);
  EXPECT_THROW(empty.json(), rt::json_text::JSONDecodeError);
  const AiohttpResponse spaces("GET", "http://h/x", 200, "   ", std::nullopt);
  EXPECT_THROW(spaces.json(), rt::json_text::JSONDecodeError);
  // A body of "null" is valid JSON and must come back as a null value, unlike an empty or blank
  // body, which throws.
  const AiohttpResponse null_body("GET", "http://h/x", 200, "null", Json(nullptr));
  EXPECT_TRUE(null_body.json().is_null());

  // 399 is just below the error range, so this call must return without throwing.
  AiohttpResponse(  "GET", "http://h/x", 399, "", std::nullopt).raise_for_status();
  try {
    AiohttpResponse("POST", "http://h/x", 500, R"({"error":"provider secret detail"})",
                    Json::parse(R"({"error":"provider secret detail"})"), Headers{{"x-request-id", "r1"}})
        .raise_for_status();
    FAIL();
  } catch (const HttpStatusError& e) {
    // The message holds the status alone, so the provider's error text does not reach a log
    // through what().
    EXPECT_STREQ(e.what(), "HTTP 500");
    EXPECT_EQ(e.status_code(), 500);
    EXPECT_EQ(e.request(), (RequestInfo{"POST", "http://h/x"}));
    EXPECT_EQ(e.headers().get("x-request-id"), "r1");
  }
}

TEST(HttpClientFactory, LocalEndpointsAreHermetic) {
  const config::Settings settings{};
  // With no base URL the client is treated like a local one: it closes connections and ignores the
  // environment.
  const auto none = create_http_client(settings);
  EXPECT_EQ(none->headers(), (Headers{{"Connection", "close"}}));
  EXPECT_FALSE(none->trust_env());
  EXPECT_DOUBLE_EQ(none->timeout().read, default_timeout());
  EXPECT_EQ(create_http_client(settings, 0, "http://127.0.0.1:8000")->headers(), (Headers{{"Connection", "close"}}));
  const auto remote = create_http_client(settings, 0, "https://api.example.com/v1");
  EXPECT_TRUE(remote->headers().empty());
  EXPECT_TRUE(remote->trust_env());
}

TEST(HttpClient, SendsJsonWithMergedHeadersAndCountsEveryAttempt) {
  ModelEndpointServer server;
  // The replies are used up in order: a success, a dropped connection, then a 503.
  server.script("/v1/thing", {make_json({{"ok", true}}, 200, {{"X-Request-Id", "abc"}}), make_drop(),
                              make_text("nope", 503)});
  const auto client = create_http_client(config::Settings{}, 0, server.base_url());
  auto audit = std::make_shared<http_transport::ModelRouteAudit>();
  auto scope = http_transport::model_route_audit(audit);

  RequestOptions opts;
  opts.json = Json{{"model", "m1"}, {"query", "q"}};
  // The caller's Connection value has to replace the "close" that a local client sends by default.
  opts.headers = Headers{{"Authorization", "Bearer k"}, {"Connection", "keep-alive-override"}};
  const auto ok = client->request("POST", server.base_url() + "/v1/thing", opts);
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.json(), (Json{{"ok", true}}));
  EXPECT_EQ(ok.headers.get("X-REQUEST-ID"), "abc");
  EXPECT_EQ(ok.request, (RequestInfo{"POST", server.base_url() + "/v1/thing"}));

  // A dropped connection throws, whereas the 503 after it comes back as a normal response for the
  // caller to judge.
  EXPECT_THROW(client->request("POST", server.base_url() + "/v1/thing", opts), HttpTransportError);
  const auto failing = client->request("POST", server.base_url() + "/v1/thing", opts);
  EXPECT_EQ(failing.status_code, 503);
  EXPECT_EQ(failing.text, "nope");

  const auto seen = server.requests("/v1/thing");
  // Exactly three requests arrived for three calls, so the client did not retry the dropped one by
  // itself.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].json(), *opts.json);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
  EXPECT_EQ(seen[0].header("connection"), "keep-alive-override");
  // A route is the origin without the path, plus the model named in the JSON body. Its count of 3
  // includes the dropped and the 503 attempts.
  EXPECT_EQ(audit->routes(),
            (std::vector<http_transport::ModelRoute>{{"http://127.0.0.1:" + std::to_string(server.port()), "m1", 3}}));
}

TEST(HttpClient, RedirectsAndHostNamesThroughTheLane) {
  ModelEndpointServer server;
  server.script("/moved", {make_text("", 302, "text/plain", {{"Location", "/target"}})});
  server.script("/target", {make_json({{"here", 1}})});
  const auto client = create_http_client(config::Settings{}, 0, server.base_url());
  RequestOptions no_follow;
  no_follow.allow_redirects = false;
  const auto redirect = client->request("GET", server.base_url() + "/moved", no_follow);
  EXPECT_EQ(redirect.status_code, 302);
  // An unfollowed redirect is not an error, so this must not throw.
  redirect.raise_for_status();
  // The same 302 is served again, and this time its relative Location is followed to /target.
  EXPECT_EQ(client->request("GET", server.base_url() + "/moved").json(), (Json{{"here", 1}}));
  // A host name is looked up on the daemon lane and pinned into the transfer.
  EXPECT_EQ(client->request("GET", server.localhost_url() + "/target").status_code, 200);
}

TEST(HttpClient, PerRequestTimeoutAndTransportFailures) {
  ModelEndpointServer server;
  test_support::ScriptedResponse slow = make_json({{"late", true}});
  // The delay is far above the 0.2 s limit, and the 1000 ms bound below lies between them, so the
  // test passes only if the client gives up before the reply is due.
  slow.delay = std::chrono::milliseconds(1500);
  server.script("/slow", {slow, make_json({{"late", false}})});
  const auto client = create_http_client(config::Settings{}, 0, server.base_url());
  RequestOptions quick;
  quick.timeout = 0.2;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(client->request("GET", server.base_url() + "/slow", quick), HttpTimeoutError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  // The next request has the client's own limit again.
  EXPECT_EQ(client->request("GET", server.base_url() + "/slow").json(), (Json{{"late", false}}));

  // Nothing listens on port 1: refused, a transport failure but no time-out.
  try {
    client->request("GET", "http://127.0.0.1:1/x");
    // The time-out clause comes first so that a time-out cannot be taken for a plain transport
    // failure by the clause after it.
    FAIL();
  } catch (const HttpTimeoutError&) {
    FAIL() << "refused is not a time-out";
  } catch (const HttpTransportError& e) {
    EXPECT_EQ(e.request(), (RequestInfo{"GET", "http://127.0.0.1:1/x"}));
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(HttpClient, BodiesDecodeByCharsetAndUndecodableBodiesPassThrough) {
  ModelEndpointServer server;
  server.script("/latin", {make_text("caf\xe9", 200, "text/plain; charset=ISO-8859-1")});
  server.script("/bad", {make_text("\xff\xfe", 200, "application/json")});
  const auto client = create_http_client(config::Settings{}, 0, server.base_url());
  // Byte E9 is "é" in ISO-8859-1 and comes back as the UTF-8 pair C3 A9.
  EXPECT_EQ(client->request("GET", server.base_url() + "/latin").text, "caf\xc3\xa9");
  // FF FE is not valid UTF-8. The decoding error reaches the caller as it is, not wrapped as a
  // transport failure.
  EXPECT_THROW(client->request("GET", server.base_url() + "/bad"), rt::UnicodeError);
}

TEST(HttpClient, CloseIsFinalAndIdempotent) {
  ModelEndpointServer server;
  const auto client = create_http_client(config::Settings{}, 0, server.base_url());
  client->close();
  client->close();
  auto audit = std::make_shared<http_transport::ModelRouteAudit>();
  auto scope = http_transport::model_route_audit(audit);
  try {
    client->request("GET", server.base_url() + "/v1/embeddings");
    FAIL();
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "AiohttpClient is closed");
  }
  // The closed check comes before any counting or sending, so neither the audit nor the server
  // notices the call.
  EXPECT_TRUE(audit->routes().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, AtMostTwentyOnTheWireAtOnce) {
  ModelEndpointServer server;
  server.set_keep_alive(true);
  test_support::ScriptedResponse slow = make_json({{"ok", true}});
  slow.delay = std::chrono::milliseconds(150);
  server.script("/slow", {slow});
  // A local client (fresh connections) and a remote one (kept-alive connections).
  for (const std::string& base : {server.base_url(), std::string("https://api.example.test")}) {
    const auto client = create_http_client(config::Settings{}, 0, base);
    std::vector<std::future<int>> calls;
    for (int i = 0; i < 26; ++i) {
      // The async policy gives each call its own thread; deferred calls would run one after
      // another in get() and never compete for a slot. The futures are declared after the client,
      // so they are finished and destroyed before it.
      calls.push_back(std::async(std::launch::async, [&] {
        return client->request("GET", server.base_url() + "/slow").status_code;
      }));
    }
    for (auto& c : calls) EXPECT_EQ(c.get(), 200);
    // With 26 calls at once, at least 6 have to wait for a free slot.
    EXPECT_LE(server.peak_active(), 20) << base;
  }
  // Two rounds of 26 calls make 52, so waiting calls are delayed, not lost.
  EXPECT_EQ(server.request_count(), 52u);
}

TEST(HttpClient, OnlyRemoteEndpointsHonourEnvironmentProxies) {
  config::test_support::ProcessEnvGuard guard;
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ModelEndpointServer proxy;
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  const std::string target = "http://api.example.test/v1/rerank";
  // A proxy is sent the full URL as the request target, so the reply is scripted under that and
  // not under a path.
  proxy.script(target, {make_json(Json::array())});

  // The proxy resolves the remote host; the client only looks up the proxy.
  const auto remote = create_http_client(config::Settings{}, 0, "http://api.example.test");
  EXPECT_EQ(remote->request("POST", target, RequestOptions{Json::object(), {}, {}, {}}).status_code, 200);
  ASSERT_EQ(proxy.requests(target).size(), 1u);

  // A local endpoint is hermetic: straight to the server, proxy variables ignored.
  const auto local = create_http_client(config::Settings{}, 0, proxy.base_url());
  EXPECT_EQ(local->request("POST", proxy.base_url() + "/v1/rerank", RequestOptions{Json::object(), {}, {}, {}})
                .status_code,
            200);
  // The proxy and the local endpoint are the same server here. Being recorded under the bare path
  // shows that the request came directly, since a proxied one would carry the full URL.
  EXPECT_EQ(proxy.requests("/v1/rerank").size(), 1u);

  ::setenv("NO_PROXY", "other.test, .example.test", 1);
  // The space after the comma is ignored, and ".example.test" covers api.example.test as a suffix.
  // The host example.testing does not end that way, so it still goes through the proxy.
  EXPECT_EQ(detail::env_proxy_for(target), std::nullopt);
  EXPECT_EQ(detail::env_proxy_for("http://example.testing/"), proxy.base_url());
  ::setenv("NO_PROXY", "*", 1);
  EXPECT_EQ(detail::env_proxy_for("http://anything.test/"), std::nullopt);
}

TEST(HttpClient, RemoteClientsKeepConnectionsAliveLocalOnesDoNot) {
  ModelEndpointServer server;
  server.set_keep_alive(true);
  // The base URL only classifies the client; the requests go to the server.
  const auto remote = create_http_client(config::Settings{}, 0, "https://api.example.test");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(remote->request("GET", server.base_url() + "/v1/embeddings").status_code, 200);
  // Three requests in a row share one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);

  const auto local = create_http_client(config::Settings{}, 0, server.base_url());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(local->request("GET", server.base_url() + "/v1/embeddings").status_code, 200);
  // The count runs on: one from the remote client plus one for each of the two local requests.
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.requests().back().header("connection"), "close");

  // A closed async session opens fresh connections.
  const auto async_remote = create_async_http_client(config::Settings{}, 0, "https://api.example.test");
  // Waiting for each reply before the next request leaves the connection free to be reused.
  async_remote->request("GET", server.base_url() + "/v1/embeddings")->get();
  async_remote->request("GET", server.base_url() + "/v1/embeddings")->get();
  EXPECT_EQ(server.connections(), 4);
  async_remote->aclose();
  async_remote->request("GET", server.base_url() + "/v1/embeddings")->get();
  // Unlike close on the blocking client, aclose is not final: the next request works, over a fifth
  // connection.
  EXPECT_EQ(server.connections(), 5);
}

TEST(AsyncHttpClient, RequestsRunWithTheCallersContextAndSurviveAclose) {
  ModelEndpointServer server;
  const auto client = create_async_http_client(config::Settings{}, 0, server.base_url());
  auto audit = std::make_shared<http_transport::ModelRouteAudit>();
  // The audit is set up on the calling thread, and the asynchronous requests must carry it along
  // to be counted.
  auto scope = http_transport::model_route_audit(audit);
  RequestOptions opts;
  opts.json = Json{{"model", "emb"}, {"input", Json::array({"a"})}};
  EXPECT_EQ(client->request("POST", server.base_url() + "/v1/embeddings", opts)->get().status_code, 200);
  client->aclose();
  EXPECT_EQ(client->request("POST", server.base_url() + "/v1/embeddings", opts)->get().status_code, 200);
  // Both calls fall under one route, so the request made after aclose is still audited.
  EXPECT_EQ(audit->routes().at(0).requests, 2);
}

}  // namespace
}  // namespace kavri::api_client
