/*
 * Checks lexical keyword selection against vectors built so that each relevance is known
 * beforehand. A text vector and a matrix with one row per candidate go in, and keywords with
 * rounded scores come out, so the expected lists can be compared exactly. The cases separate the
 * two orders involved: which candidates are picked, where repeated words are discounted, and how
 * the picks are reported, which is by relevance. Shape errors and row normalization are covered at
 * the end.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/rt/errors.h"

namespace kavri::keybert_keywords {
namespace {

// Unit rows whose cosine with the text vector (1, 0) gives exactly the relevance
// asked for: relevance = (cosine + 1) / 2.
Matrix rows_with_relevance(const std::vector<double>& relevances) {
  Matrix m{relevances.size(), 2, {}};
  for (double w : relevances) {
    const double cosine = 2 * w - 1;
    m.values.push_back(static_cast<float>(cosine));
    // The sine completes the row to length one: relevance 0.9 gives cosine 0.8 and sine 0.6.
    m.values.push_back(static_cast<float>(std::sqrt(1 - cosine * cosine)));
  }
  return m;
}

const std::vector<float> TEXT = {1.0f, 0.0f};

TEST(LexicalSelectionTest, RepeatedCoverageIsDiscountedButResultsStayInRelevanceOrder) {
  // The second candidate has the same words as the first in another case, order and spacing, so it
  // covers nothing new.
  const std::vector<std::string> candidates = {"vector index", "Index  Vector", "cosine"};
  const Matrix words = rows_with_relevance({0.9, 0.85, 0.7});
  struct Case {
    int top_n;
    double diversity;
    ScoredKeywords want;
  };
  // At diversity 0.3 the 0.85 repeat loses the second place to 0.7, while at 0 it keeps it. With
  // three places the repeat is picked last but still listed second.
  const std::vector<Case> cases = {
      {2, 0.3, {{"vector index", 0.9}, {"cosine", 0.7}}},
      {2, 0.0, {{"vector index", 0.9}, {"Index  Vector", 0.85}}},
      {3, 0.3, {{"vector index", 0.9}, {"Index  Vector", 0.85}, {"cosine", 0.7}}},
      {9, 0.3, {{"vector index", 0.9}, {"Index  Vector", 0.85}, {"cosine", 0.7}}},
      {0, 0.3, {}},
      {-1, 0.3, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_lexical_keywords(TEXT, words, candidates, c.top_n, c.diversity), c.want)
        << c.top_n << " " << c.diversity;
  }
  EXPECT_TRUE(select_lexical_keywords(TEXT, {}, {}, 5).empty());
}

TEST(LexicalSelectionTest, FullDiversityRewardsOnlyUncoveredAtoms) {
  // After the first pick, a candidate without atoms gains nothing and one whose atoms
  // are all new gains its whole relevance.
  const auto got = select_lexical_keywords(TEXT, rows_with_relevance({0.9, 0.85, 0.3}),
                                           {"alpha beta", "   ", "gamma"}, 2, 1.0);
  EXPECT_EQ(got, (ScoredKeywords{{"alpha beta", 0.9}, {"gamma", 0.3}}));
}

TEST(LexicalSelectionTest, ZeroVectorsScoreOneHalfAndRoundedTiesKeepCandidateOrder) {
  // A zero text vector has cosine 0 with each row, so b's 0.9 no longer counts and a and b win by
  // position.
  const Matrix words = rows_with_relevance({0.2, 0.9, 0.6});
  EXPECT_EQ(select_lexical_keywords({0.0f, 0.0f}, words, {"a", "b", "c"}, 2),
            (ScoredKeywords{{"a", 0.5}, {"b", 0.5}}));

  Matrix with_zero_row = rows_with_relevance({0.9, 0.2});
  // Values are stored row by row, so indexes 2 and 3 are the second row.
  with_zero_row.values[2] = with_zero_row.values[3] = 0.0f;
  EXPECT_EQ(select_lexical_keywords(TEXT, with_zero_row, {"a", "b"}, 2), (ScoredKeywords{{"a", 0.9}, {"b", 0.5}}));

  // 0.70001 < 0.70004, yet both report 0.7 and so keep their candidate order.
  EXPECT_EQ(select_lexical_keywords(TEXT, rows_with_relevance({0.70001, 0.70004}), {"first", "second"}, 2, 0.0),
            (ScoredKeywords{{"first", 0.7}, {"second", 0.7}}));
}

TEST(LexicalSelectionTest, MismatchedShapesRaise) {
  // One row for two candidates, then a text vector of three values against rows of two.
  EXPECT_THROW(select_lexical_keywords(TEXT, rows_with_relevance({0.9}), {"a", "b"}, 2), rt::ValueError);
  EXPECT_THROW(select_lexical_keywords({1.0f, 0.0f, 0.0f}, rows_with_relevance({0.9, 0.8}), {"a", "b"}, 2),
               rt::ValueError);
}

TEST(LexicalSelectionTest, RowsOfNoLengthOrNoNumberBecomeZeros) {
  // The first row has length 5. A length of 1e-12 counts as zero, and one NaN clears its whole
  // row, including the valid 1.0.
  const Matrix got = detail::normalize_rows({3, 2, {3.0f, 4.0f, 1e-12f, 0.0f, NAN, 1.0f}});
  EXPECT_EQ(got.values, (std::vector<float>{0.6f, 0.8f, 0.0f, 0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace kavri::keybert_keywords
