// Which base URLs are the system's own managed local model server, and the model
// id a request to each endpoint carries.
#include <vector>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"
#include "kavri/config/local_model_store.h"
#include "kavri/config/service_catalog.h"

namespace kavri::clients::detail {

namespace {

std::string rstrip_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool is_loopback_host(const std::optional<std::string>& hostname) {
  const std::string host = rt::text::lower(hostname.value_or(""));
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string omlx_request_model(std::string_view model) {
  const std::string trimmed = rt::text::strip(rstrip_slashes(model));
  if (trimmed.empty()) return trimmed;
  std::string last;
  std::size_t start = 0;
  while (start <= trimmed.size()) {
    const std::size_t slash = trimmed.find('/', start);
    const std::size_t end = slash == std::string::npos ? trimmed.size() : slash;
    const std::string part = trimmed.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return last;
}

bool is_managed_omlx_base_url(std::string_view base_url) {
  if (!is_loopback_host(rt::urlparse::urlsplit(base_url).hostname())) return false;
  const std::string normalized = rstrip_slashes(base_url);
  std::vector<std::string> candidates{rstrip_slashes(service_catalog::default_omlx_endpoint())};
  try {
    candidates.push_back(rstrip_slashes(service_catalog::configured_omlx_endpoint()));
  } catch (const rt::OSError&) {
    // An unreadable home or settings file leaves the default endpoint alone.
  }
  for (const auto& c : candidates) {
    if (c == normalized) return true;
  }
  return false;
}

std::string managed_local_openai_request_model(std::string_view base_url, std::string_view model) {
  if (is_managed_omlx_base_url(base_url)) return omlx_request_model(model);
  return std::string(model);
}

std::string localhost_request_model(std::string_view base_url, std::string_view model) {
  if (!is_loopback_host(rt::urlparse::urlsplit(base_url).hostname())) return std::string(model);
  if (is_managed_omlx_base_url(base_url)) return omlx_request_model(model);
  // A blank model names nothing on disk; the store lookup would refuse it.
  if (rt::text::strip(model).empty()) return std::string(model);
  return local_model_store::resolve_local_model_path_if_present(model);
}

}  // namespace kavri::clients::detail
