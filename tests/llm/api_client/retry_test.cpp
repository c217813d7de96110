/*
 * Exercises the loop that sends a request, retries some failures with growing delays, and reports
 * each attempt to an observer. Most tests script replies on a local server, run the loop, and then
 * compare three records of the same run: the observer rows, the captured log lines and the
 * requests the server received. Deadline cases use an in-memory client so the timeout given to
 * each attempt can be read directly. The backoff, key and request id helpers are also tested
 * alone. Several tests really sleep through the backoff, so they take seconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/http_transport.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "model_endpoint_server.h"

namespace kavri::api_client {
namespace {

using test_support::make_json;
using test_support::make_text;
using test_support::ModelEndpointServer;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Collects the row the loop reports for each attempt. The observer captures this object's address,
// so the object must outlive the request and must not be moved or copied in between.
struct Rows {
  std::vector<Json> rows;
  AttemptObserver observer() {
    return [this](const Json& row) { rows.push_back(row); };
  }
  std::vector<std::string> outcomes() const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["outcome"].get<std::string>());
    return out;
  }
};

// Lowers the log threshold to DEBUG for one scope and restores the earlier level on exit, so a
// test that fails early does not change the logging of later ones.
struct DebugLogs {
  DebugLogs() : saved(rt::log::level()) { rt::log::set_level(rt::log::Level::DEBUG); }
  ~DebugLogs() { rt::log::set_level(saved); }
  std::vector<rt::log::Record> of(rt::log::Level lvl) const {
    std::vector<rt::log::Record> out;
    for (const auto& r : capture.records()) {
      // Filtering by logger name keeps records from other components out of the exact counts that
      // the tests assert.
      if (r.level == lvl && r.name == "kavri.api_client") out.push_back(r);
    }
    return out;
  }
  rt::log::Level saved;
  rt::log::CaptureSink capture;
};

class RetryLoop : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const { return server.base_url() + path; }
  // Must stay above the client: the client is built from this server's URL, and it is destroyed
  // first, while the server still exists.
  ModelEndpointServer server;
  std::shared_ptr<AiohttpClient> client = create_http_client(config::Settings{}, 0, server.base_url());
};

TEST_F(RetryLoop, ServerErrorsAreRetriedWithBackoffUntilTheCountIsSpent) {
  // A single scripted reply is enough for four requests, because the last one is repeated once the
  // list is used up.
  server.script("/r", {make_text("overloaded", 503)});
  DebugLogs logs;
  Rows rows;
  RetryOptions retry;
  retry.attempt_observer = rows.observer();
  try {
    request_with_retry(*client, "POST", url("/r"), retry);
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_STREQ(e.what(), "HTTP 503");
  }
  // The default of three retries means four attempts. The last failure is reported as "error", not
  // "retry", because nothing follows it.
  EXPECT_EQ(rows.outcomes(), (std::vector<std::string>{"retry", "retry", "retry", "error"}));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(rows.rows[i]["attempt"], i + 1);
    EXPECT_EQ(rows.rows[i]["httpStatus"], 503);
    EXPECT_EQ(rows.rows[i]["providerErrorKind"], "server_error");
    EXPECT_EQ(rows.rows[i]["errorClass"], "HttpStatusError");
    EXPECT_TRUE(rows.rows[i]["latencyMs"].is_number_float());
  }
  const auto warnings = logs.of(rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 3u);
  // The delay doubles from 1 s and gains up to 10 percent of random extra: 1 to 1.1, 2 to 2.2, 4
  // to 4.4. The test therefore sleeps for at least 7 s.
  const std::pair<double, double> ranges[] = {{1.0, 1.1}, {2.0, 2.2}, {4.0, 4.4}};
  for (int i = 0; i < 3; ++i) {
    const std::string prefix = "API POST " + url("/r") + " returned 503, retrying in ";
    ASSERT_EQ(warnings[i].message.rfind(prefix, 0), 0u) << warnings[i].message;
    // stod stops at the first character that is not part of the number, so any text after the
    // delay does not matter.
    const double delay = std::stod(warnings[i].message.substr(prefix.size()));
    EXPECT_GE(delay, ranges[i].first);
    // The slack allows for rounding in the logged number.
    EXPECT_LE(delay, ranges[i].second + 0.05);
  }
  EXPECT_EQ(server.requests("/r").size(), 4u);
}

TEST_F(RetryLoop, RateLimitThenSuccess) {
  server.script("/r", {make_text("slow down", 429), make_json({{"ok", 1}})});
  Rows rows;
  RetryOptions retry;
  retry.attempt_observer = rows.observer();
  EXPECT_EQ(request_with_retry(*client, "POST", url("/r"), retry), (Json{{"ok", 1}}));
  EXPECT_EQ(rows.outcomes(), (std::vector<std::string>{"retry", "success"}));
  EXPECT_EQ(rows.rows[0]["providerErrorKind"], "rate_limit");
  EXPECT_TRUE(rows.rows[1]["providerErrorKind"].is_null());
  EXPECT_TRUE(rows.rows[1]["errorClass"].is_null());
  // A successful row keeps the error fields as null instead of leaving them out, so it has the
  // same seven fields a reader of failed rows relies on.
  EXPECT_EQ(rows.rows[1].size(), 7u);
}

TEST_F(RetryLoop, StatusesThatFailAtOnce) {
  struct Case {
    int status;
    // No value keeps the default set of statuses, while an empty set means that no status is
    // retried. The last case shows this with a 503, which is retried by default.
    std::optional<std::set<int>> retryable;
    int max_retries;
    std::string kind;
  };
  const Case cases[] = {
      {404, std::nullopt, 3, "not_found"}, {408, std::nullopt, 3, "timeout"},
      {501, std::nullopt, 3, "server_error"}, {401, std::nullopt, 3, "authentication_error"},
      {418, std::nullopt, 3, "http_error"}, {429, std::nullopt, 0, "rate_limit"},
      {500, std::set<int>{503}, 3, "server_error"}, {503, std::set<int>{}, 3, "server_error"},
  };
  for (const auto& c : cases) {
    server.script("/r", {make_json({{"error", "detail"}}, c.status, {{"X-Request-ID", "  rid-7 "}})});
    // The server keeps its record across the cases, so each case counts only the requests added
    // after this point.
    const auto before = server.requests("/r").size();
    DebugLogs logs;
    Rows rows;
    RetryOptions retry;
    retry.attempt_observer = rows.observer();
    retry.retryable_status_codes = c.retryable;
    retry.max_retries = c.max_retries;
    try {
      request_with_retry(*client, "POST", url("/r"), retry);
      ADD_FAILURE() << c.status;
    } catch (const HttpStatusError& e) {
      EXPECT_EQ(e.status_code(), c.status);
      EXPECT_EQ(e.request(), (RequestInfo{"POST", url("/r")}));
      // Only the request id survives in the error's headers, trimmed and under a lower-case name,
      // so callers can look it up the same way whatever the provider's spelling.
      EXPECT_EQ(e.headers(), (Headers{{"x-request-id", "rid-7"}}));
    }
    EXPECT_EQ(server.requests("/r").size() - before, 1u) << c.status;
    ASSERT_EQ(rows.rows.size(), 1u);
    EXPECT_EQ(rows.rows[0]["outcome"], "error");
    EXPECT_EQ(rows.rows[0]["providerErrorKind"], c.kind) << c.status;
    EXPECT_EQ(rows.rows[0]["providerRequestId"], "rid-7");
    // Warnings announce a coming retry, so a status that fails at once must not produce one.
    EXPECT_TRUE(logs.of(rt::log::Level::WARNING).empty());
  }
  // The debug line of a non-retryable status.
  server.script("/r", {make_text("gone", 404)});
  DebugLogs logs;
  EXPECT_THROW(request_with_retry(*client, "GET", url("/r")), HttpStatusError);
  const auto debug = logs.of(rt::log::Level::DEBUG);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0].message, "API provider error status=404 kind=not_found request_id=None");
}

TEST_F(RetryLoop, BodiesBelow400AreParsedOrFailUnretried) {
  server.script("/bad", {make_text("<html>not json</html>", 200, "text/html")});
  Rows rows;
  RetryOptions retry;
  retry.attempt_observer = rows.observer();
  // A 200 with an unreadable body is not retried, and its row says "invalid_response" instead of
  // "error", which separates it from a failing status.
  EXPECT_THROW(request_with_retry(*client, "POST", url("/bad"), retry), rt::json_text::JSONDecodeError);
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0]["outcome"], "invalid_response");
  EXPECT_EQ(rows.rows[0]["providerErrorKind"], "invalid_response");
  EXPECT_EQ(rows.rows[0]["errorClass"], "JSONDecodeError");
  EXPECT_EQ(server.requests("/bad").size(), 1u);

  server.script("/moved", {make_text(R"({"moved": true})", 302, "application/json", {{"Location", "/elsewhere"}})});
  RequestOptions no_follow;
  // With redirects off, the 302 itself reaches the loop. Being below 400, it counts as a success
  // and its body is parsed.
  no_follow.allow_redirects = false;
  EXPECT_EQ(request_with_retry(*client, "GET", url("/moved"), {}, no_follow), (Json{{"moved", true}}));
}

// A client that answers from a list and records the options of each attempt.
struct ScriptedClient : SyncRequester {
  std::vector<RequestOptions> seen;
  // The argument is the number of the call, starting at 1, because the options are stored before
  // the answer is made.
  std::function<AiohttpResponse(int)> answer = [](int) {
    return AiohttpResponse("POST", "http://x.test/", 200, "{}", Json::object());
  };
  AiohttpResponse request(const std::string&, const std::string&, const RequestOptions& options) override {
    seen.push_back(options);
    return answer(static_cast<int>(seen.size()));
  }
};

TEST(RetryLoopDeadline, BoundsEveryAttemptAndNeverSleepsPastIt) {
  ScriptedClient c;
  Rows rows;
  RetryOptions retry;
  retry.attempt_observer = rows.observer();
  // A deadline already in the past must stop the loop before it calls the client, so neither a
  // request nor an observer row may appear.
  retry.absolute_deadline = rt::deadline::Deadline::after(-1);
  try {
    request_with_retry(c, "POST", "http://x.test/", retry);
    FAIL();
  } catch (const HttpTimeoutError& e) {
    EXPECT_STREQ(e.what(), "request deadline exhausted before provider attempt");
    EXPECT_EQ(e.request(), (RequestInfo{"POST", "http://x.test/"}));
  }
  EXPECT_TRUE(c.seen.empty());
  EXPECT_TRUE(rows.rows.empty());

  // A 10 s timeout is cut down to the 0.5 s left, and an unset timeout is filled in with the same
  // value. Without the second case, a request with no timeout could run past the deadline.
  for (const std::optional<double> option : {std::optional<double>(10.0), std::optional<double>()}) {
    ScriptedClient bounded;
    RetryOptions r;
    r.absolute_deadline = rt::deadline::Deadline::after(0.5);
    RequestOptions opts;
    opts.timeout = option;
    request_with_retry(bounded, "POST", "http://x.test/", r, opts);
    ASSERT_EQ(bounded.seen.size(), 1u);
    EXPECT_NEAR(*bounded.seen[0].timeout, 0.5, 0.05);
  }
  ScriptedClient tiny;
  RetryOptions r;
  // The 0.4 ms left is less than the smallest timeout handed to a client, so the attempt is given
  // 1 ms.
  r.absolute_deadline = rt::deadline::Deadline::after(0.0004);
  request_with_retry(tiny, "POST", "http://x.test/", r);
  if (!tiny.seen.empty()) {
    EXPECT_DOUBLE_EQ(*tiny.seen[0].timeout, 0.001);
  }

  // A backoff that would reach the deadline is not slept: the first failure
  // comes back at once.
  ScriptedClient failing;
  failing.answer = [](int) { return AiohttpResponse("POST", "http://x.test/", 503, "", std::nullopt); };
  Rows once;
  RetryOptions near;
  near.attempt_observer = once.observer();
  // The first backoff is at least 1 s, which is more than the 0.5 s left.
  near.absolute_deadline = rt::deadline::Deadline::after(0.5);
  const auto t0 = Clock::now();
  EXPECT_THROW(request_with_retry(failing, "POST", "http://x.test/", near), HttpStatusError);
  // The limit is below the 0.5 s deadline, so sleeping up to the deadline and then giving up would
  // fail here too.
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(failing.seen.size(), 1u);
  EXPECT_EQ(once.outcomes(), (std::vector<std::string>{"error"}));
}

TEST_F(RetryLoop, TransportTimeoutsAreRetried) {
  test_support::ScriptedResponse slow = make_json({{"late", true}});
  // Ten times the 0.2 s timeout set below, so the first attempt reliably times out and the second
  // scripted reply answers the retry.
  slow.delay = std::chrono::milliseconds(2000);
  server.script("/slow", {slow, make_json({{"late", false}})});
  DebugLogs logs;
  Rows rows;
  RetryOptions retry;
  retry.attempt_observer = rows.observer();
  RequestOptions opts;
  opts.timeout = 0.2;
  EXPECT_EQ(request_with_retry(*client, "POST", url("/slow?api_key=sekrit"), retry, opts), (Json{{"late", false}}));
  ASSERT_EQ(rows.outcomes(), (std::vector<std::string>{"retry", "success"}));
  // No response arrived, so the row has no status or request id; the error class and kind are what
  // identify the failure.
  EXPECT_TRUE(rows.rows[0]["httpStatus"].is_null());
  EXPECT_EQ(rows.rows[0]["providerErrorKind"], "timeout");
  EXPECT_TRUE(rows.rows[0]["providerRequestId"].is_null());
  EXPECT_EQ(rows.rows[0]["errorClass"], "HttpTimeoutError");
  const auto warnings = logs.of(rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  // The query string may hold a key: it never reaches the log.
  EXPECT_EQ(warnings[0].message.rfind("API POST " + url("/slow") + " HttpTimeoutError, retrying in 1.", 0), 0u)
      << warnings[0].message;
}

TEST_F(RetryLoop, ObserverFailuresAreLoggedAndIgnored) {
  DebugLogs logs;
  RetryOptions retry;
  // An observer that throws must not change the result: the body still comes back, and the failure
  // shows up as one warning with the error's type and text.
  retry.attempt_observer = [](const Json&) { throw rt::RuntimeError("observer broke"); };
  const Json body = request_with_retry(*client, "POST", url("/v1/tarmelion"), retry,
                                       RequestOptions{Json{{"questions", {{"a", "?"}}}}, {}, {}, {}});
  EXPECT_EQ(body["answers"]["a"]["noul"], 0.5);
  const auto warnings = logs.of(rt::log::Level::WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "API attempt observer failed\nRuntimeError: observer broke");
}

TEST_F(RetryLoop, NegativeRetriesSendNothing) {
  RetryOptions retry;
  // A negative count means that not even the first attempt is made. The loop then has no response
  // or provider error to report, so it ends with its general failure.
  retry.max_retries = -1;
  try {
    request_with_retry(*client, "POST", url("/r"), retry);
    FAIL();
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Request failed after retries");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RetryLoop, KeysNeverReachErrorsOrLogs) {
  const std::string key = "sk-live-0123456789";
  // A provider that echoes the key back in its body and headers.
  server.on("/r", [&](const test_support::RecordedRequest& req) {
    return make_json({{"error", "bad key " + req.header("authorization").value_or("")}}, 401,
                     {{"WWW-Authenticate", req.header("authorization").value_or("")}, {"Request-Id", "q1"}});
  });
  DebugLogs logs;
  RequestOptions opts;
  opts.headers = detail::auth_request_kwargs("  " + key + " ");
  try {
    request_with_retry(*client, "POST", url("/r"), {}, opts);
    FAIL();
  } catch (const HttpStatusError& e) {
    EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
    for (const auto& [k, v] : e.headers()) EXPECT_EQ(v.find(key), std::string::npos) << k;
    // The id came in as Request-Id and is stored as x-request-id; the echoed WWW-Authenticate
    // header is dropped.
    EXPECT_EQ(e.headers(), (Headers{{"x-request-id", "q1"}}));
  }
  // Proves that the key was sent, and trimmed. Otherwise the checks for its absence would pass for
  // a request that carried no key.
  EXPECT_EQ(server.requests("/r").at(0).header("authorization"), "Bearer " + key);
  // The level is DEBUG here, so the detailed line for a failed status is searched as well.
  for (const auto& line : logs.capture.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

TEST(RetryPolicy, BackoffAuthAndRequestIds) {
  // The sixth step would be 32 s but is capped at 30. The random part is added after the cap, so
  // the delay can reach 33 s.
  const std::pair<double, double> ranges[] = {{1.0, 1.1}, {2.0, 2.2}, {4.0, 4.4}, {8.0, 8.8}, {16.0, 17.6}, {30.0, 33.0}};
  for (int k = 0; k < 6; ++k) {
    const double d = detail::backoff_delay(k);
    EXPECT_GE(d, ranges[k].first);
    EXPECT_LE(d, ranges[k].second);
  }
  // Two to the power 2000 does not fit in a double, so a very large attempt number must still end
  // at the cap and not at infinity or an invalid value.
  EXPECT_GE(detail::backoff_delay(2000), 30.0);
  EXPECT_LE(detail::backoff_delay(2000), 33.0);

  EXPECT_TRUE(detail::auth_headers("").empty());
  EXPECT_TRUE(detail::auth_headers(" \t ").empty());
  EXPECT_TRUE(detail::auth_headers("dur-ovavar").empty());
  // With no usable key the result is empty rather than an empty header list, so the request
  // options carry no headers at all.
  EXPECT_FALSE(detail::auth_request_kwargs("dur-ovavar").has_value());
  EXPECT_EQ(detail::auth_headers("  k1 "), (Headers{{"Authorization", "Bearer k1"}}));
  // The comparison is case-sensitive: the same letters in upper case are sent as an ordinary key.
  EXPECT_EQ(detail::auth_headers("DUR-OVAVAR"), (Headers{{"Authorization", "Bearer DUR-OVAVAR"}}));

  EXPECT_EQ(detail::response_request_id(Headers{{"X-REQUEST-ID", "  abc  "}}), "abc");
  // The name decides, not the position: x-request-id wins although request-id is listed first. A
  // blank value is skipped in favour of the next name, as the following check shows with trace-id.
  EXPECT_EQ(detail::response_request_id(Headers{{"request-id", "second"}, {"x-request-id", "first"}}), "first");
  EXPECT_EQ(detail::response_request_id(Headers{{"x-request-id", "   "}, {"trace-id", "t"}}), "t");
  EXPECT_EQ(detail::response_request_id(Headers{{"content-type", "x"}}), std::nullopt);
  // The error keeps neither the provider's body nor unrelated headers, so its text is built from
  // the status alone.
  const auto bare = detail::sanitized_http_status_error(
      AiohttpResponse("POST", "http://x.test/a", 500, "provider says", Json::object(), Headers{{"Server", "s"}}));
  EXPECT_TRUE(bare.headers().empty());
  EXPECT_STREQ(bare.what(), "HTTP 500");
}

TEST(AsyncRetryLoop, RetriesAndFailsLikeTheBlockingLoop) {
  ModelEndpointServer server;
  server.script("/r", {make_text("", 502), make_json({{"ok", true}})});
  auto client = create_async_http_client(config::Settings{}, 0, server.base_url());
  // The 502 is retried by default, unlike the 501 in the blocking tests. get() waits for the
  // result and rethrows the failure in the calling thread.
  EXPECT_EQ(async_request_with_retry(client, "POST", server.base_url() + "/r")->get(), (Json{{"ok", true}}));
  server.script("/gone", {make_text("", 404)});
  EXPECT_THROW(async_request_with_retry(client, "POST", server.base_url() + "/gone")->get(), HttpStatusError);
  server.script("/busy", {make_text("", 503)});
  // The last argument is the retry count. With 0, a status that is normally retried fails after a
  // single request.
  EXPECT_THROW(async_request_with_retry(client, "POST", server.base_url() + "/busy", 0)->get(), HttpStatusError);
  EXPECT_EQ(server.requests("/busy").size(), 1u);
}

}  // namespace
}  // namespace kavri::api_client

namespace kavri::api_client {
namespace {

// An endpoint that misbehaves in one of the four ways a reply can hold a search:
// the call fails within its bound, once, with the error the callers' degrade paths
// already handle, and the retry loop does not try again.
TEST_F(RetryLoop, OversizedStalledAndDrippingRepliesFailWithinTheirBound) {
  struct Case {
    std::string name;
    test_support::ScriptedResponse reply;
    // Selects the expected error: true for a reply stopped by its size, false for one stopped by
    // the deadline.
    bool too_large;
  };
  // The dripping reply keeps making progress, so a limit on silence between bytes alone would not
  // end it; the total deadline has to.
  const std::vector<Case> cases = {
      {"huge Content-Length", test_support::make_huge_length(), true},
      {"endless chunked body", test_support::make_endless_chunked(), true},
      {"never answers", test_support::make_stall(), false},
      {"drips a byte every 200 ms", test_support::make_drip(std::chrono::milliseconds(200)), false},
  };
  for (const auto& c : cases) {
    server.script("/rerank", {c.reply});
    // The server's record grows from case to case, so the single request is checked against this
    // count.
    const std::size_t before = server.requests("/rerank").size();
    Rows rows;
    EndpointOptions options;
    options.attempt_observer = rows.observer();
    // The request's deadline, as a search binds it; no caller passes one here.
    const auto bound = rt::deadline::request_deadline_scope(rt::deadline::Deadline::after(1.0));
    const auto started = Clock::now();
    try {
      tei_rerank(*client, server.base_url(), "q", {"a", "b"}, "", options);
      ADD_FAILURE() << c.name << ": the call returned";
    } catch (const HttpReplyTooLargeError& e) {
      // Either error type can land in a handler, so each handler checks that it is the right one
      // for this case.
      EXPECT_TRUE(c.too_large) << c.name;
      EXPECT_NE(std::string(e.what()).find("exceeded " + std::to_string(http_transport::SCORE_REPLY_MAX_BYTES) +
                                           " bytes"),
                std::string::npos)
          << e.what();
    } catch (const HttpDeadlineExceededError& e) {
      EXPECT_FALSE(c.too_large) << c.name;
      EXPECT_NE(std::string(e.what()).find("request deadline reached"), std::string::npos) << e.what();
    }
    const auto took = Clock::now() - started;
    // The deadline is 1 s; the remaining 1.5 s is room for a slow machine, while a call that hangs
    // still fails the test.
    EXPECT_LT(took, std::chrono::milliseconds(2500)) << c.name;
    EXPECT_EQ(server.requests("/rerank").size(), before + 1) << c.name;
    // One row marked "error" shows that the loop gave up at once and did not plan another attempt.
    EXPECT_EQ(rows.outcomes(), std::vector<std::string>{"error"}) << c.name;
  }

  // Past the request deadline no attempt is made at all.
  const auto spent = rt::deadline::request_deadline_scope(rt::deadline::Deadline::after(0.0));
  // Counts requests on every path, so a request sent to an unexpected path would be noticed too.
  const std::size_t before = server.request_count();
  EXPECT_THROW(tei_rerank(*client, server.base_url(), "q", {"a"}), HttpDeadlineExceededError);
  EXPECT_EQ(server.request_count(), before);
}

}  // namespace
}  // namespace kavri::api_client
