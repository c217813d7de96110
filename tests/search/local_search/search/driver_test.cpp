// The pipeline driver end to end on a small real tree: real ripgrep scans, real
// materialization and fusion, every model route unconfigured.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/stage_runtime.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "project_tree.h"
#include "recording_capture.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using test_support::RecordingCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::IsEmpty;

// The real planner tags English with the tagger of a small data directory.
[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

// Fixture for driver runs against the project tree. Each test gets its own instance, so a change
// to `config_`, such as the corpus-regime switch in the grounding test, does not carry over to
// another test. `clients_` is built without settings, which leaves the model routes unconfigured.
class DriverTest : public test_support::ProjectTreeTest {
 protected:
  struct Run {
    Rows page;
    ordered_json noindex;
  };

  // One driver call inside a trace session; the published "noindex" field with it.
  Run run(const std::string& query, const std::vector<NoIndexQueryPlan>& plans, NoIndexPipelineRequest& request,
          const PipelineServices& services = {}) {
    // The session has to be open before the pipeline starts, because the "noindex" field the tests
    // read comes from this session's report. The request goes in by reference, so a test can
    // compare the reasons the driver wrote back to it with the reasons in the trace.
    perf::start_trace_session(query, request.mode);
    Rows page;
    try {
      page = run_noindex_pipeline(query, root_, plans, config_, clients_, request, services);
    } catch (...) {
      // Closes the session on the failing path too, so that a run that throws does not leave it
      // open for the next one. The report is dropped and the exception passed on, since the
      // invariant test checks its type and text.
      perf::end_trace_session();
      throw;
    }
    const auto report = perf::end_trace_session();
    ordered_json noindex;
    // With no report or no "noindex" field the value stays JSON null, and the caller's field
    // checks fail on that.
    if (report && report->contains("noindex")) noindex = report->at("noindex");
    return {std::move(page), std::move(noindex)};
  }

  // One path per row in page order; a file with several rows appears several times.
  static std::vector<std::string> files(const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.file_path);
    return out;
  }

  // Replaces three feedback hooks with fixed answers: feedback is on for "ultra" alone, the seed
  // depth is passed through unchanged, and the payload holds the row count and the reason. Tests
  // can then tell a round the driver skipped from one that was never enabled.
  static PipelineServices with_feedback() {
    PipelineServices services;
    services.feedback.enabled = [](const std::string& mode, const config::Config&) { return mode == "ultra"; };
    services.feedback.seed_top_k = [](const std::string&, const config::Config&, std::int64_t k) { return k; };
    services.feedback.stage_payload = [](const Rows& rows, std::int64_t, const std::string& reason) {
      return ordered_json{{"result_count", rows.size()}, {"reason", reason}};
    };
    return services;
  }

  config::Config config_;
  std::shared_ptr<clients::Clients> clients_ = std::make_shared<clients::Clients>();
};

// Uses the real planner's output for each mode instead of hand-made plans, so planner and driver
// are checked together. The planner's degrade reasons and path metadata are copied into the
// request, as the driver is given them there.
TEST_F(DriverTest, EachModePlansScansFusesAndFinalizesACompletePage) {
  const std::string query = "error budget policy";
  for (const std::string mode : {"fast", "normal", "ultra"}) {
    SCOPED_TRACE(mode);
    const PlanBuildResult planned = build_root_query_plans(query, clients_, config_, mode);
    ASSERT_FALSE(planned.plans.empty());
    NoIndexPipelineRequest request;
    request.mode = mode;
    request.top_k = 5;
    request.degrade_reasons = planned.degrade_reasons;
    request.path_meta = planned.path_meta;
    const Run result = run(query, planned.plans, request);

    ASSERT_FALSE(result.page.empty());
    EXPECT_LE(result.page.size(), 5u);
    EXPECT_EQ(result.page.front().file_path, "docs/guide.md");
    EXPECT_THAT(files(result.page), ::testing::Not(Contains("secret/hidden.md")));
    // Complete: the driver added no degrade reason of its own.
    EXPECT_EQ(request.degrade_reasons, planned.degrade_reasons);
    EXPECT_EQ(result.noindex["degrade_reason"], ordered_json(planned.degrade_reasons));
    EXPECT_FALSE(result.noindex.contains("candidates"));  // no early exit
    EXPECT_EQ(result.noindex["ripgrep"]["complete"], true);
    // The regime record is expected for "normal" and "ultra" and must be absent for "fast".
    EXPECT_EQ(result.noindex.contains("corpus_regime"), mode != "fast");
    ASSERT_TRUE(result.noindex["plan_admissions"].is_array());
    // Admission records follow plan order, so record 0 belongs to the first plan.
    EXPECT_EQ(result.noindex["plan_admissions"][0]["name"], planned.plans.front().name);
    EXPECT_GT(result.noindex["paths"]["nlp_matches"].get<std::int64_t>(), 0);
  }
}

TEST_F(DriverTest, RootPlannerRoutesByModeOnly) {
  const std::string query = "why does the error budget freeze releases";
  // What a plan result says, without the identity of its shared selection traces.
  auto shape = [&](const std::string& mode, const RootPlanOptions& options) {
    // Puts the plans into a JSON array, so two results compare equal only if they have the same
    // plans in the same order, along with the same degrade reasons.
    const PlanBuildResult result = build_root_query_plans(query, clients_, config_, mode, options);
    ordered_json out = {{"degrade", result.degrade_reasons}, {"plans", ordered_json::array()}};
    for (const auto& p : result.plans) {
      out["plans"].push_back({p.name, p.query_text, p.keywords, p.semantic_weight, p.independent_support});
    }
    return out;
  };
  RootPlanOptions with_intent;
  with_intent.intent = "an explicit intent";
  // fast never sees the intent; ultra and normal make the same builder call.
  EXPECT_EQ(shape("fast", with_intent), shape("fast", {}));
  EXPECT_EQ(shape("ultra", with_intent), shape("normal", with_intent));
  // A mode name the planner does not know gives the same plans as "fast" and raises no error.
  EXPECT_EQ(shape("other", {}), shape("fast", {}));
  const auto fast = build_root_query_plans(query, clients_, config_, "fast");
  ASSERT_FALSE(fast.plans.empty());
  EXPECT_LE(fast.plans.front().keywords.size(), FAST_PLAN_MAX_KEYWORDS);
}

// The words of all three plans occur nowhere in the tree, so the run takes the early exit. The
// request starts with one reason already set, which shows how the exit treats reasons that were
// there before.
TEST_F(DriverTest, NoMatchEndsWithATracedEmptyPageAndLeavesTheRequestReasons) {
  auto capture = std::make_shared<RecordingCapture>();
  auto bound = phase1_trace::ACTIVE_CAPTURE.set(capture);
  NoIndexPipelineRequest request;
  request.mode = "ultra";
  request.degrade_reasons = {"hyde_failed"};
  const Run result = run("zzqqxx", {plan("nlp", {"zzqqxx"}), plan("expand_0", {"qqzzyy"}), plan("reasoning", {"yyq"})},
                         request, with_feedback());

  EXPECT_THAT(result.page, IsEmpty());
  // The exit reason goes to the trace alone: the request still holds just "hyde_failed", while the
  // traced list has "no_matches" appended after it.
  EXPECT_EQ(request.degrade_reasons, (std::vector<std::string>{"hyde_failed"}));
  EXPECT_EQ(result.noindex["candidates"].dump(), R"({"files":0,"chunks":0})");
  EXPECT_EQ(result.noindex["degrade_reason"].dump(), R"(["hyde_failed","no_matches"])");
  // The hooks enable feedback for "ultra", so the record says enabled and gives the exit as the
  // cause of the skip: a fixed prefix followed by the same "no_matches" reason.
  EXPECT_EQ(result.noindex["ultra_feedback"].dump(),
            R"({"enabled":true,"skip_reason":"first_round_early_exit:no_matches"})");
  // One materialization observation for each of the three plans, even though none had a match.
  EXPECT_EQ(capture->of_stage("materialization").size(), 3u);
  EXPECT_EQ(capture->of_stage("fusion_final").size(), 1u);
  const auto page_stage = capture->of_stage("page");
  ASSERT_EQ(page_stage.size(), 1u);
  EXPECT_EQ(page_stage[0].plan, "initial");
  EXPECT_EQ(page_stage[0].metadata.dump(), R"({"empty_reason":"no_matches"})");
  std::size_t exit_snapshots = 0;
  for (const auto& observation : capture->observations()) {
    if (observation.metadata.contains("empty_reason")) ++exit_snapshots;
  }
  // Counts the observations of every stage whose metadata names an empty reason, 23 in total. A
  // change that adds or drops a snapshot on the early exit has to update this sum.
  EXPECT_EQ(exit_snapshots, 9u + 9u + 5u);
}

TEST_F(DriverTest, APassedDeadlineGivesAnIncompletePageNeverACompleteEmptyOne) {
  for (const std::string mode : {"fast", "normal"}) {
    SCOPED_TRACE(mode);
    NoIndexPipelineRequest request;
    request.mode = mode;
    // One second in the past, so the time is used up before the scan begins. The page may hold up
    // to three rows or none; what the test insists on is the reason, in the request as well as in
    // the trace.
    request.deadline_s = rg_status::monotonic_now() - 1.0;
    const Run result = run("budget", {plan("nlp", {"budget"})}, request);
    EXPECT_LE(result.page.size(), 3u);
    EXPECT_THAT(request.degrade_reasons, Contains("lexical_acquisition_deadline_exceeded"));
    EXPECT_THAT(result.noindex["degrade_reason"], Contains("lexical_acquisition_deadline_exceeded"));
  }
}

TEST_F(DriverTest, RequestInvariantsFailBeforeAnyScan) {
  NoIndexPipelineRequest request;
  try {
    // The two "hyde" plans are not adjacent, so a check that compared neighbours alone would miss
    // them.
    run("budget", {plan("hyde", {"budget"}), plan("nlp", {"budget"}), plan("hyde", {"x"})}, request);
    FAIL() << "two hyde plans were accepted";
  } catch (const rt::RuntimeError& error) {
    EXPECT_STREQ(error.what(), "noindex pipeline requires at most one HyDE plan");
  }
  // Each pair breaks one part of the rule with `top_k` at 10: a budget of 11 exceeds it, an
  // original of 4 exceeds the budget of 3, and an original of -1 is below zero. In the first pair
  // the original is unset, so the budget alone must be enough to fail.
  const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> bad = {{11, std::nullopt}, {3, 4}, {3, -1}};
  for (const auto& [budget, original] : bad) {
    NoIndexPipelineRequest strict;
    strict.top_k = 10;
    strict.candidate_budget = budget;
    strict.original_candidate_budget = original;
    try {
      run("budget", {plan("nlp", {"budget"})}, strict);
      FAIL() << "budget " << budget << " was accepted";
    } catch (const rt::ValueError& error) {
      EXPECT_STREQ(error.what(),
                   "strict candidate budgets must satisfy 0 <= original_candidate_budget <= candidate_budget <= top_k");
    }
  }
}

TEST_F(DriverTest, StrictBudgetsSplitTheCeilingAndSwitchTheFeedbackRoundOff) {
  NoIndexPipelineRequest request;
  request.mode = "ultra";
  request.top_k = 5;
  // The budget of 2 is below `top_k` of 5, so 2 becomes the page's ceiling. The original budget is
  // left unset and is therefore traced as null.
  request.candidate_budget = 2;
  const Run result =
      run("budget release", {plan("nlp", {"budget"}), plan("expand_0", {"release"})}, request, with_feedback());

  EXPECT_LE(result.page.size(), 2u);
  const auto& budget = result.noindex["candidate_budget"];
  EXPECT_EQ(budget["global"], 2);
  EXPECT_TRUE(budget["original"].is_null());
  // The shares add up to the global budget of 2. The "nlp" plan takes both and leaves zero for
  // "expand_0".
  EXPECT_EQ(budget["plan_budgets"].dump(), R"({"nlp":2,"expand_0":0})");
  EXPECT_EQ(budget["hidden_overfetch"], false);
  EXPECT_LE(budget["actual"].get<std::int64_t>(), 2);
  // The same hooks enable feedback for this mode in the no-match test, so the strict budget must
  // be what turns it off here.
  EXPECT_EQ(result.noindex["ultra_feedback"].dump(), R"({"enabled":false,"skip_reason":"strict_candidate_budget"})");
  const auto& admissions = result.noindex["plan_admissions"];
  ASSERT_EQ(admissions.size(), 2u);
  EXPECT_EQ(admissions[0]["max_files"], 2);
  // The plan was scanned and found two matches, but its share of zero files admits none. The
  // record stays in the list with its match count and the cause of the skip, so the trace still
  // shows what the budget cut away.
  EXPECT_EQ(admissions[1].dump(),
            R"({"name":"expand_0","source":"ripgrep","matches":2,"admitted_matches":0,"chunks":0,"max_files":0,"max_chunks":0,"skipped":"candidate_budget_exhausted"})");
}

TEST_F(DriverTest, LeanRegimeSkipsExpansionLanesAndShrinksADerivedIntent) {
  std::optional<std::string> seen_intent;
  PipelineServices services;
  // Notes the intent the driver hands over and then calls the kernel's own finalize, so the rest
  // of the run behaves as it does without the hook.
  services.finalize = [&](const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
    seen_intent = call.intent;
    return kernel_finalize(call, clients);
  };
  auto reasoning = plan("reasoning", {"release"});
  // This text is what must reach finalize in place of the request's intent, so it differs from
  // that intent and from the query.
  reasoning.query_text = "why releases freeze";
  NoIndexPipelineRequest request;
  request.intent = "plan text intent";
  // Marks the intent as derived from the plan text, which lets the lean regime put the reasoning
  // plan's query text in its place.
  request.plan_intent_derived = true;
  const Run result = run("error budget",
                         {plan("nlp", {"budget"}), plan("expand_0", {"zebrafoo", "quokkabar"}),
                          plan("phrases", {"error budget"}), reasoning},
                         request, services);

  // The novel terms are the two words of "expand_0", "zebrafoo" and "quokkabar". Neither is found
  // in the tree, so the hit rate is 0 of 2, or 0.0, and the corpus counts as lean.
  EXPECT_EQ(result.noindex["corpus_regime"].dump(), R"({"lean":true,"novel_terms":2,"hit_rate":0.0})");
  EXPECT_EQ(seen_intent, "why releases freeze");
  std::vector<std::string> skipped;
  for (const auto& record : result.noindex["plan_admissions"]) {
    if (record.contains("skipped")) skipped.push_back(record["name"].get<std::string>() + ":" +
                                                      record["skipped"].get<std::string>());
  }
  EXPECT_THAT(skipped, ElementsAre("phrases:corpus_regime_lean"));  // expand_0 matched nothing: no record
  EXPECT_FALSE(result.page.empty());
}

TEST_F(DriverTest, MaterializationKeepsCorrelatedWindowsDisjointAndRecordsAdmissions) {
  std::vector<std::string> reasoning_files;
  std::size_t finalized_candidates = 0;
  PipelineServices services;
  // Copies the values out of the call, since the checks need them after the pipeline has returned.
  services.finalize = [&](const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
    reasoning_files = call.reasoning_top2_files;
    finalized_candidates = call.candidates.size();
    return kernel_finalize(call, clients);
  };
  NoIndexPipelineRequest request;
  const Run result = run("budget",
                         {plan("nlp", {"budget"}), plan("query_operand_1", {"budget"}, "budget", false),
                          plan("query_operand_2", {"ships"}, "ships", false), plan("reasoning", {"release", "budget"})},
                         request, services);

  const auto& admissions = result.noindex["plan_admissions"];
  ASSERT_EQ(admissions.size(), 4u);
  std::int64_t total_chunks = 0;
  for (const auto& record : admissions) total_chunks += record["chunks"].get<std::int64_t>();
  // Each plan's traced chunk count has to add up to the number of candidates finalize received. A
  // window counted under two plans, or lost between materialization and finalize, breaks the
  // equality.
  EXPECT_EQ(finalized_candidates, static_cast<std::size_t>(total_chunks));
  // The correlated plan that only repeats nlp's hits adds no window; the one with
  // hits of its own keeps them.
  EXPECT_EQ(admissions[1]["chunks"], 0);
  // Matches were admitted and yet no chunk came of them, so the plan was not skipped: its windows
  // were dropped because "nlp" already covered them.
  EXPECT_GT(admissions[1]["admitted_matches"].get<std::int64_t>(), 0);
  EXPECT_GT(admissions[2]["chunks"].get<std::int64_t>(), 0);
  EXPECT_THAT(admissions[2]["candidate_file_sample"], ElementsAre("docs/release.md"));
  const auto& nlp_record = admissions[0];
  EXPECT_EQ(nlp_record["file_sample_limit"], 50);
  // The top files are the first five of the admitted sample. The `min` keeps the end iterator
  // inside a shorter sample: with four files it takes four.
  EXPECT_EQ(nlp_record["top_files"], ordered_json(std::vector<ordered_json>(
                                         nlp_record["admitted_file_sample"].begin(),
                                         nlp_record["admitted_file_sample"].begin() +
                                             std::min<std::ptrdiff_t>(5, nlp_record["admitted_file_sample"].size()))));
  // Holds while the number of admitted files stays within the sample limit of 50. A larger test
  // tree would cut the sample and break this equality.
  EXPECT_EQ(nlp_record["admitted_files"], nlp_record["admitted_file_sample"].size());
  // The reasoning plan's first two distinct admitted files.
  ASSERT_EQ(reasoning_files.size(), 2u);
  EXPECT_NE(reasoning_files[0], reasoning_files[1]);
  EXPECT_EQ(ordered_json(reasoning_files), ordered_json(std::vector<ordered_json>(
                                               admissions[3]["admitted_file_sample"].begin(),
                                               admissions[3]["admitted_file_sample"].begin() + 2)));
}

// For a code request the record is an object in each mode, and its "enabled" value tells whether
// the localizer ran. A plain request gets an object with that one key set to false.
TEST_F(DriverTest, CodeLocalizerRunsForCodeRequestsOutsideUltra) {
  for (const std::string mode : {"fast", "normal", "ultra"}) {
    SCOPED_TRACE(mode);
    NoIndexPipelineRequest request;
    request.mode = mode;
    request.code_mode = true;
    const Run result = run("load_config fails to parse the budget config", {plan("nlp", {"load_config"})}, request);
    ASSERT_TRUE(result.noindex["code_localizer"].is_object());
    EXPECT_EQ(result.noindex["code_localizer"]["enabled"], mode != "ultra");
  }
  NoIndexPipelineRequest plain;
  const Run documents = run("budget config", {plan("nlp", {"config"})}, plain);
  EXPECT_EQ(documents.noindex["code_localizer"].dump(), R"({"enabled":false})");
}

TEST_F(DriverTest, FinalizeStageWritesBackOnlyWhenItReturnsInTime) {
  PipelineServices services;
  std::size_t seen_candidates = 0;
  std::int64_t seen_top_k = 0;
  // Writes a reason and a metadata key through the call and returns a single row. The checks below
  // then show that all three results of a timely finalize reach the caller. Taking `begin() + 1`
  // needs at least one fused row.
  services.finalize = [&](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
    seen_candidates = call.candidates.size();
    seen_top_k = call.top_k;
    call.degrade_reasons.push_back("stage_reason");
    call.extra_meta["stage_key"] = 1;
    return Rows(call.fused.begin(), call.fused.begin() + 1);
  };
  // Keeps just the first chunk, so finalize must see exactly one candidate, and the count of
  // dropped ones in the trace must be above zero.
  services.dedup_overlapping_candidates = [](const std::vector<CandidateChunk>& chunks) {
    return std::vector<CandidateChunk>(chunks.begin(), chunks.begin() + 1);
  };
  NoIndexPipelineRequest request;
  request.final_candidate_top_k = 12;  // a deeper page for the caller's own composition
  const Run in_time = run("budget config", {plan("nlp", {"budget", "config"})}, request, services);
  ASSERT_EQ(in_time.page.size(), 1u);
  // Finalize gets the deeper `final_candidate_top_k` as its own `top_k`.
  EXPECT_EQ(seen_top_k, 12);
  EXPECT_EQ(seen_candidates, 1u);
  EXPECT_EQ(request.degrade_reasons, (std::vector<std::string>{"stage_reason"}));
  EXPECT_EQ(in_time.noindex["stage_key"], 1);
  EXPECT_GT(in_time.noindex["candidate_overlap_dedup"].get<std::int64_t>(), 0);
  EXPECT_TRUE(in_time.noindex["code_localizer"].is_object());

  // A finalize that outlives the request deadline leaves nothing behind but its
  // reason, and the page is the deadline-safe prefix of the fused rows.
  PipelineServices slow;
  // Held by shared pointer and captured by value, because the slow finalize keeps running after
  // the pipeline has returned and must not refer to locals of this test.
  auto finalize_reached = std::make_shared<std::atomic<bool>>(false);
  slow.finalize = [finalize_reached](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
    *finalize_reached = true;
    // Polls until half a second past the deadline, so the two writes after the loop come too late
    // by design. Reading `*call.deadline_s` requires a request with a deadline, which `timed`
    // sets.
    while (rg_status::monotonic_now() < *call.deadline_s + 0.5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    call.degrade_reasons.push_back("late_reason");
    call.extra_meta["late_key"] = 1;
    return call.fused;
  };
  NoIndexPipelineRequest timed;
  timed.deadline_s = rg_status::monotonic_now() + 5.0;
  const Run late = run("budget config", {plan("nlp", {"budget", "config"})}, timed, slow);
  // Makes sure the deadline passed inside finalize and not in an earlier stage. Without it, a slow
  // machine would fail the checks below with a misleading message.
  ASSERT_TRUE(finalize_reached->load()) << "the scan or fusion overran a generous deadline";
  EXPECT_EQ(timed.degrade_reasons, (std::vector<std::string>{"finalize_deadline_exceeded"}));
  EXPECT_LE(late.page.size(), 3u);
  EXPECT_FALSE(late.noindex.contains("late_key"));
  EXPECT_EQ(late.noindex["degrade_reason"].dump(), R"(["finalize_deadline_exceeded"])");
  // The worker stops about 520 ms after the deadline, 500 ms of waiting plus one 20 ms poll, so
  // 700 ms leaves it some room before the test ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let the late worker finish
}

TEST_F(DriverTest, FusionThatGetsNoStageSlotFallsBackToTheLexicalPrefix) {
  auto& slots = stage_runtime::noindex_timed_stage_slots();
  // Counts the slots taken here, so that the same number can be given back later.
  std::size_t held = 0;
  while (slots.try_acquire()) ++held;
  // Returns the slots from a destructor so that this also happens when a failed ASSERT leaves the
  // test early. The semaphore is shared, and slots not given back would starve the timed stages of
  // later tests.
  struct Release {
    rt::workers::Semaphore& slots;
    std::size_t held;
    ~Release() {
      for (std::size_t i = 0; i < held; ++i) slots.release();
    }
  } release{slots, held};

  NoIndexPipelineRequest request;
  // Long enough for the scan to finish in time, so that the one reason recorded comes from fusion.
  request.deadline_s = rg_status::monotonic_now() + 4.0;
  request.rerank_cache = std::make_shared<rerank::RerankCache>();
  // One known entry goes in before the run. The size check at the end shows that the fallback
  // added nothing to the caller's cache.
  request.rerank_cache->put("k", 0.5);
  const Run result = run("budget config", {plan("nlp", {"budget", "config"})}, request);

  EXPECT_EQ(request.degrade_reasons, (std::vector<std::string>{"fusion_deadline_exceeded"}));
  EXPECT_EQ(result.noindex["deadline_partial"], "candidate_lexical_order");
  EXPECT_EQ(result.noindex["degrade_reason"].dump(), R"(["fusion_deadline_exceeded"])");
  ASSERT_FALSE(result.page.empty());
  EXPECT_LE(result.page.size(), 3u);
  // Equal scores are allowed; the page just may not rise from one row to the next.
  for (std::size_t i = 1; i < result.page.size(); ++i) EXPECT_GE(result.page[i - 1].score, result.page[i].score);
  EXPECT_EQ(request.rerank_cache->size(), 1u);
}

TEST_F(DriverTest, GroundedIntentReplacesThePlanIntentOnlyWhenItAnswers) {
  config_.search.noindex_corpus_regime_enabled = false;  // no regime: grounding may run
  std::optional<std::string> seen_intent;
  std::vector<std::string> seen_lines;
  PipelineServices services;
  services.finalize = [&](const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
    seen_intent = call.intent;
    return kernel_finalize(call, clients);
  };
  std::string answer = "  budgets freeze releases  ";
  services.grounded_intent = [&](const std::string&, const std::vector<std::string>& lines,
                                 const std::shared_ptr<clients::Clients>&, double) {
    seen_lines = lines;
    // Simulates a failed model call. The driver must turn the exception into a degrade reason and
    // not let it out of the run.
    if (answer == "fail") throw rt::TimeoutError("model call timed out");
    return answer;
  };
  auto ask = [&] {
    // A fresh request for each question, so reasons from one answer do not show up in the next.
    NoIndexPipelineRequest request;
    request.intent = "plan intent";
    request.grounded_intent_allowed = true;
    Run result = run("error budget", {plan("nlp", {"budget"})}, request, services);
    return std::make_pair(request.degrade_reasons, result.noindex);
  };

  auto [reasons, noindex] = ask();
  EXPECT_EQ(seen_intent, "budgets freeze releases");
  EXPECT_THAT(reasons, IsEmpty());
  // The count is taken after trimming: the answer has 27 characters, and without its two leading
  // and two trailing spaces 23 remain.
  EXPECT_EQ(noindex["grounded_intent"]["chars"], 23);
  EXPECT_EQ(noindex["grounded_intent"]["files"], seen_lines.size());
  ASSERT_FALSE(seen_lines.empty());
  // One line per file the nlp plan kept, from its first admitted match, in candidate
  // order (files whose windows tie keep ripgrep's order, which varies by thread).
  EXPECT_THAT(seen_lines, UnorderedElementsAre("- notes/ledger.txt L1: budget tick 1", "- docs/guide.md L1: # Error budget policy",
                                      "- docs/report.pdf L3: The budget grew.",
                                      "- src/config_loader.py L4: \"\"\"Read the budget config.\"\"\""));

  answer = "   ";
  std::tie(reasons, noindex) = ask();
  // A blank answer trims to nothing and counts as no answer: the plan's intent stays, no degrade
  // reason is set and no trace field is written. A failed call keeps the intent too, but does
  // leave a reason.
  EXPECT_EQ(seen_intent, "plan intent");
  EXPECT_THAT(reasons, IsEmpty());
  EXPECT_FALSE(noindex.contains("grounded_intent"));

  answer = "fail";
  std::tie(reasons, noindex) = ask();
  EXPECT_EQ(seen_intent, "plan intent");
  EXPECT_EQ(reasons, (std::vector<std::string>{"grounded_intent_failed"}));

  // In the full corpus regime the plan-text intent stands and no model is asked.
  config_.search.noindex_corpus_regime_enabled = true;
  // Earlier calls filled this list, so it must be emptied first; if it is still empty after the
  // run, the hook was not called.
  seen_lines.clear();
  answer = "other";
  std::tie(reasons, noindex) = ask();
  EXPECT_TRUE(seen_lines.empty());
  EXPECT_EQ(seen_intent, "plan intent");
}

}  // namespace
}  // namespace kavri::local_search::search
