/*
 * Tests how the asynchronous clients stream a model turn over the chat and responses wires and
 * through the agent SDK client, and how they shut down. Most tests script the server's answers
 * first, run one turn through a bundle, then compare the events gathered in a Turn and the request
 * body the server recorded. Requests accumulate within a test, so checks usually look at the last
 * one or at a running total. Environment variables steer some choices and are set by scoped
 * guards, which have to be alive when the bundle reads them. The remaining tests call helpers
 * directly or replace the SDK client with a scripted one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <thread>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/config/service_catalog.h"

namespace kavri::clients {
namespace {

using chat_stream_events::ChatStreamEvent;
using chat_stream_events::ContentDelta;
using chat_stream_events::FinishEvent;
using chat_stream_events::ToolCallDelta;
using test_support::chat_chunk;
using test_support::Json;
using test_support::make_sse;
using test_support::ModelEndpointServer;

// Sets (or, with none, unsets) one process variable for a scope.
class EnvVar {
 public:
  // Copies the old value before changing the variable, because the pointer from getenv may not
  // stay valid after setenv or unsetenv.
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Guards for the same name can nest: a local one puts back what the fixture's guard set, and the
  // fixture's then puts back the value from before the test.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// What the caller saw of one turn: text, calls and finish reasons in order.
struct Turn {
  std::vector<std::string> text;
  std::vector<ToolCallDelta> calls;
  std::vector<FinishEvent> finishes;
  // Records the kinds across the three vectors, which alone could not show whether text came
  // before a call.
  std::vector<char> order;  // 'c', 't', 'f'
};

// The sink refers to the caller's Turn, which must outlive the stream. It returns true after each
// event to ask for the next one; returning false would end the turn early.
ChatStreamSink collect(Turn& turn) {
  return [&turn](const ChatStreamEvent& event) {
    if (const auto* c = std::get_if<ContentDelta>(&event)) {
      turn.text.push_back(c->text);
      turn.order.push_back('c');
    } else if (const auto* t = std::get_if<ToolCallDelta>(&event)) {
      turn.calls.push_back(*t);
      turn.order.push_back('t');
    } else {
      // std::get throws for any other alternative, so an event kind not handled here cannot pass
      // as a finish.
      turn.finishes.push_back(std::get<FinishEvent>(event));
      turn.order.push_back('f');
    }
    return true;
  };
}

// The system message is there so that the responses test can see it move into "instructions".
const Json kUser = Json::array({{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}});

Json weather_tool() {
  return Json::array({{{"type", "function"},
                       {"function", {{"name", "weather"}, {"parameters", {{"type", "object"}}}}}}});
}

class AsyncStreamsTest : public ::testing::Test {
 protected:
  // The suffix lets a test add trailing slashes to the base URL and check that the request path
  // still comes out normalised.
  config::Settings settings(const std::string& model = "plain-model", const std::string& format = "chat",
                            const std::string& suffix = "/v1") {
    config::Settings s;
    s.llm_url = server_.base_url() + suffix;
    s.llm_model = model;
    s.llm_api_format = format;
    return s;
  }
  // If the stream throws, the Turn is lost with the exception. A test that needs the events
  // delivered before a failure must pass its own Turn to collect.
  Turn run(AsyncClients& bundle, const ChatStreamOptions& o = {}) {
    Turn turn;
    bundle.allm_chat_stream(kUser, o, collect(turn));
    return turn;
  }
  ModelEndpointServer server_;
  // Clears the variable for each test, so a value in the developer's shell cannot change the route
  // taken.
  EnvVar sdk_{"KAVRI_AGENT_OPENAI_SDK", std::nullopt};
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(AsyncStreamsTest, UnconfiguredLlmEndsWithOneErrorAtOnceOnEveryRoute) {
  auto bundle = AsyncClients::from_settings(config::Settings{});
  EXPECT_FALSE(bundle->llm_semaphore);
  const auto start = std::chrono::steady_clock::now();
  // Two error modes over four routes give eight turns. Even with raise_errors set, a missing
  // configuration is reported as an error finish and does not throw.
  for (const bool raise : {false, true}) {
    ChatStreamOptions o;
    o.raise_errors = raise;
    for (auto route : {&AsyncClients::allm_chat_stream, &AsyncClients::allm_responses_stream,
                       &AsyncClients::allm_openai_sdk_chat_stream, &AsyncClients::allm_openai_sdk_responses_stream}) {
      Turn turn;
      ((*bundle).*route)(kUser, o, collect(turn));
      EXPECT_EQ(turn.order, std::vector<char>{'f'});
      EXPECT_EQ(turn.finishes[0], FinishEvent{"error"});
    }
  }
  // The limit covers the eight turns together, which leaves no room for a connection attempt or a
  // retry delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The two SDK routes must give up before they create a client.
  EXPECT_FALSE(bundle->agent_openai_sdk_client);
  bundle->close();
}

TEST_F(AsyncStreamsTest, ChatStreamForwardsTextThenFoldedCallsThenOneFinish) {
  // Fragments of two calls interleaved, index 1 first; the provider says "stop".
  server_.script("/v1/chat/completions",
                 {make_sse({chat_chunk({{"content", "Hel"}}).dump(), chat_chunk({{"content", "lo"}}).dump(),
                            chat_chunk({{"tool_calls", Json::array({{{"index", 1},
                                                                     {"function", {{"name", "b"}, {"arguments", "{"}}}}})}})
                                .dump(),
                            chat_chunk({{"tool_calls", Json::array({{{"index", 0},
                                                                     {"function", {{"name", "a"}, {"arguments", "{}"}}}}})}})
                                .dump(),
                            chat_chunk({{"tool_calls",
                                         Json::array({{{"index", 1}, {"function", {{"arguments", "}"}}}}})}})
                                .dump(),
                            chat_chunk({{"reasoning_content", "abc"}}, "stop").dump(), "[DONE]"})});
  // The doubled trailing slash must not reach the wire; the path checked below is
  // "/v1/chat/completions".
  auto bundle = AsyncClients::from_settings(settings("plain-model", "chat", "/v1//"));
  ChatStreamOptions o;
  o.tools = weather_tool();
  const Turn turn = run(*bundle, o);
  // Text is forwarded as it arrives, but calls are held until the stream ends, since their
  // fragments can interleave, and are then emitted in index order.
  EXPECT_EQ(turn.order, (std::vector<char>{'c', 'c', 't', 't', 'f'}));
  EXPECT_EQ(turn.text, (std::vector<std::string>{"Hel", "lo"}));
  ASSERT_EQ(turn.calls.size(), 2u);
  EXPECT_EQ(turn.calls[0].name, "a");
  // The provider sent no id, so one is made from the call's index.
  EXPECT_EQ(turn.calls[0].id, "call_0");
  // Call 1 came as "{" and, after a fragment of call 0, "}"; the pieces are joined by index.
  EXPECT_EQ(turn.calls[1].args_json, "{}");
  // The provider's "stop" becomes "tool_calls" because calls were collected. The 3 is the length
  // of the reasoning text "abc", and the 0 means no reasoning tokens were reported.
  EXPECT_EQ(turn.finishes[0], (FinishEvent{"tool_calls", 3, 0}));
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  const Json body = reqs[0].json();
  EXPECT_EQ(body["model"], "plain-model");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tools"], weather_tool());
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_FALSE(body.contains("stream_options"));
  bundle->close();
}

TEST_F(AsyncStreamsTest, ChatBodyFollowsToolsForceReasoningAndExtras) {
  struct Case {
    std::string model;
    std::optional<Json> tools;
    bool force_reasoning;
    std::string extra_body;
    std::vector<std::string> present;
    std::vector<std::string> absent;
    Json expect;  // members that must equal
  };
  // An empty tools array still counts as given and sends both tool keys, while nullopt leaves them
  // out. In the third case the extra body is applied over the defaults, so max_tokens changes from
  // 2000 to 7.
  const std::vector<Case> cases = {
      {"plain-model", Json::array(), false, "", {"tools", "tool_choice"}, {"stream_options"}, {{"max_tokens", 2000}}},
      {"plain-model", std::nullopt, true, "", {}, {"tools", "tool_choice"}, {{"max_tokens", 2000}}},
      {"plain-model", std::nullopt, true, R"({"max_tokens": 7, "temperature": 0.5})", {}, {},
       {{"max_tokens", 7}, {"temperature", 0.5}}},
      {"Vendor/DeepSeek-V4-Pro", Json::array(), false, "", {}, {}, {{"stream_options", {{"include_usage", true}}}}},
  };
  for (const auto& c : cases) {
    auto s = settings(c.model);
    s.llm_extra_body = c.extra_body;
    auto bundle = AsyncClients::from_settings(s);
    ChatStreamOptions o;
    o.tools = c.tools;
    o.force_reasoning = c.force_reasoning;
    run(*bundle, o);
    // The server keeps the requests of earlier cases too, so the last one belongs to this case.
    const Json body = server_.requests().back().json();
    for (const auto& k : c.present) EXPECT_TRUE(body.contains(k)) << c.model << " " << k;
    for (const auto& k : c.absent) EXPECT_FALSE(body.contains(k)) << c.model << " " << k;
    for (const auto& [k, v] : c.expect.items()) EXPECT_EQ(body[k], v) << c.model << " " << k;
    bundle->close();
  }
}

TEST_F(AsyncStreamsTest, ChatStreamRetriesATransportFailureOnlyBeforeTheFirstEvent) {
  // The first answer drops the connection and the second succeeds, so the turn can only finish
  // normally if it is retried.
  server_.script("/v1/chat/completions", {test_support::make_drop(), test_support::make_chat_stream({"ok"})});
  auto bundle = AsyncClients::from_settings(settings());
  {
    rt::log::CaptureSink logs;
    const Turn turn = run(*bundle);
    EXPECT_EQ(turn.text, std::vector<std::string>{"ok"});
    EXPECT_EQ(turn.finishes, std::vector<FinishEvent>{FinishEvent{"stop"}});
    bool warned = false;
    // rfind with position 0 matches only at the start, which leaves the error text at the end of
    // the message open.
    for (const auto& r : logs.records()) {
      warned |= r.message.rfind("Async chat stream failed before first event; retrying attempt=1/1 error=", 0) == 0;
    }
    EXPECT_TRUE(warned);
  }
  ASSERT_EQ(server_.requests().size(), 2u);
  // The retry must repeat the same body, not one rebuilt with differences.
  EXPECT_EQ(server_.requests()[0].body, server_.requests()[1].body);

  // With raise_errors the failure reaches the caller at once, without a retry.
  server_.script("/v1/chat/completions", {test_support::make_drop(), test_support::make_chat_stream({"ok"})});
  ChatStreamOptions o;
  o.raise_errors = true;
  EXPECT_THROW(run(*bundle, o), rt::ConnectionError);
  // Two requests from the retried turn plus one here; the second scripted answer stays unused.
  EXPECT_EQ(server_.requests().size(), 3u);
  bundle->close();
}

TEST_F(AsyncStreamsTest, FailuresEndTheTurnWithErrorOrReachTheCaller) {
  auto bundle = AsyncClients::from_settings(settings());
  // A failure after text: the text stays, no retry, no calls.
  server_.script("/v1/chat/completions", {test_support::make_chat_stream_error({"a", "b"}, "boom")});
  // This one scripted answer also serves the raising turn below.
  Turn turn = run(*bundle);
  EXPECT_EQ(turn.order, (std::vector<char>{'c', 'c', 'f'}));
  EXPECT_EQ(turn.finishes[0].reason, "error");
  EXPECT_EQ(server_.requests().size(), 1u);
  ChatStreamOptions raising;
  raising.raise_errors = true;
  // Kept outside the call so that the text delivered before the exception can still be checked.
  Turn partial;
  try {
    bundle->allm_chat_stream(kUser, raising, collect(partial));
    FAIL() << "no error";
  } catch (const rt::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "LLM stream error: boom");
  }
  // When the error is thrown, no finish event comes before it; the caller gets one signal or the
  // other.
  EXPECT_EQ(partial.order, (std::vector<char>{'c', 'c'}));

  // An HTTP error status is never retried.
  server_.script("/v1/chat/completions", {test_support::make_json({{"error", {{"message", "bad"}}}}, 400)});
  // Earlier turns are already counted, so the check is for exactly one more request.
  const std::size_t before = server_.requests().size();
  turn = run(*bundle);
  EXPECT_EQ(turn.order, std::vector<char>{'f'});
  EXPECT_EQ(turn.finishes[0].reason, "error");
  EXPECT_EQ(server_.requests().size(), before + 1);
  EXPECT_THROW(run(*bundle, raising), openai_client::HTTPStatusError);

  // "length" with a call being streamed: the call still comes, the reason stays.
  server_.script("/v1/chat/completions",
                 {make_sse({chat_chunk({{"tool_calls", Json::array({{{"index", 0},
                                                                     {"id", "c9"},
                                                                     {"function", {{"name", "w"}, {"arguments", "{\"a"}}}}})}})
                                .dump(),
                            chat_chunk(Json::object(), "length").dump()})});
  turn = run(*bundle);
  EXPECT_EQ(turn.order, (std::vector<char>{'t', 'f'}));
  // The arguments were cut off inside a string and are passed on as received, so after "length" a
  // caller cannot assume that they parse as JSON.
  EXPECT_EQ(turn.calls[0].args_json, "{\"a");
  EXPECT_EQ(turn.finishes[0].reason, "length");
  bundle->close();
}

TEST_F(AsyncStreamsTest, ClosingEarlyReleasesThePermitAndTheConnection) {
  // The streams are slow so that the caller stops while more text is still to come.
  server_.script("/v1/chat/completions",
                 {test_support::make_chat_stream({"a", "b", "c", "d", "e"}, "stop", std::chrono::milliseconds(300))});
  server_.script("/v1/responses", {test_support::make_responses_stream({"a", "b", "c"}, std::chrono::milliseconds(300))});
  for (const std::string format : {"chat", "responses"}) {
    auto bundle = AsyncClients::from_settings(settings("plain-model", format));
    // With a single permit, available() reads 0 while the turn holds it and 1 once it is released.
    bundle->llm_semaphore = std::make_shared<rt::workers::Semaphore>(1);
    int seen = 0;
    const auto start = std::chrono::steady_clock::now();
    bundle->allm_chat_stream(kUser, {}, [&](const ChatStreamEvent& e) {
      ++seen;
      EXPECT_TRUE(std::holds_alternative<ContentDelta>(e));
      EXPECT_EQ(bundle->llm_semaphore->available(), 0u);  // held while the caller works
      // Returning false after the first event ends the turn, and no finish event follows: seen
      // stays at 1.
      return false;
    });
    EXPECT_EQ(seen, 1) << format;
    // The permit must be back by the time the call returns, or the next turn on this bundle would
    // wait for it.
    EXPECT_EQ(bundle->llm_semaphore->available(), 1u) << format;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << format;
    bundle->close();
  }
}

TEST_F(AsyncStreamsTest, ResponsesStreamSendsAResponsesBodyAndDrivesTheParser) {
  // One text delta, then a call announced at output index 1 whose arguments arrive separately and
  // are matched by that index, then the completion that carries the usage.
  const std::vector<std::pair<std::string, Json>> events = {
      {"response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", "Hi"}}},
      {"response.output_item.added",
       {{"type", "response.output_item.added"},
        {"output_index", 1},
        {"item", {{"type", "function_call"}, {"call_id", "fc_1"}, {"name", "weather"}}}}},
      {"response.function_call_arguments.delta",
       {{"type", "response.function_call_arguments.delta"}, {"output_index", 1}, {"delta", "{}"}}},
      {"response.completed",
       {{"type", "response.completed"},
        {"response", {{"usage", {{"output_tokens_details", {{"reasoning_tokens", 4}}}}}}}}}};
  server_.script("/v1/responses", {test_support::make_named_sse(events)});
  auto s = settings("plain-model", "responses", "/v1/");
  // Extras for this wire are nested under "responses"; the inner members end up at the top level
  // of the request body.
  s.llm_extra_body = R"({"responses": {"max_output_tokens": 9}})";
  auto bundle = AsyncClients::from_settings(s);
  ChatStreamOptions o;
  o.tools = Json::array();
  const Turn turn = run(*bundle, o);
  EXPECT_EQ(turn.order, (std::vector<char>{'c', 't', 'f'}));
  EXPECT_EQ(turn.calls[0].id, "fc_1");
  EXPECT_EQ(turn.calls[0].index, 1);
  // There was no reasoning text, hence 0 characters; the 4 comes from the usage in the completed
  // event.
  EXPECT_EQ(turn.finishes[0], (FinishEvent{"tool_calls", 0, 4}));
  const auto req = server_.requests().back();
  EXPECT_EQ(req.path, "/v1/responses");
  const Json body = req.json();
  EXPECT_EQ(body["store"], false);
  // The system message goes into "instructions", and the body must have no "messages" member.
  EXPECT_EQ(body["instructions"], "be brief");
  EXPECT_EQ(body["tools"], Json::array());
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["max_output_tokens"], 9);
  EXPECT_FALSE(body.contains("messages"));

  // No tools: neither tools nor tool_choice; a body without completion ends "stop".
  server_.script("/v1/responses", {test_support::make_named_sse({events[0]})});
  // Only the text delta is sent this time, so the parser reaches the end without a completion
  // event and with no calls collected.
  EXPECT_EQ(run(*bundle).finishes, std::vector<FinishEvent>{FinishEvent{"stop"}});
  EXPECT_FALSE(server_.requests().back().json().contains("tool_choice"));

  // An HTTP error: only the error finish, or the error itself.
  server_.script("/v1/responses", {test_support::make_json(Json::object(), 503)});
  EXPECT_EQ(run(*bundle).order, std::vector<char>{'f'});
  ChatStreamOptions raising;
  raising.raise_errors = true;
  EXPECT_THROW(run(*bundle, raising), openai_client::HTTPStatusError);
  bundle->close();
}

TEST_F(AsyncStreamsTest, RoutingAppliesTheGpt6RulesBeforeChoosingTheWire) {
  ChatStreamOptions with_tools;
  with_tools.tools = weather_tool();
  {
    auto bundle = AsyncClients::from_settings(settings("gpt-6-astra", "chat"));
    // The rule is raised to the caller although raise_errors is not set, because it reports a
    // configuration conflict and not a failed request.
    try {
      run(*bundle, with_tools);
      FAIL() << "no error";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), "GPT-6 Astra / GPT-6.1 Sol tool calling requires KAVRI_LLM_API_FORMAT=auto or responses");
    }
    // The check runs before the wire is chosen, so nothing was sent.
    EXPECT_EQ(server_.request_count(), 0u);
    ChatStreamOptions empty_tools;
    // For this rule an empty array is not tool use, so the same model may go over chat.
    empty_tools.tools = Json::array();
    run(*bundle, empty_tools);
    EXPECT_EQ(server_.requests().back().path, "/v1/chat/completions");
    bundle->close();
  }
  {
    auto bundle = AsyncClients::from_settings(settings("gpt-6-astra", "auto"));
    run(*bundle, with_tools);
    // With "auto", tools move this model to the responses wire instead of being refused.
    EXPECT_EQ(server_.requests().back().path, "/v1/responses");
    bundle->close();
  }
  {
    // Another GPT-6 model over chat with tools: the effort becomes "none".
    auto bundle = AsyncClients::from_settings(settings("gpt-6", "chat"));
    // The same options object is reused, so from here on it carries both tools and an effort.
    with_tools.reasoning_effort = "high";
    run(*bundle, with_tools);
    EXPECT_EQ(server_.requests().back().json()["reasoning_effort"], "none");
    ChatStreamOptions no_tools;
    no_tools.reasoning_effort = "high";
    no_tools.force_reasoning = true;
    run(*bundle, no_tools);
    // Without tools the requested effort is kept, which shows that the tools cause the change to
    // "none".
    EXPECT_EQ(server_.requests().back().json()["reasoning_effort"], "high");
    bundle->close();
  }
}

TEST_F(AsyncStreamsTest, AgentSdkDecisionFollowsPolicyAndEndpoint) {
  struct Case {
    std::optional<std::string> env;
    std::string url;
    bool agent_mode;
    bool expect;
  };
  // Agent mode is required even when the policy is "on". Policy words are trimmed and matched
  // without regard to case, as " Force " and "None" show. When the variable is unset or unknown,
  // as with "maybe", the endpoint's host decides: upper case, a trailing dot and port 443 still
  // match, and a gateway host does not.
  const std::vector<Case> cases = {
      {"on", "http://127.0.0.1:1/v1", false, false},   {" Force ", "http://127.0.0.1:1/v1", true, true},
      {"None", "https://api.openai.com/v1", true, false}, {std::nullopt, "https://API.OPENAI.COM./v1", true, true},
      {"maybe", "https://api.openai.com:443/v1", true, true}, {"", "api.openai.com/v1", true, false},
      {std::nullopt, "https://gateway.example.com/v1", true, false},
  };
  for (const auto& c : cases) {
    // Set anew in each pass and restored at its end, so one case's policy cannot carry over into
    // the next.
    EnvVar env("KAVRI_AGENT_OPENAI_SDK", c.env);
    config::Settings s;
    s.llm_url = c.url;
    auto bundle = AsyncClients::from_settings(s);
    EXPECT_EQ(bundle->should_use_agent_openai_sdk(c.agent_mode), c.expect) << c.env.value_or("<unset>") << " " << c.url;
    bundle->close();
  }
}

// Responses extras on the library route: names the library takes become call
// arguments (replacing the stream's own), the rest lands in its extra body.
TEST(AgentSdkResponsesExtrasTest, LibraryArgumentsAndExtraBodySplit) {
  struct Case {
    const char* kwargs;
    const char* extras;
    const char* want;
  };
  // Existing extra_body members are merged with the extras, which win: {"a":1,"b":2} with
  // {"b":3,"c":4} gives b = 3. An extra_body that is not an object is replaced only when there is
  // something to put in it; with no extras it stays as it was.
  const std::vector<Case> cases = {
      {R"({"model":"m","stream":true})",
       R"({"reasoning":{"effort":"high"},"include":["message.output_text.logprobs"],"prompt_cache_options":{"ttl":"30m"}})",
       R"({"model":"m","stream":true,"reasoning":{"effort":"high"},"include":["message.output_text.logprobs"],)"
       R"("extra_body":{"prompt_cache_options":{"ttl":"30m"}}})"},
      {R"({"model":"m","stream":true})", R"({"model":"other","stream":false})", R"({"model":"other","stream":false})"},
      {R"({"extra_body":{"a":1,"b":2}})", R"({"b":3,"c":4})", R"({"extra_body":{"a":1,"b":3,"c":4}})"},
      {R"({"extra_body":"text"})", R"({"c":4})", R"({"extra_body":{"c":4}})"},
      {R"({"extra_body":{"a":1}})", R"({"store":false})", R"({"extra_body":{"a":1},"store":false})"},
      {R"({"extra_body":"text"})", R"({})", R"({"extra_body":"text"})"},
  };
  for (const auto& c : cases) {
    Json kwargs = Json::parse(c.kwargs);
    // Changes kwargs in place, so each case parses a fresh copy.
    detail::merge_openai_sdk_responses_extra_body(kwargs, Json::parse(c.extras));
    // Both sides pass through dump, so spacing in the literals does not matter.
    EXPECT_EQ(kwargs.dump(), Json::parse(c.want).dump()) << c.kwargs << " + " << c.extras;
  }
}

TEST_F(AsyncStreamsTest, AgentSdkClientIsMadeOnceWithItsSettings) {
  config::Settings s;
  s.llm_url = "https://gateway.example.com/v1";  // no credential of its own
  {
    // Unset here so that the default timeout of 180 seconds applies.
    EnvVar timeout("KAVRI_TIMEOUT", std::nullopt);
    auto bundle = AsyncClients::from_settings(s);
    // The bundle hands out the interface; the cast to the concrete client is needed to read its
    // settings.
    auto client = std::dynamic_pointer_cast<OpenAISdkClient>(bundle->get_agent_openai_sdk_client());
    ASSERT_TRUE(client);
    EXPECT_EQ(client->api_key, "dur-ovavar");  // the no-credential placeholder
    EXPECT_EQ(client->base_url, s.llm_url);
    EXPECT_EQ(client->max_retries, 1);
    EXPECT_EQ(client->timeout, 180.0);
    // A repeated call must return the stored client, not make a second one.
    EXPECT_EQ(bundle->get_agent_openai_sdk_client(), bundle->agent_openai_sdk_client);
    EXPECT_EQ(bundle->get_agent_openai_sdk_client().get(), client.get());
    bundle->close();
  }
  {
    EnvVar timeout("KAVRI_TIMEOUT", "30.5");
    // Only the general key is set, so it has to serve as the credential for the language model.
    s.api_key = "global-key";
    auto bundle = AsyncClients::from_settings(s);
    auto client = std::dynamic_pointer_cast<OpenAISdkClient>(bundle->get_agent_openai_sdk_client());
    EXPECT_EQ(client->api_key, "global-key");
    EXPECT_EQ(client->timeout, 30.5);
    bundle->close();
  }
  {
    // Not a number, so making the client throws. Nothing is stored, and a later request for the
    // client fails in the same way.
    EnvVar timeout("KAVRI_TIMEOUT", "soon");
    auto bundle = AsyncClients::from_settings(settings());
    EXPECT_THROW(bundle->get_agent_openai_sdk_client(), rt::ValueError);
    EXPECT_FALSE(bundle->agent_openai_sdk_client);
    // The turn that asked for it ends as a failed request.
    EnvVar on("KAVRI_AGENT_OPENAI_SDK", "on");
    ChatStreamOptions agent;
    agent.agent_mode = true;
    // Inside a turn the same failure becomes an error finish, because raise_errors is off, and the
    // server sees no request.
    EXPECT_EQ(run(*bundle, agent).order, std::vector<char>{'f'});
    EXPECT_EQ(server_.request_count(), 0u);
    bundle->close();
  }
}

TEST_F(AsyncStreamsTest, AgentTurnsStreamThroughTheSdkClient) {
  // Overrides the fixture's cleared variable for this test, so that agent turns take the SDK
  // route.
  EnvVar on("KAVRI_AGENT_OPENAI_SDK", "on");
  auto s = settings("plain-model", "chat");
  s.llm_api_key = "sk-test";
  auto bundle = AsyncClients::from_settings(s);
  ChatStreamOptions agent;
  agent.agent_mode = true;
  agent.tools = weather_tool();
  server_.script("/v1/chat/completions", {test_support::make_tool_call_stream("weather", {"{\"c\":", "1}"}, "")});
  Turn turn = run(*bundle, agent);
  EXPECT_EQ(turn.order, (std::vector<char>{'t', 'f'}));
  EXPECT_EQ(turn.calls[0].id, "call_0");
  // The two fragments join into one argument string before the call is emitted.
  EXPECT_EQ(turn.calls[0].args_json, "{\"c\":1}");
  EXPECT_EQ(turn.finishes[0].reason, "tool_calls");
  auto req = server_.requests().back();
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.json()["tools"], weather_tool());
  // The turn itself created the client; nothing in this test asked for it directly.
  ASSERT_TRUE(bundle->agent_openai_sdk_client);

  // An in-band error after text: the text stays, then one error finish.
  server_.script("/v1/chat/completions", {test_support::make_chat_stream_error({"x"}, "bad")});
  turn = run(*bundle, agent);
  EXPECT_EQ(turn.order, (std::vector<char>{'c', 'f'}));
  EXPECT_EQ(turn.finishes[0].reason, "error");

  // Responses: library arguments go top-level, other extras into the body too.
  s.llm_api_format = "responses";
  s.llm_extra_body = R"({"responses": {"text": {"verbosity": "low"}, "vendor_flag": 1}})";
  // The wire format and extras come from the settings, so the changed settings need a second
  // bundle.
  auto responses = AsyncClients::from_settings(s);
  server_.script("/v1/responses", {test_support::make_responses_stream({"a", "b"})});
  // Without tools the turn can end with a plain "stop".
  agent.tools.reset();
  turn = run(*responses, agent);
  EXPECT_EQ(turn.text, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(turn.finishes, std::vector<FinishEvent>{FinishEvent{"stop"}});
  const Json body = server_.requests().back().json();
  EXPECT_EQ(body["text"], (Json{{"verbosity", "low"}}));
  EXPECT_EQ(body["vendor_flag"], 1);
  EXPECT_EQ(body["store"], false);
  // "extra_body" is an argument of the library call; its members are spread into the request, so
  // the name itself must not appear on the wire.
  EXPECT_FALSE(body.contains("extra_body"));
  responses->close();
  bundle->close();
}

TEST(ChatSdkChunkEventsTest, MapsChoicesAndKeepsCountersAcrossChunks) {
  // The caller owns this state and passes it to each chunk, because calls and counters build up
  // over the whole stream.
  PartialToolCalls calls;
  std::int64_t chars = 0, tokens = 0;
  // A chunk with usage but no choices yields no events, yet its reasoning tokens are recorded.
  auto events = detail::chat_sdk_chunk_events({{"usage", {{"completion_tokens_details", {{"reasoning_tokens", 5}}}}}},
                                              calls, chars, tokens);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(tokens, 5);
  // Choices of the wrong type are ignored instead of raising an error, and the lower count of 2
  // does not replace 5.
  events = detail::chat_sdk_chunk_events({{"choices", "x"}, {"usage", {{"reasoning_tokens", 2}}}}, calls, chars, tokens);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(tokens, 5);  // the largest, not the sum
  // The empty content yields no event, but the reasoning text "ab" adds 2 characters. The second
  // choice gives text and then a finish, with "max_tokens" translated to "length". An unknown
  // finish reason becomes "error".
  events = detail::chat_sdk_chunk_events(
      {{"choices", Json::array({{{"delta", {{"reasoning_content", "ab"}, {"content", ""}}}},
                                {{"delta", {{"content", "t"}}}, {"finish_reason", "max_tokens"}},
                                {{"finish_reason", "weird"}}})}},
      calls, chars, tokens);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ContentDelta>(events[0]).text, "t");
  // The 2 was counted in this chunk, while the 5 was kept from the first.
  EXPECT_EQ(std::get<FinishEvent>(events[1]), (FinishEvent{"length", 2, 5}));
  EXPECT_EQ(std::get<FinishEvent>(events[2]).reason, "error");
}

// An agent SDK client whose close misbehaves as told.
class ScriptedSdkClient : public AgentOpenAISdkClient {
 public:
  // "raise" makes close throw and "hang" makes it sleep; any other mode closes quietly.
  explicit ScriptedSdkClient(std::string mode) : mode_(std::move(mode)) {}
  // The tests using this class only close the client, so neither create method has a stream to
  // give.
  std::unique_ptr<SdkEventStream> chat_completions_create(Json) override { return nullptr; }
  std::unique_ptr<SdkEventStream> responses_create(Json) override { return nullptr; }
  void close() override {
    // Set before the misbehaviour, so a test can tell that close was reached even when it throws.
    closed = true;
    if (mode_ == "raise") throw rt::RuntimeError("close broke");
    // Longer than the 5 seconds the bundle waits, so close can return in time only by giving up on
    // this client.
    if (mode_ == "hang") std::this_thread::sleep_for(std::chrono::seconds(8));
  }
  // Atomic, so the test can read it even if close runs on another thread.
  std::atomic<bool> closed{false};

 private:
  std::string mode_;
};

TEST(AsyncClientsCloseTest, CloseIsBoundedAndLogsFailuresByName) {
  config::Settings s;
  s.llm_url = "http://127.0.0.1:9/v1";
  {
    auto bundle = AsyncClients::from_settings(s);
    // The test keeps its own reference so that it can still read the flag after the bundle has
    // closed.
    auto sdk = std::make_shared<ScriptedSdkClient>("raise");
    bundle->agent_openai_sdk_client = sdk;
    rt::log::CaptureSink logs;
    // The exception must not escape from here; it may only appear as one warning that names the
    // client.
    bundle->close();
    EXPECT_TRUE(sdk->closed);
    std::vector<std::string> warnings;
    for (const auto& r : logs.records()) {
      if (r.level >= rt::log::Level::WARNING) warnings.push_back(r.message);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Async client close failed for agent_openai_sdk", 0), 0u);
  }
  {
    auto bundle = AsyncClients::from_settings(s);
    // Put in place before the scope below, whose end closes the bundle.
    bundle->agent_openai_sdk_client = std::make_shared<ScriptedSdkClient>("hang");
    rt::log::CaptureSink logs;
    const auto start = std::chrono::steady_clock::now();
    { AsyncClientsScope scope(bundle); }
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The range sits around the 5 second limit and below the 8 second sleep, so it shows that
    // close waited and then gave up.
    EXPECT_GE(waited, 4.9);
    EXPECT_LT(waited, 6.5);
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records().back().message,
              "Async client close timed out after 5.0s; continuing without waiting for transport shutdown");
  }
}

TEST(ManagedLocalServerTest, OnlyTheCatalogsExactEndpointsAreManaged) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto home = std::filesystem::temp_directory_path() / ("i23b-omlx-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".omlx");
  // Points the settings lookup at the empty directory, so the checks before the file is written
  // see only the defaults.
  EnvVar h("HOME", home.string());
  // A trailing slash is accepted, but the host, port and "/v1" path must match: the loopback
  // address does not stand in for "localhost".
  EXPECT_TRUE(detail::is_managed_omlx_base_url("http://localhost:8765/v1/"));
  EXPECT_FALSE(detail::is_managed_omlx_base_url("http://127.0.0.1:8765/v1"));
  EXPECT_FALSE(detail::is_managed_omlx_base_url("http://localhost:8765"));
  EXPECT_FALSE(detail::is_managed_omlx_base_url("http://localhost:9001/v1"));
  {
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. A port given as a string is accepted, and the key " k " is trimmed to "k".
    std::ofstream(home / ".omlx" / "settings.json") << R"({"server": {"port": "9001"}, "auth": {"api_key": " k "}})";
    EXPECT_TRUE(detail::is_managed_omlx_base_url("http://localhost:9001/v1"));
    EXPECT_EQ(service_catalog::read_omlx_settings(), (std::pair<std::int64_t, std::string>{9001, "k"}));
    // Opening the file again replaces its content. A port that cannot be read discards the key as
    // well, leaving the default 8765 and an empty key.
    std::ofstream(home / ".omlx" / "settings.json") << R"({"server": {"port": "x"}, "auth": {"api_key": "k"}})";
    EXPECT_EQ(service_catalog::read_omlx_settings(), (std::pair<std::int64_t, std::string>{8765, ""}));
  }
  // Spaces, trailing slashes and "." parts are dropped and the last path part is kept, so
  // "/models/./x/." gives "x".
  const std::vector<std::pair<std::string, std::string>> models = {
      {"mlx-community/Qwen3-8B-4bit/", "Qwen3-8B-4bit"}, {"  bare  ", "bare"}, {"/models/./x/.", "x"}, {"", ""}};
  for (const auto& [in, out] : models) EXPECT_EQ(detail::omlx_request_model(in), out) << in;
  EXPECT_EQ(detail::managed_local_openai_request_model("http://localhost:8765/v1", "org/m"), "m");
  // Outside a managed endpoint the model name goes out unchanged, including its "org/" prefix.
  EXPECT_EQ(detail::managed_local_openai_request_model("http://127.0.0.1:8765/v1", "org/m"), "org/m");

  config::Settings s;
  s.llm_url = "http://localhost:8765/v1";
  auto managed = AsyncClients::from_settings(s);
  // The settings file still holds the unreadable port, so the default 8765 applies and this URL
  // counts as managed. Such an endpoint gets a semaphore with 4 permits.
  ASSERT_TRUE(managed->llm_semaphore);
  EXPECT_EQ(managed->llm_semaphore->capacity(), 4u);
  managed->close();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace kavri::clients
