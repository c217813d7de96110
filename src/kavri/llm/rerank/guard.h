// How the rerank stages contain a failing model call: an interruption or a
// cancellation goes on to the caller, every other failure is handed to the stage's
// own handler, which runs inside the catch so it can log the error.
#pragma once

#include <exception>
#include <utility>

#include "kavri/rt/errors.h"
#include "kavri/rt/http.h"

namespace kavri::rerank::detail {

// True when `body` ran to its end; false when it failed and `on_failure` ran.
template <class Body, class OnFailure>
bool run_guarded(Body&& body, OnFailure&& on_failure) {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const rt::http::Cancelled&) {
    throw;
  } catch (const std::exception&) {
    std::forward<OnFailure>(on_failure)();
    return false;
  }
}

}  // namespace kavri::rerank::detail
