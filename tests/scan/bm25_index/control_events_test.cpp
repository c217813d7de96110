// Which in-root watch events are ignore controls, on a real tree: ignore files by
// name and place, Git exclude files, and repository markers judged by their lstat
// and by what the universe's enumerations have met.
#include "kavri/scan/bm25_index/universe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kavri::bm25_index::universe {
namespace {

namespace fs = std::filesystem;

class ControlEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-control-events-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl) / "root";
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_.parent_path()); }

  void write(const std::string& rel, const std::string& text = "x") {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::string at(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
};

TEST_F(ControlEventsTest, IgnoreFilesCountByNameAndExactPlace) {
  const std::vector<std::pair<std::string, bool>> cases{
      {".gitignore", true},
      {"docs/.ignore", true},
      {"a/b/.rgignore", true},
      {".kavri/.gitignore", false},
      {"sub/.kavri/derived/.ignore", false},
      {".kavriignore", true},
      {"docs/.kavriignore", false},
      {".kavri/.ignore", true},
      {".git/info/exclude", true},
      {".git/modules/lib/info/exclude", true},
      {".git/worktrees/w1/info/exclude", true},
      {"vendor/x/.git/info/exclude", true},
      {"docs/info/exclude", false},
      {".git/info/attributes", false},
      {".git/index", false},
      {".jj/repo/info/exclude", false},
      {"src/main.c", false},
  };
  for (const auto& [rel, expected] : cases) EXPECT_EQ(is_ignore_control(root_, at(rel)), expected) << rel;
  // Outside the root nothing counts, whatever its name; the test is by components.
  EXPECT_FALSE(is_ignore_control(root_, root_.parent_path() / ".gitignore"));
  EXPECT_FALSE(is_ignore_control(root_, root_.string() + "x/.gitignore"));
  // Lexical: an unnormalized spelling of an in-root control still counts.
  EXPECT_TRUE(is_ignore_control(root_, at("docs/../.gitignore")));
}

TEST_F(ControlEventsTest, MarkersCountUnlessTheyAreExistingDirectories) {
  fs::create_directories(root_ / ".git");
  write("wt/.git", "gitdir: /elsewhere\n");
  fs::create_directories(root_ / "real");
  fs::create_directories(root_ / "linked");
  fs::create_directory_symlink(root_ / "real", root_ / "linked" / ".git");
  EXPECT_FALSE(is_ignore_control(root_, at(".git")));
  EXPECT_TRUE(is_ignore_control(root_, at("wt/.git")));
  EXPECT_TRUE(is_ignore_control(root_, at("linked/.git")));
  EXPECT_TRUE(is_ignore_control(root_, at("gone/.git")));
  EXPECT_TRUE(is_ignore_control(root_, at("gone/.jj")));
}

TEST_F(ControlEventsTest, NewMarkerDirectoriesCountWhereMembersLive) {
  write("a.txt");
  write("src/x.c");
  write("vendor/lib/README");
  fs::create_directories(root_ / ".git");
  fs::create_directories(root_ / "src" / ".jj");
  Universe universe(root_);
  // Nothing enumerated yet: the root is the one member directory and no marker is
  // known, so even the root's own repository counts.
  EXPECT_TRUE(universe.is_control_event(at(".git")));
  EXPECT_FALSE(universe.knows_marker(".git"));
  EXPECT_FALSE(universe.is_control_event(at("src/.jj")));

  universe.enumerate(WHOLE);
  EXPECT_TRUE(universe.knows_marker(".git"));
  EXPECT_FALSE(universe.is_control_event(at(".git")));
  EXPECT_FALSE(universe.is_control_event(at("src/.jj")));  // met by the enumeration
  // A marker directory the enumerations have not met: where members live it counts.
  fs::create_directories(root_ / "src" / ".git");
  EXPECT_TRUE(universe.is_control_event(at("src/.git")));
  fs::create_directories(root_ / "elsewhere" / ".git");
  EXPECT_FALSE(universe.is_control_event(at("elsewhere/.git")));
  // Plain files inside a marker directory are ordinary VCS activity.
  EXPECT_FALSE(universe.is_control_event(at(".git/HEAD")));
  // Outside the root nothing counts.
  EXPECT_FALSE(universe.is_control_event(root_.parent_path() / ".git"));
}

}  // namespace
}  // namespace kavri::bm25_index::universe
