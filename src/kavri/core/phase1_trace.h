// The replay capture of one search request, as search code sees it.
//
// An evaluation run opens a replay capture for a request; while it is open the
// local pipeline hands it one stage observation at a time (which files and chunks a
// named stage held) through Phase1CaseCapture::capture_stage, and the capture
// bounds, guards and stores them. Search code finds the open capture with
// current_phase1_capture() and does no capture work when there is none.
//
// This header holds the seam only: the error type, the observation handed over,
// the capture's interface and the request-scoped binding. The case record itself
// (bounded storage, the guard against benchmark labels, the payload and its
// publication when the request ends) implements Phase1CaseCapture; until it exists
// no request opens a capture, and every capture point is a no-op.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"

namespace kavri::phase1_trace {

// Every violated contract of the replay capture.
class Phase1TraceError : public rt::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "Phase1TraceError"; }
};

// One stage's membership as a capture point hands it over.
struct StageObservationInput {
  std::string stage;
  std::string root;
  std::int64_t round_id = 0;
  std::string plan;
  std::vector<std::string> files;             // root-relative, first-seen order
  std::vector<nlohmann::ordered_json> chunks;  // chunk identity maps, row order
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  bool complete = true;
};

// The hypothetical-document semantics of one request as the pipeline prepared them.
struct PreparedSemantics {
  std::string hyde_document;
  std::vector<std::string> current_hyde_terms;
  std::optional<std::map<std::string, double>> current_hyde_term_scores;
  std::optional<nlohmann::ordered_json> current_hyde_trace;
  std::optional<double> current_hyde_plan_weight;
  // {"cache_version", "model", "prompt_version"}: who wrote the document.
  nlohmann::ordered_json hyde_generator_fingerprint = nlohmann::ordered_json::object();
  std::string hyde_state;  // "present", "failed", "disabled" or "absent"
};

// The open capture of one request. Capture points may call it from several
// threads of one request; implementations make each call one step.
class Phase1CaseCapture {
 public:
  virtual ~Phase1CaseCapture() = default;

  // Appends one bounded observation; raises Phase1TraceError for an empty stage
  // name or a negative round, or for metadata naming a benchmark label.
  virtual void capture_stage(const StageObservationInput& observation) = 0;

  // The corpus root that captured paths are made relative to, when the run set one.
  virtual std::optional<std::filesystem::path> corpus_root() const = 0;

  // Records the request's prepared hypothetical-document semantics. A capture that
  // keeps no prepared semantics ignores the call.
  virtual void capture_prepared_semantics(const PreparedSemantics& semantics) { (void)semantics; }
};

// The capture open in the request context ("kavri_phase1_case_capture"), none by default.
extern const rt::context::ContextVar<std::shared_ptr<Phase1CaseCapture>> ACTIVE_CAPTURE;

// The capture open for the current request context, or null outside one.
std::shared_ptr<Phase1CaseCapture> current_phase1_capture();

}  // namespace kavri::phase1_trace
