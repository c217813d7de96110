// The ignore controls outside the watched tree and the universe fingerprint, on
// real files: a private HOME and XDG_CONFIG_HOME, Git's global configuration
// written there and read by a real git, linked-worktree .git files, and the real
// rg for the definition digest.
#include "kavri/scan/bm25_index/universe.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/rt/digest.h"
#include "store_fixture.h"

namespace kavri::bm25_index::universe {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;

// Sets environment variables for one test and puts them back afterwards.
class EnvGuard {
 public:
  // Undoes the changes newest first, because one name may be saved several times. With
  // XDG_CONFIG_HOME unset, then set to empty, then set to a path, the saved values are the
  // original, none and empty; replaying them backwards ends on the original.
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  // The old value must be saved before the variable is overwritten, or the destructor would
  // restore the new one.
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Copies the value at once, since a later setenv may invalidate the pointer from getenv. An
  // empty optional means the variable was unset, which is kept apart from set but empty.
  void remember(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Whole nanoseconds since the epoch: 2 s and 5 ns give 2000000005. The seconds are widened to 64
// bits before the multiplication. A failed stat is reported but does not stop the test, and the
// zeroed struct then yields 0.
std::int64_t mtime_ns(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Gives each test its own HOME inside a temporary tree, so that the user's real Git and ignore
// settings cannot enter the lists. The environment is put back when the fixture object is
// destroyed, after TearDown, even if a test stops at a failed ASSERT.
class ControlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-controls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolved once here because the control map is keyed by resolved paths; a temporary directory
    // reached through a symlink would otherwise not match the expected keys.
    dir_ = fs::canonical(tmpl);
    home_ = (dir_ / "home").string();
    fs::create_directories(home_);
    env_.set("HOME", home_);
    env_.unset("XDG_CONFIG_HOME");
    // Only our private global configuration speaks to git.
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    env_.unset("GIT_CONFIG_GLOBAL");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parents and replaces any earlier content. The stream is a temporary, so it is
  // flushed and closed before the next statement looks at the file's size or time.
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The user-level candidates that lead every list for this HOME.
  std::vector<std::string> user_level(const std::string& config_home) const {
    return {home_ + "/.kavrirc/.rgignore", home_ + "/.gitconfig", config_home + "/git/config",
            config_home + "/git/ignore"};
  }
  // Clamped to the list's length, so a list that is too short shows up as a failed comparison and
  // not as a read past its end.
  static std::vector<std::string> head(const std::vector<std::string>& v, std::size_t n) {
    return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
  }
  // Returns -1 for an absent entry; callers assert on that before they use the result as an index.
  static std::ptrdiff_t index_of(const std::vector<std::string>& v, const std::string& s) {
    auto it = std::find(v.begin(), v.end(), s);
    return it == v.end() ? -1 : it - v.begin();
  }

  fs::path dir_;
  std::string home_;
  EnvGuard env_;
};

TEST_F(ControlsTest, CandidatesRunFromUserFilesThroughEveryAncestor) {
  const fs::path root = dir_ / "a" / "b";
  fs::create_directories(root);
  const std::vector<std::string> list = ignore_control_paths(root);

  // Nothing configured: the four user-level paths, then the markers of the root
  // and of every ancestor, nearest first.
  const std::string a = (dir_ / "a").string();
  std::vector<std::string> expected = user_level(home_ + "/.config");
  for (const std::string& d : {root.string(), a, dir_.string()}) {
    expected.push_back(d + "/.git");
    expected.push_back(d + "/.jj");
  }
  // Four user paths and two markers for each of three directories make ten entries, so the entry
  // at index 10 is the .git of the directory above dir_: the walk does not stop at the test's own
  // tree.
  EXPECT_EQ(head(list, expected.size()), expected);
  EXPECT_EQ(list[expected.size()], (dir_.parent_path() / ".git").string());

  // The six project names per ancestor, in code-point order, the root's own not
  // among them (its ignore files reach us as watch events).
  const std::vector<std::string> names{"/.git/info/exclude", "/.gitignore", "/.ignore",
                                       "/.kavri/.ignore",    "/.kavriignore", "/.rgignore"};
  // The first project name is located by search, because the number of markers before it depends
  // on how deep the temporary directory lies. From there the six names must follow one another,
  // with the next ancestor's group starting at offset 6.
  std::ptrdiff_t at = index_of(list, a + names[0]);
  ASSERT_GE(at, 0);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(list[static_cast<std::size_t>(at) + i], a + names[i]);
  EXPECT_EQ(list[static_cast<std::size_t>(at) + 6], dir_.string() + names[0]);
  EXPECT_EQ(index_of(list, root.string() + "/.gitignore"), -1);
  // The last group belongs to the file-system root, whose paths must carry one leading slash, not
  // two.
  std::vector<std::string> tail(list.end() - 6, list.end());
  EXPECT_EQ(tail, std::vector<std::string>(
                      {"/.git/info/exclude", "/.gitignore", "/.ignore", "/.kavri/.ignore", "/.kavriignore", "/.rgignore"}));
  // Sorting a copy brings equal entries together, so std::unique returns the end only if the whole
  // list is free of duplicates.
  std::vector<std::string> sorted_unique(list);
  std::sort(sorted_unique.begin(), sorted_unique.end());
  EXPECT_EQ(std::unique(sorted_unique.begin(), sorted_unique.end()), sorted_unique.end());

  // The file-system root has no ancestors: user paths and its own markers.
  std::vector<std::string> top = user_level(home_ + "/.config");
  top.push_back("/.git");
  top.push_back("/.jj");
  EXPECT_EQ(ignore_control_paths("/"), top);
}

TEST_F(ControlsTest, GitNamesTheConfiguredGlobalExcludesFile) {
  const fs::path root = dir_ / "r";
  fs::create_directories(root);
  const std::string xdg = (dir_ / "xdg").string();

  // An empty XDG_CONFIG_HOME is unset; a tilde in the configured path is the home.
  env_.set("XDG_CONFIG_HOME", "");
  write(fs::path(home_) / ".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
  // The configured file comes fifth, after the user-level paths and before the root's markers. The
  // default git/ignore stays listed beside it.
  std::vector<std::string> expected = user_level(home_ + "/.config");
  expected.push_back(home_ + "/my-excludes");
  expected.push_back(root.string() + "/.git");
  EXPECT_EQ(head(ignore_control_paths(root), expected.size()), expected);

  // Configured in XDG's git/config to exactly the default excludes file: listed once,
  // in fourth place.
  fs::remove(fs::path(home_) / ".gitconfig");
  env_.set("XDG_CONFIG_HOME", xdg);
  // This path equals the fourth user-level entry, so the root's .git must move up to fifth place.
  write(fs::path(xdg) / "git" / "config", "[core]\n\texcludesFile = " + xdg + "/git/ignore\n");
  expected = user_level(xdg);
  expected.push_back(root.string() + "/.git");
  EXPECT_EQ(head(ignore_control_paths(root), expected.size()), expected);

  // Git missing from PATH, or the root gone: no configured entry and no failure.
  write(fs::path(home_) / ".gitconfig", "[core]\n\texcludesFile = /elsewhere/x\n");
  fs::remove(fs::path(xdg) / "git" / "config");
  // Copied into a string before PATH is changed, with a usual search path as fallback when none
  // was set.
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env ? path_env : "/usr/bin:/bin";
  // The directory is never created, so no git can be found through it. The fifth entry is then the
  // root's .git again, although .gitconfig names an excludes file.
  env_.set("PATH", (dir_ / "nobin").string());
  EXPECT_EQ(head(ignore_control_paths(root), 5), head(expected, 5));
  env_.set("PATH", path);
  // With PATH back, the configured entry appears, which shows that its absence above came from the
  // lack of git and not from the configuration.
  EXPECT_EQ(ignore_control_paths(root)[4], "/elsewhere/x");
  // The marker of a root that does not exist is still listed: candidates are paths to look at, not
  // files known to be there.
  EXPECT_EQ(head(ignore_control_paths(dir_ / "gone"), 5),
            (std::vector<std::string>{user_level(xdg)[0], user_level(xdg)[1], user_level(xdg)[2], user_level(xdg)[3],
                                      (dir_ / "gone").string() + "/.git"}));
}

TEST_F(ControlsTest, LinkedWorktreeLeadsToItsOwnAndTheCommonExcludes) {
  // main/.git is a repository, w a linked worktree of it.
  const fs::path w = dir_ / "src" / "w";
  const fs::path gitdir = dir_ / "src" / "main" / ".git" / "worktrees" / "w";
  // A relative gitdir counts from the directory that holds the .git file: from src/w, ../main
  // leads to src/main.
  write(w / ".git", "gitdir: ../main/.git/worktrees/w\n");
  // A relative commondir counts from the worktree's git directory, so two levels up from
  // .git/worktrees/w is main/.git.
  write(gitdir / "commondir", "../..\n");
  write(gitdir / "info" / "exclude", "own\n");
  write(dir_ / "src" / "main" / ".git" / "info" / "exclude", "common!\n");

  // The candidates are joined as text and keep their .. parts; they are resolved only when the
  // control map is built.
  const std::string own = w.string() + "/../main/.git/worktrees/w/info/exclude";
  const std::string common = w.string() + "/../main/.git/worktrees/w/../../info/exclude";
  EXPECT_EQ(detail::linked_git_excludes(w.string()), (std::vector<std::string>{own, common}));
  const std::vector<std::string> list = ignore_control_paths(w);
  const std::ptrdiff_t jj = index_of(list, w.string() + "/.jj");
  ASSERT_GE(jj, 0);
  // The linked excludes follow directly after the root's own markers, the worktree's before the
  // common one.
  EXPECT_EQ(list[static_cast<std::size_t>(jj) + 1], own);
  EXPECT_EQ(list[static_cast<std::size_t>(jj) + 2], common);

  // In the map both appear resolved, and the .git file by its own size.
  Universe universe(w);
  const Controls map = universe.controls();
  // The two exclude files differ in length, 4 and 8 bytes with the newline, so swapping them would
  // fail on size even with equal times.
  EXPECT_EQ(map.at(gitdir.string() + "/info/exclude"), ControlStat(4, mtime_ns(gitdir / "info" / "exclude")));
  const fs::path common_file = dir_ / "src" / "main" / ".git" / "info" / "exclude";
  EXPECT_EQ(map.at(common_file.string()), ControlStat(8, mtime_ns(common_file)));
  EXPECT_EQ(map.at(w.string() + "/.git"), ControlStat(static_cast<std::int64_t>(fs::file_size(w / ".git")), mtime_ns(w / ".git")));
}

TEST_F(ControlsTest, OnlyAGitdirFirstLineLinksARepository) {
  const fs::path d = dir_ / "d";
  const std::string long_value(5000, 'a');
  // Each text is the whole .git file. A carriage return ends the first line as a newline does, and
  // leading blanks or a missing blank after the colon do no harm. An empty value means the
  // directory itself. For the long value, 4096 bytes less the 8 of the prefix leave 4088 letters
  // of the 5000. A prefix in capitals does not count.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"gitdir: /abs/g\r\nsecond line", {"/abs/g/info/exclude"}},
      {"  gitdir:rel\rmore", {d.string() + "/rel/info/exclude"}},
      {"gitdir:", {d.string() + "/info/exclude"}},
      {"gitdir: " + long_value, {d.string() + "/" + std::string(4096 - 8, 'a') + "/info/exclude"}},
      {"GITDIR: /abs/g\n", {}},
      {"ref: refs/heads/main\n", {}},
      {"", {}},
  };
  for (const auto& [text, expected] : cases) {
    write(d / ".git", text);
    EXPECT_EQ(detail::linked_git_excludes(d.string()), expected) << text;
  }
  // An absolute commondir stands alone.
  write(d / ".git", "gitdir: " + (dir_ / "g").string() + "\n");
  // Without a commondir file, as in the cases above, only one path comes back; with one, the
  // common path is added second. Being absolute, it is not joined to the git directory.
  write(dir_ / "g" / "commondir", "/common\n");
  EXPECT_EQ(detail::linked_git_excludes(d.string()),
            (std::vector<std::string>{(dir_ / "g").string() + "/info/exclude", "/common/info/exclude"}));
  // A .git directory, or none at all, links nothing.
  fs::remove(d / ".git");
  EXPECT_TRUE(detail::linked_git_excludes(d.string()).empty());
  fs::create_directories(d / ".git");
  EXPECT_TRUE(detail::linked_git_excludes(d.string()).empty());
}

// Passes ten candidates of different kinds to control_stats and expects three entries, which fixes
// what counts as a control and under which key.
TEST_F(ControlsTest, MapKeepsFilesAndMarkerDirectoriesByResolvedPath) {
  const fs::path t = dir_ / "t";
  write(t / "file", "12345");
  write(t / "target", "xy");
  fs::create_symlink(t / "target", t / "link");
  fs::create_symlink(t / "nowhere", t / "dangling");
  fs::create_directories(t / "repo" / ".git");
  fs::create_directories(t / "repo" / ".gitignore");
  fs::create_directories(t / "plain");
  // A FIFO has metadata but is no regular file; opening it to read would block, since nothing
  // writes to it.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);

  const Controls map = detail::control_stats({
      (t / "file").string(), (t / "link").string(), (t / "dangling").string(), (t / "missing").string(),
      (t / "file" / "below").string(), (t / "repo" / ".git").string(), (t / "repo" / ".gitignore").string(),
      (t / "plain").string(), (t / "fifo").string(), (t / "plain" / ".." / "file").string()});
  // The link is keyed by its target, and plain/../file falls together with file. The dangling
  // link, the missing path and the path below a regular file count as absent. Of the directories
  // only .git is kept, as a marker without size or time; .gitignore, plain and the FIFO drop out.
  const Controls expected{
      {(t / "file").string(), {5, mtime_ns(t / "file")}},
      {(t / "target").string(), {2, mtime_ns(t / "target")}},
      {(t / "repo" / ".git").string(), DIRECTORY_MARKER},
  };
  EXPECT_EQ(map, expected);

  // A metadata error other than absence makes the universe unknowable.
  fs::create_symlink(t / "loop", t / "loop");
  // The link points to itself, so the lookup fails with a loop error, which does not mean that the
  // file is absent. Finding the prefix at position 0 tests how the message starts and leaves the
  // system's error text open.
  const std::string looped = (t / "loop" / ".gitignore").string();
  EXPECT_EQ(decline_message([&] { detail::control_stats({(t / "file").string(), looped}); }).rfind(
                "cannot inspect " + looped + ": ", 0),
            0u);
}

TEST_F(ControlsTest, FingerprintBindsSortedControlsWithTheDefinition) {
  const std::string digest(64, 'd');
  // Written in reverse order on purpose: the expected JSON lists /a/.git first, and shows the
  // directory marker as the pair -1, -1. Its spacing matters too, since the digest is taken over
  // the exact bytes.
  const Controls map{{"/h/.gitconfig", {12, 34}}, {"/a/.git", DIRECTORY_MARKER}};
  EXPECT_EQ(fingerprint(map, digest),
            rt::digest::sha256_hex("{\"controls\": [[\"/a/.git\", [-1, -1]], [\"/h/.gitconfig\", [12, 34]]], "
                                   "\"definition\": \"" + digest + "\"}"));
  EXPECT_EQ(fingerprint({}, digest), rt::digest::sha256_hex("{\"controls\": [], \"definition\": \"" + digest + "\"}"));
  Controls edited = map;
  // One nanosecond of modification time, with the size unchanged, must be enough to change the
  // fingerprint.
  edited["/h/.gitconfig"].second += 1;
  EXPECT_NE(fingerprint(edited, digest), fingerprint(map, digest));
  EXPECT_NE(fingerprint(map, std::string(64, 'e')), fingerprint(map, digest));
}

TEST_F(ControlsTest, UniverseFingerprintFollowsItsControlsAndTheRealRipgrep) {
  const fs::path root = dir_ / "r";
  fs::create_directories(root);
  const fs::path ignore = fs::path(home_) / ".config" / "git" / "ignore";
  Universe universe(root);
  const std::string before = universe.fingerprint();
  // The member function must agree with the free one applied to the current controls and rg's
  // definition.
  EXPECT_EQ(before, fingerprint(universe.controls(), definition()));
  EXPECT_EQ(before.size(), 64u);

  write(ignore, "*.log\n");  // a control appears
  const std::string created = universe.fingerprint();
  EXPECT_NE(created, before);
  // The text grows from 6 to 7 bytes, so the change shows even if both writes get the same
  // modification time.
  write(ignore, "*.logs\n");  // and grows
  EXPECT_NE(universe.fingerprint(), created);
  fs::remove(ignore);
  // The created directories remain, yet the old fingerprint returns: an absent candidate adds
  // nothing, and its parent directories are not counted.
  EXPECT_EQ(universe.fingerprint(), before);
}

TEST_F(ControlsTest, GivenControlsAreNeitherReadNorRederived) {
  const fs::path root = dir_ / "r";
  fs::create_directories(root);
  fs::create_symlink(dir_ / "loop", dir_ / "loop");
  const std::string broken = (dir_ / "loop" / "x").string();
  // The given path runs through a link to itself, so any attempt to inspect it raises. That makes
  // it visible which calls read the controls.
  Universe universe(root, std::vector<fs::path>{broken});
  EXPECT_EQ(universe.control_paths(), std::vector<std::string>{broken});
  EXPECT_EQ(decline_message([&] { universe.controls(); }).rfind("cannot inspect " + broken, 0), 0u);
  const Controls map{{"/x", {1, 2}}};
  // Succeeds despite the broken path, because a map passed in replaces the snapshot.
  EXPECT_EQ(universe.fingerprint(map), fingerprint(map, definition()));

  // The control snapshot fails before rg is looked for; without rg a given map
  // fails on the definition.
  env_.set("PATH", (dir_ / "nobin").string());
  EXPECT_EQ(decline_message([&] { universe.fingerprint(); }).rfind("cannot inspect ", 0), 0u);
  EXPECT_EQ(decline_message([&] { universe.fingerprint(map); }),
            "ripgrep (rg) is not on PATH; the index universe is undefined");

  // refresh_control_paths derives the list afresh.
  universe.refresh_control_paths();
  // The broken path given to the constructor is gone, replaced by the list derived from the root.
  EXPECT_EQ(universe.control_paths(), ignore_control_paths(universe.root()));
}

TEST_F(ControlsTest, NestedLinkedRepositoriesJoinTheCandidatesOnceEnumerated) {
  const fs::path root = dir_ / "r";
  write(root / "a.txt", "a");
  write(root / "sub" / "b.txt", "b");
  // Counted from r/sub, this leads to gd beside the root.
  write(root / "sub" / ".git", "gitdir: ../../gd\n");
  write(dir_ / "gd" / "info" / "exclude", "*.o\n");
  Universe universe(root);
  const std::vector<std::string> fixed = universe.control_paths();
  // A nested .git is unknown until an enumeration has come across it; the constructor alone does
  // not find it.
  EXPECT_EQ(index_of(fixed, root.string() + "/sub/.git"), -1);

  universe.enumerate(WHOLE);
  std::vector<std::string> expected = fixed;
  expected.push_back(root.string() + "/sub/.git");
  // New candidates are appended after the fixed ones, the .git file first and then the excludes it
  // leads to, still unresolved. The map below holds the same file under its resolved path.
  expected.push_back(root.string() + "/sub/../../gd/info/exclude");
  EXPECT_EQ(universe.control_paths(), expected);
  const Controls map = universe.controls();
  EXPECT_EQ(map.at((dir_ / "gd" / "info" / "exclude").string()).first, 4);
  // Re-pointing the nested repository changes the universe fingerprint.
  const std::string before = universe.fingerprint(map);
  // The .git file is itself a control, and the longer target changes its size, so the fingerprint
  // moves even though the new target does not exist.
  write(root / "sub" / ".git", "gitdir: ../../other\n");
  EXPECT_NE(universe.fingerprint(), before);
}

}  // namespace
}  // namespace kavri::bm25_index::universe
