/*
 * Checks how scored keywords are narrowed to the final feedback terms. Spellings of one file are
 * first collapsed through their referent keys. Selection then divides the budget between primary
 * seeds and a quota of extra seeds, and a diversity step may swap a low-ranked term for one from a
 * seed not yet covered. Results are mostly compared as lists of terms, so their order is part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "kavri/search/local_search/feedback/feedback.h"

namespace kavri::local_search::feedback {
namespace {

// The defaults give every keyword seed 1 and an entity kind, so a test spells out only the rank,
// kind or hint it depends on.
FeedbackKeyword kw(const std::string& term, double score, std::vector<int> ranks = {1},
                   std::string_view kind = PROPER_ENTITY, std::vector<std::string> hints = {}) {
  FeedbackKeyword k;
  k.term = term;
  k.kind = std::string(kind);
  k.score = score;
  k.source_ranks = std::move(ranks);
  k.relation_hints = std::move(hints);
  return k;
}

std::vector<std::string> terms(const std::vector<FeedbackKeyword>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.term);
  return out;
}

TEST(PathVariants, ReferentKeys) {
  using Key = std::optional<std::vector<std::string>>;
  // A key is the lower-cased path segments with the extension removed.
  EXPECT_EQ(detail::referent_key("docs/MODE_DESIGN.md"), (Key{{"docs", "mode_design"}}));
  EXPECT_EQ(detail::referent_key("/MODE_DESIGN.md"), (Key{{"mode_design"}}));
  // Dot segments are dropped, not resolved: \"..\" does not cancel the \"a\" before it, so the key
  // is a, b and not just b.
  EXPECT_EQ(detail::referent_key("./a/../b.PY"), (Key{{"a", "b"}}));
  // Without an extension the text is not taken for a file, so it has no key and cannot be merged
  // with one.
  EXPECT_EQ(detail::referent_key("MODE_DESIGN"), std::nullopt);
  EXPECT_EQ(detail::referent_key("/./"), std::nullopt);
  EXPECT_TRUE(detail::is_path_suffix({"x", "c"}, {"a", "x", "c"}));
  // Suffixes compare whole segments, so \"c\" does not match the end of \"xc\".
  EXPECT_FALSE(detail::is_path_suffix({"c"}, {"a", "xc"}));
}

TEST(PathVariants, OneSpellingPerFileInTheSlotOfItsFirstMember) {
  // Both short spellings have the key mode_design, a suffix of docs, mode_design. The longest
  // spelling represents the group but sits in slot 0, where the first member stood, ahead of Plain
  // Term.
  const std::vector<FeedbackKeyword> in{kw("MODE_DESIGN.md", 0.9), kw("Plain Term", 0.85),
                                        kw("docs/MODE_DESIGN.md", 0.8), kw("/MODE_DESIGN.md", 0.7)};
  const auto out = detail::collapse_path_variant_candidates(in);
  EXPECT_EQ(terms(out), (std::vector<std::string>{"docs/MODE_DESIGN.md", "Plain Term"}));
  // The survivor keeps its own 0.8; the 0.9 of the shorter spelling is not carried over.
  EXPECT_EQ(out[0].score, 0.8);

  // Equal referents: the higher score survives; equal scores, the earlier one.
  EXPECT_EQ(terms(detail::collapse_path_variant_candidates({kw("a/feedback.py", 0.5), kw("A/Feedback.ts", 0.6)})),
            (std::vector<std::string>{"A/Feedback.ts"}));
  // Equally long heads stay apart; a shorter suffix joins the first head.
  EXPECT_EQ(terms(detail::collapse_path_variant_candidates(
                {kw("a/x/c.py", 0.5), kw("b/x/c.py", 0.4), kw("x/c.py", 0.9), kw("MODE_DESIGN", 0.3)})),
            (std::vector<std::string>{"a/x/c.py", "b/x/c.py", "MODE_DESIGN"}));
  EXPECT_TRUE(detail::collapse_path_variant_candidates({}).empty());
}

TEST(FeedbackSelection, ExtraSeedQuota) {
  // The rows follow a third of max_terms rounded down, at least 1 once there are two terms, and at
  // most extra. For example 5 gives 1, 6 gives 2, and 10 gives 3, cut to 2 by an allowance of 2.
  struct Case {
    int max_terms, extra, expected;
  } cases[] = {{1, 5, 0}, {2, 5, 1}, {5, 5, 1}, {6, 5, 2}, {9, 5, 3}, {10, 2, 2}, {10, 0, 0}, {0, 3, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(detail::extra_seed_entity_quota(c.max_terms, c.extra), c.expected) << c.max_terms << "/" << c.extra;
  }
}

TEST(FeedbackSelection, DiverseSwapBringsANewSeed) {
  // A, B and C all rest on seed 1. The floor is 0.95 * 0.78 = 0.741, so D at 0.75 may replace C,
  // the lowest, while E at 0.74 just misses.
  const std::vector<FeedbackKeyword> candidates{kw("A", 0.90, {1}), kw("B", 0.80, {1}), kw("C", 0.78, {1}),
                                                kw("D", 0.75, {3}), kw("E", 0.74, {4})};
  EXPECT_EQ(terms(detail::select_diverse_feedback_terms(candidates, 3)), (std::vector<std::string>{"A", "B", "D"}));
  auto protected_c = candidates;
  // With C protected by its role pair, the swap takes the next term up, B.
  protected_c[2].relation_hints = {"query_anchor_role_pair"};
  EXPECT_EQ(terms(detail::select_diverse_feedback_terms(protected_c, 3)), (std::vector<std::string>{"A", "C", "D"}));
  // Below the floor (0.95 of the tail) nothing swaps; a kind outside the set is skipped.
  auto low = candidates;
  low[3].score = 0.70;
  EXPECT_EQ(terms(detail::select_diverse_feedback_terms(low, 3)), (std::vector<std::string>{"A", "B", "C"}));
  auto foreign = candidates;
  foreign[3].kind = std::string(NOUN_PHRASE);
  // E needs this raise to clear the 0.741 floor; at 0.74 it would stay out even with D skipped.
  foreign[4].score = 0.745;
  EXPECT_EQ(terms(detail::select_diverse_feedback_terms(foreign, 3)), (std::vector<std::string>{"A", "B", "E"}));
  // Fewer candidates than the budget come back as given, unsorted.
  EXPECT_EQ(terms(detail::select_diverse_feedback_terms({kw("b", 0.1), kw("a", 0.9)}, 3)),
            (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(detail::select_diverse_feedback_terms(candidates, 0).empty());
  EXPECT_TRUE(detail::select_feedback_terms(candidates, -1, std::nullopt).empty());
}

TEST(FeedbackSelection, SwapProtection) {
  // A role pair protects at any rank tried here, even 9. Proximity protects only near the top:
  // rank 2 is enough, while rank 3 or no rank at all is not.
  EXPECT_TRUE(detail::feedback_diversity_swap_protected(kw("x", 1, {9}, PROPER_ENTITY, {"query_anchor_role_pair"})));
  EXPECT_TRUE(detail::feedback_diversity_swap_protected(kw("x", 1, {2}, PROPER_ENTITY, {"query_anchor_proximity"})));
  EXPECT_FALSE(detail::feedback_diversity_swap_protected(kw("x", 1, {3}, PROPER_ENTITY, {"query_anchor_proximity"})));
  EXPECT_FALSE(detail::feedback_diversity_swap_protected(kw("x", 1, {}, PROPER_ENTITY, {"query_anchor_proximity"})));
  EXPECT_FALSE(detail::feedback_diversity_swap_protected(kw("x", 1, {1})));
  // A term holding a seed no other term holds, or no positive seed, is never replaced.
  const std::vector<FeedbackKeyword> selected{kw("a", 1, {1}), kw("b", 1, {2}), kw("c", 1, {0})};
  EXPECT_EQ(detail::feedback_diversity_replacement_index(selected, detail::feedback_source_rank_counts(selected)),
            std::nullopt);
}

TEST(FeedbackSelection, QuotaPicksAndBackfill) {
  // Cut at 5: primary P1..P4 (ranks <= 5), extra X1..X3.
  const std::vector<FeedbackKeyword> candidates{kw("P1", 0.9, {1}), kw("X1", 0.85, {7}), kw("P2", 0.8, {2}),
                                                kw("P3", 0.7, {3}), kw("X2", 0.6, {8}), kw("P4", 0.5, {4}),
                                                kw("X3", 0.4, {9})};
  EXPECT_EQ(terms(detail::select_feedback_terms(candidates, 4, 5)), (std::vector<std::string>{"P1", "P2", "P3", "X1"}));
  EXPECT_EQ(terms(detail::select_feedback_terms(candidates, 6, 5)),
            (std::vector<std::string>{"P1", "P2", "P3", "P4", "X1", "X2"}));
  // A refused quota pick (same key as a primary pick) leaves its slot to the backfill.
  const std::vector<FeedbackKeyword> dup{kw("P1", 0.9, {1}), kw("P2", 0.8, {2}), kw("P3", 0.7, {3}),
                                         kw("p1", 0.6, {8}), kw("X2", 0.5, {9})};
  EXPECT_EQ(terms(detail::select_feedback_terms(dup, 3, 5)), (std::vector<std::string>{"P1", "P2", "P3"}));
  // No primary candidates: quota picks first, then the rest of the extras.
  const std::vector<FeedbackKeyword> extras{kw("X1", 0.9, {7}), kw("X2", 0.8, {8}), kw("X3", 0.7, {9})};
  EXPECT_EQ(terms(detail::select_feedback_terms(extras, 2, 5)), (std::vector<std::string>{"X1", "X2"}));
}

}  // namespace
}  // namespace kavri::local_search::feedback
