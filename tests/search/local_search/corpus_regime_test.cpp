#include "kavri/search/local_search/corpus_regime.h"

#include <gtest/gtest.h>

namespace kavri::local_search::corpus_regime {
namespace {

NoIndexQueryPlan plan(std::string name, std::vector<std::string> keywords, std::string text = "") {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(keywords);
  p.query_text = std::move(text);
  return p;
}

TEST(CorpusRegimeTest, TokensSplitOutsideAsciiWordsAndCjk) {
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"Foo-Bar baz", {"foo", "bar", "baz"}},
      {"a b c", {}},
      {"a_b", {"a_b"}},
      {"\u5206\u8bcd\u7b97\u6cd5", {"\u5206\u8bcd\u7b97\u6cd5"}},
      {"caf\u00e9 bar", {"caf", "bar"}},  // the accented letter separates
  };
  for (const auto& [keyword, expected] : cases) EXPECT_EQ(tokens(keyword), expected) << keyword;
}

TEST(CorpusRegimeTest, LeanLanesArePrefixTests) {
  for (const char* name : {"expand_0", "expand_x", "phrases", "phrases_2"}) EXPECT_TRUE(lean_regime_plan(name)) << name;
  for (const char* name : {"nlp", "reasoning", "hyde", "expand", "my_phrases"}) {
    EXPECT_FALSE(lean_regime_plan(name)) << name;
  }
}

TEST(CorpusRegimeTest, PoolsNovelSearchedExpansionKeywordsAndGatesStrictlyBelowHalf) {
  const auto nlp = plan("nlp", {"cache"});
  // Shares the token "cache" with nlp: never pooled. cache_miss is one token and novel.
  const auto regime = decide_corpus_regime({nlp, plan("expand_0", {"cache-miss", "cache_miss", "Eviction"})},
                                           {"cache-miss", "CACHE_MISS", "eviction"},
                                           {{"cache_miss", 2}, {"EVICTION", 0}});
  EXPECT_EQ(regime, (CorpusRegime{false, 2, 0.5}));  // one of two hits: exactly the gate, not lean

  const auto lean = decide_corpus_regime(
      {nlp, plan("expand_0", {"alpha", "beta", "gamma"}), plan("expand_1", {"alpha", "delta"})},
      {"alpha", "beta", "gamma", "delta"}, {{"alpha", 1}});
  EXPECT_EQ(lean, (CorpusRegime{true, 5, 0.4}));  // alpha counted once per occurrence: 2 of 5

  // Nothing pooled: no expansion plan, or nothing of it searched; phrases never pool.
  EXPECT_EQ(decide_corpus_regime({nlp, plan("phrases", {"zzz"})}, {"zzz"}, {}), CorpusRegime{});
  EXPECT_EQ(decide_corpus_regime({nlp, plan("expand_0", {"zzz"})}, {}, {}), CorpusRegime{});
  EXPECT_EQ(CorpusRegime{}.as_meta().dump(), R"({"lean":false,"novel_terms":0,"hit_rate":null})");
}

TEST(CorpusRegimeTest, LeanIntentKeepsEveryReasoningText) {
  EXPECT_EQ(lean_regime_intent({plan("reasoning", {}, "a"), plan("nlp", {}, "b"), plan("reasoning", {}, "c")}),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(lean_regime_intent({plan("nlp", {}, "b")}).empty());
}

}  // namespace
}  // namespace kavri::local_search::corpus_regime
