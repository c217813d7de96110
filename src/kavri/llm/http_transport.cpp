/*
 * Works out from a URL whether an endpoint is local, and counts model calls by origin and model.
 * Both jobs go through parse_url, which throws on a malformed URL: the local test turns that into
 * "local", while the audit passes it on with the URL redacted. The active audit sits in a context
 * variable that model_route_audit sets and record_model_request reads, and a mutex guards its
 * counts. The last two functions relate a call's deadline to that of the request.
 */
#include "kavri/llm/http_transport.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/http.h"
#include "kavri/rt/text.h"

namespace kavri::http_transport {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

const rt::context::ContextVar<std::shared_ptr<ModelRouteAudit>>& audit_var() {
  static const rt::context::ContextVar<std::shared_ptr<ModelRouteAudit>> var("model_route_audit",
                                                                             std::shared_ptr<ModelRouteAudit>());
  return var;
}

// A member that a truth test would call empty.
bool is_blank_value(const nlohmann::ordered_json& v) {
  if (v.is_null()) return true;
  // nlohmann's empty() is false for every string and number, even "" and 0, so scalars are tested
  // by value before the last line.
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() == 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  if (v.is_number_float()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return v.empty();  // arrays and objects
}

}  // namespace

namespace detail {

ParsedUrl parse_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest = url;
  // "localhost:8080/v1" reads as scheme "localhost" with no "//" after it, so it has no host and
  // is_local_endpoint answers true.
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
    out.scheme = ascii_lower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) != "//") return out;  // no authority: no host
  rest.remove_prefix(2);
  const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
  const bool open = netloc.find('[') != std::string_view::npos;
  const bool close = netloc.find(']') != std::string_view::npos;
  if (open != close) throw rt::ValueError("Invalid IPv6 URL");
  std::string_view hostinfo = netloc;
  // The last '@' ends the user information, so an '@' inside a password does not leak into the
  // host.
  if (const auto at = hostinfo.rfind('@'); at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // Colons inside brackets belong to the address: "[::1]:8080" gives host "::1" and port 8080.
  if (!hostinfo.empty() && hostinfo.front() == '[') {
    const auto end = hostinfo.find(']');
    if (end == std::string_view::npos) throw rt::ValueError("Invalid IPv6 URL");
    host = hostinfo.substr(1, end - 1);
    const std::string_view after = hostinfo.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw rt::ValueError("Invalid IPv6 URL");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = hostinfo.find(':');
    host = hostinfo.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = hostinfo.substr(colon + 1);
      has_port = true;
    }
  }
  out.host = ascii_lower(host);
  if (has_port && !port.empty()) {
    // Nine digits at most keep std::stoi within int. "70000" passes here and fails the range check
    // below; a ten-digit port fails here.
    bool digits = port.size() <= 9;
    for (char c : port) digits = digits && c >= '0' && c <= '9';
    if (!digits) throw rt::ValueError(fmt::format("Port could not be cast to integer value as '{}'", port));
    const int value = std::stoi(std::string(port));
    if (value > 65535) throw rt::ValueError("Port out of range 0-65535");
    out.port = value;
  }
  return out;
}

std::string provider_origin(std::string_view url) {
  const ParsedUrl parts = parse_url(url);
  std::string origin = parts.scheme + "://" + parts.host;
  if (parts.port) origin += ":" + std::to_string(*parts.port);
  return origin;
}

}  // namespace detail

bool is_local_endpoint(std::string_view url) {
  std::string host;
  try {
    host = detail::parse_url(url).host;
  } catch (const rt::Error&) {
    return true;  // a malformed endpoint never picks up environment transport settings
  }
  host = ascii_lower(rt::text::strip(host));
  if (host.empty() || host == "localhost" || host == "::1") return true;
  // rfind from position 0 can match only at the start, which makes this a prefix test.
  return host.rfind("127.", 0) == 0;
}

bool trust_env_for_endpoint(std::string_view url) { return !is_local_endpoint(url); }

void ModelRouteAudit::record(std::string_view url, const nlohmann::ordered_json* body) {
  std::string provider;
  try {
    // Runs before the lock and the map, so a URL that fails to parse leaves the counts unchanged.
    provider = detail::provider_origin(url);
  } catch (const rt::ValueError& e) {
    // The parser's reason, without the URL itself (its query may hold a key).
    throw rt::ValueError(fmt::format("{}: {}", e.message(), rt::http::redact_url(url)));
  }
  std::string model = "server-configured";
  if (body != nullptr && body->is_object()) {
    const auto it = body->find("model");
    // A model that is not a string is counted under its JSON text, 7 as "7"; a blank one keeps the
    // fallback name.
    if (it != body->end() && !is_blank_value(*it)) model = it->is_string() ? it->get<std::string>() : it->dump();
  }
  std::lock_guard guard(lock_);
  // A new key starts at zero, so a route's first call makes it 1.
  ++routes_[{std::move(provider), std::move(model)}];
}

std::vector<ModelRoute> ModelRouteAudit::routes() const {
  std::lock_guard guard(lock_);
  std::vector<ModelRoute> out;
  out.reserve(routes_.size());
  // std::map orders the (provider, model) pairs by bytes, which is code-point order.
  for (const auto& [key, count] : routes_) out.push_back(ModelRoute{key.first, key.second, count});
  return out;
}

rt::context::Scope model_route_audit(std::shared_ptr<ModelRouteAudit> audit) {
  return audit_var().set(std::move(audit));
}

std::shared_ptr<ModelRouteAudit> active_model_route_audit() {
  const auto bound = audit_var().get_ptr();
  // An unbound variable and one bound to a null audit both come out as null.
  return bound ? *bound : nullptr;
}

void record_model_request(std::string_view url, const nlohmann::ordered_json* body) {
  if (auto audit = active_model_route_audit()) audit->record(url, body);
}

rt::deadline::Deadline call_end(const rt::deadline::Deadline& own) {
  return rt::deadline::earliest(own, rt::deadline::request_deadline());
}

bool ends_with_request(const rt::deadline::Deadline& end) {
  const rt::deadline::Deadline request = rt::deadline::request_deadline();
  // Equality counts as the request's deadline, because call_end returns that same time point when
  // the request is the tighter bound. The none checks come first since time_point() is
  // dereferenced.
  return !request.is_none() && !end.is_none() && *request.time_point() <= *end.time_point();
}

}  // namespace kavri::http_transport
