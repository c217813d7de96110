/*
 * Checks the two stopword lists: the raw one, which filters plain words, and the larger generated
 * one, which also judges phrases and code-like text. A caller's own set can replace the built-in
 * raw words, and the merged result is remembered by content, so tests compare pointers as well as
 * sizes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;

TEST(RawStoplist, BuiltInSetAndFilter) {
  EXPECT_EQ(ALL_STOPWORDS().size(), 92u);
  EXPECT_EQ(&ALL_STOPWORDS(), &ALL_STOPWORDS());
  // This load returns a separate set, so adding to it must leave the shared one alone.
  auto fresh = detail::load_stopwords();
  fresh.insert("extra");
  EXPECT_EQ(ALL_STOPWORDS().count("extra"), 0u);
  // Words are compared trimmed, lower-cased and with full-width letters folded, but the survivors
  // come back exactly as given, so " api " keeps its spaces.
  EXPECT_THAT(filter_stopwords({"The", "", "  ", "API", "the", " api ", " the ", "\uff34\uff28\uff25", "的", "数据库"}),
              ElementsAre("API", " api ", "数据库"));
  const StopwordSet empty;
  // An empty set is not the same as none: it switches the built-in words off, yet blanks are still
  // removed.
  EXPECT_THAT(filter_stopwords({"the", " ", "x"}, &empty), ElementsAre("the", "x"));
  EXPECT_TRUE(is_stopword("", &empty));
  EXPECT_TRUE(is_stopword(" \t", &empty));
  // Curly and full-width apostrophes share the straight form's key.
  const StopwordSet project = {"it's"};
  EXPECT_TRUE(is_stopword("It\u2019s", &project));
}

TEST(GeneratedStoplist, UnionSizesAndReplacement) {
  const auto builtin = generated_keyword_stopwords();
  EXPECT_EQ(builtin->size(), 1110u);
  for (const char* term : {"def", "tutorial", "的", "the"}) EXPECT_EQ(builtin->count(term), 1u) << term;
  EXPECT_EQ(generated_keyword_stopwords(), builtin);  // memoized
  const StopwordSet foo = {"foo"};
  const auto replaced = generated_keyword_stopwords(&foo);
  // Only the raw part is replaced. "the" also comes from another part of the union and stays,
  // while "的" goes.
  EXPECT_EQ(replaced->size(), 1076u);
  EXPECT_EQ(replaced->count("foo"), 1u);
  EXPECT_EQ(replaced->count("the"), 1u);
  EXPECT_EQ(replaced->count("的"), 0u);
  const StopwordSet same_content = {"foo"};
  // A different set with equal content gets the same object back, so the memo does not depend on
  // the address.
  EXPECT_EQ(generated_keyword_stopwords(&same_content), replaced);
}

TEST(GeneratedStoplist, KeywordTest) {
  for (const char* yes : {"How to", "how to use", "`return`", "async function", "__init__", "...", "的 问题", "don't",
                          "   "}) {
    EXPECT_TRUE(detail::is_generated_keyword_stopword(yes)) << yes;
  }
  // The curly apostrophe is not folded here, unlike in is_stopword, so this form of "don't" passes
  // while the straight one is caught.
  for (const char* no : {"how to use React", "parse error", "g++", "--", "用户 的", "don\u2019t"}) {
    EXPECT_FALSE(detail::is_generated_keyword_stopword(no)) << no;
  }
  // Underscores around a word are stripped, an apostrophe splits it, and the accented letter ends
  // the Chinese run without forming a token.
  EXPECT_THAT(detail::generated_keyword_tokens("node.js __init__ g++ don't 用户登录é"),
              ElementsAre("node.js", "init", "g++", "don", "t", "用户登录"));
}

TEST(GeneratedStoplist, FilterTrimsAndDedupes) {
  EXPECT_THAT(filter_generated_keyword_stopwords({"  Redis ", "redis", "the", "", "How to", "REDIS cluster",
                                                  "redis Cluster"}),
              ElementsAre("Redis", "REDIS cluster"));
}

TEST(GeneratedStoplist, ConcurrentFirstUseAgrees) {
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(8);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&sizes, i] {
      // Two different contents are requested by eight threads. Each adds one word, so the sizes
      // must agree, and each thread writes its own slot.
      const StopwordSet raw = {"t" + std::to_string(i % 2)};
      sizes[i] = generated_keyword_stopwords(&raw)->size();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t s : sizes) EXPECT_EQ(s, sizes[0]);
}

}  // namespace
}  // namespace kavri::nlp
