/*
 * Pins down how JSON replies and headers become typed results, and where the parsers give up.
 * Several optional fields of the wrong kind turn into empty values, while a broken container, such
 * as null choices or null data, throws. The cases call the detail functions directly on literal
 * input, so no client or server takes part.
 */
#include <gtest/gtest.h>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/log.h"

namespace kavri::openai_client {
namespace {

using nlohmann::ordered_json;

TEST(ParsingTest, RequestIdComesFromTheFirstNonBlankHeader) {
  const HeaderList blank_then_set = {{"X-Request-Id", "   "}, {"request-id", " abc "}};
  EXPECT_EQ(detail::request_id_from_headers(&blank_then_set), "abc");
  // Precedence goes by header name and not by position: trace-id is listed first, yet the
  // X-Amzn-RequestId value wins.
  const HeaderList priority = {{"trace-id", "t"}, {"X-Amzn-RequestId", "amzn"}};
  EXPECT_EQ(detail::request_id_from_headers(&priority), "amzn");
  const HeaderList none = {{"content-type", "application/json"}};
  EXPECT_EQ(detail::request_id_from_headers(&none), std::nullopt);
  EXPECT_EQ(detail::request_id_from_headers(nullptr), std::nullopt);
}

TEST(ParsingTest, ChatContentFlattensTextPartsAndWarnsOnOtherKinds) {
  const ordered_json parts = ordered_json::parse(
      R"(["a", {"type": "text", "text": "b"}, {"type": "image_url", "image_url": {"url": "x"}},
          {"type": "output_text", "text": "c"}, {"type": "text", "text": 5}, null, [1]])");
  // Plain strings and text or output_text parts join without a separator, here a, b and c. The
  // image, the numeric text, the null and the nested list add nothing.
  EXPECT_EQ(detail::chat_message_content_text(&parts), "abc");
  const ordered_json empty_list = ordered_json::array(), empty_text = "";
  EXPECT_EQ(detail::chat_message_content_text(&empty_list), "");
  EXPECT_EQ(detail::chat_message_content_text(&empty_text), "");
  // The sink is set up only after the calls above, so the two records belong to the number and the
  // object.
  rt::log::CaptureSink capture;
  const ordered_json number = 3, object = ordered_json::object();
  EXPECT_EQ(detail::chat_message_content_text(&number), std::nullopt);
  EXPECT_EQ(detail::chat_message_content_text(&object), std::nullopt);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Ignoring unsupported chat message content type: type=int");
  EXPECT_EQ(records[1].message, "Ignoring unsupported chat message content type: type=dict");
}

TEST(ParsingTest, ChatRepliesAreReadLeniently) {
  const auto reply = detail::parse_chat_response(
      ordered_json::parse(R"({"id": 7, "usage": [1], "choices": [{}, {"index": 2, "finish_reason": "stop",
          "message": {"role": null, "content": "hi", "tool_calls": []}}]})"),
      "req-1", 200);
  ASSERT_EQ(reply.choices.size(), 2u);
  EXPECT_EQ(reply.choices[0].message.content, std::nullopt);
  EXPECT_EQ(reply.choices[0].message.role, "assistant");
  // The role reads as assistant by default, yet the dump of a parsed empty message leaves it out.
  // The hand-built Message further down does write its default role.
  EXPECT_EQ(reply.choices[0].message.model_dump(), ordered_json::object());
  EXPECT_EQ(reply.choices[1].index, 2);
  EXPECT_EQ(reply.choices[1].finish_reason, "stop");
  EXPECT_EQ(reply.choices[1].message.role, std::nullopt);
  EXPECT_TRUE(reply.choices[1].message.model_dump().contains("tool_calls"));
  EXPECT_EQ(reply.id, std::nullopt);
  EXPECT_EQ(reply.usage, std::nullopt);
  EXPECT_EQ(reply.request_id, "req-1");
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_TRUE(detail::parse_chat_response(ordered_json::object()).choices.empty());
  Message only_content;
  only_content.content = "x";
  EXPECT_EQ(only_content.model_dump().dump(), R"({"role":"assistant","content":"x"})");

  // A missing choices key gives an empty list, but choices set to null throws, as does a reply,
  // choice or message that isn't an object.
  for (const char* broken : {"[]", R"({"choices": null})", R"({"choices": [null]})", R"({"choices": [{"message": 1}]})"}) {
    EXPECT_ANY_THROW(detail::parse_chat_response(ordered_json::parse(broken))) << broken;
  }
}

TEST(ParsingTest, EmbeddingsKeepReplyOrder) {
  const auto reply = detail::parse_embedding_response(
      ordered_json::parse(R"({"data": [{"index": 1, "embedding": [0.5, 1]}, {"embedding": [2.0]}]})"));
  ASSERT_EQ(reply.data.size(), 2u);
  EXPECT_EQ(reply.data[0].index, 1);
  EXPECT_EQ(reply.data[0].embedding, (std::vector<double>{0.5, 1.0}));
  // A missing index becomes 0 and not the item's position, which would be 1.
  EXPECT_EQ(reply.data[1].index, 0);
  EXPECT_ANY_THROW(detail::parse_embedding_response(ordered_json::parse(R"({"data": [{"index": 0}]})")));
  EXPECT_ANY_THROW(detail::parse_embedding_response(ordered_json::parse(R"({"data": null})")));
}

TEST(ParsingTest, ResponsesOutputItemsAndText) {
  const auto reply = detail::parse_response(ordered_json::parse(R"({"id": "r1", "output": [
      {"type": "reasoning", "content": [{"type": "reasoning_text", "text": "think"}]},
      {"type": "message", "content": [{"type": "output_text", "text": "Hi"}]},
      {"type": "function_call", "name": "grep", "call_id": "c1", "arguments": "{\"q\":1}"},
      "junk", {"content": "x"}]})"));
  // Only the message item feeds output_text; the reasoning text and the untyped x stay out. Of the
  // five items the bare string is dropped, which leaves four.
  EXPECT_EQ(reply.output_text, "Hi");
  ASSERT_EQ(reply.output.size(), 4u);
  EXPECT_EQ(reply.output[0].content, "think");
  EXPECT_EQ(reply.output[2].content, std::nullopt);
  EXPECT_EQ(reply.output[2].arguments, "{\"q\":1}");
  EXPECT_EQ(reply.output[3].type, "");
  EXPECT_EQ(reply.id, "r1");

  const auto given = detail::parse_response(ordered_json::parse(
      R"({"output_text": "", "output": [{"type": "message", "content": "text"}]})"));
  // An output_text present in the reply is kept even when empty, rather than rebuilt from the
  // message item.
  EXPECT_EQ(given.output_text, "");
  const auto odd = detail::parse_response(ordered_json::parse(R"({"output": {"type": "message"}})"));
  EXPECT_TRUE(odd.output.empty());
  EXPECT_EQ(odd.output_text, "");
}

}  // namespace
}  // namespace kavri::openai_client
