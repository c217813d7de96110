/*
 * Exercises the life of a built store: starting a build, completing or failing it, reclaiming free
 * pages, and handing out the identity that a lease relies on. A build revokes the stored
 * generation before its callback runs and publishes a new one when the callback has returned. The
 * identity is a digest over file, root, generation and file universe, and it is refused when the
 * generation or universe is absent or the file was replaced. The tests drive this with build(),
 * edit meta rows by hand to reach other states, and compare most refusals with their exact text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "kavri/scan/bm25_index/sqlite_backend/sqlite_backend.h"
#include "kavri/scan/bm25_index/universe.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/log.h"
#include "scan/bm25_index/store_fixture.h"

namespace kavri::bm25_index::sqlite_backend {
namespace {

namespace fs = std::filesystem;
using test_support::decline_message;
using types::IndexedFile;

// Also the answer when a generation exists but build_state is not "complete".
constexpr std::string_view NO_GENERATION = "index has no completed maintenance generation; run `kavri index build`";
constexpr std::string_view NO_UNIVERSE = "index has no recorded file universe; a full reconcile is pending";

IndexedFile file(std::string path) {
  IndexedFile f;
  f.path = std::move(path);
  f.size = 1;
  f.ext = "txt";
  return f;
}

class BuildTest : public test_support::Bm25StoreTest {
 protected:
  BuildTest() : Bm25StoreTest("kavri-bm25b") {}

  SqliteBm25Backend open_build(const fs::path& p) { return SqliteBm25Backend(p, root_, {.create = true, .managed = true}); }
  // The default options do not create, so this opening refuses a store whose last build did not
  // complete.
  SqliteBm25Backend open_read(const fs::path& p) { return SqliteBm25Backend(p, root_, {}); }

  // A built store with its universe recorded: what a lease can vouch for.
  void publish(SqliteBm25Backend& b, const std::string& fingerprint = "u") {
    // The callback's return completes the build and publishes a generation; the fingerprint is
    // recorded by a separate call. maintenance_identity() needs both.
    b.build([&](bool) { b.upsert_file(file("a.txt"), std::string("hello")); });
    b.set_universe_fingerprint(fingerprint);
  }
  // Reports the flag that build() hands to its callback. The callback writes nothing but the build
  // still completes, so a call leaves the store "complete" with a new generation.
  static bool full_of(SqliteBm25Backend& b, bool reset = false) {
    std::optional<bool> seen;
    b.build([&](bool full) { seen = full; }, reset);
    return seen.value();
  }
};

// ---- build ----------------------------------------------------------------------

TEST_F(BuildTest, FullIsTrueUntilABuildCompletesOrWhenReset) {
  auto b = open_build(db_);
  EXPECT_EQ(b.build_state(), "in_progress");
  EXPECT_TRUE(full_of(b));
  EXPECT_FALSE(full_of(b));
  EXPECT_TRUE(full_of(b, /*reset=*/true));
  // Without the marker nothing shows that a build ever completed, so the next one is full again.
  b.write({{"DELETE FROM meta WHERE key = 'build_state'", {}}});
  EXPECT_TRUE(full_of(b));
}

TEST_F(BuildTest, CompletionPublishesAFreshGenerationEachTime) {
  auto b = open_build(db_);
  publish(b);
  const std::string first = b.build_generation().value();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(b.build_state(), "complete");
  EXPECT_EQ(b.meta("root"), root_);
  const double built_at = std::stod(b.meta("built_at").value());
  EXPECT_GT(built_at, 1.6e9);
  EXPECT_NE(b.meta("built_at")->find('.'), std::string::npos);
  const std::string id1 = b.maintenance_identity();

  // A build without writes still replaces the generation, so an identity taken before it stops
  // matching.
  full_of(b);  // no file changed
  EXPECT_NE(b.build_generation().value(), first);
  EXPECT_NE(b.maintenance_identity(), id1);
  // The WAL was checkpointed and truncated at the end.
  EXPECT_EQ(fs::file_size(fs::path(db_.string() + "-wal")), 0u);
}

TEST_F(BuildTest, IncrementalBuildRevokesTheGenerationButStaysReadable) {
  auto b = open_build(db_);
  publish(b);
  b.build([&](bool full) {
    EXPECT_FALSE(full);
    // The generation is already gone when the callback starts. The second connection sees this
    // too, so the revocation was committed by then, while build_state stays "complete" and lets
    // that reader open the store.
    EXPECT_FALSE(b.build_generation());
    EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_GENERATION);
    auto reader = open_read(db_);
    EXPECT_TRUE(reader.row("a.txt"));
    EXPECT_EQ(decline_message([&] { reader.maintenance_identity(); }), NO_GENERATION);
  });
  EXPECT_EQ(b.maintenance_identity().size(), 32u);
}

TEST_F(BuildTest, FailureInsideTheScopePublishesNothingAndUndoesNothing) {
  auto b = open_build(db_);
  publish(b);
  EXPECT_THROW(b.build([&](bool) {
    b.upsert_file(file("new.txt"), std::string("written before the failure"));
    throw std::runtime_error("reconcile broke");
  }),
               std::runtime_error);
  // The generation was revoked at the start, and it takes a completed build to bring one back.
  // build_state still says "complete" because an incremental build does not lower it.
  EXPECT_FALSE(b.build_generation());
  EXPECT_EQ(b.build_state(), "complete");
  EXPECT_TRUE(b.row("new.txt"));  // no rollback of what the scope wrote
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_GENERATION);
  {
    auto reader = open_read(db_);  // still served, though no lease may vouch for it
    EXPECT_TRUE(reader.row("a.txt"));
  }
  // The retry is incremental, and finishing it makes the identity available again without a new
  // call for the universe: the fingerprint from publish() survived the failure.
  EXPECT_FALSE(full_of(b));
  EXPECT_EQ(b.maintenance_identity().size(), 32u);

  // A failed forced rebuild leaves an unfinished store that readers refuse.
  EXPECT_THROW(b.build([](bool) { throw IndexUnavailable("listing failed"); }, /*reset=*/true), IndexUnavailable);
  // With reset, the marker drops to "in_progress" and rows and fingerprint are cleared before the
  // callback runs, so a throw leaves an empty store that has to be built in full.
  EXPECT_EQ(b.build_state(), "in_progress");
  EXPECT_FALSE(b.row("a.txt"));
  EXPECT_FALSE(b.universe_fingerprint());
  EXPECT_NE(decline_message([&] { open_read(db_); }).find("is in_progress; the last build did not complete"),
            std::string::npos);
  EXPECT_TRUE(full_of(b));
}

TEST_F(BuildTest, ResetRecreatesTheEmptyStoreAndDropsTheUniverse) {
  auto b = open_build(db_);
  publish(b);
  // Gives the reset an unreadable path to clear, next to the row and the universe from publish().
  b.replace_unreadable(std::nullopt, {"blind"});
  b.build([&](bool full) {
    EXPECT_TRUE(full);
    EXPECT_TRUE(b.rows().empty());
    EXPECT_TRUE(b.unreadable_paths().empty());
    EXPECT_FALSE(b.universe_fingerprint());
    EXPECT_FALSE(b.meta("universe_definition"));
    EXPECT_FALSE(b.meta("built_at"));
    EXPECT_EQ(b.build_state(), "in_progress");
  }, /*reset=*/true);
  EXPECT_EQ(b.build_state(), "complete");
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_UNIVERSE);
}

// ---- reclaim ----------------------------------------------------------------------

TEST_F(BuildTest, ReclaimVacuumsOnlyWhenAQuarterOfThePagesIsFree) {
  struct Case {
    std::int64_t free_pages, pages;
    bool due;
  };
  // The rule is 4 * free >= pages with pages above zero: 25 of 100 gives 100 >= 100 and is due, 24
  // gives 96 and is not. The cases with zero pages would satisfy the inequality alone, so they pin
  // the second condition.
  for (const Case& c : {Case{25, 100, true}, Case{24, 100, false}, Case{0, 0, false}, Case{5, 0, false},
                        Case{100, 100, true}, Case{0, 1, false}})
    EXPECT_EQ(SqliteBm25Backend::reclaim_due(c.free_pages, c.pages), c.due) << c.free_pages << "/" << c.pages;

  auto b = open_build(db_);
  const std::string big(4000, 'x');
  for (int i = 0; i < 200; ++i) b.upsert_file(file("f" + std::to_string(i)), big + std::to_string(i));
  auto count = [&](const char* pragma) { return b.fetch_row(pragma)->integer(pragma + 7); };

  // A few deletes leave too little free to be worth a rewrite.
  b.delete_files({"f0"});
  const std::int64_t few_free = count("PRAGMA freelist_count");
  {
    rt::log::CaptureSink sink;
    b.reclaim();
    EXPECT_EQ(count("PRAGMA freelist_count"), few_free);
  }
  std::vector<std::string> all;
  for (int i = 1; i < 200; ++i) all.push_back("f" + std::to_string(i));
  b.delete_files(all);
  // Both counts are read before reclaim(), because the log message quotes them as they were then
  // and the vacuum changes them.
  const std::int64_t free_pages = count("PRAGMA freelist_count");
  const std::int64_t pages = count("PRAGMA page_count");
  // Precondition: with less than a quarter free, reclaim() would rightly do nothing and the checks
  // after it would fail for the wrong reason.
  ASSERT_GE(4 * free_pages, pages);
  rt::log::set_level(rt::log::Level::INFO);
  rt::log::CaptureSink sink;
  b.reclaim();
  rt::log::set_level(rt::log::Level::WARNING);
  EXPECT_EQ(count("PRAGMA freelist_count"), 0);
  EXPECT_LT(count("PRAGMA page_count"), pages);
  bool logged = false;
  for (const auto& r : sink.records())
    logged |= r.message == "bm25: vacuuming (" + std::to_string(free_pages) + " of " + std::to_string(pages) +
                               " pages free)";
  EXPECT_TRUE(logged);
}

// ---- maintenance identity -----------------------------------------------------------

TEST_F(BuildTest, IdentityDigestsPathIncarnationRootGenerationAndUniverse) {
  auto b = open_build(db_);
  publish(b, "fp-1");
  const auto [dev, ino] = b.opened_identity();
  // The digested text is a tuple written out: quoted path, (device, inode), quoted root,
  // generation and fingerprint. Other spacing or quoting would give an unchanged store a new
  // identity.
  const std::string expected_text = "('" + db_.string() + "', (" + std::to_string(dev) + ", " + std::to_string(ino) +
                                    "), '" + root_ + "', '" + b.build_generation().value() + "', 'fp-1')";
  const std::string id = b.maintenance_identity();
  EXPECT_EQ(id, rt::digest::sha256(expected_text));
  // These are the 32 raw bytes of SHA-256, not hex text; the generation has the same length but
  // consists of hex characters.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(b.maintenance_identity(), id);

  // A reader of the same store through a symlinked path agrees byte for byte.
  fs::create_symlink(db_.parent_path(), dir_ / "link");
  {
    // The directory in this path is a link, so agreement means that the resolved path goes into
    // the digest and not the one given.
    SqliteBm25Backend reader(dir_ / "link" / "bm25.db", root_, {.read_only = true});
    EXPECT_EQ(reader.maintenance_identity(), id);
  }

  EXPECT_EQ(b.meta("universe_definition"), universe::definition());
  b.set_universe_fingerprint("fp-2");
  EXPECT_NE(b.maintenance_identity(), id);
  EXPECT_EQ(b.universe_fingerprint(), "fp-2");

  // Clearing the fingerprint removes the universe definition with it. An empty fingerprint, tried
  // next, is refused like an absent one.
  b.set_universe_fingerprint(std::nullopt);
  EXPECT_FALSE(b.universe_fingerprint());
  EXPECT_FALSE(b.meta("universe_definition"));
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_UNIVERSE);
  b.set_universe_fingerprint("");
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_UNIVERSE);
}

TEST_F(BuildTest, IdentityRefusalsInTestOrder) {
  auto b = open_build(db_);
  // The universe is recorded but no build has run, so the absent generation is what gets reported.
  b.set_universe_fingerprint("u");
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_GENERATION);  // never built
  publish(b);
  // A generation without "complete" (a store being rebuilt by older code) is not vouched for.
  b.write({{"UPDATE meta SET value = 'in_progress' WHERE key = 'build_state'", {}}});
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), NO_GENERATION);
  b.write({{"UPDATE meta SET value = 'complete' WHERE key = 'build_state'", {}}});

  // Another process's universe definition: refused, while the store stays readable.
  b.write({{"UPDATE meta SET value = ? WHERE key = 'universe_definition'", {std::string(64, '0')}}});
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }),
            "the store's file universe was enumerated with another rg, argv or builtin-exclude set than this process "
            "uses; restart `kavri serve` or rerun `kavri index build`");
  EXPECT_TRUE(open_read(db_).row("a.txt"));
  // Recording the fingerprint again stores this process's own definition and ends the refusal.
  b.set_universe_fingerprint("u");
  EXPECT_EQ(b.maintenance_identity().size(), 32u);

  // Without rg the universe is undefined: neither recorded nor vouched for.
  const std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  // Both messages are collected under the altered PATH and compared after it is restored, because
  // the variable belongs to the whole process and later tests need it. The refused call must also
  // leave the earlier fingerprint "u" in place.
  const std::string no_rg = decline_message([&] { b.maintenance_identity(); });
  const std::string no_rg_record = decline_message([&] { b.set_universe_fingerprint("v"); });
  ::setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(no_rg, "ripgrep (rg) is not on PATH; the index universe is undefined");
  EXPECT_EQ(no_rg_record, no_rg);
  EXPECT_EQ(b.universe_fingerprint(), "u");
}

TEST_F(BuildTest, IdentityRefusesAReplacedOrMissingFile) {
  auto b = open_build(db_);
  publish(b);
  // Another process lays down a complete store and renames it over the path.
  const fs::path other = dir_ / "other.db";
  {
    // The scope closes this store before the rename. SQLite folds the write-ahead log into the
    // file on the last close, so the one file that is moved is complete.
    SqliteBm25Backend o(other, root_, {.create = true, .managed = true});
    publish(o);
  }
  fs::rename(other, db_);
  // b still holds the old inode while the path now leads to another, and the identity check
  // notices the difference. A new opening takes the new file and is served.
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }), "index file was replaced while open");
  EXPECT_EQ(open_read(db_).maintenance_identity().size(), 32u);

  fs::remove(db_);
  EXPECT_EQ(decline_message([&] { b.maintenance_identity(); }),
            "cannot inspect index identity: [Errno 2] No such file or directory: '" + db_.string() + "'");
}

}  // namespace
}  // namespace kavri::bm25_index::sqlite_backend
