/*
 * Checks which stopword list applies to a given root. Each test lays out a temporary tree,
 * resolves a root in it and looks at the terms, their digest, the source and the path of the
 * chosen file. The search climbs from the root through its parents, the first file found is used
 * alone, and the built-in list applies when there is none.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "test_files.h"
#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/text/stopwords/stopwords.h"

namespace kavri::stopwords {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

class ResolveStopwordsTest : public ::testing::Test {
 protected:
  ResolvedStopwords resolve(const fs::path& root) { return resolve_stopwords(root, &settings_); }
  std::string file(const std::string& dir) { return tree_.path(dir + "/.kavri/stopwords.txt"); }

  TempTree tree_;
  config::Settings settings_;
};

TEST_F(ResolveStopwordsTest, WithoutAProjectFileTheBuiltInListApplies) {
  const auto got = resolve(tree_.path("a/b"));  // need not exist
  // This holds only while no directory above the temporary tree has a .kavri/stopwords.txt of its
  // own.
  EXPECT_EQ(got.source, "builtin");
  EXPECT_EQ(got.path, std::nullopt);
  // The exact size is pinned, so adding or removing a built-in term means changing this number.
  EXPECT_EQ(got.terms.size(), 92u);
  EXPECT_TRUE(got.terms.contains("the"));
  EXPECT_TRUE(got.terms.contains("为什么"));
  EXPECT_EQ(got.digest, term_digest(got.terms));
}

TEST_F(ResolveStopwordsTest, TheNearestFileAtOrAboveTheRootWinsWholly) {
  tree_.write("p/.kavri/stopwords.txt", "alpha\n");
  fs::create_directories(tree_.path("p/sub/deep"));
  auto got = resolve(tree_.path("p/sub/deep"));
  EXPECT_EQ(got, (ResolvedStopwords{{"alpha"}, term_digest({"alpha"}), "project", fs::path(file("p"))}));

  // This file yields no terms, yet being nearer it still hides alpha from the file above.
  tree_.write("p/sub/.kavri/stopwords.txt", "# only comments\n");
  got = resolve(tree_.path("p/sub/deep"));
  EXPECT_EQ(got.source, "project");
  EXPECT_EQ(got.path, fs::path(file("p/sub")));
  EXPECT_TRUE(got.terms.empty());
  EXPECT_EQ(got.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A root naming a file starts at its directory.
  tree_.write("p/sub/deep/notes.md", "x");
  EXPECT_EQ(resolve(tree_.path("p/sub/deep/notes.md")).path, fs::path(file("p/sub")));
}

TEST_F(ResolveStopwordsTest, MalformedNearestFileFailsWithoutFallingBack) {
  tree_.write("p/.kavri/stopwords.txt", "alpha\n");
  tree_.write("p/q/.kavri/stopwords.txt", "two words\n");
  try {
    resolve(tree_.path("p/q"));
    FAIL() << "no error";
  } catch (const rt::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), file("p/q") + ":1: stopword must be one token per line");
  }
  // A directory where the file would be is passed over on the way up.
  fs::create_directories(tree_.path("p/r/.kavri/stopwords.txt"));
  // The climb from p/r goes straight to p and does not meet the malformed file in its sibling p/q.
  EXPECT_EQ(resolve(tree_.path("p/r")).path, fs::path(file("p")));
}

TEST_F(ResolveStopwordsTest, DigestIgnoresOrderCaseAndComments) {
  tree_.write("x/.kavri/stopwords.txt", "# kavri-stopwords-v1\nof\nthe\n");
  tree_.write("y/.kavri/stopwords.txt", "THE\n\n# hand-written\nOf\nthe\n");
  // THE and the in the second file fold into one term, so both files give the same two.
  EXPECT_EQ(resolve(tree_.path("x")).digest, resolve(tree_.path("y")).digest);
}

TEST_F(ResolveStopwordsTest, RelativeAndHomeRootsResolveToAbsolutePaths) {
  tree_.write("home/.kavri/stopwords.txt", "alpha\n");
  fs::create_directories(tree_.path("home/proj"));

  const fs::path cwd = fs::current_path();
  fs::current_path(tree_.path("home"));
  const auto relative = resolve("proj");
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked.
  fs::current_path(cwd);
  EXPECT_EQ(relative.path, fs::path(file("home")));

  const char* old_home = std::getenv("HOME");
  // A copy is needed because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", tree_.path("home").c_str(), 1);
  const auto home = resolve("~/proj/missing");
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  EXPECT_EQ(home.path, fs::path(file("home")));
  EXPECT_TRUE(home.path->is_absolute());
}

}  // namespace
}  // namespace kavri::stopwords
