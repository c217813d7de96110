/*
 * Checks reading a single manifest again by its path, using real files, links and a FIFO in a
 * temporary tree. The reader resolves links, keeps the result within the given roots, accepts
 * regular files up to a size limit and ties the record to a hash of the bytes it read. Several
 * tests pass the path and source roots of an earlier scan back in, after changing the disk in
 * between. Refusals are compared by message, so the wording and the path named in it matter.
 */
#include "kavri/text/skill_manifest/reread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/scan/skill_manifest_scan.h"
#include "test_files.h"

namespace kavri::skill_manifest {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The body begins after the closing "---" line, so here it is exactly "# Alpha\n".
const std::string kManifest = "---\nname: alpha\ndescription: Reads alpha files.\n---\n# Alpha\n";

template <class Error>
std::string failure(const std::function<void()>& call) {
  // Just the named error type is caught. Anything else leaves the helper and fails the test, and
  // "(no error)" marks a call that returned normally.
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "(no error)";
}

class ReadSkillRecordTest : public ::testing::Test {
 protected:
  test_support::TempTree tree_{"kavri-skill-reread"};
  // Members are initialised in the order they are declared, so the tree has to stand before the
  // root path derived from it.
  std::string root_ = tree_.path("skills");
};

TEST_F(ReadSkillRecordTest, BindsTheRecordToTheBytesReadByteOrderMarkIncluded) {
  // The mark is three bytes that belong to the file but not to its text: the hash covers them,
  // while the name and the body come out as if they were absent.
  const std::string bytes = "\xEF\xBB\xBF" + kManifest;
  const std::string path = tree_.write("skills/alpha/SKILL.md", bytes);
  const SkillRecord record = read_skill_record(path, {root_});
  EXPECT_EQ(record.manifest_status, "valid");
  EXPECT_EQ(record.name, "alpha");
  EXPECT_EQ(record.path, path);
  EXPECT_THAT(record.source_roots, ElementsAre(root_));
  EXPECT_EQ(record.content_sha256, rt::digest::sha256_hex(bytes));
  EXPECT_EQ(record.body, "# Alpha\n");

  // The record of a head scan has no hash; the re-read supplies it.
  ScanOptions heads;
  // The body is 8 bytes long, so stopping 4 bytes short keeps the frontmatter whole and leaves the
  // end of the file unread. A hash of that part would not describe the file, hence the empty field
  // checked below.
  heads.head_bytes = static_cast<std::int64_t>(bytes.size()) - 4;  // the frontmatter closes inside
  heads.candidate_paths = std::vector<std::string>{path};
  const SkillManifestScan scan = scan_skill_manifests({root_}, heads);
  ASSERT_EQ(scan.records.size(), 1u);
  EXPECT_FALSE(scan.records[0].content_sha256.has_value());
  EXPECT_EQ(read_skill_record(scan.records[0].path, scan.records[0].source_roots).content_sha256,
            rt::digest::sha256_hex(bytes));
}

TEST_F(ReadSkillRecordTest, ContainmentIsProvedAgainOnResolvedPaths) {
  const std::string inside = tree_.write("skills/alpha/SKILL.md", kManifest);
  // The directory name "skills-old" begins with the text of the root "skills". Comparing raw
  // string prefixes would let it in, so the check has to respect whole path components.
  const std::string outside = tree_.write("skills-old/beta/SKILL.md", kManifest);
  fs::create_symlink(inside, root_ + "/inner-link.md");
  fs::create_symlink(outside, root_ + "/outer-link.md");
  fs::create_symlink(root_, tree_.path("root-link"));

  // A link that stays within the root is accepted, and the record carries the path of its target,
  // not of the link.
  EXPECT_EQ(read_skill_record(root_ + "/inner-link.md", {root_}).path, inside);
  // The root is resolved as well, so a root given through a link still contains the manifest.
  EXPECT_EQ(read_skill_record(inside, {tree_.path("root-link")}).path, inside);
  // The manifest's own path may serve as its root.
  EXPECT_EQ(read_skill_record(inside, {inside}).path, inside);
  // With no roots given there is nothing to be contained in: the read succeeds and the record
  // lists none.
  EXPECT_TRUE(read_skill_record(outside).source_roots.empty());
  EXPECT_EQ(failure<ManifestProblem>([&] { read_skill_record(root_ + "/outer-link.md", {root_}); }),
            "manifest escapes its declared roots: " + outside);
  EXPECT_EQ(failure<ManifestProblem>([&] { read_skill_record(outside, {root_}); }),
            "manifest escapes its declared roots: " + outside);
  // A missing file surfaces as the system's error type, so callers can tell it from a manifest
  // that was refused.
  EXPECT_THAT(failure<rt::FileNotFoundError>([&] { read_skill_record(root_ + "/none/SKILL.md", {root_}); }),
              HasSubstr("No such file or directory"));
}

TEST_F(ReadSkillRecordTest, AManifestSwappedAfterTheScanIsRefusedOrReboundToItsNewBytes) {
  const std::string path = tree_.write("skills/alpha/SKILL.md", kManifest);
  const SkillManifestScan scan = scan_skill_manifests({root_});
  ASSERT_EQ(scan.records.size(), 1u);
  const SkillRecord scanned = scan.records[0];

  // The manifest's directory swapped for a link to a directory outside the roots.
  tree_.write("elsewhere/alpha/SKILL.md", kManifest);
  // The old directory has to move away first, because a link cannot be created over an existing
  // name. The scanned path keeps its spelling but now resolves elsewhere, and the message names
  // the resolved place.
  fs::rename(root_ + "/alpha", tree_.path("old-alpha"));
  fs::create_symlink(tree_.path("elsewhere/alpha"), root_ + "/alpha");
  EXPECT_EQ(failure<ManifestProblem>([&] { read_skill_record(scanned.path, scanned.source_roots); }),
            "manifest escapes its declared roots: " + tree_.path("elsewhere/alpha/SKILL.md"));

  // The manifest rewritten in place: the card gets the hash of what it reads now.
  fs::remove(root_ + "/alpha");
  const std::string changed = kManifest + "More.\n";
  tree_.write("skills/alpha/SKILL.md", changed);
  const SkillRecord reread = read_skill_record(scanned.path, scanned.source_roots);
  EXPECT_NE(reread.content_sha256, scanned.content_sha256);
  // The scan's record stays as it was; the new hash comes from the current bytes, with no error
  // for the change itself.
  EXPECT_EQ(reread.content_sha256, rt::digest::sha256_hex(changed));

  // The manifest itself replaced by a link out of the roots.
  fs::remove(path);
  fs::create_symlink(tree_.path("elsewhere/alpha/SKILL.md"), path);
  EXPECT_THAT(failure<ManifestProblem>([&] { read_skill_record(path, scanned.source_roots); }),
              StartsWith("manifest escapes its declared roots: "));
}

TEST_F(ReadSkillRecordTest, RefusalsInTheirOrder) {
  fs::create_directories(root_ + "/dir/SKILL.md");
  fs::create_directories(root_ + "/fifo");
  // An ordinary open of a FIFO for reading waits for a writer, and none comes here. A reader that
  // did so would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo((root_ + "/fifo/SKILL.md").c_str(), 0600), 0);
  const std::string exact = tree_.write("skills/exact/SKILL.md", kManifest);
  const auto size = static_cast<std::int64_t>(kManifest.size());

  // With a limit of 1 the directory would normally count as oversized too, so this message shows
  // that the file type is judged first.
  EXPECT_EQ(failure<ManifestProblem>([&] { read_skill_record(root_ + "/dir/SKILL.md", {root_}, 1); }),
            "non-regular manifest: " + root_ + "/dir/SKILL.md");
  EXPECT_EQ(failure<ManifestProblem>([&] { read_skill_record(root_ + "/fifo/SKILL.md", {root_}); }),
            "non-regular manifest: " + root_ + "/fifo/SKILL.md");
  // The limit is inclusive: a file of exactly that size is read, and one byte less in the limit
  // refuses it.
  EXPECT_EQ(read_skill_record(exact, {root_}, size).content_sha256, rt::digest::sha256_hex(kManifest));
  // Oversized is refused before the deadline is looked at.
  EXPECT_EQ(failure<ManifestProblem>(
                [&] { read_skill_record(exact, {root_}, size - 1, rt::deadline::Deadline::after(-1)); }),
            fmt::format("manifest exceeds max_file_bytes ({}): {}", size - 1, exact));
  // The same spent deadline with a limit that fits gets past the size check and ends in the
  // timeout.
  EXPECT_EQ(failure<rt::TimeoutError>([&] { read_skill_record(exact, {root_}, size, rt::deadline::Deadline::after(-1)); }),
            "skill manifest scan deadline exceeded while reading");

  // A file that yields fewer bytes than its status promised (a sysfs attribute
  // reports 4096 and holds a line) is refused as changed.
  const std::string attribute = "/sys/kernel/profiling";
  struct stat st {};
  // Systems without this attribute, or with a small reported size, skip the check, since it needs
  // a status that promises more than the read delivers.
  if (::stat(attribute.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 64) {
    EXPECT_EQ(failure<ManifestProblem>([&] { read_skill_record(attribute); }),
              "manifest changed while reading: " + attribute);
  }

  // An empty manifest reads nothing, so a passed deadline does not matter.
  const std::string empty = tree_.write("skills/empty/SKILL.md", "");
  const SkillRecord record = read_skill_record(empty, {root_}, 10, rt::deadline::Deadline::after(-1));
  EXPECT_EQ(record.content_sha256, rt::digest::sha256_hex(""));
}

TEST_F(ReadSkillRecordTest, BytesThatAreNotUtf8GiveAnInvalidRecordWithTheRawHash) {
  // The byte 0xFF cannot occur in UTF-8. It sits in the body, so the frontmatter itself remains
  // well formed.
  const std::string bytes = kManifest + "caf\xFF\n";
  const std::string path = tree_.write("skills/bad/SKILL.md", bytes);
  const SkillRecord record = read_skill_record(path, {root_});
  EXPECT_EQ(record.manifest_status, "invalid");
  EXPECT_FALSE(record.verified);
  EXPECT_EQ(record.content_sha256, rt::digest::sha256_hex(bytes));
  // The body holds the replacement character U+FFFD in place of the bad byte, so hashing the body
  // could not give the value above; the hash has to come from the raw bytes.
  EXPECT_THAT(record.body, HasSubstr("caf\xEF\xBF\xBD"));
  ASSERT_TRUE(record.metadata.contains("warnings"));
  ASSERT_EQ(record.metadata["warnings"].size(), 1u);
  const std::string warning = record.metadata["warnings"][0].get<std::string>();
  EXPECT_THAT(warning, StartsWith("manifest is not valid UTF-8: "));
  EXPECT_THAT(warning, HasSubstr("0xff"));
  // The position counts from the start of the file: the manifest is 60 bytes and "caf" takes three
  // more, so the bad byte is at offset 63.
  EXPECT_THAT(warning, HasSubstr(std::to_string(kManifest.size() + 3)));
}

}  // namespace
}  // namespace kavri::skill_manifest
