// Reasoning expansion: where the evidence of a query would be found, in the
// vocabulary of the documents (or code) that would hold it, instead of a rewrite
// of the query's own words.
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels {

std::string reasoning_expand(const std::string& query, clients::Clients& clients, const ReasoningOptions& options) {
  // Unlike the list channels, the cache steps sit inside the guard: a cache
  // that cannot be opened costs the description, never the request.
  return detail::channel_guard<std::string>(
      options.raise_on_error,
      [&] {
        const auto cache = detail::llm_cache(clients);
        const std::string_view system_prompt =
            options.code_mode ? REASONING_CODE_EXPAND_PROMPT : REASONING_EXPAND_PROMPT;
        const std::string key = detail::query_transform_cache_key(
            "reasoning_expand", query, clients, system_prompt,
            {{"ctx", detail::reasoning_expand_cache_context(options.code_mode)},
             {"project_context", options.project_context.value_or("")}});
        if (auto cached = detail::llm_cache_get(*cache, key, clients); cached && !cached->is_null()) {
          return cached->is_string() ? cached->get<std::string>() : cached->dump();
        }
        const std::string prompt = detail::query_user_prompt(query, "output", std::nullopt, options.project_context);
        detail::ChannelCall call;
        call.timeout_s = options.timeout_s;
        const std::string answer =
            detail::llm_generate(clients, prompt, system_prompt, REASONING_EXPAND_MAX_TOKENS, call);
        // Line breaks of a two-sentence answer stay: keyword extraction reads it.
        std::string cleaned = clients::sanitize_query_transform_text(answer, true);
        if (!cleaned.empty()) cache->put(key, cleaned);
        return cleaned;
      },
      [] { detail::channel_logger().warning("Reasoning expand failed{}", rt::log::exception_text()); },
      std::string());
}

}  // namespace kavri::query_channels
