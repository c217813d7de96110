// Finding, starting and testing the oMLX local model server, in one place so that
// set-up, the doctor and local diagnostics agree. The server is reached through one
// local OpenAI-compatible endpoint, whoever provides it (the Homebrew service, the
// oMLX Mac app, any user-managed process writing ~/.omlx/settings.json).
//
// - resolve_omlx_app_path / has_omlx_app find the Mac app bundle in its standard
//   places (or the places given); launch_omlx_app starts it with `open -a`.
// - probe_omlx_endpoint GETs "<base_url>/models"; probe_managed_omlx does so on the
//   managed endpoint of a port; wait_for_omlx_endpoint probes until the endpoint
//   answers below 400 or the time limit passes.
// Unreachable endpoints, error statuses, a missing bundle and a failed launch are
// results, never errors. The dependency check, the managed set-up and the doctor
// (the system dependency commands) are the callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/service_catalog.h"
#include "kavri/rt/http.h"

namespace kavri::omlx_runtime {

// "/Applications/oMLX.app", then "Applications/oMLX.app" under the home directory
// as it resolved the first time this is asked for.
const std::vector<std::filesystem::path>& OMLX_APP_BUNDLE_PATHS();

inline constexpr double DEFAULT_PROBE_TIMEOUT_S = 3.0;
inline constexpr double DEFAULT_WAIT_TIMEOUT_S = 15.0;
inline constexpr double DEFAULT_WAIT_INTERVAL_S = 0.5;

// The answer of one probe: `status` when the endpoint answered, `error` when the
// request failed; never both.
struct ProbeResult {
  bool reachable = false;
  std::string url;
  std::optional<long> status{};
  std::optional<std::string> error{};

  // {"reachable", "url", then "status" or "error"}, in that order.
  nlohmann::ordered_json payload() const;
  bool operator==(const ProbeResult&) const = default;
};

// Where to look for the app bundle: one path (the only candidate), else the given
// paths when not empty, else OMLX_APP_BUNDLE_PATHS().
struct AppLocation {
  std::optional<std::filesystem::path> app_path{};
  std::optional<std::vector<std::filesystem::path>> app_paths{};
};

// A finished child: exit status (a negative signal number when a signal ended it),
// standard output and standard error as text.
struct RunnerResult {
  int returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
};
// Runs a child to its end with both outputs captured; a non-zero exit is no error.
// An OSError means the child could not be started.
using Runner = std::function<RunnerResult(const std::vector<std::string>& argv)>;
// An HTTP GET with a time limit in seconds and request headers: the status code.
using Get = std::function<long(const std::string& url, double timeout, const rt::http::Headers& headers)>;
using Probe = std::function<ProbeResult(const std::string& base_url, const std::string& api_key)>;
using Sleep = std::function<void(double seconds)>;

std::optional<std::filesystem::path> resolve_omlx_app_path(const AppLocation& where = {});
bool has_omlx_app(const AppLocation& where = {});

// (true, "launched") when `open -a <bundle>` exited 0; otherwise false with a
// detail for the user: the candidates searched, the start failure, the child's
// trimmed standard error (else standard output), or "exit <status>".
std::pair<bool, std::string> launch_omlx_app(const AppLocation& where = {}, const Runner& runner = {});

struct ProbeOptions {
  std::string api_key{};
  double timeout = DEFAULT_PROBE_TIMEOUT_S;
  Get get{};  // empty: rt::http
};
ProbeResult probe_omlx_endpoint(std::string_view base_url, const ProbeOptions& options = {});

struct ManagedProbeOptions {
  std::string api_key{};
  std::string host = std::string(service_catalog::LOOPBACK_HOST);
  double timeout = DEFAULT_PROBE_TIMEOUT_S;
  Get get{};
};
// The probe of "http://<host>:<port>/v1".
ProbeResult probe_managed_omlx(std::int64_t port, const ManagedProbeOptions& options = {});

struct WaitOptions {
  std::string api_key{};
  double timeout_s = DEFAULT_WAIT_TIMEOUT_S;
  double interval_s = DEFAULT_WAIT_INTERVAL_S;
  Probe probe{};  // empty: probe_omlx_endpoint with its own time limit
  Sleep sleep{};  // empty: an interruptible sleep
};
// Probes at least once, then again every interval_s while unreachable and the
// deadline (timeout_s from now, never negative) has not passed; the last result.
ProbeResult wait_for_omlx_endpoint(std::string_view base_url, const WaitOptions& options = {});

namespace detail {
// The candidate bundle paths, repeats dropped, first occurrence kept.
std::vector<std::filesystem::path> omlx_app_candidates(const AppLocation& where);
}  // namespace detail

}  // namespace kavri::omlx_runtime
