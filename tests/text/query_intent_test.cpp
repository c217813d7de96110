#include "kavri/text/query_intent.h"

#include <gtest/gtest.h>

#include <set>

namespace kavri::query_intent {
namespace {

TEST(QueryIntent, ClassifiesByWholeWordsPhrasesAndDeclarationOrder) {
  const std::vector<std::pair<std::optional<std::string>, IntentClass>> cases = {
      {std::nullopt, IntentClass::GENERAL},
      {"", IntentClass::GENERAL},
      {"   ", IntentClass::GENERAL},
      {"Fix the crash in the parser", IntentClass::DEBUGGING},
      // Single ASCII keywords match only whole words; the underscore is a word character.
      {"debugging errors", IntentClass::GENERAL},
      {"fix_bug", IntentClass::GENERAL},
      {"Where is the API defined?", IntentClass::CODE_SEARCH},
      // A 1:1 tie goes to the class declared first.
      {"design the config", IntentClass::ARCHITECTURE},
      // Phrases match anywhere, across word edges too.
      {"somewhat isolated", IntentClass::LEARNING},
      {"修复问题", IntentClass::DEBUGGING},
      {"dockerfile", IntentClass::CONFIG},
      // Case is removed from the text, never from the keywords.
      {"ÉCHEC: Traceback of the CRASH", IntentClass::DEBUGGING},
      // Two matched keywords outweigh one of an earlier class.
      {"bug in the yaml config install", IntentClass::CONFIG},
      {"排查 环境 部署", IntentClass::CONFIG},
      // Unicode word characters bound a whole word: "api" inside "apié" is no match.
      {"apié", IntentClass::GENERAL},
  };
  for (const auto& [intent, expected] : cases)
    EXPECT_EQ(intent_class_value(classify_intent(intent)), intent_class_value(expected)) << intent.value_or("<none>");
}

TEST(QueryIntent, KeywordTableHasNoSharedKeywords) {
  std::set<std::string_view> seen;
  std::size_t total = 0;
  for (const auto& [cls, keywords] : intent_patterns()) {
    for (const std::string_view keyword : keywords) {
      EXPECT_TRUE(seen.insert(keyword).second) << keyword;
      ++total;
    }
  }
  EXPECT_EQ(total, 23u + 23u + 19u + 17u + 17u);
  EXPECT_EQ(intent_class_value(IntentClass::CODE_SEARCH), "code_search");
}

TEST(QueryIntent, NormalizesAndComposesIntentText) {
  EXPECT_EQ(normalize_intent("  find auth  "), "find auth");
  EXPECT_EQ(normalize_intent("\u3000find auth\u00a0"), "find auth");
  EXPECT_EQ(normalize_intent("\n\t"), std::nullopt);
  EXPECT_EQ(normalize_intent(std::nullopt), std::nullopt);
  EXPECT_EQ(compose_query_with_intent("q", "  why  "), "q\n\n[INTENT]\nwhy");
  EXPECT_EQ(compose_query_with_intent(" q ", "why"), " q \n\n[INTENT]\nwhy");
  for (const auto& blank : std::vector<std::optional<std::string>>{"", " \n ", std::nullopt})
    EXPECT_EQ(compose_query_with_intent("q", blank), "q");
}

}  // namespace
}  // namespace kavri::query_intent
