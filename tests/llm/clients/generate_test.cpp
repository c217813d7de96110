/*
 * Drives text generation through a client bundle against a scripted model endpoint, on both the
 * Chat Completions and the Responses wire format. Each test queues its answers for a path first,
 * then makes the call, and finally reads the recorded request to see what was sent. Chat answers
 * arrive as event streams and may carry reasoning beside the visible text, while Responses answers
 * are one JSON body. The checks cover cleaning of the text, resampling of answers that hold only
 * reasoning, and the model id put in the request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model_endpoint_server.h"
#include "scoped_env.h"
#include "test_files.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

using test_support::chat_chunk;
using test_support::Json;
using test_support::make_sse;
using test_support::ModelEndpointServer;

// A streamed answer with the given visible text and reasoning text.
test_support::ScriptedResponse answer(const std::string& content, const std::string& reasoning = "") {
  std::vector<std::string> data;
  // Without reasoning the chunk is left out entirely, whereas the content chunk is sent even when
  // empty. An answer with reasoning and empty content is what the resampling test needs.
  if (!reasoning.empty()) data.push_back(chat_chunk({{"reasoning_content", reasoning}}).dump());
  data.push_back(chat_chunk({{"content", content}}).dump());
  data.push_back(chat_chunk(Json::object(), "stop").dump());
  data.push_back("[DONE]");
  return make_sse(data);
}

class GenerateTest : public ::testing::Test {
 protected:
  // The default model name takes its limit as max_tokens on the chat format. Tests of other models
  // or formats pass their own values.
  config::Settings settings(const std::string& model = "plain-model", const std::string& format = "chat") {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = model;
    s.llm_api_format = format;
    return s;
  }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(GenerateTest, UnconfiguredLlmAnswersEmptyWithoutARequest) {
  config::Settings s;
  // No URL is set, but the model name still matters: it decides that the limit is reported as
  // max_completion_tokens.
  s.llm_model = "gpt-5.4";
  auto bundle = Clients::from_settings(s);
  const auto result = bundle->llm_generate_with_meta("hi", 300);
  EXPECT_EQ(result.text, "");
  EXPECT_FALSE(result.finish_reason);
  EXPECT_FALSE(result.usage);
  EXPECT_FALSE(result.extra_body);
  // The limit is worked out and reported although nothing is sent, so callers can see what the
  // request would have carried.
  EXPECT_EQ(result.token_limit, (Json{{"max_completion_tokens", 300}}));
  EXPECT_EQ(bundle->llm_generate("hi"), "");
  bundle->close();
}

TEST_F(GenerateTest, ChatAnswersStreamAndLoseTheirReasoningBlocks) {
  // The first answer never closes its reasoning block, so everything after the tag is dropped and
  // the text is empty. That call must not resample, or it would take the second answer and return
  // its text.
  server_.script("/v1/chat/completions", {answer("<think>only reasoning"), answer(" <think>a</think>The answer ")});
  auto bundle = Clients::from_settings(settings());
  EXPECT_EQ(bundle->llm_generate("q"), "");
  GenerateOptions o;
  o.system_prompt = "be brief";
  o.max_retries = 0;
  const auto result = bundle->llm_generate_with_meta("q", 64, o);
  EXPECT_EQ(result.text, "The answer");
  EXPECT_EQ(result.finish_reason, "stop");
  EXPECT_EQ(result.http_status, 200);
  const auto body = server_.requests("/v1/chat/completions").back().json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], (Json{{"include_usage", true}}));
  EXPECT_EQ(body["max_tokens"], 64);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The retry count steers the client only and must not leak into the request body.
  EXPECT_FALSE(body.contains("max_retries"));
  bundle->close();
}

TEST_F(GenerateTest, ReasoningBurnsAreResampledThenRetriedOnceWithoutThinking) {
  // Three answers hold only reasoning, which uses up the resamples, and the fourth is for the last
  // try without thinking. One answer fewer would leave that try unscripted.
  server_.script("/v1/chat/completions", {answer("", "thinking hard"), answer("", "thinking hard"),
                                          answer("", "thinking hard"), answer("visible")});
  auto bundle = Clients::from_settings(settings());
  GenerateOptions o;
  o.retrieval = false;
  const auto result = bundle->llm_generate_with_meta("q", 100, o);
  EXPECT_EQ(result.text, "visible");
  EXPECT_TRUE(result.reasoning_dropped);
  ASSERT_EQ(result.discarded_attempts.size(), 3u);
  EXPECT_EQ(result.discarded_attempts[0]["reason"], "reasoning_burn");
  // "thinking hard" is 13 characters long. Three discarded attempts plus the one that was kept
  // make the four requests counted below.
  EXPECT_EQ(result.discarded_attempts[0]["reasoning_content_chars"], 13);
  EXPECT_EQ(server_.requests("/v1/chat/completions").size(), 4u);
  bundle->close();
}

TEST_F(GenerateTest, ResponsesFormatRefusesImagesAndSendsOneUnstoredRequest) {
  auto bundle = Clients::from_settings(settings("plain-model", "responses"));
  GenerateOptions with_image;
  with_image.images = {{"figure", "data:image/png;base64,AAAA"}};
  try {
    bundle->llm_generate_with_meta("q", 100, with_image);
    FAIL();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "image input is only supported on the Chat Completions wire format");
  }
  // The image was refused before anything was sent, so the rejected call cannot use up an answer
  // or appear among the requests read below.
  EXPECT_EQ(server_.request_count(), 0u);
  server_.script("/v1/responses",
                 {test_support::make_json(
                     {{"status", "completed"},
                      {"output", Json::array({{{"type", "message"},
                                               {"content", Json::array({{{"type", "output_text"},
                                                                         {"text", "hello"}}})}}})}})});
  const auto result = bundle->llm_generate_with_meta("q", 100);
  EXPECT_EQ(result.text, "hello");
  const auto body = server_.requests("/v1/responses").at(0).json();
  EXPECT_EQ(body["store"], false);
  // This format is answered with one plain JSON body, so the request must not ask for a stream.
  // The token limit also has a different name here, max_output_tokens.
  EXPECT_FALSE(body.contains("stream"));
  EXPECT_EQ(body["max_output_tokens"], 100);
  bundle->close();
}

// The managed local server lists a model under its leaf id, so a generation sent to
// it carries that id on both wire formats; any other server gets the configured id.
TEST_F(GenerateTest, ManagedLocalServerIsAskedForTheLeafId) {
  // The tree is declared before the HOME override and so outlives it. HOME never points at a
  // directory that has already been removed.
  test_support::TempTree home("kavri-generate-home");
  kavri::testing::ScopedEnv home_env("HOME", home.root().string());
  std::filesystem::create_directories(home.root() / ".omlx");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client can read it. The port has to be the running server's, since it is what ties the URL to
  // the managed server.
  std::ofstream(home.root() / ".omlx" / "settings.json") << "{\"server\": {\"port\": " << server_.port() << "}}";
  // Both URLs reach the same test server. Only the localhost spelling with the port from
  // settings.json is taken as managed, so the model id in the request is the only thing expected
  // to differ.
  const std::string managed = "http://localhost:" + std::to_string(server_.port()) + "/v1";
  const Json responses_answer = {
      {"status", "completed"},
      {"output", Json::array({{{"type", "message"},
                               {"content", Json::array({{{"type", "output_text"}, {"text", "ok"}}})}}})}};
  // Two formats and two URLs give four cases, each with its own bundle and one freshly scripted
  // answer.
  for (const std::string format : {"chat", "responses"}) {
    for (const std::string& url : {managed, server_.base_url() + "/v1"}) {
      auto s = settings("mlx-community/Qwen3-4B-4bit", format);
      s.llm_url = url;
      const std::string path = format == "chat" ? "/v1/chat/completions" : "/v1/responses";
      server_.script(path, {format == "chat" ? answer("ok") : test_support::make_json(responses_answer)});
      auto bundle = Clients::from_settings(s);
      EXPECT_EQ(bundle->llm_generate("q"), "ok") << format << " " << url;
      EXPECT_EQ(server_.requests(path).back().json()["model"],
                url == managed ? "Qwen3-4B-4bit" : "mlx-community/Qwen3-4B-4bit")
          << format << " " << url;
      bundle->close();
    }
  }
}

}  // namespace
}  // namespace kavri::clients
