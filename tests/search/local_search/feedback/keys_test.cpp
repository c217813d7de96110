/*
 * Compares the two keys made from a term. The plain key only folds case, collapses whitespace and
 * strips edge characters, while the canonical key also merges spelling variants, to a degree that
 * depends on the kind. The second test covers the two checks, for dotted acronyms and for work
 * titles, on which the expected canonical forms turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

using detail::candidate_canonical_key;
using detail::key;

TEST(TermKeys, WorkedValues) {
  struct Case {
    std::string term;
    std::string_view kind;
    std::string canonical;
    std::string term_key;
  } cases[] = {
      {"U.S.A.", PROPER_ENTITY, "usa", "u.s.a"},
      {"U.S.", PROPER_ENTITY, "u s", "u.s"},
      {"U.S.", PRECISE_ANCHOR, "u.s", "u.s"},
      {"The U.S.A.", PROPER_ENTITY, "u s a", "the u.s.a"},
      {"The Beatles", PROPER_ENTITY, "beatles", "the beatles"},
      {"The A Team", PROPER_ENTITY, "a team", "the a team"},
      {"Einstein's", SINGLE_ENTITY, "einstein", "einstein's"},
      {"Einstein\u2019s", SINGLE_ENTITY, "einstein s", "einstein\u2019s"},
      {"\"The Lord of the Rings\"", PRECISE_ANCHOR, "lord of the rings", "the lord of the rings"},
      {"MAX_TOP_K", PRECISE_ANCHOR, "max_top_k", "max_top_k"},
      {"src/main.py", PRECISE_ANCHOR, "src/main.py", "src/main.py"},
      {"config.yaml", PRECISE_ANCHOR, "config.yaml", "config.yaml"},
      {"config.yaml", SINGLE_ENTITY, "config yaml", "config.yaml"},
      {"Dr. Strangelove", PRECISE_ANCHOR, "dr strangelove", "dr. strangelove"},
      {"Star Wars: Episode IV", PRECISE_ANCHOR, "star wars: episode iv", "star wars: episode iv"},
      {"2.0 Release", PRECISE_ANCHOR, "2 0 release", "2.0 release"},
      {"rock-and-roll", NOUN_PHRASE, "rock and roll", "rock-and-roll"},
      {"  New   York \t City  ", PROPER_ENTITY, "new york city", "new york city"},
      {"The", PROPER_ENTITY, "the", "the"},
      {"STRASSE Stra\u00dfe", PROPER_ENTITY, "strasse strasse", "strasse strasse"},
      {" .(`[]`). ", PROPER_ENTITY, "", ""},
      {"", PRECISE_ANCHOR, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_canonical_key(c.term, c.kind), c.canonical) << c.term << " / " << c.kind;
    EXPECT_EQ(key(c.term), c.term_key) << c.term;
  }
  // Whitespace uncovered by stripping the edge characters stays.
  EXPECT_EQ(key("(foo )"), "foo ");
}

TEST(TermKeys, DottedAcronymsAndWorkTitles) {
  // Two letters need the final dot and three do not: "e.g." and "U.S.A" pass while "U.S" fails.
  // Outer spaces are ignored.
  for (const char* yes : {"U.S.A", "U.S.A.", "e.g.", " U.S.A. "}) EXPECT_TRUE(detail::is_dotted_acronym(yes)) << yes;
  for (const char* no : {"U.S", "e.g", "USA", "A.B", ""}) EXPECT_FALSE(detail::is_dotted_acronym(no)) << no;
  // The accepted titles have at least two words, each starting with a capital or a digit once
  // quotes are set aside. "Mr. Smith goes" fails on its last word.
  for (const char* yes : {"Dr. Strangelove", "2.0 3.1", "\"Quoted\" Title"}) {
    EXPECT_TRUE(detail::looks_like_work_title(yes)) << yes;
  }
  for (const char* no : {"config.yaml", "Mr. Smith goes", "", "   "}) {
    EXPECT_FALSE(detail::looks_like_work_title(no)) << no;
  }
}

}  // namespace
}  // namespace kavri::local_search::feedback
