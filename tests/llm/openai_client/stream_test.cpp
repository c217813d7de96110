/*
 * Covers the path from raw stream bytes to one chat reply. ByteLineSplitter cuts the bytes into
 * lines, decode_stream_line turns them into text, and chat_stream_payload folds the data lines
 * into a single body shaped like a plain chat reply. A stream without a finish_reason, or with an
 * error event, must end in an exception, so a partial answer can't pass for a full one.
 */
#include <gtest/gtest.h>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/json_text.h"

namespace kavri::openai_client {
namespace {

using nlohmann::ordered_json;

// Only ChatStreamError is turned into text; other exceptions pass through, so malformed JSON is
// checked separately with EXPECT_THROW.
std::string fold_error(const std::vector<std::string>& lines) {
  try {
    detail::chat_stream_payload(lines);
  } catch (const ChatStreamError& e) {
    return e.what();
  }
  return "no error";
}

TEST(StreamFoldTest, FoldsDeltasIdUsageAndFinish) {
  const ordered_json body = detail::chat_stream_payload({
      ": keep-alive",
      "",
      "event: message",
      "data: [1, 2]",
      R"(data: {"id": "a", "choices": [{"index": 0, "delta": {"role": "assistant"}, "finish_reason": null}]})",
      R"(data:{"id": "b", "choices": [{"delta": {"content": "Hel", "reasoning_content": "r1"}}]})",
      R"(data: {"choices": [{"delta": {"content": [{"type": "text", "text": "lo"}], "reasoning_content": "r2"}}]})",
      R"(data: {"choices": [{"delta": {"tool_calls": [{"index": 0}]}, "finish_reason": 3}]})",
      R"(data: {"choices": [{"delta": {}, "finish_reason": "stop"}]})",
      R"(data: {"choices": [], "usage": {"total_tokens": 9}})",
      "data:  [DONE]  ",
      R"(data: {"choices": [{"delta": {"content": "late"}, "finish_reason": "length"}]})",
  });
  // The later id b replaces a, Hel and lo join to Hello, and the numeric finish_reason doesn't
  // survive. Nothing after [DONE] counts, so late and length are absent.
  EXPECT_EQ(rt::json_text::dumps_compact(body),
            R"({"id":"b","choices":[{"index":0,"message":{"role":"assistant","content":"Hello",)"
            R"("reasoning_content":"r1r2"},"finish_reason":"stop"}],"usage":{"total_tokens":9}})");
}

TEST(StreamFoldTest, ToolOnlyStreamFoldsToEmptyContentWithoutReasoning) {
  const ordered_json body = detail::chat_stream_payload(
      {R"(data: {"choices": [{"delta": {"tool_calls": [{"index": 0, "id": "c"}]}, "finish_reason": "tool_calls"}]})"});
  EXPECT_EQ(rt::json_text::dumps_compact(body["choices"][0]["message"]), R"({"role":"assistant","content":""})");
  // body is const, so operator[] needs the key to exist: id and usage are stored as null and not
  // left out.
  EXPECT_TRUE(body["id"].is_null());
  EXPECT_TRUE(body["usage"].is_null());
}

TEST(StreamFoldTest, CutOrFailedStreamsNeverBecomeAnswers) {
  const std::string content = R"(data: {"choices": [{"delta": {"content": "partial"}}]})";
  EXPECT_EQ(fold_error({}), "chat stream closed before a finish_reason");
  EXPECT_EQ(fold_error({content}), "chat stream closed before a finish_reason");
  EXPECT_EQ(fold_error({content, "data: [DONE]"}), "chat stream closed before a finish_reason");
  // The exception text carries the error code but not the server's message.
  EXPECT_EQ(fold_error({content, R"(data: {"error": {"code": "server_error", "message": "secret"}})"}),
            "chat stream error event (code=server_error)");
  EXPECT_EQ(fold_error({R"(data: {"error": "boom"})"}), "chat stream error event (code=None)");
  EXPECT_EQ(fold_error({R"(data: {"error": {"code": 503}})"}), "chat stream error event (code=503)");
  // An error that is null, an empty object or an empty string doesn't fail the stream, and a
  // finish_reason without a delta is enough to complete it.
  EXPECT_EQ(fold_error({R"(data: {"error": null, "choices": [{"finish_reason": "stop"}]})",
                        R"(data: {"error": {}})", R"(data: {"error": ""})"}),
            "no error");
  EXPECT_THROW(detail::chat_stream_payload({"data: {"}), rt::json_text::JSONDecodeError);
  EXPECT_THROW(detail::chat_stream_payload({"data:"}), rt::json_text::JSONDecodeError);
  static_assert(std::is_base_of_v<rt::ConnectionError, ChatStreamError>);
}

TEST(StreamLinesTest, SplitsAfterLineFeedsOnly) {
  detail::ByteLineSplitter splitter;
  std::vector<std::string> lines;
  for (std::string_view piece : {"data: a\r", "\n\ndata: b \r\r\nda", "ta: \xff ok\n", "tail"}) {
    for (auto& raw : splitter.feed(piece)) lines.push_back(detail::decode_stream_line(raw));
  }
  if (auto rest = splitter.finish()) lines.push_back(detail::decode_stream_line(*rest));
  // The first line's CR and LF arrive in separate pieces and still form one line end. Both CRs
  // before the later LF are removed, the space before them stays, and the invalid byte becomes
  // U+FFFD.
  EXPECT_EQ(lines, (std::vector<std::string>{"data: a", "", "data: b ", "data: \xEF\xBF\xBD ok", "tail"}));
  EXPECT_FALSE(splitter.finish().has_value());
  EXPECT_TRUE(detail::is_done_line("data:[DONE]"));
  EXPECT_TRUE(detail::is_done_line("data: [DONE] "));
  EXPECT_FALSE(detail::is_done_line(" data: [DONE]"));
}

}  // namespace
}  // namespace kavri::openai_client
