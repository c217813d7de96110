// Runs the built `kavri` program as a user would and checks what reaches each stream.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/process.h"

namespace {

namespace process = kavri::rt::process;

const std::filesystem::path& kavri_binary() {
  static const std::filesystem::path path = std::filesystem::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
  return path;
}

struct KavriRun {
  int status = -1;
  std::string out;
  std::string err;
};

KavriRun kavri(std::vector<std::string> args, std::optional<std::string> input = std::string()) {
  process::SpawnOptions spawn;
  spawn.argv = {kavri_binary().string()};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  process::RunOptions options;
  options.input = std::move(input);
  options.deadline = process::Clock::now() + std::chrono::seconds(30);
  process::RunResult r = process::run(spawn, options);
  EXPECT_FALSE(r.timed_out);
  return KavriRun{r.exit_code.value_or(-1), r.stdout_data, r.stderr_data};
}

class KavriBinary : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << kavri_binary() << "; build the `kavri` target first";
  }
};

TEST_F(KavriBinary, VersionIsProgramNameBlankVersion) {
  KavriRun r = kavri({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("kavri ")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_GT(r.out.size(), std::string("kavri \n").size());
  EXPECT_EQ(r.err, "");
}

TEST_F(KavriBinary, HelpFormsPrintTheGroupedRootHelp) {
  KavriRun help = kavri({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: kavri")) << help.out;
  EXPECT_NE(help.out.find("Help and shell"), std::string::npos);
  EXPECT_NE(help.out.find("Verbose diagnostics on stderr"), std::string::npos);
  EXPECT_TRUE(help.out.ends_with("`kavri help --all` also lists host backends and development tools.\n"));
  EXPECT_EQ(help.err, "");
  // A bare `kavri` and `kavri help` print the same text.
  EXPECT_EQ(kavri({}).out, help.out);
  KavriRun via_command = kavri({"help"});
  EXPECT_EQ(via_command.status, 0);
  EXPECT_EQ(via_command.out, help.out);
}

TEST_F(KavriBinary, MistypedCommandSuggestsOnStderrOnly) {
  KavriRun r = kavri({"hlep"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "'hlep' is not an kavri command.\n"
            "Did you mean `kavri help`?\n"
            "Run `kavri help` for the command catalog.\n");
  // Even when machine output is asked for, a parse failure is no JSON error.
  KavriRun json = kavri({"hlep", "--format", "json"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, "");
}

TEST_F(KavriBinary, RemovedCommandNamesItsReplacement) {
  KavriRun r = kavri({"reaugment"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "`kavri reaugment` was removed. Use `kavri prepare --only augment --force` instead.\n");
}

TEST_F(KavriBinary, UsageErrorsAndBadHelpPathsStayOffStdout) {
  KavriRun prefix = kavri({"--mode", "fast", "help"});
  EXPECT_EQ(prefix.status, 2);
  EXPECT_EQ(prefix.out, "");
  EXPECT_NE(prefix.err.find("kavri: error: --mode is not valid for `kavri help`"), std::string::npos) << prefix.err;

  KavriRun path = kavri({"help", "help", "nothing"});
  EXPECT_EQ(path.status, 2);
  EXPECT_EQ(path.out, "");
  EXPECT_EQ(path.err, "'nothing' is not a subcommand of `kavri help`.\n");
}

TEST_F(KavriBinary, VerboseAddsNoOutputToStdout) {
  KavriRun quiet = kavri({"help", "help"});
  KavriRun verbose = kavri({"-v", "help", "help"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_TRUE(quiet.out.starts_with("usage: kavri help")) << quiet.out;
}

TEST_F(KavriBinary, CompletionScriptsAndTheirUsageErrors) {
  KavriRun bash = kavri({"completion", "bash"});
  EXPECT_EQ(bash.status, 0);
  EXPECT_TRUE(bash.out.starts_with("# bash completion for kavri")) << bash.out;
  EXPECT_TRUE(bash.out.ends_with("complete -o default -F _kavri kavri\n"));
  EXPECT_EQ(bash.err, "");

  KavriRun shell = kavri({"completion", "tcsh"});
  EXPECT_EQ(shell.status, 2);
  EXPECT_EQ(shell.out, "");
  EXPECT_TRUE(shell.err.starts_with("usage: kavri completion")) << shell.err;
  EXPECT_TRUE(shell.err.ends_with(
      "kavri completion: error: argument shell: invalid choice: 'tcsh' (choose from 'bash', 'zsh', 'fish')\n"))
      << shell.err;

  KavriRun prefix = kavri({"-m", "5", "completion", "zsh"});
  EXPECT_EQ(prefix.status, 2);
  EXPECT_NE(prefix.err.find("kavri: error: -m is not valid for `kavri completion`\n"), std::string::npos)
      << prefix.err;
}

}  // namespace
