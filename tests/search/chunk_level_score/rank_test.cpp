/*
 * Checks the ranker that folds each row's signals into one weighted composite, writes the score
 * fields on copies of the rows, and returns them from highest to lowest without those scoring
 * zero. Signals are matched to rows by pool position, so a test must build them in the order of
 * its pool. The plain tests pass ready signals, which makes composites computable by hand; the
 * endpoint fixture leaves them out, so the ranker has to compute them and call a rerank server.
 * Keyword coverage is separate from the signals and comes from weights, keyword scores, the
 * query's words or a precomputed table.
 */
#include <limits>

#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"

namespace kavri::chunk_level_score {
namespace {

using test_support::ModelEndpointServer;

SearchResult row(const std::string& path, const std::string& content) {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, 1, 3, 0.0);
}

// Signals that contribute nothing but what the test sets, under `w`.
std::shared_ptr<const ChunkSignals> zero_signals(std::size_t n, const WeightPreset& w) {
  // With every list at zero, no rerank scores and no prior, keyword coverage is all that can lift
  // a row above zero.
  const std::vector<double> zeros(n, 0.0);
  return std::make_shared<const ChunkSignals>(make_chunk_signals(zeros, zeros, {}, zeros, std::nullopt, zeros, w));
}

RankOptions with(std::shared_ptr<const ChunkSignals> signals) {
  RankOptions o;
  o.signals = std::move(signals);
  return o;
}

std::vector<std::string> paths(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

TEST(ChunkLevelRankTest, CompositeOfEverySignalAndTheFieldsItWrites) {
  auto local = row("a.txt", "alpha beta");
  local.source_score = 0.05;
  local.vec_score = 0.9;
  local.rerank_score = 0.42;
  local.rerank_norm = 0.7;  // stale: overwritten by the pool's own axis
  auto remote = row("doc-9", "alpha");
  remote.remote_source_kind = "notion";
  remote.source_score = 0.01;
  remote.rrf_score = 0.33;
  // Rerank scores are keyed by pool index, and only index 1 has one, so the first row covers the
  // unscored case and the second the scored one.
  auto signals = make_chunk_signals({0.5, 0.2}, {0.4, 0.1}, {{1, 0.8}}, {0.6, 0.3}, std::vector<double>{0.2, 0.7},
                                    {0.1, 0.0}, presets::W_RERANK_CHANNEL, "bge-reranker-v2-m3");
  const auto ranked = chunk_level_rank("alpha beta", {local, remote}, {{"alpha", 1.0}, {"beta", 1.0}},
                                       with(std::make_shared<const ChunkSignals>(signals)));
  ASSERT_EQ(paths(ranked), (std::vector<std::string>{"a.txt", "doc-9"}));

  const auto& a = ranked[0];
  // Both words match, so coverage is 1.0 and the sum is 0.2 + 0.05 + 0.04 + 0.15 + 0.1 = 0.54. The
  // final 0.1 is the bonus, added without a weight.
  const double a_score = 1.0 * 0.2 + 0.5 * 0.1 + 0.4 * 0.1 + 0.6 * 0.25 + 0.1;  // no web prior weight locally
  EXPECT_NEAR(a.score, a_score, 1e-12);
  EXPECT_NEAR(a.fts_score, a_score, 1e-12);
  EXPECT_NEAR(a.source_score, a_score, 1e-12);
  // A vec_score already on the row stays over the channel signal's lower 0.6, while the second
  // row, which came without one, takes 0.3 from its signal.
  EXPECT_EQ(a.vec_score, 0.9);
  EXPECT_EQ(a.rerank_score, 0.42);  // unscored: the incoming raw score stays
  EXPECT_EQ(a.rerank_norm, std::nullopt);

  const auto& b = ranked[1];
  // Only alpha of two equal words matches, so coverage is 0.5. The sum is 0.1 + 0.02 + 0.01 + 0.28
  // + 0.075 = 0.485, and taking out the rerank term leaves an fts_score of 0.205.
  const double rerank_term = 0.8 * 0.35;
  const double b_score = 0.5 * 0.2 + 0.2 * 0.1 + 0.1 * 0.1 + rerank_term + 0.3 * 0.25;
  EXPECT_NEAR(b.score, b_score, 1e-12);
  EXPECT_NEAR(b.fts_score, b_score - rerank_term, 1e-12);
  EXPECT_EQ(b.source_score, 0.01);  // a remote row keeps its source's prior
  EXPECT_EQ(b.vec_score, 0.3);
  EXPECT_EQ(b.rerank_score, 0.8);
  EXPECT_EQ(b.rerank_norm, 0.8);
  EXPECT_EQ(b.rrf_score, 0.33);
  EXPECT_EQ(remote.score, 0.0);  // inputs are never modified
}

TEST(ChunkLevelRankTest, WebPriorAndTheEvidenceAxisOfAPoolRelativeModel) {
  // Neither the content nor the keyword weight matches anything, so coverage is 0 and only the
  // rerank and prior terms remain.
  auto r = row("doc-1", "zzz");
  r.remote_source_kind = "web";
  // The raw score is negative on purpose: this model's scores count by their place in the pool,
  // not by their own value.
  auto signals = make_chunk_signals({0.0}, {0.0}, {{0, -0.4}}, {0.0}, std::vector<double>{0.5}, {0.0},
                                    presets::W_WEB_RERANK, "jina-reranker-v3");
  const auto ranked = chunk_level_rank("q", {r}, {{"absent", 1.0}}, with(std::make_shared<const ChunkSignals>(signals)));
  ASSERT_EQ(ranked.size(), 1u);
  // One scored chunk of a pool-relative model sits at 0.5 on its axis.
  EXPECT_EQ(ranked[0].rerank_norm, 0.5);
  // 0.225 from rerank plus 0.15 from the prior is 0.375.
  EXPECT_NEAR(ranked[0].score, 0.5 * 0.45 + 0.5 * 0.3, 1e-12);
  EXPECT_NEAR(ranked[0].fts_score, 0.5 * 0.3, 1e-12);
}

TEST(ChunkLevelRankTest, FallbackWeightsFromKeywordScoresThenFromTheQuery) {
  // Single letters match as whole words: the "a" inside "has" gives b.txt no share of that
  // keyword.
  const std::vector<SearchResult> pool = {row("a.txt", "has a only"), row("b.txt", "has b only"),
                                          row("foo.txt", "foo here"), row("bar.txt", "and bar")};
  const auto signals = zero_signals(pool.size(), presets::W_NO_RERANK_NO_CHANNEL);
  RankOptions options = with(signals);
  options.keyword_scores = KeywordScores{{"b", 0.1}, {"a", 9.0}};  // only the order counts
  const auto by_scores = chunk_level_rank("ignored", pool, {}, options);
  ASSERT_EQ(paths(by_scores), (std::vector<std::string>{"b.txt", "a.txt"}));
  // The second keyword weighs 1 / 1.15, about 0.870. Coverage is the matched weight over the
  // total, so b.txt gets 1 / 1.870 = 0.535 and a.txt 0.465; the preset's 0.5 halves them to about
  // 0.267 and 0.233.
  const double wa = 1.0 / 1.15;
  EXPECT_NEAR(by_scores[0].score, 0.5 * 1.0 / (1.0 + wa), 1e-12);
  EXPECT_NEAR(by_scores[1].score, 0.5 * wa / (1.0 + wa), 1e-12);

  // Query words are case-folded and counted once, leaving foo and bar at 1.0 each. Each matching
  // row covers half, and 0.5 * 0.5 = 0.25.
  const auto by_query = chunk_level_rank("Foo  bar foo", pool, {}, with(signals));
  ASSERT_EQ(paths(by_query), (std::vector<std::string>{"foo.txt", "bar.txt"}));
  EXPECT_NEAR(by_query[0].score, 0.25, 1e-12);
  EXPECT_NEAR(by_query[1].score, 0.25, 1e-12);  // equal scores keep pool order

  EXPECT_TRUE(chunk_level_rank("   ", pool, {}, with(signals)).empty());  // nothing scores above zero
}

TEST(ChunkLevelRankTest, MaterializedCoverageReplacesTheWeights) {
  const std::vector<SearchResult> pool = {row("a.txt", "alpha"), row("b.txt", "beta")};
  RankOptions options = with(zero_signals(2, presets::W_NO_RERANK_NO_CHANNEL));
  // The table carries its own weights, for beta only, so a.txt drops out although the query and
  // the keyword scores both name alpha.
  options.materialized_keyword_coverage = std::make_shared<const MaterializedKeywordCoverage>(
      precompute_materialized_keyword_coverage(pool, {{"beta", 1.0}}));
  options.keyword_scores = KeywordScores{{"alpha", 1.0}};  // not read with a table
  const auto ranked = chunk_level_rank("alpha", pool, {}, options);
  EXPECT_EQ(paths(ranked), (std::vector<std::string>{"b.txt"}));

  // A table built for a different pool is refused with an error, since its coverage would belong
  // to other rows.
  options.materialized_keyword_coverage = std::make_shared<const MaterializedKeywordCoverage>(
      precompute_materialized_keyword_coverage({row("c.txt", "other pool")}, {{"beta", 1.0}}));
  EXPECT_THROW(chunk_level_rank("alpha", pool, {}, options), rt::ValueError);
}

TEST(ChunkLevelRankTest, ShortSignalListsCountAsZeroAndNone) {
  const std::vector<SearchResult> pool = {row("a.txt", "alpha"), row("b.txt", "alpha")};
  // The BM25 list ends after the first row and other lists are empty, yet both rows must still be
  // ranked.
  auto signals = make_chunk_signals({0.5}, {}, {{0, 0.9}}, {}, std::nullopt, {}, presets::W_RERANK_NO_CHANNEL,
                                    "bge-reranker-v2-m3");
  const auto ranked =
      chunk_level_rank("q", pool, {{"alpha", 1.0}}, with(std::make_shared<const ChunkSignals>(signals)));
  ASSERT_EQ(ranked.size(), 2u);
  // Coverage 0.2, BM25 0.05 and rerank 0.45 add up to 0.7; the second row has coverage alone.
  EXPECT_NEAR(ranked[0].score, 0.2 + 0.05 + 0.9 * 0.5, 1e-12);
  EXPECT_NEAR(ranked[1].score, 0.2, 1e-12);  // beyond bm25_scores: no norm either
  EXPECT_EQ(ranked[1].rerank_norm, std::nullopt);
  // Taking out the rerank term may lower a score but must never raise it or push it below zero.
  for (const auto& r : ranked) {
    EXPECT_GE(r.fts_score, 0.0);
    EXPECT_LE(r.fts_score, r.score);
  }
}

TEST(ChunkLevelRankTest, ARowWhoseCompositeIsNotANumberIsLeftOut) {
  // A NaN prior would otherwise reach the sort, where it has no place in the order.
  auto bad = row("doc-1", "alpha");
  // Both rows match alpha, so the first one can only be missing from the result because of its NaN
  // prior.
  auto good = row("doc-2", "alpha");
  for (auto* r : {&bad, &good}) r->remote_source_kind = "web";
  auto signals = make_chunk_signals({0.0, 0.0}, {0.0, 0.0}, {}, {0.0, 0.0},
                                    std::vector<double>{std::numeric_limits<double>::quiet_NaN(), 0.5}, {0.0, 0.0},
                                    presets::W_WEB_NO_RERANK);
  const auto ranked =
      chunk_level_rank("q", {bad, good}, {{"alpha", 1.0}}, with(std::make_shared<const ChunkSignals>(signals)));
  EXPECT_EQ(paths(ranked), (std::vector<std::string>{"doc-2"}));
}

class ChunkLevelRankEndpointTest : public ::testing::Test {
 protected:
  // The settings point at the in-process test server, so rerank requests can be scripted and
  // counted.
  std::shared_ptr<clients::Clients> make_clients() {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    return clients::Clients::from_settings(s);
  }
  ModelEndpointServer server_;
  // Held for the lifetime of each test and turns the rerank cache off; a cached answer would make
  // the request counts meaningless.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(ChunkLevelRankEndpointTest, WithoutSignalsThePoolIsScoredAndReranked) {
  auto clients = make_clients();
  RankOptions options;
  // Leaving options.signals null is what makes the ranker compute them. The option holds a plain
  // pointer, so the shared pointer above must outlive the calls.
  options.signal_options.clients = clients.get();
  EXPECT_TRUE(chunk_level_rank("alpha", {}, {{"alpha", 1.0}}, options).empty());
  EXPECT_TRUE(server_.requests("/rerank").empty());  // an empty pool asks nothing

  // The better match is second in the pool, so the result shows real reordering. Nothing is
  // scripted, so the server's default answer applies: 1.0 for the text with both query words, 0.5
  // for the one with a single word.
  const std::vector<SearchResult> pool = {row("x.txt", "beta gamma"), row("y.txt", "alpha beta gamma")};
  const auto ranked = chunk_level_rank("alpha beta", pool, {{"alpha", 1.0}, {"beta", 1.0}}, options);
  EXPECT_EQ(server_.requests("/rerank").size(), 1u);
  ASSERT_EQ(paths(ranked), (std::vector<std::string>{"y.txt", "x.txt"}));
  EXPECT_EQ(ranked[0].rerank_score, 1.0);
  EXPECT_EQ(ranked[1].rerank_score, 0.5);
  EXPECT_EQ(ranked[1].rerank_norm, 0.5);
  // A full-confidence score rides the evidence axis above its knee.
  EXPECT_NEAR(ranked[0].score - ranked[0].fts_score, rerank::evidence_axis(1.0, "bge-reranker-v2-m3") * 0.5, 1e-12);
  // A raw 0.5 stays 0.5 on the axis, but 1.0 maps to more than 1.3. The rerank term can therefore
  // exceed its weight of 0.5, here by reaching over 0.65, and a composite is not bounded by 1.
  EXPECT_GT(rerank::evidence_axis(1.0, "bge-reranker-v2-m3"), 1.3);
}

TEST(ChunkLevelRankTest, FitsTheKernelsRankerSeam) {
  local_search::kernel::Phase1Options phase1;
  // The assignment itself is part of the test: the build breaks if the ranker no longer fits the
  // type of the kernel's hook.
  phase1.chunk_level_rank = chunk_level_rank;
  const std::string query = "alpha";
  const std::vector<SearchResult> pool = {row("a.txt", "alpha"), row("b.txt", "none")};
  const nlp::KeywordWeights weights = {{"alpha", 1.0}};
  const std::optional<KeywordScores> scores;
  const local_search::kernel::SignalsRef signals = zero_signals(2, presets::W_NO_RERANK_NO_CHANNEL);
  // Left null, like the empty scores and intent, so coverage has to come from the given weights.
  const local_search::kernel::CoverageRef coverage;
  const std::optional<std::string> intent;
  // The hook takes one bundled argument, and the braces fill its fields by position, so their
  // order here matters. Only a.txt contains alpha, and b.txt falls out at zero.
  const auto ranked = phase1.chunk_level_rank({query, pool, weights, scores, signals, coverage, intent});
  EXPECT_EQ(paths(ranked), (std::vector<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace kavri::chunk_level_score
