/*
 * Exercises the skill index from listing manifests to the finished SQLite store. A build lists the
 * SKILL.md files, has a scanner turn them into records, and writes rows for the records whose path
 * has an identity. Writers hold a lock file beside the store, and the rows go into a staging file
 * that is renamed over the target, so a failed write leaves no partial store behind. The tests
 * drive these steps one by one through a fixture, then together through build_skill_index, and
 * read the result back with SkillIndex::open.
 */
#include "kavri/scan/skill_index/build.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/errors.h"
#include "kavri/scan/skill_index/query.h"
#include "kavri/scan/skill_index/skill_index.h"
#include "kavri/scan/skill_index/tokens.h"
#include "test_files.h"

namespace kavri::skill_index {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// The table name is spliced into the SQL, since a bound parameter cannot name a table; pass fixed
// names only. count(*) returns one row even for an empty table, so at(0) holds.
std::int64_t count(Connection& conn, const std::string& table) {
  return conn.query("SELECT count(*) AS n FROM " + table).at(0).integer("n");
}

// Directory order is unspecified, hence the sort. Comparing the full list also exposes leftover
// staging files.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SkillIndexBuild : public ::testing::Test {
 protected:
  // Declaration order matters: root is taken from tree, and target from root.
  TempTree tree{"skill-index-build"};
  fs::path root = tree.root();
  fs::path target = index_path_for(root);

  void SetUp() override { fs::create_directories(target.parent_path()); }

  // The text goes to disk, where size and whole-file columns are taken from; card and body are
  // passed separately and need not agree with it. The hash is a filler of 64 letters.
  IndexedManifest manifest(const std::string& dir, const std::string& text, const std::string& card,
                           const std::string& body) {
    const fs::path path = tree.write(dir + "/SKILL.md", text);
    return IndexedManifest{path, card, body, std::string(64, 'a')};
  }

  // The lock lives until write_store has returned, so it covers the final rename as well.
  BuildReport build(const IndexedScan& scan, const std::vector<std::string>& listing) {
    WriterLock lock(target);
    return write_store(root, target, scan, listing_identities(listing), std::chrono::steady_clock::now());
  }
};

TEST_F(SkillIndexBuild, WritesRowsOfListedManifests) {
  IndexedScan scan;
  scan.records.push_back(manifest("deploy", "---\nname: deploy\n---\nRoll out the \u914d\u7f6e service.\n",
                                  "Name: deploy\nDescription: Deploy services", "Roll out the \u914d\u7f6e service.\n"));
  scan.records.push_back(manifest("empty", "---\nname: empty\n---\n", "Name: empty", ""));
  // This manifest exists on disk but is left out of the listing below, so it gets no row.
  scan.records.push_back(manifest("unlisted", "---\nname: unlisted\n---\nbody\n", "Name: unlisted", "body"));
  scan.records.push_back(IndexedManifest{root / "gone/SKILL.md", "Name: gone", "text", std::nullopt});
  scan.complete = false;
  scan.warnings = {"skipped: big/SKILL.md"};
  // gone/SKILL.md is listed with an identity but cannot be read again for fts_file.
  const std::string gone = tree.write("gone/SKILL.md", "x");
  // Identities are taken while gone/SKILL.md still exists. Removing it afterwards gives a file
  // that has an identity but no readable content.
  const Identities identities = listing_identities({scan.records[0].path.string(), scan.records[1].path.string(), gone,
                                                    (root / "missing/SKILL.md").string()});
  EXPECT_EQ(identities.size(), 3u);  // the missing path has no status
  fs::remove(gone);
  BuildReport report;
  {
    WriterLock lock(target);
    report = write_store(root, target, scan, identities, std::chrono::steady_clock::now());
  }
  EXPECT_EQ(report.files, 4);  // records without an identity still count
  EXPECT_EQ(report.prepared, 0);
  EXPECT_FALSE(report.complete);
  EXPECT_EQ(report.warnings, scan.warnings);
  EXPECT_EQ(report.path, target);
  EXPECT_GE(report.elapsed_s, 0.0);

  std::optional<SkillIndex> index = SkillIndex::open(root);
  ASSERT_TRUE(index.has_value());
  Connection& conn = index->connection();
  auto files = conn.query("SELECT id, path, size, sha256 FROM files ORDER BY id");
  // Four records were scanned and three have an identity. Ids follow scan order and match the
  // rowids of the full-text tables, which the queries below rely on.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].text("path"), "deploy/SKILL.md");
  EXPECT_EQ(files[0].integer("size"), static_cast<std::int64_t>(fs::file_size(scan.records[0].path)));
  EXPECT_EQ(files[1].text("path"), "empty/SKILL.md");
  EXPECT_EQ(files[2].text("path"), "gone/SKILL.md");
  // A record without a hash is stored with empty text, not NULL.
  EXPECT_EQ(files[2].text("sha256"), "");
  EXPECT_EQ(count(conn, "fts_card"), 3);
  // deploy and gone count here: the body comes from the record, so it is indexed even though the
  // file has vanished.
  EXPECT_EQ(count(conn, "fts_body"), 2);  // the empty body gets no row
  EXPECT_EQ(count(conn, "fts_file"), 3);
  // Cards are stored as tokens: lower case, with the colons and the line break gone.
  EXPECT_EQ(conn.query("SELECT text FROM fts_card WHERE rowid = 1").at(0).text("text"),
            "name deploy description deploy services");
  // An unreadable file keeps its row with both columns empty, so the three tables stay aligned by
  // rowid.
  auto gone_row = conn.query("SELECT w, c FROM fts_file WHERE rowid = 3").at(0);
  EXPECT_EQ(gone_row.text("w"), "");
  EXPECT_EQ(gone_row.text("c"), "");
  auto meta = conn.query("SELECT key FROM meta ORDER BY rowid");
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta[0].text("key"), "schema");
  EXPECT_EQ(meta[1].text("key"), "root");
  EXPECT_EQ(meta[2].text("key"), "built_at");
  // Stored as text, so it is parsed first. The bound tells an epoch time from a steady-clock
  // reading, whose zero point is arbitrary.
  const double built_at = std::stod(conn.query("SELECT value FROM meta WHERE key = 'built_at'").at(0).text("value"));
  EXPECT_GT(built_at, 1.7e9);
  // The whole-file columns answer the keyword expressions.
  for (const char* key : {"roll", "\u914d\u7f6e", "name"}) {
    auto expr = file_expression(key);
    ASSERT_TRUE(expr) << key;
    EXPECT_EQ(conn.query("SELECT rowid FROM fts_file WHERE fts_file MATCH ?", {expr->first}).size(),
              std::string(key) == "name" ? 2u : 1u)
        << key;
  }
  EXPECT_EQ(names_in(target.parent_path()),
            (std::vector<std::string>{"skill-index.sqlite", "skill-index.sqlite.lock"}));
}

TEST_F(SkillIndexBuild, EmptyScanAndReplacingAnOlderStore) {
  // The old file is not even a database, so the build must replace it without opening it as one.
  test_support::write_file(target.string(), "old store of another schema");
  const BuildReport report = build({}, {});
  EXPECT_EQ(report.files, 0);
  std::optional<SkillIndex> index = SkillIndex::open(root);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(count(index->connection(), "files"), 0);
  EXPECT_EQ(count(index->connection(), "meta"), 3);
}

TEST_F(SkillIndexBuild, DeadStagingFilesAreRemovedLiveOnesKept) {
  // Staging names carry a process id and a hex part between the store name and ".building". This
  // id is larger than any Linux assigns, so its owner counts as dead.
  const std::string dead = target.string() + ".99999999.0123456789ab.building";
  // The id field holds a letter, so no owner can be looked up and the file is left alone.
  const std::string lettered = target.string() + ".12a4.0123456789ab.building";
  // The test's own process id stands for a writer still at work, whose file must survive.
  const std::string live = target.string() + "." + std::to_string(::getpid()) + ".0123456789ab.building";
  const std::string other = target.string() + ".99999999.building";
  for (const auto& p : {dead, lettered, live, other}) test_support::write_file(p, "");
  build({}, {});
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(lettered));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));  // not a staging name at all
}

TEST_F(SkillIndexBuild, AFailedWriteKeepsThePreviousStoreAndLeavesNoStaging) {
  build({}, {});
  const std::string before = test_support::read_all(target.string());
  // A rename over a non-empty directory fails after every row is written.
  const fs::path blocked = root / "blocked" / "skill-index.sqlite";
  fs::create_directories(blocked / "child");
  // No WriterLock is taken here, so no .lock file appears: the blocking directory must be the sole
  // entry once the staging file is cleaned up.
  EXPECT_ANY_THROW(
      { write_store(root, blocked, {}, {}, std::chrono::steady_clock::now()); });
  EXPECT_EQ(names_in(blocked.parent_path()), std::vector<std::string>{"skill-index.sqlite"});
  EXPECT_EQ(test_support::read_all(target.string()), before);
}

TEST_F(SkillIndexBuild, WriterLockRefusesASymlinkAndExcludesASecondWriter) {
  const fs::path elsewhere = tree.write("elsewhere.txt", "keep");
  // The lock path is planted as a link to an unrelated file, which must be neither locked nor
  // changed.
  fs::create_symlink(elsewhere, target.string() + ".lock");
  try {
    WriterLock lock(target);
    ADD_FAILURE() << "locked through a symlink";
  } catch (const rt::OSError& e) {
    // ELOOP is what open reports when told not to follow a link in the last path component.
    EXPECT_EQ(e.error_number(), ELOOP);
    EXPECT_NE(std::string(e.what()).find("refusing to open lock file through a symlink: "), std::string::npos);
  }
  EXPECT_EQ(test_support::read_all(elsewhere.string()), "keep");
  fs::remove(target.string() + ".lock");

  // The optional lets the test drop the lock midway with reset().
  std::optional<WriterLock> first(std::in_place, target);
  std::atomic<bool> second_held{false};
  // Both locks are taken in one process, so exclusion has to work between threads and not just
  // between processes.
  std::thread second([&] {
    WriterLock lock(target);
    second_held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_held.load());
  // Must come before join(): the second thread waits in its constructor until this lock is
  // released.
  first.reset();
  second.join();
  EXPECT_TRUE(second_held.load());
  EXPECT_TRUE(fs::exists(target.string() + ".lock"));  // the lock file stays
}

}  // namespace
}  // namespace kavri::skill_index

namespace kavri::skill_index {
namespace {

TEST(SkillIndexListing, ManifestsRipgrepWouldSearchWithDirectoryExclusionsLifted) {
  test_support::TempTree tree("skill-index-list");
  // The listing lifts directory exclusions, which admits node_modules, but still honours .ignore.
  // The file name is matched with case, so a/skill.md stays out.
  for (const char* rel : {"a/SKILL.md", "node_modules/pkg/SKILL.md", "deep/x/y/SKILL.md", "ignored/SKILL.md",
                          "a/skill.md", "a/README.md"}) {
    tree.write(rel, "---\nname: x\n---\n");
  }
  tree.write(".ignore", "ignored/\n");
  std::vector<std::string> listed = list_manifests(tree.root());
  std::sort(listed.begin(), listed.end());
  const std::string root = tree.root().string();
  EXPECT_EQ(listed, (std::vector<std::string>{root + "/a/SKILL.md", root + "/deep/x/y/SKILL.md",
                                              root + "/node_modules/pkg/SKILL.md"}));
  const auto& includes = skill_manifest::SKILL_SCOPE_INCLUDES();
  EXPECT_TRUE(std::is_sorted(includes.begin(), includes.end()));
  EXPECT_NE(std::find(includes.begin(), includes.end(), "node_modules/"), includes.end());
  // The closing slash limits each pattern to directories; one without it could also re-admit plain
  // files.
  for (const std::string& p : includes) EXPECT_EQ(p.back(), '/') << p;
}

}  // namespace
}  // namespace kavri::skill_index

namespace kavri::skill_index {
namespace {

// A stand-in for the manifest scan: reads each candidate whole, takes the card from
// its directory name and the body after the closing "---".
IndexedScan read_candidates(const std::filesystem::path&, const std::vector<std::string>& paths, const BuildOptions&) {
  IndexedScan scan;
  for (const std::string& p : paths) {
    const std::string text = test_support::read_all(p);
    // The search starts at 4 to skip the opening "---\n". For the deploy manifest the closing
    // marker is found at 17, and the body starts at 21 with "Ship it."
    const auto end = text.find("---\n", 4);
    scan.records.push_back(IndexedManifest{p, "Name: " + std::filesystem::path(p).parent_path().filename().string(),
                                           end == std::string::npos ? "" : text.substr(end + 4), std::nullopt});
  }
  std::stable_sort(scan.records.begin(), scan.records.end(),
                   [](const auto& a, const auto& b) { return a.path < b.path; });
  return scan;
}

TEST(SkillIndexBuildEntry, BuildsThroughALinkAndConcurrentBuildsBothSucceed) {
  test_support::TempTree tree("skill-index-entry");
  const std::filesystem::path real = tree.root() / "proj";
  tree.write("proj/deploy/SKILL.md", "---\nname: deploy\n---\nShip it.\n");
  tree.write("proj/vendor/lint/SKILL.md", "---\nname: lint\n---\n");
  std::filesystem::create_symlink(real, tree.root() / "link");
  BuildOptions seen;
  // Wraps the reader to capture what the build passes on: the root with its link resolved, and the
  // caller's options.
  auto scanner = [&](const std::filesystem::path& root, const std::vector<std::string>& paths, const BuildOptions& o) {
    EXPECT_EQ(root, real);
    seen = o;
    return read_candidates(root, paths, o);
  };
  BuildOptions options;
  options.max_files = 7;
  const BuildReport report = build_skill_index(tree.root() / "link", scanner, options);
  EXPECT_EQ(seen.max_files, 7);
  EXPECT_EQ(report.root, real);
  EXPECT_EQ(report.path, real / ".kavri/skill-index.sqlite");
  EXPECT_EQ(report.files, 2);
  std::optional<SkillIndex> index = SkillIndex::open(real);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(count(index->connection(), "files"), 2);
  // lint has nothing after its front matter, so only deploy gets a body row.
  EXPECT_EQ(count(index->connection(), "fts_body"), 1);
  index->close();

  // Both builds write the same store, so one waits for the other and then replaces its result.
  // Each must still report two files, and the store must open afterwards.
  std::vector<std::thread> builds;
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    builds.emplace_back([&] {
      if (build_skill_index(real, read_candidates).files == 2) ++done;
    });
  }
  for (auto& t : builds) t.join();
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(names_in(real / ".kavri"), (std::vector<std::string>{"skill-index.sqlite", "skill-index.sqlite.lock"}));
  EXPECT_TRUE(SkillIndex::open(real).has_value());
}

}  // namespace
}  // namespace kavri::skill_index
