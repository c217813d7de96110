/*
 * Checks how a finished plan build is frozen into a prepared record and compiled back into plans
 * for one root request. The shared helpers supply a build, its arguments and a matching root, so
 * each test changes just the field it is about. Data runs from the build through
 * prepare_query_plan, which normalises terms and attaches a planner ledger, to
 * compile_prepared_query_plan, which throws when the root does not match the record.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/plans/planner_trace.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::plans {
namespace {

using Words = std::vector<std::string>;

// The three plans differ in kw_scores on purpose: filled, empty and absent. The round trip has to
// keep empty and absent apart, so a comparison with these plans fails if one turns into the other.
PlanBuildResult sample_build() {
  PlanBuildResult build;
  NoIndexQueryPlan scored;
  scored.name = "nlp";
  scored.query_text = "find parser";
  scored.keywords = {"find", "parser"};
  scored.semantic_weight = 0.9;
  scored.kw_scores = ScoreMap{{"find", 0.5}, {"parser", 0.8}};
  NoIndexQueryPlan empty_scores = scored;
  empty_scores.name = "extra";
  empty_scores.kw_scores = ScoreMap{};
  NoIndexQueryPlan operand = scored;
  operand.name = "query_operand_1";
  operand.kw_scores = std::nullopt;
  operand.independent_support = false;
  operand.match_mode = "regex";
  build.plans = {scored, empty_scores, operand};
  build.path_meta = {{"nlp_keywords", 3}, {"extra_keywords", 0}};
  build.code_hyde_phrases = {"phrase"};
  // Set so that the round trip can show that a compiled result does not carry the embedding.
  build.query_embedding = std::vector<double>{0.1, 0.2};
  return build;
}

// The extra terms hold padding, a case variant, a duplicate and an empty string. Normalised in
// order of first appearance they become "foo", "bar".
PrepareQueryPlanArgs sample_args() {
  PrepareQueryPlanArgs args;
  args.query = "find parser";
  args.mode = "fast";
  args.code_lang = "go";
  args.extra_query_terms = Words{" Foo", "foo", "", "BAR"};
  args.planner_trace_id = "trace-1";
  args.planner_cache_key = "key-1";
  return args;
}

// Spells the extra terms differently from sample_args, yet they normalise to the same list, so
// this root is accepted only if terms are compared after normalising.
RootPlanRequest root_of(const PrepareQueryPlanArgs& args) {
  return {args.query, args.mode, args.intent, args.code_mode, args.code_lang, Words{"FOO ", "bar"}};
}

TEST(PreparedQueryPlan, FreezesTheBuildAndCompilesItPerRoot) {
  auto args = sample_args();
  args.stopword_terms = Words{"The", "the", "A"};
  const auto build = sample_build();
  const auto prepared = prepare_query_plan(build, args);

  EXPECT_EQ(prepared.extra_query_terms, (Words{"foo", "bar"}));
  // Stopwords are lowercased, deduplicated and sorted, so "The", "the", "A" gives "a", "the". The
  // extra terms above keep their given order instead.
  EXPECT_EQ(prepared.stopword_terms, (Words{"a", "the"}));
  EXPECT_EQ(prepared.path_meta,
            (std::vector<std::pair<std::string, std::int64_t>>{{"extra_keywords", 0}, {"nlp_keywords", 3}}));
  // The arguments carry no ledger here, so one is made up from the trace id: source "caller", no
  // channels, no calls and zero duration.
  const auto& ledger = prepared.planner_trace;
  EXPECT_EQ(ledger.trace_id, "trace-1");
  EXPECT_EQ(ledger.source, "caller");
  EXPECT_EQ(ledger.outcome, "success");
  EXPECT_TRUE(ledger.channel_outcomes.empty());
  EXPECT_TRUE(ledger.provider_attempts_available);
  EXPECT_EQ(ledger.logical_calls, 0);
  EXPECT_DOUBLE_EQ(ledger.duration_ms, 0.0);

  auto compiled = compile_prepared_query_plan(prepared, root_of(args));
  EXPECT_EQ(compiled.plans, build.plans);  // weights, scores (empty map kept), marks
  EXPECT_EQ(compiled.path_meta, (PathMeta{{"extra_keywords", 0}, {"nlp_keywords", 3}}));
  EXPECT_EQ(compiled.code_hyde_phrases, build.code_hyde_phrases);
  EXPECT_FALSE(compiled.query_embedding);

  // One root's additions never reach the record or another root.
  compiled.degrade_reasons.push_back("late");
  EXPECT_TRUE(prepared.degrade_reasons.empty());
  EXPECT_TRUE(compile_prepared_query_plan(prepared, root_of(args)).degrade_reasons.empty());

  // An empty stopword list and an absent one are different settings, and the record must keep them
  // distinct.
  args.stopword_terms = Words{};
  EXPECT_EQ(prepare_query_plan(build, args).stopword_terms, Words{});
  args.stopword_terms = std::nullopt;
  EXPECT_FALSE(prepare_query_plan(build, args).stopword_terms);
}

// Without a supplied ledger, any degrade reason in the build turns the outcome from "success" to
// "degraded". A supplied ledger must carry the trace id of the arguments; "other" against
// "trace-1" throws.
TEST(PreparedQueryPlan, LedgerOutcomeAndTraceId) {
  auto build = sample_build();
  build.degrade_reasons = {"planning_deadline_exceeded"};
  auto args = sample_args();
  EXPECT_EQ(prepare_query_plan(build, args).planner_trace.outcome, "degraded");

  PlannerTrace mine;
  mine.trace_id = "other";
  args.planner_trace = mine;
  try {
    prepare_query_plan(build, args);
    FAIL() << "mismatched ledger accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "planner trace id must match prepared query trace id");
  }
}

TEST(PreparedQueryPlan, RecordsCompareByValueWithTheirDefaults) {
  const auto five_fields = [] {
    PreparedNoIndexPlan p;
    p.name = "nlp";
    p.query_text = "q";
    p.keywords = {"q"};
    p.semantic_weight = 0.9;
    p.match_mode = "fixed";
    return p;
  };
  const PreparedNoIndexPlan a = five_fields();
  EXPECT_FALSE(a.keyword_trace);
  EXPECT_FALSE(a.keyword_scores);
  EXPECT_TRUE(a.independent_support);
  EXPECT_EQ(a, five_fields());
  PreparedNoIndexPlan x = a, y = a;
  // Scores are held as a list of pairs, so the same two entries in another order make an unequal
  // record.
  x.keyword_scores = std::vector<std::pair<std::string, double>>{{"a", 1.0}, {"b", 0.5}};
  y.keyword_scores = std::vector<std::pair<std::string, double>>{{"b", 0.5}, {"a", 1.0}};
  EXPECT_NE(x, y);  // the order of the scores is part of the value
  EXPECT_FALSE(PreparedNoIndexQuery{}.project_context_hash);
}

// The capture has to be open before the channel runs, and the ledger is made from it afterwards. A
// blank answer counts as empty, which lowers the requested "success" to "degraded". Preparing then
// keeps the supplied ledger unchanged.
TEST(PreparedQueryPlan, KeepsTheFrozenChannelLedger) {
  const auto channels = capture_planner_channels();
  auto hyde = [] { return std::string(" "); };
  trace_planner_channel("hyde", hyde);
  auto args = sample_args();
  args.planner_trace = make_planner_trace(*channels.capture(), "trace-1", "shared", "success", std::nullopt, 3.5);
  const auto prepared = prepare_query_plan(sample_build(), args);
  EXPECT_EQ(prepared.planner_trace, *args.planner_trace);
  EXPECT_EQ(prepared.planner_trace.outcome, "degraded");  // the channel came back empty
  ASSERT_EQ(prepared.planner_trace.channel_outcomes.size(), 1u);
  EXPECT_EQ(prepared.planner_trace.channel_outcomes[0].outcome, "empty");
  EXPECT_EQ(prepared.planner_trace.logical_calls, 1);
}

TEST(PreparedQueryPlan, RefusesADifferentRoot) {
  auto args = sample_args();
  // Set to true so that the root with false below really differs from the record.
  args.code_mode = true;
  const auto prepared = prepare_query_plan(sample_build(), args);
  std::vector<RootPlanRequest> roots;
  // All four roots start out compatible and then get one changed field each, so every refusal can
  // be traced to that field alone.
  for (int i = 0; i < 4; ++i) roots.push_back(root_of(args));
  roots[0].code_lang = "python";
  roots[1].code_mode = false;
  roots[2].intent = "";  // empty differs from absent
  roots[3].extra_query_terms = Words{"foo"};
  for (const auto& root : roots) {
    try {
      compile_prepared_query_plan(prepared, root);
      FAIL() << "incompatible root compiled";
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), "prepared query plan is incompatible with root execution request");
    }
  }
}

// A skill target takes the phrase channel whatever the flag says, while a document target takes it
// only when the flag is true. An unknown target throws instead of counting as false.
TEST(PreparedQueryPlan, PhraseChannelByTargetAndCodeMode) {
  EXPECT_TRUE(detail::phrase_channel_applies(true, "document"));
  EXPECT_TRUE(detail::phrase_channel_applies(true, "skill"));
  EXPECT_TRUE(detail::phrase_channel_applies(false, "skill"));
  EXPECT_FALSE(detail::phrase_channel_applies(false, "document"));
  EXPECT_THROW(detail::phrase_channel_applies(true, "web"), rt::ValueError);
}

}  // namespace
}  // namespace kavri::local_search::plans
