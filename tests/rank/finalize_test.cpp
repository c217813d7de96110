/*
 * Exercises the last ranking stage, which filters and caps candidates, optionally reranks them,
 * blends the signals into one score and drops pages with weak evidence. The first test checks the
 * arithmetic of the blends alone; the others run finalize_results, or its final-model step, on a
 * small pool with scripted rerank clients. Where the path taken matters, a trace session is opened
 * before the call and closed after it, and the test reads the "finalize" section of the report.
 * Reranking needs both use_rerank and clients; otherwise, or when it fails, the fallback blend
 * orders the rows.
 */
#include "kavri/rank/finalize.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "kavri/core/perf.h"
#include "llm/rerank/scripted_clients.h"

namespace kavri::finalize {
namespace {

using rerank::testing::Answer;
using rerank::testing::RouteCall;
using rerank::testing::ScriptedClients;

// The rrf argument feeds both the initial score and rrf_score, so a row starts out ordered by its
// fused rank; fts serves as the quality signal.
SearchResult row(const std::string& path, const std::string& content, double fts = 0.0, double rrf = 0.0) {
  SearchResult r(-1, path, content, std::nullopt, std::nullopt, 1, 1, rrf);
  r.fts_score = fts;
  r.rrf_score = rrf;
  return r;
}

TEST(FinalizeBlendTest, MinMaxAndThreeSignalArithmetic) {
  using detail::minmax_normalize;
  // Equal values have no spread to divide by: a positive flat list becomes all ones, a zero or
  // negative one all zeros.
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
  // The unscored row has no model signal, so its sum is divided by the 0.4 of weight that remains:
  // (0.1 + 0.15) / 0.4 = 0.625. That puts it ahead of the scored row, whose 0.3 + 0.1 + 0.15 gives
  // 0.55. The 1.0 is the rrf axis after min-max over 0.01 to 0.03.
  EXPECT_NEAR(blended[0].score, (0.4 * 0.25 + 1.0 * 0.15) / 0.4, 1e-12);
  EXPECT_NEAR(blended[1].score, 0.5 * 0.6 + 0.4 * 0.25 + 1.0 * 0.15, 1e-12);
  EXPECT_EQ(blended[1].rerank_score, 99);

  // Authority blend: the judge's own number; unscored rows get nothing.
  scored.memory_evidence = models::MemoryEvidenceMetadata("dialogue", "assistant", std::nullopt, "active", std::nullopt, {}, {});
  scored.memory_evidence->ranking_weight = 0.5;
  blended = detail::three_signal_blend({scored, unscored}, 1, 0, 0, unit);
  // The model value 0.5 is multiplied by the ranking weight 0.5 of the memory evidence, giving
  // 0.25.
  EXPECT_EQ(blended[0].score, 0.25);
  EXPECT_EQ(blended[1].score, 0.0);
  // Above the knee a pointwise model's axis keeps rising; without a model it does not.
  scored.memory_evidence.reset();
  scored.rerank_norm = 0.999;
  EXPECT_GT(detail::three_signal_blend({scored}, 1, 1, 0, unit)[0].score, (0.999 + 0.4) / 2);
  EXPECT_NEAR(detail::three_signal_blend({scored}, 1, 1, 0)[0].score, (0.999 + 0.4) / 2, 1e-12);

  SearchResult negative = row("n.py", "n", -1.0, 0.02);
  negative.source_score = -2;
  // Negative source and text scores must not pull the quality signal below zero.
  EXPECT_EQ(detail::fallback_quality_signal(negative), 0.0);
  auto fallback = detail::fallback_prerank_blend({row("x.py", "x", 0.5, 0.02)});
  // A lone row has nothing to be compared with, so its positive signals count as full ones and the
  // blend reaches 1.0, not 0.5.
  EXPECT_EQ(fallback[0].score, 1.0);
}

// Shared pool for the tests below. The rrf values fall from a.py to e.md, while the text scores
// favour e.md, so the order shows which signal won. The word "vector" in each row ties it to the
// query used, which lets the rows pass the evidence gate.
struct FinalizeTest : ::testing::Test {
  ScriptedClients clients{rerank::testing::rerank_settings("bge-reranker-v2-m3", " big-final ")};
  std::vector<SearchResult> pool = {row("a.py", "alpha vector", 0.2, 0.05), row("b.py", "beta vector", 0.3, 0.04),
                                    row("c.py", "gamma vector", 0.1, 0.03), row("d.py", "delta vector", 0.4, 0.02),
                                    row("e.md", "eps vector", 0.5, 0.01)};
};

TEST_F(FinalizeTest, FiltersCapsAndFallsBackWithoutRerank) {
  perf::start_trace_session("vector", "fast");
  FinalizeOptions o;
  // Leading dots in the type are ignored, so "..py" selects the same files as "py".
  o.file_type = "..py";
  o.rerank_cap = 3;
  auto out = finalize_results("vector", pool, o);
  ASSERT_EQ(out.size(), 3u);  // e.md filtered, then capped to three
  auto report = perf::end_trace_session();
  ASSERT_TRUE(report);
  // Five rows lose e.md to the type filter and one more to the cap of three; each loss is counted
  // under its own reason.
  const auto& meta = report->at("finalize");
  EXPECT_EQ(meta["filter_drops"]["file_type"], 1);
  EXPECT_EQ(meta["filter_drops"]["cap"], 1);
  EXPECT_EQ(meta["rerank_path_entered"], false);
  EXPECT_TRUE(meta.contains("fallback_output"));

  o = {};
  // A cap of zero is raised to one, so one row still comes back.
  o.rerank_cap = 0;
  EXPECT_EQ(finalize_results("vector", pool, o).size(), 1u);
  EXPECT_EQ(pool[0].score, 0.05);  // inputs untouched
}

TEST_F(FinalizeTest, FinalModelOwnsThePoolUnderTheAuthorityBlend) {
  clients.score_by_text({{"alpha", 0.9}, {"beta", 0.8}, {"gamma", 0.7}, {"delta", 0.6}, {"eps", 0.5}});
  // Indexes in the answer refer to the three rows sent: 2 is c.py, 0 is a.py and 1 is b.py. This
  // gives the order c.py, a.py, b.py.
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
  // Rows outside the pool of three get no score from the final model and lose their primary
  // rerank_norm too, so they sink to zero below the judged ones.
  EXPECT_EQ(out[3].score, 0.0);
  EXPECT_FALSE(out[3].rerank_norm);
}

TEST_F(FinalizeTest, RejectedFinalAnswersKeepThePrimaryAxis) {
  clients.score_by_text({{"alpha", 0.9}, {"beta", 0.8}, {"gamma", 0.7}, {"delta", 0.6}, {"eps", 0.5}});
  // With two rows sent, the answers are in turn a repeated index, a missing row, a score that is
  // not finite and an index out of range. One bad entry discards the whole answer, and the rows
  // come back equal to the input.
  const std::vector<Answer> bad = {{{0, 0.9}, {0, 0.8}}, {{0, 0.9}}, {{0, std::numeric_limits<double>::infinity()}, {1, 0.1}},
                                   {{5, 0.9}, {1, 0.1}}};
  for (const auto& answer : bad) {
    clients.final_script.push_back([answer](const RouteCall&) { return answer; });
    auto [again, rec] = detail::refine_fusion_axis_with_final_model("vector", pool, &clients, 2);
    EXPECT_EQ(rec["reason"], "api_error");
    EXPECT_EQ(again, pool);
  }
  // The refusals below need no scripted answer. Names are compared with outer blanks removed, so "
  // m " and "m" count as the same model.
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
  // e.md has the lowest rrf of the pool, so its first place shows that quality outweighs rank in
  // the fallback blend.
  EXPECT_EQ(out[0].file_path, "e.md");  // best quality, 0.65 of the fallback blend

  // Nothing ties these rows to the query and no row has direct evidence: the page goes.
  std::vector<SearchResult> unrelated = {row("x.txt", "nothing here", 0.0, 0.05)};
  perf::start_trace_session("q", "fast");
  EXPECT_TRUE(finalize_results("quantum chromodynamics", unrelated, o).empty());
  auto report = perf::end_trace_session();
  EXPECT_EQ(report->at("finalize")["filter_drops"]["weak_evidence"], 1);
}

TEST_F(FinalizeTest, DefaultsCapTheRerankWindowAndBoundEveryTraceSample) {
  // The text "vector" occurs in all hundred rows, so the model scores them alike and only the
  // other signals can separate them.
  clients.score_by_text({{"vector", 0.5}});
  std::vector<SearchResult> many;
  for (int i = 0; i < 100; ++i)
    many.push_back(row("f" + std::to_string(i) + ".py", "vector " + std::to_string(i), 0.01 * i, 0.001 * (100 - i)));
  FinalizeOptions o;
  o.use_rerank = true;
  o.clients = &clients;
  perf::start_trace_session("vector", "fast");
  // No limits are set here, so the counts below pin the defaults: a rerank window of 60 and a page
  // of 10.
  const auto out = finalize_results("vector", many, o);
  auto report = perf::end_trace_session();
  EXPECT_EQ(out.size(), 10u);
  ASSERT_EQ(clients.rerank_calls.size(), 1u);
  EXPECT_EQ(clients.rerank_calls[0].documents.size(), 60u);  // every capped row, no more
  EXPECT_TRUE(clients.final_calls.empty());                  // pool 0: no refinement
  const auto& meta = report->at("finalize");
  EXPECT_EQ(meta["input_count"], 100);
  EXPECT_EQ(meta["rerank_cap"], 60);
  EXPECT_EQ(meta["capped_count"], 60);
  EXPECT_EQ(meta["filter_drops"]["cap"], 40);
  EXPECT_EQ(meta["rerank_output_count"], 60);
  EXPECT_FALSE(meta.contains("final_rerank_fusion_axis"));
  EXPECT_FALSE(meta.contains("fallback_output"));
  for (const auto& [key, reason] : std::vector<std::pair<std::string, std::string>>{
           {"rerank_input", "rerank_input"}, {"rerank_output", "rerank_output"}, {"final_window", "finalize_window"}}) {
    // Samples stop at 20 entries even though 60 rows were reranked, which keeps the report small;
    // ranks in them start at 1, so index 19 holds rank 20.
    ASSERT_EQ(meta[key].size(), TRACE_SAMPLE_LIMIT) << key;
    EXPECT_EQ(meta[key][0]["rank"], 1) << key;
    EXPECT_EQ(meta[key][19]["rank"], 20) << key;
    EXPECT_EQ(meta[key][0]["reason"], reason) << key;
  }
  // f0.py has the highest rrf, so it opens the rerank input; the ref joins the path and the start
  // line.
  EXPECT_EQ(meta["rerank_input"][0]["ref"], "f0.py:1");
  EXPECT_TRUE(meta["rerank_input"][0]["score"].is_number_float());

  // Rerank asked for without clients is off: the fallback blend, and the trace says so.
  o.clients = nullptr;
  perf::start_trace_session("vector", "fast");
  EXPECT_EQ(finalize_results("vector", many, o).size(), 10u);
  report = perf::end_trace_session();
  EXPECT_EQ(report->at("finalize")["rerank_path_entered"], false);
  EXPECT_EQ(report->at("finalize")["fallback_output"][0]["reason"], "fallback_blend");
  EXPECT_FALSE(report->at("finalize").contains("rerank_output"));
}

TEST_F(FinalizeTest, FileTypeSuffixAndBlendWeightsOnAnyScale) {
  std::vector<SearchResult> mixed = pool;
  // Both extra rows carry the highest text score and would be hard to miss if kept. F.PY fails
  // because the match respects case, notpy because the dot is part of the suffix.
  mixed.push_back(row("F.PY", "upper vector", 0.9, 0.05));
  mixed.push_back(row("notpy", "vector", 0.9, 0.05));
  for (const char* type : {"py", ".py"}) {
    FinalizeOptions o;
    o.file_type = type;
    std::vector<std::string> kept;
    for (const auto& r : finalize_results("vector", mixed, o)) kept.push_back(r.file_path);
    // Sorting removes the rank order, since only the set of kept files is under test.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"a.py", "b.py", "c.py", "d.py"})) << type;
  }

  clients.score_by_text({{"alpha", 0.9}, {"beta", 0.2}, {"gamma", 0.7}, {"delta", 0.1}, {"eps", 0.5}});
  FinalizeOptions o;
  o.use_rerank = true;
  o.clients = &clients;
  const auto unit = finalize_results("vector", pool, o);
  // These weights are ten times 0.6, 0.25 and 0.15. Dividing by their sum cancels the factor, so
  // order and scores must match the default run.
  o.model_w = 6;
  o.prerank_w = 2.5;
  o.rrf_w = 1.5;
  const auto scaled = finalize_results("vector", pool, o);
  ASSERT_EQ(unit.size(), scaled.size());
  for (std::size_t i = 0; i < unit.size(); ++i) {
    EXPECT_EQ(unit[i].file_path, scaled[i].file_path);
    EXPECT_NEAR(unit[i].score, scaled[i].score, 1e-12);
  }
  EXPECT_EQ(unit[0].file_path, "a.py");  // the model axis leads at the default weights
}

}  // namespace
}  // namespace kavri::finalize
