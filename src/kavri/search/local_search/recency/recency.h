// The recency experiment of local search: whether and how file times may act on
// a request's final page.
//
// Search orchestration resolves one closed RecencyPolicy per request with
// resolve_recency_request_policy, from the two experiment switches
// (KAVRI_EXPERIMENT_LOCAL_DOC_RECENCY for the document arm, KAVRI_EXPERIMENT_CODE_RECENCY
// for the code arm) and from what the request's surface can evaluate, and freezes
// it in a RecencyRequestContext with the request's start time, deadline and cancel
// event. The finalize stage and the final page build read only that context;
// nothing below orchestration reads the switches again. A stage that must not run
// the arm gets disabled_recency_context of its parent. effective_recency_protocol
// is the canonical description of the configured experiment that request
// fingerprints and benchmark artifacts record. Resolution never fails: a bad or
// conflicting switch disables the arm with its reason.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavri/core/request_env.h"
#include "kavri/rt/deadline.h"

namespace kavri::local_search::recency {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view RECENCY_POLICY_REVISION = "local-recency-v1";
inline constexpr std::string_view DOCUMENT_ENV = "KAVRI_EXPERIMENT_LOCAL_DOC_RECENCY";
inline constexpr std::string_view CODE_ENV = "KAVRI_EXPERIMENT_CODE_RECENCY";

// Bounds and parameters of the arm, recorded in the protocol vector.
inline constexpr double CODE_FLOOR = 0.65;
inline constexpr double CODE_HALF_LIFE_DAYS = 180.0;
inline constexpr double RECENCY_SUBDEADLINE_SECONDS = 1.0;
inline constexpr std::int64_t MAX_CANDIDATE_PATHS = 128;
inline constexpr std::int64_t MAX_GIT_COMMITS = 4096;
inline constexpr std::int64_t MAX_SUBPROCESS_BYTES = 2097152;

// resolution: "disabled", "observe" or "apply"; arm: "none", "document_mtime" or
// "code_git". Valid when the revision is RECENCY_POLICY_REVISION and a disabled
// policy has arm "none" while an active one names a real arm.
struct RecencyPolicy {
  std::string resolution;
  std::string arm;
  std::string revision = std::string(RECENCY_POLICY_REVISION);
  std::string reason = "configured";

  friend bool operator==(const RecencyPolicy&, const RecencyPolicy&) = default;
};

// Set once by the orchestrator when it abandons the stage that runs the arm.
class RecencyCancelEvent {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

struct RecencyRequestContext {
  RecencyPolicy policy;
  std::chrono::system_clock::time_point request_started_at;
  rt::deadline::Deadline deadline;  // none: no request deadline
  std::shared_ptr<RecencyCancelEvent> cancel_event = std::make_shared<RecencyCancelEvent>();
  Json protocol = Json::object();

  const Json& effective_protocol() const { return protocol; }
};

// One switch value: "disabled", "observe", "apply" or "invalid".
std::string recency_action(const std::optional<std::string>& value);
bool valid_recency_policy(const RecencyPolicy& policy);

struct RecencySurface {
  std::string mode;  // "fast", "normal" or "ultra"
  bool code_mode = false;
  bool late_selector = false;
  bool multi_path = false;
};

// The request's policy: `explicit_policy` when given, else the switches of `env`
// (the request environment when absent), then the surface gate.
RecencyPolicy resolve_recency_request_policy(const std::optional<request_env::EnvMap>& env,
                                             const RecencySurface& surface,
                                             const std::optional<RecencyPolicy>& explicit_policy = std::nullopt);

// {"revision", "requested", "effective", "parameters"} of the switches in `env`
// (the request environment when absent), before the surface gate.
Json effective_recency_protocol(const std::optional<request_env::EnvMap>& env = std::nullopt);

// A child of `context` with a disabled policy and the same start time, deadline
// and cancel event.
RecencyRequestContext disabled_recency_context(const RecencyRequestContext& context,
                                               std::string_view reason = "child_ranking_disabled");

}  // namespace kavri::local_search::recency
