/*
 * Checks how a search request finds its configuration root, which environment it gets from there,
 * and how built-in exclusions are matched and cancelled by include patterns. The SearchRootTest
 * fixture builds a real directory tree and points HOME and the user configuration directory into
 * it; its tests place .kavri/.env files and then ask for the root or the merged environment. The
 * later tests work on names and patterns and need no tree. Environment variables, the working
 * directory and the user configuration directory belong to the whole process, so these tests must
 * not run in parallel threads.
 */
#include "kavri/config/search_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavri/config/layers.h"
#include "kavri/config/settings.h"
#include "kavri/core/errors.h"
#include "kavri/rt/log.h"

namespace kavri::config {
namespace {

namespace fs = std::filesystem;

// Restores the named process variables (value or absence) on destruction.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) {
    // Each value is copied into a string at once, because a later setenv or unsetenv may
    // invalidate the pointer that getenv returned.
    for (auto& n : names) {
      const char* v = std::getenv(n.c_str());
      saved_.emplace(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    // A name saved as absent is removed, not set to "", since a program can tell an empty variable
    // from a missing one.
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }
  // A copy would hold the same snapshot and restore it a second time, undoing changes made between
  // the two destructions.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of the statement, so the text can be read back as
  // soon as the function returns. Opening truncates, so a second call replaces the old content
  // instead of adding to it.
  std::ofstream(p) << text;
}

// A temp tree with a /w/p layout under it; the user configuration directory and
// HOME point inside it, so nothing of the real user is read.
class SearchRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "search_root_test.XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so tmpl holds the real
    // directory name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The system's temp directory may itself be reached through a symbolic link. Expected roots
    // are compared as exact paths with resolved ones, so the base has to be resolved too.
    tmp_ = fs::canonical(tmpl);
    home_ = tmp_ / "home";
    fs::create_directories(home_ / ".kavrirc");
    // Set again for each test, since the tree gets a new name every time.
    detail::set_user_config_dir_for_testing(home_ / ".kavrirc");
    ::setenv("HOME", home_.c_str(), 1);
    // Having w above p lets a test put a second project file one level higher and see which of the
    // two is found.
    w_ = tmp_ / "w";
    p_ = w_ / "p";
    write_file(p_ / "src" / "a.py", "print(1)\n");
    fs::create_directories(p_ / "docs");
  }
  // remove_all deletes symbolic links themselves and does not follow them, so links made by a test
  // are harmless here. HOME is put back only afterwards, when env_ is destroyed.
  void TearDown() override { fs::remove_all(tmp_); }

  // True when some real ancestor of the temp dir is itself a configuration root,
  // which would make "no root up to the file-system root" untestable here.
  bool ancestor_has_project_file() const {
    // The test for the file comes before the test for the end, so "/" is examined as well: /tmp/x,
    // /tmp, then /, which has no relative part and ends the loop.
    for (fs::path d = tmp_;; d = d.parent_path()) {
      if (fs::is_regular_file(d / ".kavri" / ".env")) return true;
      if (!d.has_relative_path()) return false;
    }
  }

  // Taking a vector by value lets a test write a braced list of paths, with {} for a request
  // without paths.
  static std::optional<fs::path> root_of(std::vector<std::string> paths) {
    return resolve_search_config_root(paths);
  }

  // Members are built before SetUp runs, so the original HOME is saved before SetUp replaces it.
  EnvGuard env_{{"HOME", "KAVRI_SR_SHELL", "KAVRI_SR_PROJECT", "KAVRI_SR_USER", "KAVRI_SR_BOTH"}};
  fs::path tmp_, home_, w_, p_;
};

TEST_F(SearchRootTest, NearestProjectFileAboveTheCommonDirectory) {
  // A project file above the temp directory would be found where the test expects the fallback to
  // the common directory.
  if (ancestor_has_project_file()) GTEST_SKIP() << "an ancestor of the temp dir holds .kavri/.env";
  // The file counts as its directory, so the inputs are p/src and p/docs, whose common directory
  // is p.
  const std::vector<std::string> paths = {(p_ / "src" / "a.py").string(), (p_ / "docs").string()};
  // Without a project file the common directory is the root.
  EXPECT_EQ(root_of(paths), p_);
  // An empty file is enough: its presence marks the root. The two-path result is p with or without
  // it, so the single-file check below is the one that shows the upward walk, from p/src to p.
  write_file(p_ / ".kavri" / ".env", "");
  EXPECT_EQ(root_of(paths), p_);
  // A single file starts at its directory and walks up to the project.
  EXPECT_EQ(root_of({(p_ / "src" / "a.py").string()}), p_);
}

TEST_F(SearchRootTest, WalkStartsAtTheCommonDirectory) {
  if (ancestor_has_project_file()) GTEST_SKIP() << "an ancestor of the temp dir holds .kavri/.env";
  fs::create_directories(w_ / "a" / "x");
  fs::create_directories(w_ / "b" / "y");
  write_file(w_ / ".kavri" / ".env", "");
  // This file is above only one of the two paths and below their common directory w. The walk goes
  // upwards from w, so it must not be found.
  write_file(w_ / "a" / ".kavri" / ".env", "");
  EXPECT_EQ(root_of({(w_ / "a" / "x").string(), (w_ / "b" / "y").string()}), w_);
  // Whole components only: bc and bd share w, not "w/b".
  fs::remove_all(w_ / ".kavri");
  // With the project file of w gone, the answer is the common directory itself. Neither bc nor bd
  // exists, which does not matter.
  EXPECT_EQ(root_of({(w_ / "bc").string(), (w_ / "bd").string()}), w_);
}

TEST_F(SearchRootTest, DirectoryNamedDotEnvIsNoProjectFile) {
  if (ancestor_has_project_file()) GTEST_SKIP() << "an ancestor of the temp dir holds .kavri/.env";
  fs::create_directories(p_ / ".kavri" / ".env");
  // The walk passes over the directory at p/.kavri/.env, finds nothing higher up, and falls back
  // to its starting point.
  EXPECT_EQ(root_of({(p_ / "src").string()}), p_ / "src");
  // With a regular file one level up, the walk has to go on past p and stop at w, so the directory
  // neither counts as a match nor ends the search.
  write_file(w_ / ".kavri" / ".env", "");
  EXPECT_EQ(root_of({(p_ / "src").string()}), w_);
}

TEST_F(SearchRootTest, PathsAreResolvedWithoutHavingToExist) {
  if (ancestor_has_project_file()) GTEST_SKIP() << "an ancestor of the temp dir holds .kavri/.env";
  // No paths means no root at all, unlike an empty string, which stands for the working directory.
  EXPECT_EQ(root_of({}), std::nullopt);
  // A missing path is a directory at its resolved location.
  EXPECT_EQ(root_of({(p_ / "missing" / "deeper").string()}), p_ / "missing" / "deeper");
  // "missing/.." cancels out although missing does not exist, and the empty last part only adds a
  // trailing slash, which must not show in the result.
  EXPECT_EQ(root_of({(p_ / "missing" / ".." / "docs" / "").string()}), p_ / "docs");

  write_file(p_ / ".kavri" / ".env", "");
  // Symbolic links are followed before the walk, so a link into the project finds it.
  fs::create_directory_symlink(p_, tmp_ / "link");
  // Without resolving first, the walk would stop at tmp/link, where a .kavri/.env is visible
  // through the link, and would return that path instead of p.
  EXPECT_EQ(root_of({(tmp_ / "link" / "src" / "a.py").string()}), p_);
  // "~" is the home directory.
  fs::create_directory_symlink(p_, home_ / "proj");
  // SetUp pointed HOME at the temp tree, so this resolves to home/proj/docs, then through the link
  // to p/docs, and the walk ends at p.
  EXPECT_EQ(root_of({"~/proj/docs"}), p_);
  // A file's own directory is the start even when the link points at the file.
  fs::create_symlink(p_ / "src" / "a.py", tmp_ / "a-link.py");
  // Without a project file the result is the starting directory, which tells the target's
  // directory p/src from tmp, where the link lies.
  fs::remove_all(p_ / ".kavri");
  EXPECT_EQ(root_of({(tmp_ / "a-link.py").string()}), p_ / "src");
}

TEST_F(SearchRootTest, RelativePathsStartAtTheWorkingDirectory) {
  // No skip is needed in this test: the walk meets this file before it reaches any real ancestor
  // of the temp directory.
  write_file(p_ / ".kavri" / ".env", "");
  const fs::path before = fs::current_path();
  fs::current_path(p_ / "src");
  // The results are collected first and compared after the working directory is put back.
  // Otherwise TearDown would delete the directory the process is standing in.
  const auto dot = root_of({"."});
  const auto empty = root_of({""});
  // From p/src these are p/docs and the directory p/src, so the common directory is p.
  const auto up = root_of({"../docs", "a.py"});
  fs::current_path(before);
  EXPECT_EQ(dot, p_);
  EXPECT_EQ(empty, p_);
  EXPECT_EQ(up, p_);
}

TEST_F(SearchRootTest, RequestEnvironmentLayersShellProjectUser) {
  // KAVRI_SR_SHELL is also set in the shell and KAVRI_SR_BOTH also in the user file, so each pair
  // of neighbouring layers has one name to compete for.
  write_file(p_ / ".kavri" / ".env", "KAVRI_SR_PROJECT=proj\nKAVRI_SR_BOTH=proj\nKAVRI_SR_SHELL=proj\n");
  write_file(home_ / ".kavrirc" / ".env", "KAVRI_SR_USER=user\nKAVRI_SR_BOTH=user\n");
  ::setenv("KAVRI_SR_SHELL", "shell", 1);
  const std::vector<std::string> paths = {(p_ / "src" / "a.py").string()};

  EnvMap env = resolve_search_request_env(paths);
  EXPECT_EQ(env["KAVRI_SR_SHELL"], "shell");
  EXPECT_EQ(env["KAVRI_SR_PROJECT"], "proj");
  EXPECT_EQ(env["KAVRI_SR_BOTH"], "proj");
  EXPECT_EQ(env["KAVRI_SR_USER"], "user");
  // HOME is in neither file, so it shows that the process environment is carried into the result.
  EXPECT_EQ(env["HOME"], home_.string());

  // Every call reads the files again.
  write_file(p_ / ".kavri" / ".env", "KAVRI_SR_PROJECT=changed\n");
  env = resolve_search_request_env(paths);
  EXPECT_EQ(env["KAVRI_SR_PROJECT"], "changed");
  // The rewritten project file no longer names this variable, so the user's value, hidden before,
  // shows through.
  EXPECT_EQ(env["KAVRI_SR_BOTH"], "user");

  // No paths: only the shell and user layers.
  env = resolve_search_request_env({});
  // Uses contains because operator[] on a map would insert the missing name.
  EXPECT_FALSE(env.contains("KAVRI_SR_PROJECT"));
  EXPECT_EQ(env["KAVRI_SR_BOTH"], "user");
}

TEST_F(SearchRootTest, RetiredNameInTheProjectFileFailsTheRequest) {
  // Calling front() on an empty table would be undefined, so the test stops here if there is
  // nothing to take.
  ASSERT_FALSE(RETIRED_ENV_NAMES().empty());
  const std::string retired(RETIRED_ENV_NAMES().front().first);
  write_file(p_ / ".kavri" / ".env", retired + "=x\n");
  const std::vector<std::string> paths = {(p_ / "docs").string()};
  // One retired name makes the whole request fail; the line is not skipped and no partial
  // environment is returned.
  EXPECT_THROW(resolve_search_request_env(paths), errors::ConfigurationError);
}

TEST(LocalSecretFileTest, RecognisesTheDotEnvFamilyByBaseName) {
  struct Case {
    const char* path;
    bool secret;
  };
  // Accepted, in any letter case, are .env, .env.local and .env.*.local, where the middle part may
  // hold dots or be empty, as in ".env..local". A trailing slash leaves an empty base name, so
  // "dir/.env/" is refused, and ".env/x" is judged by "x".
  const Case cases[] = {
      {".env", true},
      {"sub/dir/.env", true},
      {".ENV", true},
      {".env.local", true},
      {".Env.Local", true},
      {".env.production.local", true},
      {".env..local", true},
      {"/abs/.env.a.b.local", true},
      {".env.production", false},
      {".env.example", false},
      {".envrc", false},
      {"app.env", false},
      {"env", false},
      {"dir/.env/", false},
      {".env/x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Each row is asked as a C string, a path and a string, because the three call forms have to
    // agree.
    EXPECT_EQ(is_local_secret_file(c.path), c.secret) << c.path;
    EXPECT_EQ(is_local_secret_file(fs::path(c.path)), c.secret) << c.path;
    EXPECT_EQ(is_local_secret_file(std::string(c.path)), c.secret) << c.path;
  }
}

TEST(FnmatchTest, ShellStyleMatching) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  // The pattern must cover the whole name. A "]" directly after "[" or "[!" is a member, so "[!]"
  // is never closed and matches only its own text. In "[a-c-e]" the members are a to c, "-" and
  // "e", so "d" fails. Ranges compare code points, not bytes.
  const Case cases[] = {
      {"a/b/c.log", "*.log", true},  // "*" crosses "/"
      {".env.x.y.local", ".env.*.local", true},
      {"", "*", true},
      {"ab", "a**b", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"", "?", false},
      {"\xC3\xA9", "?", true},  // one code point, two bytes
      {"a\nb", "a?b", true},
      {"AB", "ab", false},
      {"b", "[a-c]", true},
      {"d", "[a-c]", false},
      {"d", "[!a-c]", true},
      {"b", "[!a-c]", false},
      {"\xC3\xA9", "[\xC3\xA0-\xC3\xAA]", true},
      {"-", "[a-]", true},
      {"-", "[-a]", true},
      {"]", "[]]", true},
      {"a", "[]a]", true},
      {"a", "[z-a]", false},  // a reversed range matches nothing
      {"a", "[!z-a]", true},
      {"-", "[a-c-e]", true},
      {"d", "[a-c-e]", false},
      {"e", "[a-c-e]", true},
      {"^", "[^a]", true},  // "^" is no negation
      {"b", "[^a]", false},
      {"[x", "[x", true},  // unclosed bracket is literal
      {"!", "[!]", false},
      {"[!]", "[!]", true},
      {"x*y", "x[*]y", true},
      {"xzy", "x[*]y", false},
      {"a\\b", "a\\b", true},  // backslash is an ordinary character
      {"ab", "a\\b", false},
      {"*.min.js", "*.js", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::fnmatch(c.name, c.pattern), c.match) << c.name << " vs " << c.pattern;
  }
}

TEST(ExclusionTablesTest, CountsAndFixedEntries) {
  const PatternSet& builtin = BUILTIN_EXCLUDES();
  // The size is fixed on purpose: adding or dropping a built-in pattern means changing it here and
  // in the warning tests below, which expect 119 and 118.
  EXPECT_EQ(builtin.size(), 119u);
  for (const char* p : {"node_modules/", "*.egg-info/", "storybook-static/", "~$*", "*.tfstate.backup", "go.sum",
                        "*.sqlite3", "CMakeCache.txt"}) {
    EXPECT_TRUE(builtin.contains(p)) << p;
  }
  // These image and document formats must stay out of the table; an entry added for one of them
  // fails here.
  for (const char* p : {"*.png", "*.jpg", "*.jpeg", "*.pdf", "*.docx"}) EXPECT_FALSE(builtin.contains(p)) << p;

  const std::vector<std::string>& hidden = HIDDEN_SCAN_EXCLUDE_GLOBS();
  // Stops the test on a wrong size, since the fixed indices and end() - 3 below would otherwise
  // reach outside the vector.
  ASSERT_EQ(hidden.size(), 27u);
  // Positions are checked as well as text. The first glob names .git itself, the second what lies
  // under it; indices 24 to 26 are the three secret-file guards.
  EXPECT_EQ(hidden[0], "!**/.git");
  EXPECT_EQ(hidden[1], "!**/.git/**");
  EXPECT_EQ(hidden[22], "!**/.DS_Store");
  EXPECT_EQ(hidden[23], "!**/.kavri/**");
  // The secret-file guards match in any letter case, as the name test does.
  EXPECT_EQ(std::vector<std::string>(hidden.end() - 3, hidden.end()),
            (std::vector<std::string>{"!**/.[eE][nN][vV]", "!**/.[eE][nN][vV].[lL][oO][cC][aA][lL]",
                                      "!**/.[eE][nN][vV].*.[lL][oO][cC][aA][lL]"}));
  // In rg a leading "!" makes a glob an exclusion. A glob without it would instead limit the
  // search to the files it matches.
  for (const auto& g : hidden) EXPECT_TRUE(g.starts_with("!**/")) << g;
}

TEST(IncludeCancelsExcludeTest, Table) {
  struct Case {
    const char* include;
    const char* exclude;
    bool cancels;
  };
  const Case cases[] = {
      {"*.log", "*.log", true},           // the exclusion itself
      {"**/*.log", "*.log", true},        // through its last component
      {"logs/*.log", "*.log", true},
      {"logs/app.log", "*.log", true},    // a path the exclusion covers
      {"./logs/app.log", "*.log", true},
      {"././app.log", "*.log", true},     // tail still matches after one "./" is removed
      {"*.js", "*.min.js", true},         // a glob over the exclusion's text
      {"*.js", "*.map", false},
      {"./dist/", "dist/", true},
      {"dist", "dist/", false},
      {"node_modules", "node_modules/", false},
      {"src/*", "node_modules/", true},
      {"*", "go.sum", true},
      {"*.LOG", "*.log", false},          // case-sensitive
      {"a", "*.a", false},
      {"lib.a", "*.a", true},
      {"~backup", "~$*", false},
      {"~$doc.docx", "~$*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::include_cancels_exclude(c.include, c.exclude), c.cancels) << c.include << " / " << c.exclude;
  }
}

TEST(EffectiveExcludesTest, IncludesCancelBuiltinExclusions) {
  const PatternSet& builtin = BUILTIN_EXCLUDES();
  // Returns the built-in patterns that the includes took away, in sorted order. set_difference
  // needs both sets ordered by the same "<".
  auto removed = [&](std::vector<std::string> includes) {
    const PatternSet left = effective_excludes(includes);
    std::vector<std::string> out;
    std::set_difference(builtin.begin(), builtin.end(), left.begin(), left.end(), std::back_inserter(out));
    return out;
  };
  {
    rt::log::CaptureSink capture;
    EXPECT_EQ(effective_excludes(), builtin);
    EXPECT_EQ(effective_excludes(std::vector<std::string>{}), builtin);
    // Five spellings, from the pattern itself to a single log file, give back the same one pattern
    // and nothing more.
    for (const char* inc : {"*.log", "**/*.log", "logs/*.log", "logs/app.log", "./logs/app.log"}) {
      EXPECT_EQ(removed({inc}), std::vector<std::string>{"*.log"}) << inc;
    }
    EXPECT_EQ(removed({"*.js"}), (std::vector<std::string>{"*.bundle.js", "*.chunk.js", "*.min.js"}));
    EXPECT_EQ(removed({"./dist/"}), std::vector<std::string>{"dist/"});
    for (const char* inc : {"src/*", "node_modules/*", "**/build/**", "*"}) {
      EXPECT_TRUE(effective_excludes(std::vector<std::string>{inc}).empty()) << inc;
    }
    // The sink has been open for the whole block: an include that cancels something, or having
    // none, logs nothing.
    EXPECT_TRUE(capture.records().empty());
  }
}

TEST(EffectiveExcludesTest, IncludeThatCancelsNothingIsWarnedAbout) {
  const std::string tail =
      " does not match any built-in exclusion; it has no effect (built-in exclusions are applied through rg "
      "--ignore-file and cannot be re-included with a positive glob)";
  {
    rt::log::CaptureSink capture;
    // Without its trailing slash the name does not match "node_modules/", so the set comes back
    // whole and the user is told why.
    EXPECT_EQ(effective_excludes(std::vector<std::string>{"node_modules"}), BUILTIN_EXCLUDES());
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::log::Level::WARNING);
    EXPECT_EQ(records[0].name, "kavri.config");
    EXPECT_EQ(records[0].message, "--include 'node_modules'" + tail);
  }
  {
    rt::log::CaptureSink capture;
    const PatternSet left = effective_excludes(std::vector<std::string>{"a", "*.log"});
    // "*.log" removes one of 119 patterns. Warnings are per include, so "a" is reported although
    // its neighbour had an effect.
    EXPECT_EQ(left.size(), 118u);
    EXPECT_FALSE(left.contains("*.log"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "--include 'a'" + tail);
  }
  {
    // The pattern is shown as its Python repr.
    rt::log::CaptureSink capture;
    // As in Python, text holding a single quote is shown in double quotes. The warnings follow the
    // order of the includes.
    EXPECT_EQ(effective_excludes(std::vector<std::string>{"*.LOG", "it's"}).size(), 119u);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "--include '*.LOG'" + tail);
    EXPECT_EQ(records[1].message, "--include \"it's\"" + tail);
  }
}

}  // namespace
}  // namespace kavri::config
