#include "kavri/scan/ignore_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/rt/errors.h"
#include "test_files.h"

namespace kavri::ignore_files {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::write_file;

class IgnoreFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavri-ignore-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = fs::canonical(tmpl).string();
    fs::create_directories(base_ + "/home");
    ::setenv("HOME", (base_ + "/home").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string p(const std::string& rel) const { return base_ + "/" + rel; }
  void put(const std::string& rel, const std::string& text = "x\n") const { write_file(p(rel), text); }
  void mkdir(const std::string& rel) const { fs::create_directories(p(rel)); }

  config::test_support::ProcessEnvGuard env_;
  std::string base_;
};

TEST_F(IgnoreFilesTest, OwnerRootIsTheNearestGitEntryAndOnlyItsChainIsRead) {
  put("p/.git", "gitdir: /elsewhere\n");  // a worktree's .git file counts
  put("p/src/main.go");
  put("p/.kavriignore", "a\n");
  put("p/.kavri/.ignore", "b\n");
  put("p/src/.kavriignore", "never read\n");
  put(".kavriignore", "c\n");

  EXPECT_EQ(project_root(p("p/src/main.go")), p("p"));
  EXPECT_EQ(ignore_owner_root(p("p/src/main.go")), p("p"));
  EXPECT_EQ(ignore_owner_root(p("p/src")), p("p"));
  const std::vector<std::string> expected = {p(".kavriignore"), p("p/.kavriignore"), p("p/.kavri/.ignore")};
  EXPECT_EQ(existing_kavri_ignore_files_for_targets({p("p/src/main.go")}), expected);
  EXPECT_EQ(existing_kavri_ignore_files_for_targets({p("p/src")}), expected);
  EXPECT_EQ(existing_kavri_ignore_files_for_targets({p("p")}), expected);
  EXPECT_THAT(existing_kavri_ignore_files_for_targets({}), IsEmpty());
}

TEST_F(IgnoreFilesTest, DanglingGitLinkAndKavriDirectoryMakeNoProjectRoot) {
  mkdir("x/y/.kavri");
  fs::create_symlink(p("missing"), p("x/.git"));
  EXPECT_EQ(project_root(p("x/y/f.txt")), std::nullopt);
  // Without a project root the owner is the start directory itself: a scan of x/y
  // reads x/y's file, a scan of x does not.
  put("x/y/.kavriignore", "*.tmp\n");
  EXPECT_EQ(ignore_owner_root(p("x/y/f.txt")), p("x/y"));
  EXPECT_THAT(existing_kavri_ignore_files_for_targets({p("x/y")}), ElementsAre(p("x/y/.kavriignore")));
  EXPECT_THAT(existing_kavri_ignore_files_for_targets({p("x")}), IsEmpty());
  // A missing target counts as a file: its parent is the start directory.
  EXPECT_EQ(ignore_owner_root(p("x/y/not-there")), p("x/y"));
}

TEST_F(IgnoreFilesTest, FilesOfSeveralProjectsAreOrderedShallowFirstAndListedOnce) {
  mkdir("a/.git");
  mkdir("b/.git");
  put("a/f1");
  put("a/f2");
  put("b/g");
  put(".kavriignore");
  put(".kavri/.ignore");
  put("a/.kavriignore");
  put("b/.kavri/.ignore");
  put("b/.kavriignore");
  EXPECT_EQ(detail::owner_roots({p("a/f1"), p("a/f2"), p("b/g")}), (std::vector<std::string>{p("a"), p("b")}));
  // The common ancestor's files come once and first, whatever the target order.
  EXPECT_EQ(existing_kavri_ignore_files_for_targets({p("b/g"), p("a/f1"), p("a/f2")}),
            (std::vector<std::string>{p(".kavriignore"), p(".kavri/.ignore"), p("b/.kavriignore"),
                                      p("b/.kavri/.ignore"), p("a/.kavriignore")}));
  EXPECT_EQ(detail::ignore_owner_dirs(p("a/f1")).front(), "/");
  EXPECT_EQ(detail::ignore_owner_dirs(p("a/f1")).back(), p("a"));
}

TEST_F(IgnoreFilesTest, ExistingFilesAreRegularFilesOnly) {
  put("r/.gitignore");
  put("r/.kavriignore");
  mkdir("r/.rgignore");  // a directory is not an ignore file
  put("r/.kavri/.ignore");
  EXPECT_EQ(existing_project_ignore_files(p("r")),
            (std::vector<std::string>{p("r/.gitignore"), p("r/.kavriignore"), p("r/.kavri/.ignore")}));
  EXPECT_EQ(existing_kavri_ignore_files(p("r")), (std::vector<std::string>{p("r/.kavriignore"), p("r/.kavri/.ignore")}));
  EXPECT_EQ(existing_global_rgignore(), std::nullopt);
  put("home/.kavrirc/.rgignore");
  EXPECT_EQ(existing_global_rgignore(), p("home/.kavrirc/.rgignore"));
}

TEST(IgnoreFilesPure, OwnerOfAnIgnoreFileAndGlobEscape) {
  EXPECT_EQ(kavri_ignore_owner("/p/.kavri/.ignore"), "/p");
  EXPECT_EQ(kavri_ignore_owner("/p/.kavriignore"), "/p");
  EXPECT_EQ(kavri_ignore_owner("/p/.kavri/other"), "/p");  // only the parent's name counts
  EXPECT_EQ(kavri_ignore_owner("/.kavriignore"), "/");
  EXPECT_EQ(kavri_ignore_owner("//p//./.kavri/.ignore"), "/p");
  EXPECT_EQ(glob_escape("/a[b]/c{d}/*?\\e"), "/a\\[b\\]/c\\{d\\}/\\*\\?\\\\e");
  EXPECT_EQ(glob_escape("plain-name.txt"), "plain-name.txt");
  EXPECT_EQ(detail::relative_to_root("/a/b/c", "/a"), "b/c");
  EXPECT_EQ(detail::relative_to_root("/a", "/a/"), ".");
  EXPECT_EQ(detail::relative_to_root("/ab/c", "/a"), std::nullopt);
  EXPECT_EQ(detail::relative_to_root("/a/c", "/"), "a/c");
  EXPECT_EQ(detail::normalize_path("/a//./b/../c/"), "/a/b/../c");
}

TEST_F(IgnoreFilesTest, AnchoredRulesRewriteEveryLineForRipgrepRunFromRoot) {
  put("rules",
      "*.log\n"
      "/build/\n"
      "a/b\n"
      "build/\n"
      "docs/generated/\n"
      "!vendor/\n"
      "# a comment\n"
      "   \n"
      "\n"
      "  #not-a-comment\n"
      "//twice\n"
      "/\n"
      "!\n"
      "!/\n"
      "x/y/\n"
      " spaced \n"
      "\\#literal\n"
      "trail/  \n");
  EXPECT_EQ(anchored_ignore_rules(p("rules"), "/owner"),
            (std::vector<std::string>{"/owner/**/*.log", "/owner/build/", "/owner/a/b", "/owner/**/build/",
                                      "/owner/docs/generated/", "!/owner/**/vendor/", "/owner/**/  #not-a-comment",
                                      "/owner/twice", "/owner/x/y/", "/owner/**/ spaced ", "/owner/**/\\#literal",
                                      "/owner/**/trail/  "}));
  // Owner "/": an empty base, so every rule starts with "/" directly.
  put("root-rules", "*.log\n/tmp\n");
  EXPECT_THAT(anchored_ignore_rules(p("root-rules"), "/"), ElementsAre("/**/*.log", "/tmp"));
  // An owner holding glob metacharacters is escaped in every rule.
  EXPECT_THAT(anchored_ignore_rules(p("root-rules"), "/w/[x]{y}*?/"), ElementsAre("/w/\\[x\\]\\{y\\}\\*\\?/**/*.log",
                                                                                  "/w/\\[x\\]\\{y\\}\\*\\?/tmp"));
}

TEST_F(IgnoreFilesTest, AnchoredRulesReadEveryLineBoundaryAndBadBytes) {
  put("q/.kavri/.ignore", std::string("one\r\ntwo\rthree\x0b" "four\x0c" "five\xc2\x85six\xe2\x80\xa8seven\nbad\xff\n"));
  EXPECT_THAT(anchored_ignore_rules(p("q/.kavri/.ignore")),
              ElementsAre(p("q/**/one"), p("q/**/two"), p("q/**/three"), p("q/**/four"), p("q/**/five"),
                          p("q/**/six"), p("q/**/seven"), p("q/**/bad\xef\xbf\xbd")));
  // A byte-order mark stays part of the first line.
  put("bom", "\xef\xbb\xbfhead\n");
  EXPECT_THAT(anchored_ignore_rules(p("bom"), "/o"), ElementsAre("/o/**/\xef\xbb\xbfhead"));
}

TEST_F(IgnoreFilesTest, GlobalRulesAreAnchoredOncePerOwnerRoot) {
  mkdir("a/.git");
  mkdir("b/.git");
  EXPECT_THAT(global_ignore_rules({p("a/x"), p("b/y")}), IsEmpty());
  put("home/.kavrirc/.rgignore", "docs/generated/\n*.bak\n");
  EXPECT_THAT(global_ignore_rules({p("b/y"), p("a/x"), p("b/z")}),
              ElementsAre(p("b/docs/generated/"), p("b/**/*.bak"), p("a/docs/generated/"), p("a/**/*.bak")));
  EXPECT_THAT(global_ignore_rules({}), IsEmpty());
}

TEST_F(IgnoreFilesTest, UnreadableIgnoreFileFailsTheCaller) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  mkdir("u/.git");
  write_file(p("u/.kavriignore"), "x\n", 0000);
  EXPECT_THROW(anchored_ignore_rules(p("u/.kavriignore")), rt::PermissionError);
  EXPECT_THROW(is_ignored_by_kavri_project_ignore(p("u/x")), rt::PermissionError);
}

TEST_F(IgnoreFilesTest, ExplicitTargetTest) {
  // A directory rule catches a directory target, not a file of that name.
  mkdir("p/.git");
  mkdir("p/build");
  put("p/build/out.o");
  put("p/.kavriignore", "build/\n  # spaced comment\n  *.tmp  \n");
  mkdir("f/.git");
  put("f/build");
  put("f/.kavriignore", "build/\n");
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("p/build")));
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("p/build/out.o")));
  EXPECT_FALSE(is_ignored_by_kavri_project_ignore(p("f/build")));
  // Surrounding whitespace is no part of a pattern here, and "  #" starts a comment.
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("p/a.tmp")));
  EXPECT_FALSE(is_ignored_by_kavri_project_ignore(p("p/  # spaced comment")));
  // A symbolic link is judged by what it resolves to; a missing tail is fine.
  mkdir("elsewhere");
  fs::create_symlink(p("p/build/out.o"), p("elsewhere/link.o"));
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("elsewhere/link.o")));
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("p/build/missing/deeper")));
  EXPECT_FALSE(is_ignored_by_kavri_project_ignore(p("p")));  // the owner itself
}

TEST_F(IgnoreFilesTest, ExplicitTestLetsEachDirectoryDecideAlone) {
  // vendor/ in an ancestor and !vendor/ in the project: the ancestor's file alone
  // already ignores the directory (a scan, reading both in one file, keeps it).
  put(".kavriignore", "vendor/\n");
  mkdir("p/.git");
  mkdir("p/vendor");
  put("p/.kavriignore", "!vendor/\n");
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("p/vendor")));
  // The global file takes no part.
  mkdir("g/.git");
  put("g/only-global.txt");
  put("home/.kavrirc/.rgignore", "only-global.txt\n");
  EXPECT_FALSE(is_ignored_by_kavri_project_ignore(p("g/only-global.txt")));
}

TEST_F(IgnoreFilesTest, ExplicitTestUsesTheScopeOwnerChain) {
  mkdir("p/.git");
  put("q/file.txt");
  put("q/.kavriignore", "file.txt\n");
  put(".kavriignore", "*.secret\n");
  put("q/k.secret");
  // By its own chain the target is ignored by q's file.
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("q/file.txt")));
  // Under the scope of p the chain is "/" .. base .. p: q's file is not consulted,
  // the shared ancestor's file still is.
  EXPECT_FALSE(is_ignored_by_kavri_project_ignore(p("q/file.txt"), p("p")));
  EXPECT_TRUE(is_ignored_by_kavri_project_ignore(p("q/k.secret"), p("p")));
}

}  // namespace
}  // namespace kavri::ignore_files
