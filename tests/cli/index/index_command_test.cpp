// `kavri index build` and `kavri index status` run as the built program over real
// trees in a private home: the store follows the tree's changes with exact counts,
// status tells a fresh store from a drifted one, and a second writer is turned away.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/process.h"
#include "kavri/scan/bm25_index/owner.h"
#include "derived_store_fixture.h"
#include "kavri_program.h"
#include "test_files.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace process = kavri::rt::process;
namespace ts = kavri::test_support;
using nlohmann::json;
using ts::write_file;

using ts::kavri_binary;
using ts::KavriRun;

// Gives each test a project of three text files and one binary file, with the index settings
// cleared from the environment. The counts in the tests rest on this tree, so a file added here
// changes most of them.
class IndexCommand : public ts::TempHomeTest {
 protected:
  IndexCommand() : TempHomeTest("kavri-index-cli") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    if (!fs::exists(kavri_binary())) GTEST_SKIP() << "no kavri binary at " << kavri_binary();
    ::unsetenv("KAVRI_BM25_INDEX_BACKEND");
    ::unsetenv("KAVRI_BM25_INDEX_PATH");
    root_ = tmp_ + "/proj";
    write_file(root_ + "/a.txt", "alpha beta\n");
    write_file(root_ + "/src/b.c", "int main(void) { return 0; }\n");
    write_file(root_ + "/src/c.h", "#define GAMMA 1\n");
    // The length is passed because the text contains a NUL; built from the literal alone, the
    // string would end at "head" and the file would no longer be binary. The 10 bytes are 4 + 1 +
    // 4 + 1.
    write_file(root_ + "/blob.dat", std::string("head\0tail\n", 10));
  }
  // A build that reads a file within its stamps' granularity records the row racy
  // (never current), so every build here waits until the tree's last write is
  // older than that window.
  KavriRun kavri(std::vector<std::string> args) const {
    // Only builds wait; status runs go straight on. The size check is needed for the call that
    // passes "index" alone.
    if (args.size() > 1 && args[1] == "build") ::usleep(250 * 1000);
    return ts::run_kavri(args, tmp_, std::chrono::seconds(60));
  }
  // Runs a build with --json and returns its "lexical" object. The expectations are not fatal, so
  // after a failed build the parse or the lookup throws and ends the test.
  json build_json(const std::string& path) const {
    const KavriRun run = kavri({"index", "build", "--json", path});
    EXPECT_EQ(run.status, 0) << run.err;
    const json doc = json::parse(run.out);
    EXPECT_EQ(doc.size(), 1u) << "only the store step ran, so only its result is reported";
    return doc.at("lexical");
  }
  std::string root_;
};

TEST_F(IndexCommand, BuildThenStatusFollowTheTreeWithExactCounts) {
  const json first = build_json("proj");
  EXPECT_EQ(first["root"], root_);
  EXPECT_EQ(first["backend"], "sqlite");
  // The binary file is counted among the four files and again in skipped_binary, so the two
  // numbers overlap.
  EXPECT_EQ(first["files"], 4);
  EXPECT_EQ(first["added"], 4);
  EXPECT_EQ(first["updated"], 0);
  EXPECT_EQ(first["removed"], 0);
  EXPECT_EQ(first["skipped_binary"], 1);
  EXPECT_EQ(first["build_complete"], true);
  EXPECT_GT(first["store_bytes"].get<std::int64_t>(), 0);
  // Fatal, because the next line indexes the first element. src/b.c leads with 29 bytes, ahead of
  // c.h with 16, a.txt with 11 and blob.dat with 10.
  ASSERT_FALSE(first["largest_files"].empty());
  EXPECT_EQ(first["largest_files"][0][0], "src/b.c");
  EXPECT_TRUE(first.contains("elapsed_sec"));

  KavriRun status = kavri({"index", "status", "proj"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("backend         sqlite\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("files           4\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("freshness       up to date\n"), std::string::npos) << status.out;
  // The store was built with sqlite, yet with the variable cleared searching is reported as
  // disabled. The two settings are shown separately.
  EXPECT_NE(status.out.find("search_backend  disabled (KAVRI_BM25_INDEX_BACKEND=none)\n"), std::string::npos);
  // Not searchable without a live owner lease, so --strict fails a fresh store.
  EXPECT_EQ(kavri({"index", "status", "--strict", "proj"}).status, 1);

  // One file touched (new size), one removed, one added.
  write_file(root_ + "/a.txt", "alpha beta delta\n");
  fs::remove(root_ + "/src/c.h");
  write_file(root_ + "/src/new.py", "print('hi')\n");
  status = kavri({"index", "status", "--json", "proj"});
  EXPECT_EQ(status.status, 0) << status.err;
  const json report = json::parse(status.out);
  // One changed, one removed and one added file make three. The unchanged b.c and blob.dat do not
  // count.
  EXPECT_EQ(report["drifted_files"], 3);
  EXPECT_EQ(report["indexed"], true);
  EXPECT_EQ(report["maintainer"], "none");
  EXPECT_EQ(report["searchable"], false);
  EXPECT_EQ(report["drift_unknown_reason"], "");
  // The text form names the absolute root in its suggested command, although the argument was the
  // relative "proj".
  status = kavri({"index", "status", "proj"});
  EXPECT_NE(status.out.find("freshness       STALE \u2014 3 file(s) differ from the live ripgrep universe\n"
                            "                run: kavri index build " + root_ + "\n"),
            std::string::npos)
      << status.out;

  // The absolute path must reach the same store as "proj" did; a separate store would report four
  // added files. One file came and one went, so the total stays at 4.
  const json second = build_json(root_);
  EXPECT_EQ(second["files"], 4);
  EXPECT_EQ(second["added"], 1);
  EXPECT_EQ(second["updated"], 1);
  EXPECT_EQ(second["removed"], 1);
  // The counter covers this run only: blob.dat is unchanged and is not read again, so it is not
  // counted as skipped a second time.
  EXPECT_EQ(second["skipped_binary"], 0);
  EXPECT_NE(kavri({"index", "status", "proj"}).out.find("freshness       up to date\n"), std::string::npos);

  // An unchanged tree re-reads nothing; --force empties the store and re-reads all,
  // counting every file as updated and nothing as removed.
  const json third = build_json("proj");
  EXPECT_EQ(third["added"].get<int>() + third["updated"].get<int>() + third["removed"].get<int>(), 0);
  EXPECT_EQ(third["reindexed_bytes"], 0);
  const KavriRun forced = kavri({"index", "build", "--force", "--json", "proj"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  // build_json takes no extra options, so the forced run is parsed here.
  const json rebuilt = json::parse(forced.out)["lexical"];
  EXPECT_EQ(rebuilt["updated"], 4);
  EXPECT_EQ(rebuilt["added"], 0);
  EXPECT_EQ(rebuilt["removed"], 0);
}

TEST_F(IndexCommand, TextReportOfABuild) {
  const KavriRun run = kavri({"index", "build", "proj"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Store size, ratio and elapsed time vary between runs, so only their labels are matched. The
  // corpus is 66 bytes, which rounds to 0.0 MB.
  const std::vector<std::string> labels{"backend    sqlite\n", "files      4\n", "corpus     0.0 MB\n",
                                        "store      ",         "ratio      ",    "reindexed  0.0 MB this run\n",
                                        "added      4\n",      "updated    0\n", "removed    0\n",
                                        "binary     1 (excluded from token statistics)\n", "elapsed    "};
  std::size_t at = 0;
  for (const std::string& label : labels) {
    // Each search starts after the previous match, so a label that is present but too early is
    // also reported as missing.
    const std::size_t found = run.out.find(label, at);
    // Must be fatal: adding to npos would wrap around, and the next search would start from a
    // meaningless position.
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << label << "\n" << run.out;
    at = found + label.size();
  }
}

TEST_F(IndexCommand, RefusalsAndTheirExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_part;
  };
  // A file is refused like a missing directory, and the message repeats the path as typed. A
  // directory given without a subcommand gets a hint that names `index build`.
  const std::vector<Case> cases{
      {{"index", "build", "missing"}, 2, "Index root is not an existing directory: missing"},
      {{"index", "status", "proj/a.txt"}, 2, "Index root is not an existing directory: proj/a.txt"},
      {{"index", "proj"}, 2, "; to index a directory, run `kavri index build [path]`"},
      {{"index"}, 2, "usage: kavri index"},
  };
  for (const Case& c : cases) {
    const KavriRun run = kavri(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back() << "\n" << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    // Refusals write to standard error only, so a caller reading standard output gets nothing to
    // misparse.
    EXPECT_TRUE(run.out.empty()) << run.out;
  }

  ::setenv("KAVRI_BM25_INDEX_BACKEND", "es", 1);
  // The program inherits this process's environment, so the setting applies to each run until it
  // is changed. SetUp clears it again for the next test.
  EXPECT_EQ(kavri({"index", "build", "proj"}).status, 4);
  EXPECT_EQ(kavri({"index", "status", "missing"}).status, 2) << "the path is judged before the setting";
  ::setenv("KAVRI_BM25_INDEX_BACKEND", " SQLite ", 1);
  // Surrounding spaces and letter case in the setting are ignored. The build succeeds here because
  // the badly named file does not exist yet.
  EXPECT_EQ(kavri({"index", "build", "proj"}).status, 0);
  // No rollback journal may stay beside the database once the build has ended.
  EXPECT_FALSE(fs::exists(root_ + "/.kavri/bm25.db-journal"));

  // A decline of the build itself is a configuration error with its reason.
  write_file(root_ + "/bad\xff.txt", "x");
  // The byte 0xff cannot occur in valid UTF-8, though the file system accepts it in a name. With
  // --json the error goes to standard output, which is why out is searched here and not err.
  const KavriRun bad = kavri({"index", "build", "--json", "proj"});
  EXPECT_EQ(bad.status, 4) << bad.err;
  EXPECT_NE(bad.out.find("CONFIG_ERROR"), std::string::npos) << bad.out;
  EXPECT_NE(bad.out.find("is not valid UTF-8 and cannot be indexed"), std::string::npos) << bad.out;
}

TEST_F(IndexCommand, StatusWithoutAStoreCreatesNothing) {
  KavriRun run = kavri({"index", "status", "proj"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("no usable bm25 index for " + root_ + ": ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\nBuild one with: kavri index build " + root_ + "\n"), std::string::npos);
  // A missing store is an ordinary answer with exit 0; only --strict turns it into a failure.
  EXPECT_EQ(kavri({"index", "status", "--strict", "proj"}).status, 1);
  run = kavri({"index", "status", "--json", "proj"});
  // Plain json sorts its keys, so this list is alphabetical and checks which keys exist, not the
  // order in which they were printed.
  const json doc = json::parse(run.out);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"backend", "indexed", "maintainer", "reason", "root", "searchable"}));
  EXPECT_EQ(doc["indexed"], false);
  EXPECT_EQ(doc["maintainer"], "none");
  // Checked after all three status runs, so none of them may create the state directory.
  EXPECT_FALSE(fs::exists(root_ + "/.kavri"));
}

TEST_F(IndexCommand, ASecondWriterIsTurnedAwayAndTheStoreStaysAsItWas) {
  build_json("proj");
  const fs::path db = root_ + "/.kavri/bm25.db";
  // Leaves one change pending, so a build that got past the lock would raise the file count from 4
  // to 5.
  write_file(root_ + "/late.txt", "late\n");
  {
    // The test process itself is the other writer. The result must be kept in a named variable so
    // that the lock lasts to the end of the block; the build after the block needs it released.
    auto held = kavri::bm25_index::owner::take_writer_lock(root_);
    const KavriRun run = kavri({"index", "build", "proj"});
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_NE(run.err.find("Another bm25 writer already holds " + root_ +
                           "/.kavri/bm25.lock (an index build, or `kavri serve` syncing this root). Wait for it to "
                           "finish, or stop it, then retry."),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(run.out.empty());
    // Status still works while the lock is held, and the count of 4 shows that the refused build
    // did not take in late.txt.
    EXPECT_EQ(json::parse(kavri({"index", "status", "--json", "proj"}).out)["files"], 4);
  }
  // With the lock released, the same change is picked up as one added file.
  EXPECT_EQ(build_json("proj")["added"], 1);
}

}  // namespace
