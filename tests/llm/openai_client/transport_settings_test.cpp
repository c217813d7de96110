/*
 * Checks how the OpenAI client turns HTTP statuses into exceptions and derives timeouts and retry
 * counts from loosely typed settings. The detail functions are called directly, so no server is
 * needed. One test covers the two status checks, which disagree on redirects, and what the thrown
 * error carries; the other feeds defaults, explicit values and unparsable text to the conversions.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kavri/llm/openai_client/openai_client.h"

namespace kavri::openai_client {
namespace {

using nlohmann::ordered_json;

TEST(TransportSettingsTest, StatusTests) {
  const HeaderList headers = {{"content-type", "application/json"}, {"x-request-id", "r1"}};
  for (int ok : {200, 204, 301, 399}) EXPECT_NO_THROW(detail::raise_aiohttp_for_status(ok, headers, "POST", "u")) << ok;
  for (int bad : {400, 401, 429, 500}) {
    EXPECT_THROW(detail::raise_aiohttp_for_status(bad, headers, "POST", "u"), HTTPStatusError) << bad;
  }
  // Unlike the check above, which lets statuses up to 399 pass, this one rejects a redirect.
  EXPECT_THROW(detail::raise_for_status(301, headers, WireRequest{"POST", "u"}), HTTPStatusError);
  EXPECT_NO_THROW(detail::raise_for_status(204, headers, WireRequest{"POST", "u"}));
  try {
    detail::raise_aiohttp_for_status(503, headers, "POST", "http://h/v1/chat/completions");
    FAIL();
  } catch (const HTTPStatusError& e) {
    EXPECT_STREQ(e.what(), "OpenAI API error 503");
    EXPECT_EQ(e.response().status_code, 503);
    EXPECT_EQ(e.response().headers, headers);
    EXPECT_EQ(e.response().body, "");
    EXPECT_EQ(e.request(), (WireRequest{"POST", "http://h/v1/chat/completions"}));
    EXPECT_EQ(e.response().request, e.request());
  }
  static_assert(std::is_base_of_v<HTTPError, HTTPStatusError>);
}

TEST(TransportSettingsTest, TimeoutsAndRetryCounts) {
  EXPECT_EQ(detail::aiohttp_timeout(std::nullopt, 30), (PhaseTimeout{30.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(detail::aiohttp_timeout(10.0, 400), (PhaseTimeout{10.0, std::nullopt, std::nullopt}));
  // Without an explicit value the last field is the larger of the default and 300, so 30 gives 300
  // and 400 gives 400. An explicit 5.0 replaces it and leaves the middle field at the default.
  EXPECT_EQ(detail::aiohttp_stream_timeout(std::nullopt, 30), (PhaseTimeout{std::nullopt, 30.0, 300.0}));
  EXPECT_EQ(detail::aiohttp_stream_timeout(std::nullopt, 400), (PhaseTimeout{std::nullopt, 400.0, 400.0}));
  EXPECT_EQ(detail::aiohttp_stream_timeout(5.0, 30), (PhaseTimeout{std::nullopt, 30.0, 5.0}));

  struct Case {
    std::optional<double> value;
    std::int64_t retries;
    double expected;
  };
  // The expected values fit timeout times attempts, plus a margin of a tenth of the timeout held
  // between 0.05 and 5, plus a pause per retry of 0.1 and then 0.2. For 10.0 with two retries that
  // is 30 + 1 + 0.3 = 31.3; for 120.0 with one it is 240 + 5 + 0.1. A negative total is raised to
  // 0.001.
  for (const auto& c : std::vector<Case>{{std::nullopt, 0, 33.0}, {std::nullopt, 1, 63.1}, {std::nullopt, 2, 93.3},
                                         {10.0, 2, 31.3}, {120.0, 1, 245.1}, {0.0, 0, 0.05}, {-100.0, 0, 0.001}}) {
    EXPECT_NEAR(detail::sync_future_timeout_s(c.value, 30.0, c.retries), c.expected, 1e-9);
  }

  // Negative counts clamp to 0, fractions are cut rather than rounded, JSON null takes the
  // fallback, and numeric strings are parsed.
  EXPECT_EQ(detail::request_max_retries(-3, 1), 0);
  EXPECT_EQ(detail::request_max_retries(2.9, 0), 2);
  EXPECT_EQ(detail::request_max_retries(ordered_json(), 4), 4);
  EXPECT_EQ(detail::request_max_retries("3", 0), 3);
  EXPECT_THROW(detail::request_max_retries("many", 0), rt::ValueError);
  EXPECT_EQ(detail::timeout_seconds(ordered_json()), std::nullopt);
  EXPECT_EQ(detail::timeout_seconds(12), 12.0);
  EXPECT_EQ(detail::timeout_seconds(" 2.5"), 2.5);
  EXPECT_THROW(detail::timeout_seconds("soon"), rt::ValueError);
}

}  // namespace
}  // namespace kavri::openai_client
