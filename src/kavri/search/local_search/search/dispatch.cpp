// One merged ripgrep dispatch for a plan batch of one root.
#include <algorithm>

#include "kavri/search/local_search/search/search.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_status.h"

namespace kavri::local_search::search {

using nlohmann::ordered_json;
using rg_status::RipgrepSearchStatus;

namespace {

// Copies an ordered map into a plain name and value list, keeping the map's iteration order.
template <class V>
NamedList<V> named_list(const lexical::OrderedMap<V>& map) {
  return NamedList<V>(map.begin(), map.end());
}

// dict.update: known names take the new value in place, new names go last.
template <class V>
void update_named(NamedList<V>& target, const lexical::OrderedMap<V>& extra) {
  for (const auto& [name, value] : extra) {
    auto it = std::find_if(target.begin(), target.end(), [&](const auto& entry) { return entry.first == name; });
    if (it == target.end()) {
      target.emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
}

// No nomination is treated as no withdrawn roots, so callers need no null check.
std::set<std::string> withdrawn_roots(const std::shared_ptr<const rg_nomination::CandidateNomination>& nomination) {
  return nomination ? nomination->withdrawn() : std::set<std::string>{};
}

}  // namespace

// Runs the independent plans in one merged scan, then each correlated plan in a scan of its own,
// and starts over if a nominated root is withdrawn meanwhile. Totals, document frequencies and
// completeness in the result come from the independent scan; correlated plans add their matches,
// statistics and context maps under their own names.
RipgrepDispatchResult LocalFsSource::dispatch_ripgrep(const std::vector<NoIndexQueryPlan>& plans,
                                                      std::optional<std::int64_t> raw_nlp_max_matches,
                                                      std::optional<std::int64_t> raw_other_max_matches,
                                                      double timeout_sec, std::optional<std::int64_t> capture_round,
                                                      std::optional<double> deadline_s) {
  const bool skill_acquisition = config.search.query_expansion_target == "skill" && !code_mode;
  // Fixed once, outside the retry loop, so reruns do not move it. The independent scan still gets
  // the full timeout_sec on each attempt, while correlated plans share what remains until this
  // point.
  const double acquire_deadline_s =
      deadline_s ? *deadline_s : rg_status::monotonic_now() + std::max(0.0, timeout_sec);
  // Outside skill acquisition the independent scan's status carries no deadline of its own.
  const std::optional<double> status_deadline_s =
      skill_acquisition ? std::optional<double>(acquire_deadline_s) : std::nullopt;

  std::vector<NoIndexQueryPlan> independent;
  // Holds pointers into plans, which the caller keeps alive for the whole call; the independent
  // plans are copied because the dispatcher takes a vector of them.
  std::vector<const NoIndexQueryPlan*> correlated;
  for (const auto& plan : plans) {
    if (plan.independent_support) {
      independent.push_back(plan);
    } else {
      correlated.push_back(&plan);
    }
  }

  // Options common to both kinds of scan. Timeout, status and diagnostics differ per scan and must
  // be set by the caller of this lambda.
  auto base_options = [&]() {
    lexical::MergedDispatchOptions options;
    options.raw_nlp_max_matches = raw_nlp_max_matches;
    options.raw_other_max_matches = raw_other_max_matches;
    options.file_type = file_type;
    options.path_filters = path_filters;
    options.include_patterns = include_patterns;
    options.code_mode = code_mode;
    options.code_lang = code_lang;
    options.vision_contract = vision_contract;
    options.context_lines = lexical::RIPGREP_CONTEXT_LINES;
    return options;
  };

  // A scan that ran out of time is reported through its status, never raised: when
  // the time is already spent, the derived-text lane's listing cannot finish and
  // raises RipgrepListingUnavailable although the main lane merely timed out.
  auto dispatch_or_time_out = [&](const std::vector<NoIndexQueryPlan>& batch,
                                  const lexical::MergedDispatchOptions& options, RipgrepSearchStatus& scan_status,
                                  double deadline) {
    try {
      return lexical::merged_ripgrep_dispatch(batch, rg_path, options);
    } catch (const rg_status::RipgrepListingUnavailable&) {
      // A listing failure with time still left is a real error and goes on to the caller. It
      // counts as a timeout when the status already says so or the deadline has passed.
      if (!scan_status.timed_out() && rg_status::monotonic_now() < deadline) throw;
      scan_status.mark_timed_out();
      lexical::MergedDispatchResult empty;
      // Indexing creates an empty entry, so every plan of the batch is still present in the
      // result, with no matches.
      for (const auto& plan : batch) empty.plan_matches_map[plan.name];
      empty.rg_ctx_map = std::make_shared<fast_search::RgContextStore>();
      return empty;
    }
  };

  for (;;) {
    // A fresh attempt: a rerun keeps nothing of the attempt before it.
    const auto nomination = rg_nomination::CANDIDATE_NOMINATION.get_ptr();
    // Taken before the scan so that the check afterwards can tell new withdrawals from those this
    // attempt already knew about.
    const std::set<std::string> withdrawn_before = withdrawn_roots(nomination);
    ordered_json keyword_diagnostics = ordered_json::object();
    lexical::OrderedMap<PlanLexicalStats> plan_lexical_stats;
    std::vector<std::int64_t> matched_population;
    NamedList<RgContextMap> plan_ctx_maps;
    RipgrepSearchStatus status(RipgrepSearchStatus::Options{status_deadline_s, std::nullopt});

    lexical::MergedDispatchResult merged;
    NamedList<std::vector<RgMatch>> plan_matches_map;
    try {
      lexical::MergedDispatchOptions options = base_options();
      options.timeout_sec = timeout_sec;
      options.keyword_diagnostics = &keyword_diagnostics;
      options.status = &status;
      options.filter_primary_replay = skill_acquisition;
      options.plan_lexical_stats = &plan_lexical_stats;
      options.matched_population = &matched_population;
      merged = dispatch_or_time_out(independent, options, status, acquire_deadline_s);
      plan_matches_map = named_list(merged.plan_matches_map);

      // Each correlated plan alone, so it adds files and windows without changing
      // the independent plans' dispatch, statistics or context lines.
      for (const NoIndexQueryPlan* plan : correlated) {
        ordered_json plan_diagnostics = ordered_json::object();
        RipgrepSearchStatus plan_status(RipgrepSearchStatus::Options{acquire_deadline_s, std::nullopt});
        lexical::MergedDispatchOptions plan_options = base_options();
        // The time left, not the original timeout. If the deadline is at 10 s and this plan starts
        // at 7 s it gets 3 s; a plan that starts later than 10 s gets 0.
        plan_options.timeout_sec = std::max(0.0, acquire_deadline_s - rg_status::monotonic_now());
        plan_options.keyword_diagnostics = &plan_diagnostics;
        plan_options.status = &plan_status;
        auto own = dispatch_or_time_out({*plan}, plan_options, plan_status, acquire_deadline_s);
        // Written before the skip below, so a plan whose matches are discarded still shows in the
        // diagnostics why.
        plan_diagnostics["complete"] = plan_status.complete();
        plan_diagnostics["truncated"] = plan_status.truncated();
        keyword_diagnostics[plan->name] = std::move(plan_diagnostics);
        // A partial correlated scan is discarded whole: its matches, statistics and context do not
        // reach the result, and the independent plans' results stand as they are.
        if (!plan_status.complete() || plan_status.truncated()) continue;
        if (plan_status.aux_failed()) auxiliary_acquisition_failed.store(true);
        update_named(plan_matches_map, own.plan_matches_map);
        PlanLexicalStats stats;
        // Kept per plan because this scan has its own document counts, which would distort the
        // independent plans' frequencies if merged into them.
        for (const auto& [key, count] : own.kw_doc_freqs) stats.doc_freqs[key] = count;
        stats.total_docs = own.total_files_searched;
        plan_lexical_stats[plan->name] = std::move(stats);
        auto ctx = std::find_if(plan_ctx_maps.begin(), plan_ctx_maps.end(),
                                [&](const auto& entry) { return entry.first == plan->name; });
        if (ctx == plan_ctx_maps.end()) {
          plan_ctx_maps.emplace_back(plan->name, own.rg_ctx_map);
        } else {
          ctx->second = own.rg_ctx_map;
        }
      }
    } catch (const rg_nomination::NominationWithdrawn&) {
      lexical::logger().info("candidate nomination withdrew a root mid-dispatch; dispatching again without it");
      continue;
    }

    // A root can be withdrawn without an exception reaching this method. Matches gathered before
    // that may rest on the withdrawn root, so the attempt is dropped. Roots withdrawn earlier do
    // not count, otherwise the loop would repeat for the same root without end.
    if (nomination) {
      const std::set<std::string> withdrawn_now = nomination->withdrawn();
      const bool newly_withdrawn = std::any_of(withdrawn_now.begin(), withdrawn_now.end(), [&](const std::string& root) {
        return withdrawn_before.count(root) == 0;
      });
      if (newly_withdrawn) {
        lexical::logger().info("candidate nomination withdrew a root during this dispatch; dispatching again");
        continue;
      }
    }

    {
      // unreadable_paths is shared state of the source and is changed under state_mu. It is
      // updated after the withdrawal check, so a dropped attempt adds nothing to it.
      std::lock_guard lock(state_mu);
      for (const auto& unreadable : status.unreadable_paths()) unreadable_paths.insert(unreadable);
    }
    if (status.aux_failed()) auxiliary_acquisition_failed.store(true);

    RipgrepDispatchResult result;
    result.plan_matches_map = std::move(plan_matches_map);
    result.kw_doc_freqs = named_list(merged.kw_doc_freqs);
    result.ctx_map = merged.rg_ctx_map;
    result.total_files_searched = merged.total_files_searched;
    result.keyword_diagnostics = std::move(keyword_diagnostics);
    result.complete = status.complete();
    result.truncated = status.truncated();
    result.plan_lexical_stats = named_list(plan_lexical_stats);
    if (!matched_population.empty()) result.matched_population = matched_population.front();
    result.plan_ctx_maps = std::move(plan_ctx_maps);

    // Records one snapshot per plan when a capture round is given and a capture sink exists. A
    // correlated plan whose scan was discarded gets a snapshot with no files and a match count of
    // 0.
    if (capture_round && phase1_capture) {
      for (const auto& plan : plans) {
        StageSnapshot snapshot;
        snapshot.plan = plan.name;
        std::int64_t match_count = 0;
        for (const auto& [name, matches] : result.plan_matches_map) {
          if (name != plan.name) continue;
          std::set<std::string> seen;
          for (const auto& match : matches) {
            // Lists each file once, in order of its first match, while match_count covers all
            // matches. Hits in a.cpp, a.cpp and b.cpp give two files and a count of 3.
            if (seen.insert(match.path).second) snapshot.files.push_back(match.path);
          }
          match_count = static_cast<std::int64_t>(matches.size());
          break;
        }
        snapshot.metadata = ordered_json{
            {"match_count", match_count}, {"truncated", result.truncated}, {"source", "ripgrep"}};
        // These flags describe the independent scan, also in the snapshot of a correlated plan.
        snapshot.complete = result.complete && !result.truncated;
        capture_pipeline_stage(phase1_capture.get(), "acquire", capture_root, *capture_round, snapshot);
      }
    }
    return result;
  }
}

}  // namespace kavri::local_search::search
