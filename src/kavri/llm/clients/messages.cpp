// Chat messages and sampling parameters: the message list of a generation and
// the sampling fields its model family accepts.
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace text = rt::text;

namespace {

// Absent overrides, or a value that is not a JSON object, give an empty object, so callers can
// merge the result without a check of their own.
Json without_keys(const std::optional<Json>& overrides, std::initializer_list<std::string_view> dropped) {
  Json out = Json::object();
  if (!overrides || !overrides->is_object()) return out;
  for (const auto& [k, v] : overrides->items()) {
    bool drop = false;
    for (std::string_view d : dropped) drop = drop || k == d;
    if (!drop) out[k] = v;
  }
  return out;
}

// The defaults come in by value, so the shared Qwen3 preset is copied here and the merge never
// alters it. An override replaces the default of the same key, even when its value is null.
Json over_defaults(Json defaults, const std::optional<Json>& overrides) {
  if (overrides && overrides->is_object()) {
    for (const auto& [k, v] : overrides->items()) defaults[k] = v;
  }
  return defaults;
}

Json temperature_zero() {
  Json out = Json::object();
  out["temperature"] = 0.0;
  return out;
}

// The two numbers reach the request only for Qwen3 text chat models. GPT-5+, Claude and blank ids
// get no field at all, and the remaining models get temperature 0 whatever the caller passed.
Json query_transform_sampling(std::string_view model, double temperature, double top_p) {
  const std::string normalized = text::lower(text::strip(model));
  if (normalized.empty()) return Json::object();
  if (openai_client::is_gpt5_plus_model(normalized)) return Json::object();
  // Only the part after the last slash is tested, so "vendor/Claude-x" counts as "claude-x".
  if (text::startswith(text::rpartition(normalized, "/").tail, "claude-")) return Json::object();
  if (detail::is_qwen3_text_chat_model(normalized)) {
    Json out = Json::object();
    out["temperature"] = temperature;
    out["top_p"] = top_p;
    out["presence_penalty"] = 0.0;
    return out;
  }
  return temperature_zero();
}

}  // namespace

namespace detail {

// Built once, on the first call, and shared by reference from then on.
const Json& QWEN35_NON_THINKING_GENERAL_SAMPLING() {
  static const Json preset = [] {
    Json out = Json::object();
    out["temperature"] = 0.7;
    out["top_p"] = 0.8;
    out["presence_penalty"] = 1.5;
    return out;
  }();
  return preset;
}

Json build_chat_messages(const std::string& prompt, const std::optional<std::string>& system_prompt,
                         const std::vector<ImagePair>& images) {
  Json messages = Json::array();
  // A blank system prompt adds no message, while any other is sent untrimmed.
  if (system_prompt && !text::strip(*system_prompt).empty()) {
    messages.push_back(Json{{"role", "system"}, {"content", *system_prompt}});
  }
  if (images.empty()) {
    messages.push_back(Json{{"role", "user"}, {"content", prompt}});
    return messages;
  }
  // With images the content becomes a list of parts instead of a plain string: the prompt, then
  // two parts per image, so two images make five parts.
  Json content = Json::array();
  content.push_back(Json{{"type", "text"}, {"text", prompt}});
  // Every image follows its label, so the model can tie it to the text citing it.
  for (const auto& [label, data_url] : images) {
    content.push_back(Json{{"type", "text"}, {"text", label}});
    content.push_back(Json{{"type", "image_url"}, {"image_url", Json{{"url", data_url}}}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
  return messages;
}

Json chat_sampling_kwargs(std::string_view model, const std::optional<Json>& overrides) {
  const std::string normalized = text::lower(text::strip(model));
  const std::string tail = text::rpartition(normalized, "/").tail;
  // This test comes first, so for a reasoning model the listed knobs are dropped even when the
  // caller set them; other overrides pass through.
  if (responses_adapter::requires_reasoning_model(model)) {
    return without_keys(overrides, {"temperature", "top_p", "logprobs", "top_logprobs"});
  }
  if (text::startswith(tail, "claude-")) return without_keys(overrides, {"temperature", "top_p", "top_k"});
  // GPT-5+ clouds reject explicit temperature defaults; DeepSeek rides its own.
  if (openai_client::is_gpt5_plus_model(tail)) return over_defaults(Json::object(), overrides);
  if (text::startswith(tail, "deepseek")) return over_defaults(Json::object(), overrides);
  // Overrides win key by key: {"temperature": 0.2} gives temperature 0.2 with top_p 0.8 and
  // presence_penalty 1.5 kept.
  if (is_qwen3_text_chat_model(normalized)) return over_defaults(QWEN35_NON_THINKING_GENERAL_SAMPLING(), overrides);
  // Local models rest their reproducibility on temperature 0.
  return over_defaults(temperature_zero(), overrides);
}

}  // namespace detail

Json deterministic_query_transform_sampling_kwargs(std::string_view model) {
  return query_transform_sampling(model, 0.0, 1.0);
}

Json exploratory_query_transform_sampling_kwargs(std::string_view model) {
  return query_transform_sampling(model, 0.7, 0.8);
}

}  // namespace kavri::clients
