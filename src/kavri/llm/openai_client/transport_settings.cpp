/*
 * Converts loosely typed request settings into the values the HTTP layer works with, and turns bad
 * statuses into HTTPStatusError. The JSON readers accept null, booleans, numbers and numeric
 * strings, and raise ValueError or TypeError with Python-style messages for the rest. The timeout
 * helpers then combine an optional per-request value with the client's default. The functions keep
 * no state between calls.
 */
#include <algorithm>
#include <cmath>

#include "kavri/llm/async_dns.h"
#include "kavri/llm/http_transport.h"
#include "kavri/llm/openai_client/module_log.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::openai_client::detail {

using nlohmann::ordered_json;

void raise_http_status_error(std::string_view method, std::string_view url, std::int64_t status_code,
                             const HeaderList* headers) {
  WireRequest request{std::string(method), std::string(url)};
  WireResponse response{status_code, headers != nullptr ? *headers : HeaderList{}, request, {}};
  throw HTTPStatusError("OpenAI API error " + std::to_string(status_code), std::move(request), std::move(response));
}

void raise_aiohttp_for_status(std::int64_t status, const HeaderList& headers, std::string_view method,
                              std::string_view url) {
  // Redirect statuses pass here but not in raise_for_status: a 302 returns quietly from this check
  // and raises from the other.
  if (status >= 200 && status < 400) return;
  const HeaderList copy = headers;
  raise_http_status_error(method, url, status, &copy);
}

void raise_for_status(std::int64_t status, const HeaderList& headers, const WireRequest& request) {
  if (status >= 200 && status < 300) return;
  raise_http_status_error(request.method, request.url, status, &headers);
}

std::optional<double> timeout_seconds(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = rt::text::strip(value.get<std::string>());
    try {
      std::size_t used = 0;
      const double parsed = std::stod(text, &used);
      // stod stops at the first character it cannot read, so the length check is what refuses
      // "30s", where only two of three characters are used. Empty and out-of-range text throws
      // inside stod and ends in the same ValueError below.
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
    }
    throw rt::ValueError("could not convert string to float: " + rt::json_text::dumps_string(value.get<std::string>()));
  }
  throw rt::TypeError(std::string("float() argument must be a string or a real number, not '") + kind_name(value) +
                      "'");
}

PhaseTimeout aiohttp_timeout(std::optional<double> value, double default_s) {
  return PhaseTimeout{value ? *value : default_s, std::nullopt, std::nullopt};
}

PhaseTimeout aiohttp_stream_timeout(std::optional<double> value, double default_s) {
  // Without a request value the read timeout is raised to at least the streaming default; an
  // explicit value is taken as it is, even when shorter. The first slot stays empty, whereas
  // aiohttp_timeout fills only that one.
  const double read = value ? *value : std::max(default_s, DEFAULT_STREAM_READ_TIMEOUT_S);
  return PhaseTimeout{std::nullopt, default_s, read};
}

double sync_future_timeout_s(std::optional<double> value, double default_s, std::int64_t max_retries) {
  const double per_attempt_s = value ? *value : default_s;
  const auto r = static_cast<double>(max_retries);
  // Allows for pauses of 0.1 s, 0.2 s and so on between attempts. With 10 s per attempt and 2
  // retries the result is 30 + 0.3 + 1.0 = 31.3 s; the grace is a tenth of one attempt, held
  // between 0.05 and 5 s.
  const double retry_sleep_s = 0.1 * (r * (r + 1) / 2);
  const double grace_s = std::min(5.0, std::max(0.05, per_attempt_s * 0.1));
  return std::max(0.001, per_attempt_s * (r + 1) + retry_sleep_s + grace_s);
}

std::int64_t request_max_retries(const ordered_json& value, std::int64_t default_retries) {
  std::int64_t count = default_retries;
  if (value.is_number_integer()) {
    count = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and infinity have no integer value, and casting them would be undefined behaviour.
    if (!std::isfinite(d)) throw rt::ValueError("cannot convert float to integer: " + rt::json_text::dumps_default(value));
    count = static_cast<std::int64_t>(std::trunc(d));
  } else if (value.is_boolean()) {
    count = value.get<bool>() ? 1 : 0;
  } else if (value.is_string()) {
    const std::string text = rt::text::strip(value.get<std::string>());
    try {
      std::size_t used = 0;
      count = std::stoll(text, &used);
      // A string must be a whole integer: "2.5" is refused here, although the JSON number 2.5 is
      // truncated to 2 above.
      if (used != text.size()) throw rt::ValueError("trailing text");
    } catch (const std::exception&) {
      throw rt::ValueError("invalid literal for int() with base 10: " +
                           rt::json_text::dumps_string(value.get<std::string>()));
    }
  } else if (!value.is_null()) {
    throw rt::TypeError(std::string("int() argument must be a string or a real number, not '") + kind_name(value) +
                        "'");
  }
  // Negative counts become 0, and this covers the default used for null as well.
  return std::max<std::int64_t>(0, count);
}

HeaderList aiohttp_headers(std::string_view base_url, std::string_view api_key) {
  HeaderList headers;
  if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
  // Goes with force_close in aiohttp_connector, which is decided by the same endpoint test; keep
  // the two in step.
  if (http_transport::is_local_endpoint(base_url)) headers.emplace_back("Connection", "close");
  return headers;
}

Connector aiohttp_connector(std::string_view base_url) {
  Connector c;
  c.force_close = http_transport::is_local_endpoint(base_url);
  c.limit = 20;
  c.limit_per_host = 20;
  c.resolver = std::make_shared<async_dns::AiohttpDaemonResolver>();
  return c;
}

}  // namespace kavri::openai_client::detail
