/*
 * Covers the helpers that decide which page rows may be given up and how a path is read: query
 * mentions, victim selection and its filter, display keys, file roles and the metadata drop.
 * Victims are row indices into the page, and the first ten rows form a band that neither selection
 * function touches. Roles are judged from the file name first and from the text second, so those
 * tests write real files under a temporary root. The role cache is passed in by the caller and
 * carries answers from one call to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/diversity.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using ::testing::ElementsAre;

TEST(QueryMentionsPathComponent, WholeTokensAndSimpleVariants) {
  struct Case {
    const char* query;
    const char* component;
    bool expected;
  };
  // Matching is by whole token. A component may also match after losing trailing digits or a
  // plural s, or when its underscores appear as spaces or hyphens in the query.
  const Case cases[] = {
      {"fix Canvas resize", " canvas ", true},
      {"canvas_resize fails", "canvas", false},  // "_" joins the token
      {"the canvases", "canvas", false},
      {"broken parser", "parser2", true},       // trailing digits dropped
      {"ab broken", "ab12", false},             // fewer than 4 characters would remain
      {"the parser fails", "parsers", true},    // plural dropped
      {"http client times out", "http_client", true},
      {"http-client times out", "http_client", true},
      {"models are wrong", "models", false},    // anchor stopword
      {"see utils", "UTILS", false},
      {"resized window", "resize", false},
      {"", "canvas", false},
      {"canvas", "", false},
      {"crash in __init__.py", "__init__.py", true},
      {"crash in the pkg package", "__init__.py", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_mentions_path_component(c.query, c.component), c.expected) << c.query << " / " << c.component;
  }
}

TEST(VictimSupply, DuplicatesThenSupportRowsOutsideTheBand) {
  std::vector<std::string> paths{"A.py", "B.py", "C.py", "D.py", "E.py", "F.py", "G.py", "H.py", "I.py", "J.py"};
  paths.insert(paths.end(), {"A.py", "tests/test_k.py", "tests/test_k.py"});
  const auto page = rows_of(paths);
  // Rows 10 and 12 repeat a file seen earlier on the page, so they come first. Row 11 is the first
  // sight of test_k.py and qualifies merely as a support file, which is why it follows 12. Passing
  // false removes that second group.
  EXPECT_THAT(code_file_rescue_victim_indices(page), ElementsAre(10, 12, 11));
  EXPECT_THAT(code_file_rescue_victim_indices(page, false), ElementsAre(10, 12));
  EXPECT_TRUE(code_file_rescue_victim_indices(rows_of(filler(0, 10))).empty());

  // Case matters; a support file first seen in the band is a victim only by its second row.
  std::vector<std::string> other = filler(0, 9);
  other.push_back("tests/test_x.py");
  other.insert(other.end(), {"src/A.py", "src/a.py", "src/x.py", "tests/test_x.py"});
  EXPECT_THAT(code_file_rescue_victim_indices(rows_of(other)), ElementsAre(13));
}

TEST(VictimSupply, FallbackTailNeverReachesTheBand) {
  const auto page = rows_of(filler(0, 15));
  // The last three of 15 rows. Asking for 20 below is cut at index 10, and a page of exactly ten
  // rows has no tail to give.
  EXPECT_THAT(code_file_rescue_fallback_victim_indices(page, 3), ElementsAre(12, 13, 14));
  EXPECT_THAT(code_file_rescue_fallback_victim_indices(page, 20), ElementsAre(10, 11, 12, 13, 14));
  EXPECT_TRUE(code_file_rescue_fallback_victim_indices(page, 0).empty());
  EXPECT_TRUE(code_file_rescue_fallback_victim_indices(rows_of(filler(0, 10)), 5).empty());
}

TEST(VictimSupply, FilterDropsQueryNamedSourcesAndProtectedFiles) {
  std::vector<std::string> paths = filler(0, 10);
  paths.insert(paths.end(), {"src/render/canvas.py", "tests/test_canvas.py", "src/kept.py", "src/guarded.py"});
  const auto page = rows_of(paths);
  // Index 12 is listed twice on purpose: the filter keeps order and repeats and does not
  // deduplicate.
  const std::vector<std::size_t> all{10, 11, 12, 13, 12};
  // Row 10 goes because the query names canvas, and row 13 because it is protected. Row 11 also
  // has canvas in its name but is a support file, so the query does not shield it.
  EXPECT_THAT(filter_protected_victims(all, page, {"src/guarded.py"}, "canvas resize"), ElementsAre(11, 12, 12));
  EXPECT_THAT(filter_protected_victims(all, page, {"src/guarded.py"}, ""), ElementsAre(10, 11, 12, 12));
  EXPECT_TRUE(is_query_named_source("resize render", "src/render/other.py"));  // by its parent
  EXPECT_FALSE(is_query_named_source("", "src/render/canvas.py"));
}

TEST(DisplayKey, OnlyFilesInsideTheRootChange) {
  RepoFixture repo;
  RepoFixture outside;
  repo.write("pkg/mod.py", "x = 1\n");
  outside.write("far.py", "x = 1\n");
  EXPECT_EQ(display_key("pkg/mod.py", std::nullopt), "pkg/mod.py");
  EXPECT_EQ(display_key("/abs/anything.py", std::nullopt), "/abs/anything.py");
  // An absolute path inside the root becomes relative to it, so the same file has one key however
  // it was spelled. Paths outside the root and relative paths to absent files come back as given.
  EXPECT_EQ(display_key(repo.abs("pkg/mod.py").string(), repo.root()), "pkg/mod.py");
  EXPECT_EQ(display_key(outside.abs("far.py").string(), repo.root()), outside.abs("far.py").string());
  EXPECT_EQ(display_key("pkg/missing.py", repo.root()), "pkg/missing.py");
}

TEST(FileRoles, NameNominatesTextConfirms) {
  RepoFixture repo;
  repo.write("pkg/__init__.py", "from .core import run\n__all__ = ['run']\n");
  repo.write("lib/__init__.py", "def helper():\n    return 1\n");
  repo.write("pkg/version.py", "VERSION = '1.0'\n");
  FileRoleCache cache;
  EXPECT_EQ(cached_code_file_role("src/app/views.py", repo.root(), cache), "implementation");
  // Both __init__.py files are nominated by name. This one merely re-exports and is a surface,
  // while the one in lib defines a function and counts as implementation.
  EXPECT_EQ(cached_code_file_role("pkg/__init__.py", repo.root(), cache), "surface");
  EXPECT_EQ(cached_code_file_role("lib/__init__.py", repo.root(), cache), "implementation");
  // With no text to read, the name decides for __init__.py. Metadata is stricter: the absent
  // version.py below falls back to implementation, since nothing confirms it.
  EXPECT_EQ(cached_code_file_role("gone/__init__.py", repo.root(), cache), "surface");
  // Text handed in by the caller is judged in place of the file, which does not exist on disk
  // here.
  EXPECT_EQ(cached_code_file_role("other/__init__.py", repo.root(), cache, std::string("class Thing:\n  pass\n")),
            "implementation");
  EXPECT_EQ(cached_code_file_role("pkg/version.py", repo.root(), cache), "metadata");
  EXPECT_EQ(cached_code_file_role("gone/version.py", repo.root(), cache), "implementation");
  // The first answer for a path stands.
  EXPECT_EQ(cached_code_file_role("gone/__init__.py", repo.root(), cache, std::string("def f():\n  pass\n")), "surface");
}

TEST(MetadataDrop, OnlyVerifiedMetadataLeavesTheQueue) {
  RepoFixture repo;
  repo.write("pkg/version.py", "VERSION = '1.0'\n");
  repo.write("pkg/__init__.py", "VERSION = '1.0'\n");
  repo.write("pkg/core.py", "def run(): pass\n");
  auto hit = [](const std::string& path) {
    return CodeFileRescueHit{SearchResult(-1, path, "", std::nullopt, std::nullopt, 1, 1, 1.0), 1.0, "candidate"};
  };
  const std::vector<CodeFileRescueHit> queue{hit("pkg/version.py"), hit("pkg/core.py"), hit("package.json"),
                                             hit("pkg/__init__.py"), hit("pkg/version.py")};
  std::vector<std::string> blocked;
  const auto kept = drop_metadata_rescue_hits(queue, repo.root(), blocked);
  std::vector<std::string> files;
  for (const auto& h : kept) files.push_back(h.result.file_path);
  // package.json has no file behind it, so it is not verified as metadata and stays. __init__.py
  // stays although its text is the same as that of version.py.
  EXPECT_THAT(files, ElementsAre("pkg/core.py", "package.json", "pkg/__init__.py"));
  // Both queue entries of version.py are dropped, but the file is reported once.
  EXPECT_THAT(blocked, ElementsAre("pkg/version.py"));

  std::vector<std::string> none;
  // Without a root no file can be read, so nothing is verified, dropped or reported.
  EXPECT_EQ(drop_metadata_rescue_hits(queue, std::nullopt, none).size(), queue.size());
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
