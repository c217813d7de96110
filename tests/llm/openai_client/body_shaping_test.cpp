/*
 * Checks the pure functions that shape an OpenAI request body: which token limit name a model
 * takes, which options stay out of the body, and how extra_body is merged in. The expected values
 * are dumped text, so key order is tested along with content.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/llm/openai_client/openai_client.h"

namespace kavri::openai_client {
namespace {

using nlohmann::ordered_json;

TEST(BodyShapingTest, Gpt5PlusRecognisesEveryLaterMajorVersion) {
  // The match ignores case, outer spaces and the provider path, and reads the major version as a
  // number, so "gpt-05" counts as 5 and "gpt-10" is not mistaken for 1.
  for (const char* yes : {"gpt-5", "gpt-5.4-nano", "openai/gpt-5.4-nano", "google/gpt-5-mini", "gpt-7-mini", "gpt-10",
                          "GPT-5-MINI", "  gpt-5  ", "gpt-05", "gpt-50", "a/b/gpt-6"}) {
    EXPECT_TRUE(is_gpt5_plus_model(yes)) << yes;
  }
  // The last path component must itself start with the family name, which rules out "my-gpt-5" and
  // "gpt-5/llama-3".
  for (const char* no : {"gpt-4o", "gpt-4.1", "gpt-oss-120b", "my-gpt-5", "gpt-5/llama-3", "", "gpt-00"}) {
    EXPECT_FALSE(is_gpt5_plus_model(no)) << no;
  }
  EXPECT_EQ(chat_token_limit_kwargs("gpt-5-mini", 2048).dump(), R"({"max_completion_tokens":2048})");
  EXPECT_EQ(chat_token_limit_kwargs("gpt-4o", 2048).dump(), R"({"max_tokens":2048})");
}

TEST(BodyShapingTest, TransportOptionsLeaveTheBody) {
  ordered_json kwargs = ordered_json::parse(R"({"max_retries": 2, "model": "m", "timeout": null})");
  const ordered_json transport = detail::split_transport_kwargs(kwargs);
  // The explicit null timeout is kept, so it stays distinct from an absent one. The order is the
  // function's own, not that of the input.
  EXPECT_EQ(transport.dump(), R"({"timeout":null,"max_retries":2})");
  EXPECT_EQ(kwargs.dump(), R"({"model":"m"})");
  ordered_json plain = ordered_json::parse(R"({"model": "m"})");
  EXPECT_EQ(detail::split_transport_kwargs(plain), ordered_json::object());
  EXPECT_EQ(plain.dump(), R"({"model":"m"})");
}

TEST(BodyShapingTest, ExtraBodyMergesShallowAtTheTop) {
  const ordered_json kwargs = ordered_json::parse(
      R"({"model": "m", "max_tokens": 100, "extra_body": {"max_tokens": 200,
          "chat_template_kwargs": {"enable_thinking": false}}})");
  // The override replaces max_tokens at its old position, and new keys follow at the end.
  EXPECT_EQ(detail::build_request_body(kwargs).dump(),
            R"({"model":"m","max_tokens":200,"chat_template_kwargs":{"enable_thinking":false}})");
  for (const char* extra : {"null", "{}"}) {
    ordered_json k = ordered_json::parse(R"({"model": "m", "stream": true})");
    // Null and an empty object both vanish without leaving an extra_body key.
    k["extra_body"] = ordered_json::parse(extra);
    EXPECT_EQ(detail::build_request_body(k).dump(), R"({"model":"m","stream":true})");
  }
}

}  // namespace
}  // namespace kavri::openai_client
