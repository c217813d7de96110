/*
 * Runs scan_skill_manifests() over real directory trees and checks its records, counters and
 * warnings together. Manifests come either from a listing of the roots or from candidate_paths;
 * they then pass the name, link, file type, size and budget checks before their frontmatter is
 * parsed. Trouble with one root or file becomes a warning and the scan goes on, while a spent
 * budget or deadline ends it early with what was already parsed. Only non-positive budgets throw.
 * Records come back in path order, whatever order they were read in.
 */
#include "kavri/scan/skill_manifest_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/process_env_guard.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "test_files.h"

namespace kavri::skill_manifest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The defaults make a valid manifest. Tests that check the full warning list use the directory's
// name as the manifest's name, since a mismatch adds a warning.
std::string manifest(const std::string& name, const std::string& body = "Body.\n") {
  return "---\nname: " + name + "\ndescription: Does " + name + " things.\n---\n" + body;
}

std::vector<std::string> paths_of(const SkillManifestScan& scan) {
  std::vector<std::string> out;
  for (const SkillRecord& record : scan.records) out.push_back(record.path);
  return out;
}

// The scanned root is the subdirectory r, which leaves room in the same tree for files outside it.
// tree_ must be declared before r_, whose initialiser uses it.
class SkillManifestScanTest : public ::testing::Test {
 protected:
  test_support::TempTree tree_{"kavri-skill-scan"};
  std::string r_ = tree_.path("r");

  std::string write(const std::string& rel, const std::string& text) { return tree_.write("r/" + rel, text); }
};

TEST_F(SkillManifestScanTest, NonPositiveBudgetsFailInOrderBeforeAnythingIsOpened) {
  struct Case {
    std::int64_t files, bytes, file_bytes;
    const char* message;
  };
  // Case one breaks two budgets and must report max_files, which fixes the order of the checks.
  // The root does not exist, so a scan that began would not end in these errors.
  for (const Case& c : {Case{0, 0, 1, "max_files must be positive"}, Case{1, -1, 1, "max_bytes must be positive"},
                        Case{1, 1, 0, "max_file_bytes must be positive"}}) {
    ScanOptions options;
    options.max_files = c.files;
    options.max_bytes = c.bytes;
    options.max_file_bytes = c.file_bytes;
    try {
      scan_skill_manifests({"/nonexistent-root"}, options);
      ADD_FAILURE() << c.message;
    } catch (const rt::ValueError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

TEST_F(SkillManifestScanTest, ListsThroughRipgrepInBudgetOrderAndReturnsPathOrder) {
  write("SKILL.md", manifest("top"));
  write("A/SKILL.md", manifest("upper"));
  write("A/b/SKILL.md", manifest("nested"));
  write("b/SKILL.md", manifest("lower"));
  write("node_modules/pkg/SKILL.md", manifest("vendored"));  // a built-in exclusion the skill scope lifts
  write("ignored/SKILL.md", manifest("ignored"));
  write(".ignore", "ignored/\n");
  // This needs a case-sensitive file system; elsewhere it would overwrite b/SKILL.md.
  write("b/skill.md", manifest("wrong-case"));

  const SkillManifestScan all = scan_skill_manifests({r_});
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.skipped, 0u);
  EXPECT_EQ(all.scanned_files, 5u);
  // The order is by byte, so capitals come first: A, then S, then b.
  EXPECT_THAT(paths_of(all), ElementsAre(r_ + "/A/SKILL.md", r_ + "/A/b/SKILL.md", r_ + "/SKILL.md",
                                         r_ + "/b/SKILL.md", r_ + "/node_modules/pkg/SKILL.md"));
  for (const SkillRecord& record : all.records) {
    EXPECT_THAT(record.source_roots, ElementsAre(r_));
    ASSERT_TRUE(record.content_sha256.has_value());
    EXPECT_EQ(*record.content_sha256, rt::digest::sha256_hex(test_support::read_all(record.path)));
  }

  // Budgets are spent root first, then a directory before its subdirectories.
  ScanOptions two;
  // The budget goes to the root's manifest and then to A's. Three more remain, yet skipped rises
  // by one only, for the stop itself.
  two.max_files = 2;
  const SkillManifestScan capped = scan_skill_manifests({r_}, two);
  EXPECT_FALSE(capped.complete);
  EXPECT_EQ(capped.skipped, 1u);
  // (The records whose names differ from their directories warn as well.)
  EXPECT_EQ(capped.warnings.back(), "maximum manifest count exceeded (2)");
  EXPECT_THAT(paths_of(capped), ElementsAre(r_ + "/A/SKILL.md", r_ + "/SKILL.md"));
}

TEST_F(SkillManifestScanTest, RootsAreNormalisedOnceAndBrokenRootsOnlySkip) {
  write("team/a/SKILL.md", manifest("a"));
  const std::string link = tree_.path("link");
  fs::create_symlink(r_, link);
  const std::string file_root = tree_.write("plain.txt", "x");
  const std::string missing = tree_.path("missing");
  config::test_support::ProcessEnvGuard env;
  ::setenv("HOME", tree_.root().c_str(), 1);

  // The link, "~/r" and "/./" spellings all reduce to r_, which leaves two distinct usable roots.
  // The one manifest lies under both, so it is read once and lists both, sorted and not in
  // argument order.
  const SkillManifestScan scan =
      scan_skill_manifests({r_ + "/team", link, "~/r", r_ + "/./", missing, file_root});
  ASSERT_EQ(scan.records.size(), 1u);
  EXPECT_THAT(scan.records[0].source_roots, ElementsAre(r_, r_ + "/team"));
  EXPECT_EQ(scan.scanned_files, 1u);
  EXPECT_EQ(scan.skipped, 2u);
  EXPECT_THAT(scan.warnings, ElementsAre("cannot stat root " + missing + ": [Errno 2] No such file or directory: '" +
                                             missing + "'",
                                         "skill root is not a directory: " + file_root));
}

TEST_F(SkillManifestScanTest, CandidatesAreFilteredLexicallyWithoutSkips) {
  const std::string good = write("a/SKILL.md", manifest("a"));
  write("b/skill.md", manifest("beta"));
  write("c/SKILL.md", manifest("c"));
  tree_.write("outside/SKILL.md", manifest("outside"));
  ScanOptions options;
  // Only the good path survives. The relative path, the wrong-case name, the path with ".." and
  // the one outside the root are dropped, even though c/SKILL.md is a valid manifest inside it.
  // The second spelling of the good path adds no record.
  options.candidate_paths = std::vector<std::string>{
      "r/a/SKILL.md", r_ + "/b/skill.md", r_ + "/a/../c/SKILL.md", tree_.path("outside/SKILL.md"),
      r_ + "//a/./SKILL.md", good};
  const SkillManifestScan scan = scan_skill_manifests({r_}, options);
  // Dropped candidates leave no trace: they neither warn nor make the scan incomplete.
  EXPECT_TRUE(scan.complete);
  EXPECT_EQ(scan.scanned_files, 1u);
  EXPECT_THAT(scan.warnings, ::testing::IsEmpty());
  EXPECT_THAT(paths_of(scan), ElementsAre(good));

  // An empty candidate list validates nothing but still examines the roots.
  options.candidate_paths = std::vector<std::string>{};
  const SkillManifestScan empty = scan_skill_manifests({r_, tree_.path("missing")}, options);
  EXPECT_TRUE(empty.records.empty());
  EXPECT_EQ(empty.skipped, 1u);
  EXPECT_THAT(empty.warnings[0], StartsWith("cannot stat root "));
}

TEST_F(SkillManifestScanTest, LinksAreNeverFollowedUnlessAskedAndNeverOutOfTheRoot) {
  const std::string target = write("real/SKILL.md", manifest("real"));
  const std::string outside = tree_.write("elsewhere/x/SKILL.md", manifest("outside"));
  fs::create_directories(r_ + "/in");
  fs::create_symlink(target, r_ + "/in/SKILL.md");
  fs::create_directories(r_ + "/out");
  fs::create_symlink(outside, r_ + "/out/SKILL.md");
  fs::create_symlink(tree_.path("elsewhere/x"), r_ + "/dirlink");  // an intermediate directory link
  ScanOptions options;
  options.candidate_paths =
      std::vector<std::string>{r_ + "/in/SKILL.md", r_ + "/out/SKILL.md", r_ + "/dirlink/SKILL.md"};

  // Without follow_symlinks even the link whose target lies inside the root is refused, and so is
  // a regular file reached through a linked directory. The warnings come in path order, not in the
  // order of the candidates.
  const SkillManifestScan plain = scan_skill_manifests({r_}, options);
  EXPECT_TRUE(plain.records.empty());
  ASSERT_EQ(plain.warnings.size(), 3u);
  EXPECT_THAT(plain.warnings[0], StartsWith("manifest escapes or cannot be opened: " + r_ + "/dirlink/SKILL.md: "));
  EXPECT_THAT(plain.warnings[1], StartsWith("manifest escapes or cannot be opened: " + r_ + "/in/SKILL.md: "));
  EXPECT_THAT(plain.warnings[2], StartsWith("manifest escapes or cannot be opened: " + r_ + "/out/SKILL.md: "));

  options.follow_symlinks = true;
  const SkillManifestScan followed = scan_skill_manifests({r_}, options);
  // The record carries the resolved target's path, not the link's. The other two resolve outside
  // the root and stay refused.
  EXPECT_THAT(paths_of(followed), ElementsAre(target));
  EXPECT_THAT(followed.warnings, ElementsAre("manifest escapes root: " + r_ + "/dirlink/SKILL.md",
                                             "manifest escapes root: " + r_ + "/out/SKILL.md"));

  // Whole scans never list through the links either.
  const SkillManifestScan listed = scan_skill_manifests({r_});
  // Links are left out of the listing itself, so they do not count as skips.
  EXPECT_TRUE(listed.complete);
  EXPECT_THAT(paths_of(listed), ElementsAre(target));
}

TEST_F(SkillManifestScanTest, SizeAndByteBudgets) {
  const std::string big = write("a/SKILL.md", manifest("a", std::string(3000, 'x') + "\n"));
  const std::string small = write("b/SKILL.md", manifest("b"));
  ScanOptions options;
  options.max_file_bytes = 2000;
  const SkillManifestScan sized = scan_skill_manifests({r_}, options);
  EXPECT_THAT(sized.warnings, ElementsAre("manifest exceeds max_file_bytes (2000): " + big));
  // An oversized manifest still counts as scanned, but none of its bytes enter bytes_read.
  EXPECT_EQ(sized.scanned_files, 2u);
  EXPECT_EQ(sized.bytes_read, fs::file_size(small));
  EXPECT_THAT(paths_of(sized), ElementsAre(small));

  const std::size_t total = fs::file_size(big) + fs::file_size(small);
  ScanOptions exact;
  // The byte budget is inclusive: a budget equal to the total reads both files.
  exact.max_bytes = static_cast<std::int64_t>(total);
  const SkillManifestScan whole = scan_skill_manifests({r_}, exact);
  EXPECT_TRUE(whole.complete);
  EXPECT_EQ(whole.bytes_read, total);
  // With one byte less, a still fits but b would overrun, so b is left out whole and a is kept.
  exact.max_bytes -= 1;
  const SkillManifestScan short_one = scan_skill_manifests({r_}, exact);
  EXPECT_THAT(short_one.warnings, ElementsAre(fmt::format("maximum manifest bytes exceeded ({})", total - 1)));
  EXPECT_THAT(paths_of(short_one), ElementsAre(big));
}

TEST_F(SkillManifestScanTest, HeadsReadTheRestOnlyWhenTheFrontmatterDoesNotCloseInThem) {
  // The file is longer than the head, but its frontmatter closes within the first few lines, so
  // the rest is never read.
  const std::string closed = write("closed/SKILL.md", manifest("closed", std::string(20000 - 60, 'b')));
  // The 9000-byte description pushes the closing --- past the 8192-byte head, which forces a full
  // read.
  std::string open_text = "---\nname: open\ndescription: " + std::string(9000, 'd') + "\n---\nbody\n";
  const std::string open = write("open/SKILL.md", open_text);
  ScanOptions options;
  options.head_bytes = 8192;
  const SkillManifestScan scan = scan_skill_manifests({r_}, options);
  ASSERT_EQ(scan.records.size(), 2u);
  EXPECT_TRUE(scan.complete);
  EXPECT_EQ(scan.records[0].path, closed);
  // A hash of the head alone would not identify the file, so none is given.
  EXPECT_FALSE(scan.records[0].content_sha256.has_value());
  EXPECT_EQ(scan.records[1].path, open);
  EXPECT_EQ(scan.records[1].content_sha256, rt::digest::sha256_hex(open_text));
  // The closed file costs one head, 8192 bytes. The open one costs its 9038 bytes once, so its
  // head is not charged again, for a total of 17230.
  EXPECT_EQ(scan.bytes_read, 8192 + open_text.size());
}

TEST_F(SkillManifestScanTest, UndecodableBytes) {
  // A head that ends inside a multi-byte character is not an error; a whole file is.
  std::string cut = manifest("cut", std::string(100, 'x'));
  const std::size_t before_euro = cut.size();
  cut += "\xE2\x82\xAC tail";
  const std::string cut_path = write("cut/SKILL.md", cut);
  const std::string bad = write("bad/SKILL.md", manifest("bad", "\xFF\n"));
  // The euro sign takes three bytes, so the head ends after its first or its second byte.
  for (std::size_t inside : {1u, 2u}) {
    ScanOptions options;
    options.head_bytes = static_cast<std::int64_t>(before_euro + inside);
    options.candidate_paths = std::vector<std::string>{cut_path};
    const SkillManifestScan heads = scan_skill_manifests({r_}, options);
    ASSERT_EQ(heads.records.size(), 1u) << inside;
    EXPECT_EQ(heads.records[0].manifest_status, "valid");
    // The incomplete character is dropped from the body, not replaced.
    EXPECT_EQ(heads.records[0].body, std::string(100, 'x'));
  }
  // Cut short in the whole file, the same bytes are a decoding error.
  const std::string truncated = write("trunc/SKILL.md", manifest("trunc", "\xE2\x82"));
  ScanOptions whole;
  whole.include_invalid = true;
  whole.candidate_paths = std::vector<std::string>{truncated};
  const SkillManifestScan refused = scan_skill_manifests({r_}, whole);
  ASSERT_EQ(refused.records.size(), 1u);
  EXPECT_EQ(refused.records[0].manifest_status, "invalid");
  // Without this removal the whole-tree scans below would find a second invalid manifest.
  fs::remove(truncated);

  // Read whole, the euro sign is complete, so the cut manifest is valid here and only bad fails.
  const SkillManifestScan excluded = scan_skill_manifests({r_});
  EXPECT_FALSE(excluded.complete);
  EXPECT_EQ(excluded.manifest_errors, 1u);
  // One invalid manifest gives two warnings, the reason and then the exclusion, but a single
  // manifest error.
  ASSERT_EQ(excluded.warnings.size(), 2u);
  EXPECT_THAT(excluded.warnings[0], StartsWith(bad + ": manifest is not valid UTF-8: "));
  EXPECT_THAT(excluded.warnings[0], HasSubstr("0xff"));
  EXPECT_EQ(excluded.warnings[1], "invalid manifest excluded: " + bad);
  EXPECT_THAT(paths_of(excluded), ElementsAre(cut_path));

  ScanOptions keep;
  keep.include_invalid = true;
  const SkillManifestScan kept = scan_skill_manifests({r_}, keep);
  // An invalid manifest makes the scan incomplete only when it is left out. Kept as a record, it
  // does not.
  EXPECT_TRUE(kept.complete);
  ASSERT_EQ(kept.records.size(), 2u);
  EXPECT_EQ(kept.records[0].manifest_status, "invalid");
  // The hash covers the raw bytes, so it exists even where the text cannot be decoded.
  EXPECT_EQ(kept.records[0].content_sha256, rt::digest::sha256_hex(test_support::read_all(bad)));
}

TEST_F(SkillManifestScanTest, NonRegularManifestsAreSkippedUncounted) {
  fs::create_directories(r_ + "/d/SKILL.md");
  fs::create_directories(r_ + "/f");
  // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so such
  // an open would hang the test.
  ASSERT_EQ(::mkfifo((r_ + "/f/SKILL.md").c_str(), 0600), 0);
  ScanOptions options;
  options.candidate_paths = std::vector<std::string>{r_ + "/d/SKILL.md", r_ + "/f/SKILL.md"};
  const SkillManifestScan scan = scan_skill_manifests({r_}, options);
  // Unlike oversized files, these do not count as scanned.
  EXPECT_EQ(scan.scanned_files, 0u);
  EXPECT_THAT(scan.warnings, ElementsAre("non-regular manifest skipped: " + r_ + "/d/SKILL.md",
                                         "non-regular manifest skipped: " + r_ + "/f/SKILL.md"));
}

TEST_F(SkillManifestScanTest, DeadlinesStopTheScanAndAreReportedOnce) {
  write("a/SKILL.md", manifest("alpha"));
  ScanOptions past;
  // A negative delay gives a deadline that has already passed.
  past.deadline = rt::deadline::Deadline::after(-1.0);
  const SkillManifestScan none = scan_skill_manifests({}, past);
  // With no roots there is no loop to interrupt, so the expiry is first noticed in the final step.
  EXPECT_THAT(none.warnings, ElementsAre("skill manifest scan deadline exceeded during finalization"));
  const SkillManifestScan one = scan_skill_manifests({r_}, past);
  // Once the loop has reported the expiry, the final step must not report it again.
  EXPECT_THAT(one.warnings, ElementsAre("skill manifest scan deadline exceeded"));
  EXPECT_EQ(one.skipped, 1u);
  EXPECT_TRUE(one.records.empty());

  // A deadline that passes mid-scan stops it with one report and keeps what it parsed.
  std::vector<std::string> many;
  // Each manifest is named after its directory, so no mismatch warning can upset the count of one
  // below.
  for (int i = 0; i < 4000; ++i) many.push_back(write(fmt::format("m{:04}/SKILL.md", i), manifest(fmt::format("m{:04}", i))));
  ScanOptions soon;
  soon.candidate_paths = many;
  // The clock starts only after the 4000 files are written. The scan of them must take longer than
  // 30 ms for the deadline to pass midway.
  soon.deadline = rt::deadline::Deadline::after(0.03);
  const SkillManifestScan stopped = scan_skill_manifests({r_}, soon);
  EXPECT_FALSE(stopped.complete);
  EXPECT_LT(stopped.records.size(), many.size());
  ASSERT_EQ(stopped.warnings.size(), 1u);
  // Only the start is compared, because the wording depends on the step in which the deadline
  // passes.
  EXPECT_THAT(stopped.warnings[0], StartsWith("skill manifest scan deadline exceeded"));

  ScanOptions later;
  later.deadline = rt::deadline::Deadline::after(60.0);
  // The name mismatch of a/SKILL.md does not make a scan incomplete.
  EXPECT_TRUE(scan_skill_manifests({r_}, later).complete);
}

}  // namespace
}  // namespace kavri::skill_manifest
