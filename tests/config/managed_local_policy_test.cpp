// Whether this machine can run the managed local model stack, and whether the
// configuration points away from it.
#include "kavri/config/managed_local_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavri/config/settings.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::managed_local_policy {
namespace {

using config::Settings;

// Redirects HOME so that the port is read from the temporary tree and not from the machine's own
// settings. home_ must come before home_env_, which takes its path. A test that writes no settings
// file gets the default port, 8765.
class ManagedLocalPolicy : public ::testing::Test {
 protected:
  // The managed server's port comes from its own settings file under HOME.
  void write_omlx_port(int port) {
    // The directory has to exist first, because opening a file stream does not create it and would
    // fail silently. The stream is a temporary, so the file is flushed and closed by the end of
    // the statement, before the policy reads it.
    std::filesystem::create_directories(home_.root() / ".omlx");
    std::ofstream(home_.root() / ".omlx" / "settings.json") << "{\"server\": {\"port\": " << port << "}}";
  }
  test_support::TempTree home_{"kavri-managed-policy"};
  kavri::testing::ScopedEnv home_env_{"HOME", home_.root().string()};
};

TEST_F(ManagedLocalPolicy, OverrideAndItsSourceFollowTheFourEndpoints) {
  struct Case {
    const char* what;
    // A pointer to member lets each row choose which URL of the settings it fills in.
    std::string Settings::*field;
    std::string value;
    bool override_;
    const char* source;
  };
  const std::vector<Case> cases = {
      {"blank", &Settings::llm_url, "  \t ", false, "external_local"},
      {"managed endpoint with blanks", &Settings::llm_url, "  http://localhost:8765/v1 ", false, "external_local"},
      {"trailing slash", &Settings::rerank_url, "http://localhost:8765/v1/", true, "external_local"},
      {"loopback address", &Settings::embedding_url, "http://127.0.0.1:8765/v1", true, "external_local"},
      {"IPv6 loopback", &Settings::ocr_url, "http://[::1]:8765/v1", true, "external_local"},
      {"loopback in capitals", &Settings::ocr_url, "http://LOCALHOST:9/v1", true, "external_local"},
      {"local, no scheme", &Settings::llm_url, "localhost:8765/v1", true, "external_local"},
      {"remote, no scheme", &Settings::llm_url, "api.example.com:443/v1", true, "external_local"},
      {"unclosed bracket", &Settings::embedding_url, "http://[::1:8765/v1", true, "external_local"},
      {"another 127 address", &Settings::llm_url, "http://127.0.0.2:8765/v1", true, "cloud"},
      {"remote", &Settings::rerank_url, "https://rerank.example.com/v1", true, "cloud"},
      {"vision only", &Settings::vlm_url, "https://vlm.example.com/v1", false, "external_local"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row keep the earlier row's URL from affecting this one.
    Settings s;
    s.*c.field = c.value;
    EXPECT_EQ(has_explicit_runtime_override(s), c.override_) << c.what;
    EXPECT_EQ(explicit_runtime_override_source(s), c.source) << c.what;
  }
  // One remote capability makes the whole runtime a cloud one.
  Settings mixed;
  // Alone, this loopback URL would give "external_local"; the remote one below outweighs it.
  mixed.embedding_url = "http://127.0.0.1:9000/v1";
  mixed.ocr_url = "https://ocr.example.com/v1";
  EXPECT_EQ(explicit_runtime_override_source(mixed), "cloud");
}

TEST_F(ManagedLocalPolicy, ManagedEndpointFollowsTheServersPortAndTheSettingsBuild) {
  // Moves the managed endpoint to port 9000. The default address on 8765 then becomes just another
  // local server and counts as an override, while port 9000 does not.
  write_omlx_port(9000);
  Settings s;
  s.embedding_url = "http://localhost:8765/v1";
  EXPECT_TRUE(has_explicit_runtime_override(s));
  EXPECT_EQ(explicit_runtime_override_source(s), "external_local");
  s.embedding_url = "http://localhost:9000/v1";
  EXPECT_FALSE(has_explicit_runtime_override(s));

  // The settings drop an /embeddings suffix, so the managed endpoint spelled with it
  // is still the managed endpoint; the OpenAI fallback counts as configured.
  const Settings built = Settings::from_resolved({{"KAVRI_EMBEDDING_URL", "http://localhost:9000/v1/embeddings/"}});
  EXPECT_FALSE(has_explicit_runtime_override(built));
  const Settings fallback = Settings::from_resolved({{"OPENAI_API_KEY", "sk-x"}});
  // Stops here if the key alone did not switch the fallback on, since the two checks below would
  // then say nothing about it.
  ASSERT_TRUE(fallback.llm_from_openai_fallback());
  EXPECT_TRUE(has_explicit_runtime_override(fallback));
  EXPECT_EQ(explicit_runtime_override_source(fallback), "cloud");
}

TEST_F(ManagedLocalPolicy, StatusRowsFirstMatchWins) {
  Settings none;
  Settings remote;
  remote.llm_url = "https://llm.example.com/v1";
  using S = ManagedLocalPlatformStatus;
  struct Case {
    const Settings* settings;
    bool supported, auto_start;
    S want;
  };
  // The platform is checked first, then an override, then the auto-start setting. In the third row
  // auto-start stays enabled but is not active. In the last row the unsupported platform decides
  // the reason, the source is "external_local" despite the remote URL, and auto-start reads as
  // disabled although true was passed in; the override flag is still reported.
  const std::vector<Case> cases = {
      {&none, true, false, S{"p", "P", true, "managed_local", false, false, false, "disabled"}},
      {&none, true, true, S{"p", "P", true, "managed_local", true, true, false, "managed_local_auto"}},
      {&remote, true, true, S{"p", "P", true, "cloud", true, false, true, "explicit_runtime_override"}},
      {&remote, false, true, S{"p", "P", false, "external_local", false, false, true, "unsupported_platform"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::status_for(*c.settings, "p", "P", c.supported, c.auto_start), c.want) << c.want.reason;
  }
  // The payload keeps insertion order, so comparing the keys as a list fixes their sequence as
  // well as their names.
  const auto payload = cases[2].want.to_payload();
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform_id", "platform_label", "managed_local_supported",
                                            "recommended_source", "managed_local_auto_start_enabled",
                                            "managed_local_auto_start_active", "explicit_runtime_override",
                                            "reason"}));
  EXPECT_EQ(payload["recommended_source"], "cloud");
}

TEST(ManagedLocalPlatform, IdsLabelsAndSupport) {
  struct Case {
    const char* sysname;
    const char* machine;
    const char* id;
    const char* label;
  };
  // The machine name is trimmed and compared without case, so "ARM64" is still Apple Silicon. A
  // system without its own rule gets its lowercased name as id and the machine in its label, as in
  // "FreeBSD (amd64)", whereas Linux leaves the machine out. Empty names become "unknown".
  const std::vector<Case> cases = {
      {"Darwin", "arm64", "macos_arm64", "macOS Apple Silicon"},
      {"Darwin", "ARM64", "macos_arm64", "macOS Apple Silicon"},
      {"Darwin", "x86_64", "macos_other", "macOS (non-Apple-Silicon)"},
      {"Linux", "aarch64", "linux", "Linux"},
      {"FreeBSD", " amd64 ", "freebsd", "FreeBSD (amd64)"},
      {"", "", "unknown", "Unknown OS (unknown)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::platform_id_for(c.sysname, c.machine), c.id) << c.sysname << " " << c.machine;
    EXPECT_EQ(detail::platform_label_for(c.sysname, c.machine), c.label) << c.sysname << " " << c.machine;
  }
  // This machine: whatever it is, only macOS on arm64 is supported, and the status
  // agrees with the single answers.
  const auto status = build_managed_local_platform_status(Settings{});
  // These compare the functions with one another instead of with fixed values, so the test passes
  // on whatever system runs it.
  EXPECT_EQ(status.platform_id, managed_local_platform_id());
  EXPECT_EQ(status.platform_label, managed_local_platform_label());
  EXPECT_EQ(status.managed_local_supported, managed_local_platform_id() == "macos_arm64");
  EXPECT_EQ(is_managed_local_supported_platform(), status.managed_local_supported);
  // Default settings leave auto-start off, so this holds on a supported machine too.
  EXPECT_FALSE(status.managed_local_auto_start_enabled);
}

}  // namespace
}  // namespace kavri::managed_local_policy
