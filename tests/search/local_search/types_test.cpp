/*
 * Pins down the plain records that local search passes around: the values a plan, a dispatch
 * result and a rescue hit hold before anything sets them, the name test for operand plans, and the
 * sharing of one keyword trace between plans. The static assertions at the end run at compile time
 * and check that the two interfaces match on signatures alone.
 */
#include "kavri/search/local_search/types.h"

#include <gtest/gtest.h>

#include <set>

namespace kavri::local_search::types {
namespace {

TEST(LocalSearchTypes, RecordDefaults) {
  NoIndexQueryPlan plan;
  plan.name = "nlp";
  plan.query_text = "q";
  plan.keywords = {"q"};
  plan.semantic_weight = 0.9;
  EXPECT_FALSE(plan.kw_scores);
  EXPECT_FALSE(plan.keyword_trace);
  EXPECT_EQ(plan.match_mode, "fixed");
  EXPECT_TRUE(plan.independent_support);

  RipgrepDispatchResult dispatch;
  EXPECT_TRUE(dispatch.complete);
  EXPECT_FALSE(dispatch.truncated);
  EXPECT_FALSE(dispatch.plan_lexical_stats);
  EXPECT_FALSE(dispatch.matched_population);
  EXPECT_FALSE(dispatch.plan_ctx_maps);

  // Only the first three members are given, so the two file names must come from their own
  // defaults.
  CodeFileRescueHit hit{SearchResult(-1, "a.py", "x", std::nullopt, std::nullopt, 1, 1, 0.5), 1.0, "relation"};
  EXPECT_EQ(hit.source_file, "");
  EXPECT_EQ(hit.companion_file, "");
}

TEST(LocalSearchTypes, QueryOperandPlanIsAPrefixTest) {
  struct Case {
    std::string name;
    bool operand;
  };
  // The bare prefix with nothing after it counts, while a missing last underscore or a capital Q
  // does not.
  for (const auto& c : {Case{"query_operand_0", true}, Case{"query_operand_12", true}, Case{"query_operand_", true},
                        Case{"query_operand", false}, Case{"Query_operand_1", false}, Case{"nlp", false}})
    EXPECT_EQ(is_query_operand_plan(c.name), c.operand) << c.name;
}

TEST(LocalSearchTypes, SharedTraceIsOneSelectionByIdentity) {
  auto shared = std::make_shared<const models::KeywordSelectionTrace>(
      models::KeywordSelectionTrace("kavri.query_keywords/1", "r", 1, 0, 1, {}, {}, {}));
  // Copies the value into a new object, so the two traces compare equal but live at different
  // addresses.
  auto equal_but_distinct = std::make_shared<const models::KeywordSelectionTrace>(*shared);
  std::vector<NoIndexQueryPlan> plans(3);
  plans[0].keyword_trace = shared;
  plans[1].keyword_trace = shared;
  plans[2].keyword_trace = equal_but_distinct;
  // Keyed by address: three plans give two entries, since the first two hold one object.
  std::set<const models::KeywordSelectionTrace*> selections;
  for (const auto& p : plans) selections.insert(p.keyword_trace.get());
  EXPECT_EQ(selections.size(), 2u);
  EXPECT_EQ(*plans[0].keyword_trace, *plans[2].keyword_trace);
}

// A source that satisfies both interfaces without a common base.
struct Source {
  // The bodies are never run; the assertions need only the signatures.
  std::string path_field(const std::string&) { return ""; }
  HeaderMap load_headers(const std::vector<std::string>&, bool) { return {}; }
  HeaderMap admitted_headers() { return {}; }
  RipgrepDispatchResult dispatch_ripgrep(const std::vector<NoIndexQueryPlan>&, std::int64_t, std::int64_t, double) {
    return {};
  }
  std::vector<CandidateChunk> build_chunks(const std::vector<RgMatch>&, const std::vector<std::string>&,
                                           std::int64_t, std::int64_t, const NamedList<double>&) {
    return {};
  }
};
static_assert(DocumentAdmission<Source>);
static_assert(LocalFeedbackSource<Source>);
static_assert(!DocumentAdmission<PriorRankList>);
static_assert(!LocalFeedbackSource<PriorRankList>);

}  // namespace
}  // namespace kavri::local_search::types
