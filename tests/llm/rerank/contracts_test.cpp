/*
 * Pins down how raw rerank scores are interpreted for each model. A model name is reduced to a
 * score contract, and that contract decides whether scores can be cached, how a pool of them is
 * normalized, and whether the top of the axis is bent. Pools of signed, relative scores are
 * stretched to 0..1 within the pool, while unit scores pass through and lose the values outside
 * that range. Everything is a direct function call with no client or server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/log.h"

namespace kavri::rerank {
namespace {

using Pool = std::vector<std::optional<double>>;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Case, path prefixes and trailing slashes are ignored; what counts is the last path segment. It
// must begin with "jina" and also contain "rerank" to get the signed contract, and the v3.5 name
// alone carries the extra 0.05. Other names, empty ones included, fall back to the unit contract.
TEST(ScoreContractTest, ModelNamesResolveByLeaf) {
  const RerankScoreContract registered{"signed_listwise_relative", 0.05, true};
  const RerankScoreContract family{"signed_listwise_relative", std::nullopt, true};
  const RerankScoreContract unit{"unit_absolute", std::nullopt, false};
  const std::vector<std::pair<std::string, RerankScoreContract>> cases = {
      {"jina-reranker-v3.5", registered},
      {"jinaai/Jina-Reranker-V3.5//", registered},
      {"models/org/JINA-RERANKER-V3.5", registered},
      {"jina-reranker-v3", family},
      {"jina-colbert-rerank-x", family},
      {"jina-embeddings-v3", unit},       // begins with "jina" but no "rerank"
      {"my-jina-reranker-v3", unit},      // contains the family without beginning with it
      {"", unit},
      {"///", unit},
      {"Qwen/Qwen3-Reranker-4B", unit},
  };
  for (const auto& [model, expected] : cases) EXPECT_EQ(resolve_score_contract(model), expected) << model;
  // Hashed by value.
  std::unordered_set<RerankScoreContract> set{registered, family, unit, family};
  // Four values go in, but family is inserted twice, so three remain.
  EXPECT_EQ(set.size(), 3u);
}

// Scores of the signed jina model depend on the pool they came from, so they are not cacheable by
// model. The chain-conditioned pass wants a last segment from the qwen3 rerank family: a qwen3
// embedding model or a qwen2 reranker does not qualify.
TEST(ScoreContractTest, PerModelQuestions) {
  EXPECT_TRUE(rerank_scores_cacheable(""));
  EXPECT_FALSE(rerank_scores_cacheable("jina-reranker-v3"));
  EXPECT_FALSE(supports_chain_conditioned_pass(""));
  for (const char* model : {"qwen3-reranker-4b", "Qwen/QWEN3-Reranker-06B", "local/qwen3-rerank-lite/"})
    EXPECT_TRUE(supports_chain_conditioned_pass(model)) << model;
  for (const char* model : {"jina-reranker-v3.5", "bge-reranker-v2-m3", "qwen3-embedding-4b", "qwen2-reranker"})
    EXPECT_FALSE(supports_chain_conditioned_pass(model)) << model;
  // A single value has to be finite, nothing more: -0.7 and 3.2 lie outside 0..1 and are still
  // accepted.
  EXPECT_TRUE(score_is_cacheable_value(-0.7));
  EXPECT_TRUE(score_is_cacheable_value(3.2));
  EXPECT_FALSE(score_is_cacheable_value(kNaN));
  EXPECT_FALSE(score_is_cacheable_value(kInf));
  EXPECT_FALSE(score_is_cacheable_value(-kInf));
}

TEST(PoolNormalizationTest, SignedPoolsAreMinMaxedWithinThePool) {
  const std::string jina = "jina-reranker-v3.5";
  // The range is taken from the finite scores alone: with -0.5 and 0.5 as the ends, 0.0 becomes
  // (0.0 + 0.5) / 1.0 = 0.5. Absent and non-finite entries stay empty in their own positions. When
  // all finite scores are equal, or there is just one, the width is zero and the result is 0.5
  // instead of a division by zero.
  EXPECT_EQ(normalize_rerank_pool({-0.5, 0.0, std::nullopt, 0.5}, jina), (Pool{0.0, 0.5, std::nullopt, 1.0}));
  EXPECT_EQ(normalize_rerank_pool({0.3, 0.3}, jina), (Pool{0.5, 0.5}));
  EXPECT_EQ(normalize_rerank_pool({std::nullopt, kNaN}, jina), (Pool{std::nullopt, std::nullopt}));
  EXPECT_EQ(normalize_rerank_pool({std::nullopt, -0.2, kInf}, jina), (Pool{std::nullopt, 0.5, std::nullopt}));
  EXPECT_EQ(normalize_rerank_pool({}, jina), Pool{});
  // A narrow pool is stretched to the full range, never floored.
  const auto narrow = normalize_rerank_pool({-0.31, -0.30, -0.29}, jina);
  EXPECT_DOUBLE_EQ(*narrow[0], 0.0);
  EXPECT_NEAR(*narrow[1], 0.5, 1e-9);
  EXPECT_DOUBLE_EQ(*narrow[2], 1.0);
}

TEST(PoolNormalizationTest, UnitPoolsPassThroughAndWarnOncePerLeaf) {
  rt::log::CaptureSink capture;
  // The leaf name is used by no other test here, so an earlier call cannot have used up its one
  // warning. Values in range, both ends included, do not warn.
  EXPECT_EQ(normalize_rerank_pool({0.0, 0.25, 1.0}, "bge-once"), (Pool{0.0, 0.25, 1.0}));
  EXPECT_TRUE(capture.lines().empty());

  // Three entries are dropped, but the warning counts two: 1.5 and -0.1 are out of range, while
  // infinity is removed without being counted. The 5 is the pool size, with the absent entry
  // included.
  const Pool pool{0.2, 1.5, std::nullopt, -0.1, kInf};
  EXPECT_EQ(normalize_rerank_pool(pool, "Org/BGE-Once"), (Pool{0.2, std::nullopt, std::nullopt, std::nullopt,
                                                                std::nullopt}));
  ASSERT_EQ(capture.records().size(), 1u);
  const auto record = capture.records()[0];
  EXPECT_EQ(record.level, rt::log::Level::WARNING);
  EXPECT_EQ(record.name, "kavri.rerank");
  EXPECT_EQ(record.message,
            "rerank model 'Org/BGE-Once' is declared unit_absolute but returned 2/5 scores outside [0, 1]; those "
            "rows lose their rerank evidence (rerank_norm=None). If this model actually returns a signed axis, "
            "register it in rerank._SCORE_CONTRACTS.");
  // The same leaf under another prefix is not warned about again.
  normalize_rerank_pool(pool, "other/bge-once");
  EXPECT_EQ(capture.records().size(), 1u);
}

TEST(EvidenceAxisTest, BendsTheTopOfTheUnitAxisOnly) {
  const double knee = detail::EVIDENCE_AXIS_KNEE;
  EXPECT_DOUBLE_EQ(knee, 0.9677071733467426);
  EXPECT_DOUBLE_EQ(detail::EVIDENCE_AXIS_KNEE_LOGIT, 3.4000844141133375);
  // Up to the knee a value is returned as it is. Above it the result grows with the log-odds: knee
  // + (logit(p) - knee logit) / 32. For 0.99 that is 0.96771 + (4.59512 - 3.40008) / 32 = 1.00505.
  // The log-odds are capped at 16, which keeps 1.0 finite and gives 1 - 1e-12 the same result.
  const std::vector<std::pair<double, double>> cases = {
      {0.5, 0.5},
      {knee, knee},
      {0.97, 0.9700826194630531},
      {0.99, 1.0050520307224067},
      {0.999, 1.0772906222384682},
      {1.0, 1.3614545354057008},
      {1.0 - 1e-12, 1.3614545354057008},
  };
  for (const auto& [norm, expected] : cases) EXPECT_DOUBLE_EQ(evidence_axis(norm, "qwen3-reranker-4b"), expected) << norm;
  // A model with signed scores is left alone, even above the knee.
  EXPECT_EQ(evidence_axis(0.99, "jina-reranker-v3"), 0.99);
  // Non-decreasing across the knee.
  double last = 0.0;
  // Starts below the knee at about 0.968, so the sweep crosses the join, where a mismatch between
  // the two formulas would show as a drop.
  for (double p = 0.9; p <= 1.0; p += 0.0005) {
    const double v = evidence_axis(p, "");
    EXPECT_GE(v, last);
    last = v;
  }
}

}  // namespace
}  // namespace kavri::rerank
