/*
 * Pins how words that are mere pieces of a code-like literal are kept out of a keyword list. A
 * literal is split into parts, the parts become lowercase key sets, and a keyword is tested
 * against those sets. Two filters build on this: one takes candidates with spans already found and
 * logs what it drops, the other takes plain strings and finds the literals itself.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(LiteralFragments, PartsAndKeySets) {
  EXPECT_THAT(detail::query_literal_fragment_parts("src/main.py"), ElementsAre("src", "main.py"));
  EXPECT_THAT(detail::query_literal_fragment_parts("--foo__bar baz"), ElementsAre("foo", "bar", "baz"));
  EXPECT_THAT(detail::query_literal_fragment_parts("-/_ ."), IsEmpty());
  EXPECT_THAT(detail::query_literal_fragment_parts("Main"), ElementsAre("Main"));
  // Keys are lowercased and come out sorted. The span whose flag is false adds only its literal
  // key, so neither "real" nor "time" becomes a fragment key.
  const auto sets = detail::query_literal_fragment_sets({{"SRC/Main.py", 0, 11, true}, {"real-time", 12, 21, false}});
  EXPECT_THAT(sets.fragment_keys, ElementsAre("main.py", "src"));
  EXPECT_THAT(sets.phrase_keys, ElementsAre("src main.py"));
  EXPECT_THAT(sets.literal_keys, ElementsAre("real-time", "src/main.py"));
}

TEST(LiteralFragments, FragmentTest) {
  const auto sets = detail::query_literal_fragment_sets({{"SRC/Main.py", 0, 11, true}});
  // A keyword matches when its parts are fragment keys, as in "src-src", or when the joined phrase
  // occurs in it, even across longer words as in "mysrc main.pyc".
  for (const char* yes : {"src", "MAIN.PY", "src-src", "src main.py", "open src main.py now", "mysrc main.pyc"}) {
    EXPECT_TRUE(detail::keyword_matches_query_literal_fragment(yes, sets)) << yes;
  }
  // The full literal is exempt, and "Main_Py" splits into "main" and "py", neither of which equals
  // the key "main.py".
  for (const char* no : {"main", "src/main.py", "Main_Py", ""}) {
    EXPECT_FALSE(detail::keyword_matches_query_literal_fragment(no, sets)) << no;
  }
}

TEST(LiteralFragments, CandidateFilterLogsDrops) {
  auto word = [](const std::string& t) { return QueryKeywordCandidate{t, {t}, {"NOUN"}, 0, false, "term", {"pos"}}; };
  const std::vector<QueryKeywordCandidate> cs = {word("src/main.py"), word("src"), word("redis"), word("main.py")};
  DropLog dropped;
  const auto kept = detail::filter_query_literal_fragments(cs, {{"src/main.py", 0, 11, true}}, &dropped);
  EXPECT_EQ(kept, (std::vector{cs[0], cs[2]}));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].first.text, "src");
  EXPECT_EQ(dropped[1].first.text, "main.py");
  EXPECT_EQ(dropped[1].second, "literal_fragment");
  // With the flag false the span lends no fragments, so even "src" stays.
  EXPECT_EQ(detail::filter_query_literal_fragments(cs, {{"src/main.py", 0, 11, false}}, &dropped), cs);
}

TEST(LiteralFragments, KeywordListFilter) {
  EXPECT_THAT(filter_query_literal_fragment_keywords("fix parse_config in utils",
                                                     {"parse", "config", "parse_config", "parse config loader", "", "Parse"}),
              ElementsAre("parse_config"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain words", {"parse_config", "parse"}), ElementsAre("parse_config"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain", {"how parse_config loads", "redis"}),
              ElementsAre("parse_config", "redis"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain", {"real-time", "real", "time"}),
              ElementsAre("real-time", "real", "time"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain", {"Real-Time", "real", "time"}), ElementsAre("Real-Time"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain", {"real-time-2", "2", "time"}), ElementsAre("real-time-2"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain", {" a ", "a", "A"}), ElementsAre("a", "a", "A"));
  // Both phrases shrink to "a_b", which is listed once, whereas the plain repeats in the case
  // above stay.
  EXPECT_THAT(filter_query_literal_fragment_keywords("plain", {"how a_b works", "how a_b works", "x"}),
              ElementsAre("a_b", "x"));
  EXPECT_THAT(filter_query_literal_fragment_keywords("q", {" ", ""}), IsEmpty());
}

}  // namespace
}  // namespace kavri::nlp
