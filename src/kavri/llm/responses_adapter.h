// Responses adapter: which wire format each model call speaks, and the few
// Responses-only request fields a strict Responses endpoint accepts.
//
// The model clients call resolve_llm_api_format with the operation's settings
// before every generate and stream call. On the Responses road they add
// responses_token_limit_kwargs and, when build_responses_extra_body gives a
// mapping, send it as the request's extra body. The provider policy asks
// requires_reasoning_model when it shapes chat bodies; the model clients ask
// is_gpt6_model before sending tools over chat. Model ids are matched on their
// tail (trimmed, lower-cased, cut after the last "/"), so provider prefixes and
// letter case never change a decision.
#pragma once

#include <cstdint>
#include <map>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavri/llm/chat_stream_events.h"

namespace kavri::config {
struct Settings;
}

namespace kavri::responses_adapter {

// The resolved wire format of one call; "auto" is configuration only.
enum class LLMApiFormat { chat, responses };
// "chat" or "responses".
std::string_view to_string(LLMApiFormat format) noexcept;

bool is_gpt6_astra_model(std::string_view model);
// GPT-6 family ids, snapshots and 6.x variants.
bool is_gpt6_model(std::string_view model);
// The model rejects disabled reasoning efforts ("none", "minimal").
bool requires_reasoning_model(std::string_view model);
// The model uses the Responses API when the format is "auto".
bool is_responses_required_model(std::string_view model);

// The format of a call from the configured `llm_api_format` and `llm_model`.
LLMApiFormat resolve_llm_api_format(const config::Settings& settings);
// The same from the two field values: any configured value other than "chat" or
// "responses" (after trimming, any case) is auto mode.
LLMApiFormat resolve_llm_api_format(std::string_view configured_format, std::string_view model);

// {"max_output_tokens": max_tokens}, unchecked.
nlohmann::ordered_json responses_token_limit_kwargs(std::int64_t max_tokens);

// The Responses request extras from the configured extra body text (only its
// "responses" escape hatch and its "reasoning_effort" are read) and the call's
// choices; absent when they come out empty.
std::optional<nlohmann::ordered_json> build_responses_extra_body(
    std::string_view raw, std::string_view model, bool retrieval,
    const std::optional<std::string>& reasoning_effort = std::nullopt, bool auto_reasoning_effort = true);

// The internal chat transcript (chat-completions messages) as the Responses
// fields {"input": [...], "instructions": text}: system texts become the
// instructions (joined by a blank line; the member is left out when there are
// none), everything else becomes input items in transcript order.
nlohmann::ordered_json chat_messages_to_responses_fields(const nlohmann::ordered_json& messages);
// Chat-completions function tools in the Responses tool shape, never strict;
// absent for absent tools.
std::optional<nlohmann::ordered_json> chat_tools_to_responses_tools(const std::optional<nlohmann::ordered_json>& tools);

// Turns the event stream of one streamed Responses call into stream events: text
// deltas at once, function calls collected by output index and handed out with
// the single FinishEvent by finalize(). One parser per stream; it does no I/O.
// The model clients feed it body lines (own transport) or decoded event objects.
class ResponsesStreamParser {
 public:
  struct Accumulator {
    std::string id;
    std::string name;
    std::string args_json;
  };

  // One body line; raises RuntimeError "LLM stream error: ..." for an untyped
  // error object.
  std::vector<chat_stream_events::ContentDelta> feed_line(std::string_view raw_line);
  // One decoded event object; same failure.
  std::vector<chat_stream_events::ContentDelta> feed_payload(const nlohmann::ordered_json& payload);
  // The closing events on the first call (calls in ascending output index, then
  // one FinishEvent); the empty list afterwards.
  std::vector<chat_stream_events::ChatStreamEvent> finalize();

  std::map<std::int64_t, Accumulator> partial_calls;
  std::optional<std::string> finish_reason;
  std::int64_t error_count = 0;
  std::int64_t reasoning_content_chars = 0;
  std::int64_t reasoning_tokens = 0;

 private:
  chat_stream_events::FinishEvent finish_event(const std::string& reason) const;
  void merge_function_call_item(const nlohmann::ordered_json& payload);
  bool finalized_ = false;
};

namespace detail {
std::string system_content_text(const nlohmann::ordered_json& value);
// The empty text for an absent value, otherwise the value itself.
nlohmann::ordered_json message_content(const nlohmann::ordered_json* value);
// The model id trimmed, lower-cased and cut after its last "/".
std::string model_tail(std::string_view model);
// The configured extra body as a new object; empty (with a warning for bad
// content) when it is blank, not JSON or not an object.
nlohmann::ordered_json parse_extra_body(std::string_view raw);
// base with override merged in, objects recursively; neither argument changes.
nlohmann::ordered_json deep_merge(const nlohmann::ordered_json& base, const nlohmann::ordered_json& override_);
// The largest integer "reasoning_tokens" / "reasoning_token_count" at any
// object depth of a usage record; 0 when there is none.
std::int64_t usage_reasoning_tokens(const nlohmann::ordered_json& usage);
}  // namespace detail

}  // namespace kavri::responses_adapter
