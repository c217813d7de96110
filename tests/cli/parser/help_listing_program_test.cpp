// The real program lists a command exactly when it can run it: a declared command
// whose handler is not built is neither in `kavri --help` nor in `kavri help --all`,
// and answers as an unknown word.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kavri/cli/catalog.h"
#include "kavri_program.h"
#include "tree_fixture.h"

namespace {

using namespace kavri_test_cli;
using kavri::test_support::kavri_binary;
using kavri::test_support::KavriRun;
using kavri::test_support::private_program_env;
using kavri::test_support::run_kavri;
namespace catalog = kavri::cli::catalog;

TEST(ProgramHelpListing, ListsOnlyTheCommandsItCanRun) {
  if (!std::filesystem::exists(kavri_binary())) GTEST_SKIP() << "no kavri binary at " << kavri_binary();
  const std::string home = testing::TempDir();
  const auto kavri = [&](const std::vector<std::string>& args) {
    KavriRun r = run_kavri(args, std::nullopt, std::chrono::seconds(30), private_program_env(home));
    EXPECT_FALSE(r.timed_out);
    return r;
  };
  const KavriRun porcelain = kavri({"--help"});
  const KavriRun all = kavri({"help", "--all"});
  ASSERT_EQ(porcelain.status, 0) << porcelain.err;
  ASSERT_EQ(all.status, 0) << all.err;

  const std::unique_ptr<parser::ArgumentParser> tree = full_tree();
  for (const auto& [word, declared] : *tree->subcommands()) {
    const std::string entry = "\n    " + word + " ";
    // `help WORD` walks the program's own tree. (`WORD --help` is no probe: an unknown
    // word followed by --help is an implicit search that prints the search help.)
    const KavriRun help = kavri({"help", word});
    const bool runs = help.status == 0;
    if (runs) {
      EXPECT_EQ(kavri({word, "--help"}).out, help.out) << word;
    } else {
      EXPECT_EQ(help.status, 2) << word;
      EXPECT_EQ(help.out, "") << word;
      EXPECT_TRUE(help.err.starts_with("'" + word + "' is not an kavri command.\n")) << word << ": " << help.err;
      const KavriRun bare = kavri({word});
      EXPECT_EQ(bare.status, 2) << word;
      EXPECT_TRUE(bare.err.starts_with("'" + word + "' is not an kavri command.\n")) << word << ": " << bare.err;
    }
    EXPECT_EQ(all.out.find(entry) != std::string::npos, runs) << word << " in\n" << all.out;
    const catalog::CommandInfo* info = catalog::top_level_command(word);
    ASSERT_NE(info, nullptr) << word;
    const bool porcelain_listed = porcelain.out.find(entry) != std::string::npos;
    EXPECT_EQ(porcelain_listed, runs && info->group != catalog::PLUMBING) << word << " in\n" << porcelain.out;
  }
}

}  // namespace
