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
//
// apply_local_recency runs the policy's arm on one page: the document arm orders
// rows that tie exactly on score newest modification day first, the code arm
// lowers the score of rows whose file last changed long before the repository's
// HEAD (or the request start outside git) and re-sorts the page by score. A run
// either observes (the page comes back as given, the diagnostics say what the arm
// would have done) or applies (the arm's complete page comes back). It is bounded
// by RECENCY_SUBDEADLINE_SECONDS and the request deadline and never fails the
// request: any problem returns the caller's page with the reason.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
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
// The document arm's time quantum: one UTC day of exactly 86,400 seconds.
inline constexpr std::int64_t NANOSECONDS_PER_UTC_DAY = 86400000000000;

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

// ---- the arm ---------------------------------------------------------------------------

// What one run of the arm hands back: the page to publish (the caller's rows in
// the caller's order, unless the run applied its arm; then the arm's complete
// page) and the run's 24-key diagnostics map.
struct RecencyOutcome {
  std::vector<models::SearchResult> results;
  Json diagnostics;
};

// Runs the arm `policy` names on `results` of the search root `root` (a relative
// root is taken against the current directory). `deadline` is the request's
// absolute monotonic deadline (none: no deadline); a null event is never set.
RecencyOutcome apply_local_recency(const std::vector<models::SearchResult>& results, const std::filesystem::path& root,
                                   const RecencyPolicy& policy,
                                   std::chrono::system_clock::time_point request_started_at,
                                   std::optional<std::chrono::steady_clock::time_point> deadline,
                                   const RecencyCancelEvent* cancel_event);

// The UTC day of a modification time in nanoseconds since the epoch, rounded
// toward negative infinity; the only quantization of time the document arm uses.
std::int64_t mtime_utc_day(std::int64_t mtime_ns);

}  // namespace kavri::local_search::recency
