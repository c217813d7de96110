// Reasoning defaults and completion budgets: the effort and output budget of a
// reasoning call, the deadline a budget needs, the thinking-off budget of families
// that reason anyway, and the provider-native reasoning fields.
#include <algorithm>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace text = rt::text;

std::string default_reasoning_effort(std::string_view model) {
  return detail::is_deepseek_v4_flash_model(model) ? "max" : "high";
}

// The fallback can raise a DeepSeek V4 budget but not shrink it: 8000 becomes 24000, while 32000
// stays 32000. For other models the fallback comes back unchanged.
std::int64_t default_reasoning_max_tokens(std::string_view model, std::int64_t fallback) {
  // DeepSeek V4 spends one budget on hidden reasoning first: a budget reasoning can
  // exhaust loses the whole answer.
  if (detail::is_deepseek_v4_model(model)) return std::max<std::int64_t>(fallback, 24000);
  return fallback;
}

// The cast makes this a floating-point division, so a budget below one second of output still adds
// its fraction. A budget of 0 leaves just the fixed overhead.
double min_timeout_for_completion_budget(std::int64_t max_tokens) {
  return static_cast<double>(max_tokens) / detail::COMPLETION_TOKENS_PER_SECOND_FLOOR +
         detail::COMPLETION_REQUEST_OVERHEAD_S;
}

// The allowance goes on top of the caller's budget, so hidden reasoning does not eat into the
// tokens meant for the answer. The first matching family returns, so two allowances are not added
// together.
std::int64_t thinking_off_max_tokens(std::string_view model, std::int64_t max_tokens, std::string_view url) {
  if (detail::is_gemini_level_model(model)) return max_tokens + detail::GEMINI3_THINKING_OFF_ALLOWANCE;
  if (detail::claude_requires_thinking(model)) return max_tokens + detail::GEMINI3_THINKING_OFF_ALLOWANCE;
  if (detail::luna_chat_rejects_reasoning_effort(model, url)) return max_tokens + detail::GATEWAY_OUTPUT_ALLOWANCE;
  return max_tokens;
}

namespace detail {

// The prefixes are compared with the model tail, so a tail beginning "gemini-3.7" gives "low",
// while one beginning "gemini-3.5" falls through to "minimal".
std::string gemini_lowest_effort(std::string_view model) {
  const std::string tail = model_tail(model);
  for (std::string_view prefix : {"gemini-3.7", "gemini-3.8", "gemini-4"}) {
    if (text::startswith(tail, prefix)) return "low";
  }
  return "minimal";
}

// Returns an empty object when the model is not a level model or the URL is neither a gateway nor
// Google's endpoint, so a caller can merge the result without a check. The gateway test comes
// first and decides the field name.
Json gemini_reasoning_defaults(std::string_view model, std::string_view url, std::string_view effort) {
  Json out = Json::object();
  if (!is_gemini_level_model(model)) return out;
  if (!gateway_dialect(url).empty()) {
    out["thinking_level"] = std::string(effort);
  } else if (is_google_gemini_openai_endpoint(url)) {
    out["reasoning_effort"] = std::string(effort);
  }
  return out;
}

// A DeepSeek V4 model on a dialect other than "vendor" or "flag" falls through to the Gemini rule,
// which applies its own model check.
Json agent_reasoning_defaults(std::string_view model, std::string_view url, std::string_view effort) {
  if (is_deepseek_v4_model(model)) {
    const std::string dialect = effective_gateway_dialect(url, model);
    if (dialect == "vendor") {
      Json out = Json::object();
      out["thinking"] = Json{{"type", "enabled"}};
      out["reasoning_effort"] = std::string(effort);
      return out;
    }
    if (dialect == "flag") {
      Json out = Json::object();
      out["thinking_enabled"] = true;
      out["reasoning_effort"] = std::string(effort);
      return out;
    }
  }
  return gemini_reasoning_defaults(model, url, effort);
}

// Nested objects win over flat keys: {"reasoning": {"effort": "low"}, "reasoning_effort": "high"}
// yields "low". A value of the wrong type is skipped and the search goes on.
std::optional<std::string> llm_reasoning_effort(const std::optional<Json>& value) {
  if (!value || !value->is_object()) return std::nullopt;
  for (const char* nested : {"reasoning", "output_config"}) {
    const auto it = value->find(nested);
    if (it == value->end() || !it->is_object()) continue;
    const auto effort = it->find("effort");
    if (effort != it->end() && effort->is_string()) return effort->get<std::string>();
  }
  for (const char* key : {"reasoning_effort", "thinking_level"}) {
    const auto it = value->find(key);
    if (it != value->end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace kavri::clients
