/*
 * Checks that a requested result count is either returned unchanged or refused with one fixed
 * message. Accepted values go in as plain integers of several widths and as JSON numbers. Refused
 * ones are wrapped in lambdas and handed to expect_refused, which looks at the type and text of
 * the exception. The cases cover both ends of the range, numbers too wide for int, and values that
 * are not integers.
 */
#include "kavri/core/retrieval_limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/errors.h"
#include "kavri/rt/errors.h"

namespace kavri::retrieval_limits {
namespace {

using nlohmann::ordered_json;

// The upper bound is spelled out in this text, so a change of the limit has to be made here as
// well as in the Constants test.
constexpr const char* kMessage = "top_k must be between 1 and 50";

// Checks that fn raises the general value error with the exact message, and not
// one of the product's boundary error types.
template <class F>
void expect_refused(F&& fn, const std::string& label) {
  // The boundary error is caught first, so it is reported as a failure even if it derives from
  // ValueError. An exception of another type leaves this function and fails the test.
  try {
    (void)fn();
    ADD_FAILURE() << "accepted " << label;
  } catch (const errors::InvalidArgumentsError&) {
    ADD_FAILURE() << "boundary error for " << label;
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), kMessage) << label;
    EXPECT_STREQ(e.type_name(), "ValueError") << label;
  }
}

TEST(RetrievalLimitsTest, Constants) {
  EXPECT_EQ(MAX_TOP_K, 50);
  EXPECT_EQ(NOINDEX_CODE_PAGE_WINDOW, 20);
}

TEST(ValidateTopKTest, IntegersInRangePassUnchanged) {
  for (int k : {1, 2, 20, 49, 50}) {
    EXPECT_EQ(validate_top_k(k), k);
    EXPECT_EQ(validate_top_k(static_cast<std::int64_t>(k)), k);
    EXPECT_EQ(validate_top_k(static_cast<unsigned>(k)), k);
    EXPECT_EQ(validate_top_k(ordered_json(k)), k);
    // The JSON library stores signed and unsigned integers as different kinds, so both are tried.
    EXPECT_EQ(validate_top_k(ordered_json(static_cast<std::uint64_t>(k))), k);
  }
  EXPECT_EQ(validate_top_k(ordered_json::parse("5")), 5);
}

TEST(ValidateTopKTest, OutOfRangeIntegersAreRefusedWithoutOverflow) {
  // Values that a narrowing cast to int would bring back into range.
  const std::int64_t wraps_to_one = (std::int64_t{1} << 32) + 1;
  // 2^32 + 1 is 4294967297, whose low 32 bits are 1; the range test therefore has to run on the
  // full 64-bit value.
  const std::vector<std::int64_t> signed_cases = {0,
                                                  -1,
                                                  51,
                                                  1000,
                                                  wraps_to_one,
                                                  std::numeric_limits<std::int64_t>::max(),
                                                  std::numeric_limits<std::int64_t>::min()};
  for (const auto k : signed_cases) {
    expect_refused([&] { return validate_top_k(k); }, std::to_string(k));
    expect_refused([&] { return validate_top_k(ordered_json(k)); }, "json " + std::to_string(k));
  }
  // Converted to a signed 64-bit integer this would be -1.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  expect_refused([&] { return validate_top_k(huge); }, "uint64 max");
  expect_refused([&] { return validate_top_k(ordered_json(huge)); }, "json uint64 max");
  // Beyond every integer type the JSON reader falls back to a float: still refused.
  expect_refused([] { return validate_top_k(ordered_json::parse("123456789012345678901234567890")); },
                 "json beyond uint64");
}

TEST(ValidateTopKTest, NonIntegersAreRefusedWithTheSameMessage) {
  // By ordinary conversion true becomes 1 and 5.0 becomes 5, both in range, so the type has to be
  // judged before the value.
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"true", ordered_json(true)},
      {"false", ordered_json(false)},
      {"5.0", ordered_json(5.0)},
      {"parsed 5.0", ordered_json::parse("5.0")},
      {"1.5", ordered_json(1.5)},
      {"\"5\"", ordered_json("5")},
      {"null (missing)", ordered_json(nullptr)},
      {"[5]", ordered_json::array({5})},
      {"{}", ordered_json::object()},
  };
  for (const auto& [label, value] : cases) {
    expect_refused([&] { return validate_top_k(value); }, label);
  }
  // Plain C++ values of the wrong type take the same path.
  expect_refused([] { return validate_top_k(true); }, "bool true");
  expect_refused([] { return validate_top_k(5.0); }, "double 5.0");
  expect_refused([] { return validate_top_k(std::string("5")); }, "std::string 5");
}

}  // namespace
}  // namespace kavri::retrieval_limits
