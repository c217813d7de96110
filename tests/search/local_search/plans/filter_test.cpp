/*
 * Tests the filter that removes unwanted keywords from finished plans, together with the keyword
 * trace that records what was kept or dropped and why. filter_query_literal_plan_fragments takes
 * plans and a PathMeta, returns the surviving plans and rewrites the counts already present in the
 * meta. The trace helpers are tested first on their own: narrowing a trace, restoring literals,
 * and mapping plan names to meta keys. Traces are shared immutable objects, so a change produces a
 * new trace and an unchanged one can be returned as it is.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/plans/plans.h"

namespace kavri::local_search::plans {
namespace {

using namespace detail;
using models::KeywordSelectionTrace;
using models::KeywordTraceItem;
using Words = std::vector<std::string>;

// The state is fixed to "selected", so there is no drop reason. Dropped entries are built directly
// in the test that needs them.
KeywordTraceItem item(std::string text, std::string kind, std::vector<std::string> origins, std::int64_t pos,
                      std::int64_t rank) {
  return KeywordTraceItem(std::move(text), std::move(kind), std::move(origins), pos, "selected", std::nullopt, rank);
}

// A trace whose selected sample is exactly `words`, ranked in order.
TraceRef trace_of(const Words& words, std::string kind = "term") {
  std::vector<KeywordTraceItem> selected;
  // Positions count from 0 and final ranks from 1, so the first word has position 0 and rank 1.
  for (std::size_t i = 0; i < words.size(); ++i)
    selected.push_back(item(words[i], kind, {"pos"}, static_cast<std::int64_t>(i), static_cast<std::int64_t>(i + 1)));
  // The generated and selected counts both equal the number of words, and the drop lists start
  // empty. Any drop seen afterwards was therefore recorded by the function under test.
  return std::make_shared<const KeywordSelectionTrace>("kavri.query_keywords/1", "r1",
                                                       static_cast<std::int64_t>(words.size()), 0,
                                                       static_cast<std::int64_t>(words.size()), selected,
                                                       std::vector<std::pair<std::string, std::int64_t>>{},
                                                       std::vector<KeywordTraceItem>{});
}

NoIndexQueryPlan plan(std::string name, Words keywords, TraceRef trace = nullptr) {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.query_text = "q";
  p.keywords = std::move(keywords);
  p.semantic_weight = 0.1;
  p.keyword_trace = std::move(trace);
  return p;
}

Words texts(const std::vector<KeywordTraceItem>& items) {
  Words out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

TEST(KeywordTrace, NarrowingKeepsIdentityWhenNothingChanges) {
  EXPECT_EQ(narrow_keyword_trace(nullptr, {"a"}, {"a"}, {"a"}), nullptr);
  const Words words{"alpha", "beta"};
  auto trace = trace_of(words);
  // Compares addresses, not contents: when all three lists match the trace, the same object must
  // come back, not an equal copy.
  EXPECT_EQ(narrow_keyword_trace(trace, words, words, words).get(), trace.get());
}

TEST(KeywordTrace, NarrowingRecordsDropsByStage) {
  // The three lists passed below are the keywords before filtering, after the fragment step and
  // after the stopword step. A word's drop reason is the step where it vanishes: "bar" is missing
  // from the second list, so it is a literal_fragment, and "the" is missing only from the third,
  // so it is a stopword.
  auto trace = trace_of({"Foo", "bar", "the", "baz"});
  // Foo/foo differ only in case: one key survives, nothing recorded for it.
  auto narrowed = narrow_keyword_trace(trace, {"Foo", "foo", "bar", "the", "baz"}, {"foo", "the", "baz"}, {"foo", "baz"});
  ASSERT_NE(narrowed.get(), trace.get());
  EXPECT_EQ(narrowed->selected_count, 2);
  // The text follows the final list, so the traced "Foo" now reads "foo". Ranks are numbered
  // afresh, which moves "baz" from 4 to 2, while its original position is kept.
  EXPECT_EQ(texts(narrowed->selected), (Words{"foo", "baz"}));
  EXPECT_EQ(narrowed->selected[1].final_rank, 2);
  EXPECT_EQ(narrowed->selected[1].token_position, 3);  // provenance of the traced "baz"
  ASSERT_EQ(narrowed->dropped_sample.size(), 2u);
  EXPECT_EQ(narrowed->dropped_sample[0].text, "bar");
  EXPECT_EQ(narrowed->dropped_sample[0].reason, "literal_fragment");
  EXPECT_EQ(narrowed->dropped_sample[1].text, "the");
  EXPECT_EQ(narrowed->dropped_sample[1].reason, "stopword");
  EXPECT_FALSE(narrowed->dropped_sample[1].final_rank);
  EXPECT_EQ(narrowed->dropped_counts,
            (std::vector<std::pair<std::string, std::int64_t>>{{"literal_fragment", 1}, {"stopword", 1}}));
  EXPECT_EQ(narrowed->revision, "r1");  // other fields carried over
}

TEST(KeywordTrace, NarrowingCapsSamplesAndSynthesisesUnknownKeywords) {
  Words many;
  for (int i = 0; i < 18; ++i) many.push_back("kw" + std::to_string(i));
  // The trace knows only kw0, so entries for the other keywords have to be made up. The counts
  // report all 18, but the stored sample stops at 15. Entry 4 shows the defaults: kind "term",
  // origin "legacy_token", position 4 and rank 5.
  auto narrowed = narrow_keyword_trace(trace_of({"kw0"}), many, many, many);
  EXPECT_EQ(narrowed->selected_count, 18);
  EXPECT_EQ(narrowed->generated_count, 18);
  ASSERT_EQ(narrowed->selected.size(), 15u);
  const auto& synth = narrowed->selected[4];
  EXPECT_EQ(synth.kind, "term");
  EXPECT_EQ(synth.origins, (Words{"legacy_token"}));
  EXPECT_EQ(synth.final_rank, 5);
  EXPECT_EQ(synth.token_position, 4);

  // A full dropped sample only raises the counts.
  std::vector<KeywordTraceItem> dropped;
  for (int i = 0; i < 20; ++i)
    dropped.emplace_back("d" + std::to_string(i), "term", Words{"pos"}, i, "dropped", "candidate_cap", std::nullopt);
  auto full = std::make_shared<const KeywordSelectionTrace>(
      "kavri.query_keywords/1", "r1", 21, 0, 1, std::vector<KeywordTraceItem>{item("x", "term", {"pos"}, 0, 1)},
      std::vector<std::pair<std::string, std::int64_t>>{{"candidate_cap", 20}}, dropped);
  // The second list is empty, so "x" is lost at the fragment step. The dropped sample already
  // holds 20 entries and stays as it was, while the counts gain one literal_fragment.
  auto out = narrow_keyword_trace(full, {"x"}, {}, {});
  EXPECT_EQ(out->dropped_sample, dropped);
  EXPECT_EQ(out->dropped_counts,
            (std::vector<std::pair<std::string, std::int64_t>>{{"candidate_cap", 20}, {"literal_fragment", 1}}));
  EXPECT_TRUE(out->selected.empty());
  EXPECT_EQ(out->selected_count, 0);
}

TEST(KeywordTrace, RestoreBringsBackSelectedLiteralsInKeywordOrder) {
  // Without a trace nothing is known to be a literal, so the filtered list is returned unchanged.
  EXPECT_EQ(restore_selected_literals({"a", "b"}, {"b"}, nullptr), (Words{"b"}));
  auto trace = trace_of({"The", "Who"}, "literal");
  // Matching ignores case, so the traced "The" and "Who" bring back "the" and "who" as spelled in
  // the first list. They return to their places there and are not appended at the end.
  EXPECT_EQ(restore_selected_literals({"the", "band", "who"}, {"band"}, trace), (Words{"the", "band", "who"}));
  EXPECT_EQ(restore_selected_literals({"band"}, {"band"}, trace), (Words{"band"}));  // never adds
  // Here "the" is traced as an ordinary term, not a literal, so it is not restored.
  EXPECT_EQ(restore_selected_literals({"the", "band"}, {"band"}, trace_of({"the"})), (Words{"band"}));
  // The key trims spaces and applies case folding that turns ß into ss. Plain ASCII lowercasing
  // would leave these two words different.
  EXPECT_EQ(keyword_trace_key("  STRASSE "), keyword_trace_key("straße"));
}

TEST(KeywordTrace, PlanNameVocabulary) {
  struct Case {
    std::string name;
    std::optional<std::string_view> key;
    bool verbatim;
  };
  // Numbered names map to the key of their family, while other names must match exactly:
  // "extra_terms" is not "extra", and case counts for "NLP". The two answers are independent,
  // since grep and operand plans carry query text verbatim but have no count of their own.
  const std::vector<Case> cases = {
      {"nlp", "nlp_keywords", false},
      {"skill_capability_2", "skill_capability_keywords", false},
      {"expand_0", "expand_keywords", false},
      {"qmd_lex_1", "qmd_lex_keywords", false},
      {"code_literals", "code_literal_keywords", true},
      {"query_anchors", "query_anchor_keywords", true},
      {"extra", "extra_keywords", true},
      {"extra_terms", std::nullopt, false},
      {"grep_literal", std::nullopt, true},
      {"grep_regex", std::nullopt, true},
      {"query_operand_3", std::nullopt, true},
      {"subquery_0", std::nullopt, false},
      {"NLP", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_keyword_meta_key(c.name), c.key) << c.name;
    EXPECT_EQ(carries_verbatim_query_text(c.name), c.verbatim) << c.name;
  }
  EXPECT_EQ(indexed_plan_name(plan_names::QUERY_OPERAND_PREFIX, 1), "query_operand_1");
}

TEST(PlanKeywordFilter, PolicyByKindOfPlan) {
  // The counts start at a wrong value, 9, so the check at the end shows that each was recomputed.
  // The hyde count falls to 0 with its plan, and phrases gets no entry because it had none on
  // entry.
  PathMeta meta = {{"nlp_keywords", 9}, {"extra_keywords", 9}, {"hyde_keywords", 9}};
  const std::vector<NoIndexQueryPlan> plans = {
      plan("nlp", {"the", "parser"}), plan("extra", {"class", "implements"}), plan("hyde", {"the", "and"}),
      plan("phrases", {"lexer"})};
  auto out = filter_query_literal_plan_fragments("find the parser", plans, meta);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].keywords, (Words{"parser"}));
  EXPECT_EQ(out[1], plans[1]);  // verbatim: stopwords kept, same plan
  EXPECT_EQ(out[2], plans[3]);  // the all-stopword hypothetical plan is gone
  EXPECT_EQ(meta, (PathMeta{{"nlp_keywords", 1}, {"extra_keywords", 2}, {"hyde_keywords", 0}}));

  // An explicit empty stoplist removes nothing from `nlp`; absent means the built-in one.
  PathMeta none;
  auto empty_set = std::make_shared<const nlp::StopwordSet>();
  EXPECT_EQ(filter_query_literal_plan_fragments("q", {plan("nlp", {"the", "x"})}, none, empty_set)[0].keywords,
            (Words{"the", "x"}));
  EXPECT_TRUE(none.empty());  // keys absent on entry stay absent
}

TEST(PlanKeywordFilter, ExpansionCountsAndSubqueries) {
  // Removing the all-stopword expand_1 leaves one path with two keywords, so both totals are
  // recomputed from what survives.
  PathMeta meta = {{"expand_paths", 2}, {"expand_keywords", 5}};
  auto out = filter_query_literal_plan_fragments("q", {plan("expand_0", {"lexer", "tokens"}), plan("expand_1", {"the"})},
                                                 meta);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(meta, (PathMeta{{"expand_paths", 1}, {"expand_keywords", 2}}));

  // Subquery plans do not count as expansion paths, so that total becomes 0. The keyword total
  // keeps its earlier 4, although the two surviving plans hold one keyword each.
  PathMeta sub = {{"expand_paths", 2}, {"expand_keywords", 4}};
  out = filter_query_literal_plan_fragments("q", {plan("subquery_0", {"lexer"}), plan("subquery_1", {"tokens"})}, sub);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(sub, (PathMeta{{"expand_paths", 0}, {"expand_keywords", 4}}));
}

TEST(PlanKeywordFilter, SelectedLiteralSurvivesGeneratedStoplistButNotFragmentFilter) {
  PathMeta meta;
  // A hyde plan normally loses "the", as the policy test shows. Here its trace marks the word as a
  // selected literal, so it stays, in its original place before "lexer".
  auto out = filter_query_literal_plan_fragments("q", {plan("hyde", {"the", "lexer"}, trace_of({"the"}, "literal"))}, meta);
  EXPECT_EQ(out[0].keywords, (Words{"the", "lexer"}));
}

TEST(PlanKeywordFilter, NeverEmpty) {
  auto scored = plan("nlp", {"the"}, trace_of({"the"}));
  scored.kw_scores = ScoreMap{{"the", 1.0}};
  PathMeta meta = {{"nlp_keywords", 1}};
  // Both plans consist of stopwords, so nothing survives and a plan with the whole query as its
  // keyword takes over. It uses weight 0.9, not the 0.1 set by the helper. The old score for "the"
  // is dropped, since it does not belong to the new keyword, and the trace is rewritten to match.
  auto out = filter_query_literal_plan_fragments("the of", {plan("hyde", {"and"}), scored}, meta);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "nlp");
  EXPECT_EQ(out[0].keywords, (Words{"the of"}));
  EXPECT_DOUBLE_EQ(out[0].semantic_weight, 0.9);
  EXPECT_FALSE(out[0].kw_scores);
  ASSERT_TRUE(out[0].keyword_trace);
  EXPECT_EQ(texts(out[0].keyword_trace->selected), (Words{"the of"}));
  EXPECT_EQ(meta, (PathMeta{{"nlp_keywords", 1}}));

  // Empty-keyword mode: a copy of the `nlp` plan without keywords or scores.
  meta = {{"nlp_keywords", 1}};
  // The last argument permits empty keywords, so the query is not put in as a substitute. The
  // trace stays but selects nothing, and the count becomes 0.
  out = filter_query_literal_plan_fragments("the of", {plan("hyde", {"and"}), scored}, meta, nullptr, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "nlp");
  EXPECT_TRUE(out[0].keywords.empty());
  EXPECT_FALSE(out[0].kw_scores);
  EXPECT_EQ(out[0].keyword_trace->selected_count, 0);
  EXPECT_EQ(meta, (PathMeta{{"nlp_keywords", 0}}));

  // Empty input: the whole-query plan whatever the flag says.
  out = filter_query_literal_plan_fragments("anything", {}, meta, nullptr, true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].keywords, (Words{"anything"}));
  // With no input plan there is no trace to carry over, so it is null.
  EXPECT_EQ(out[0].keyword_trace, nullptr);
}

}  // namespace
}  // namespace kavri::local_search::plans
