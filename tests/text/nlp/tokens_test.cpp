/*
 * Covers the token-level helpers behind keyword extraction: key folding, CJK checks, joining,
 * contractions and the mapping of Penn tags to universal ones. The last tests run them together in
 * unified tagging, which starts from the segmenter's tags and sends just the English tokens to the
 * tagger. Those tests need tagger data, which a global test environment prepares before any test
 * runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kavri/text/nlp/nlp.h"
#include "kavri/text/pos_tagger.h"
#include "kavri/text/segmentation.h"
#include "nlp_fixture.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Registration happens while globals are initialised, ahead of the test run. The framework takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new test_support::TaggerEnvironment);

TEST(KeywordKey, TrimsAndLowerCases) {
  EXPECT_EQ(detail::keyword_key("  Redis Cluster\t"), "redis cluster");
  // The ideographic space is trimmed like an ASCII one.
  EXPECT_EQ(detail::keyword_key("\u3000数据\u3000"), "数据");
  // This is lower-casing, not full case folding, which would turn "ß" into "ss".
  EXPECT_EQ(detail::keyword_key("Straße"), "straße");
}

TEST(CjkTests, CharactersTokensAndTexts) {
  // These are the first and last characters of three ideograph ranges, so an off-by-one at either
  // end shows up.
  for (char32_t c : {U'\u3400', U'\u4DBF', U'\u4E00', U'\u9FFF', U'\uF900', U'\uFAFF'}) EXPECT_TRUE(detail::is_cjk_char(c));
  // U+4DC0 comes right after the first range; the last one is an ideograph from a supplementary
  // plane, which is outside the accepted ranges.
  for (char32_t c : {U'\u4DC0', U'あ', U'한', U'。', U'\U00020000'}) EXPECT_FALSE(detail::is_cjk_char(c));
  EXPECT_FALSE(detail::is_cjk_token(""));
  EXPECT_FALSE(detail::is_cjk_token("   "));
  EXPECT_TRUE(detail::is_cjk_token(" 数据 "));
  EXPECT_FALSE(detail::is_cjk_token("数据a"));
  // Outer spaces are trimmed, but one inside makes the token fail.
  EXPECT_FALSE(detail::is_cjk_token("数 据"));
  EXPECT_FALSE(detail::has_cjk(""));
  EXPECT_TRUE(detail::has_cjk("abc数"));
  EXPECT_FALSE(detail::has_cjk("ひらがな"));
  EXPECT_TRUE(detail::is_cjk_nominal_verb("清洗"));
  // The verb must match as a whole: neither a longer compound nor a leading space is accepted.
  EXPECT_FALSE(detail::is_cjk_nominal_verb("数据清洗"));
  EXPECT_FALSE(detail::is_cjk_nominal_verb(" 清洗"));
  EXPECT_FALSE(detail::is_cjk_nominal_verb("deploy"));
}

TEST(JoinTokens, SpacesOnlyBetweenSpaceDelimitedTokens) {
  EXPECT_EQ(detail::join_tokens({}), "");
  EXPECT_EQ(detail::join_tokens({"machine", "learning"}), "machine learning");
  EXPECT_EQ(detail::join_tokens({"机器", "学习"}), "机器学习");
  // One CJK side is enough to drop the space.
  EXPECT_EQ(detail::join_tokens({"Redis", "教程"}), "Redis教程");
  EXPECT_EQ(detail::join_tokens({"Müller", "GmbH"}), "Müller GmbH");
  EXPECT_EQ(detail::join_tokens({"node.js", "18"}), "node.js 18");
}

TEST(FunctionContraction, KnownAndUnknownForms) {
  for (const char* yes : {"don't", "doesn't", "isn't", "can't", "won't", "ain't", "shan't", "it's", "it\u2019s",
                          "let's", "that'll", "we've", "i'm"}) {
    EXPECT_TRUE(detail::is_english_function_contraction(yes)) << yes;
  }
  // Possessives and other apostrophe words are not function words. The full-width apostrophe is
  // refused too, although the curly one is accepted above.
  for (const char* no : {"john's", "o'clock", "'s", "n't", "dont", "rock'n'roll", "it\uff07s"}) {
    EXPECT_FALSE(detail::is_english_function_contraction(no)) << no;
  }
}

TEST(PennMap, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VBG", "VERB"}, {"JJS", "ADJ"}, {"RBR", "ADV"}, {"NNPS", "PROPN"}, {"WDT", "DET"}, {"TO", "ADP"},
      {"RP", "PART"},  {"WRB", "X"},   {"CD", "X"},    {"", "X"},         {"MD", "AUX"},  {"PRP$", "PRON"}};
  for (const auto& [penn, universal] : cases) EXPECT_EQ(detail::penn_to_universal(penn), universal) << penn;
}

TEST(EnglishOverrides, RulesInOrder) {
  struct Case {
    const char* token;
    const char* penn;
    const char* expected;
  };
  // Pairs with the same word show which rule wins. "Something" is a pronoun under NN but a proper
  // noun under NNP, so the proper-noun tag is checked before the word list, whereas "don't" gives
  // PART under both of its tags.
  const Case cases[] = {
      {"s", "NN", "PART"},         {"I", "PRP", "X"},           {"a", "DT", "X"},          {"7", "CD", "X"},
      {"Something", "NN", "PRON"}, {"Something", "NNP", "PROPN"}, {"plus", "CC", "NOUN"},  {"will", "MD", "AUX"},
      {"ought", "MD", "NOUN"},     {"distributed", "VBN", "ADJ"}, {"deploy", "VB", "ADJ"}, {"is", "VBZ", "VERB"},
      {"don't", "NN", "PART"},     {"don't", "VB", "PART"},     {"json", "DT", "NOUN"},    {"foo", "IN", "NOUN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::normalize_english_universal(c.token, c.penn), c.expected) << c.token << "/" << c.penn;
  }
}

TEST(UnifiedPosTag, ChineseOnlyTextNeverReachesTheTagger) {
  // Without tagger data (and with downloads pointed at a closed port) any tagger
  // call fails, and that failure reaches the caller.
  const std::string saved = std::getenv("NLTK_DATA");
  ::setenv("NLTK_DATA", "/nonexistent-kavri-nltk", 1);
  pos_tagger::detail::set_tagger_url_for_testing("http://127.0.0.1:1/closed.zip");
  // A tagger loaded earlier would hide the missing data, so it is dropped before the calls below
  // and again after the settings are restored.
  pos_tagger::detail::reset_tagger_for_testing();
  const auto facade = segmentation::tag("数据清洗");
  EXPECT_EQ(detail::unified_pos_tag("数据清洗"), facade);
  // One English word is enough to need the tagger, which proves that the failure setup works and
  // that the call above really skipped it.
  EXPECT_ANY_THROW(detail::unified_pos_tag("数据 cleaning"));
  ::setenv("NLTK_DATA", saved.c_str(), 1);
  pos_tagger::detail::set_tagger_url_for_testing(std::nullopt);
  pos_tagger::detail::reset_tagger_for_testing();
}

TEST(UnifiedPosTag, EnglishTokensAreRetaggedInPlace) {
  const std::string text = "Redis cluster 的 timeout 配置";
  const auto facade = segmentation::tag(text);
  const auto tagged = detail::unified_pos_tag(text);
  // Retagging must not split or merge tokens; the loop below indexes both lists together.
  ASSERT_EQ(tagged.size(), facade.size());
  for (std::size_t i = 0; i < tagged.size(); ++i) {
    EXPECT_EQ(tagged[i].first, facade[i].first);
    // "eng" is the segmenter's mark for a token still to be tagged, so none may remain, and other
    // tags must pass through unchanged.
    EXPECT_NE(tagged[i].second, "eng");
    if (facade[i].second != "eng") {
      EXPECT_EQ(tagged[i].second, facade[i].second);
    }
  }
  EXPECT_THAT(std::vector(tagged.begin(), tagged.begin() + 2), ElementsAre(Pair("Redis", "PROPN"), Pair("cluster", "NOUN")));
}

}  // namespace
}  // namespace kavri::nlp
