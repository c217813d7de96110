// The neighbouring stages a real local search hands its driver: the finalize stage
// with its bound rescues and judges, overlap dedup, the visual query test and the
// feedback round's records.
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/finalize.h"
#include "kavri/search/local_search/search/pipeline.h"

namespace kavri::local_search::search {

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
  args.query_root = call.query_root;
  args.deadline_s = call.deadline_s;
  args.code_localizer_files = call.code_localizer_files;
  args.code_localizer_strong_files = call.code_localizer_strong_files;
  args.capture_plan = call.capture_plan;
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
  args.declared_unit_visible = finalize_declared_unit_visible(call.publishes_page, call.mode, call.top_k);
  std::shared_ptr<DocumentHeaders> headers;
  {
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
  return services;
}

}  // namespace kavri::local_search::search
