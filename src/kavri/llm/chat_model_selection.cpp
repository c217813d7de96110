/*
 * Reduces a URL to one comparable spelling, or to "" when it cannot serve as an endpoint base.
 */
#include "kavri/llm/chat_model_selection.h"

#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"

namespace kavri::chat_model_selection {

std::string normalize_base_url(std::string_view url) {
  const std::string trimmed = rt::text::strip(url);
  if (trimmed.empty()) return "";
  const rt::urlparse::SplitResult parts = rt::urlparse::urlsplit(trimmed);
  std::string path = parts.path;
  // Web URLs may carry a parameter part after ";" in their last path segment; it
  // names no different endpoint.
  if ((parts.scheme == "http" || parts.scheme == "https") && path.find(';') != std::string::npos) {
    const std::size_t last_slash = path.rfind('/');
    // The search starts at the last slash, so a ";" in an earlier segment stays: "/a;b/v1;x"
    // becomes "/a;b/v1".
    const std::size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
    if (semi != std::string::npos) path.resize(semi);
  }
  const std::string host = rt::text::rstrip(parts.hostname().value_or(""), ".");
  // Tested before port() is asked, so a URL with a query gives "" without its port being read.
  if (parts.scheme.empty() || host.empty() || !parts.query.empty() || !parts.fragment.empty()) return "";
  std::string out = parts.scheme + "://" + host;
  if (const auto port = parts.port()) out += ":" + std::to_string(*port);
  out += rt::text::rstrip(path, "/");
  return out;
}

}  // namespace kavri::chat_model_selection
