// Stream events: the vocabulary in which one streamed model turn is told to the
// rest of the system.
//
// A turn is zero or more ContentDelta pieces of answer text in arrival order,
// then one ToolCallDelta per complete tool call in ascending index, then exactly
// one FinishEvent. The model clients and the Responses stream parser produce
// them; the agent loop, the chat pipeline and the web research agent consume
// them and build their own protocol events from them. The records are immutable
// values: build them whole and share them freely between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace kavri::chat_stream_events {

// A piece of answer text as streamed.
struct ContentDelta {
  std::string text;

  bool operator==(const ContentDelta&) const = default;
};

// One tool call the model asked for, accumulated from its stream fragments and
// complete; never a fragment despite its name.
struct ToolCallDelta {
  std::int64_t index = 0;
  std::string id;
  std::string name;
  // The argument text exactly as the model streamed it, not decoded.
  std::string args_json;
  // Provider data that came with the call, sent back unchanged on replay.
  std::optional<nlohmann::ordered_json> extra_content;

  bool operator==(const ToolCallDelta&) const = default;

  // The arguments as an object; an empty object for blank text; absent when the
  // text is not JSON or not a JSON object. Decodes afresh on every call.
  std::optional<nlohmann::ordered_json> parsed_args() const;
  // The call in the chat-completions wire shape (one element of "tool_calls").
  nlohmann::ordered_json as_openai_dict() const;
};

// The end of a turn. `reason` is one of "stop", "tool_calls", "length",
// "content_filter", "error"; producers map provider variants onto that set.
struct FinishEvent {
  std::string reason;
  std::int64_t reasoning_content_chars = 0;
  std::int64_t reasoning_tokens = 0;

  bool operator==(const FinishEvent&) const = default;
};

using ChatStreamEvent = std::variant<ContentDelta, ToolCallDelta, FinishEvent>;

}  // namespace kavri::chat_stream_events
