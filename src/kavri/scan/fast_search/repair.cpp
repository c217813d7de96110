// Capped presence repair: the keywords that ripgrep's per-file match cap hid.
//
// --max-count M counts lines in file order, so a file whose first M hits are one
// common keyword never reports a rarer one further down, and file admission weighs
// exactly that rarer keyword most. The repair asks ripgrep once per hidden keyword,
// with --max-count 1, over the capped files that lack it: the cost is bounded by
// the capped files, not by the tree, and every hit is a line the uncapped scan
// would have returned for that keyword.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/text.h"

namespace kavri::fast_search {

namespace {

using rg_status::RipgrepSearchStatus;

struct PendingProbe {
  std::string term;
  std::vector<std::string> args;
  std::vector<std::string> paths;
};

struct ProbeResult {
  rg_process::RgRunResult run;
  std::shared_ptr<RipgrepSearchStatus> status;
};

// What one probe needs of the enclosing call; copied into each worker.
struct ProbePlan {
  std::vector<std::string> match_args;
  std::int64_t context_lines = 0;
  double deadline = 0.0;
};

ProbeResult run_probe(const ProbePlan& plan, const std::vector<std::string>& args,
                      const std::vector<std::string>& paths, double timeout_sec, std::int64_t max_match_events) {
  std::vector<std::string> cmd(rg_scope::RG_ARGV.begin(), rg_scope::RG_ARGV.end());
  cmd.insert(cmd.end(), {"--json", "--max-count", "1", "-C", std::to_string(plan.context_lines)});
  cmd.insert(cmd.end(), plan.match_args.begin(), plan.match_args.end());
  cmd.insert(cmd.end(), args.begin(), args.end());
  RipgrepSearchStatus::Options status_options;
  status_options.deadline_s = plan.deadline;
  ProbeResult result;
  result.status = std::make_shared<RipgrepSearchStatus>(status_options);
  rg_argv::TargetBatchOptions batch;
  batch.label = "presence repair rg";
  batch.keyword_count = 1;
  batch.timeout_sec = timeout_sec;
  batch.max_match_events = max_match_events;
  batch.warn_on_match_event_limit = true;
  batch.explicit_file_targets = true;
  batch.status = result.status.get();
  result.run = run_rg_target_batches(cmd, paths, batch);
  return result;
}

// Whether a probe hit recovers the keyword it was probed for.
bool accepts(const RgMatch& hit, const std::string& lowered_term) {
  if (hit.projected) {
    return std::any_of(hit.submatches.begin(), hit.submatches.end(),
                       [&](const std::string& sub) { return rt::text::lower(sub) == lowered_term; });
  }
  return rg_contract::line_matches(lowered_term, rg_contract::fold(hit.content));
}

}  // namespace

std::vector<RgMatch> repair_capped_presence(const std::vector<RgMatch>& matches, RgContextStore& ctx_map,
                                            const std::vector<PresencePattern>& pattern_args,
                                            const RepairCappedPresenceOptions& options) {
  const std::int64_t cap = options.max_matches_per_file;
  if (cap <= 0 || pattern_args.empty()) return {};

  std::unordered_map<std::string, std::int64_t> per_file;
  for (const RgMatch& m : matches) ++per_file[m.path];
  std::set<std::string> capped;  // ordered: the probes name their files sorted
  for (const auto& [path, count] : per_file) {
    if (count >= cap) capped.insert(path);
  }
  if (capped.empty()) return {};

  std::unordered_map<std::string, std::unordered_set<std::string>> seen;
  for (const auto& path : capped) seen[path];
  for (const RgMatch& m : matches) {
    auto it = seen.find(m.path);
    if (it == seen.end()) continue;
    for (const auto& sub : m.submatches) it->second.insert(rt::text::lower(sub));
  }

  std::vector<PendingProbe> pending;
  for (const PresencePattern& pattern : pattern_args) {
    const std::string key = rt::text::lower(pattern.term);
    std::vector<std::string> missing;
    for (const auto& path : capped) {
      if (!seen[path].contains(key)) missing.push_back(path);
    }
    if (!missing.empty()) pending.push_back({pattern.term, pattern.args, std::move(missing)});
  }
  if (pending.empty()) return {};

  RipgrepSearchStatus* status = options.status;
  double deadline = rg_status::monotonic_now() + options.timeout_sec;
  if (status && status->deadline_s) deadline = std::min(deadline, *status->deadline_s);

  std::int64_t event_limit = 0;
  std::int64_t spent_work_units = 0;
  if (status && status->work_unit_limit) {
    event_limit = *status->work_unit_limit;
    spent_work_units = status->work_units();
  } else {
    event_limit = coerce_rg_max_match_events(options.max_match_events);
    spent_work_units = status ? status->work_units() : static_cast<std::int64_t>(matches.size());
  }

  const double start_timeout = deadline - rg_status::monotonic_now();
  const std::int64_t start_events = event_limit - spent_work_units;
  const ProbePlan plan{options.match_args, options.context_lines, deadline};

  std::vector<RgMatch> recovered;
  std::int64_t contract_rejects = 0;
  // Probes not yet started when settlement ends never run: a queued task cannot be
  // taken back from the pool, so it checks this first.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  {
    ThreadPool pool(std::min(PRESENCE_REPAIR_WORKERS, pending.size()), "kavri-repair");
    // Destroyed before the pool: abandons what is queued before the pool waits for it.
    struct Abandon {
      std::atomic<bool>& flag;
      ~Abandon() { flag.store(true); }
    } abandon_on_exit{*abandoned};

    std::vector<std::future<ProbeResult>> futures;
    if (start_timeout > 0 && start_events > 0) {
      futures.reserve(pending.size());
      for (const PendingProbe& probe : pending) {
        futures.push_back(submit_with_context(
            pool,
            [plan, abandoned, start_timeout, start_events](const std::vector<std::string>& args,
                                                          const std::vector<std::string>& paths) {
              if (abandoned->load()) return ProbeResult{};
              return run_probe(plan, args, paths, start_timeout, start_events);
            },
            probe.args, probe.paths));
      }
    }

    for (std::size_t index = 0; index < pending.size(); ++index) {
      const double remaining_time = deadline - rg_status::monotonic_now();
      if (remaining_time <= 0) {
        if (status) status->mark_timed_out();
        break;
      }
      const std::int64_t remaining_events = event_limit - spent_work_units;
      if (remaining_events <= 0) {
        if (status) {
          status->mark_cut_off();
          status->mark_truncated();
        }
        break;
      }
      if (index >= futures.size()) break;
      const PendingProbe& probe = pending[index];
      ProbeResult result = futures[index].get();
      // Earlier probes spent part of the budget this one ran with: when it charged
      // at least what is really left, its stopping point may differ, so it runs
      // again under the true remainder, as it would have run in sequence.
      if (remaining_events != start_events && result.status->work_units() >= remaining_events) {
        result = run_probe(plan, probe.args, probe.paths, remaining_time, remaining_events);
      }
      spent_work_units += result.status->work_units();
      if (status) status->absorb(*result.status);

      const std::string lowered_term = rt::text::lower(probe.term);
      for (RgMatch& hit : result.run.matches) {
        if (options.keyword_contract && !accepts(hit, lowered_term)) {
          ++contract_rejects;
          continue;
        }
        recovered.push_back(std::move(hit));
      }
      if (result.run.context) rg_argv::merge_rg_context(ctx_map, *result.run.context);
      if (result.status->timed_out() || result.status->cut_off()) break;
    }
  }

  if (contract_rejects > 0) logger().debug("presence repair backstop rejected {} recovered lines", contract_rejects);
  if (!recovered.empty()) {
    logger().debug("presence repair recovered {} hits the cap hid across {} files", recovered.size(), capped.size());
  }
  return recovered;
}

}  // namespace kavri::fast_search
