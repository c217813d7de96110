// A replay capture that keeps every observation it is handed, for the tests of the
// local pipeline's capture points.
#pragma once

#include <mutex>
#include <vector>

#include "kavri/core/phase1_trace.h"

namespace kavri::local_search::search::test_support {

// Stores a copy of each accepted stage observation in arrival order, guarded by one mutex so that
// stages on several threads can report to the same object. Both readers hand out copies, so a test
// can inspect them while capturing goes on.
class RecordingCapture : public phase1_trace::Phase1CaseCapture {
 public:
  explicit RecordingCapture(std::optional<std::filesystem::path> corpus = std::nullopt) : corpus_(std::move(corpus)) {}

  void capture_stage(const phase1_trace::StageObservationInput& observation) override {
    // Checked before the lock is taken, so a rejected observation leaves the list unchanged; round
    // 0 is accepted.
    if (observation.stage.empty() || observation.round_id < 0) {
      throw phase1_trace::Phase1TraceError("capture stage requires a stage and a non-negative round");
    }
    std::lock_guard lock(mu_);
    observations_.push_back(observation);
  }
  std::optional<std::filesystem::path> corpus_root() const override { return corpus_; }

  std::vector<phase1_trace::StageObservationInput> observations() const {
    std::lock_guard lock(mu_);
    return observations_;
  }
  std::vector<phase1_trace::StageObservationInput> of_stage(const std::string& stage) const {
    std::vector<phase1_trace::StageObservationInput> out;
    // observations() has released the lock by the time this loop runs. Locking mu_ here as well
    // would deadlock, since std::mutex is not recursive.
    for (const auto& o : observations()) {
      if (o.stage == stage) out.push_back(o);
    }
    return out;
  }

 private:
  std::optional<std::filesystem::path> corpus_;
  mutable std::mutex mu_;
  std::vector<phase1_trace::StageObservationInput> observations_;
};

}  // namespace kavri::local_search::search::test_support
