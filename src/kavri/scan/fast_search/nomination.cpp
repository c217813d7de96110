// The seams between this layer and index nomination: the lexical index's attempt,
// and the nominated-scan runner fed with this layer's own producers.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/scan/rg_status.h"

namespace kavri::fast_search {
namespace {

using rg_process::RgRunResult;

// What both lanes take alike from the nominated run.
template <class LaneOptions>
LaneOptions lane_options(const rg_nomination::NominatedLaneArgs& args) {
  // The body is instantiated for both MainRgOptions and CacheGlobRgOptions, so every field
  // assigned here must exist under the same name in both. Fields that only one of them has are set
  // by run_main_lane or run_aux_lane afterwards; a new shared limit or filter belongs here, or one
  // lane would run without it.
  LaneOptions options;
  options.max_matches_per_file = args.max_matches_per_file;
  options.file_type = args.file_type;
  options.timeout_sec = args.timeout_sec;
  options.context_lines = args.context_lines;
  options.max_match_events = args.max_match_events;
  options.warn_on_match_event_limit = args.warn_on_match_event_limit;
  options.filter_keyword_contract = args.filter_keyword_contract;
  options.explicit_file_targets = args.explicit_file_targets;
  options.filter_scope_targets = args.filter_scope_targets;
  options.status = args.status;
  options.nomination_verifier = args.nomination_verifier;
  return options;
}

RgRunResult run_main_lane(const MainRgProducer& producer, const std::vector<std::string>& keywords,
                          const std::vector<std::string>& targets, const rg_nomination::NominatedLaneArgs& args) {
  MainRgOptions options = lane_options<MainRgOptions>(args);
  // Set after the shared copy because only the main lane's options carry this field.
  options.aux_active = args.aux_active;
  return producer(keywords, targets, options);
}

RgRunResult run_aux_lane(const CacheGlobRgProducer& producer, const std::vector<std::string>& keywords,
                         const std::vector<std::string>& targets, const rg_nomination::NominatedLaneArgs& args) {
  CacheGlobRgOptions options = lane_options<CacheGlobRgOptions>(args);
  // These two settings reach the cache-glob lane alone; run_main_lane does not pass them on.
  options.include_vision = args.include_vision;
  options.vision_contract = args.vision_contract;
  return producer(keywords, targets, options);
}

}  // namespace

// Returns a reference to a function-local static, so assigning through it replaces the producer
// for the whole process. It starts as run_main_rg on the first call. The language guards that
// initialisation against concurrent callers, but a later assignment takes no lock and must not
// overlap a call to nomination_rg_hooks, which copies the value.
MainRgProducer& main_rg_producer() {
  static MainRgProducer producer = run_main_rg;
  return producer;
}

CacheGlobRgProducer& cache_glob_rg_producer() {
  static CacheGlobRgProducer producer = run_cache_glob_rg;
  return producer;
}

// One record shared by the whole process, so names noted during one index attempt are still there
// for the next.
rg_nomination::WarnedNames& UNKNOWN_BM25_BACKENDS_WARNED() {
  static rg_nomination::WarnedNames warned;
  return warned;
}

// Translates this layer's options field by field and adds two values that callers cannot choose:
// the shared warning record and the candidate ratio limit. An empty result from the implementation
// is handed back unchanged.
std::optional<rg_nomination::NominationPlan> try_bm25_index(const std::vector<std::string>& keywords,
                                                            const std::vector<std::string>& targets,
                                                            const TryBm25IndexOptions& options) {
  rg_nomination::IndexAttemptOptions attempt;
  attempt.file_type = options.file_type;
  attempt.path_filters = options.path_filters;
  attempt.include_patterns = options.include_patterns;
  attempt.timeout_sec = options.timeout_sec;
  attempt.aux_mode = options.aux_mode;
  attempt.max_match_events = options.max_match_events;
  attempt.vision_contract = options.vision_contract;
  attempt.keyword_diagnostics = options.keyword_diagnostics;
  // Passed by address; the static outlives every attempt, so the pointer cannot dangle.
  attempt.unknown_backends_warned = &UNKNOWN_BM25_BACKENDS_WARNED();
  attempt.max_candidate_ratio = NOMINATION_MAX_CANDIDATE_RATIO;
  attempt.deadline_s = options.deadline_s;
  return rg_nomination::try_bm25_index_impl(keywords, targets, attempt);
}

rg_nomination::NominationRgHooks nomination_rg_hooks() {
  rg_nomination::NominationRgHooks hooks;
  // Each call makes a fresh status owned by the caller. Only the deadline varies; the work unit
  // limit is explicitly left unset.
  hooks.status_factory = [](std::optional<double> deadline_s) {
    return std::make_unique<rg_status::RipgrepSearchStatus>(
        rg_status::RipgrepSearchStatus::Options{.deadline_s = deadline_s, .work_unit_limit = std::nullopt});
  };
  // Builds the error and returns it by value; throwing it is left to the code that calls the hook.
  hooks.execution_error = [](const std::string& label, int returncode, std::string_view text,
                             rg_status::RipgrepExecutionError::Counts counts) {
    return rg_status::RipgrepExecutionError(label, returncode, text, counts);
  };
  // The producers as bound now: a later rebinding reaches the next record only.
  hooks.run_main_rg = [producer = main_rg_producer()](const std::vector<std::string>& keywords,
                                                      const std::vector<std::string>& targets,
                                                      const rg_nomination::NominatedLaneArgs& args) {
    return run_main_lane(producer, keywords, targets, args);
  };
  hooks.run_cache_glob_rg = [producer = cache_glob_rg_producer()](const std::vector<std::string>& keywords,
                                                                  const std::vector<std::string>& targets,
                                                                  const rg_nomination::NominatedLaneArgs& args) {
    return run_aux_lane(producer, keywords, targets, args);
  };
  // The inner name resolves to the namespace's free function, not to the hook being assigned, so
  // this does not recurse. The operation is moved on, while the pool stays the caller's and is
  // only borrowed.
  hooks.submit_with_context = [](ThreadPool& executor, std::function<RgRunResult()> operation) {
    return submit_with_context(executor, std::move(operation));
  };
  // Held by address, so the run works on the shared object itself and not on a copy.
  hooks.derived_coverage = &rg_sidecar::detail::DERIVED_COVERAGE;
  return hooks;
}

RgRunResult run_nominated_rg(const rg_nomination::NominationPlan& plan, const std::vector<std::string>& keywords,
                             const std::vector<std::string>& original_targets,
                             const rg_nomination::NominatedRunOptions& options) {
  // The hooks are built anew for each run: if main_rg_producer() is reassigned between two runs,
  // the second uses the new producer while the first keeps its own copy. The temporary record
  // lives until this call returns.
  return rg_nomination::run_nominated_rg_impl(plan, keywords, original_targets, options, nomination_rg_hooks());
}

}  // namespace kavri::fast_search
