// The no-index entry: one root's request from validation to the driver's page.

#include <algorithm>
#include <filesystem>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/indexed_sparse.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/plans/planner_trace.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/core/resilience.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::local_search::search {

using Json = nlohmann::ordered_json;

namespace {

// The function-local static builds the logger on first use, and C++ makes that initialisation
// thread-safe, so concurrent searches can share it without any start-up order to respect.
const rt::log::Logger& log() {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.local_search");
  return logger;
}

// An absent value becomes JSON null instead of a missing key, so the trace keeps one shape; an
// empty string stays an empty string and can be told apart from absence.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json optional_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

// The raw-query stoplist of one call.
struct Stoplist {
  // A set, so repeated terms collapse and the traced count is the number of distinct terms.
  stopwords::TermSet terms;
  std::optional<std::string> source;
  std::optional<std::string> digest;
  std::optional<std::string> path;
};

// Chooses one of two sources and never mixes them: the terms of the prepared plan together with
// their source, digest and path, or a fresh resolution for this root. The settings pointer may be
// null and is passed on as it is.
Stoplist settle_stoplist(const std::string& path, const plans::PreparedNoIndexQuery* prepared,
                         const config::Settings* settings) {
  Stoplist out;
  // The test is for presence, not for content: a prepared list that is there but holds no terms
  // still wins, giving an empty stoplist and no resolution for the root.
  if (prepared && prepared->stopword_terms) {
    out.terms.insert(prepared->stopword_terms->begin(), prepared->stopword_terms->end());
    out.source = prepared->stopword_source;
    out.digest = prepared->stopword_digest;
    out.path = prepared->stopword_path;
    return out;
  }
  stopwords::ResolvedStopwords resolved = stopwords::resolve_stopwords(path, settings);
  out.terms = std::move(resolved.terms);
  out.source = std::move(resolved.source);
  out.digest = std::move(resolved.digest);
  if (resolved.path) out.path = resolved.path->string();
  return out;
}

// Makes the traced path absolute without throwing, because both filesystem calls report through
// the error code. With /work as the current directory and no symlinks, "docs/../src" becomes
// "/work/src". A path that does not exist is still accepted: weakly_canonical resolves the part
// that exists and normalises the rest.
std::string resolved_absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // No absolute form could be made, so the caller's spelling is traced as given.
  if (ec) return path;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  // When symlinks cannot be resolved, the fallback only tidies "." and ".." by text, so it may
  // still name a link and not its target.
  return ec ? absolute.lexically_normal().string() : resolved.string();
}

// Both branches yield the same five keys, so a trace reader needs no special case for a search
// without an index context; that case is written as source "none" over the whole root, scope "all"
// at ".".
Json trace_index_context(const std::optional<index_context::IndexContext>& context, const std::string& path) {
  if (context) {
    return Json{{"source", context->source},
                {"index_root", optional_text(context->index_root_abs)},
                {"scope_type", context->scope_type},
                {"scope_rel", context->scope_rel},
                {"query_path", context->query_path_abs}};
  }
  return Json{{"source", "none"},
              {"index_root", nullptr},
              {"scope_type", "all"},
              {"scope_rel", "."},
              {"query_path", resolved_absolute(path)}};
}

// Ends the call's trace session on every way out; its report is not read here.
struct TraceSessionGuard {
  // Has to be spelled out: declaring the deleted copy constructor suppresses the implicit default
  // one.
  TraceSessionGuard() = default;
  TraceSessionGuard(const TraceSessionGuard&) = delete;
  TraceSessionGuard& operator=(const TraceSessionGuard&) = delete;
  // Destructors are noexcept by default, so a std::exception leaving this one would terminate the
  // process. Logging it instead also lets a search error that is already unwinding the stack reach
  // the caller.
  ~TraceSessionGuard() {
    try {
      perf::end_trace_session();
    } catch (const std::exception& error) {
      log().warning("Ending the search trace session failed: {}", error.what());
    }
  }
};

}  // namespace

// One value, build, carries the plans through the steps: step 10 fills it, fast mode replaces it
// in step 11, and then its plans feed the intent and the driver while its other fields are copied
// into the request. Keep that order, since a later change to build would not reach the request.
Rows noindex_hybrid_search(const std::string& query, const std::string& path, const config::Config& config,
                           const std::shared_ptr<clients::Clients>& clients, const NoIndexHybridSearchOptions& options,
                           const NoIndexEntryServices& services) {
  const std::string& mode = options.mode;
  // A borrowed pointer; the options hold the shared owner for the whole call. Null means this call
  // plans for itself, and the later branches test exactly that.
  const plans::PreparedNoIndexQuery* prepared = options.prepared_query.get();
  // Null when there are no clients or the clients carry no settings, so each later use needs its
  // own check.
  const config::Settings* settings = clients && clients->settings ? clients->settings.get() : nullptr;

  // 1-2. The request's shape; nothing has happened yet when these fail.
  if (std::find(NOINDEX_SUPPORTED_MODES.begin(), NOINDEX_SUPPORTED_MODES.end(), mode) ==
      NOINDEX_SUPPORTED_MODES.end()) {
    std::vector<std::string> supported(NOINDEX_SUPPORTED_MODES.begin(), NOINDEX_SUPPORTED_MODES.end());
    // The repr puts quotes around the mode, so an empty one shows up as '' in the message.
    throw rt::RuntimeError("Unsupported noindex search mode " + rt::pyfmt::py_repr(mode) +
                           ". Supported modes: " + rt::text::join(", ", supported));
  }
  // With top_k 10, a final value of 5 throws, while 10 or no value passes.
  if (options.final_candidate_top_k && *options.final_candidate_top_k < options.top_k) {
    throw rt::ValueError("final candidate top_k must be >= retrieval top_k");
  }

  // 3-6. Stoplist, rerank cache, planner calls and the trace's index context,
  // all before the session opens so that a failure leaves nothing open.
  const Stoplist stoplist = settle_stoplist(path, prepared, settings);
  auto rerank_cache = std::make_shared<rerank::RerankCache>();
  // A negative count in the prepared trace is read as 0. Without a prepared plan this starts at 0
  // and is overwritten after the planner run.
  std::int64_t planner_logical_calls = prepared ? std::max<std::int64_t>(0, prepared->planner_trace.logical_calls) : 0;
  // Used for the trace and to decide whether the caller gave an intent at all; the planner and
  // select_pipeline_intent get the raw options.intent instead.
  const std::optional<std::string> explicit_intent = query_channels::normalize_intent(options.intent);

  Json metadata = Json::object();
  metadata["pipeline"] = "noindex_hybrid";
  metadata["route"] = "noindex_hybrid";
  metadata["path"] = path;
  metadata["index_context"] = trace_index_context(options.index_context, path);
  metadata["intent_used"] = optional_text(explicit_intent);
  metadata["planner_source"] = prepared ? Json(prepared->planner_trace.source) : Json("root_local");
  metadata["planner_outcome"] = prepared ? Json(prepared->planner_trace.outcome) : Json(nullptr);
  metadata["planner_ledger_reference_only"] = prepared != nullptr;
  metadata["planner_trace_id"] = prepared ? Json(prepared->planner_trace_id) : Json(nullptr);
  // The && binds tighter than the conditional, so a null prepared plan is never dereferenced, and
  // an empty key is traced as null.
  metadata["planner_cache_key"] =
      prepared && !prepared->planner_cache_key.empty() ? Json(prepared->planner_cache_key) : Json(nullptr);
  metadata["candidate_budget"] = optional_int(options.candidate_budget);
  metadata["original_candidate_budget"] = optional_int(options.original_candidate_budget);
  metadata["absolute_deadline_s"] = options.deadline_s ? Json(*options.deadline_s) : Json(nullptr);
  metadata["stopwords"] = Json{{"source", optional_text(stoplist.source)},
                               {"digest", optional_text(stoplist.digest)},
                               {"count", stoplist.terms.size()},
                               {"path", optional_text(stoplist.path)}};

  // 7-9. The session, ended on every way out, and the active-query count.
  perf::start_trace_session(query, mode, metadata);
  // Must be a named local declared right after the start: an unnamed temporary would end the
  // session on this very line. If the start itself throws, no guard exists and no end is
  // attempted.
  TraceSessionGuard session;
  // Declared after the guard, therefore released before the session ends.
  auto active = resilience::get_query_signal().active();

  // 10. The plans: the shared prepared plan as it is, or a planner run of our own.
  PlanBuildResult build;
  {
    perf::trace stage("extract_keywords");
    if (prepared) {
      // The compile gets no deadline, stoplist or project context, unlike the planner run below.
      // The logical call count stays the one read from the prepared trace.
      plans::RootPlanRequest root;
      root.query = query;
      root.mode = mode;
      root.intent = options.intent;
      root.code_mode = options.code_mode;
      root.code_lang = options.code_lang;
      root.extra_query_terms = options.extra_query_terms;
      build = plans::compile_prepared_query_plan(*prepared, root);
    } else {
      RootPlanOptions plan_options;
      plan_options.intent = options.intent;
      plan_options.code_mode = options.code_mode;
      plan_options.code_lang = options.code_lang;
      plan_options.extra_query_terms = options.extra_query_terms;
      plan_options.deadline_s = options.deadline_s;
      // A separate shared copy, because the planner takes another set type by shared pointer and
      // so does not depend on the local stoplist.
      auto raw = std::make_shared<nlp::StopwordSet>();
      for (const auto& term : stoplist.terms) raw->insert(term);
      plan_options.raw_stopwords = std::move(raw);
      plan_options.project_context = options.project_context;
      PlannerRun run;
      // A wired planner reports its own channel outcomes and call count, so no capture is opened
      // around it.
      if (services.plan) {
        run = services.plan(query, clients, config, mode, plan_options);
      } else {
        plans::PlannerTraceCaptureRef capture;
        {
          const plans::PlannerChannelCapture channels = plans::capture_planner_channels();
          // The reference is taken inside the block but declared outside it, so it can still be
          // read after the closing brace has ended the binding.
          capture = channels.capture();
          run.build = build_root_query_plans(query, clients, config, mode, plan_options);
        }
        // Read once the capture is unbound; a late worker still records into it.
        plans::PlannerChannelSnapshot snapshot = capture->snapshot();
        run.channel_outcomes = std::move(snapshot.outcomes);
        run.logical_calls = snapshot.logical_calls;
      }
      build = std::move(run.build);
      planner_logical_calls = run.logical_calls;
      // Without recorded outcomes the field is left out of the trace, not written as an empty
      // list.
      if (!run.channel_outcomes.empty()) {
        Json channels = Json::array();
        for (const auto& outcome : run.channel_outcomes) {
          channels.push_back(
              Json{{"name", outcome.name}, {"outcome", outcome.outcome}, {"duration_ms", outcome.duration_ms}});
        }
        perf::add_trace_fields(Json{{"planner_channels", std::move(channels)}});
      }
    }
  }

  // 11. Fast mode's sparse-expansion plan; the report is traced on every fast call.
  if (mode == "fast") {
    SparseExpansionRequest sparse;
    sparse.file_type = options.file_type;
    sparse.path_filters = options.path_filters;
    sparse.include_patterns = options.include_patterns;
    sparse.stopwords.assign(stoplist.terms.begin(), stoplist.terms.end());
    sparse.deadline_s = options.deadline_s;
    // A wired extension receives the filters themselves, while the built-in one only learns
    // whether there are any. A filter list that is present but empty counts as none: path_filters
    // holding zero entries gives false, the same as no path_filters.
    auto [extended, sparse_metadata] =
        services.extend_fast_plans
            ? services.extend_fast_plans(query, path, build, settings, sparse)
            : indexed_sparse::extend_fast_plans(
                  query, path, build, settings,
                  indexed_sparse::ExtendOptions{sparse.file_type, sparse.path_filters && !sparse.path_filters->empty(),
                                                sparse.include_patterns && !sparse.include_patterns->empty(),
                                                sparse.stopwords, sparse.deadline_s});
    // Replaced before the intent is chosen, so a plan added here takes part in both the intent and
    // the driver's retrieval.
    build = std::move(extended);
    perf::add_trace_fields(Json{{"sparse_expansion", std::move(sparse_metadata)}});
  }

  // 12-14. The intent the pipeline ranks against, and the scopes' inputs.
  const std::optional<std::string> pipeline_intent =
      select_pipeline_intent(options.intent, build.plans, options.code_mode);
  // Without settings the mode counts as "full", which enables augmentation; only an empty mode or
  // "off" disables it.
  const std::string augmentation_mode = settings ? settings->image_augmentation_mode : std::string("full");
  const bool augmentation_enabled = !augmentation_mode.empty() && augmentation_mode != "off";

  NoIndexPipelineRequest request;
  request.mode = mode;
  request.top_k = options.top_k;
  request.file_type = options.file_type;
  request.path_filters = options.path_filters;
  request.degrade_reasons = build.degrade_reasons;
  request.path_meta = build.path_meta;
  request.rerank_cache = rerank_cache;
  request.intent = pipeline_intent;
  // All conditions must hold. A normal request with no intent, the config switch on and a model
  // available gives true; the same request in fast mode, or with an intent of its own, gives
  // false.
  request.grounded_intent_allowed = !explicit_intent && mode != "fast" &&
                                    config.search.noindex_grounded_intent_enabled && settings && settings->has_llm();
  // Depends on the explicit intent alone, so it can be true in fast mode, where the flag above is
  // false.
  request.plan_intent_derived = !explicit_intent;
  request.code_hyde_phrases = build.code_hyde_phrases;
  request.include_patterns = options.include_patterns;
  request.code_mode = options.code_mode;
  request.code_lang = options.code_lang;
  request.query_embedding = build.query_embedding;
  request.result_per_file_cap = options.result_per_file_cap;
  request.deadline_s = options.deadline_s;
  request.candidate_budget = options.candidate_budget;
  request.original_candidate_budget = options.original_candidate_budget;
  request.final_candidate_top_k = options.final_candidate_top_k;
  request.visible_prefix_top_k = options.visible_prefix_top_k;
  request.planner_logical_calls = planner_logical_calls;
  request.candidate_annotator = options.candidate_annotator;
  request.document_headers = options.document_headers;
  request.document_admission = options.document_admission;
  request.publishes_page = options.publishes_page;
  request.recency_context = options.recency_context;

  // 15-17. The four per-search scopes around the driver, left in reverse order
  // before the activity count and the session.
  // Grounding writes the judge intent through the query channels' model call
  // unless the caller wired its own.
  PipelineServices pipeline = services.pipeline;
  if (!pipeline.grounded_intent) {
    pipeline.grounded_intent = [](const std::string& q, const std::vector<std::string>& lines,
                                  const std::shared_ptr<clients::Clients>& stage_clients, double timeout_s) {
      // The call below dereferences the pointer, so null clients are turned into an exception
      // first.
      if (!stage_clients) throw rt::RuntimeError("grounded intent needs model clients");
      return query_channels::grounded_intent(q, lines, *stage_clients, timeout_s, /*raise_on_error=*/true);
    };
  }

  // Declared outside the block so that the scopes are already closed when the page is returned.
  Rows page;
  {
    // Built from the same filters and deadline as the request, so the two must change together.
    // Like the scopes below, it needs a name to stay bound until the block ends.
    auto rescue = code_paths::bind_code_rescue_scope(std::make_shared<code_paths::CodeRescueScope>(
        path, options.file_type, options.path_filters, options.include_patterns,
        static_cast<double>(config.search.noindex_rg_timeout_sec), options.deadline_s));
    auto sidecars = rg_sidecar::aux_sidecar_universe_scope(augmentation_enabled);
    auto listings = rg_listing::rg_file_listing_scope();
    lexical_scoring::Bm25TokenScope tokens;
    // The request goes in by mutable reference and is not read again here, so whatever the driver
    // changes in it stays within this call.
    page = services.driver ? services.driver(query, path, build.plans, config, clients, request, pipeline)
                           : run_noindex_pipeline(query, path, build.plans, config, clients, request, pipeline);
  }
  return page;
}

}  // namespace kavri::local_search::search
