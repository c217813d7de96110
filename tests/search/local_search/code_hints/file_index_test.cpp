// The repository code file index built from one real listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/scan/rg_status.h"
#include "hint_repo.h"
#include "scoped_env.h"

namespace {

namespace ch = kavri::local_search::code_hints;
namespace as = kavri::local_search::acquisition_scan;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The map holds positions, not paths, so it must be paired with the list it was built for: code
// maps with `display_paths`, the documentation map with `doc_display_paths`. An unknown key gives
// an empty list.
Strings at(const std::vector<std::string>& paths, const ch::OrderedPositions& map, const std::string& key) {
  Strings out;
  if (const auto* positions = map.find(key)) {
    for (std::size_t position : *positions) out.push_back(paths[position]);
  }
  return out;
}

TEST(RepoCodeFileIndex, IndexesCodeByBasenameAndStemAndDocsByStem) {
  kavri::test_support::HintRepo repo;
  // Two files with the same name in different directories show that one basename key keeps both
  // positions.
  repo.tree().write("lib/util.py", "x\n");
  repo.tree().write("pkg/util.py", "y\n");
  repo.tree().write("node_modules/dep/notes.md", "z\n");
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  const auto index = ch::build_repo_code_file_index(repo.root(), std::nullopt, 5.0, scanner);
  ASSERT_NE(index, nullptr);

  EXPECT_EQ(index->query_root, repo.root());
  Strings util = at(index->display_paths, index->by_basename, "util.py");
  // Sorted because the test does not depend on the order in which the listing returns files.
  std::sort(util.begin(), util.end());
  EXPECT_EQ(util, (Strings{"lib/util.py", "pkg/util.py"}));
  // Stem keys are lower case, while the stored path keeps its capital letter.
  EXPECT_EQ(at(index->display_paths, index->by_stem, "widgets"), Strings{"src/app/Widgets.py"});
  // The extension is matched without regard to case as well.
  EXPECT_EQ(at(index->doc_display_paths, index->doc_by_stem, "readme"), Strings{"README.MD"});
  EXPECT_EQ(at(index->doc_display_paths, index->doc_by_stem, "guide"), Strings{"docs/guide.md"});
  // Support files are indexed nowhere; documentation under installed packages is not indexed.
  EXPECT_TRUE(at(index->display_paths, index->by_stem, "test_models").empty());
  EXPECT_EQ(std::count(index->doc_display_paths.begin(), index->doc_display_paths.end(), "node_modules/dep/notes.md"),
            0);
}

TEST(RepoCodeFileIndex, FileTypeFilterComesFirst) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  const auto index = ch::build_repo_code_file_index(repo.root(), std::string("py"), 5.0, scanner);
  ASSERT_NE(index, nullptr);
  // The repository does contain documentation, so the empty list comes from the filter.
  EXPECT_TRUE(index->doc_display_paths.empty());
  // The length check comes first because `size() - 3` is unsigned and would wrap around for a
  // shorter path.
  EXPECT_TRUE(std::all_of(index->display_paths.begin(), index->display_paths.end(),
                          [](const std::string& p) { return p.size() > 3 && p.substr(p.size() - 3) == ".py"; }));
}

TEST(RepoCodeFileIndex, RootReachedThroughALinkStillYieldsRelativePaths) {
  kavri::test_support::HintRepo repo;
  kavri::test_support::TempTree outside("kavri-hint-link");
  const fs::path link = outside.root() / "repo";
  // Both scanner and index are given the link, and the paths must still come out relative to it,
  // with no trace of the link or its target.
  fs::create_directory_symlink(repo.root(), link);
  as::LocalAcquisitionScanner scanner(link.string(), std::nullopt);
  const auto index = ch::build_repo_code_file_index(link, std::nullopt, 5.0, scanner);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(at(index->display_paths, index->by_basename, "server.go"), Strings{"src/go/server.go"});
}

TEST(RepoCodeFileIndex, NoBudgetOrIncompleteListingGivesNothing) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  // Without budget the function returns before it touches the scanner.
  EXPECT_EQ(ch::build_repo_code_file_index(repo.root(), std::nullopt, 0.0, scanner), nullptr);
  EXPECT_TRUE(scanner.complete());  // no listing started

  as::ScannerOptions late;
  // An absolute time on the monotonic clock, already one second past.
  late.deadline_s = kavri::rg_status::monotonic_now() - 1.0;
  as::LocalAcquisitionScanner expired(repo.root().string(), std::nullopt, late);
  // The budget of 2.0 is positive, so the null result is due to the expired scanner.
  EXPECT_EQ(ch::build_repo_code_file_index(repo.root(), std::nullopt, 2.0, expired), nullptr);
}

TEST(RepoCodeFileIndex, FailedListingIsLoggedAndGivesNothing) {
  kavri::test_support::TempTree tree;
  std::vector<std::string> reasons;
  as::ScannerOptions options;
  // The scanner writes its reasons through this pointer, so the vector is declared first and
  // outlives it.
  options.degrade_reasons = &reasons;
  as::LocalAcquisitionScanner scanner(tree.root().string(), std::nullopt, options);
  std::shared_ptr<const ch::RepoCodeFileIndex> index;
  testing::internal::CaptureStderr();
  {
    // Points the search path at a directory this test does not create, so the listing program
    // cannot be found. The block restores the variable before the checks run.
    kavri::testing::ScopedEnv no_rg("PATH", tree.path("empty-bin"));
    index = ch::build_repo_code_file_index(tree.root(), std::nullopt, 5.0, scanner);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(index, nullptr);
  EXPECT_NE(log.find("Code hint repo listing unavailable; name legs insert nothing"), std::string::npos) << log;
  EXPECT_FALSE(scanner.complete());
  // Stops the test here if the list is empty, since `front` on an empty vector is undefined.
  ASSERT_FALSE(reasons.empty());
  EXPECT_EQ(reasons.front(), "auxiliary_acquisition_failed");
}

TEST(RepoCodeFileIndex, DisplayPathsOfListingEntries) {
  const fs::path root("/r/proj");
  // The prefix ends in a slash, so that a sibling such as "/r/project2" cannot match it.
  const Strings prefixes{"/r/proj/"};
  EXPECT_EQ(ch::index_display_path("./src/a.py", prefixes, root), "src/a.py");
  EXPECT_EQ(ch::index_display_path("src/b.py", prefixes, root), "src/b.py");
  EXPECT_EQ(ch::index_display_path("/r/proj/src/c.py", prefixes, root), "src/c.py");
  // An absolute path under neither prefix nor root has no display form.
  EXPECT_EQ(ch::index_display_path("/elsewhere/d.py", prefixes, root), std::nullopt);
  // With the root directory itself as root, only the leading slash is removed.
  EXPECT_EQ(ch::index_display_path("/r/proj/x.py", {}, fs::path("/")), "r/proj/x.py");
}

}  // namespace
