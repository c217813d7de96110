// Skill capability expansion: hypothetical descriptions of the reusable skills a
// request needs, written the way a skill manifest describes a skill, for skill
// discovery only. The answer protocol is strict: a breach fails the channel
// instead of yielding a partial list.
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/text/query_channels/channel_support.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels {

namespace {

constexpr std::int64_t SKILL_CAPABILITY_MAX_TOKENS = 384;
constexpr std::size_t SKILL_CAPABILITY_MAX_CHARS = 1000;
constexpr std::size_t SKILL_CAPABILITY_MAX_ITEMS = 3;

}  // namespace

namespace detail {

std::vector<std::string> parse_skill_capabilities(std::string_view text) {
  const std::string cleaned = clients::sanitize_query_transform_text(text, true);
  if (cleaned == "NONE") return {};
  std::vector<std::string> lines;
  for (const auto& raw : rt::text::splitlines(cleaned)) {
    std::string line = rt::text::strip(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  if (lines.empty() || lines.back() != "END") {
    throw rt::ValueError("Skill capability output missing END (empty, malformed or truncated)");
  }
  lines.pop_back();
  std::vector<std::string> descriptions;
  for (const auto& line : lines) {
    const auto parts = rt::text::partition(line, ":");
    // The prefix is compared as written: "capability :" is a breach.
    if (rt::text::casefold(parts.head) != "capability" || parts.sep.empty() || rt::text::strip(parts.tail).empty()) {
      throw rt::ValueError("Skill capability output expected capability: description");
    }
    std::string description = rt::text::join(" ", rt::text::split(parts.tail));
    if (rt::text::cp_len(description) > SKILL_CAPABILITY_MAX_CHARS) {
      throw rt::ValueError("Skill capability description exceeds size limit");
    }
    descriptions.push_back(std::move(description));
  }
  if (descriptions.empty() || descriptions.size() > SKILL_CAPABILITY_MAX_ITEMS) {
    throw rt::ValueError("Skill capability output expected 1-3 descriptions");
  }
  return descriptions;
}

}  // namespace detail

std::vector<std::string> skill_capability_expand(const std::string& query, clients::Clients& clients,
                                                 const SkillCapabilityOptions& options) {
  return detail::channel_guard<std::vector<std::string>>(
      options.raise_on_error,
      [&] {
        const auto cache = detail::llm_cache(clients);
        const std::string key = detail::query_transform_cache_key(
            "skill_capability", query, clients, SKILL_CAPABILITY_PROMPT,
            {{"version", std::string(SKILL_CAPABILITY_PROMPT_VERSION)}, {"intent", options.intent.value_or("")}});
        // An empty stored list is an answer too (the model said NONE).
        if (auto cached = detail::cached_string_list(detail::llm_cache_get(*cache, key, clients))) return *cached;
        // Neither seed skills nor project context: both would invite invented
        // applicability requirements.
        const std::string prompt = detail::query_user_prompt(query, "output", options.intent);
        detail::ChannelCall call;
        call.timeout_s = options.timeout_s;
        call.max_retries = 0;
        const std::string answer =
            detail::llm_generate(clients, prompt, SKILL_CAPABILITY_PROMPT, SKILL_CAPABILITY_MAX_TOKENS, call);
        std::vector<std::string> descriptions =
            detail::dedupe_query_lines(detail::parse_skill_capabilities(answer), query);
        cache->put(key, detail::string_list_json(descriptions));
        return descriptions;
      },
      [] { detail::channel_logger().warning("Skill capability expansion failed{}", rt::log::exception_text()); },
      std::vector<std::string>{});
}

}  // namespace kavri::query_channels
