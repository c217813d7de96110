// Endpoint origins and the credential routes of Settings: which key a request to
// one capability may carry, so that a key configured for one provider never
// travels to another provider's host.
#include <stdexcept>

#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"

namespace kavri::config {

namespace {

constexpr std::string_view NO_CREDENTIAL_PLACEHOLDER = "dur-ovavar";

std::string trimmed(std::string_view value) { return rt::text::strip(std::string(value)); }

// The value of a route's URL attribute; the two derived ones fall back to llm_url.
std::string route_url(const Settings& s, std::string_view attribute) {
  if (attribute == "embedding_url") return s.embedding_url;
  if (attribute == "sparse_url") return s.sparse_url;
  if (attribute == "rerank_url") return s.rerank_url;
  if (attribute == "llm_url") return s.llm_url;
  if (attribute == "ocr_url") return s.ocr_url;
  if (attribute == "decision_url") return s.decision_url;
  if (attribute == "vlm_effective_url") return s.vlm_effective_url();
  if (attribute == "ask_llm_effective_url") {
    return trimmed(s.ask_llm_url).empty() ? s.llm_url : s.ask_llm_url;
  }
  throw std::out_of_range("unknown credential route URL attribute: " + std::string(attribute));
}

std::string route_key(const Settings& s, std::string_view field) {
  if (field == "embedding_api_key") return s.embedding_api_key;
  if (field == "sparse_api_key") return s.sparse_api_key;
  if (field == "rerank_api_key") return s.rerank_api_key;
  if (field == "llm_api_key") return s.llm_api_key;
  if (field == "ask_llm_api_key") return s.ask_llm_api_key;
  if (field == "ocr_api_key") return s.ocr_api_key;
  if (field == "decision_api_key") return s.decision_api_key;
  if (field == "vlm_api_key") return s.vlm_api_key;
  throw std::out_of_range("unknown credential route key field: " + std::string(field));
}

std::string key_or_placeholder(std::string_view scoped, std::string_view global) {
  return resolve_api_key({scoped, global});
}

std::string lookup(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// The routes whose unset URL falls back to the shared LLM URL, with their own URL
// variable.
std::optional<std::string> shared_url_variable(std::string_view capability) {
  if (capability == "ask_llm") return "KAVRI_ASK_LLM_URL";
  if (capability == "vlm") return "KAVRI_VLM_URL";
  if (capability == "final_sort") return std::string(LLM_FINAL_SORT_URL_ENV);
  return std::nullopt;
}

// The variable whose value a route's endpoint came from, "" when none: whoever
// wrote that variable wrote the endpoint. The OPENAI_* group comes whole from the
// layer that holds OPENAI_API_KEY, so that name stands for the fallback URL.
std::string endpoint_variable(const std::string& own_url_env, const EnvMap& env, const Settings& settings,
                              std::string_view capability) {
  if (!trimmed(lookup(env, own_url_env)).empty()) return own_url_env;
  if (capability != "llm" && !shared_url_variable(capability)) return "";
  if (!trimmed(lookup(env, "KAVRI_LLM_URL")).empty()) return "KAVRI_LLM_URL";
  return settings.llm_from_openai_fallback() ? "OPENAI_API_KEY" : "";
}

}  // namespace

std::string resolve_api_key(std::initializer_list<std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    std::string key = trimmed(candidate);
    if (!key.empty()) return key;
  }
  return std::string(NO_CREDENTIAL_PLACEHOLDER);
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  const std::string text = trimmed(url);
  if (text.empty()) return std::nullopt;
  UrlOrigin origin;
  try {
    const auto parts = rt::urlparse::urlsplit(text);
    origin.scheme = rt::text::lower(parts.scheme);
    origin.host = rt::text::lower(parts.hostname().value_or(""));
    origin.port = parts.port();
  } catch (const rt::ValueError&) {
    return std::nullopt;
  }
  if (origin.scheme.empty() || origin.host.empty()) return std::nullopt;
  if (!origin.port) {
    if (origin.scheme == "http") origin.port = 80;
    if (origin.scheme == "https") origin.port = 443;
  }
  return origin;
}

bool shares_origin(std::string_view url, std::string_view other) {
  if (trimmed(url).empty() && trimmed(other).empty()) return true;
  const auto origin = url_origin(url);
  if (!origin) return false;
  return origin == url_origin(other);
}

std::string Settings::credential_for(std::string_view endpoint, std::string_view explicit_key,
                                     bool inherit_shared) const {
  std::string explicit_text = trimmed(explicit_key);
  if (!explicit_text.empty()) return explicit_text;
  if (inherit_shared && shares_origin(endpoint, llm_url)) return trimmed(llm_api_key);
  return "";
}

std::string Settings::request_api_key(std::string_view capability) const {
  for (const auto& route : CREDENTIAL_ROUTES()) {
    if (route.capability != capability) continue;
    return key_or_placeholder(credential_for(route_url(*this, route.url_attribute),
                                             route_key(*this, route.key_field), route.inherits_shared_llm_key),
                              api_key);
  }
  throw std::out_of_range("unknown credential route: " + std::string(capability));
}

CredentialRequests credential_requests(const Settings& settings, const EnvMap& env) {
  CredentialRequests out;
  for (const auto& route : Settings::CREDENTIAL_ROUTES()) {
    // The two derived URL attributes belong to shared-fallback routes, which name
    // their own variable; every other attribute is a field with its variable.
    const std::string own_url_env =
        shared_url_variable(route.capability).value_or(Settings::variable_of(route.url_attribute));
    out.emplace_back(std::string(route.capability),
                     CredentialRequest{Settings::variable_of(route.key_field),
                                       trimmed(route_url(settings, route.url_attribute)),
                                       settings.request_api_key(route.capability),
                                       endpoint_variable(own_url_env, env, settings, route.capability)});
  }
  const std::string final_sort_url = trimmed(lookup(env, LLM_FINAL_SORT_URL_ENV));
  if (!final_sort_url.empty() || env.contains(LLM_FINAL_SORT_API_KEY_ENV)) {
    const std::string endpoint = final_sort_url.empty() ? trimmed(settings.llm_url) : final_sort_url;
    out.emplace_back(
        "final_sort",
        CredentialRequest{
            std::string(LLM_FINAL_SORT_API_KEY_ENV), endpoint,
            key_or_placeholder(settings.credential_for(endpoint, lookup(env, LLM_FINAL_SORT_API_KEY_ENV), true),
                               settings.api_key),
            endpoint_variable(std::string(LLM_FINAL_SORT_URL_ENV), env, settings, "final_sort")});
  }
  // Web search keys have no fallback and no placeholder: an unset key is sent as none.
  out.emplace_back("searxng", CredentialRequest{"KAVRI_SEARXNG_API_KEY", trimmed(settings.searxng_url),
                                                trimmed(settings.searxng_api_key),
                                                endpoint_variable("KAVRI_SEARXNG_URL", env, settings, "searxng")});
  out.emplace_back("web_search",
                   CredentialRequest{"KAVRI_WEB_SEARCH_API_KEY", trimmed(settings.web_search_url),
                                     trimmed(settings.web_search_api_key),
                                     endpoint_variable("KAVRI_WEB_SEARCH_URL", env, settings, "web_search")});
  return out;
}

}  // namespace kavri::config
