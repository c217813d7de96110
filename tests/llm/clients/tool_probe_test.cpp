/*
 * Checks the probe that finds out whether a model emits tool calls, using replies scripted on a
 * local server. The probe sends the tool choice "required" first and, after some outcomes, tries
 * once more with "auto". The tests compare both the verdict and the choices that reached the
 * server. The fixture supplies the server, an empty request environment and a client builder that
 * takes the URL, so a test can also aim at a dead port.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::make_chat_stream;
using test_support::make_json;
using test_support::make_tool_call_stream;
using test_support::ModelEndpointServer;

using Result = ToolCapabilityProbeResult;

class ToolProbe : public ::testing::Test {
 protected:
  std::shared_ptr<AsyncClients> bundle(const std::string& url) {
    config::Settings s;
    s.llm_url = url;
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    return AsyncClients::from_settings(s);
  }
  // The tool choices of the requests after the first `skip`.
  std::vector<std::string> choices_sent(std::size_t skip) {
    std::vector<std::string> out;
    // The server keeps every request of the test, so a caller passes the earlier count as skip to
    // see only its own.
    const auto sent = server_.requests("/v1/chat/completions");
    for (std::size_t i = skip; i < sent.size(); ++i) out.push_back(sent[i].json()["tool_choice"]);
    return out;
  }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(ToolProbe, UnconfiguredLlmMakesNoRequest) {
  auto clients = AsyncClients::from_settings(config::Settings{});
  // With no attempt made, both the HTTP status and the tool choice stay empty.
  EXPECT_EQ(clients->probe_tools_capability_result(),
            (Result{false, "no_llm", "LLM not configured; using single-shot mode", std::nullopt, std::nullopt}));
  EXPECT_FALSE(clients->probe_tools_capability());
  // The count covers both calls above, so neither form of the probe contacts the server.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(ToolProbe, OutcomesOfTheTwoToolChoices) {
  const std::string unsupported = "Model did not emit tool calls during probe; using single-shot mode";
  const auto refused = [](int status) { return make_json(Json{{"error", {{"message", "no"}}}}, status); };
  // One case holds a scripted reply for each expected attempt, the verdict, and the tool choices
  // in sending order.
  struct Case {
    std::vector<test_support::ScriptedResponse> replies;
    Result want;
    std::vector<std::string> sent;
  };
  // A 400 or 422, plain text or a broken stream on "required" leads to a second try with "auto",
  // while a 401 ends the probe at once. The verdict describes the last attempt: 422 followed by
  // 400 reports 400. A call to another tool with empty arguments still counts as support.
  const Case cases[] = {
      {{make_tool_call_stream("search", {"{\"query\":", "\"ping\"}"})},
       {true, "supported", "Tool-call probe succeeded", std::nullopt, "required"},
       {"required"}},
      {{refused(400), make_tool_call_stream("lookup", {"{}"})},
       {true, "supported", "Tool-call probe succeeded", std::nullopt, "auto"},
       {"required", "auto"}},
      {{refused(422), refused(400)},
       {false, "http_error", "Tool-call probe got HTTP 400; using single-shot mode", 400, "auto"},
       {"required", "auto"}},
      {{refused(401)},
       {false, "http_error", "Tool-call probe got HTTP 401; using single-shot mode", 401, "required"},
       {"required"}},
      {{make_chat_stream({"no tools here"}), make_chat_stream({"still none"})},
       {false, "unsupported", unsupported, std::nullopt, "auto"},
       {"required", "auto"}},
      {{make_chat_stream({"x"}, "boom"), make_tool_call_stream("search", {"{}"})},
       {true, "supported", "Tool-call probe succeeded", std::nullopt, "auto"},
       {"required", "auto"}},
      {{make_chat_stream({"plain"}), make_chat_stream({"x"}, "boom")},
       {false, "stream_error", "Tool-call probe stream ended with an error; using single-shot mode", std::nullopt,
        "auto"},
       {"required", "auto"}},
  };
  // One client serves all cases, so each probe has to ask the server again; a remembered verdict
  // would fail the next case.
  auto clients = bundle(server_.base_url() + "/v1");
  for (const auto& c : cases) {
    // Taken before the probe runs, so that choices_sent leaves out the requests of earlier cases.
    const std::size_t before = server_.requests("/v1/chat/completions").size();
    server_.script("/v1/chat/completions", c.replies);
    EXPECT_EQ(clients->probe_tools_capability_result(), c.want) << c.want.reason << " " << c.want.tool_choice.value_or("");
    EXPECT_EQ(choices_sent(before), c.sent) << c.want.reason;
  }
  // The first recorded request belongs to the first case and shows the fixed parts of a probe: a
  // limit of 512 tokens, streaming, the probe's tools and its prompt.
  const Json body = server_.requests("/v1/chat/completions").at(0).json();
  EXPECT_EQ(body["max_tokens"], 512);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tools"], detail::TOOL_CAPABILITY_PROBE_TOOLS());
  EXPECT_EQ(body["messages"][0]["content"],
            "Call the search tool once with query='ping'. Do not answer in plain text.");
  // The boolean form runs a probe of its own, so it needs its own scripted reply.
  server_.script("/v1/chat/completions", {make_tool_call_stream("search", {"{}"})});
  EXPECT_TRUE(clients->probe_tools_capability());
}

TEST_F(ToolProbe, TransportFailuresAndTheBudget) {
  // A port that was just closed refuses the connection.
  std::string closed_url;
  {
    // The inner server is destroyed at the closing brace, which frees its port; the URL is copied
    // out before that.
    ModelEndpointServer gone;
    closed_url = gone.base_url() + "/v1";
  }
  const Result refused = bundle(closed_url)->probe_tools_capability_result();
  EXPECT_FALSE(refused.capable);
  EXPECT_EQ(refused.reason, "transport_error");
  // Only the start and end of the message are checked, which leaves the exact name of the error
  // type open. The failure is reported against "required", the first choice.
  EXPECT_TRUE(refused.message.starts_with("Tool-call probe transport failed (")) << refused.message;
  EXPECT_TRUE(refused.message.ends_with("Error); using single-shot mode")) << refused.message;
  EXPECT_EQ(refused.tool_choice, "required");

  auto clients = bundle(server_.base_url() + "/v1");
  // The first attempt gets plain text and the second stalls, so the time runs out during the
  // second. The timeout result names no tool choice.
  server_.script("/v1/chat/completions", {make_chat_stream({"plain"}), test_support::make_stall()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clients->probe_tools_capability_result(1.0),
            (Result{false, "timeout", "Tool-call probe timed out after 1s; using single-shot mode", std::nullopt,
                    std::nullopt}));
  // The wide margin over the one-second budget allows for slow machines and still shows that the
  // budget ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kavri::clients
