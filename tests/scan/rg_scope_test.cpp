/*
 * Checks the ripgrep argument helpers in two ways: by comparing the strings and files they
 * produce, and by running ripgrep with those arguments and comparing the paths it lists. The
 * fixture gives each test a fresh temporary tree and points HOME and XDG_CACHE_HOME into it, so
 * cache files and global rules belong to that test. Tests fill the tree with put, turn rules,
 * excludes or globs into arguments, and hand them to rg_files, which places them ahead of the
 * targets. Tests that change the working directory hold a CwdGuard, because that directory is
 * shared by the whole process.
 */
#include "kavri/scan/rg_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/config/search_root.h"
#include "kavri/core/errors.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/process.h"
#include "test_files.h"

namespace kavri::rg_scope {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test_support::read_all;
using test_support::write_file;

// Uses lstat, so a symlink would report its own mode and not its target's. The mask keeps the
// setgid bit, which lets callers tell 02700 from 0700.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Restores the working directory a test changes.
class CwdGuard {
 public:
  // The directory is read at construction, so the guard must be declared before the test calls
  // fs::current_path.
  CwdGuard() : saved_(fs::current_path()) {}
  ~CwdGuard() { fs::current_path(saved_); }
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  fs::path saved_;
};

class RgScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kavri-rg-scope-XXXXXX";
    // mkdtemp fills in the X characters in place, which is why the template is a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // With symlinks resolved, strings built from base_ equal the paths that fs::current_path
    // reports later, which never contain symlinks.
    base_ = fs::canonical(tmpl).string();
    fs::create_directories(base_ + "/home");
    ::setenv("HOME", (base_ + "/home").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (base_ + "/cache").c_str(), 1);
    // This is the expected location only. The directory is not created here, so a test can check
    // that a call left the cache untouched.
    cache_dir_ = base_ + "/cache/kavri/ignore-rules";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  std::string p(const std::string& rel) const { return base_ + "/" + rel; }
  void put(const std::string& rel, const std::string& text = "x\n") const { write_file(p(rel), text); }

  // `rg --files` from "/" with the given arguments before the targets; the listed
  // paths relative to `root`, sorted.
  std::vector<std::string> rg_files(const std::vector<std::string>& args, const std::vector<std::string>& targets,
                                    const std::string& root) const {
    rt::process::SpawnOptions spawn;
    spawn.argv.assign(RG_ARGV.begin(), RG_ARGV.end());
    // --null ends each path with a zero byte, the one byte a file name cannot contain, so the
    // output splits without ambiguity.
    spawn.argv.insert(spawn.argv.end(), {"--files", "--null"});
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.argv.insert(spawn.argv.end(), targets.begin(), targets.end());
    spawn.cwd = std::string(RG_CWD);
    const auto result = rt::process::run(spawn);
    // With --files, exit code 1 means that no file was listed, which is a valid result here; other
    // codes count as failures.
    EXPECT_TRUE(result.exit_code == 0 || result.exit_code == 1) << result.stderr_data;
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Each pass takes the bytes up to the next zero byte and goes on behind it. With root "/r",
    // the output "/r/a", zero, "/r/b", zero gives "a" and "b". The loop relies on the last path
    // being terminated too. A path outside the root is kept whole, so it shows up in a comparison.
    while (pos < result.stdout_data.size()) {
      const std::size_t end = result.stdout_data.find('\0', pos);
      std::string path = result.stdout_data.substr(pos, end - pos);
      out.push_back(path.starts_with(root + "/") ? path.substr(root.size() + 1) : path);
      pos = end + 1;
    }
    // ripgrep walks directories in parallel, so its listing order can differ between runs.
    std::sort(out.begin(), out.end());
    return out;
  }

  config::test_support::ProcessEnvGuard env_;
  std::string base_;
  std::string cache_dir_;
};

// ---- ignore-rule cache directory and files ------------------------------------

TEST_F(RgScopeTest, CacheDirectoryIsCreatedPrivateAndTightened) {
  EXPECT_EQ(ignore_rules_dir(), cache_dir_);
  EXPECT_EQ(mode_of(cache_dir_), 0700u);
  // 0755 is open to group and others, while 02700 adds just the setgid bit. Both must return to
  // exactly 0700, so the call also corrects a directory that already exists.
  for (const mode_t loose : {0755u, 02700u}) {
    ASSERT_EQ(::chmod(cache_dir_.c_str(), loose), 0);
    EXPECT_EQ(ignore_rules_dir(), cache_dir_);
    EXPECT_EQ(mode_of(cache_dir_), 0700u);
  }
  // An empty XDG_CACHE_HOME means the home directory's .cache.
  ::setenv("XDG_CACHE_HOME", "", 1);
  EXPECT_EQ(ignore_rules_dir(), p("home/.cache/kavri/ignore-rules"));
}

TEST_F(RgScopeTest, CacheDirectoryThatIsNotPrivateIsRefused) {
  fs::create_directories(p("real"));
  fs::create_directories(p("cache/kavri"));
  // The link leads to a real directory, so a check that followed links would see nothing unusual.
  fs::create_directory_symlink(p("real"), cache_dir_);
  auto expect_refused = [&] {
    try {
      ignore_rules_dir();
      ADD_FAILURE() << "accepted " << cache_dir_;
    } catch (const rt::OSError& e) {
      EXPECT_EQ(e.error_number(), EPERM);
      EXPECT_EQ(e.strerror_text(), "ignore-rules cache dir is not a private directory");
      EXPECT_EQ(e.filename(), cache_dir_);
    }
  };
  expect_refused();
  // The refusal also reaches callers that want a rule file, and the empty target directory below
  // shows that it comes before any write.
  EXPECT_THROW(ignore_rules_file({"/x"}), rt::PermissionError);
  EXPECT_TRUE(fs::is_empty(p("real")));  // nothing written through the link

  if (::geteuid() != 0) return;  // only root can hand a directory to someone else
  // Removes the link itself and leaves its target alone, so that a real directory can take its
  // place.
  fs::remove(cache_dir_);
  fs::create_directory(cache_dir_);
  ASSERT_EQ(::chown(cache_dir_.c_str(), 65534, 65534), 0);
  expect_refused();
}

TEST_F(RgScopeTest, RuleFileIsNamedByItsContentAndWrittenOnce) {
  const std::string path = ignore_rules_file({"/a/**/*.log", "!/a/keep.log"});
  const std::string content = "/a/**/*.log\n!/a/keep.log\n";
  // The file content, one newline after each rule, is also the digest input. A 16-byte digest
  // gives 32 hex digits, as in the name of the empty file below.
  EXPECT_EQ(path, cache_dir_ + "/" + rt::digest::blake2b_hex(content, 16) + ".rgignore");
  EXPECT_EQ(read_all(path), content);
  EXPECT_EQ(mode_of(path), 0600u);
  // Once there, a file is trusted whatever it holds: it is not rewritten.
  write_file(path, "tampered\n", 0600);
  EXPECT_EQ(ignore_rules_file({"/a/**/*.log", "!/a/keep.log"}), path);
  EXPECT_EQ(read_all(path), "tampered\n");
  // In ignore files a later matching rule overrides an earlier one, so the reversed list means
  // something else and must not share a file.
  EXPECT_NE(ignore_rules_file({"!/a/keep.log", "/a/**/*.log"}), path);  // order matters
  // Zero rules: an empty file named by the digest of zero bytes.
  const std::string empty = ignore_rules_file({});
  EXPECT_EQ(fs::path(empty).filename(), "cae66941d9efbd404e4d88758ea67670.rgignore");
  EXPECT_EQ(read_all(empty), "");
  // No staging file is left behind.
  for (const auto& entry : fs::directory_iterator(cache_dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
  }
}

TEST_F(RgScopeTest, ConcurrentWritersOfOneRuleSetInstallOneCompleteFile) {
  std::vector<std::string> rules;
  // The rules add up to about 49 KB, so a partly written file would differ from the expected text.
  for (int i = 0; i < 2000; ++i) rules.push_back("/proj/**/generated-" + std::to_string(i) + "/");
  std::vector<std::string> paths(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element of a vector that no longer grows, so no lock is needed.
    threads.emplace_back([&, i] { paths[i] = ignore_rules_file(rules); });
  }
  for (auto& thread : threads) thread.join();
  std::string expected;
  for (const auto& rule : rules) expected += rule + "\n";
  for (const auto& path : paths) EXPECT_EQ(path, paths.front());
  EXPECT_EQ(read_all(paths.front()), expected);
  // One entry means one installed file and no staging file left by any of the eight threads.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache_dir_), fs::directory_iterator()), 1);
}

TEST_F(RgScopeTest, SymlinkAtTheStagingNameFailsTheWrite) {
  const std::string content = "/r\n";
  const std::string name = rt::digest::blake2b_hex(content, 16) + ".rgignore";
  // Called for its effect: the cache directory must exist before a link can be placed in it.
  ignore_rules_dir();
  // The staging name is a dot, the final name, the process id and the thread id. The write must
  // therefore run on this same thread to meet the prepared entry.
  const std::string staging = cache_dir_ + "/." + name + "." + std::to_string(::getpid()) + "." +
                              std::to_string(static_cast<unsigned long>(::pthread_self()));
  put("victim", "keep\n");
  fs::create_symlink(p("victim"), staging);
  // The write must fail and not follow the link: the victim keeps its text and the final name
  // never appears.
  EXPECT_THROW(ignore_rules_file({"/r"}), rt::OSError);
  EXPECT_EQ(read_all(p("victim")), "keep\n");
  EXPECT_FALSE(fs::exists(cache_dir_ + "/" + name));
  // A leftover regular staging file of this thread is simply reused.
  fs::remove(staging);
  // The old text is longer than "/r\n", so bytes left over from it would show in the read below.
  // The looser 0644 mode must not carry over to the installed file either.
  write_file(staging, "stale junk that is longer\n", 0644);
  EXPECT_EQ(read_all(ignore_rules_file({"/r"})), content);
  EXPECT_EQ(mode_of(cache_dir_ + "/" + name), 0600u);
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(RgScopeTest, IgnoreArgsWithoutRulesTouchNothing) {
  fs::create_directories(p("proj/.git"));
  put("proj/a.txt");
  // A comment and a blank line yield no rule. The result is then an empty argument list, and not
  // even the cache directory is created.
  put("proj/.kavriignore", "# only a comment\n\n");
  EXPECT_THAT(kavri_ignore_args({p("proj")}), IsEmpty());
  EXPECT_FALSE(fs::exists(p("cache")));
}

TEST_F(RgScopeTest, IgnoreArgsCarryProjectRulesThenGlobalRules) {
  fs::create_directories(p("proj/.git"));
  put("proj/.kavriignore", "*.log\n");
  put("proj/.kavri/.ignore", "!keep.log\n");
  put("home/.kavrirc/.rgignore", "gen/\n");
  // The target is never created on disk; the rules still come from the project directory above it.
  const auto args = kavri_ignore_args({p("proj/src/main.c")});
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--ignore-file");
  EXPECT_EQ(read_all(args[1]), p("proj/**/*.log") + "\n!" + p("proj/**/keep.log") + "\n" + p("proj/**/gen/") + "\n");
  EXPECT_EQ(kavri_ignore_args({p("proj")}), args);  // the same rules, the same file
}

// Nested product files and the global file, read by ripgrep from "/" through the
// produced arguments, exclude what they say and nothing else; the project path
// holds glob metacharacters, which only work escaped.
TEST_F(RgScopeTest, RipgrepAppliesTheProductRulesFromRoot) {
  const std::string ws = "we[ir]d*{ws}?";
  const std::string proj = p(ws + "/proj");
  fs::create_directories(proj + "/.git");
  put(ws + "/.kavriignore", "vendor/\nshallow.txt\n");
  put(ws + "/proj/.kavriignore", "!vendor/\n*.log\n/top.txt\n");
  put(ws + "/proj/.kavri/.ignore", "!keep.log\n");
  put(ws + "/proj/src/.kavriignore", "*.go\n");  // below the project root: never read
  put("home/.kavrirc/.rgignore", "docs/generated/\n");
  for (const char* rel : {"vendor/v.txt", "a.log", "keep.log", "sub/b.log", "top.txt", "sub/top.txt",
                          "docs/generated/g.md", "docs/other.md", "src/main.go", "shallow.txt", "sub/shallow.txt"}) {
    put(ws + "/proj/" + rel);
  }
  // vendor/ is excluded by the parent's file and let back in by the project's. keep.log escapes
  // "*.log" in the same way. "/top.txt" is tied to the project root, so sub/top.txt stays, while
  // the parent's "shallow.txt" applies at every depth and removes both copies. src/main.go stays
  // because the file in src is not read.
  const std::vector<std::string> expected = {"docs/other.md", "keep.log",    "src/main.go",
                                             "sub/top.txt",   "vendor/v.txt"};
  EXPECT_EQ(rg_files(kavri_ignore_args({proj}), {proj}, proj), expected);
  // A scan of a subdirectory reads the same files: the owner root is the project.
  EXPECT_EQ(rg_files(kavri_ignore_args({proj + "/sub"}), {proj + "/sub"}, proj), (std::vector<std::string>{"sub/top.txt"}));
  // Without the arguments ripgrep sees everything (the contrast the test relies on).
  EXPECT_EQ(rg_files({}, {proj}, proj).size(), 11u);
}

// ---- built-in excludes scope ---------------------------------------------------

// The built-in excludes travel in a memory file: readable while the scope lives,
// on no file system at any time (the temporary directory stays empty), gone after.
TEST_F(RgScopeTest, BuiltinExcludesFileLivesForItsScope) {
  const std::string tmp = p("tmp");
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::string expected = "# Generated by kavri for one ripgrep invocation.\n";
  for (const auto& pattern : config::effective_excludes()) expected += pattern + "\n";
  // Compares content and not mere existence, because the descriptor number in the path can be
  // reused by another file once the scope has closed it. A failed open counts as false.
  auto holds_rules = [&](const std::string& path) {
    const rt::fsio::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && rt::fsio::read_fd(fd.get(), path) == expected;
  };
  std::string path;
  {
    BuiltinExcludeIgnoreArgs scope;
    ASSERT_EQ(scope.args().size(), 2u);
    EXPECT_EQ(scope.args()[0], "--ignore-file");
    path = scope.args()[1];
    // The path names this process by its id and not as "self", so a child such as ripgrep can open
    // it while the scope holds the descriptor.
    EXPECT_TRUE(path.starts_with("/proc/" + std::to_string(::getpid()) + "/fd/")) << path;
    EXPECT_EQ(read_all(path), expected);
    EXPECT_THAT(read_all(path), HasSubstr("\nnode_modules/\n"));

    // An empty include list cancels nothing, so the content equals the default. Both scopes are
    // alive at once and hold separate descriptors, hence the different paths.
    BuiltinExcludeIgnoreArgs second(std::vector<std::string>{});
    EXPECT_NE(second.args()[1], path);
    EXPECT_EQ(read_all(second.args()[1]), expected);
    EXPECT_TRUE(fs::is_empty(tmp));

    std::vector<std::string> cmd = {"rg"};
    append_builtin_exclude_args(cmd, scope.args());
    EXPECT_THAT(cmd, ElementsAre("rg", "--ignore-file", path));
    // An empty argument list adds nothing, not even a bare flag: the command keeps its three
    // elements.
    append_builtin_exclude_args(cmd, {});
    EXPECT_EQ(cmd.size(), 3u);
  }
  EXPECT_FALSE(holds_rules(path));

  // An error inside the scope still ends the file.
  try {
    BuiltinExcludeIgnoreArgs scope;
    // Copied out of the block because the scope is already destroyed when the path is checked
    // after the catch.
    path = scope.args()[1];
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(holds_rules(path));
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(RgScopeTest, IncludesThatCancelEveryExcludeCreateNoFile) {
  const auto& all = config::BUILTIN_EXCLUDES();
  // Each exclude is named as an include, so no pattern remains. The argument list is then empty,
  // and ripgrep gets no --ignore-file at all.
  const std::vector<std::string> includes(all.begin(), all.end());
  BuiltinExcludeIgnoreArgs scope(includes);
  EXPECT_THAT(scope.args(), IsEmpty());
}

TEST_F(RgScopeTest, RipgrepAppliesTheBuiltinExcludes) {
  const std::string proj = p("proj");
  put("proj/node_modules/lib.js");
  put("proj/main.js");
  {
    BuiltinExcludeIgnoreArgs scope;
    EXPECT_EQ(rg_files(scope.args(), {proj}, proj), (std::vector<std::string>{"main.js"}));
  }
  // Naming "node_modules/" as an include cancels that one exclude, so its file is listed again.
  BuiltinExcludeIgnoreArgs scope(std::vector<std::string>{"node_modules/"});
  EXPECT_EQ(rg_files(scope.args(), {proj}, proj), (std::vector<std::string>{"main.js", "node_modules/lib.js"}));
}

// ---- user globs ------------------------------------------------------------------

TEST_F(RgScopeTest, UserGlobsAreReRootedAtTargetsOrTheWorkingDirectory) {
  const std::string proj = p("w/proj");
  put("w/proj/src/main.go");
  CwdGuard cwd;
  fs::current_path(proj);
  const std::vector<std::string> targets = {proj, proj + "/src/main.go"};
  // A directory is its own anchor and a file is represented by its parent, which gives two anchors
  // here.
  EXPECT_THAT(glob_anchors(targets), ElementsAre(proj, proj + "/src"));
  struct Row {
    std::string pattern;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {"*.py", {"*.py"}},
      {"!vendor/", {"!vendor/"}},
      {"", {""}},
      {"!", {"!"}},
      {"/", {"/"}},
      {"**/", {"**/"}},
      {"**/tests/**", {proj + "/**/tests/**", proj + "/src/**/tests/**"}},
      {"!**/tests/**", {"!" + proj + "/**/tests/**", "!" + proj + "/src/**/tests/**"}},
      {"**/build/", {proj + "/**/build/", proj + "/src/**/build/"}},
      {"**" + proj + "/notes/**", {proj + "/notes/**"}},
      {"!**" + proj + "/src/x", {"!" + proj + "/src/x"}},
      {"**" + proj, {proj + "/**" + proj, proj + "/src/**" + proj}},  // the anchor itself does not pin
      {"src/*.py", {proj + "/src/*.py"}},
      {"!/src/gen/", {"!" + proj + "/src/gen/"}},
      {"//src/*.py", {proj + "/src/*.py"}},
      {"docs/**/api", {proj + "/docs/**/api"}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(anchored_user_globs(row.pattern, targets), row.expected) << row.pattern;
  }
  EXPECT_THAT(anchored_user_globs("**/X", {}), ElementsAre("**/X"));
  EXPECT_THAT(anchored_user_globs("**/X", {"/"}), ElementsAre("/**/X"));
  fs::current_path("/");
  EXPECT_THAT(anchored_user_globs("src/*.py", targets), ElementsAre("/src/*.py"));
}

TEST_F(RgScopeTest, AnchorsComeFromDirectoriesEachOnceAndEscaped) {
  put("d/a.txt");
  put("d/b.txt");
  put("odd[1]*/f.txt");
  EXPECT_THAT(glob_anchors({p("d/a.txt"), p("d/b.txt")}), ElementsAre(p("d")));
  EXPECT_THAT(anchored_user_globs("**/x", {p("d/a.txt"), p("d/b.txt")}), ElementsAre(p("d") + "/**/x"));
  // A path that does not exist is treated like a file: its parent becomes the anchor, even though
  // that is missing too.
  EXPECT_THAT(glob_anchors({p("d/missing/deeper")}), ElementsAre(p("d/missing")));
  // Anchors become part of a glob, so metacharacters in directory names are escaped to match
  // literally.
  EXPECT_THAT(glob_anchors({p("odd[1]*")}), ElementsAre(base_ + "/odd\\[1\\]\\*"));
  EXPECT_THAT(glob_anchors({"/", p("d") + "/"}), ElementsAre("", p("d")));
  {
    CwdGuard cwd;
    fs::current_path(p("odd[1]*"));
    // Only the directory part is escaped; the star the user typed keeps its meaning.
    EXPECT_THAT(anchored_user_globs("sub/*.txt", {}), ElementsAre(base_ + "/odd\\[1\\]\\*/sub/*.txt"));
  }
}

TEST_F(RgScopeTest, GlobRelativeToADeletedWorkingDirectoryIsAnArgumentError) {
  fs::create_directories(p("gone"));
  CwdGuard cwd;
  fs::current_path(p("gone"));
  // The process stays in the removed directory, which no longer has a path to root a glob at. The
  // guard above took its path earlier and can still return there.
  fs::remove(p("gone"));
  try {
    anchored_user_globs("src/*.py", {p("home")});
    ADD_FAILURE() << "no error";
  } catch (const errors::InvalidArgumentsError& e) {
    EXPECT_STREQ(e.what(),
                 "glob 'src/*.py' is relative to the working directory, which no longer exists; run from an existing "
                 "directory or start the glob with '**/'");
    // The original file error is nested in the argument error, so a handler can still reach the
    // underlying cause.
    EXPECT_THROW(std::rethrow_if_nested(e), rt::FileNotFoundError);  // the cause travels along
  }
  try {
    anchored_user_globs("it's/*", {});
    ADD_FAILURE() << "no error";
  } catch (const errors::InvalidArgumentsError& e) {
    // A pattern that contains a single quote is shown in double quotes.
    EXPECT_THAT(e.what(), ::testing::StartsWith("glob \"it's/*\" is relative"));
  }
  // These two patterns need no working directory, so they still work after it is gone: one passes
  // through and the other is rooted at the target.
  EXPECT_THAT(anchored_user_globs("*.py", {p("home")}), ElementsAre("*.py"));
  EXPECT_THAT(anchored_user_globs("**/src/*.py", {p("home")}), ElementsAre(p("home") + "/**/src/*.py"));
}

// Re-rooted globs, handed to ripgrep run from "/", select what the user meant from
// the directory where they typed them.
TEST_F(RgScopeTest, RipgrepAppliesReRootedGlobs) {
  const std::string proj = p("ws[1]/proj");
  for (const char* rel : {"src/a.py", "src/deep/b.py", "top.py", "tests/unit/t.py", "tests/unit/tests/inner.py",
                          "tests/unit/ok.txt"}) {
    put(std::string("ws[1]/proj/") + rel);
  }
  CwdGuard cwd;
  fs::current_path(proj);
  // Expands each pattern into pairs of --glob and value, in the order given. The order has to be
  // kept, because ripgrep lets the last matching glob decide.
  auto globs = [&](const std::vector<std::string>& patterns, const std::vector<std::string>& targets) {
    std::vector<std::string> args;
    for (const auto& pattern : patterns) {
      for (auto& glob : anchored_user_globs(pattern, targets)) {
        args.emplace_back("--glob");
        args.push_back(std::move(glob));
      }
    }
    return args;
  };
  const std::vector<std::string> all = {proj};
  // A star does not cross a slash, so src/deep/b.py is not selected.
  EXPECT_EQ(rg_files(globs({"src/*.py"}, all), all, proj), (std::vector<std::string>{"src/a.py"}));
  EXPECT_EQ(rg_files(globs({"**/deep/*.py"}, all), all, proj), (std::vector<std::string>{"src/deep/b.py"}));
  // "*.py" selects five files, then "!/tests/", rooted at the project, takes away the two below
  // tests.
  EXPECT_EQ(rg_files(globs({"*.py", "!/tests/"}, all), all, proj),
            (std::vector<std::string>{"src/a.py", "src/deep/b.py", "top.py"}));
  // A target inside a tests directory: "!**/tests/**" excludes below the target only.
  const std::vector<std::string> unit = {proj + "/tests/unit"};
  EXPECT_EQ(rg_files(globs({"!**/tests/**"}, unit), unit, proj),
            (std::vector<std::string>{"tests/unit/ok.txt", "tests/unit/t.py"}));
}

// ---- path-filter classification --------------------------------------------------

TEST(PathFilterClassification, PositiveNegativeAndBasenameLowering) {
  using Filters = std::optional<std::vector<PathFilter>>;
  EXPECT_FALSE(has_positive_path_filter(std::nullopt));
  EXPECT_FALSE(has_positive_path_filter(Filters{std::vector<PathFilter>{}}));
  // Neither an exclusion nor an empty pattern counts as positive, so a list of just these selects
  // nothing by itself.
  EXPECT_FALSE(has_positive_path_filter(Filters{{{"glob", "!a"}, {"glob", ""}}}));
  EXPECT_TRUE(has_positive_path_filter(Filters{{{"glob", "!a"}, {"glob", ""}, {"iglob", "*.md"}}}));

  // The order and the glob or iglob kind survive; the empty pattern is dropped because it has no
  // "!".
  EXPECT_EQ(negative_path_filters(Filters{{{"glob", "!a"}, {"glob", "b"}, {"iglob", "!C"}, {"glob", ""}}}),
            (std::vector<PathFilter>{{"glob", "!a"}, {"iglob", "!C"}}));
  EXPECT_THAT(negative_path_filters(std::nullopt), IsEmpty());

  struct Row {
    Filters filters;
    std::optional<std::string> file_type;
    std::optional<std::string> expected;
  };
  const std::vector<Row> rows = {
      {Filters{{{"glob", "Makefile"}}}, std::nullopt, "Makefile"},
      {Filters{{{"glob", "**/Makefile"}}}, std::nullopt, "Makefile"},
      {Filters{{{"glob", "_build.v2-x"}}}, std::string(""), "_build.v2-x"},
      {Filters{{{"iglob", "Makefile"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "Makefile"}}}, std::string("md"), std::nullopt},
      {Filters{{{"glob", "Makefile"}, {"glob", "!vendor/"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "*.py"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", ".env"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "src/main.py"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "!Makefile"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "-rf"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "**/**/Makefile"}}}, std::nullopt, std::nullopt},
      {Filters{{{"glob", "caf\xc3\xa9"}}}, std::nullopt, std::nullopt},
      {Filters{std::vector<PathFilter>{}}, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    // front() needs a non-empty list, so the null and empty rows get a fixed label.
    const std::string shown = row.filters && !row.filters->empty() ? row.filters->front().pattern : "<none>";
    EXPECT_EQ(native_basename_filter(row.filters, row.file_type), row.expected) << shown;
  }
}

// ripgrep applies every --iglob after every --glob, so only a positive iglob calls
// for the exclusions to be repeated as --iglob.
TEST(PathFilterClassification, ExclusionsRepeatedAsIglobOnlyAfterAPositiveIglob) {
  using Filters = std::optional<std::vector<PathFilter>>;
  const std::vector<std::string> exclusions = {"!**/.*", "!/w/**/.git"};
  struct Row {
    Filters filters;
    bool positive_iglob;
  };
  // Negative and empty iglobs do not count as positive, so in the third row nothing is appended.
  const std::vector<Row> rows = {
      {std::nullopt, false},
      {Filters{std::vector<PathFilter>{}}, false},
      {Filters{{{"glob", "*.pdf"}, {"iglob", "!*.LOG"}, {"iglob", ""}}}, false},
      {Filters{{{"glob", "!a"}, {"iglob", "*.PDF"}}}, true},
  };
  for (const auto& row : rows) {
    const std::string shown = row.filters && !row.filters->empty() ? row.filters->back().pattern : "<none>";
    EXPECT_EQ(has_positive_iglob(row.filters), row.positive_iglob) << shown;
    // The existing element shows that exclusions are added behind what is already in the command.
    std::vector<std::string> cmd = {"HEAD"};
    append_iglob_exclusions(cmd, row.filters, exclusions);
    const std::vector<std::string> expected =
        row.positive_iglob ? std::vector<std::string>{"HEAD", "--iglob", "!**/.*", "--iglob", "!/w/**/.git"}
                           : std::vector<std::string>{"HEAD"};
    EXPECT_EQ(cmd, expected) << shown;
  }

  // Only "--glob" exclusions are taken from an argument vector; a trailing flag
  // without a value is no exclusion.
  EXPECT_THAT(glob_exclusions({"--glob", "!**/.kavri/derived", "--iglob", "!**/*.x", "--glob", "keep", "--glob", "!b",
                               "--glob"}),
              ElementsAre("!**/.kavri/derived", "!b"));
}

// The fault being mended: with a positive --iglob, every --glob exclusion lost to it.
TEST_F(RgScopeTest, RipgrepKeepsExclusionsRepeatedAsIglobAgainstAPositiveIglob) {
  const std::string root = p("tree");
  for (const char* rel : {"a.pdf", ".env.pdf", ".git/x.pdf"}) put(std::string("tree/") + rel);
  const std::optional<std::vector<PathFilter>> filters = std::vector<PathFilter>{{"iglob", "*"}};
  const std::vector<std::string> exclusions = {"!**/.*", "!" + root + "/**/.git/**"};
  // ripgrep skips dot files by default; without --hidden they would be missing for that reason and
  // the exclusions would prove nothing.
  std::vector<std::string> args = {"--hidden", "--iglob", "*"};
  for (const auto& exclusion : exclusions) args.insert(args.end(), {"--glob", exclusion});
  // The positive "*" iglob is weighed after both --glob exclusions and matches everything, so all
  // three files are listed.
  EXPECT_EQ(rg_files(args, {root}, root), (std::vector<std::string>{".env.pdf", ".git/x.pdf", "a.pdf"}));
  // Repeated as --iglob behind "*", the exclusions now match last and win: .env.pdf and the file
  // under .git disappear.
  append_iglob_exclusions(args, filters, exclusions);
  EXPECT_EQ(rg_files(args, {root}, root), (std::vector<std::string>{"a.pdf"}));
}

}  // namespace
}  // namespace kavri::rg_scope
