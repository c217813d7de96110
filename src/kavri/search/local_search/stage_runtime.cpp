/*
 * Hands out units of one shared semaphore through StageSlot and turns deadline states into
 * seconds, errors or an accounting mark. Different threads may acquire and release a slot, so its
 * flags change under lock_, while waiting for a unit and returning it happen outside that lock.
 * Once release() has closed a slot, a later acquire() cannot hold it.
 */
#include "kavri/search/local_search/stage_runtime.h"

namespace kavri::local_search::stage_runtime {

rt::workers::Semaphore& noindex_timed_stage_slots() {
  static rt::workers::Semaphore slots(NOINDEX_TIMED_STAGE_SLOT_COUNT);
  return slots;
}

bool StageSlot::acquire(double timeout) {
  // The negated comparison also turns away NaN.
  if (!(timeout > 0.0)) return false;
  auto& slots = noindex_timed_stage_slots();
  if (!slots.try_acquire_until(rt::deadline::Deadline::after(timeout))) return false;
  {
    std::lock_guard guard(lock_);
    if (!closed_) {
      held_ = true;
      admitted_ = true;
      return true;
    }
  }
  // The caller gave up before the unit came: hand it straight back.
  slots.release();
  return false;
}

void StageSlot::release() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    if (!held_) return;
    // Clearing the flag under the lock lets only one of two concurrent calls reach the semaphore.
    held_ = false;
  }
  noindex_timed_stage_slots().release();
}

bool StageSlot::admitted() const {
  std::lock_guard guard(lock_);
  // Stays true after release, since it records admission, not possession.
  return admitted_;
}

namespace detail {

double seconds_left(const rt::deadline::Deadline& deadline) {
  const auto left = deadline.remaining();
  return left ? *left : std::numeric_limits<double>::infinity();
}

void raise_deadline_exhausted() { throw rt::TimeoutError("noindex stage deadline exhausted"); }

void raise_admission_exhausted() { throw StageAdmissionExhausted("noindex stage admission exhausted"); }

void mark_timeout(const RunOptions& options) {
  if (options.cache_accounting && options.incomplete_reason)
    options.cache_accounting->mark_incomplete(*options.incomplete_reason, options.cache_component);
}

}  // namespace detail

}  // namespace kavri::local_search::stage_runtime
