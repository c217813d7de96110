/*
 * Feeds scripted lines to the chat stream reader, so parsing is tested without a connection. The
 * reader pulls one line at a time, hands content to a callback as it arrives, collects tool call
 * fragments in a separate object and returns a finish event. Folding the fragments into whole
 * calls is a second step, done after the stream has ended, and it may change the finish reason.
 */
#include <gtest/gtest.h>

#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

using chat_stream_events::ContentDelta;
using chat_stream_events::FinishEvent;
using chat_stream_events::ToolCallDelta;
using Json = nlohmann::ordered_json;

struct Parsed {
  // One entry per content delta, not joined, so a test can see the chunk boundaries.
  std::vector<std::string> text;
  FinishEvent finish;
  PartialToolCalls calls;
};

Parsed parse(const std::vector<std::string>& lines) {
  Parsed out;
  std::size_t i = 0;
  out.finish = consume_chat_stream_response(
      [&]() -> std::optional<std::string> {
        // nullopt marks the end of the stream. Input without a [DONE] line, such as the plain JSON
        // variant, finishes this way.
        if (i == lines.size()) return std::nullopt;
        return lines[i++];
      },
      out.calls, [&](const ContentDelta& d) { out.text.push_back(d.text); });
  return out;
}

// The default becomes a JSON null, the form a chunk takes while the answer is still running.
std::string chunk(const Json& delta, const Json& finish = nullptr) {
  return Json({{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}}).dump();
}

TEST(ChatStreamParseTest, SseAndPlainJsonLinesReadAlike) {
  const std::vector<std::string> objects = {chunk({{"content", "Hel"}}), chunk({{"content", "lo"}}),
                                            chunk(Json::object(), "end_turn")};
  // The event line and the blank separators carry no data and must not disturb the result.
  std::vector<std::string> sse = {"event: message"};
  for (const auto& o : objects) sse.push_back("data: " + o), sse.push_back("");
  sse.push_back("data: [DONE]");
  sse.push_back("");
  const auto a = parse(sse);
  const auto b = parse(objects);
  EXPECT_EQ(a.text, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_EQ(a.text, b.text);
  // The sent reason end_turn is normalised to stop.
  EXPECT_EQ(a.finish, (FinishEvent{"stop", 0, 0}));
  EXPECT_EQ(b.finish, a.finish);
}

TEST(ChatStreamParseTest, FinishReasonsReasoningAndErrors) {
  // Provider spellings are mapped to a small common set, ignoring case and reading a hyphen like
  // an underscore. An unknown reason becomes error, so it cannot pass for a normal stop.
  const std::vector<std::pair<std::string, std::string>> reasons = {
      {"function_call", "tool_calls"}, {"max_output_tokens", "length"}, {"refusal", "content_filter"},
      {"Tool-Use", "tool_calls"},      {"something_new", "error"}};
  for (const auto& [sent, want] : reasons) EXPECT_EQ(parse({chunk({}, sent)}).finish.reason, want) << sent;

  const auto r = parse({chunk({{"reasoning_content", "abcde"}}),
                        Json({{"choices", Json::array()},
                              {"usage", {{"completion_tokens_details", {{"reasoning_tokens", 120}}}}}})
                            .dump(),
                        chunk({{"reasoning_content", "abcdefg"}}),
                        Json({{"usage", {{"completion_tokens_details", {{"reasoning_tokens", 80}}}}}}).dump()});
  EXPECT_TRUE(r.text.empty());
  // Reasoning text is counted, not delivered: 5 + 7 = 12 characters. The token count stays at 120
  // although a later usage object says 80, and a stream that names no reason ends as stop.
  EXPECT_EQ(r.finish, (FinishEvent{"stop", 12, 120}));

  EXPECT_THROW(parse({"data: null"}), rt::Error);
  try {
    // A blank message is no use to a reader, so the whole error object is printed, with é left
    // unescaped. The error raises even though content came before it.
    parse({chunk({{"content", "x"}}), R"({"error": {"message": "   ", "code": "é"}})"});
    FAIL();
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), R"(LLM stream error: {"message": "   ", "code": "é"})");
  }
  try {
    parse({R"({"error": {"message": "rate limited"}})"});
    FAIL();
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "LLM stream error: rate limited");
  }
}

TEST(ChatStreamParseTest, ToolCallFragmentsFoldByIndex) {
  auto tc = [](const Json& fragments) { return chunk({{"tool_calls", fragments}}); };
  // Calls 1 and 0 arrive out of order. The fragment without an index completes call 0, and its
  // empty id and name do not overwrite "a" and "first". Call 4 has neither name nor arguments and
  // is dropped; the "junk" element is skipped.
  const auto p = parse({
      tc(Json::array({{{"index", 1}, {"id", "b"}, {"function", {{"name", "second"}, {"arguments", "{}"}}}}})),
      tc(Json::array({{{"index", 0}, {"id", "a"}, {"function", {{"name", "first"}, {"arguments", "{\"q\":"}}}}})),
      tc(Json::array({{{"id", ""}, {"function", {{"name", ""}, {"arguments", "\"x\"}"}}}}})),
      tc(Json::array({{{"index", 3}, {"function", {{"arguments", "{}"}}}}})),
      tc(Json::array({{{"index", 4}, {"extra_content", {{"sig", 1}}}}})),
      tc(Json::array({{{"index", 1}, {"extra_content", {{"sig", 2}}}}, "junk"})),
      chunk({}, "stop"),
  });
  std::string reason = p.finish.reason;
  // The reason is passed by reference: since calls exist, stop is raised to tool_calls. The result
  // is sorted by index, and call 3, which came without an id, gets one made from its index.
  const auto calls = folded_tool_calls(p.calls, reason);
  EXPECT_EQ(reason, "tool_calls");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (ToolCallDelta{0, "a", "first", "{\"q\":\"x\"}", std::nullopt}));
  EXPECT_EQ(calls[1], (ToolCallDelta{1, "b", "second", "{}", Json{{"sig", 2}}}));
  EXPECT_EQ(calls[2], (ToolCallDelta{3, "call_3", "", "{}", std::nullopt}));

  // A length reason survives folding, so the caller can still tell that the arguments may be cut
  // off.
  std::string length = "length";
  EXPECT_EQ(folded_tool_calls(p.calls, length).size(), 3u);
  EXPECT_EQ(length, "length");
  std::string untouched = "stop";
  EXPECT_TRUE(folded_tool_calls({}, untouched).empty());
  EXPECT_EQ(untouched, "stop");
}

}  // namespace
}  // namespace kavri::clients
