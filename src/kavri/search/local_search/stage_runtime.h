// Bound local search stages and keep worker transport ownership explicit.
//
// A synchronous model-backed stage of a request (fusion, finalize, the
// grounded-intent channel, the late model selectors, the evidence-state lane's
// controller and acquisition) runs on a new detached worker thread under the
// request's absolute deadline, behind one process-wide admission limit of four
// timed-stage slots. A slow provider then costs the request bounded latency, and
// a result that arrives after the deadline never reaches the page: its worker
// runs on, completes a cell nobody reads and finds its slot already given back.
//
// Four entry points. `start_noindex_stage_before_deadline` returns at once with
// the stage's result cell and its StageSlot; the worker waits for admission, so a
// caller can start several stages at once (the evidence-state lane's chain
// reranks). `run_noindex_stage_before_deadline` waits for admission and the
// result on the caller's thread and answers (value, timed_out).
// `run_noindex_client_stage_before_deadline` does the same for a stage that uses
// model clients: the worker forks its own transports from the request's Clients
// and closes them itself. `start_joined_stage` runs a self-bounded stage beside
// the caller without a slot (the evidence-state lane beside the final sort).
//
// The runtime never looks at what it runs, logs nothing and appends no degrade
// reasons; its only record is the optional incomplete mark on the run's cache
// accounting. Every worker runs inside a snapshot of the caller's request
// context taken at hand-off.
#pragma once

#include <cmath>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "kavri/store/cache_accounting.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::local_search::stage_runtime {

// No timed-stage slot freed before the stage deadline, so the stage never ran.
// A kind of timeout, told apart from a stage that ran past its deadline.
using rt::TimeoutError;
KAVRI_DEFINE_ERROR(StageAdmissionExhausted, TimeoutError, "StageAdmissionExhausted");

inline constexpr std::size_t NOINDEX_TIMED_STAGE_SLOT_COUNT = 4;
inline constexpr const char* NOINDEX_STAGE_THREAD = "kavri-noindex-stage";
inline constexpr const char* NOINDEX_JOINED_STAGE_THREAD = "kavri-noindex-joined-stage";

// The process-wide bounded semaphore of timed-stage slots.
rt::workers::Semaphore& noindex_timed_stage_slots();

// One timed-stage slot, returned exactly once whoever gives up first: the worker
// by finishing or the caller at its deadline.
class StageSlot {
 public:
  StageSlot() = default;
  StageSlot(const StageSlot&) = delete;
  StageSlot& operator=(const StageSlot&) = delete;

  // Takes one unit within `timeout` seconds (infinite: no limit). False at once
  // when no time is left, and false when the slot was released meanwhile (the
  // unit taken is then returned at once).
  bool acquire(double timeout);
  // Closes the slot and returns its unit when it holds one; a second call does
  // nothing.
  void release();
  // Whether the stage ever got its slot.
  bool admitted() const;

 private:
  mutable std::mutex lock_;
  bool held_ = false;
  bool closed_ = false;
  bool admitted_ = false;
};

template <class T>
using Cell = rt::workers::ResultCell<T>;

template <class T>
struct StartedStage {
  std::shared_ptr<Cell<T>> cell;
  std::shared_ptr<StageSlot> slot;
};

// The stage outcome of the run variants: (value, timed_out); timed_out true never
// comes with a value.
template <class V>
struct StageRun {
  std::optional<V> value;
  bool timed_out = false;
};

struct RunOptions {
  std::shared_ptr<cache_accounting::CacheAccounting> cache_accounting;
  std::optional<std::string> incomplete_reason;
  std::string cache_component = "rerank_persistent";
};

namespace detail {

// Seconds from now to the deadline; infinity when there is none.
double seconds_left(const rt::deadline::Deadline& deadline);
[[noreturn]] void raise_deadline_exhausted();
[[noreturn]] void raise_admission_exhausted();
// The incomplete mark of a stage that did not deliver in time.
void mark_timeout(const RunOptions& options);

}  // namespace detail

// Starts `operation` on a worker that first waits for a slot until `deadline`.
// The caller waits on the cell with its own limit, then calls slot->release()
// whatever happened, and may read slot->admitted().
template <class F>
auto start_noindex_stage_before_deadline(F&& operation, const rt::deadline::Deadline& deadline)
    -> StartedStage<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto slot = std::make_shared<StageSlot>();
  if (deadline.expired()) {
    auto cell = std::make_shared<Cell<R>>();
    try {
      detail::raise_deadline_exhausted();
    } catch (...) {
      cell->set_exception(std::current_exception());
    }
    return {std::move(cell), std::move(slot)};
  }
  auto cell = rt::workers::submit_with_context(
      [slot, deadline, work = std::decay_t<F>(std::forward<F>(operation))]() mutable -> R {
        if (!slot->acquire(detail::seconds_left(deadline))) detail::raise_admission_exhausted();
        struct Release {
          StageSlot& slot;
          ~Release() { slot.release(); }
        } release{*slot};
        return work();
      },
      NOINDEX_STAGE_THREAD);
  return {std::move(cell), std::move(slot)};
}

// Runs `operation` under `deadline`. No deadline: inline on the caller's thread,
// in its own context, without a slot. Otherwise admission and the result are both
// awaited until the deadline; a stage that gets no slot or does not finish in
// time answers (nullopt, true) after the incomplete mark, and its late result is
// dropped. The operation's own error reaches the caller as that error.
template <class F>
auto run_noindex_stage_before_deadline(F&& operation, const rt::deadline::Deadline& deadline,
                                       const RunOptions& options = {})
    -> StageRun<rt::workers::stored_t<std::invoke_result_t<std::decay_t<F>&>>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using V = rt::workers::stored_t<R>;
  using Outcome = std::pair<std::optional<V>, std::exception_ptr>;
  if (deadline.is_none()) {
    if constexpr (std::is_void_v<R>) {
      operation();
      return {V{}, false};
    } else {
      return {operation(), false};
    }
  }
  auto slot = std::make_shared<StageSlot>();
  if (!slot->acquire(detail::seconds_left(deadline))) {
    detail::mark_timeout(options);
    return {std::nullopt, true};
  }
  std::shared_ptr<Cell<Outcome>> cell;
  try {
    cell = rt::workers::submit_with_context(
        [slot, work = std::decay_t<F>(std::forward<F>(operation))]() mutable -> Outcome {
          Outcome outcome;
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              outcome.first.emplace();
            } else {
              outcome.first.emplace(work());
            }
          } catch (...) {
            outcome.first.reset();
            outcome.second = std::current_exception();
          }
          slot->release();
          return outcome;
        },
        NOINDEX_STAGE_THREAD);
  } catch (...) {
    slot->release();
    throw;
  }
  auto waited = cell->wait_for(deadline);
  if (waited.timed_out()) {
    slot->release();  // the unit returns to the pool while the worker runs on
    detail::mark_timeout(options);
    return {std::nullopt, true};
  }
  Outcome outcome = std::move(waited).value();
  if (outcome.second) std::rethrow_exception(outcome.second);
  return {std::move(outcome.first), false};
}

// The run variant for a stage that uses model clients. With a deadline and a real
// Clients bundle, the worker forks transports of its own (`fork_for_stage`), runs
// the operation with them and closes them afterwards, so a late worker never
// touches the request's own bundle. Without a deadline, or for any object that is
// not a Clients bundle (a test double), the operation gets the caller's object
// itself, neither forked nor closed.
template <class C, class F>
auto run_noindex_client_stage_before_deadline(std::shared_ptr<C> clients, F&& operation,
                                              const rt::deadline::Deadline& deadline,
                                              const RunOptions& options = {}) {
  if constexpr (std::is_base_of_v<clients::Clients, C>) {
    using Bundle = std::shared_ptr<clients::Clients>;
    std::shared_ptr<clients::Clients> bundle = clients;
    if (deadline.is_none() || !bundle) {
      return run_noindex_stage_before_deadline(
          [bundle, work = std::decay_t<F>(std::forward<F>(operation))]() mutable { return work(bundle); }, deadline,
          options);
    }
    return run_noindex_stage_before_deadline(
        [bundle, work = std::decay_t<F>(std::forward<F>(operation))]() mutable {
          using R = std::invoke_result_t<std::decay_t<F>&, Bundle>;
          Bundle stage_clients = bundle->fork_for_stage();
          std::optional<rt::workers::stored_t<R>> value;
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<R>) {
              work(stage_clients);
              value.emplace();
            } else {
              value.emplace(work(stage_clients));
            }
          } catch (...) {
            error = std::current_exception();
          }
          stage_clients->close();  // a failing close replaces the operation's outcome
          if (error) std::rethrow_exception(error);
          if constexpr (std::is_void_v<R>) {
            return;
          } else {
            return std::move(*value);
          }
        },
        deadline, options);
  } else {
    return run_noindex_stage_before_deadline(
        [clients, work = std::decay_t<F>(std::forward<F>(operation))]() mutable { return work(clients); }, deadline,
        options);
  }
}

// Runs a self-bounded stage beside the caller without a timed-stage slot (its
// inner work takes slots through the other entry points) and returns the join:
// it blocks until the stage finishes, then returns its value or re-raises its
// error.
template <class F>
auto start_joined_stage(F&& operation) -> std::function<std::invoke_result_t<std::decay_t<F>&>()> {
  auto cell = rt::workers::submit_with_context(std::forward<F>(operation), NOINDEX_JOINED_STAGE_THREAD);
  return [cell] { return cell->get(); };
}

}  // namespace kavri::local_search::stage_runtime
