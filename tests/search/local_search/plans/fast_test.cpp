/*
 * Runs build_fast_query_plans from query to finished plans, then tests generated-keyword scoring
 * on its own. Most cases use a client bundle without model routes, so the plans rest on text
 * processing alone. A second bundle computes embeddings in process from letter counts, which makes
 * scores, traces and the query embedding checkable without a model. The tagger environment is
 * registered once for the whole test program and is set up before the tests run.
 */
#include <gtest/gtest.h>

#include "kavri/config/settings.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/search/local_search/plans/plans.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::local_search::plans {
namespace {

using Words = std::vector<std::string>;
using rt::deadline::Deadline;

// Initialising this variable is what registers the environment, before main starts running tests.
// GoogleTest owns the object afterwards and deletes it, so it must not be deleted here. The
// pointer itself is not read, hence maybe_unused.
[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

Words names(const std::vector<NoIndexQueryPlan>& plans) {
  Words out;
  for (const auto& p : plans) out.push_back(p.name);
  return out;
}

// No model route of any kind: every model-backed channel is unconfigured.
std::shared_ptr<clients::Clients> unconfigured() {
  return std::make_shared<clients::Clients>(std::make_shared<const config::Settings>());
}

// The embeddings route of the bundle is not built yet, so a bundle that answers
// embeddings itself stands in for it: letter-count vectors, deterministic, so that
// texts sharing letters score as related.
class LetterEmbeddingClients : public clients::Clients {
 public:
  // settings() is static so that it can be called here, while the base class is being built and
  // the derived object does not yet exist.
  LetterEmbeddingClients() : Clients(std::make_shared<const config::Settings>(settings())) {}
  std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                           bool, bool) override {
    // Counts calls, not texts, so a value of 1 shows that all texts went through in one batch.
    ++calls;
    std::vector<clients::Vector> out;
    for (const auto& t : texts) {
      // Slots 0 to 25 count the letters a to z, and slot 26 holds a small constant. Without that
      // constant, a text with no lowercase letters would give an all-zero vector, whose cosine
      // similarity is undefined. Capitals are not counted, so "Retry" contributes e, t, r and y.
      clients::Vector v(27, 0.0f);
      v[26] = 0.01f;
      for (char c : t)
        if (c >= 'a' && c <= 'z') v[static_cast<std::size_t>(c - 'a')] += 1.0f;
      out.push_back(v);
    }
    return out;
  }
  int calls = 0;

 private:
  static config::Settings settings() {
    config::Settings s;
    // A non-empty URL makes the embedding route count as configured. The override of embed_texts
    // answers in process, so this address is not contacted for embeddings.
    s.embedding_url = "http://127.0.0.1:9/v1";
    return s;
  }
};

// These seven keys sit between nlp_keywords and extra_keywords in the meta of an nlp result. The
// table test compares them in this order.
const PathMeta FAST_META_KEYS_ZERO = {{"phrases_keywords", 0}, {"qmd_lex_keywords", 0}, {"hyde_keywords", 0},
                                      {"code_hyde_keywords", 0}, {"english_keywords", 0}, {"expand_paths", 0},
                                      {"expand_keywords", 0}};

TEST(FastPlans, RequestsTable) {
  struct Case {
    std::string label;
    std::string query;
    FastPlanOptions options;
    Words plan_names;
    std::vector<Words> keywords;  // per plan
    std::vector<std::string> degrade;
  };
  // Takes default options, applies the lambda and returns the result, so each table row can state
  // its one changed option inside the initialiser.
  auto opts = [](auto&& edit) {
    FastPlanOptions o;
    edit(o);
    return o;
  };
  // Phrases come before single words. In the combined list, both phrases lead and the words of
  // both sentences follow.
  const Words retry{"retry budget configured", "where", "retry", "budget", "configured"};
  const Words logged{"are timeout errors logged", "timeout", "errors", "logged"};
  const Words both{"retry budget configured", "are timeout errors logged", "where", "retry", "budget",
                   "configured", "timeout", "errors", "logged"};
  const std::string two_asks = "where is the retry budget configured. how are timeout errors logged";
  // Rows are meant to be read in pairs. A deadline far ahead changes nothing, and code mode drops
  // the operand plans for the same two asks. The dotted name is a grep query until that option is
  // turned off, and then it becomes the single nlp keyword. A query made only of stopwords falls
  // back to its full text.
  const std::vector<Case> cases = {
      {"document query", "where is the retry budget configured", {}, {"nlp"}, {retry}, {}},
      {"under a planning deadline", "where is the retry budget configured",
       opts([](auto& o) { o.deadline_s = Deadline::after(120.0); }), {"nlp"}, {retry}, {}},
      {"extra terms", "where is the retry budget configured",
       opts([](auto& o) { o.extra_query_terms = Words{" Backoff ", "backoff"}; }), {"nlp", "extra"},
       {retry, {"backoff"}}, {}},
      {"several asks", two_asks, {}, {"nlp", "query_operand_1", "query_operand_2"}, {both, retry, logged}, {}},
      {"several asks in code mode", two_asks, opts([](auto& o) { o.code_mode = true; }), {"nlp"}, {both}, {}},
      {"pure grep", "retry_budget.max_attempts", opts([](auto& o) { o.skill_mode = true; }), {"grep_literal"},
       {{"retry_budget.max_attempts"}}, {}},
      {"pure grep off", "retry_budget.max_attempts", opts([](auto& o) { o.enable_pure_grep = false; }), {"nlp"},
       {{"retry_budget.max_attempts"}}, {}},
      {"too broad", ".*", {}, {}, {}, {"too_broad_regex"}},
      {"only stopwords", "the of and", {}, {"nlp"}, {{"the of and"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = build_fast_query_plans(c.query, unconfigured(), c.options);
    EXPECT_EQ(names(result.plans), c.plan_names);
    // A fatal check, because the loop below indexes the plans by the number of expected keyword
    // lists.
    ASSERT_EQ(result.plans.size(), c.keywords.size());
    for (std::size_t i = 0; i < c.keywords.size(); ++i) EXPECT_EQ(result.plans[i].keywords, c.keywords[i]);
    EXPECT_EQ(result.degrade_reasons, c.degrade);
    EXPECT_TRUE(result.code_hyde_phrases.empty());
    EXPECT_FALSE(result.query_embedding);
    // Grep and too-broad results skip this block because their meta has a different layout.
    if (!result.plans.empty() && result.plans[0].name == "nlp") {
      const auto& nlp = result.plans[0];
      EXPECT_DOUBLE_EQ(nlp.semantic_weight, 0.9);
      EXPECT_EQ(nlp.query_text, c.query);
      EXPECT_FALSE(nlp.keywords.empty());
      EXPECT_TRUE(!nlp.kw_scores || !nlp.kw_scores->empty());  // empty means absent
      // The nine entries are nlp_keywords, the seven fixed zeros and extra_keywords. The last is
      // present even when no extra terms were given, although append_extra_query_plan alone writes
      // nothing in that case.
      ASSERT_EQ(result.path_meta.size(), 9u);
      EXPECT_EQ(result.path_meta[0].first, "nlp_keywords");
      EXPECT_EQ(PathMeta(result.path_meta.begin() + 1, result.path_meta.end() - 1), FAST_META_KEYS_ZERO);
      EXPECT_EQ(result.path_meta.back().first, "extra_keywords");
    }
    for (const auto& p : result.plans)
      EXPECT_EQ(p.independent_support, !is_query_operand_plan(p.name)) << p.name;
  }
}

TEST(FastPlans, AllowEmptyKeywordsKeepsAnEmptyKeywordPlan) {
  FastPlanOptions o;
  // The same query without this option gets its full text as a keyword, as the last table row
  // shows. Here the plan stays, with no keywords and a count of 0.
  o.allow_empty_keywords = true;
  auto result = build_fast_query_plans("the of and", unconfigured(), o);
  ASSERT_EQ(names(result.plans), (Words{"nlp"}));
  EXPECT_TRUE(result.plans[0].keywords.empty());
  EXPECT_EQ(meta_get(result.path_meta, "nlp_keywords"), 0);
}

TEST(FastPlans, MissedDeadlineFallsBackToLexicalTerms) {
  FastPlanOptions o;
  // A deadline already in the past makes the fallback certain and independent of how fast the test
  // runs.
  o.deadline_s = Deadline::after(-1.0);
  o.extra_query_terms = Words{"backoff"};
  const std::string query = "Where is retry_budget set?";
  auto result = build_fast_query_plans(query, unconfigured(), o);
  EXPECT_EQ(result.degrade_reasons, (Words{"planning_deadline_exceeded"}));
  // The extra term gets its own plan here, whereas fallback_query_plans merges such terms into
  // nlp.
  ASSERT_EQ(names(result.plans), (Words{"nlp", "extra"}));
  const auto& nlp = result.plans[0];
  // The expected keywords are built from the same two steps, splitting into lexical terms and then
  // removing stopwords, so the check does not depend on the exact stoplist.
  EXPECT_EQ(nlp.keywords, nlp::filter_stopwords(deterministic_lexical_terms(query)));
  EXPECT_FALSE(nlp.kw_scores);
  EXPECT_FALSE(nlp.keyword_trace);
  EXPECT_FALSE(result.query_embedding);
}

TEST(FastPlans, SkillModeAddsVerbatimWordsOutsideCodeMode) {
  const std::string query = "workflow to deploy documentation sites";
  FastPlanOptions skill;
  skill.skill_mode = true;
  FastPlanOptions code_skill = skill;
  code_skill.code_mode = true;
  auto plain = build_fast_query_plans(query, unconfigured(), {});
  auto with_skill = build_fast_query_plans(query, unconfigured(), skill);
  auto with_code = build_fast_query_plans(query, unconfigured(), code_skill);
  // Code mode overrides skill mode for this plan: with both on, its keywords equal those of code
  // mode alone. The lambda is called on the spot to build those options.
  EXPECT_EQ(with_code.plans[0].keywords, build_fast_query_plans(query, unconfigured(), [] {
                                           FastPlanOptions o;
                                           o.code_mode = true;
                                           return o;
                                         }()).plans[0].keywords);
  // Each added word is a single query word that the plan did not already hold.
  const auto& base = plain.plans[0].keywords;
  const auto& grown = with_skill.plans[0].keywords;
  // Must be fatal: std::equal below reads as many elements from the grown list as the base list
  // has. It then shows that added words go at the end and the earlier keywords keep their places.
  ASSERT_GE(grown.size(), base.size());
  EXPECT_TRUE(std::equal(base.begin(), base.end(), grown.begin()));
  for (auto it = grown.begin() + static_cast<std::ptrdiff_t>(base.size()); it != grown.end(); ++it) {
    EXPECT_EQ(it->find(' '), std::string::npos);
    EXPECT_NE(query.find(*it), std::string::npos) << *it;
  }
}

TEST(FastPlans, EmbeddingRouteGivesScoresTraceAndQueryEmbedding) {
  auto clients = std::make_shared<LetterEmbeddingClients>();
  // The table test gets no query embedding from the unconfigured bundle. With this one the result
  // carries the query's own vector, 27 slots long like those of the stub, along with scores and a
  // trace.
  auto result = build_fast_query_plans("where is the retry budget configured", clients, {});
  EXPECT_TRUE(result.degrade_reasons.empty());
  ASSERT_EQ(names(result.plans), (Words{"nlp"}));
  EXPECT_TRUE(result.plans[0].keyword_trace);
  EXPECT_GT(clients->calls, 0);
  ASSERT_TRUE(result.query_embedding);
  EXPECT_EQ(result.query_embedding->size(), 27u);
  ASSERT_TRUE(result.plans[0].kw_scores);
  EXPECT_FALSE(result.plans[0].kw_scores->empty());
}

TEST(GeneratedKeywordScoring, RanksAgainstTheQueryAndDegrades) {
  // The first entry shares no letters with the query, the third repeats the second apart from case
  // and a trailing space, and the last is blank.
  const Words generated{"zzz qqq", "retry budget", "Retry Budget ", "  "};
  // No embedding route: the input unscored, no call.
  auto none = detail::score_generated_keywords_against_query("retry budget", generated, *unconfigured());
  // Without a route the list comes back exactly as given, with the duplicate and the blank entry
  // still in it.
  EXPECT_EQ(none.keywords, generated);
  EXPECT_FALSE(none.scores);

  LetterEmbeddingClients clients;
  auto scored = detail::score_generated_keywords_against_query("retry budget", generated, clients);
  EXPECT_EQ(clients.calls, 1);
  // "retry budget" has the same letter counts as the query, while "zzz qqq" overlaps with it only
  // in the small constant slot. The scores are cut down along with the keywords, so one entry
  // remains.
  EXPECT_EQ(scored.keywords, (Words{"retry budget"}));  // the unrelated tail is cut
  ASSERT_TRUE(scored.scores);
  EXPECT_EQ(scored.scores->size(), 1u);
  EXPECT_TRUE(scored.scores->contains("retry budget"));

  // A route that fails degrades inside the reranker: every distinct candidate, in
  // the order given, all kept.
  config::Settings broken;
  broken.embedding_url = "http://127.0.0.1:9/v1";
  // A plain bundle with the URL set but without the letter-count override, so scoring starts and
  // then meets the failing route.
  clients::Clients unbuilt(std::make_shared<const config::Settings>(broken));
  auto fallback = detail::score_generated_keywords_against_query("retry budget", generated, unbuilt);
  // Four inputs become two, because the duplicate and the blank are still removed. Without usable
  // scores "zzz qqq" keeps its first place and is not cut.
  EXPECT_EQ(fallback.keywords, (Words{"zzz qqq", "retry budget"}));
}

}  // namespace
}  // namespace kavri::local_search::plans
