// The neighbouring stages a real local search hands its driver: the finalize stage
// with its bound rescues and judges, overlap dedup, the visual query test, the
// normal-mode bridge pass, and the feedback round's records and model stages.
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/declared_unit_judge.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/search/local_search/normal_bridge.h"
#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/pipeline_discovery.h"
#include "kavri/search/local_search/search/finalize.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/search/local_search/search/round_chain_completion.h"

namespace kavri::local_search::search {

using Json = nlohmann::ordered_json;

Rows finalize_stage(const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients) {
  FinalizeArgs args;
  args.query = call.query;
  args.fused = call.fused;
  args.config = &call.config;
  args.clients = clients.get();
  args.mode = call.mode;
  args.top_k = call.top_k;
  args.file_type = call.file_type;
  args.candidates = call.candidates;
  args.degrade_reasons = &call.degrade_reasons;
  args.extra_meta = &call.extra_meta;
  args.rerank_cache = &call.rerank_cache;
  args.intent = call.intent;
  if (!call.weak_evidence_terms.empty()) args.weak_evidence_terms = call.weak_evidence_terms;
  args.all_candidates = call.all_candidates;
  // The source's file cache holds the text its windows were cut from; hold the
  // caches for the call, the source keeps them for the request.
  std::shared_ptr<ChunkCaches> caches;
  {
    std::lock_guard<std::recursive_mutex> lock(call.source.state_mu);
    caches = call.source.chunk_caches;
  }
  if (caches) args.file_cache = &caches->file_cache;
  args.window_lines = static_cast<int>(call.config.search.noindex_window_lines);
  args.reasoning_top2_files = call.reasoning_top2_files;
  args.code_mode = call.code_mode;
  args.apply_code_rescues = call.apply_code_rescues;
  args.query_root = call.query_root;
  args.deadline_s = call.deadline_s;
  args.code_localizer_files = call.code_localizer_files;
  args.code_localizer_strong_files = call.code_localizer_strong_files;
  args.capture_round = call.capture_round;
  args.capture_plan = call.capture_plan;
  args.candidate_annotator = call.source.candidate_annotator;
  args.emit_trace = call.emit_trace;
  // The rescue legs of this call put their own questions to the corpus through one
  // scanner over the source's scope, bounded by the call's deadline; its incomplete
  // or failed scans land in the stage's degrade list, so the page never claims an
  // absence a scan did not establish.
  acquisition_scan::ScannerOptions scanner_options;
  scanner_options.path_filters = call.source.path_filters;
  scanner_options.include_patterns = call.source.include_patterns;
  scanner_options.deadline_s = call.deadline_s;
  scanner_options.degrade_reasons = &call.degrade_reasons;
  acquisition_scan::LocalAcquisitionScanner scanner(call.source.rg_path, call.file_type, std::move(scanner_options));
  args.acquisition_scanner = &scanner;
  args.declared_unit_visible = call.declared_unit_visible;
  if (call.relation_keyword_weights) {
    args.relation_keyword_weights =
        std::map<std::string, double>(call.relation_keyword_weights->begin(), call.relation_keyword_weights->end());
  }
  // The catalog serves the declared-unit judge alone: a finalize that runs no
  // judge gets none.
  std::shared_ptr<DocumentHeaders> headers;
  if (call.declared_unit_visible) {
    std::lock_guard<std::recursive_mutex> lock(call.source.state_mu);
    headers = call.source.document_headers;
  }
  if (headers) args.declared_unit_catalog = declared_unit_catalog(headers->items(), call.query_root);
  if (call.recency_context) {
    // The arm runs with the request's own deadline, not the stage's.
    const recency::RecencyRequestContext context = *call.recency_context;
    args.recency = RecencyArm{context.policy.arm, [context](const Rows& rows, const std::filesystem::path& root) {
                                recency::RecencyOutcome outcome = recency::apply_local_recency(
                                    rows, root, context.policy, context.request_started_at,
                                    context.deadline.time_point(), context.cancel_event.get());
                                return std::pair{std::move(outcome.results), std::move(outcome.diagnostics)};
                              }};
  }
  args.stages = bind_finalize_stages(args);
  return finalize_noindex_results(args);
}

namespace {

Json unavailable() { return Json{{"enabled", false}, {"reason", "unavailable"}}; }

// The model final sort of the feedback round: the legacy window, or the state
// selector's candidates when the call carries state inputs.
SelectorResult round_final_sort(const std::string& query, const Rows& candidates,
                                const std::shared_ptr<clients::Clients>& stage_clients,
                                const UltraRoundServices::FinalSortCall& call) {
  if (!stage_clients) return {call.fallback_results, unavailable()};
  llm_final_sort::FinalSortOptions options;
  options.top_k = call.top_k;
  options.fallback_results = call.fallback_results;
  options.protect_visible_top = call.protect_visible_top;
  options.timeout_s = call.timeout_s;
  options.deadline = detail::deadline_of(call.deadline_s);
  if (call.state_inputs) {
    const StateSelectorInputs& state = *call.state_inputs;
    llm_final_sort::StateMeta state_meta;
    for (const auto& [key, meta] : state.candidate_meta) state_meta[key] = meta;
    options.state_candidate_meta = std::move(state_meta);
    options.selector_only_keys = state.selector_only_keys;
    for (const auto& record : state.evidence_states) options.evidence_states.push_back(record);
  } else {
    options.enforce_terminal_quality = call.enforce_terminal_quality;
    options.terminal_quality_allow_raw_evidence_with_low_rerank = call.allow_raw_evidence_with_low_rerank;
    options.ranking_profile = call.ranking_profile;
    if (call.admission_ranks) options.feedback_admission_ranks = *call.admission_ranks;
    if (call.feedback && call.feedback->is_object()) {
      if (const auto anchors = call.feedback->find("anchors"); anchors != call.feedback->end() && anchors->is_array()) {
        for (const auto& anchor : *anchors) {
          if (anchor.is_string()) options.feedback_anchors.push_back(anchor.get<std::string>());
        }
      }
      if (const auto details = call.feedback->find("anchor_details");
          details != call.feedback->end() && details->is_array()) {
        for (const auto& detail : *details) options.feedback_anchor_details.push_back(detail);
      }
    }
  }
  return llm_final_sort::apply_llm_final_sort(query, candidates, *stage_clients, options);
}

// The declared-unit judge of a page the feedback round returns.
SelectorResult round_declared_unit_judge(const Rows& rows, const UltraRoundServices::DeclaredJudgeCall& call) {
  declared_unit_judge::DeclaredUnitJudgeOptions options;
  options.deadline_s = call.deadline_s;
  if (auto catalog = declared_unit_catalog(call.document_headers, call.query_root)) {
    options.catalog = types::HeaderMap(catalog->begin(), catalog->end());
    options.entrant = declared_unit_judge::file_head_entrant(call.query_root, *options.catalog);
  }
  return declared_unit_judge::apply_declared_unit_judge(rows, call.query, call.clients.get(), call.visible, options);
}

}  // namespace

PipelineServices local_pipeline_services() {
  PipelineServices services;
  services.query_needs_visual = [](const std::string& query) { return query_needs_visual(query); };
  services.dedup_overlapping_candidates = [](const std::vector<CandidateChunk>& candidates) {
    return dedup_overlapping_candidates(candidates);
  };
  services.feedback.enabled = [](const std::string& mode, const config::Config& config) {
    return feedback_stage::noindex_ultra_feedback_enabled(mode, config);
  };
  services.feedback.seed_top_k = [](const std::string& query, const config::Config& config,
                                    std::int64_t visible_top_k) -> std::int64_t {
    return feedback_stage::ultra_feedback_seed_top_k(query, config, static_cast<int>(visible_top_k));
  };
  services.feedback.stage_payload = [](const Rows& results, std::int64_t top_k, const std::string& reason) {
    return feedback_stage::feedback_stage_payload(results, static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)),
                                                  reason);
  };
  services.finalize = finalize_stage;
  services.normal_bridge = [](const normal_bridge::NormalBridgeArgs& args) {
    return normal_bridge::run_normal_bridge_second_pass(args);
  };
  auto round = std::make_shared<UltraRoundServices>();
  round->final_sort = round_final_sort;
  round->evidence_state_beam = evidence_state_beam;
  round->declared_unit_judge = round_declared_unit_judge;
  bind_round_discovery(*round);
  round->complete_reasoning_chain = round_chain_completion;
  services.round = std::move(round);
  return services;
}

}  // namespace kavri::local_search::search
