// The body of the pipeline driver: one root, one request, from set-up to the page.

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "kavri/llm/clients/clients.h"
#include "kavri/documents/image_augment/state.h"
#include "kavri/rank/lexical_recall.h"
#include "kavri/store/llm_cache.h"
#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/capture.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/search/driver_round.h"
#include "kavri/search/local_search/search/finalize.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/normal_bridge.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/search/local_search/stage_runtime.h"
#include "kavri/core/perf.h"
#include "kavri/core/phase1_trace.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

using Json = nlohmann::ordered_json;

namespace {

// The logger is a function-local static, so it is created on the first call and each later call
// returns the same object.
const rt::log::Logger& log() {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.local_search");
  return logger;
}

// An absent deadline never passes. A present one is an absolute reading of the monotonic clock,
// and reaching it exactly already counts as passed.
bool deadline_passed(std::optional<double> deadline_s) {
  return deadline_s && rg_status::monotonic_now() >= *deadline_s;
}

// Adds a reason only if the list does not hold it yet, which keeps the order of first appearance.
// The search is linear, which suits a list of a few short strings.
void add_reason_once(std::vector<std::string>& reasons, const std::string& reason) {
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

// Returns a pointer into the map, so the map must stay alive and unchanged while the pointer is
// used. Null means the plan has no entry at all, while an entry without matches gives a pointer to
// an empty vector.
const std::vector<RgMatch>* plan_matches(const NamedList<std::vector<RgMatch>>& map, const std::string& name) {
  for (const auto& [plan, matches] : map) {
    if (plan == name) return &matches;
  }
  return nullptr;
}

// Looks a name up in a list that may itself be absent. An absent list and an unknown name both
// give null, which callers take as the cue to fall back to request-wide values. The pointer refers
// into the list and lives no longer than it.
template <class V>
const V* named(const std::optional<NamedList<V>>& list, const std::string& name) {
  if (!list) return nullptr;
  for (const auto& [key, value] : *list) {
    if (key == name) return &value;
  }
  return nullptr;
}

Json path_meta_json(const NamedList<std::int64_t>& path_meta) {
  Json out = Json::object();
  for (const auto& [key, value] : path_meta) out[key] = value;
  return out;
}

// Whether the first round's declared-unit judge record names dropped files.
bool declared_judge_dropped_files(const Json& extra_meta) {
  // The field's type decides how it is read: a boolean stands for itself, a number counts when it
  // is not zero, and an array or object counts when it has elements. An absent or null field, or a
  // judge record that is not an object, means nothing was dropped.
  const auto judge = extra_meta.find("declared_unit_judge");
  if (judge == extra_meta.end() || !judge->is_object()) return false;
  const auto dropped = judge->find("dropped_files");
  if (dropped == judge->end() || dropped->is_null()) return false;
  if (dropped->is_boolean()) return dropped->get<bool>();
  if (dropped->is_number()) return dropped->get<double>() != 0.0;
  return !dropped->empty();
}

// Puts the record under the one trace key "noindex". The exits of the pipeline function that build
// their own record go through here, so they share one shape.
void publish(const Json& noindex) { perf::add_trace_fields(Json{{"noindex", noindex}}); }

// Takes the record by value, so the reasons are written into a copy and the caller's extra_meta
// stays without the degrade_reason key.
Json with_degrade(Json meta, const std::vector<std::string>& degrade_reasons) {
  meta["degrade_reason"] = degrade_reasons;
  return meta;
}

std::size_t distinct_files(const std::vector<CandidateChunk>& chunks) {
  std::set<std::string> files;
  for (const auto& chunk : chunks) files.insert(chunk.file_path);
  return files.size();
}

// Copies the scores out of one cache into another. The driver uses it to bring back what a timed
// stage scored in its private cache, once that stage has finished.
void merge_cache(rerank::RerankCache& into, const rerank::RerankCache& from) {
  for (const auto& [key, score] : from.snapshot()) into.put(key, score);
}

// Merges top-level keys only: a key present in both takes the new value whole, nested objects
// included, and keys known only to the target stay as they are.
void merge_meta(Json& into, const Json& from) {
  for (const auto& [key, value] : from.items()) into[key] = value;
}

// Stage names that an early exit records as not reached, so that a capture has an entry for them
// even when fusion never ran. The list below does the same for finalize.
constexpr std::string_view FUSION_CAPTURE_STAGES[] = {
    "fusion_precap_before", "fusion_precap_after", "phase1_input",      "phase1_head",  "phase1_tail",
    "phase1_survivors",     "phase2_input",        "phase2_survivors",  "fusion_final"};
constexpr std::string_view FINALIZE_CAPTURE_STAGES[] = {"finalize_before_cap", "finalize_after_cap",
                                                        "quality_gate_before", "quality_gate_after", "page"};

using detail::FuseState;

// What the timed finalize stage owns: its worker may outlive the driver call.
struct FinalizeState {
  std::string query;
  Rows fused;
  config::Config config;
  std::string mode;
  // The window this finalize works with. The driver sets it to the first-round size, which can be
  // larger than the number of rows the request shows.
  std::int64_t top_k = 10;
  std::optional<std::string> file_type;
  std::vector<CandidateChunk> candidates;
  std::vector<CandidateChunk> all_candidates;
  std::optional<std::string> intent;
  std::vector<std::string> weak_evidence_terms;
  std::vector<std::string> reasoning_top2_files;
  bool code_mode = false;
  std::filesystem::path query_root;
  std::optional<double> deadline_s;
  std::vector<std::string> code_localizer_files;
  std::vector<std::string> code_localizer_strong_files;
  bool use_rerank = false;
  std::optional<std::int64_t> declared_unit_visible;
  std::optional<nlp::KeywordWeights> relation_keyword_weights;
  std::optional<recency::RecencyRequestContext> recency_context;
  // Shared ownership keeps the source alive for a worker that is still running after the driver
  // has given up on it and returned.
  std::shared_ptr<LocalFsSource> source;
  // A private copy of the request's reasons, as extra_meta is of the record and rerank_cache of
  // the scores. The driver reads all three back only after the stage finished in time, so a late
  // worker cannot alter what was already published.
  std::vector<std::string> degrade_reasons;
  Json extra_meta = Json::object();
  std::shared_ptr<rerank::RerankCache> rerank_cache = std::make_shared<rerank::RerankCache>();
  FinalizeStage stage;
};

}  // namespace

namespace detail {

// The order of the tests decides. An existing plan wins over a recorded failure, and a failure
// wins over the mode, so mode "fast" with "hyde_failed" among the reasons gives "failed", not
// "disabled". "absent" is left for modes that could have had a plan but got none.
std::string hyde_state(bool has_hyde_plan, const std::vector<std::string>& degrade_reasons, const std::string& mode,
                       bool code_mode) {
  if (has_hyde_plan) return "present";
  if (std::find(degrade_reasons.begin(), degrade_reasons.end(), "hyde_failed") != degrade_reasons.end()) {
    return "failed";
  }
  if (mode == "fast" || code_mode) return "disabled";
  return "absent";
}

// Reads the context size from the metadata as an integer or a decimal string and clamps negatives
// to 0. After stripping, "+4" gives 4 and "-3" gives 0, while "4.5", a lone sign, an empty string
// or a JSON float gives the default.
std::int64_t lexical_context_lines(const Json& ripgrep_meta) {
  const std::int64_t fallback = lexical::RIPGREP_CONTEXT_LINES;
  if (!ripgrep_meta.is_object()) return fallback;
  const auto it = ripgrep_meta.find("context_lines");
  if (it == ripgrep_meta.end()) return fallback;
  if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
  if (it->is_string()) {
    const std::string text = rt::text::strip(it->get<std::string>());
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (i == text.size()) return fallback;
    // Checking each character first matters because stoll stops at the first non-digit without
    // complaint: "4.5" would otherwise be read as 4.
    for (std::size_t j = i; j < text.size(); ++j) {
      if (text[j] < '0' || text[j] > '9') return fallback;
    }
    // The text holds only digits and an optional sign here, so what can still fail is a value too
    // large for long long. That throws and ends in the default.
    try {
      return std::max<std::int64_t>(0, std::stoll(text));
    } catch (const std::exception&) {
      return fallback;
    }
  }
  return fallback;
}

// Turns a deadline in seconds into a time point. The number is taken as time since the epoch of
// Deadline::clock, so it has to come from that same clock. The cast cuts fractions finer than the
// clock's tick.
rt::deadline::Deadline deadline_of(std::optional<double> deadline_s) {
  if (!deadline_s) return rt::deadline::Deadline::none();
  const auto since_epoch =
      std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(std::chrono::duration<double>(*deadline_s));
  return rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(since_epoch));
}

// Limits a stage's usual timeout to the time the request has left. With a default of 30, a
// deadline of 104 and a clock reading of 100 the result is 4; at a reading of 110 it is 0, never
// negative. Without a deadline the default stands.
double stage_timeout(double default_s, std::optional<double> deadline_s) {
  if (!deadline_s) return default_s;
  return std::min(default_s, std::max(0.0, *deadline_s - rg_status::monotonic_now()));
}

}  // namespace detail

// Runs the stages in a fixed order: lexical acquisition, per-plan materialization, optional
// grounded intent, de-duplication, fusion, finalize, bridge pass and, if enabled, the feedback
// round. Each stage reads what earlier ones left in extra_meta, the candidate pools and the
// request's rerank cache. When time runs out after fusion has started, a partial page is returned
// instead of an error. Invalid budgets or more than one HyDE plan throw.
Rows run_noindex_pipeline(const std::string& query, const std::string& path,
                          const std::vector<NoIndexQueryPlan>& plans, const config::Config& config,
                          const std::shared_ptr<clients::Clients>& clients, NoIndexPipelineRequest& request,
                          const PipelineServices& services) {
  // A reference into the request, so the caller sees the reasons added here after the function
  // returns, whichever exit was taken.
  std::vector<std::string>& degrade_reasons = request.degrade_reasons;
  const std::string& mode = request.mode;
  const std::int64_t top_k = request.top_k;
  const bool code_mode = request.code_mode;
  // Later steps dereference the cache without a check, so one must exist from here on. Storing it
  // in the request also lets the caller keep the scores.
  if (!request.rerank_cache) request.rerank_cache = std::make_shared<rerank::RerankCache>();

  // ---- set-up: nothing is read from disk before the target step ----
  const std::shared_ptr<phase1_trace::Phase1CaseCapture> phase1_capture = phase1_trace::current_phase1_capture();
  // Points into plans, which outlives this function's use of it. The loop keeps the first match
  // but goes on counting, so that a second HyDE plan is rejected rather than silently ignored.
  const NoIndexQueryPlan* hyde_plan = nullptr;
  std::size_t hyde_count = 0;
  for (const auto& plan : plans) {
    if (plan.name != "hyde") continue;
    if (!hyde_plan) hyde_plan = &plan;
    ++hyde_count;
  }
  if (hyde_count > 1) throw rt::RuntimeError("noindex pipeline requires at most one HyDE plan");
  const std::string lexical_recall_arm = lexical_recall::resolve_lexical_recall_arm();

  // The semantics are gathered only while a capture is active, as building these JSON records
  // serves nothing else.
  if (phase1_capture) {
    phase1_trace::PreparedSemantics semantics;
    semantics.hyde_state = detail::hyde_state(hyde_plan != nullptr, degrade_reasons, mode, code_mode);
    if (hyde_plan) {
      semantics.hyde_document = hyde_plan->query_text;
      semantics.current_hyde_terms = hyde_plan->keywords;
      semantics.current_hyde_term_scores = hyde_plan->kw_scores;
      semantics.current_hyde_plan_weight = hyde_plan->semantic_weight;
      if (hyde_plan->keyword_trace) {
        const auto& trace = *hyde_plan->keyword_trace;
        Json fields = Json::object();
        fields["schema"] = trace.schema;
        fields["revision"] = trace.revision;
        fields["generated_count"] = trace.generated_count;
        fields["embedded_count"] = trace.embedded_count;
        fields["selected_count"] = trace.selected_count;
        Json selected = Json::array();
        for (const auto& item : trace.selected) selected.push_back(keyword_trace_item_payload(item));
        fields["selected"] = std::move(selected);
        Json dropped_counts = Json::array();
        for (const auto& [reason, count] : trace.dropped_counts) dropped_counts.push_back(Json::array({reason, count}));
        fields["dropped_counts"] = std::move(dropped_counts);
        Json dropped = Json::array();
        for (const auto& item : trace.dropped_sample) dropped.push_back(keyword_trace_item_payload(item));
        fields["dropped_sample"] = std::move(dropped);
        fields["candidate_policy"] = trace.candidate_policy;
        fields["nested_candidate_count"] = trace.nested_candidate_count;
        fields["literal_candidate_count"] = trace.literal_candidate_count;
        fields["literal_corruption_count"] = trace.literal_corruption_count;
        // An absent reason is written as an explicit null, so the key is present in the record
        // either way.
        fields["fallback_reason"] = trace.fallback_reason ? Json(*trace.fallback_reason) : Json(nullptr);
        semantics.current_hyde_trace = std::move(fields);
      }
    }
    // Without clients or settings the model name is the empty string, so the fingerprint keeps the
    // same keys.
    const std::string model = clients && clients->settings ? clients->settings->llm_model : std::string();
    semantics.hyde_generator_fingerprint = Json{{"cache_version", std::string(llm_cache::LLM_CACHE_VERSION)},
                                                {"model", model},
                                                {"prompt_version", std::string(query_channels::HYDE_PROMPT_VERSION)}};
    phase1_capture->capture_prepared_semantics(semantics);
  }

  // The hook may be unset, which counts as feedback not requested. The requested flag is kept
  // apart from the enabled one below because a strict candidate budget turns the round off, yet
  // the request still fuses in "ultra" mode and records why the round was skipped.
  const bool feedback_requested = services.feedback.enabled && services.feedback.enabled(mode, config);
  const bool feedback_enabled = feedback_requested && !request.candidate_budget.has_value();

  std::optional<NamedList<std::int64_t>> strict_plan_budgets;
  // A strict budget must nest inside the page size, with the original share inside the budget.
  // With top_k 10, a budget of 8 and an original of 5 pass, while a budget of 12 throws. An unset
  // original defaults to the whole budget.
  if (request.candidate_budget) {
    const std::int64_t budget = *request.candidate_budget;
    const std::int64_t original = request.original_candidate_budget.value_or(budget);
    if (!(0 <= original && original <= budget && budget <= top_k)) {
      throw rt::ValueError(
          "strict candidate budgets must satisfy 0 <= original_candidate_budget <= candidate_budget <= top_k");
    }
    strict_plan_budgets = allocate_strict_plan_candidate_budgets(plans, budget, original);
  }
  const std::optional<double> request_deadline_s = request.deadline_s;
  // The seat set-up further down reads clients->settings under this flag without another check, so
  // a true value has to imply that both pointers are set.
  const bool use_rerank = noindex_use_rerank(config, clients.get());
  const double rg_timeout = static_cast<double>(config.search.noindex_rg_timeout_sec);

  // ---- query target, code localizer and local source ----
  const auto [query_abs, query_is_file] = paths::resolve_query_target(path);
  const std::filesystem::path query_root = paths::query_root_for_target(query_abs, query_is_file);
  const std::string rg_path = query_abs.string();
  // An unset hook means the query is treated as not visual.
  const bool visual_query = services.query_needs_visual ? services.query_needs_visual(query) : false;
  // Starts as a disabled record, so the finalize stage finds an empty file list and a valid
  // "enabled" field when the localizer does not run.
  std::pair<std::vector<std::string>, Json> code_localizer_state{{}, Json{{"enabled", false}}};
  if (code_mode && (mode == "normal" || mode == "fast") && !rescue_heuristics_disabled() &&
      config.search.code_localizer_enabled) {
    perf::trace scope("code_localizer");
    code_localizer::LocalizeOptions localize;
    localize.code_lang = request.code_lang;
    // The listing may use its normal timeout or what is left of the request's time, whichever is
    // shorter. The lexical search computes its own limit afterwards, so time spent here comes off
    // that one.
    localize.listing_timeout_sec = detail::stage_timeout(rg_timeout, request_deadline_s);
    code_localizer_state =
        code_localizer::localize_code_issue(query, query_root.string(), request.file_type, localize);
  }

  LocalFsSourceArgs source_args;
  source_args.path = path;
  source_args.config = config;
  source_args.visual_query = visual_query;
  source_args.rg_path = rg_path;
  source_args.file_type = request.file_type;
  source_args.path_filters = request.path_filters;
  source_args.include_patterns = request.include_patterns;
  source_args.code_mode = code_mode;
  source_args.mode = mode;
  source_args.code_lang = request.code_lang;
  // The signature is computed even without clients, from empty model names, so the source receives
  // a value in both cases.
  source_args.vision_contract = clients && clients->settings
                                    ? image_augment::state::compute_models_sig(*clients->settings)
                                    : image_augment::state::compute_models_sig(image_augment::state::ModelNames{});
  source_args.candidate_annotator = request.candidate_annotator;
  source_args.document_headers = request.document_headers;
  source_args.document_admission = request.document_admission;
  source_args.phase1_capture = phase1_capture;
  source_args.capture_root = query_root;
  // Shared because the fusion and finalize states keep it too, and their workers may still be
  // running when this function returns.
  auto source = std::make_shared<LocalFsSource>(std::move(source_args));

  // ---- lexical acquisition and corpus statistics ----
  const double initial_acquire_timeout_s = detail::stage_timeout(rg_timeout, request_deadline_s);
  // A local copy that later steps may replace: first the lean regime's intent, then the grounded
  // intent. Fusion and finalize read whatever stands here by then, so both replacements must come
  // before the fusion state is filled.
  std::optional<std::string> intent = request.intent;
  LocalAcquireResult acquired;
  std::optional<CorpusRegime> corpus_regime;
  std::vector<std::string> unreadable;
  std::int64_t lexical_context_lines = lexical::RIPGREP_CONTEXT_LINES;
  {
    perf::trace scope("lexical_search");
    acquired = source->acquire(plans, query, query_root, plan_raw_rg_max("nlp", config),
                               plan_raw_rg_max("aux", config), initial_acquire_timeout_s);
    // Fast mode skips the regime decision. corpus_regime then stays empty, and later checks treat
    // that as not lean.
    if (mode != "fast" && config.search.noindex_corpus_regime_enabled) {
      // Collects the keywords that were really searched from the diagnostics. Entries that are not
      // strings are passed over, and absent diagnostics leave the list empty.
      std::vector<std::string> searched_keywords;
      const auto kd = acquired.ripgrep_meta.find("keyword_diagnostics");
      if (kd != acquired.ripgrep_meta.end() && kd->is_object()) {
        const auto sk = kd->find("searched_keywords");
        if (sk != kd->end() && sk->is_array()) {
          for (const auto& v : *sk) {
            if (v.is_string()) searched_keywords.push_back(v.get<std::string>());
          }
        }
      }
      corpus_regime = corpus_regime::decide_corpus_regime(plans, searched_keywords, acquired.kw_doc_freqs);
      // The intent is rebuilt only when it was derived from the plans in the first place. An
      // intent that came from elsewhere is kept even in a lean corpus.
      if (corpus_regime->lean && request.plan_intent_derived) {
        std::vector<std::optional<std::string>> parts;
        for (auto& part : corpus_regime::lean_regime_intent(plans)) parts.emplace_back(std::move(part));
        intent = join_pipeline_intent_parts(parts);
      }
    }
    // An incomplete search still goes on with the matches it has. The reason tells the two causes
    // apart: hitting the match limit or running out of time.
    if (!acquired.complete) {
      add_reason_once(degrade_reasons, acquired.truncated
                                           ? "lexical_acquisition_capacity_exhausted:match_event_limit"
                                           : "lexical_acquisition_deadline_exceeded");
    }
    // Taken once, after the search, so that the warning, the reason and the metadata further down
    // agree on the same list.
    unreadable = source->unreadable_paths_snapshot();
    if (!unreadable.empty()) {
      log().warning("ripgrep could not read {} path(s) (permission denied or vanished), e.g. {}; results exclude them",
                    unreadable.size(), unreadable.front());
      add_reason_once(degrade_reasons, "unreadable_paths");
    }
    if (source->auxiliary_acquisition_failed.load()) add_reason_once(degrade_reasons, "auxiliary_acquisition_failed");
    lexical_context_lines = detail::lexical_context_lines(acquired.ripgrep_meta);
  }
  // A reference into acquired, not a copy. Pointers returned by plan_matches refer to the same
  // storage, so acquired must not be moved or changed until the last stage that reads matches is
  // done.
  const NamedList<std::vector<RgMatch>>& raw_plan_matches_map = acquired.plan_matches_map;

  // The size of the searched population, used with the document frequencies. If the search does
  // not report it, it is the number of distinct paths matched by independently supporting plans:
  // plans matching {a, b} and {b, c} give 3. Correlated plans add nothing here.
  std::int64_t total_docs = 0;
  if (acquired.matched_population) {
    total_docs = *acquired.matched_population;
  } else {
    std::set<std::string> population;
    for (const auto& plan : plans) {
      if (!plan.independent_support) continue;
      if (const auto* matches = plan_matches(raw_plan_matches_map, plan.name)) {
        for (const auto& match : *matches) population.insert(match.path);
      }
    }
    total_docs = static_cast<std::int64_t>(population.size());
  }
  const std::vector<std::string> weak_evidence_terms = collect_weak_evidence_terms(plans);
  record_plan_match_counts(request.path_meta, raw_plan_matches_map);

  Json extra_meta = Json::object();
  extra_meta["plans"] = plan_trace_stats(plans, raw_plan_matches_map);
  extra_meta["paths"] = path_meta_json(request.path_meta);
  extra_meta["ripgrep"] = acquired.ripgrep_meta;
  extra_meta["source_metadata"] = acquired.source_metadata_meta;
  if (corpus_regime) extra_meta["corpus_regime"] = corpus_regime->as_meta();
  // strict_plan_budgets is set exactly when the request has a candidate budget, so dereferencing
  // candidate_budget inside this block holds.
  if (strict_plan_budgets) {
    Json budgets = Json::object();
    for (const auto& [name, budget] : *strict_plan_budgets) budgets[name] = budget;
    extra_meta["candidate_budget"] = Json{
        {"global", *request.candidate_budget},
        {"original", request.original_candidate_budget ? Json(*request.original_candidate_budget) : Json(nullptr)},
        {"plan_budgets", budgets},
        {"hidden_overfetch", false}};
    // Leaves a trace of why a requested feedback round does not happen, since feedback_enabled
    // alone cannot show that it was asked for.
    if (feedback_requested) {
      extra_meta["ultra_feedback"] = Json{{"enabled", false}, {"skip_reason", "strict_candidate_budget"}};
    }
  }
  if (!weak_evidence_terms.empty()) extra_meta["weak_evidence_terms"] = weak_evidence_terms.size();
  // Points into acquired.ripgrep_meta. The selection diagnostics get the pointer whatever the
  // value's type, but it is copied to the trace only if it is an object.
  const Json* keyword_diagnostics = nullptr;
  if (const auto kd = acquired.ripgrep_meta.find("keyword_diagnostics"); kd != acquired.ripgrep_meta.end()) {
    keyword_diagnostics = &*kd;
    if (kd->is_object()) extra_meta["keyword_diagnostics"] = *kd;
  }
  if (auto keyword_selection =
          keyword_selection_diagnostics(plans, keyword_diagnostics, request.planner_logical_calls)) {
    extra_meta["keyword_selection"] = std::move(*keyword_selection);
  }
  if (!unreadable.empty()) {
    Json examples = Json::array();
    // Lists at most five paths while the count stays complete: 12 unreadable paths give a count of
    // 12 and five examples.
    for (std::size_t i = 0; i < unreadable.size() && i < 5; ++i) examples.push_back(unreadable[i]);
    extra_meta["unreadable_paths"] = Json{{"count", unreadable.size()}, {"examples", examples}};
  }
  if (const auto coverage = rg_sidecar::derived_coverage_summary()) extra_meta["derived_coverage"] = coverage->payload();

  // ---- early exits and display keys ----
  auto trace_early_exit = [&](const std::string& reason, const std::vector<CandidateChunk>* candidates) -> Rows {
    // Records for each plan, fusion stage and finalize stage that it has no rows because of this
    // reason, so a reader of the capture can tell an empty stage from one with no record.
    if (phase1_capture) {
      const Json metadata{{"empty_reason", reason}};
      for (const auto& plan : plans) {
        capture_plan_stages_unreached(phase1_capture.get(), source->capture_root, 0, plan.name, metadata);
      }
      for (std::string_view stage : FUSION_CAPTURE_STAGES) {
        capture_pipeline_stage(phase1_capture.get(), stage, source->capture_root, 0,
                               StageSnapshot{"", {}, metadata, true});
      }
      for (std::string_view stage : FINALIZE_CAPTURE_STAGES) {
        capture_pipeline_stage(phase1_capture.get(), stage, source->capture_root, 0,
                               StageSnapshot{"initial", {}, metadata, true});
      }
    }
    // The round cannot start without a first-round page, so its record names the early exit as the
    // cause.
    if (feedback_enabled) {
      extra_meta["ultra_feedback"] =
          Json{{"enabled", true}, {"skip_reason", "first_round_early_exit:" + reason}};
    }
    Json noindex = extra_meta;
    noindex["candidates"] = Json{{"files", candidates ? distinct_files(*candidates) : 0},
                                 {"chunks", candidates ? candidates->size() : 0}};
    // The exit's reason goes into a copy. It appears in the published trace but is not added to
    // the request's own list.
    std::vector<std::string> reasons = degrade_reasons;
    reasons.push_back(reason);
    noindex["degrade_reason"] = reasons;
    publish(noindex);
    return {};
  };

  // Plans can have entries with empty match lists, so testing whether the map itself is empty
  // would not be enough.
  bool any_match = false;
  for (const auto& [name, matches] : raw_plan_matches_map) {
    if (!matches.empty()) any_match = true;
  }
  if (!any_match) return trace_early_exit("no_matches", nullptr);

  // Keeps one resolved display path per match path, as the same files come up again for many
  // matches and plans.
  std::unordered_map<std::string, std::string> display_path_cache;
  auto display_key = [&](const std::string& match_path) -> const std::string& {
    // Returning a reference into the map works because an unordered_map keeps its elements in
    // place when it rehashes. A later lookup therefore does not invalidate an earlier result.
    if (const auto it = display_path_cache.find(match_path); it != display_path_cache.end()) return it->second;
    auto resolved = paths::resolve_match_display_path(match_path, query_abs, query_is_file);
    // A path that cannot be resolved, or resolves to nothing, is used as it stands, so each match
    // still gets a key.
    std::string key = resolved && !resolved->empty() ? *resolved : match_path;
    return display_path_cache.emplace(match_path, std::move(key)).first->second;
  };

  // ---- per-plan materialization and admission signals ----
  std::vector<CandidateChunk> candidates;
  std::vector<std::string> grounded_evidence_lines;
  std::vector<std::string> reasoning_top2_files;
  // Counts for each file how many independently supporting plans admitted it. Together with the
  // best ranks below, it hands fusion the agreement between plans.
  FileCountMap file_plan_counts;
  FileCountMap file_plan_best_ranks;
  {
    perf::trace scope("build_candidates");
    const bool rg_rank_enabled = config.search.rg_rank_enabled;
    bool materialization_timed_out = false;
    Json plan_admission_stats = Json::array();
    std::optional<std::pair<std::int64_t, std::int64_t>> reranker_seats;
    // Seats are passed on only without a strict budget, because there the per-plan budget already
    // limits files and chunks.
    if (use_rerank && !strict_plan_budgets) {
      reranker_seats = std::make_pair(clients->settings->rerank_cap,
                                      phase1_per_file_cap(code_mode, request.result_per_file_cap));
    }
    // Marks the plans from the given index to the end as not reached because of the deadline. An
    // index past the last plan marks nothing.
    auto capture_unreached_from = [&](std::size_t first) {
      for (std::size_t i = first; i < plans.size(); ++i) {
        capture_plan_stages_unreached(phase1_capture.get(), source->capture_root, 0, plans[i].name,
                                      Json{{"reason", "deadline_exhausted"}}, false);
      }
    };
    // Keeps skipped plans visible in the admission statistics with zero admissions and a reason,
    // so they differ from plans that ran and found nothing to admit.
    auto skipped_record = [](const std::string& name, std::size_t matches, const std::string& reason) {
      return Json{{"name", name},          {"source", "ripgrep"}, {"matches", matches}, {"admitted_matches", 0},
                  {"chunks", 0},           {"max_files", 0},      {"max_chunks", 0},    {"skipped", reason}};
    };

    for (std::size_t plan_index = 0; plan_index < plans.size(); ++plan_index) {
      const NoIndexQueryPlan& plan = plans[plan_index];
      // Checked before each plan, so work stops between plans and the candidates gathered so far
      // are kept. The current plan has not run, so it is marked as unreached too.
      if (deadline_passed(request_deadline_s)) {
        capture_unreached_from(plan_index);
        materialization_timed_out = true;
        break;
      }
      // The reference below binds to this object when a plan has no entry. Being static, it
      // outlives the loop iteration.
      static const std::vector<RgMatch> no_matches;
      const auto* found = plan_matches(raw_plan_matches_map, plan.name);
      const std::vector<RgMatch>& raw_plan_ms = found ? *found : no_matches;
      if (raw_plan_ms.empty()) {
        capture_plan_stages_unreached(phase1_capture.get(), source->capture_root, 0, plan.name,
                                      Json{{"empty_reason", "no_matches"}});
        continue;
      }
      // Unset means no strict budget applies. Under a strict budget the value starts at 0, so a
      // plan that got no allocation is skipped rather than left unlimited.
      std::optional<std::int64_t> plan_budget;
      if (strict_plan_budgets) {
        plan_budget = 0;
        for (const auto& [name, budget] : *strict_plan_budgets) {
          if (name == plan.name) {
            plan_budget = budget;
            break;
          }
        }
      }
      // Tested before the zero-budget case, so a plan to which both apply is reported as skipped
      // by the regime.
      if (corpus_regime && corpus_regime->lean && corpus_regime::lean_regime_plan(plan.name)) {
        capture_plan_stages_unreached(phase1_capture.get(), source->capture_root, 0, plan.name,
                                      Json{{"reason", "corpus_regime_lean"}, {"input_match_count", raw_plan_ms.size()}});
        plan_admission_stats.push_back(skipped_record(plan.name, raw_plan_ms.size(), "corpus_regime_lean"));
        continue;
      }
      if (plan_budget && *plan_budget == 0) {
        capture_plan_stages_unreached(
            phase1_capture.get(), source->capture_root, 0, plan.name,
            Json{{"reason", "candidate_budget_exhausted"}, {"input_match_count", raw_plan_ms.size()}});
        plan_admission_stats.push_back(skipped_record(plan.name, raw_plan_ms.size(), "candidate_budget_exhausted"));
        continue;
      }

      // When a plan has its own statistics, both its document frequencies and its document total
      // are used. They switch together below, so a plan never sets its own counts against the
      // request-wide total.
      const PlanLexicalStats* lexical_stats = named(acquired.plan_lexical_stats, plan.name);
      NamedList<std::int64_t> plan_doc_freqs;
      if (lexical_stats) {
        for (const auto& [keyword, count] : lexical_stats->doc_freqs) plan_doc_freqs.emplace_back(keyword, count);
      }
      const RgContextMap* plan_ctx = named(acquired.plan_ctx_maps, plan.name);
      MaterializePlanOptions options;
      // One number limits both files and chunks, so a plan with a budget of 3 may bring three
      // chunks from one file or one from each of three files. Unset leaves the limits to the
      // source.
      options.max_candidate_files = plan_budget;
      options.max_candidate_chunks = plan_budget;
      options.deadline_s = request_deadline_s;
      options.reranker_seats = reranker_seats;
      PlanMaterialization mat = source->materialize_plan(
          plan, raw_plan_ms, lexical_stats ? plan_doc_freqs : acquired.kw_doc_freqs,
          lexical_stats ? lexical_stats->total_docs : total_docs, plan_ctx ? *plan_ctx : acquired.ctx_map,
          lexical_context_lines, rg_rank_enabled, options);
      // Refers into mat. The chunks are moved out of mat below, but the matches stay there, so
      // this remains valid for the rest of the iteration.
      const std::vector<RgMatch>& admitted_matches = mat.admitted_matches;

      // A correlated plan only adds windows disjoint from the earlier plans' ones.
      std::vector<CandidateChunk> plan_candidates;
      if (plan.independent_support) {
        plan_candidates = std::move(mat.plan_candidates);
      } else {
        for (const auto& window : mat.plan_candidates) {
          // Line ranges are inclusive at both ends: a window of 20-30 overlaps a kept 10-20, one
          // of 21-30 does not. The kept list holds only earlier plans here, since this plan's
          // windows are appended after the loop, so the order of the plans decides which window
          // stays.
          const bool overlaps = std::any_of(candidates.begin(), candidates.end(), [&](const CandidateChunk& kept) {
            return kept.file_path == window.file_path && window.start_line <= kept.end_line &&
                   kept.start_line <= window.end_line;
          });
          if (!overlaps) plan_candidates.push_back(window);
        }
      }
      candidates.insert(candidates.end(), plan_candidates.begin(), plan_candidates.end());

      if (plan.name == "nlp" && request.grounded_intent_allowed && !plan_candidates.empty()) {
        // emplace does not replace an existing key, so each file keeps its first admitted match.
        // The pointers refer into admitted_matches, which lives through this block.
        std::unordered_map<std::string, const RgMatch*> first_admitted;
        for (const auto& match : admitted_matches) first_admitted.emplace(display_key(match.path), &match);
        std::vector<query_channels::GroundedEvidenceRow> rows;
        for (const auto& window : plan_candidates) {
          // Matches are keyed by display path, so windows must carry their path in that form to be
          // found. A window whose file has no admitted match gives no evidence row.
          if (const auto it = first_admitted.find(window.file_path); it != first_admitted.end()) {
            rows.push_back({window.file_path, it->second->line_number, it->second->content});
          }
        }
        grounded_evidence_lines = query_channels::grounded_intent_candidate_lines(rows);
      }

      // The plan ran out of time midway. Its partial chunks are already in the pool and stay
      // there, but it adds nothing to the file counts or ranks. Marking starts at the next plan
      // because this one did run.
      if (mat.timed_out) {
        capture_unreached_from(plan_index + 1);
        plan_admission_stats.push_back(Json{{"name", plan.name},
                                            {"source", "ripgrep"},
                                            {"matches", raw_plan_ms.size()},
                                            {"admitted_matches", admitted_matches.size()},
                                            {"chunks", plan_candidates.size()},
                                            {"max_files", mat.max_files},
                                            {"max_chunks", mat.chunk_max_chunks},
                                            {"timed_out", true}});
        materialization_timed_out = true;
        break;
      }

      // Holds one key per admitted match in admission order, so a file can occur several times.
      // The order carries the rank, and the set below gives the distinct files.
      std::vector<std::string> admitted_keys;
      admitted_keys.reserve(admitted_matches.size());
      for (const auto& match : admitted_matches) admitted_keys.push_back(display_key(match.path));
      const std::set<std::string> admitted_files(admitted_keys.begin(), admitted_keys.end());
      const std::vector<std::string> admitted_file_sample =
          shared::sample_unique_strings(admitted_keys, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT);
      // A prefix of the sample already taken. The min keeps the end iterator in range when fewer
      // files were admitted than the limit allows.
      const std::vector<std::string> top_admitted_files(
          admitted_file_sample.begin(),
          admitted_file_sample.begin() +
              std::min<std::size_t>(admitted_file_sample.size(), NOINDEX_PLAN_TOP_FILES_LIMIT));
      // Walking the set rather than the key list gives each file one vote per plan, however many
      // matches it had. Correlated plans get no vote, as they would repeat the support of the
      // plans they depend on.
      if (plan.independent_support) {
        record_best_file_ranks(file_plan_best_ranks, admitted_keys);
        for (const auto& file : admitted_files) file_plan_counts[file] += 1;
      }
      // Keeps the first two distinct files in admission order: keys a, a, b, c give a and b. With
      // a single file the list has one entry.
      if (plan.name == "reasoning" && !admitted_keys.empty()) {
        std::vector<std::string> top2;
        for (const auto& key : admitted_keys) {
          if (std::find(top2.begin(), top2.end(), key) == top2.end()) top2.push_back(key);
          if (top2.size() >= 2) break;
        }
        reasoning_top2_files = std::move(top2);
      }
      plan_admission_stats.push_back(
          Json{{"name", plan.name},
               {"source", "ripgrep"},
               {"matches", raw_plan_ms.size()},
               {"admitted_matches", admitted_matches.size()},
               {"admitted_files", admitted_files.size()},
               {"chunks", plan_candidates.size()},
               {"max_files", mat.max_files},
               {"max_chunks", mat.chunk_max_chunks},
               {"top_files", top_admitted_files},
               {"admitted_file_sample", admitted_file_sample},
               {"candidate_file_sample", shared::file_sample(plan_candidates, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT)},
               {"file_sample_limit", NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT}});
    }

    if (materialization_timed_out) degrade_reasons.push_back("materialization_deadline_exceeded");
    std::map<std::string, std::int64_t> drops;
    {
      // The drop counts are copied under the source's lock, so the loops below can read them
      // without holding it.
      std::lock_guard lock(source->state_mu);
      drops = source->materialization_drops;
    }
    if (!drops.empty()) {
      Json drop_meta = Json::object();
      for (const auto& [reason, count] : drops) drop_meta[reason] = count;
      extra_meta["materialization_drops"] = std::move(drop_meta);
      // Each kind of drop becomes one degrade reason; how often it happened is kept in
      // materialization_drops alone.
      for (const auto& [reason, count] : drops) add_reason_once(degrade_reasons, reason);
    }
    extra_meta["plans"] = plan_trace_stats(plans, raw_plan_matches_map);
    extra_meta["plan_admissions"] = std::move(plan_admission_stats);
  }

  // ---- grounded intent ----
  if (request.grounded_intent_allowed && !grounded_evidence_lines.empty() && services.grounded_intent &&
      (!corpus_regime || corpus_regime->lean)) {
    // Shared with the callback, which may still be running after the wait for it has ended. For
    // the same reason the callback captures the query, lines and hook by value.
    auto grounded_errors = std::make_shared<std::vector<std::string>>();
    const auto ground = [grounded_errors, query, lines = grounded_evidence_lines,
                         timeout = config.search.noindex_planning_timeout_s,
                         fn = services.grounded_intent](const std::shared_ptr<clients::Clients>& stage_clients) {
      try {
        return fn(query, lines, stage_clients, timeout);
      } catch (const rt::KeyboardInterrupt&) {
        // Rethrown so that a user interrupt ends the request instead of being recorded as a failed
        // intent.
        throw;
      } catch (const std::exception& error) {
        // A failure is noted and answered with an empty string, so an error in this optional step
        // leaves the earlier intent in force.
        grounded_errors->push_back(rt::exception_type_name(error));
        log().warning("Grounded intent failed; keeping the plan-text intent: {}", error.what());
        return std::string();
      }
    };
    stage_runtime::RunOptions run_options;
    run_options.cache_accounting = clients ? clients->cache_accounting : nullptr;
    run_options.incomplete_reason = "grounded_intent_timeout";
    run_options.cache_component = "llm_query_expansion";
    auto outcome = stage_runtime::run_noindex_client_stage_before_deadline(clients, ground,
                                                                           detail::deadline_of(request_deadline_s), run_options);
    // The timeout must be tested first: after one, the worker may still be adding to the error
    // list, so the list is read only when the stage has ended. An answer that joins to nothing
    // changes neither the intent nor the metadata.
    if (outcome.timed_out) {
      degrade_reasons.push_back("grounded_intent_timeout");
    } else if (!grounded_errors->empty()) {
      degrade_reasons.push_back("grounded_intent_failed");
    } else if (auto joined = join_pipeline_intent_parts({outcome.value.value_or(std::string())})) {
      intent = *joined;
      extra_meta["grounded_intent"] =
          Json{{"files", grounded_evidence_lines.size()}, {"chars", rt::text::cp_len(*joined)}};
    }
  }

  // ---- de-duplication and the strict budget ----
  std::vector<CandidateChunk> all_candidates = candidates;
  // Without the hook the pool stays as it is. all_candidates keeps the list from before this step,
  // and finalize receives both.
  if (services.dedup_overlapping_candidates) candidates = services.dedup_overlapping_candidates(candidates);
  if (all_candidates.size() > candidates.size()) {
    extra_meta["candidate_overlap_dedup"] = all_candidates.size() - candidates.size();
  }
  // Checks the pool from before de-duplication, so an overrun is reported even if removing
  // overlaps would have brought the count back under the budget. Breaking this rule is an internal
  // error, hence the throw.
  if (request.candidate_budget) {
    if (static_cast<std::int64_t>(all_candidates.size()) > *request.candidate_budget) {
      throw rt::RuntimeError("strict candidate budget invariant violated");
    }
    if (extra_meta.contains("candidate_budget") && extra_meta["candidate_budget"].is_object()) {
      extra_meta["candidate_budget"]["actual"] = all_candidates.size();
    }
  }
  // Reached when matches existed but none of them became a chunk, for example because each plan
  // was skipped or its files could not be used.
  if (candidates.empty()) return trace_early_exit("candidate_budget_or_io", nullptr);

  // ---- fusion ----
  auto fuse_state = std::make_shared<FuseState>();
  // The state is filled completely before the fuse callback exists and is not changed by the
  // driver afterwards, so a worker can read it without a lock.
  fuse_state->query = query;
  fuse_state->candidates = candidates;
  // One group per plan, in plan order. The group names collected below come from the same loop
  // order, and that is what ties a name to its group.
  for (const auto& plan : plans) {
    KeywordGroup group;
    group.keywords = plan.keywords;
    group.weight = plan.semantic_weight;
    if (plan.kw_scores) group.keyword_scores = kernel::KeywordScores(plan.kw_scores->begin(), plan.kw_scores->end());
    fuse_state->keyword_groups.push_back(std::move(group));
  }
  const std::vector<std::string> query_phrases = collect_plan_query_phrases(query, plans, request.code_hyde_phrases);
  if (!query_phrases.empty()) extra_meta["query_phrases"] = query_phrases.size();
  fuse_state->config = config;
  for (const auto& [keyword, count] : acquired.kw_doc_freqs) fuse_state->doc_freqs[keyword] = count;
  fuse_state->file_plan_counts = file_plan_counts;
  fuse_state->file_plan_best_ranks = file_plan_best_ranks;
  if (source->document_headers) fuse_state->document_headers = source->document_headers->items();
  {
    // The pointer to the chunk caches is read under the source's lock, as it is part of the state
    // that lock guards.
    std::lock_guard lock(source->state_mu);
    fuse_state->chunk_caches = source->chunk_caches;
  }
  // The options below hold a raw pointer to the source's description cache, so the fusion state
  // must own the source for as long as fusion can run.
  fuse_state->source = source;
  {
    MergeAndFuseOptions& o = fuse_state->options;
    o.use_rerank = use_rerank;
    o.doc_freqs = fuse_state->doc_freqs;
    o.total_docs = total_docs;
    if (!query_phrases.empty()) o.query_phrases = query_phrases;
    o.intent = intent;
    // These pointers refer to the state's own members, not to the driver's locals. A fusion that
    // outlives this function thus still reads live maps, as long as it holds the shared state.
    o.file_plan_counts = &fuse_state->file_plan_counts;
    o.file_plan_best_ranks = &fuse_state->file_plan_best_ranks;
    if (clients && clients->settings) o.rerank_cap = clients->settings->rerank_cap;
    o.code_mode = code_mode;
    o.visual_query = visual_query;
    o.query_embedding = request.query_embedding;
    o.result_per_file_cap = request.result_per_file_cap;
    std::vector<std::string> names;
    std::set<std::string> independent;
    for (const auto& plan : plans) {
      names.push_back(plan.name);
      if (plan.independent_support) independent.insert(plan.name);
    }
    o.keyword_group_names = names;
    o.independent_group_names = independent;
    o.lexical_recall_arm = lexical_recall_arm;
    // Without a HyDE plan fusion gets an empty document.
    o.hyde_document = hyde_plan ? hyde_plan->query_text : std::string();
    o.query_root = query_root.string();
    // Follows the requested flag, so a strict budget that turns the feedback round off still fuses
    // as "ultra".
    o.mode = feedback_requested ? std::string("ultra") : mode;
    o.file_cache = fuse_state->chunk_caches ? &fuse_state->chunk_caches->file_cache : nullptr;
    // Only a request that declared headers has them; the map itself may be empty.
    o.document_headers = source->document_headers ? &fuse_state->document_headers : nullptr;
    o.file_description_cache = &source->file_description_cache;
    o.file_description_channel = file_description_channel_builder(file_desc::linked_source_describer());
    if (request_deadline_s) o.deadline_s = detail::deadline_of(request_deadline_s);
    o.visible_top_k = top_k;
  }
  // Copies the prepared options for each call and fills in the clients, cache and metadata of that
  // call. The shared state is left untouched, and the captured pointer keeps it alive.
  auto fuse = [fuse_state](const std::shared_ptr<clients::Clients>& stage_clients, rerank::RerankCache* cache,
                           Json* meta) {
    MergeAndFuseOptions options = fuse_state->options;
    options.clients = stage_clients.get();
    options.rerank_cache = cache;
    options.fusion_meta = meta;
    return merge_and_fuse(fuse_state->query, fuse_state->candidates, fuse_state->keyword_groups,
                          fuse_state->config, options);
  };

  Rows fused;
  {
    perf::trace scope("merge_and_fuse");
    // Without a deadline nothing can be abandoned, so fusion runs right here and writes to the
    // request's cache and extra_meta directly.
    if (!request_deadline_s) {
      fused = fuse(clients, request.rerank_cache.get(), &extra_meta);
    } else {
      // With a deadline the worker gets its own cache, seeded with the known scores, and its own
      // metadata. They are merged only on success, so a worker that finishes late cannot write to
      // objects the driver is reading or has already released.
      auto timed_cache = std::make_shared<rerank::RerankCache>();
      for (const auto& [key, score] : request.rerank_cache->snapshot()) timed_cache->put(key, score);
      auto timed_meta = std::make_shared<Json>(Json::object());
      stage_runtime::RunOptions run_options;
      run_options.cache_accounting = clients ? clients->cache_accounting : nullptr;
      run_options.incomplete_reason = "initial_fuse_timeout";
      auto outcome = stage_runtime::run_noindex_client_stage_before_deadline(
          clients,
          [fuse, timed_cache, timed_meta](const std::shared_ptr<clients::Clients>& stage_clients) {
            return fuse(stage_clients, timed_cache.get(), timed_meta.get());
          },
          detail::deadline_of(request_deadline_s), run_options);
      // Fusion gave no result in time, so the page is built from the candidates' lexical scores
      // alone and the trace names that order.
      if (outcome.timed_out || !outcome.value) {
        degrade_reasons.push_back("fusion_deadline_exceeded");
        std::vector<CandidateChunk> ordered = candidates;
        std::stable_sort(ordered.begin(), ordered.end(), [](const CandidateChunk& a, const CandidateChunk& b) {
          if (a.lexical_score != b.lexical_score) return a.lexical_score > b.lexical_score;
          if (a.file_path != b.file_path) return a.file_path < b.file_path;
          return a.start_line < b.start_line;
        });
        // A negative top_k is taken as 0, which keeps the erase iterator inside the vector.
        if (static_cast<std::int64_t>(ordered.size()) > std::max<std::int64_t>(0, top_k)) {
          ordered.erase(ordered.begin() + std::max<std::int64_t>(0, top_k), ordered.end());
        }
        Rows rows;
        for (const auto& chunk : ordered) {
          // Negative lexical scores are raised to 0 before they are used as result scores. The
          // order was fixed by the sort above and does not change.
          const double s = std::max(chunk.lexical_score, 0.0);
          rows.push_back(shared::to_result(chunk, s, 0.0, s));
        }
        Rows partial = deadline_safe_noindex_prefix(rows, query, top_k, clients.get());
        Json noindex = with_degrade(extra_meta, degrade_reasons);
        noindex["deadline_partial"] = "candidate_lexical_order";
        publish(noindex);
        return partial;
      }
      fused = std::move(*outcome.value);
      merge_cache(*request.rerank_cache, *timed_cache);
      merge_meta(extra_meta, *timed_meta);
    }
  }

  attach_materialized_keyword_autocut_diagnostics(extra_meta);
  // The candidates are passed here, so the trace shows how many files and chunks went into a
  // fusion that returned nothing.
  if (fused.empty()) return trace_early_exit("fusion_empty", &candidates);
  // Fusion finished, but no time is left for finalize. The fused order is better than the lexical
  // one, so the partial page is cut from it.
  if (deadline_passed(request_deadline_s)) {
    degrade_reasons.push_back("deadline_exceeded");
    Rows partial = deadline_safe_noindex_prefix(fused, query, top_k, clients.get());
    // The round's record is written even though it will not run, with the same partial rows cut to
    // the visible and the seed window. A hook set that enables feedback must also supply
    // seed_top_k and stage_payload, because they are called without a check.
    if (feedback_enabled) {
      const std::int64_t seed_top_k = services.feedback.seed_top_k(query, config, top_k);
      Json record = Json::object();
      record["enabled"] = true;
      record["budget_scope"] = "request_wide";
      record["seed_source"] = "deadline_partial_fused";
      record["visible_top_k"] = top_k;
      record["seed_top_k"] = seed_top_k;
      record["first_round"] = services.feedback.stage_payload(partial, top_k, "deadline_partial_fused");
      record["seed_window"] = services.feedback.stage_payload(partial, seed_top_k, "deadline_partial_fused");
      record["skip_reason"] = "budget_exhausted";
      record["budget_remaining_s"] = 0.0;
      extra_meta["ultra_feedback"] = std::move(record);
    }
    publish(with_degrade(extra_meta, degrade_reasons));
    return partial;
  }

  // ---- the first-round finalize and the feedback budget ----
  std::optional<UltraRound> round;
  // Both windows start at the visible page size. The feedback settings can change them, and in
  // normal mode a caller's final_candidate_top_k can widen the first round: top_k 10 with 25 asked
  // gives 25, with 5 asked it stays 10.
  std::int64_t feedback_seed_top_k = top_k;
  std::int64_t first_round_top_k = top_k;
  // round is set in this branch alone, so later tests of round and of feedback_enabled mean the
  // same thing.
  if (feedback_enabled) {
    UltraRoundState round_state;
    round_state.query = query;
    round_state.mode = mode;
    round_state.clients = clients;
    round_state.config = config;
    round_state.intent = intent;
    round_state.top_k = top_k;
    round_state.code_mode = code_mode;
    round_state.publishes_page = request.publishes_page;
    round_state.request_deadline_s = request_deadline_s;
    round_state.ultra_budget_deadline_s = request_deadline_s;
    round_state.result_per_file_cap = request.result_per_file_cap;
    round_state.query_root = query_root;
    round_state.document_headers = request.document_headers;
    // The same cache object, not a copy, so scores the round adds are seen by the request and the
    // other way round.
    round_state.rerank_cache = request.rerank_cache;
    round_state.source = source;
    // The request's own list, not a copy: every exit publishes it as it then stands.
    round_state.degrade_reasons =
        std::shared_ptr<const std::vector<std::string>>(std::shared_ptr<void>(), &degrade_reasons);
    round.emplace(std::move(round_state), extra_meta,
                  services.round ? *services.round : UltraRoundServices{});
    first_round_top_k = feedback_stage::ultra_first_round_top_k(
        mode, clients ? clients->settings.get() : nullptr, static_cast<int>(top_k), code_mode);
  } else if (mode == "normal" && request.final_candidate_top_k) {
    // A caller that composes a deeper final page asks for it in normal mode without
    // the feedback round.
    first_round_top_k = std::max(top_k, *request.final_candidate_top_k);
  }

  // Code mode's relation keyword weights of the first-round finalize (the seed pass
  // included).
  std::optional<nlp::KeywordWeights> relation_keyword_weights =
      finalize_relation_keyword_weights(plans, code_mode, fuse_state->doc_freqs, total_docs);

  // The inputs a finalize of this request reads besides its fused list: the seed
  // pass and the feedback finalize take them from here.
  FeedbackFinalizeInputs round_finalize_inputs;
  // Stays empty when the seed pass does not run; the first-round page then serves as the seed.
  std::optional<Rows> feedback_seed_results;  // the seed pass's page, when it ran
  if (feedback_enabled) {
    // The fused list and the pools are copied, since the first-round finalize below still needs
    // its own.
    round_finalize_inputs.ultra_fused = fused;
    round_finalize_inputs.combined_candidates = candidates;
    round_finalize_inputs.combined_all_candidates = all_candidates;
    round_finalize_inputs.file_type = request.file_type;
    round_finalize_inputs.weak_evidence_terms = weak_evidence_terms;
    round_finalize_inputs.reasoning_top2_files = reasoning_top2_files;
    round_finalize_inputs.code_localizer_state = code_localizer_state;
    round_finalize_inputs.use_rerank = use_rerank;
    round_finalize_inputs.source = source;
    round_finalize_inputs.stage = services.finalize ? services.finalize : FinalizeStage(kernel_finalize);
    round_finalize_inputs.relation_keyword_weights = relation_keyword_weights;
    round_finalize_inputs.recency_context = request.recency_context;

    feedback_seed_top_k = services.feedback.seed_top_k(query, config, top_k);
    // The extra pass pays off only when the seed window is wider than the first round. With a seed
    // window of 30 and a first round of 20 it runs if budget remains; with equal windows the
    // first-round page already covers it.
    if (feedback_seed_top_k > first_round_top_k && round->record_budget_remaining() > 0.0) {
      RoundStageOutcome seeded = round->seed_finalize(round_finalize_inputs, feedback_seed_top_k, degrade_reasons);
      // The seed pass can end the whole request, for instance when its time runs out. Its page is
      // then the answer and no later stage runs.
      if (seeded.exited) return seeded.page;
      feedback_seed_results = std::move(seeded.page);
    }
  }

  auto finalize_state = std::make_shared<FinalizeState>();
  finalize_state->query = query;
  finalize_state->fused = fused;
  finalize_state->config = config;
  finalize_state->mode = mode;
  finalize_state->top_k = first_round_top_k;
  finalize_state->file_type = request.file_type;
  if (feedback_enabled) {
    // The feedback round joins its own candidates to these pools.
    finalize_state->candidates = candidates;
    finalize_state->all_candidates = all_candidates;
  } else {
    // The pools are not read here again: the finalize state takes them over.
    finalize_state->candidates = std::move(candidates);
    finalize_state->all_candidates = std::move(all_candidates);
  }
  finalize_state->intent = intent;
  finalize_state->weak_evidence_terms = weak_evidence_terms;
  finalize_state->reasoning_top2_files = reasoning_top2_files;
  finalize_state->code_mode = code_mode;
  finalize_state->query_root = query_root;
  finalize_state->deadline_s = request_deadline_s;
  finalize_state->code_localizer_files = code_localizer_state.first;
  finalize_state->code_localizer_strong_files = localizer_strong_files(code_localizer_state.second);
  finalize_state->use_rerank = use_rerank;
  // The judge reads the request's visible rows, not the wider first-round window.
  finalize_state->declared_unit_visible = finalize_declared_unit_visible(request.publishes_page, mode, top_k);
  finalize_state->relation_keyword_weights = std::move(relation_keyword_weights);
  finalize_state->recency_context = request.recency_context;
  finalize_state->source = source;
  // Copied after the seed pass, so anything that pass added is included. That is what allows the
  // list to be written back whole afterwards.
  finalize_state->degrade_reasons = degrade_reasons;
  finalize_state->extra_meta = extra_meta;
  // Added only to the stage's copy; it reaches the request's record through the merge after a
  // finished finalize.
  finalize_state->extra_meta["code_localizer"] = code_localizer_state.second;
  for (const auto& [key, score] : request.rerank_cache->snapshot()) finalize_state->rerank_cache->put(key, score);
  finalize_state->stage = services.finalize ? services.finalize : FinalizeStage(kernel_finalize);

  stage_runtime::RunOptions finalize_options;
  finalize_options.cache_accounting = clients ? clients->cache_accounting : nullptr;
  finalize_options.incomplete_reason = "initial_finalize_timeout";
  // Goes through the stage runner even without a deadline; deadline_of then passes an unlimited
  // one. The callback captures nothing but the shared state, so it does not depend on the driver's
  // locals.
  auto finalized = stage_runtime::run_noindex_client_stage_before_deadline(
      clients,
      [finalize_state](const std::shared_ptr<clients::Clients>& stage_clients) {
        FinalizeState& s = *finalize_state;
        // The fields are set by position, so their order here must follow the declaration of
        // FinalizeCall. Swapping two neighbours of the same type, such as the two localizer file
        // lists, would still compile.
        const FinalizeCall call{s.query,
                                s.fused,
                                s.config,
                                s.mode,
                                s.top_k,
                                s.file_type,
                                s.candidates,
                                s.all_candidates,
                                s.intent,
                                s.weak_evidence_terms,
                                s.reasoning_top2_files,
                                s.code_mode,
                                s.query_root,
                                s.deadline_s,
                                s.code_localizer_files,
                                s.code_localizer_strong_files,
                                s.use_rerank,
                                *s.source,
                                "initial",
                                s.degrade_reasons,
                                s.extra_meta,
                                *s.rerank_cache,
                                s.declared_unit_visible,
                                s.relation_keyword_weights,
                                true,
                                s.recency_context ? &*s.recency_context : nullptr};
        return s.stage(call, stage_clients);
      },
      detail::deadline_of(request_deadline_s), finalize_options);
  // The stage's state may still be in use by its worker here, so nothing is read from it. The page
  // comes from the driver's own fused list, and with a feedback round active the round handles the
  // exit.
  if (finalized.timed_out || !finalized.value) {
    degrade_reasons.push_back("finalize_deadline_exceeded");
    Rows partial = deadline_safe_noindex_prefix(fused, query, top_k, clients.get());
    if (round) return round->return_budget_exhausted(partial);
    publish(with_degrade(extra_meta, degrade_reasons));
    return partial;
  }
  // Replaces the list instead of appending: the stage started from a copy of it, so appending
  // would repeat the earlier reasons.
  degrade_reasons = finalize_state->degrade_reasons;
  merge_meta(extra_meta, finalize_state->extra_meta);
  merge_cache(*request.rerank_cache, *finalize_state->rerank_cache);
  Rows first_round_results = std::move(*finalized.value);

  // ---- the first-round page: the bridge second pass, then the window sort ----
  if (declared_judge_dropped_files(extra_meta)) {
    // The bridge pass is not run on a page from which the judge removed files; the record says so.
    extra_meta["normal_bridge"] = Json{{"enabled", true}, {"skip_reason", "declared_unit_judge_dropped"}};
  } else if (services.normal_bridge && normal_bridge::noindex_normal_bridge_enabled(mode, config, code_mode)) {
    normal_bridge::NormalBridgeArgs bridge;
    bridge.query = query;
    // Copied, because the page must survive a bridge pass that returns none.
    bridge.first_round_results = first_round_results;
    bridge.plans = plans;
    bridge.config = config;
    bridge.clients = clients.get();
    bridge.source = normal_bridge::bridge_source(*source);
    bridge.total_docs = total_docs;
    bridge.use_rerank = use_rerank;
    bridge.rerank_cache = request.rerank_cache.get();
    if (const auto kd = extra_meta.find("keyword_diagnostics"); kd != extra_meta.end()) bridge.keyword_diagnostics = *kd;
    bridge.top_k = first_round_top_k;
    bridge.deadline_s = request_deadline_s;
    // With a feedback round to come this page is not the final one, so no visible prefix is passed
    // on.
    bridge.visible_prefix_top_k = feedback_enabled ? std::nullopt : request.visible_prefix_top_k;
    normal_bridge::NormalBridgeOutcome bridged = services.normal_bridge(bridge);
    // The metadata is kept whether or not the pass produced a page; the page is replaced only if
    // there is a new one.
    extra_meta["normal_bridge"] = std::move(bridged.meta);
    if (bridged.page) first_round_results = std::move(*bridged.page);
  }
  if (round) first_round_results = round->first_round_window_sort(first_round_results, first_round_top_k);

  if (!round) {
    // Published before the state is released, and after the bridge has added its record, so the
    // trace is complete.
    publish(with_degrade(extra_meta, degrade_reasons));
    // The request's large state ends here: left for the process exit when the command
    // keeps it (the page is all that is still to come), destroyed now otherwise.
    kernel::release_request_state(std::move(finalize_state), std::move(fuse_state), std::move(source),
                                  std::move(acquired));
    return first_round_results;
  }

  // ---- the feedback round ----
  detail::FeedbackRoundContext feedback{query,         plans,  config,         clients, degrade_reasons,
                                        extra_meta,    *round, source,         phase1_capture};
  feedback.top_k = top_k;
  feedback.code_mode = code_mode;
  feedback.total_docs = total_docs;
  // Wraps the local lambda by reference, so the round must finish before this function returns. It
  // shares the same path cache and so gives files the same keys as the first round.
  feedback.display_key = [&display_key](const std::string& match_path) { return display_key(match_path); };
  // Must come before the next statement: without a seed page the first-round rows are copied here,
  // and after the move below they would be gone.
  feedback.feedback_seed_results = feedback_seed_results ? std::move(*feedback_seed_results) : first_round_results;
  feedback.first_round_results = std::move(first_round_results);
  feedback.feedback_seed_top_k = feedback_seed_top_k;
  feedback.query_phrases = query_phrases;
  feedback.first_fusion = fuse_state;
  // The pools are taken back from the finalize state. That is possible only because the stage has
  // finished; on a timeout the function has already returned.
  feedback.candidates = std::move(finalize_state->candidates);
  feedback.all_candidates = std::move(finalize_state->all_candidates);
  feedback.dedup_overlapping_candidates = services.dedup_overlapping_candidates;
  // Drops the first round's fused list, pools, weights and recency context, which were there for
  // the seed pass. Only the request-wide inputs go on to the feedback round.
  round_finalize_inputs.ultra_fused.clear();
  round_finalize_inputs.combined_candidates.clear();
  round_finalize_inputs.combined_all_candidates.clear();
  round_finalize_inputs.relation_keyword_weights.reset();
  round_finalize_inputs.recency_context.reset();
  feedback.finalize_inputs = std::move(round_finalize_inputs);
  Rows page = detail::run_ultra_feedback_round(feedback);
  // Released only after the round has returned, because it reads the first fusion state and the
  // source while it runs.
  kernel::release_request_state(std::move(finalize_state), std::move(fuse_state), std::move(source),
                                std::move(acquired));
  return page;
}

}  // namespace kavri::local_search::search
