// Which web search provider is in force, at which endpoint and with which key.
//
// resolve_web_search_provider is the one decision every web search gate and client
// takes its answer from (Settings::has_web_search, web_search_request_api_key, the
// provider factory, status output), so all of them see the same provider. An
// explicitly selected provider alone decides; without one, the built-in providers
// are tried in a fixed order by their credentials. A missing credential never falls
// back to another provider: it gives the unconfigured result, and
// web_search_configuration_error names what the selected provider lacks.
#pragma once

#include <string>
#include <string_view>

#include "kavri/config/settings.h"
#include "kavri/core/errors.h"

namespace kavri::config {

inline constexpr std::string_view WEB_SEARCH_NOT_CONFIGURED_MESSAGE =
    "Web search not configured. Set KAVRI_SEARXNG_URL, KAVRI_TAVILY_API_KEY, KAVRI_SERPER_API_KEY or "
    "KAVRI_EXA_API_KEY (or run `kavri setup web-search`); an installed extension provider needs "
    "KAVRI_WEB_SEARCH_PROVIDER plus KAVRI_WEB_SEARCH_URL / KAVRI_WEB_SEARCH_API_KEY.";

// The provider in force. An empty provider_name means web search is not
// configured (then all three are empty); endpoint_url is empty for the providers
// with a fixed vendor endpoint; api_key is empty when there is none (no placeholder).
// Carries a key value: never logged or reported.
struct WebSearchProvider {
  std::string provider_name;
  std::string endpoint_url;
  std::string api_key;
  bool operator==(const WebSearchProvider&) const = default;
};

WebSearchProvider resolve_web_search_provider(const Settings& settings);

// The configuration error to raise after resolve_web_search_provider gave an empty
// provider name; chosen by the selected provider id alone. Returned, not thrown.
errors::ConfigurationError web_search_configuration_error(const Settings& settings);

}  // namespace kavri::config
