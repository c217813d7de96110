/*
 * Tests the two halves of model-assisted planning. The ModelChannels tests turn a request's
 * switches into channel operations with semantic_operations, then run them through
 * prepare_query_semantics or directly, with channel functions that record their arguments, call a
 * scripted server or return at once. The ModelPlanAssembly tests need no server: they hand
 * append_common_llm_plans finished texts and already settled keyword jobs, and check the plans,
 * counts and degrade reasons it appends. A channel function set in a test stays in force only
 * while its scope object lives, so the scope must be held until the operations have run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "model_endpoint_server.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/search/local_search/plans/builders.h"
#include "inflight_calls.h"
#include "kavri/core/request_env.h"

namespace kavri::local_search::plans {
namespace {

using namespace detail;
using rt::deadline::Deadline;
using test_support::ModelEndpointServer;
using Strings = std::vector<std::string>;

class ModelChannels : public ::testing::Test {
 protected:
  ClientsRef bundle() {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    return clients::Clients::from_settings(s);
  }
  // The 5 s call timeout lies within the 10 s deadline and reaches the channel functions as 5.0.
  // The deadline starts to run here, so tests that need a tight one set it again just before use.
  SemanticChannelRequest request(ModelChannelSwitches sw) {
    SemanticChannelRequest r;
    r.clients = bundle();
    r.query = "redis cluster timeout";
    r.semantic_query = r.query;
    r.llm_timeout_s = 5.0;
    r.semantic_deadline_s = Deadline::after(10.0);
    r.switches = sw;
    return r;
  }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(ModelChannels, SwitchesSelectTheChannelsAndExpansionIsRewriteOrDecompose) {
  auto none = semantic_operations(request({}));
  // A channel that is switched off has no operation at all, and preparing a query with none of
  // them is not a degradation.
  EXPECT_FALSE(none.phrases || none.rewrites || none.decompositions || none.translation || none.hyde ||
               none.reasoning || none.skill_capabilities || none.code_hyde);
  auto prepared = query_semantics::prepare_query_semantics("q", none);
  EXPECT_TRUE(prepared.degrade_reasons.empty());

  ModelChannelSwitches sw;
  sw.expand_enabled = true;
  auto rewrite = semantic_operations(request(sw));
  ASSERT_TRUE(rewrite.rewrites);
  EXPECT_FALSE(rewrite.decompositions);
  EXPECT_EQ(rewrite.rewrites->name, "query_expand");
  EXPECT_EQ(rewrite.rewrites->failure_reason, "query_expand_failed");
  // The decompose switch only chooses the kind of expansion. With expand_enabled it replaces the
  // rewrites; alone, as checked below, it selects nothing.
  sw.decompose = true;
  auto decompose = semantic_operations(request(sw));
  EXPECT_FALSE(decompose.rewrites);
  ASSERT_TRUE(decompose.decompositions);
  EXPECT_EQ(decompose.decompositions->name, "query_decompose");
  sw.expand_enabled = false;
  auto neither = semantic_operations(request(sw));
  EXPECT_FALSE(neither.rewrites || neither.decompositions);
}

TEST_F(ModelChannels, ChannelsGetTheirOwnArgumentsOnAForkedBundle) {
  std::mutex mu;
  std::vector<std::pair<std::string, ChannelCallArgs>> calls;
  std::vector<ClientsRef> bundles;
  PlanningChannelFunctions fns;
  // Makes a channel function that logs its name, text and arguments and returns a fixed answer. It
  // captures mu and calls by reference, so both must outlive every call. The lock is needed
  // because channels may run on different threads.
  auto recorder = [&](const char* name, Strings answer) {
    return [&, name, answer](const std::string& text, clients::Clients& c, const ChannelCallArgs& args) {
      std::lock_guard lock(mu);
      calls.emplace_back(std::string(name) + ":" + text, args);
      EXPECT_FALSE(c.closed());
      return answer;
    };
  };
  // The blank middle entry must be dropped: three answers go in and two rewrites come out.
  fns.query_expand = recorder("query_expand", {"rewrite one", " ", "rewrite two"});
  fns.extract_llm_phrases = recorder("phrases", {"redis failover"});
  fns.translate_to_english = [&](const std::string& text, clients::Clients&, const ChannelCallArgs& args) {
    std::lock_guard lock(mu);
    calls.emplace_back("english:" + text, args);
    return std::string("the translation");
  };
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(fns);

  ModelChannelSwitches sw;
  sw.expand_enabled = sw.phrases_enabled = sw.english_enabled = true;
  auto r = request(sw);
  r.intent = "find the fix";
  r.code_mode = true;
  r.code_lang = "rust";
  r.project_context = "a cache service";
  // Differs from the query so that the checks can tell which text each channel was given: the
  // expansion gets the query, the translation gets this one.
  r.semantic_query = "redis 集群 超时";
  auto prepared = query_semantics::prepare_query_semantics(r.query, semantic_operations(r), r.intent,
                                                           r.semantic_deadline_s);
  EXPECT_EQ(prepared.rewrites, (Strings{"rewrite one", "rewrite two"}));
  EXPECT_EQ(prepared.phrases, Strings{"redis failover"});
  EXPECT_EQ(prepared.translation, "the translation");
  EXPECT_TRUE(prepared.degrade_reasons.empty());

  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), 3u);
  // The calls may be logged in any order, so each is recognised by its prefix. The phrases call
  // has no branch of its own and is checked only for its timeout and raise_on_error.
  for (const auto& [what, args] : calls) {
    EXPECT_EQ(args.timeout_s, std::optional<double>(5.0)) << what;
    EXPECT_TRUE(args.raise_on_error) << what;
    if (what.starts_with("query_expand:")) {
      EXPECT_EQ(what, "query_expand:redis cluster timeout");
      EXPECT_EQ(args.n, 3u);
      EXPECT_EQ(args.intent, r.intent);
      EXPECT_TRUE(args.code_mode);
      EXPECT_EQ(args.code_lang, "rust");
      EXPECT_EQ(args.project_context, r.project_context);
    } else if (what.starts_with("english:")) {
      EXPECT_EQ(what, "english:redis 集群 超时");
      EXPECT_EQ(args.project_context, r.project_context);
      // The request carries an intent and code mode, but neither is passed to the translation; it
      // gets the project context only.
      EXPECT_FALSE(args.intent);
      EXPECT_FALSE(args.code_mode);
    }
  }
}

TEST_F(ModelChannels, FailedAndLateChannelsCostOnlyTheirOwnArtifacts) {
  PlanningChannelFunctions fns;
  fns.hyde_generate = [](const std::string& text, clients::Clients& c, const ChannelCallArgs& args) {
    // Lets the end of the test wait for the calls that the deadlines below abandon.
    planning_test::InflightCall counted;
    clients::GenerateOptions o;
    o.timeout = args.timeout_s;
    o.max_retries = 0;
    return c.llm_generate("Write a passage about " + text, 200, o);
  };
  // The translation channel is not offered: it fails like a broken one.
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(fns);
  ModelChannelSwitches sw;
  sw.hyde_enabled = sw.english_enabled = true;
  auto r = request(sw);
  r.semantic_deadline_s = Deadline::after(5.0);
  auto ok = query_semantics::prepare_query_semantics(r.query, semantic_operations(r), std::nullopt,
                                                     r.semantic_deadline_s);
  EXPECT_EQ(ok.hyde_document, "ok");
  EXPECT_EQ(ok.translation, "");
  // The missing translation function costs the translation alone; the passage from the other
  // channel is still delivered.
  EXPECT_EQ(ok.degrade_reasons, Strings{"english_translation_failed"});

  auto slow = test_support::make_chat_completion("late");
  slow.delay = std::chrono::milliseconds(1500);
  server_.script("/v1/chat/completions", {slow});
  sw.english_enabled = false;
  r = request(sw);
  // The answer is held for 1.5 s, so a 0.3 s deadline passes while the request is under way.
  r.semantic_deadline_s = Deadline::after(0.3);
  r.limit_semantic_admission = true;
  auto late = query_semantics::prepare_query_semantics(r.query, semantic_operations(r), std::nullopt,
                                                       r.semantic_deadline_s);
  EXPECT_EQ(late.hyde_document, "");
  // When run through prepare_query_semantics, a late channel gets the same reason as a broken one.
  EXPECT_EQ(late.degrade_reasons, Strings{"hyde_failed"});

  // The adapter reports the abandoned call in flight, and its hook marks the run's
  // cache accounting for the channel.
  r = request(sw);
  r.semantic_deadline_s = Deadline::after(0.3);
  auto ops = semantic_operations(r);
  ASSERT_TRUE(ops.hyde);
  try {
    // Run directly, the operation throws to the caller instead of being turned into a degrade
    // reason.
    ops.hyde->run();
    FAIL() << "no failure";
  } catch (const PlanningDeadlineExceeded& e) {
    EXPECT_TRUE(e.inflight());
  }
  // Running out of time does not mark the accounting by itself. The mark appears only once the
  // hook is called, which this test does by hand.
  EXPECT_TRUE(r.clients->cache_accounting->incomplete_reasons().empty());
  ops.hyde->on_inflight_timeout();
  EXPECT_EQ(r.clients->cache_accounting->incomplete_reasons(), std::set<std::string>{"hyde_planning_timeout"});
  EXPECT_EQ(r.clients->cache_accounting->counter("llm_query_expansion").errors, 1);
  EXPECT_TRUE(planning_test::abandoned_calls_ended());
}

TEST_F(ModelChannels, ACallerDeadlineMakesEveryChannelTakeAPlanningSlot) {
  auto& slots = detail::PLANNING_TIMED_STAGE_SLOTS();
  // Calls abandoned by earlier tests may still hold slots, so this waits up to 10 s for all of
  // them to come back.
  for (int i = 0; i < 1000 && slots.available() != slots.capacity(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<rt::workers::Permit> held;
  // A deadline of 0 s takes only slots that are free now, and the loop ends at the first refusal.
  // The size check that follows proves that this test holds every slot.
  while (auto permit = rt::workers::Permit::try_acquire_until(slots, Deadline::after(0.0)))
    held.push_back(std::move(*permit));
  ASSERT_EQ(held.size(), slots.capacity());
  PlanningChannelFunctions fns;
  // Returns at once, so a deadline can only be missed by waiting for a slot.
  fns.hyde_generate = [](const std::string&, clients::Clients&, const ChannelCallArgs&) { return std::string("doc"); };
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(fns);
  ModelChannelSwitches sw;
  sw.hyde_enabled = true;
  auto r = request(sw);
  r.semantic_deadline_s = Deadline::after(0.3);
  r.limit_semantic_admission = true;
  try {
    semantic_operations(r).hyde->run();
    FAIL() << "ran without a slot";
  } catch (const PlanningDeadlineExceeded& e) {
    // The call never started, so nothing is left in flight and there is nothing to wait for.
    EXPECT_FALSE(e.inflight());
  }
  // All the permits are still held here. Without the admission limit the operation runs anyway,
  // which shows that the limit is what made it wait for a slot.
  r.limit_semantic_admission = false;
  r.semantic_deadline_s = Deadline::after(5.0);
  EXPECT_EQ(semantic_operations(r).hyde->run(), "doc");
}

// ---- Plan assembly

struct Jobs {
  // Every cell is settled before it is added, so reading a job never blocks. CommonLlmPlanArgs
  // keeps only a pointer to this list, so the Jobs object must outlive the assemble call.
  StartedPlanningJobs started;
  // The stored type has to be the one the reader expects under that key: ScoredKeywords for
  // "phrases", QueryKeywordSelection for "expand_N", "hyde" and "english".
  void value(const std::string& key, std::any v) {
    auto cell = std::make_shared<rt::workers::ResultCell<std::any>>();
    cell->set_value(std::move(v));
    started.emplace_back(key, cell);
  }
  // Being a template keeps the error's concrete type in the exception pointer. The assembly needs
  // it to tell an exceeded planning deadline from any other failure.
  template <class E>
  void failure(const std::string& key, E error) {
    auto cell = std::make_shared<rt::workers::ResultCell<std::any>>();
    cell->set_exception(std::make_exception_ptr(error));
    started.emplace_back(key, cell);
  }
};

// The trace is built first because it reads keywords.size(), and the return statement moves the
// keywords away.
models::QueryKeywordSelection selection(Strings keywords, std::map<std::string, double> scores = {}) {
  models::KeywordSelectionTrace trace("kavri.query_keywords/1", "r", static_cast<std::int64_t>(keywords.size()), 0,
                                      static_cast<std::int64_t>(keywords.size()), {}, {}, {});
  return models::QueryKeywordSelection(std::move(keywords), std::move(scores), {}, std::move(trace));
}

// Every count starts at 0, so a channel that adds no plan still shows an entry. The order of the
// keys matters, since a test compares the whole list.
PathMeta zero_meta() {
  PathMeta meta;
  for (auto key : {"phrases_keywords", "hyde_keywords", "english_keywords", "expand_paths", "expand_keywords"})
    meta.emplace_back(key, 0);
  return meta;
}

struct Assembly {
  std::vector<NoIndexQueryPlan> plans;
  PathMeta meta = zero_meta();
  Strings reasons;
  Strings names() const {
    Strings out;
    for (const auto& p : plans) out.push_back(p.name);
    return out;
  }
};

// Takes args by value, so the defaults set here do not leak into the caller's copy. Three
// expansion weights also mean at most three expansion plans.
Assembly assemble(const std::string& query, CommonLlmPlanArgs args) {
  Assembly a;
  if (args.expand_weights.empty()) args.expand_weights = {0.14, 0.13, 0.13};
  args.w_phrases = 0.1;
  args.w_hyde = 0.2;
  args.w_english = 0.1;
  append_common_llm_plans(query, a.plans, a.meta, a.reasons, args);
  return a;
}

TEST(ModelPlanAssembly, NothingWrittenAddsNothing) {
  auto a = assemble("q", {});
  EXPECT_TRUE(a.plans.empty());
  EXPECT_EQ(a.meta, zero_meta());
  EXPECT_TRUE(a.reasons.empty());
}

TEST(ModelPlanAssembly, PhrasesStandAsWrittenWithoutScoresAndScoredWhenTheJobRan) {
  CommonLlmPlanArgs args;
  args.phrases = {"Retry Policy", "retry policy"};
  // Makes 13 phrases, two of which differ only in case. The keywords keep the first spelling and
  // stop at ten: "Retry Policy" and p0 to p8.
  for (int i = 0; i < 11; ++i) args.phrases.push_back("p" + std::to_string(i));
  auto a = assemble("q", args);
  ASSERT_EQ(a.names(), Strings{"phrases"});
  Strings first_ten = {"Retry Policy"};
  for (int i = 0; i < 9; ++i) first_ten.push_back("p" + std::to_string(i));
  EXPECT_EQ(a.plans[0].keywords, first_ten);
  EXPECT_FALSE(a.plans[0].kw_scores);
  EXPECT_FALSE(a.plans[0].keyword_trace);
  // The query text, unlike the keywords, is neither deduplicated nor cut: all 13 phrases are
  // joined, up to p10.
  EXPECT_EQ(a.plans[0].query_text.substr(0, 30), "Retry Policy | retry policy | ");
  EXPECT_TRUE(a.plans[0].query_text.ends_with(" | p10"));
  EXPECT_EQ(meta_get(a.meta, "phrases_keywords"), 10);

  Jobs jobs;
  jobs.value("phrases", keybert_keywords::ScoredKeywords{{"Retry Policy", 0.9}, {"p1", 0.8}, {"p0", 0.5}});
  args.keyword_jobs = &jobs.started;
  auto scored = assemble("q", args);
  EXPECT_EQ(scored.plans[0].keywords, (Strings{"Retry Policy", "p1"}));
  // The phrase scored 0.5 is dropped while 0.9 and 0.8 stay. Score keys are in lower case, but the
  // keywords keep their spelling.
  EXPECT_EQ(scored.plans[0].kw_scores, (ScoreMap{{"retry policy", 0.9}, {"p1", 0.8}}));

  Jobs late;
  late.failure("phrases", PlanningDeadlineExceeded("planning deadline exhausted", true));
  args.keyword_jobs = &late.started;
  auto timed_out = assemble("q", args);
  // A keyword job that ran out of time does not cost the plan: it falls back to the unscored first
  // ten and records the reason.
  EXPECT_EQ(timed_out.plans[0].keywords, first_ten);
  EXPECT_EQ(timed_out.reasons, Strings{"planning_deadline_exceeded"});
}

TEST(ModelPlanAssembly, EveryExpandedQueryWithinTheWeightsGetsOnePlan) {
  CommonLlmPlanArgs args;
  // Four queries meet three weights, so the last is ignored although its keyword job has a result.
  // The third has no word characters, to reach the last fallback.
  args.expanded_queries = {"redis failover steps", "sentinel quorum, election", ".;!", "fourth ignored"};
  args.expansion_name_prefix = "subquery";
  Jobs jobs;
  jobs.value("expand_0", selection({"failover", "steps", "noise"}, {{"failover", 0.9}, {"steps", 0.75}, {"noise", 0.1}}));
  jobs.failure("expand_1", rt::ValueError("extractor broke"));
  jobs.failure("expand_2", PlanningDeadlineExceeded("planning deadline exhausted", true));
  jobs.value("expand_3", selection({"never read"}));
  args.keyword_jobs = &jobs.started;
  auto a = assemble("redis", args);
  ASSERT_EQ(a.names(), (Strings{"subquery_0", "subquery_1", "subquery_2"}));
  EXPECT_EQ(a.plans[0].keywords, (Strings{"failover", "steps"}));
  EXPECT_EQ(a.plans[0].kw_scores, (ScoreMap{{"failover", 0.9}, {"steps", 0.75}}));
  EXPECT_TRUE(a.plans[0].keyword_trace);
  // After a failed job the query's own words become the keywords, split at spaces and the comma,
  // without scores or a trace.
  EXPECT_EQ(a.plans[1].keywords, (Strings{"sentinel", "quorum", "election"}));
  EXPECT_FALSE(a.plans[1].kw_scores);
  EXPECT_FALSE(a.plans[1].keyword_trace);
  // With no words to split out, the whole text serves as the single keyword, so the plan is never
  // left without one.
  EXPECT_EQ(a.plans[2].keywords, Strings{".;!"});
  std::vector<double> weights;
  for (const auto& p : a.plans) weights.push_back(p.semantic_weight);
  EXPECT_EQ(weights, (std::vector<double>{0.14, 0.13, 0.13}));
  // An ordinary error is reported under the channel's own reason, a missed deadline under the
  // shared one, in the order of the queries.
  EXPECT_EQ(a.reasons, (Strings{"query_expand_failed", "planning_deadline_exceeded"}));
  EXPECT_EQ(meta_get(a.meta, "expand_paths"), 3);
  // Two scored keywords, three split words and one whole text: 2 + 3 + 1 = 6.
  EXPECT_EQ(meta_get(a.meta, "expand_keywords"), 6);
}

TEST(ModelPlanAssembly, HypotheticalDocumentAndTranslationNeedSurvivingKeywords) {
  CommonLlmPlanArgs args;
  args.hyde_doc = "A passage.";
  args.english_enabled = true;
  args.english_query = "  Redis cluster timeout ";
  Jobs jobs;
  // The selection succeeds but is empty, so the passage gets no plan and no degrade reason.
  jobs.value("hyde", selection({}));
  // "timeout" has no score and is dropped, which leaves two of the three keywords.
  jobs.value("english", selection({"redis", "cluster", "timeout"}, {{"redis", 0.9}, {"cluster", 0.85}}));
  args.keyword_jobs = &jobs.started;
  auto a = assemble("redis 集群 超时", args);
  ASSERT_EQ(a.names(), Strings{"english"});
  EXPECT_EQ(a.plans[0].query_text, "Redis cluster timeout");
  EXPECT_EQ(a.plans[0].keywords, (Strings{"redis", "cluster"}));
  EXPECT_EQ(meta_get(a.meta, "english_keywords"), 2);
  EXPECT_EQ(meta_get(a.meta, "hyde_keywords"), 0);
  EXPECT_TRUE(a.reasons.empty());

  // A translation that only repeats the query is never waited on.
  Jobs broken;
  broken.failure("hyde", rt::RuntimeError("no"));
  broken.failure("english", rt::RuntimeError("would have failed"));
  args.keyword_jobs = &broken.started;
  // Apart from case and outer spaces this is the same text as the translation. The failure stored
  // under "english" must therefore not show up in the reasons.
  auto b = assemble(" redis CLUSTER timeout", args);
  EXPECT_TRUE(b.plans.empty());
  EXPECT_EQ(b.reasons, Strings{"hyde_failed"});

  Jobs failing;
  failing.failure("hyde", PlanningDeadlineExceeded());
  failing.failure("english", rt::RuntimeError("broken"));
  args.keyword_jobs = &failing.started;
  auto c = assemble("redis 集群", args);
  // Here a failed job costs the whole plan; there is no fallback to the text's own words as there
  // is for expanded queries.
  EXPECT_TRUE(c.plans.empty());
  EXPECT_EQ(c.reasons, (Strings{"planning_deadline_exceeded", "english_translation_failed"}));
}

}  // namespace
}  // namespace kavri::local_search::plans
