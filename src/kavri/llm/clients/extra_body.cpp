// Request extra body: the provider-specific top-level fields of one
// chat-completions request. A user value wins over a provider default, a hard
// bound wins over a user value, and a key a family or strict cloud host rejects is
// removed whatever its source; unknown user fields pass through.
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace text = rt::text;

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// Thinking and sampling switches only local vLLM and mlx-lm servers understand.
constexpr std::string_view LOCAL_HINT_KEYS[] = {"thinking_enabled", "chat_template_kwargs", "top_k", "min_p",
                                                "repetition_penalty"};

// Python's truth test of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // Unsigned values are read as unsigned, so one above the signed 64-bit maximum is not converted
  // on the way.
  if (v.is_number_integer()) return v.is_number_unsigned() ? v.get<std::uint64_t>() != 0 : v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // array, object
}

// Gives Python type names for the warning in parse_llm_extra_body, which calls this only for
// values that are not objects; null is what falls through to the last line.
const char* json_kind(const Json& v) {
  if (v.is_array()) return "list";
  if (v.is_string()) return "str";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  return "NoneType";
}

// Erasing an absent key does nothing, so callers can list every unwanted key without checking
// first.
void erase_keys(Json& map, std::initializer_list<const char*> keys) {
  for (const char* key : keys) map.erase(key);
}

bool has(const Json& map, std::string_view key) { return map.find(key) != map.end(); }

// Turns an empty map into no value, so callers can tell "nothing to send" from a body with fields.
std::optional<Json> finish(Json map) {
  if (map.empty()) return std::nullopt;
  return map;
}

}  // namespace

namespace detail {

// Built once on first use and then shared by reference; callers copy entries out of it.
const Json& QWEN35_NON_THINKING_GENERAL_EXTRA_BODY() {
  static const Json extras = [] {
    Json out = Json::object();
    out["top_k"] = 20;
    out["min_p"] = 0.0;
    out["repetition_penalty"] = 1.0;
    return out;
  }();
  return extras;
}

// Blank text, malformed JSON, a non-object and an empty object all end as no value. Only the
// malformed and non-object cases log a warning, and a parse error does not reach the caller.
std::optional<Json> parse_llm_extra_body(std::string_view raw) {
  const std::string trimmed = text::strip(raw);
  if (trimmed.empty()) return std::nullopt;
  Json value;
  try {
    value = rt::json_text::loads(trimmed);
  } catch (const std::exception&) {
    logger().warning("Invalid llm_extra_body JSON, ignoring: {}", rt::pyfmt::py_repr(raw));
    return std::nullopt;
  }
  if (!value.is_object()) {
    logger().warning("llm_extra_body must be a JSON object, got {}; ignoring", json_kind(value));
    return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  return value;
}

void strip_local_reasoning_hints(Json& extra_body) {
  for (std::string_view key : LOCAL_HINT_KEYS) extra_body.erase(std::string(key));
}

void set_reasoning_default(Json& extra_body, std::string_view key, const Json& value) {
  // reasoning_effort and thinking_level are aliases of one knob: a user value of
  // either keeps the provider default out.
  if (key == "thinking_level" && has(extra_body, "reasoning_effort")) return;
  // The same rule in the other direction: with a user's thinking_level of "high", a
  // reasoning_effort default is not added beside it.
  if (key == "reasoning_effort" && has(extra_body, "thinking_level")) return;
  if (!has(extra_body, key)) extra_body[std::string(key)] = value;
}

// Overwrites where set_reasoning_default would yield. The alias is erased too, so the two knobs
// cannot contradict each other: {"reasoning_effort": "high"} forced to thinking_level "low"
// becomes {"thinking_level": "low"}.
void force_reasoning_value(Json& extra_body, std::string_view key, const Json& value) {
  if (key == "thinking_level") {
    extra_body.erase("reasoning_effort");
  } else if (key == "reasoning_effort") {
    extra_body.erase("thinking_level");
  }
  extra_body[std::string(key)] = value;
}

// Removes the user's off switches for agent runs, in three spellings. Only an explicit "none" or
// boolean false counts; other values and types stay as they are.
void strip_agent_mode_thinking_off(Json& extra_body) {
  if (auto it = extra_body.find("reasoning_effort"); it != extra_body.end() && it->is_string()) {
    if (text::lower(text::strip(it->get_ref<const std::string&>())) == "none") extra_body.erase(it);
  }
  if (auto it = extra_body.find("thinking_enabled"); it != extra_body.end() && it->is_boolean() && !it->get<bool>()) {
    extra_body.erase(it);
  }
  if (auto it = extra_body.find("chat_template_kwargs"); it != extra_body.end() && it->is_object()) {
    const auto flag = it->find("enable_thinking");
    if (flag != it->end() && flag->is_boolean() && !flag->get<bool>()) {
      // Only the flag is dropped, and other template arguments survive: {"enable_thinking": false,
      // "a": 1} becomes {"a": 1}. An object that held nothing else is removed whole, so no empty
      // chat_template_kwargs is sent.
      Json rest = Json::object();
      for (const auto& [k, v] : it->items()) {
        if (k != "enable_thinking") rest[k] = v;
      }
      if (rest.empty()) {
        extra_body.erase(it);
      } else {
        *it = std::move(rest);
      }
    }
  }
}

// The sampling values only fill gaps, so a user's top_k of 40 stays, but thinking_enabled is
// overwritten whatever the user chose.
void apply_qwen3_non_thinking_defaults(Json& extra_body) {
  for (const auto& [k, v] : QWEN35_NON_THINKING_GENERAL_EXTRA_BODY().items()) {
    if (!has(extra_body, k)) extra_body[k] = v;
  }
  extra_body["thinking_enabled"] = false;
}

// The model decides the branch, tested in order: models that must reason, "gpt-" names, "claude-"
// names, then the rest. The first three return on their own, so the code after them never sees
// those models. Within a branch, keys are stripped before defaults are added, because a leftover
// user key would block a default.
std::optional<Json> build_llm_extra_body(std::string_view raw, std::string_view model,
                                         const ExtraBodyOptions& options) {
  Json map = parse_llm_extra_body(raw).value_or(Json::object());
  const std::string normalized = text::lower(text::strip(model));
  // The part after the last slash, so "openai/GPT-5.5" is tested as "gpt-5.5".
  const std::string tail = text::rpartition(normalized, "/").tail;
  const std::string_view url = options.url;
  const bool retrieval = options.retrieval;
  const bool auto_effort = options.auto_reasoning_effort;
  // An effort given as an empty string counts as given but not as set: it keeps thinking_off_agent
  // false, yet supplies no value of its own.
  const bool effort_given = options.reasoning_effort.has_value();
  const bool effort_set = effort_given && !options.reasoning_effort->empty();
  const bool thinking_off_agent = !retrieval && !auto_effort && !effort_given;

  // Models that must reason: the lowest supported effort replaces a disabled one.
  if (responses_adapter::requires_reasoning_model(model)) {
    strip_local_reasoning_hints(map);
    erase_keys(map, {"temperature", "top_p", "top_logprobs", "logprobs", "responses"});
    std::optional<Json> effort;
    // The caller's effort comes first, then a truthy user value, then a default: "high" for an
    // agent run with automatic effort, "low" otherwise.
    if (effort_set) {
      effort = *options.reasoning_effort;
    } else if (auto it = map.find("reasoning_effort"); it != map.end() && truthy(*it)) {
      effort = *it;
    }
    if (!effort) effort = Json(retrieval ? "low" : (auto_effort ? "high" : "low"));
    // Both values are raised to "low" whether they came from the caller or the user. The map then
    // always holds an effort, so it is returned directly without the empty check in finish.
    if (effort->is_string() && (*effort == "minimal" || *effort == "none")) effort = Json("low");
    map["reasoning_effort"] = *effort;
    return map;
  }

  if (text::startswith(tail, "gpt-")) {
    strip_local_reasoning_hints(map);
    const bool gpt5_plus = openai_client::is_gpt5_plus_model(model);
    if (gpt5_plus) erase_keys(map, {"temperature", "top_p"});
    // For these models the effort is dropped even when the caller passed one, so this test must
    // come before the code that writes it.
    if (text::startswith(tail, "gpt-5.5") || luna_chat_rejects_reasoning_effort(model, url)) {
      map.erase("reasoning_effort");
      return finish(std::move(map));
    }
    if (gpt5_plus) {
      // Removing a user's "none" first lets the automatic default below take its place; left in,
      // it would count as a user choice and keep the default out.
      if (!retrieval) strip_agent_mode_thinking_off(map);
      std::string effort;
      if (effort_set) {
        effort = *options.reasoning_effort;
      } else if (!retrieval && auto_effort) {
        effort = default_reasoning_effort(model);
      } else {
        effort = "none";
      }
      // An agent run with neither automatic effort nor a set effort writes nothing here. A given
      // effort replaces the user's value, while a default only fills a gap: a retrieval run
      // without an effort option adds "none" unless the user already named an effort.
      if (retrieval || auto_effort || effort_set) {
        if (effort_given) {
          map["reasoning_effort"] = effort;
        } else if (!has(map, "reasoning_effort")) {
          map["reasoning_effort"] = effort;
        }
      }
    }
    return finish(std::move(map));
  }

  if (is_gemini_level_model(model)) strip_local_reasoning_hints(map);

  if (text::startswith(tail, "claude-")) {
    // Both spellings of a version then meet the same prefix tests: "claude-sonnet-4.5" becomes
    // "claude-sonnet-4-5".
    const std::string dashed = text::replace(tail, ".", "-");
    strip_local_reasoning_hints(map);
    erase_keys(map, {"temperature", "top_p", "top_k"});
    if (!retrieval) strip_agent_mode_thinking_off(map);
    std::optional<Json> effort;
    // The effort is saved before both knobs are erased from the top level; the adaptive branch
    // below puts it back inside output_config.
    if (effort_set) {
      effort = *options.reasoning_effort;
    } else if (auto it = map.find("reasoning_effort"); it != map.end()) {
      effort = *it;
    }
    erase_keys(map, {"reasoning_effort", "thinking_level"});
    const bool direct = retrieval || thinking_off_agent;
    // On direct runs these families get no thinking field at all, not even a disabled one, so they
    // must leave before the adaptive branch adds it.
    if (direct && (text::startswith(dashed, "claude-opus-4") || text::startswith(dashed, "claude-sonnet-4"))) {
      map.erase("thinking");
      return finish(std::move(map));
    }
    if (is_claude_adaptive_thinking_model(model)) {
      Json output_config = Json::object();
      // Starts from the user's output_config so that its other fields survive; a value that is not
      // an object is replaced.
      if (auto it = map.find("output_config"); it != map.end() && it->is_object() && !it->empty()) output_config = *it;
      if (direct) {
        const char* type = text::startswith(dashed, "claude-sonnet-5-5") ? "between_tools"
                           : claude_requires_thinking(model)              ? "adaptive"
                                                                          : "disabled";
        // Direct runs overwrite the user's thinking field and effort; the agent side below only
        // fills what is absent.
        map["thinking"] = Json{{"type", type}};
        output_config["effort"] = "low";
      } else {
        if (!has(map, "thinking")) map["thinking"] = Json{{"type", "adaptive"}};
        // The order of precedence is the user's output_config effort, then the effort saved above,
        // then the model's default.
        if (!has(output_config, "effort")) {
          output_config["effort"] = effort && truthy(*effort) ? *effort : Json(default_reasoning_effort(model));
        }
      }
      // Copied before output_config is moved into the map, since the gateway branch still needs
      // it.
      const Json oc_effort = output_config["effort"];
      map["output_config"] = std::move(output_config);
      // Gateways carry the effort in reasoning_effort.
      if (!gateway_dialect(url).empty()) {
        map["reasoning_effort"] = oc_effort;
        if (is_claude_haiku5_model(model) && direct) map["thinking_enabled"] = false;
      }
    } else if (direct) {
      // Without adaptive thinking, a user's thinking field survives only in agent runs that
      // reason, and the saved effort is not sent.
      map.erase("thinking");
    }
    return finish(std::move(map));
  }

  // Every other model.
  std::optional<std::string> contract;
  // The contract stays unset for other models, so its presence below also marks a DeepSeek V4
  // model. The dialect override takes effect only through this call.
  if (is_deepseek_v4_model(normalized)) {
    contract = retrieval_llm_provider_contract(normalized, url, options.dialect_override);
  }
  const bool qwen3 = is_qwen3_text_chat_model(normalized);
  const bool gemini_level = is_gemini_level_model(normalized);
  if (!retrieval) {
    // Must run before the defaults: a user's "none" left in the map would make
    // set_reasoning_default skip the requested effort.
    strip_agent_mode_thinking_off(map);
    if (thinking_off_agent) {
      if (contract) {
        force_deepseek_v4_non_thinking(map, *contract);
      } else if (qwen3) {
        apply_qwen3_non_thinking_defaults(map);
        if (!is_strict_openai_compatible_host(url)) force_chat_template_thinking_off(map);
      } else if (gemini_level) {
        // The lowest level is a hard bound here: it replaces a user knob.
        const Json lowest = gemini_reasoning_defaults(normalized, url, gemini_lowest_effort(normalized));
        for (const auto& [k, v] : lowest.items()) force_reasoning_value(map, k, v);
      }
      return finish(std::move(map));
    }
    // With an effort given as an empty string and no automatic effort, no default is added and the
    // user's remaining fields go out as they are.
    if (auto_effort || effort_set) {
      const std::string effort = effort_set ? *options.reasoning_effort : default_reasoning_effort(normalized);
      const Json defaults = agent_reasoning_defaults(normalized, url, effort);
      for (const auto& [k, v] : defaults.items()) set_reasoning_default(map, k, v);
    }
    return finish(std::move(map));
  }

  if (qwen3) {
    apply_qwen3_non_thinking_defaults(map);
  } else if (contract) {
    force_deepseek_v4_non_thinking(map, *contract);
  } else if (gemini_level) {
    // Gemini 3/4 has no off switch and gets its lowest level; a user knob wins.
    strip_local_reasoning_hints(map);
    const Json lowest = gemini_reasoning_defaults(normalized, url, gemini_lowest_effort(normalized));
    for (const auto& [k, v] : lowest.items()) set_reasoning_default(map, k, v);
  } else {
    // Retrieval turns thinking off even if the user's body turned it on.
    map["thinking_enabled"] = false;
  }
  // Strict cloud hosts answer 400 to fields they do not support.
  if (!is_strict_openai_compatible_host(url) && !contract && !gemini_level) force_chat_template_thinking_off(map);
  return finish(std::move(map));
}

}  // namespace detail
}  // namespace kavri::clients
