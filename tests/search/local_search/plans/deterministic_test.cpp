/*
 * Exercises plan builders that work from the query text and supplied keywords, with no client
 * bundle involved. The append functions grow a caller's plan vector and PathMeta in place, so
 * several tests call them in turn on one pair, and later expectations rest on what earlier calls
 * left behind. The remaining functions return fresh plans, word lists or weights, many of them
 * checked through tables of input and expected output. Keyword order, the order of meta entries,
 * and the difference between an absent value and an empty or zero one are all part of what is
 * checked.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/plans/plans.h"

namespace kavri::local_search::plans {
namespace {

using namespace detail;
using Words = std::vector<std::string>;

// The name matters to some callers: skill_literal_term_plans extends a plan named "nlp" and
// returns the same plan renamed "extra" unchanged. Scores default to absent, which the tests keep
// apart from an empty ScoreMap.
NoIndexQueryPlan nlp_plan(Words keywords, std::optional<ScoreMap> scores = std::nullopt) {
  NoIndexQueryPlan p;
  p.name = "nlp";
  p.query_text = "q";
  p.keywords = std::move(keywords);
  p.semantic_weight = 0.9;
  p.kw_scores = std::move(scores);
  return p;
}

Words names(const std::vector<NoIndexQueryPlan>& plans) {
  Words out;
  for (const auto& p : plans) out.push_back(p.name);
  return out;
}

TEST(DeterministicAppenders, ExtraCodeLiteralAndCodeHydePlans) {
  std::vector<NoIndexQueryPlan> plans;
  PathMeta meta;
  // Absent terms, an empty list and a list of blanks all mean "no extra terms". None of them adds
  // a plan, and none writes even a zero count to the meta.
  for (const ExtraTerms& none : {ExtraTerms{}, ExtraTerms{Words{}}, ExtraTerms{Words{" ", ""}}})
    append_extra_query_plan(plans, meta, none);
  EXPECT_TRUE(plans.empty());
  EXPECT_TRUE(meta.empty());

  // Terms are trimmed and lowercased before duplicates are removed, so " Foo " and "foo" collapse
  // into one. Three inputs give two keywords, and the meta counts the two that remain.
  append_extra_query_plan(plans, meta, Words{" Foo ", "foo", "BAR"});
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].keywords, (Words{"foo", "bar"}));
  EXPECT_EQ(plans[0].query_text, "foo bar");
  EXPECT_EQ(plans[0].kw_scores, (ScoreMap{{"foo", 1.0}, {"bar", 1.0}}));
  EXPECT_DOUBLE_EQ(plans[0].semantic_weight, 0.4);
  EXPECT_EQ(meta, (PathMeta{{"extra_keywords", 2}}));

  append_code_literal_plan("why does the parser fail", plans, meta);
  EXPECT_EQ(plans.size(), 1u);
  EXPECT_EQ(meta_get(meta, "code_literal_keywords"), 0);  // written also when there are none

  // Builds twelve code-like words: QueryError plus name_1 to name_11. All twelve become keywords,
  // but the query text holds eight, and the underscore names go ahead of QueryError although it
  // comes first in the query. Its score is stored under the lowercase key.
  std::string twelve = "QueryError";
  for (int i = 1; i < 12; ++i) twelve += " name_" + std::to_string(i);
  append_code_literal_plan(twelve, plans, meta);
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[1].name, "code_literals");
  EXPECT_EQ(plans[1].keywords.size(), 12u);
  EXPECT_EQ(plans[1].query_text, "name_1 name_2 name_3 name_4 name_5 name_6 name_7 name_8");
  EXPECT_EQ(plans[1].kw_scores->count("queryerror"), 1u);
  EXPECT_DOUBLE_EQ(plans[1].semantic_weight, 0.04);
  EXPECT_EQ(meta_get(meta, "code_literal_keywords"), 12);
  // Drops the code_literals plan so that the next appended plan lands at index 1 again. The meta
  // keeps its entries, which does not disturb the checks below because they read another key.
  plans.pop_back();

  // With no keywords this appender writes no key at all, unlike append_code_literal_plan, which
  // writes 0. The next check can tell these apart because meta_get returns an optional, and an
  // optional holding 0 would count as true.
  append_code_hyde_plan({}, plans, meta, 0.05, std::nullopt);
  EXPECT_FALSE(meta_get(meta, "code_hyde_keywords"));
  // Seven words show the two limits apart: the query text takes the first five, while the keyword
  // list and the count keep all seven. The empty ScoreMap passed with them ends up as absent
  // scores on the plan.
  const Words seven{"a1", "b2", "c3", "d4", "e5", "f6", "g7"};
  append_code_hyde_plan(seven, plans, meta, 0.05, ScoreMap{});
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[1].name, "code_hyde");
  EXPECT_EQ(plans[1].query_text, "a1 b2 c3 d4 e5");
  EXPECT_EQ(plans[1].keywords, seven);
  EXPECT_FALSE(plans[1].kw_scores);
  EXPECT_DOUBLE_EQ(plans[1].semantic_weight, 0.05);
  EXPECT_EQ(meta_get(meta, "code_hyde_keywords"), 7);

  // Swapping the two flags changes the fourth weight, 0.05 against 0.2, and the closing triple,
  // which sums to 0.40 here and 0.30 below. The other four weights stay the same.
  EXPECT_EQ(select_code_mode_weights(true, false), (PlanWeights{0.2, 0.1, 0.1, 0.05, 0.1, {0.14, 0.13, 0.13}}));
  EXPECT_EQ(select_code_mode_weights(false, true), (PlanWeights{0.2, 0.1, 0.1, 0.2, 0.1, {0.1, 0.1, 0.1}}));
}

TEST(PureGrepPlans, OneResultPerShape) {
  // A sentence that merely contains an identifier is not a grep query, so the result is absent.
  // That differs from a present result without plans, which is what a too-broad pattern gives.
  EXPECT_FALSE(build_pure_grep_query_plans("parse_config fails when the file is empty"));

  // The query keeps its case as keyword and query text, and only the score key is lowercased. The
  // extra terms go through the usual trimming and lowercasing and form a second plan.
  auto literal = build_pure_grep_query_plans("Parse.Config", Words{" Foo ", "bar"});
  ASSERT_TRUE(literal);
  EXPECT_EQ(names(literal->plans), (Words{"grep_literal", "extra"}));
  EXPECT_EQ(literal->plans[0].keywords, (Words{"Parse.Config"}));
  EXPECT_EQ(literal->plans[0].kw_scores, (ScoreMap{{"parse.config", 1.0}}));
  EXPECT_EQ(literal->plans[0].query_text, "Parse.Config");
  EXPECT_DOUBLE_EQ(literal->plans[0].semantic_weight, 0.9);
  EXPECT_EQ(literal->plans[1].keywords, (Words{"foo", "bar"}));
  EXPECT_TRUE(literal->degrade_reasons.empty());
  // The comparison covers order as well as values. Thirteen entries describe the grep run, zeros
  // included, and the extra plan's count comes last as the fourteenth.
  EXPECT_EQ(literal->path_meta, (PathMeta{{"nlp_keywords", 1},
                                          {"grep_keywords", 1},
                                          {"reasoning_keywords", 0},
                                          {"skill_capability_keywords", 0},
                                          {"phrases_keywords", 0},
                                          {"qmd_lex_keywords", 0},
                                          {"hyde_keywords", 0},
                                          {"code_hyde_keywords", 0},
                                          {"english_keywords", 0},
                                          {"expand_paths", 0},
                                          {"expand_keywords", 0},
                                          {"llm_skipped_by_grep_shape", 1},
                                          {"grep_shape_literal", 1},
                                          {"extra_keywords", 2}}));
  EXPECT_FALSE(literal->query_embedding);

  // The classifier is called directly so the expected patterns come from it and are not spelled
  // out here. The fatal check on kind stops the test early if this query is no longer seen as a
  // regex.
  const auto regex_shape = query_shape::classify_query_shape(R"(fn\s+\w+_handler)");
  ASSERT_EQ(regex_shape.kind, "regex");
  // A regex query ignores extra terms: no second plan is built and no extra_keywords entry is
  // written, although a term was supplied.
  auto regex = build_pure_grep_query_plans(R"(fn\s+\w+_handler)", Words{"extra"});
  ASSERT_TRUE(regex);
  EXPECT_EQ(names(regex->plans), (Words{"grep_regex"}));
  EXPECT_EQ(regex->plans[0].match_mode, "regex");
  EXPECT_EQ(regex->plans[0].keywords, regex_shape.regex_patterns);
  EXPECT_FALSE(meta_get(regex->path_meta, "extra_keywords"));

  // As with the regex case, the classifier supplies the expected literals. This shape also records
  // their number under fielded_query_literals, next to its own grep_shape_ marker.
  auto fielded_shape = query_shape::classify_query_shape("author:alice");
  ASSERT_EQ(fielded_shape.kind, "fielded_literal");
  auto fielded = build_pure_grep_query_plans("author:alice");
  ASSERT_TRUE(fielded);
  EXPECT_EQ(fielded->plans[0].keywords, fielded_shape.literals);
  EXPECT_EQ(meta_get(fielded->path_meta, "fielded_query_literals"),
            static_cast<std::int64_t>(fielded_shape.literals.size()));
  EXPECT_EQ(meta_get(fielded->path_meta, "grep_shape_fielded_literal"), 1);
}

TEST(PureGrepPlans, TooBroadShapeEndsPlanningWithItsReason) {
  // Filling in the shape by hand tests grep_path_meta without the classifier. The second argument,
  // 0, shows up as nlp_keywords, and the kind becomes the suffix of the grep_shape_ key.
  query_shape::QueryShape broad;
  broad.kind = "too_broad";
  broad.degrade_reason = "too_broad_regex";
  auto meta = grep_path_meta(broad, 0);
  EXPECT_EQ(meta_get(meta, "nlp_keywords"), 0);
  EXPECT_EQ(meta_get(meta, "grep_shape_too_broad"), 1);
  EXPECT_EQ(meta.size(), 13u);

  const auto shape = query_shape::classify_query_shape(".*");
  ASSERT_EQ(shape.kind, "too_broad");
  // The result is present but has no plans, and the supplied extra term does not create one. The
  // reason is the one the classifier put on the shape, so a caller can see why planning stopped.
  auto result = build_pure_grep_query_plans(".*", Words{"x"});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->plans.empty());
  EXPECT_EQ(result->degrade_reasons, (Words{*shape.degrade_reason}));
  EXPECT_EQ(meta_get(result->path_meta, "llm_skipped_by_grep_shape"), 1);
}

TEST(FailOpenPlans, LexicalTerms) {
  struct Case {
    std::string query;
    Words terms;
  };
  // Inner dots, colons, hyphens and underscores stay within a term, while leading or trailing ones
  // are trimmed: "settings.py." loses its last dot, "-x" becomes "x" and "--" disappears. Case and
  // stopwords are kept. Accented letters split a word, so "naïve" gives "na" and "ve". A lone CJK
  // character is dropped, whereas the lone Latin "x" stays.
  const std::vector<Case> cases = {
      {"Where is pkg.module used in settings.py.", {"Where", "is", "pkg.module", "used", "in", "settings.py"}},
      {"Error: a::b failed -x --", {"Error", "a::b", "failed", "x"}},
      {"e.g. foo-bar_baz. x", {"e.g", "foo-bar_baz", "x"}},
      {"naïve café", {"na", "ve", "caf"}},
      {"我 在 数据库的 地址", {"数据库的", "地址"}},
      {"?!", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(deterministic_lexical_terms(c.query), c.terms) << c.query;
}

TEST(FailOpenPlans, PlanSet) {
  // Extra terms are merged into the nlp plan here and get no plan of their own. "Foo" repeats
  // "foo", so three keywords result from two query words and two extra terms, yet extra_keywords
  // still counts both supplied terms.
  auto set = fallback_query_plans("foo bar", {Words{"Foo", "baz"}, "shared_planning_failed", false, nullptr});
  ASSERT_EQ(names(set.plans), (Words{"nlp"}));
  EXPECT_EQ(set.plans[0].keywords, (Words{"foo", "bar", "baz"}));
  EXPECT_DOUBLE_EQ(set.plans[0].semantic_weight, 0.9);
  EXPECT_FALSE(set.plans[0].kw_scores);
  EXPECT_EQ(set.degrade_reasons, (Words{"shared_planning_failed"}));
  EXPECT_EQ(set.path_meta, (PathMeta{{"nlp_keywords", 3}, {"extra_keywords", 2}}));

  // The third option is what adds the code_literals plan: the same query with false, checked
  // below, gives only nlp.
  auto code = fallback_query_plans("why does parse_config fail", {std::nullopt, "shared_planning_failed", true, nullptr});
  EXPECT_EQ(names(code.plans), (Words{"nlp", "code_literals"}));
  EXPECT_EQ(code.plans[1].keywords, (Words{"parse_config"}));
  EXPECT_EQ(names(fallback_query_plans("why does parse_config fail",
                                       {std::nullopt, "shared_planning_failed", false, nullptr})
                      .plans),
            (Words{"nlp"}));

  // Pure punctuation yields no lexical terms, so the whole query becomes the single keyword and
  // the plan is never empty. The code literal count is still written, as 0.
  auto punct = fallback_query_plans("?!", {std::nullopt, "planning_deadline_exceeded", true, nullptr});
  EXPECT_EQ(punct.plans[0].keywords, (Words{"?!"}));
  EXPECT_EQ(meta_get(punct.path_meta, "nlp_keywords"), 1);
  EXPECT_EQ(meta_get(punct.path_meta, "code_literal_keywords"), 0);
  EXPECT_EQ(punct.degrade_reasons, (Words{"planning_deadline_exceeded"}));
}

// Longer queries are merged into four groups of neighbouring sentences. The expected sizes match
// cuts at i*n/4 rounded down: six sentences cut at 1, 3 and 4, giving sizes 1, 2, 1, 2, and ten
// cut at 2, 5 and 7, giving 2, 3, 2, 3.
TEST(QuerySegments, SentenceGroups) {
  struct Case {
    std::string query;
    Words groups;
  };
  // A full stop does not end a sentence after "JSON", the lone letter "x" or the abbreviation
  // "e.g.", but it does after "parser" or "aa1". Chinese sentence marks split without a following
  // space, and line breaks split too. Blank input gives no groups.
  const std::vector<Case> cases = {
      {"Find the parser. Then the lexer! What about tests? ok",
       {"Find the parser.", "Then the lexer!", "What about tests?", "ok"}},
      {"Use JSON. Then stop.", {"Use JSON. Then stop."}},
      {"x. y", {"x. y"}},
      {"e.g. this. And that", {"e.g. this.", "And that"}},
      {"甲乙。丙丁！戊己", {"甲乙。", "丙丁！", "戊己"}},
      {"one\n\ntwo\nthree", {"one", "two", "three"}},
      {"  \n ", {}},
      {"aa1. bb2. cc3. dd4. ee5.", {"aa1.", "bb2.", "cc3.", "dd4. ee5."}},
      {"aa1. bb2. cc3. dd4. ee5. ff6.", {"aa1.", "bb2. cc3.", "dd4.", "ee5. ff6."}},
      {"s1. s2. s3. s4. s5. s6. s7. s8. s9. t10.", {"s1. s2.", "s3. s4. s5.", "s6. s7.", "s8. s9. t10."}},
  };
  for (const auto& c : cases) EXPECT_EQ(query_segments(c.query), c.groups) << c.query;
}

TEST(QueryOperandPlans, OnePlanPerDistinctGroup) {
  // The query splits into four groups, and the last contains none of the plan's keywords, so three
  // plans come out, numbered from 1. Each takes the keywords found in its group, in the source
  // plan's order and spelling, which is why "Log" precedes "parser".
  const std::string query = "find the blog parser. show lexer tokens. parser and lexer. nothing here";
  const std::vector<NoIndexQueryPlan> plans = {nlp_plan({"Log", "parser", "lexer", "tokens"})};
  auto operands = query_operand_plans(query, plans);
  ASSERT_EQ(names(operands), (Words{"query_operand_1", "query_operand_2", "query_operand_3"}));
  EXPECT_EQ(operands[0].keywords, (Words{"Log", "parser"}));  // "log" inside "blog"
  EXPECT_EQ(operands[0].kw_scores, (ScoreMap{{"log", 1.0}, {"parser", 1.0}}));
  EXPECT_EQ(operands[0].query_text, "find the blog parser.");
  EXPECT_FALSE(operands[0].independent_support);
  // Operand plans weigh slightly less than the 0.9 of the nlp plan they derive from, and the flag
  // above marks them as not independent support.
  EXPECT_DOUBLE_EQ(operands[0].semantic_weight, 0.85);
  EXPECT_EQ(operands[1].keywords, (Words{"lexer", "tokens"}));
  EXPECT_EQ(operands[2].keywords, (Words{"parser", "lexer"}));

  // A repeated group and a group holding all keywords are skipped; one survivor is not enough.
  const std::vector<NoIndexQueryPlan> three = {nlp_plan({"parser", "lexer", "zeta"})};
  // The first two groups both select parser and lexer, so the second is a repeat, and "nothing"
  // selects no keyword. Below, the first group holds all three keywords and drops out. Either way
  // one candidate is left, and the result is empty.
  EXPECT_TRUE(query_operand_plans("parser lexer. lexer parser. nothing", three).empty());
  EXPECT_TRUE(query_operand_plans("parser lexer zeta. parser lexer", three).empty());
  EXPECT_TRUE(query_operand_plans("one sentence only", {nlp_plan({"one", "sentence"})}).empty());
  auto regex_nlp = nlp_plan({"parser", "lexer"});
  regex_nlp.match_mode = "regex";
  EXPECT_TRUE(query_operand_plans("parser lexer. lexer x parser tokens.", {regex_nlp}).empty());
}

TEST(SkillLiteralTerms, AddsQueryVerbatimWordsOfPhrases) {
  const std::string query = "deploy the docs site with pre-commit and set_up ci";
  auto plan = nlp_plan({"deploy the docs site", "Docs", "pre-commit set_up ci"}, ScoreMap{{"deploy the docs site", 0.7}});
  NoIndexQueryPlan other = plan;
  other.name = "extra";
  // Taking one word per phrase at each offset adds "deploy" and "pre-commit" first, then "set_up",
  // then "site". "docs" is not added because "Docs" is already a keyword and case is ignored.
  // "the" and "ci" are not added either.
  auto out = skill_literal_term_plans(query, {plan, other});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1], other);
  // Interleaved by offset: first words of each phrase, then second words, ...
  EXPECT_EQ(out[0].keywords,
            (Words{"deploy the docs site", "Docs", "pre-commit set_up ci", "deploy", "pre-commit", "set_up", "site"}));
  // An added word inherits the score of its phrase, so "deploy" and "site" get 0.7. Words from the
  // unscored third phrase get 0.1, and that phrase itself stays unscored.
  EXPECT_EQ(out[0].kw_scores, (ScoreMap{{"deploy the docs site", 0.7},
                                        {"deploy", 0.7},
                                        {"site", 0.7},
                                        {"pre-commit", 0.1},
                                        {"set_up", 0.1}}));

  // None of the plan's words occurs in this query, so the plan comes back equal to its input.
  auto cjk = skill_literal_term_plans("部署 文档", {plan});
  EXPECT_EQ(cjk[0], plan);
  // An empty score map still counts as scored, so both added words get 0.1. With scores absent, as
  // in the last check, they stay absent.
  auto empty_scores = nlp_plan({"deploy docs"}, ScoreMap{});
  EXPECT_EQ(skill_literal_term_plans("deploy docs", {empty_scores})[0].kw_scores,
            (ScoreMap{{"deploy", 0.1}, {"docs", 0.1}}));
  EXPECT_FALSE(skill_literal_term_plans("deploy docs", {nlp_plan({"deploy docs"})})[0].kw_scores);

  // 25 two-word phrases: the first pass adds 25 words, the list is cut to 20.
  Words phrases;
  // Only words found in the query can be added, so it collects every alpha and beta word. That
  // leaves the limit as the reason some are missing.
  std::string q;
  for (int i = 0; i < 25; ++i) {
    std::string a = "alpha" + std::to_string(i), b = "beta" + std::to_string(i);
    phrases.push_back(a + " " + b);
    q += a + " " + b + " ";
  }
  auto capped = skill_literal_term_plans(q, {nlp_plan(phrases)});
  // The 45 keywords are the 25 phrases plus 20 added words. The words start at index 25 and end at
  // alpha19, so alpha20 to alpha24 and all the beta words are cut.
  ASSERT_EQ(capped[0].keywords.size(), 45u);
  EXPECT_EQ(capped[0].keywords[25], "alpha0");
  EXPECT_EQ(capped[0].keywords[44], "alpha19");
}

TEST(CjkQueryAnchors, LookupQuestions) {
  struct Case {
    std::string query;
    Words anchors;
  };
  // The possessive 的 is removed and a trailing lookup word such as 地址 is cut, so 订单服务的回调地址在哪里
  // gives 订单服务回调. 中 after a place splits the first query into two anchors, but 中国中部地区 stays whole.
  // Five clauses give four anchors, and the long request keeps the twelve characters before 的.
  const std::vector<Case> cases = {
      {"测试环境中订单服务的数据库地址", {"测试环境", "订单服务数据库", "测试环境中订单服务数据库"}},
      {"系统设置中的外网地址在哪里", {"系统设置", "系统设置中"}},
      {"订单服务的回调地址在哪里", {"订单服务回调"}},
      {"API网关的限流配置在哪里", {"API网关限流"}},
      {"中国中部地区的天气", {"中国中部地区天气"}},
      {"nginx的配置在哪里", {}},
      {"服务的地址", {}},
      {"订单服务 回调地址", {}},
      {"在哪儿下载客户端", {}},
      {"订单系统的登录页面，库存系统的管理入口，支付系统的回调地址，会员系统的下载链接，客服系统的帮助页面",
       {"订单系统登录", "库存系统管理", "支付系统回调", "会员系统下载"}},
      {"请帮我查一下公司内部知识库里面关于年度预算审批流程的页面", {"里面关于年度预算审批流程"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_cjk_query_anchors(c.query), c.anchors) << c.query;

  std::vector<NoIndexQueryPlan> plans;
  PathMeta meta;
  // The query text is the anchors joined by spaces, and the meta counts them.
  append_cjk_query_anchor_plan("测试环境中订单服务的数据库地址", plans, meta);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].query_text, "测试环境 订单服务数据库 测试环境中订单服务数据库");
  EXPECT_DOUBLE_EQ(plans[0].semantic_weight, 0.12);
  EXPECT_EQ(meta, (PathMeta{{"query_anchor_keywords", 3}}));
  append_cjk_query_anchor_plan("API网关的限流配置在哪里", plans, meta);
  EXPECT_EQ(plans[1].kw_scores, (ScoreMap{{"api网关限流", 1.0}}));
  // Without anchors no plan is added, but a count already in the meta is reset to 0. The empty
  // meta below shows that the key is not created when it was absent.
  append_cjk_query_anchor_plan("where is the parser", plans, meta);
  EXPECT_EQ(plans.size(), 2u);
  EXPECT_EQ(meta, (PathMeta{{"query_anchor_keywords", 0}}));
  PathMeta untouched;
  append_cjk_query_anchor_plan("where is the parser", plans, untouched);
  EXPECT_TRUE(untouched.empty());
}

TEST(GeneratedKeywordAutocut, LeadingScoreBand) {
  struct Case {
    Words keywords;
    std::optional<ScoreMap> scores;
    Words kept;
    std::optional<ScoreMap> kept_scores;
  };
  // Keywords are kept from the front until one has no score or falls too low. The cases fit a
  // floor of 0.8 times the first score: with 0.9 that is 0.72, so 0.8 stays, 0.7 ends the run, and
  // the later 0.95 is lost. For -1.0 the floor is -0.8, so an equal second score is cut. If the
  // first keyword is unscored, nothing is cut.
  const std::vector<Case> cases = {
      {{"a", "b", "c", "d"},
       ScoreMap{{"a", 0.9}, {"b", 0.8}, {"c", 0.7}, {"d", 0.95}, {"stray", 1.0}},
       {"a", "b"},
       ScoreMap{{"a", 0.9}, {"b", 0.8}}},
      {{"a", "b"}, ScoreMap{{"a", 1.0}, {"b", 0.8}}, {"a", "b"}, ScoreMap{{"a", 1.0}, {"b", 0.8}}},
      {{"a", "b", "c"}, ScoreMap{{"a", 1.0}, {"c", 1.0}}, {"a"}, ScoreMap{{"a", 1.0}}},
      {{"a"}, ScoreMap{}, {"a"}, std::nullopt},
      {{"a", "b"}, std::nullopt, {"a", "b"}, std::nullopt},
      {{"a", "b"}, ScoreMap{{"b", 0.1}}, {"a", "b"}, ScoreMap{{"b", 0.1}}},
      {{"a", "b", "c"}, ScoreMap{{"a", 0.0}, {"b", 0.0}}, {"a", "b"}, ScoreMap{{"a", 0.0}, {"b", 0.0}}},
      {{"a", "b"}, ScoreMap{{"a", -1.0}, {"b", -1.0}}, {"a"}, ScoreMap{{"a", -1.0}}},
  };
  for (const auto& c : cases) {
    auto out = autocut_scored_generated_keywords(c.keywords, c.scores);
    EXPECT_EQ(out.keywords, c.kept);
    EXPECT_EQ(out.scores, c.kept_scores);
  }
  // A key in the keyword's own spelling works, but the lowercase key wins when both exist, giving
  // 0.6 in the next check. No match gives an absent score, not zero.
  EXPECT_EQ(generated_keyword_score("Foo", ScoreMap{{"Foo", 0.3}}), 0.3);
  EXPECT_EQ(generated_keyword_score("Foo", ScoreMap{{"Foo", 0.3}, {"foo", 0.6}}), 0.6);
  EXPECT_EQ(generated_keyword_score("Foo", ScoreMap{}), std::nullopt);
}

}  // namespace
}  // namespace kavri::local_search::plans
