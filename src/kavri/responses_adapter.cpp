/*
 * Decides from the settings and the model name whether a call uses the chat or the Responses
 * format, and builds the extra request fields for the latter. The model tests first reduce the
 * name with model_tail and compare only that tail, so route prefixes and letter case do not
 * matter. build_responses_extra_body parses the configured JSON, settles one reasoning effort,
 * merges the explicit overrides on top and last adjusts the fields for models that require
 * reasoning. No state is kept besides the logger.
 */
#include "kavri/responses_adapter.h"

#include <algorithm>
#include <utility>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::responses_adapter {

using nlohmann::ordered_json;

namespace {

const rt::log::Logger& logger() {
  // The logger is allocated once and not destroyed, so code that runs during static destruction
  // can still log.
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.responses_adapter"));
  return *log;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The Python name of a JSON value's kind, as messages about a wrong kind show it.
const char* json_kind_name(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::object: return "dict";
    case ordered_json::value_t::array: return "list";
    case ordered_json::value_t::string: return "str";
    case ordered_json::value_t::boolean: return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return "int";
    case ordered_json::value_t::number_float: return "float";
    case ordered_json::value_t::null: return "NoneType";
    default: return "object";
  }
}

// The suffix form needs the hyphen: gpt-6-astra-mini matches, gpt-6-astral does not.
bool tail_is_gpt6_astra(std::string_view tail) { return tail == "gpt-6-astra" || starts_with(tail, "gpt-6-astra-"); }

bool tail_requires_reasoning(std::string_view tail) {
  return tail_is_gpt6_astra(tail) || tail == "gpt-6.1-sol" || starts_with(tail, "gpt-6.1-sol-");
}

bool tail_is_responses_required(std::string_view tail) {
  return tail_requires_reasoning(tail) || starts_with(tail, "gpt-5.5") || starts_with(tail, "gpt-5.6");
}

}  // namespace

std::string_view to_string(LLMApiFormat format) noexcept {
  return format == LLMApiFormat::responses ? "responses" : "chat";
}

namespace detail {

// Keeps the text after the last slash: " Proxy/Team/GPT-6-Astra " gives "gpt-6-astra". A name that
// ends in a slash gives an empty tail, which matches no model family.
std::string model_tail(std::string_view model) {
  std::string tail = rt::text::lower(rt::text::strip(model));
  const auto slash = tail.rfind('/');
  if (slash != std::string::npos) tail.erase(0, slash + 1);
  return tail;
}

// Bad JSON and JSON of another kind are logged and become an empty object, so the caller can look
// up keys without checking the kind first.
ordered_json parse_extra_body(std::string_view raw) {
  const std::string text = rt::text::strip(raw);
  if (text.empty()) return ordered_json::object();
  ordered_json value;
  try {
    value = rt::json_text::loads(text);
  } catch (const rt::ValueError&) {
    logger().warning("Invalid llm_extra_body JSON for Responses, ignoring: {}", rt::pyfmt::py_repr(raw));
    return ordered_json::object();
  }
  if (!value.is_object()) {
    logger().warning("Responses llm_extra_body must be a JSON object, got {}; ignoring", json_kind_name(value));
    return ordered_json::object();
  }
  return value;
}

// Objects present on both sides merge key by key; any other override value replaces the base,
// arrays and null included. {a:{x:1,y:2}} with {a:{y:3}} gives {a:{x:1,y:3}}.
ordered_json deep_merge(const ordered_json& base, const ordered_json& override_) {
  ordered_json merged = base;
  for (const auto& [key, value] : override_.items()) {
    auto it = merged.find(key);
    if (it != merged.end() && it->is_object() && value.is_object()) {
      *it = deep_merge(*it, value);
    } else {
      merged[key] = value;
    }
  }
  return merged;
}

// Searches nested objects, but not arrays, and returns the largest count rather than a sum, so a
// figure repeated at two levels counts once. The result does not go below 0.
std::int64_t usage_reasoning_tokens(const ordered_json& usage) {
  if (!usage.is_object()) return 0;
  std::int64_t best = 0;
  for (const auto& [key, value] : usage.items()) {
    if ((key == "reasoning_tokens" || key == "reasoning_token_count") && value.is_number_integer()) {
      // is_number_integer() also holds for unsigned values. Those above INT64_MAX are capped,
      // since a plain cast would turn them negative.
      if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        best = std::max<std::int64_t>(best, u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                       : static_cast<std::int64_t>(u));
      } else {
        best = std::max(best, value.get<std::int64_t>());
      }
    } else if (value.is_object()) {
      best = std::max(best, usage_reasoning_tokens(value));
    }
  }
  return best;
}

}  // namespace detail

bool is_gpt6_astra_model(std::string_view model) { return tail_is_gpt6_astra(detail::model_tail(model)); }

bool is_gpt6_model(std::string_view model) {
  const std::string tail = detail::model_tail(model);
  return tail == "gpt-6" || starts_with(tail, "gpt-6-") || starts_with(tail, "gpt-6.");
}

bool requires_reasoning_model(std::string_view model) { return tail_requires_reasoning(detail::model_tail(model)); }

bool is_responses_required_model(std::string_view model) {
  return tail_is_responses_required(detail::model_tail(model));
}

LLMApiFormat resolve_llm_api_format(std::string_view configured_format, std::string_view model) {
  const std::string configured = rt::text::lower(rt::text::strip(configured_format));
  if (configured == "chat") return LLMApiFormat::chat;
  if (configured == "responses") return LLMApiFormat::responses;
  // An empty or unknown setting leaves the choice to the model.
  return is_responses_required_model(model) ? LLMApiFormat::responses : LLMApiFormat::chat;
}

LLMApiFormat resolve_llm_api_format(const config::Settings& settings) {
  return resolve_llm_api_format(settings.llm_api_format, settings.llm_model);
}

ordered_json responses_token_limit_kwargs(std::int64_t max_tokens) {
  ordered_json out = ordered_json::object();
  out["max_output_tokens"] = max_tokens;
  return out;
}

// The effort is settled in this order: the stored value, a non-empty argument over it, the
// automatic choice if both are missing, and "low" where reasoning is required. The "responses"
// object is merged after that and can still change it.
std::optional<ordered_json> build_responses_extra_body(std::string_view raw, std::string_view model, bool retrieval,
                                                       const std::optional<std::string>& reasoning_effort,
                                                       bool auto_reasoning_effort) {
  const ordered_json parsed = detail::parse_extra_body(raw);
  const ordered_json escape_hatch = parsed.contains("responses") ? parsed["responses"] : ordered_json();
  const ordered_json stored = parsed.contains("reasoning_effort") ? parsed["reasoning_effort"] : ordered_json();

  std::optional<std::string> effort;
  if (stored.is_string()) {
    std::string trimmed = rt::text::strip(stored.get<std::string>());
    if (!trimmed.empty()) effort = std::move(trimmed);
  }
  const std::string tail = detail::model_tail(model);
  const bool reasoning_required = tail_requires_reasoning(tail);
  // A stored "none" only switches reasoning off for retrieval calls.
  if (!retrieval && effort == "none" && !reasoning_required) effort.reset();
  if (reasoning_effort && !reasoning_effort->empty()) effort = *reasoning_effort;
  if (!effort && auto_reasoning_effort && tail_is_responses_required(tail)) {
    if (retrieval) {
      effort = reasoning_required ? "low" : "none";
    } else {
      effort = "high";
    }
  }
  if (reasoning_required && !effort) effort = "low";

  ordered_json extras = ordered_json::object();
  if (effort && !effort->empty()) extras["reasoning"] = ordered_json{{"effort", *effort}};
  if (escape_hatch.is_object()) extras = detail::deep_merge(extras, escape_hatch);

  // The merge may have brought "none" or "minimal" back, so the lower bound is applied again to
  // the merged result.
  if (reasoning_required) {
    auto reasoning = extras.find("reasoning");
    if (reasoning != extras.end() && reasoning->is_object()) {
      auto e = reasoning->find("effort");
      if (e != reasoning->end() && e->is_string() && (*e == "minimal" || *e == "none")) *e = "low";
    }
    for (const char* key : {"temperature", "top_p", "top_logprobs", "logprobs"}) extras.erase(key);
    auto include = extras.find("include");
    if (include != extras.end() && include->is_array()) {
      ordered_json kept = ordered_json::array();
      for (const auto& entry : *include) {
        if (!(entry.is_string() && entry == "message.output_text.logprobs")) kept.push_back(entry);
      }
      *include = std::move(kept);
    }
    // The retention key is exchanged for the options object. A ttl that is already there stays,
    // and options of another kind are left as they are.
    if (extras.contains("prompt_cache_retention")) {
      extras.erase("prompt_cache_retention");
      if (!extras.contains("prompt_cache_options")) extras["prompt_cache_options"] = ordered_json::object();
      auto& options = extras["prompt_cache_options"];
      if (options.is_object() && !options.contains("ttl")) options["ttl"] = "30m";
    }
  }
  if (extras.empty()) return std::nullopt;
  return extras;
}

}  // namespace kavri::responses_adapter
