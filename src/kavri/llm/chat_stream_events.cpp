/*
 * Gives a finished tool call its two readings: arguments decoded for use, and the call with its
 * argument text untouched for replay.
 */
#include "kavri/llm/chat_stream_events.h"

#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::chat_stream_events {

std::optional<nlohmann::ordered_json> ToolCallDelta::parsed_args() const {
  const std::string text = rt::text::strip(args_json);
  if (text.empty()) return nlohmann::ordered_json::object();
  nlohmann::ordered_json value;
  try {
    value = rt::json_text::loads(text);
  } catch (const rt::ValueError&) {
    // Malformed text is an expected outcome, reported by the same empty optional as an array or a
    // number.
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  return value;
}

nlohmann::ordered_json ToolCallDelta::as_openai_dict() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["type"] = "function";
  nlohmann::ordered_json function = nlohmann::ordered_json::object();
  function["name"] = name;
  function["arguments"] = args_json;
  out["function"] = std::move(function);
  // Left out when absent or empty, so ordinary calls carry no additional key.
  if (extra_content && !extra_content->empty()) out["extra_content"] = *extra_content;
  return out;
}

}  // namespace kavri::chat_stream_events
