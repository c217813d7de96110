#include "kavri/core/phase1_trace.h"

namespace kavri::phase1_trace {

const rt::context::ContextVar<std::shared_ptr<Phase1CaseCapture>> ACTIVE_CAPTURE{"kavri_phase1_case_capture",
                                                                                 nullptr};

std::shared_ptr<Phase1CaseCapture> current_phase1_capture() {
  auto bound = ACTIVE_CAPTURE.get_ptr();
  return bound ? *bound : nullptr;
}

}  // namespace kavri::phase1_trace
