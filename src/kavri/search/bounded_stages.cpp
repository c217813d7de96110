// The process-wide slots of deadline-bound request stages and their failures.
#include <chrono>

#include "kavri/search/search.h"

namespace kavri::search {

rt::workers::Semaphore& sync_request_stage_slots() {
  // Never destroyed: abandoned workers may still give their slot back while the
  // process exits.
  static rt::workers::Semaphore* slots = new rt::workers::Semaphore(SYNC_REQUEST_STAGE_SLOT_COUNT);
  return *slots;
}

SyncRequestStageDeadlineExceeded::SyncRequestStageDeadlineExceeded(std::string stage, bool capacity_exhausted)
    : rt::TimeoutError((capacity_exhausted ? "worker capacity exhausted during " : "request deadline exceeded during ") +
                       stage),
      stage_(std::move(stage)),
      capacity_exhausted_(capacity_exhausted) {}

FinalPageDeadlineExceeded::FinalPageDeadlineExceeded(bool capacity_exhausted)
    : rt::TimeoutError(capacity_exhausted ? "final-page worker capacity exhausted" : "final-page request deadline exceeded"),
      capacity_exhausted_(capacity_exhausted) {}

namespace detail {

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

}  // namespace kavri::search
