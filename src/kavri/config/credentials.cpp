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

}  // namespace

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
    std::string scoped =
        credential_for(route_url(*this, route.url_attribute), route_key(*this, route.key_field),
                       route.inherits_shared_llm_key);
    if (!scoped.empty()) return scoped;
    std::string global = trimmed(api_key);
    if (!global.empty()) return global;
    return std::string(NO_CREDENTIAL_PLACEHOLDER);
  }
  throw std::out_of_range("unknown credential route: " + std::string(capability));
}

}  // namespace kavri::config
