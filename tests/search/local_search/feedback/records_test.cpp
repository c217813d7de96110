/*
 * Folds hand-made seeds into a TermStats through add() and checks what accumulates: the weighted
 * sum, ranks, files, flags and snippets. The stats start with only their text and kind filled in,
 * so what a test reads back comes from its own add() calls. The remaining tests pin the helpers
 * behind that: the excerpt cut around a term, the lane weights and the kind sets.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

using detail::TermStats;

TermStats stats_for(const std::string& term) {
  TermStats s;
  s.term = term;
  s.kind = PRECISE_ANCHOR;
  s.canonical_key = term;
  return s;
}

TEST(TermStatsAdd, ReciprocalRankContributionClampsRankButRecordsIt) {
  // The expected sum is seed_weight / (20 + rank) * lane_weight * raw, with rank raised to at
  // least 1. Ranks 0 and -3 therefore score 1/21 like rank 1, while source_ranks keeps the number
  // as given.
  struct Case {
    int rank;
    double lane_weight;
    double raw;
    double seed_weight;
    double expected;
  } cases[] = {
      {1, 1.0, 1.0, 1.0, 1.0 / 21},
      {2, 1.0, 1.0, 1.0, 1.0 / 22},
      {0, 1.0, 1.0, 1.0, 1.0 / 21},
      {-3, 1.0, 1.0, 1.0, 1.0 / 21},
      {1, 0.85, 0.82, 1.35, 1.35 * (1.0 / 21) * 0.85 * 0.82},
  };
  for (const auto& c : cases) {
    TermStats s = stats_for("alpha_beta");
    s.add({c.rank, "a.py", "alpha_beta here"}, c.raw, c.lane_weight, false, c.seed_weight);
    EXPECT_DOUBLE_EQ(s.weighted_sum, c.expected) << c.rank;
    EXPECT_EQ(s.source_ranks, std::set<int>{c.rank});
  }
}

TEST(TermStatsAdd, FlagsOnlyTurnOnAndFilesCountOnce) {
  TermStats s = stats_for("alpha_beta");
  s.add({1, "a.py", "alpha_beta"}, 1.0, 1.0, true, 1.0);
  EXPECT_TRUE(s.path_header_hit);
  EXPECT_FALSE(s.query_anchor_seed_hit);  // a weight of exactly 1.0 is no anchor seed
  // This seed passes false for the path flag and a weight just above 1.0: the earlier path hit
  // must survive, and the tiny excess is enough to mark an anchor seed.
  s.add({2, "a.py", "alpha_beta"}, 1.0, 1.0, false, 1.0000001, true, false);
  EXPECT_TRUE(s.path_header_hit);
  EXPECT_TRUE(s.query_anchor_seed_hit);
  EXPECT_TRUE(s.query_anchor_proximity_hit);
  EXPECT_FALSE(s.query_anchor_role_pair_hit);
  s.add({3, "a.py", "alpha_beta"}, 1.0, 1.0, false, 1.0, false, false);
  EXPECT_TRUE(s.query_anchor_proximity_hit);
  EXPECT_EQ(s.source_files.size(), 1u);
  EXPECT_EQ(s.source_ranks, (std::set<int>{1, 2, 3}));
}

TEST(TermStatsAdd, SnippetsAreDistinctNonEmptyAndAtMostThree) {
  TermStats s = stats_for("Needle");
  s.add({1, "a", "one needle"}, 1.0, 1.0, false);
  s.add({2, "b", "one needle"}, 1.0, 1.0, false);  // same excerpt
  s.add({3, "c", "   "}, 1.0, 1.0, false);         // empty excerpt
  s.add({4, "d", "two needle"}, 1.0, 1.0, false);
  s.add({5, "e", "three needle"}, 1.0, 1.0, false);
  // A fourth distinct excerpt arrives when three are held, so it is dropped; the earliest ones
  // stay.
  s.add({6, "f", "four needle"}, 1.0, 1.0, false);
  EXPECT_EQ(s.source_snippets, (std::vector<std::string>{"one needle", "two needle", "three needle"}));
}

TEST(SourceSnippet, WindowAroundTheFoldedTermTrimmedOfPunctuation) {
  const std::string before(100, 'x');
  const std::string after(100, 'y');
  const std::string snippet = detail::source_snippet(before + " (\"TERM\") " + after, "term");
  // 70 characters before the term, the term, 70 after; brackets and quotes at the
  // ends go, those inside stay.
  EXPECT_EQ(snippet, std::string(67, 'x') + " (\"TERM\") " + std::string(67, 'y'));
  // When the term is absent the text is taken from its start with whitespace runs collapsed, and
  // its outer brackets stay.
  EXPECT_EQ(detail::source_snippet("(a  b\n\tc)", "absent"), "(a b c)");
  EXPECT_EQ(detail::source_snippet(std::string(300, 'z'), "absent"), std::string(180, 'z'));
  EXPECT_EQ(detail::source_snippet("[\"Needle\"].", "needle"), "Needle");
  EXPECT_EQ(detail::source_snippet(" \n ", "x"), "");
}

TEST(LaneVocabulary, WeightsAndKindSets) {
  EXPECT_DOUBLE_EQ(detail::lane_weight(BRIDGE_ENTITY), 0.95);
  EXPECT_DOUBLE_EQ(detail::lane_weight("something_else"), 0.45);
  // Comparing addresses shows that both names return one shared set, not two equal ones.
  EXPECT_EQ(&DIVERSE_FEEDBACK_ENTITY_KINDS(), &FEEDBACK_ENTITY_KINDS());
  EXPECT_EQ(FEEDBACK_ENTITY_KINDS().count(SINGLE_ENTITY), 1u);
  EXPECT_EQ(EXTRA_SEED_ENTITY_KINDS().count(SINGLE_ENTITY), 0u);
  EXPECT_EQ(FEEDBACK_ENTITY_KINDS().count(NOUN_PHRASE), 0u);
}

}  // namespace
}  // namespace kavri::local_search::feedback
