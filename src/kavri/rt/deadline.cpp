/*
 * Turns relative budgets into absolute points on the steady clock and back into time left.
 * Sub-budgets go through after() and then earliest(), which keeps them within their parent. The
 * request's deadline sits in a context variable that request_deadline_scope binds and
 * request_deadline reads.
 */
#include "kavri/rt/deadline.h"

#include <cmath>

#include <fmt/format.h>

#include "kavri/rt/errors.h"

namespace kavri::rt::deadline {

Deadline Deadline::after(double seconds) {
  if (std::isnan(seconds)) throw ValueError("deadline seconds must not be NaN");
  if (std::isinf(seconds) && seconds > 0) return none();
  const auto now = clock::now();
  if (seconds <= 0) return at(now);
  // The room left on the clock is compared in floating seconds, because converting a huge value to
  // clock ticks first would already overflow.
  const double room = std::chrono::duration<double>(clock::time_point::max() - now).count();
  // Saturate instead of overflowing the clock's representation.
  if (seconds >= room) return at(clock::time_point::max());
  return at(now + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds)));
}

std::optional<Deadline::clock::duration> Deadline::remaining_duration() const {
  if (!when_) return std::nullopt;
  const auto now = clock::now();
  if (now >= *when_) return clock::duration::zero();
  return *when_ - now;
}

std::optional<double> Deadline::remaining() const {
  const auto left = remaining_duration();
  if (!left) return std::nullopt;
  return std::chrono::duration<double>(*left).count();
}

Deadline Deadline::sub_budget_seconds(double seconds) const { return earliest(*this, after(seconds)); }

Deadline Deadline::sub_budget_fraction(double fraction) const {
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(fraction >= 0.0 && fraction <= 1.0)) {
    throw ValueError(fmt::format("budget fraction must be between 0 and 1, got {}", fraction));
  }
  const auto left = remaining();
  if (!left) return none();
  // With 10 s left, a fraction of 0.25 ends 2.5 s from now; an expired parent gives 0 s, so the
  // share is expired as well.
  return earliest(*this, after(*left * fraction));
}

namespace {

const context::ContextVar<Deadline>& request_deadline_var() {
  static const context::ContextVar<Deadline> var("kavri.request_deadline");
  return var;
}

}  // namespace

Deadline request_deadline() {
  const auto bound = request_deadline_var().get_ptr();
  return bound ? *bound : Deadline::none();
}

context::Scope request_deadline_scope(const Deadline& deadline) {
  // The outer deadline is read before the new one is bound: asking for 30 s inside a request with
  // 5 s left keeps the 5 s, and passing none keeps the outer bound.
  return request_deadline_var().set(earliest(deadline, request_deadline()));
}

Deadline earliest(const Deadline& a, const Deadline& b) noexcept {
  if (a.is_none()) return b;
  if (b.is_none()) return a;
  return *a.time_point() <= *b.time_point() ? a : b;
}

}  // namespace kavri::rt::deadline
