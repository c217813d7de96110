/*
 * Drives the asynchronous bundle's text generation against a local scripted server, over both Chat
 * Completions and Responses. A test scripts the replies, builds a bundle from settings that point
 * at the server, calls allm_generate, and then inspects the returned text, the recorded request
 * bodies, the captured warnings and the semaphore. Tests that check permits install their own
 * semaphore before the first call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/log.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::make_chat_completion;
using test_support::make_json;
using test_support::ModelEndpointServer;

// Keeps the messages in logging order, so tests can compare the whole list and notice extra
// warnings.
std::vector<std::string> warnings(const rt::log::CaptureSink& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.level == rt::log::Level::WARNING) out.push_back(r.message);
  }
  return out;
}

class AsyncGenerateTest : public ::testing::Test {
 protected:
  config::Settings settings(const std::string& model = "plain-model", const std::string& format = "chat") {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = model;
    s.llm_api_format = format;
    return s;
  }
  ModelEndpointServer server_;
  // An empty environment keeps variables set on the test machine from changing the requests.
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(AsyncGenerateTest, UnconfiguredAnswersEmptyWithoutARequest) {
  auto bundle = AsyncClients::from_settings(config::Settings{});
  // A single permit makes a leak visible: if the early return kept it, the count below would be 0.
  bundle->llm_semaphore = std::make_shared<rt::workers::Semaphore>(1);
  EXPECT_EQ(bundle->allm_generate("hi"), "");
  EXPECT_EQ(bundle->llm_semaphore->available(), 1u);
  EXPECT_EQ(server_.request_count(), 0u);
  bundle->close();
}

// One plain thinking-off request: no stream, no transport options in the body,
// the caller's sampling on Chat Completions only, reasoning blocks removed.
TEST_F(AsyncGenerateTest, ChatRequestIsPlainAndAnswersLoseReasoning) {
  // Replies are served in script order, one for each of the two calls below.
  server_.script("/v1/chat/completions",
                 {make_chat_completion("<think>weighing</think>  word  "), make_chat_completion("<think>never closed")});
  auto bundle = AsyncClients::from_settings(settings());
  {
    rt::log::CaptureSink logs;
    // The closed reasoning block is removed first and the rest is trimmed, so "  word  " becomes
    // "word".
    EXPECT_EQ(bundle->allm_generate("q", 64, std::string("be brief"), Json{{"temperature", 0.25}}), "word");
    // A block that never closes swallows the remaining text. The answer is empty, but the model
    // did send content, so no warning is expected.
    EXPECT_EQ(bundle->allm_generate("q"), "");
    EXPECT_TRUE(warnings(logs).empty());
  }
  const auto requests = server_.requests("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  const Json body = requests[0].json();
  EXPECT_EQ(body["model"], "plain-model");
  EXPECT_EQ(body["messages"], (Json::array({{{"role", "system"}, {"content", "be brief"}},
                                            {{"role", "user"}, {"content", "q"}}})));
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["temperature"], 0.25);
  for (const char* key : {"stream", "stream_options", "timeout", "max_retries", "extra_body"}) {
    EXPECT_FALSE(body.contains(key)) << key;
  }
  // The second call passes no limit and gets the default of 500.
  EXPECT_EQ(requests[1].json()["max_tokens"], 500);
  bundle->close();
}

TEST_F(AsyncGenerateTest, EmptyAnswersAreLoggedAndGiveEmptyText) {
  Json none = test_support::chat_completion_body("", "length");
  // A null content, unlike an empty string, also checks that the missing text is handled and shown
  // as None in the warning.
  none["choices"][0]["message"]["content"] = nullptr;
  server_.script("/v1/chat/completions", {make_json(none)});
  server_.script("/v1/responses", {make_json({{"id", "r"}, {"output", Json::array()}})});
  auto chat = AsyncClients::from_settings(settings());
  auto responses = AsyncClients::from_settings(settings("plain-model", "responses"));
  // Installed before either call so that both warnings land in one list, in call order.
  rt::log::CaptureSink logs;
  EXPECT_EQ(chat->allm_generate("q"), "");
  EXPECT_EQ(responses->allm_generate("q", 50, std::string("sys"), Json{{"temperature", 0.5}}), "");
  EXPECT_EQ(warnings(logs),
            (std::vector<std::string>{
                "LLM returned empty content: model=plain-model finish_reason=length message={'role': 'assistant', "
                "'content': None}",
                "LLM Responses returned empty output_text: model=plain-model"}));
  // Responses uses other field names: the system text goes to instructions and the limit to
  // max_output_tokens, while the caller's temperature is left out.
  const Json body = server_.requests("/v1/responses").back().json();
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["instructions"], "sys");
  EXPECT_EQ(body["max_output_tokens"], 50);
  for (const char* key : {"temperature", "stream", "timeout", "max_retries"}) EXPECT_FALSE(body.contains(key)) << key;
  chat->close();
  responses->close();
}

TEST_F(AsyncGenerateTest, FailuresReachTheCallerAndGiveThePermitBack) {
  server_.script("/v1/chat/completions", {make_json({{"error", {{"message", "down"}}}}, 500)});
  auto bundle = AsyncClients::from_settings(settings());
  // With only one permit, a failed call that kept it would leave the next call waiting forever.
  bundle->llm_semaphore = std::make_shared<rt::workers::Semaphore>(1);
  EXPECT_ANY_THROW(bundle->allm_generate("q"));
  EXPECT_EQ(bundle->llm_semaphore->available(), 1u);
  // A reply without choices is malformed, not an empty answer.
  server_.script("/v1/chat/completions", {make_json({{"id", "x"}, {"choices", Json::array()}})});
  // Nothing could be read from an empty choices list, so the call throws where null content gave
  // an empty string.
  EXPECT_ANY_THROW(bundle->allm_generate("q"));
  EXPECT_EQ(bundle->llm_semaphore->available(), 1u);
  bundle->close();
}

// With four permits, six concurrent calls never have more than four requests
// outstanding at the server.
TEST_F(AsyncGenerateTest, SemaphoreBoundsConcurrentRequests) {
  auto slow = make_chat_completion("ok");
  // The delay keeps requests open long enough to overlap; quick replies could hide a missing
  // bound.
  slow.delay = std::chrono::milliseconds(300);
  // The one scripted reply serves all six requests.
  server_.script("/v1/chat/completions", {slow});
  auto bundle = AsyncClients::from_settings(settings());
  bundle->llm_semaphore = std::make_shared<rt::workers::Semaphore>(AsyncClients::LLM_SEMAPHORE_PERMITS);
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> answers(6);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    callers.emplace_back([&, i] { answers[i] = bundle->allm_generate("q"); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answers, std::vector<std::string>(6, "ok"));
  EXPECT_EQ(server_.request_count(), 6u);
  EXPECT_LE(server_.peak_active(), 4);
  EXPECT_GE(server_.peak_active(), 2);  // the bound is not a serialization
  // All permits are back once every caller has been joined, including those of the two calls that
  // had to wait.
  EXPECT_EQ(bundle->llm_semaphore->available(), 4u);
  bundle->close();
}

}  // namespace
}  // namespace kavri::clients
