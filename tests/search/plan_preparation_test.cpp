/*
 * Checks how a query plan is prepared once and then shared: which inputs shape its cache key, what
 * the trace and degrade reasons say after each planner outcome, and which environment the planner
 * sees. The tests replace the planner through the build service, so a run can finish, throw, block
 * or report what it was given. Whenever the planner fails, runs out of time or gets no stage slot,
 * the caller still receives a usable plan marked as a deterministic fallback. A prepared plan is
 * then compiled for a root, which must ask for the same mode.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/search/plan_preparation.h"
#include "kavri/search/search.h"
#include "test_files.h"

namespace kavri::search {
namespace {

using local_search::plans::PreparedNoIndexQuery;
using local_search::search::RootPlanOptions;
using local_search::types::NoIndexQueryPlan;
using local_search::types::PlanBuildResult;
using test_support::TempTree;
using Words = std::vector<std::string>;

// One change to the base inputs and whether the key must stay the same. The change is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct KeyCase {
  const char* name;
  void (*change)(PlannerCacheKeyInputs&, config::Config&, config::Settings&);
  bool same;
};

// A key that changes too easily wastes planner calls; one that changes too rarely hands back a
// plan made for other inputs. The table holds both sides.
TEST(SharedPlannerCacheKey, OnlyMeaningChangingValuesChangeTheKey) {
  // Against the base terms foo and bar, " Foo " and "BAR" trim and fold to the same list. For
  // weights only on or off matters: 0.3 to 0.7 keeps the key, 0.3 to 0.0 changes it.
  const KeyCase cases[] = {
      {"terms differ in blanks and case", [](auto& in, auto&, auto&) { in.extra_query_terms = Words{" Foo ", "BAR"}; }, true},
      {"a term of blanks only is dropped", [](auto& in, auto&, auto&) { in.extra_query_terms = Words{"foo", "  ", "bar"}; }, true},
      {"term order counts", [](auto& in, auto&, auto&) { in.extra_query_terms = Words{"bar", "foo"}; }, false},
      {"duplicates count", [](auto& in, auto&, auto&) { in.extra_query_terms = Words{"foo", "bar", "foo"}; }, false},
      {"blank intent is no intent", [](auto& in, auto&, auto&) { in.intent = "   "; }, true},
      {"an intent counts", [](auto& in, auto&, auto&) { in.intent = "config"; }, false},
      {"only a weight's sign counts", [](auto&, auto& c, auto&) { c.search.llm_kw_weight = 0.7; }, true},
      {"a weight turned off counts", [](auto&, auto& c, auto&) { c.search.llm_kw_weight = 0.0; }, false},
      {"a weight turned on counts", [](auto&, auto& c, auto&) { c.search.phrase_weight = 0.3; }, false},
      {"code mode counts", [](auto&, auto& c, auto&) { c.search.code_mode = true; }, false},
      {"model url counts", [](auto&, auto&, auto& s) { s.llm_url = "http://127.0.0.1:9/v2"; }, false},
      {"model name counts", [](auto&, auto&, auto& s) { s.llm_model = "other"; }, false},
      {"the credential does not", [](auto&, auto&, auto& s) { s.llm_api_key = "secret"; }, true},
      {"absent project context is the empty digest", [](auto& in, auto&, auto&) { in.project_context_hash = ""; }, true},
      {"a project context counts", [](auto& in, auto&, auto&) { in.project_context_hash = "abc"; }, false},
      {"the stoplist digest counts", [](auto& in, auto&, auto&) { in.stopword_digest = "d2"; }, false},
      {"the mode counts", [](auto& in, auto&, auto&) { in.mode = "fast"; }, false},
  };
  // Builds all inputs anew for each call, so no change leaks into the next case. A null case gives
  // the base key.
  const auto key_of = [](const KeyCase* c) {
    config::Config config;
    config.search.llm_kw_weight = 0.3;
    config::Settings settings;
    settings.llm_url = "http://127.0.0.1:9/v1";
    settings.llm_model = "chat";
    PlannerCacheKeyInputs in;
    in.query = "where are retries configured";
    in.mode = "normal";
    in.extra_query_terms = Words{"foo", "bar"};
    in.stopword_digest = "d1";
    // in.config and in.settings are not set yet at this point, so a change has to go through its
    // own reference arguments.
    if (c) c->change(in, config, settings);
    in.config = &config;
    in.settings = &settings;
    return shared_planner_cache_key(in);
  };
  const std::string base = key_of(nullptr);
  EXPECT_TRUE(std::regex_match(base, std::regex("[0-9a-f]{64}")));
  // If equal inputs gave different keys, the cases that expect a change would pass for the wrong
  // reason.
  EXPECT_EQ(base, key_of(nullptr));
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_of(&c) == base, c.same);
  }
}

// The smallest build result that counts as a success. Passing reasons turns the same result into a
// degraded one.
PlanBuildResult one_plan(std::vector<std::string> reasons = {}) {
  PlanBuildResult build;
  NoIndexQueryPlan plan;
  plan.name = "nlp";
  plan.query_text = "retries";
  plan.keywords = {"retries"};
  build.plans = {plan};
  build.degrade_reasons = std::move(reasons);
  return build;
}

// The blank intent and the doubled term are deliberate: one must be kept as passed, the other
// reduced to a single "retry". Settings are filled in, so the root's own files are not consulted
// for them.
PrepareSearchPlanRequest request_for(const TempTree& tree) {
  PrepareSearchPlanRequest request;
  request.query = "where are retries configured";
  request.path = tree.root().string();
  request.mode = "fast";
  request.intent = "  ";
  request.extra_query_terms = Words{" Retry ", "retry"};
  request.settings = config::Settings{};
  return request;
}

// Each outcome must agree in four places: source, outcome, fallback reason and degrade reasons. A
// planner that finishes with reasons is still the shared plan, only degraded; one that throws or
// has no time left is replaced by the fallback, and the exception does not reach the caller.
TEST(PrepareSearchPlan, LedgerFollowsThePlannerOutcome) {
  TempTree tree{"kavri-plan-root"};
  const std::string blank_intent = "  ";
  // The deadline is stored as an offset and turned into a clock reading just before the call, so
  // time spent on earlier cases does not eat into it.
  struct Case {
    const char* name;
    std::function<PlanBuildResult()> build;
    std::optional<double> deadline_offset_s;
    std::string source, outcome;
    std::optional<std::string> fallback_reason;
    Words degrade_reasons;
  } cases[] = {
      {"finished", [] { return one_plan(); }, std::nullopt, "shared", "success", std::nullopt, {}},
      {"finished with reasons", [] { return one_plan({"query_llm_unavailable"}); }, 30.0, "shared", "degraded",
       std::nullopt, {"query_llm_unavailable"}},
      {"raised", []() -> PlanBuildResult { throw rt::RuntimeError("planner broke"); }, std::nullopt,
       "deterministic_fallback", "fallback", "shared_planning_failed", {"shared_planning_failed"}},
      {"deadline passed", []() -> PlanBuildResult { ADD_FAILURE() << "planner ran past its deadline"; return {}; },
       -1.0, "deterministic_fallback", "fallback", "planning_deadline_exceeded", {"planning_deadline_exceeded"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareSearchPlanRequest request = request_for(tree);
    if (c.deadline_offset_s) request.deadline_s = detail::monotonic_now() + *c.deadline_offset_s;
    PlanPreparationServices services;
    // Captures the request and the case by reference, which holds because both outlive the call
    // below. The planner gets the extra terms exactly as the caller wrote them; only the finished
    // plan carries the cleaned list.
    services.build = [&](const std::string&, const std::shared_ptr<clients::Clients>& clients, const config::Config&,
                         const std::string&, const RootPlanOptions& options) {
      EXPECT_NE(clients, nullptr);  // made for the run when the caller gives none
      EXPECT_EQ(options.extra_query_terms, request.extra_query_terms);
      EXPECT_NE(options.raw_stopwords, nullptr);
      return c.build();
    };
    const PreparedNoIndexQuery plan = async_prepare_search_plan(request, services);
    EXPECT_EQ(plan.planner_trace.source, c.source);
    EXPECT_EQ(plan.planner_trace.outcome, c.outcome);
    EXPECT_EQ(plan.planner_trace.fallback_reason, c.fallback_reason);
    EXPECT_EQ(plan.degrade_reasons, c.degrade_reasons);
    // Holds for the fallback cases too, where the build service returned nothing.
    EXPECT_FALSE(plan.plans.empty());
    EXPECT_TRUE(std::regex_match(plan.planner_trace_id, std::regex("[0-9a-f]{20}")));
    // The id is stored both on the plan and in its trace, and the two must not drift apart.
    EXPECT_EQ(plan.planner_trace.trace_id, plan.planner_trace_id);
    EXPECT_TRUE(std::regex_match(plan.planner_cache_key, std::regex("[0-9a-f]{64}")));
    EXPECT_GE(plan.planner_trace.duration_ms, 0.0);
    EXPECT_EQ(plan.intent, blank_intent);  // kept as passed
    // " Retry " and "retry" become equal once trimmed and lowercased, and the second is dropped.
    // The key function, by contrast, treats a repeated term as a change.
    EXPECT_EQ(plan.extra_query_terms, Words{"retry"});
    EXPECT_EQ(plan.stopword_source, "builtin");
    EXPECT_TRUE(plan.stopword_terms && !plan.stopword_terms->empty());
    // No project context service was given, so the hash stays unset.
    EXPECT_FALSE(plan.project_context_hash);
  }
}

// The key identifies the inputs and the trace id identifies one run, so two equal requests share
// the first and differ in the second.
TEST(PrepareSearchPlan, EqualInputsShareTheKeyNotTheTraceIdAndRootsCompileIt) {
  TempTree tree{"kavri-plan-root"};
  const PrepareSearchPlanRequest request = request_for(tree);
  PlanPreparationServices services;
  services.build = [](auto&&...) { return one_plan(); };
  // Supplies a fixed hash, so the plan can be checked for carrying it through.
  services.project_context = [](const std::string&, std::optional<std::size_t>) {
    ProjectContext context;
    context.text = "retry service";
    context.hash = "ctx-1";
    return context;
  };
  const PreparedNoIndexQuery first = async_prepare_search_plan(request, services);
  const PreparedNoIndexQuery second = async_prepare_search_plan(request, services);
  EXPECT_EQ(first.planner_cache_key, second.planner_cache_key);
  EXPECT_NE(first.planner_trace_id, second.planner_trace_id);
  EXPECT_EQ(first.project_context_hash, std::optional<std::string>("ctx-1"));

  // The root spells its extra term "RETRY" while the plan holds "retry"; they match after the same
  // cleaning, so the plan is accepted.
  local_search::plans::RootPlanRequest root{request.query, request.mode, request.intent, false, "go",
                                            Words{"RETRY"}};
  EXPECT_EQ(local_search::plans::compile_prepared_query_plan(first, root).plans.size(), 1u);
  // Only the mode differs now. A plan made for "fast" must be refused for "normal" with an error,
  // not quietly reused.
  root.mode = "normal";
  EXPECT_THROW(local_search::plans::compile_prepared_query_plan(first, root), rt::ValueError);
}

// Planner runs share a limited number of slots. When none is free the request must fall back under
// a reason of its own, so that it can be told apart from a failed planner or a missed deadline.
TEST(PrepareSearchPlan, NoFreeStageSlotFallsBackWithItsOwnReason) {
  TempTree tree{"kavri-plan-root"};
  std::atomic<bool> release{false};
  std::atomic<int> refused{0};
  PlanPreparationServices blocking;
  // Keeps its slot until release is set, so slots stay taken for as long as the test needs them.
  blocking.build = [&](auto&&...) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return one_plan();
  };
  // More holders than there are stage slots: once one is refused, every slot is held.
  std::vector<std::thread> holders;
  // Each thread builds its own request, and the 60 second deadline keeps the holders from giving
  // up while the slots are being filled.
  for (int i = 0; i < 16; ++i) {
    holders.emplace_back([&] {
      PrepareSearchPlanRequest request = request_for(tree);
      request.deadline_s = detail::monotonic_now() + 60.0;
      // Reached only once the call returns. Before release is set, a holder that got a slot is
      // still blocked, so an early count comes from one that was turned away.
      if (async_prepare_search_plan(request, blocking).planner_trace.fallback_reason) ++refused;
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits at most 30 seconds, well inside the holders' 60, so a refusal seen here is not an
  // expired deadline. The limit also keeps the test from hanging if no holder is refused.
  while (refused == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  PrepareSearchPlanRequest request = request_for(tree);
  request.deadline_s = detail::monotonic_now() + 60.0;
  PlanPreparationServices services;
  // This planner would answer at once, so a fallback here can only come from the lack of a slot.
  services.build = [](auto&&...) { return one_plan(); };
  const PreparedNoIndexQuery plan = async_prepare_search_plan(request, services);
  // Must come before the joins, or the blocked holders would not return. The checks wait until
  // after them, because leaving the test with threads still joinable would end the process.
  release = true;
  for (std::thread& t : holders) t.join();
  EXPECT_EQ(plan.planner_trace.source, "deterministic_fallback");
  EXPECT_EQ(plan.planner_trace.fallback_reason, std::optional<std::string>("shared_planner_capacity_exhausted"));
  EXPECT_EQ(plan.degrade_reasons, Words{"shared_planner_capacity_exhausted"});
}

// The same request runs twice, first with no request environment active and then inside one. The
// planner records the model URL it sees each time.
TEST(PrepareSearchPlan, AnActiveRequestEnvironmentWinsOverTheRootsOwnFiles) {
  TempTree tree{"kavri-plan-root"};
  tree.write(".kavri/.env", "KAVRI_LLM_URL=http://127.0.0.1:9/v1\nKAVRI_LLM_MODEL=file-model\n");
  PrepareSearchPlanRequest request = request_for(tree);
  // Without settings in the request, preparation has to work them out from the environment, which
  // is the choice under test.
  request.settings.reset();
  std::vector<std::string> seen;
  PlanPreparationServices services;
  // Takes the snapshot inside the planner call, since that is where the environment has to be in
  // force. A missing URL is recorded as an empty string.
  services.build = [&](auto&&...) {
    const auto env = request_env::request_env_snapshot();
    const auto url = env.find("KAVRI_LLM_URL");
    seen.push_back(url == env.end() ? "" : url->second);
    return one_plan();
  };
  const PreparedNoIndexQuery own = async_prepare_search_plan(request, services);
  PreparedNoIndexQuery adopted;
  {
    // The map is empty on purpose: an active environment wins even when it sets nothing, and the
    // root's file does not fill the gaps.
    const request_env::use_request_env scope(request_env::EnvMap{});
    adopted = async_prepare_search_plan(request, services);
  }
  EXPECT_EQ(seen, (Words{"http://127.0.0.1:9/v1", ""}));
  // Model URL and name are part of the key, so a plan made under one environment is not reused
  // under the other.
  EXPECT_NE(own.planner_cache_key, adopted.planner_cache_key);
}

}  // namespace
}  // namespace kavri::search
