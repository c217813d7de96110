// The nominated scan run: the driver's own two producers over exactly the nominated
// files, then the checks that the snapshot held while ripgrep read them.
#include <algorithm>
#include <exception>
#include <iterator>

#include <nlohmann/json.hpp>

#include "kavri/scan/bm25_index/owner.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::rg_nomination {

namespace {

constexpr std::string_view NOMINATED_LABEL = "nominated candidate rg";

// Takes seconds and gives milliseconds to three decimals: 1.0 to 1.0125 becomes 12.5.
double ms_between(double from_s, double to_s) { return rt::pyfmt::py_round((to_s - from_s) * 1000.0, 3); }

nlohmann::ordered_json verifier_measures(const NominationVerifier& verifier) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["rg_calls"] = verifier.rg_calls;
  out["file_args"] = verifier.file_args;
  out["rg_ms"] = rt::pyfmt::py_round(verifier.rg_ms, 3);
  out["identity_ms"] = rt::pyfmt::py_round(verifier.identity_ms, 3);
  return out;
}

}  // namespace

// The order of stages matters: run the lanes, reject unexpected unreadable paths, recheck the
// files, recheck the owner, and only then publish into the caller's status and coverage record. A
// new check that can fail belongs before the first absorb, or a failed run would leave its facts
// with the caller.
rg_process::RgRunResult run_nominated_rg_impl(const NominationPlan& plan, const std::vector<std::string>& keywords,
                                              const std::vector<std::string>& original_targets,
                                              const NominatedRunOptions& options, const NominationRgHooks& hooks) {
  // Both lanes run under the caller's deadline but keep their facts apart from the
  // caller and from each other until every check has passed.
  const std::optional<double> lane_deadline =
      options.status != nullptr ? options.status->deadline_s : std::optional<double>{};
  std::unique_ptr<rg_status::RipgrepSearchStatus> main_status = hooks.status_factory(lane_deadline);
  std::unique_ptr<rg_status::RipgrepSearchStatus> aux_status = hooks.status_factory(lane_deadline);
  const bool measure = plan.cost_diagnostics != nullptr;
  // The verifiers go by the plan's deadline, the lanes by the one in the caller's status; the two
  // may differ, and without a status the lanes get none. Separate verifiers keep two concurrent
  // lanes from recording into one batch list.
  NominationVerifier main_verifier(plan.deadline, measure);
  NominationVerifier aux_verifier(plan.deadline, measure);
  // The 0.0 is never used, because write_cost returns early when there are no diagnostics.
  const double started = measure ? rg_status::monotonic_now() : 0.0;

  // Captures by reference, so it reports the counters as they stand when called. With cost_started
  // 10.0, started 10.2 and now 10.5, verify_ms is 300 and attempt_ms 500: the latter also covers
  // the time before this run.
  auto write_cost = [&] {
    nlohmann::ordered_json* const cost_map = plan.cost();
    if (cost_map == nullptr) return;
    const double now = rg_status::monotonic_now();
    nlohmann::ordered_json& cost = *cost_map;
    cost["verify_ms"] = ms_between(started, now);
    cost["attempt_ms"] = ms_between(plan.cost_started, now);
    cost["main"] = verifier_measures(main_verifier);
    cost["aux"] = verifier_measures(aux_verifier);
  };

  NominatedLaneArgs main_args;
  main_args.max_matches_per_file = options.max_matches_per_file;
  main_args.timeout_sec = options.timeout_sec;
  main_args.aux_active = false;
  main_args.context_lines = options.context_lines;
  main_args.max_match_events = options.max_match_events;
  main_args.warn_on_match_event_limit = options.warn_on_match_event_limit;
  main_args.filter_keyword_contract = options.filter_keyword_contract;
  main_args.explicit_file_targets = true;
  // The lane searches the nominated files, but the scope rules are still judged by the targets the
  // request named.
  main_args.filter_scope_targets = original_targets;
  main_args.status = main_status.get();
  main_args.nomination_verifier = &main_verifier;

  NominatedLaneArgs aux_args;
  aux_args.max_matches_per_file = options.max_matches_per_file;
  aux_args.file_type = options.file_type;
  aux_args.timeout_sec = options.timeout_sec;
  aux_args.context_lines = options.context_lines;
  aux_args.max_match_events = options.max_match_events;
  aux_args.warn_on_match_event_limit = options.warn_on_match_event_limit;
  aux_args.filter_keyword_contract = options.filter_keyword_contract;
  // Any other auxiliary mode leaves vision text out of this lane.
  aux_args.include_vision = options.aux_mode == fast_search::AuxMode::cache_and_vision;
  aux_args.vision_contract = options.vision_contract;
  aux_args.explicit_file_targets = true;
  aux_args.filter_scope_targets = original_targets;
  aux_args.status = aux_status.get();
  aux_args.nomination_verifier = &aux_verifier;

  // Both lambdas hold references to locals of this function, so neither may run after it has
  // returned.
  auto run_main = [&]() { return hooks.run_main_rg(keywords, plan.main_targets, main_args); };
  auto run_aux = [&]() { return hooks.run_cache_glob_rg(keywords, plan.aux_targets, aux_args); };

  try {
    // Declared outside the branch so that the results outlive the pool.
    rg_process::RgRunResult main_result;
    rg_process::RgRunResult aux_result;
    if (!plan.aux_targets.empty()) {
      // The pool is declared after everything the lanes touch: leaving this block
      // waits for both lanes, also when one of them failed.
      fast_search::ThreadPool pool(2, "kavri-nominated");
      auto main_future = hooks.submit_with_context(pool, run_main);
      auto aux_future = hooks.submit_with_context(pool, run_aux);
      // When both lanes fail, the main lane's exception is the one that propagates, because its
      // future is read first.
      main_result = main_future.get();
      aux_result = aux_future.get();
    } else {
      // With no auxiliary targets the main lane runs on the calling thread and no pool is made;
      // aux_result stays empty and the merging below adds nothing.
      main_result = run_main();
    }

    // Paths ripgrep could not read are tolerated only when the index already knew them.
    std::set<std::string> unreadable;
    for (std::string& path : main_status->unreadable_paths()) unreadable.insert(std::move(path));
    for (std::string& path : aux_status->unreadable_paths()) unreadable.insert(std::move(path));
    std::string text;
    for (const std::string& path : unreadable) {
      // Compared as exact strings, unlike the component-wise comparison of nominations.
      if (plan.read_error_targets.contains(path)) continue;
      if (!text.empty()) text += '\n';
      text += "rg: " + path + ": unreadable";
    }
    if (!text.empty()) {
      // The lanes returned normally, so the error is built here, with 2, the exit status ripgrep
      // itself uses for errors, and one line of text per unexpected path.
      throw hooks.execution_error(std::string(NOMINATED_LABEL), 2, text,
                                  {.target_count = static_cast<std::int64_t>(plan.candidate_count()),
                                   .keyword_count = static_cast<std::int64_t>(keywords.size())});
    }

    // Both lanes have ended, so a change to an early batch made while a later one
    // (or the other lane) still ran is caught here.
    main_verifier.verify();
    aux_verifier.verify();

    if (plan.owner_root) {
      // The plan's own probe takes precedence; the maintained generation is read by root only when
      // there is none.
      const std::optional<std::string> generation =
          plan.owner_probe ? plan.owner_probe() : bm25_index::owner::maintained_generation(*plan.owner_root);
      // The first test is needed because two absent generations compare equal: an owner that no
      // longer reports one must fail even if the plan holds none.
      if (!generation || generation != plan.owner_generation) {
        throw NominationSnapshotChanged("nomination owner lease changed during verification");
      }
    }

    // Shares the main lane's store, so auxiliary lines are added to it in place. A new store is
    // made only when the auxiliary lane has something to add, and context stays null if neither
    // lane has any.
    std::shared_ptr<fast_search::RgContextStore> context = main_result.context;
    if (aux_result.context && aux_result.context->size() > 0) {
      if (!context) context = std::make_shared<fast_search::RgContextStore>();
      for (auto& [path, lines] : aux_result.context->items()) context->set(path, std::move(lines));
    }

    if (options.status != nullptr) {
      options.status->absorb(*main_status);
      options.status->absorb(*aux_status);
      // Blind spots were known before the run, so they are reported in addition to what the lanes
      // met.
      options.status->record_unreadable(plan.blind_spots);
    }

    if (plan.derived_coverage_unknown && hooks.derived_coverage != nullptr) {
      // Two things can be absent: the binding itself and the record inside it.
      if (auto bound = hooks.derived_coverage->get_ptr(); bound && *bound) (*bound)->mark_unknown();
    }

    // The full scan counts its main lane only; the lanes read disjoint file sets.
    std::int64_t total = 0;
    if (!main_status->cut_off() && !main_status->timed_out()) {
      // Counts the universe, not the nominated files, to agree with a full scan: 1000 files of
      // which 3 were unreadable give 997, even if only 20 were nominated. A main lane that was cut
      // off or timed out reports 0.
      total = plan.main_universe_count - static_cast<std::int64_t>(main_status->unreadable_paths().size());
    }

    std::vector<fast_search::RgMatch> matches = std::move(main_result.matches);
    // Main matches come first whichever lane finished first.
    matches.insert(matches.end(), std::make_move_iterator(aux_result.matches.begin()),
                   std::make_move_iterator(aux_result.matches.end()));
    write_cost();
    return rg_process::RgRunResult{.matches = std::move(matches), .context = std::move(context),
                                   .files_searched = total};
  } catch (...) {
    // Unwinding has already destroyed the pool, so no lane is still changing the counters read
    // here; the exception then goes on unchanged.
    write_cost();
    throw;
  }
}

}  // namespace kavri::rg_nomination
