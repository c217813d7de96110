// Retrieval provider contracts: the cache-visible id of a special provider's
// retrieval request body, and the thinking-off switches those bodies carry.
#include "kavri/llm/clients/provider_policy.h"

namespace kavri::clients {

// The checks run in order and the first match wins, so the dialect matters only for a DeepSeek V4
// model that none of the earlier tests claimed. A nullopt result means the model has no special
// retrieval contract.
std::optional<std::string> retrieval_llm_provider_contract(std::string_view model, std::string_view url,
                                                           const std::optional<std::string>& dialect) {
  if (detail::is_claude_haiku5_model(model)) return std::string(detail::CLAUDE_HAIKU5_RETRIEVAL_CONTRACT);
  if (detail::claude_requires_thinking(model)) return std::string("claude-required-thinking-output-budget-v1");
  if (detail::luna_chat_rejects_reasoning_effort(model, url)) return std::string("gpt-luna-gateway-output-budget-v1");
  if (detail::is_gpt6_chat_model(model)) return std::string(detail::GPT6_CHAT_RETRIEVAL_CONTRACT);
  if (!detail::is_deepseek_v4_model(model)) return std::nullopt;
  // A dialect passed by the caller replaces the lookup even when it is the empty string; only
  // nullopt falls back to the declared or learned dialect.
  const std::string d = dialect ? *dialect : effective_gateway_dialect(url, model);
  if (d == "flag") return std::string(detail::DEEPSEEK_V4_FLAG_RETRIEVAL_CONTRACT);
  // The flag test comes first, so "flag" wins even on the public endpoint, while an empty dialect
  // there still selects the public contract.
  if (d == "vendor" || detail::is_deepseek_public_api_endpoint(url)) {
    return std::string(detail::DEEPSEEK_V4_PUBLIC_RETRIEVAL_CONTRACT);
  }
  return std::string(detail::DEEPSEEK_V4_CHAT_TEMPLATE_RETRIEVAL_CONTRACT);
}

namespace detail {

// Rewrites the body in place so that exactly one of the three switch forms remains. A contract
// string that is neither the flag nor the chat-template one gets the vendor form.
void force_deepseek_v4_non_thinking(Json& extra_body, std::string_view provider_contract) {
  extra_body.erase("reasoning_effort");
  extra_body.erase("thinking_level");
  // Only the user's own chat-template arguments survive; every thinking switch
  // inside them goes.
  std::optional<Json> kept;
  if (auto it = extra_body.find("chat_template_kwargs"); it != extra_body.end()) {
    if (it->is_object()) {
      Json rest = Json::object();
      for (const auto& [k, v] : it->items()) {
        if (k != "thinking" && k != "enable_thinking" && k != "reasoning_effort") rest[k] = v;
      }
      // For example, {"enable_thinking": true, "x": 1} keeps {"x": 1}, while {"thinking": true}
      // alone keeps nothing and the whole field is dropped below.
      if (!rest.empty()) kept = std::move(rest);
    }
    if (kept) {
      *it = *kept;
    } else {
      extra_body.erase("chat_template_kwargs");
    }
  }
  if (provider_contract == DEEPSEEK_V4_FLAG_RETRIEVAL_CONTRACT) {
    extra_body.erase("thinking");
    extra_body["thinking_enabled"] = false;
  } else if (provider_contract == DEEPSEEK_V4_CHAT_TEMPLATE_RETRIEVAL_CONTRACT) {
    extra_body.erase("thinking");
    extra_body.erase("thinking_enabled");
    Json kwargs = kept ? *kept : Json::object();
    kwargs["thinking"] = false;
    extra_body["chat_template_kwargs"] = std::move(kwargs);
  } else {
    extra_body.erase("thinking_enabled");
    extra_body["thinking"] = Json{{"type", "disabled"}};
  }
}

// Other template arguments are preserved, and a value that is not an object is replaced by a fresh
// one.
void force_chat_template_thinking_off(Json& extra_body) {
  Json kwargs = Json::object();
  if (auto it = extra_body.find("chat_template_kwargs"); it != extra_body.end() && it->is_object()) kwargs = *it;
  kwargs["enable_thinking"] = false;
  extra_body["chat_template_kwargs"] = std::move(kwargs);
}

}  // namespace detail
}  // namespace kavri::clients
