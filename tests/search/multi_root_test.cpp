/*
 * Covers the merging of several roots into one page and the report written about it. The first
 * tests call the merge, the comparability test and the trace builder directly; the rest run the
 * whole multi-root search through one fixture, where a scripted function replaces the single-root
 * search. A test fills scripts_ with the rows, report or failure of a root, runs a request, and
 * then reads the page, the aggregate report or the requests recorded in seen_. The roots exist on
 * disk, while the scripted rows may name files that do not.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/core/perf.h"
#include "kavri/rt/errors.h"
#include "kavri/search/multi_root.h"
#include "test_files.h"

namespace kavri::search {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

SearchResult row(std::string path, std::int64_t line = 1, double rerank = 0.0) {
  SearchResult r(-1, std::move(path), "alpha evidence", std::nullopt, std::nullopt, line, line + 2, 1.0);
  r.rerank_score = rerank;
  return r;
}

std::vector<double> raw_scores(const std::vector<SearchResult>& rows) {
  std::vector<double> out;
  for (const SearchResult& r : rows) out.push_back(r.rerank_score);
  return out;
}

// The merge compares only the heads of the lists and is not a full sort. With {0.9, 0.2, 0.8} and
// {0.5}, 0.9 goes first, 0.5 then beats 0.2, and 0.8 comes last because it waits behind 0.2 in its
// own root.
TEST(MergeByRawRerank, HeadsCompeteAndEachRootKeepsItsOrder) {
  const struct {
    std::vector<std::vector<double>> lists;
    std::vector<double> merged;
  } cases[] = {
      {{{0.9, 0.2, 0.8}, {0.5}}, {0.9, 0.5, 0.2, 0.8}},
      {{{0.5, 0.1}, {0.5, 0.4}}, {0.5, 0.5, 0.4, 0.1}},
      {{{}, {0.3}, {}}, {0.3}},
      {{{}, {}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<SearchResult>> lists;
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      lists.emplace_back();
      // The file name carries the list index, since equal scores cannot show which root a row came
      // from.
      for (double s : c.lists[i]) lists.back().push_back(row("r" + std::to_string(i) + ".md", 1, s));
    }
    const std::vector<SearchResult> merged = merge_by_raw_rerank(lists);
    EXPECT_EQ(raw_scores(merged), c.merged);
    // True only for the case with two heads of 0.5. After r0 wins that tie, the 0.5 of r1 beats
    // 0.1, and then its 0.4 does too.
    if (c.lists.size() == 2 && c.lists[0].size() == 2 && !merged.empty()) {
      EXPECT_EQ(merged[0].file_path, "r0.md");  // the earlier root wins a tie
    }
  }
}

// One call is accepted, and each refused call differs from it in a single input: the mode, the
// flag, an empty page, the model, or a row without its normalized score.
TEST(RawRerankComparable, OnlyFastDocumentPagesOfOnePointwiseAxis) {
  config::Settings pointwise;
  pointwise.rerank_model = "bge-reranker-v2-m3";
  config::Settings listwise;
  listwise.rerank_model = "jina-reranker-v3.5";
  std::vector<SearchResult> scored{row("a.md"), row("b.md")};
  for (SearchResult& r : scored) r.rerank_norm = 0.5;
  std::vector<SearchResult> one_unscored = scored;
  one_unscored[1].rerank_norm.reset();
  EXPECT_TRUE(raw_rerank_comparable(scored, "fast", false, pointwise));
  EXPECT_FALSE(raw_rerank_comparable(scored, "normal", false, pointwise));
  EXPECT_FALSE(raw_rerank_comparable(scored, "ultra", false, pointwise));
  EXPECT_FALSE(raw_rerank_comparable(scored, "fast", true, pointwise));
  EXPECT_FALSE(raw_rerank_comparable({}, "fast", false, pointwise));
  EXPECT_FALSE(raw_rerank_comparable(scored, "fast", false, listwise));
  EXPECT_FALSE(raw_rerank_comparable(one_unscored, "fast", false, pointwise));
}

TEST(MultiPathTrace, AggregateLedgerAndEmptyExecution) {
  MultiPathTraceInputs in;
  in.paths = {"a", "b"};
  // Given out of name order and with three decimals: the trace lists the stages by name and rounds
  // 1.234 to 1.23.
  in.stage_totals = {{"search", 1.234}, {"final_rerank", 2.0}};
  // One reason more than the 32 that are kept, each 40 characters longer than the 160 that are
  // kept; cutting sets the truncated flag.
  in.degrade_reasons.assign(33, std::string(200, 'r'));
  // Five visible rows against a top_k of 4 make the top_k_hard_limit invariant read fail in the
  // trace; building the trace does not throw.
  in.visible_result_count = 5;
  in.top_k = 4;
  in.shared_plan_trace_ids = {"t1", "t2"};
  const SearchExecutionTrace trace = multi_path_execution_trace(in);
  EXPECT_EQ(trace.trace_id.rfind("multi-path-", 0), 0u);
  EXPECT_EQ(trace.trace_id.size(), 11u + 32u);
  // A version-4 UUID's digits: the version nibble 4, the variant one of 8, 9, a, b;
  // every call draws a new one.
  for (int i = 0; i < 16; ++i) {
    const std::string id = multi_path_execution_trace(in).trace_id.substr(11);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Without dashes the version digit sits at index 12, after groups of 8 and 4, and the variant
    // digit at 16.
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    EXPECT_NE(id, trace.trace_id.substr(11));
  }
  EXPECT_EQ(trace.prepared_trace_id, "t1,t2");
  EXPECT_EQ(trace.prepared_source, "shared_multi_root");
  EXPECT_TRUE(trace.planner_ledger_reference_only);
  EXPECT_EQ(trace.stage_durations_ms,
            (std::vector<std::pair<std::string, double>>{{"final_rerank", 2.0}, {"search", 1.23}}));
  EXPECT_EQ(trace.degrade_reasons.size(), 32u);
  EXPECT_EQ(trace.degrade_reasons[0].size(), 160u);
  EXPECT_TRUE(trace.degrade_reasons_truncated);
  EXPECT_EQ(trace.invariants, (std::vector<std::pair<std::string, std::string>>{{"top_k_hard_limit", "fail"},
                                                                               {"root_count", "2"}}));

  // An execution with no roots is incomplete rather than an empty success, and it carries no plan
  // trace id.
  const SearchExecution empty = empty_multi_path_execution({"no_search_paths"});
  EXPECT_TRUE(empty.results.empty());
  EXPECT_FALSE(empty.complete);
  EXPECT_EQ(empty.degrade_reasons, std::vector<std::string>{"no_search_paths"});
  EXPECT_FALSE(empty.deadline_exceeded);
  EXPECT_EQ(empty.trace.prepared_source, "per_root");
  EXPECT_FALSE(empty.trace.prepared_trace_id.has_value());
}

// ---- the multi-root search over real roots with a scripted single-root search ----------

// What the scripted single-root search does for one root.
struct RootScript {
  std::vector<SearchResult> rows;
  std::optional<Json> report;  // published as the root's trace report
  // Makes the root throw after its report, if it has one, has been published.
  bool fail = false;
};

// Sets up three directories a, b and c, each with a nested sub, searched by a function that looks
// up its path in scripts_. That map is read without the lock, so it must be filled before a run
// starts; mu_ guards only seen_.
class MultiRootSearch : public ::testing::Test {
 protected:
  MultiRootSearch() {
    for (const char* name : {"a", "b", "c"}) {
      tree_.write(std::string(name) + "/doc.md", "alpha\n");
      tree_.write(std::string(name) + "/sub/deep.md", "alpha\n");
    }
    services_.search_with_meta = [this](const RootSearchRequest& req) {
      {
        // Roots may run at the same time, so with several roots the order of seen_ says nothing
        // about the order of the paths.
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      // A path without a script succeeds with an empty page and no report.
      const RootScript script = scripts_.count(req.path) ? scripts_.at(req.path) : RootScript{};
      if (script.report) perf::publish_trace_report(*script.report);
      if (script.fail) throw rt::RuntimeError("root down: " + req.path);
      SearchExecution execution;
      execution.results = script.rows;
      return execution;
    };
  }

  MultiPathRequest request(std::vector<std::string> paths) {
    MultiPathRequest req;
    req.query = "alpha";
    req.paths = std::move(paths);
    req.settings = config::Settings{};
    req.settings->rerank_url = "";
    return req;
  }

  // Writes each row as root:file:line, such as a:a0.md:1. Only the last part of the root is used,
  // so a/sub appears as sub and a root that is the file b/doc.md appears as doc.md.
  std::vector<std::string> page(const SearchExecution& execution) {
    std::vector<std::string> out;
    for (const SearchResult& r : execution.results) {
      out.push_back(fs::path(r.project_path.value_or("")).filename().string() + ":" + r.file_path + ":" +
                    std::to_string(r.start_line));
    }
    return out;
  }

  // Gives back the last published report, or null when there is none. If the search throws, report
  // is left as it was, so a test of a failed request needs its own capture.
  SearchExecution run(const MultiPathRequest& req, Json* report = nullptr) {
    perf::capture_trace_reports capture;
    SearchExecution out = async_search_multi_path_with_meta(req, services_);
    if (report) *report = capture.sink().last().value_or(Json());
    return out;
  }

  TempTree tree_;
  std::map<std::string, RootScript> scripts_;
  MultiRootServices services_;
  std::mutex mu_;
  std::vector<RootSearchRequest> seen_;
};

TEST_F(MultiRootSearch, NoPathsOnePathAndBadBounds) {
  MultiPathRequest none = request({});
  // An invalid top_k is refused before the empty path list is looked at; otherwise this request
  // would get the empty page below.
  none.top_k = 0;
  EXPECT_THROW(async_search_multi_path_with_meta(none, services_), rt::ValueError);
  none.top_k = 10;
  const SearchExecution empty = async_search_multi_path_with_meta(none, services_);
  EXPECT_FALSE(empty.complete);
  EXPECT_EQ(empty.degrade_reasons, std::vector<std::string>{"no_search_paths"});

  scripts_[tree_.path("a")] = RootScript{{row("doc.md")}, Json{{"pipeline", "noindex"}}};
  Json report;
  const SearchExecution single = run(request({tree_.path("a")}), &report);
  ASSERT_EQ(seen_.size(), 1u);
  // A single root keeps the work that several roots leave to the merged page: it materializes
  // fenced blocks itself and gets no candidate depth.
  EXPECT_EQ(seen_[0].base.materialize_fenced_blocks, true);
  EXPECT_FALSE(seen_[0].result_candidate_top_k.has_value());
  EXPECT_EQ(single.results.size(), 1u);
  EXPECT_EQ(report["pipeline"], "noindex");  // no aggregate report for one root
}

// The first path is valid, yet it is not searched either: the targets are checked before the first
// search begins.
TEST_F(MultiRootSearch, PrivateTargetRefusedBeforeAnyRootIsSearched) {
  tree_.write("a/.env", "SECRET=1\n");
  EXPECT_THROW(async_search_multi_path_with_meta(request({tree_.path("b"), tree_.path("a/.env")}), services_),
               rt::Error);
  EXPECT_TRUE(seen_.empty());
}

TEST_F(MultiRootSearch, RoundRobinPageAndTheAggregateReport) {
  const std::string a = tree_.path("a"), b = tree_.path("b"), c = tree_.path("c");
  scripts_[a] = RootScript{{row("a0.md"), row("a1.md"), row("a2.md")},
                           Json{{"complete", true}, {"stages_ms", {{"search", 1.5}, {"bad", "x"}}}}};
  scripts_[b] = RootScript{{row("b0.md")}, Json{{"stages_ms", {{"search", 2.25}}}}};
  scripts_[c] = RootScript{{row("c0.md"), row("c1.md")}, std::nullopt};
  Json report;
  const SearchExecution out = run(request({a, b, c}), &report);
  // One row from each root per round, in path order: a0, b0, c0, then a1 and c1 because b has run
  // out, then a2.
  EXPECT_EQ(page(out), (std::vector<std::string>{"a:a0.md:1", "b:b0.md:1", "c:c0.md:1", "a:a1.md:1", "c:c1.md:1",
                                                 "a:a2.md:1"}));
  EXPECT_EQ(out.results[0].project_path, a);
  EXPECT_EQ(out.results[0].project_name, "a");
  EXPECT_TRUE(out.complete);
  EXPECT_TRUE(out.degrade_reasons.empty());

  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"query", "mode", "pipeline", "route", "total_ms", "stages_ms",
                                            "result_count", "path_count", "successful_path_count", "failed_path_count",
                                            "global_tail_quality_dropped", "final_rerank", "declared_unit_judge",
                                            "recency", "path_traces", "complete", "degrade_reasons",
                                            "derived_coverage", "shared_planner"}));
  EXPECT_EQ(report["pipeline"], "multi_path");
  // A stage time that is not a number is left out of the sums, so bad disappears and search is 1.5
  // + 2.25 = 3.75.
  EXPECT_DOUBLE_EQ(report["stages_ms"]["search"].get<double>(), 3.75);
  EXPECT_FALSE(report["stages_ms"].contains("bad"));
  EXPECT_EQ(report["result_count"], 6);
  EXPECT_TRUE(report["final_rerank"].is_null());
  EXPECT_EQ(report["recency"].size(), 23u);
  // Root c published no report, so its trace is an empty object; that does not make the page
  // incomplete.
  EXPECT_EQ(report["path_traces"][2]["trace"], Json::object());
  EXPECT_EQ(report["path_traces"][1]["result_count"], 1);

  // Every root ran with the finalize window as its page depth and a disabled recency.
  ASSERT_EQ(seen_.size(), 3u);
  for (const RootSearchRequest& r : seen_) {
    EXPECT_EQ(r.result_candidate_top_k, 10);
    EXPECT_EQ(r.base.materialize_fenced_blocks, false);
    ASSERT_TRUE(r.recency_context.has_value());
    EXPECT_EQ(r.recency_context->policy.reason, "multi_path_child_not_evaluated");
  }
}

TEST_F(MultiRootSearch, CompleteOnlyWhenEveryRootIs) {
  const std::string a = tree_.path("a"), b = tree_.path("b"), c = tree_.path("c");
  // Shared by two roots, yet the reason appears once in the result, and it also sets the deadline
  // flag of the request and its trace.
  const Json partial{{"complete", false}, {"degrade_reasons", {"deadline_exceeded:search_pipeline"}}};
  scripts_[a] = RootScript{{row("a0.md")}, partial};
  scripts_[b] = RootScript{{row("b0.md")}, partial};
  scripts_[c] = RootScript{{row("c0.md")}, std::nullopt};
  const SearchExecution out = run(request({a, b, c}));
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(out.degrade_reasons, std::vector<std::string>{"deadline_exceeded:search_pipeline"});
  EXPECT_TRUE(out.deadline_exceeded);
  EXPECT_EQ(out.results.size(), 3u);
  EXPECT_TRUE(out.trace.deadline_exceeded);
}

TEST_F(MultiRootSearch, AFailedRootMakesThePagePartialAndAllFailedFails) {
  const std::string a = tree_.path("a"), b = tree_.path("b");
  scripts_[a] = RootScript{{row("a0.md")}, Json{{"complete", true}}};
  scripts_[b] = RootScript{{}, std::nullopt, true};
  Json report;
  const SearchExecution out = run(request({a, b}), &report);
  EXPECT_EQ(page(out), std::vector<std::string>{"a:a0.md:1"});
  EXPECT_FALSE(out.complete);
  // The reason names only the type of the error; the message goes into the trace of that path.
  EXPECT_EQ(out.degrade_reasons, std::vector<std::string>{"root_search_failed:RuntimeError"});
  EXPECT_EQ(report["failed_path_count"], 1);
  EXPECT_EQ(report["path_traces"][1]["status"], "error");
  EXPECT_EQ(report["path_traces"][1]["result_count"], 0);
  EXPECT_EQ(report["path_traces"][1]["error"], (Json{{"type", "RuntimeError"}, {"message", "root down: " + b}}));

  // Root a still publishes a report that says complete before it throws, but the aggregate report
  // must say false.
  scripts_[a].fail = true;
  Json failed_report;
  try {
    run(request({a, b}), &failed_report);
    FAIL() << "expected the request to fail";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Search failed for all 2 paths");
  }
  // Runs the request again under a capture of its own, because run() fills report only on a normal
  // return. The aggregate report is published even though the request throws.
  perf::capture_trace_reports capture;
  EXPECT_THROW(async_search_multi_path_with_meta(request({a, b}), services_), rt::RuntimeError);
  const Json published = capture.sink().last().value_or(Json());
  EXPECT_EQ(published["complete"], false);
  EXPECT_EQ(published["failed_path_count"], 2);
}

TEST_F(MultiRootSearch, RowsFoundThroughOverlappingRootsAppearOnce) {
  const std::string a = tree_.path("a"), sub = tree_.path("a/sub"), b = tree_.path("b");
  // The same file at the same line through two roots: the smaller page position wins.
  scripts_[a] = RootScript{{row("doc.md"), row("sub/deep.md", 4)}, std::nullopt};
  scripts_[sub] = RootScript{{row("deep.md", 4), row("other.md")}, std::nullopt};
  // A root given as a file is keyed at the file's directory.
  const std::string file_root = tree_.path("b/doc.md");
  scripts_[file_root] = RootScript{{row("doc.md")}, std::nullopt};
  scripts_[b] = RootScript{{row("x.md"), row("doc.md")}, std::nullopt};
  const SearchExecution out = run(request({a, sub, b, file_root}));
  EXPECT_EQ(page(out), (std::vector<std::string>{"a:doc.md:1", "sub:deep.md:4", "b:x.md:1", "doc.md:doc.md:1",
                                                 "sub:other.md:1"}));

  // The same root twice: planned once, searched twice, its rows once.
  seen_.clear();
  int plans = 0;
  services_.prepare_search_plan = [&plans](const PlanRequest&) {
    ++plans;
    auto plan = std::make_shared<local_search::plans::PreparedNoIndexQuery>();
    plan->planner_trace_id = "plan-1";
    return PreparedPlan(plan);
  };
  scripts_[a] = RootScript{{row("doc.md"), row("two.md")}, std::nullopt};
  Json report;
  const SearchExecution twice = run(request({a, a}), &report);
  EXPECT_EQ(plans, 1);
  EXPECT_EQ(seen_.size(), 2u);
  EXPECT_EQ(page(twice), (std::vector<std::string>{"a:doc.md:1", "a:two.md:1"}));
  EXPECT_EQ(report["shared_planner"]["roots_served"], 2);
  EXPECT_EQ(twice.trace.prepared_trace_id, "plan-1");
}

TEST_F(MultiRootSearch, OnePlanPerProjectContextAndPlannerFailuresFallBackPerRoot) {
  const std::string a = tree_.path("a"), b = tree_.path("b"), c = tree_.path("c");
  for (const std::string& p : {a, b, c}) scripts_[p] = RootScript{{row("doc.md")}, std::nullopt};
  // Roots with equal digests share a plan: a and b form one group, and c forms its own.
  services_.project_context_digest = [c](const std::string& path) -> std::optional<std::string> {
    return path == c ? std::optional<std::string>("other") : std::optional<std::string>("shared");
  };
  std::mutex plan_mu;
  std::vector<std::string> plan_roots;
  services_.prepare_search_plan = [&](const PlanRequest& req) -> PreparedPlan {
    {
      // Groups may be planned at the same time, which is also why plan_roots is sorted before the
      // comparison.
      std::lock_guard lock(plan_mu);
      plan_roots.push_back(req.path);
    }
    // Costs c only its shared plan: it is still searched, with a null prepared_query, and the
    // request stays complete.
    if (req.path == c) throw rt::ValueError("planner down");
    auto plan = std::make_shared<local_search::plans::PreparedNoIndexQuery>();
    plan->planner_trace_id = "plan-" + fs::path(req.path).filename().string();
    return plan;
  };
  Json report;
  const SearchExecution out = run(request({a, b, c}), &report);
  std::sort(plan_roots.begin(), plan_roots.end());
  // The group of the common root plans at the common root.
  EXPECT_EQ(plan_roots, (std::vector<std::string>{tree_.root().string(), c}));
  const Json groups = report["shared_planner"]["groups"];
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["roots"], (Json{a, b}));
  EXPECT_EQ(groups[0]["source"], "shared");
  EXPECT_EQ(groups[1]["source"], "per_root_fallback:ValueError");
  EXPECT_TRUE(groups[1]["trace_id"].is_null());
  EXPECT_EQ(report["shared_planner"]["roots_served"], 2);
  EXPECT_TRUE(out.trace.prepared_trace_id == std::nullopt);  // not every group has a plan
  EXPECT_TRUE(out.complete);
  for (const RootSearchRequest& r : seen_) EXPECT_EQ(r.prepared_query == nullptr, r.path == c) << r.path;
}

TEST_F(MultiRootSearch, TheMergedPageGetsTheOneFinalRerankAndItsDeadline) {
  const std::string a = tree_.path("a"), b = tree_.path("b");
  scripts_[a] = RootScript{{row("a0.md"), row("a1.md")}, std::nullopt};
  scripts_[b] = RootScript{{row("b0.md")}, std::nullopt};
  MultiPathRequest req = request({a, b});
  req.settings->rerank_url = "http://127.0.0.1:9";
  req.settings->final_rerank_model = "bge-final";
  req.top_k = 5;
  req.deadline_s = detail::monotonic_now() - 1.0;  // already spent when the merged page starts
  Json report;
  const SearchExecution out = run(req, &report);
  // The roots ran without a final model; the caller's settings are untouched.
  for (const RootSearchRequest& r : seen_) {
    EXPECT_EQ(r.base.settings->final_rerank_model, "");
    EXPECT_EQ(r.result_candidate_top_k, 10);
  }
  EXPECT_EQ(req.settings->final_rerank_model, "bge-final");
  // With no time left the rerank is skipped and the page keeps its round-robin order; all three
  // rows stay.
  EXPECT_EQ(page(out), (std::vector<std::string>{"a:a0.md:1", "b:b0.md:1", "a:a1.md:1"}));
  EXPECT_EQ(report["final_rerank"], (Json{{"enabled", true}, {"model", "bge-final"}, {"input_count", 3},
                                          {"reason", "deadline_exceeded"}}));
  EXPECT_TRUE(report["stages_ms"].contains("final_rerank"));
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(out.degrade_reasons, std::vector<std::string>{"budget_exhausted:final_page"});
  EXPECT_TRUE(out.deadline_exceeded);

  // Fast mode never reranks the merged page.
  req.mode = "fast";
  // Removes the spent deadline, so that the mode alone explains why no rerank is reported and the
  // page is complete.
  req.deadline_s.reset();
  Json fast_report;
  const SearchExecution fast = run(req, &fast_report);
  EXPECT_TRUE(fast_report["final_rerank"].is_null());
  EXPECT_FALSE(fast_report["stages_ms"].contains("final_rerank"));
  EXPECT_TRUE(fast.complete);
}

TEST_F(MultiRootSearch, RecencyIsObservedPerRootAndNeverReorders) {
  const std::string a = tree_.path("a"), b = tree_.path("b");
  scripts_[a] = RootScript{{row("a0.md"), row("a1.md")}, std::nullopt};
  scripts_[b] = RootScript{{row("b0.md")}, std::nullopt};
  services_.recency.resolve_policy = [](const std::optional<ResolvedEnv>&, const RecencySurface& surface) {
    EXPECT_TRUE(surface.multi_path);
    return RecencyPolicy{"observe", "document_mtime", "local-recency-v1", "configured"};
  };
  std::vector<std::pair<std::string, std::size_t>> observed;
  services_.recency.apply_local_recency = [&](const std::vector<SearchResult>& rows, const std::string& root,
                                              const RecencyRequestContext& ctx) {
    EXPECT_EQ(ctx.policy.resolution, "observe");
    observed.emplace_back(root, rows.size());
    // Each root gives its own counts and the report adds them up: 2 + 1 candidates and 1 + 1
    // moved. A moved count changes no position in the page.
    return Json{{"candidate_count", rows.size()}, {"moved_count", 1}};
  };
  Json report;
  const SearchExecution out = run(request({a, b}), &report);
  EXPECT_EQ(observed, (std::vector<std::pair<std::string, std::size_t>>{{a, 2}, {b, 1}}));
  EXPECT_EQ(report["recency"]["candidate_count"], 3);
  EXPECT_EQ(report["recency"]["moved_count"], 2);
  EXPECT_EQ(report["recency"]["resolution"], "observe");
  EXPECT_EQ(page(out), (std::vector<std::string>{"a:a0.md:1", "b:b0.md:1", "a:a1.md:1"}));
  for (const RootSearchRequest& r : seen_) EXPECT_EQ(r.recency_context->policy.resolution, "disabled");
}

TEST_F(MultiRootSearch, ReturnUnitsPerRootKeepTheInterleavedOrder) {
  const std::string a = tree_.path("a"), b = tree_.path("b");
  scripts_[a] = RootScript{{row("a0.md", 5), row("a1.md", 9)}, std::nullopt};
  scripts_[b] = RootScript{{row("b0.md", 7)}, std::nullopt};
  std::vector<std::string> materialized_roots;
  services_.materialize_fenced_return_units = [&](const std::vector<SearchResult>& rows, const std::string& path,
                                                  bool enabled, std::int64_t) {
    EXPECT_TRUE(enabled);
    materialized_roots.push_back(path);
    std::vector<SearchResult> out;
    for (const SearchResult& r : rows) {
      SearchResult wide = r;
      wide.retrieve_start_line = r.start_line;
      wide.retrieve_end_line = r.end_line;
      wide.start_line = 1;
      wide.end_line = 40;
      out.push_back(wide);
    }
    return out;
  };
  // Root a is listed twice, but its rows appear once and its units are materialized in one call.
  MultiPathRequest req = request({a, b, a});
  Json report;
  const SearchExecution off = run(req, &report);
  EXPECT_TRUE(materialized_roots.empty());  // the switch is off by default
  EXPECT_FALSE(report["stages_ms"].contains("final_return_units"));
  EXPECT_EQ(page(off), (std::vector<std::string>{"a:a0.md:5", "b:b0.md:7", "a:a1.md:9"}));

  req.config = config::Config{};
  req.config->search.noindex_preserve_fenced_blocks = true;
  req.config->search.cli_explicit.insert("noindex_preserve_fenced_blocks");
  const SearchExecution on = run(req, &report);
  EXPECT_EQ(materialized_roots, (std::vector<std::string>{a, b}));  // each root once
  // The rows of a go through one call together, yet a1.md returns to third place behind b0.md:
  // results are put back into the positions the rows had.
  EXPECT_EQ(page(on), (std::vector<std::string>{"a:a0.md:1", "b:b0.md:1", "a:a1.md:1"}));
  ASSERT_EQ(on.results.size(), 3u);
  EXPECT_EQ(on.results[1].retrieve_start_line, 7);
}

}  // namespace
}  // namespace kavri::search
