/*
 * Runs tables of terms through the two text filters for feedback: is_precise_anchor, which looks
 * for the marks of an identifier or name, and is_too_weak, which rejects terms of little use for a
 * further search. The second verdict depends on the kind as well as the text. Some checks behind
 * it are then called directly, since the combined answer does not say which of them rejected a
 * term.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

TEST(PreciseAnchor, SeparatorsDigitsAndCapitalsMakeAnAnchor) {
  // A separator, a digit or several capitals make an anchor, but one leading capital does not.
  // Length matters as well: abc1 passes and x1 does not. Digits alone or surrounding brackets are
  // not enough.
  struct Case {
    const char* term;
    bool expected;
  } cases[] = {
      {"API", true},      {"fooBar", true},  {"iPhone", true},    {"New York", true}, {"foo_bar", true},
      {"x-y", true},      {"--verbose", true}, {"e.g.", true},    {"abc1", true},     {"foo:", true},
      {"Paris", false},   {"paris", false},  {"foo", false},      {"x1", false},      {"ab", false},
      {"123", false},     {"(foo)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_precise_anchor(c.term), c.expected) << c.term;
}

TEST(TooWeak, RejectsTermsThatCannotReachAnotherDocument) {
  const std::string precise(PRECISE_ANCHOR);
  const std::string proper(PROPER_ENTITY);
  const std::string weak(WEAK_NLP);
  // Many rows come in pairs on either side of a limit. Twelve hex letters are rejected and eleven
  // pass; a WEAK_NLP term of four lower-case letters is rejected and one of five passes; U.S is
  // rejected and U.S.A passes. Other pairs change only the kind: self.Config is weak as a precise
  // anchor but not as a proper entity.
  struct Case {
    std::string term;
    std::string kind;
    bool expected;
  } cases[] = {
      {"", precise, true},
      {"1234", proper, true},
      {"3.14", precise, true},
      {"--", precise, true},
      {"deadbeefcafe", precise, true},
      {"deadbeefcaf", precise, false},
      {"build/3f2a9c0d1e4b5a6c.js", precise, true},
      {"p_0123456789ab", precise, true},
      {"https://example.com/x", precise, true},
      {"//cdn.example", precise, true},
      {"C://", precise, true},
      {"docs.python.org/3/library", precise, true},
      {"socket.io", proper, true},
      {"alice@example.com", proper, false},
      {"readme.md", precise, true},
      {"README", precise, true},
      {"Changelog.MD", precise, true},
      {"self.Config", precise, true},
      {"self.Config", proper, false},
      {"os.path", precise, false},
      {"os.Path", precise, false},
      {"the quick brown fox", precise, true},
      {"The Lord of the Rings", precise, false},
      {"a b c d e f g", precise, true},
      {"one, two, three, four, five", precise, true},
      {"in Paris", proper, true},
      {"in Paris", precise, true},
      {"the Beatles", proper, true},
      {"born Paris", proper, true},
      {"van Gogh", proper, false},
      {"km/100", proper, true},
      {"Vol/3.5", precise, true},
      {"UK", proper, false},
      {"A1", proper, false},
      {"Uk", proper, true},
      {"X", proper, true},
      {"\xe5\x8c\x97\xe4\xba\xac\xe5\xb8\x82", proper, true},
      {"\xe5\x8c\x97\xe4\xba\xac\xe5\xb8\x82", precise, false},
      {"e.g", precise, true},
      {"U.S", precise, true},
      {"U.S.A", precise, false},
      {"json", precise, true},
      {"cli", weak, true},
      {"abcd", weak, true},
      {"abcde", weak, false},
      {"AB", weak, true},
      {"AB", proper, false},
      {"Abc", weak, false},
      {"MAX_TOP_K", precise, false},
      {"src/main.py", precise, false},
  };
  // The message needs the kind too, because several terms appear under more than one kind with
  // opposite results.
  for (const auto& c : cases) EXPECT_EQ(detail::is_too_weak(c.term, c.kind), c.expected) << c.term << " / " << c.kind;
}

TEST(TooWeak, SubTestsOnTheirOwn) {
  // Sentence-like anchors: no space, or an identifier marker, is never a sentence.
  EXPECT_FALSE(detail::is_sentence_like_precise_anchor("averyveryverylongidentifierwithoutspaces"));
  // Ten words would otherwise read as a sentence; the colon is what marks this as an anchor. In
  // the next line the underscore in g_h does the same for seven tokens.
  EXPECT_FALSE(detail::is_sentence_like_precise_anchor("run the tests: now and then and again later"));
  EXPECT_FALSE(detail::is_sentence_like_precise_anchor("a b c d e f g_h"));
  EXPECT_TRUE(detail::is_sentence_like_precise_anchor("It''s Here"));
  EXPECT_TRUE(detail::is_sentence_like_precise_anchor(" foo"));  // the leading empty token counts
  // Entity fragments need two tokens unless the slash-numeric shape matches.
  EXPECT_FALSE(detail::is_entity_fragment("(word)", PROPER_ENTITY));
  EXPECT_TRUE(detail::is_entity_fragment("km/100", PROPER_ENTITY));
  // Opaque ids are judged on the text as given.
  EXPECT_TRUE(detail::has_opaque_id_segment("C:\\build\\0123456789abcdef.bin"));
  // The leading space stays part of the segment, which then no longer consists of hex digits
  // alone.
  EXPECT_FALSE(detail::has_opaque_id_segment(" 0123456789abcdef"));
  EXPECT_FALSE(detail::is_web_locator("mailto:someone"));
}

}  // namespace
}  // namespace kavri::local_search::feedback
