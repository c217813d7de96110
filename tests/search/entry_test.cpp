/*
 * Drives async_search_with_meta with scripted stages in place of the real pipeline, to pin what
 * happens around it: request checks, deadlines, worker slots, client ownership, recency and the
 * verdict on completeness. The fixture's scripted pipeline notes each PipelineCall in `seen`, and
 * tests that need an overrun block a stage on `gate`. A stage may outlive the call that started
 * it, so the fixture waits for all process-wide stage slots before and after each test. Results
 * are read both from the returned SearchExecution and from the last published trace report, and
 * the two have to agree.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/core/errors.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/digest.h"
#include "kavri/search/entry.h"
#include "search/local_search/search/recording_capture.h"
#include "test_files.h"
#include "search/gate.h"

namespace kavri::search {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// `score` and `fused` are passed separately so that a test can tell which of them the page
// publishes. The text depends only on the file name, which lets the capture test compute its hash.
SearchResult row(const std::string& file, double score, std::optional<double> fused = std::nullopt,
                 std::optional<Strings> reasons = std::nullopt) {
  SearchResult r(-1, file, "text of " + file, std::nullopt, std::nullopt, 1, 3, score);
  r.fused_score = fused;
  r.degrade_reasons = std::move(reasons);
  return r;
}

using kavri::search::testing::Gate;

// Waits (bounded) until every slot of the process pool is free again, so a stage
// abandoned by one test never takes capacity from the next.
void wait_for_free_slots() {
  // At most 1000 rounds with 10 ms of sleep each, so a stuck stage fails the test after about ten
  // seconds instead of hanging it.
  for (int i = 0; i < 1000; ++i) {
    // Takes slots without blocking until one is refused. Holding all of them at the same moment is
    // the proof that no stage is still running.
    std::size_t got = 0;
    while (got < SYNC_REQUEST_STAGE_SLOT_COUNT && sync_request_stage_slots().try_acquire()) ++got;
    // Exactly the slots taken are given back, also after a partial count, so the probe itself
    // never uses up capacity.
    for (std::size_t k = 0; k < got; ++k) sync_request_stage_slots().release();
    if (got == SYNC_REQUEST_STAGE_SLOT_COUNT) return;
    std::this_thread::sleep_for(10ms);
  }
  // FAIL only works in a void function and leaves just this helper. When it is raised from SetUp,
  // gtest skips the test body.
  FAIL() << "stage slots did not come back";
}

class SearchEntryTest : public ::testing::Test {
 protected:
  void SetUp() override { wait_for_free_slots(); }
  // The gate has to open before the wait: a worker blocked in gate.wait() keeps its slot, so the
  // reverse order would run into the bound and fail.
  void TearDown() override {
    gate.release();
    wait_for_free_slots();
  }

  // The call has no deadline and no clients; tests that are about either one add it themselves.
  SearchCall call(std::string mode = "fast", std::int64_t top_k = 2) {
    SearchCall c;
    c.query = "error budget";
    c.path = tree.root().string();
    c.mode = std::move(mode);
    c.top_k = top_k;
    c.config = config::Config{};
    c.settings = config::Settings{};
    return c;
  }

  // A pipeline that records what it was handed and returns `rows`, after
  // publishing `report` when one is given.
  SearchDependencies scripted(std::vector<SearchResult> rows, std::optional<Json> report = std::nullopt) {
    // The closure copies `rows` and `report`, so a late worker does not depend on the arguments.
    // It does use the fixture through `this`, which is one more reason why TearDown waits for the
    // slots.
    SearchDependencies deps;
    deps.pipeline = [this, rows, report](const PipelineCall& p) {
      {
        // The pipeline can run on a worker thread, so `seen` is guarded. The lock ends before the
        // report is published and is never held across that call.
        std::lock_guard lock(mu);
        seen.push_back({p.mode, p.top_k, p.final_candidate_top_k, p.visible_prefix_top_k, p.publishes_page});
      }
      if (report) perf::publish_trace_report(*report);
      return rows;
    };
    return deps;
  }

  // Copies of the PipelineCall fields that tests check. The order matters, because the scripted
  // pipeline fills them by position.
  struct Seen {
    std::string mode;
    std::int64_t top_k;
    std::int64_t final_candidate_top_k;
    std::optional<std::int64_t> visible_prefix_top_k;
    bool publishes_page;
  };

  test_support::TempTree tree{"kavri-entry"};
  // The request environment a surface freezes: nothing from this process leaks in.
  request_env::use_request_env env{request_env::EnvMap{}};
  Gate gate;
  std::mutex mu;
  std::vector<Seen> seen;
};

// Completeness as a reader of the last trace report sees it. Call it right after the search under
// test, since a later search may publish its own report.
std::pair<bool, Strings> published() { return trace_report_completeness(perf::get_last_trace_report()); }

TEST_F(SearchEntryTest, CompletePageCarriesPublishedScoresMetadataAndTail) {
  SearchDependencies deps = scripted({row("a.md", 0.999998, 0.42), row("b.md", 0.5), row("c.md", 0.9, 0.3),
                                      row("d.md", 0.8, 0.0)},
                                     Json{{"noindex", {{"degrade_reason", {"lexical_only"}}}}});
  // Normal code searches hand the final page a window of 20 rows.
  SearchCall c = call("normal");
  c.config->search.code_mode = true;
  const SearchExecution out = async_search_with_meta(c, deps);
  ASSERT_EQ(out.results.size(), 2u);
  // For a.md the fused 0.42 replaces the raw 0.999998 and the fused field is cleared; b.md has no
  // fused score and keeps its 0.5.
  EXPECT_DOUBLE_EQ(out.results[0].score, 0.42);
  EXPECT_FALSE(out.results[0].fused_score);
  EXPECT_DOUBLE_EQ(out.results[1].score, 0.5);
  EXPECT_EQ(out.results[0].docid, fallback_docid("a.md"));
  EXPECT_EQ(out.results[0].project_name, tree.root().filename().string());
  EXPECT_EQ(out.results[0].project_path, tree.root().string());
  // The tail keeps rows with a positive published score, in order.
  ASSERT_EQ(out.candidate_tail.size(), 1u);
  // With top_k 2, c.md and d.md are left over. The fused value counts for both, so c.md stays with
  // 0.3, while d.md has 0.0 and is dropped despite its raw 0.8.
  EXPECT_EQ(out.candidate_tail[0].file_path, "c.md");
  EXPECT_DOUBLE_EQ(out.candidate_tail[0].score, 0.3);
  // A reason that is not an incomplete reason is not listed from the trace.
  EXPECT_TRUE(out.complete);
  EXPECT_FALSE(out.deadline_exceeded);
  EXPECT_TRUE(out.degrade_reasons.empty());
  // This counts the four rows the pipeline returned, before the cut to two visible ones.
  EXPECT_EQ(out.trace.candidate_actual_counts.front(), (std::pair<std::string, std::int64_t>{"pipeline_results", 4}));
  EXPECT_EQ(published(), (std::pair<bool, Strings>{true, {}}));

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].mode, "normal");
  EXPECT_EQ(seen[0].top_k, 2);
  EXPECT_EQ(seen[0].final_candidate_top_k, 20);
  EXPECT_FALSE(seen[0].visible_prefix_top_k);
  // Without a result_candidate_top_k the call publishes its own page; the child window test
  // further down expects false here.
  EXPECT_TRUE(seen[0].publishes_page);
}

TEST_F(SearchEntryTest, DegradeReasonsDecideCompleteness) {
  // Reasons on rows are listed whether or not they make the page incomplete, as query_llm_skipped
  // shows. Reasons from the trace are listed only if they do: in the third case lexical_only is
  // left out and budget_exhausted:rerank remains.
  const struct {
    std::vector<SearchResult> rows;
    std::optional<Json> report;
    bool complete;
    bool deadline_exceeded;
    // Needs at least one entry, because the loop calls front() on it to label failures.
    Strings reasons;
  } cases[] = {
      {{row("a.md", 1.0, std::nullopt, Strings{"unreadable_paths"})}, std::nullopt, false, false, {"unreadable_paths"}},
      {{row("a.md", 1.0, std::nullopt, Strings{"query_llm_skipped"})}, std::nullopt, true, false, {"query_llm_skipped"}},
      {{row("a.md", 1.0)},
       Json{{"noindex", {{"degrade_reason", {"budget_exhausted:rerank", "lexical_only"}}}}},
       false,
       true,
       {"budget_exhausted:rerank"}},
      {{}, Json{{"noindex", {{"degrade_reason", {"capacity_exhausted:embed"}}}}}, false, false,
       {"capacity_exhausted:embed"}},
  };
  for (const auto& c : cases) {
    // The call has no deadline, so deadline_exceeded can only follow from the wording of the
    // reason: a spent budget sets it and spent capacity does not.
    const SearchExecution out = async_search_with_meta(call(), scripted(c.rows, c.report));
    EXPECT_EQ(out.complete, c.complete) << c.reasons.front();
    EXPECT_EQ(out.deadline_exceeded, c.deadline_exceeded) << c.reasons.front();
    EXPECT_EQ(out.degrade_reasons, c.reasons);
    EXPECT_EQ(published(), (std::pair<bool, Strings>{c.complete, c.reasons}));
  }
}

TEST_F(SearchEntryTest, PipelineThatOverrunsTheDeadlineYieldsAnIncompleteEmptyPage) {
  SearchDependencies deps;
  deps.pipeline = [this](const PipelineCall&) {
    // Holds the worker beyond the deadline. It is released in TearDown, when the search has
    // already returned, so late.md can never reach the page.
    gate.wait();
    return std::vector<SearchResult>{row("late.md", 1.0)};
  };
  auto plan = std::make_shared<local_search::plans::PreparedNoIndexQuery>();
  // The plan's own reasons come first in the result, ahead of the one added for the overrun.
  plan->degrade_reasons = {"planner_partial"};
  SearchCall c = call("normal");
  c.prepared_query = plan;
  // deadline_s is a point on the monotonic clock and not a duration, hence the addition to the
  // current time.
  c.deadline_s = detail::monotonic_now() + 0.3;
  const SearchExecution out = async_search_with_meta(c, deps);
  EXPECT_TRUE(out.results.empty());
  EXPECT_FALSE(out.complete);
  EXPECT_TRUE(out.deadline_exceeded);
  EXPECT_EQ(out.degrade_reasons, (Strings{"planner_partial", "deadline_exceeded:search_pipeline"}));
  EXPECT_TRUE(out.candidate_tail.empty());
  EXPECT_EQ(published(), (std::pair<bool, Strings>{false, out.degrade_reasons}));
  // The two row counts are looked up by name because their place in the list is not fixed here.
  // Both must be zero, although the blocked pipeline would have returned a row.
  for (const auto& [name, count] : out.trace.candidate_actual_counts) {
    if (name == "pipeline_results" || name == "visible_results") {
      EXPECT_EQ(count, 0) << name;
    }
  }
  EXPECT_TRUE(out.trace.deadline_configured);
}

TEST_F(SearchEntryTest, NoFreeWorkerSlotIsCapacityNotDeadline) {
  std::size_t held = 0;
  while (held < SYNC_REQUEST_STAGE_SLOT_COUNT && sync_request_stage_slots().try_acquire()) ++held;
  ASSERT_EQ(held, SYNC_REQUEST_STAGE_SLOT_COUNT);
  SearchCall c = call();
  // A deadline moves the pipeline to a worker, which needs a slot; without one it would run inline
  // and succeed. Thirty seconds is far enough away that the refusal can only be due to capacity.
  c.deadline_s = detail::monotonic_now() + 30.0;
  SearchExecution out;
  try {
    out = async_search_with_meta(c, scripted({row("a.md", 1.0)}));
  } catch (...) {
    // The slots belong to the whole process, so they go back on the throwing path too. Otherwise
    // TearDown would wait in vain and later tests would fail.
    for (std::size_t k = 0; k < held; ++k) sync_request_stage_slots().release();
    throw;
  }
  for (std::size_t k = 0; k < held; ++k) sync_request_stage_slots().release();
  EXPECT_TRUE(out.results.empty());
  EXPECT_FALSE(out.complete);
  EXPECT_FALSE(out.deadline_exceeded);
  EXPECT_EQ(out.degrade_reasons, (Strings{"capacity_exhausted:search_pipeline"}));
}

TEST_F(SearchEntryTest, FinalPageThatOverrunsTheDeadlineReturnsTheMarkedFallbackPage) {
  SearchDependencies deps =
      scripted({row("a.md", 0.99, 0.7, Strings{"lexical_only"}), row("b.md", 0.98, 0.6), row("c.md", 0.97)});
  deps.materialize_fenced_return_units = [this](const std::vector<SearchResult>& page, const std::string&, bool,
                                                std::int64_t) {
    // The pipeline has already returned its rows at this point, so the deadline passes inside the
    // final page and a fallback can still be built from them.
    gate.wait();
    return page;
  };
  SearchCall c = call();
  c.deadline_s = detail::monotonic_now() + 3.0;  // ample for the scripted pipeline
  const SearchExecution out = async_search_with_meta(c, deps);
  ASSERT_EQ(out.results.size(), 2u);
  // Even the fallback publishes the fused score and fills in the docid, so its rows have the same
  // form as those of a finished page.
  EXPECT_DOUBLE_EQ(out.results[0].score, 0.7);
  EXPECT_EQ(out.results[0].docid, fallback_docid("a.md"));
  // The final page's reason is appended after the row's own and added to every visible row,
  // including b.md, which had none.
  EXPECT_EQ(out.results[0].degrade_reasons, (Strings{"lexical_only", "budget_exhausted:final_page"}));
  EXPECT_EQ(out.results[1].degrade_reasons, (Strings{"budget_exhausted:final_page"}));
  EXPECT_FALSE(out.complete);
  EXPECT_TRUE(out.deadline_exceeded);
  EXPECT_EQ(out.degrade_reasons, (Strings{"lexical_only", "budget_exhausted:final_page"}));
  // c.md is left over with a positive score, yet an unfinished final page reports no tail.
  EXPECT_TRUE(out.candidate_tail.empty());
  EXPECT_EQ(published(), (std::pair<bool, Strings>{false, out.degrade_reasons}));
}

TEST_F(SearchEntryTest, PipelineFailurePropagatesAndClosesItsOwnClients) {
  std::shared_ptr<clients::Clients> handed;
  SearchDependencies deps;
  deps.pipeline = [&](const PipelineCall& p) -> std::vector<SearchResult> {
    // Keeping a reference lets the test ask for the state of the clients after the search has
    // ended.
    handed = p.clients;
    throw rt::RuntimeError("scan broke");
  };
  SearchCall c = call();
  // The deadline puts the pipeline on a worker, so the exception has to cross threads and arrive
  // with its type and message unchanged.
  c.deadline_s = detail::monotonic_now() + 30.0;
  try {
    async_search_with_meta(c, deps);
    FAIL() << "no error";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.type_name(), "RuntimeError");
    EXPECT_EQ(e.message(), "scan broke");
  }
  ASSERT_TRUE(handed);
  // The call brought no clients, so these were made for this request alone and must be closed on
  // the failure path as well.
  EXPECT_TRUE(handed->closed());
}

TEST_F(SearchEntryTest, CallerClientsAreForkedOnlyWhenTheWorkerMayOutliveTheCall) {
  // A deadline forces a fork, and ultra forks even without one. In the other two cases the
  // pipeline gets the caller's own object.
  const struct {
    std::string mode;
    bool deadline;
    bool forked;
  } cases[] = {{"normal", false, false}, {"fast", false, false}, {"normal", true, true}, {"ultra", false, true}};
  for (const auto& k : cases) {
    auto caller = clients::Clients::from_settings(config::Settings{});
    std::shared_ptr<clients::Clients> handed;
    SearchDependencies deps;
    deps.pipeline = [&](const PipelineCall& p) {
      handed = p.clients;
      EXPECT_FALSE(p.clients->closed());
      return std::vector<SearchResult>{};
    };
    SearchCall c = call(k.mode);
    c.clients = caller;
    if (k.deadline) c.deadline_s = detail::monotonic_now() + 30.0;
    async_search_with_meta(c, deps);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed != caller, k.forked) << k.mode << k.deadline;
    // The fork is closed when the search ends, while the caller's bundle stays open in every case
    // because the caller still owns it.
    EXPECT_EQ(handed->closed(), k.forked) << k.mode << k.deadline;
    EXPECT_FALSE(caller->closed());
  }
}

// Model calls end by the caller's deadline or, without one, by the mode's
// whole-request budget, less a reserve; the pipeline keeps the deadline the
// caller gave (none stays none, so the local stages run inline).
TEST_F(SearchEntryTest, ModelCallsEndByTheModesBudgetWhenTheCallerGivesNoDeadline) {
  std::optional<double> handed;
  rt::deadline::Deadline model_calls;
  SearchDependencies deps;
  deps.pipeline = [&](const PipelineCall& p) {
    handed = p.deadline_s;
    // Read inside the pipeline because the request deadline is bound only while the search runs;
    // the last check of this test finds it gone.
    model_calls = rt::deadline::request_deadline();
    return std::vector<SearchResult>{};
  };
  for (const auto& [mode, budget] : std::vector<std::pair<std::string, double>>{{"fast", 5.0}, {"normal", 9.0}}) {
    SearchCall c = call(mode);
    c.config->web_search.fast_request_budget_s = 5.0;
    c.config->web_search.normal_request_budget_s = 9.0;
    async_search_with_meta(c, deps);
    EXPECT_FALSE(handed) << mode;
    // The reserve: a tenth of the budget.
    ASSERT_FALSE(model_calls.is_none()) << mode;
    const double calls_end_in = *model_calls.remaining();
    // For fast, 5.0 s less a tenth gives 4.5 s, so 2.5 to 4.5 s must remain; for normal the range
    // is 6.1 to 8.1 s. The two seconds of slack allow for a slow machine.
    EXPECT_LE(calls_end_in, budget * (1.0 - MODEL_CALL_RESERVE_FRACTION)) << mode;
    EXPECT_GT(calls_end_in, budget * (1.0 - MODEL_CALL_RESERVE_FRACTION) - 2.0) << mode;
  }
  SearchCall given = call("fast");
  given.deadline_s = detail::monotonic_now() + 100.0;
  async_search_with_meta(given, deps);
  EXPECT_EQ(handed, given.deadline_s);
  // Taking a full tenth off the 100 s would leave at most 90, so the reserve is smaller than that
  // when the caller sets the deadline.
  EXPECT_GT(*model_calls.remaining(), 90.0);
  EXPECT_TRUE(rt::deadline::request_deadline().is_none()) << "the binding ends with the search";
}

TEST_F(SearchEntryTest, LateSelectorsLeaveRecencyToTheFinalPage) {
  tree.write("notes/a.md", "a");
  // Replaces the fixture's empty environment for the rest of this test, which turns the recency
  // policy to observe.
  const request_env::use_request_env observe{request_env::EnvMap{{"KAVRI_EXPERIMENT_LOCAL_DOC_RECENCY", "observe"}}};
  std::vector<std::string> roots;
  // In the first case the path is a single file in ultra mode: the pipeline's context has recency
  // disabled, and the final page applies it once with the parent directory as root. In the second
  // the path is a directory in fast mode: the pipeline gets the configured policy and the final
  // page does nothing.
  const struct {
    std::string mode;
    std::string path;
    std::string pipeline_resolution;  // of the context the pipeline receives
    std::string pipeline_reason;
    std::vector<std::string> final_roots;
  } cases[] = {
      {"ultra", "notes/a.md", "disabled", "late_selector_not_evaluated", {(tree.root() / "notes").string()}},
      {"fast", "notes", "observe", "configured", {}},
  };
  for (const auto& k : cases) {
    // The list is shared by both cases, so the root from the first would otherwise fail the
    // second.
    roots.clear();
    std::optional<RecencyRequestContext> handed;
    SearchDependencies deps;
    deps.pipeline = [&](const PipelineCall& p) {
      handed = *p.recency_context;
      return std::vector<SearchResult>{row("a.md", 1.0)};
    };
    deps.recency.apply_local_recency = [&](const std::vector<SearchResult>&, const std::string& root,
                                           const RecencyRequestContext&) {
      roots.push_back(root);
      return Json{{"arm", "document_mtime"}, {"moved_count", 0}};
    };
    SearchCall c = call(k.mode);
    c.path = (tree.root() / k.path).string();
    const SearchExecution out = async_search_with_meta(c, deps);
    ASSERT_TRUE(handed) << k.mode;
    EXPECT_EQ(handed->policy.resolution, k.pipeline_resolution) << k.mode;
    EXPECT_EQ(handed->policy.reason, k.pipeline_reason) << k.mode;
    EXPECT_EQ(roots, k.final_roots) << k.mode;
    // Without a report of its own the pipeline's request still publishes one: the
    // policy's recency diagnostics, replaced by the final page's when it ran the arm.
    const auto report = perf::get_last_trace_report();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["complete"], true);
    if (k.final_roots.empty()) {
      EXPECT_EQ((*report)["recency"]["resolution"], "observe");
      // Pins the number of diagnostic fields, so adding or removing one means changing this value.
      EXPECT_EQ((*report)["recency"].size(), 23u);
    } else {
      EXPECT_EQ((*report)["recency"], (Json{{"arm", "document_mtime"}, {"moved_count", 0}}));
    }
    EXPECT_TRUE(out.complete);
  }
}

TEST_F(SearchEntryTest, RequestChecksRunBeforeAnySearch) {
  // Both refused paths exist on disk, so the refusal cannot be mistaken for an error about a
  // missing path.
  tree.write(".env", "K=v");
  tree.write(".kavri/derived/doc/text.md", "d");
  SearchDependencies deps = scripted({row("a.md", 1.0)});
  auto plan = std::make_shared<local_search::plans::PreparedNoIndexQuery>();
  plan->project_context_hash = "another";
  // The first two cases also carry an invalid top_k of 0 but expect the message about the path,
  // which fixes the order of the checks. The candidate window has the same upper limit of 50 as
  // top_k and reuses its message.
  const struct {
    std::string path;
    std::int64_t top_k;
    std::optional<std::int64_t> result_candidate_top_k;
    std::shared_ptr<const local_search::plans::PreparedNoIndexQuery> plan;
    bool refused;  // InvalidArgumentsError, else a plain ValueError
    std::string message;
  } cases[] = {
      {".env", 0, std::nullopt, nullptr, true, "/.env is a local secrets file; kavri never searches it"},
      {".kavri/derived/doc", 0, std::nullopt, nullptr, true, "/.kavri/derived/doc is inside kavri's derived store"},
      {"", 0, std::nullopt, nullptr, false, "top_k must be between 1 and 50"},
      {"", 51, std::nullopt, nullptr, false, "top_k must be between 1 and 50"},
      {"", 10, 5, nullptr, false, "result candidate top_k must be >= public top_k"},
      {"", 10, 51, nullptr, false, "top_k must be between 1 and 50"},
      {"", 10, std::nullopt, plan, false,
       "prepared query project context differs from the search target; prepare a new plan"},
  };
  for (const auto& k : cases) {
    SearchCall c = call("normal", k.top_k);
    if (!k.path.empty()) c.path = (tree.root() / k.path).string();
    c.result_candidate_top_k = k.result_candidate_top_k;
    c.prepared_query = k.plan;
    try {
      async_search_with_meta(c, deps);
      ADD_FAILURE() << "searched " << k.message;
    } catch (const errors::InvalidArgumentsError& e) {
      EXPECT_TRUE(k.refused) << e.what();
      // This message begins with the temporary directory, so only a part of it can be compared;
      // the messages for plain value errors are compared whole.
      EXPECT_NE(e.message().find(k.message), std::string::npos) << e.message();
    } catch (const rt::ValueError& e) {
      EXPECT_FALSE(k.refused) << e.what();
      EXPECT_EQ(e.message(), k.message);
    }
  }
  // `seen` is never cleared in the loop, so this covers all cases at once: no bad call got as far
  // as the pipeline.
  EXPECT_TRUE(seen.empty());
}

TEST_F(SearchEntryTest, ChildWindowKeepsScoresAndLeavesTheTailEmpty) {
  SearchDependencies deps = scripted({row("a.md", 0.9, 0.4), row("b.md", 0.8, 0.3), row("c.md", 0.7, 0.2)});
  SearchCall c = call("normal", 1);
  // The window of 2 overrides the public top_k of 1, both for the rows returned and for the size
  // passed to the pipeline.
  c.result_candidate_top_k = 2;
  const SearchExecution out = async_search_with_meta(c, deps);
  ASSERT_EQ(out.results.size(), 2u);
  // Unlike on a public page, the raw 0.9 is not replaced by the fused 0.4, and the fused score
  // stays available to the caller.
  EXPECT_DOUBLE_EQ(out.results[0].score, 0.9);
  EXPECT_EQ(out.results[0].fused_score, 0.4);
  EXPECT_TRUE(out.candidate_tail.empty());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].publishes_page);
  EXPECT_FALSE(seen[0].visible_prefix_top_k);
  EXPECT_EQ(seen[0].final_candidate_top_k, 2);
}

TEST_F(SearchEntryTest, PublicPageIsCapturedWithContentHashesOnly) {
  auto capture = std::make_shared<local_search::search::test_support::RecordingCapture>();
  auto bound = phase1_trace::ACTIVE_CAPTURE.set(capture);
  // Two of the three rows share a file, so the capture must list three chunks but only two files.
  SearchDependencies deps = scripted({row("a.md", 0.9), row("a.md", 0.8), row("b.md", 0.7)});
  SearchCall c = call("ultra", 3);
  async_search_with_meta(c, deps);
  const auto observations = capture->observations();
  ASSERT_EQ(observations.size(), 1u);
  const auto& o = observations[0];
  EXPECT_EQ(o.stage, "page");
  EXPECT_EQ(o.root, tree.root().string());
  EXPECT_EQ(o.round_id, 1);
  EXPECT_EQ(o.plan, "public");
  EXPECT_EQ(o.files, (Strings{"a.md", "b.md"}));
  ASSERT_EQ(o.chunks.size(), 3u);
  // Ranks start at 1, so the chunk at index 1 has rank 2.
  EXPECT_EQ(o.chunks[1]["rank"], 2);
  EXPECT_EQ(o.chunks[0]["content_sha256"], rt::digest::sha256_hex("text of a.md"));
  // Comparing the dumped text also fixes the order of the metadata fields, not just their values.
  EXPECT_EQ(o.metadata.dump(), R"({"source":"public_return_units","top_k":3,"reason":null})");
  EXPECT_TRUE(o.complete);
}

}  // namespace
}  // namespace kavri::search
