// The request retry loop and its error policy.
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/rt/http.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::api_client {
namespace {

using Clock = std::chrono::steady_clock;

// The logger is built on first use, and C++ makes that first initialisation of a local static safe
// when several threads arrive together.
const rt::log::Logger& logger() {
  static const rt::log::Logger log("kavri.api_client");
  return log;
}

// All threads draw from one generator. Its state changes with each draw and has no locking of its
// own, so the mutex must cover the whole draw.
double uniform_jitter(double upper) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, upper)(rng);
}

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// URLs reach log lines without query string or user information, either of which
// may hold a key.
std::string loggable(const std::string& url) { return rt::http::redact_url(url); }

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

// A transport failure that another attempt cannot mend.
bool final_failure(const HttpTransportError& e) {
  return dynamic_cast<const HttpReplyTooLargeError*>(&e) != nullptr ||
         dynamic_cast<const HttpDeadlineExceededError*>(&e) != nullptr;
}

}  // namespace

namespace detail {

// Doubles the base delay per zero-based attempt, caps it at RETRY_MAX_DELAY and then adds up to a
// tenth as jitter. Before the cap, attempt 0 gives the base and attempt 3 gives eight times the
// base; from attempt 5 on the cap is taken directly. Jitter comes after the cap, so the result may
// exceed RETRY_MAX_DELAY by up to 10%. A negative attempt counts as 0.
double backoff_delay(int attempt) {
  const double d = attempt >= 5 ? RETRY_MAX_DELAY : std::min(RETRY_BASE_DELAY * std::ldexp(1.0, std::max(attempt, 0)),
                                                             RETRY_MAX_DELAY);
  return d + uniform_jitter(0.1 * d);
}

// Surrounding whitespace is stripped before the key is compared or sent. A key that is then empty,
// or equal to the literal below, yields no headers at all, so no bearer line with an empty value
// is produced.
Headers auth_headers(std::string_view api_key) {
  const std::string key = rt::text::strip(api_key);
  if (key.empty() || key == "dur-ovavar") return {};
  return Headers{{"Authorization", "Bearer " + key}};
}

// Turns an empty header set into nullopt, so a caller can tell "no authentication" from headers to
// send.
std::optional<Headers> auth_request_kwargs(std::string_view api_key) {
  Headers h = auth_headers(api_key);
  if (h.empty()) return std::nullopt;
  return h;
}

// The order of REQUEST_ID_HEADERS sets the priority, and a header with a blank value falls through
// to the next name. Response names are case-folded but the listed names are looked up as they
// stand, so any name added to that list must already be in folded form.
std::optional<std::string> response_request_id(const Headers& headers) {
  std::map<std::string, std::string> folded;
  for (const auto& [name, value] : headers) folded[rt::text::casefold(name)] = value;
  for (const auto name : REQUEST_ID_HEADERS) {
    const auto it = folded.find(std::string(name));
    if (it == folded.end()) continue;
    std::string value = rt::text::strip(it->second);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

// Builds the error from the status, the request and at most one header, the request id under a
// uniform name. The reply body and the other response headers are left out, so code that catches
// the error cannot read them from it.
HttpStatusError sanitized_http_status_error(const AiohttpResponse& response) {
  RequestInfo request = response.request;
  if (request.method.empty() && request.url.empty()) request = {"GET", std::string(PLACEHOLDER_REQUEST_URL)};
  Headers headers;
  if (auto id = response_request_id(response.headers)) headers.set("x-request-id", *id);
  return HttpStatusError(fmt::format("HTTP {}", response.status_code), response.status_code, std::move(request),
                         std::move(headers));
}

// Named statuses come first, then the range: 503 becomes "server_error", while 422 and 600 both
// become "http_error".
std::string http_error_kind(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found";
    case 408:
      return "timeout";
    case 409:
      return "conflict";
    case 425:
      return "too_early";
    case 429:
      return "rate_limit";
    default:
      return status >= 500 && status <= 599 ? "server_error" : "http_error";
  }
}

// Reports one finished attempt as a JSON row. A std::exception from the observer is logged and
// swallowed here, so a failing observer does not change the outcome of the request.
void observe_request_attempt(const AttemptObserver& observer, int attempt, Clock::time_point started,
                             std::string_view outcome, std::optional<int> http_status,
                             std::optional<std::string> provider_error_kind,
                             std::optional<std::string> provider_request_id, std::optional<std::string> error_class) {
  if (!observer) return;
  // Absent values become JSON null instead of being dropped, so a row has the same keys whatever
  // the outcome.
  const auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json row;
  row["attempt"] = attempt;
  // The time runs from the start of the attempt to this call. The retry loop reports before it
  // sleeps, so backoff is not counted.
  row["latencyMs"] = rt::pyfmt::py_round(std::chrono::duration<double, std::milli>(Clock::now() - started).count(), 3);
  row["outcome"] = std::string(outcome);
  row["httpStatus"] = opt(http_status);
  row["providerErrorKind"] = opt(provider_error_kind);
  row["providerRequestId"] = opt(provider_request_id);
  row["errorClass"] = opt(error_class);
  try {
    observer(row);
  } catch (const std::exception&) {
    logger().warning("API attempt observer failed{}", rt::log::exception_text());
  }
}

}  // namespace detail

// Runs attempts one after another on the calling thread until one succeeds, fails for good, or no
// retry fits. Each attempt that was started is reported to the observer once, before its result is
// returned, thrown or slept on.
nlohmann::ordered_json request_with_retry(SyncRequester& client, const std::string& method, const std::string& url,
                                          const RetryOptions& retry, const RequestOptions& options) {
  // A set given by the caller replaces the default set; the two are not merged.
  const std::set<int>& retryable = retry.retryable_status_codes ? *retry.retryable_status_codes
                                                                : RETRYABLE_STATUS_CODES;
  // The caller's deadline, never later than the request's own.
  const auto deadline = rt::deadline::earliest(retry.absolute_deadline, rt::deadline::request_deadline());
  const auto deadline_at = deadline.time_point();
  const std::string status_error_class = "HttpStatusError";
  std::exception_ptr last_failure;

  // max_retries counts the attempts after the first, so 2 allows three attempts, k = 0 to 2. A
  // negative value skips the loop and ends in the RuntimeError at the bottom.
  for (int k = 0; k <= retry.max_retries; ++k) {
    // Each attempt starts from a new copy, so a timeout shortened for one attempt does not carry
    // over to the next.
    RequestOptions attempt_options = options;
    if (deadline_at) {
      const double remaining = std::chrono::duration<double>(*deadline_at - Clock::now()).count();
      if (remaining <= 0.0) {
        // If an earlier attempt failed, its error is rethrown below in place of a deadline error,
        // which would hide the cause.
        if (last_failure) break;
        throw HttpDeadlineExceededError("request deadline exhausted before provider attempt", RequestInfo{method, url});
      }
      // The attempt may not outlast the deadline: with a 30 s timeout and 12 s left it gets 12 s.
      // The floor of 0.001 on the next line keeps a tiny remainder from becoming a timeout of
      // practically zero.
      const double bound = options.timeout ? std::min(*options.timeout, remaining) : remaining;
      attempt_options.timeout = std::max(0.001, bound);
    }
    // A retry follows only when the backoff ends strictly before the deadline.
    const auto plan_retry = [&](double& delay) {
      // The delay is drawn once and handed back, so the wait tested against the deadline, jitter
      // included, is the very one slept afterwards.
      delay = k < retry.max_retries ? detail::backoff_delay(k) : 0.0;
      if (k >= retry.max_retries) return false;
      return !deadline_at || Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(delay)) < *deadline_at;
    };

    const auto started = Clock::now();
    std::optional<AiohttpResponse> response;
    try {
      response.emplace(client.request(method, url, attempt_options));
    } catch (const HttpTransportError& e) {
      last_failure = std::current_exception();
      const bool timeout = dynamic_cast<const HttpTimeoutError*>(&e) != nullptr;
      double delay = 0.0;
      // An oversized reply comes back the same, and past the request deadline
      // nothing can follow.
      const bool again = !final_failure(e) && plan_retry(delay);
      detail::observe_request_attempt(retry.attempt_observer, k + 1, started, again ? "retry" : "error", std::nullopt,
                                      timeout ? "timeout" : "transport_error", std::nullopt,
                                      std::string(e.type_name()));
      // Leaves the loop for the rethrow at the bottom, which keeps the exception's original type.
      if (!again) break;
      logger().warning("API {} {} {}, retrying in {:.1f}s", method, loggable(url), e.type_name(), delay);
      sleep_seconds(delay);
      continue;
    }

    const int status = response->status_code;
    const auto request_id = detail::response_request_id(response->headers);
    // This test comes before the one for 400 and above, so membership in the set alone decides
    // whether a status is retried.
    if (retryable.count(status) != 0) {
      last_failure = std::make_exception_ptr(detail::sanitized_http_status_error(*response));
      double delay = 0.0;
      const bool again = plan_retry(delay);
      detail::observe_request_attempt(retry.attempt_observer, k + 1, started, again ? "retry" : "error", status,
                                      detail::http_error_kind(status), request_id, status_error_class);
      if (!again) std::rethrow_exception(last_failure);
      logger().warning("API {} {} returned {}, retrying in {:.1f}s", method, loggable(url), status, delay);
      sleep_seconds(delay);
      continue;
    }
    // An error status outside the retryable set ends the request at once, whatever retries remain;
    // with 404 not in the set, a first 404 is thrown straight away.
    if (status >= 400) {
      const std::string kind = detail::http_error_kind(status);
      logger().debug("API provider error status={} kind={} request_id={}", status, kind, or_none(request_id));
      detail::observe_request_attempt(retry.attempt_observer, k + 1, started, "error", status, kind, request_id,
                                      status_error_class);
      throw detail::sanitized_http_status_error(*response);
    }
    nlohmann::ordered_json body;
    try {
      // A reply that cannot be parsed is reported and its exception passed on without a retry.
      body = response->json();
    } catch (const std::exception& e) {
      detail::observe_request_attempt(retry.attempt_observer, k + 1, started, "invalid_response", status,
                                      "invalid_response", request_id, std::string(rt::exception_type_name(e)));
      throw;
    }
    // Reported after parsing, so "success" means that the body was read as JSON too.
    detail::observe_request_attempt(retry.attempt_observer, k + 1, started, "success", status, std::nullopt,
                                    request_id, std::nullopt);
    return body;
  }
  if (last_failure) std::rethrow_exception(last_failure);
  throw rt::RuntimeError("Request failed after retries");
}

// Hands a simpler retry loop to the worker runtime and returns its future. It uses the default
// retryable set and takes no observer and no overall deadline, so options.timeout applies
// unchanged to each attempt. The closure owns its arguments because the caller may return before
// it runs.
Future<nlohmann::ordered_json> async_request_with_retry(std::shared_ptr<AsyncAiohttpClient> client,
                                                        const std::string& method, const std::string& url,
                                                        int max_retries, RequestOptions options) {
  return rt::workers::submit_with_context(
      [client = std::move(client), method, url, max_retries, options = std::move(options)]() -> nlohmann::ordered_json {
        std::exception_ptr last_failure;
        for (int k = 0; k <= max_retries; ++k) {
          std::optional<AiohttpResponse> response;
          try {
            // Waits here for the attempt to finish, so a transport error delivered through the
            // future lands in the catch below.
            response.emplace(client->request(method, url, options)->get());
          } catch (const HttpTransportError& e) {
            last_failure = std::current_exception();
            if (k >= max_retries || final_failure(e)) break;
            const double delay = detail::backoff_delay(k);
            logger().warning("API {} {} {}, retrying in {:.1f}s", method, loggable(url), e.type_name(), delay);
            sleep_seconds(delay);
            continue;
          }
          const int status = response->status_code;
          if (RETRYABLE_STATUS_CODES.count(status) != 0) {
            // Status errors are thrown directly, so last_failure holds transport failures alone.
            if (k >= max_retries) throw detail::sanitized_http_status_error(*response);
            const double delay = detail::backoff_delay(k);
            logger().warning("API {} {} returned {}, retrying in {:.1f}s", method, loggable(url), status, delay);
            sleep_seconds(delay);
            continue;
          }
          if (status >= 400) {
            logger().debug("API provider error status={} kind={} request_id={}", status,
                           detail::http_error_kind(status), or_none(detail::response_request_id(response->headers)));
            throw detail::sanitized_http_status_error(*response);
          }
          return response->json();
        }
        if (last_failure) std::rethrow_exception(last_failure);
        throw rt::RuntimeError("Request failed after retries");
      },
      "kavri-api-retry");
}

}  // namespace kavri::api_client
