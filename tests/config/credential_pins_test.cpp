// A project's .kavri/.env may come from a cloned repository: the endpoints it
// writes must not collect the keys the user wrote in the shell or ~/.kavrirc/.env.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kavri/config/layers.h"
#include "kavri/rt/log.h"
#include "config/config_dir_fixture.h"

namespace kavri::config {
namespace {

namespace fs = std::filesystem;

// The URL names no port, so https implies 443. One case below writes the same host in upper case
// with an explicit :443 and another path, and expects the two to count as one origin.
constexpr const char* USER_LLM = "https://llm.provider.example/v1";

class CredentialPinsTest : public test_support::ConfigDirTest {
 protected:
  // The base set-up has to run first: root_ is built from dir_, which the base fills in with the
  // new temporary directory.
  void SetUp() override {
    ConfigDirTest::SetUp();
    root_ = dir_ / "proj";
    fs::create_directories(root_);
  }
  // Writes the two files and loads them from disk. An empty project string writes no file and does
  // not remove an earlier one, whereas the user file is rewritten on each call, even when empty.
  // The shell layer comes from the argument, so a case can supply shell keys without touching the
  // process environment.
  EnvLayers layers(const std::string& project, const std::string& user, const EnvMap& shell = {}) const {
    if (!project.empty()) write(root_ / ".kavri" / ".env", project);
    write(user_dir_ / ".env", user);
    return EnvLayers::load(root_, shell);
  }
  fs::path root_;
};

// The fields of a WithheldCredential that differ from case to case. user_endpoint is empty when
// the user configured no endpoint for that route.
struct Withheld {
  std::string capability;
  std::string url_env;
  std::string user_endpoint;
};

// One row of the table. withheld must match in full and in order, while sends lists just the
// routes worth checking, so a route left out of it is not compared.
struct Case {
  std::string name;
  std::string project;
  std::string user;
  EnvMap shell;
  std::vector<Withheld> withheld;
  // The key a request to each route sends once the layers are resolved.
  std::map<std::string, std::string> sends;
};

TEST_F(CredentialPinsTest, ProjectEndpointsGetOnlyTheProjectsOwnKeys) {
  const std::string user_llm = std::string("KAVRI_LLM_URL=") + USER_LLM + "\nKAVRI_LLM_API_KEY=sk-user\n";
  // In the final_sort row the expected user endpoint is USER_LLM although the user set only
  // KAVRI_LLM_URL, because that route falls back to the shared LLM URL. In the row with two global
  // keys, the project's key goes to the rerank server it chose, while llm keeps sk-global.
  const std::vector<Case> cases = {
      {"no project file", "", user_llm, {}, {}, {{"llm", "sk-user"}, {"ask_llm", "sk-user"}}},
      {"project LLM elsewhere: the LLM and the routes that follow its URL are withheld",
       "KAVRI_LLM_URL=http://127.0.0.1:18081/v1\n",
       user_llm,
       {},
       {{"llm", "KAVRI_LLM_URL", USER_LLM}, {"ask_llm", "KAVRI_LLM_URL", USER_LLM}, {"vlm", "KAVRI_LLM_URL", USER_LLM}},
       {{"llm", "dur-ovavar"}, {"ask_llm", "dur-ovavar"}, {"vlm", "dur-ovavar"}}},
      {"project LLM on the user's origin under another path",
       "KAVRI_LLM_URL=https://LLM.provider.example:443/other\n",
       user_llm,
       {},
       {},
       {{"llm", "sk-user"}}},
      {"project writes both URL and key", "KAVRI_LLM_URL=http://127.0.0.1:18081/v1\nKAVRI_LLM_API_KEY=sk-project\n",
       user_llm, {}, {}, {{"llm", "sk-project"}, {"ask_llm", "sk-project"}}},
      {"only the shell holds a key and the user has no LLM endpoint",
       "KAVRI_LLM_URL=http://127.0.0.1:18081/v1\n",
       "",
       {{"KAVRI_LLM_API_KEY", "sk-shell"}},
       {{"llm", "KAVRI_LLM_URL", ""}, {"ask_llm", "KAVRI_LLM_URL", ""}, {"vlm", "KAVRI_LLM_URL", ""}},
       {{"llm", "dur-ovavar"}}},
      {"global key only, project rerank elsewhere",
       "KAVRI_RERANK_URL=http://localhost:18081\n",
       "KAVRI_API_KEY=sk-global\n",
       {},
       {{"rerank", "KAVRI_RERANK_URL", ""}},
       {{"rerank", "dur-ovavar"}, {"embedding", "sk-global"}, {"llm", "sk-global"}}},
      {"global key withheld but the project's own global key is sent",
       "KAVRI_RERANK_URL=http://localhost:18081\nKAVRI_API_KEY=sk-project\n",
       "KAVRI_API_KEY=sk-global\n",
       {{"KAVRI_API_KEY", "sk-global"}},
       {{"rerank", "KAVRI_RERANK_URL", ""}},
       {{"rerank", "sk-project"}, {"llm", "sk-global"}}},
      {"an empty project override leaves the user's endpoint", "KAVRI_ASK_LLM_URL=\n", user_llm, {}, {},
       {{"ask_llm", "sk-user"}}},
      {"the project's OPENAI_* group is its own LLM", "OPENAI_API_KEY=sk-openai\nOPENAI_BASE_URL=http://127.0.0.1:9/v1\n",
       "KAVRI_API_KEY=sk-global\n", {}, {}, {{"llm", "sk-openai"}, {"ask_llm", "sk-openai"}}},
      {"a project that sets keys only writes no endpoint", "KAVRI_LLM_API_KEY=sk-project\n",
       std::string("KAVRI_LLM_URL=") + USER_LLM + "\n", {}, {}, {{"llm", "sk-project"}}},
      {"a malformed value pins nothing", "KAVRI_LLM_URL=http://127.0.0.1:18081/v1\nKAVRI_EMBED_DIM=wide\n", user_llm,
       {}, {}, {}},
      {"final sort elsewhere", "KAVRI_LLM_FINAL_SORT_URL=http://127.0.0.1:18082/v1\n",
       user_llm + "KAVRI_API_KEY=sk-global\n", {},
       {{"final_sort", "KAVRI_LLM_FINAL_SORT_URL", USER_LLM}}, {{"llm", "sk-user"}}},
      {"web search endpoint elsewhere", "KAVRI_SEARXNG_URL=http://127.0.0.1:18083\n",
       "KAVRI_SEARXNG_URL=https://search.example\nKAVRI_SEARXNG_API_KEY=sx-user\n", {},
       {{"searxng", "KAVRI_SEARXNG_URL", "https://search.example"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one tree. Without this, a case with an empty project string would load the
    // file written by the case before it.
    fs::remove_all(root_ / ".kavri");
    const EnvLayers l = layers(c.project, c.user, c.shell);
    std::vector<Withheld> got;
    for (const WithheldCredential& w : l.withheld_credentials()) {
      // The key variable is looked up from the setting name, which is the capability plus
      // _api_key: rerank gives rerank_api_key. final_sort is the exception, since its setting
      // carries an llm_ prefix.
      EXPECT_EQ(w.key_env, Settings::variable_of(w.capability == "final_sort" ? "llm_final_sort_api_key"
                                                                              : w.capability + "_api_key"));
      EXPECT_FALSE(w.endpoint.empty());
      got.push_back({w.capability, w.url_env, w.user_endpoint});
    }
    // An ASSERT, because the loop below indexes both lists by the same i. A mismatch ends the
    // whole test, so later cases do not run.
    ASSERT_EQ(got.size(), c.withheld.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].capability, c.withheld[i].capability);
      EXPECT_EQ(got[i].url_env, c.withheld[i].url_env);
      EXPECT_EQ(got[i].user_endpoint, c.withheld[i].user_endpoint);
    }
    const EnvMap resolved = l.resolve();
    // The row is picked out by its name, so this text and the table entry must change together.
    // With KAVRI_EMBED_DIM=wide the resolved map has to equal the plain merge, and the case stops
    // before Settings are built from it.
    if (c.name == "a malformed value pins nothing") {
      EXPECT_EQ(resolved, l.merge());
      continue;
    }
    const Settings s = Settings::from_resolved(resolved);
    for (const auto& [route, key] : c.sends) EXPECT_EQ(s.request_api_key(route), key) << route;
    // Looks at the request table itself, so it also covers withheld routes that have no entry in
    // sends. For the final_sort and searxng rows this is the only check on the key of the withheld
    // route.
    for (const auto& [route, request] : credential_requests(s, resolved)) {
      for (const Withheld& w : c.withheld) {
        if (w.capability != route) continue;
        // A withheld route carries none of the user's keys.
        EXPECT_NE(request.key, "sk-user") << route;
        EXPECT_NE(request.key, "sk-shell") << route;
        EXPECT_NE(request.key, "sk-global") << route;
        EXPECT_NE(request.key, "sx-user") << route;
      }
    }
  }
}

// Compares the keys sent with the plain merge against those sent after resolve(). Withholding the
// LLM key must not disturb a route whose endpoint the user wrote.
TEST_F(CredentialPinsTest, RoutesThatAreNotWithheldKeepTheKeyTheyBorrowed) {
  // The user's own OCR service shares a host with the project's chosen LLM: it
  // inherited the shared LLM key before the pin and still sends it.
  const EnvLayers l = layers("KAVRI_LLM_URL=http://127.0.0.1:18081/v1\n",
                             std::string("KAVRI_LLM_URL=") + USER_LLM +
                                 "\nKAVRI_LLM_API_KEY=sk-user\nKAVRI_OCR_URL=http://127.0.0.1:18081/ocr\n");
  const EnvMap merged = l.merge();
  const Settings before = Settings::from_resolved(merged);
  ASSERT_EQ(before.ocr_request_api_key(), "sk-user");
  const Settings after = Settings::from_resolved(l.resolve());
  EXPECT_EQ(after.llm_request_api_key(), "dur-ovavar");
  const auto sent_before = credential_requests(before, merged);
  const auto sent_after = credential_requests(after, l.resolve());
  // The two tables are compared by position, so they need the same length and the same route
  // order.
  ASSERT_EQ(sent_before.size(), sent_after.size());
  for (std::size_t i = 0; i < sent_before.size(); ++i) {
    const std::string& route = sent_before[i].first;
    // These three routes follow the LLM URL the project wrote, so their key is expected to change;
    // every other route must send what it sent before.
    if (route == "llm" || route == "ask_llm" || route == "vlm") continue;
    EXPECT_EQ(sent_after[i].second.key, sent_before[i].second.key) << route;
  }
}

// Checks the exact text, number and order of the warnings, and that no key leaks into the log.
TEST_F(CredentialPinsTest, LoadWarnsOncePerProjectUrlVariableNamingTheFile) {
  rt::log::CaptureSink capture;
  const std::string user = std::string("KAVRI_LLM_URL=") + USER_LLM +
                           "\nKAVRI_LLM_API_KEY=sk-user\nKAVRI_API_KEY=sk-global\n";
  const std::string project = "KAVRI_LLM_URL=http://127.0.0.1:18081/v1\nKAVRI_RERANK_URL=http://127.0.0.1:18082\n";
  // Three rounds over the same files must still give one warning per variable, so repeats have to
  // be suppressed across loads.
  for (int i = 0; i < 3; ++i) layers(project, user).resolve();
  std::vector<std::string> warned;
  // Keeps only warnings from the kavri.config logger, so that unrelated records cannot upset the
  // exact comparison.
  for (const auto& r : capture.records()) {
    if (r.level == rt::log::Level::WARNING && r.name == "kavri.config") warned.push_back(r.message);
  }
  const std::string file = (root_ / ".kavri" / ".env").string();
  // In route order: rerank comes before the LLM routes.
  const std::vector<std::string> want = {
      "KAVRI_RERANK_URL in " + file +
          " points rerank at http://127.0.0.1:18082, which is not your own endpoint: your API keys are not sent "
          "there (set KAVRI_RERANK_API_KEY in that file to use a key of the project's)",
      "KAVRI_LLM_URL in " + file +
          " points llm, ask_llm, vlm at http://127.0.0.1:18081/v1, which is not your own endpoint: your API keys "
          "are not sent there (set KAVRI_LLM_API_KEY, KAVRI_ASK_LLM_API_KEY, KAVRI_VLM_API_KEY in that file to use "
          "a key of the project's)",
  };
  // Two messages for four affected routes: llm, ask_llm and vlm share KAVRI_LLM_URL and are named
  // together in one.
  EXPECT_EQ(warned, want);
  // Searches every captured line, not just the warnings. Both keys in this test start with sk-, so
  // the prefix is enough to find either.
  for (const std::string& line : capture.lines()) EXPECT_EQ(line.find("sk-"), std::string::npos) << line;
}

}  // namespace
}  // namespace kavri::config
