// The real program registers `setup` and `mem` only once their handlers are built:
// until then each word, with or without its sub-commands, is an unknown command and
// neither help listing names it.
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/cli/handlers.h"
#include "kavri_program.h"

namespace {

using kavri::test_support::KavriRun;
using kavri::test_support::private_program_env;
using kavri::test_support::run_kavri;

TEST(SetupAndMemProgram, ListedOnlyWithABuiltHandler) {
  const std::filesystem::path home = std::filesystem::path(testing::TempDir()) / "kavri_setup_mem_home";
  std::filesystem::create_directories(home);
  const auto env = private_program_env(home.string());
  struct Case {
    std::vector<std::string> argv;
    const char* word;
    const char* handler;
  };
  const std::vector<Case> cases{
      {{"setup"}, "setup", "cmd_setup"},
      {{"setup", "codex", "--scope", "project"}, "setup", "cmd_setup"},
      {{"mem", "recall", "where", "--format", "json"}, "mem", "cmd_mem"},
      {{"mem", "store", "list", "--store", home.string()}, "mem", "cmd_mem"},
      {{"help", "mem"}, "mem", "cmd_mem"},
  };
  for (const Case& c : cases) {
    if (kavri::cli::handlers::built_handler(c.handler)) continue;
    KavriRun r = run_kavri(c.argv, home.string(), std::chrono::seconds(30), env);
    EXPECT_EQ(r.status, 2) << c.argv.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string("'") + c.word + "' is not an kavri command.\n")) << r.err;
  }
  KavriRun all = run_kavri({"help", "--all"}, home.string(), std::chrono::seconds(30), env);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out.find("\n  setup ") == std::string::npos, !kavri::cli::handlers::built_handler("cmd_setup"))
      << all.out;
  EXPECT_EQ(all.out.find("\n  mem ") == std::string::npos, !kavri::cli::handlers::built_handler("cmd_mem")) << all.out;
  EXPECT_EQ(all.out.find("Agent memory") == std::string::npos, !kavri::cli::handlers::built_handler("cmd_mem"));
}

}  // namespace
