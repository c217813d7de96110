/*
 * Checks how the search command settles which paths to search: positional arguments, registered
 * projects through --all and -p, and changed files through --diff. Most tests run the command and
 * then compare its status, its log and the paths in the recorded request, while the search itself
 * is scripted. The diff tests build real git repositories and also call git_diff_files directly,
 * which shows its files, warnings and error apart from the command. Recorded requests are shared
 * by the runs of one test, so they must be empty before a check that nothing was searched.
 */
#include "kavri/cli/search_roots.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>

#include "kavri/core/errors.h"
#include "kavri/store/web_db.h"
#include "search_fixture.h"

namespace kavri_test_search {
namespace {

namespace roots = kavri::cli::search_roots;
using kavri::rt::log::Level;

class SearchRootsTest : public SearchCommandTest {
 protected:
  void SetUp() override {
    SearchCommandTest::SetUp();
    // A search that is made finds this one row and ends with status 0, so a status of 1 in these
    // tests means that there was nothing to search.
    script(page({row("a.md")}));
  }

  // Inserts the row straight into the database, which lets a test register a directory that does
  // not exist, as p2 is below.
  void register_project(const std::string& name, const std::string& dir) const {
    (void)kavri::web_db::list_projects();
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing file but no tables, and the INSERT needs the project table to
    // exist already. A failed ASSERT returns from this helper only, so the calling test would go
    // on without the row.
    ASSERT_EQ(sqlite3_open(kavri::web_db::web_db_path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO project (name, path, created_at) VALUES (?, ?, 0)", -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, dir.c_str(), -1, SQLITE_TRANSIENT);
    // A failed prepare leaves stmt null, and stepping a null statement does not return
    // SQLITE_DONE, so that failure shows up here too.
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // A repository at `rel` with one commit of a.txt, b.txt and src/c.txt.
  std::string repo(const std::string& rel) const {
    const std::string dir = path(rel);
    write(rel + "/a.txt", "a\n");
    write(rel + "/b.txt", "b\n");
    write(rel + "/src/c.txt", "c\n");
    sh({"git", "init", "-q", "-b", "main"}, dir);
    sh({"git", "add", "."}, dir);
    // The identity is given on the command line so that the commit does not depend on the git
    // configuration of the machine.
    sh({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "init"}, dir);
    return dir;
  }

  // Gives the paths of the latest request, which may belong to an earlier run if the last one was
  // refused before searching.
  std::vector<std::string> searched() const { return requests.empty() ? std::vector<std::string>{} : requests.back().paths; }
};

TEST_F(SearchRootsTest, PositionalRootsAreAbsoluteAndMustExist) {
  write("work/src/x.md", "x");
  EXPECT_EQ(run({"search", "q"}).status, 0);
  // With no path argument the working directory is the one root.
  EXPECT_EQ(searched(), (std::vector<std::string>{path("work")}));

  EXPECT_EQ(run({"search", "q", "src", "./src/../src"}).status, 0);
  // Both spellings resolve to the same absolute path, and the repeated root is kept rather than
  // merged.
  EXPECT_EQ(searched(), (std::vector<std::string>{path("work/src"), path("work/src")}));

  requests.clear();
  // One missing root refuses the whole command, although src exists and could have been searched.
  const Outcome missing = run({"search", "q", "src", "gone", "--diff", "--format", "json"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, R"({"error": {"code": "INVALID_ARGS", "message": "path not found: )" + path("work/gone") +
                             R"(", "action": "retry"}})" "\n");
  EXPECT_TRUE(requests.empty());
}

// A root that is a device or a named pipe is refused at once, naming the path.
TEST_F(SearchRootsTest, DevicesAndPipesAreRefusedAtOnce) {
  write("work/src/x.md", "x");
  // Opening a named pipe for reading waits for a writer, and none comes here, so a command that
  // opened this root would hang instead of failing.
  ASSERT_EQ(::mkfifo(path("work/pipe").c_str(), 0600), 0);
  for (const std::string& root : {path("work/pipe"), std::string("/dev/null")}) {
    requests.clear();
    const Outcome refused = run({"search", "q", root, "--format", "json"});
    EXPECT_EQ(refused.status, 2) << root;
    // The message contains a closing parenthesis followed by a quote, which would end a plain raw
    // string, hence the x delimiter.
    EXPECT_EQ(refused.out, R"x({"error": {"code": "INVALID_ARGS", "message": "not a file or folder: )x" + root +
                               R"x( (devices, pipes and sockets cannot be searched)", "action": "retry"}})x" "\n");
    EXPECT_TRUE(requests.empty()) << root;
  }
}

TEST_F(SearchRootsTest, ProjectAndAllRefuseBadCombinations) {
  write("work/src/x.md", "x");
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // A lone `.` is accepted together with --all in the next test, but `./` and a repeated `.` are
  // refused here, so the spelling and number of the arguments count, not just where they lead.
  const std::vector<Case> cases{
      {{"search", "q", "--all", "-p", "app"}, "--all and --project cannot be used together"},
      {{"search", "q", "src", "--all"}, "Do not combine explicit path arguments with --all/--project"},
      {{"search", "q", "./", "-p", "app"}, "Do not combine explicit path arguments with --all/--project"},
      {{"search", "q", ".", ".", "--all"}, "Do not combine explicit path arguments with --all/--project"},
      {{"search", "q", "-p", "app"}, "Project not found: app"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.argv);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_TRUE(o.logged(Level::ERROR, c.message)) << c.message;
  }
  EXPECT_TRUE(requests.empty());
  // An empty project name is no project: the positional root is searched.
  EXPECT_EQ(run({"search", "q", "src", "-p", ""}).status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{path("work/src")}));
}

TEST_F(SearchRootsTest, AllWithAnEmptyRegistryIsTheEmptyPage) {
  // An empty registry is an empty result with status 1, not an argument error. The JSON forms log
  // nothing, so only the text form tells the user to add a project.
  const Outcome json = run({"search", "q", "--all", "--format", "json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\"results\": []}\n");
  EXPECT_TRUE(json.records.empty());

  const Outcome jsonl = run({"search", "q", ".", "--all", "--format", "jsonl"});
  EXPECT_EQ(jsonl.status, 1);
  EXPECT_EQ(jsonl.out, "");
  EXPECT_TRUE(jsonl.records.empty());

  const Outcome text = run({"search", "q", "--all"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_TRUE(text.logged(Level::WARNING, "No registered projects. Use `kavri project add` first."));
  EXPECT_TRUE(requests.empty());
}

TEST_F(SearchRootsTest, AllSkipsVanishedProjectsAndProjectNeedsItsDirectory) {
  fs::create_directories(path("p1"));
  fs::create_directories(path("p3"));
  register_project("p1", path("p1"));
  register_project("p2", path("p2"));
  register_project("p3", path("p3"));

  // The directory of p2 was never created. With --all it costs a warning and the other two are
  // searched in order; asked for by name with -p, the same project is an error with status 2.
  const Outcome all = run({"search", "q", "--all", "--format", "json"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{path("p1"), path("p3")}));
  EXPECT_TRUE(all.logged(Level::WARNING, "Skipping registered project p2: path not found: " + path("p2")));

  EXPECT_EQ(run({"search", "q", "-p", "p3"}).status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{path("p3")}));
  const Outcome gone = run({"search", "q", "-p", "p2"});
  EXPECT_EQ(gone.status, 2);
  EXPECT_TRUE(gone.logged(Level::ERROR, "path not found: " + path("p2")));

  fs::remove_all(path("p1"));
  fs::remove_all(path("p3"));
  // The registry still has three rows but no directory is left, which is an error with status 2,
  // unlike the status 1 of a registry without rows.
  const Outcome none = run({"search", "q", "--all"});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.logged(Level::ERROR,
                          "no registered project path exists; remove stale entries with `kavri project remove`"));
}

TEST_F(SearchRootsTest, DiffHeadListsStagedAndUnstagedChangesOnce) {
  const std::string dir = repo("r");
  write("r/a.txt", "a2\n");                 // unstaged
  write("r/b.txt", "b2\n");                 // staged, then changed again
  sh({"git", "add", "b.txt"}, dir);
  write("r/b.txt", "b3\n");
  write("r/new.txt", "untracked\n");
  sh({"git", "rm", "-q", "src/c.txt"}, dir);  // deletions are never listed

  const auto head = roots::git_diff_files("HEAD", dir);
  EXPECT_EQ(head.error_message, std::nullopt);
  // Comparing the working tree with HEAD covers staged and unstaged edits together, so b.txt
  // appears once although it was changed in both places. The untracked new.txt is not listed.
  EXPECT_EQ(head.files, (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt"}));

  // The run below names no root and so takes the current directory, which therefore has to be the
  // repository.
  fs::current_path(dir);
  EXPECT_EQ(run({"search", "q", "--diff"}).status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt"}));
  // Overlapping roots list a file once per root.
  EXPECT_EQ(run({"search", "q", ".", "a.txt", "--diff"}).status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{dir + "/a.txt", dir + "/b.txt", dir + "/a.txt"}));
}

TEST_F(SearchRootsTest, DiffNarrowsToTheRootAndReportsRenamesByNewName) {
  const std::string dir = repo("r");
  // The base branch stays at the first commit while the second lands on main, so a diff against
  // base finds changes that are already committed.
  sh({"git", "branch", "base"}, dir);
  write("r/src/d.txt", "d\n");
  write("r/a.txt", "changed\n");
  sh({"git", "mv", "b.txt", "src/moved.txt"}, dir);
  sh({"git", "add", "."}, dir);
  sh({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "two"}, dir);

  // The root narrows the list to src, so the changed a.txt is missing here and is found only when
  // it is named itself. The renamed file appears as src/moved.txt, never as b.txt.
  EXPECT_EQ(roots::git_diff_files("base", dir + "/src").files,
            (std::vector<std::string>{dir + "/src/d.txt", dir + "/src/moved.txt"}));
  EXPECT_EQ(roots::git_diff_files("base", dir + "/a.txt").files, (std::vector<std::string>{dir + "/a.txt"}));

  // A file root without changes has nothing to search.
  const Outcome unchanged = run({"search", "q", dir + "/src/c.txt", "--diff"});
  // A bare --diff compares with HEAD, and everything was committed above, so no file differs.
  EXPECT_EQ(unchanged.status, 1);
  EXPECT_TRUE(unchanged.logged(Level::WARNING, "No changed files found (diff ref: HEAD)"));
}

TEST_F(SearchRootsTest, DiffFailuresAreArgumentErrorsOrWarnings) {
  const std::string dir = repo("r");
  write("r/a.txt", "changed\n");
  fs::create_directories(path("plain"));

  const Outcome outside = run({"search", "q", path("plain"), "--diff"});
  // As the only root, a directory outside any repository is an error; next to a usable root,
  // further down, the same message is only a warning.
  EXPECT_EQ(outside.status, 2);
  EXPECT_TRUE(outside.logged(Level::ERROR, "`--diff` requires a git repository: " + path("plain")));

  const auto bad = roots::git_diff_files("main2", dir);
  ASSERT_TRUE(bad.error_message);
  EXPECT_TRUE(bad.error_message->starts_with("Failed to resolve `--diff main2` for " + dir + ": ")) << *bad.error_message;
  // A size greater than the fixed prefix shows that some reason follows it.
  EXPECT_GT(bad.error_message->size(), ("Failed to resolve `--diff main2` for " + dir + ": ").size());

  // One root in a repository with changes, one outside: the changes are searched.
  const Outcome mixed = run({"search", "q", dir, path("plain"), "--diff"});
  EXPECT_EQ(mixed.status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{dir + "/a.txt"}));
  EXPECT_TRUE(mixed.logged(Level::WARNING, "`--diff` requires a git repository: " + path("plain")));
}

TEST_F(SearchRootsTest, DiffNeverPassesAnOptionShapedRevisionToGit) {
  const std::string dir = repo("r");
  write("r/a.txt", "changed\n");
  fs::current_path(dir);
  // As an option of git diff, --output would write the result to the named file, so the check that
  // written.txt does not exist shows that the text never took effect as an option.
  const Outcome o = run({"search", "q", "--diff=--output=written.txt"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.logged(Level::ERROR, "Failed to resolve `--diff --output=written.txt` for " + dir +
                                         ": a revision must not start with '-'"));
  EXPECT_FALSE(fs::exists(dir + "/written.txt"));
  EXPECT_TRUE(requests.empty());
}

TEST_F(SearchRootsTest, DiffWithoutGitOrWithAHungGitFailsTheRoot) {
  const std::string dir = repo("r");
  // The detail overload also takes the git program to run and a time limit in seconds, so a test
  // can put a missing or a stalled program in its place.
  const auto missing = roots::detail::git_diff_files("HEAD", dir, path("no-such-git"), 5);
  EXPECT_EQ(missing.error_message, "git is not installed; `--diff` requires git.");

  // A git that never answers: the root fails within its time limit.
  write("bin/git", "#!/bin/sh\nexec sleep 30\n");
  // Without the execute permission the script could not start, and the test would see a launch
  // failure instead of a timeout.
  fs::permissions(path("bin/git"), fs::perms::owner_all);
  const auto start = std::chrono::steady_clock::now();
  const auto hung = roots::detail::git_diff_files("HEAD", dir, path("bin/git"), 0.5);
  // The limit is 0.5s and the script sleeps for 30s; a bound of 20s leaves room for a slow machine
  // and still proves that the call did not wait for the script to end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(hung.error_message, "Failed to resolve `--diff HEAD` for " + dir + ": git did not finish within 0.5s");
  EXPECT_TRUE(hung.files.empty());
}

// A changed secrets file is left out with a warning and the other changes are
// searched; a named root that is itself one stays, for the search to refuse.
TEST_F(SearchRootsTest, DiffLeavesOutChangedSecretsFilesWithAWarning) {
  const std::string dir = repo("r");
  write("r/.env", "A=1\n");
  // The mixed case and the subfolder show that a secrets file is recognised whatever its letter
  // case and depth.
  write("r/cfg/.Env.Local", "B=1\n");
  sh({"git", "add", "."}, dir);
  sh({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "env"}, dir);
  write("r/.env", "A=2\n");
  write("r/cfg/.Env.Local", "B=2\n");
  write("r/a.txt", "changed\n");
  fs::create_symlink(".env", dir + "/settings.txt");  // a new link to the secrets file
  // The link must be staged, because an untracked file would not be listed by the diff at all. Its
  // own name is harmless, so only its target can mark it as a secrets file.
  sh({"git", "add", "settings.txt"}, dir);

  const auto head = roots::git_diff_files("HEAD", dir);
  EXPECT_EQ(head.error_message, std::nullopt);
  EXPECT_EQ(head.files, (std::vector<std::string>{dir + "/a.txt"}));
  // One warning each for .env, cfg/.Env.Local and the link settings.txt.
  EXPECT_EQ(head.warnings.size(), 3u);

  const Outcome o = run({"search", "q", dir, "--diff"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(searched(), (std::vector<std::string>{dir + "/a.txt"}));
  for (const char* name : {"/.env", "/cfg/.Env.Local", "/settings.txt"}) {
    EXPECT_TRUE(o.logged(Level::WARNING, "Skipping changed file " + dir + name +
                                             ": it is a local secrets file; kavri never searches it"))
        << name;
  }
  // Only secrets changed: nothing is left to search.
  sh({"git", "checkout", "-q", "--", "a.txt"}, dir);
  // Taking the link out of the index leaves it on disk as an untracked file, which the diff
  // ignores. With a.txt restored, only the two secrets files still differ, so the status is 1.
  sh({"git", "rm", "-q", "--cached", "settings.txt"}, dir);
  EXPECT_EQ(run({"search", "q", dir, "--diff"}).status, 1);
  // The secrets file named as the root is passed on as it is without --diff.
  EXPECT_EQ(roots::git_diff_files("HEAD", dir + "/.env").files, (std::vector<std::string>{dir + "/.env"}));
}

// git quotes a name with a tab, a quote or a non-ASCII byte unless asked for -z;
// the quoted text named no file, and such changes vanished from the page. A
// changed path that is no regular file is reported, not dropped in silence.
TEST_F(SearchRootsTest, DiffFindsEveryChangedNameAndReportsPathsItCannotSearch) {
  const std::string dir = repo("r");
  // In git's order: bytewise by path.
  const std::vector<std::string> names = {" lead and trail ", "caf\xc3\xa9.md", "new\nline.md", "quo\"te.md",
                                          "tab\there.md"};
  // The names are committed with one content and rewritten with another later, so every one of
  // them is a change against HEAD. The name with a newline would also be torn apart by anything
  // that splits the output of git into lines.
  for (const auto& name : names) write("r/" + name, "one\n");
  fs::create_symlink("a.txt", dir + "/link");
  sh({"git", "add", "."}, dir);
  sh({"git", "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "names"}, dir);
  for (const auto& name : names) write("r/" + name, "two\n");
  fs::remove(dir + "/link");
  // Git tracks the target text of a link, so pointing it from a.txt to gone.txt is a change, while
  // following it now reaches no file.
  fs::create_symlink("gone.txt", dir + "/link");  // changed, and now broken

  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back(dir + "/" + name);
  const auto head = roots::git_diff_files("HEAD", dir);
  EXPECT_EQ(head.error_message, std::nullopt);
  // The order has to match as well as the names; link would sort between the second and third name
  // but is absent, since it is reported as a warning instead.
  EXPECT_EQ(head.files, expected);
  const std::string broken = "Skipping changed path " + dir + "/link: not a regular file, so it cannot be searched";
  EXPECT_EQ(head.warnings, (std::vector<std::string>{broken}));

  const Outcome o = run({"search", "q", dir, "--diff"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(searched(), expected);
  EXPECT_TRUE(o.logged(Level::WARNING, broken));
}

}  // namespace
}  // namespace kavri_test_search
