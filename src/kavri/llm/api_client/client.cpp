// The JSON-over-HTTP clients: one request is one route-audit count, one total time
// limit, a slot of the client's connection bound, a lookup through the daemon DNS
// lane pinned into the transfer, and one libcurl exchange.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/async_dns.h"
#include "kavri/llm/http_transport.h"
#include "kavri/rt/http.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::api_client {

namespace detail {

// At most this many requests of one client are on the wire at a time.
inline constexpr std::size_t POOL_LIMIT = 20;

// State behind both client classes, held by shared_ptr so that a queued async request can outlive
// the client that started it. make_core fills the plain fields once and requests only read them;
// `connections` is the one that gets swapped later, so it is touched only under `connections_mu`.
struct ClientCore {
  std::string base_url;
  Headers headers;
  SimpleTimeout timeout;
  bool trust_env = false;
  bool local = true;
  rt::workers::Semaphore pool{POOL_LIMIT};
  // Kept-alive connections of a remote client; none for a local one, whose
  // connections are closed after each response.
  std::shared_ptr<rt::http::ConnectionPool> connections;
  std::mutex connections_mu;

  // Hands out a copy of the pointer taken under the lock. The request then owns a share of the
  // pool, so end_session can replace the member without pulling connections from under a running
  // transfer.
  std::shared_ptr<rt::http::ConnectionPool> session() {
    std::lock_guard lock(connections_mu);
    return connections;
  }
  // Closes the kept-alive connections (a request still running keeps its own
  // until it ends); `reopen` starts a new empty pool for later requests.
  void end_session(bool reopen) {
    std::lock_guard lock(connections_mu);
    // A null pointer stays null even with `reopen`, so a local client never gains a pool here, and
    // a pool dropped with `reopen` false is not brought back by a later call.
    if (connections) connections = reopen ? std::make_shared<rt::http::ConnectionPool>(POOL_LIMIT) : nullptr;
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Changes A-Z only and ignores the locale; bytes of 0x80 and above pass through, so UTF-8 text is
// not damaged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A variable that is set but empty counts as unset, which lets callers fall through to their next
// choice. The value is copied, so the result does not depend on the environment block afterwards.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::shared_ptr<detail::ClientCore> make_core(std::string base_url, Headers headers, double timeout_s) {
  auto core = std::make_shared<detail::ClientCore>();
  // Both endpoint checks read `base_url`, so they have to run before it is moved into the core
  // below.
  core->local = http_transport::is_local_endpoint(base_url);
  if (!core->local) core->connections = std::make_shared<rt::http::ConnectionPool>(detail::POOL_LIMIT);
  core->trust_env = http_transport::trust_env_for_endpoint(base_url);
  core->base_url = std::move(base_url);
  core->headers = std::move(headers);
  core->timeout.read = timeout_s;
  return core;
}

// Some exceptions carry no text; the type name then stands in, so that a message never starts with
// a bare colon.
std::string describe_failure(const std::exception& e) {
  std::string text = e.what();
  return text.empty() ? std::string(rt::exception_type_name(e)) : text;
}

// Turns any completed exchange into a response, whatever its status; raise_for_status is the
// separate step that makes 4xx and 5xx an error.
AiohttpResponse read_response(const rt::http::Response& raw, const std::string& method, const std::string& url) {
  Headers headers;
  for (const auto& [name, value] : raw.headers) {
    // A header that occurs several times keeps its first value.
    if (headers.find(name) == nullptr) headers.set(name, value);
  }
  // A body that does not fit its charset raises rt::UnicodeError here. The call sits outside the
  // try block of perform_request, so that error reaches the caller unwrapped.
  std::string text = detail::decode_body(raw.body, headers.get("content-type"));
  std::optional<nlohmann::ordered_json> parsed;
  // Parsing is attempted whatever the content type says. An empty body, or one that fails to
  // parse, leaves `parsed` unset and the text still available.
  if (!text.empty()) {
    try {
      parsed = rt::json_text::loads(text);
    } catch (const rt::Error&) {
      // json() reports the parse failure when someone asks for it.
    }
  }
  return AiohttpResponse(method, url, static_cast<int>(raw.status), std::move(text), std::move(parsed),
                         std::move(headers));
}

// A time-out of one request: the request deadline's when that is what ended it.
[[noreturn]] void raise_timeout(std::string message, const RequestInfo& info, const rt::deadline::Deadline& end,
                                std::exception_ptr cause = nullptr) {
  // Both kinds of expiry arrive here looking alike. Only `end` tells whether the surrounding
  // request ran out of time or just this one call, and the two get different exception types so
  // callers can treat them differently.
  if (http_transport::ends_with_request(end)) {
    throw HttpDeadlineExceededError("request deadline reached: " + message, info, std::move(cause));
  }
  throw HttpTimeoutError(std::move(message), info, std::move(cause));
}

// Runs one attempt on the calling thread, for the sync client directly and for the async client
// inside a worker job. It does not retry; failures of waiting, resolving and transfer leave as the
// client's own exception types with `info` attached.
AiohttpResponse perform_request(detail::ClientCore& core, const std::string& method, const std::string& url,
                                const RequestOptions& options) {
  // Counted before anything can fail, so an attempt that later times out waiting for a slot is on
  // record too.
  http_transport::record_model_request(url, options.json ? &*options.json : nullptr);
  const Headers headers = detail::merge_headers(core.headers, options.headers);
  const double total = detail::aiohttp_timeout(options.timeout, core.timeout.read);
  // The clock starts here. Waiting for a slot, the DNS lookup and the transfer all draw on this
  // one end point: with a 180 s limit, 30 s spent in the queue leave 150 s for the rest.
  const auto end = http_transport::call_end(rt::deadline::Deadline::after(total));
  const RequestInfo info{method, url};
  // Messages use the redacted form, since they may end up in logs; `info` keeps the URL as given.
  const std::string where = rt::http::redact_url(url);

  {
    // The permit lives to the end of this block, so the slot stays taken through lookup, transfer
    // and body parsing. Moving the declaration into a narrower scope would let more than
    // POOL_LIMIT requests run at once.
    auto slot = rt::workers::Permit::try_acquire_until(core.pool, end);
    if (!slot) raise_timeout(fmt::format("timed out waiting for a connection: {} {}", method, where), info, end);

    rt::http::Request req;
    req.method = method;
    req.url = url;
    for (const auto& [name, value] : headers) req.headers.emplace_back(name, value);
    if (options.json) {
      // The body is serialized here, and a JSON content type is added only when the merged headers
      // name none, so a caller's own type wins.
      req.body = rt::json_text::dumps_default(*options.json);
      if (!headers.contains("content-type")) req.headers.emplace_back("Content-Type", "application/json");
    }
    // One total limit: connecting gets no budget of its own.
    const auto left = end.remaining_duration().value_or(Clock::duration::zero());
    // Rounding down to milliseconds can give 0, for example with 0.4 ms left. libcurl reads a
    // connect timeout of 0 as its long default rather than as no time, so the value is held at 1
    // ms or more.
    req.connect_timeout = std::max(std::chrono::milliseconds(1),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(left));
    req.deadline = end.time_point();
    // The scoring answers these clients read are only usable whole.
    req.max_response_bytes = http_transport::SCORE_REPLY_MAX_BYTES;
    // Going over the limit becomes an error instead of a shortened body; it surfaces below as
    // ResponseTooLarge.
    req.fail_over_limit = true;
    req.follow_redirects = options.allow_redirects.value_or(true);
    // Null for a local endpoint, or once the sync client has been closed. The copy held by `req`
    // keeps the pool alive for the length of this transfer.
    req.pool = core.session();

    // Proxy and certificate variables are consulted only when make_core found that this endpoint
    // should honour the environment; otherwise these fields keep their defaults.
    if (core.trust_env) {
      req.proxy = detail::env_proxy_for(url);
      req.ca_file = env("SSL_CERT_FILE");
      req.ca_path = env("SSL_CERT_DIR");
    }
    // The host the connection goes to: the proxy when there is one (it resolves
    // the target itself), else the URL's host.
    if (const auto parts = rt::http::split_url(req.proxy ? *req.proxy : url)) {
      // An explicit port wins; otherwise https gives 443, http gives 80, and another scheme, such
      // as a SOCKS proxy, gives 1080. The number must match the port the transfer will use,
      // because libcurl applies a resolve entry only to the same host and port.
      const int port = parts->port.value_or(parts->scheme == "https" ? 443 : parts->scheme == "http" ? 80 : 1080);
      // An address literal needs no lookup, so nothing is pinned for it.
      if (!async_dns::detail::is_ip_literal(parts->host)) {
        async_dns::AiohttpDaemonResolver resolver;
        std::vector<async_dns::AiohttpResolveResult> addrs;
        try {
          // AF_UNSPEC accepts IPv4 and IPv6 addresses alike. The lookup is bounded by the same
          // `end` as everything else in the call.
          addrs = resolver.resolve(parts->host, port, AF_UNSPEC, end);
        } catch (const rt::TimeoutError&) {
          raise_timeout(fmt::format("timed out resolving {}: {} {}", parts->host, method, where), info, end,
                        std::current_exception());
        } catch (const rt::OSError& e) {
          throw HttpTransportError(
              fmt::format("Cannot connect to host {}:{} [{}]: {} {}", parts->host, port, e.what(), method, where),
              info, std::current_exception());
        }
        // A lookup can succeed and still bring back nothing; that is reported as a connection
        // failure, since there is no address to pin.
        if (addrs.empty()) {
          throw HttpTransportError(
              fmt::format("Cannot connect to host {}:{}: no addresses: {} {}", parts->host, port, method, where),
              info);
        }
        req.resolve.push_back(async_dns::curl_resolve_entry(parts->host, port, addrs));
      }
    }

    // Every handler below throws, and raise_timeout never returns, so `raw` holds a completed
    // response whenever read_response is reached.
    rt::http::Response raw;
    try {
      raw = rt::http::perform(req);
    } catch (const rt::TimeoutError& e) {
      raise_timeout(fmt::format("{}: {} {}", describe_failure(e), method, where), info, end,
                    std::current_exception());
    } catch (const rt::http::ResponseTooLarge& e) {
      // Kept apart from HttpTransportError so that a caller can tell an oversized reply from a
      // broken connection.
      throw HttpReplyTooLargeError(fmt::format("{}: {}", describe_failure(e), method), info,
                                   std::current_exception());
    } catch (const rt::http::HttpError& e) {
      throw HttpTransportError(fmt::format("{}: {} {}", describe_failure(e), method, where), info,
                               std::current_exception());
    } catch (const rt::ValueError& e) {
      // A URL, method or header the transport refuses to send.
      throw HttpTransportError(fmt::format("{}: {} {}", describe_failure(e), method, where), info,
                               std::current_exception());
    }
    return read_response(raw, method, url);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Headers and responses.

std::optional<std::string> Headers::get(std::string_view key) const {
  // Compares without regard to ASCII case and returns the first match, unlike find() and set(),
  // which need the exact spelling.
  const std::string wanted = ascii_lower(key);
  for (const auto& [name, value] : entries_) {
    if (ascii_lower(name) == wanted) return value;
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view key, std::string fallback) const {
  auto v = get(key);
  return v ? *v : std::move(fallback);
}

// Exact spelling only. The pointer leads into `entries_`, so don't keep it across a set(), which
// may overwrite the value or grow the list.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& [n, value] : entries_) {
    if (n == name) return &value;
  }
  return nullptr;
}

// Replaces in place, so an overwritten header keeps its position. Names that differ in case are
// separate entries: setting "accept" after "Accept" leaves both.
void Headers::set(std::string name, std::string value) {
  for (auto& [n, v] : entries_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(name), std::move(value));
}

nlohmann::ordered_json AiohttpResponse::json() const {
  // Returns a copy of the value parsed on arrival. Without one, the text is parsed again so that
  // the parser's own error reaches the caller who asked.
  if (json_data) return *json_data;
  return rt::json_text::loads(text);
}

void AiohttpResponse::raise_for_status() const {
  // Redirect codes pass: a 302 seen with redirects switched off is not an error here, while 400
  // and up throw with the response headers attached.
  if (status_code >= 400) {
    throw HttpStatusError(fmt::format("HTTP {}", status_code), status_code, request, headers);
  }
}

// ---------------------------------------------------------------------------
// Helpers.

namespace detail {

Headers headers_for_settings(const config::Settings&, std::string_view base_url) {
  Headers h;
  // Goes with make_core, which gives a local endpoint no connection pool: the server is told not
  // to hold the connection open either.
  if (http_transport::is_local_endpoint(base_url)) h.set("Connection", "close");
  return h;
}

Headers merge_headers(const Headers& base, const std::optional<Headers>& override_headers) {
  Headers merged = base;
  if (override_headers) {
    for (const auto& [name, value] : *override_headers) merged.set(name, value);
  }
  return merged;
}

// Takes the first usable value of the request's limit, the client's default and 180 s. Zero,
// negative, NaN and infinite values are all unusable, so 0 means "use the default", not "no
// limit".
double aiohttp_timeout(const std::optional<double>& value, double default_s) {
  const auto usable = [](double s) { return std::isfinite(s) && s > 0.0; };
  if (value && usable(*value)) return *value;
  return usable(default_s) ? default_s : 180.0;
}

std::string decode_body(const std::string& body, const std::optional<std::string>& content_type) {
  std::string charset;
  if (content_type) {
    const std::string lowered = ascii_lower(*content_type);
    const auto pos = lowered.find("charset=");
    if (pos != std::string::npos) {
      // The 8 is the length of "charset=". From `text/plain; charset="Latin-1"; x=1` this takes
      // `"latin-1"; x=1`, the cut at the semicolon leaves `"latin-1"`, and stripping the quotes
      // gives `latin-1`.
      charset = lowered.substr(pos + 8);
      charset = charset.substr(0, charset.find(';'));
      charset = rt::text::strip(charset, " \t\"'");
    }
  }
  if (charset == "iso-8859-1" || charset == "latin-1" || charset == "latin1") {
    std::string out;
    // Each Latin-1 byte equals its code point, so no input can fail: 0xE9 becomes the two UTF-8
    // bytes C3 A9.
    for (unsigned char c : body) rt::text::append_utf8(out, c);
    return out;
  }
  if (charset == "ascii" || charset == "us-ascii") {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (static_cast<unsigned char>(body[i]) >= 0x80) {
        throw rt::UnicodeError(fmt::format("'ascii' codec can't decode byte 0x{:02x} in position {}",
                                           static_cast<unsigned char>(body[i]), i));
      }
    }
    return body;
  }
  // UTF-8, also for charsets this client does not know.
  if (!rt::text::is_valid_utf8(body)) throw rt::UnicodeError("'utf-8' codec can't decode the response body");
  return body;
}

std::optional<std::string> env_proxy_for(std::string_view url) {
  const auto parts = rt::http::split_url(url);
  if (!parts) return std::nullopt;
  // The lower-case variable wins; the upper-case one is read only if the first is unset or empty.
  if (const auto no_proxy = env("no_proxy") ? env("no_proxy") : env("NO_PROXY")) {
    for (const auto& raw : rt::text::split(*no_proxy, ",")) {
      std::string entry = ascii_lower(rt::text::strip(raw));
      if (entry == "*") return std::nullopt;
      if (entry.empty()) continue;
      // Drops a port, so "example.com:8080" matches that host on every port. Entries with a
      // bracket or more than one colon are IPv6 forms and stay whole; cutting "::1" at its last
      // colon would ruin it.
      if (const auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(']') == std::string::npos &&
                                               entry.find(':') == colon) {
        entry = entry.substr(0, colon);
      }
      // A leading dot makes no difference: ".example.com" and "example.com" both cover the domain
      // itself and its subdomains.
      if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
      // The dot put before the entry keeps the match on a label boundary: "api.example.com"
      // matches "example.com", "notexample.com" does not.
      if (parts->host == entry ||
          (parts->host.size() > entry.size() && rt::text::endswith(parts->host, "." + entry))) {
        return std::nullopt;
      }
    }
  }
  // An https URL looks at https_proxy, then HTTPS_PROXY. An empty lower-case variable does not
  // block the upper-case one, because env() treats it as unset.
  const std::string lower_name = parts->scheme + "_proxy";
  const std::string upper_name = rt::text::upper(lower_name);
  if (auto p = env(lower_name.c_str())) return p;
  return env(upper_name.c_str());
}

}  // namespace detail

double default_timeout() {
  // Worked out once, on the first call, and initialized thread-safely by the language; later
  // changes to the variable have no effect in this process.
  static const double value = [] {
    const char* raw = std::getenv("KAVRI_TIMEOUT");
    if (raw == nullptr) return 180.0;
    const std::string text = rt::text::strip(raw);
    // Only plain digits pass, so "1.5" and "-3" give 180. Nine digits at most keep std::stoi in
    // range, as 999999999 still fits a 32-bit int.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 180.0;
    const int seconds = std::stoi(text);
    return seconds > 0 ? static_cast<double>(seconds) : 180.0;
  }();
  return value;
}

// ---------------------------------------------------------------------------
// The clients.

AiohttpClient::AiohttpClient(std::string base_url, Headers headers, double timeout_s, int max_retries)
    : core_(make_core(std::move(base_url), std::move(headers), timeout_s)), max_retries_(max_retries) {}

AiohttpClient::~AiohttpClient() = default;

AiohttpResponse AiohttpClient::request(const std::string& method, const std::string& url,
                                       const RequestOptions& options) {
  // Checked once at the start: a request already past this point when close() runs still goes
  // ahead.
  if (closed_.load()) throw rt::RuntimeError("AiohttpClient is closed");
  return perform_request(*core_, method, url, options);
}

void AiohttpClient::close() {
  // The atomic exchange lets only the first caller through, so repeated or concurrent close()
  // calls are harmless.
  if (closed_.exchange(true)) return;
  core_->end_session(false);
}

const Headers& AiohttpClient::headers() const noexcept { return core_->headers; }
const SimpleTimeout& AiohttpClient::timeout() const noexcept { return core_->timeout; }
bool AiohttpClient::trust_env() const noexcept { return core_->trust_env; }

AsyncAiohttpClient::AsyncAiohttpClient(std::string base_url, Headers headers, double timeout_s, int max_retries)
    : core_(make_core(std::move(base_url), std::move(headers), timeout_s)), max_retries_(max_retries) {}

Future<AiohttpResponse> AsyncAiohttpClient::request(const std::string& method, const std::string& url,
                                                     const RequestOptions& options) {
  // Everything is captured by value: the caller's strings and even the client may be gone when the
  // job runs, and the copied `core` keeps the semaphore and settings alive.
  return rt::workers::submit_with_context(
      [core = core_, method, url, options] { return perform_request(*core, method, url, options); },
      "kavri-api-call");
}

// Ends the session: its kept-alive connections are closed (requests still running
// finish on theirs); the next request opens a new session.
void AsyncAiohttpClient::aclose() { core_->end_session(true); }

const Headers& AsyncAiohttpClient::headers() const noexcept { return core_->headers; }
const SimpleTimeout& AsyncAiohttpClient::timeout() const noexcept { return core_->timeout; }
bool AsyncAiohttpClient::trust_env() const noexcept { return core_->trust_env; }

// `base_url` counts twice, here for the Connection header and in make_core for the pool and
// environment settings, so both must be given the same URL.
std::shared_ptr<AiohttpClient> create_http_client(const config::Settings& settings, int max_retries,
                                                  const std::string& base_url) {
  return std::make_shared<AiohttpClient>(base_url, detail::headers_for_settings(settings, base_url), default_timeout(),
                                         max_retries);
}

std::shared_ptr<AsyncAiohttpClient> create_async_http_client(const config::Settings& settings, int max_retries,
                                                             const std::string& base_url) {
  return std::make_shared<AsyncAiohttpClient>(base_url, detail::headers_for_settings(settings, base_url),
                                              default_timeout(), max_retries);
}

}  // namespace kavri::api_client
