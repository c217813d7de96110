// search: local search orchestration, the layer between the surfaces and the
// no-index pipeline of each searched root.
//
// A request enters through the guards (validate_top_k_bound and
// refuse_private_target refuse bad bounds and private targets before any work),
// gets its own configuration tuned by the KAVRI_* overrides of its resolved
// environment (apply_search_env_overrides, inside request_no_cache_env), and runs
// its blocking stages (the shared planner, the pipeline of one root, the final
// page) through await_bounded_sync_stage, which keeps each inside the request's
// absolute deadline on a process-wide pool of 8 worker slots and tells a missing
// slot apart from a passed deadline. On its way out the request gathers its
// degrade reasons (search_degrade_reasons), derives the verdict with the two
// reason classifiers, publishes it on its trace report
// (publish_execution_completeness) and returns a SearchExecution carrying the
// bounded, evidence-free ledger that build_search_execution_trace projects from
// that report. Surfaces that only hold rows read the verdict back with
// trace_report_completeness.
//
// Callers: the single-root and multi-root search entries of this module, which
// the search command, the MCP tool and the agent's search tool call.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/store/cache_db/cache_db.h"
#include "kavri/config/sections.h"
#include "kavri/search/local_search/recency/recency.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::local_search::plans {
struct PreparedNoIndexQuery;
}

namespace kavri::search {

using models::SearchResult;

// ---- the execution ledger -------------------------------------------------------

inline constexpr std::size_t EXECUTION_TRACE_STAGE_LIMIT = 32;
inline constexpr std::size_t EXECUTION_TRACE_REASON_LIMIT = 32;
inline constexpr std::size_t EXECUTION_TRACE_REASON_CHARS = 160;
// The only recency keys a ledger (or the recency diagnostics) ever carries.
const std::vector<std::string>& RECENCY_TRACE_KEYS();

// Request-owned execution telemetry without evidence text: no query, paths or
// snippets. Every list is ordered and bounded.
struct SearchExecutionTrace {
  std::string trace_id;
  std::optional<std::string> prepared_trace_id;
  std::string prepared_source = "root_local";
  bool planner_ledger_reference_only = false;
  bool deadline_configured = false;
  std::optional<double> deadline_remaining_ms_at_start;
  bool deadline_exceeded = false;
  std::vector<std::pair<std::string, double>> stage_durations_ms;
  bool stage_durations_truncated = false;
  std::vector<std::string> degrade_reasons;
  bool degrade_reasons_truncated = false;
  // candidate_budget_hard_limit, prepared_trace_identity, top_k_hard_limit; each
  // "pass", "fail", "unavailable" or "not_applicable".
  std::vector<std::pair<std::string, std::string>> invariants;
  std::vector<std::pair<std::string, std::int64_t>> candidate_actual_counts;
  // Booleans, integers, floats (3 decimals) and strings (80 characters).
  std::vector<std::pair<std::string, nlohmann::ordered_json>> recency;

  bool operator==(const SearchExecutionTrace&) const = default;
};

struct ExecutionTraceInputs {
  std::int64_t execution_nonce_ns = 0;
  const local_search::plans::PreparedNoIndexQuery* prepared_query = nullptr;
  std::optional<double> deadline_remaining_ms_at_start;
  bool deadline_exceeded = false;
  const nlohmann::ordered_json* pipeline_trace = nullptr;
  double pipeline_duration_ms = 0.0;
  double final_page_duration_ms = 0.0;
  std::vector<std::string> degrade_reasons;
  std::int64_t pipeline_result_count = 0;
  std::int64_t visible_result_count = 0;
  std::int64_t top_k = 0;
  std::optional<std::int64_t> candidate_budget;
};

// Projects the request's trace report into the bounded public ledger. Report
// content of the wrong shape is skipped; never fails because of it.
SearchExecutionTrace build_search_execution_trace(const ExecutionTraceInputs& inputs);

// A number (never a boolean) made finite, at least 0 and rounded to 2 decimals.
std::optional<double> trace_finite_nonnegative(const nlohmann::ordered_json& value);
// An integer (never a boolean) of at least 0.
std::optional<std::int64_t> trace_nonnegative_int(const nlohmann::ordered_json& value);
// The report's "recency", else its "noindex" -> "recency", projected.
std::vector<std::pair<std::string, nlohmann::ordered_json>> recency_trace_from_report(
    const nlohmann::ordered_json* report);
std::vector<std::pair<std::string, nlohmann::ordered_json>> bounded_recency_trace(const nlohmann::ordered_json& value);

// ---- the execution record and its completeness ----------------------------------

// Search rows plus explicit completeness metadata for federated callers.
struct SearchExecution {
  std::vector<SearchResult> results;
  bool complete = true;
  std::vector<std::string> degrade_reasons;
  bool deadline_exceeded = false;
  SearchExecutionTrace trace;
  std::vector<SearchResult> candidate_tail;

  bool operator==(const SearchExecution&) const = default;
};

// Records a deadline or an exhausted time budget (case folded, substring tests).
bool is_deadline_degrade_reason(std::string_view reason);
// Makes a page incomplete: a deadline reason, capacity exhaustion, a failed
// auxiliary acquisition, a dropped materialization or unreadable paths.
bool is_incomplete_degrade_reason(std::string_view reason);
// "capacity_exhausted:final_page" or "budget_exhausted:final_page".
std::string final_page_degrade_reason(bool capacity_exhausted);
// The seed groups' reasons, then every row's, without empties or repeats, in order
// of first occurrence.
std::vector<std::string> search_degrade_reasons(const std::vector<SearchResult>& results,
                                                const std::vector<std::vector<std::string>>& seed_groups = {});
// The completion-affecting entries of the pipeline trace's noindex.degrade_reason,
// in order, repeats kept.
std::vector<std::string> trace_incomplete_degrade_reasons(const nlohmann::ordered_json* pipeline_trace);
// Writes "complete" and "degrade_reasons" at the top of the report and publishes
// it again; nothing without a report.
void publish_execution_completeness(nlohmann::ordered_json* pipeline_trace, bool complete,
                                    const std::vector<std::string>& degrade_reasons);
// (complete, degrade_reasons) of a published report; a report without the key (or
// of the wrong shape) reads as complete.
std::pair<bool, std::vector<std::string>> trace_report_completeness(const std::optional<nlohmann::ordered_json>& report);
// "check_permissions" when every reason is exactly "unreadable_paths", else "retry".
std::string incomplete_search_action(const std::vector<std::string>& degrade_reasons);

// ---- derived coverage -------------------------------------------------------------

// Missing or stale derived text of binary documents is the user's to prepare, so
// it is reported apart from the verdict: it never makes a page incomplete and
// never changes the exit status. The search command and the MCP search tool read
// it back from the published report.

// The report's top-level "derived_coverage" (several roots), else its
// "noindex" -> "derived_coverage" (one root), as a plain copy; none when the
// entry taken is not a mapping. The top-level entry wins whenever it is present
// and not null.
std::optional<nlohmann::ordered_json> trace_report_derived_coverage(
    const std::optional<nlohmann::ordered_json>& report);
// At most one actionable hint naming `target` as the argument of `kavri prepare`;
// none when there is nothing the user can act on (an unknown unprepared count, or
// only known failures, untrusted stores and examples).
std::optional<std::string> derived_coverage_hint(const std::optional<nlohmann::ordered_json>& coverage,
                                                 std::string_view target);
// The search command's JSON-envelope slice: {} or {"derived_coverage": ...}. The
// hint, when there is one, goes out as one warning line on standard error.
// Up to 3 paths are named as shell words; more become "<path>".
nlohmann::ordered_json derived_coverage_document(const std::optional<nlohmann::ordered_json>& report,
                                                 const std::vector<std::string>& paths);

// ---- request guards ---------------------------------------------------------------

// top_k unchanged when it lies in 1..MAX_TOP_K; else ValueError
// "top_k must be between 1 and 50" (booleans and floats included).
int validate_top_k_bound(const nlohmann::ordered_json& top_k);
int validate_top_k_bound(std::int64_t top_k);

// Raises InvalidArgumentsError when the path names a memory store (unless the
// caller is memory's own read path), a local secrets file (the name as given or
// the file a link resolves to) or kavri's derived store.
void refuse_private_target(const std::string& path, bool memory_store);

// The first 8 hex digits of the SHA-1 of the path's UTF-8 bytes.
std::string fallback_docid(std::string_view file_path);

// ---- search environment overrides -------------------------------------------------

// Resolved environment: variable name -> text; absent means unset.
using ResolvedEnv = std::map<std::string, std::string, std::less<>>;

std::optional<bool> env_bool_override(std::string_view name, const std::optional<std::string>& raw);
std::optional<std::int64_t> env_int_override(std::string_view name, const std::optional<std::string>& raw,
                                             std::optional<std::int64_t> minimum = std::nullopt,
                                             std::optional<std::int64_t> maximum = std::nullopt);
std::optional<double> env_float_override(std::string_view name, const std::optional<std::string>& raw,
                                         std::optional<double> minimum = std::nullopt,
                                         std::optional<double> maximum = std::nullopt);

// Applies the KAVRI_* search overrides of the resolved environment to the
// request's configuration, after its mode preset; fields named in
// config.search.cli_explicit are left alone. Malformed values are logged and
// ignored.
void apply_search_env_overrides(config::Config& config, const ResolvedEnv& resolved_env);

// Disables persistent caches in only the current search context while it lives.
class [[nodiscard]] request_no_cache_env {
 public:
  explicit request_no_cache_env(bool no_cache);
  request_no_cache_env(const request_no_cache_env&) = delete;
  request_no_cache_env& operator=(const request_no_cache_env&) = delete;

 private:
  cache_db::request_cache_disabled scope_;
};

// ---- bounded synchronous request stages -------------------------------------------

inline constexpr std::size_t SYNC_REQUEST_STAGE_SLOT_COUNT = 8;
// The one process-wide pool of deadline-bound request stage workers.
rt::workers::Semaphore& sync_request_stage_slots();

// A flag any thread may set and test. The runner only sets it; an operation that
// should stop early when abandoned is given the same event by its caller. It is the
// recency request context's cancel event, so one event reaches both.
using CancelEvent = local_search::recency::RecencyCancelEvent;

// A bounded synchronous request stage did not finish before its deadline.
class SyncRequestStageDeadlineExceeded : public rt::TimeoutError {
 public:
  explicit SyncRequestStageDeadlineExceeded(std::string stage, bool capacity_exhausted = false);
  const char* type_name() const noexcept override { return "_SyncRequestStageDeadlineExceeded"; }
  const std::string& stage() const noexcept { return stage_; }
  bool capacity_exhausted() const noexcept { return capacity_exhausted_; }

 private:
  std::string stage_;
  bool capacity_exhausted_;
};

// The request deadline expired while final-page work was still pending.
class FinalPageDeadlineExceeded : public rt::TimeoutError {
 public:
  explicit FinalPageDeadlineExceeded(bool capacity_exhausted = false);
  const char* type_name() const noexcept override { return "_FinalPageDeadlineExceeded"; }
  bool capacity_exhausted() const noexcept { return capacity_exhausted_; }
  // The stage failure this one replaced.
  std::exception_ptr cause;

 private:
  bool capacity_exhausted_;
};

namespace detail {
// Seconds on the monotonic clock (the clock of every request deadline).
double monotonic_now();
}  // namespace detail

// Runs `operation` (no arguments) for the request and returns its result. With a
// deadline it runs on a detached worker "kavri-<stage>" admitted by one of the 8
// process-wide slots, taken without waiting; the caller waits at most until the
// deadline and a late result is dropped. Raises SyncRequestStageDeadlineExceeded
// (deadline passed, or capacity_exhausted when no slot was free) or the
// operation's own failure unchanged. Without a deadline no slot is used. The
// cancel event is set whenever the stage is abandoned (deadline or interrupt).
template <class F>
auto await_bounded_sync_stage(F&& operation, std::optional<double> deadline_s, const std::string& stage,
                              std::shared_ptr<CancelEvent> cancel_event = nullptr)
    -> std::invoke_result_t<std::decay_t<F>&> {
  auto abandon = [&] {
    if (cancel_event) cancel_event->set();
  };
  const std::string thread_name = "kavri-" + stage;
  if (!deadline_s) {
    auto cell = rt::workers::submit_with_context(std::forward<F>(operation), thread_name);
    try {
      return std::move(cell->wait_for(rt::deadline::Deadline::none())).value();
    } catch (const rt::KeyboardInterrupt&) {
      abandon();
      throw;
    }
  }
  const double remaining = std::max(0.0, *deadline_s - detail::monotonic_now());
  if (remaining <= 0.0) {
    abandon();
    throw SyncRequestStageDeadlineExceeded(stage);
  }
  rt::workers::Semaphore& slots = sync_request_stage_slots();
  if (!slots.try_acquire()) throw SyncRequestStageDeadlineExceeded(stage, true);
  // The worker gives the slot back as its last step, however late that is.
  struct SlotRelease {
    explicit SlotRelease(rt::workers::Semaphore* s) : slots(s) {}
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;
    ~SlotRelease() {
      try {
        slots->release();
      } catch (const rt::RuntimeError&) {  // only a stray release elsewhere
      }
    }
    rt::workers::Semaphore* slots;
  };
  // When the worker cannot start, the task and its slot guard die with it.
  auto cell = rt::workers::submit_with_context(
      [op = std::decay_t<F>(std::forward<F>(operation)),
       slot = std::make_shared<SlotRelease>(&slots)]() mutable {
        const auto keep = std::move(slot);
        return op();
      },
      thread_name);
  try {
    auto result = cell->wait_for(rt::deadline::Deadline::after(remaining));
    if (result.timed_out()) {
      abandon();
      throw SyncRequestStageDeadlineExceeded(stage);
    }
    return std::move(result).value();
  } catch (const rt::KeyboardInterrupt&) {
    abandon();
    throw;
  }
}

// The final-page stage: await_bounded_sync_stage under the name "final-page",
// with its stage failures reported as FinalPageDeadlineExceeded.
template <class F>
auto await_final_page(F&& operation, std::optional<double> deadline_s,
                      std::shared_ptr<CancelEvent> cancel_event = nullptr) -> std::invoke_result_t<std::decay_t<F>&> {
  try {
    return await_bounded_sync_stage(std::forward<F>(operation), deadline_s, "final-page", std::move(cancel_event));
  } catch (const SyncRequestStageDeadlineExceeded& e) {
    FinalPageDeadlineExceeded failure(e.capacity_exhausted());
    failure.cause = std::current_exception();
    throw failure;
  }
}

}  // namespace kavri::search
