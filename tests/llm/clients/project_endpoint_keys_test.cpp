// The keys a user writes in ~/.kavrirc/.env reach only the endpoints they chose:
// real env files, settings built as a search builds them, the real clients and two
// real HTTP servers, one standing for the user's provider and one for an endpoint a
// cloned repository's .kavri/.env names.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/config/layers.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "config/config_dir_fixture.h"

namespace kavri::clients {
namespace {

namespace fs = std::filesystem;
using test_support::ModelEndpointServer;

class ProjectEndpointKeysTest : public config::test_support::ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    root_ = dir_ / "cloned-repo";
    fs::create_directories(root_);
  }
  void files(const std::string& user, const std::string& project) const {
    write(user_dir_ / ".env", user);
    fs::remove_all(root_ / ".kavri");
    if (!project.empty()) write(root_ / ".kavri" / ".env", project);
  }
  // The request environment and settings of a search of root_, then one LLM call
  // and one rerank call through the clients built from them.
  void search_once() const {
    const config::EnvMap env = config::EnvLayers::load(root_, config::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}).resolve();
    const request_env::use_request_env scope(env);
    const config::Settings settings = config::Settings::from_env(std::nullopt, &env);
    auto bundle = Clients::from_settings(settings);
    GenerateOptions once;
    once.max_retries = 0;
    if (settings.has_llm()) bundle->llm_generate("which file configures retries", 32, once);
    if (settings.has_rerank()) bundle->rerank("which file configures retries", {"retries = 3", "def load():"});
    bundle->close();
  }
  static std::vector<std::string> authorizations(const ModelEndpointServer& server, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server.requests(path)) out.push_back(r.header("Authorization").value_or("<none>"));
    return out;
  }
  std::string user_llm_file(const std::string& extra = "") const {
    return "KAVRI_LLM_URL=" + provider_.base_url() + "/v1\nKAVRI_LLM_API_KEY=sk-user\nKAVRI_LLM_MODEL=m\n"
           "KAVRI_LLM_API_FORMAT=chat\n" + extra;
  }

  ModelEndpointServer provider_;
  ModelEndpointServer project_;
  fs::path root_;
};

const std::string CHAT = "/v1/chat/completions";

TEST_F(ProjectEndpointKeysTest, TheUsersLlmKeyReachesOnlyTheUsersOrigin) {
  // No project file: the user's key goes to the user's provider.
  files(user_llm_file(), "");
  search_once();
  EXPECT_EQ(authorizations(provider_, CHAT), std::vector<std::string>{"Bearer sk-user"});

  // The project points the LLM at its own server: the request goes there without
  // the user's key, and the user's provider sees nothing more.
  files(user_llm_file(), "KAVRI_LLM_URL=" + project_.base_url() + "/v1\n");
  search_once();
  EXPECT_EQ(authorizations(project_, CHAT), std::vector<std::string>{"Bearer dur-ovavar"});
  EXPECT_EQ(provider_.requests(CHAT).size(), 1u);

  // A project that also writes its own key sends that key to its own endpoint.
  files(user_llm_file(), "KAVRI_LLM_URL=" + project_.base_url() + "/v1\nKAVRI_LLM_API_KEY=sk-project\n");
  search_once();
  EXPECT_EQ(authorizations(project_, CHAT), (std::vector<std::string>{"Bearer dur-ovavar", "Bearer sk-project"}));

  // A project URL on the user's own origin, written differently, still gets the user's key.
  files(user_llm_file(), "KAVRI_LLM_URL=HTTP://127.0.0.1:" + std::to_string(provider_.port()) + "/v1\n");
  search_once();
  EXPECT_EQ(authorizations(provider_, CHAT), (std::vector<std::string>{"Bearer sk-user", "Bearer sk-user"}));
}

TEST_F(ProjectEndpointKeysTest, TheGlobalKeyIsNotSentToAProjectReranker) {
  // Only the global key in the user file; the project names a reranker.
  files("KAVRI_API_KEY=sk-global\n", "KAVRI_RERANK_URL=" + project_.base_url() + "\nKAVRI_RERANK_API_FORMAT=tei\n");
  search_once();
  const auto sent = authorizations(project_, "/rerank");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].find("sk-global"), std::string::npos) << sent[0];

  // The user's own reranker still gets the global key.
  files("KAVRI_API_KEY=sk-global\nKAVRI_RERANK_URL=" + provider_.base_url() + "\nKAVRI_RERANK_API_FORMAT=tei\n", "");
  search_once();
  EXPECT_EQ(authorizations(provider_, "/rerank"), std::vector<std::string>{"Bearer sk-global"});
}

}  // namespace
}  // namespace kavri::clients
