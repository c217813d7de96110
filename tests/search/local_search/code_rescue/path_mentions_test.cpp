/*
 * Checks the small path rules that decide whether a query names a file or its directory. One rule
 * blocks directories such as examples or vendor unless the query mentions them, another recognises
 * documentation pages, and a third reports separately whether the stem and the directory are
 * named. The last test needs real files, because it asks whether a package surface merely passes
 * on an implementation ranked above it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;

TEST(CounterpartBlockedDir, OnlyBlockedComponentsTheQueryLeavesUnnamed) {
  struct Case {
    const char* query;
    const char* path;
    bool blocked;
  };
  // One blocked component that the query leaves unnamed is enough: "contrib" is named in
  // contrib/experimental/x.py, but experimental is not. Case is ignored, the last component counts
  // too (pkg/build), and the words "third party" name third_party. The query "example" covers the
  // directory examples, but not the other way round.
  for (const Case& c : std::initializer_list<Case>{
           {"error in foo", "examples/foo/bar.py", true},
           {"the examples are wrong", "examples/foo/bar.py", false},
           {"the example is wrong", "examples/foo/bar.py", false},
           // The plural rule only drops a letter: "examples" does not name "example".
           {"the examples are wrong", "example/foo/bar.py", true},
           {"error in foo", "pkg/build", true},
           {"error in foo", "Vendor/x.go", true},
           {"the vendor copy", "Vendor/x.go", false},
           {"update third party code", "third_party/zlib/inflate.c", false},
           {"vendor build dist", "src/foo.py", false},
           {"contrib is fine", "contrib/experimental/x.py", true},
           {"", "node_modules/a/index.js", true},
       }) {
    EXPECT_EQ(counterpart_blocked_dir_unmentioned(c.query, c.path), c.blocked) << c.query << " / " << c.path;
  }
}

TEST(FinalBackfillDocPath, ProductPagesOutsideDependencyTrees) {
  struct Case {
    const char* path;
    bool doc;
  };
  // Only the final extension counts, in any case, and it needs a stem before it, so notes.md.bak
  // and a bare .md fail. Dependency directories are also matched without regard to case.
  for (const Case& c : std::initializer_list<Case>{{"docs/Guide.MD", true},
                                                  {"a/b.rst", true},
                                                  {"index.html", true},
                                                  {"node_modules/pkg/README.md", false},
                                                  {"Site-Packages/x/README.md", false},
                                                  {"site/index.htm", false},
                                                  {"notes.md.bak", false},
                                                  {".md", false},
                                                  {"docs/", false},
                                                  {"src/foo.py", false}}) {
    EXPECT_EQ(is_final_backfill_doc_path(c.path), c.doc) << c.path;
  }
}

TEST(PathSpecificQueryMentions, StemAndOwnDirectoryBelowTheTopLevel) {
  struct Case {
    const char* query;
    const char* path;
    std::pair<bool, bool> named;
  };
  // The pair is stem first, then directory. In package/module.py the directory is the top level
  // and does not count, while below src or /repo it does. With a trailing slash, src/engines/ has
  // engines as its stem, and the singular "engine" names it.
  for (const Case& c : std::initializer_list<Case>{
           {"fix the package", "package/module.py", {false, false}},
           {"fix the package", "src/package/module.py", {false, true}},
           {"fix the package", "/repo/package/module.py", {false, true}},
           {"module is slow", "module.py", {true, false}},
           {"ab.cd breaks", "pkg/ab.cd.py", {true, false}},
           {"parser breaks", "src/lib/parser.py", {true, false}},
           {"parser in the engine", "src/engine/parser.py", {true, true}},
           {"engine", "src/engines/", {true, false}},
           {".eslintrc broken", "web/.eslintrc", {true, false}},
           {"anything", "", {false, false}},
       }) {
    EXPECT_EQ(path_specific_query_mentions(c.query, c.path), c.named) << c.query << " / " << c.path;
  }
}

TEST(SurfaceVictimShield, SurfaceRidingAnImplementationAboveIt) {
  RepoFixture repo;
  repo.write("pkg/__init__.py", "from .impl import run\n");
  repo.write("pkg/impl.py", "def run():\n    pass\n");
  repo.write("pkg/module.py", "X = 1\n");
  repo.write("api/__init__.py", "def handler():\n    pass\n");
  repo.write("api/views.py", "def view():\n    pass\n");
  repo.write("other/impl.py", "def run():\n    pass\n");
  SearchScope search;
  // The map is passed to every call and collects the roles read so far, which lets the final check
  // tell whether a file was looked at.
  std::map<std::string, std::string> roles;
  // A smaller number is a higher place. The surface's rank is also passed as an argument: the
  // second call gives 2 instead of 5, which ties with the implementation and so gives no shield.
  const std::map<std::string, std::int64_t> ranks{
      {"pkg/impl.py", 2}, {"pkg/__init__.py", 5}, {"pkg/module.py", 6}, {"api/views.py", 1}, {"api/__init__.py", 7}};
  EXPECT_TRUE(surface_victim_shielded_by_implementation("pkg/__init__.py", 5, ranks, repo.root(), roles));
  // The implementation ranks below the surface, or lives in another directory.
  EXPECT_FALSE(surface_victim_shielded_by_implementation("pkg/__init__.py", 2, ranks, repo.root(), roles));
  EXPECT_FALSE(surface_victim_shielded_by_implementation(
      "pkg/__init__.py", 5, {{"other/impl.py", 1}, {"pkg/__init__.py", 5}}, repo.root(), roles));
  // Not a surface name, or a surface that defines callables itself.
  EXPECT_FALSE(surface_victim_shielded_by_implementation("pkg/module.py", 6, ranks, repo.root(), roles));
  EXPECT_FALSE(surface_victim_shielded_by_implementation("api/__init__.py", 7, ranks, repo.root(), roles));
  EXPECT_EQ(roles.count("pkg/module.py"), 0u);  // decided by name, no role read
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
