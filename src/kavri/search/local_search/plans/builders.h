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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/plans/planner_trace.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/text/query_semantics.h"
#include "kavri/rt/context.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::local_search::plans {

using ClientsRef = std::shared_ptr<clients::Clients>;
using types::PlanBuildResult;

// The outer planning deadline ran out: no time was left, no planning slot freed in
// time, or the caller stopped waiting while the work ran (inflight). Never an inner
// provider time-out; a kind of TimeoutError, so time-out handlers catch it too, and
// the semantic runner reads its inflight flag.
class PlanningDeadlineExceeded : public query_semantics::InflightTimeoutError {
 public:
  explicit PlanningDeadlineExceeded(std::string message = "planning deadline exhausted", bool inflight = false)
      : query_semantics::InflightTimeoutError(std::move(message), inflight) {}
  const char* type_name() const noexcept override { return "PlanningDeadlineExceeded"; }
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

  // The unit goes back after the flag's lock is dropped: no lock is held while the
  // semaphore's own is taken.
  void release() {
    {
      std::lock_guard lock(mu_);
      if (released_) return;
      released_ = true;
    }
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

// Runs `fn` on a stage bundle forked from `clients` and closed when `fn` ends, so
// that work outliving its caller never drives the caller's transports.
template <class F>
auto on_stage_clients(const ClientsRef& clients, F&& fn) {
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
  return fn(stage);
}

// Whether a captured planning failure was a time-out, and the failure as a log
// suffix.
bool is_timeout(const std::exception_ptr& error);
std::string describe(const std::exception_ptr& error);

// Runs `operation` and records it under `name` in the request's planner channel
// capture, when one is bound (planner_trace.h).
template <class F>
auto trace_planner_channel(const std::string& name, F& operation) -> std::invoke_result_t<F&> {
  return plans::trace_planner_channel(name, operation);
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
    return detail::on_stage_clients(clients, operation);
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

// The language-model channel of a planning operation, adapted for the semantic
// runner: `run` performs the bounded call (admission limited unless told not to,
// traced under `name`), and a call abandoned in flight marks the run's cache
// accounting incomplete for "llm_query_expansion" with `timeout_reason`.
template <class Op>
auto query_semantic_operation(const ClientsRef& clients, Op operation, const std::string& name,
                              const std::string& failure_reason, const std::string& timeout_reason,
                              const rt::deadline::Deadline& deadline_s, bool limit_admission = true)
    -> query_semantics::SemanticOperation<std::invoke_result_t<Op&, ClientsRef>> {
  using R = std::invoke_result_t<Op&, ClientsRef>;
  auto bound = planning_channel_operation(clients, std::move(operation), deadline_s, name);
  query_semantics::SemanticOperation<R> op;
  op.name = name;
  op.run = [bound = std::move(bound), deadline_s, limit_admission]() -> R {
    return call_before_deadline(bound, deadline_s, limit_admission);
  };
  op.failure_reason = failure_reason;
  op.on_inflight_timeout = [clients, timeout_reason] {
    detail::mark_planning_cache_incomplete(clients, timeout_reason, "llm_query_expansion");
  };
  return op;
}

using SettingsRef = std::shared_ptr<const config::Settings>;

// ---- The model channels planning calls ----------------------------------------

// The arguments of one channel call; each channel reads the ones it takes.
struct ChannelCallArgs {
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  std::optional<std::string> project_context;
  bool provider_search = false;
  std::size_t n = 3;                 // rewrites asked of the expansion channel
  std::optional<double> timeout_s;   // the model call's own time-out
  bool raise_on_error = true;
};

using Texts = std::vector<std::string>;
using TextsChannel = std::function<Texts(const std::string& text, clients::Clients&, const ChannelCallArgs&)>;
using TextChannel = std::function<std::string(const std::string& text, clients::Clients&, const ChannelCallArgs&)>;
using CodeHydeChannel =
    std::function<query_semantics::CodeHydeResult(const std::string& query, clients::Clients&, const ChannelCallArgs&)>;
// The local expansion model's lexical phrases of a query (the only part of its
// answer planning reads), asked of `model_name` over the bundle's LLM route.
using QmdExpandChannel = std::function<Texts(const std::string& query, clients::Clients&,
                                             const std::string& model_name, const ChannelCallArgs&)>;

// The channel functions of planning. An empty one is a channel this build does not
// offer: calling it fails, and its channel degrades as a failed channel does.
struct PlanningChannelFunctions {
  TextsChannel skill_capability_expand;
  TextsChannel extract_llm_phrases;
  TextsChannel query_expand;
  TextsChannel multi_query_decompose;
  TextChannel translate_to_english;
  TextChannel hyde_generate;
  TextChannel reasoning_expand;
  CodeHydeChannel code_hyde_generate;
  QmdExpandChannel qmd_expand_via_api;
};

// The channel functions built into this program.
PlanningChannelFunctions builtin_planning_channel_functions();
// The request context's channel functions: the built-in ones unless a caller bound
// others (a caller that serves its own model channels, a test).
extern const rt::context::ContextVar<PlanningChannelFunctions> PLANNING_CHANNEL_FUNCTIONS;
PlanningChannelFunctions planning_channel_functions();

namespace detail {

// Calls one channel function; an absent one fails with
// NotImplementedError("query channel <name> is not available").
[[noreturn]] void raise_channel_unavailable(const std::string& name);
template <class Fn, class... Args>
auto call_channel(const Fn& fn, const std::string& name, Args&&... args) {
  if (!fn) raise_channel_unavailable(name);
  return fn(std::forward<Args>(args)...);
}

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

// ---- Model channels of normal planning ------------------------------------------

// Which of the eight channels a request selects.
struct ModelChannelSwitches {
  bool skill_enabled = false;
  bool phrases_enabled = false;
  bool expand_enabled = false;
  bool decompose = false;
  bool english_enabled = false;
  bool hyde_enabled = false;
  bool reasoning_enabled = false;
  bool code_hyde_enabled = false;
};

// What the channel description reads of the request.
struct SemanticChannelRequest {
  ClientsRef clients;
  std::string query;
  std::string semantic_query;  // the text given to translation
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  std::optional<std::string> project_context;
  bool provider_search = false;
  std::size_t expand_count = 3;  // rewrites asked for: the number of expansion weights
  double llm_timeout_s = 0.0;
  rt::deadline::Deadline semantic_deadline_s;
  bool limit_semantic_admission = false;
  ModelChannelSwitches switches;
};

namespace detail {

// The selected channels as operations for the semantic runner, each bounded by the
// semantic deadline and named for its failure and in-flight reasons. Builds
// closures only; the calls run on the runner's workers.
query_semantics::QuerySemanticOperations semantic_operations(const SemanticChannelRequest& request);

// The model-written plans of one request, read from its started keyword jobs.
struct CommonLlmPlanArgs {
  const StartedPlanningJobs* keyword_jobs = nullptr;
  Texts phrases;
  std::string hyde_doc;
  Texts expanded_queries;
  std::string english_query;
  double w_phrases = 0.0;
  double w_hyde = 0.0;
  double w_english = 0.0;
  std::vector<double> expand_weights;
  bool english_enabled = false;
  std::string expansion_name_prefix = "expand";
};

// Appends the plans `phrases`, `hyde`, one per expanded query (at most one per
// expansion weight) and `english`, in that order, with their path-metadata counts;
// every job failure or missed deadline becomes a degrade reason, never an error.
void append_common_llm_plans(const std::string& query, std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta,
                             std::vector<std::string>& degrade_reasons, const CommonLlmPlanArgs& args);

// " | ": joins the phrase plan's query text.
inline constexpr std::string_view PHRASE_SEPARATOR = " | ";

}  // namespace detail

// ---- Builders ------------------------------------------------------------------

// The normal-mode plans of the local expansion path: the query's keyword plan
// `nlp` (0.3), the deterministic plans, one `qmd_lex_<i>` plan per lexical phrase
// of one local expansion call, and, for a CJK query, the plan `english` of one
// translation run beside it. A failed, timed-out or pre-empted expansion raises
// (the normal builder then falls back to its model channels); the translation and
// every keyword time-out degrade inside.
PlanBuildResult build_normal_plans_qmd(const std::string& query, const ClientsRef& clients,
                                       const config::Config& config, const std::vector<std::string>& kw_nlp,
                                       const std::optional<ScoreMap>& nlp_scores, const QmdPlanOptions& options = {});

// The plans of modes `normal` and `ultra` (the builder is never told which): the
// query's keyword plan first, the deterministic plans, then the plans of the model
// channels, which start on a background worker before the keyword extraction and
// whose keyword jobs then start together. Every model-backed step degrades with a
// reason; an unsupported expansion strategy fails with rt::ValueError
// "Unsupported expansion strategy: <value>", and failures of the keyword
// extraction other than a time-out and of the deterministic steps reach the caller.
PlanBuildResult build_normal_query_plans(const std::string& query, const ClientsRef& clients,
                                         const config::Config& config, const NormalPlanOptions& options = {});

// The one entry of internal sources, internal-source search and the web pipeline:
// mode "fast" goes to the fast builder (a configuration is optional there),
// "normal" and "ultra" to the normal builder, which needs one. Fails with
// rt::ValueError "config is required for normal/ultra query planning" or
// "Invalid mode: <mode>" before any work; the builder's result comes back as is.
PlanBuildResult build_query_plans(const std::string& query, const ClientsRef& clients,
                                  const config::Config* config = nullptr, const QueryPlanOptions& options = {});

// Local search's root planner does not pass through the entry: it calls
// build_fast_query_plans and build_normal_query_plans itself.

}  // namespace kavri::local_search::plans
