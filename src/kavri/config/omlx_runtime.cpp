/*
 * Looks for a macOS app bundle on disk, starts it through a child process, and polls an HTTP
 * endpoint until it answers. The path lookup feeds the launch, which hands the first existing
 * candidate to `open`. The probes form a chain: the managed probe builds a base URL for the plain
 * probe, and the wait loop repeats the plain probe unless the caller supplies another. The helpers
 * in the unnamed namespace run the child, send the GET and sleep whenever the caller leaves the
 * matching function empty.
 */
#include "kavri/config/omlx_runtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/process.h"
#include "kavri/rt/text.h"

namespace kavri::omlx_runtime {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Negative seconds become zero and the rest round to the nearest millisecond: 0.5 gives 500,
// 0.0004 gives 0.
std::chrono::milliseconds to_ms(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0) * 1000.0)));
}

RunnerResult run_child(const std::vector<std::string>& argv) {
  rt::process::SpawnOptions spawn;
  spawn.argv = argv;
  // With the null device as input, a child that reads sees end of file instead of waiting on the
  // caller's terminal.
  spawn.stdin_mode = rt::process::Stdio::devnull();
  const rt::process::RunResult run = rt::process::run(spawn);
  RunnerResult result;
  if (run.exit_code) {
    result.returncode = *run.exit_code;
  } else if (run.term_signal) {
    // Signal 9 becomes -9, so launch_omlx_app, which accepts only 0, treats a killed child as a
    // failure.
    result.returncode = -*run.term_signal;
  }
  result.stdout_text = run.stdout_data;
  result.stderr_text = run.stderr_data;
  return result;
}

long http_get(const std::string& url, double timeout, const rt::http::Headers& headers) {
  rt::http::Request request;
  request.url = url;
  request.headers = headers;
  request.timeout = to_ms(timeout);
  // The connect limit is only ever lowered: it keeps its preset value unless the whole time limit
  // is shorter.
  request.connect_timeout = std::min(request.connect_timeout, to_ms(timeout));
  // The model list is small; what matters is the status.
  request.max_response_bytes = 64 * 1024;
  return rt::http::perform(request).status;
}

void sleep_seconds(double seconds) { rt::interrupt::sleep_until(Clock::now() + to_ms(seconds)); }

}  // namespace

const std::vector<fs::path>& OMLX_APP_BUNDLE_PATHS() {
  static const std::vector<fs::path> paths{fs::path("/Applications/oMLX.app"),
                                           fs::path(rt::fsio::home_directory()) / "Applications" / "oMLX.app"};
  return paths;
}

nlohmann::ordered_json ProbeResult::payload() const {
  nlohmann::ordered_json out = {{"reachable", reachable}, {"url", url}};
  if (status) {
    out["status"] = *status;
  } else if (error) {
    out["error"] = *error;
  }
  return out;
}

namespace detail {

std::vector<fs::path> omlx_app_candidates(const AppLocation& where) {
  std::vector<fs::path> given;
  if (where.app_path) {
    given = {*where.app_path};
  } else if (where.app_paths && !where.app_paths->empty()) {
    given = *where.app_paths;
  } else {
    given = OMLX_APP_BUNDLE_PATHS();
  }
  std::vector<fs::path> out;
  for (fs::path& path : given) {
    // `given` is a local copy, so its paths can be moved out. Equality compares path text without
    // consulting the disk, so a link and its target both stay.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace detail

std::optional<fs::path> resolve_omlx_app_path(const AppLocation& where) {
  for (const fs::path& candidate : detail::omlx_app_candidates(where)) {
    std::error_code ec;
    // The error_code overload does not throw on a file system error; such a candidate counts as
    // absent and the next one is tried.
    if (fs::exists(candidate, ec)) return candidate;  // any entry counts, a plain file too
  }
  return std::nullopt;
}

bool has_omlx_app(const AppLocation& where) { return resolve_omlx_app_path(where).has_value(); }

std::pair<bool, std::string> launch_omlx_app(const AppLocation& where, const Runner& runner) {
  const std::optional<fs::path> app = resolve_omlx_app_path(where);
  if (!app) {
    std::vector<std::string> names;
    for (const fs::path& candidate : detail::omlx_app_candidates(where)) names.push_back(candidate.string());
    return {false, "oMLX.app not found in: " + rt::text::join(", ", names)};
  }
  RunnerResult result;
  try {
    result = (runner ? runner : run_child)({"open", "-a", app->string()});
  } catch (const rt::OSError& e) {
    return {false, e.what()};
  }
  if (result.returncode == 0) return {true, "launched"};
  const std::string& chosen = !result.stderr_text.empty() ? result.stderr_text : result.stdout_text;
  std::string detail = rt::text::strip(chosen);
  // A silent child that exited with 1 yields "exit 1", so this branch never returns an empty
  // detail.
  if (detail.empty()) detail = "exit " + std::to_string(result.returncode);
  return {false, detail};
}

ProbeResult probe_omlx_endpoint(std::string_view base_url, const ProbeOptions& options) {
  std::string_view base = base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  ProbeResult result;
  result.url = std::string(base) + "/models";
  rt::http::Headers headers;
  // A key that is blank after trimming sends no Authorization header at all.
  if (const std::string key = rt::text::strip(options.api_key); !key.empty()) {
    headers.emplace_back("Authorization", "Bearer " + key);
  }
  try {
    const long status = (options.get ? options.get : http_get)(result.url, options.timeout, headers);
    // A 401 leaves reachable false but still records the status. Both fields are set only after
    // the GET returns, so a throw leaves just the error.
    result.reachable = status < 400;
    result.status = status;
  } catch (const rt::OSError& e) {  // refused, unresolvable, timed out, broken
    result.error = e.what();
  } catch (const rt::ValueError& e) {  // a URL the client cannot send, as from an empty base URL
    result.error = e.what();
  }
  return result;
}

ProbeResult probe_managed_omlx(std::int64_t port, const ManagedProbeOptions& options) {
  return probe_omlx_endpoint(service_catalog::default_omlx_endpoint(port, options.host),
                             {.api_key = options.api_key, .timeout = options.timeout, .get = options.get});
}

ProbeResult wait_for_omlx_endpoint(std::string_view base_url, const WaitOptions& options) {
  // The steady clock keeps wall-clock changes from moving the deadline. It is checked before each
  // sleep, not during a probe, so the wait can overrun by one interval plus one probe: with the
  // defaults, about 15 + 0.5 + 3 seconds.
  const Clock::time_point deadline = Clock::now() + to_ms(options.timeout_s);
  const std::string base(base_url);
  const Probe probe = options.probe ? options.probe : [](const std::string& url, const std::string& key) {
    return probe_omlx_endpoint(url, {.api_key = key});
  };
  const Sleep sleep = options.sleep ? options.sleep : sleep_seconds;
  ProbeResult last = probe(base, options.api_key);
  while (!last.reachable && Clock::now() < deadline) {
    sleep(options.interval_s);
    last = probe(base, options.api_key);
  }
  return last;
}

}  // namespace kavri::omlx_runtime
