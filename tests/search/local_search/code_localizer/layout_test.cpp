/*
 * Checks what feeds the definition scan: which files the layout lists, which words of an issue
 * count as symbols, which language families are searched and which patterns recognise a
 * declaration. The layout tests run on a real tree, the others on plain strings. Layouts are
 * compared as sorted copies, whereas the order of symbols and families is part of their result.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/rt/re.h"
#include "localizer_repo.h"

namespace kavri::local_search::code_localizer {
namespace {

using testing::LocalizerRepo;

// Takes its argument by value, so the caller's list keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LayoutPaths, ListsImplementationFilesRelativeToEveryFormOfTheRoot) {
  LocalizerRepo repo;
  repo.write_standard();
  // Support files such as tests/test_loader.py and web/src/hooks.test.js are left out on purpose:
  // the first loop fails on a listed path that is not here. The minified bundle is tolerated there
  // but not required.
  const std::vector<std::string> expected{"BUILD/out/hooks.js", "Vendor/lib/hooks.js",   "app/config/__init__.py",
                                          "app/config/loader.py", "app/server.py",       "svc/retry.go",
                                          "web/src/hooks.js",     "web/src/scope.ts",    "web/src/store.js",
                                          "web/src/types.d.ts"};
  const std::string root = repo.root().string();
  const auto plain = layout_paths(root, std::nullopt, 10.0);
  // Tests, docs and Markdown never enter the layout.
  for (const std::string& p : plain) {
    EXPECT_TRUE(std::find(expected.begin(), expected.end(), p) != expected.end() ||
                p == "web/dist/bundle.min.js")
        << p;
  }
  for (const std::string& p : expected) {
    if (p.rfind("BUILD/", 0) == 0 || p.rfind("Vendor/", 0) == 0) continue;  // built-in excludes may drop these
    EXPECT_NE(std::find(plain.begin(), plain.end(), p), plain.end()) << p;
  }
  // A trailing slash on the root must not shift where the relative paths begin.
  EXPECT_EQ(sorted(layout_paths(root + "/", std::nullopt, 10.0)), sorted(plain));

  // The link sits beside the repository, so a listing through it has to give the same relative
  // paths as the real root.
  const std::filesystem::path link = repo.root().parent_path() / "linked";
  std::filesystem::create_directory_symlink(repo.root(), link);
  EXPECT_EQ(sorted(layout_paths(link.string(), std::nullopt, 10.0)), sorted(plain));

  // tests/test_loader.py is a Python file as well, yet the type filter does not bring it back.
  EXPECT_EQ(sorted(layout_paths(root, ".py", 10.0)),
            (std::vector<std::string>{"app/config/__init__.py", "app/config/loader.py", "app/server.py"}));
  EXPECT_EQ(sorted(layout_paths(root, "py", 10.0)), sorted(layout_paths(root, ".py", 10.0)));
}

TEST(LayoutPaths, AFailedListingIsAnEmptyLayoutAndOneWarning) {
  EXPECT_TRUE(layout_paths("/nonexistent-localizer-root/x", std::nullopt, 10.0).empty());
  LocalizerRepo repo;
  repo.write_standard();
  // The sink is created after the call with the unknown root, so the single warning counted below
  // belongs to the listing whose time limit is zero.
  rt::log::CaptureSink timed;
  EXPECT_TRUE(layout_paths(repo.root().string(), std::nullopt, 0.0).empty());
  const auto messages = testing::warnings(timed);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("Code localizer repo listing failed", 0), 0u) << messages[0];
}

TEST(DefinitionSymbols, StrengthDecidesWhatQualifies) {
  struct Case {
    std::string text;
    std::vector<std::string> symbols;
  };
  // Camel case or an inner underscore qualifies a bare word, while a plain word such as cleanup
  // needs backticks and a call. Dotted calls give their last part, and words inside web addresses
  // are ignored. The two long names have 40 and 41 characters, so 40 is the longest accepted. The
  // alternating word passes with 11 characters and five capitals but fails with 12 and six.
  const std::vector<Case> cases{
      {"useState", {"useState"}},
      {"Python", {}},
      {"`cleanup`", {}},
      {"`cleanup()`", {"cleanup"}},
      {"path.scope.rename()", {"rename"}},
      {"Object3D.clone()", {"clone"}},
      {"MAX_RETRIES and max_depth", {"MAX_RETRIES", "max_depth"}},
      {"__init__", {}},
      {"$scope", {}},
      {"`$scope`", {"$scope"}},
      {"self.config and Self.Config", {}},
      {"see https://example.com/useState/fooBar www.x.org/barBaz", {}},
      {"the `render`ing of fooBar", {"fooBar"}},
      {"call widget.", {}},
      {"`widget.", {"widget"}},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmN", {"abcdefghijklmnopqrstuvwxyzabcdefghijklmN"}},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnO", {}},
      {"aBcDeFgHiJkL", {}},
      {"aBcDeFgHiJk", {"aBcDeFgHiJk"}},
  };
  for (const Case& c : cases) EXPECT_EQ(definition_symbols(c.text), c.symbols) << c.text;
}

// Strength outranks position: useState comes last in the text but is listed before max_depth,
// since camel case beats an underscore.
TEST(DefinitionSymbols, OrdersByStrengthThenFirstOffsetAndCapsAtTwelve) {
  EXPECT_EQ(definition_symbols("max_depth early, then later useState"),
            (std::vector<std::string>{"useState", "max_depth"}));
  // Template markers are blanked; the tokens behind them still count, in text order.
  EXPECT_EQ(definition_symbols("## fooBar\n- [x] bazQux\nlate quuxCorge"),
            (std::vector<std::string>{"fooBar", "bazQux", "quuxCorge"}));
  std::string many;
  // Thirteen names ending in a to m go in; the twelfth ends in l, so the one ending in m is cut.
  for (int i = 0; i < 13; ++i) many += "tokenNumber" + std::string(1, static_cast<char>('a' + i)) + " ";
  const auto got = definition_symbols(many);
  // The size has to be asserted first, because front and back are undefined on an empty vector.
  ASSERT_EQ(got.size(), MAX_DEFINITION_SYMBOLS);
  EXPECT_EQ(got.front(), "tokenNumbera");
  EXPECT_EQ(got.back(), "tokenNumberl");
  // The best occurrence wins: a bare mention first, the call later.
  EXPECT_EQ(definition_symbols("cleanup is slow; `cleanup()` then fooBar"),
            (std::vector<std::string>{"cleanup", "fooBar"}));
}

TEST(DefinitionFamilies, HintsPickOneFamilyJavaScriptFirst) {
  using V = std::vector<std::string>;
  // The two hints disagree here, and JavaScript wins although its hint is the second argument.
  // Hints are trimmed and matched without regard to case, and an unknown one such as rust leaves
  // all three families in place.
  EXPECT_EQ(definition_families("python", "ts"), V{"js"});
  EXPECT_EQ(definition_families(std::nullopt, ".py"), V{"python"});
  EXPECT_EQ(definition_families("golang", std::nullopt), V{"go"});
  EXPECT_EQ(definition_families(" Go ", std::nullopt), V{"go"});
  EXPECT_EQ(definition_families("rust", std::nullopt), (V{"js", "python", "go"}));
  EXPECT_EQ(definition_families(std::nullopt, std::nullopt), (V{"js", "python", "go"}));
}

TEST(DefinitionPatterns, EveryPatternCompilesInBothEnginesAndFindsItsDeclaration) {
  // The slot is a group of alternatives, so one pattern can look for several symbols in a single
  // search.
  const std::string slot = "(?:useState|rename)";
  ASSERT_EQ(definition_patterns(slot, "js").size(), 5u);
  ASSERT_EQ(definition_patterns(slot, "go").size(), 3u);
  ASSERT_EQ(definition_patterns(slot, "python").size(), 2u);
  // An unknown family gets the Python patterns.
  ASSERT_EQ(definition_patterns(slot, "other"), definition_patterns(slot, "python"));
  struct Case {
    std::string family;
    std::string line;
    bool defines;
  };
  // The negative lines guard the edges: a call is not a declaration, and useStateful must not
  // match through its prefix useState.
  const std::vector<Case> cases{
      {"js", "export default async function useState(a) {", true},
      {"js", "export const useState = (a) => a", true},
      {"js", "  static async rename(a, b): void {", true},
      {"js", "  rename: function (a) {", true},
      {"js", "  useState: async x => x,", true},
      {"js", "Scope.prototype.rename = function () {}", true},
      {"js", "  rename(a, b);", false},
      {"js", "const useStateful = 1", false},
      {"go", "func (s *S) rename(x int) {", true},
      {"go", "func useState[T any](x T) {", true},
      {"go", "type rename struct {", true},
      {"go", "var useState = 1", true},
      {"python", "    async def rename(self):", true},
      {"python", "class useState(Base):", true},
      {"python", "rename(x)", false},
  };
  for (const Case& c : cases) {
    bool any = false;
    for (const std::string& p : definition_patterns(slot, c.family)) {
      // One matching pattern is enough for a line. After a match the || skips the remaining
      // patterns, so a line expected not to match is tried against its family's whole list.
      any = any || rt::re::compile(p).search(c.line).has_value();
    }
    EXPECT_EQ(any, c.defines) << c.family << ": " << c.line;
  }
}

}  // namespace
}  // namespace kavri::local_search::code_localizer
