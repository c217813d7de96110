// The ripgrep behaviours the scan scope relies on, checked against the installed
// rg: every command starts with RG_ARGV and runs from RG_CWD, exactly as the
// listings and scans do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/process.h"
#include "test_files.h"

namespace kavri::rg_scope {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::write_file;

class RgContractCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavri-rg-contract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl).string();
    t_ = base_ + "/t";
    // A git work tree, so that ripgrep honours .gitignore in it.
    fs::create_directories(t_ + "/.git");
    put("t/a.txt");
    put("t/keep.txt");
    put("t/notes.md", "needle\n");
    put("t/sub/b.txt");
    put("t/sub/c.md");
    put("t/deep/er/d.txt");
    put("t/.dot");
    put("t/.hid/h.txt");
    put("t/gi.log");
    put("t/ig/x.txt");
    put("t/rgi.tmp");
    put("t/.gitignore", "*.log\n");
    put("t/.ignore", "ig/\n");
    put("t/.rgignore", "*.tmp\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void put(const std::string& rel, const std::string& text = "x\n") const { write_file(base_ + "/" + rel, text); }

  rt::process::RunResult rg(const std::vector<std::string>& args) const {
    rt::process::SpawnOptions spawn;
    spawn.argv.assign(RG_ARGV.begin(), RG_ARGV.end());
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = std::string(RG_CWD);
    return rt::process::run(spawn);
  }

  // The NUL-ended listing of `rg --files --null args...`, relative to t, sorted.
  std::vector<std::string> files(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--files", "--null"});
    const auto result = rg(args);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.stderr_data;
    EXPECT_TRUE(result.stdout_data.empty() || result.stdout_data.back() == '\0');
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < result.stdout_data.size()) {
      const std::size_t end = result.stdout_data.find('\0', pos);
      const std::string path = result.stdout_data.substr(pos, end - pos);
      out.push_back(path.starts_with(t_ + "/") ? path.substr(t_.size() + 1) : path);
      pos = end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  config::test_support::ProcessEnvGuard env_;
  std::string base_;
  std::string t_;
};

using Paths = std::vector<std::string>;

TEST_F(RgContractCliTest, HeadIgnoresTheUserConfigAndPathsFollowTheCommandLine) {
  EXPECT_THAT(RG_ARGV, ElementsAre("rg", "--no-config"));
  EXPECT_EQ(RG_CWD, "/");
  // A user configuration that would hide every .txt file has no effect.
  put("rgrc", "--glob=!*.txt\n");
  ::setenv("RIPGREP_CONFIG_PATH", (base_ + "/rgrc").c_str(), 1);
  const Paths visible = {"a.txt", "deep/er/d.txt", "keep.txt", "notes.md", "sub/b.txt", "sub/c.md"};
  EXPECT_EQ(files({t_}), visible);
  // A path given relative to the working directory "/" comes back relative to it.
  const std::string relative = t_.substr(1) + "/sub";
  EXPECT_EQ(files({relative}), (Paths{relative + "/b.txt", relative + "/c.md"}));
}

TEST_F(RgContractCliTest, HiddenNoIgnoreDepthAndFollow) {
  EXPECT_EQ(files({"--hidden", t_ + "/.hid", t_ + "/sub"}), (Paths{".hid/h.txt", "sub/b.txt", "sub/c.md"}));
  const Paths hidden = files({"--hidden", t_});
  EXPECT_TRUE(std::count(hidden.begin(), hidden.end(), ".dot") == 1 && std::count(hidden.begin(), hidden.end(), ".gitignore") == 1);
  // --no-ignore drops .gitignore, .ignore and .rgignore alike.
  EXPECT_EQ(files({"--no-ignore", "--glob", "!*.txt", "--glob", "!*.md", t_}), (Paths{"gi.log", "rgi.tmp"}));
  EXPECT_EQ(files({"--no-ignore", "--glob", "x.txt", t_}), (Paths{"ig/x.txt"}));
  // In rg 13 an explicit --ignore-file still applies under --no-ignore, so a
  // command that must see every file passes none.
  put("rules", t_.substr(1) + "/sub/\n");
  EXPECT_EQ(files({"--no-ignore", "--ignore-file", base_ + "/rules", "--glob", "!*.txt", t_}),
            (Paths{"gi.log", "notes.md", "rgi.tmp"}));

  EXPECT_EQ(files({"--max-depth", "1", t_}), (Paths{"a.txt", "keep.txt", "notes.md"}));
  // A symbolic link met while walking is neither followed nor listed without --follow.
  fs::create_directories(base_ + "/w");
  put("w/real.txt");
  fs::create_directory_symlink(t_ + "/sub", base_ + "/w/dirlink");
  fs::create_symlink(t_ + "/a.txt", base_ + "/w/filelink.txt");
  const std::string w = base_ + "/w";
  EXPECT_EQ(files({w}), (Paths{w + "/real.txt"}));
  EXPECT_EQ(files({"--follow", w}), (Paths{w + "/dirlink/b.txt", w + "/dirlink/c.md", w + "/filelink.txt", w + "/real.txt"}));
}

TEST_F(RgContractCliTest, IgnoreFileRulesAreRelativeToTheWorkingDirectoryAndTheLastRuleWins) {
  // From "/", a rule with a "/" is matched against the path below "/".
  const std::string rel = t_.substr(1);
  put("rules", rel + "/sub/\n" + rel + "/**/*.txt\n!" + rel + "/keep.txt\n");
  EXPECT_EQ(files({"--ignore-file", base_ + "/rules", t_}), (Paths{"keep.txt", "notes.md"}));
  // A leading "/" anchors at the working directory: the same rule, absolute.
  put("abs", t_ + "/notes.md\n");
  EXPECT_EQ(files({"--ignore-file", base_ + "/abs", t_ + "/notes.md", t_ + "/sub"}),
            (Paths{"notes.md", "sub/b.txt", "sub/c.md"}));  // a named file stays
  EXPECT_EQ(files({"--ignore-file", base_ + "/abs", t_}),
            (Paths{"a.txt", "deep/er/d.txt", "keep.txt", "sub/b.txt", "sub/c.md"}));
}

TEST_F(RgContractCliTest, GlobsMatchBasenamesAndTheLastMatchingGlobWins) {
  EXPECT_EQ(files({"--glob", "*.md", t_}), (Paths{"notes.md", "sub/c.md"}));
  EXPECT_EQ(files({"--glob", "*.txt", "--glob", "!a.txt", t_}), (Paths{"deep/er/d.txt", "keep.txt", "sub/b.txt"}));
  EXPECT_EQ(files({"--glob", "!a.txt", "--glob", "*.txt", t_}), (Paths{"a.txt", "deep/er/d.txt", "keep.txt", "sub/b.txt"}));
  EXPECT_THAT(files({"-g", "!*.txt", "-g", "!*.md", t_}), IsEmpty());
  // A positive glob admits what ignore rules and hidden-file filtering leave out.
  EXPECT_EQ(files({"--glob", "*.log", t_}), (Paths{"gi.log"}));
  EXPECT_EQ(files({"--glob", ".dot", t_}), (Paths{".dot"}));
  // Every --iglob comes after every --glob, whatever the command-line order.
  EXPECT_EQ(files({"--iglob", "*.TXT", "--glob", "!a.txt", t_ + "/a.txt", t_ + "/sub"}),
            (Paths{"a.txt", "sub/b.txt"}));
  EXPECT_EQ(files({"--iglob", "!A.TXT", "--glob", "a.txt", "--glob", "keep.txt", t_}), (Paths{"keep.txt"}));
}

TEST_F(RgContractCliTest, TypesAreDefinedSelectedAndClearedOnTheCommandLine) {
  EXPECT_EQ(files({"--type-add", "mine:*.md", "--type", "mine", t_}), (Paths{"notes.md", "sub/c.md"}));
  EXPECT_EQ(files({"--type-add", "mine:*.md", "--type-add", "mine:keep.*", "--type", "mine", t_}),
            (Paths{"keep.txt", "notes.md", "sub/c.md"}));
  // Clearing a type (a built-in one too) before redefining it.
  EXPECT_EQ(files({"--type-clear", "txt", "--type-add", "txt:a.txt", "--type", "txt", t_}), (Paths{"a.txt"}));
  // A type selection does not override ignore rules.
  EXPECT_THAT(files({"--type-add", "logs:*.log", "--type", "logs", t_}), IsEmpty());
}

TEST_F(RgContractCliTest, NamedFilesAreReadWhateverTheFiltersSay) {
  const std::vector<std::string> filters = {"--glob",        "!*.txt",     "--type-add", "mine:*.md", "--type",
                                            "mine",          "--ignore-file", base_ + "/all"};
  put("all", "*\n");
  std::vector<std::string> args = filters;
  args.insert(args.end(), {t_ + "/a.txt", t_ + "/gi.log"});
  EXPECT_EQ(files(args), (Paths{"a.txt", "gi.log"}));
  // A symbolic link named on the command line is followed without --follow.
  fs::create_symlink(t_ + "/notes.md", base_ + "/link.md");
  const auto result = rg({"--fixed-strings", "needle", base_ + "/link.md"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stdout_data, "needle\n");
}

TEST_F(RgContractCliTest, ExitStatusesAndErrors) {
  EXPECT_EQ(rg({"--files", t_ + "/sub"}).exit_code, 0);
  EXPECT_EQ(rg({"--files", "--glob", "*.none", t_}).exit_code, 1);
  EXPECT_EQ(rg({"--fixed-strings", "needle", t_}).exit_code, 0);
  EXPECT_EQ(rg({"--fixed-strings", "absent-word", t_}).exit_code, 1);
  // rg 13 names an unreadable path on stderr as "PATH: reason (os error N)",
  // without the "rg: " prefix that later releases add.
  const auto missing = rg({"--files", base_ + "/missing"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_THAT(missing.stderr_data,
              ::testing::MatchesRegex("(rg: )?" + base_ + "/missing: No such file or directory \\(os error 2\\)\n"));
  // A command line past the system's limit never starts.
  try {
    rg({"--files", std::string(256 * 1024, 'x')});
    ADD_FAILURE() << "started";
  } catch (const rt::OSError& e) {
    EXPECT_EQ(e.error_number(), E2BIG);
  }
}

}  // namespace
}  // namespace kavri::rg_scope
