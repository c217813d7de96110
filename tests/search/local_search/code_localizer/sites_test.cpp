/*
 * Builds small repositories on disk, runs the definition scan over them and checks which files are
 * named as the home of a symbol. A test picks language families, a scope or a file type through
 * the options, and the resulting map is compared whole, so an extra site fails as surely as a lost
 * one. Failures do not surface as errors: the scan returns an empty map and logs a warning, which
 * is why the log is captured beside the result. The last test runs no scan and checks the ripgrep
 * argument list itself.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "localizer_repo.h"
#include "scoped_env.h"

namespace kavri::local_search::code_localizer {
namespace {

using testing::LocalizerRepo;
using V = std::vector<std::string>;

// The js family covers TypeScript too: rename is found in a .ts file below, and the argv test
// expects the types js and ts.
const V ALL{"js", "python", "go"};

// Sets just the three filters the tests vary; the timeout and the unreadable sink keep their
// defaults unless a test sets them on the returned value.
DefinitionSitesOptions with(V families, std::optional<std::string> scope = std::nullopt,
                            std::optional<std::string> file_type = std::nullopt) {
  DefinitionSitesOptions options;
  options.families = std::move(families);
  options.scope = std::move(scope);
  options.file_type = std::move(file_type);
  return options;
}

TEST(DefinitionSites, OnePassFindsEachSymbolInImplementationFilesOnly) {
  LocalizerRepo repo;
  repo.write_standard();
  // The capture has to exist before the scan runs, or a warning from the scan would be missed.
  rt::log::CaptureSink sink;
  // $store holds a regex metacharacter, so it is found only if names are escaped before they go
  // into a pattern.
  const V symbols{"useState", "rename", "$store", "crawl", "parse_config", "load_settings", "handle_request",
                  "HandleRequest", "RetryPolicy", "MAX_RETRIES", "neverDefined"};
  const DefinitionSites sites = definition_sites(symbols, repo.root(), with(ALL));
  // Test files, declarations, minified bundles, tests/ and any-case vendor and
  // build trees never count; a symbol found nowhere is absent, not empty.
  const DefinitionSites expected{
      {"useState", {"web/src/hooks.js"}},       {"rename", {"web/src/scope.ts"}},
      {"$store", {"web/src/store.js"}},         {"crawl", {"web/src/store.js"}},
      {"parse_config", {"app/config/loader.py"}}, {"load_settings", {"app/config/loader.py"}},
      {"handle_request", {"app/server.py"}},    {"HandleRequest", {"svc/retry.go"}},
      {"RetryPolicy", {"svc/retry.go"}},        {"MAX_RETRIES", {"svc/retry.go"}},
  };
  EXPECT_EQ(sites, expected);
  EXPECT_TRUE(testing::warnings(sink).empty());

  // A filter can remove a symbol altogether: .py drops useState, whose site is a .js file, and the
  // scope web drops parse_config, which sits under app/. Paths in the result still start at the
  // repository root, not at the scope.
  EXPECT_EQ(definition_sites({"useState", "parse_config"}, repo.root(), with(ALL, std::nullopt, ".py")),
            (DefinitionSites{{"parse_config", {"app/config/loader.py"}}}));
  EXPECT_EQ(definition_sites({"useState", "parse_config"}, repo.root(), with(ALL, "web")),
            (DefinitionSites{{"useState", {"web/src/hooks.js"}}}));
  EXPECT_EQ(definition_sites({"useState"}, repo.root(), with({"python"})), DefinitionSites{});
}

TEST(DefinitionSites, AuxiliaryTreesCountOnlyWithoutAnotherSite) {
  LocalizerRepo repo;
  repo.write("src/a.js", "export function fooBar() {}\n");
  repo.write("scripts/a.js", "export function fooBar() {}\n");
  repo.write("tools/b.py", "def baz_qux():\n    pass\n");
  repo.write("src/lib/two.py", "def baz_qux():\n    pass\ndef fooBar():\n    pass\n");
  repo.write("src/lib/one.py", "def only_tool():\n    pass\n");
  repo.write("tools/c.py", "def only_tool():\n    pass\n");
  // fooBar has three definitions: scripts/a.js gives way to the other two, which both stay
  // although one is JavaScript and one Python. The two tools/ files lose in the same way to
  // src/lib/.
  EXPECT_EQ(definition_sites({"fooBar", "baz_qux", "only_tool"}, repo.root(), with(ALL)),
            (DefinitionSites{{"fooBar", {"src/a.js", "src/lib/two.py"}},
                             {"baz_qux", {"src/lib/two.py"}},
                             {"only_tool", {"src/lib/one.py"}}}));
  // With no competing site the scripts/ file is the answer, so auxiliary trees are ranked behind
  // others rather than excluded from the scan.
  repo.write("scripts/d.js", "function onlyScript() {}\n");
  EXPECT_EQ(definition_sites({"onlyScript"}, repo.root(), with({"js"})),
            (DefinitionSites{{"onlyScript", {"scripts/d.js"}}}));
}

TEST(DefinitionSites, ARepositoryNamedLikeAnExcludedTreeIsScanned) {
  // Exclusions must apply to paths below the root. If the root's own name counted, a checkout
  // called build would yield nothing.
  LocalizerRepo repo("build");
  repo.write("src/a.py", "def parse_config():\n    pass\n");
  EXPECT_EQ(definition_sites({"parse_config"}, repo.root(), with({"python"})),
            (DefinitionSites{{"parse_config", {"src/a.py"}}}));
}

TEST(DefinitionSites, ScanFailuresAreAnEmptyMapAndOneWarning) {
  LocalizerRepo repo;
  repo.write_standard();
  {
    rt::log::CaptureSink sink;
    EXPECT_TRUE(definition_sites({"neverDefined"}, repo.root(), with(ALL)).empty());
    EXPECT_TRUE(testing::warnings(sink).empty());  // exit 1 is a clean, empty scan
  }
  {
    rt::log::CaptureSink sink;
    // No symbols or no families means there is nothing to look for, which is an empty answer and
    // not a failure.
    EXPECT_TRUE(definition_sites({}, repo.root(), with(ALL)).empty());
    EXPECT_TRUE(definition_sites({"useState"}, repo.root(), with({})).empty());
    EXPECT_TRUE(testing::warnings(sink).empty());
  }
  // Each call opens its own capture, so the count of one warning belongs to that scan alone.
  const auto expect_failed = [&](const std::filesystem::path& root, double timeout) {
    rt::log::CaptureSink sink;
    DefinitionSitesOptions options = with(ALL);
    options.timeout_sec = timeout;
    EXPECT_TRUE(definition_sites({"useState"}, root, options).empty());
    const V messages = testing::warnings(sink);
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 is a prefix test; the text after the first line may vary with the
    // cause.
    EXPECT_EQ(messages[0].rfind("Code localizer definition scan failed\n", 0), 0u) << messages[0];
  };
  expect_failed(repo.root() / "missing", 10.0);
  // A timeout of zero leaves the scan no time to finish.
  expect_failed(repo.root(), 0.0);
  {
    // PATH points at an empty directory, so rg cannot be found. The directory sits beside the
    // repository, not inside the tree being scanned.
    const std::filesystem::path empty_bin = repo.root().parent_path() / "empty-bin";
    std::filesystem::create_directories(empty_bin);
    testing::ScopedEnv path("PATH", empty_bin.string());
    expect_failed(repo.root(), 10.0);
  }
}

TEST(DefinitionSites, PathsRipgrepCannotOpenGoToTheSinkWhileTheOtherSitesStand) {
  LocalizerRepo repo;
  repo.write("app/ok.py", "def parse_config():\n    pass\n");
  repo.write_too_deep("deep", "def parse_config():\n    pass\n");
  rt::log::CaptureSink sink;
  V unreadable;
  DefinitionSitesOptions options = with({"python"});
  // The options keep a pointer to this vector, so it must outlive the scan.
  options.unreadable_sink = &unreadable;
  const DefinitionSites expected{{"parse_config", {"app/ok.py"}}};
  EXPECT_EQ(definition_sites({"parse_config"}, repo.root(), options), expected);
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_EQ(unreadable[0].rfind("deep/ddd", 0), 0u) << unreadable[0];
  // Without a sink the result is the same, and the skipped path causes no warning either.
  EXPECT_EQ(definition_sites({"parse_config"}, repo.root(), with({"python"})), expected);
  EXPECT_TRUE(testing::warnings(sink).empty());
}

TEST(DefinitionScanArgv, SlotTypesPatternsAndSearchPath) {
  const V one = definition_scan_argv({"$store"}, {"python"}, std::nullopt);
  ASSERT_GE(one.size(), 4u);
  EXPECT_EQ(V(one.begin(), one.begin() + 9),
            (V{"rg", "--no-config", "--json", "--no-messages", "--hidden", "--max-count", "3", "-g", "!.git"}));
  // With no scope the search path is the current directory, placed after -- so that it cannot be
  // read as an option.
  EXPECT_EQ(V(one.end() - 6, one.end()),
            (V{"-e", R"(^\s*(async\s+)?def\s+\$store\b)", "-e", R"(^\s*class\s+\$store\b)", "--", "."}));
  EXPECT_EQ(std::count(one.begin(), one.end(), "-g"), 1 + 29 + 8);
  EXPECT_NE(std::find(one.begin(), one.end(), "!**/__mocks__/**"), one.end());
  // Each glob takes two entries, the flag and its value, so 56 entries further on is 28 globs
  // later. This pins the order as well as the presence of the exclusions.
  EXPECT_EQ(*(std::find(one.begin(), one.end(), "!**/__mocks__/**") + 56), "!**/vendor/**");

  const V all = definition_scan_argv({"useState", "rename"}, ALL, "");
  V types;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] == "-t") types.push_back(all[i + 1]);
  }
  EXPECT_EQ(types, (V{"js", "ts", "py", "go"}));
  V patterns;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] == "-e") patterns.push_back(all[i + 1]);
  }
  // Both names share one alternation, so the number of patterns depends on the families and not on
  // the symbols: js fills 0 to 4, python 5 and 6, go 7 to 9.
  ASSERT_EQ(patterns.size(), 10u);
  EXPECT_EQ(patterns[0], definition_patterns("(?:useState|rename)", "js")[0]);
  EXPECT_EQ(patterns[5], definition_patterns("(?:useState|rename)", "python")[0]);
  EXPECT_EQ(patterns[7], definition_patterns("(?:useState|rename)", "go")[0]);
  EXPECT_EQ(all.back(), ".");
  EXPECT_EQ(definition_scan_argv({"a_b"}, {"go"}, "pkg/sub").back(), "pkg/sub");
}

}  // namespace
}  // namespace kavri::local_search::code_localizer
