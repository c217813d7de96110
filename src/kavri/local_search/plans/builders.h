// The plan builders of normal planning and the runtime their model-backed work runs on.
//
// Every model-backed planning operation (the query's keyword extraction, the keyword
// scoring of model output, the language-model channels) is a callable that takes a
// Clients bundle and returns a value. The runtime half of this header bounds such an
// operation by the request's absolute planning deadline: call_before_deadline runs it
// inline when there is no deadline, and otherwise on a detached "kavri-planning-stage"
// worker admitted by one of the 8 process-wide planning slots, giving up on it at the
// deadline with the typed PlanningDeadlineExceeded. planning_channel_operation binds an
// operation to a forked stage bundle, so that a worker outliving its caller never
// touches the request's transports; call_planning_operation adds the cache-accounting
// mark of an abandoned keyword job; start_planning_jobs starts a set of keyword jobs
// together and hands back their cells in job order.
//
// The builder half turns model output into keyword jobs and plans:
// common_llm_keyword_specs (one job per channel that produced text),
// append_common_llm_plans (phrases, hypothetical document, rewrites or sub-queries,
// translation), build_normal_plans_qmd (the local-expansion path) and
// build_normal_query_plans (modes normal and ultra). build_query_plans is the one
// entry of internal sources, internal-source search and the web pipeline; local
// search's root planner calls the mode builders directly.
#pragma once

#include <any>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavri/clients/clients.h"
#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/local_search/plans/plans.h"
#include "kavri/local_search/types.h"
#include "kavri/models/models.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::local_search::plans {

using ClientsRef = std::shared_ptr<clients::Clients>;
using types::PlanBuildResult;

// The outer planning deadline ran out: no time was left, no planning slot freed in
// time, or the caller stopped waiting while the work ran (inflight). Never an inner
// provider time-out; a kind of TimeoutError, so time-out handlers catch it too.
class PlanningDeadlineExceeded : public rt::TimeoutError {
 public:
  explicit PlanningDeadlineExceeded(std::string message = "planning deadline exhausted", bool inflight = false)
      : rt::TimeoutError(std::move(message)), inflight_(inflight) {}
  const char* type_name() const noexcept override { return "PlanningDeadlineExceeded"; }
  bool inflight() const noexcept { return inflight_; }

 private:
  bool inflight_;
};

inline constexpr const char* PLANNING_STAGE_THREAD = "kavri-planning-stage";
inline constexpr const char* PLAN_KEYWORDS_THREAD = "kavri-plan-keywords";
inline constexpr const char* PLAN_SEMANTICS_THREAD = "kavri-plan-semantics";

namespace detail {

// One acquired planning slot. Whoever gives up first, the worker by finishing or the
// caller at its deadline, returns it; later releases do nothing.
class PlanningSlot {
 public:
  explicit PlanningSlot(rt::workers::Semaphore& semaphore) : semaphore_(&semaphore) {}
  PlanningSlot(const PlanningSlot&) = delete;
  PlanningSlot& operator=(const PlanningSlot&) = delete;
  ~PlanningSlot() { release(); }

  void release() {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    semaphore_->release();
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  rt::workers::Semaphore* semaphore_;
};

// (value, failure): exactly one of them is set.
template <class V>
struct OperationOutcome {
  std::optional<V> value;
  std::exception_ptr failure;
};

// Calls the operation and captures what it returned or raised (interrupts included),
// so that a failure of the operation is never confused with a wait that ran out.
template <class F>
auto capture_operation_outcome(F& operation)
    -> OperationOutcome<rt::workers::stored_t<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  OperationOutcome<rt::workers::stored_t<R>> outcome;
  try {
    if constexpr (std::is_void_v<R>) {
      operation();
      outcome.value.emplace();
    } else {
      outcome.value.emplace(operation());
    }
  } catch (...) {
    outcome.value.reset();
    outcome.failure = std::current_exception();
  }
  return outcome;
}

// The value of the pair, or its failure raised in the caller's thread.
template <class V>
V unwrap_operation_outcome(OperationOutcome<V> outcome) {
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  return std::move(*outcome.value);
}

[[noreturn]] void raise_planning_deadline_exhausted(bool inflight = false);

// Marks the run's cache accounting incomplete when the bundle carries one.
void mark_planning_cache_incomplete(const ClientsRef& clients, const std::string& reason,
                                    const std::string& component);

// Runs `operation` and returns its value. No planner-trace capture exists in the
// request context yet, so nothing is recorded under `name`.
template <class F>
auto trace_planner_channel(const std::string& name, F& operation) -> std::invoke_result_t<F&> {
  (void)name;
  return operation();
}

}  // namespace detail

// Runs the no-argument `operation` before the absolute planning deadline. No
// deadline: inline on the caller's thread. Otherwise PlanningDeadlineExceeded
// (inflight false) when no time is left or, with limit_admission, no planning slot
// frees in time; then the work runs on a detached "kavri-planning-stage" worker in a
// copy of the caller's context, and a wait that runs out releases the slot and raises
// PlanningDeadlineExceeded (inflight: the work was still running), leaving the worker
// to finish on its own. The operation's own failure reaches the caller unchanged.
template <class F>
auto call_before_deadline(F operation, const rt::deadline::Deadline& deadline_s, bool limit_admission = true)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using V = rt::workers::stored_t<R>;
  if (deadline_s.is_none()) return operation();
  if (deadline_s.expired()) detail::raise_planning_deadline_exhausted();
  std::shared_ptr<detail::PlanningSlot> slot;
  if (limit_admission) {
    auto& slots = detail::PLANNING_TIMED_STAGE_SLOTS();
    if (!slots.try_acquire_until(deadline_s)) detail::raise_planning_deadline_exhausted();
    slot = std::make_shared<detail::PlanningSlot>(slots);
  }
  std::shared_ptr<rt::workers::ResultCell<detail::OperationOutcome<V>>> cell;
  try {
    // The worker body: run the operation, store its outcome, and give the slot back
    // in every case (the caller may have given it back already).
    cell = rt::workers::submit_with_context(
        [slot, work = std::move(operation)]() mutable {
          struct Release {
            std::shared_ptr<detail::PlanningSlot>& slot;
            ~Release() {
              if (slot) slot->release();
            }
          } release{slot};
          return detail::capture_operation_outcome(work);
        },
        PLANNING_STAGE_THREAD);
  } catch (...) {
    if (slot) slot->release();
    throw;
  }
  std::optional<rt::workers::WaitResult<detail::OperationOutcome<V>>> waited;
  try {
    waited.emplace(cell->wait_for(deadline_s));
  } catch (...) {  // an interrupt while waiting
    if (slot) slot->release();
    throw;
  }
  if (waited->timed_out()) {
    if (slot) slot->release();
    detail::raise_planning_deadline_exhausted(!cell->done());
  }
  if constexpr (std::is_void_v<R>) {
    detail::unwrap_operation_outcome(std::move(*waited).value());
  } else {
    return detail::unwrap_operation_outcome(std::move(*waited).value());
  }
}

// Binds `operation` (taking a Clients bundle) to the transport ownership its lifetime
// needs: with a deadline it runs on a stage bundle forked on the worker and closed
// when the operation ends; without one it runs on `clients`. With a trace channel the
// call is traced under that name.
template <class Op>
auto planning_channel_operation(ClientsRef clients, Op operation, const rt::deadline::Deadline& deadline_s,
                                std::optional<std::string> trace_channel = std::nullopt) {
  using R = std::invoke_result_t<Op&, ClientsRef>;
  const bool fork = !deadline_s.is_none() && clients != nullptr;
  auto bound = [clients = std::move(clients), operation = std::move(operation), fork]() mutable -> R {
    if (!fork) return operation(clients);
    ClientsRef stage = clients->fork_for_stage();
    struct Close {
      ClientsRef& stage;
      ~Close() {
        try {
          stage->close();
        } catch (...) {
        }
      }
    } close{stage};
    return operation(stage);
  };
  return [bound = std::move(bound), trace_channel = std::move(trace_channel)]() mutable -> R {
    if (trace_channel) return detail::trace_planner_channel(*trace_channel, bound);
    return bound();
  };
}

// One keyword-scoring operation under the planning deadline, admission limited.
// When the deadline cuts it off while it still runs, the run's cache accounting is
// marked incomplete for "embedding_persistent" with `incomplete_reason`.
template <class Op>
auto call_planning_operation(const ClientsRef& clients, Op operation, const rt::deadline::Deadline& deadline_s,
                             const std::string& incomplete_reason) -> std::invoke_result_t<Op&, ClientsRef> {
  auto bound = planning_channel_operation(clients, std::move(operation), deadline_s);
  try {
    return call_before_deadline(std::move(bound), deadline_s);
  } catch (const PlanningDeadlineExceeded& e) {
    if (e.inflight()) detail::mark_planning_cache_incomplete(clients, incomplete_reason, "embedding_persistent");
    throw;
  }
}

// The started keyword jobs: job name -> the cell its value (or failure) lands in,
// in job order.
using PlanningJobCell = std::shared_ptr<rt::workers::ResultCell<std::any>>;
using StartedPlanningJobs = types::NamedList<PlanningJobCell>;

// Starts every job at once, each on its own "kavri-plan-keywords" worker running
// call_planning_operation for its spec, and returns without waiting. No spec: no
// worker.
StartedPlanningJobs start_planning_jobs(const ClientsRef& clients, const detail::PlanningJobSpecs& specs,
                                        const rt::deadline::Deadline& deadline_s);

// The cell of job `name`, or null when it was not started.
PlanningJobCell find_planning_job(const StartedPlanningJobs& jobs, std::string_view name);

// Waits for a job without a limit of its own (its call is bounded by the planning
// deadline) and returns its value as T; the job's failure is raised.
template <class T>
T planning_job_result(const PlanningJobCell& cell) {
  return std::any_cast<T>(cell->get());
}

using SettingsRef = std::shared_ptr<const config::Settings>;

namespace detail {

// ---- Keywords of model output

// Whether the text holds an ideograph of U+3400..U+4DBF, U+4E00..U+9FFF or
// U+F900..U+FAFF (kana, hangul and punctuation do not count).
bool has_cjk(std::string_view text);
// One line of model lexical output split at white space and punctuation, repeats
// removed. No stopword list: the request's own is applied once, at the end.
std::vector<std::string> split_lex_keywords(std::string_view lex_phrase);
// The bounded keyword set of a hypothetical answer document, selected by relevance
// to the query.
models::QueryKeywordSelection extract_hyde_keywords(std::string_view query, std::string_view hyde_doc,
                                                    clients::Clients& clients, const config::Settings* settings);
// Whether a trimmed translation is non-empty and differs from the query apart
// from letter case and surrounding white space.
bool translation_differs(std::string_view translated, std::string_view query);
// One keyword job per model channel that produced text, keyed "phrases" (a
// keybert_keywords::ScoredKeywords), "hyde", "expand_<i>" and "english" (each a
// models::QueryKeywordSelection), in that order. Builds closures only.
PlanningJobSpecs common_llm_keyword_specs(const std::string& query, const SettingsRef& settings,
                                          const std::vector<std::string>& phrases, const std::string& hyde_doc,
                                          const std::vector<std::string>& expanded_queries,
                                          const std::string& english_query, std::size_t expand_count,
                                          bool english_enabled);

}  // namespace detail

}  // namespace kavri::local_search::plans
