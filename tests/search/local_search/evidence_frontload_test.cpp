#include <gtest/gtest.h>

#include <unordered_map>

#include "kavri/search/local_search/evidence_frontload.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::evidence_frontload {
namespace {

SearchResult row(const std::string& path, double score, const std::string& content) {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, 1, 5, score);
}

std::vector<std::string> paths(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

TEST(EvidenceFrontloadTest, SmallBudgetsAndSmallPoolsKeepTheOrder) {
  const std::vector<SearchResult> rows = {row("a", 0.9, "alpha"), row("b", 0.5, "beta"), row("c", 0.1, "gamma")};
  EXPECT_EQ(paths(frontload(rows, 0)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(paths(frontload(rows, -2)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(paths(frontload(rows, 3)), (std::vector<std::string>{"a", "b", "c"}));
  // Budget 1: the single seat goes to the highest soft-anchor relevance, the top row.
  EXPECT_EQ(paths(frontload(rows, 1)), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(EvidenceFrontloadTest, TheBridgePassageTakesTheSecondSeat) {
  // Row 0 leads; row 2 shares the rare bridge vocabulary with it from another file,
  // row 1 is slightly more query-relevant but unconnected.
  const std::vector<SearchResult> rows = {
      row("first.md", 0.9, "marie curie discovered polonium radium nobel"),
      row("noise.md", 0.5, "question words about physics prize winners"),
      row("second.md", 0.45, "polonium radium nobel laureate born in warsaw"),
      row("other.md", 0.2, "unrelated cooking recipe with flour"),
  };
  EXPECT_EQ(paths(frontload(rows, 2)), (std::vector<std::string>{"first.md", "second.md", "noise.md", "other.md"}));
}

TEST(EvidenceFrontloadTest, SoftAnchorRelevanceEdges) {
  EXPECT_TRUE(anchor_refined_relevance({}, {}, {}).empty());
  EXPECT_EQ(anchor_refined_relevance({0.7}, {"x"}, {"a"}), (std::vector<double>{0.0}));
  EXPECT_THROW(anchor_refined_relevance({0.1, 0.2}, {"x"}, {"a", "b"}), rt::ValueError);
  // One file: no anchors, so the result is the rescaled relevance.
  EXPECT_EQ(anchor_refined_relevance({1.0, 2.0, 3.0}, {"alpha beta", "beta gamma", "alpha gamma"}, {"f", "f", "f"}),
            (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_EQ(minmax({3.0, 3.0}), (std::vector<double>{0.0, 0.0}));
  const auto vectors = pool_tfidf({"alpha alpha beta", ""});
  EXPECT_TRUE(vectors[1].empty());
  double norm = 0.0;
  for (const auto& [t, v] : vectors[0]) norm += v * v;
  EXPECT_NEAR(norm, 1.0, 1e-12);
}

}  // namespace
}  // namespace kavri::local_search::evidence_frontload

namespace kavri::local_search::evidence_frontload {
namespace {

TEST(EvidenceFrontloadTest, OneFilePoolsSeatTheHighestScoresAfterTheKeptHalf) {
  // An odd budget gives the soft-anchor seats the larger half; with one file no
  // row anchors another, so those seats follow the scores.
  const std::vector<SearchResult> rows = {row("f", 0.1, "alpha"), row("f", 0.9, "beta"), row("f", 0.2, "gamma"),
                                          row("f", 0.8, "delta"), row("f", 0.5, "epsilon")};
  std::vector<double> scores;
  for (const auto& r : frontload(rows, 3)) scores.push_back(r.score);
  EXPECT_EQ(scores, (std::vector<double>{0.1, 0.9, 0.8, 0.2, 0.5}));
}

}  // namespace
}  // namespace kavri::local_search::evidence_frontload

namespace kavri::local_search::evidence_frontload {
namespace {

TEST(EvidenceFrontloadTest, PoolVectorsWeighRareTermsAboveTheSharedOnes) {
  using Vector = std::unordered_map<std::string, double>;
  struct Case {
    std::vector<std::string> texts;
    std::vector<Vector> expected;
  };
  // Sublinear tf times ln((N + 1) / (df + 0.5)), unit length; stopword-only text stays empty but counts in N.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"alpha beta"}, {{{"alpha", 0.707107}, {"beta", 0.707107}}}},
      {{"alpha beta", "alpha gamma gamma"},
       {{{"alpha", 0.254382}, {"beta", 0.967104}}, {{"alpha", 0.153511}, {"gamma", 0.988147}}}},
      // N = 3: beta has raw weight ln(4 / 1.5), gamma (1 + ln 3) ln(4 / 1.5), so the
      // normalized ratio gamma / beta is the tf factor 2.098612.
      {{"", "gamma gamma gamma beta", "the of and"}, {{}, {{"beta", 0.430165}, {"gamma", 0.902750}}, {}}},
  };
  for (const auto& c : cases) {
    const auto vectors = pool_tfidf(c.texts);
    ASSERT_EQ(vectors.size(), c.expected.size());
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      ASSERT_EQ(vectors[i].size(), c.expected[i].size()) << i;
      for (const auto& [term, weight] : c.expected[i]) {
        ASSERT_TRUE(vectors[i].count(term)) << term;
        EXPECT_NEAR(vectors[i].at(term), weight, 1e-6) << term;
      }
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::evidence_frontload
