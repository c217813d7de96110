/*
 * Covers the step from a keyword list to a match score. Keywords are deduplicated, weighted by
 * position and rarity, and looked up in text, and coverage is the share of the total weight that
 * was found. Separate tests cover near-phrase matching and the expansion of a keyword into related
 * word forms, which depends on an installed WordNet database and on a memo shared by the whole
 * process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/log.h"
#include "kavri/text/word_forms.h"

namespace kavri::nlp {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

TEST(DedupeKeywords, FirstFormWinsAndLimitStops) {
  EXPECT_THAT(dedupe_keywords({" Foo", "foo", "", "  ", "FOO ", "bar"}), ElementsAre("Foo", "bar"));
  EXPECT_THAT(dedupe_keywords({"a", "a", "b"}, 1), ElementsAre("a"));
}

TEST(KeywordMatching, BoundariesCountsAndScores) {
  struct Case {
    const char* kw;
    const char* text;
    std::size_t count;
    double score;
  };
  // A match on word boundaries scores 1.0, the start of a longer word 0.7, and any other substring
  // 0.3; the best one in the text counts. CJK characters, "_" and "²" are word characters, so
  // "redis" between CJK text has no boundary. Keywords with punctuation, such as "x-y", are
  // counted as plain substrings without overlap: "--" fits twice into "-----".
  const Case cases[] = {
      {"run", "runtime", 0, 0.7},      {"run", "rerun", 0, 0.3},        {"run", "run_x", 0, 0.7},
      {"redis", "使用redis缓存", 0, 0.3}, {"ab", "ab ab,ab_ab", 2, 1.0},   {"x-y", "ax-yz", 1, 1.0},
      {"foo bar", "xfoo barx", 1, 1.0}, {"--", "-----", 2, 1.0},         {"", "anything", 0, 0.0},
      {"run", "a run here", 1, 1.0},   {"run", "rerun runner", 0, 0.7}, {"x²", "x²", 1, 1.0},
      {"abc", "", 0, 0.0},             {"n2", "x n2\u00b2 n2", 1, 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_keyword_occurrences(c.kw, c.text), c.count) << c.kw << " in " << c.text;
    EXPECT_EQ(kw_matches_text(c.kw, c.text), c.count > 0) << c.kw << " in " << c.text;
    EXPECT_DOUBLE_EQ(kw_match_score(c.kw, c.text), c.score) << c.kw << " in " << c.text;
  }
}

TEST(KeywordWeights, PositionDecayAndIdf) {
  // The weight at index i is 1 / (1 + 0.15 * i), so "c" gets 1 / 1.3.
  EXPECT_THAT(compute_keyword_weights({"a", "b", "c", "d"}),
              ElementsAre(Pair("a", 1.0), Pair("b", 0.8695652173913044), Pair("c", 0.7692307692307692),
                          Pair("d", 0.6896551724137931)));
  // A repeat still uses up its position: "b" is weighted for index 2, not 1.
  EXPECT_THAT(compute_keyword_weights({"A", "a", "B", " "}), ElementsAre(Pair("a", 1.0), Pair("b", 0.7692307692307692)));
  std::unordered_map<std::string, std::int64_t> rare = {{"a", 0}};
  // The rarity factor here is 1 + ln((9 + 1) / (0 + 1)) = 3.3026. For a count of 20 below, the
  // same formula would give about 0.26, but the factor never falls under 1.
  EXPECT_DOUBLE_EQ(compute_keyword_weights({"a"}, 0.15, &rare, 9)[0].second, 3.302585092994046);
  std::unordered_map<std::string, std::int64_t> common = {{"a", 20}};
  EXPECT_DOUBLE_EQ(compute_keyword_weights({"a"}, 0.15, &common, 9)[0].second, 1.0);
  EXPECT_DOUBLE_EQ(compute_keyword_weights({"a"}, 0.15, &rare, 0)[0].second, 1.0);
}

TEST(KeywordCoverage, WeightedHitsOnly) {
  EXPECT_EQ(weighted_keyword_coverage("x", {}), 0.0);
  // A total weight of zero gives 0.0 instead of a division by zero.
  EXPECT_EQ(weighted_keyword_coverage("a", {{"a", 0.0}}), 0.0);
  std::set<std::string> matched;
  const KeywordWeights weights = {{"redis", 1.0}, {"run", 0.5}, {"缓存", 0.5}};
  // "run" only starts "runtime" and adds nothing, so the share is (1.0 + 0.5) / 2.0.
  EXPECT_DOUBLE_EQ(weighted_keyword_coverage("REDIS runtime 缓存", weights, &matched), 0.75);
  EXPECT_THAT(matched, ElementsAre("redis", "缓存"));
}

TEST(OrderedNearPhrase, GreedySpanLimit) {
  EXPECT_FALSE(ordered_near_phrase_match("foo", "foo"));
  EXPECT_FALSE(ordered_near_phrase_match("bar foo", "foo bar"));
  EXPECT_TRUE(ordered_near_phrase_match("foo bar", "foo and then bar"));
  // From the start of "alpha" to the end of "beta" is 5 + 23 + 4 = 32 characters, which still
  // passes; one more space makes 33 and fails.
  EXPECT_TRUE(ordered_near_phrase_match("alpha beta", "alpha" + std::string(23, ' ') + "beta"));
  EXPECT_FALSE(ordered_near_phrase_match("alpha beta", "alpha" + std::string(24, ' ') + "beta"));
  // The first "foo" is taken and not reconsidered, so the adjacent pair at the end does not help.
  EXPECT_FALSE(ordered_near_phrase_match("foo bar", "foo " + std::string(40, 'x') + " foo bar"));
  // Spans count characters, not bytes.
  std::string cjk23;
  for (int i = 0; i < 23; ++i) cjk23 += "数";
  EXPECT_TRUE(ordered_near_phrase_match("alpha beta", "alpha" + cjk23 + "beta"));
  EXPECT_FALSE(ordered_near_phrase_match("alpha beta", "alpha" + cjk23 + "数beta"));
}

class WordFormsTest : public ::testing::Test {
 protected:
  // The database directory and the memo outlive a test, so both are reset; otherwise an empty
  // answer from the missing directory would reach later tests.
  void TearDown() override {
    word_forms::detail::set_wordnet_dir_for_testing(std::nullopt);
    detail::clear_keyword_forms_memo();
  }
};

TEST_F(WordFormsTest, BridgesIrregularAndDerivedForms) {
  ASSERT_TRUE(word_forms::available()) << "the wordnet-base package is not installed";
  const auto child = expand_keyword_forms("child");
  EXPECT_THAT(child, Contains("children"));
  EXPECT_THAT(expand_keyword_forms("die"), Contains("death"));
  for (const char* kw : {"child", "Die", "running", "connection", "configure"}) {
    const auto forms = expand_keyword_forms(kw);
    EXPECT_LE(forms.size(), 5u) << kw;
    EXPECT_TRUE(std::is_sorted(forms.begin(), forms.end())) << kw;
    EXPECT_THAT(forms, ::testing::Not(Contains(detail::keyword_key(kw)))) << kw;
  }
  const auto groups = word_forms::get_word_forms("child");
  EXPECT_THAT(groups.at("n"), Contains("childhood"));
  EXPECT_THAT(word_forms::get_word_forms("ran").at("v"), Contains("run"));
  // An unknown word still has its "n" group, only empty, so at() does not throw.
  EXPECT_THAT(word_forms::get_word_forms("xqzzyv").at("n"), IsEmpty());
}

TEST_F(WordFormsTest, ShortCjkAndNonWordKeywordsHaveNoForms) {
  for (const char* kw : {"db", "数据", "node.js", "", "  "}) EXPECT_THAT(expand_keyword_forms(kw), IsEmpty()) << kw;
}

TEST_F(WordFormsTest, MissingDatabaseMeansNoFormsAndIsRemembered) {
  word_forms::detail::set_wordnet_dir_for_testing(std::filesystem::temp_directory_path() / "kavri-no-wordnet-here");
  // A remembered answer for "child" would hide the missing directory and log nothing.
  detail::clear_keyword_forms_memo();
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  EXPECT_THAT(expand_keyword_forms("child"), IsEmpty());
  EXPECT_THAT(expand_keyword_forms("child"), IsEmpty());
  // Restored before the assertions, so a fatal one cannot leave the level at DEBUG.
  rt::log::set_level(rt::log::Level::WARNING);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);  // the second call is answered by the memo
  EXPECT_EQ(records[0].message, "word_forms not installed, skipping keyword expansion");
  EXPECT_EQ(records[0].name, "kavri.nlp");
  EXPECT_FALSE(word_forms::available());
}

}  // namespace
}  // namespace kavri::nlp
