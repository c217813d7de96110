/*
 * Pins down which words count as an implicit search: those with whitespace between words, or with
 * an ideograph from the tested ranges. One table covers whole queries and a second test walks the
 * ends of the ranges. The last test requires preprocessing to hand back the argument list as
 * given.
 */
#include "kavri/cli/routing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/rt/text.h"

namespace {

using namespace kavri::cli::routing;

// Encodes one code point as UTF-8, so range ends can be written as numbers.
std::string cp(char32_t c) {
  std::string out;
  kavri::rt::text::append_utf8(out, c);
  return out;
}

TEST(ImplicitSearch, Classification) {
  struct Case {
    std::string text;
    bool search;
  };
  // Whitespace counts only between words: "  update  " is still one word.
  const std::vector<Case> cases = {
      {"deploy docker", true},
      {"update", false},
      {"  update  ", false},
      {"", false},
      {" \t\n ", false},
      {"部署", true},
      {"デプロイ", false},   // katakana only
      {"배포", false},       // Hangul only
      {"deploy\tdocker", true},
      {"deploy\u3000docker", true},  // the ideographic space alone separates words
      {"deploy\u00a0docker", true},
      {"deploy\u2003docker", true},
      {"  deploy   docker  ", true},
      {"docker部署", true},
      {"\u3000", false},      // CJK punctuation is not an ideograph
      {"\uff21\uff22", false},  // fullwidth letters
      {"\u2f00", false},      // a Kangxi radical
      {cp(0x20000), false},   // beyond the Basic Multilingual Plane
      {"\xff\xfe", false},    // ill-formed bytes never fail
  };
  for (const Case& c : cases) EXPECT_EQ(is_implicit_search_query(c.text), c.search) << "'" << c.text << "'";
}

TEST(ImplicitSearch, CjkRangeEnds) {
  // First and last code points of three ranges; the "x" prefix shows that one ideograph is enough.
  for (char32_t inside : {0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF}) {
    EXPECT_TRUE(contains_cjk(cp(inside))) << std::hex << static_cast<unsigned>(inside);
    EXPECT_TRUE(is_implicit_search_query("x" + cp(inside))) << std::hex << static_cast<unsigned>(inside);
  }
  // Each value lies one step outside a range end, such as 0x33FF below 0x3400.
  for (char32_t outside : {0x33FF, 0x4DC0, 0x4DFF, 0xA000, 0xF8FF, 0xFB00}) {
    EXPECT_FALSE(contains_cjk(cp(outside))) << std::hex << static_cast<unsigned>(outside);
    EXPECT_FALSE(is_implicit_search_query(cp(outside))) << std::hex << static_cast<unsigned>(outside);
  }
  EXPECT_FALSE(contains_cjk(""));
}

TEST(PreprocessArgv, ReturnsTheListUnchanged) {
  const std::vector<std::string> lists[] = {{}, {"chrome", "x"}, {"-m", "3", "search", "--mode", "fast", "q"}};
  for (const auto& argv : lists) EXPECT_EQ(preprocess_argv(argv), argv);
}

}  // namespace
