#include "kavri/rt/gitignore.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "kavri/rt/process.h"

namespace kavri::rt::gitignore {
namespace {

namespace fs = std::filesystem;

struct Probe {
  std::string path;
  bool is_dir;
  bool ignored;
};

struct Case {
  const char* name;
  std::vector<std::string> lines;
  std::vector<Probe> probes;
};

// Each case is checked twice: our matcher against the expected answer, and git
// itself (check-ignore --no-index on the same tree) against the same answer, so the
// table cannot drift from what git does.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"basename_at_any_depth",
       {"*.log"},
       {{"a.log", false, true}, {"d/e/b.log", false, true}, {"a.txt", false, false}, {"log", false, false},
        {"x.log", true, true}, {"x.log/inner.txt", false, true}}},
      {"trailing_slash_matches_directories_only",
       {"build/"},
       {{"build", true, true}, {"sub/build", true, true}, {"build/x.o", false, true}, {"other/build", false, false}}},
      {"leading_or_inner_slash_anchors",
       {"/top", "a/b", "docs/generated/"},
       {{"top", false, true},
        {"sub/top", false, false},
        {"a/b", false, true},
        {"x/a/b", false, false},
        {"docs/generated", true, true},
        {"docs/generated/p.md", false, true},
        {"x/docs/generated", true, false}}},
      {"double_star_forms",
       {"**/foo", "a/**/b", "logs/**", "**/deep/**/z"},
       {{"foo", false, true},
        {"x/y/foo", false, true},
        {"a/b", false, true},
        {"a/x/y/b", false, true},
        {"logs", true, false},
        {"logs/1/2.txt", false, true},
        {"q/deep/z", false, true},
        {"deep/r/s/z", false, true},
        {"ab", false, false}}},
      {"other_double_stars_are_single_stars",
       {"x**y", "m/**n"},
       {{"xy", false, true}, {"xaay", false, true}, {"m/n", false, true}, {"m/kn", false, true},
        {"m/k/n", false, false}}},
      {"last_match_decides_and_negation",
       {"*.log", "!keep.log", "keep2.log", "!keep2.log", "tmp*", "!tmp-save"},
       {{"other.log", false, true},
        {"keep.log", false, false},
        {"d/keep.log", false, false},
        {"keep2.log", false, false},
        {"tmp1", false, true},
        {"tmp-save", false, false}}},
      {"no_reinclude_below_an_ignored_directory",
       {"vendor/", "!vendor/keep.txt", "!vendor/"},
       {{"vendor", true, false}, {"vendor/keep.txt", false, false}, {"vendor/other.txt", false, false}}},
      {"excluded_parent_wins_over_negated_child",
       {"cache/", "!cache/keep.txt"},
       {{"cache/keep.txt", false, true}, {"cache", true, true}}},
      {"comments_blanks_escapes_and_trailing_spaces",
       {"# comment", "", "\\#hash", "\\!bang", "spaced   ", "kept\\ ", " lead"},
       {{"# comment", false, false},
        {"#hash", false, true},
        {"!bang", false, true},
        {"spaced", false, true},
        {"spaced   ", false, false},
        {"kept ", false, true},
        {"kept", false, false},
        {" lead", false, true}}},
      {"star_and_question_stop_at_slash",
       {"doc/*.txt", "a?c", "src/*/gen"},
       {{"doc/a.txt", false, true},
        {"doc/x/a.txt", false, false},
        {"abc", false, true},
        {"abbc", false, false},
        {"src/m/gen", false, true},
        {"src/m/n/gen", false, false}}},
      {"character_classes",
       {"file[0-9].txt", "x[!a].c", "y[^b].c", "[[:upper:]]*.md", "r[]]s", "n[a-c-e]"},
       {{"file7.txt", false, true},
        {"filex.txt", false, false},
        {"xb.c", false, true},
        {"xa.c", false, false},
        {"yb.c", false, false},
        {"yc.c", false, true},
        {"Readme.md", false, true},
        {"readme.md", false, false},
        {"r]s", false, true},
        {"nb", false, true},
        {"n-", false, true},
        {"ne", false, true},
        {"nd", false, false}}},
      {"non_ascii_names",
       {"caf\xc3\xa9?.txt", "\xe6\x96\x87*"},
       {{"caf\xc3\xa9" "1.txt", false, true}, {"\xe6\x96\x87\xe4\xbb\xb6", false, true}, {"cafe1.txt", false, false}}},
  };
  return table;
}

class GitignoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavri-gitignore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // The probes git reports ignored, from a fresh repository holding the tree.
  std::set<std::string> git_ignored(const Case& c, const std::string& dir) {
    fs::create_directories(dir);
    const std::vector<std::string> env = {"HOME=" + base_, "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin"};
    process::SpawnOptions init;
    init.argv = {"git", "init", "-q", dir};
    init.env = env;
    EXPECT_EQ(process::run(init).exit_code, 0);
    {
      std::ofstream out(dir + "/.gitignore", std::ios::binary);
      for (const auto& line : c.lines) out << line << "\n";
    }
    std::vector<std::string> argv = {"git", "-c", "core.excludesFile=/dev/null", "check-ignore", "--no-index", "--stdin", "-z"};
    std::string input;
    for (const auto& probe : c.probes) {
      const fs::path path = fs::path(dir) / probe.path;
      fs::create_directories(probe.is_dir ? path : path.parent_path());
      if (!probe.is_dir) std::ofstream(path, std::ios::binary) << "x";
      input += probe.path;
      input += '\0';
    }
    process::SpawnOptions check;
    check.argv = argv;
    check.cwd = dir;
    check.env = env;
    process::RunOptions run;
    run.input = input;
    const auto result = process::run(check, run);
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.stderr_data;
    std::set<std::string> ignored;
    std::size_t pos = 0;
    while (pos < result.stdout_data.size()) {
      const std::size_t end = result.stdout_data.find('\0', pos);
      ignored.insert(result.stdout_data.substr(pos, end - pos));
      pos = end + 1;
    }
    return ignored;
  }

  std::string base_;
};

TEST_F(GitignoreTest, MatchesGitCheckIgnoreOnRealTrees) {
  int n = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const PatternList list(c.lines);
    const std::set<std::string> by_git = git_ignored(c, base_ + "/repo" + std::to_string(n++));
    for (const auto& probe : c.probes) {
      SCOPED_TRACE(probe.path);
      EXPECT_EQ(list.is_ignored(probe.path, probe.is_dir), probe.ignored);
      EXPECT_EQ(by_git.contains(probe.path), probe.ignored) << "git disagrees with the table";
    }
  }
}

TEST(GitignoreMatch, ReportsTheLastMatchingPatternWithoutParents) {
  const PatternList list({"*.tmp", "!keep.tmp", "out/"});
  EXPECT_EQ(list.match("a.tmp", false), true);
  EXPECT_EQ(list.match("keep.tmp", false), false);
  EXPECT_EQ(list.match("a.txt", false), std::nullopt);
  // match() looks at the path alone; is_ignored() also at its parents.
  EXPECT_EQ(list.match("out/a.txt", false), std::nullopt);
  EXPECT_TRUE(list.is_ignored("out/a.txt", false));
  EXPECT_TRUE(list.is_ignored("out/", false));  // a trailing "/" names a directory
  EXPECT_FALSE(list.is_ignored(".", true));
  EXPECT_FALSE(list.is_ignored("", true));
  EXPECT_TRUE(PatternList().empty());
}

TEST(GitignoreMatch, MalformedPatternsMatchNothingAndNeverFail) {
  // An unclosed class, an unknown named class, a lone "!" or "/", a trailing backslash.
  const PatternList list({"[abc", "[[:nope:]]x", "!", "/", "end\\"});
  for (const char* path : {"[abc", "a", "x", "end", "end\\", "nope"}) {
    EXPECT_FALSE(list.is_ignored(path, false)) << path;
  }
  EXPECT_TRUE(wildmatch(U"a[[:alpha:]]c", U"abc"));
  EXPECT_FALSE(wildmatch(U"a[[:alpha:]]c", U"a1c"));
  EXPECT_TRUE(wildmatch(U"a[[]c", U"a[c"));
}

TEST(GitignoreMatch, RepeatedDoubleStarsStayFastOnDeepPaths) {
  // A cloned repository controls its ignore files: a line of many "**/" must not
  // make every deep path cost seconds.
  std::string line;
  for (int i = 0; i < 24; ++i) line += "**/";
  const PatternList list({line + "secret", line + "x/**/y/**/z"});
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i) + "/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(list.is_ignored(deep + "secret", false));
  EXPECT_FALSE(list.is_ignored(deep + "public", false));
  EXPECT_TRUE(list.is_ignored(deep + "x/" + deep + "y/z", false));
  EXPECT_FALSE(list.is_ignored(deep + "x/" + deep + "y/q", false));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
}

}  // namespace
}  // namespace kavri::rt::gitignore
