// The single-root search entry: one request, two bounded stages, one verdict.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/layers.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/search/entry.h"

namespace kavri::search {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

// Feeds the deadline_exceeded flag of the verdict; an empty list gives false.
bool any_deadline_reason(const std::vector<std::string>& reasons) {
  for (const auto& r : reasons)
    if (is_deadline_degrade_reason(r)) return true;
  return false;
}

// The verdict's complete is the negation of this, so a reason that counts as a degradation but not
// as incomplete leaves the search complete.
bool any_incomplete_reason(const std::vector<std::string>& reasons) {
  for (const auto& r : reasons)
    if (is_incomplete_degrade_reason(r)) return true;
  return false;
}

// `started` must be an earlier monotonic_now reading, in seconds; 0.25 s elapsed gives 250.0.
double elapsed_ms(double started) { return (detail::monotonic_now() - started) * 1000.0; }

// Copies at most n leading rows. A negative n is raised to 0 before the unsigned cast, which would
// otherwise turn it into a huge count. With 5 rows, n = 3 copies 3, n = 8 copies 5 and n = -1
// copies none.
std::vector<SearchResult> copies_of_prefix(const std::vector<SearchResult>& rows, std::int64_t n) {
  const auto count = std::min(rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, n)));
  return {rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count)};
}

// Runs a stage and, when the runner abandoned it (deadline or interrupt), also
// cancels the request's recency arm, which watches its own event.

}  // namespace

// Gives an absolute point on the monotonic clock in seconds, not a duration. A given deadline wins
// unchanged; otherwise the mode's budget is added to the present reading, so a budget of 30 at
// reading 100.0 gives 130.0.
std::optional<double> search_request_deadline_s(std::optional<double> given, const config::Config& config,
                                                std::string_view mode) {
  if (given) return given;
  double budget = 0.0;
  try {
    budget = config.web_search.request_budget_s_for(mode);
  } catch (const rt::Error&) {
    return std::nullopt;  // a mode without a budget of its own
  }
  return detail::monotonic_now() + budget;
}

// Ends model calls a little before the request deadline, leaving a reserve for the work that
// follows them. The reserve is a fraction of the remaining time, capped at a fixed maximum. A
// deadline already past counts as 0 remaining, so both the reserve and the model-call time become
// 0. The caller has to keep the returned scope for as long as the deadline should hold; without a
// deadline nothing is bound.
std::optional<rt::context::Scope> bind_model_call_deadline(std::optional<double> deadline_s) {
  if (!deadline_s) return std::nullopt;
  const double remaining = std::max(0.0, *deadline_s - detail::monotonic_now());
  const double reserve = std::min(MODEL_CALL_RESERVE_MAX_S, MODEL_CALL_RESERVE_FRACTION * remaining);
  return rt::deadline::request_deadline_scope(rt::deadline::Deadline::after(remaining - reserve));
}

// Resolves context, environment and settings first, then runs the pipeline stage and the final
// page stage, each bounded by the caller's deadline. A pipeline miss returns an incomplete
// execution without rows; a final page miss returns the fallback page built between the stages;
// otherwise the final page's rows are returned. Stage misses thus become degrade reasons, while
// bad arguments such as a mismatched prepared query still throw.
SearchExecution async_search_with_meta(const SearchCall& call, const SearchDependencies& deps) {
  refuse_private_target(call.path, call.memory_store);
  const std::int64_t execution_nonce_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const std::int64_t top_k = validate_top_k_bound(call.top_k);

  // The context owns this request's config copy, so the preset and overrides applied below never
  // reach the caller's config. `config` and `config_root` are references into it.
  SearchContext context = resolve_search_context(call.path, call.config ? &*call.config : nullptr);
  config::Config& config = context.config;
  const std::string& config_root = context.config_root;
  ProjectContext project;
  if (deps.project_context) project = deps.project_context(call.path, std::nullopt);
  // A prepared query is bound to the project context it was planned under. The check comes before
  // either stage, so a mismatch costs no search work.
  if (call.prepared_query && call.prepared_query->project_context_hash != project.hash) {
    throw rt::ValueError("prepared query project context differs from the search target; prepare a new plan");
  }

  // An environment already bound to the request wins; the layers under config_root are loaded only
  // without one. This must be decided before env_scope binds the result, because afterwards a
  // request environment would already be active.
  const request_env::EnvMap effective_env = request_env::request_env_is_active()
                                                ? request_env::request_env_snapshot()
                                                : config::EnvLayers::load(fs::path(config_root)).resolve();
  const request_env::use_request_env env_scope(effective_env);
  const request_no_cache_env cache_scope(call.no_cache);

  // Order matters: the mode preset goes first, so where the preset and the environment set the
  // same field, the environment's value stays.
  config::apply_mode_preset(config, call.mode);
  apply_search_env_overrides(config, effective_env);

  // First match wins: the call's own settings, then those carried by its clients, then settings
  // read from the effective environment resolved above.
  const config::Settings settings = call.settings              ? *call.settings
                                    : (call.clients && call.clients->settings) ? *call.clients->settings
                                                                : config::Settings::from_env(std::nullopt, &effective_env);

  // The number of pipeline rows offered to the final page. An explicit candidate count is
  // validated like top_k; otherwise the limit follows from mode, code mode and settings, which is
  // why it is computed after the overrides.
  std::int64_t candidate_top_k = top_k;
  if (call.result_candidate_top_k) {
    candidate_top_k = validate_top_k_bound(*call.result_candidate_top_k);
  } else {
    candidate_top_k = final_rerank_candidate_limit(top_k, call.mode, config.search.code_mode, settings);
  }
  if (candidate_top_k < top_k) throw rt::ValueError("result candidate top_k must be >= public top_k");
  // An explicit candidate count also widens the returned page. With top_k 10 and
  // result_candidate_top_k 40, up to 40 rows come back; with no explicit count and a computed
  // limit of 30, 30 rows enter the final page and the page size stays 10.
  const std::int64_t result_top_k = call.result_candidate_top_k ? candidate_top_k : top_k;

  const std::optional<double> request_deadline_s = call.deadline_s;
  // Model calls end by the caller's deadline or, without one, by the mode's own
  // budget, so a dead endpoint cannot hold the search. The local stages keep the
  // deadline the caller gave: without one they run inline, on their own limits.
  const auto model_call_scope =
      bind_model_call_deadline(search_request_deadline_s(call.deadline_s, config, call.mode));
  // A handed-in recency context keeps its own start time, so nested searches measure age from the
  // same moment.
  const auto request_started_at =
      call.recency_context ? call.recency_context->request_started_at : std::chrono::system_clock::now();
  // True when a later step may still change which rows are selected. Ultra always counts; normal
  // counts with ultra feedback enabled, or with the bridge enabled outside code mode, so bridge on
  // plus code mode on gives false unless feedback is enabled. Other modes stay false.
  bool late_selector = false;
  if (call.mode == "ultra") {
    late_selector = true;
  } else if (call.mode == "normal") {
    late_selector = config.search.noindex_ultra_feedback_enabled ||
                    (config.search.noindex_normal_bridge_enabled && !config.search.code_mode);
  }
  NewRecencyContextArgs recency_args;
  recency_args.env = effective_env;
  recency_args.mode = call.mode;
  recency_args.code_mode = config.search.code_mode;
  recency_args.late_selector = late_selector;
  recency_args.multi_path = false;
  recency_args.request_started_at = request_started_at;
  recency_args.deadline_s = request_deadline_s;
  recency_args.explicit_context = call.recency_context;
  const RecencyRequestContext recency_context = new_recency_context(recency_args, deps.recency);
  std::optional<RecencyRequestContext> final_recency_context;
  RecencyRequestContext pipeline_recency_context = recency_context;
  // With a late selector the pipeline's rows are not yet the final ones, so observation moves to
  // the final page: the pipeline gets a disabled child and the final page the real context. In
  // other cases final_recency_context stays empty and the pipeline keeps the request's context.
  if (late_selector && recency_context.policy.resolution == "observe") {
    final_recency_context = recency_context;
    pipeline_recency_context = disabled_child_context(recency_context, "late_selector_not_evaluated", deps.recency);
  }
  std::optional<double> deadline_remaining_ms_at_start;
  // Measured after the setup above, so it shows what was left for the stages: 2.5 s remaining
  // gives 2500.0, a passed deadline gives 0.0, and no deadline leaves the value empty.
  if (request_deadline_s) {
    deadline_remaining_ms_at_start = std::max(0.0, *request_deadline_s - detail::monotonic_now()) * 1000.0;
  }
  std::error_code ec;
  // Normalization is purely textual: "." and ".." are folded without following symbolic links.
  const std::string abs_path = fs::absolute(call.path, ec).lexically_normal().string();
  const std::vector<std::string> prepared_reasons =
      call.prepared_query ? call.prepared_query->degrade_reasons : std::vector<std::string>{};

  // One ledger per returning path, with the counts of that path.
  auto ledger = [&](const Json* report, bool deadline_exceeded, const std::vector<std::string>& reasons,
                    double pipeline_ms, double final_ms, std::int64_t pipeline_count, std::int64_t visible_count,
                    std::int64_t trace_top_k) {
    // The lambda captures this function's locals by reference and hands out raw pointers to them,
    // so it may run only while this call is still active.
    ExecutionTraceInputs inputs;
    inputs.execution_nonce_ns = execution_nonce_ns;
    inputs.prepared_query = call.prepared_query.get();
    inputs.deadline_remaining_ms_at_start = deadline_remaining_ms_at_start;
    inputs.deadline_exceeded = deadline_exceeded;
    inputs.pipeline_trace = report;
    inputs.pipeline_duration_ms = pipeline_ms;
    inputs.final_page_duration_ms = final_ms;
    inputs.degrade_reasons = reasons;
    inputs.pipeline_result_count = pipeline_count;
    inputs.visible_result_count = visible_count;
    inputs.top_k = trace_top_k;
    inputs.candidate_budget = call.candidate_budget;
    return build_search_execution_trace(inputs);
  };

  // ---- the pipeline stage
  PipelineRunValues run_values;
  // These pointers refer to locals of this call. The worker replaces them with pointers to its own
  // copies before it runs, so a new pointer field here needs the same treatment there.
  run_values.call = &call;
  run_values.config = &config;
  run_values.settings = &settings;
  run_values.abs_path = abs_path;
  run_values.top_k = top_k;
  run_values.candidate_top_k = candidate_top_k;
  run_values.result_top_k = result_top_k;
  run_values.pipeline_recency_context = &pipeline_recency_context;
  run_values.project_context = project.text;
  run_values.index_context = context.index_context;

  std::vector<SearchResult> results;
  std::optional<SyncRequestStageDeadlineExceeded> pipeline_miss;
  const double pipeline_started_at = detail::monotonic_now();
  std::optional<Json> captured;
  {
    // The capture must be open before the stage starts, and its last report is copied out before
    // the block closes. The reports published further down fall outside this capture.
    const perf::capture_trace_reports capture;
    try {
      // The worker may outlive this call: it holds its own copies of what it reads.
      results = await_bounded_sync_stage(
                [values = std::make_shared<PipelineRunValues>(run_values),
                 call_copy = std::make_shared<SearchCall>(call), config_copy = std::make_shared<config::Config>(config),
                 settings_copy = std::make_shared<config::Settings>(settings),
                 recency_copy = std::make_shared<RecencyRequestContext>(pipeline_recency_context), deps]() mutable {
                  // The copied values still hold addresses from the caller's frame, which may be
                  // gone once the stage has been abandoned. Repointing them at the shared copies
                  // must come before run_with_request_clients.
                  values->call = call_copy.get();
                  values->config = config_copy.get();
                  values->settings = settings_copy.get();
                  values->pipeline_recency_context = recency_copy.get();
                  return run_with_request_clients(*values, deps);
                },
                request_deadline_s, "search-pipeline", recency_context.cancel_event);
    } catch (const SyncRequestStageDeadlineExceeded& e) {
      // The miss is remembered instead of returned at once, so that the partial trace is still
      // captured, completed and published. Other exceptions leave the function.
      pipeline_miss = e;
      results.clear();
    }
    captured = capture.sink().last();
  }
  const double pipeline_duration_ms = elapsed_ms(pipeline_started_at);

  // Anything but an object is replaced by an empty one, so the keyed writes below cannot fail on a
  // null or an array.
  Json pipeline_trace = captured && captured->is_object() ? *captured : Json::object();
  // Recency diagnostics are taken from the top level, else from an object under "noindex", else
  // from the policy's zero-count base. That base uses the pipeline's context, so a disabled child
  // shows up as disabled here.
  if (!pipeline_trace.contains("recency") || pipeline_trace["recency"].is_null()) {
    const auto noindex = pipeline_trace.find("noindex");
    if (noindex != pipeline_trace.end() && noindex->is_object() && noindex->contains("recency") &&
        (*noindex)["recency"].is_object()) {
      pipeline_trace["recency"] = (*noindex)["recency"];
    } else {
      pipeline_trace["recency"] = policy_recency_diagnostics(pipeline_recency_context);
    }
  }
  perf::publish_trace_report(pipeline_trace);

  if (pipeline_miss) {
    // Running out of worker capacity and running out of time both end the stage, but only the
    // latter sets deadline_exceeded.
    const std::string reason =
        pipeline_miss->capacity_exhausted() ? "capacity_exhausted:search_pipeline" : "deadline_exceeded:search_pipeline";
    const bool deadline_exceeded = !pipeline_miss->capacity_exhausted();
    const auto reasons = search_degrade_reasons({}, {prepared_reasons, {reason}});
    publish_execution_completeness(&pipeline_trace, false, reasons);
    capture_public_page({}, false, reason, abs_path, call.mode, result_top_k);
    SearchExecution out;
    out.complete = false;
    out.degrade_reasons = reasons;
    out.deadline_exceeded = deadline_exceeded;
    out.trace = ledger(&pipeline_trace, deadline_exceeded, reasons, pipeline_duration_ms, 0.0, 0, 0, top_k);
    return out;
  }

  std::vector<std::string> pipeline_reasons =
      search_degrade_reasons(results, {prepared_reasons, trace_incomplete_degrade_reasons(&pipeline_trace)});
  bool pipeline_deadline_exceeded = any_deadline_reason(pipeline_reasons);
  // A stage can return normally yet finish at or after the deadline. The reason is then added
  // here, unless the pipeline already reported a deadline reason of its own.
  if (request_deadline_s && detail::monotonic_now() >= *request_deadline_s && !pipeline_deadline_exceeded) {
    pipeline_reasons = search_degrade_reasons(results, {pipeline_reasons, {"deadline_exceeded:search_pipeline"}});
    pipeline_deadline_exceeded = true;
  }

  // The fallback page is ready before the final page starts, and shares no row
  // with the build's input.
  std::vector<SearchResult> page_input = copies_of_prefix(results, candidate_top_k);
  std::vector<SearchResult> fallback_page = copies_of_prefix(results, result_top_k);
  // Fused scores are published only on an ordinary page; a caller that asked for a candidate count
  // gets the fallback rows without this step.
  if (!call.result_candidate_top_k) fallback_page = publish_fused_scores(fallback_page);
  const std::string project_name = fs::path(abs_path).filename().string();
  // Done now because a fallback page is returned without passing through build_final_page.
  attach_result_metadata(fallback_page, abs_path, project_name, deps.context_loader());

  if (project.root) {
    Json context = Json::object();
    context["root"] = *project.root;
    context["hash"] = project.hash ? Json(*project.hash) : Json();
    context["scopes"] = project.scopes;
    pipeline_trace["project_context"] = std::move(context);
    perf::publish_trace_report(pipeline_trace);
  }

  fs::path recency_root(abs_path);
  // The recency arm works on a directory, so a search aimed at a single file uses the file's
  // parent.
  if (fs::is_regular_file(recency_root, ec)) recency_root = recency_root.parent_path();

  // ---- the final page stage
  FinalPageValues final_values;
  final_values.page_input = std::move(page_input);
  final_values.query = call.query;
  final_values.path = call.path;
  final_values.abs_path = abs_path;
  final_values.recency_root = recency_root.string();
  final_values.mode = call.mode;
  final_values.intent = call.intent;
  final_values.clients = call.clients;
  final_values.deadline_s = request_deadline_s;
  final_values.result_top_k = result_top_k;
  final_values.result_candidate_top_k = call.result_candidate_top_k;
  final_values.materialize_fenced_blocks = call.materialize_fenced_blocks;

  // Shared with a worker that may be abandoned: it writes only its own outputs.
  auto outputs = std::make_shared<FinalPageOutputs>();
  const double final_page_started_at = detail::monotonic_now();
  std::vector<SearchResult> final_results;
  try {
    // As in the pipeline stage, the worker owns copies of the config, settings and recency
    // context, and sets the raw pointers itself. final_values is moved into it and must not be
    // read afterwards.
    final_results = await_final_page(
              [values = std::make_shared<FinalPageValues>(std::move(final_values)),
               config_copy = std::make_shared<config::Config>(config),
               settings_copy = std::make_shared<config::Settings>(settings),
               recency_copy = final_recency_context ? std::make_shared<RecencyRequestContext>(*final_recency_context)
                                                    : nullptr,
               outputs, deps]() mutable {
                values->config = config_copy.get();
                values->settings = settings_copy.get();
                // Null unless the late-selector case above deferred observation to this stage.
                values->final_recency_context = recency_copy.get();
                return build_final_page(std::move(*values), *outputs, deps);
              },
              request_deadline_s, recency_context.cancel_event);
  } catch (const FinalPageDeadlineExceeded& e) {
    const double final_page_duration_ms = elapsed_ms(final_page_started_at);
    const std::string reason = final_page_degrade_reason(e.capacity_exhausted());
    logger().warning("Search final-page enrichment degraded: {}", e.what());
    // Each fallback row carries the reason itself, added once even if the row already had it, so
    // the degradation stays visible when rows are read without the verdict.
    for (SearchResult& row : fallback_page) {
      std::vector<std::string> reasons = row.degrade_reasons.value_or(std::vector<std::string>{});
      if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
      row.degrade_reasons = std::move(reasons);
    }
    const bool deadline_exceeded = pipeline_deadline_exceeded || !e.capacity_exhausted();
    const auto final_reasons = search_degrade_reasons(fallback_page, {pipeline_reasons, {reason}});
    publish_execution_completeness(&pipeline_trace, false, final_reasons);
    capture_public_page(fallback_page, false, reason, abs_path, call.mode, result_top_k);
    SearchExecution out;
    out.complete = false;
    out.degrade_reasons = final_reasons;
    out.deadline_exceeded = deadline_exceeded;
    // The first count is the pipeline's full row count before any cut; the second is what the
    // caller sees.
    out.trace = ledger(&pipeline_trace, deadline_exceeded, final_reasons, pipeline_duration_ms, final_page_duration_ms,
                       static_cast<std::int64_t>(results.size()), static_cast<std::int64_t>(fallback_page.size()),
                       result_top_k);
    out.results = std::move(fallback_page);
    return out;
  }
  const double final_page_duration_ms = elapsed_ms(final_page_started_at);

  // The outputs are read only after a normal return. In the branch above an abandoned worker might
  // still be writing them, so it leaves them alone.
  if (outputs->recency_diagnostics) {
    pipeline_trace["recency"] = *outputs->recency_diagnostics;
    perf::publish_trace_report(pipeline_trace);
  }
  if (outputs->rerank_meta) {
    pipeline_trace["final_rerank"] = *outputs->rerank_meta;
    perf::publish_trace_report(pipeline_trace);
  }
  if (outputs->noanswer_meta) {
    pipeline_trace["noanswer_probe"] = *outputs->noanswer_meta;
    perf::publish_trace_report(pipeline_trace);
  }
  // Reasons from the final rows are joined with those of the pipeline, so an earlier degradation
  // survives a successful final page.
  const auto final_reasons = search_degrade_reasons(final_results, {pipeline_reasons});
  const bool deadline_exceeded = pipeline_deadline_exceeded || any_deadline_reason(final_reasons);
  const bool complete = !any_incomplete_reason(final_reasons);
  publish_execution_completeness(&pipeline_trace, complete, final_reasons);
  capture_public_page(final_results, complete,
                      complete ? std::nullopt : std::optional<std::string>("incomplete_search"), abs_path, call.mode,
                      result_top_k);
  SearchExecution out;
  out.complete = complete;
  out.degrade_reasons = final_reasons;
  out.deadline_exceeded = deadline_exceeded;
  out.trace = ledger(&pipeline_trace, deadline_exceeded, final_reasons, pipeline_duration_ms, final_page_duration_ms,
                     static_cast<std::int64_t>(results.size()), static_cast<std::int64_t>(final_results.size()),
                     result_top_k);
  out.results = std::move(final_results);
  // Filled only on this path; the degraded returns leave the tail at its default.
  out.candidate_tail = std::move(outputs->candidate_tail);
  return out;
}

// An empty loader tells attach_result_metadata to skip the project preview. The returned function
// holds its own copy of project_context, so it can outlive this object. A project without text
// yields none, even if it has scopes.
ProjectContextLoader SearchDependencies::context_loader() const {
  if (!project_context) return nullptr;
  return [load = project_context](const std::string& path, std::size_t max_chars) -> std::optional<ProjectContextPreview> {
    ProjectContext found = load(path, max_chars);
    if (!found.text) return std::nullopt;
    return ProjectContextPreview{*found.text, found.scopes};
  };
}

// Drops the verdict: an empty list may mean no matches or a pipeline that missed its deadline.
// Callers that must tell these apart need async_search_with_meta.
std::vector<SearchResult> async_search(const SearchCall& call, const SearchDependencies& deps) {
  return async_search_with_meta(call, deps).results;
}

}  // namespace kavri::search
