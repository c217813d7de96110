// Web search providers: the capacity and cache identity each provider id declares.
//
// Every web search provider id (the built-in searxng, tavily, serper and exa, and
// later the ids registered by extension provider files) has one WebProviderPolicy.
// provider_policy answers for any id and never fails. Its callers are the web search
// configuration (WebSearchConfig::max_parallel_plans_for, which narrows the plan
// fan-out with it) and, later, the web search pipeline and the web adapter.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::web_providers {

// Immutable value record: passed by value or const&, compared by value.
struct WebProviderPolicy {
  // The web adapter also runs its feedback round in normal mode (not only in ultra).
  bool normal_feedback = false;
  // Cap on the plans of one request sent to this provider at once; none: no cap.
  std::optional<std::int64_t> max_parallel_plans;
  // The cap applies only while a plan asks for more results than this; 0: always.
  std::int64_t parallel_cap_above_results = 0;
  // When not empty, keeps this provider's cache entries apart from other providers
  // that share the same credential.
  std::string cache_partition;

  bool operator==(const WebProviderPolicy&) const = default;
};

inline constexpr std::array<std::string_view, 4> BUILTIN_PROVIDER_IDS = {"searxng", "tavily", "serper", "exa"};

// The policy of a provider id, after trimming and lower-casing the name. A built-in
// id gets its built-in policy (the default one where it declares none); any other
// id, the empty one included, gets the default policy. Never throws.
WebProviderPolicy provider_policy(std::string_view provider_name);

}  // namespace kavri::web_providers
