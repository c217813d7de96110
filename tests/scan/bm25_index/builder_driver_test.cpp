// The reconcile comparison and the build driver over real trees, real rg and a
// real store: what drifted is classified by ripgrep's listing alone, and the
// recorded universe fingerprint never covers a pass that has not completed.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavri/scan/bm25_index/builder.h"
#include "kavri/scan/bm25_index/universe.h"
#include "derived_store_fixture.h"
#include "store_fixture.h"
#include "test_files.h"
#include "unprivileged.h"

namespace {

namespace fs = std::filesystem;
namespace bi = kavri::bm25_index;
namespace builder = bi::builder;
namespace ts = kavri::test_support;
using bi::sqlite_backend::SqliteBm25Backend;
using ts::write_file;
using Paths = std::vector<std::string>;

class BuilderDriver : public ts::TempHomeTest {
 protected:
  BuilderDriver() : TempHomeTest("kavri-bm25-builder") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = fs::path(tmp_) / "proj";
    for (const char* rel : {"a.txt", "docs/x.md", "docs/sub/y.md", "keep.c"}) write_file(path(rel), rel);
    store_.emplace(root_ / ".kavri" / "bm25.db", root_.string(),
                   bi::sqlite_backend::OpenOptions{.create = true, .managed = true});
  }
  void TearDown() override {
    if (store_) store_->close();
    TempHomeTest::TearDown();
  }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }
  // Past the racy window of the last write, so the rows read now are current.
  static void settle() { ::usleep(250 * 1000); }
  bi::types::IndexStats build(bool rebuild = false) {
    settle();
    return builder::build_index(*store_, root_, {.rebuild = rebuild});
  }
  builder::Drift drift(const bi::universe::Scope& scope, bool force_all = false,
                       std::optional<std::set<std::string>> force = std::nullopt) {
    bi::universe::Universe u(root_);
    return builder::detail::drift(*store_, u, scope, force_all, force);
  }

  fs::path root_;
  std::optional<SqliteBm25Backend> store_;
};

TEST_F(BuilderDriver, DriftIsClassifiedByTheListingAlone) {
  build();
  EXPECT_EQ(builder::drifted_paths(*store_, root_).total(), 0u);

  write_file(path("new.txt"), "new");
  write_file(path(".ignore"), "keep.c\n");  // still on disk, no longer listed
  write_file(path("a.txt"), "a changed");
  builder::Drift d = builder::drifted_paths(*store_, root_);
  EXPECT_EQ(d.changed, (Paths{".ignore", "a.txt", "new.txt"}));
  EXPECT_EQ(d.removed, (Paths{"keep.c"}));
  EXPECT_EQ(d.total(), 4u);

  // A forced path the listing does not show is not changed; force_all lists every
  // live path, sorted, and removed is computed as always.
  d = builder::drifted_paths(*store_, root_, false, std::set<std::string>{"keep.c", "docs/x.md"});
  EXPECT_EQ(d.changed, (Paths{".ignore", "a.txt", "docs/x.md", "new.txt"}));
  EXPECT_EQ(d.removed, (Paths{"keep.c"}));
  d = builder::drifted_paths(*store_, root_, true);
  EXPECT_EQ(d.changed, (Paths{".ignore", "a.txt", "docs/sub/y.md", "docs/x.md", "new.txt"}));

  // A direct-children anchor on docs sees docs/x.md but not docs/sub/y.md; the
  // stored side of a vanished subtree is removed.
  fs::remove_all(path("docs/sub"));
  d = drift({.anchors = {{.path = root_ / "docs", .direct_children_only = true}}});
  EXPECT_TRUE(d.changed.empty());
  EXPECT_TRUE(d.removed.empty()) << "docs/sub/y.md lies outside a direct-children scope";
  d = drift({.anchors = {{.path = root_ / "docs", .direct_children_only = false}}});
  EXPECT_EQ(d.removed, (Paths{"docs/sub/y.md"}));
  // A member without a row and not listed is in neither list.
  d = drift({.members = {"ghost.txt", "a.txt"}});
  EXPECT_EQ(d.changed, (Paths{"a.txt"}));
  EXPECT_TRUE(d.removed.empty());
}

TEST_F(BuilderDriver, AnUnreadableRowIsRetriedOnlyOnceItCanBeRead) {
  store_->close();
  store_.reset();
  // File modes bind only an unprivileged reader.
  const std::string out = ts::run_unprivileged(tmp_, [&] {
    const fs::path keep = root_ / "keep.c";
    if (::chmod(keep.c_str(), 0) != 0) return std::string("chmod failed");
    SqliteBm25Backend store(root_ / ".kavri" / "bm25.db", root_.string(), {.create = true, .managed = true});
    settle();
    const bi::types::IndexStats first = builder::build_index(store, root_);
    std::string seen = fmt::format("{} {}", first.read_errors, builder::drifted_paths(store, root_).total());
    if (::chmod(keep.c_str(), 0644) != 0) return std::string("chmod failed");
    for (const std::string& rel : builder::drifted_paths(store, root_).changed) seen += " " + rel;
    const bi::types::IndexStats second = builder::build_index(store, root_);
    seen += fmt::format(" {} {}", second.updated, second.read_errors);
    store.close();
    return seen;
  });
  // Unreadable and unchanged: not drifted. Readable again: changed, and re-read.
  EXPECT_EQ(out, "1 0 keep.c 1 0");
}

TEST_F(BuilderDriver, ARowReadWithinItsStampsGranularityIsNeverCurrent) {
  build();
  // The read must fall within the stamp's granularity (100 ms for sub-second stamps)
  // of the write; on a loaded machine the build may start later than that, so try a
  // few times and skip rather than fail when none of the reads was racy.
  bool racy_read = false;
  for (int attempt = 0; attempt < 5 && !racy_read; ++attempt) {
    write_file(path("a.txt"), fmt::format("rewritten {}", attempt));
    builder::build_index(*store_, root_);  // read at once: racy
    racy_read = builder::drifted_paths(*store_, root_).changed == Paths{"a.txt"};
  }
  if (!racy_read) GTEST_SKIP() << "no build read the file within 100 ms of its write";
  EXPECT_EQ(build().updated, 1);
  EXPECT_EQ(builder::drifted_paths(*store_, root_).total(), 0u);
}

TEST_F(BuilderDriver, FingerprintIsClearedBeforeTheFirstWriteAndRecordedAfterAWholePass) {
  build();
  const std::optional<std::string> recorded = store_->universe_fingerprint();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->size(), 64u);

  // An ignore control above the root changes the universe.
  write_file((root_.parent_path() / ".ignore").string(), "*.never\n");
  write_file(path("a.txt"), "a edited");
  settle();
  bi::universe::Universe u(root_);
  std::vector<std::optional<std::string>> seen;
  const builder::Drift d = builder::sync_changes(
      *store_, root_,
      {.event_paths = Paths{path("a.txt")},  // ignored: a changed universe makes the pass whole-root
       .on_refreshed = [&](const builder::RefreshedFile&) { seen.push_back(store_->universe_fingerprint()); },
       .universe = &u});
  EXPECT_EQ(d.changed, (Paths{"a.txt"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen.front()) << "a row was written while the old fingerprint still vouched";
  ASSERT_TRUE(u.vouched);
  EXPECT_EQ(store_->universe_fingerprint(), u.fingerprint(*u.vouched));
  EXPECT_NE(store_->universe_fingerprint(), recorded);

  // The universe unchanged: an event pass keeps the fingerprint throughout.
  const std::optional<std::string> current = store_->universe_fingerprint();
  write_file(path("docs/x.md"), "x edited");
  settle();
  seen.clear();
  builder::sync_changes(
      *store_, root_,
      {.event_paths = Paths{path("docs/x.md")},
       .on_refreshed = [&](const builder::RefreshedFile&) { seen.push_back(store_->universe_fingerprint()); },
       .universe = &u});
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{current}));
  EXPECT_EQ(store_->universe_fingerprint(), current);
  // An empty batch over an unchanged universe lists and writes nothing.
  EXPECT_EQ(builder::sync_changes(*store_, root_, {.event_paths = Paths{}, .universe = &u}).total(), 0u);
}

TEST_F(BuilderDriver, AnUnstorableNameFailsThePassBeforeAnyRowIsWritten) {
  build();
  const std::map<std::string, bi::row_state::StoredRow> before = store_->rows();
  write_file(path("a.txt"), "a edited, to be re-read");
  write_file(path("z\xff.txt"), "a name the store cannot hold");
  settle();
  EXPECT_NE(ts::decline_message([&] { builder::build_index(*store_, root_); }).find("is not valid UTF-8"),
            std::string::npos);
  EXPECT_EQ(store_->rows(), before);
}

TEST_F(BuilderDriver, RebuildCountsRemovalsAgainstTheRowsItStartedWith) {
  build();
  fs::remove(path("a.txt"));
  fs::remove(path("keep.c"));
  const bi::types::IndexStats stats = build(/*rebuild=*/true);
  EXPECT_EQ(stats.removed, 2);
  EXPECT_EQ(stats.updated, 2);
  EXPECT_EQ(stats.added, 0);
  EXPECT_EQ(stats.files, 2);
  EXPECT_EQ(store_->build_state(), "complete");
}

TEST(BuilderLargestFiles, KeepsFiveLargestInArrivalOrderOfEqualSizes) {
  std::vector<std::pair<std::string, std::int64_t>> largest;
  const std::vector<std::int64_t> sizes{5, 9, 9, 1, 7, 9, 3};
  for (std::size_t i = 0; i < sizes.size(); ++i) builder::detail::note_largest(largest, "f" + std::to_string(i), sizes[i]);
  EXPECT_EQ(largest, (std::vector<std::pair<std::string, std::int64_t>>{
                         {"f1", 9}, {"f2", 9}, {"f5", 9}, {"f4", 7}, {"f0", 5}}));
  builder::detail::note_largest(largest, "late", 5);
  EXPECT_EQ(largest.back(), (std::pair<std::string, std::int64_t>{"f0", 5})) << "a tie with the fifth does not enter";
}

}  // namespace
