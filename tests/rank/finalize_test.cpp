#include "kavri/rank/finalize.h"

#include <gtest/gtest.h>

#include "kavri/core/perf.h"
#include "llm/rerank/scripted_clients.h"

namespace kavri::finalize {
namespace {

using rerank::testing::Answer;
using rerank::testing::RouteCall;
using rerank::testing::ScriptedClients;

SearchResult row(const std::string& path, const std::string& content, double fts = 0.0, double rrf = 0.0) {
  SearchResult r(-1, path, content, std::nullopt, std::nullopt, 1, 1, rrf);
  r.fts_score = fts;
  r.rrf_score = rrf;
  return r;
}

TEST(FinalizeBlendTest, MinMaxAndThreeSignalArithmetic) {
  using detail::minmax_normalize;
  EXPECT_EQ(minmax_normalize({2, 2, 2}), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_EQ(minmax_normalize({0, 0}), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(minmax_normalize({-1, -1}), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(minmax_normalize({-0.5, 0, 0.5}), (std::vector<double>{0.0, 0.5, 1.0}));
  EXPECT_TRUE(detail::three_signal_blend({}).empty());
  EXPECT_TRUE(detail::fallback_prerank_blend({}).empty());

  SearchResult scored = row("a.py", "a", 0.4, 0.03);
  scored.rerank_norm = 0.5;
  scored.rerank_score = 99;  // raw scores never reach a blend
  SearchResult unscored = row("b.py", "b", 0.4, 0.03);
  SearchResult low = row("c.py", "c", 0.0, 0.01);
  detail::BlendOptions unit;
  unit.rerank_model = "bge-reranker-v2-m3";
  auto blended = detail::three_signal_blend({scored, unscored, low}, DEFAULT_MODEL_W, DEFAULT_PRERANK_W, DEFAULT_RRF_W,
                                            unit);
  ASSERT_EQ(blended.size(), 3u);
  EXPECT_EQ(blended[0].file_path, "b.py");
  EXPECT_NEAR(blended[0].score, (0.4 * 0.25 + 1.0 * 0.15) / 0.4, 1e-12);
  EXPECT_NEAR(blended[1].score, 0.5 * 0.6 + 0.4 * 0.25 + 1.0 * 0.15, 1e-12);
  EXPECT_EQ(blended[1].rerank_score, 99);

  // Authority blend: the judge's own number; unscored rows get nothing.
  scored.memory_evidence = models::MemoryEvidenceMetadata("dialogue", "assistant", std::nullopt, "active", std::nullopt, {}, {});
  scored.memory_evidence->ranking_weight = 0.5;
  blended = detail::three_signal_blend({scored, unscored}, 1, 0, 0, unit);
  EXPECT_EQ(blended[0].score, 0.25);
  EXPECT_EQ(blended[1].score, 0.0);
  // Above the knee a pointwise model's axis keeps rising; without a model it does not.
  scored.memory_evidence.reset();
  scored.rerank_norm = 0.999;
  EXPECT_GT(detail::three_signal_blend({scored}, 1, 1, 0, unit)[0].score, (0.999 + 0.4) / 2);
  EXPECT_NEAR(detail::three_signal_blend({scored}, 1, 1, 0)[0].score, (0.999 + 0.4) / 2, 1e-12);

  SearchResult negative = row("n.py", "n", -1.0, 0.02);
  negative.source_score = -2;
  EXPECT_EQ(detail::fallback_quality_signal(negative), 0.0);
  auto fallback = detail::fallback_prerank_blend({row("x.py", "x", 0.5, 0.02)});
  EXPECT_EQ(fallback[0].score, 1.0);
}

struct FinalizeTest : ::testing::Test {
  ScriptedClients clients{rerank::testing::rerank_settings("bge-reranker-v2-m3", " big-final ")};
  std::vector<SearchResult> pool = {row("a.py", "alpha vector", 0.2, 0.05), row("b.py", "beta vector", 0.3, 0.04),
                                    row("c.py", "gamma vector", 0.1, 0.03), row("d.py", "delta vector", 0.4, 0.02),
                                    row("e.md", "eps vector", 0.5, 0.01)};
};

TEST_F(FinalizeTest, FiltersCapsAndFallsBackWithoutRerank) {
  perf::start_trace_session("vector", "fast");
  FinalizeOptions o;
  o.file_type = "..py";
  o.rerank_cap = 3;
  auto out = finalize_results("vector", pool, o);
  ASSERT_EQ(out.size(), 3u);  // e.md filtered, then capped to three
  auto report = perf::end_trace_session();
  ASSERT_TRUE(report);
  const auto& meta = report->at("finalize");
  EXPECT_EQ(meta["filter_drops"]["file_type"], 1);
  EXPECT_EQ(meta["filter_drops"]["cap"], 1);
  EXPECT_EQ(meta["rerank_path_entered"], false);
  EXPECT_TRUE(meta.contains("fallback_output"));

  o = {};
  o.rerank_cap = 0;
  EXPECT_EQ(finalize_results("vector", pool, o).size(), 1u);
  EXPECT_EQ(pool[0].score, 0.05);  // inputs untouched
}

TEST_F(FinalizeTest, FinalModelOwnsThePoolUnderTheAuthorityBlend) {
  clients.score_by_text({{"alpha", 0.9}, {"beta", 0.8}, {"gamma", 0.7}, {"delta", 0.6}, {"eps", 0.5}});
  clients.final_script.push_back([](const RouteCall&) {
    return Answer{{2, 0.95}, {0, 0.4}, {1, 0.2}};
  });
  FinalizeOptions o;
  o.use_rerank = true;
  o.clients = &clients;
  o.final_rerank_pool = 3;
  o.intent = "find";
  auto out = finalize_results("vector", pool, o);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].file_path, "c.py");
  EXPECT_EQ(out[0].score, 0.95);
  EXPECT_EQ(out[0].rerank_intent, "find");
  EXPECT_EQ(out[0].rerank_score, 0.7);  // the primary's raw score stays
  EXPECT_EQ(out[3].score, 0.0);
  EXPECT_FALSE(out[3].rerank_norm);
}

TEST_F(FinalizeTest, RejectedFinalAnswersKeepThePrimaryAxis) {
  clients.score_by_text({{"alpha", 0.9}, {"beta", 0.8}, {"gamma", 0.7}, {"delta", 0.6}, {"eps", 0.5}});
  const std::vector<Answer> bad = {{{0, 0.9}, {0, 0.8}}, {{0, 0.9}}, {{0, std::numeric_limits<double>::infinity()}, {1, 0.1}},
                                   {{5, 0.9}, {1, 0.1}}};
  for (const auto& answer : bad) {
    clients.final_script.push_back([answer](const RouteCall&) { return answer; });
    auto [again, rec] = detail::refine_fusion_axis_with_final_model("vector", pool, &clients, 2);
    EXPECT_EQ(rec["reason"], "api_error");
    EXPECT_EQ(again, pool);
  }
  ScriptedClients same(rerank::testing::rerank_settings(" m ", "m"));
  EXPECT_EQ(detail::refine_fusion_axis_with_final_model("q", pool, &same, 3).second["reason"], "same_as_primary");
  ScriptedClients none(rerank::testing::rerank_settings("m"));
  EXPECT_EQ(detail::refine_fusion_axis_with_final_model("q", pool, &none, 3).second["reason"], "model_unavailable");
  ScriptedClients listwise(rerank::testing::rerank_settings("m", "jina-reranker-v3"));
  EXPECT_EQ(detail::refine_fusion_axis_with_final_model("q", pool, &listwise, 3).second["reason"], "listwise_model");
  EXPECT_EQ(detail::refine_fusion_axis_with_final_model("q", pool, &clients, 1).second["reason"],
            "insufficient_candidates");
}

TEST_F(FinalizeTest, FailingRerankTakesTheFallbackAndTheGateStillRuns) {
  // The bundle's real rerank route is not reachable: the cascade reports failure.
  FinalizeOptions o;
  o.use_rerank = true;
  o.clients = &clients;
  auto out = finalize_results("vector", pool, o);
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].file_path, "e.md");  // best quality, 0.65 of the fallback blend

  // Nothing ties these rows to the query and no row has direct evidence: the page goes.
  std::vector<SearchResult> unrelated = {row("x.txt", "nothing here", 0.0, 0.05)};
  perf::start_trace_session("q", "fast");
  EXPECT_TRUE(finalize_results("quantum chromodynamics", unrelated, o).empty());
  auto report = perf::end_trace_session();
  EXPECT_EQ(report->at("finalize")["filter_drops"]["weak_evidence"], 1);
}

}  // namespace
}  // namespace kavri::finalize
