// The driver past its first-round finalize, on a small real tree with real ripgrep
// scans: the bridge second pass of the first-round page (or its declared-unit
// skip), and the ultra feedback round from its seeds to the returned page with the
// stages of a real local search and no model route configured.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/llm_final_sort/discovery.h"
#include "kavri/search/local_search/normal_bridge.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/driver_round.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_status.h"
#include "project_tree.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;

// The registration runs during static initialization, because googletest needs its environments
// before RUN_ALL_TESTS. Googletest owns the object and deletes it, so nothing here may free it.
// The variable exists only to make the call happen, hence maybe_unused.
[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

// Googletest builds a new fixture for each test, so a change to config_ ends with its test. Within
// one test it carries over from one run() to the next, and tests that run several searches must
// set or reset their switches themselves.
class DriverRoundsTest : public test_support::ProjectTreeTest {
 protected:
  // Holds its own copies of the page and the report, so both stay readable after the trace session
  // has ended.
  struct Run {
    Rows page;
    ordered_json report;  // the whole trace report: "noindex" and "stages_ms"
    // at() throws when the report has no "noindex" entry, so a run without a trace fails with an
    // exception here instead of reading a missing key.
    const ordered_json& noindex() const { return report.at("noindex"); }
  };

  // Runs one pipeline request inside its own trace session and pairs the page with the report. The
  // request is taken by non-const reference because the pipeline writes back into it: the deadline
  // test reads degrade_reasons from it afterwards.
  Run run(const std::string& query, const std::vector<NoIndexQueryPlan>& plans, NoIndexPipelineRequest& request,
          const PipelineServices& services) {
    perf::start_trace_session(query, request.mode);
    Rows page;
    // The session has to be closed on both ways out. Without the catch, a throwing pipeline would
    // leave it open for the next run; the exception itself still reaches the test.
    try {
      page = run_noindex_pipeline(query, root_, plans, config_, clients_, request, services);
    } catch (...) {
      perf::end_trace_session();
      throw;
    }
    const auto report = perf::end_trace_session();
    // Without a report the result holds an empty object, so the page can still be checked, while
    // noindex() throws.
    return {std::move(page), report ? *report : ordered_json::object()};
  }

  // Seven pages about the bridge, one naming its designer (a name rare enough among
  // the seeds to be fed back), and the designer's own page, which names no bridge.
  void write_bridge_tree() {
    // This is the only page with both the query words and the designer's name, so it is the link
    // between the two rounds.
    write("history/bridge.md",
          "# Kestrel Bridge\n\nThe Kestrel Bridge was designed by Marta Vellacourt and opened in 1931.\n");
    // Holds none of the words kestrel, bridge or designed, in its text or its path. A keyword scan
    // for the query cannot match it; the name taken from bridge.md can.
    write("history/engineer.md",
          "# Engineers of the valley\n\nMarta Vellacourt studied engineering at Orvane Polytechnic.\n");
    // Each of these pages matches all three query keywords but never names the designer, which
    // keeps the name on one seed page out of seven.
    for (const char* topic : {"traffic", "repairs", "tolls", "lighting", "paint", "flooding"}) {
      write(std::string("history/") + topic + ".md", std::string("# Bridge ") + topic + "\n\nThe kestrel bridge " +
                                                         topic + " were designed for the river crossing.\n");
    }
  }

  config::Config config_;
  std::shared_ptr<clients::Clients> clients_ = std::make_shared<clients::Clients>();
};

// Each case swaps in a finalize stage that can report dropped files and a bridge stage that
// records its arguments. It then checks whether the bridge was called and what the trace holds.
TEST_F(DriverRoundsTest, TheFirstRoundPageGoesThroughTheBridgePassOrItsDeclaredJudgeSkip) {
  struct Case {
    std::string name;
    std::string mode;
    bool code_mode = false;
    bool switch_on = true;
    // Makes the finalize stage report a dropped file under "declared_unit_judge", which is what
    // keeps the bridge from running in the last two cases.
    bool judge_dropped = false;
    bool bridge_runs = false;
    std::string recorded;  // what "normal_bridge" holds; empty: nothing
  };
  // The values follow the field order: mode, code_mode, switch_on, judge_dropped, bridge_runs,
  // recorded. The two fast rows differ only in judge_dropped: without a drop nothing is recorded,
  // with one the skip reason is. So the drop is recorded even in a mode that never runs the
  // bridge.
  const std::vector<Case> cases = {
      {"normal document search", "normal", false, true, false, true, R"({"enabled":true,"skip_reason":null})"},
      {"fast mode never runs it", "fast", false, true, false, false, ""},
      {"code search never runs it", "normal", true, true, false, false, ""},
      {"switched off", "normal", false, false, false, false, ""},
      {"declared judge dropped files, normal", "normal", false, true, true, false,
       R"({"enabled":true,"skip_reason":"declared_unit_judge_dropped"})"},
      {"declared judge dropped files, fast", "fast", false, true, true, false,
       R"({"enabled":true,"skip_reason":"declared_unit_judge_dropped"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass because the loop shares one config_; otherwise the "switched off" case
    // would leak into the cases after it.
    config_.search.noindex_normal_bridge_enabled = c.switch_on;
    std::vector<normal_bridge::NormalBridgeArgs> calls;
    PipelineServices services;
    const bool dropped = c.judge_dropped;
    // The metadata is written before the real finalize runs on the same call. The flag is captured
    // by value, so the stage does not depend on the loop's case object.
    services.finalize = [dropped](const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
      if (dropped) call.extra_meta["declared_unit_judge"] = ordered_json{{"dropped_files", {"docs/guide.md"}}};
      return kernel_finalize(call, clients);
    };
    services.normal_bridge = [&calls](const normal_bridge::NormalBridgeArgs& args) {
      calls.push_back(args);
      normal_bridge::NormalBridgeOutcome out;
      // Reversing the rows makes the bridge's page distinguishable from the first-round page, so
      // the order of the result shows which of the two was returned.
      out.page = Rows(args.first_round_results.rbegin(), args.first_round_results.rend());
      // ordered_json keeps insertion order and the test compares the dumped text, so "enabled"
      // must come before "skip_reason" here, as in the expected string.
      out.meta = ordered_json{{"enabled", true}, {"skip_reason", nullptr}};
      return out;
    };
    NoIndexPipelineRequest request;
    request.mode = c.mode;
    request.code_mode = c.code_mode;
    // The two sizes differ on purpose: 12 must arrive as top_k and 3 as visible_prefix_top_k, so
    // swapped arguments would fail.
    request.final_candidate_top_k = 12;
    request.visible_prefix_top_k = 3;
    const Run result = run("budget config", {plan("nlp", {"budget", "config"})}, request, services);
    ASSERT_EQ(calls.size(), c.bridge_runs ? 1u : 0u);
    if (c.recorded.empty()) {
      EXPECT_FALSE(result.noindex().contains("normal_bridge"));
    } else {
      EXPECT_EQ(result.noindex()["normal_bridge"].dump(), c.recorded);
    }
    if (!c.bridge_runs) continue;
    // The pass sees the finalized window of the request and its visible prefix, and
    // its page replaces the first-round page.
    const normal_bridge::NormalBridgeArgs& args = calls.front();
    EXPECT_EQ(args.top_k, 12);
    EXPECT_EQ(args.visible_prefix_top_k, std::optional<std::int64_t>(3));
    EXPECT_EQ(args.plans.size(), 1u);
    ASSERT_TRUE(args.keyword_diagnostics.has_value());
    EXPECT_TRUE(args.keyword_diagnostics->contains("searched_keywords"));
    // With a single row the reversed page would equal the original and the comparison below would
    // prove nothing.
    ASSERT_GT(args.first_round_results.size(), 1u);
    const Rows reversed(args.first_round_results.rbegin(), args.first_round_results.rend());
    ASSERT_EQ(result.page.size(), reversed.size());
    for (std::size_t i = 0; i < reversed.size(); ++i) EXPECT_EQ(result.page[i].file_path, reversed[i].file_path);
  }
}

// Uses the real stages with default-built clients. The record still says enabled is true: the
// switch is on, and the skip reason tells why no pass ran.
TEST_F(DriverRoundsTest, ARealSearchRecordsWhyItsBridgePassDidNotRunWithoutAReranker) {
  NoIndexPipelineRequest request;
  request.mode = "normal";
  const Run result = run("error budget", {plan("nlp", {"error", "budget"})}, request, local_pipeline_services());
  ASSERT_FALSE(result.page.empty());
  EXPECT_EQ(result.noindex()["normal_bridge"].dump(), R"({"enabled":true,"skip_reason":"rerank_unavailable"})");
}

TEST_F(DriverRoundsTest, UltraRunsTheFeedbackRoundFromItsSeedsToTheReturnedPage) {
  // The first round finds the bridge's designer on one of its seven bridge pages; the
  // feedback round reads her name out of it and finds where she studied.
  write_bridge_tree();
  NoIndexPipelineRequest request;
  request.mode = "ultra";
  const Run result = run("who designed the kestrel bridge",
                         {plan("nlp", {"kestrel", "bridge", "designed"}, "who designed the kestrel bridge")}, request,
                         local_pipeline_services());
  ASSERT_FALSE(result.page.empty());
  const ordered_json& round = result.noindex()["ultra_feedback"];
  SCOPED_TRACE(round.dump());
  EXPECT_EQ(round["enabled"], true);
  EXPECT_EQ(round["budget_scope"], "stage_timeouts_only");  // no request deadline
  EXPECT_EQ(round["seed_source"], "first_round_final_seed_window");
  EXPECT_GT(round["seed_count"].get<std::int64_t>(), 0);
  EXPECT_THAT(round["llm_feedback_anchors"], ::testing::Contains("Marta Vellacourt"));
  EXPECT_GT(round["second_pass_matches"].get<std::int64_t>(), 0);
  // A null skip reason is how the record says that the round was not cut short; the other outcomes
  // in these tests put a string here.
  EXPECT_TRUE(round["skip_reason"].is_null());
  EXPECT_EQ(round["scoring_query"], "original");
  EXPECT_TRUE(round["feedback_admission_files"].is_array());
  EXPECT_TRUE(round.contains("chain_probe"));
  EXPECT_EQ(round["ultra_final"]["result_count"].get<std::size_t>() > 0, true);
  EXPECT_TRUE(round.contains("visible_fusion"));
  EXPECT_TRUE(round.contains("llm_candidate_window"));
  // The model stages ran and kept the page for want of a model.
  ASSERT_TRUE(round["llm_final_sort"].is_object());
  // Null means there was no deadline to measure against. A request whose deadline has run out
  // reports 0.0 instead.
  EXPECT_TRUE(round["budget_remaining_s"].is_null());
  const ordered_json& stages = result.report["stages_ms"];
  for (const char* stage : {"ultra_feedback_lexical_search", "ultra_feedback_merge_and_fuse",
                            "ultra_state_and_final_sort", "ultra_feedback_llm_final_sort"}) {
    EXPECT_TRUE(stages.contains(stage)) << stage << " in " << stages.dump();
  }
  bool engineer_found = false;
  // Compares only the end of the path, so the check holds whatever directory prefix the row
  // carries.
  for (const auto& row : result.page) engineer_found |= row.file_path.ends_with("history/engineer.md");
  EXPECT_TRUE(engineer_found) << "the feedback hop's file is on the page";
  EXPECT_LE(result.page.size(), 10u);
}

// The round is not tied to ultra mode: the config switch turns it on for a normal request. Both
// records must then be present, and a bridge pass skipped for want of a reranker must not stop the
// round.
TEST_F(DriverRoundsTest, NormalModeWithTheRoundSwitchedOnRunsTheBridgePassThenTheRound) {
  write_bridge_tree();
  config_.search.noindex_ultra_feedback_enabled = true;
  NoIndexPipelineRequest request;
  request.mode = "normal";
  request.visible_prefix_top_k = 3;  // the round shows the whole page: the bridge pass is not bound by it
  const Run result = run("who designed the kestrel bridge",
                         {plan("nlp", {"kestrel", "bridge", "designed"}, "who designed the kestrel bridge")}, request,
                         local_pipeline_services());
  ASSERT_FALSE(result.page.empty());
  EXPECT_EQ(result.noindex()["normal_bridge"]["skip_reason"], "rerank_unavailable");
  const ordered_json& round = result.noindex()["ultra_feedback"];
  EXPECT_TRUE(round["skip_reason"].is_null()) << round.dump();
  EXPECT_TRUE(round["llm_final_sort"].is_object()) << round.dump();
  // Chain completion is bound; without a decision judge it is off and asks nothing.
  EXPECT_EQ(round["chain_completion"].dump(), R"({"enabled":false})");
}

TEST_F(DriverRoundsTest, TheRoundsPageLeavesThroughThePerFileCapAndAFirstRoundOutOfTimeThroughTheBudgetExit) {
  write_bridge_tree();
  write("history/bridge_more.md", "# More\n\nKestrel bridge designed.\n\n" + std::string(40, '\n') +
                                      "Kestrel bridge designed again.\n");
  const std::vector<NoIndexQueryPlan> plans = {
      plan("nlp", {"kestrel", "bridge", "designed"}, "who designed the kestrel bridge")};

  // One row per file: what the cap removed is counted, nothing takes its place.
  NoIndexPipelineRequest capped;
  capped.mode = "ultra";
  capped.result_per_file_cap = 1;
  const Run one_per_file = run("who designed the kestrel bridge", plans, capped, local_pipeline_services());
  std::set<std::string> files;
  // insert() returns false in second for a path already in the set, so a second row from the same
  // file fails and names that file.
  for (const auto& row : one_per_file.page) EXPECT_TRUE(files.insert(row.file_path).second) << row.file_path;
  const ordered_json& round = one_per_file.noindex()["ultra_feedback"];
  // Only the presence of the count is checked, since how many rows the cap removes depends on the
  // ranking.
  ASSERT_TRUE(round.contains("result_per_file_cap_dropped")) << round.dump();
  EXPECT_TRUE(round["skip_reason"].is_null());

  // A first-round finalize that outlives the request deadline ends the round at once.
  PipelineServices slow = local_pipeline_services();
  // Waits until 0.3 seconds past the deadline, on the same clock the deadline was set with. It
  // dereferences deadline_s without a check, so this stage suits only requests that carry a
  // deadline, as the timed one does.
  slow.finalize = [](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
    while (rg_status::monotonic_now() < *call.deadline_s + 0.3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return call.fused;
  };
  NoIndexPipelineRequest timed;
  timed.mode = "ultra";
  // The deadline is a point on the monotonic clock, not a duration. Three seconds leave room for
  // the scans, so that it is finalize that runs out of time.
  timed.deadline_s = rg_status::monotonic_now() + 3.0;
  const Run late = run("who designed the kestrel bridge", plans, timed, slow);
  EXPECT_LE(late.page.size(), 3u);
  // The pipeline adds its reasons to the caller's request, and the exact comparison also rules out
  // a second reason.
  EXPECT_EQ(timed.degrade_reasons, (std::vector<std::string>{"finalize_deadline_exceeded"}));
  const ordered_json& exhausted = late.noindex()["ultra_feedback"];
  EXPECT_EQ(exhausted["skip_reason"], "budget_exhausted");
  // The comparison is exact, so time overrun has to be reported as zero and not as a negative
  // remainder.
  EXPECT_EQ(exhausted["budget_remaining_s"], 0.0);
  EXPECT_EQ(exhausted["budget_scope"], "request_wide");
  // The missing seed count shows that the round stopped before it recorded any seeds.
  EXPECT_FALSE(exhausted.contains("seed_count"));
  // The finalize stage wakes about 0.3 seconds after the deadline, plus a polling step of 20 ms.
  // Half a second covers that, so the worker does not outlive the objects of this test.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the late worker finish
}

TEST_F(DriverRoundsTest, TheRequestsDiscoveryWindowComesFromItsFusedPoolAndBoundsTheDiscoveryCandidates) {
  write_bridge_tree();
  PipelineServices services = local_pipeline_services();
  // A copy of the round's services, so that replacing three stages leaves the original set
  // untouched. The stages capture the vectors by reference, which works because the vectors
  // outlive the run.
  auto round = std::make_shared<UltraRoundServices>(*services.round);
  std::vector<std::int64_t> pool_sizes;
  std::vector<bool> small_stores;
  round->discovery_window_size = [&](std::int64_t pool_size, std::int64_t context_window_tokens, bool small_store,
                                     bool code_mode) -> std::optional<std::int64_t> {
    pool_sizes.push_back(pool_size);
    small_stores.push_back(small_store);
    EXPECT_EQ(context_window_tokens, 0);  // no model settings
    EXPECT_FALSE(code_mode);
    return 12;
  };
  std::vector<std::int64_t> limits;
  round->discovery_candidates = [&](const Rows&, const Rows& page, const Rows&, std::int64_t limit) {
    // Adding the page size back gives the whole window. With a window of 12, a page of 8 rows
    // leaves a limit of 4, and the sum is 12 whatever the page size, so the check need not know
    // it.
    limits.push_back(limit + static_cast<std::int64_t>(page.size()));
    return Rows{};
  };
  // Returns the page unchanged with null metadata, so the "no_candidates" reason checked below
  // cannot come from this stage.
  round->discovery = [](const std::string&, const Rows& page, const Rows&, const std::shared_ptr<clients::Clients>&,
                        const UltraRoundServices::FinalSortCall&) { return SelectorResult{page, ordered_json()}; };
  services.round = round;
  NoIndexPipelineRequest request;
  request.mode = "ultra";
  const Run result = run("who designed the kestrel bridge",
                         {plan("nlp", {"kestrel", "bridge", "designed"}, "who designed the kestrel bridge")}, request,
                         services);
  const ordered_json& meta = result.noindex()["ultra_feedback"];
  ASSERT_EQ(pool_sizes.size(), 1u) << meta.dump();
  EXPECT_GT(pool_sizes.front(), 0);
  EXPECT_TRUE(small_stores.front());  // a dozen files searched
  EXPECT_EQ(meta["llm_discovery_window"], 12);
  // The single entry also shows that candidates were asked for only once.
  EXPECT_EQ(limits, (std::vector<std::int64_t>{12}));
  EXPECT_EQ(meta["llm_discovery"]["reason"], "no_candidates");
}

// With a seed window of 30 and a page of 10, one finalize cannot serve both. The recorded calls
// show the seed pass first, then the page, then the feedback round.
TEST_F(DriverRoundsTest, AWiderSeedWindowFinalizesTheFirstRoundTwiceBeforeTheFeedbackFinalize) {
  write_bridge_tree();
  config_.search.noindex_ultra_feedback_seed_top_k = 30;
  PipelineServices services = local_pipeline_services();
  std::vector<std::pair<std::int64_t, std::string>> calls;
  // The real stage is copied before services.finalize is replaced. A wrapper that called
  // services.finalize instead would call itself without end.
  const FinalizeStage real = services.finalize;
  services.finalize = [&calls, real](const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
    calls.emplace_back(call.top_k, call.capture_plan);
    return real(call, clients);
  };
  NoIndexPipelineRequest request;
  request.mode = "ultra";
  const Run result = run("who designed the kestrel bridge",
                         {plan("nlp", {"kestrel", "bridge", "designed"}, "who designed the kestrel bridge")}, request,
                         services);
  using Call = std::pair<std::int64_t, std::string>;
  EXPECT_EQ(calls, (std::vector<Call>{{30, "seed"}, {10, "initial"}, {10, "ultra_feedback"}}));
  const ordered_json& round = result.noindex()["ultra_feedback"];
  EXPECT_EQ(round["seed_top_k"], 30);
  EXPECT_TRUE(round["seed_window"].contains("rows"));
  EXPECT_TRUE(round["skip_reason"].is_null()) << round.dump();
}

// Every first-round finalize of a request, the seed pass included, reads the same
// relation weights and recency context, and a published page's declared-unit judge
// reads the request's visible rows however wide the finalize window; the feedback
// round's finalize reads none of them.
TEST_F(DriverRoundsTest, FirstRoundFinalizesShareTheRequestsInputsAndJudgeTheVisibleRows) {
  write_bridge_tree();
  // Keeps what each finalize call was given. The recency context is reduced to whether it was
  // present, because the record outlives the call and should not hold its pointer.
  struct Seen {
    std::string plan;
    std::int64_t top_k;
    std::optional<std::int64_t> declared_unit_visible;
    std::optional<nlp::KeywordWeights> weights;
    bool recency;
  };
  std::vector<Seen> calls;
  PipelineServices services = local_pipeline_services();
  const FinalizeStage real = services.finalize;
  services.finalize = [&calls, real](const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
    calls.push_back({call.capture_plan, call.top_k, call.declared_unit_visible, call.relation_keyword_weights,
                     call.recency_context != nullptr});
    return real(call, clients);
  };
  recency::RecencyRequestContext recency;
  recency.policy = {"observe", "code_git"};
  const std::vector<NoIndexQueryPlan> plans = {
      plan("nlp", {"kestrel", "bridge", "designed"}, "who designed the kestrel bridge")};

  // Normal mode composing a deeper final window than its visible page.
  NoIndexPipelineRequest normal;
  normal.mode = "normal";
  normal.final_candidate_top_k = 12;
  run("who designed the kestrel bridge", plans, normal, services);
  // With the feedback round off and no wider seed window, the first round is finalized exactly
  // once. Its window is 12 rows deep, yet the judge is told of 10 visible ones.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].top_k, 12);
  EXPECT_EQ(calls[0].declared_unit_visible, 10);

  // Normal mode with the feedback round and a wider seed window: both first-round
  // passes judge the visible ten rows, the feedback finalize judges nothing.
  calls.clear();
  config_.search.noindex_ultra_feedback_seed_top_k = 30;
  config_.search.noindex_ultra_feedback_enabled = true;
  NoIndexPipelineRequest feedback;
  feedback.mode = "normal";
  const Run fed = run("who designed the kestrel bridge", plans, feedback, services);
  // At least two calls are needed before indexing. The exact number is left open, and the loop
  // tells the calls apart by their plan name.
  ASSERT_GE(calls.size(), 2u) << fed.noindex().dump();
  EXPECT_EQ(calls[0].plan, "seed");
  EXPECT_EQ(calls[0].top_k, 30);
  for (const Seen& call : calls) {
    SCOPED_TRACE(call.plan);
    EXPECT_EQ(call.declared_unit_visible, call.plan == "ultra_feedback" ? std::nullopt : std::optional<std::int64_t>(10));
  }
  // Only the switch is put back. The seed window of 30 stays in force and gives the ultra run
  // below its separate seed pass.
  config_.search.noindex_ultra_feedback_enabled = false;

  // An ultra code search with a wider seed window.
  calls.clear();
  NoIndexPipelineRequest ultra;
  ultra.mode = "ultra";
  ultra.code_mode = true;
  ultra.recency_context = recency;
  const Run result = run("who designed the kestrel bridge", plans, ultra, services);
  ASSERT_GE(calls.size(), 2u) << result.noindex().dump();
  EXPECT_EQ(calls[0].plan, "seed");
  EXPECT_EQ(calls[1].plan, "initial");
  // Two empty optionals compare equal, so without this check the comparison below would pass even
  // if no weights had been handed over.
  ASSERT_TRUE(calls[1].weights);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(calls[i].plan);
    // For the second call this compares a value with itself; the check that matters is that the
    // seed pass got the same weights as the initial one.
    EXPECT_EQ(calls[i].weights, calls[1].weights);
    EXPECT_TRUE(calls[i].recency);
    EXPECT_FALSE(calls[i].declared_unit_visible);  // an ultra page is judged on its way out
  }
  // Whatever follows the two first-round passes must belong to the feedback round and carry none
  // of the request's inputs. The loop also passes when there is no such call.
  for (std::size_t i = 2; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].plan);
    EXPECT_EQ(calls[i].plan, "ultra_feedback");
    EXPECT_FALSE(calls[i].weights);
    EXPECT_FALSE(calls[i].recency);
    EXPECT_FALSE(calls[i].declared_unit_visible);
  }
}

// The cap rises to the candidate count only when that count is above the cap and at most 160. So
// 50 with 120 candidates gives 120, and 200 with 120 stays 200.
TEST(FeedbackPoolRerankCap, RisesToAPoolTheFinalSortCanReadWholeAndNeverFalls) {
  struct Case {
    std::int64_t cap, candidates, expected;
  };
  // The pair 160 and 161 pins the edge: at 161 the result drops back to the original 50 instead of
  // stopping at 160. Zero and negative counts leave the cap as it was.
  for (const Case& c : std::vector<Case>{{50, 0, 50}, {50, 120, 120}, {200, 120, 200}, {50, 160, 160}, {50, 161, 50},
                                         {50, -3, 50}}) {
    EXPECT_EQ(llm_final_sort::llm_final_sort_pool_rerank_cap(c.cap, c.candidates), c.expected) << c.cap << " " << c.candidates;
  }
}

}  // namespace
}  // namespace kavri::local_search::search
