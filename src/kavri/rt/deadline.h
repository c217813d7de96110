// Deadlines: the absolute time by which a request, or a stage of it, must be done.
//
// A request carries one deadline on the monotonic clock; each stage derives its
// own budget from what remains (sub_budget_seconds / sub_budget_fraction, never
// past the parent) and every wait recomputes the remaining time right before
// it blocks, so time spent earlier is never counted twice or forgotten. A
// deadline may also be none: unbounded. The worker helpers and every timed wait
// of the system take a Deadline rather than a relative timeout.
//
// The request's own deadline also travels in the request context
// (request_deadline_scope, request_deadline), so that a call made deep inside a
// stage, or on a worker that copied the caller's context, ends with the request
// even where no caller handed it a deadline.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"

namespace kavri::rt::deadline {

class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  // Unbounded.
  Deadline() noexcept = default;
  static Deadline none() noexcept { return Deadline(); }
  // `seconds` from now; zero or negative is already expired, +infinity is none.
  // NaN is a ValueError.
  static Deadline after(double seconds);
  static Deadline at(clock::time_point when) noexcept { return Deadline(when); }

  bool is_none() const noexcept { return !when_.has_value(); }
  std::optional<clock::time_point> time_point() const noexcept { return when_; }

  // Seconds left, clamped at 0; none for an unbounded deadline.
  std::optional<double> remaining() const;
  std::optional<clock::duration> remaining_duration() const;
  bool expired() const { return when_ && clock::now() >= *when_; }

  // `seconds` from now, but never later than this deadline.
  Deadline sub_budget_seconds(double seconds) const;
  // This share (0..1) of what remains now; a share of none is none.
  Deadline sub_budget_fraction(double fraction) const;

  friend bool operator==(const Deadline&, const Deadline&) = default;

 private:
  explicit Deadline(clock::time_point when) noexcept : when_(when) {}
  std::optional<clock::time_point> when_;
};

// The earlier of two deadlines (none is later than any bound).
Deadline earliest(const Deadline& a, const Deadline& b) noexcept;
inline Deadline min(const Deadline& a, const Deadline& b) noexcept { return earliest(a, b); }

// A call stopped because the request's deadline came rather than a time limit of
// its own: a kind of timeout, so every handler of timeouts also handles it.
KAVRI_DEFINE_ERROR(DeadlineExceeded, TimeoutError, "DeadlineExceeded");

// The deadline of the request this thread works for; none outside a request.
Deadline request_deadline();
// Binds `deadline` as the request deadline for the scope's life, never later than
// one already bound (a stage never outlives its request).
[[nodiscard]] context::Scope request_deadline_scope(const Deadline& deadline);

namespace detail {
// One wait never blocks longer than this; the loop then recomputes what remains,
// which keeps far deadlines clear of the clock's overflow.
inline constexpr std::chrono::hours MAX_WAIT_SLICE{1};
}  // namespace detail

// Waits on cv (lock held) until pred() holds or the deadline passes; returns the
// final pred(), like std::condition_variable::wait_until.
template <class Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const Deadline& deadline,
                Pred pred) {
  while (!pred()) {
    const auto left = deadline.remaining_duration();
    if (!left) {
      cv.wait_for(lock, detail::MAX_WAIT_SLICE);
      continue;
    }
    if (*left <= Deadline::clock::duration::zero()) return pred();
    cv.wait_for(lock, std::min<Deadline::clock::duration>(*left, detail::MAX_WAIT_SLICE));
  }
  return true;
}

}  // namespace kavri::rt::deadline
