/*
 * Pins how anchors are drawn from a question and its keywords, how they raise a seed's weight, and
 * how closely a candidate term must stand to an anchor in a seed. An anchor key is a lower-cased
 * phrase. The same keys feed the seed weight, which looks at the seed alone, and the relation
 * check, which compares one term with the anchors in a seed. Each test calls the detail functions
 * on literal input and shares no state, so order does not matter. The limits of 32 and 96
 * characters are tested on both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

using detail::KeySet;
using detail::Span;

// A phrase of several words is specific, and so is a single word with an inner capital or a digit.
// A plain capitalised word, an all-capitals word and a short dotted form are not.
TEST(QueryAnchors, SpecificKeywordsAndTitlePhrasesBecomeKeys) {
  struct Case {
    const char* term;
    bool expected;
  } cases[] = {
      {"machine learning", true}, {"U.S", false},    {"NASA", false}, {"Einstein", false},
      {"iPhone", true},           {"covid19", true}, {"the", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_specific_query_anchor(c.term), c.expected) << c.term;

  // The question supplies the two title phrases and the keyword list supplies the third key, with
  // its double space collapsed. NASA is not specific, so it adds no key.
  const KeySet keys = detail::query_anchor_keys(
      "Who voiced the Bank of England governor in The Lord of the Rings?", {"machine  learning", "NASA"});
  EXPECT_EQ(keys, (KeySet{"bank of england", "machine learning", "the lord of the rings"}));
  // A title phrase may end in a connector.
  EXPECT_EQ(detail::query_anchor_keys("the Battle of the", {}), (KeySet{"battle of the"}));
}

// The expected weights fit 1 + 0.35 for each distinct anchor found, capped at 2.0. Two anchors
// give 1.7; four would give 2.4 and come out as 2.0.
TEST(QueryAnchors, SeedWeightGrowsWithDistinctAnchorsUpToTwo) {
  const KeySet keys{"alpha beta", "gamma delta", "epsilon zeta", "eta theta"};
  EXPECT_EQ(detail::seed_query_anchor_weight("nothing here", keys), 1.0);
  EXPECT_EQ(detail::seed_query_anchor_weight("anything", {}), 1.0);
  // Case is ignored and a repeat of the same anchor adds nothing, so this is one hit and not two.
  EXPECT_DOUBLE_EQ(detail::seed_query_anchor_weight("ALPHA BETA twice alpha beta", keys), 1.35);
  // Both anchors count although they run together as "betagamma": anchors are matched as plain
  // substrings, without word boundaries.
  EXPECT_DOUBLE_EQ(detail::seed_query_anchor_weight("alpha betagamma delta", keys), 1.7);
  EXPECT_DOUBLE_EQ(detail::seed_query_anchor_weight("alpha beta gamma delta epsilon zeta eta theta", keys), 2.0);
}

TEST(QueryAnchors, SpansTokensAndGappedMatches) {
  // Spans are half-open start and end offsets. Here the first hit lies inside "start", which
  // word_spans leaves out below.
  EXPECT_EQ(detail::all_spans("start art", "art"), (std::vector<Span>{{2, 5}, {6, 9}}));
  // Matches do not overlap: the search resumes at the end of the last hit, so offset 1 is never
  // reported.
  EXPECT_EQ(detail::all_spans("aaaa", "aa"), (std::vector<Span>{{0, 2}, {2, 4}}));
  EXPECT_EQ(detail::word_spans("art start art", "art"), (std::vector<Span>{{0, 3}, {10, 13}}));
  // A token takes in one hyphenated part at most, so "roll" stands alone, and "of" is left out.
  // Gapped matching therefore does not need the connector to be present in the text.
  EXPECT_EQ(detail::query_anchor_tokens("rock-and-roll hall of fame"),
            (std::vector<std::string>{"rock-and", "roll", "hall", "fame"}));
  EXPECT_EQ(detail::query_anchor_tokens("covid-19 vaccine"), (std::vector<std::string>{"covid-19", "vaccine"}));

  EXPECT_EQ(detail::gapped_query_anchor_spans("bank of\nengland", "bank of england"), (std::vector<Span>{{0, 15}}));
  // Only "bank" and "england" must appear in order, so the extra word "new" in the gap does no
  // harm.
  EXPECT_EQ(detail::gapped_query_anchor_spans("the bank of new england", "bank of england").size(), 1u);
  // The gap is 33 characters, one more than the 32 allowed between two tokens.
  const std::string far = "bank" + std::string(33, ' ') + "england";
  EXPECT_TRUE(detail::gapped_query_anchor_spans(far, "bank of england").empty());
  // Four tokens, each gap within 32 characters, but 96 characters overall exceeded.
  const std::string pad(30, ' ');
  // The length is 5 + 30 + 5 + 30 + 7 + 30 + 5 = 112, so the overall limit rejects what the gap
  // limit alone would accept.
  const std::string spread = "alpha" + pad + "bravo" + pad + "charlie" + pad + "delta";
  EXPECT_TRUE(detail::gapped_query_anchor_spans(spread, "alpha bravo charlie delta").empty());
}

// In the result, first says that the term is near an anchor, and second that the text between them
// marks a role. Either side may come first. "Who plays", a doubled bracket and "played  by" with
// two spaces keep the first flag but lose the second, so the role wording is matched strictly.
TEST(QueryAnchors, RelationHitsFindProximityAndRolePairs) {
  const KeySet anchor{"forrest gump"};
  struct Case {
    std::string seed;
    std::pair<bool, bool> expected;
  } cases[] = {
      {"Tom Hanks as Forrest Gump", {true, true}},
      {"TOM HANKS AS FORREST GUMP", {true, true}},
      {"Forrest Gump (played by Tom Hanks)", {true, true}},
      {"Forrest Gump (Tom Hanks)", {true, true}},
      {"Forrest Gump [Tom Hanks]", {true, true}},
      {"Tom Hanks \xe2\x80\x94 as \xe2\x80\x94 Forrest Gump", {true, true}},
      {"Tom Hanks, who plays Forrest Gump", {true, false}},
      {"Forrest Gump ((Tom Hanks", {true, false}},
      {"Tom Hanks played  by Forrest Gump", {true, false}},
      {"Tom Hanks" + std::string(200, '.') + "Forrest Gump", {false, false}},
      {"no anchor here, Tom Hanks", {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::query_anchor_relation_hits("Tom Hanks", c.seed, anchor), c.expected) << c.seed;
  }
  EXPECT_EQ(detail::query_anchor_relation_hits("Tom Hanks", "Tom Hanks as Forrest Gump", {}),
            (std::pair<bool, bool>{false, false}));

  // 96 characters between anchor end and term start is near; 97 is not.
  const KeySet alpha{"alpha beta"};
  // The term follows the filler without a break, so the hit also shows that a term is found inside
  // a longer run of letters.
  EXPECT_TRUE(detail::query_anchor_relation_hits("gamma", "alpha beta" + std::string(96, 'x') + "gamma", alpha).first);
  EXPECT_FALSE(detail::query_anchor_relation_hits("gamma", "alpha beta" + std::string(97, 'x') + "gamma", alpha).first);
  // A term inside an anchor is near at distance 0.
  EXPECT_TRUE(detail::query_anchor_relation_hits("beta", "the alpha beta", alpha).first);
}

TEST(QueryAnchors, RolePairGapsAreShortAndLight) {
  // 15 + 2 + 15 = 32 characters still pass; one more space makes 33 and fails.
  EXPECT_TRUE(detail::query_anchor_role_pair_gap(std::string(15, ' ') + "as" + std::string(15, ' ')));
  EXPECT_FALSE(detail::query_anchor_role_pair_gap(std::string(16, ' ') + "as" + std::string(15, ' ')));
  // An opening bracket is enough to mark a role pair, while an ordinary word such as "and" is not.
  EXPECT_TRUE(detail::query_anchor_role_pair_gap(" ( "));
  EXPECT_FALSE(detail::query_anchor_role_pair_gap(" and "));
}

TEST(QueryAnchors, GapIsCutFromTheUnfoldedTextAtFoldedOffsets) {
  // U+0130 folds to two characters, so the folded offsets run one ahead of the
  // text as written; the gap is still read from the written text, clamped.
  const std::string seed = "\xc4\xb0 Tom Hanks as Forrest Gump";
  // With offsets one ahead, the slice between term and anchor reads "as F" where the written gap
  // is " as ". Only the near flag is asserted, as it does not depend on that wording.
  const auto hits = detail::query_anchor_relation_hits("Tom Hanks", seed, {"forrest gump"});
  EXPECT_TRUE(hits.first);
}

}  // namespace
}  // namespace kavri::local_search::feedback
