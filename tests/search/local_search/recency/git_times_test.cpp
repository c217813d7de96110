/*
 * Runs the time resolver on real git repositories in a temporary tree and checks the time of each
 * row, the reference time, the diagnostics and the cache document left behind. The fixture fixes
 * commit dates through the environment and file times through utime, so the expected values are
 * constants. A test prepares a diagnostics object from its rows, and resolve passes both on with a
 * canonical root, a fixed request start and a deadline. The tests then change the surroundings:
 * HEAD, the cached text, the lock holder, the search root, the number of files, the git found on
 * PATH or the cancel event.
 */
#include <gtest/gtest.h>

#include <sys/file.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/rt/process.h"
#include "kavri/search/local_search/recency/detail.h"
#include "scoped_env.h"
#include "test_files.h"

extern char** environ;

namespace kavri::local_search::recency::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Times = std::vector<std::optional<double>>;

// The three times lie far apart and are whole seconds, since neither utimbuf nor a git commit date
// carries a fraction. T_EDIT is later than the HEAD commit, so the result for b.py shows which of
// the two was used.
constexpr double T_OLD = 1600000000.0;
constexpr double T_HEAD = 1700000000.0;
constexpr double T_EDIT = 1800000000.0;

SearchResult row(std::string path) { return SearchResult(-1, std::move(path), "", std::nullopt, std::nullopt, 1, 2, 1.0); }

// ASSERT_EQ returns from this helper alone: a failed utime is reported, and the calling test still
// goes on.
void set_mtime(const std::string& path, double seconds) {
  const utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A real repository in a temporary tree, committed at chosen times.
class GitTimesTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a machine without git gets this
  // message and not a string of odd mismatches.
  void SetUp() override { ASSERT_EQ(std::system("git --version >/dev/null 2>&1"), 0) << "git is needed"; }

  std::string git(const std::vector<std::string>& args, std::optional<double> at = std::nullopt) const {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("HOME=" + tree.root().string());
    env.emplace_back("GIT_CONFIG_NOSYSTEM=1");
    if (at) {
      // The @ marks plain epoch seconds: 1600000000.0 becomes "@1600000000 +0000". Both dates are
      // set because the resolver's formats read %ct, the committer date; the author date alone
      // would leave the time of the test run there.
      const std::string when = "@" + std::to_string(static_cast<long long>(*at)) + " +0000";
      env.push_back("GIT_AUTHOR_DATE=" + when);
      env.push_back("GIT_COMMITTER_DATE=" + when);
    }
    rt::process::SpawnOptions spawn;
    // A commit needs a name and an address, given here so that no configuration has to hold them.
    // The -c options must stand before the subcommand, which is why args, beginning with it, is
    // appended last.
    spawn.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = repo();
    spawn.env = env;
    const rt::process::RunResult r = rt::process::run(spawn);
    // EXPECT is used because ASSERT works only in functions returning void. Output is returned
    // even after a failed git, and args must not be empty.
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.stderr_data;
    return r.stdout_data;
  }
  void commit(double at, const std::string& message = "c") const { git({"commit", "-q", "-m", message}, at); }
  // git ends the hash with a newline, which has to go before the hash is compared inside the JSON
  // text.
  std::string head() const { return chomp(git({"rev-parse", "HEAD"})); }
  static std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  fs::path repo() const { return tree.root() / "repo"; }
  std::string file(const std::string& rel) const { return (repo() / rel).string(); }
  void write(const std::string& rel, const std::string& text) const { test_support::write_file(file(rel), text); }
  // Where the resolver is expected to keep its cache. Tests read it, plant text in it or put a
  // directory in its place.
  fs::path document() const { return repo() / ".kavri/cache/git-recency-v1.json"; }

  // a.py at T_OLD; old.py moved to new.py and b.py at T_HEAD; then b.py edited,
  // d.py staged only, e.py deleted, c.txt untracked and ignored.log ignored.
  void build_history() const {
    fs::create_directories(repo());
    git({"init", "-q"});
    write("a.py", "a\n");
    write("old.py", "o\n");
    write("e.py", "e\n");
    write(".gitignore", "*.log\n");
    git({"add", "."});
    commit(T_OLD);
    write("b.py", "b\n");
    git({"mv", "old.py", "new.py"});
    git({"add", "."});
    commit(T_HEAD);
    write("b.py", "b edited\n");
    // The time is set after the write, as writing would move it to the present again.
    set_mtime(file("b.py"), T_EDIT);
    write("d.py", "d\n");
    git({"add", "d.py"});
    fs::remove(file("e.py"));
    write("c.txt", "c\n");
    // T_OLD - 5 and, below, T_OLD - 7 match no commit, so a mix-up of these files with each other
    // or with a.py shows in the result.
    set_mtime(file("c.txt"), T_OLD - 5);
    write("ignored.log", "l\n");
    set_mtime(file("ignored.log"), T_OLD - 7);
  }

  // The root is made canonical because git reports its top level with symbolic links resolved, and
  // a temporary directory may be reached through one. The default deadline is evaluated at each
  // call, so each call that relies on it gets its own ten seconds.
  GitTimes resolve(const std::vector<SearchResult>& rows, Json& d, const fs::path& root,
                   Clock::time_point deadline = Clock::now() + 10s, const RecencyCancelEvent* cancel = nullptr) const {
    return resolve_git_times(rows, fs::canonical(root), started, deadline, cancel, d);
  }
  GitTimes resolve(const std::vector<SearchResult>& rows, Json& d) const { return resolve(rows, d, repo()); }
  // Tests build a new object for each resolve, so the counts they compare belong to one run.
  Json diagnostics(const std::vector<SearchResult>& rows) const {
    return base_diagnostics(RecencyPolicy{"observe", "code_git"}, rows);
  }

  // A git on PATH ahead of the real one, running `script` (sh) with the real git as $REAL.
  void fake_git(const std::string& script) {
    const std::string bin = (tree.root() / "bin").string();
    test_support::write_file(bin + "/git", "#!/bin/sh\nREAL=/usr/bin/git\n" + script + "\n", 0755);
    path_env.emplace("PATH", bin + ":" + std::string(::getenv("PATH")));
  }

  // Members are destroyed in reverse order, so path_env goes before the tree that holds the fake
  // git.
  test_support::TempTree tree{"kavri-git-times"};
  // Later than the three T_ constants, so it can't be confused with a commit or file time when it
  // comes back as the reference time.
  std::chrono::system_clock::time_point started = std::chrono::system_clock::from_time_t(1900000000);
  std::optional<testing::ScopedEnv> path_env;
};

TEST_F(GitTimesTest, EachFileGetsItsNewestCommitItsWorkingTreeChangeOrItsModificationTime) {
  build_history();
  // a.py is given twice, relative and absolute, and both rows must get the same time. The web
  // address ends in a.py too but names no file.
  const std::vector<SearchResult> rows = {row("a.py"),   row("b.py"),  row("c.txt"), row("ignored.log"), row("d.py"),
                                          row("e.py"),   row("new.py"), row(file("a.py")), row("https://x.org/a.py")};
  Json d = diagnostics(rows);
  const GitTimes got = resolve(rows, d);
  ASSERT_EQ(got.failure, std::nullopt);
  EXPECT_EQ(got.reference_epoch, T_HEAD);
  // The move is an addition under the new path; a staged, never committed file and
  // a deleted one have no time.
  EXPECT_EQ(got.values, (Times{T_OLD, T_EDIT, T_OLD - 5, T_OLD - 7, std::nullopt, std::nullopt, T_HEAD, T_OLD,
                               std::nullopt}));
  // Nine rows make seven files: the two spellings of a.py count once and the web address not at
  // all. The deleted e.py still counts.
  EXPECT_EQ(d["unique_file_count"], 7);
  // This count and the next go by rows and add up to nine; the unknown ones are d.py, e.py and the
  // web address.
  EXPECT_EQ(d["known_count"], 6);
  EXPECT_EQ(d["unknown_count"], 3);
  // b.py has a commit as well as a later edit and is counted here and in the next line, so the two
  // sum to 7 with only 6 known rows.
  EXPECT_EQ(d["git_last_change_count"], 4);      // a.py twice, b.py, new.py
  EXPECT_EQ(d["working_tree_mtime_count"], 3);   // b.py, c.txt, ignored.log
  EXPECT_EQ(d["cache_status"], "locked");
  EXPECT_EQ(d["cache_hits"], 0);
  EXPECT_EQ(d["cache_misses"], 4);  // a.py, b.py, d.py, new.py
  // One of the seven is the history walk; a page answered from the cache takes six, as the next
  // test shows.
  EXPECT_EQ(d["subprocess_count"], 7);
  EXPECT_GT(diagnostic_count(d, "subprocess_bytes"), 0);
  // Only clean tracked paths are kept, in the document's one written form.
  EXPECT_EQ(test_support::read_all(document().string()),
            "{\"head\":\"" + head() + "\",\"paths\":{\"a.py\":1600000000.0,\"new.py\":1700000000.0},\"repo_root\":\"" +
                fs::canonical(repo()).string() + "\",\"schema\":1}");
  // The mode is compared as a whole, so a single extra bit for the group or for others fails the
  // test.
  EXPECT_EQ(fs::status(document()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(GitTimesTest, TheCacheAnswersAnUnchangedHeadAndIsReplacedWhenHeadMoves) {
  build_history();
  const std::vector<SearchResult> rows = {row("a.py"), row("new.py")};
  Json first = diagnostics(rows);
  const GitTimes cold = resolve(rows, first);
  Json second = diagnostics(rows);
  const GitTimes warm = resolve(rows, second);
  EXPECT_EQ(warm.values, cold.values);
  EXPECT_EQ(second["cache_hits"], 2);
  EXPECT_EQ(second["cache_misses"], 0);
  EXPECT_EQ(second["subprocess_count"], 6);  // no history walk

  write("f.py", "f\n");
  git({"add", "f.py"});
  // This commit also takes in d.py, which build_history left staged.
  commit(T_HEAD + 100);
  const std::vector<SearchResult> moved = {row("f.py")};
  Json third = diagnostics(moved);
  const GitTimes fresh = resolve(moved, third);
  EXPECT_EQ(fresh.values, (Times{T_HEAD + 100}));
  // The document is tied to one HEAD, so a new commit voids it as a whole. The times of a.py and
  // new.py were still right, yet they are not carried over: the text checked below holds f.py
  // alone.
  EXPECT_EQ(third["cache_hits"], 0);
  EXPECT_EQ(test_support::read_all(document().string()),
            "{\"head\":\"" + head() + "\",\"paths\":{\"f.py\":1700000100.0},\"repo_root\":\"" +
                fs::canonical(repo()).string() + "\",\"schema\":1}");
}

TEST_F(GitTimesTest, OnlyAWholeValidDocumentOfThisRepositoryAndHeadIsRead) {
  // A plain directory is enough here. read_cache is called directly with the made-up head "h", so
  // no git runs.
  fs::create_directories(repo());
  const fs::path r = fs::canonical(repo());
  Json d = Json::object();
  // read_cache takes the open lock as an argument, so it is taken once for all cases and released
  // at the end.
  std::optional<CacheLock> lock = open_cache_lock(r, d);
  ASSERT_TRUE(lock);
  const std::string root = "\"repo_root\":\"" + r.string() + "\"";
  struct Case {
    std::string document;
    std::map<std::string, double> expected;
  };
  // An unknown extra key is allowed and the integer 1 is read as 1.0. A single bad entry voids the
  // rest: with b set to true, the good time of a is not returned either. The later cases each
  // spoil one thing, such as the head, the root, the schema number, the type of paths, the syntax
  // or the encoding of a key.
  const std::vector<Case> cases = {
      {"{\"head\":\"h\",\"paths\":{\"a\":1,\"b\":2.5}," + root + ",\"schema\":1,\"extra\":0}", {{"a", 1.0}, {"b", 2.5}}},
      {"{\"head\":\"h\",\"paths\":{\"a\":1,\"b\":true}," + root + ",\"schema\":1}", {}},
      {"{\"head\":\"h\",\"paths\":{\"a\":1,\"b\":\"2\"}," + root + ",\"schema\":1}", {}},
      {"{\"head\":\"h\",\"paths\":{\"a\":NaN}," + root + ",\"schema\":1}", {}},
      {"{\"head\":\"other\",\"paths\":{\"a\":1}," + root + ",\"schema\":1}", {}},
      {"{\"head\":\"h\",\"paths\":{\"a\":1},\"repo_root\":\"/elsewhere\",\"schema\":1}", {}},
      {"{\"head\":\"h\",\"paths\":{\"a\":1}," + root + ",\"schema\":2}", {}},
      {"{\"head\":\"h\",\"paths\":[]," + root + ",\"schema\":1}", {}},
      {"[1]", {}},
      {"7", {}},
      {"{\"head\":", {}},
      {"{\"head\":\"h\",\"paths\":{\"\xff\":1}," + root + ",\"schema\":1}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    test_support::write_file(document().string(), c.document);
    EXPECT_EQ(read_cache(r, "h", lock), c.expected);
  }
  EXPECT_EQ(read_cache(r, "h", std::nullopt), (std::map<std::string, double>{}));
  release_cache_lock(lock);
}

TEST_F(GitTimesTest, ABusyOrUnusableCacheIsBypassedAndAFailedWriteLeavesNothingBehind) {
  build_history();
  const std::vector<SearchResult> rows = {row("a.py"), row("new.py")};
  Json first = diagnostics(rows);
  ASSERT_EQ(resolve(rows, first).failure, std::nullopt);
  const std::string before = test_support::read_all(document().string());

  // Another holder of the lock: no wait, no read, no write.
  Json held = Json::object();
  // The other holder is this same process, so the test depends on a lock that conflicts between
  // two opens and not just between two processes.
  std::optional<CacheLock> other = open_cache_lock(fs::canonical(repo()), held);
  ASSERT_TRUE(other);
  // git refuses a commit without changes; this one goes through because build_history left d.py
  // staged.
  commit(T_HEAD + 1, "empty");  // an allowed write would now replace the document
  Json busy = diagnostics(rows);
  const GitTimes got = resolve(rows, busy);
  EXPECT_EQ(got.failure, std::nullopt);
  // Losing the cache costs a history walk but no result: both times are still found, and both rows
  // count as misses.
  EXPECT_EQ(got.values, (Times{T_OLD, T_HEAD}));
  EXPECT_EQ(busy["cache_status"], "bypassed");
  EXPECT_EQ(busy["cache_hits"], 0);
  EXPECT_EQ(busy["cache_misses"], 2);
  EXPECT_EQ(test_support::read_all(document().string()), before);
  release_cache_lock(other);

  // A document that cannot be replaced: the write is dropped with its temporary.
  fs::remove(document());
  // A file can't be renamed over a directory, so the new document has no way into this place.
  fs::create_directories(document());
  Json blocked = diagnostics(rows);
  EXPECT_EQ(resolve(rows, blocked).failure, std::nullopt);
  for (const auto& entry : fs::directory_iterator(document().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
  // The directory has to go first, so that a plain file can take the name .kavri and block the
  // creation of anything below it.
  fs::remove_all(repo() / ".kavri");

  // A cache directory that cannot be made.
  test_support::write_file(file(".kavri"), "not a directory");
  Json unusable = diagnostics(rows);
  EXPECT_EQ(resolve(rows, unusable).values, (Times{T_OLD, T_HEAD}));
  EXPECT_EQ(unusable["cache_status"], "bypassed");
}

TEST_F(GitTimesTest, ASearchBelowTheTopLevelUsesTheTopLevelsCache) {
  build_history();
  write("sub/s.py", "s\n");
  git({"add", "sub/s.py"});
  commit(T_HEAD + 10);
  Json d = diagnostics({row("s.py")});
  // The row is relative to the search root sub, while git knows the file as sub/s.py; the time is
  // found only if the two are matched up.
  const GitTimes got = resolve({row("s.py")}, d, repo() / "sub");
  EXPECT_EQ(got.values, (Times{T_HEAD + 10}));
  EXPECT_TRUE(fs::exists(document()));
  EXPECT_FALSE(fs::exists(repo() / "sub/.kavri"));
}

TEST_F(GitTimesTest, OutsideGitOrBeforeTheFirstCommitTimesComeFromTheFileSystem) {
  const std::string plain = tree.write("plain/x.md", "x\n");
  set_mtime(plain, T_OLD);
  fs::create_directories(repo());
  // With no commit yet HEAD names nothing, so there is neither a history nor a head time to use.
  git({"init", "-q"});
  write("y.md", "y\n");
  set_mtime(file("y.md"), T_HEAD);
  struct Case {
    fs::path root;
    std::string name;
    double mtime;
  };
  for (const Case& c : {Case{tree.root() / "plain", "x.md", T_OLD}, Case{repo(), "y.md", T_HEAD}}) {
    SCOPED_TRACE(c.root);
    const std::vector<SearchResult> rows = {row(c.name), row("missing.md")};
    Json d = diagnostics(rows);
    const GitTimes got = resolve(rows, d, c.root);
    EXPECT_EQ(got.failure, std::nullopt);
    EXPECT_EQ(got.values, (Times{c.mtime, std::nullopt}));
    EXPECT_EQ(got.reference_epoch, 1900000000.0);  // the request start
    EXPECT_EQ(d["working_tree_mtime_count"], 1);
    // Times taken this way are counted as working tree times, even in the case that lies outside a
    // repository.
    EXPECT_EQ(d["filesystem_mtime_count"], 0);
    EXPECT_EQ(d["cache_status"], "not_used");
  }
}

TEST_F(GitTimesTest, PagesWithTooManyFilesFailAndExactlyTheLimitResolves) {
  fs::create_directories(repo());
  git({"init", "-q"});
  write("seed.py", "s\n");
  git({"add", "."});
  // One commit is needed so that HEAD has a time; without it the page would be resolved from the
  // file system, as in the test above.
  commit(T_OLD);
  std::vector<SearchResult> rows;
  for (int i = 0; i < MAX_CANDIDATE_PATHS; ++i) {
    write("f" + std::to_string(i) + ".py", "x\n");
    rows.push_back(row("f" + std::to_string(i) + ".py"));
  }
  Json at_limit = diagnostics(rows);
  const GitTimes ok = resolve(rows, at_limit);
  EXPECT_EQ(ok.failure, std::nullopt);
  EXPECT_EQ(ok.values.size(), rows.size());
  // seed.py exists and is committed, so the number of files is the one thing that can fail this
  // page: 128 resolve, 129 do not. The count is still reported after the failure.
  rows.push_back(row("seed.py"));
  Json over = diagnostics(rows);
  const GitTimes failed = resolve(rows, over);
  EXPECT_EQ(failed.failure, "candidate_limit");
  EXPECT_TRUE(failed.values.empty());
  EXPECT_EQ(over["unique_file_count"], 129);
}

TEST_F(GitTimesTest, AMissingHangingOrMisbehavingGitFailsWithItsReasonAndWritesNoCache) {
  build_history();
  const std::vector<SearchResult> rows = {row("a.py"), row("new.py")};
  struct Case {
    std::string name, script, failure;
  };
  // The scripts pad $* with spaces to match a whole word at any place, since global options stand
  // before the subcommand. The last one runs the real log first, then commits and returns the
  // log's own status, so the walk itself looks fine and just the moved HEAD can fail the run. That
  // commit brings its own identity, as it does not go through the fixture's git helper.
  const std::vector<Case> cases = {
      {"missing", "", "git_unavailable"},
      {"hangs", "sleep 30", "deadline"},
      {"no HEAD time", "case \" $* \" in *\" show \"*) exit 1;; esac\nexec $REAL \"$@\"", "git_protocol"},
      {"status fails", "case \" $* \" in *\" status \"*) exit 128;; esac\nexec $REAL \"$@\"", "git_exit"},
      {"HEAD moves", "$REAL \"$@\"; rc=$?\ncase \" $* \" in *\" log \"*) $REAL -C \"" + repo().string() +
                         "\" -c user.name=t -c user.email=t@t commit -q --allow-empty -m moved >/dev/null 2>&1;; "
                         "esac\nexit $rc",
       "head_changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path_env.reset();
    if (c.name == "missing") {
      // PATH is narrowed to one empty directory; with the usual entries behind it the real git
      // would still be found.
      const fs::path empty = tree.root() / "empty-bin";
      fs::create_directories(empty);
      path_env.emplace("PATH", empty.string());
    } else {
      fake_git(c.script);
    }
    Json d = diagnostics(rows);
    const Clock::time_point start = Clock::now();
    // With no request deadline the run falls back on its own limit, so the hanging git ends as a
    // deadline long before its 30 seconds of sleep. The bound of 2.5 seconds leaves room for
    // stopping the child.
    const GitTimes got = resolve(rows, d, repo(), subdeadline(std::nullopt));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.5);
    EXPECT_EQ(got.failure, c.failure);
    EXPECT_TRUE(got.values.empty());
    EXPECT_EQ(got.reference_epoch, 0.0);
    EXPECT_EQ(d["known_count"], 0);
    // This also holds where HEAD moved after a finished walk: its times can no longer be tied to
    // one commit, so they are not written.
    EXPECT_FALSE(fs::exists(document()));
  }
}

TEST_F(GitTimesTest, APageWithoutRepositoryFilesAsksAboutTheWholeRepositoryAndSucceeds) {
  build_history();
  SearchResult web = row("https://example.org/a.py");
  web.is_web = true;
  Json d = diagnostics({web, row("../elsewhere.py")});
  const GitTimes got = resolve({web, row("../elsewhere.py")}, d);
  EXPECT_EQ(got.failure, std::nullopt);
  EXPECT_EQ(got.values, (Times{std::nullopt, std::nullopt}));
  EXPECT_EQ(got.reference_epoch, T_HEAD);
  // Just ../elsewhere.py counts as outside the root; the row marked as web does not.
  EXPECT_EQ(d["outside_root_count"], 1);
  // With no file to date there is no history walk, so the count is the same as for a fully cached
  // page.
  EXPECT_EQ(d["subprocess_count"], 6);
}

TEST_F(GitTimesTest, ACancelledRequestResolvesNothing) {
  build_history();
  RecencyCancelEvent cancel;
  cancel.set();
  Json d = diagnostics({row("a.py")});
  // The deadline is ten seconds away, so nothing but the event can end this run, and it has to do
  // so before the first child starts.
  const GitTimes got = resolve({row("a.py")}, d, repo(), Clock::now() + 10s, &cancel);
  EXPECT_EQ(got.failure, "cancelled");
  EXPECT_EQ(d["subprocess_count"], 0);
}

}  // namespace
}  // namespace kavri::local_search::recency::detail
