/*
 * Runs OpenAIClient and AsyncOpenAIClient over HTTP clients supplied by the caller, against a test
 * server. Those clients send blocking requests through rt::http::perform and wrap the reply in
 * RtResponse, which holds the whole body and hands it out line by line. The OpenAI client edits
 * the header list it gets from headers(), and each request sends a copy of that list. Counters for
 * closing and leaving, together with a scoped request audit, show how often each step happened.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/http_transport.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/http.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::openai_client {
namespace {

using nlohmann::ordered_json;
using test_support::ModelEndpointServer;

// A caller's own HTTP client: plain blocking requests of the HTTP layer.
class RtResponse : public HttpClientResponse {
 public:
  RtResponse(rt::http::Response raw, WireRequest request) : raw_(std::move(raw)), request_(std::move(request)) {
    // The body has already been moved into raw_, so the split must read the member and not the
    // parameter. A streamed reply is therefore complete before its first line is handed out.
    for (auto& line : rt::text::split(raw_.body, "\n")) lines_.push_back(line);
  }
  bool is_success() const override { return raw_.status >= 200 && raw_.status < 300; }
  std::optional<std::int64_t> status_code() const override { return raw_.status; }
  HeaderList headers() const override { return raw_.headers; }
  WireRequest request() const override { return request_; }
  ordered_json json() const override { return rt::json_text::loads(raw_.body); }
  std::optional<std::string> next_line() override {
    if (next_ >= lines_.size()) return std::nullopt;
    return lines_[next_++];
  }
  void raise_for_status() const override {
    // The status test expects HTTPStatusError, so the exception has to come from the OpenAI client
    // and not from here.
    if (!is_success()) throw rt::RuntimeError("own status test");
  }

 private:
  rt::http::Response raw_;
  WireRequest request_;
  std::vector<std::string> lines_;
  std::size_t next_ = 0;
};

rt::http::Response send(const HeaderList& headers, const std::string& method, const std::string& url,
                        const ordered_json& body) {
  rt::http::Request req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  // The content type goes onto the request's own copy, so repeated calls don't pile up entries in
  // the client's headers_.
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = body.dump();
  return rt::http::perform(req);
}

class RtHttpClient : public SyncHttpClient {
 public:
  HeaderList& headers() override { return headers_; }
  std::unique_ptr<HttpClientResponse> post(const std::string& url, const ordered_json& body,
                                           std::optional<double>) override {
    return std::make_unique<RtResponse>(send(headers_, "POST", url, body), WireRequest{"POST", url});
  }
  std::unique_ptr<HttpClientResponse> stream(const std::string& method, const std::string& url,
                                             const ordered_json& body, std::optional<double>) override {
    return std::make_unique<RtResponse>(send(headers_, method, url, body), WireRequest{method, url});
  }
  void close() override { ++closes; }

  HeaderList headers_ = {{"authorization", "Bearer old"}, {"X-Trace", "1"}};
  int closes = 0;
};

// Creating the stream sends nothing; the request goes out in enter(), with headers and body as
// they were copied at creation. The stream owns the response, so the reference from enter() holds
// only while the stream lives and isn't entered again.
class RtStream : public HttpClientStream {
 public:
  RtStream(HeaderList headers, std::string method, std::string url, ordered_json body)
      : headers_(std::move(headers)), method_(std::move(method)), url_(std::move(url)), body_(std::move(body)) {}
  HttpClientResponse& enter() override {
    resp_ = std::make_unique<RtResponse>(send(headers_, method_, url_, body_), WireRequest{method_, url_});
    return *resp_;
  }
  void leave() noexcept override { ++leaves; }
  HeaderList headers_;
  std::string method_, url_;
  ordered_json body_;
  std::unique_ptr<RtResponse> resp_;
  // Static, so the count outlives the stream object and can be read after its destruction; a test
  // has to reset it by hand.
  static inline int leaves = 0;
};

class RtAsyncHttpClient : public AsyncHttpClient {
 public:
  HeaderList& headers() override { return headers_; }
  Future<std::shared_ptr<HttpClientResponse>> post(const std::string& url, const ordered_json& body,
                                                   std::optional<double>) override {
    // The task may run after post() has returned, when the referenced arguments could be gone, so
    // it captures copies of headers, url and body.
    return rt::workers::submit_with_context([h = headers_, url, body]() -> std::shared_ptr<HttpClientResponse> {
      return std::make_shared<RtResponse>(send(h, "POST", url, body), WireRequest{"POST", url});
    });
  }
  std::unique_ptr<HttpClientStream> stream(const std::string& method, const std::string& url,
                                           const ordered_json& body, std::optional<double>) override {
    return std::make_unique<RtStream>(headers_, method, url, body);
  }
  void aclose() override { ++closes; }
  HeaderList headers_;
  int closes = 0;
};

// Keeps an audit open for the lifetime of the object. audit must be declared before scope, whose
// initialiser uses it; destruction runs in reverse, so the scope ends first.
struct Audit {
  std::shared_ptr<http_transport::ModelRouteAudit> audit = std::make_shared<http_transport::ModelRouteAudit>();
  rt::context::Scope scope = http_transport::model_route_audit(audit);
  std::int64_t calls() const {
    std::int64_t n = 0;
    for (const auto& r : audit->routes()) n += r.requests;
    return n;
  }
};

ordered_json chat_options() {
  return ordered_json{{"model", "m"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"max_retries", 3}};
}

TEST(InjectedClientTest, OneRequestPerCallThroughTheCallersClient) {
  ModelEndpointServer server;
  auto http = std::make_shared<RtHttpClient>();
  OpenAIClient client(server.base_url() + "/v1/", "sk-new", 5, http);
  // The existing authorization entry is overwritten in place rather than doubled, X-Trace is kept
  // and Connection is appended.
  EXPECT_EQ(http->headers_,
            (HeaderList{{"authorization", "Bearer sk-new"}, {"X-Trace", "1"}, {"Connection", "close"}}));

  Audit audit;
  EXPECT_EQ(client.chat.completions.create(chat_options()).choices[0].message.content, "ok");
  EXPECT_EQ(server.requests("/v1/chat/completions")[0].header("authorization"), "Bearer sk-new");

  // Even with stream set, create returns one finished reply of the same shape as the plain call.
  ordered_json streamed = chat_options();
  streamed["stream"] = true;
  EXPECT_EQ(client.chat.completions.create(streamed).choices[0].message.content, "ok");

  server.script("/v1/list", {test_support::make_json(ordered_json::array({1}))});
  EXPECT_EQ(client.post_json("/list", ordered_json::object()).data.dump(), R"({"data":[1]})");

  for (int status : {301, 500}) {
    server.script("/v1/chat/completions", {test_support::make_json(ordered_json::object(), status)});
    EXPECT_THROW(client.chat.completions.create(chat_options()), HTTPStatusError) << status;
  }
  // One plain call, one streamed call, one list call and two failures make 5. The max_retries of 3
  // in the options adds no attempts, not even after the 500.
  EXPECT_EQ(audit.calls(), 5);
  client.close();
  EXPECT_EQ(http->closes, 1);

  // Building this client must leave the caller's headers exactly as they were: the old
  // authorization value stays and no Connection entry is added.
  auto untouched = std::make_shared<RtHttpClient>();
  OpenAIClient remote("https://models.example.invalid/v1", "", 0, untouched);
  EXPECT_EQ(untouched->headers_, (HeaderList{{"authorization", "Bearer old"}, {"X-Trace", "1"}}));
}

TEST(InjectedClientTest, AsyncCallsAndStreamsGoThroughTheCallersClient) {
  ModelEndpointServer server;
  auto http = std::make_shared<RtAsyncHttpClient>();
  AsyncOpenAIClient client(server.base_url() + "/v1", "", 4, http);
  Audit audit;
  EXPECT_EQ(client.embeddings.create("e", {"a", "b"})->get().data.size(), 2u);
  RtStream::leaves = 0;
  {
    auto never_entered = client.stream("POST", client.base_url + "/chat/completions", chat_options());
  }
  // One embeddings call and one stream request make 2, although the stream itself sent nothing.
  EXPECT_EQ(audit.calls(), 2);  // recorded when asked for, entered or not
  EXPECT_EQ(RtStream::leaves, 0);

  ordered_json body = chat_options();
  body["stream"] = true;
  {
    auto ctx = client.stream("POST", client.base_url + "/chat/completions", body);
    auto& resp = ctx.enter();
    resp.raise_for_status();
    std::vector<std::string> lines;
    for (const auto& line : resp.aiter_lines()) lines.push_back(line);
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "data: [DONE]") != lines.end());
    ctx.leave();
  }
  EXPECT_EQ(RtStream::leaves, 1);  // left once, by leave() and not again on destruction
  client.close();
  EXPECT_EQ(http->closes, 1);
}

}  // namespace
}  // namespace kavri::openai_client
