// The real program lists and runs only commands whose handler is built: a declared
// command without one is an unknown word, absent from `kavri help --all`, while the
// built commands of the same declarations stay listed and reachable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kavri/cli/handlers.h"
#include "kavri_program.h"

namespace {

using kavri::test_support::kavri_binary;
using kavri::test_support::KavriRun;
using kavri::test_support::private_program_env;
using kavri::test_support::run_kavri;

class UnbuiltCommands : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kavri_binary())) GTEST_SKIP() << "no kavri binary at " << kavri_binary();
    home_ = testing::TempDir() + "/unbuilt_commands_home";
    std::filesystem::create_directories(home_);
  }
  KavriRun kavri(const std::vector<std::string>& args) {
    KavriRun r = run_kavri(args, home_, std::chrono::seconds(30), private_program_env(home_));
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  std::string home_;
};

// (command word, the handler it stores).
const std::vector<std::pair<std::string, std::string>> DECLARED_HERE{
    {"prepare", "cmd_prepare"}, {"serve", "cmd_serve"},      {"upgrade", "cmd_upgrade"}, {"mcp", "cmd_mcp"},
    {"hermes", "cmd_hermes"},   {"status", "cmd_status"},    {"cache", "cmd_cache"},     {"store", "cmd_store"},
    {"watch", "cmd_watch"},     {"init", "cmd_init"},        {"doctor", "cmd_doctor"},   {"skill", "cmd_skill"},
    {"mem-api", "cmd_mem_api"}, {"openclaw", "cmd_openclaw"}};

TEST_F(UnbuiltCommands, AreUnknownWordsAndNeverListed) {
  const KavriRun all = kavri({"help", "--all"});
  ASSERT_EQ(all.status, 0) << all.err;
  for (const auto& [word, handler] : DECLARED_HERE) {
    if (kavri::cli::handlers::built_handler(handler)) continue;
    // A group word followed by one of its actions is refused the same way.
    for (const std::vector<std::string>& argv :
         std::vector<std::vector<std::string>>{{word}, {"-v", word, "install"}}) {
      const KavriRun r = kavri(argv);
      EXPECT_EQ(r.status, 2) << word;
      EXPECT_EQ(r.out, "") << word;
      EXPECT_TRUE(r.err.starts_with("'" + word + "' is not an kavri command.\n")) << word << ": " << r.err;
    }
    EXPECT_EQ(all.out.find("\n    " + word + " "), std::string::npos) << word << " listed:\n" << all.out;
  }
  // The built commands declared beside them are listed in their groups and run.
  for (const char* word : {"\n    clean ", "\n    index ", "\n    tokenize-server "})
    EXPECT_NE(all.out.find(word), std::string::npos) << word << all.out;
  EXPECT_EQ(kavri({"help"}).out.find("tokenize-server"), std::string::npos);
  const KavriRun socketless = kavri({"tokenize-server"});
  EXPECT_EQ(socketless.status, 2);
  EXPECT_NE(socketless.err.find("kavri tokenize-server: error: the following arguments are required: --socket\n"),
            std::string::npos)
      << socketless.err;
  const KavriRun clean = kavri({"clean", "--help"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_NE(clean.out.find("--unserved"), std::string::npos);
}

}  // namespace
