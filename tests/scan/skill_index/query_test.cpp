/*
 * Pins the exact FTS5 match strings built from user text. query_phrases() cuts a query into pairs,
 * single characters and prefixes, and file_reach() joins the last two into a broad OR over columns
 * w and c. file_expression() instead builds a narrow AND for one key, with a flag telling whether
 * its hits are exact. The functions are compared as plain text here, without a database.
 */
#include "kavri/scan/skill_index/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavri::skill_index {
namespace {

using Texts = std::vector<std::string>;

TEST(SkillIndexQuery, Phrases) {
  struct Case {
    std::string query;
    QueryPhrases expected;
  };
  // A CJK run gives overlapping pairs for precision and single characters for reach, so four
  // characters make three pairs. Other words enter both lists whole and also become prefixes.
  // One-letter words and digits are dropped, which leaves the formula empty, and repeats collapse
  // to one phrase.
  const Case cases[] = {
      {"deploy \u914d\u7f6e\u6587\u4ef6",
       {{"\"deploy\"", "\"\u914d \u7f6e\"", "\"\u7f6e \u6587\"", "\"\u6587 \u4ef6\""},
        {"\"deploy\"", "\"\u914d\"", "\"\u7f6e\"", "\"\u6587\"", "\"\u4ef6\""},
        {"\"deploy\"*"}}},
      {"", {}},
      {" ,.;!? -- ", {}},
      {"a^3/c + b^3/d < 1", {}},
      {"the deploy deploy", {{"\"deploy\""}, {"\"deploy\""}, {"\"deploy\"*"}}},
      {"Deploy Skills", {{"\"deploy\"", "\"skills\""}, {"\"deploy\"", "\"skills\""}, {"\"deploy\"*", "\"skills\"*"}}},
      // The stopword 的 is dropped before runs form, so 置 and 文 become neighbours.
      {"\u914d\u7f6e\u7684\u6587\u4ef6",
       {{"\"\u914d \u7f6e\"", "\"\u7f6e \u6587\"", "\"\u6587 \u4ef6\""},
        {"\"\u914d\"", "\"\u7f6e\"", "\"\u6587\"", "\"\u4ef6\""},
        {}}},
      // A non-CJK run closes the CJK run and joins as a word of its own.
      {"\u914d\u7f6eabc\u6587\u4ef6",
       {{"\"\u914d \u7f6e\"", "\"abc\"", "\"\u6587 \u4ef6\""},
        {"\"\u914d\"", "\"\u7f6e\"", "\"abc\"", "\"\u6587\"", "\"\u4ef6\""},
        {"\"abc\"*"}}},
      // One-character CJK runs: alone, and between a dropped letter and the edge.
      {"\u4e66 x\u753b", {{"\"\u4e66\"", "\"\u753b\""}, {"\"\u4e66\"", "\"\u753b\""}, {}}},
      {"caf\u00e9", {{"\"caf\u00e9\""}, {"\"caf\u00e9\""}, {"\"caf\u00e9\"*"}}},
      {"\u914d\u7f6e \u914d\u7f6e", {{"\"\u914d \u7f6e\""}, {"\"\u914d\"", "\"\u7f6e\""}, {}}},
  };
  for (const Case& c : cases) {
    const QueryPhrases got = query_phrases(c.query);
    EXPECT_EQ(got.pairs, c.expected.pairs) << c.query;
    EXPECT_EQ(got.chars, c.expected.chars) << c.query;
    EXPECT_EQ(got.prefixes, c.expected.prefixes) << c.query;
    // A lone CJK character also stands in pairs as itself, so the two lists are empty together.
    EXPECT_EQ(got.pairs.empty(), got.chars.empty()) << c.query;
  }
}

TEST(SkillIndexQuery, PhraseQuoting) {
  // FTS5 escapes a double quote inside a string by doubling it.
  EXPECT_EQ(phrase("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(phrase(Texts{"\u914d", "\u7f6e"}), "\"\u914d \u7f6e\"");
  EXPECT_EQ(phrase(Texts{}), "\"\"");
}

TEST(SkillIndexQuery, FileReach) {
  // Prefixes go to column w and single characters to column c; one hit on either is enough.
  EXPECT_EQ(file_reach(query_phrases("deploy \u914d\u7f6e\u6587\u4ef6")),
            "{w} : \"deploy\"* OR {c} : \"\u914d\" OR {c} : \"\u7f6e\" OR {c} : \"\u6587\" OR {c} : \"\u4ef6\"");
  EXPECT_EQ(file_reach(query_phrases("")), "");
  EXPECT_EQ(file_reach(query_phrases("a b c")), "");
  EXPECT_EQ(file_reach(query_phrases("Skills \u4e66")), "{w} : \"skills\"* OR {c} : \"\u4e66\"");
}

TEST(SkillIndexQuery, FileExpression) {
  using Expr = std::optional<std::pair<std::string, bool>>;
  // A key with a separator loses its first word: "machine learning model" keeps "learning" whole
  // and "model" as a prefix. The flag is then false, as hits are only candidates.
  const std::pair<std::string, Expr> cases[] = {
      {"deploy", Expr{{"{w} : \"deploy\"*", true}}},
      {"\ubc30\ud3ec", Expr{{"{c} : \"\ubc30 \ud3ec\"", true}}},
      {"machine learning", Expr{{"{w} : \"learning\"*", false}}},
      {"machine learning model", Expr{{"{w} : \"learning\" AND {w} : \"model\"*", false}}},
      {"x-\u914d\u7f6e", Expr{{"{w} : \"\u914d\u7f6e\"* AND {c} : \"\u914d \u7f6e\"", false}}},
      {"caf\u00e9", std::nullopt},
      {"", std::nullopt},
      {"-lib", Expr{{"{w} : \"lib\"*", false}}},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(file_expression(key), expected) << key;
}

TEST(SkillIndexQuery, FileNeedle) {
  // Separators become spaces and a capital sigma at the end of a word lowers to σ, not to the
  // final form ς.
  const std::pair<std::string, std::string> cases[] = {
      {"machine learning", "machine learning"},
      {"machine-learning", "machine learning"},
      {"u/l", "u l"},
      {"\u039c\u0391\u03a3", "\u03bc\u03b1\u03c3"},
      {"", ""},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(file_needle(key), expected) << key;
}

TEST(SkillIndexQuery, UnindexableTerms) {
  // Words with letters that are neither ASCII nor CJK are reported in query order, with repeats
  // kept. A mixed run such as α配 yields only its α.
  const std::pair<std::string, Texts> cases[] = {
      {"deploy\u914d\u7f6e", {}},
      {"\u0441\u0435\u0440\u0432\u0435\u0440 deploy", {"\u0441\u0435\u0440\u0432\u0435\u0440"}},
      {"caf\u00e9 a caf\u00e9", {"caf\u00e9", "caf\u00e9"}},
      {"\u03b1\u914d", {"\u03b1"}},
      {"", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(unindexable_terms(query), expected) << query;
}

}  // namespace
}  // namespace kavri::skill_index
