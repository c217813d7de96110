#include "kavri/config/web_providers.h"

#include <algorithm>

#include "kavri/rt/text.h"

namespace kavri::web_providers {
namespace {

// Built-in ids without an entry (tavily, exa) get the default policy.
std::optional<WebProviderPolicy> builtin_policy(std::string_view id) {
  if (id == "searxng" || id == "serper") {
    WebProviderPolicy policy;
    policy.normal_feedback = true;
    return policy;
  }
  return std::nullopt;
}

}  // namespace

WebProviderPolicy provider_policy(std::string_view provider_name) {
  const std::string id = rt::text::lower(rt::text::strip(provider_name));
  const bool builtin = std::find(BUILTIN_PROVIDER_IDS.begin(), BUILTIN_PROVIDER_IDS.end(), id) !=
                       BUILTIN_PROVIDER_IDS.end();
  if (builtin) {
    // Built-in ids never load extension code, so a configuration that uses one never
    // runs a plugin.
    return builtin_policy(id).value_or(WebProviderPolicy{});
  }
  // Seam for extension providers: once web-provider plugin files can be loaded, this
  // is where they are loaded (once per process) and the policy registered for `id`
  // is returned. Until then no extension id is registered, so every other id gets
  // the default policy, as an unregistered id would.
  return WebProviderPolicy{};
}

}  // namespace kavri::web_providers
