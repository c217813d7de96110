/*
 * Checks how source files are read for relation lookup and which files a source leads to. Each
 * test builds a small tree with RepoFixture, then asks for direct edges, or for the walk that also
 * passes through a package surface, and compares display paths in exact order. Results are
 * memoized while a SearchScope is alive, so a test that rewrites a file has to mind whether a
 * scope is open.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

namespace fs = std::filesystem;
using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// (display path, depth, via-surface display path or "") of each relation entry.
using Row = std::tuple<std::string, int, std::string>;
// Flattens each entry to a Row so that order, depth and surface can be compared in one assertion;
// a path with no display form shows as "?".
std::vector<Row> walk(const RepoFixture& repo, std::string_view source) {
  std::vector<Row> out;
  for (const auto& e : code_relation_paths_from_source_with_depth(repo.abs(source), repo.root(), std::nullopt))
    out.emplace_back(code_relation_display_path(e.path, repo.root()).value_or("?"), e.depth,
                     e.via_surface ? code_relation_display_path(*e.via_surface, repo.root()).value_or("?") : "");
  return out;
}

std::vector<std::string> edges(const RepoFixture& repo, std::string_view source) {
  std::vector<std::string> out;
  for (const auto& p : code_relation_direct_edges(repo.abs(source), repo.root(), std::nullopt))
    out.push_back(code_relation_display_path(p, repo.root()).value_or("?"));
  return out;
}

TEST(CodeRelationText, ReadsUpToTheByteCapAndDropsUndecodableBytes) {
  RepoFixture repo;
  repo.write("exact.py", std::string(400000, 'a'));
  // The import line is 12 bytes, so the file holds 12 + 399989 = 400001 bytes, one over the cap.
  // It is refused whole rather than cut, so its import of util.py gives no edge.
  repo.write("over.py", "import util\n" + std::string(400000 - 11, 'a'));
  repo.write("util.py");
  // The literal is split because \xfe followed by b would be read as one longer hex escape. The
  // final \xc3 opens a two-byte UTF-8 sequence that never ends, so it is dropped too.
  repo.write("bad.py", "a\xff\xfe" "b\xc3");
  repo.mkdir("dir.py");
  EXPECT_EQ(read_code_relation_text(repo.abs("exact.py"))->size(), 400000u);
  EXPECT_FALSE(read_code_relation_text(repo.abs("over.py")));
  EXPECT_THAT(edges(repo, "over.py"), IsEmpty());
  EXPECT_EQ(read_code_relation_text(repo.abs("bad.py")), "ab");
  EXPECT_FALSE(read_code_relation_text(repo.abs("missing.py")));
  EXPECT_FALSE(read_code_relation_text(repo.abs("dir.py")));
  EXPECT_THAT(edges(repo, "missing.py"), IsEmpty());
}

TEST(CodeRelationText, NamedPipesAreNotRead) {
  RepoFixture repo;
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that tried
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(repo.abs("pipe.py").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(repo.abs("go.mod").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(repo.abs("package.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_code_relation_text(repo.abs("pipe.py")));
  EXPECT_FALSE(code_relation_go_module_name(repo.root()));
  EXPECT_FALSE(js_workspace_read_package_name(repo.abs("package.json")));
}

TEST(CodeRelationEdges, BarrelImplementationComesFirstInASurface) {
  RepoFixture repo;
  // The same two imports appear in both files. In the surface, pkg.py moves ahead because its stem
  // equals the directory name; user.py keeps the order of its imports.
  repo.write("pkg/__init__.py", "from .a import x\nfrom .pkg import y\n");
  repo.write("pkg/a.py");
  repo.write("pkg/pkg.py");
  repo.write("pkg/user.py", "from .a import x\nfrom .pkg import y\n");
  EXPECT_THAT(edges(repo, "pkg/__init__.py"), ElementsAre("pkg/pkg.py", "pkg/a.py"));
  EXPECT_THAT(edges(repo, "pkg/user.py"), ElementsAre("pkg/a.py", "pkg/pkg.py"));

  // Rank 0 needs an index file as the surface and a child in the same directory whose stem is that
  // directory's name. The three calls after this one each break one of these conditions and get 1.
  EXPECT_EQ(code_relation_surface_child_rank(repo.abs("lib/parser/index.ts"), repo.abs("lib/parser/parser.ts")), 0);
  EXPECT_EQ(code_relation_surface_child_rank(repo.abs("lib/parser/index.ts"), repo.abs("lib/parser/parser.test.ts")),
            1);
  EXPECT_EQ(code_relation_surface_child_rank(repo.abs("lib/parser/index.ts"), repo.abs("lib/other/parser.ts")), 1);
  EXPECT_EQ(code_relation_surface_child_rank(repo.abs("lib/parser/main.ts"), repo.abs("lib/parser/parser.ts")), 1);
}

TEST(CodeRelationEdges, OneHopThroughAPackageSurface) {
  RepoFixture repo;
  // Both spellings of pkg resolve to one file, which is listed once. The surface is expanded
  // before the next direct import, so util.py is recorded at depth 1 through pkg although app.py
  // also imports it.
  repo.write("app.py", "import pkg\nfrom . import pkg\nimport util\n");
  // The import of app leads back to the source and is left out of its walk. The surface pkg/sub is
  // reached at depth 1 and not expanded again, so deep.py is absent there.
  repo.write("pkg/__init__.py", "import pkg.core\nimport util\nimport app\nimport pkg.sub\n");
  repo.write("pkg/core.py");
  repo.write("pkg/sub/__init__.py", "import pkg.sub.deep\n");
  repo.write("pkg/sub/deep.py");
  repo.write("util.py");
  EXPECT_THAT(walk(repo, "app.py"),
              ElementsAre(Row{"pkg/__init__.py", 0, ""}, Row{"pkg/core.py", 1, "pkg/__init__.py"},
                          Row{"util.py", 1, "pkg/__init__.py"}, Row{"pkg/sub/__init__.py", 1, "pkg/__init__.py"}));
  // A surface as the source: its sub-package surface is the one expanded.
  EXPECT_THAT(walk(repo, "pkg/__init__.py"),
              ElementsAre(Row{"pkg/core.py", 0, ""}, Row{"util.py", 0, ""}, Row{"app.py", 0, ""},
                          Row{"pkg/sub/__init__.py", 0, ""}, Row{"pkg/sub/deep.py", 1, "pkg/sub/__init__.py"}));
  EXPECT_THAT(code_relation_paths_from_source(repo.abs("app.py"), repo.root(), std::nullopt).size(), 4u);
}

TEST(CodeRelationEdges, MemoizedPerSearchByThePathAsPassed) {
  RepoFixture repo;
  repo.write("a.py", "import b\n");
  repo.write("b.py");
  repo.write("c.py");
  {
    SearchScope search;
    EXPECT_THAT(edges(repo, "a.py"), ElementsAre("b.py"));
    repo.write("a.py", "import c\n");
    EXPECT_THAT(edges(repo, "a.py"), ElementsAre("b.py")) << "a search never sees its corpus change";
    // The extra "." makes a new key, so the rewritten a.py is read and yields c.py, while the
    // first spelling still answers b.py.
    auto other_form = code_relation_direct_edges(repo.root() / "." / "a.py", repo.root(), std::nullopt);
    ASSERT_EQ(other_form.size(), 1u);
    EXPECT_EQ(other_form[0], repo.abs("c.py")) << "another spelling of the path is another key";
  }
  EXPECT_THAT(edges(repo, "a.py"), ElementsAre("c.py")) << "outside a search every call computes";
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
