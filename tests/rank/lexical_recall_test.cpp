#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kavri/rank/lexical_recall.h"
#include "kavri/rt/errors.h"

namespace kavri::lexical_recall {
namespace {

class ArmEnv : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM"); }
  static void set(const char* value) { ::setenv("KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM", value, 1); }
};

TEST_F(ArmEnv, ResolvesTrimmedLowerCasedArmsAndNamesTheBadValue) {
  ::unsetenv("KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM");
  EXPECT_EQ(resolve_lexical_recall_arm(), "combo_bm25q");
  const std::pair<const char*, const char*> cases[] = {
      {"", "combo_bm25q"}, {"  \t", "combo_bm25q"}, {" Control\n", "control"}, {"COMBO_BM25Q", "combo_bm25q"}};
  for (const auto& [value, arm] : cases) {
    set(value);
    EXPECT_EQ(resolve_lexical_recall_arm(), arm) << value;
  }
  const std::pair<const char*, const char*> bad[] = {
      {"bm25", "invalid KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM='bm25'; expected one of combo_bm25q, control"},
      {"it's", "invalid KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM=\"it's\"; expected one of combo_bm25q, control"},
      // The raw value, blanks included, with non-printable characters escaped.
      {"a\tb\xC2\xA0",
       "invalid KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM='a\\tb\\xa0'; expected one of combo_bm25q, control"},
  };
  for (const auto& [value, message] : bad) {
    set(value);
    try {
      resolve_lexical_recall_arm();
      ADD_FAILURE() << value;
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

TEST(RocchioHydeTest, WorkedExampleAndGrounding) {
  auto weights = compute_rocchio_hyde_weights("alpha", "alpha beta beta gamma", {"alpha beta", "beta delta"});
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights[0], (std::pair<std::string, double>{"alpha", 1.0}));
  EXPECT_EQ(weights[1].first, "beta");
  EXPECT_NEAR(weights[1].second, 0.083063, 1e-6);

  EXPECT_TRUE(compute_rocchio_hyde_weights("alpha", "the a of", {"alpha"}).empty());  // no hyde tokens
  EXPECT_TRUE(compute_rocchio_hyde_weights("alpha", "gamma gamma", {"beta"}).empty());
  EXPECT_TRUE(compute_rocchio_hyde_weights("alpha", "gamma", {}).empty());
  // A global frequency grounds a term no candidate holds; global_n 0 ignores the map.
  const std::unordered_map<std::string, std::int64_t> df = {{"gamma", 3}};
  EXPECT_EQ(compute_rocchio_hyde_weights("alpha", "gamma", {"beta"}, &df, 100).size(), 1u);
  EXPECT_TRUE(compute_rocchio_hyde_weights("alpha", "gamma", {"beta"}, &df, 0).empty());

  // Twelve grounded terms: ten come back, strongest first.
  std::string hyde, doc;
  for (int i = 0; i < 12; ++i) {
    const std::string term = "term" + std::string(1, static_cast<char>('a' + i));
    hyde += term + " ";
    doc += term + " ";
  }
  weights = compute_rocchio_hyde_weights("", hyde, {doc});
  ASSERT_EQ(weights.size(), 10u);
  EXPECT_EQ(weights[0].second, 1.0);
  EXPECT_EQ(weights[0].first, "terma");  // equal weights keep first position
}

TEST(RocchioHydeTest, QueryOnlyTermsTiesAndZeroGlobalFrequencies) {
  // A query term the HyDE document never uses is selected; equal weights keep
  // their first position (query terms in query order before HyDE-only terms).
  auto weights = compute_rocchio_hyde_weights("alpha delta", "beta", {"alpha delta beta"});
  ASSERT_EQ(weights.size(), 3u);
  EXPECT_EQ(weights[0], (std::pair<std::string, double>{"beta", 1.0}));
  EXPECT_EQ(weights[1].first, "alpha");
  EXPECT_EQ(weights[2].first, "delta");
  EXPECT_DOUBLE_EQ(weights[1].second, 0.5 / 0.75);
  EXPECT_EQ(weights[1].second, weights[2].second);

  // A global frequency of 0 grounds nothing by itself, but a term listed in the map
  // takes the global branch of the idf once a candidate holds it.
  const std::unordered_map<std::string, std::int64_t> df = {{"gamma", 0}};
  EXPECT_TRUE(compute_rocchio_hyde_weights("alpha", "gamma", {"beta"}, &df, 100).empty());
  weights = compute_rocchio_hyde_weights("alpha", "gamma", {"alpha gamma"}, &df, 100);
  const double alpha = lexical_scoring::bm25_idf(1, 1);
  const double gamma = lexical_scoring::bm25_idf(0, 100) * 0.75;
  ASSERT_EQ(weights.size(), 2u);
  EXPECT_EQ(weights[0].first, gamma > alpha ? "gamma" : "alpha");
  EXPECT_DOUBLE_EQ(weights[1].second, std::min(alpha, gamma) / std::max(alpha, gamma));
}

}  // namespace
}  // namespace kavri::lexical_recall
