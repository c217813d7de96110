/*
 * Runs the blocking and asynchronous OpenAI clients against a scripted server on loopback and
 * checks what goes on the wire, how replies are read and how failures end. Each test queues
 * replies for a path, makes calls, then looks at the recorded requests or at the number of wire
 * calls that Audit gathers through the ambient route audit. That count separates a retry from a
 * single failure, so an Audit must exist before the calls it is to see. Timing limits are set
 * between the client's own bound and the server's delay, so a call that merely waited for the
 * server would fail.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "model_endpoint_server.h"
#include "kavri/llm/http_transport.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/http.h"

namespace kavri::openai_client {
namespace {

using nlohmann::ordered_json;
using test_support::ModelEndpointServer;
using test_support::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// A 127.0.0.1 port nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the kernel choose a free one. getsockname() reads it back, and
  // closing the socket leaves connections to it refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Counts the wire calls made inside its lifetime.
struct Audit {
  // Must be declared before scope: members are built in this order, and the scope's initialiser
  // uses the audit.
  std::shared_ptr<http_transport::ModelRouteAudit> audit = std::make_shared<http_transport::ModelRouteAudit>();
  rt::context::Scope scope = http_transport::model_route_audit(audit);
  std::int64_t calls() const {
    // Summed over all routes, so the total holds whatever origin or model the calls went to.
    std::int64_t n = 0;
    for (const auto& r : audit->routes()) n += r.requests;
    return n;
  }
};

// A reply whose announced length is never reached: the body is cut short.
ScriptedResponse cut_short(std::string content_type, std::string partial) {
  ScriptedResponse r;
  // The body sent is far shorter than the 100000 bytes announced, so the client must notice the
  // early end by itself.
  r.headers = {{"Content-Type", std::move(content_type)}, {"Content-Length", "100000"}};
  r.chunks = {std::move(partial)};
  return r;
}

ordered_json chat_options(std::string model = "gpt-4o") {
  return ordered_json{{"model", std::move(model)}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};
}

// Looks through this process's threads on Linux. The kernel keeps only 15 characters of a thread
// name, so the name passed in must already be cut to that length, as "kavri-aiohttp-c" is.
bool thread_named(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string text;
    // A thread may exit during the scan. Its file then yields no line, and the entry is skipped.
    if (std::getline(comm, text) && text == name) found = true;
  }
  ::closedir(dir);
  return found;
}

TEST(OpenAIClientTest, ChatAndEmbeddingsReachTheBaseUrlWithTheirHeaders) {
  ModelEndpointServer server;
  server.script("/v1/chat/completions",
                {test_support::make_json(test_support::chat_completion_body("hello"), 200, {{"X-Request-Id", " r-7 "}})});
  // The surplus slashes must go, because the server is scripted for /v1/chat/completions exactly.
  OpenAIClient client(server.base_url() + "/v1//", "sk-test");
  EXPECT_TRUE(thread_named("kavri-aiohttp-c"));
  ordered_json options = chat_options();
  options["timeout"] = 10;
  options["max_retries"] = 1;
  options["extra_body"] = {{"top_k", 20}};
  const ChatCompletion reply = client.chat.completions.create(options);
  ASSERT_EQ(reply.choices.size(), 1u);
  EXPECT_EQ(reply.choices[0].message.content, "hello");
  // The header value was sent with spaces around it and comes back trimmed.
  EXPECT_EQ(reply.request_id, "r-7");
  EXPECT_EQ(reply.http_status, 200);

  const auto sent = server.requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  // The timeout and max_retries steer the transport and must not reach the server, while the
  // content of extra_body is merged at the top level.
  EXPECT_EQ(sent[0].json().dump(), R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"top_k":20})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(sent[0].header("Connection"), "close");

  const auto vectors = client.embeddings.create("embed", {"a", "b"});
  ASSERT_EQ(vectors.data.size(), 2u);
  EXPECT_EQ(vectors.data[1].index, 1);
  EXPECT_EQ(server.requests("/v1/embeddings")[0].json().dump(), R"({"model":"embed","input":["a","b"]})");

  OpenAIClient keyless(server.base_url() + "/v1");
  keyless.embeddings.create("embed", {"a"});
  // Without a key the header is left out altogether, not sent with an empty token.
  EXPECT_FALSE(server.requests("/v1/embeddings").back().header("Authorization").has_value());
}

TEST(OpenAIClientTest, StreamedChatFoldsAndOnlyBooleanTrueStreams) {
  ModelEndpointServer server;
  server.script("/v1/chat/completions", {test_support::make_chat_stream({"Hel", "lo"}, "length"),
                                         test_support::make_chat_completion("plain")});
  OpenAIClient client(server.base_url() + "/v1");
  ordered_json options = chat_options();
  // The stream flag is honoured even when it arrives through extra_body, so the choice is made on
  // the merged body.
  options["extra_body"] = {{"stream", true}};
  const auto folded = client.chat.completions.create(options);
  EXPECT_EQ(folded.choices[0].message.content, "Hello");
  EXPECT_EQ(folded.choices[0].finish_reason, "length");
  EXPECT_EQ(folded.id, "chatcmpl-test");

  ordered_json truthy = chat_options();
  // The integer 1 is sent on as it is, but the reply is read as plain JSON because only a boolean
  // true selects streaming.
  truthy["stream"] = 1;
  EXPECT_EQ(client.chat.completions.create(truthy).choices[0].message.content, "plain");
  EXPECT_EQ(server.requests("/v1/chat/completions")[1].json()["stream"], 1);

  server.script("/v1/responses", {test_support::make_json({{"output_text", "R"}, {"output", ordered_json::array()}})});
  ordered_json responses_options = {{"model", "gpt-5.5"}, {"input", "q"}, {"stream", true}};
  EXPECT_EQ(client.responses.create(responses_options).output_text, "R");
}

TEST(OpenAIClientTest, StatusErrorsAreNeverRetriedAndCarryNoBody) {
  ModelEndpointServer server;
  for (int status : {429, 503}) {
    server.script("/chat/completions", {test_support::make_json({{"error", {{"message", "provider secret"}}}}, status)});
    // Two retries are allowed, so the single wire call counted below shows that a status error
    // does not use them.
    OpenAIClient client(server.base_url(), "", 2);
    Audit audit;
    try {
      client.chat.completions.create(chat_options());
      FAIL();
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(std::string(e.what()), "OpenAI API error " + std::to_string(status));
      EXPECT_EQ(e.response().status_code, status);
      // The provider's message must not travel with the exception, neither in its text nor in the
      // response attached to it.
      EXPECT_EQ(e.response().body, "");
      EXPECT_EQ(e.request().url, server.base_url() + "/chat/completions");
    }
    EXPECT_EQ(audit.calls(), 1);
  }
}

TEST(OpenAIClientTest, TransportFailuresAreRetriedWithLinearBackoff) {
  // Two retries on a refused connection make three attempts, and the two waits between them must
  // add up to at least 290 ms.
  OpenAIClient client("http://127.0.0.1:" + std::to_string(closed_port()), "", 2);
  Audit audit;
  const auto start = Clock::now();
  EXPECT_THROW(client.chat.completions.create(chat_options()), rt::http::HttpError);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
  EXPECT_EQ(audit.calls(), 3);

  ModelEndpointServer server;
  server.script("/chat/completions", {test_support::make_text("<html>busy</html>", 200, "text/html")});
  Audit html_audit;
  ordered_json options = chat_options();
  // The per-call option sets the number of retries: one retry gives the two calls counted below.
  options["max_retries"] = 1;
  OpenAIClient html(server.base_url());
  // A 200 reply with the wrong content type is retried like a transport failure, unlike an error
  // status.
  EXPECT_THROW(html.chat.completions.create(options), ContentTypeError);
  EXPECT_EQ(html_audit.calls(), 2);
}

TEST(OpenAIClientTest, CutBodiesRetryWhenPlainAndFailTheStreamAtOnce) {
  ModelEndpointServer server;
  server.script("/chat/completions", {cut_short("application/json", "{\"choices\": [")});
  OpenAIClient client(server.base_url(), "", 2);
  {
    Audit audit;
    EXPECT_THROW(client.chat.completions.create(chat_options()), rt::http::HttpError);
    // Nothing has been handed out from a plain body, so a cut reply can be asked for again: one
    // try and two retries.
    EXPECT_EQ(audit.calls(), 3);
  }
  server.script("/chat/completions",
                {cut_short("text/event-stream", "data: " + test_support::chat_chunk({{"content", "par"}}).dump() + "\n\n")});
  Audit audit;
  ordered_json options = chat_options();
  options["stream"] = true;
  try {
    client.chat.completions.create(options);
    FAIL();
  } catch (const ChatStreamError& e) {
    EXPECT_STREQ(e.what(), "chat stream closed before a finish_reason");
    // The transport error behind the early end stays reachable as the cause.
    EXPECT_TRUE(e.cause());
  }
  // Once a stream has begun it is not repeated, although the client allows two retries.
  EXPECT_EQ(audit.calls(), 1);

  // A stream that ends cleanly but without a finish reason is no answer either.
  server.script("/chat/completions", {test_support::make_sse({test_support::chat_chunk({{"content", "x"}}).dump()})});
  EXPECT_THROW(client.chat.completions.create(options), ChatStreamError);
}

TEST(OpenAIClientTest, ArrayRepliesAreWrappedAndTimeoutsEndSilentServers) {
  ModelEndpointServer server;
  server.script("/v1/list", {test_support::make_json(ordered_json::array({1, 2}))});
  OpenAIClient client(server.base_url() + "/v1");
  // The caller always gets an object, so a bare array is placed under "data".
  EXPECT_EQ(client.post_json("/list", ordered_json::object()).data.dump(), R"({"data":[1,2]})");

  ScriptedResponse silent = test_support::make_chat_completion("late");
  silent.delay = std::chrono::milliseconds(3000);
  server.script("/v1/chat/completions", {silent});
  ordered_json options = chat_options();
  options["timeout"] = 0.3;
  const auto start = Clock::now();
  EXPECT_THROW(client.chat.completions.create(options), rt::TimeoutError);
  // Below the server's 3 s delay, so the call can only have ended by its own 0.3 s timeout.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
}

TEST(OpenAIClientTest, RaggedStreamsFoldAndCloseReleasesAPendingStream) {
  ModelEndpointServer server;
  const std::string a = "data: " + test_support::chat_chunk({{"content", "ab"}}).dump();
  const std::string b = "data: " + test_support::chat_chunk({{"content", "c"}}, "stop").dump();
  ScriptedResponse ragged;
  ragged.headers = {{"Content-Type", "text/event-stream"}};
  // The pieces break inside a line, between CR and LF, and inside the [DONE] marker, with a
  // comment line in between. The broken JSON after the marker must never be parsed.
  ragged.chunks = {a.substr(0, 9), a.substr(9) + "\r", "\n\n: ping\n" + b.substr(0, 30), b.substr(30) + "\n\ndata: [DO",
                   "NE]\n\ndata: {\"never\": read"};
  ragged.chunk_delay = std::chrono::milliseconds(10);
  server.script("/chat/completions", {ragged});
  auto client = std::make_unique<OpenAIClient>(server.base_url());
  ordered_json options = chat_options();
  options["stream"] = true;
  EXPECT_EQ(client->chat.completions.create(options).choices[0].message.content, "abc");

  // A slow stream has no wait bound of its own; closing the client from another
  // thread cancels it instead of leaving the caller waiting.
  server.script("/chat/completions", {test_support::make_chat_stream({"a", "b"}, "stop", std::chrono::milliseconds(5000))});
  std::thread closer([&] {
    // Gives the main thread time to start the call and wait on the stream before the client is
    // closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client->close();
  });
  const auto start = Clock::now();
  EXPECT_THROW(client->chat.completions.create(options), rt::http::Cancelled);
  closer.join();
  // The stream's next piece is 5 s away, so returning within 4 s shows that close() ended the
  // wait.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
}

TEST(OpenAIClientTest, ThreadsShareOneClientAtMostTwentyOnTheWire) {
  ModelEndpointServer server;
  ScriptedResponse slow = test_support::make_chat_completion("ok");
  slow.delay = std::chrono::milliseconds(150);
  server.script("/chat/completions", {slow});
  OpenAIClient client(server.base_url());
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  // Six callers more than the limit of 20, so some have to queue. Each must still be answered,
  // which shows that waiting for a slot is not an error.
  for (int i = 0; i < 26; ++i) {
    callers.emplace_back([&] {
      if (client.chat.completions.create(chat_options()).choices[0].message.content == "ok") ++answered;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 26);
  EXPECT_LE(server.peak_active(), 20);
  // Rules out a client that keeps to the limit by sending one request at a time.
  EXPECT_GT(server.peak_active(), 1);
}

TEST(OpenAIClientTest, ClosedClientRefusesCalls) {
  ModelEndpointServer server;
  OpenAIClient client(server.base_url() + "/v1");
  client.close();
  // A second close must do nothing.
  client.close();
  try {
    client.embeddings.create("m", {"a"});
    FAIL();
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "OpenAIClient is closed");
  }
  // The refusal comes before anything is sent.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(AsyncOpenAIClientTest, CallsRunAsFuturesAndSurviveClose) {
  ModelEndpointServer server;
  AsyncOpenAIClient client(server.base_url() + "/v1/", "k");
  Audit audit;
  auto reply = client.chat.completions.create(chat_options());
  EXPECT_EQ(reply->get().choices[0].message.content, "ok");
  // Unlike the blocking client, this one keeps serving calls after close().
  client.close();
  EXPECT_EQ(client.embeddings.create("m", {"a"})->get().data.size(), 1u);
  EXPECT_EQ(audit.calls(), 2);

  AsyncOpenAIClient refused("http://127.0.0.1:" + std::to_string(closed_port()), "", 1);
  auto failed = refused.chat.completions.create(chat_options());
  EXPECT_THROW(failed->get(), rt::http::HttpError);
  // The same audit goes on counting: the two calls above, then one refused attempt and its single
  // retry.
  EXPECT_EQ(audit.calls(), 4);
}

TEST(StreamContextTest, LinesArriveAsSentAndStatusFailsOnEntering) {
  ModelEndpointServer server;
  AsyncOpenAIClient client(server.base_url() + "/v1");
  Audit audit;
  {
    // Building the context sends nothing. The request goes out on enter(), so a context dropped
    // before that costs no wire call.
    auto never_entered = client.stream("POST", client.base_url + "/chat/completions", chat_options());
  }
  EXPECT_EQ(audit.calls(), 0);

  ordered_json body = chat_options();
  body["stream"] = true;
  auto ctx = client.stream("POST", client.base_url + "/chat/completions", body);
  auto& resp = ctx.enter();
  resp.raise_for_status();
  std::vector<std::string> lines;
  for (const auto& line : resp.aiter_lines()) lines.push_back(line);
  ctx.leave();
  // Blank separator lines are delivered as well, so the first event is followed by "" and the last
  // lines are the [DONE] marker and its separator.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines.back(), "");
  EXPECT_EQ(lines[lines.size() - 2], "data: [DONE]");
  EXPECT_EQ(audit.calls(), 1);

  server.script("/v1/chat/completions", {test_support::make_json({{"error", "x"}}, 401)});
  auto refused = client.stream("POST", client.base_url + "/chat/completions", body);
  // The error status is raised by enter() itself, with no need for raise_for_status(). leave() may
  // still be called afterwards, and the failed request counts as a wire call.
  EXPECT_THROW(refused.enter(), HTTPStatusError);
  refused.leave();
  EXPECT_EQ(audit.calls(), 2);
}

TEST(StreamContextTest, SlowCutAndCancelledStreamsNeverHang) {
  ModelEndpointServer server;
  AsyncOpenAIClient client(server.base_url());
  const std::string url = client.base_url + "/chat/completions";

  // Split and interleaved pieces, then the server stops mid-event.
  ScriptedResponse ragged;
  ragged.headers = {{"Content-Type", "text/event-stream"}};
  // The first piece ends inside a JSON value and the second inside a field name. CRLF endings are
  // stripped, and the last fragment is delivered as a line even though no line end ever came.
  ragged.chunks = {"data: {\"a\"", ": 1}\r\n\r\nevent: x\nda", "ta: {\"b\": 2"};
  ragged.chunk_delay = std::chrono::milliseconds(20);
  server.script("/chat/completions", {ragged});
  {
    auto ctx = client.stream("POST", url, chat_options());
    std::vector<std::string> lines;
    for (const auto& line : ctx.enter().aiter_lines()) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"data: {\"a\": 1}", "", "event: x", "data: {\"b\": 2"}));
  }

  // A stream that goes silent past its read-idle limit.
  server.script("/chat/completions", {test_support::make_chat_stream({"a", "b"}, "stop", std::chrono::milliseconds(3000))});
  {
    // The last argument limits the silence between pieces. Lines that arrive before the gap are
    // read normally, and the time-out is then raised from next_line().
    auto ctx = client.stream("POST", url, chat_options(), 0.3);
    auto& resp = ctx.enter();
    const auto start = Clock::now();
    EXPECT_THROW(
        {
          while (resp.next_line()) {
          }
        },
        rt::TimeoutError);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }

  // Cancelled from another thread while the consumer waits.
  {
    auto ctx = client.stream("POST", url, chat_options());
    auto& resp = ctx.enter();
    std::thread canceller([&] {
      // Lets the consumer read what has arrived and start waiting, so the cancel reaches a blocked
      // read.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      resp.cancel();
    });
    const auto start = Clock::now();
    EXPECT_THROW(
        {
          while (resp.next_line()) {
          }
        },
        rt::http::Cancelled);
    canceller.join();
    // The scripted stream would wake the reader after 3 s anyway; finishing within 2 s shows that
    // the cancel did it.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  }

  // A body cut short surfaces from the iteration, never as a clean end.
  server.script("/chat/completions", {cut_short("text/event-stream", "data: {}\n")});
  auto ctx = client.stream("POST", url, chat_options());
  auto& resp = ctx.enter();
  // A complete line is still handed out before the missing rest of the body is reported.
  EXPECT_EQ(resp.next_line(), "data: {}");
  EXPECT_THROW(resp.next_line(), rt::http::HttpError);
}

}  // namespace
}  // namespace kavri::openai_client

namespace kavri::openai_client {
namespace {

// Replies the client can use only whole fail past the limit of their kind, once
// (a second attempt would get the same), and a reply that never ends is cut by
// the request deadline: plain and streamed, blocking and through a stream.
TEST(OpenAIClientTest, OversizedAndEndlessRepliesFailWithinTheirBound) {
  ModelEndpointServer server;
  // Two retries are allowed on purpose, so that the single call expected for each case proves that
  // none is used.
  OpenAIClient client(server.base_url(), "", 2);
  const std::string sse_head = "text/event-stream";
  // One event that never ends its line, sent fast.
  const ScriptedResponse endless_event =
      test_support::make_endless({{"Content-Type", sse_head}}, "data: " + std::string(64 * 1024, 'x'));
  // A stream that drips one byte at a time, never reaching a line end.
  const ScriptedResponse dripping_stream =
      test_support::make_endless({{"Content-Type", sse_head}}, "x", std::chrono::milliseconds(100));

  struct Case {
    std::string name;
    ScriptedResponse reply;
    bool stream;
    // Tells which of two endings is right: the size limit for replies sent fast, or the deadline
    // for those that stall or drip too slowly to reach that limit.
    bool too_large;
  };
  const std::vector<Case> cases = {
      {"huge Content-Length", test_support::make_huge_length(), false, true},
      {"endless chunked body", test_support::make_endless_chunked(), false, true},
      {"never answers", test_support::make_stall(), false, false},
      {"drips a byte every 200 ms", test_support::make_drip(std::chrono::milliseconds(200)), false, false},
      {"endless event", endless_event, true, true},
      {"dripping stream", dripping_stream, true, false},
      {"stream that never answers", test_support::make_stall(), true, false},
  };
  for (const auto& c : cases) {
    server.script("/chat/completions", {c.reply});
    // Made anew for each case, so the count covers one reply only.
    Audit audit;
    ordered_json options = chat_options();
    if (c.stream) options["stream"] = true;
    // The bound comes from the surrounding scope and not from the options. The object has to live
    // until the call returns, because the deadline ends with it.
    const auto bound = rt::deadline::request_deadline_scope(rt::deadline::Deadline::after(1.0));
    const auto started = Clock::now();
    try {
      client.chat.completions.create(options);
      ADD_FAILURE() << c.name << ": the call returned";
    } catch (const rt::http::ResponseTooLarge& e) {
      EXPECT_TRUE(c.too_large) << c.name << ": " << e.what();
      // The message names the URL, so the failing endpoint can be told from the error alone.
      EXPECT_NE(std::string(e.what()).find(server.base_url() + "/chat/completions"), std::string::npos) << e.what();
    } catch (const rt::deadline::DeadlineExceeded& e) {
      EXPECT_FALSE(c.too_large) << c.name << ": " << e.what();
    }
    // Leaves 1.5 s of slack above the one-second deadline for a slow machine.
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500)) << c.name;
    EXPECT_EQ(audit.calls(), 1) << c.name;
  }

  // A stream opened by the asynchronous client keeps the same bounds.
  AsyncOpenAIClient async_client(server.base_url());
  for (const auto& [reply, too_large] :
       std::vector<std::pair<ScriptedResponse, bool>>{{endless_event, true},
                                                      {dripping_stream, false},
                                                      {test_support::make_stall(), false}}) {
    server.script("/chat/completions", {reply});
    const auto bound = rt::deadline::request_deadline_scope(rt::deadline::Deadline::after(1.0));
    const auto started = Clock::now();
    auto ctx = async_client.stream("POST", async_client.base_url + "/chat/completions", chat_options());
    // Either enter() or next_line() may raise, so both sit in one try block. With two flags, a
    // stream that simply ended would set neither and fail the checks below.
    bool raised_too_large = false;
    bool raised_deadline = false;
    try {
      auto& resp = ctx.enter();
      while (resp.next_line()) {
      }
    } catch (const rt::http::ResponseTooLarge&) {
      raised_too_large = true;
    } catch (const rt::deadline::DeadlineExceeded&) {
      raised_deadline = true;
    }
    EXPECT_EQ(raised_too_large, too_large);
    EXPECT_EQ(raised_deadline, !too_large);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(2500));
  }
}

}  // namespace
}  // namespace kavri::openai_client
