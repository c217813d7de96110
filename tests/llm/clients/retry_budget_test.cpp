/*
 * Pins down the retry rule for LLM streams: how many retries a configured count allows and which
 * errors may use one. Both tests are tables that call the detail functions directly, so no server
 * or real stream takes part.
 */
#include <gtest/gtest.h>

#include <exception>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"

namespace kavri::clients {
namespace {

TEST(RetryBudgetTest, StreamBudgetIsTheClientsNonNegativeRetryCount) {
  EXPECT_EQ(LLM_OPENAI_MAX_RETRIES, 1);
  // Counts from 0 up pass through unchanged, and a negative one is raised to 0, so -2 means no
  // retry at all.
  for (const auto& [given, expected] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 3}, {1, 1}, {0, 0}, {-2, 0}}) {
    EXPECT_EQ(detail::llm_stream_max_retries(given), expected) << given;
  }
}

TEST(RetryBudgetTest, OnlyTransportFailuresOfAStreamAreRetryable) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool retryable;
  };
  // Errors are held as exception_ptr so that unrelated types fit one table. The last row is null
  // and must be answered without rethrowing, because std::rethrow_exception on a null pointer is
  // undefined behaviour.
  const std::vector<Case> cases = {
      {"timeout", std::make_exception_ptr(rt::TimeoutError("read timed out")), true},
      {"connection refused", std::make_exception_ptr(rt::ConnectionError("connection refused")), true},
      // A failing status is the provider's answer, and an error event inside the
      // stream is one too: sending the same request again would get it again.
      {"http status",
       std::make_exception_ptr(openai_client::HTTPStatusError("OpenAI API error 400", {}, {})), false},
      {"error event", std::make_exception_ptr(openai_client::ChatStreamError("LLM stream error: boom")), false},
      {"interrupt", std::make_exception_ptr(rt::KeyboardInterrupt()), false},
      {"json decoding", std::make_exception_ptr(rt::json_text::JSONDecodeError("Expecting value", 0, 1, 1)), false},
      {"program error", std::make_exception_ptr(rt::ValueError("bug")), false},
      {"nothing", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_retryable_llm_stream_error(c.error), c.retryable) << c.name;
}

}  // namespace
}  // namespace kavri::clients
