/*
 * Checks the reserved word tables and the lookups built on them. A language name is normalised,
 * the result selects a word set, and identifier_noise merges that set with the common identifiers.
 * Several checks compare addresses, which shows that two names share one set and not just equal
 * contents. Sizes are exact, so a change to a word list needs its count changed here too.
 */
#include "kavri/text/code_keywords.h"

#include <gtest/gtest.h>

#include "kavri/rt/text.h"

namespace kavri::code_keywords {
namespace {

TEST(CodeKeywordsTest, LanguageNamesNormalizeThroughTheShortNameAliases) {
  // Blanks, leading dots and case go before the alias is looked up: "  .PY " becomes py and then
  // python. A name without an alias stays as it is, such as kt, and one with nothing left gives no
  // value.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"  .PY ", "python"}, {"...", std::nullopt}, {"   ", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt}, {"Kotlin", "kotlin"}, {"kt", "kt"}, {"C#", "c_sharp"},
      {"..jsx", "javascript"}, {"exs", "elixir"}};
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(normalize_code_language(name), want) << name.value_or("<none>");
  }
}

TEST(CodeKeywordsTest, ReservedWordsPerLanguageAndTheirUnion) {
  for (std::optional<std::string_view> name : {std::optional<std::string_view>("kt"), std::optional<std::string_view>("objc"),
                                               std::optional<std::string_view>(""), std::optional<std::string_view>()}) {
    // An unknown language gives an empty set, not an error.
    EXPECT_TRUE(language_keywords(name).empty());
  }
  EXPECT_EQ(&language_keywords("tsx"), &language_keywords("typescript"));
  EXPECT_EQ(language_keywords("typescript").size(), 77u);
  EXPECT_EQ(&language_keywords("c#"), &language_keywords("c_sharp"));
  EXPECT_EQ(language_keywords("c_sharp").size(), 119u);

  EXPECT_EQ(LANGUAGE_KEYWORDS().size(), 22u);
  std::size_t words = 0;
  for (const auto& [name, set] : LANGUAGE_KEYWORDS()) {
    for (const std::string& w : *set) {
      EXPECT_EQ(rt::text::lower(w), w) << name;
      EXPECT_TRUE(ALL_LANGUAGE_KEYWORDS().contains(w)) << w;
      ++words;
    }
  }
  // words counts a word once per language that has it, so exceeding the union proves that
  // languages share words.
  EXPECT_GT(words, ALL_LANGUAGE_KEYWORDS().size());
  EXPECT_EQ(ALL_LANGUAGE_KEYWORDS().size(), 471u);
}

TEST(CodeKeywordsTest, IdentifierNoiseAddsTheLanguageWordsToTheCommonIdentifiers) {
  EXPECT_EQ(identifier_noise(), CODE_IDENTIFIER_NOISE());
  EXPECT_EQ(CODE_IDENTIFIER_NOISE().size(), 45u);
  EXPECT_EQ(&COMMON_CODE_IDENTIFIER_NOISE(), &CODE_IDENTIFIER_NOISE());
  const WordSet python = identifier_noise("py");
  // 45 of these are the common identifiers, so Python adds 35 words of its own.
  EXPECT_EQ(python.size(), 80u);  // "false", "none" and "true" are in both
  EXPECT_TRUE(python.contains("kwargs"));
  EXPECT_TRUE(python.contains("lambda"));
  EXPECT_EQ(identifier_noise("objc"), CODE_IDENTIFIER_NOISE());
}

}  // namespace
}  // namespace kavri::code_keywords
