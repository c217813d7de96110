/*
 * Covers the events of a chat stream: how a tool call's argument text is parsed, how the call is
 * written back in OpenAI form, and how events compare.
 */
#include "kavri/llm/chat_stream_events.h"

#include <gtest/gtest.h>

#include <variant>

namespace kavri::chat_stream_events {
namespace {

using nlohmann::ordered_json;

ToolCallDelta call_with_args(std::string args) { return ToolCallDelta{0, "c1", "search", std::move(args), {}}; }

TEST(ToolCallDeltaTest, ParsedArgsReadsOnlyObjects) {
  // Blank text stands for a call without arguments and parses to an empty object.
  for (const char* blank : {"", "  \n\t", "{}"}) {
    auto parsed = call_with_args(blank).parsed_args();
    ASSERT_TRUE(parsed.has_value()) << blank;
    EXPECT_EQ(*parsed, ordered_json::object()) << blank;
  }
  auto padded = call_with_args("\n  {\"q\": \"x\", \"k\": 2}  \n").parsed_args();
  ASSERT_TRUE(padded.has_value());
  // Key order is kept as sent; sorted keys would put k before q.
  EXPECT_EQ(padded->dump(), R"({"q":"x","k":2})");
  // All but the last are valid JSON, but only an object can hold named arguments.
  for (const char* bad : {"[1]", "\"s\"", "3", "true", "false", "null", "{\"q\": 1"}) {
    EXPECT_FALSE(call_with_args(bad).parsed_args().has_value()) << bad;
  }
}

TEST(ToolCallDeltaTest, OpenAIDictKeepsRawArgumentsAndOnlyNonEmptyExtras) {
  // The two spaces after the colon would vanish if the arguments were parsed and dumped again.
  const std::string args = "{\"q\":  \"x\"}";
  ToolCallDelta call{3, "call_9", "grep", args, std::nullopt};
  EXPECT_EQ(call.as_openai_dict().dump(),
            R"({"id":"call_9","type":"function","function":{"name":"grep","arguments":"{\"q\":  \"x\"}"}})");
  call.extra_content = ordered_json::object();
  EXPECT_FALSE(call.as_openai_dict().contains("extra_content"));
  call.extra_content = ordered_json{{"google", {{"thought_signature", "sig"}}}};
  EXPECT_EQ(call.as_openai_dict()["extra_content"], *call.extra_content);
  EXPECT_EQ(ToolCallDelta{}.as_openai_dict()["function"]["arguments"], "");
}

TEST(StreamEventTest, DefaultsAndEquality) {
  const FinishEvent finish{"stop"};
  EXPECT_EQ(finish.reasoning_content_chars, 0);
  EXPECT_EQ(finish.reasoning_tokens, 0);
  EXPECT_EQ(ChatStreamEvent(ContentDelta{"a"}), ChatStreamEvent(ContentDelta{"a"}));
  // The same text in different alternatives is not equal.
  EXPECT_NE(ChatStreamEvent(ContentDelta{"stop"}), ChatStreamEvent(FinishEvent{"stop"}));
}

}  // namespace
}  // namespace kavri::chat_stream_events
