// The finalize stage of local search over candidate pools of a small real tree:
// its fixed stage order, switches, diagnostics record, trace fields and snapshots.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/config/sections.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/search/local_search/search/finalize.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/core/request_env.h"
#include "kavri/scan/rg_status.h"
#include "project_tree.h"
#include "recording_capture.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using test_support::find_named;
using test_support::RecordingCapture;

// Relies on ordered_json keeping insertion order, so comparing the result with a vector pins the
// sequence of the record's keys and not just their presence.
std::vector<std::string> keys_of(const ordered_json& map) {
  std::vector<std::string> out;
  for (auto it = map.begin(); it != map.end(); ++it) out.push_back(it.key());
  return out;
}

// Keeps one path per row, repeats included, so a caller can hold the list against its own set of
// distinct paths to detect a file that appears twice.
std::vector<std::string> files(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// The sequence matters as much as the names, since the first test compares it element by element
// with the published map. A key added to the head of the record has to be added here at the same
// position.
const std::vector<std::string> kRecordHead = {
    "candidates",         "degrade_reason",          "rescue_heuristics_disabled",
    "code_rescue_scope",  "code_role_prior_applied", "model_ordered_tail",
    "rescue",             "reasoning_rescue",        "code_file_rescue",
    "query_path_hint_rescue", "code_counterpart_promotion", "doc_bridge_rescue",
    "auxiliary_acquisition",  "code_rescue_universe",       "chain_tail_admission",
    "final_unique_file_backfill", "pipeline_file_samples",
};

// materialize must run before base_args, which copies the pools it fills and takes an address
// inside source_. Runs of the finalize stage in one test share meta_, so a test that calls it
// again first assigns a fresh object to keep the earlier record out of its checks.
class FinalizeStageTest : public test_support::ProjectTreeTest {
 protected:
  // The tree's candidate windows for the keywords, as one plan materializes them,
  // and fused rows made from them in candidate order.
  void materialize(const std::vector<std::string>& keywords, bool code_mode = false) {
    // Copies the fixture's default source arguments, so code mode is switched for this source
    // alone.
    LocalFsSourceArgs a = args();
    a.code_mode = code_mode;
    source_ = std::make_unique<LocalFsSource>(std::move(a));
    // The first keyword doubles as the query text, so the keyword list must not be empty.
    const NoIndexQueryPlan p = plan("nlp", keywords, keywords.front());
    const LocalAcquireResult acquired = source_->acquire({p}, p.query_text, root_, 400, 400, 30.0);
    const auto* matches = find_named(acquired.plan_matches_map, "nlp");
    // The matches are looked up under the same name the plan was given, "nlp"; renaming one
    // without the other would stop here, before the pointer is dereferenced.
    ASSERT_NE(matches, nullptr);
    candidates_ = source_
                      ->materialize_plan(p, *matches, acquired.kw_doc_freqs, 7, acquired.ctx_map, 5, true)
                      .plan_candidates;
    // Four rows are the least that the page tests can work with: a page of three needs one more
    // row beyond it before anything can cross the boundary.
    ASSERT_GE(candidates_.size(), 4u);
    fused_.clear();
    // Each row gets a distinct, falling value in candidate order: 1.00, 0.99, 0.98 and so on. No
    // two rows tie, so their order is well defined from the start.
    double seat = 1.0;
    for (const CandidateChunk& c : candidates_) {
      fused_.push_back(shared::to_result(c, seat, 0.0, c.lexical_score));
      seat -= 0.01;
    }
  }

  // Rows and candidates are copied, while the config, degrade reasons, metadata and file cache are
  // passed by address. Edits to fused_ must therefore come before this call, whereas assigning a
  // new object to meta_ afterwards is seen by the same arguments, which is how one FinalizeArgs
  // serves several runs.
  FinalizeArgs base_args(std::string query, std::string mode, std::int64_t top_k) {
    FinalizeArgs a;
    a.query = std::move(query);
    a.fused = fused_;
    a.config = &config_;
    a.mode = std::move(mode);
    a.top_k = top_k;
    a.candidates = candidates_;
    a.all_candidates = candidates_;
    a.degrade_reasons = &degrade_;
    a.extra_meta = &meta_;
    // Points into the object held by source_. Running materialize again replaces that object, so
    // arguments built earlier must not be used after it.
    a.file_cache = &source_->chunk_caches->file_cache;
    a.query_root = root_;
    return a;
  }

  // Clients whose rerank (and optionally decision) route is the scripted server.
  clients::Clients* rerank_clients(bool decision_judge = false) {
    // The settings are built from scratch on each call, so the decision route exists only when
    // this call asks for it, while the rerank route is set either way.
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    s.rerank_cap = 40;
    if (decision_judge) {
      s.decision_url = server_.base_url();
      s.decision_model = "judge";
    }
    // Replacing clients_ destroys the previous object, so a pointer returned by an earlier call is
    // dead. Tests that call this twice assign a.clients again before the next run.
    clients_ = std::make_unique<clients::Clients>(std::make_shared<const config::Settings>(s));
    return clients_.get();
  }

  config::Config config_;
  std::unique_ptr<LocalFsSource> source_;
  std::vector<CandidateChunk> candidates_;
  Rows fused_;
  // Seeded with one reason so that a test can check two things: that the reason is published, and
  // that the caller's list comes back with nothing added.
  std::vector<std::string> degrade_{"earlier_reason"};
  ordered_json meta_ = ordered_json::object();
  kavri::test_support::ModelEndpointServer server_;
  std::unique_ptr<clients::Clients> clients_;
  rerank::RerankCache rerank_cache_;
  // Holds for the whole life of the fixture. Tests that bind a map of their own for the kill
  // switch repeat the KAVRI_RERANK_CACHE entry in it.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(FinalizeStageTest, DocumentPageWithoutModelsPublishesTheWholeRecord) {
  materialize({"budget"});
  // One key collides with a name the stage writes itself and the other does not, which covers both
  // the override and the plain carry-over of caller data.
  meta_ = {{"rescue", "caller's own"}, {"paths", {{"nlp_matches", 3}}}};
  FinalizeArgs a = base_args("budget", "normal", 3);
  a.declared_unit_visible = 3;
  // The session has to be open before the stage runs and is ended right after it, so the report
  // describes this one call.
  perf::start_trace_session("budget", "normal");
  const Rows page = finalize_noindex_results(a);
  const auto report = perf::end_trace_session();

  ASSERT_FALSE(page.empty());
  EXPECT_LE(page.size(), 3u);
  EXPECT_EQ(degrade_, std::vector<std::string>{"earlier_reason"});  // never appended to

  // The caller's keys keep their places; the stage's keys follow in record order.
  std::vector<std::string> expected = {"rescue", "paths"};
  // "rescue" already stands first because the caller supplied it, so it is skipped here. The full
  // list comes to 30 keys: 2 from the caller, 16 from the head and the 12 below.
  for (const std::string& k : kRecordHead)
    if (k != "rescue") expected.push_back(k);
  for (const char* k : {"code_unique_file_page_pre_autocut", "doc_decision_judge", "declared_unit_judge",
                        "final_autocut", "reasoning_source_promotion", "tail_quality", "code_page_evidence_reorder",
                        "code_late_relation_closure", "code_head_reference_fill", "code_source_tier_order",
                        "code_localizer_promotion", "code_decision_judge"})
    expected.push_back(k);
  EXPECT_EQ(keys_of(meta_), expected);
  // The caller's key overrides the stage's value of the same name.
  EXPECT_EQ(meta_["rescue"], "caller's own");
  // A set, because the record counts files and chunks separately: three chunks cut from one file
  // add 1 to files and 3 to chunks.
  std::set<std::string> candidate_files;
  for (const auto& c : candidates_) candidate_files.insert(c.file_path);
  EXPECT_EQ(meta_["candidates"], (ordered_json{{"files", candidate_files.size()}, {"chunks", candidates_.size()}}));
  EXPECT_EQ(meta_["degrade_reason"], ordered_json::array({"earlier_reason"}));
  EXPECT_EQ(meta_["rescue_heuristics_disabled"], false);
  EXPECT_EQ(meta_["code_rescue_scope"], "not_code");
  EXPECT_EQ(meta_["model_ordered_tail"], (ordered_json{{"enabled", false}}));
  EXPECT_EQ(meta_["reasoning_rescue"], ordered_json::object());
  // base_args hands over no scanner, so the stages that need one report why they could not run
  // instead of leaving their keys out.
  EXPECT_EQ(meta_["auxiliary_acquisition"], (ordered_json{{"complete", false}, {"reason", "scanner_unavailable"}}));
  EXPECT_EQ(meta_["code_rescue_universe"]["listing_reason"], "scanner_unavailable");
  EXPECT_EQ(meta_["code_unique_file_page_pre_autocut"], (ordered_json{{"enabled", false}}));
  // top_k and declared_unit_visible are both 3 in this test, so keep both in mind when changing
  // either input and these expectations.
  EXPECT_EQ(meta_["final_autocut"]["min_results"], 3);
  EXPECT_EQ(meta_["tail_quality"]["protected_results"], 3);
  EXPECT_EQ(meta_["tail_quality"]["relative_floor_ratio"], 0.5);
  // These three keys are left out entirely when their stage has nothing to do, unlike the
  // switched-off stages above, which publish an object with enabled set to false.
  EXPECT_FALSE(meta_.contains("recency"));
  EXPECT_FALSE(meta_.contains("code_query_package_counterpart"));
  EXPECT_FALSE(meta_.contains("code_head_reference_neighbors"));
  const ordered_json& samples = meta_["pipeline_file_samples"];
  EXPECT_EQ(keys_of(samples), (std::vector<std::string>{"limit", "fused", "finalize", "pre_autocut", "pre_tail", "final"}));
  // Recomputed from the returned rows, which ties the last sample in the record to the page the
  // caller really receives.
  EXPECT_EQ(samples["final"], ordered_json(shared::file_sample(page, 50)));

  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["noindex"]["rescue"], "caller's own");
  EXPECT_EQ((*report)["noindex"]["code_rescue_scope"], "not_code");
  ASSERT_TRUE(report->contains("total_matches"));
  // The page is a subset of the matches, so the total may be larger but not smaller than the
  // number of rows returned.
  EXPECT_GE((*report)["total_matches"].get<std::int64_t>(), static_cast<std::int64_t>(page.size()));
}

TEST_F(FinalizeStageTest, RowsAreReRenderedAndThePageNeverGrows) {
  materialize({"budget"});
  // A fused row whose range moved without its text: enrichment brings it back in
  // step with the file cache.
  Rows fused = fused_;
  // The iterator is dereferenced at once, so the tree must yield a docs/guide.md row for the
  // keyword "budget". The reference edits the local copy, which is handed to the arguments only
  // after the edit.
  SearchResult& guide = *std::find_if(fused.begin(), fused.end(), [](const SearchResult& r) {
    return r.file_path == "docs/guide.md";
  });
  guide.content = "stale";
  FinalizeArgs a = base_args("budget", "normal", 10);
  a.fused = fused;
  a.emit_trace = false;
  perf::start_trace_session("budget", "normal");
  const Rows page = finalize_noindex_results(a);
  const auto report = perf::end_trace_session();
  // Two limits apply together: the requested 10 seats and the number of rows that came in.
  // Finalizing may drop or reorder rows but must not add to them here.
  EXPECT_LE(page.size(), std::min<std::size_t>(10, fused.size()));
  const auto it = std::find_if(page.begin(), page.end(), [](const SearchResult& r) { return r.file_path == "docs/guide.md"; });
  ASSERT_NE(it, page.end());
  // The row went in with the text "stale", so this phrase can only have come from the file itself.
  EXPECT_NE(it->content.find("error budget"), std::string::npos);
  // Without emit_trace the caller's map still gets the record, the trace does not.
  EXPECT_TRUE(meta_.contains("tail_quality"));
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->contains("noindex"));
  EXPECT_FALSE(report->contains("total_matches"));

  // An empty round still publishes the record and gives an empty page.
  meta_ = ordered_json::object();
  // Only the fused rows are cleared; the candidate pools stay filled. That separates "no rows to
  // rank" from "nothing was acquired". With no clients set, the rescue reports rerank_disabled as
  // its reason.
  FinalizeArgs empty = base_args("budget", "fast", 5);
  empty.fused.clear();
  empty.emit_trace = false;
  EXPECT_TRUE(finalize_noindex_results(empty).empty());
  EXPECT_EQ(meta_["rescue"], (ordered_json{{"enabled", false}, {"fired", false}, {"reason", "rerank_disabled"}}));
  EXPECT_EQ(meta_["pipeline_file_samples"]["fused"], ordered_json::array());
}

TEST_F(FinalizeStageTest, CodePageWithTheKillSwitchStillFillsByUniqueFile) {
  // Six files of three functions each give a page of four more distinct files than it has seats,
  // so a repeated file would be the stage's choice and not a shortage. They are written before
  // materialize, which is when the tree is searched.
  for (int i = 0; i < 6; ++i)
    write("src/budget_" + std::to_string(i) + ".py",
          "def budget_a():\n    return 1\n\n\ndef budget_b():\n    return 2\n\n\ndef budget_c():\n    return 3\n");
  materialize({"budget"}, true);
  // Every chunk of one file first, so the visible page would repeat files.
  std::stable_sort(fused_.begin(), fused_.end(),
                   [](const SearchResult& x, const SearchResult& y) { return x.file_path < y.file_path; });
  auto capture = std::make_shared<RecordingCapture>();
  // Bound before the stage runs so that its observations land in the recorder, from which the
  // checks below read them back by stage name.
  auto bound = phase1_trace::ACTIVE_CAPTURE.set(capture);
  // The padded, upper-case value checks that the switch is read without regard to surrounding
  // spaces or case; another test turns it on with "on".
  request_env::use_request_env kill(request_env::EnvMap{{"KAVRI_DISABLE_RESCUE", " TRUE "}, {"KAVRI_RERANK_CACHE", "0"}});
  FinalizeArgs a = base_args("budget", "normal", 4);
  a.code_mode = true;
  a.emit_trace = false;
  const Rows page = finalize_noindex_results(a);

  EXPECT_EQ(meta_["rescue_heuristics_disabled"], true);
  EXPECT_EQ(meta_["code_rescue_scope"], "full");
  EXPECT_EQ(meta_["code_role_prior_applied"], false);
  // Filling the page by unique file belongs to page building and not to the rescue heuristics, so
  // it stays enabled while the kill switch turns the head-reference fill off.
  EXPECT_EQ(meta_["code_unique_file_page_pre_autocut"]["enabled"], true);
  EXPECT_EQ(meta_["code_head_reference_fill"], (ordered_json{{"enabled", false}}));
  EXPECT_FALSE(meta_.contains("code_query_package_counterpart"));
  // The kernel window holds at most two rows of a file.
  const auto before_cap = capture->of_stage("finalize_after_cap");
  // Checked before indexing, and it also pins that the cap is applied once per call.
  ASSERT_EQ(before_cap.size(), 1u);
  std::map<std::string, int> per_file;
  // A missing key starts at zero, so the map ends up holding the number of chunks per file within
  // the capped window.
  for (const auto& chunk : before_cap[0].chunks) ++per_file[chunk["file_path"].get<std::string>()];
  for (const auto& [file, n] : per_file) EXPECT_LE(n, 2) << file;
  EXPECT_EQ(capture->of_stage("finalize_before_cap")[0].metadata["per_file_cap"], 2);
  // Distinct files first on the visible page.
  const std::vector<std::string> page_files = files(page);
  // The set drops repeats, so its size equals the page size only if no file holds two seats.
  std::set<std::string> distinct(page_files.begin(), page_files.end());
  EXPECT_EQ(distinct.size(), page.size());
  std::vector<std::string> stages;
  for (const auto& o : capture->observations()) stages.push_back(o.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"finalize_before_cap", "finalize_after_cap", "quality_gate_before",
                                              "quality_gate_after", "page"}));
  EXPECT_TRUE(capture->of_stage("page")[0].metadata["late_sources"].is_array());
}

TEST_F(FinalizeStageTest, RecencyArmRunsAtItsOwnBoundaryAndCountsPageChanges) {
  materialize({"budget"});
  // Gets one entry per call of the arm, so its length counts the calls; a size of 1 shows the arm
  // ran at one boundary and not at both.
  std::vector<std::size_t> seen;
  auto swap_at = [&](std::size_t i) {
    // The index is captured by value because it is a parameter of the enclosing lambda and would
    // be gone by the time the arm runs; seen outlives the arm, so a reference is fine.
    return [&seen, i](const Rows& rows, const std::filesystem::path&) {
      seen.push_back(rows.size());
      Rows out = rows;
      // The guard makes a short list pass through unchanged. With i = 2 the swap needs at least
      // four rows, as it exchanges positions 2 and 3.
      if (out.size() > i + 1) std::swap(out[i], out[i + 1]);
      return std::pair<Rows, ordered_json>{out, {{"arm_ran", true}}};
    };
  };
  // The git arm acts inside the kernel finalize: a swap across the page boundary.
  FinalizeArgs a = base_args("budget", "normal", 3);
  a.emit_trace = false;
  // With a page of three, position 2 is the last seat and position 3 the first row outside. The
  // swap sends one row out and brings one in, which the record counts as 2 changes.
  a.recency = RecencyArm{"code_git", swap_at(2)};
  finalize_noindex_results(a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(meta_["recency"], (ordered_json{{"arm_ran", true}, {"top_k_boundary_changes", 2}}));
  // The document arm acts at the page cap; a reorder inside the page changes nothing.
  seen.clear();
  meta_ = ordered_json::object();
  // Positions 0 and 1 both lie inside the page, so the same rows stay visible and the boundary
  // count must remain 0 even though the order changed.
  a.recency = RecencyArm{"document_mtime", swap_at(0)};
  finalize_noindex_results(a);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(meta_["recency"]["top_k_boundary_changes"], 0);
}

TEST_F(FinalizeStageTest, NeighbourStagesRunInTheirFixedOrder) {
  materialize({"budget"});
  std::vector<std::string> calls;
  FinalizeStages stages;
  // Builds a stage that logs its name and returns the rows untouched, so the log shows the order
  // of stages without one stage influencing the next. The name is captured by value because the
  // factory's parameter ends with the call.
  auto pass = [&](const std::string& name) {
    return [&calls, name](const Rows& rows) {
      calls.push_back(name);
      return FinalizeStages::RowsAndDiag{rows, {{"enabled", true}, {"stage", name}}};
    };
  };
  // Logs the first hinted file as well, to show that the hint reaches the stage. front() needs a
  // non-empty list, which reasoning_top2_files supplies below.
  stages.reasoning_rescue = [&](const Rows& rows, const Rows&, const std::vector<std::string>& top, std::int64_t) {
    calls.push_back("reasoning_rescue:" + top.front());
    return StageOutcome{rows, {{"enabled", true}}, {}};
  };
  stages.doc_bridge_rescue = pass("doc_bridge_rescue");
  stages.chain_tail_admission = pass("chain_tail_admission");
  stages.doc_decision_judge = pass("doc_decision_judge");
  stages.declared_unit_judge = [&](const Rows& rows, std::int64_t visible) {
    calls.push_back("declared_unit_judge:" + std::to_string(visible));
    return FinalizeStages::RowsAndDiag{rows, {{"enabled", true}}};
  };
  FinalizeArgs a = base_args("budget", "fast", 3);
  a.clients = rerank_clients();
  a.rerank_cache = &rerank_cache_;
  a.reasoning_top2_files = {"docs/guide.md"};
  a.stages = stages;
  a.emit_trace = false;
  const Rows page = finalize_noindex_results(a);
  // Shows that the scripted server was asked for reranking, so the stage order checked next
  // belongs to a page ranked with a model.
  EXPECT_FALSE(server_.requests("/rerank").empty());
  // Fast document page with rerank and no judge: bridge, then chain tail; the
  // decision judges stay off (no judge configured, rows not header-judged).
  EXPECT_EQ(calls, (std::vector<std::string>{"reasoning_rescue:docs/guide.md", "doc_bridge_rescue",
                                             "chain_tail_admission"}));
  EXPECT_EQ(meta_["chain_tail_admission"]["stage"], "chain_tail_admission");
  EXPECT_EQ(meta_["model_ordered_tail"]["enabled"], true);
  EXPECT_EQ(meta_["model_ordered_tail"]["protected"], 2);
  EXPECT_TRUE(meta_["rescue"].contains("window_size"));

  // The kill switch stops the bridge and the chain tail, not the reasoning rescue.
  {
    // The inner block limits the override's lifetime: it ends at the closing brace, so the runs
    // further down have the rescue heuristics enabled again.
    calls.clear();
    meta_ = ordered_json::object();
    request_env::use_request_env kill(request_env::EnvMap{{"KAVRI_DISABLE_RESCUE", "on"}, {"KAVRI_RERANK_CACHE", "0"}});
    finalize_noindex_results(a);
    EXPECT_EQ(calls, std::vector<std::string>{"reasoning_rescue:docs/guide.md"});
    EXPECT_EQ(meta_["doc_bridge_rescue"], (ordered_json{{"enabled", false}}));
    EXPECT_EQ(meta_["rescue_heuristics_disabled"], true);
  }

  // With a decision judge configured the chain tail yields to the document judge.
  calls.clear();
  meta_ = ordered_json::object();
  // Gives the arguments the new clients, since the call frees the ones they pointed to. Reranking
  // stays configured, so the decision route is the only difference from the first run.
  a.clients = rerank_clients(true);
  finalize_noindex_results(a);
  EXPECT_EQ(calls, (std::vector<std::string>{"reasoning_rescue:docs/guide.md", "doc_bridge_rescue",
                                             "doc_decision_judge"}));
  EXPECT_EQ(meta_["chain_tail_admission"], (ordered_json{{"enabled", false}, {"reason", "doc_decision_judge"}}));

  // Header-judged rows with rerank: the declared-unit judge runs (normal mode).
  calls.clear();
  // Marks the rows inside the arguments, not the fixture's, because base_args already took its
  // copy. Every row is marked and scored, so the page as a whole counts as header-judged and the
  // document judge gives way to the declared-unit judge.
  for (auto& r : a.fused) {
    r.judged_by_header = true;
    r.rerank_score = 0.5;
  }
  a.mode = "normal";
  a.declared_unit_visible = 3;
  meta_ = ordered_json::object();
  finalize_noindex_results(a);
  EXPECT_EQ(calls, (std::vector<std::string>{"reasoning_rescue:docs/guide.md", "doc_bridge_rescue",
                                             "declared_unit_judge:3"}));
}

TEST_F(FinalizeStageTest, CodeArbitrationOrderAndTheJudgeFallback) {
  materialize({"budget", "config"}, true);
  std::vector<std::string> calls;
  FinalizeStages stages;
  auto outcome = [&](const std::string& name) {
    // The trailing parameter pack lets one factory stand in for stages with different signatures;
    // whatever follows the rows is ignored.
    return [&calls, name](const Rows& rows, auto&&...) {
      calls.push_back(name);
      return StageOutcome{rows, {{"enabled", true}}, {}};
    };
  };
  stages.code_file_rescue = [&](const FinalizeStages::CodeFileRescueArgs& args) {
    // The two passes are told apart by their arguments: only the second carries a limit on net new
    // insertions.
    const bool second = args.max_net_new_insertions.has_value();
    calls.push_back(second ? "code_file_rescue_2" : "code_file_rescue_1");
    // The passes answer differently on purpose, so the merged record can be checked: the first
    // fires with files a, a and the second does not fire, with files b, a.
    ordered_json diag = {{"enabled", true}, {"fired", !second}, {"candidate_files", {second ? "b" : "a", "a"}}};
    return std::pair<StageOutcome, std::vector<std::string>>{StageOutcome{args.rows, diag, {}},
                                                             {second ? "annex2" : "annex1"}};
  };
  stages.reasoning_source_promotion = outcome("reasoning_source_promotion");
  stages.query_package_counterpart = outcome("query_package_counterpart");
  stages.code_page_evidence_reorder = [&](const Rows& rows, const std::set<std::string>&,
                                          const std::vector<std::string>&, const std::vector<std::string>& annex) {
    // Logging the annex size shows that the files returned by both rescue passes arrive here; one
    // from each pass gives "evidence_reorder:2".
    calls.push_back("evidence_reorder:" + std::to_string(annex.size()));
    return std::pair<StageOutcome, std::vector<std::string>>{StageOutcome{rows, {{"enabled", true}}, {}}, {}};
  };
  stages.head_reference_fill = [&](const Rows& rows, const Rows& window, const std::set<std::string>&, const Rows&) {
    calls.push_back("head_reference_fill:" + std::string(window.empty() ? "empty" : "window"));
    return StageOutcome{rows, {{"enabled", true}}, {}};
  };
  stages.code_localizer_promotion = outcome("code_localizer_promotion");
  stages.code_decision_judge = [&](const Rows& rows, const std::vector<std::string>& candidates,
                                   std::optional<std::int64_t> retries) {
    // Encodes the number of candidate files and the retry limit, with "default" for an unset
    // limit. One localizer file plus two annex files and a limit of zero read as
    // "code_decision_judge:3:0".
    calls.push_back("code_decision_judge:" + std::to_string(candidates.size()) + ":" +
                    (retries ? std::to_string(*retries) : "default"));
    // The judge leaves the rows alone and reports itself unavailable, which is the outcome that
    // makes the stage fall back to the evidence reorder.
    return FinalizeStages::RowsAndDiag{rows, {{"enabled", true}, {"reason", "judge_unavailable"}}};
  };
  FinalizeArgs a = base_args("budget config", "normal", 4);
  a.code_mode = true;
  a.clients = rerank_clients();
  a.rerank_cache = &rerank_cache_;
  a.code_localizer_files = {"src/config_loader.py"};
  a.stages = stages;
  a.emit_trace = false;
  finalize_noindex_results(a);
  // No decision judge: the evidence reorder runs after the gate; the late closure
  // is built in and records its own diagnostics.
  EXPECT_EQ(calls, (std::vector<std::string>{"code_file_rescue_1", "reasoning_source_promotion", "code_file_rescue_2",
                                             "query_package_counterpart", "evidence_reorder:2",
                                             "head_reference_fill:window", "code_localizer_promotion"}));
  // The two passes are merged into one record: fired is true if either pass fired, candidate files
  // are joined without repeats (a, a and b, a become a, b), and the annex files follow pass order.
  EXPECT_EQ(meta_["code_file_rescue"]["fired"], true);
  EXPECT_EQ(meta_["code_file_rescue"]["reason"], "rescued");
  EXPECT_EQ(meta_["code_file_rescue"]["candidate_files"], ordered_json::array({"a", "b"}));
  EXPECT_EQ(meta_["code_file_rescue"]["annex_files"], ordered_json::array({"annex1", "annex2"}));
  EXPECT_EQ(meta_["code_file_rescue"]["fallback_tail"], false);
  EXPECT_TRUE(meta_["code_late_relation_closure"].contains("terminal_quality"));
  EXPECT_TRUE(meta_["code_localizer_promotion"].contains("terminal_quality"));
  EXPECT_EQ(meta_["code_source_tier_order"], (ordered_json{{"enabled", false}, {"reason", "query_not_issue_shaped"}}));

  // With a decision judge: no reorder at step 29; the judge gets localizer files
  // and the annex, no retries in normal mode, and its silence calls the fallback.
  calls.clear();
  meta_ = ordered_json::object();
  a.clients = rerank_clients(true);
  finalize_noindex_results(a);
  EXPECT_EQ(calls, (std::vector<std::string>{"code_file_rescue_1", "reasoning_source_promotion", "code_file_rescue_2",
                                             "query_package_counterpart", "head_reference_fill:window",
                                             "code_localizer_promotion", "code_decision_judge:3:0",
                                             "evidence_reorder:2"}));
  // The fallback copies the judge's own reason into the reorder's record, so a reader can see why
  // the reorder ran after the judge and not in its usual place.
  EXPECT_EQ(meta_["code_page_evidence_reorder"]["judge_fallback"], "judge_unavailable");

  // An issue-shaped query: role-prior stages instead of the head-reference fill.
  calls.clear();
  // Only the query changes from the previous run, so the differences checked below come from its
  // shape: a failure sentence followed by a Traceback line.
  a.query = "budget config loader fails\nTraceback: budget config";
  meta_ = ordered_json::object();
  finalize_noindex_results(a);
  EXPECT_EQ(meta_["code_role_prior_applied"], true);
  EXPECT_EQ(meta_["code_head_reference_fill"], (ordered_json{{"enabled", false}, {"reason", "query_issue_shaped"}}));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "head_reference_fill:window"), 0);
  EXPECT_TRUE(meta_["code_counterpart_promotion"].contains("enabled"));

  // The ultra feedback round of a code search runs none of the code rescues.
  calls.clear();
  // The stage functions are all still bound, so an empty log for a code rescue means it was
  // switched off and not that it had nothing to call.
  a.apply_code_rescues = false;
  a.mode = "ultra";
  meta_ = ordered_json::object();
  finalize_noindex_results(a);
  EXPECT_EQ(calls, std::vector<std::string>{"reasoning_source_promotion"});
  EXPECT_EQ(meta_["code_rescue_scope"], "incremental");
}

TEST_F(FinalizeStageTest, NeighbourJudgeAsksTheRerankerOnlyWhileTimeIsLeft) {
  materialize({"budget", "config"}, true);
  // Optional on purpose: an empty value means the judge gave no answer or was not reached, which a
  // plain map could not tell apart from an answer without scores.
  std::optional<std::map<std::size_t, double>> judged;
  std::size_t neighbours_seen = 0;
  FinalizeStages stages;
  stages.head_reference_neighbors = [&](const Rows& page, const Rows& window, const std::map<std::string, double>& w,
                                        const FinalizeStages::NeighborJudge& judge) {
    EXPECT_EQ(w.at("budget"), 2.0);
    EXPECT_FALSE(window.empty());
    // Sends the first two page rows to the judge, so the page must have at least two; the answer
    // should then hold two scores.
    judged = judge(Rows(page.begin(), page.begin() + 2));
    // Returns exactly one neighbour, so the fill stage below can prove it received this result by
    // counting 1.
    return FinalizeStages::RowsAndDiag{Rows{page.back()}, {{"enabled", true}, {"judged", 2}}};
  };
  stages.head_reference_fill = [&](const Rows& rows, const Rows&, const std::set<std::string>&, const Rows& neighbours) {
    neighbours_seen = neighbours.size();
    return StageOutcome{rows, {{"enabled", true}}, {}};
  };
  FinalizeArgs a = base_args("budget config", "normal", 4);
  a.code_mode = true;
  a.clients = rerank_clients();
  a.rerank_cache = &rerank_cache_;
  a.relation_keyword_weights = std::map<std::string, double>{{"budget", 2.0}};
  a.stages = stages;
  a.emit_trace = false;
  finalize_noindex_results(a);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->size(), 2u);
  EXPECT_EQ(neighbours_seen, 1u);
  EXPECT_EQ(meta_["code_head_reference_neighbors"], (ordered_json{{"enabled", true}, {"judged", 2}}));

  // Past the deadline the judge is skipped and the fill runs without neighbours.
  judged.reset();
  meta_ = ordered_json::object();
  // Taken from the monotonic clock and set one second back, so the deadline has already passed
  // when the stage starts, with no waiting and no dependence on wall-clock time.
  a.deadline_s = rg_status::monotonic_now() - 1.0;
  finalize_noindex_results(a);
  EXPECT_FALSE(judged);
  EXPECT_EQ(neighbours_seen, 0u);
  // The stub would have recorded enabled as true, so this value shows that the whole neighbour
  // stage was skipped and not just the judge inside it.
  EXPECT_EQ(meta_["code_head_reference_neighbors"], (ordered_json{{"enabled", false}}));
}

TEST_F(FinalizeStageTest, FinalRescueSeatsAStrongOmittedRowOnItsOwnEvidence) {
  // Page rows answer the query for the reranker but carry weak lexical evidence;
  // one row the page leaves out has by far the strongest pre-rerank evidence.
  materialize({"budget"});
  Rows fused;
  // The two signals run in opposite directions: scores fall from 0.90 to 0.85 while lexical
  // evidence rises only from 0.10 to 0.15, so all six rows remain weak lexically.
  for (int i = 0; i < 6; ++i) {
    SearchResult r(-1, "docs/answer" + std::to_string(i) + ".md", "alpha beta answer " + std::to_string(i),
                   std::nullopt, std::nullopt, 1, 3, 0.9 - 0.01 * i);
    r.fts_score = 0.1 + 0.01 * i;
    fused.push_back(r);
  }
  // Last by score at 0.5 but far ahead on lexical evidence, 1.0 against at most 0.15. This gap is
  // what the rescue has to notice.
  SearchResult bridge(-1, "docs/bridge.md", "gamma delta bridge", std::nullopt, std::nullopt, 1, 3, 0.5);
  bridge.fts_score = 1.0;
  fused.push_back(bridge);
  // Scores by text: passages with "alpha" get 0.95 and the others 0.01. The reranker thus puts the
  // bridge row last, and only its evidence from before reranking can bring it back.
  server_.on("/rerank", [](const kavri::test_support::RecordedRequest& req) {
    std::vector<double> scores;
    const auto body = req.json();
    for (const auto& text : body["texts"]) {
      scores.push_back(text.get<std::string>().find("alpha") != std::string::npos ? 0.95 : 0.01);
    }
    return kavri::test_support::make_tei_rerank(scores);
  });
  FinalizeArgs a = base_args("alpha beta", "fast", 3);
  a.fused = fused;
  // Both candidate pools are emptied so that the hand-made rows are the only source of seats and
  // of rescue candidates.
  a.candidates.clear();
  a.all_candidates.clear();
  a.clients = rerank_clients();
  a.rerank_cache = &rerank_cache_;
  a.emit_trace = false;
  // The doubled dot checks that leading dots in the filter are tolerated: the .md bridge row must
  // still pass it.
  a.file_type = "..md";
  const Rows page = finalize_noindex_results(a);
  const ordered_json& rescue = meta_["rescue"];
  EXPECT_EQ(rescue["reason"], "rescued") << rescue.dump();
  EXPECT_EQ(rescue["candidate_pid"], "bridge");
  ASSERT_TRUE(rescue.contains("seated"));
  EXPECT_EQ(rescue["seated"][0]["file"], "docs/bridge.md");
  EXPECT_TRUE(rescue["seated"][0]["own_score"].is_number());
  // The rescued row took the last seat only; its published evidence is its own.
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[2].file_path, "docs/bridge.md");
  EXPECT_TRUE(page[2].bridge_admitted);
  EXPECT_NEAR(*page[2].fused_score, rescue["seated"][0]["own_score"].get<double>(), 1e-6);
  // The score that holds the row in its seat is higher than its published evidence, so a rescued
  // row can be told from one that earned its place in the ranking.
  EXPECT_LT(*page[2].fused_score, page[2].score);
  EXPECT_EQ(page[0].file_path.rfind("docs/answer", 0), 0u);

  // A file type the bridge does not have keeps it out of the pool.
  a.file_type = "txt";
  meta_ = ordered_json::object();
  finalize_noindex_results(a);
  EXPECT_EQ(meta_["rescue"]["reason"], "preconditions");
}

TEST_F(FinalizeStageTest, BoundDeclaredUnitJudgeSeatsAnAdmittedUnitFromItsFileHead) {
  materialize({"budget"});
  // Written after materialize, so this file is in neither the candidates nor the fused rows. If it
  // reaches the page, it came through the declared-unit catalog.
  write("skills/extra.md", "# Extra skill\nsteps for the budget\n");
  // Each row gets a header built from its path, which gives the judge a card text to tell units
  // apart. These edits come before base_args copies the rows.
  for (auto& r : fused_) {
    r.judged_by_header = true;
    r.rerank_score = 0.5;
    r.document_header = "Unit " + r.file_path;
  }
  const std::string unused = fused_.front().file_path;
  fused_.front().document_header = "Unused unit";
  // Each card's use by its text: the unused unit is vetoed, the extra unit wanted.
  server_.on("/v1/tarmelion", [](const kavri::test_support::RecordedRequest& request) {
    const ordered_json body = request.json();
    const std::string state = body["state"];
    ordered_json answers = ordered_json::object();
    for (const auto& [key, question] : body["questions"].items()) {
      // Drops the first three characters of the question key and looks for the rest in brackets: a
      // key ending in 7 after them finds the line starting "[7] ". The card is the text up to the
      // line's end; a key without a line gives an empty card and so the neutral 0.5.
      const std::string line = "[" + key.substr(3) + "] ";
      const std::size_t at = state.find(line);
      const std::string card = at == std::string::npos ? "" : state.substr(at, state.find('\n', at) - at);
      const double use = card.find("Unused") != std::string::npos ? 0.05
                         : card.find("Extra") != std::string::npos ? 0.9 : 0.5;
      answers[key] = {{"noul", use}};
    }
    return kavri::test_support::make_json({{"answers", answers}});
  });
  FinalizeArgs a = base_args("budget", "normal", 3);
  // Only the decision route is configured here, unlike in rerank_clients, so no reranker reorders
  // the rows and the judge's answers decide the outcome.
  config::Settings settings;
  settings.decision_url = server_.base_url();
  settings.decision_model = "judge";
  clients_ = std::make_unique<clients::Clients>(std::make_shared<const config::Settings>(settings));
  a.clients = clients_.get();
  a.declared_unit_visible = 3;
  a.declared_unit_catalog = declared_unit_catalog(types::HeaderMap{{abs("skills/extra.md"), "Extra skill"}}, root_);
  // Comes after the clients, the visible count and the catalog are set, because the stages are
  // built from these arguments.
  a.stages = bind_finalize_stages(a);
  const Rows page = finalize_noindex_results(a);

  const ordered_json& diag = meta_["declared_unit_judge"];
  EXPECT_EQ(diag["reason"], "admitted") << diag.dump();
  // The unused unit's chunks are vetoed seat by seat; the most used unit enters first.
  ASSERT_FALSE(diag["admitted_files"].empty());
  EXPECT_EQ(diag["admitted_files"][0], "skills/extra.md");
  // Each veto frees one seat and each admitted file takes one, so the two counts must agree.
  EXPECT_EQ(diag["vetoed"], diag["admitted_files"].size());
  std::vector<std::string> files;
  for (const auto& row : page) files.push_back(row.file_path);
  EXPECT_NE(std::find(files.begin(), files.end(), "skills/extra.md"), files.end());
  // The path was saved before its header was changed, so this checks that the vetoed file has left
  // the page altogether and not merely moved down.
  EXPECT_EQ(std::find(files.begin(), files.end(), unused), files.end());
  EXPECT_FALSE(server_.requests("/v1/tarmelion").empty());
}

}  // namespace
}  // namespace kavri::local_search::search
