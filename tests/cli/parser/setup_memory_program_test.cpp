// The real program registers `setup` and `mem` only once their handlers are built:
// until then each word, with or without its sub-commands, is an unknown command and
// neither help listing names it.
#include <filesystem>

#include <gtest/gtest.h>

#include "kavri/cli/catalog.h"
#include "kavri/cli/handlers.h"
#include "kavri_program.h"
#include "tree_fixture.h"

namespace {

using kavri::test_support::KavriRun;
using kavri::test_support::private_program_env;
using kavri::test_support::run_kavri;

TEST(SetupAndMemProgram, ListedOnlyWithABuiltHandler) {
  // The program runs with a home of its own under the test's temporary directory. Creating the
  // directory is no error when an earlier run has left it there.
  const std::filesystem::path home = std::filesystem::path(testing::TempDir()) / "kavri_setup_mem_home";
  std::filesystem::create_directories(home);
  const auto env = private_program_env(home.string());
  struct Case {
    std::vector<std::string> argv;
    const char* word;
    const char* handler;
  };
  // `word` is kept apart from the arguments because the refusal names the unknown command, not the
  // first word typed: `help mem` has to complain about `mem`.
  const std::vector<Case> cases{
      {{"setup"}, "setup", "cmd_setup"},
      {{"setup", "codex", "--scope", "project"}, "setup", "cmd_setup"},
      {{"mem", "recall", "where", "--format", "json"}, "mem", "cmd_mem"},
      {{"mem", "store", "list", "--store", home.string()}, "mem", "cmd_mem"},
      {{"help", "mem"}, "mem", "cmd_mem"},
  };
  for (const Case& c : cases) {
    // A built handler makes the word a real command, so its rows no longer apply. Once both
    // handlers are built this loop checks nothing, and the comparisons at the end carry the test.
    if (kavri::cli::handlers::built_handler(c.handler)) continue;
    KavriRun r = run_kavri(c.argv, home.string(), std::chrono::seconds(30), env);
    EXPECT_EQ(r.status, 2) << c.argv.front();
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(std::string("'") + c.word + "' is not an kavri command.\n")) << r.err;
  }
  // The listing a tree with both handlers prints names them so.
  const std::unique_ptr<kavri::cli::parser::ArgumentParser> stub = kavri_test_cli::full_tree();
  // Set before the help is formatted, so that the stub's listing can be compared with what `help
  // --all` prints below.
  kavri::cli::catalog::catalog_of(*stub)->show_all = true;
  const std::string listed = stub->format_help();
  // Finding these texts in a tree that has both handlers proves their spelling. Without this, a
  // misspelled text would count as correctly absent from the real listing.
  for (const char* needle : {"  setup  ", "  mem  ", "Agent memory"})
    EXPECT_NE(listed.find(needle), std::string::npos) << needle << "\n" << listed;

  KavriRun all = run_kavri({"help", "--all"}, home.string(), std::chrono::seconds(30), env);
  ASSERT_EQ(all.status, 0) << all.err;
  // Both sides are booleans: the row is missing exactly when the handler is. The check therefore
  // holds before and after the handler is built, with no edit needed here.
  EXPECT_EQ(all.out.find("  setup  ") == std::string::npos, !kavri::cli::handlers::built_handler("cmd_setup"))
      << all.out;
  EXPECT_EQ(all.out.find("  mem  ") == std::string::npos, !kavri::cli::handlers::built_handler("cmd_mem")) << all.out;
  EXPECT_EQ(all.out.find("Agent memory") == std::string::npos, !kavri::cli::handlers::built_handler("cmd_mem"));
}

}  // namespace
