// Three vocabulary-widening channels for keyword retrieval, where covering other
// vocabulary dimensions of the evidence drives recall more than rephrasing:
// routes by evidence angle, grounded evidence terms, and new related terms. They
// share one call shape and differ in prompt, answer cue, budget and parser.
#include <set>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels {

namespace {

struct WideningChannel {
  std::string_view cache_name;
  std::string_view system_prompt;
  std::string_view output_tag;
  std::int64_t max_tokens;
  std::vector<std::string> (*parse)(std::string_view answer);
  // Logs the channel's warning for a failed call; `raw` is the answer, "" when
  // the call itself failed.
  void (*warn)(const std::string& raw);
};

std::vector<std::string> run_widening(const WideningChannel& channel, const std::string& query,
                                      clients::Clients& clients, const std::optional<std::string>& project_context,
                                      std::optional<double> timeout_s) {
  // Cache and prompt preparation stay outside the guard: their errors reach the
  // caller, only the model call and what follows it degrade to [].
  const auto cache = detail::llm_cache(clients);
  const std::string key = detail::query_transform_cache_key(channel.cache_name, query, clients, channel.system_prompt,
                                                            {{"ctx", project_context.value_or("")}});
  if (auto cached = detail::cached_string_list(detail::llm_cache_get(*cache, key, clients))) return *cached;
  const std::string prompt = detail::query_user_prompt(query, channel.output_tag, std::nullopt, project_context);

  std::string raw;
  detail::ChannelCall call;
  call.timeout_s = timeout_s;
  return detail::channel_guard<std::vector<std::string>>(
      false,
      [&] {
        raw = detail::llm_generate(clients, prompt, channel.system_prompt, channel.max_tokens, call);
        std::vector<std::string> items = channel.parse(raw);
        if (!items.empty()) cache->put(key, detail::string_list_json(items));
        return items;
      },
      [&] { channel.warn(raw); }, std::vector<std::string>{});
}

const WideningChannel MULTI_ANGLE = {
    "multi_angle_expand", MULTI_ANGLE_PROMPT, "output", MULTI_ANGLE_MAX_TOKENS,
    [](std::string_view answer) { return detail::parse_lines(answer, 3); },
    [](const std::string& raw) {
      detail::channel_logger().warning("Multi-angle expand failed, raw={}{}", rt::pyfmt::py_repr(raw),
                                       rt::log::exception_text());
    }};

const WideningChannel COT = {
    "cot_expand", COT_EXPAND_PROMPT, "output", COT_EXPAND_MAX_TOKENS, detail::parse_cot_keywords,
    [](const std::string& raw) {
      detail::channel_logger().warning("CoT expand failed, raw={}{}", rt::pyfmt::py_repr(raw),
                                       rt::log::exception_text());
    }};

const WideningChannel NEW_KEYWORDS = {
    "expand_search_keywords", LLM_EXPAND_PROMPT, "expansions", LLM_EXPAND_MAX_TOKENS,
    [](std::string_view answer) { return detail::parse_lines(answer, 8); },
    [](const std::string&) { detail::channel_logger().warning("LLM expand search failed{}", rt::log::exception_text()); }};

constexpr std::string_view FULLWIDTH_COLON = "\xEF\xBC\x9A";  // U+FF1A

}  // namespace

namespace detail {

std::vector<std::string> parse_cot_keywords(std::string_view text) {
  const std::string cleaned = clients::sanitize_query_transform_text(text, true);
  if (cleaned.empty()) return {};
  std::vector<std::string> terms;
  for (const auto& raw : rt::text::splitlines(cleaned)) {
    const std::string line = rt::text::strip(raw);
    const std::string upper = rt::text::upper(line);
    if (!rt::text::startswith(upper, "KEYWORDS:") && !rt::text::startswith(upper, "KEYWORDS" + std::string(FULLWIDTH_COLON)))
      continue;
    // An ASCII colon anywhere wins over the full-width one; only ASCII commas split.
    const std::string_view sep = line.find(':') != std::string::npos ? std::string_view(":") : FULLWIDTH_COLON;
    for (const auto& piece : rt::text::split(rt::text::partition(line, sep).tail, ",")) {
      std::string term = rt::text::strip(piece);
      if (!term.empty() && terms.size() < COT_MAX_TERMS) terms.push_back(std::move(term));
    }
    break;  // the first KEYWORDS line decides, even an empty one
  }
  if (!terms.empty()) return terms;
  static const rt::re::Pattern words = rt::re::compile(R"(\b[A-Za-z\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]\w{1,}\b)");
  std::set<std::string> seen;
  for (const auto& word : words.findall(cleaned)) {
    if (terms.size() >= COT_MAX_TERMS) break;
    if (seen.insert(rt::text::lower(word)).second) terms.push_back(word);
  }
  return terms;
}

}  // namespace detail

std::vector<std::string> multi_angle_expand(const std::string& query, clients::Clients& clients,
                                            const std::optional<std::string>& project_context,
                                            std::optional<double> timeout_s) {
  return run_widening(MULTI_ANGLE, query, clients, project_context, timeout_s);
}

std::vector<std::string> cot_expand(const std::string& query, clients::Clients& clients,
                                    const std::optional<std::string>& project_context,
                                    std::optional<double> timeout_s) {
  return run_widening(COT, query, clients, project_context, timeout_s);
}

std::vector<std::string> expand_search_keywords(const std::string& query, clients::Clients& clients,
                                                const std::optional<std::string>& project_context,
                                                std::optional<double> timeout_s) {
  return run_widening(NEW_KEYWORDS, query, clients, project_context, timeout_s);
}

}  // namespace kavri::query_channels
