// Workers: detached threads that carry the caller's context, their result cells,
// admission semaphores and the process's single exit path.
//
// Timed synchronous stages of a request run on detached worker threads started by
// submit_with_context, which copies the caller's Context in. The caller waits on
// the returned ResultCell until its deadline; when it gives up, the worker keeps
// running and its late result is dropped with the cell it alone still owns.
// run_stage adds an admission semaphore in front: a stage that gets no slot fails
// with AdmissionError, which callers report apart from a timeout. Because
// abandoned workers may still be running at the end, the process ends through
// exit_process, never by returning from main into static destructors. Waiting on
// a cell or a semaphore ends with KeyboardInterrupt when an interrupt arrives.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kavri/rt/context.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"

namespace kavri::rt::workers {

// A stage that could not get an admission slot before its deadline.
KAVRI_DEFINE_ERROR(AdmissionError, RuntimeError, "AdmissionError");

// What a cell holds for T; a void result is std::monostate.
template <class T>
using stored_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

enum class Outcome { value, timed_out, raised };

// The result of one timed wait. "timed out" means the caller's wait ran out while
// the work went on; "raised" means the work itself failed, whatever the error
// (a TimeoutError thrown by the work is "raised").
template <class T>
class WaitResult {
 public:
  using value_type = stored_t<T>;

  static WaitResult of_value(value_type v) { return WaitResult(std::move(v)); }
  static WaitResult of_timeout() { return WaitResult(Outcome::timed_out, nullptr); }
  static WaitResult of_error(std::exception_ptr e) { return WaitResult(Outcome::raised, std::move(e)); }

  Outcome outcome() const noexcept { return outcome_; }
  bool has_value() const noexcept { return outcome_ == Outcome::value; }
  bool timed_out() const noexcept { return outcome_ == Outcome::timed_out; }
  bool raised() const noexcept { return outcome_ == Outcome::raised; }
  // The work's failure; null unless raised().
  const std::exception_ptr& error() const noexcept { return error_; }

  // The value; rethrows the work's failure, or throws TimeoutError when the wait ran out.
  value_type& value() & {
    check();
    return *value_;
  }
  value_type&& value() && {
    check();
    return std::move(*value_);
  }

 private:
  explicit WaitResult(value_type v) : outcome_(Outcome::value), value_(std::move(v)) {}
  WaitResult(Outcome o, std::exception_ptr e) : outcome_(o), error_(std::move(e)) {}

  void check() const {
    if (outcome_ == Outcome::raised) std::rethrow_exception(error_);
    if (outcome_ == Outcome::timed_out) throw TimeoutError("timed out waiting for the result");
  }

  Outcome outcome_;
  std::optional<value_type> value_;
  std::exception_ptr error_;
};

// A one-shot slot the work fills once and the caller waits on. Shared between the
// caller and the worker; whichever lets go last frees it.
template <class T>
class ResultCell {
 public:
  using value_type = stored_t<T>;

  void set_value(value_type v) {
    std::lock_guard lock(mu_);
    if (done_) throw RuntimeError("result already set");
    value_.emplace(std::move(v));
    done_ = true;
    cv_.notify_all();
  }
  void set_exception(std::exception_ptr e) {
    std::lock_guard lock(mu_);
    if (done_) throw RuntimeError("result already set");
    error_ = std::move(e);
    done_ = true;
    cv_.notify_all();
  }

  bool done() const {
    std::lock_guard lock(mu_);
    return done_;
  }

  // Waits until the result is there or the deadline passes. A copyable value is
  // copied, so the cell can be waited on again; a move-only one is handed out once.
  // An interrupt raises KeyboardInterrupt here (the work goes on, as after a timeout).
  WaitResult<T> wait_for(const deadline::Deadline& d) {
    std::unique_lock lock(mu_);
    if (!interrupt::wait_until(cv_, lock, d.time_point(), [this] { return done_; })) return WaitResult<T>::of_timeout();
    if (error_) return WaitResult<T>::of_error(error_);
    if constexpr (std::is_copy_constructible_v<value_type>) {
      return WaitResult<T>::of_value(*value_);
    } else {
      if (taken_) return WaitResult<T>::of_error(std::make_exception_ptr(RuntimeError("result already taken")));
      taken_ = true;
      return WaitResult<T>::of_value(std::move(*value_));
    }
  }

  // Waits without a limit; returns the value or rethrows the work's failure.
  T get() {
    auto r = wait_for(deadline::Deadline::none());
    if constexpr (std::is_void_v<T>) {
      r.value();
    } else {
      return std::move(r).value();
    }
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  bool taken_ = false;
  std::optional<value_type> value_;
  std::exception_ptr error_;
};

// Names the calling thread, cut to the kernel's 15 bytes without splitting a
// UTF-8 sequence.
void set_thread_name(std::string_view name);

namespace detail {
// The longest prefix of name that fits a thread name.
std::string thread_name_prefix(std::string_view name);
[[noreturn]] void raise_thread_start_failure(const std::system_error& e);
}  // namespace detail

// Runs fn() on a new detached thread inside a copy of the caller's Context and
// returns the cell its result lands in. fn must own everything it uses (capture
// by value or shared_ptr): the caller may stop waiting and return at any time.
// A non-empty thread_name names the worker.
template <class F>
auto submit_with_context(F&& fn, std::string_view thread_name = {})
    -> std::shared_ptr<ResultCell<std::invoke_result_t<std::decay_t<F>&>>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto cell = std::make_shared<ResultCell<R>>();
  auto task = [cell, ctx = context::current(), work = std::decay_t<F>(std::forward<F>(fn)),
               name = std::string(thread_name)]() mutable {
    if (!name.empty()) set_thread_name(name);
    context::run_with_context(ctx, [&] {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          cell->set_value(std::monostate{});
        } else {
          cell->set_value(work());
        }
      } catch (...) {
        cell->set_exception(std::current_exception());
      }
    });
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error& e) {
    detail::raise_thread_start_failure(e);
  }
  return cell;
}

class Permit;

// A counting semaphore that refuses to be released more often than it was taken.
// The waits for a slot end with KeyboardInterrupt when an interrupt arrives.
class Semaphore {
 public:
  explicit Semaphore(std::size_t slots);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void acquire();
  bool try_acquire();
  // Waits for a slot until the deadline; false when none came in time.
  bool try_acquire_until(const deadline::Deadline& d);
  // RuntimeError("semaphore released too many times") when every slot is already free.
  void release();

  std::size_t available() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t capacity_;
  std::size_t free_;
};

// One slot of a Semaphore, given back when the permit ends. The semaphore must
// outlive the permit.
class Permit {
 public:
  Permit() noexcept = default;  // holds nothing
  explicit Permit(Semaphore& s) : sem_(&s) { s.acquire(); }
  // A permit when a slot came before the deadline.
  static std::optional<Permit> try_acquire_until(Semaphore& s, const deadline::Deadline& d) {
    if (!s.try_acquire_until(d)) return std::nullopt;
    return Permit(&s);
  }

  Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  Permit& operator=(Permit&& other) noexcept {
    if (this != &other) {
      reset();
      sem_ = std::exchange(other.sem_, nullptr);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { reset(); }

  bool held() const noexcept { return sem_ != nullptr; }
  void release() {
    if (auto* s = std::exchange(sem_, nullptr)) s->release();
  }

 private:
  explicit Permit(Semaphore* adopted) noexcept : sem_(adopted) {}
  void reset() noexcept {
    // Only a stray release() elsewhere can make this one fail; a destructor
    // must not throw over it.
    try {
      release();
    } catch (const RuntimeError&) {
    }
  }

  Semaphore* sem_ = nullptr;
};

// Runs a synchronous stage on a worker under `deadline`, admitted by `admission`
// (none: no admission limit). The slot is taken before the work starts and held
// until the work really ends, also after the caller stopped waiting. Throws
// AdmissionError when no slot came before the deadline, TimeoutError when the
// work did not finish in time (its late result is dropped), or the work's own
// failure.
template <class F>
auto run_stage(std::string_view stage, const deadline::Deadline& deadline, std::shared_ptr<Semaphore> admission,
               F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  // Declared in this order so the slot is given back before the semaphore is let go.
  struct Slot {
    std::shared_ptr<Semaphore> sem;
    Permit permit;
  };
  Slot slot;
  if (admission) {
    auto permit = Permit::try_acquire_until(*admission, deadline);
    if (!permit) throw AdmissionError(fmt::format("{}: no admission slot free before the deadline", stage));
    slot = Slot{admission, std::move(*permit)};
  }
  auto cell = submit_with_context(
      [slot = std::move(slot), work = std::decay_t<F>(std::forward<F>(fn))]() mutable -> R {
        const Slot held = std::move(slot);
        return work();
      },
      stage);
  auto result = cell->wait_for(deadline);
  if (result.timed_out()) throw TimeoutError(fmt::format("{} timed out", stage));
  if constexpr (std::is_void_v<R>) {
    result.value();
  } else {
    return std::move(result).value();
  }
}

// The one way the process ends: flushes standard output and error (C stdio and
// the C++ streams), stops every child still registered (an abandoned worker's
// ripgrep, say), removes every temporary path still registered (that worker's rule
// file) and calls _exit, so detached workers still running never race static
// destructors and neither a child nor a temporary file outlives the program.
[[noreturn]] void exit_process(int code);

}  // namespace kavri::rt::workers
