/*
 * Runs one ripgrep command over a target list that may need several child processes, and merges
 * their output into one result. Batch sizes come from the host's argument limit less the
 * environment, and targets are packed greedily in order. The main loop then takes batches from a
 * stack, giving each child what is left of a common deadline and match budget. A batch the system
 * refuses as too long is halved and put back on the stack. Each child reports into a status of its
 * own, which is absorbed into the caller's after the run succeeds.
 */
#include "kavri/scan/rg_argv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rt/log.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace kavri::rg_argv {

namespace {

// The extra byte is the terminating NUL each argument takes in the child's argument area: "abc"
// costs 4.
std::int64_t arg_bytes(const std::string& arg) { return static_cast<std::int64_t>(arg.size()) + 1; }

// Converting a double outside the integer's range is undefined, so the value is clamped just
// inside the 64-bit limits first. NaN would pass through the clamp and needs its own test.
// Fractions are cut off: 2.9 gives 2.
long long whole_seconds(double s) {
  if (std::isnan(s)) return 0;
  return static_cast<long long>(std::clamp(s, -9e18, 9e18));
}

std::vector<std::string> command_for(const std::vector<std::string>& base_cmd, const std::vector<std::string>& batch) {
  std::vector<std::string> cmd;
  cmd.reserve(base_cmd.size() + batch.size());
  cmd.insert(cmd.end(), base_cmd.begin(), base_cmd.end());
  cmd.insert(cmd.end(), batch.begin(), batch.end());
  return cmd;
}

// Adds the elapsed milliseconds to a counter when the scope ends, however it ends.
class AddElapsedMs {
 public:
  // A null target switches the timer off; any other must outlive this object.
  explicit AddElapsedMs(double* target) : target_(target), start_(std::chrono::steady_clock::now()) {}
  ~AddElapsedMs() {
    if (target_) *target_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
  }
  // A copy would add the same stretch of time twice.
  AddElapsedMs(const AddElapsedMs&) = delete;
  AddElapsedMs& operator=(const AddElapsedMs&) = delete;

 private:
  double* target_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

namespace detail {

// With a host limit of 2097152 and an environment of 97152 bytes, half the rest is 1000000, used
// unless the cap is lower. An environment larger than the limit makes the difference negative; the
// floor of 1 then leads to one target per batch.
ArgvLimits argv_limits_for(const ArgvLimitCaps& caps, long arg_max, std::int64_t environment_bytes) {
  if (arg_max <= 0) return {caps.fallback_target_max, caps.fallback_argv_bytes};
  const std::int64_t safe = std::max<std::int64_t>(1, (static_cast<std::int64_t>(arg_max) - environment_bytes) / 2);
  return {caps.explicit_target_max, std::min(caps.safe_argv_bytes_max, safe)};
}

std::int64_t environment_bytes() {
  std::int64_t total = 0;
  for (char** entry = environ; entry && *entry; ++entry) {
    // "NAME=VALUE": name bytes + value bytes + 2 is the entry's length + 1.
    const std::size_t len = std::strlen(*entry);
    // An entry without "=" counts as a name with an empty value, hence length + 2.
    total += static_cast<std::int64_t>(len) + (std::strchr(*entry, '=') ? 1 : 2);
  }
  return total;
}

}  // namespace detail

ArgvLimits explicit_file_argv_limits_impl(const ArgvLimitCaps& caps) {
  errno = 0;
  const long arg_max = ::sysconf(_SC_ARG_MAX);
  // sysconf returns -1 both on error and when there is no fixed limit; either way the fallback
  // applies and the environment need not be measured.
  if (arg_max <= 0) return {caps.fallback_target_max, caps.fallback_argv_bytes};
  return detail::argv_limits_for(caps, arg_max, detail::environment_bytes());
}

std::vector<std::vector<std::string>> explicit_file_target_batches_impl(const std::vector<std::string>& base_cmd,
                                                                        const std::vector<std::string>& targets,
                                                                        bool explicit_file_targets,
                                                                        const std::function<ArgvLimits()>& limits) {
  // An empty list yields one empty batch, not zero batches, so the base command still runs once.
  if (targets.empty() || !explicit_file_targets) return {targets};
  const auto [target_count_limit, argv_byte_limit] = limits();
  std::int64_t fixed_bytes = 0;
  for (const auto& arg : base_cmd) fixed_bytes += arg_bytes(arg);
  // Every batch repeats the base command, so its bytes come off the limit first. If the base alone
  // uses up the limit, the floor of 1 makes each target run alone.
  const std::int64_t target_budget = std::max<std::int64_t>(1, argv_byte_limit - fixed_bytes);

  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> current;
  std::int64_t current_bytes = 0;
  for (const auto& target : targets) {
    const std::int64_t target_bytes = arg_bytes(target);
    // With a budget of 12 bytes, three targets of 5 bytes each split into two and one. The test
    // for an empty batch lets an oversized target in by itself and keeps empty batches out of the
    // result.
    if (!current.empty() && (static_cast<std::int64_t>(current.size()) >= target_count_limit ||
                             current_bytes + target_bytes > target_budget)) {
      batches.push_back(std::move(current));
      // A moved-from vector has unspecified contents, so it is cleared before reuse.
      current.clear();
      current_bytes = 0;
    }
    current.push_back(target);
    current_bytes += target_bytes;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

void merge_rg_context(fast_search::RgContextStore& target, fast_search::RgContextStore& incoming) {
  for (auto& [path, lines] : incoming.items()) {
    fast_search::LineTable& table = target.setdefault(path);
    // Moves the texts out, so incoming must not be read for them afterwards.
    for (auto& [number, text] : lines) table[number] = std::move(text);
  }
}

rg_process::RgRunResult run_rg_target_batches_impl(const std::vector<std::string>& base_cmd,
                                                   const std::vector<std::string>& targets,
                                                   const TargetBatchOptions& options, const RgArgvHooks& hooks) {
  rg_status::RipgrepSearchStatus* status = options.status;
  rg_nomination::NominationVerifier* verifier = options.nomination_verifier;
  std::vector<std::vector<std::string>> batches =
      hooks.explicit_batches(base_cmd, targets, options.explicit_file_targets);

  // The direct path hands the caller's status straight to the child. A verifier needs the loop
  // below, which records identities and counts, and so do two or more files, which may have to be
  // split.
  if (!verifier && batches.size() == 1 && (!options.explicit_file_targets || batches.front().size() <= 1)) {
    const auto& batch = batches.front();
    rg_process::RunRgOptions run_options;
    run_options.max_match_events = options.max_match_events;
    run_options.warn_on_match_event_limit = options.warn_on_match_event_limit;
    run_options.status = status;
    run_options.after_context_trim = options.after_context_trim;
    return hooks.run_rg(command_for(base_cmd, batch), options.label, options.keyword_count,
                        static_cast<std::int64_t>(batch.size()), options.timeout_sec, run_options);
  }

  // The earliest of the three deadlines wins: at time 100 with a timeout of 30 and a status
  // deadline of 120, the scan ends at 120. Being absolute, it covers all batches together.
  double deadline = rg_status::monotonic_now() + options.timeout_sec;
  if (status && status->deadline_s) deadline = std::min(deadline, *status->deadline_s);
  if (verifier && verifier->deadline) deadline = std::min(deadline, *verifier->deadline);
  const std::int64_t match_event_limit = hooks.coerce_event_limit(options.max_match_events);

  rg_process::RgRunResult merged;
  const rg_process::LineDecoder decoder =
      hooks.rg_event_projection_decoder ? hooks.rg_event_projection_decoder() : nullptr;
  merged.context = hooks.make_context_store(decoder);
  std::int64_t spent_work_units = 0;
  // The back of the vector is the top of the stack: the earliest batch in target order.
  std::vector<std::vector<std::string>> pending(std::make_move_iterator(batches.rbegin()),
                                                std::make_move_iterator(batches.rend()));
  const bool measure = verifier && verifier->measure;

  while (!pending.empty() && spent_work_units < match_event_limit) {
    double remaining_sec = deadline - rg_status::monotonic_now();
    if (remaining_sec <= 0) {
      if (status) status->mark_timed_out();
      if (hooks.logger) {
        hooks.logger->warning("{} timed out after {}s across argv batches, returning partial results", options.label,
                              whole_seconds(options.timeout_sec));
      }
      break;
    }
    std::vector<std::string> batch = std::move(pending.back());
    pending.pop_back();
    // With a limit of 1000 and 400 units spent, the next child may report at most 600 events.
    const std::int64_t remaining_events = match_event_limit - spent_work_units;
    const std::vector<std::string> cmd = command_for(base_cmd, batch);
    // A fresh status per child keeps its work units and cut-off flag apart from those of earlier
    // batches.
    std::unique_ptr<rg_status::RipgrepSearchStatus> batch_status =
        hooks.make_status(status ? status->deadline_s : std::optional<double>{});

    std::vector<rg_nomination::TargetIdentity> identities;
    if (verifier) {
      AddElapsedMs timing(measure ? &verifier->identity_ms : nullptr);
      // Taken before the child starts and handed to the verifier only after it succeeds; a batch
      // that is split drops them, and each half takes its own.
      identities = hooks.nomination_identities(batch);
    }
    if (verifier) {
      // Collecting identities takes time, so the remainder is measured again; the child must not
      // get the older, larger value.
      remaining_sec = deadline - rg_status::monotonic_now();
      if (remaining_sec <= 0) {
        if (status) status->mark_timed_out();
        break;
      }
    }
    // The counters are kept whether or not timings are taken.
    if (verifier) {
      verifier->rg_calls += 1;
      verifier->file_args += static_cast<std::int64_t>(batch.size());
    }

    rg_process::RgRunResult run;
    try {
      AddElapsedMs timing(measure ? &verifier->rg_ms : nullptr);
      rg_process::RunRgOptions run_options;
      run_options.max_match_events = remaining_events;
      run_options.warn_on_match_event_limit = options.warn_on_match_event_limit;
      run_options.status = batch_status.get();
      run_options.after_context_trim = options.after_context_trim;
      run = hooks.run_rg(cmd, options.label, options.keyword_count, static_cast<std::int64_t>(batch.size()),
                         remaining_sec, run_options);
    } catch (const rt::OSError& e) {
      // Only an argument list that is too long is retried, and only if it can be split; a single
      // target or another error goes to the caller.
      if (e.error_number() != E2BIG || batch.size() < 2) throw;
      const std::size_t midpoint = batch.size() / 2;
      // The later half is pushed first so that the earlier one is on top. Five targets split into
      // the first two and the last three, and the first two run next, which keeps matches in
      // target order. Nothing of the refused batch has been merged yet.
      pending.emplace_back(batch.begin() + static_cast<std::ptrdiff_t>(midpoint), batch.end());
      pending.emplace_back(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(midpoint));
      continue;
    }

    // Without a caller's status there is nowhere to note unreadable paths, so they become an
    // exception with ripgrep's error exit code 2, and the results merged so far are lost. With a
    // status, absorb takes over the batch's facts instead.
    if (!status) {
      const auto unreadable = batch_status->unreadable_paths();
      if (!unreadable.empty()) {
        std::string text;
        for (const auto& path : unreadable) {
          if (!text.empty()) text += '\n';
          text += "rg: " + path + ": unreadable";
        }
        throw hooks.execution_error(
            options.label, 2, text,
            {.target_count = static_cast<std::int64_t>(batch.size()), .keyword_count = options.keyword_count});
      }
    }
    if (verifier) verifier->record(batch, std::move(identities));
    if (status) status->absorb(*batch_status);
    // Taking the larger number means matches always use up budget: 0 work units with 12 matches
    // costs 12.
    spent_work_units += std::max<std::int64_t>(batch_status->work_units(), static_cast<std::int64_t>(run.matches.size()));
    merged.matches.insert(merged.matches.end(), std::make_move_iterator(run.matches.begin()),
                          std::make_move_iterator(run.matches.end()));
    if (run.context) {
      for (auto& [path, lines] : run.context->items()) {
        fast_search::LineTable& table = merged.context->match_lines(path);
        for (auto& [number, text] : lines) table[number] = std::move(text);
      }
    }
    merged.files_searched += run.files_searched;
    // A child that was cut off ends the whole scan. Its results and status are merged before this
    // point, so they are kept.
    if (batch_status->cut_off()) break;
  }

  // Only unscanned batches make the result incomplete here: if the last batch uses up the budget
  // exactly, nothing is marked. A stop at the deadline with budget left does not enter either.
  if (!pending.empty() && spent_work_units >= match_event_limit) {
    if (status) status->mark_cut_off();
    if (options.warn_on_match_event_limit) {
      if (status) status->mark_truncated();
      if (hooks.logger) {
        hooks.logger->warning("{} stopped after {} match events with {} argv batch(es) unscanned", options.label,
                              match_event_limit, pending.size());
      }
    }
  }
  return merged;
}

}  // namespace kavri::rg_argv
