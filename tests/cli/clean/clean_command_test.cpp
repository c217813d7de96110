// `kavri clean` run as the built program over real trees in a private home: the
// preview deletes nothing, --yes deletes only what the system owns, and trees or
// links that lead elsewhere are never followed.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/cli/clean/clean.h"
#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "kavri/rt/process.h"
#include "derived_store_fixture.h"
#include "kavri_program.h"
#include "test_files.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace process = kavri::rt::process;
namespace ts = kavri::test_support;
using ts::read_all;
using ts::write_file;

using ts::kavri_binary;
using ts::KavriRun;

// The link itself is examined, not its target, so a dangling symlink still counts as present. A
// plain fs::exists on the path would follow the link and miss it.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Gives each test a trusted store at tmp_/proj and runs the built program against it. The tests
// pass "proj" as a relative path and expect absolute paths under root_ in the reports.
class CleanCommand : public ts::TempHomeTest {
 protected:
  CleanCommand() : TempHomeTest("kavri-clean-cli") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the code below would go on with a home that was not prepared.
    if (HasFatalFailure()) return;
    // The skip also returns from SetUp, and the test body then does not run. A tree without the
    // built program reports skipped tests, not failures.
    if (!fs::exists(kavri_binary())) GTEST_SKIP() << "no kavri binary at " << kavri_binary();
    root_ = tmp_ + "/proj";
    ts::make_trusted_store(root_);
  }
  // args is taken by value, so the insertion leaves the caller's list alone: {"proj", "--yes"}
  // runs as `clean proj --yes`.
  KavriRun kavri(std::vector<std::string> args) const {
    args.insert(args.begin(), "clean");
    return ts::run_kavri(args, tmp_);
  }
  // Writes a source and the pair of files that make its derived entry. For "docs/a.pdf" the source
  // is root_/docs/a.pdf, and text.md and meta.json go into the directory
  // .kavri/derived/docs/a.pdf. The metadata is a default CacheMeta, serialized by the product's
  // own function.
  void entry(const std::string& rel, const std::string& body) const {
    write_file(root_ + "/" + rel, "source");
    write_file(root_ + "/.kavri/derived/" + rel + "/text.md", body);
    kavri::conversion_cache::CacheMeta meta;
    write_file(root_ + "/.kavri/derived/" + rel + "/meta.json", kavri::conversion_cache::detail::meta_payload(meta));
  }
  std::string root_;
};

TEST_F(CleanCommand, PreviewsThenRemovesOnlyWhatTheSystemOwns) {
  entry("docs/a.pdf", "derived a\n");
  // The leading dot decides here: .a.pdf.kavri.md counts as a legacy artifact and goes, while
  // notes.kavri.md on the next line has no dot and must survive as a user's file.
  write_file(root_ + "/docs/.a.pdf.kavri.md", "legacy");
  write_file(root_ + "/docs/notes.kavri.md", "a user's file");
  for (const char* name : {"bm25.db", "bm25.db-wal", "bm25.lock", ".env", "context.txt", "prepare-report.json"})
    write_file(root_ + "/.kavri/" + name, "x");
  write_file(root_ + "/.kavri/cache/blob", "x");

  const KavriRun preview = kavri({"proj"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  const std::string kd = root_ + "/.kavri";
  // The whole report is compared, so wording, order and spacing are all fixed. The byte total is
  // read from disk because the length of meta.json depends on the serializer; text.md adds 10
  // bytes. It has to be computed before the --yes run deletes both files.
  EXPECT_EQ(preview.out,
            "Would remove 1 derived entries (" + std::to_string(fs::file_size(root_ + "/.kavri/derived/docs/a.pdf/text.md") +
                                                              fs::file_size(root_ + "/.kavri/derived/docs/a.pdf/meta.json")) +
                " B) under " + root_ + "\n"
                "  the whole derived store at " + root_ + " (derived/, trash/, lost+found/, store.json)\n"
                "Would remove 1 legacy artifact(s) (.kavri.d/ and older .name.kavri.* files)\n"
                "  docs/.a.pdf.kavri.md\n"
                "Would remove from " + kd + ": bm25.db, bm25.db-wal, cache, prepare-report.json\n"
                "Would keep in " + kd + ": .env, bm25.lock, context.txt\n"
                "Re-run with --yes to delete.\n");
  EXPECT_TRUE(exists(root_ + "/.kavri/derived/docs/a.pdf/text.md"));
  EXPECT_TRUE(exists(kd + "/bm25.db"));

  const KavriRun applied = kavri({"proj", "--yes", "--json"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  // ordered_json keeps the keys as printed, so the comparison below also checks their order. Plain
  // json would sort them and hide a change.
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(applied.out);
  std::vector<std::string> keys;
  for (const auto& item : doc.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"applied", "path", "stores", "entries", "entry_bytes", "user_edited",
                                            "artifacts", "artifact_paths", "removed", "refused", "state_dir",
                                            "state_removed", "state_kept"}));
  EXPECT_EQ(doc["applied"], true);
  // Store parts and legacy files are listed by full path, store first. The state files are
  // reported apart, by bare name, in state_removed.
  EXPECT_EQ(doc["removed"], nlohmann::ordered_json({kd + "/derived", kd + "/store.json", root_ + "/docs/.a.pdf.kavri.md"}));
  EXPECT_EQ(doc["state_removed"], nlohmann::ordered_json({"bm25.db", "bm25.db-wal", "cache", "prepare-report.json"}));
  EXPECT_EQ(applied.out.find("\n"), applied.out.size() - 1);  // one line
  for (const char* kept : {"/docs/a.pdf", "/docs/notes.kavri.md", "/.kavri/.env", "/.kavri/bm25.lock",
                           "/.kavri/context.txt"})
    EXPECT_TRUE(exists(root_ + kept)) << kept;
  EXPECT_FALSE(exists(kd + "/derived"));
  EXPECT_FALSE(exists(kd + "/store.json"));

  // Cleaning a cleaned tree succeeds with zero counts, and the kept files are still listed.
  const KavriRun again = kavri({"proj", "--yes"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Removed 0 derived entries (0 B) and 0 legacy artifact(s)\n"
                       "Cleaned " + kd + ": removed (nothing)\n"
                       "Kept in " + kd + ": .env, bm25.lock, context.txt\n");
}

TEST_F(CleanCommand, RefusesForeignTreesAndNeverFollowsALinkOutside) {
  const std::string outside = tmp_ + "/outside";
  write_file(outside + "/keep.txt", "not ours");
  write_file(outside + "/.x.pdf.kavri.md", "someone else's legacy text");
  entry("docs/a.pdf", "derived\n");
  // Links inside the cleaned tree that point out of it: an entry directory, a legacy
  // container and a plain directory holding look-alike artifacts.
  fs::create_symlink(outside, root_ + "/.kavri/derived/docs/linked.pdf");
  fs::create_symlink(outside, root_ + "/docs/.kavri.d");
  fs::create_symlink(outside, root_ + "/docs/elsewhere");
  // A second project whose state directory is this project's, through a link.
  fs::create_directories(tmp_ + "/twin");
  // twin has no state of its own. If the program followed this link, cleaning twin would delete
  // the store and index of proj.
  fs::create_symlink(root_ + "/.kavri", tmp_ + "/twin/.kavri");

  write_file(root_ + "/.kavri/bm25.db", "the index of proj, not of twin");

  // A refusal still exits 0, so the status alone proves nothing; the two files checked below show
  // that proj was left untouched.
  const KavriRun refused = kavri({"twin", "--yes"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_TRUE(exists(root_ + "/.kavri/derived/docs/a.pdf/text.md"));
  EXPECT_TRUE(exists(root_ + "/.kavri/bm25.db"));
  const KavriRun preview = kavri({"twin"});
  // Only .kavri is a link and twin is a real directory, yet a refusal line is expected for each of
  // them.
  for (const std::string& tree : {tmp_ + "/twin", tmp_ + "/twin/.kavri"})
    EXPECT_NE(preview.out.find("  not touching " + tree + ": not a real directory tree of yours (a symlink?)\n"),
              std::string::npos)
        << preview.out;

  // The derived tree still goes with this option, including linked.pdf inside it. The reads of the
  // outside files below show that the link was dropped without entering its target.
  const KavriRun applied = kavri({"proj", "--yes", "--artifacts-only"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out.rfind("Removed ", 0), 0u) << applied.out;
  EXPECT_EQ(applied.out.find("No kavri state found"), std::string::npos);
  EXPECT_FALSE(exists(root_ + "/.kavri/derived"));
  EXPECT_EQ(read_all(outside + "/keep.txt"), "not ours");
  EXPECT_EQ(read_all(outside + "/.x.pdf.kavri.md"), "someone else's legacy text");
  // The legacy-looking link is neither followed nor deleted.
  EXPECT_TRUE(fs::is_symlink(root_ + "/docs/.kavri.d"));

  const KavriRun missing = kavri({"no-such-dir"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("Path does not exist: " + tmp_ + "/no-such-dir"), std::string::npos) << missing.err;
  EXPECT_TRUE(missing.out.empty());
}

}  // namespace

namespace {

namespace clean = kavri::cli::clean;

// Calls the helpers in this process, so it needs no built program and runs even where the command
// tests are skipped.
TEST(CleanCommandParts, StateSplitSizesAndPreviewLimit) {
  const ts::TempTree tree("kavri-clean-state");
  const std::string dir = tree.root().string();
  // Several names are near misses. .prepare-report-x1.tmp goes, but the same name without .tmp
  // stays, and so does notes.tmp, so neither the prefix nor the suffix is enough alone.
  for (const char* name : {"bm25.db", "skill-index.sqlite-wal", ".prepare-report-x1.tmp", ".prepare-report-x1",
                           "notes.tmp", "bm25.watch.probe.123", "store.json", "derived", ".gitignore", "mem",
                           "daemon.pid", "prepare.lock"})
    write_file(dir + "/" + name, "x");
  // store.json, derived and .gitignore belong in neither list. Both lists must come back sorted,
  // since a directory listing has no fixed order.
  const auto [remove, keep] = clean::detail::split_project_state(dir);
  EXPECT_EQ(remove, (std::vector<std::string>{".prepare-report-x1.tmp", "bm25.db", "bm25.watch.probe.123",
                                              "daemon.pid", "skill-index.sqlite-wal"}));
  EXPECT_EQ(keep, (std::vector<std::string>{".prepare-report-x1", "mem", "notes.tmp", "prepare.lock"}));
  // Fixes the size of the table, so a name added or dropped is noticed even when no sample file
  // above covers it.
  EXPECT_EQ(clean::detail::rebuildable_state_names().size(), 18u);

  // Bytes are shown whole below 1024 and with one decimal from there on. The unit is picked before
  // rounding, so 1048575 gives 1024.0 KB, not 1.0 MB. GB is the largest unit reached: 5 * 1024 GB
  // prints as 5120.0 GB.
  for (const auto& [bytes, text] : std::vector<std::pair<double, std::string>>{
           {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"},
           {5.0 * 1024 * 1024 * 1024 * 1024, "5120.0 GB"}})
    EXPECT_EQ(clean::detail::human_bytes(bytes), text) << bytes;

  std::vector<std::string> paths;
  // With 25 paths, d0 to d19 are printed and the remaining five are only counted. Each is shown
  // relative to /r/sub, hence the leading "../".
  for (int i = 0; i < 25; ++i) paths.push_back("/r/.kavri/derived/d" + std::to_string(i));
  const std::string preview = clean::detail::path_preview(paths, "/r/sub");
  EXPECT_TRUE(preview.starts_with("  ../.kavri/derived/d0\n")) << preview;
  EXPECT_TRUE(preview.ends_with("  ../.kavri/derived/d19\n  ... and 5 more\n")) << preview;
  // Exactly 20 paths is the boundary: all fit, so there is no closing count.
  paths.resize(20);
  EXPECT_EQ(clean::detail::path_preview(paths, "/r/sub").find("more"), std::string::npos);
}

}  // namespace
