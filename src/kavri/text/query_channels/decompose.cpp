// Sub-question decomposition and the answer-based rewrite.
#include "kavri/llm/clients/clients.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels {

namespace detail {

std::string web_provider_decomposition_query(const std::string& query) {
  auto [removed, count] = WEB_PROVIDER_ALTERNATE_NAME_PAREN_RE().subn("", query);
  if (count == 0) return query;
  static const rt::re::Pattern blanks = rt::re::compile(R"(\s+)");
  static const rt::re::Pattern blank_before_punct = rt::re::compile(R"(\s+([,.;:!?]))");
  std::string text = blanks.sub(" ", removed);
  text = rt::text::strip(blank_before_punct.sub(R"(\1)", text));
  return text.empty() ? query : text;
}

}  // namespace detail

std::vector<std::string> multi_query_decompose(const std::string& query, clients::Clients& clients,
                                               const DecomposeOptions& options) {
  // A lexical web provider would read two names of one entity as two
  // conjunctive constraints, so that arm shows the model one name only; the
  // key follows the exact text shown.
  const std::string shown = options.provider_search ? detail::web_provider_decomposition_query(query) : query;
  const auto cache = detail::llm_cache(clients);
  const std::string key =
      detail::query_transform_cache_key("multi_query_decompose", shown, clients, MULTI_QUERY_PROMPT,
                                        {{"ctx", options.project_context.value_or("")},
                                         {"intent", options.intent.value_or("")}});
  if (auto cached = detail::cached_string_list(detail::llm_cache_get(*cache, key, clients))) return *cached;
  const std::string prompt = detail::query_user_prompt(shown, "output", options.intent, options.project_context);

  std::string raw;
  detail::ChannelCall call;
  call.timeout_s = options.timeout_s;
  return detail::channel_guard<std::vector<std::string>>(
      options.raise_on_error,
      [&] {
        raw = detail::llm_generate(clients, prompt, MULTI_QUERY_PROMPT, MULTI_QUERY_MAX_TOKENS, call);
        std::vector<std::string> lines = detail::parse_lines(raw, 4);
        if (!lines.empty()) cache->put(key, detail::string_list_json(lines));
        return lines;
      },
      [&] {
        detail::channel_logger().warning("Multi-query decompose failed, raw={}{}", rt::pyfmt::py_repr(raw),
                                         rt::log::exception_text());
      },
      std::vector<std::string>{});
}

std::string answer_based_query(const std::string& query, clients::Clients& clients,
                               const std::optional<std::string>& project_context, std::optional<double> timeout_s) {
  const auto cache = detail::llm_cache(clients);
  const std::string key = detail::query_transform_cache_key("answer_based_query", query, clients,
                                                            ANSWER_QUERY_PROMPT, {{"ctx", project_context.value_or("")}});
  if (auto cached = detail::cached_string(detail::llm_cache_get(*cache, key, clients))) return *cached;
  const std::string prompt = detail::query_user_prompt(query, "rewrite", std::nullopt, project_context);

  detail::ChannelCall call;
  call.timeout_s = timeout_s;
  return detail::channel_guard<std::string>(
      false,
      [&] {
        const std::string answer =
            detail::llm_generate(clients, prompt, ANSWER_QUERY_PROMPT, ANSWER_QUERY_MAX_TOKENS, call);
        std::string rewrite = detail::first_line(answer);
        if (!rewrite.empty()) cache->put(key, rewrite);
        return rewrite;
      },
      [] { detail::channel_logger().warning("Answer-based query failed{}", rt::log::exception_text()); },
      std::string());
}

}  // namespace kavri::query_channels
