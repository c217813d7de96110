/*
 * Checks how JavaScript package names and Go import paths map to directories of the repository.
 * The JavaScript tests write package.json manifests and then ask for one path or for the whole
 * name map, which is cached per root for the life of the process. Each test therefore uses fresh
 * roots, and moves file times forward where it needs a rewrite to be noticed. The Go test works
 * from the go.mod at the root.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

namespace fs = std::filesystem;
using kavri::testing::RepoFixture;

// The name is inserted without escaping, so it must not contain quotes or backslashes.
std::string name_json(std::string_view name) { return "{\"name\": \"" + std::string(name) + "\"}"; }

// Moves a file's modification time, so a rewrite is seen even within one clock tick.
void touch_later(const fs::path& path, int seconds) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST(JsWorkspace, ResolvesScopedAndBareNamesWithSubPaths) {
  RepoFixture repo;
  EXPECT_FALSE(code_relation_js_workspace_path(repo.root(), "a"));  // no root manifest yet
  repo.write("packages/a/package.json", name_json("a"));
  EXPECT_FALSE(code_relation_js_workspace_path(repo.root(), "a")) << "a member alone makes no workspace";

  repo.write("package.json", name_json("app"));
  repo.write("packages/ui/package.json", name_json("@acme/ui"));
  // A scoped name takes two segments, @acme/ui, and the rest is appended to the package directory.
  // src/button was never written, so the result is a path to probe and not a promise that it
  // exists.
  EXPECT_EQ(code_relation_js_workspace_path(repo.root(), "@acme/ui/src/button"), repo.abs("packages/ui/src/button"));
  EXPECT_EQ(code_relation_js_workspace_path(repo.root(), "@acme/ui"), repo.abs("packages/ui"));
  EXPECT_FALSE(code_relation_js_workspace_path(repo.root(), "@acme"));
  // The root package is in the map too, so its own name leads back to the root.
  EXPECT_EQ(code_relation_js_workspace_path(repo.root(), "app/lib"), repo.abs("lib"));
  EXPECT_EQ(code_relation_js_workspace_path(repo.root(), "a//x"), repo.abs("packages/a/x"));
}

TEST(JsWorkspace, FirstDirectoryWinsAndOddEntriesAreSkipped) {
  RepoFixture repo;
  repo.write("package.json", name_json("root"));
  // The name dup appears three times and packages/a keeps it: packages is read before apps, and a
  // before b. The root is read first of all, so apps/d cannot take over its name.
  repo.write("packages/a/package.json", name_json("dup"));
  repo.write("packages/b/package.json", name_json("dup"));
  repo.write("apps/c/package.json", name_json("dup"));
  repo.write("apps/d/package.json", name_json("root"));
  repo.write("packages/node_modules/package.json", name_json("nm"));
  repo.write("packages/plain-file", "x");
  // Broken JSON, a non-object, a non-string name, an empty name and a leading byte order mark each
  // drop just their own package, and the scan goes on.
  repo.write("packages/bad/package.json", "{not json");
  repo.write("packages/arr/package.json", "[1, 2]");
  repo.write("packages/num/package.json", "{\"name\": 3}");
  repo.write("packages/empty/package.json", "{\"name\": \"\"}");
  repo.write("packages/bom/package.json", "\xEF\xBB\xBF" + name_json("bom"));
  auto map = js_workspace_package_map(repo.root());
  const JsWorkspaceMap expected{{"root", repo.root().generic_string()},
                                {"dup", repo.abs("packages/a").generic_string()}};
  EXPECT_EQ(*map, expected);
}

TEST(JsWorkspace, ScansAtMostFiveHundredDirectories) {
  RepoFixture repo;
  repo.write("package.json", name_json("root"));
  // The root uses one of the 500 places, so 499 directories remain, p1000 to p1498. Directories
  // without a manifest count as well, and apps/x is never reached.
  for (int i = 0; i < 600; ++i) repo.mkdir("packages/p" + std::to_string(1000 + i));
  repo.write("apps/x/package.json", name_json("x"));
  auto dirs = js_workspace_package_dirs(repo.root());
  ASSERT_EQ(dirs.size(), 500u);
  EXPECT_EQ(dirs.front(), repo.root());
  EXPECT_EQ(dirs.back(), repo.abs("packages/p1498"));
}

TEST(JsWorkspace, CacheFollowsTheRootManifestOnly) {
  RepoFixture repo;
  repo.write("package.json", name_json("root"));
  repo.write("packages/a/package.json", name_json("a"));
  EXPECT_EQ(js_workspace_package_map(repo.root())->count("a"), 1u);

  touch_later(repo.write("packages/a/package.json", name_json("a2")), 5);
  EXPECT_EQ(js_workspace_package_map(repo.root())->count("a2"), 0u) << "a member edit is not seen while cached";

  // The root manifest gets the same text again, so its newer time is what makes the map be rebuilt
  // and a2 appear.
  touch_later(repo.write("package.json", name_json("root")), 10);
  EXPECT_EQ(js_workspace_package_map(repo.root())->count("a2"), 1u);
}

TEST(JsWorkspace, InsertIntoAFullCacheClearsIt) {
  // Keeping every tree alive gives each insert a root path of its own.
  std::vector<std::unique_ptr<RepoFixture>> repos;
  auto insert_new_root = [&] {
    repos.push_back(std::make_unique<RepoFixture>());
    repos.back()->write("package.json", "{}");
    js_workspace_package_map(repos.back()->root());
    return detail::js_workspace_map_cache_size();
  };
  // Other tests of this process may have filled it: insert until a clear is seen.
  std::size_t size = 0;
  // A clear leaves just the new entry, hence size 1. Starting from 1, seven inserts reach 8 and
  // the eighth clears, so nine tries are enough from any fill.
  for (int i = 0; i < 9 && size != 1; ++i) size = insert_new_root();
  ASSERT_EQ(size, 1u);
  for (int i = 0; i < 7; ++i) size = insert_new_root();
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(insert_new_root(), 1u) << "the ninth insert clears all eight";
  // An empty map is cached too, and resolves nothing.
  EXPECT_FALSE(code_relation_js_workspace_path(repos.back()->root(), "x"));
  // The lookup above found the cached empty map, so it added no entry.
  EXPECT_EQ(detail::js_workspace_map_cache_size(), 1u);
}

TEST(GoModule, MapsImportPathsOfTheRootModule) {
  RepoFixture repo;
  EXPECT_FALSE(code_relation_go_module_name(repo.root()));
  repo.write("go.mod", "// header\n  module   acme/shop  \r\nmodule other/mod\n");
  // Spaces and the carriage return around the name are trimmed, and the first module line wins
  // over the later one.
  EXPECT_EQ(code_relation_go_module_name(repo.root()), "acme/shop");
  EXPECT_EQ(code_relation_go_module_path(repo.root(), "acme/shop/pkg/sub"), repo.abs("pkg/sub"));
  EXPECT_EQ(code_relation_go_module_path(repo.root(), "acme/shop"), repo.root());
  // The module name must end at a slash or at the end of the path, so a shared text prefix is not
  // enough.
  EXPECT_FALSE(code_relation_go_module_path(repo.root(), "acme/shopx"));
  EXPECT_FALSE(code_relation_go_module_path(repo.root(), "other/mod/x"));

  repo.write("go.mod", "module\tacme/tabbed\nmodule\n");
  // Neither a tab after the keyword nor a bare module line yields a name, and the name read before
  // the rewrite is gone.
  EXPECT_FALSE(code_relation_go_module_name(repo.root()));
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
