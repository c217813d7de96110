#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HydePhrases, TitleCaseRunsAndConnectors) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"the report of the Museum of Natural History team", {"Museum of Natural History"}},
      {"The Museum of Natural History", {"The Museum of Natural History"}},
      {"we use Redis here", {}},
      {"A B C D E F G", {"A B C D E F"}},  // six words at most; the seventh alone is no run
      {"Zürich Airport", {}},
      {"Visit New York\nCity", {"Visit New York\nCity"}},
      {"Tower of the Moon", {}},
      {"The Tower of the Moon", {"The Tower"}},
      {"JSON Schema Validator", {"JSON Schema Validator"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(extract_hyde_phrases(text), expected) << text;
}

TEST(HydePhrases, QuotedEmphasizedPossessiveOrderAndCap) {
  EXPECT_THAT(extract_hyde_phrases("say \"Hello, World!\" now"), ElementsAre("Hello, World"));
  EXPECT_THAT(extract_hyde_phrases("say \"hello\nworld\" now"), IsEmpty());
  EXPECT_THAT(extract_hyde_phrases("an *ab* and **bold** word"), ElementsAre("bold"));
  EXPECT_THAT(extract_hyde_phrases("Alice's cat and Bob\u2019s dog"), ElementsAre("Alice"));
  EXPECT_THAT(extract_hyde_phrases("JSON's and NetWork's"), ElementsAre("Work"));
  // A run that is also quoted appears once, in the form found first.
  EXPECT_THAT(extract_hyde_phrases("\"Grand Hotel\" and \"grand hotel\""), ElementsAre("Grand Hotel"));
  // Curly quotes count on either side and need not pair up.
  EXPECT_THAT(extract_hyde_phrases("the \u201cgrand tour\u201d and \u201chalf open\" items"),
              ElementsAre("grand tour", "half open"));
  // Asterisks that multiply count as emphasis; bullets capture the text between
  // them with its line break, which is never trimmed.
  EXPECT_THAT(extract_hyde_phrases("area = width * height * depth, 2*3*4"), ElementsAre("height"));
  EXPECT_THAT(extract_hyde_phrases("* first item\n* second item\n"), ElementsAre("first item\n"));
  // Title-case runs fill the list first, then quotes, emphasis and possessives.
  EXPECT_THAT(extract_hyde_phrases("Alice's notes: *draft plan* by \"the team\" at Acme Labs"),
              ElementsAre("Acme Labs", "the team", "draft plan", "Alice"));
  std::string many;
  for (char c = 'a'; c <= 'l'; ++c) many += std::string("\"") + c + c + c + "\" ";
  const auto capped = extract_hyde_phrases(many);
  ASSERT_EQ(capped.size(), 10u);
  EXPECT_EQ(capped.front(), "aaa");
  EXPECT_EQ(capped.back(), "jjj");
}

}  // namespace
}  // namespace kavri::nlp
