// English translation of a query for cross-lingual search.
#include "kavri/llm/clients/clients.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels {

std::string translate_to_english(const std::string& query, clients::Clients& clients,
                                 const std::optional<std::string>& project_context, std::optional<double> timeout_s,
                                 bool raise_on_error) {
  const auto cache = detail::llm_cache(clients);
  // The model never sees the context, but the key carries it all the same.
  const std::string key = detail::query_transform_cache_key("translate_to_english", query, clients, TRANSLATE_PROMPT,
                                                            {{"ctx", project_context.value_or("")}});
  if (auto cached = detail::cached_string(detail::llm_cache_get(*cache, key, clients))) return *cached;
  const std::string prompt = detail::query_user_prompt(query, "output", std::nullopt, project_context, true);

  detail::ChannelCall call;
  call.timeout_s = timeout_s;
  // A one-line envelope can look whole when the answer was cut off; only the
  // transport's finish reason proves it complete.
  call.require_complete = true;
  return detail::channel_guard<std::string>(
      raise_on_error,
      [&] {
        const std::string answer =
            detail::llm_generate(clients, prompt, TRANSLATE_PROMPT, TRANSLATE_MAX_TOKENS, call);
        std::string translation = detail::parse_translation_output(answer);
        if (translation.empty()) throw rt::ValueError("incomplete or invalid translation output");
        cache->put(key, translation);
        return translation;
      },
      [] { detail::channel_logger().warning("Translation failed{}", rt::log::exception_text()); }, std::string());
}

}  // namespace kavri::query_channels
