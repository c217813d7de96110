// The capability catalog and where the managed local model server listens.
#include "kavri/config/service_catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "kavri/config/settings.h"
#include "scoped_env.h"

namespace kavri::service_catalog {
namespace {

namespace fs = std::filesystem;

// The ids are compared as an ordered list, so moving a descriptor fails the test just as adding or
// removing one does.
TEST(ServiceCatalog, NineCapabilitiesAndTheirLookups) {
  std::vector<std::string> ids;
  for (const auto& d : CAPABILITY_DESCRIPTORS()) ids.push_back(d.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"embedding", "llm", "ask_llm", "rerank", "ocr", "vlm", "decision", "nlp",
                                           "web_search"}));
  EXPECT_EQ(VALID_CAPABILITY_IDS().size(), 9u);
  const auto web = get_capability_descriptor("web_search");
  ASSERT_TRUE(web);
  EXPECT_EQ(*web, (CapabilityDescriptor{"web_search", "Web Search", "searxng_url", "", "", {"KAVRI_SEARXNG_URL"}, "",
                                        "", "", "none"}));
  // nlp is the one checked here with no endpoint at all: its url field and environment keys are
  // empty, and a backend field selects the implementation instead.
  const auto nlp = get_capability_descriptor("nlp");
  ASSERT_TRUE(nlp);
  EXPECT_EQ(nlp->url_field, "");
  EXPECT_TRUE(nlp->endpoint_env_keys.empty());
  EXPECT_EQ(nlp->backend_field, "nlp_backend");
  EXPECT_EQ(nlp->probe_kind, "builtin-local");
  EXPECT_EQ(get_capability_descriptor("decision")->probe_kind, "tarmelion");
  EXPECT_EQ(get_capability_descriptor("embedding")->mode_required, "fast");
  // Lookup is exact and case-sensitive, so "LLM" does not find "llm". "sparse" has settings fields
  // of its own but no entry in this catalog.
  EXPECT_FALSE(get_capability_descriptor("LLM"));
  EXPECT_FALSE(get_capability_descriptor("sparse"));
  // Eight keys for nine capabilities: nlp lists no endpoint variable and so adds nothing to this
  // reverse map.
  EXPECT_EQ(CAPABILITY_ENDPOINT_ENV_KEY_TO_ID().size(), 8u);
  EXPECT_EQ(CAPABILITY_ENDPOINT_ENV_KEY_TO_ID().at("KAVRI_SEARXNG_URL"), "web_search");
  EXPECT_EQ(CAPABILITY_MODEL_ENV_KEY_TO_ID().size(), 7u);
  EXPECT_EQ(CAPABILITY_MODEL_ENV_KEY_TO_ID().at("KAVRI_DECISION_MODEL"), "decision");
  EXPECT_EQ(CAPABILITY_BACKEND_ENV_KEY_TO_ID(),
            (std::map<std::string, std::string, std::less<>>{{"KAVRI_NLP_BACKEND", "nlp"}}));
  // Every field the table names is a field of the settings record.
  for (const auto& d : CAPABILITY_DESCRIPTORS()) {
    // An empty name means the capability has no such field. The others must resolve through
    // find_field, so renaming a setting without updating the catalog shows up here.
    for (const std::string& field : {d.url_field, d.model_field, d.backend_field}) {
      if (field.empty()) continue;
      EXPECT_NE(config::Settings::find_field(field), nullptr) << d.id << " " << field;
    }
  }
}

// Gives each test a fresh HOME, so the reader, which looks for .omlx/settings.json below it, sees
// only what write() put there.
class OmlxSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this writable string, and the final
    // directory name is read back from the same buffer.
    std::string tmpl = (fs::temp_directory_path() / "kavri_omlx_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    home_env_.emplace("HOME", home_.string());
  }
  void TearDown() override { fs::remove_all(home_); }
  // Replaces the file on each call. The stream is a temporary that closes at the end of its
  // statement, so the content is on disk before the path is returned.
  std::string write(const std::string& json) {
    fs::create_directories(home_ / ".omlx");
    std::ofstream(home_ / ".omlx" / "settings.json", std::ios::binary) << json;
    return (home_ / ".omlx" / "settings.json").string();
  }
  fs::path home_;
  std::optional<kavri::testing::ScopedEnv> home_env_;
};

TEST_F(OmlxSettingsTest, WithoutASettingsFileTheDefaultsHold) {
  EXPECT_EQ(read_omlx_settings(), (std::pair<std::int64_t, std::string>{8765, ""}));
  EXPECT_EQ(read_omlx_context_window(), 0);
  EXPECT_EQ(configured_omlx_endpoint(), "http://localhost:8765/v1");
  EXPECT_EQ(default_omlx_endpoint(9001, "::1"), "http://::1:9001/v1");
}

TEST_F(OmlxSettingsTest, PortKeyAndWindowAreReadAfreshFromTheFile) {
  struct Case {
    std::string json;
    std::int64_t port;
    std::string key;
    std::int64_t window;
  };
  // Numbers may be given as text ("9001" gives 9001), fractions are cut off (9001.9 gives 9001),
  // keys are trimmed, and a negative or null window becomes 0. A section of the wrong type loses
  // only its own values: with "server" as text the port stays 8765, yet the key k2 is still read.
  // Broken JSON gives the defaults.
  const std::vector<Case> cases = {
      {R"({"server": {"port": "9001"}, "auth": {"api_key": " k "}, "sampling": {"max_context_window": "32768"}})",
       9001, "k", 32768},
      {R"({"server": {"port": 9001.9}, "sampling": {"max_context_window": -5}})", 9001, "", 0},
      {R"({"server": {"port": -1}, "sampling": 7})", -1, "", 0},
      // A port that is no integer ends the reading: the key is not taken either.
      {R"({"server": {"port": "nine"}, "auth": {"api_key": "k"}})", 8765, "", 0},
      {R"({"server": "9001", "auth": {"api_key": "  k2\t"}, "sampling": {"max_context_window": null}})", 8765, "k2",
       0},
      {R"([1, 2])", 8765, "", 0},
      {R"(12)", 8765, "", 0},
      {R"({"server": )", 8765, "", 0},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.json);
    // The call without a path and the call with the explicit one must agree, and the next case's
    // rewrite must show at once, so no earlier result may be kept.
    EXPECT_EQ(read_omlx_settings(), (std::pair<std::int64_t, std::string>{c.port, c.key})) << c.json;
    EXPECT_EQ(read_omlx_settings(path), (std::pair<std::int64_t, std::string>{c.port, c.key})) << c.json;
    EXPECT_EQ(read_omlx_context_window(), c.window) << c.json;
  }
}

TEST_F(OmlxSettingsTest, FiveCapabilitiesShareTheManagedEndpoint) {
  write(R"({"server": {"port": 9123}, "auth": {"api_key": "secret"}})");
  for (const char* id : {"embedding", "llm", "rerank", "ocr", "vlm"}) {
    EXPECT_EQ(managed_endpoint_for_capability(id), "http://localhost:9123/v1") << id;
  }
  // ask_llm gets no managed endpoint although llm does, and unknown or empty ids give empty text
  // rather than an error.
  for (const char* id : {"ask_llm", "decision", "nlp", "web_search", "sparse", ""}) {
    EXPECT_EQ(managed_endpoint_for_capability(id), "") << id;
  }
  // The key in the file must not leak into the endpoint text.
  EXPECT_EQ(configured_omlx_endpoint("127.0.0.1").find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kavri::service_catalog
