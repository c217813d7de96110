/*
 * Pins how chat-style model settings, transcripts and streams map to the Responses wire form, by
 * exact comparison of results. The first tests cover the decisions taken before a request: which
 * model family a name belongs to, which API format follows from it, and which extra body fields
 * are sent. The transcript tests then convert chat messages and tools into request fields. The
 * parser tests feed stream lines or decoded payloads to a fresh parser and call finalize last,
 * because assembled tool calls and the finish event come out only there. JSON results are mostly
 * compared as dumped text, so key order is part of what is checked.
 */
#include "kavri/llm/responses_adapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::responses_adapter {
namespace {

using nlohmann::ordered_json;

// A vendor prefix up to the slash, letter case and outer blanks don't count, but the name must
// match up to a boundary: "gpt-6-astra-mini" passes is_gpt6_astra_model while "gpt-6-astral"
// fails. The families overlap without being equal: "gpt-6.1-sol" needs both reasoning and the
// Responses API, while plain "gpt-6" needs neither.
TEST(ModelFamilyTest, PredicatesMatchTheTail) {
  struct Case {
    bool (*predicate)(std::string_view);
    std::vector<std::string> pass, fail;
  };
  const std::vector<Case> cases = {
      {is_gpt6_astra_model, {"gpt-6-astra", "openai/GPT-6-Astra", "gpt-6-astra-mini"},
       {"gpt-6-astral", "gpt-6.1-astra", "gpt-6", ""}},
      {is_gpt6_model, {"gpt-6", "gpt-6-luna", "gpt-6-astra", "gpt-6.1-sol", "openai/gpt-6.2", " GPT-6 "},
       {"gpt-60", "gpt-6o", "gpt6", "gpt-5.5", "openai/"}},
      {requires_reasoning_model, {"gpt-6-astra", "gpt-6.1-sol", "vendor/gpt-6.1-sol-mini"},
       {"gpt-6-sol", "gpt-6-luna", "gpt-6.1-solar", "gpt-6.2-sol"}},
      {is_responses_required_model, {"gpt-5.5", "gpt-5.5-pro", "openai/gpt-5.6-mini", "gpt-6.1-sol"},
       {"gpt-5", "gpt-5.4-nano", "gpt-5-mini", "gpt-6-luna", "gpt-6"}},
  };
  for (const auto& c : cases) {
    // The model name is streamed into the failure message, since the line number alone would not
    // tell which table entry broke.
    for (const auto& m : c.pass) EXPECT_TRUE(c.predicate(m)) << m;
    for (const auto& m : c.fail) EXPECT_FALSE(c.predicate(m)) << m;
  }
}

TEST(ResolveFormatTest, ExplicitFormatsWinAndAutoFollowsTheModel) {
  EXPECT_EQ(resolve_llm_api_format(" Responses ", "gpt-4o"), LLMApiFormat::responses);
  // An explicit "chat" holds even for a model that is_responses_required_model accepts.
  EXPECT_EQ(resolve_llm_api_format("CHAT", "gpt-6.1-sol"), LLMApiFormat::chat);
  // "completions" does not force chat here: the model name decides, as it does for "auto".
  EXPECT_EQ(resolve_llm_api_format("completions", "openai/GPT-5.5-Pro"), LLMApiFormat::responses);
  EXPECT_EQ(resolve_llm_api_format("auto", "gpt-5.4-nano"), LLMApiFormat::chat);
  EXPECT_EQ(resolve_llm_api_format("auto", "gpt-6-luna"), LLMApiFormat::chat);
  EXPECT_EQ(resolve_llm_api_format("", ""), LLMApiFormat::chat);

  // The Settings overload is checked first with its format field untouched, where the model
  // decides, and then with an explicit value that overrides the same model.
  config::Settings settings;
  settings.llm_model = "gpt-6.1-sol";
  EXPECT_EQ(resolve_llm_api_format(settings), LLMApiFormat::responses);
  settings.llm_api_format = "chat";
  EXPECT_EQ(resolve_llm_api_format(settings), LLMApiFormat::chat);
  EXPECT_EQ(to_string(LLMApiFormat::responses), "responses");
}

// Flattens the optional result to a string, so that "absent" (no extra body at all) stays distinct
// from an empty object, which would dump as "{}". ordered_json keeps insertion order, which makes
// the literal comparisons below stable.
std::string extras(std::string_view raw, std::string_view model, bool retrieval,
                   std::optional<std::string> effort = std::nullopt, bool auto_effort = true) {
  auto out = build_responses_extra_body(raw, model, retrieval, effort, auto_effort);
  return out ? out->dump() : "absent";
}

TEST(ResponsesExtrasTest, EffortRules) {
  EXPECT_EQ(extras("  ", "gpt-5-mini", true), "absent");
  // With nothing configured, the effort follows the purpose of the call: low for retrieval and
  // high otherwise on gpt-6-astra, while gpt-5.5 can go down to none for retrieval.
  EXPECT_EQ(extras("", "gpt-6-astra", true), R"({"reasoning":{"effort":"low"}})");
  EXPECT_EQ(extras("", "gpt-6-astra", false), R"({"reasoning":{"effort":"high"}})");
  // Turning auto_effort off doesn't remove the field for a model that must reason, whereas gpt-5.5
  // outside retrieval then sends nothing.
  EXPECT_EQ(extras("", "gpt-6-astra", true, std::nullopt, false), R"({"reasoning":{"effort":"low"}})");
  EXPECT_EQ(extras("", "gpt-5.5", true), R"({"reasoning":{"effort":"none"}})");
  EXPECT_EQ(extras("", "gpt-5.5", false, std::nullopt, false), "absent");
  // Top-level temperature and top_k are not carried over. Only reasoning_effort is translated,
  // trimmed from " high " to "high".
  EXPECT_EQ(extras(R"({"temperature": 0.2, "top_k": 20, "reasoning_effort": " high "})", "gpt-5-mini", false),
            R"({"reasoning":{"effort":"high"}})");
  // A stored "none" survives only for retrieval on gpt-5.5. Outside it, the automatic "high" takes
  // its place, or the field disappears when auto_effort is off.
  const std::string stored_none = R"({"reasoning_effort": "none"})";
  EXPECT_EQ(extras(stored_none, "gpt-5.5", true), R"({"reasoning":{"effort":"none"}})");
  EXPECT_EQ(extras(stored_none, "gpt-5.5", false), R"({"reasoning":{"effort":"high"}})");
  EXPECT_EQ(extras(stored_none, "gpt-5.5", false, std::nullopt, false), "absent");
  // Models that require reasoning raise "none" and "minimal" to "low", whether the value comes
  // from the argument or from the nested "responses" object.
  EXPECT_EQ(extras("", "gpt-6.1-sol", true, "none"), R"({"reasoning":{"effort":"low"}})");
  EXPECT_EQ(extras(R"({"responses": {"reasoning": {"effort": "minimal"}}})", "gpt-6-astra", true),
            R"({"reasoning":{"effort":"low"}})");
  // The nested "responses" object overrides the computed "high" and keeps its sibling key
  // "summary".
  EXPECT_EQ(extras(R"({"responses": {"reasoning": {"effort": "medium", "summary": "auto"}}})", "gpt-5.5", false),
            R"({"reasoning":{"effort":"medium","summary":"auto"}})");
  // The effort argument beats the stored reasoning_effort: "medium" is sent, not "low".
  EXPECT_EQ(extras(R"({"reasoning_effort": "low"})", "gpt-4o", false, "medium"), R"({"reasoning":{"effort":"medium"}})");
}

TEST(ResponsesExtrasTest, ReasoningRequiredModelsLoseSamplingFields) {
  // One body is run against two models to show that the filtering depends on the model and not on
  // the input.
  const std::string hatch =
      R"({"responses": {"temperature": 0.1, "include": ["message.output_text.logprobs", "reasoning.encrypted_content"],)"
      R"( "prompt_cache_retention": "24h"}})";
  // For gpt-6-astra the temperature goes, include loses just its logprobs entry, and
  // prompt_cache_retention is replaced by prompt_cache_options with a ttl of "30m".
  EXPECT_EQ(extras(hatch, "gpt-6-astra", false),
            R"({"reasoning":{"effort":"high"},"include":["reasoning.encrypted_content"],)"
            R"("prompt_cache_options":{"ttl":"30m"}})");
  EXPECT_EQ(extras(hatch, "gpt-5.5", false),
            R"({"reasoning":{"effort":"high"},"temperature":0.1,)"
            R"("include":["message.output_text.logprobs","reasoning.encrypted_content"],"prompt_cache_retention":"24h"})");
  // Options that are already present keep their own ttl of "5m". The retention key is dropped even
  // though its value is a number.
  EXPECT_EQ(extras(R"({"responses": {"prompt_cache_retention": 1, "prompt_cache_options": {"ttl": "5m"}}})",
                   "gpt-6.1-sol", true),
            R"({"reasoning":{"effort":"low"},"prompt_cache_options":{"ttl":"5m"}})");
}

// Bad input must not fail the request: it is logged and ignored, and the effort computed from the
// model is still returned. The sink has to exist before the calls whose records it collects.
TEST(ResponsesExtrasTest, BadExtraBodyWarnsAndKeepsComputedFields) {
  rt::log::CaptureSink capture;
  EXPECT_EQ(extras("[1, 2]", "gpt-6-astra", true), R"({"reasoning":{"effort":"low"}})");
  EXPECT_EQ(extras(" not json", "gpt-5-mini", true), "absent");
  const auto records = capture.records();
  // A fatal assertion, because the lines below index into records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Responses llm_extra_body must be a JSON object, got list; ignoring");
  // The quoted text keeps its leading blank, so the message shows the raw setting and not a
  // trimmed copy.
  EXPECT_EQ(records[1].message, "Invalid llm_extra_body JSON for Responses, ignoring: ' not json'");
  EXPECT_EQ(records[1].name, "kavri.responses_adapter");
}

TEST(ResponsesHelpersTest, DeepMergeAndReasoningCounters) {
  using detail::deep_merge;
  // Objects merge key by key with the right side winning, so "x" survives beside the new "y".
  // Existing keys keep their place and new ones are appended.
  EXPECT_EQ(deep_merge(ordered_json::parse(R"({"a": {"x": 1, "y": 2}, "b": 1})"),
                       ordered_json::parse(R"({"a": {"y": 3}, "c": [1]})"))
                .dump(),
            R"({"a":{"x":1,"y":3},"b":1,"c":[1]})");
  // When only one side is an object there is nothing to merge, and the right value replaces the
  // whole object.
  EXPECT_EQ(deep_merge(ordered_json::parse(R"({"a": {"x": 1}})"), ordered_json::parse(R"({"a": 5})")).dump(),
            R"({"a":5})");

  using detail::usage_reasoning_tokens;
  // Two counters in one usage object are not added up: 120 and 80 give 120, not 200.
  EXPECT_EQ(usage_reasoning_tokens(ordered_json::parse(
                R"({"completion_tokens_details": {"reasoning_tokens": 120}, "reasoning_token_count": 80})")),
            120);
  // Values that are not non-negative integers count as zero, as do a non-object usage and a
  // counter hidden inside an array.
  for (const char* zero : {R"({"reasoning_tokens": true})", R"({"reasoning_tokens": 12.5})",
                           R"({"reasoning_tokens": -5})", "[1]", R"({"items": [{"reasoning_tokens": 9}]})"}) {
    EXPECT_EQ(usage_reasoning_tokens(ordered_json::parse(zero)), 0) << zero;
  }
}

}  // namespace
}  // namespace kavri::responses_adapter

namespace kavri::responses_adapter {
namespace {

// System messages are collected from anywhere in the transcript, while the other known roles keep
// their order as input items. An assistant turn gives its text first and then one item per usable
// tool call; empty text gives no message item. Calls without a function object, a tool_calls value
// that isn't an array, and unknown or missing roles are dropped.
TEST(TranscriptTest, SystemTextsBecomeInstructionsAndTheRestInputItems) {
  const auto fields = chat_messages_to_responses_fields(ordered_json::parse(R"([
      {"role": "system", "content": "A"},
      {"role": "user", "content": "hi"},
      {"role": "system", "content": "  B  "},
      {"role": "system", "content": [{"type": "text", "text": "C"}, {"type": "image_url"}, "D", {"type": "text", "text": ""}]},
      {"role": "system", "content": "   "},
      {"role": "system"},
      {"role": "assistant", "content": "", "tool_calls": [{"function": {"name": "grep", "arguments": "{}"}}]},
      {"role": "assistant", "content": "let me look", "tool_calls": [
          {"id": "c1", "type": "function", "function": {"name": "a", "arguments": "{\"x\":1}"}},
          {"id": "c2"}, "junk",
          {"id": "c3", "function": {"name": "b"}}]},
      {"role": "assistant", "content": "t", "tool_calls": {"id": "x"}},
      {"role": "tool", "call_id": "c1", "content": "out"},
      {"role": "tool"},
      {"role": "developer", "content": [{"type": "image_url", "image_url": {"url": "data:x"}}]},
      {"role": "user"},
      {"role": "critic", "content": "dropped"},
      {"content": "no role"}
  ])"));
  // Messages are joined by a blank line, but text parts within one message by a single newline,
  // hence "C\nD". Blank or missing contents add no separator.
  EXPECT_EQ(fields["instructions"], "A\n\nB\n\nC\nD");
  EXPECT_EQ(fields["input"].dump(),
            R"([{"role":"user","content":"hi"},)"
            R"({"type":"function_call","call_id":"","name":"grep","arguments":"{}","status":"completed"},)"
            R"({"role":"assistant","content":"let me look"},)"
            R"({"type":"function_call","call_id":"c1","name":"a","arguments":"{\"x\":1}","status":"completed"},)"
            R"({"type":"function_call","call_id":"c3","name":"b","arguments":"","status":"completed"},)"
            R"({"role":"assistant","content":"t"},)"
            R"({"type":"function_call_output","call_id":"c1","output":"out"},)"
            R"({"type":"function_call_output","call_id":"","output":""},)"
            R"({"role":"developer","content":[{"type":"image_url","image_url":{"url":"data:x"}}]},)"
            R"({"role":"user","content":""}])");
  // Without system text the instructions key is left out, not sent as an empty string.
  const auto empty = chat_messages_to_responses_fields(ordered_json::array());
  EXPECT_EQ(empty.dump(), R"({"input":[]})");
}

TEST(TranscriptTest, OnlyFunctionToolsAreConvertedAndNeverStrict) {
  // No tools and an empty tool list stay different: the first gives no value, the second an empty
  // array.
  EXPECT_FALSE(chat_tools_to_responses_tools(std::nullopt).has_value());
  EXPECT_EQ(*chat_tools_to_responses_tools(ordered_json::array()), ordered_json::array());
  const auto tools = chat_tools_to_responses_tools(ordered_json::parse(R"([
      {"type": "function", "function": {"name": "grep", "description": "search", "strict": true,
                                        "parameters": {"type": "object"}}},
      {"type": "web_search"}, {"type": "function"},
      {"type": "function", "function": {"name": "ls", "parameters": []}}])"));
  // The given "strict": true comes out as false, a missing description becomes an empty string,
  // and a parameters value that is not an object becomes {}.
  EXPECT_EQ(tools->dump(),
            R"([{"type":"function","name":"grep","description":"search","parameters":{"type":"object"},"strict":false},)"
            R"({"type":"function","name":"ls","description":"","parameters":{},"strict":false}])");
}

using chat_stream_events::ChatStreamEvent;
using chat_stream_events::FinishEvent;
using chat_stream_events::ToolCallDelta;

// Builds a stream payload with "type" first. A field that is itself called "type" would overwrite
// it.
ordered_json event(const std::string& type, ordered_json fields = ordered_json::object()) {
  ordered_json out = {{"type", type}};
  for (auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

TEST(ResponsesStreamParserTest, LinesAreFramedDecodedAndCounted) {
  ResponsesStreamParser p;
  // Blank lines, the end marker and valid JSON that isn't an object are skipped without counting
  // as errors.
  for (const char* quiet : {"data: [DONE]", "", "   ", "data:", "[1, 2]", "data: 7"}) {
    EXPECT_TRUE(p.feed_line(quiet).empty()) << quiet;
  }
  EXPECT_EQ(p.error_count, 0);
  // An SSE "event:" line is fed in as if it were data. It yields no event but counts as an error,
  // as the broken JSON after it does, hence 2.
  EXPECT_TRUE(p.feed_line("event: response.output_text.delta").empty());
  EXPECT_TRUE(p.feed_line("data: {not json").empty());
  EXPECT_EQ(p.error_count, 2);
  const auto a = p.feed_line(R"(data: {"type": "response.output_text.delta", "delta": "Hel"})");
  const auto b = p.feed_line(R"({"type": "response.output_text.delta", "delta": "lo"})");
  EXPECT_TRUE(p.feed_line(R"({"type": "response.output_text.delta", "delta": ""})").empty());
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].text + b[0].text, "Hello");
  // Reasoning text is not emitted, only measured in characters: 3 for "abc" and 2 for "é!" give 5,
  // where UTF-8 bytes would give 6.
  p.feed_payload(event("response.reasoning_text.delta", {{"delta", "abc"}}));
  p.feed_payload(event("response.reasoning_summary_text.delta", {{"delta", "é!"}}));
  const auto end = p.finalize();
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(std::get<FinishEvent>(end[0]), (FinishEvent{"stop", 5, 0}));
  // Finalizing again must not repeat the finish event.
  EXPECT_TRUE(p.finalize().empty());
}

TEST(ResponsesStreamParserTest, FunctionCallsAssembleByOutputIndex) {
  ResponsesStreamParser p;
  const ordered_json item = {{"type", "function_call"}, {"call_id", "fc_1"}, {"name", "weather"}};
  p.feed_payload(event("response.output_item.added", {{"output_index", 1}, {"item", item}}));
  p.feed_payload(event("response.function_call_arguments.delta", {{"output_index", 1}, {"delta", "{\"ci"}}));
  p.feed_payload(event("response.function_call_arguments.delta", {{"output_index", 1}, {"delta", "ty\""}}));
  ordered_json done = item;
  done["id"] = "item_9";  // an item id never replaces a call id
  // The complete arguments of the done item replace the pieces gathered so far; appending them
  // would give broken JSON.
  done["arguments"] = "{\"city\": \"Oslo\"}";
  p.feed_payload(event("response.output_item.done", {{"output_index", 1}, {"item", done}}));
  // Index 0 arrives later, with only an item id.
  p.feed_payload(event("response.output_item.added",
                       {{"item", {{"type", "function_call"}, {"id", "item_0"}, {"name", "ls"}}}}));
  p.feed_payload(event("response.output_item.added",
                       {{"output_index", 2}, {"item", {{"type", "function_call"}, {"name", "x"}}}}));
  p.feed_payload(event("response.output_item.added", {{"output_index", 3}, {"item", {{"type", "message"}}}}));
  // Argument events without text open no (nameless) call that would fail the stream.
  p.feed_payload(event("response.function_call_arguments.delta", {{"output_index", 5}, {"delta", nullptr}}));
  p.feed_payload(event("response.function_call_arguments.done", {{"output_index", 6}, {"arguments", 7}}));
  // The larger token count is kept across completed events: 7 then 2 stays 7, neither 2 nor 9.
  p.feed_payload(event("response.completed", {{"response", {{"usage", {{"reasoning_tokens", 7}}}}}}));
  p.feed_payload(event("response.completed", {{"response", {{"usage", {{"reasoning_tokens", 2}}}}}}));
  const auto end = p.finalize();
  // Three calls and the finish. Calls come out by output index, not by arrival, and a missing
  // index means 0. A call without any id gets one made from its index, "call_2".
  ASSERT_EQ(end.size(), 4u);
  const auto& c0 = std::get<ToolCallDelta>(end[0]);
  const auto& c1 = std::get<ToolCallDelta>(end[1]);
  EXPECT_EQ(c0.index, 0);
  EXPECT_EQ(c0.id, "item_0");
  EXPECT_EQ(c1.id, "fc_1");
  EXPECT_EQ(c1.args_json, "{\"city\": \"Oslo\"}");
  EXPECT_EQ(std::get<ToolCallDelta>(end[2]).id, "call_2");
  EXPECT_EQ(std::get<FinishEvent>(end[3]), (FinishEvent{"tool_calls", 0, 7}));
}

// Each case must end in exactly one event, the finish: a call that was opened before a failed or
// cut-off response is not handed on, since its arguments may be incomplete.
TEST(ResponsesStreamParserTest, TerminalStatesDropCalls) {
  struct Case {
    std::vector<ordered_json> events;
    std::string reason;
  };
  const ordered_json call = event("response.output_item.added",
                                  {{"item", {{"type", "function_call"}, {"call_id", "c"}, {"name", "n"}}}});
  const std::vector<Case> cases = {
      {{call, event("response.incomplete", {{"response", {{"incomplete_details", {{"reason", "Content_Filter"}}}}}})},
       "content_filter"},
      {{call, event("response.incomplete", {{"response", {{"incomplete_details", {{"reason", "max_output_tokens"}}}}}})},
       "length"},
      {{call, event("response.failed")}, "error"},
      {{event("error", {{"message", "x"}})}, "error"},
      // Arguments that never got an item: a nameless call.
      {{event("response.function_call_arguments.delta", {{"output_index", 3}, {"delta", "{}"}})}, "error"},
      {{event("response.unknown")}, "stop"},
  };
  for (const auto& c : cases) {
    ResponsesStreamParser p;
    for (const auto& e : c.events) p.feed_payload(e);
    const auto end = p.finalize();
    ASSERT_EQ(end.size(), 1u) << c.reason;
    EXPECT_EQ(std::get<FinishEvent>(end[0]).reason, c.reason);
  }
}

// A payload with an error object but no usable type throws, unlike the typed "error" event above,
// which ends in a finish with reason "error". A blank message is replaced by the dumped error
// object, and long messages are cut to 500 characters.
TEST(ResponsesStreamParserTest, UntypedErrorObjectsRaise) {
  const std::vector<std::pair<ordered_json, std::string>> cases = {
      {{{"error", {{"message", "quota"}}}}, "LLM stream error: quota"},
      {{{"type", nullptr}, {"error", {{"code", "é"}, {"message", " "}}}},
       "LLM stream error: {\"code\": \"é\", \"message\": \" \"}"},
      {{{"error", {{"message", std::string(600, 'm')}}}}, "LLM stream error: " + std::string(500, 'm')},
  };
  for (const auto& [payload, message] : cases) {
    ResponsesStreamParser p;
    try {
      p.feed_payload(payload);
      // Without this a payload that doesn't throw would pass unnoticed.
      ADD_FAILURE() << "no error for " << payload.dump();
    } catch (const rt::RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

}  // namespace
}  // namespace kavri::responses_adapter
