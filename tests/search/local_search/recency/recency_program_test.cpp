// The built `kavri search` program with a recency experiment switched on: the
// finalize stage runs the document arm on a document page and the code arm on a
// code page, and the page's meta carries what the arm did. A repository's own
// config never gets to run a program, and a tree outside git or a git that hangs
// degrades with its reason while the search still answers.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/process.h"
#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kavri::test_support;
using nlohmann::ordered_json;

// tree_ is the project being searched. home_ holds what must stay out of it: the program's home,
// the tagger data, the fsmonitor hook with its marker and the fake git. The git helper and the
// search both start from env_, so they see the same settings unless a test overrides one.
class RecencyProgram : public testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here returns from SetUp at once, and gtest then leaves out the
    // test body, so no test runs with a half-filled env_.
    if (!fs::exists(ts::kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary() << "; build the `kavri` target first";
    ASSERT_EQ(std::system("git --version >/dev/null 2>&1"), 0) << "git is needed";
    home_.write("home/.keep", "");
    env_ = ts::private_program_env(home_.path("home"));
    env_.push_back("NLTK_DATA=" + ts::write_test_tagger(home_.path("nltk")));
    // Git then ignores the machine's system-wide config, which could otherwise change the commits
    // made here or how the history is read.
    env_.push_back("GIT_CONFIG_NOSYSTEM=1");
  }

  // Name, email and default branch are passed with -c because the private home has no git config
  // to supply them. The assertion at the end returns from this helper only; the calling test is
  // marked failed but carries on.
  void git(const std::vector<std::string>& args, const std::string& date = "") const {
    kavri::rt::process::SpawnOptions spawn;
    spawn.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "init.defaultBranch=main"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = tree_.root().string();
    spawn.env = env_;
    // Git keeps the author date and the committer date apart, so both are set; with one missing,
    // that one would be the current time.
    if (!date.empty()) {
      spawn.env->push_back("GIT_AUTHOR_DATE=" + date);
      spawn.env->push_back("GIT_COMMITTER_DATE=" + date);
    }
    const auto r = kavri::rt::process::run(spawn);
    ASSERT_EQ(r.exit_code, 0) << args[0] << ": " << r.stderr_data;
  }

  // Two Python files, the older committed a year before HEAD.
  void write_code() const {
    tree_.write("src/retry_old.py", "def retry_limit():\n    \"\"\"How many times a retry runs.\"\"\"\n    return 3\n");
    tree_.write("src/retry_new.py", "def retry_delay():\n    \"\"\"How long a retry waits.\"\"\"\n    return 2\n");
  }
  void commit_code() const {
    git({"init", "-q"});
    git({"add", "src/retry_old.py"});
    // The two dates are 31,536,000 seconds apart, which is 365 days of 86,400 seconds. One commit
    // per file gives each its own last change.
    git({"commit", "-q", "-m", "old"}, "@1600000000 +0000");
    git({"add", "src/retry_new.py"});
    git({"commit", "-q", "-m", "new"}, "@1631536000 +0000");
  }

  // The page's recency meta of one search; `extra_env` switches the experiment.
  ordered_json recency_of(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                          const std::string& mode = "fast", const std::vector<std::string>& more_roots = {}) {
    std::vector<std::string> env;
    for (const std::string& e : env_) {
      // The key keeps its equals sign, so an extra "PATH=..." replaces the "PATH=" entry but
      // leaves a longer name such as "PATHEXT=" alone. Dropping the old entry first avoids two
      // values for one name.
      const std::string key = e.substr(0, e.find('=') + 1);
      if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string& x) { return x.starts_with(key); }))
        env.push_back(e);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv{"search", "--mode", mode, "--json", "--explain"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The root follows args, so args can carry options as well as the query. Further roots come
    // after it and turn the request into a merged search.
    argv.push_back(tree_.root().string());
    argv.insert(argv.end(), more_roots.begin(), more_roots.end());
    const ts::KavriRun run = ts::run_kavri(argv, std::nullopt, std::chrono::seconds(60), std::move(env));
    EXPECT_EQ(run.status, 0) << run.err;
    // With exceptions off, bad JSON gives a discarded value, so the failure can show the program's
    // raw output. ASSERT macros cannot be used in a method that returns a value, hence ADD_FAILURE
    // and an explicit return.
    const ordered_json page = ordered_json::parse(run.out, nullptr, false);
    if (page.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << run.out;
      return nullptr;
    }
    EXPECT_FALSE(page["results"].empty()) << "the search answered nothing";
    return page["_meta"]["recency"];
  }

  ts::TempTree tree_{"kavri-recency-tree"};
  ts::TempTree home_{"kavri-recency-home"};
  std::vector<std::string> env_;
};

TEST_F(RecencyProgram, TheDocumentArmTimesTheFinalPage) {
  tree_.write("docs/release.md", "The alpha release notes.\n");
  tree_.write("docs/launch.md", "The alpha launch notes.\n");
  // Both settings must time the same two files; the reason is what tells observing from applying.
  for (const auto& [setting, reason] : std::vector<std::pair<std::string, std::string>>{{"observe", "observed"},
                                                                                          {"1", "applied"}}) {
    SCOPED_TRACE(setting);
    const ordered_json recency = recency_of({"alpha notes"}, {"KAVRI_EXPERIMENT_LOCAL_DOC_RECENCY=" + setting});
    EXPECT_EQ(recency["arm"], "document_mtime");
    EXPECT_EQ(recency["reason"], reason);
    EXPECT_EQ(recency["known_count"], 2);
    EXPECT_EQ(recency["filesystem_mtime_count"], 2);
  }
}

TEST_F(RecencyProgram, AnObservingPolicyTimesTheNormalPageAndEachRootOfAMergedPage) {
  tree_.write("docs/release.md", "The alpha release notes.\n");
  tree_.write("docs/launch.md", "The alpha launch notes.\n");
  ts::TempTree other{"kavri-recency-other"};
  other.write("docs/guide.md", "The alpha guide notes.\n");
  const std::vector<std::string> observe{"KAVRI_EXPERIMENT_LOCAL_DOC_RECENCY=observe"};
  const ordered_json normal = recency_of({"alpha notes"}, observe, "normal");
  EXPECT_EQ(normal["reason"], "observed");
  EXPECT_EQ(normal["known_count"], 2);
  // The merge sums the roots' counts under the request's own policy.
  const ordered_json merged = recency_of({"alpha notes"}, observe, "fast", {other.root().string()});
  EXPECT_EQ(merged["resolution"], "observe");
  // Two rows come from tree_ and one from the other root, 2 + 1 = 3, so a merge that kept one
  // root's meta would fail here.
  EXPECT_EQ(merged["known_count"], 3);
  EXPECT_EQ(merged["candidate_count"], 3);
}

TEST_F(RecencyProgram, TheCodeArmReadsGitHistoryWithoutRunningTheRepositorysFsmonitor) {
  write_code();
  commit_code();
  // status would run this program for every search it made.
  const std::string marker = home_.path("fsmonitor-ran");
  const std::string hook = home_.path("fsmonitor.sh");
  ts::write_file(hook, "#!/bin/sh\ntouch '" + marker + "'\necho 0\n", 0755);
  // The hook is configured after the commits because git add and git commit may consult fsmonitor
  // themselves and would leave the marker before the search starts.
  git({"config", "core.fsmonitor", hook});

  const ordered_json recency = recency_of({"--lang", "py", "retry"}, {"KAVRI_EXPERIMENT_CODE_RECENCY=1"});
  EXPECT_EQ(recency["arm"], "code_git");
  EXPECT_EQ(recency["reason"], "applied");
  EXPECT_EQ(recency["git_last_change_count"], 2);
  EXPECT_EQ(recency["demoted_count"], 1) << recency.dump();  // the file last changed a year before HEAD
  EXPECT_FALSE(recency.contains("failure_reason"));  // the page's meta leaves out what is null
  // At least one subprocess shows that the arm did go out to a program, so the absent marker below
  // is not simply the result of nothing having run.
  EXPECT_GE(recency["subprocess_count"].get<int>(), 1);
  EXPECT_FALSE(fs::exists(marker)) << "git ran the repository's fsmonitor hook";
}

TEST_F(RecencyProgram, OutsideGitOrWithAHangingGitTheCodeArmDegradesAndTheSearchAnswers) {
  write_code();
  // No git init has happened yet, so both times come from the working tree, and that counts as a
  // normal outcome without a failure reason.
  const ordered_json plain = recency_of({"--lang", "py", "retry"}, {"KAVRI_EXPERIMENT_CODE_RECENCY=observe"});
  EXPECT_EQ(plain["reason"], "observed");
  EXPECT_EQ(plain["working_tree_mtime_count"], 2);
  EXPECT_FALSE(plain.contains("failure_reason"));

  commit_code();
  // The fake git is written after commit_code, and env_ never points at it, so the helper's own
  // calls use the real git.
  ts::write_file(home_.path("bin/git"), "#!/bin/sh\nsleep 30\n", 0755);
  std::string path_entry = "PATH=" + home_.path("bin");
  // The original PATH is appended after the fake's directory: git resolves to the fake first,
  // while other tools, including the sleep it calls, are still found.
  for (const std::string& e : env_) {
    if (e.starts_with("PATH=")) path_entry += ":" + e.substr(5);
  }
  const auto started = std::chrono::steady_clock::now();
  const ordered_json hung = recency_of({"--lang", "py", "retry"}, {"KAVRI_EXPERIMENT_CODE_RECENCY=1", path_entry});
  // The bound of 20 seconds lies below the fake's sleep of 30, so passing means the search gave up
  // on git instead of waiting for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(hung["reason"], "arm_failure");
  EXPECT_EQ(hung["failure_reason"], "deadline");
}

}  // namespace
