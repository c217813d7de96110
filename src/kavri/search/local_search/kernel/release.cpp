// The holder of request state kept until the process ends.
#include <mutex>

#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel {

namespace {

const rt::context::ContextVar<bool>& keep_until_exit() {
  static const rt::context::ContextVar<bool> var("kavri.keep_request_state_until_exit");
  return var;
}

}  // namespace

KeepRequestStateUntilExit::KeepRequestStateUntilExit() : scope_(keep_until_exit().set(true)) {}

namespace detail {

bool request_state_kept_until_exit() {
  const auto kept = keep_until_exit().get_ptr();
  return kept && *kept;
}

void park_request_state(std::shared_ptr<void> state) {
  // Never destroyed, and reachable from this static to the very end: the process
  // exit frees the parked state without walking it.
  static std::mutex* const mutex = new std::mutex;
  static std::vector<std::shared_ptr<void>>* const parked = new std::vector<std::shared_ptr<void>>;
  const std::lock_guard lock(*mutex);
  parked->push_back(std::move(state));
}

}  // namespace detail

}  // namespace kavri::local_search::kernel
