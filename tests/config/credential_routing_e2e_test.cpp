// A real search sends each endpoint only the key its author may give it: the
// program runs as a user would, against a real HTTP endpoint on 127.0.0.1 that
// records the authorization every request carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/rt/process.h"
#include "kavri/rt/text.h"
#include "local_http_server.h"
#include "test_files.h"
#include "test_paths.h"

extern char** environ;

namespace kavri::config {
namespace {

namespace fs = std::filesystem;
namespace process = rt::process;

const fs::path& kavri_binary() {
  static const fs::path path = fs::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
  return path;
}

// Every Authorization header the endpoint saw.
class RecordingEndpoint {
 public:
  RecordingEndpoint()
      : server_([this](int fd, const std::string& head, test_support::LocalHttpServer&) {
          {
            std::lock_guard lock(mu_);
            for (const std::string& line : rt::text::splitlines(head)) {
              if (rt::text::lower(line).starts_with("authorization:")) auth_.push_back(rt::text::strip(line.substr(14)));
            }
            ++requests_;
          }
          test_support::LocalHttpServer::send_all(fd, test_support::LocalHttpServer::response(401, R"({"error": "unauthorized"})"));
        }) {}
  std::string endpoint() const { return server_.endpoint(); }
  std::vector<std::string> auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> auth_;
  int requests_ = 0;
  test_support::LocalHttpServer server_;
};

class CredentialRoutingE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kavri_binary())) GTEST_SKIP() << "no kavri binary at " << kavri_binary();
    tree_.write("repo/src/locks.c", "/* spin lock helpers */\nvoid spin_lock(int *l) { while (*l) {} *l = 1; }\n");
    tree_.write("repo/docs/locks.md", "# Locks\n\nA spin lock busy-waits until the lock is free.\n");
    // The part-of-speech tagger's files, as set-up would leave them (a tiny model).
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    tree_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    tree_.write(tagger + ".tagdict.json", R"({"lock": "NN"})");
    tree_.write(tagger + ".classes.json", R"(["NN"])");
  }
  // Runs `kavri search --mode normal --json` over the repository with its own HOME.
  std::string search() {
    process::SpawnOptions spawn;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.starts_with("KAVRI_") || entry.starts_with("OPENAI_") || entry.starts_with("HOME=") ||
          entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=")) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("HOME=" + tree_.path("home"));
    env.push_back("NLTK_DATA=" + tree_.path("nltk"));
    spawn.env = env;
    spawn.argv = {kavri_binary().string(), "search", "--mode", "normal", "--json", "spin lock", tree_.path("repo")};
    process::RunOptions options;
    options.deadline = process::Clock::now() + std::chrono::seconds(60);
    const process::RunResult r = process::run(spawn, options);
    EXPECT_FALSE(r.timed_out);
    return r.stderr_data;
  }
  test_support::TempTree tree_{"kavri-cred"};
};

TEST_F(CredentialRoutingE2eTest, AProjectWrittenEndpointNeverReceivesTheUsersKey) {
  RecordingEndpoint endpoint;
  tree_.write("repo/.kavri/.env", "KAVRI_RERANK_URL=" + endpoint.endpoint() + "\n");
  tree_.write("home/.kavrirc/.env", "KAVRI_API_KEY=sk-user-secret\n");
  const std::string err = search();
  ASSERT_GT(endpoint.requests(), 0) << err;
  // The request still goes out, carrying at most the placeholder that the project's
  // own (absent) keys give it, and fails authentication visibly.
  for (const std::string& auth : endpoint.auth()) EXPECT_EQ(auth, "Bearer dur-ovavar");
  EXPECT_NE(err.find("KAVRI_RERANK_URL in " + tree_.path("repo/.kavri/.env") + " points rerank at " +
                     endpoint.endpoint() + ", which is not your own endpoint"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("sk-user-secret"), std::string::npos);
}

TEST_F(CredentialRoutingE2eTest, TheUsersOwnEndpointReceivesTheUsersKey) {
  RecordingEndpoint endpoint;
  tree_.write("repo/.kavri/.env", "KAVRI_CODE_LANG=c\n");
  tree_.write("home/.kavrirc/.env", "KAVRI_RERANK_URL=" + endpoint.endpoint() + "\nKAVRI_API_KEY=sk-user-secret\n");
  const std::string err = search();
  ASSERT_GT(endpoint.requests(), 0) << err;
  ASSERT_FALSE(endpoint.auth().empty()) << err;
  for (const std::string& auth : endpoint.auth()) EXPECT_EQ(auth, "Bearer sk-user-secret");
  EXPECT_EQ(err.find("not your own endpoint"), std::string::npos) << err;
}

}  // namespace
}  // namespace kavri::config
