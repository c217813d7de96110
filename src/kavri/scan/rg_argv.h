// One logical ripgrep scan over any number of explicit file arguments.
//
// Explicit-file scans (index-nominated files, a preselected universe, derived-text
// members, presence probes) can name more files than the operating system lets one
// child take. This module reads the host's argument budget, splits the targets into
// order-keeping batches within it, and runs the batches one child after another
// under one absolute deadline and one shared match-event budget, merging matches,
// context and completion facts into one result. Directory-walk scans (search roots)
// are never batched. The candidate-search layer (fast_search) is its caller and
// hands it an RgArgvHooks record; this module never includes that layer's header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_process.h"
#include "kavri/scan/rg_status.h"

namespace kavri::rg_argv {

// (target-count limit, argument-byte limit) of one batch.
using ArgvLimits = std::pair<std::int64_t, std::int64_t>;

struct ArgvLimitCaps {
  std::int64_t explicit_target_max = 0;
  std::int64_t safe_argv_bytes_max = 0;
  std::int64_t fallback_target_max = 0;
  std::int64_t fallback_argv_bytes = 0;
};

// Half of what the host's argument limit leaves after the current environment,
// capped by the caller's maximum; the fallback pair when the host cannot tell.
// Reads the host limit and the environment on every call.
ArgvLimits explicit_file_argv_limits_impl(const ArgvLimitCaps& caps);

namespace detail {
// The formula itself, for a given host limit (<= 0: unknown) and environment size.
ArgvLimits argv_limits_for(const ArgvLimitCaps& caps, long arg_max, std::int64_t environment_bytes);
// Sum over the process environment of name bytes + value bytes + 2.
std::int64_t environment_bytes();
}  // namespace detail

// A greedy, order-keeping split: never drops, reorders or de-duplicates a target;
// a target too large for any batch runs alone. Roots (explicit_file_targets false)
// and an empty list give one batch without calling limits.
std::vector<std::vector<std::string>> explicit_file_target_batches_impl(const std::vector<std::string>& base_cmd,
                                                                        const std::vector<std::string>& targets,
                                                                        bool explicit_file_targets,
                                                                        const std::function<ArgvLimits()>& limits);

// Folds incoming into target: an incoming line replaces the same line number.
void merge_rg_context(fast_search::RgContextStore& target, fast_search::RgContextStore& incoming);

// What the batched scan needs of the candidate-search layer.
struct RgArgvHooks {
  const rt::log::Logger* logger = nullptr;
  std::function<rg_process::LineDecoder()> rg_event_projection_decoder;
  std::function<std::shared_ptr<fast_search::RgContextStore>(rg_process::LineDecoder)> make_context_store;
  std::function<std::unique_ptr<rg_status::RipgrepSearchStatus>(std::optional<double> deadline_s)> make_status;
  std::function<rg_status::RipgrepExecutionError(const std::string&, int, std::string_view,
                                                 rg_status::RipgrepExecutionError::Counts)>
      execution_error;
  std::function<std::vector<std::vector<std::string>>(const std::vector<std::string>&,
                                                      const std::vector<std::string>&, bool)>
      explicit_batches;
  std::function<rg_process::RgRunResult(const std::vector<std::string>& cmd, const std::string& label,
                                        std::int64_t keyword_count, std::int64_t target_count, double timeout_sec,
                                        const rg_process::RunRgOptions& options)>
      run_rg;
  std::function<std::int64_t(std::optional<std::int64_t>)> coerce_event_limit;
  std::function<std::vector<rg_nomination::TargetIdentity>(const std::vector<std::string>&)> nomination_identities;
};

// The options of one batched scan, passed by name.
struct TargetBatchOptions {
  std::string label;
  std::int64_t keyword_count = 0;
  double timeout_sec = 0.0;
  std::optional<std::int64_t> max_match_events;
  // True for a final scan: stopping at the budget makes it incomplete.
  bool warn_on_match_event_limit = true;
  bool explicit_file_targets = false;
  rg_status::RipgrepSearchStatus* status = nullptr;
  rg_nomination::NominationVerifier* nomination_verifier = nullptr;
  std::optional<std::pair<std::int64_t, std::int64_t>> after_context_trim;
};

// One logical scan over the batches of hooks.explicit_batches. A single batch of
// roots or of at most one file (and no verifier) is one plain child run.
rg_process::RgRunResult run_rg_target_batches_impl(const std::vector<std::string>& base_cmd,
                                                   const std::vector<std::string>& targets,
                                                   const TargetBatchOptions& options, const RgArgvHooks& hooks);

}  // namespace kavri::rg_argv
