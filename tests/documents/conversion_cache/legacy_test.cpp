// Deleting the artifacts older versions left beside the sources: only the tool's
// own forms go, never through a ".kavri.d" that is a symbolic link.
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kavri/documents/conversion_cache/conversion_cache.h"
#include "derived_store_fixture.h"
#include "test_files.h"

namespace kavri::conversion_cache {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

class LegacyCleanTest : public test_support::TempHomeTest {
 protected:
  LegacyCleanTest() : TempHomeTest("kavri-legacy") {}
  std::string p(const std::string& rel) const { return tmp_ + "/r/" + rel; }
  static bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }
};

TEST_F(LegacyCleanTest, TreeCleanRemovesOnlyOwnFormsAndKeepsAContainerThatStillHoldsFiles) {
  for (const char* rel : {"docs/report.pdf", "docs/.report.pdf.kavri.md", "docs/report.pdf.kavri.md",
                          "docs/report.pdf.kavri.meta.json", "docs/notes.kavri.md", "docs/tmpab12cd34.kavri.tmp",
                          "docs/.report.pdf.kavri.images/g-1/a.png", "docs/.kavri.d/report.pdf.kavri.meta.json",
                          "docs/.kavri.d/report.pdf.kavri.lock", "docs/.git/.x.pdf.kavri.md",
                          "node_modules/m/.kavri.d/x.pdf.kavri.md", ".kavri/y.pdf.kavri.md"})
    write_file(p(rel), "x");
  const std::vector<std::string> expected{p("docs/.kavri.d/report.pdf.kavri.meta.json"),
                                          p("docs/.report.pdf.kavri.images"), p("docs/.report.pdf.kavri.md"),
                                          p("docs/report.pdf.kavri.md"), p("docs/tmpab12cd34.kavri.tmp")};
  EXPECT_EQ(clean_legacy_artifacts(tmp_ + "/r", /*dry_run=*/true), expected);
  EXPECT_TRUE(exists(p("docs/report.pdf.kavri.md")));  // a dry run changes nothing

  EXPECT_EQ(clean_legacy_artifacts(tmp_ + "/r"), expected);
  for (const std::string& gone : expected) EXPECT_FALSE(exists(gone)) << gone;
  for (const char* rel : {"docs/report.pdf", "docs/report.pdf.kavri.meta.json", "docs/notes.kavri.md",
                          "docs/.kavri.d/report.pdf.kavri.lock", "docs/.git/.x.pdf.kavri.md",
                          "node_modules/m/.kavri.d/x.pdf.kavri.md", ".kavri/y.pdf.kavri.md"})
    EXPECT_TRUE(exists(p(rel))) << rel;
  EXPECT_TRUE(fs::is_directory(p("docs/.kavri.d")));  // it still holds the lock

  fs::remove(p("docs/.kavri.d/report.pdf.kavri.lock"));
  write_file(p("docs/.kavri.d/report.pdf.kavri.md"), "x");
  EXPECT_EQ(clean_legacy_artifacts(tmp_ + "/r"), std::vector<std::string>{p("docs/.kavri.d/report.pdf.kavri.md")});
  EXPECT_FALSE(exists(p("docs/.kavri.d")));  // emptied, so it went too
  EXPECT_TRUE(clean_legacy_artifacts(tmp_ + "/missing").empty());
}

TEST_F(LegacyCleanTest, NothingIsDeletedThroughALinkedContainer) {
  // A clone whose .kavri.d points at another project's container.
  write_file(p("other/.kavri.d/a.pdf.kavri.md"), "theirs");
  write_file(p("clone/a.pdf"), "pdf");
  write_file(p("clone/.a.pdf.kavri.md"), "mine");
  fs::create_symlink(p("other/.kavri.d"), p("clone/.kavri.d"));

  EXPECT_FALSE(delete_legacy_artifacts(p("clone/a.pdf")));  // the linked form counts as present and stays
  EXPECT_FALSE(exists(p("clone/.a.pdf.kavri.md")));
  EXPECT_TRUE(fs::is_symlink(p("clone/.kavri.d")));
  EXPECT_EQ(test_support::read_all(p("other/.kavri.d/a.pdf.kavri.md")), "theirs");
  // The tree clean neither lists nor enters the link.
  EXPECT_TRUE(clean_legacy_artifacts(p("clone"), true).empty());
}

TEST_F(LegacyCleanTest, PerSourceDeletion) {
  write_file(p("d/a.pdf"), "pdf");
  EXPECT_FALSE(delete_legacy_artifacts(p("d/a.pdf")));  // no form: nothing to do
  EXPECT_FALSE(exists(tmp_ + "/home/.kavrirc/locks/source-artifacts"));  // and no lock was taken

  write_file(p("d/.kavri.d/a.pdf.kavri.md"), "x");
  write_file(p("d/.kavri.d/user.txt"), "keep");
  EXPECT_FALSE(delete_legacy_artifacts(p("d/a.pdf"), /*containers=*/false));
  EXPECT_TRUE(exists(p("d/.kavri.d/a.pdf.kavri.md")));

  fs::create_symlink(p("nowhere"), p("d/.a.pdf.kavri.meta.json"));  // a dangling link is a form too
  EXPECT_TRUE(delete_legacy_artifacts(p("d/a.pdf")));
  EXPECT_FALSE(exists(p("d/.kavri.d/a.pdf.kavri.md")));
  EXPECT_FALSE(exists(p("d/.a.pdf.kavri.meta.json")));
  EXPECT_TRUE(exists(p("d/.kavri.d/user.txt")));  // the user's file keeps its container

  fs::remove(p("d/.kavri.d/user.txt"));
  write_file(p("d/.kavri.d/a.pdf.kavri.meta.json"), "x");
  delete_legacy_artifacts_locked(p("d/a.pdf"));
  EXPECT_FALSE(exists(p("d/.kavri.d")));
  EXPECT_TRUE(exists(p("d/a.pdf")));
}

}  // namespace
}  // namespace kavri::conversion_cache
