// The local model server's app and endpoint: probes and waits against a real HTTP
// server on 127.0.0.1, and the app launch through a stand-in `open` child.
#include "kavri/config/omlx_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "model_endpoint_server.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::omlx_runtime {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using kavri::test_support::make_json;
using kavri::test_support::make_text;
using kavri::test_support::ModelEndpointServer;
using kavri::test_support::RecordedRequest;
using kavri::test_support::ScriptedResponse;
using kavri::test_support::TempTree;
using kavri::testing::ScopedEnv;

TEST(OmlxProbeTest, ProbeMapsAnswersAndFailures) {
  ModelEndpointServer server;
  server.script("/v1/models", {make_json({{"data", Json::array()}}), make_text("no", 401), make_text("", 302)});
  const ProbeResult ok = probe_omlx_endpoint(server.base_url() + "/v1///", {.api_key = "  key  "});
  EXPECT_EQ(ok.payload(), Json::parse(R"({"reachable": true, "url": ")" + server.base_url() +
                                      R"(/v1/models", "status": 200})"));
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer key");
  const ProbeResult denied = probe_omlx_endpoint(server.base_url() + "/v1", {.api_key = "   "});
  EXPECT_FALSE(denied.reachable);
  EXPECT_EQ(denied.status, 401);
  EXPECT_FALSE(denied.error);
  EXPECT_FALSE(server.requests().back().header("Authorization"));
  EXPECT_TRUE(probe_omlx_endpoint(server.base_url() + "/v1").reachable);  // a redirect is an answer

  // The managed endpoint of a port, on loopback by name.
  const auto port = static_cast<std::int64_t>(std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1)));
  const ProbeResult managed = probe_managed_omlx(port);
  EXPECT_EQ(managed.url, "http://localhost:" + std::to_string(port) + "/v1/models");
  EXPECT_EQ(managed.status, 302);

  for (const std::string& base : {std::string("http://127.0.0.1:1/v1"), std::string("")}) {
    const ProbeResult failed = probe_omlx_endpoint(base, {.timeout = 1.0});
    EXPECT_FALSE(failed.reachable) << base;
    EXPECT_EQ(failed.url, base + "/models");
    ASSERT_TRUE(failed.error) << base;
    EXPECT_FALSE(failed.error->empty());
    EXPECT_FALSE(failed.status);
    EXPECT_EQ(failed.payload().size(), 3u);
  }
  // A silent server fails on the probe's time limit, as a result.
  server.script("/slow/models", {[] {
                  ScriptedResponse r = make_text("late");
                  r.delay = std::chrono::milliseconds(2000);
                  return r;
                }()});
  const auto start = std::chrono::steady_clock::now();
  const ProbeResult slow = probe_omlx_endpoint(server.base_url() + "/slow", {.timeout = 0.3});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_TRUE(slow.error);
}

TEST(OmlxProbeTest, WaitProbesUntilReachableOrTheDeadline) {
  ModelEndpointServer server;
  server.script("/v1/models", {make_text("starting", 503), make_text("starting", 503), make_json(Json::object())});
  int sleeps = 0;
  const Sleep count_sleep = [&](double seconds) {
    EXPECT_EQ(seconds, 0.01);
    ++sleeps;
  };
  const ProbeResult up = wait_for_omlx_endpoint(server.base_url() + "/v1",
                                                {.timeout_s = 5.0, .interval_s = 0.01, .sleep = count_sleep});
  EXPECT_TRUE(up.reachable);
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(server.request_count(), 3u);

  // Reachable at once: no sleep; no time left: exactly one probe.
  sleeps = 0;
  EXPECT_TRUE(wait_for_omlx_endpoint(server.base_url() + "/v1", {.sleep = count_sleep}).reachable);
  for (const double limit : {0.0, -3.0}) {
    int probes = 0;
    const Probe down = [&](const std::string& url, const std::string& key) {
      ++probes;
      EXPECT_EQ(key, "k");
      return ProbeResult{.reachable = false, .url = url + "/models", .error = "refused"};
    };
    const ProbeResult last =
        wait_for_omlx_endpoint("http://x/v1", {.api_key = "k", .timeout_s = limit, .probe = down, .sleep = count_sleep});
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(last.error, "refused");
  }
  EXPECT_EQ(sleeps, 0);
}

class OmlxAppTest : public ::testing::Test {
 protected:
  // A stand-in for the platform's `open`, first on PATH: it records its arguments
  // and runs the given script body.
  void fake_open(const std::string& body) {
    const std::string path = tree_.write("bin/open", "#!/bin/sh\necho \"$@\" > " + tree_.path("open.args") + "\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  TempTree tree_{"kavri-omlx-app"};
  ScopedEnv path_{"PATH", tree_.path("bin") + ":" + std::string(::getenv("PATH"))};
};

TEST_F(OmlxAppTest, CandidatesAndNotFoundDetails) {
  const fs::path a = tree_.root() / "A" / "oMLX.app";
  const fs::path b = tree_.root() / "B" / "oMLX.app";
  EXPECT_EQ(detail::omlx_app_candidates({.app_paths = std::vector<fs::path>{a, b, a}}), (std::vector<fs::path>{a, b}));
  EXPECT_EQ(detail::omlx_app_candidates({.app_paths = std::vector<fs::path>{}}), OMLX_APP_BUNDLE_PATHS());
  ASSERT_EQ(OMLX_APP_BUNDLE_PATHS().size(), 2u);
  EXPECT_EQ(OMLX_APP_BUNDLE_PATHS()[0], "/Applications/oMLX.app");
  EXPECT_EQ(launch_omlx_app({.app_paths = std::vector<fs::path>{a, b, a}}),
            std::make_pair(false, "oMLX.app not found in: " + a.string() + ", " + b.string()));

  tree_.write("B/oMLX.app", "");  // a plain file counts as installed
  EXPECT_EQ(resolve_omlx_app_path({.app_paths = std::vector<fs::path>{a, b}}), b);
  EXPECT_TRUE(has_omlx_app({.app_paths = std::vector<fs::path>{a, b}}));
  // One given path is the only candidate, even when others are installed.
  EXPECT_FALSE(has_omlx_app({.app_path = a, .app_paths = std::vector<fs::path>{b}}));
  EXPECT_EQ(launch_omlx_app({.app_path = a, .app_paths = std::vector<fs::path>{b}}).second,
            "oMLX.app not found in: " + a.string());
}

TEST_F(OmlxAppTest, LaunchReportsTheChildsOutcome) {
  const fs::path app = tree_.root() / "oMLX.app";
  fs::create_directories(app);
  const AppLocation where{.app_path = app};
  const std::vector<std::pair<std::string, std::pair<bool, std::string>>> cases = {
      {"exit 0\n", {true, "launched"}},
      {"exit 3\n", {false, "exit 3"}},
      {"echo '  no such app  ' >&2\necho out\nexit 1\n", {false, "no such app"}},
      {"echo '   ' >&2\necho 'from stdout'\nexit 4\n", {false, "exit 4"}},
      {"echo ' only stdout '\nexit 5\n", {false, "only stdout"}},
  };
  for (const auto& [body, expected] : cases) {
    fake_open(body);
    EXPECT_EQ(launch_omlx_app(where), expected) << body;
  }
  EXPECT_EQ(kavri::test_support::read_all(tree_.path("open.args")), "-a " + app.string() + "\n");

  // No `open` command at all: the start failure's text.
  ScopedEnv no_path("PATH", tree_.path("empty"));
  const auto [ok, detail] = launch_omlx_app(where);
  EXPECT_FALSE(ok);
  EXPECT_NE(detail.find("open"), std::string::npos) << detail;
}

// The managed start as set-up runs it: the endpoint is down, the app is launched
// (a child process stands in for it and brings the server up a little later), and
// the wait sees the endpoint answer.
TEST_F(OmlxAppTest, LaunchedAppBringsTheEndpointUp) {
  ModelEndpointServer server;
  const std::string ready = tree_.path("ready");
  server.on("/v1/models", [ready](const RecordedRequest&) {
    return fs::exists(ready) ? make_json({{"data", Json::array()}}) : make_text("", 503);
  });
  const std::string app = tree_.write("Apps/oMLX.app", "#!/bin/sh\nsleep 0.3\ntouch " + ready + "\n");
  ::chmod(app.c_str(), 0755);
  fake_open("(\"$2\" >/dev/null 2>&1 &) ; exit 0\n");

  const std::string base = server.base_url() + "/v1";
  EXPECT_FALSE(probe_omlx_endpoint(base).reachable);
  ASSERT_TRUE(has_omlx_app({.app_path = app}));
  EXPECT_EQ(launch_omlx_app({.app_path = app}), std::make_pair(true, std::string("launched")));
  const ProbeResult up = wait_for_omlx_endpoint(base, {.timeout_s = 10.0, .interval_s = 0.05});
  EXPECT_TRUE(up.reachable);
  EXPECT_EQ(up.status, 200);
}

}  // namespace
}  // namespace kavri::omlx_runtime
