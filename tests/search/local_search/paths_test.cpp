/*
 * Checks how a search target and the files matched under it turn into the paths shown to the user.
 * A target is resolved to an absolute path and a file flag, from which the query root follows.
 * Matches are then resolved against that root and displayed relative to it, with a fallback for
 * files outside. Derived members are shown under the file they were made from. The tests work on
 * real temporary trees, since symlinks and missing files affect the results.
 */
#include "kavri/search/local_search/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "test_files.h"

namespace kavri::local_search::paths {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// Changes the working directory for one test and restores it.
class WorkingDir {
 public:
  // saved_ is initialised before the body runs, so it holds the old directory. The working
  // directory belongs to the whole process, so tests running on other threads would see the
  // change.
  explicit WorkingDir(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST(QueryTarget, HomeMissingTargetsAndFileRoots) {
  TempTree tree;
  const char* old_home = ::getenv("HOME");
  // The value is copied before HOME is set, because setenv may invalidate the pointer that getenv
  // returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", tree.root().c_str(), 1);
  fs::create_directories(tree.root() / "proj");
  auto [home_abs, home_is_file] = resolve_query_target("~/proj");
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(home_abs, tree.root() / "proj");
  EXPECT_FALSE(home_is_file);

  // A target that does not exist is still made absolute and is treated as a directory, so it
  // becomes its own query root.
  auto [missing, missing_is_file] = resolve_query_target(tree.path("nope/deeper"));
  EXPECT_EQ(missing, tree.root() / "nope/deeper");
  EXPECT_FALSE(missing_is_file);
  EXPECT_EQ(query_root_for_target(missing, missing_is_file), missing);

  const std::string doc = tree.write("docs/a.md", "# A\n");
  auto [file_abs, is_file] = resolve_query_target(doc);
  EXPECT_TRUE(is_file);
  // For a file target the query root is the parent directory, and the file is displayed by its
  // bare name.
  EXPECT_EQ(query_root_for_target(file_abs, is_file), tree.root() / "docs");
  EXPECT_EQ(display_path(file_abs, file_abs, is_file, "fb"), "a.md");
}

TEST(MatchFile, ResolvesAgainstTheQueryRootNeverTheWorkingDirectory) {
  TempTree project;
  TempTree other_checkout;
  project.write("src/x.py", "x = 1\n");
  other_checkout.write("src/y.py", "y = 1\n");
  // Declared after the trees and so destroyed before them, which moves the process out of
  // other_checkout before that tree is torn down.
  WorkingDir cwd(other_checkout.root());

  EXPECT_EQ(resolve_match_file("src/x.py", project.root()), project.root() / "src/x.py");
  // The working directory holds src/y.py, the query root does not.
  EXPECT_EQ(resolve_match_file("src/y.py", project.root()), std::nullopt);

  fs::create_symlink(project.path("src/x.py"), project.path("link.py"));
  // A link resolves to the real file it points to, so a match through link.py and one through
  // src/x.py give the same path. A directory or a missing file gives no match.
  EXPECT_EQ(resolve_match_file(project.path("link.py"), project.root()), project.root() / "src/x.py");
  EXPECT_EQ(resolve_match_file(project.path("src"), project.root()), std::nullopt);
  EXPECT_EQ(resolve_match_display_path(project.path("src"), project.root(), false), std::nullopt);
  EXPECT_EQ(resolve_match_display_path("gone.py", project.root(), false), std::nullopt);
}

TEST(DisplayPath, OutsideTheRootAndThroughLinkedDirectories) {
  TempTree tree;
  tree.write("p/a/b.txt", "b\n");
  tree.write("elsewhere/c.txt", "c\n");
  const fs::path root = tree.root() / "p";
  EXPECT_EQ(display_path(root / "a/b.txt", root, false, "fb"), "a/b.txt");
  EXPECT_EQ(display_path(tree.root() / "elsewhere/c.txt", root, false, "fb"), "fb");
  EXPECT_EQ(display_path_from_abs(tree.root() / "elsewhere/c.txt", root), std::nullopt);

  fs::create_directory_symlink(root, tree.root() / "plink");
  // display_path compares lexically, display_path_from_abs resolves both sides.
  EXPECT_EQ(display_path(root / "a/b.txt", tree.root() / "plink", false, "fb"), "fb");
  // Resolving plink to p puts the file at a/b.txt below the root. The lexical comparison sees p
  // and plink as unrelated and returns the fallback.
  EXPECT_EQ(display_path_from_abs(root / "a/b.txt", tree.root() / "plink"), "a/b.txt");
  EXPECT_EQ(display_path_from_abs(tree.root() / "plink/a/b.txt", root), "a/b.txt");
}

TEST(DisplayPath, DerivedMembersShowAsTheirOwners) {
  TempTree tree;
  const fs::path root = tree.root();
  tree.write("docs/report.pdf", "%PDF-1.4\n");
  const std::string text_md = tree.write(".kavri/derived/docs/report.pdf/text.md", "# Report\n");
  tree.write("notes/note.md", "# Note\n");
  const std::string vision = tree.write(".kavri/derived/notes/note.md/vision.md", "desc\n");
  const std::string own = tree.write("notes.kavri.md", "mine\n");
  const std::string legacy = tree.write("docs/.kavri.d/report.pdf.kavri.md", "legacy\n");
  const std::string foreign_text = tree.write(".kavri/derived/src/main.rs/text.md", "rust\n");

  struct Case {
    std::string file;
    std::string shown;
    bool orphan;
  };
  // The text.md of a PDF and the vision.md of a note map to their owners, while the two .kavri.md
  // files keep their own paths. The main.rs entry is not mapped at all: a missing owner alone
  // would set the orphan flag, as the deleted PDF below shows.
  const Case cases[] = {
      {text_md, "docs/report.pdf", false},
      {vision, "notes/note.md", false},
      {own, "notes.kavri.md", false},
      {legacy, "docs/.kavri.d/report.pdf.kavri.md", false},
      {foreign_text, ".kavri/derived/src/main.rs/text.md", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_display_path(c.file, root, false, "fb"), std::make_pair(c.shown, c.orphan)) << c.file;
  }
  EXPECT_EQ(resolve_match_display_path(text_md, root, false), "docs/report.pdf");

  // With the owner gone the member still shows under the owner's path, and only the flag tells
  // that this file no longer exists.
  fs::remove(tree.path("docs/report.pdf"));
  EXPECT_EQ(normalize_display_path(text_md, root, false, "fb"), std::make_pair(std::string("docs/report.pdf"), true));

  // An owner outside the query root shows as the fallback passed through the owner
  // mapping: with the member itself as fallback, that is the owner's path.
  const fs::path sub = root / "notes";
  EXPECT_EQ(normalize_display_path(text_md, sub, false, text_md).first, tree.path("docs/report.pdf"));
  // The member lies outside sub, yet the result is the owner's absolute path and not nullopt,
  // which is what a file that cannot be resolved gives.
  EXPECT_EQ(resolve_match_display_path(text_md, sub, false), tree.path("docs/report.pdf"));
}

}  // namespace
}  // namespace kavri::local_search::paths
