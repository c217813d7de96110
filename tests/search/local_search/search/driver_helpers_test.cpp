// The request-level helpers of the pipeline driver: plan phrases and budgets,
// the keyword selection record, plan statistics, the intent joiner, weak-evidence
// terms and switches, the strict budget split and the scan's context lines.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavri/search/local_search/search/driver.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;

// Sets three fields and leaves the others at their defaults. In particular keyword_trace stays
// null until a test assigns one.
NoIndexQueryPlan plan(std::string name, std::vector<std::string> keywords = {}, std::string text = "") {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(keywords);
  p.query_text = std::move(text);
  return p;
}

// Each call allocates a new trace, so two calls with equal arguments give equal values under
// different pointers, which the selection count relies on. Token positions start at 0 but final
// ranks at 1. There are 12 dropped items whatever the arguments, and the final_cap count is
// negative on purpose, to exercise clamping.
std::shared_ptr<const models::KeywordSelectionTrace> trace(std::int64_t embedded, std::int64_t selected_items,
                                                           std::string policy = "bounded_pos") {
  std::vector<models::KeywordTraceItem> selected;
  for (std::int64_t i = 0; i < selected_items; ++i) {
    selected.emplace_back("kw" + std::to_string(i), "term", std::vector<std::string>{"pos", "literal"}, i, "selected",
                          std::nullopt, i + 1);
  }
  std::vector<models::KeywordTraceItem> dropped;
  for (int i = 0; i < 12; ++i) {
    dropped.emplace_back("d" + std::to_string(i), "term", std::vector<std::string>{"pos"}, i, "dropped",
                         std::string("stopword"), std::nullopt);
  }
  auto t = std::make_shared<models::KeywordSelectionTrace>(
      "kavri.query_keywords/1", "query-keywords-v8", 10, embedded, selected_items, selected,
      std::vector<std::pair<std::string, std::int64_t>>{{"stopword", 4}, {"final_cap", -3}}, dropped);
  // The policy is set on the still mutable object; callers receive it as a pointer to const.
  t->candidate_policy = std::move(policy);
  return t;
}

// Ends are stripped before the verb is looked for, so "'find it.'" loses its quotes and full stop
// first and then "find". The verb must be a whole word with text after it: "findings report" and
// "Check:" keep theirs. Case and extra spaces inside "LOOK  FOR" do not matter, and a second verb
// stays.
TEST(PlanPhrasesTest, NormalizationStripsEndsAndOneLeadingVerb) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"find the config loader", "the config loader"}, {"Search for the migration plan", "the migration plan"},
      {"LOOK  FOR x", "x"},                              {"findings report", "findings report"},
      {"Check:", "Check"},                               {"find look for x", "look for x"},
      {"'find it.'", "it"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_plan_phrase(in), out) << in;
}

TEST(PlanPhrasesTest, PlanPhrasesFillOnlyTheFreeSlotsBeforeTheLastDedup) {
  // Keywords of non-nlp plans with two words and at least 3 characters count.
  EXPECT_THAT(collect_plan_query_phrases("q", {plan("expand_0", {"ab c", "ab", "tokenizer", "a b"}),
                                               plan("nlp", {"x y z"})}),
              ElementsAre("ab c", "a b"));
  // A plan text equal to the query adds nothing; one differing in case does.
  EXPECT_TRUE(collect_plan_query_phrases("the Grand Hotel", {plan("hyde", {}, "the Grand Hotel")}).size() == 1);
  // The plan text goes through the same normalization as any phrase, which removes "Find".
  EXPECT_THAT(collect_plan_query_phrases("q", {plan("hyde", {}, "Find Grand Hotel")}), ElementsAre("Grand Hotel"));

  // There are 24 slots and the base takes 20, so the first four of the five keywords get in. Only
  // then is the repeat of "base phrase 0", equal except for case, removed: 24 - 1 = 23.
  std::vector<std::string> base;
  for (int i = 0; i < 20; ++i) base.push_back("base phrase " + std::to_string(i));
  const auto with_repeat = collect_plan_query_phrases(
      "q", {plan("expand_0", {"BASE PHRASE 0", "yy one", "zz two", "ww three", "vv four"})}, base);
  EXPECT_EQ(with_repeat.size(), 23u);  // the repeat kept its slot, "vv four" never got one
  EXPECT_EQ(with_repeat.back(), "ww three");
  // With 24 distinct base phrases no slot is free, so the plan adds nothing and the base comes
  // back unchanged.
  base.resize(24, "");
  for (int i = 20; i < 24; ++i) base[i] = "base phrase " + std::to_string(i);
  EXPECT_EQ(collect_plan_query_phrases("q", {plan("expand_0", {"yy one"})}, base), base);
}

// The budget is a base of 40 for the plan named exactly "nlp" and 20 for any other name, times the
// matching factor: 40 * 4 = 160 and 20 * 3 = 60. Factors below 1 count as 1, so a zero or negative
// setting still leaves the base budget.
TEST(PlanPhrasesTest, RawRipgrepBudgets) {
  config::Config config;
  config.search.noindex_rg_expand_factor_nlp = 4;
  config.search.noindex_rg_expand_factor_aux = 3;
  EXPECT_EQ(plan_raw_rg_max("nlp", config), 160);
  EXPECT_EQ(plan_raw_rg_max("aux", config), 60);
  EXPECT_EQ(plan_raw_rg_max("grep_literal", config), 60);
  EXPECT_EQ(plan_raw_rg_max("NLP", config), 60);
  config.search.noindex_rg_expand_factor_nlp = 0;
  config.search.noindex_rg_expand_factor_aux = -2;
  EXPECT_EQ(plan_raw_rg_max("nlp", config), 40);
  EXPECT_EQ(plan_raw_rg_max("aux", config), 20);
}

TEST(KeywordSelectionTest, CountsSelectionsByIdentityAndKeepsTheRecordShape) {
  // Without a trace on any plan there is no record at all, rather than a record of zeros.
  EXPECT_FALSE(keyword_selection_diagnostics({plan("nlp")}, nullptr).has_value());

  const auto shared = trace(5, 10);
  auto a = plan("nlp"), b = plan("expand_0"), c = plan("phrases");
  // Three plans share one pointer, so its 5 embedded keywords count once and not as 15. The
  // planner call count of -4 is recorded as 0.
  a.keyword_trace = b.keyword_trace = c.keyword_trace = shared;
  const auto once = *keyword_selection_diagnostics({a, b, c}, nullptr, -4);
  EXPECT_EQ(once.size(), 57u);  // no diagnostics map: no zero_hit_count
  EXPECT_EQ(once["selection_count"], 1);
  EXPECT_EQ(once["embedded_count"], 5);
  EXPECT_EQ(once["planner_logical_calls"], 0);
  // The negative count is clamped to 0, and the keys come out sorted, although stopword was given
  // first.
  EXPECT_EQ(once["dropped_counts"].dump(), R"({"final_cap":0,"stopword":4})");

  // Value-equal but separate traces are separate selections.
  auto d = plan("nlp"), e = plan("expand_0");
  d.keyword_trace = trace(5, 10);
  e.keyword_trace = trace(0, 8, "other");
  const auto two = *keyword_selection_diagnostics({d, e}, nullptr);
  EXPECT_EQ(two["selection_count"], 2);
  EXPECT_EQ(two["candidate_policy"], "mixed");
  // One more than the 5 keywords embedded in total; the second trace, with none embedded, leaves
  // the figure as it is.
  EXPECT_EQ(two["embedding_batch_item_count"], 6);
  EXPECT_EQ(two["max_embedded_per_selection"], 5);
  // The two traces select 10 + 8 = 18 items, but the sample stops at 15.
  EXPECT_EQ(two["selected"].size(), 15u);
  EXPECT_EQ(two["selected_sample_count"], 15);
  EXPECT_EQ(two["origins"].dump(), R"({"literal":18,"pos":18})");  // every item counted
  EXPECT_EQ(two["dropped_sample"].size(), 20u);
  // Samples follow plan order. The first trace supplies entries 0 to 11, so entry 19 is item 7 of
  // the second; the remaining 4 of the 24 dropped items are left out.
  EXPECT_EQ(two["dropped_sample"][19]["text"], "d7");
  EXPECT_EQ(two["selected"][0].dump(),
            R"({"text":"kw0","kind":"term","origins":["pos","literal"],"token_position":0,"decision":"selected","reason":null,"final_rank":1})");
}

TEST(KeywordSelectionTest, ScanDiagnosticsAreReadFieldByFieldAndToleratedWhenMalformed) {
  auto p = plan("nlp");
  p.keyword_trace = trace(0, 1);
  ordered_json rows = ordered_json::array();
  for (int i = 0; i < 70; ++i) rows.push_back({{"keyword", "k" + std::to_string(i)}, {"df", 3}, {"marginal_files", 1}});
  // Each field is read by its JSON type: a boolean is no count and a number is no flag, so df
  // becomes 0 and zero_hit false. The negative count is clamped to 0, while the valid ratio in the
  // same row survives.
  rows[0] = {{"keyword", "first"}, {"df", true}, {"zero_hit", 1}, {"sample_doc_ratio", 0.25}, {"marginal_files", -2}};
  rows[1] = "not a map";
  // The given zero_hit_count of 9 disagrees with the four listed keywords, so the record shows
  // which source is used. In dispatch_keywords the entries with an infinite score or a boolean
  // rank are dropped whole, whereas a bad plan inside a good entry loses only that plan.
  ordered_json diag = {
      {"zero_hit_count", 9},
      {"searched_keywords_without_matches", {"a", "b", "c", "d"}},
      {"keyword_match_diagnostics", rows},
      {"dropped_by_cap_count", -5},
      {"plan_order_policy", 3},
      {"dispatch_keywords",
       {{{"keyword", "ok"}, {"dispatch_rank", 1}, {"rrf_score", 0.5}, {"plans", {{{"name", "nlp"}, {"rank", 1}, {"score", 1}}, {{"name", "bad"}, {"rank", true}, {"score", 1.0}}}}},
        {{"keyword", "inf"}, {"dispatch_rank", 2}, {"rrf_score", std::numeric_limits<double>::infinity()}},
        {{"keyword", "boolrank"}, {"dispatch_rank", true}, {"rrf_score", 0.1}}}},
      {"evidence_autocut", {{"policy", "p1"}}},
      {"rg_retry", {{"dropped_keywords", {"x", "y", 3}}}},
  };
  const auto record = *keyword_selection_diagnostics({p}, &diag);
  EXPECT_EQ(record.size(), 58u);
  EXPECT_EQ(record.back(), 4);  // zero_hit_count, appended last, from the list
  // The position matters as well as the value: this key comes after the 57 that are present
  // without diagnostics.
  EXPECT_EQ(std::prev(record.end()).key(), "zero_hit_count");
  EXPECT_EQ(record["keyword_match_diagnostic_count"], 72);  // 70 rows + 2 runtime-broad drops
  ASSERT_EQ(record["keyword_match_diagnostics"].size(), 49u);  // 50 read, one not a map
  EXPECT_EQ(record["keyword_match_diagnostics"][0].dump(),
            R"({"keyword":"first","df":0,"marginal_files":0,"exclusive_files":0,"zero_hit":false,"sample_doc_ratio":0.25})");
  EXPECT_EQ(record["high_df_count"], 3);        // the 0.25 row, plus 2
  // Only the first row counts, through its clamped -2. The other 48 rows read have one marginal
  // file each, which gives the total of 48 below.
  EXPECT_EQ(record["marginal_zero_count"], 1);
  EXPECT_EQ(record["marginal_files_total"], 48);
  EXPECT_EQ(record["dropped_by_cap_count"], 0);
  EXPECT_TRUE(record["plan_order_policy"].is_null());
  EXPECT_EQ(record["dispatch_keyword_count"], 1);
  // The integer score 1 is written back as the floating value 1.0, and the plan with a boolean
  // rank is gone.
  EXPECT_EQ(record["dispatch_keywords"][0]["plans"].dump(), R"([{"name":"nlp","rank":1,"score":1.0}])");
  EXPECT_EQ(record["evidence_autocut_policy"], "p1");
  EXPECT_EQ(record["evidence_autocut_applied"], false);
  // Only the strings "x" and "y" count; the number 3 in that list is ignored.
  EXPECT_EQ(record["dropped_runtime_broad_count"], 2);

  // Diagnostics that are not a map are treated like a null pointer: the record has no
  // zero_hit_count key.
  const ordered_json not_a_map = ordered_json::array();
  EXPECT_EQ(keyword_selection_diagnostics({p}, &not_a_map)->size(), 57u);

  // The number 1 is not accepted as a flag and true is not accepted as a count, so those two
  // fields keep false and 0, while the valid policy and group count are taken over.
  ordered_json meta = {{"keyword_selection", record},
                       {"materialized_keyword_autocut", {{"policy", "mk"}, {"applied", 1}, {"group_count", 3}, {"candidate_count", true}}}};
  attach_materialized_keyword_autocut_diagnostics(meta);
  EXPECT_EQ(meta["keyword_selection"]["materialized_autocut_policy"], "mk");
  EXPECT_EQ(meta["keyword_selection"]["materialized_autocut_applied"], false);
  EXPECT_EQ(meta["keyword_selection"]["materialized_group_count"], 3);
  EXPECT_EQ(meta["keyword_selection"]["materialized_candidate_count"], 0);

  // Counts clamp at 0; a count given as text or a policy given as a number keeps the earlier value.
  meta["keyword_selection"]["materialized_candidate_count"] = 6;
  meta["keyword_selection"]["materialized_autocut_policy"] = nullptr;
  meta["materialized_keyword_autocut"] = {{"policy", 5},           {"applied", true},      {"ranking_equivalent", true},
                                          {"group_count", -3},     {"candidate_count", "7"},
                                          {"coverage_cache_entry_count", 11}};
  attach_materialized_keyword_autocut_diagnostics(meta);
  const ordered_json& attached = meta["keyword_selection"];
  EXPECT_TRUE(attached["materialized_autocut_policy"].is_null());
  EXPECT_EQ(attached["materialized_autocut_applied"], true);
  EXPECT_EQ(attached["materialized_autocut_ranking_equivalent"], true);
  EXPECT_EQ(attached["materialized_group_count"], 0);
  EXPECT_EQ(attached["materialized_candidate_count"], 6);
  EXPECT_EQ(attached["materialized_coverage_cache_entry_count"], 11);
  // Attaching overwrites keys the record already has and adds none, so the record keeps its shape.
  EXPECT_EQ(attached.size(), record.size());

  // No record (no plan carried a trace) or no map report: the metadata stays as it was.
  for (ordered_json untouched : {ordered_json{{"materialized_keyword_autocut", {{"group_count", 2}}}},
                                 ordered_json{{"keyword_selection", record}, {"materialized_keyword_autocut", 3}}}) {
    // The loop variable is a copy, since elements of an initializer list are const and the call
    // needs something it may modify.
    const ordered_json before = untouched;
    attach_materialized_keyword_autocut_diagnostics(untouched);
    EXPECT_EQ(untouched, before);
  }
}

// Statistics stay short whatever the plan holds: the keyword count is the full 12 but the sample
// stops at 8, and runs of spaces, tabs and newlines in the text become one space. A plan without
// an entry in the match list reports 0 matches.
TEST(PlanStatsTest, StatisticsSampleKeywordsAndCollapseQueryText) {
  auto p = plan("nlp", {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12"}, "  one\n\ttwo ");
  NamedList<std::vector<RgMatch>> matches = {{"nlp", {RgMatch{}, RgMatch{}}}};
  const auto stats = plan_trace_stats({p, plan("other", {}, std::string(221, 'x'))}, matches);
  EXPECT_EQ(stats[0].dump(),
            R"({"name":"nlp","independent_support":true,"keywords":12,"matches":2,"keyword_sample":["k1","k2","k3","k4","k5","k6","k7","k8"],"query_text_sample":"one two"})");
  EXPECT_EQ(stats[1]["matches"], 0);
  // The text is cut at 220 characters and the dots are added after them, so the sample can be 223
  // long. A text of exactly 220 is left as it is.
  EXPECT_EQ(stats[1]["query_text_sample"], std::string(220, 'x') + "...");
  EXPECT_EQ(plan_trace_stats({plan("p", {}, std::string(220, 'y'))}, {})[0]["query_text_sample"], std::string(220, 'y'));
}

TEST(PlanStatsTest, IntentPartsJoinWithinTheBudget) {
  using Parts = std::vector<std::optional<std::string>>;
  EXPECT_EQ(join_pipeline_intent_parts(Parts{std::nullopt, "", "  "}), std::nullopt);
  // Parts are trimmed before they are compared, so the padded repeat of "x" is dropped.
  EXPECT_EQ(join_pipeline_intent_parts(Parts{"x", "  x ", "y"}), "x | y");
  // The limit of 900 applies to the first part too, which is cut rather than dropped.
  EXPECT_EQ(join_pipeline_intent_parts(Parts{std::string(1000, 'a')}), std::string(900, 'a'));
  // 860 + separator leaves 37: the overflowing part ends the join, even before a short one.
  EXPECT_EQ(join_pipeline_intent_parts(Parts{std::string(860, 'a'), std::string(100, 'b'), "c"}),
            std::string(860, 'a'));
  // 850 plus the 3 characters of the separator leaves 47, enough to be worth a shortened part.
  EXPECT_EQ(join_pipeline_intent_parts(Parts{std::string(850, 'a'), std::string(100, 'b')}),
            std::string(850, 'a') + " | " + std::string(47, 'b'));
  // Room of exactly 40 after the separator cuts the part there (trailing space trimmed); 39 drops it.
  const std::string tail = std::string(39, 'b') + "  tail";
  EXPECT_EQ(join_pipeline_intent_parts(Parts{std::string(857, 'a'), tail}),
            std::string(857, 'a') + " | " + std::string(39, 'b'));
  EXPECT_EQ(join_pipeline_intent_parts(Parts{std::string(858, 'a'), tail}), std::string(858, 'a'));
}

TEST(WeakEvidenceTest, PreciseTermsAndCollection) {
  // Each term has a mark of code: an underscore, letters with digits, dots, a slash, all capitals,
  // an inner capital or a leading one. Surrounding backticks are ignored.
  for (const char* t : {"snake_case", "sha256", "a.b.c", "src/lib", "JSON", "parseArgs", "Tokenizer", "`parse_x`"}) {
    EXPECT_TRUE(is_precise_weak_evidence_term(t)) << t;
  }
  // Once its backticks are removed "`x`" is too short, and digits alone do not qualify. "Review"
  // fails where "Tokenizer" passes, so a leading capital is not sufficient by itself.
  for (const char* t : {"`x`", "ab", "2024", "Review", "tokenizer", "\u5206\u8bcd\u5668"}) {
    EXPECT_FALSE(is_precise_weak_evidence_term(t)) << t;
  }
  EXPECT_TRUE(is_weak_evidence_plan("qmd_lex_1"));
  EXPECT_FALSE(is_weak_evidence_plan("reasoning"));

  // The nlp plan is not a weak-evidence plan, so its keyword is skipped even though it looks
  // precise. Punctuation is trimmed from ",PARSEARGS;", which then repeats parseArgs in another
  // case; the spelling met first is kept.
  EXPECT_THAT(collect_weak_evidence_terms({plan("nlp", {"NotWeak"}),
                                           plan("phrases", {}, "Find where parseArgs reads config.json"),
                                           plan("expand_1", {",PARSEARGS;", "Other_Term"})}),
              ElementsAre("parseArgs", "config.json", "Other_Term"));
  // The list stops at 32 terms in the order they are found, so term_32 to term_39 are left out.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("term_" + std::to_string(i));
  const auto capped = collect_weak_evidence_terms({plan("code_literals", many)});
  ASSERT_EQ(capped.size(), 32u);
  EXPECT_EQ(capped.back(), "term_31");
}

// Nothing separates the Chinese verb from init_module, so the two come out as a single term. ASCII
// parentheses around Bar are removed like the full-width marks.
TEST(WeakEvidenceTest, QueryTextSplitsAtFullWidthPunctuationButKeepsLiteralsWhole) {
  // Full-width separators split as their ASCII forms do; underscores, full stops,
  // hyphens and slashes stay inside a term, so dotted, hyphenated and path-like
  // literals survive as one.
  EXPECT_THAT(collect_weak_evidence_terms(
                  {plan("phrases", {}, "查找init_module，pkg.sub-mod；src/net/core：MAX_LEN、Foo？(Bar)")}),
              ElementsAre("查找init_module", "pkg.sub-mod", "src/net/core", "MAX_LEN", "Foo", "Bar"));
}

TEST(WeakEvidenceTest, MatchCountsByPlanFamily) {
  // The old nlp_matches value is replaced, not added to, and a key unrelated to plans is left
  // alone. Numbered plans are summed by family: expand_0 and expand_1 give 1 + 2 = 3, and
  // code_hyde with code_literals gives 0 + 1 = 1.
  NamedList<std::int64_t> path_meta = {{"nlp_matches", 99}, {"planner", 1}};
  NamedList<std::vector<RgMatch>> raw = {{"nlp", {RgMatch{}}},
                                         {"expand_1", {RgMatch{}, RgMatch{}}},
                                         {"expand_0", {RgMatch{}}},
                                         {"qmd_lex_2", {RgMatch{}}},
                                         {"code_hyde", {}},
                                         {"code_literals", {RgMatch{}}},
                                         {"bridge_entity_3", {RgMatch{}}}};
  record_plan_match_counts(path_meta, raw);
  const NamedList<std::int64_t> expected = {{"nlp_matches", 1}, {"planner", 1},          {"bridge_matches", 1},
                                            {"code_matches", 1}, {"expand_matches", 3}, {"qmd_lex_matches", 1}};
  EXPECT_EQ(path_meta, expected);
}

TEST(WeakEvidenceTest, SwitchesAndLocalizerFiles) {
  config::Config config;
  // With the default configuration and no override, reranking is off.
  EXPECT_FALSE(noindex_use_rerank(config, nullptr));
  // A non-string entry is converted to text instead of being dropped. A value that is not a list,
  // or a missing key, gives no files.
  EXPECT_THAT(localizer_strong_files({{"strong_proposals", {"a.py", 3}}}), ElementsAre("a.py", "3"));
  EXPECT_TRUE(localizer_strong_files({{"strong_proposals", "a.py"}}).empty());
  EXPECT_TRUE(localizer_strong_files(ordered_json::object()).empty());
}

TEST(StrictBudgetTest, OriginalPlanThenRoundRobin) {
  const auto nlp = plan("nlp"), e0 = plan("expand_0"), r = plan("reasoning"), ph = plan("phrases");
  using B = NamedList<std::int64_t>;
  // The original plan uses up the whole total, yet the other plans stay in the result with 0.
  EXPECT_EQ(allocate_strict_plan_candidate_budgets({nlp, e0, r}, 5, 5), (B{{"nlp", 5}, {"expand_0", 0}, {"reasoning", 0}}));
  // The 3 left after the original share are dealt one at a time: expand_0, reasoning, expand_0.
  EXPECT_EQ(allocate_strict_plan_candidate_budgets({nlp, e0, r}, 6, 3), (B{{"nlp", 3}, {"expand_0", 2}, {"reasoning", 1}}));
  // Without an nlp plan the first plan takes the original share of 1 and the rest goes to the
  // other.
  EXPECT_EQ(allocate_strict_plan_candidate_budgets({e0, ph}, 4, 1), (B{{"expand_0", 1}, {"phrases", 3}}));
  // A single plan has nobody to share with, so it receives the full total and not just the
  // original share.
  EXPECT_EQ(allocate_strict_plan_candidate_budgets({e0}, 4, 1), (B{{"expand_0", 4}}));
  EXPECT_EQ(allocate_strict_plan_candidate_budgets({nlp, e0}, 0, 0), (B{{"nlp", 0}, {"expand_0", 0}}));
  EXPECT_TRUE(allocate_strict_plan_candidate_budgets({}, 3, 1).empty());
  EXPECT_THROW(allocate_strict_plan_candidate_budgets({nlp}, 3, 4), rt::ValueError);
  // The original plan is the first "nlp" wherever it stands; the rest share in list order.
  const auto a = plan("a"), b = plan("b"), c = plan("c");
  // The remaining 10 - 4 = 6 are split over a, b and c, two each, and the result keeps the order
  // of the input list.
  EXPECT_EQ(allocate_strict_plan_candidate_budgets({a, nlp, b, c}, 10, 4), (B{{"a", 2}, {"nlp", 4}, {"b", 2}, {"c", 2}}));
  // Invalid budgets are refused before the plan list is looked at.
  for (const auto& [total, original] : std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 5}, {-1, 0}, {3, -1}}) {
    // Caught by hand because the message is checked too; ADD_FAILURE covers a call that returns
    // without throwing. The plan list is empty here, which on its own would be a valid input.
    try {
      allocate_strict_plan_candidate_budgets({}, total, original);
      ADD_FAILURE() << total << " " << original;
    } catch (const rt::ValueError& error) {
      EXPECT_STREQ(error.what(), "invalid strict candidate budget");
    }
  }
}

TEST(DeadlineSafePrefixTest, PublishesOnlyASupportedProtectedHead) {
  // Score and line range are the same in every row, so the rows differ only in path and content.
  const auto row = [](int i, const std::string& content) {
    return SearchResult(-1, "f" + std::to_string(i) + ".c", content, std::nullopt, std::nullopt, 1, 5, 0.5);
  };
  Rows supported, unsupported;
  for (int i = 0; i < 20; ++i) {
    supported.push_back(row(i, "spin_lock_irqsave takes the spin lock " + std::to_string(i)));
    // The head says nothing of the query; only rows below it do.
    unsupported.push_back(row(i, i < 3 ? "unrelated words " + std::to_string(i) : "spin lock " + std::to_string(i)));
  }
  const auto files = [](const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.file_path);
    return out;
  };
  // At most three rows are published although ten are asked for and twenty exist. A smaller limit
  // shortens the head further, and a single row is enough input.
  EXPECT_THAT(files(deadline_safe_noindex_prefix(supported, "spin lock", 10, nullptr)), ElementsAre("f0.c", "f1.c", "f2.c"));
  EXPECT_THAT(files(deadline_safe_noindex_prefix(supported, "spin lock", 2, nullptr)), ElementsAre("f0.c", "f1.c"));
  EXPECT_THAT(files(deadline_safe_noindex_prefix({supported[4]}, "spin lock", 10, nullptr)), ElementsAre("f4.c"));
  EXPECT_TRUE(deadline_safe_noindex_prefix(supported, "spin lock", 0, nullptr).empty());
  EXPECT_TRUE(deadline_safe_noindex_prefix(supported, "spin lock", -3, nullptr).empty());
  // Support has to come from the head itself. The matching rows from index 3 on neither justify
  // the head nor move up into it, so the result is empty.
  EXPECT_TRUE(deadline_safe_noindex_prefix(unsupported, "spin lock", 10, nullptr).empty());
}

TEST(DriverDetailTest, ContextLinesHydeStateAndStageTimeout) {
  // An integer or numeric text is accepted, and a negative value becomes 0. Other text, a
  // fraction, a boolean or a missing key falls back to 5.
  const std::vector<std::pair<ordered_json, std::int64_t>> cases = {
      {{{"context_lines", 3}}, 3}, {{{"context_lines", "7"}}, 7}, {{{"context_lines", -2}}, 0},
      {{{"context_lines", "x"}}, 5}, {{{"context_lines", 2.5}}, 5}, {{{"context_lines", true}}, 5},
      {ordered_json::object(), 5}};
  for (const auto& [meta, lines] : cases) EXPECT_EQ(detail::lexical_context_lines(meta), lines) << meta.dump();

  // The checks have an order: a present text wins over a recorded failure, and a failure wins over
  // the fast mode. After that either the fast mode or the last flag gives "disabled", and "absent"
  // is what remains.
  EXPECT_EQ(detail::hyde_state(true, {"hyde_failed"}, "fast", true), "present");
  EXPECT_EQ(detail::hyde_state(false, {"hyde_failed"}, "fast", false), "failed");
  EXPECT_EQ(detail::hyde_state(false, {}, "normal", true), "disabled");
  EXPECT_EQ(detail::hyde_state(false, {}, "fast", false), "disabled");
  EXPECT_EQ(detail::hyde_state(false, {}, "normal", false), "absent");

  EXPECT_EQ(detail::stage_timeout(120.0, std::nullopt), 120.0);
  // A deadline already passed gives 0, not a negative timeout.
  EXPECT_EQ(detail::stage_timeout(120.0, rg_status::monotonic_now() - 1.0), 0.0);
  // The clock moves on between the two calls, so the remaining time is at most 30 and cannot be
  // compared exactly. The lower bound leaves ten seconds of slack for a slow machine.
  const double left = detail::stage_timeout(120.0, rg_status::monotonic_now() + 30.0);
  EXPECT_GT(left, 20.0);
  EXPECT_LE(left, 30.0);
}

}  // namespace
}  // namespace kavri::local_search::search
