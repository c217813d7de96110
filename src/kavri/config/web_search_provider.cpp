/*
 * Turns the settings into one provider record, or into the error that explains an empty one. Both
 * paths normalise the selected id with selected_id and classify it with vendor_key, so the message
 * follows the same branch that gave the empty record. Keys and URLs are stripped before they are
 * tested, so a value that strips to nothing counts as unset. The two Settings members resolve
 * afresh on each call and cache nothing.
 */
#include "kavri/config/web_search_provider.h"

#include "kavri/rt/text.h"

namespace kavri::config {

namespace {

std::string trimmed(const std::string& value) { return rt::text::strip(value); }

std::string selected_id(const Settings& settings) { return rt::text::lower(trimmed(settings.web_search_provider)); }

// The fixed-endpoint providers, in the order auto-detection tries them.
const std::string* vendor_key(const Settings& settings, std::string_view id) {
  // The result points into settings, so it must not outlive them. Null means the id has no fixed
  // endpoint; an empty key still gives a non-null pointer.
  if (id == "tavily") return &settings.tavily_api_key;
  if (id == "serper") return &settings.serper_api_key;
  if (id == "exa") return &settings.exa_api_key;
  return nullptr;
}

}  // namespace

WebSearchProvider resolve_web_search_provider(const Settings& settings) {
  const std::string id = selected_id(settings);
  const std::string searxng_url = trimmed(settings.searxng_url);
  if (!id.empty()) {
    if (const std::string* key = vendor_key(settings, id)) {
      const std::string k = trimmed(*key);
      return k.empty() ? WebSearchProvider{} : WebSearchProvider{id, "", k};
    }
    if (id == "searxng") {
      // A SearXNG key without an instance URL configures nothing.
      return searxng_url.empty() ? WebSearchProvider{}
                                 : WebSearchProvider{id, searxng_url, trimmed(settings.searxng_api_key)};
    }
    // An extension id: configured only through the two generic settings. Whether an
    // extension of that id is installed is the provider factory's question.
    const std::string url = trimmed(settings.web_search_url);
    const std::string key = trimmed(settings.web_search_api_key);
    // Either value alone is enough, so an extension may run with just a URL or just a key.
    if (url.empty() && key.empty()) return {};
    return {id, url, key};
  }
  for (std::string_view vendor : {"tavily", "serper", "exa"}) {
    // The dereference relies on vendor_key knowing each name in this list; a name added only here
    // would dereference null.
    const std::string k = trimmed(*vendor_key(settings, vendor));
    if (!k.empty()) return {std::string(vendor), "", k};
  }
  if (!searxng_url.empty()) return {"searxng", searxng_url, trimmed(settings.searxng_api_key)};
  return {};
}

errors::ConfigurationError web_search_configuration_error(const Settings& settings) {
  const std::string id = selected_id(settings);
  if (id.empty()) return errors::ConfigurationError(std::string(WEB_SEARCH_NOT_CONFIGURED_MESSAGE));
  const std::string selected = "web provider '" + id + "' is selected (KAVRI_WEB_SEARCH_PROVIDER) but ";
  if (vendor_key(settings, id)) {
    // For the id "exa" this names KAVRI_EXA_API_KEY.
    return errors::ConfigurationError(selected + "KAVRI_" + rt::text::upper(id) + "_API_KEY is empty");
  }
  if (id == "searxng") return errors::ConfigurationError(selected + "KAVRI_SEARXNG_URL is empty");
  return errors::ConfigurationError(selected +
                                    "neither KAVRI_WEB_SEARCH_URL nor KAVRI_WEB_SEARCH_API_KEY is set for it");
}

bool Settings::has_web_search() const { return !resolve_web_search_provider(*this).provider_name.empty(); }

std::string Settings::web_search_request_api_key() const { return resolve_web_search_provider(*this).api_key; }

}  // namespace kavri::config
