/*
 * Tests the shared layer beneath the channels: the model identity and cache key that decide when a
 * stored answer may be reused, and llm_generate, which sends the chat request and judges its
 * result. The key tests need no server. The generate tests run against a scripted endpoint and
 * read back the request body and the number of requests.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels::detail {
namespace {

using test_support::ModelEndpointServer;

// An empty optional leaves that limit unset, so a test can ask for retries without a time budget.
ChannelCall budget(std::optional<double> timeout_s, std::optional<int> max_retries) {
  ChannelCall call;
  call.timeout_s = timeout_s;
  call.max_retries = max_retries;
  return call;
}
ChannelCall exploratory() {
  ChannelCall call;
  call.exploratory = true;
  return call;
}
ChannelCall complete() {
  ChannelCall call;
  call.require_complete = true;
  return call;
}

// The key and identity tests send no request, so a made-up URL such as "u" will do.
std::shared_ptr<clients::Clients> bundle_for(const std::string& url, const std::string& model,
                                             const std::string& extra_body = "") {
  config::Settings s;
  s.llm_url = url;
  s.llm_model = model;
  s.llm_extra_body = extra_body;
  return clients::Clients::from_settings(s);
}

TEST(ChannelRuntimeTest, ModelIdentityBindsTheExtraBodyVerbatim) {
  EXPECT_EQ(llm_model_id(*bundle_for("u", "m")), "u|m");
  EXPECT_EQ(llm_model_id(*bundle_for("u", "m", R"({"top_k": 20})")), R"(u|m|extra_body={"top_k": 20})");
  // The two extra bodies are the same JSON and differ by one space, yet give different ids: the
  // text counts, not its meaning.
  EXPECT_NE(llm_model_id(*bundle_for("u", "m", R"({"top_k":20})")),
            llm_model_id(*bundle_for("u", "m", R"({"top_k": 20})")));
  clients::Clients bare;
  EXPECT_EQ(llm_model_id(bare), "|");
  EXPECT_EQ(reasoning_expand_cache_context(true), "code=True");
  EXPECT_EQ(reasoning_expand_cache_context(false), "code=False|prompt=grounded-evidence-v2");
}

TEST(ChannelRuntimeTest, CacheKeyBindsPromptDigestVersionsAndProviderContract) {
  auto plain = bundle_for("http://h/v1", "m");
  const std::string key = query_transform_cache_key("f", "q", *plain, "S", {{"ctx", ""}});
  // The key is a JSON array: version, function name, query, model id, each context pair as
  // name=value, then the prompt version with the SHA-256 of the system prompt. Changing "S" to
  // "S2" therefore gives a new key.
  EXPECT_EQ(key, "[\"v2\",\"f\",\"q\",\"http://h/v1|m\",\"ctx=\",\"prompt=grounded-system-user-v3:"
                 "grounded-greedy-exploratory-qwen36-presence0-v1:" +
                     rt::digest::sha256_hex("S") + "\"]");
  EXPECT_NE(query_transform_cache_key("f", "q", *plain, "S2", {{"ctx", ""}}), key);

  // A model with a provider-specific retrieval contract gets one more key
  // part, which replaces a caller's own value of that name.
  auto special = bundle_for("http://h/v1", "gpt-6-chat");
  const auto contract = clients::retrieval_llm_provider_contract("gpt-6-chat", "http://h/v1");
  // Stops the test here, since the contract is dereferenced below.
  ASSERT_TRUE(contract);
  const std::string special_key =
      query_transform_cache_key("f", "q", *special, "S", {{"provider_contract", "mine"}, {"ctx", ""}});
  EXPECT_NE(special_key.find("\"provider_contract=" + *contract + "\""), std::string::npos);
  EXPECT_EQ(special_key.find("mine"), std::string::npos);
}

class ChannelGenerateTest : public ::testing::Test {
 protected:
  std::shared_ptr<clients::Clients> bundle(const std::string& model = "qwen3-32b") {
    return bundle_for(server_.base_url() + "/v1", model);
  }
  // Call it after at least one request; back() on an empty list is undefined.
  test_support::Json last_body() { return server_.requests("/v1/chat/completions").back().json(); }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(ChannelGenerateTest, TimeBudgetMeansOneAttempt) {
  auto b = bundle();
  server_.script("/v1/chat/completions", {test_support::make_drop(), test_support::make_chat_stream({"ok"})});
  // The time budget overrides the 3 retries: the dropped connection is the only attempt.
  EXPECT_ANY_THROW(llm_generate(*b, "p", "S", 50, budget(5.0, 3)));
  EXPECT_EQ(server_.request_count(), 1u);
  // Scripting again starts with a fresh drop. Two retries without a budget allow drop, then ok,
  // which lifts the count from 1 to 3.
  server_.script("/v1/chat/completions", {test_support::make_drop(), test_support::make_chat_stream({"ok"})});
  EXPECT_EQ(llm_generate(*b, "p", "S", 50, budget(std::nullopt, 2)), "ok");
  EXPECT_EQ(server_.request_count(), 3u);
  const auto body = last_body();
  EXPECT_EQ(body["messages"][0], (test_support::Json{{"role", "system"}, {"content", "S"}}));
  EXPECT_EQ(body["messages"][1]["content"], "p");
  EXPECT_EQ(body["temperature"], 0.0);
}

TEST_F(ChannelGenerateTest, ExploratorySamplingAndCompleteness) {
  auto b = bundle();
  server_.script("/v1/chat/completions", {test_support::make_chat_stream({"idea"})});
  EXPECT_EQ(llm_generate(*b, "p", "S", 50, exploratory()), "idea");
  EXPECT_EQ(last_body()["temperature"], 0.7);
  EXPECT_EQ(last_body()["top_p"], 0.8);

  auto cut = test_support::make_chat_stream({"partial"}, "length");
  cut.headers.emplace_back("x-request-id", "r1");
  server_.script("/v1/chat/completions", {cut});
  try {
    llm_generate(*b, "p", "S", 50, complete());
    // Without this line a call that does not throw would pass unnoticed.
    ADD_FAILURE() << "an incomplete generation must fail";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "incomplete LLM generation: finish_reason=length request_id=r1");
  }
  // The finish reason decides, not the text: an empty answer that ended with stop is complete.
  server_.script("/v1/chat/completions", {test_support::make_chat_stream({""}, "stop")});
  EXPECT_EQ(llm_generate(*b, "p", "S", 50, complete()), "");

  // No chat model configured: nothing is sent, and no generation is complete.
  clients::Clients bare;
  EXPECT_EQ(llm_generate(bare, "p", "S", 50), "");
  try {
    llm_generate(bare, "p", "S", 50, complete());
    ADD_FAILURE();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "incomplete LLM generation: finish_reason=None request_id=None");
  }
}

}  // namespace
}  // namespace kavri::query_channels::detail
