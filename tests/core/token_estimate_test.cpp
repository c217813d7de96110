/*
 * Checks token estimates: ASCII characters count a quarter each, rounded up, the main CJK ones two
 * each and others one per UTF-8 byte, so three ASCII letters and two CJK characters give 1 + 4 =
 * 5.
 */
#include "kavri/core/token_estimate.h"

#include <gtest/gtest.h>

namespace kavri::token_estimate {
namespace {

TEST(EstimateTokens, CountsAsciiQuartersCjkPairsAndOtherBytes) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0},
      {"a", 1},
      {"abcd", 1},
      {"abcde", 2},
      {"\u4E2D", 2},
      {"\uAC00", 2},
      {"\uD7B0", 3},
      {"\u00E9", 2},
      {"\U0001F600", 4},
      {"\uFF01", 2},
      {"\u2E7F", 3},
      {"abc\u4E2D\u6587", 5},
      {"\t\n\x01", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(estimate_tokens(text), want) << text;
  // Ill-formed bytes still give a count.
  EXPECT_EQ(estimate_tokens("\xff\xfe"), 2);
}

}  // namespace
}  // namespace kavri::token_estimate
