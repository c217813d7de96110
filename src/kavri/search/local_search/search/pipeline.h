// The entry of local search without an index, and the stage operations of the
// feedback round that its driver runs in ultra mode.
//
// noindex_hybrid_search searches one root for one request: "No-index hybrid
// retrieval for fast/normal/ultra modes." The single-root search of search
// orchestration calls it with the request's absolute deadline, the root's index
// context and, when several roots share one query plan, the prepared plan. It does
// no retrieval itself: in a fixed order it validates the request, settles the
// raw-query stoplist, opens the request's trace session, obtains the plans (the
// prepared plan, or a planner run of its own), adds the sparse-expansion plan in
// fast mode, picks the pipeline intent, binds the per-search scopes (code rescue
// memos, derived-text owner join, ripgrep listings, line tokens) and hands
// everything to run_noindex_pipeline. It returns the driver's page unchanged and
// always ends the trace session it opened.
//
// The feedback round functions (UltraRound) are built by the driver for one
// ultra request with the round enabled: the budget checkpoint, the declared-unit
// judge of the exit page, the budget-exhausted and skip exits, the late selector
// wrapper with the legacy final sort, discovery and the evidence-state selector,
// and the evidence-state lane grounded beside the final sort. Stages of
// neighbouring modules (the declared-unit judge, the model final sort and its
// discovery, the evidence-state beam, reasoning-chain completion) are reached
// through UltraRoundServices; an absent one behaves as that stage being off.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/index_context.h"
#include "kavri/search/local_search/evidence_state/evidence_state.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/rt/deadline.h"

namespace kavri::local_search::search {

// ---- Pipeline intent -----------------------------------------------------------

// The intent fusion and rerank use: the explicit intent, stripped, when it is not
// blank; otherwise the plans' own texts joined (code mode: "code_hyde" first, then
// "phrases" and "expand_*", then "reasoning"; document mode leaves "code_hyde"
// out), at most 900 characters. No model call. None when nothing is left.
std::optional<std::string> select_pipeline_intent(const std::optional<std::string>& explicit_intent,
                                                  const std::vector<NoIndexQueryPlan>& plans, bool code_mode = false);

// ---- The no-index entry ----------------------------------------------------------

inline constexpr std::array<std::string_view, 3> NOINDEX_SUPPORTED_MODES = {"fast", "normal", "ultra"};


// The entry's arguments after query, path, config and clients.
struct NoIndexHybridSearchOptions {
  std::string mode = "normal";
  std::int64_t top_k = 10;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<index_context::IndexContext> index_context;  // read for the trace only
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  std::optional<std::vector<std::string>> include_patterns;
  std::optional<std::vector<std::string>> extra_query_terms;  // the planner's only
  std::optional<std::int64_t> result_per_file_cap;
  std::optional<double> deadline_s;  // absolute, on rg_status::monotonic_now's clock
  std::shared_ptr<const plans::PreparedNoIndexQuery> prepared_query;
  std::optional<std::int64_t> candidate_budget;
  std::optional<std::int64_t> original_candidate_budget;
  std::optional<std::int64_t> final_candidate_top_k;  // at least top_k when given
  std::optional<std::int64_t> visible_prefix_top_k;
  CandidateAnnotator candidate_annotator;
  std::optional<HeaderMap> document_headers;
  std::shared_ptr<DocumentAdmissionService> document_admission;
  std::optional<std::string> project_context;  // the planner's only
  bool publishes_page = true;                  // false when the caller merges several roots
  std::optional<recency::RecencyRequestContext> recency_context;  // none: no recency arm
};

// One planner run of the entry: the build, the planner channel outcomes captured
// while it ran and the logical model calls it spent.
struct PlannerRun {
  PlanBuildResult build;
  std::vector<plans::PlannerChannelOutcome> channel_outcomes;
  std::int64_t logical_calls = 0;
};

// The request values the fast-mode sparse expansion reads.
struct SparseExpansionRequest {
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  std::vector<std::string> stopwords;
  std::optional<double> deadline_s;
};

using DriverCall = std::function<Rows(const std::string& query, const std::string& path,
                                      const std::vector<NoIndexQueryPlan>& plans, const config::Config& config,
                                      const std::shared_ptr<clients::Clients>& clients,
                                      NoIndexPipelineRequest& request, const PipelineServices& services)>;

// The neighbours the entry calls. Each absent one behaves as its stage being off.
struct NoIndexEntryServices {
  // The root planner with the channel outcomes it recorded; absent:
  // build_root_query_plans inside a planner-channel capture of its own.
  std::function<PlannerRun(const std::string& query, const std::shared_ptr<clients::Clients>& clients,
                           const config::Config& config, const std::string& mode, const RootPlanOptions& options)>
      plan;
  // Fast mode's corpus-grounded extra recall plan: the build to go on with and its
  // status report; absent: indexed_sparse::extend_fast_plans.
  std::function<std::pair<PlanBuildResult, nlohmann::ordered_json>(
      const std::string& query, const std::string& path, const PlanBuildResult& build,
      const config::Settings* settings, const SparseExpansionRequest& request)>
      extend_fast_plans;
  // The pipeline driver; absent: run_noindex_pipeline.
  DriverCall driver;
  // Handed to the driver; an absent grounded_intent is the query channels' own.
  PipelineServices pipeline = local_pipeline_services();
};

// One root's page (see the top of this header). rt::RuntimeError "Unsupported
// noindex search mode <repr>. Supported modes: fast, normal, ultra" and
// rt::ValueError "final candidate top_k must be >= retrieval top_k" before
// anything else happens; every other failure (the stoplist, an incompatible
// prepared plan, the planner, the driver) propagates after the trace session has
// ended and every scope has been left. Deadlines never fail the call: the
// driver's stages report them as degrade reasons.
Rows noindex_hybrid_search(const std::string& query, const std::string& path, const config::Config& config,
                           const std::shared_ptr<clients::Clients>& clients,
                           const NoIndexHybridSearchOptions& options = {}, const NoIndexEntryServices& services = {});

// ---- First-round finalize inputs ---------------------------------------------------

// Code mode's relation keyword weights for the finalize: the weights of the first
// "nlp" plan's keywords over the scan's document frequencies; none outside code
// mode or without such a plan.
std::optional<nlp::KeywordWeights> finalize_relation_keyword_weights(
    const std::vector<NoIndexQueryPlan>& plans, bool code_mode,
    const std::unordered_map<std::string, std::int64_t>& kw_doc_freqs, std::int64_t total_docs);

// How many rows the first-round finalize's declared-unit judge sees: the visible
// top_k of a page this search publishes in "normal" or "fast" mode; none otherwise
// (an ultra page is judged on its way out of the feedback round).
std::optional<std::int64_t> finalize_declared_unit_visible(bool publishes_page, const std::string& mode,
                                                           std::int64_t top_k);

// ---- The ultra feedback round ---------------------------------------------------

inline constexpr std::size_t EVIDENCE_STATE_NOVEL_GROUNDING_ROWS = 8;
inline constexpr std::size_t EVIDENCE_STATE_FIRST_ROUND_GROUNDING_ROWS = 4;

// A late selector's page and diagnostics; nullopt means its budget was spent or
// it missed its deadline.
using SelectorResult = std::pair<Rows, nlohmann::ordered_json>;
using SelectorOutcome = std::optional<SelectorResult>;
// A late selector: stage clients, its timeout (seconds) and its absolute deadline
// (monotonic seconds) in; its page and diagnostics out.
using SelectorFunction = std::function<SelectorResult(const std::shared_ptr<clients::Clients>& stage_clients,
                                                      double timeout_s, double deadline_s)>;

// Result key -> the rank, from 1, at which the feedback round admitted the row.
using FeedbackAdmissionRanks =
    std::unordered_map<shared::NoIndexResultKey, std::int64_t, shared::NoIndexResultKeyHash>;

// One state of the evidence-state lane.
using evidence_state::EvidenceState;
// A row the lane admits, with the chain it came from; the outcome of one run of
// the lane, and its outcome when it did not run.
using evidence_state::empty_evidence_state_outcome;
using evidence_state::EvidenceStateAdmission;
using evidence_state::EvidenceStateOutcome;

// What the state selector reads, built from the lane's novel admissions.
struct StateSelectorInputs {
  Rows candidates;  // the current page, then the novel admissions' rows
  shared::NoIndexResultKeySet selector_only_keys;
  // Per novel admission: state_ids, chain_rank, chain_score, chain_state_id.
  std::vector<std::pair<shared::NoIndexResultKey, nlohmann::ordered_json>> candidate_meta;
  nlohmann::ordered_json evidence_states = nlohmann::ordered_json::array();
};

// The request values of the round, owned by the driver.
struct UltraRoundState {
  std::string query;
  std::string mode = "ultra";  // the request's mode: "ultra", or "normal" with the round switched on
  std::shared_ptr<clients::Clients> clients;
  config::Config config;
  std::optional<std::string> intent;
  std::int64_t top_k = 10;
  bool code_mode = false;
  bool publishes_page = true;
  std::optional<double> request_deadline_s;
  std::optional<double> ultra_budget_deadline_s;
  std::optional<std::int64_t> result_per_file_cap;
  std::filesystem::path query_root;
  std::optional<HeaderMap> document_headers;
  std::shared_ptr<rerank::RerankCache> rerank_cache;
  // The request's local source: the late lanes (evidence-state beam, chain
  // completion) acquire and window their evidence through it.
  std::shared_ptr<LocalFsSource> source;
  // The request's degrade reasons, published with every exit of the round so a
  // page cut short says why; null: none are published.
  std::shared_ptr<const std::vector<std::string>> degrade_reasons;
};

// The neighbours of the round's stages. Each absent one behaves as its stage
// being off.
struct UltraRoundServices {
  struct DeclaredJudgeCall {
    const std::string& query;
    const std::shared_ptr<clients::Clients>& clients;
    std::int64_t visible = 10;
    std::optional<double> deadline_s;
    const std::optional<HeaderMap>& document_headers;
    const std::filesystem::path& query_root;
  };
  // The declared-unit judge over a page of declared units; absent: the page stays
  // as it is, diagnostics {"enabled": false, "reason": "unavailable"}.
  std::function<SelectorResult(const Rows& rows, const DeclaredJudgeCall& call)> declared_unit_judge;

  struct FinalSortCall {
    const Rows& fallback_results;
    std::int64_t top_k = 10;
    double timeout_s = 0.0;
    double deadline_s = 0.0;
    bool protect_visible_top = true;
    bool enforce_terminal_quality = false;
    bool allow_raw_evidence_with_low_rerank = true;
    std::string ranking_profile = "multihop_document";
    // The legacy sort's feedback anchors and anchor details.
    const nlohmann::ordered_json* feedback = nullptr;
    // The legacy sort's feedback admission ranks (result key -> rank from 1).
    const FeedbackAdmissionRanks* admission_ranks = nullptr;
    const StateSelectorInputs* state_inputs = nullptr;  // the state selector's only
  };
  // The model final sort of a candidate window: the legacy window (no state inputs)
  // or the state selector's candidates; absent: the fallback page, diagnostics
  // {"enabled": false, "reason": "unavailable"}.
  std::function<SelectorResult(const std::string& query, const Rows& candidates,
                               const std::shared_ptr<clients::Clients>& stage_clients, const FinalSortCall& call)>
      final_sort;
  // The state selector's chosen keys, at their positions on the selector's page,
  // applied to the page under the terminal quality gate: the new page and its
  // delta; absent: llm_final_sort::apply_state_selector_delta_with_terminal_quality.
  std::function<std::pair<Rows, nlohmann::ordered_json>(const Rows& page, const Rows& selected,
                                                        const shared::NoIndexResultKeySet& selected_keys)>
      apply_state_selector_delta;

  // Discovery: the window size, its candidates and its seating. Absent
  // `discovery_candidates`: discovery does not run. The window of one request is
  // discovery_window_size of its fused pool (pool size, the model's context window
  // in tokens, whether the store is small, code mode; none keeps discovery off),
  // or the fixed discovery_window when that function is absent.
  std::optional<std::int64_t> discovery_window;
  std::function<std::optional<std::int64_t>(std::int64_t pool_size, std::int64_t context_window_tokens,
                                            bool small_store, bool code_mode)>
      discovery_window_size;
  std::function<Rows(const Rows& ultra_fused, const Rows& page, const Rows& legacy_window, std::int64_t limit)>
      discovery_candidates;
  std::function<SelectorResult(const std::string& query, const Rows& page, const Rows& candidates,
                               const std::shared_ptr<clients::Clients>& stage_clients, const FinalSortCall& call)>
      discovery;

  // The evidence-state beam over its grounding rows; absent: the lane reports
  // "lane_unavailable".
  std::function<EvidenceStateOutcome(const std::string& query, const Rows& grounding_rows,
                                     const UltraRoundState& state)>
      evidence_state_beam;

  // Reasoning-chain completion of the page; absent: the page stays as it is.
  std::function<SelectorResult(const std::string& query, const Rows& page, const UltraRoundState& state)>
      complete_reasoning_chain;
};

// The round's evidence-state beam: the lane over the request's source, each
// state fused by fuse_evidence_state_candidates, inside the ultra budget deadline;
// a round without a source reports "lane_unavailable".
EvidenceStateOutcome evidence_state_beam(const std::string& query, const Rows& grounding_rows,
                                         const UltraRoundState& state);

// What the feedback finalize turns into the feedback page.
struct FeedbackFinalizeInputs {
  Rows ultra_fused;  // the fused list to finalize: the second fusion's (the seed call: the first's)
  std::vector<CandidateChunk> combined_candidates;
  std::vector<CandidateChunk> combined_all_candidates;
  std::optional<std::string> file_type;
  std::vector<std::string> weak_evidence_terms;
  std::vector<std::string> reasoning_top2_files;
  std::pair<std::vector<std::string>, nlohmann::ordered_json> code_localizer_state;
  bool use_rerank = false;
  std::shared_ptr<LocalFsSource> source;
  FinalizeStage stage;  // absent: kernel_finalize
  // The seed pass is a first-round finalize cut to the seed window, so it reads the
  // first round's code-mode relation keyword weights and recency context; the
  // feedback round's own finalize runs without both (and without the declared-unit
  // judge, which judges the round's page on its way out).
  std::optional<nlp::KeywordWeights> relation_keyword_weights;
  std::optional<recency::RecencyRequestContext> recency_context;
};

// A stage's page, or (exited) the page the round ends with instead.
struct RoundStageOutcome {
  Rows page;
  bool exited = false;
};
using FeedbackFinalizeOutcome = RoundStageOutcome;

// The second fusion over a copy of the rerank cache and a fresh diagnostics map,
// with its stage clients, on a timed worker under the ultra budget deadline.
using SecondFusion = std::function<Rows(const std::shared_ptr<clients::Clients>& stage_clients,
                                        rerank::RerankCache& stage_cache, nlohmann::ordered_json& stage_meta)>;

// What the late stages start from.
struct LateStagesInput {
  Rows current_page;             // the feedback finalize's page
  Rows ultra_fused;              // the feedback round's fused candidates
  Rows legacy_window;            // the legacy final sort's bounded candidate window
  Rows first_round_results;      // the first-round page
  Rows feedback_admission_results;
  // {"anchors", "anchor_details"} for the legacy final sort.
  nlohmann::ordered_json feedback = nlohmann::ordered_json::object();
  FeedbackAdmissionRanks feedback_admission_ranks;
  // The request's discovery window (UltraRound::discovery_window); none: the
  // services' fixed one.
  std::optional<std::int64_t> discovery_window;
};

// The round's stage functions over one request's state. Construction puts the
// round's diagnostics mapping at extra_meta["ultra_feedback"] (reusing a mapping
// found there) with enabled true and the budget scope.
class UltraRound {
 public:
  UltraRound(UltraRoundState state, nlohmann::ordered_json& extra_meta, UltraRoundServices services = {});

  nlohmann::ordered_json& meta() { return extra_meta_["ultra_feedback"]; }
  const UltraRoundState& state() const { return state_; }

  // Seconds left of the ultra budget, at least 0.0 (infinity when only stage
  // timeouts bound the round), recorded as budget_remaining_s (null then).
  double record_budget_remaining();

  // The judged page when this search publishes it and its first top_k rows are
  // all header-judged; otherwise the rows unchanged, nothing recorded.
  Rows judge_declared_page(const Rows& current_results);

  // The exit of a spent budget or an unfinished stage: skip_reason
  // "budget_exhausted", budget_remaining_s 0.0, the judged page under the per-file
  // cap when one is set, and the round's trace fields.
  Rows return_budget_exhausted(const Rows& current_results);

  // The exit when there is nothing to feed back: the judged first-round page.
  Rows skip_feedback(const std::string& reason, const Rows& first_round_page);

  // The first-round page ordered by the final rerank model before the seeds are
  // taken, when the window is larger than top_k, the page holds more than one row
  // and the expansion target is not "skill"; otherwise the page unchanged. A sort
  // that misses the request deadline keeps the order and records the reason.
  Rows first_round_window_sort(const Rows& first_round_results, std::int64_t first_round_window);

  // The second fusion's options from the first fusion's: the second pass's
  // phrases, the feedback file ranks, the pool rerank cap, mode "ultra", the ultra
  // budget deadline and capture round 1; no embedding, no independent plan names.
  MergeAndFuseOptions second_pass_fuse_options(const MergeAndFuseOptions& first,
                                               const std::vector<std::string>& second_pass_query_phrases,
                                               const FileCountMap* feedback_file_ranks,
                                               std::int64_t pool_rerank_cap) const;

  // The request's second finalize on a timed worker under the ultra budget
  // deadline, over copies of degrade_reasons, the diagnostics and the rerank cache
  // that are merged back only when it finished in time. A late or missing page
  // appends "finalize_deadline_exceeded" and ends the round through
  // return_budget_exhausted of the first-round results.
  FeedbackFinalizeOutcome finalize_feedback(const FeedbackFinalizeInputs& inputs,
                                            std::vector<std::string>& degrade_reasons,
                                            const Rows& first_round_results);

  // The feedback seed finalize (trace "ultra_feedback_seed_finalize"): the
  // first-round finalize cut to the seed window, without trace emission, run only
  // while budget remains. Late or without a page: "finalize_deadline_exceeded" and
  // the budget-exhausted page of the deadline-safe prefix of the fused list.
  RoundStageOutcome seed_finalize(const FeedbackFinalizeInputs& inputs, std::int64_t seed_window,
                                  std::vector<std::string>& degrade_reasons);

  // A budget checkpoint: the budget-exhausted page of `results` when nothing of
  // the ultra budget is left, else nullopt and the round goes on.
  std::optional<Rows> budget_checkpoint(const Rows& results);

  // The second fusion (trace "ultra_feedback_merge_and_fuse"). Late or without a
  // list: "rerank_deadline_exceeded" and the budget-exhausted page of the first
  // round; in time its copies are merged into the request; an empty list ends the
  // round through skip_feedback("second_pass_fusion_empty").
  RoundStageOutcome second_pass_fuse(const SecondFusion& fuse, std::vector<std::string>& degrade_reasons,
                                     const Rows& first_round_results, const Rows& first_round_page);

  // Runs one late selector on a timed worker, bounded by timeout_s and the ultra
  // budget deadline; nullopt without starting anything when timeout_s <= 0.
  SelectorOutcome run_late_selector(double timeout_s, const SelectorFunction& run,
                                    const std::string& incomplete_reason,
                                    const std::optional<std::string>& trace_name = std::nullopt);

  // The smallest of noindex_llm_final_sort_timeout_s (30 s when not finite or below
  // 0.1), the code-mode cap and what remains of the ultra budget.
  double final_sort_timeout();

  // The rows one discovery prompt may read for this request's fused pool,
  // recorded as llm_discovery_window when there is a window; none keeps discovery off.
  std::optional<std::int64_t> discovery_window(std::int64_t pool_size, bool small_store);

  // The lane's grounding rows: the first 8 novel feedback admissions, then the
  // first 4 first-round results.
  static Rows evidence_state_grounding_rows(const Rows& first_round_results, const Rows& feedback_admission_results);

  // The lane run on its grounding rows inside "ultra_evidence_state"; any failure
  // but NominationUnavailable becomes the empty outcome "unexpected_error".
  EvidenceStateOutcome run_evidence_state_lane(const Rows& first_round_results,
                                               const Rows& feedback_admission_results);

  // The state selector's inputs from the current page and the novel admissions.
  static StateSelectorInputs state_selector_inputs(const Rows& current_page,
                                                   const std::vector<EvidenceStateAdmission>& novel,
                                                   const std::vector<EvidenceState>& states);

  // Everything after the feedback finalize: the final-sort budget check, the
  // evidence-state lane beside the legacy final sort, discovery, the state
  // selector and reasoning-chain completion. Returns the round's page (the
  // budget-exhausted page when no final-sort time is left).
  Rows run_late_stages(LateStagesInput input);

  // The round's normal exit: the last budget measurement, the declared-unit judge
  // and the trace fields.
  Rows finish(const Rows& page);

  // The round's trace fields: extra_meta with the round's diagnostics.
  void publish() const;

 private:
  // One finalize of the round on copies, merged back when it answered in time.
  std::optional<Rows> run_round_finalize(const FeedbackFinalizeInputs& inputs,
                                         std::vector<std::string>& degrade_reasons, std::int64_t top_k,
                                         std::optional<double> deadline_s, const std::string& capture_plan,
                                         const std::string& incomplete_reason);

  UltraRoundState state_;
  nlohmann::ordered_json& extra_meta_;
  UltraRoundServices services_;
};

namespace detail {

// An absolute monotonic time in seconds (rg_status::monotonic_now's clock) as a
// deadline; none stays none.
rt::deadline::Deadline monotonic_deadline(std::optional<double> deadline_s);

}  // namespace detail

}  // namespace kavri::local_search::search
