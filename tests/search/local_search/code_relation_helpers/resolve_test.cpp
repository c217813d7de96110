/*
 * Builds throwaway trees on disk and checks which files a single import reference resolves to for
 * script, Python, Go and Rust sources. Each test writes its files through a RepoFixture and then
 * calls resolved, which turns absolute results into root-relative names that are easy to compare.
 * ElementsAre compares position by position, so the priority order of the results is under test as
 * well as their presence. The last test touches no disk and checks the extension list alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

namespace fs = std::filesystem;
using kavri::testing::RepoFixture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The display paths of what one reference of `source` resolves to.
std::vector<std::string> resolved(const RepoFixture& repo, std::string_view source, std::string_view ref,
                                  const std::optional<std::string>& file_type = std::nullopt) {
  std::vector<std::string> out;
  // The source is only joined to the root and may name a file that was never written. A result
  // with no display path is kept as "<outside>", so a path that leaves the root fails the
  // comparison instead of vanishing.
  for (const auto& path : code_relation_existing_paths(repo.abs(source), repo.root(), ref, file_type))
    out.push_back(code_relation_display_path(path, repo.root()).value_or("<outside>"));
  return out;
}

TEST(CodeRelationResolution, ProbesExtensionsAndSurfacesInPriorityOrder) {
  RepoFixture repo;
  for (auto f : {"src/app.ts", "src/util.ts", "src/util.js", "src/util.rs", "pkg/mod.py", "src/components.tsx",
                 "src/components/index.ts", "src/components/src/index.ts", "src/Util2.ts"})
    repo.write(f);
  // A leading "./" starts from the directory of the source, here src. With no extension given,
  // every existing match is returned in candidate order, so .ts comes before .js and .rs.
  EXPECT_THAT(resolved(repo, "src/app.ts", "./util"), ElementsAre("src/util.ts", "src/util.js", "src/util.rs"));
  // The same text from pkg/mod.py means pkg/util, which has no file under any extension.
  EXPECT_THAT(resolved(repo, "pkg/mod.py", "./util"), IsEmpty());
  EXPECT_THAT(resolved(repo, "src/app.ts", "./util.js"), ElementsAre("src/util.js"));
  repo.write("src/only.ts");
  EXPECT_THAT(resolved(repo, "src/app.ts", "./only.js"), IsEmpty()) << "an explicit extension is never swapped";
  // A file beside the source comes first, then the index file of a directory with that name, then
  // the index file in that directory's src folder.
  EXPECT_THAT(resolved(repo, "src/app.ts", "./components"),
              ElementsAre("src/components.tsx", "src/components/index.ts", "src/components/src/index.ts"));
  EXPECT_THAT(resolved(repo, "src/app.ts", "./util", "py"), IsEmpty());
  // The filter is trimmed and lower-cased before use, so " JS " keeps just the .js file.
  EXPECT_THAT(resolved(repo, "src/app.ts", "./util", " JS "), ElementsAre("src/util.js"));
  EXPECT_THAT(resolved(repo, "src/app.ts", "./util2"), IsEmpty()) << "the disk spells it Util2.ts";
  // A leading slash means the repository root, not the file system root, and a bare path is tried
  // from the root too.
  EXPECT_THAT(resolved(repo, "pkg/mod.py", "/src/util"), ElementsAre("src/util.ts", "src/util.js", "src/util.rs"));
  EXPECT_THAT(resolved(repo, "pkg/mod.py", "src/util"), ElementsAre("src/util.ts", "src/util.js", "src/util.rs"));
  EXPECT_THAT(resolved(repo, "src/app.ts", "  ./util.rs\t"), ElementsAre("src/util.rs"));
}

TEST(CodeRelationResolution, PythonRelativeAndDottedModules) {
  RepoFixture repo;
  for (auto f : {"pkg/__init__.py", "pkg/mod.py", "pkg/sub/__init__.py", "pkg/sub/x.py"}) repo.write(f);
  // One dot is the package that holds the source and each further dot climbs one level. With no
  // name after the dots, the answer is that package's __init__.py.
  EXPECT_THAT(resolved(repo, "pkg/sub/x.py", ".."), ElementsAre("pkg/__init__.py"));
  EXPECT_THAT(resolved(repo, "pkg/sub/x.py", "..mod"), ElementsAre("pkg/mod.py"));
  EXPECT_THAT(resolved(repo, "pkg/sub/x.py", "."), ElementsAre("pkg/sub/__init__.py"));
  // Without leading dots the name counts from the repository root and its dots become slashes:
  // pkg.mod gives pkg/mod.py.
  EXPECT_THAT(resolved(repo, "pkg/sub/x.py", "pkg.mod"), ElementsAre("pkg/mod.py"));
  EXPECT_THAT(resolved(repo, "pkg/mod.py", "pkg.sub"), ElementsAre("pkg/sub/__init__.py"));
}

TEST(CodeRelationResolution, GoPackagesTakeTheirNamesakeFirstAndAtMostTwelveFiles) {
  RepoFixture repo;
  repo.write("go.mod", "module acme/shop\n");
  repo.write("cmd/main.go");
  for (auto f : {"store.go", "Zeta.go", "a.go", "b_test.go", "z.go", "notes.md"}) repo.write("internal/store/" + std::string(f));
  // The module name from go.mod is cut off, leaving internal/store. The file named after the
  // directory leads, and the rest follow in byte order, which puts Zeta.go before a.go. The test
  // file and the Markdown file are left out.
  EXPECT_THAT(resolved(repo, "cmd/main.go", "acme/shop/internal/store"),
              ElementsAre("internal/store/store.go", "internal/store/Zeta.go", "internal/store/a.go",
                          "internal/store/z.go"));
  EXPECT_THAT(resolved(repo, "cmd/main.py", "acme/shop/internal/store"), IsEmpty()) << "only Go sources list a package";
  // Numbering from 10 keeps two digits in every name, so name order equals number order and the
  // first twelve are f10 to f21.
  for (int i = 0; i < 20; ++i) repo.write("big/f" + std::to_string(10 + i) + ".go");
  std::vector<std::string> first12;
  for (int i = 0; i < 12; ++i) first12.push_back("big/f" + std::to_string(10 + i) + ".go");
  EXPECT_THAT(resolved(repo, "cmd/main.go", "acme/shop/big"), ElementsAreArray(first12));
}

TEST(CodeRelationResolution, RustPaths) {
  RepoFixture repo;
  for (auto f : {"src/net/client.rs", "src/util.rs", "net/mod.rs"}) repo.write(f);
  EXPECT_THAT(resolved(repo, "src/net/client.rs", "super::util"), ElementsAre("src/util.rs"));
  // One super and two supers both end at src/util.rs from this source, so the extra step must not
  // lose the match.
  EXPECT_THAT(resolved(repo, "src/net/client.rs", "super::super::util"), ElementsAre("src/util.rs"));
  // The directory src/net exists but has no mod.rs, so crate::net is found at net/mod.rs under the
  // root.
  EXPECT_THAT(resolved(repo, "src/net/client.rs", "crate::net"), ElementsAre("net/mod.rs"));
  EXPECT_THAT(resolved(repo, "src/net/client.rs", "self::super"), IsEmpty());
}

TEST(CodeRelationResolution, RejectsWhatCannotNameARepositoryImplementationFile) {
  RepoFixture repo;
  // The source sits three levels deep, so "../../../../x" climbs one level above the root. A file
  // x.ts does exist at the root, which shows that the climb is refused and not stopped at the
  // root.
  repo.write("a/b/c/src.ts");
  // The directory and test-name references below have a matching file here, so their empty results
  // come from where the file lives or how it is named, not from a missing file.
  for (auto f : {"node_modules/lib/index.ts", "vendor/v.ts", "Build/gen.ts", "src/util.test.ts", "tests/helper.ts",
                 "x.ts", "src/ok.ts"})
    repo.write(f);
  for (auto ref : {"../../../../x", "http://host/x", "#alias/x", "./a b", "./a\tb", "node_modules/lib", "vendor/v",
                   "Build/gen", "src/util.test", "tests/helper"})
    EXPECT_THAT(resolved(repo, "a/b/c/src.ts", ref), IsEmpty()) << ref;

  const std::string long_name(235, 'n');  // "./" + 235 + ".ts": 240 characters
  // The file name is 238 bytes long, within the usual limit of 255 for one name, so the tree can
  // hold it.
  repo.write("a/b/c/" + long_name + ".ts");
  EXPECT_THAT(resolved(repo, "a/b/c/src.ts", "./" + long_name + ".ts"), ElementsAre("a/b/c/" + long_name + ".ts"));
  EXPECT_THAT(resolved(repo, "a/b/c/src.ts", "./" + long_name + "x.ts"), IsEmpty()) << "241 characters";
}

TEST(CodeRelationResolution, SymbolicLinks) {
  RepoFixture repo;
  RepoFixture outside;
  repo.write("src/x.ts");
  repo.link("x.ts", "src/x.js");
  outside.write("f.py");
  repo.link(outside.root().string(), "link");
  repo.write("app.py");
  // src/x.js is a link to x.ts, so both candidates are one real file and it is listed once.
  EXPECT_THAT(resolved(repo, "src/app.ts", "./x"), ElementsAre("src/x.ts"));
  // link/f.py can be opened through the link, but its real location is in the other tree, so it is
  // not a result.
  EXPECT_THAT(resolved(repo, "app.py", "link.f"), IsEmpty());
  // The display path goes by the path as written: link/f.py lies under the root by spelling,
  // wherever the link leads.
  EXPECT_EQ(code_relation_display_path(repo.abs("link/f.py"), repo.root()), "link/f.py");
  EXPECT_FALSE(code_relation_display_path(outside.abs("f.py"), repo.root()));
}

TEST(CodeRelationResolution, CandidateExtensionOrder) {
  auto none = code_relation_candidate_extensions(std::nullopt, ".md");
  ASSERT_EQ(none.size(), 29u);
  EXPECT_THAT(std::vector<std::string>(none.begin(), none.begin() + 12),
              ElementsAre(".py", ".ts", ".tsx", ".js", ".jsx", ".go", ".rs", ".rb", ".java", ".kt", ".c", ".cc"));
  EXPECT_EQ(none.back(), ".zig");
  // The filter and the source's extension are lower-cased and moved to the front in that order,
  // and the default order follows without a second .py. Other extensions stay in this list,
  // although a filtered lookup returns no files of other types.
  auto go = code_relation_candidate_extensions("GO", ".PY");
  EXPECT_THAT(std::vector<std::string>(go.begin(), go.begin() + 3), ElementsAre(".go", ".py", ".ts"));
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
