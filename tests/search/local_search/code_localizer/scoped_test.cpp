/*
 * Checks the search that is limited to what an issue imports. scoped_definition_proposals resolves
 * the imports to files or directories, looks there for the request's symbols and the imported
 * names, and returns the paths with a record of scopes and site counts. The fixture spreads its
 * symbols so that each limit shows up as a path or count that is present or absent.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/code_localizer/code_localizer.h"
#include "kavri/rt/text.h"
#include "localizer_repo.h"

namespace kavri::local_search::code_localizer {
namespace {

using testing::LocalizerRepo;
using V = std::vector<std::string>;
using J = nlohmann::ordered_json;

const V ALL{"js", "python", "go"};

class ScopedProposalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo.write_standard();
    // This name lets preact/hooks and preact/compat resolve to the two directories written below.
    repo.write("package.json", R"({"name": "preact"})");
    repo.write("hooks/src/index.js", "export function useHook() {}\nexport function useShared() {}\n");
    repo.write("hooks/src/use.js", "export function useHook() {}\n");
    // forwardRef gets three files, one more than a symbol may have and still propose its sites.
    for (const char* f : {"a", "b", "c"}) {
      repo.write(std::string("compat/src/") + f + ".js", "export function forwardRef() {}\n");
    }
    repo.write("compat/src/one.js", "export function memoize() {}\nexport function useShared() {}\n");
    repo.write("compat/src/two.js", "export const useShared = () => 1;\n");
    repo.write("app/config/extra.py", "def aaa_one():\n    pass\n");
    repo.write("app/config/more.py", "def bbb_two():\n    pass\n");
  }
  LocalizerRepo repo;
};

TEST_F(ScopedProposalsTest, ScopesInImportOrderWithTheirOwnSitesAndModuleFiles) {
  const std::string query =
      "import { useHook, useShared } from 'preact/hooks'\n"
      "import { forwardRef, memoize, useShared } from 'preact/compat'\n"
      "from app.config.loader import ConfigLoader\n"
      "from app.server import handle_request\n";
  // The symbol list is empty, so the names searched for come from the imports alone. useShared has
  // one site in hooks and two in compat, and ends up with 2. The loader is a scope that is itself
  // a file, so it is proposed directly and ConfigLoader gets no count.
  const ScopedProposals got = scoped_definition_proposals(query, repo.root(), {}, ALL, std::nullopt, 10.0);
  // Within one symbol a file named index comes last; a file proposed once is not
  // repeated; a symbol in three files proposes nothing; the later scope's count
  // stands; the fourth import is never a scope.
  EXPECT_EQ(got.proposals, (V{"hooks/src/use.js", "hooks/src/index.js", "compat/src/one.js", "compat/src/two.js",
                              "app/config/loader.py"}));
  EXPECT_EQ(got.diagnostics,
            J::parse(R"({"import_scopes": [["preact/hooks", "hooks"], ["preact/compat", "compat"],
                                           ["app.config.loader", "app/config/loader.py"]],
                         "scoped_sites": {"useHook": 2, "useShared": 2, "memoize": 1}})"));
}

TEST_F(ScopedProposalsTest, OneScopePerSubtreeAndSupportModulesProposeNothing) {
  const std::string query =
      "from tests.test_loader import parse_config\n"
      "from app.config.missing import aaa_one\n"
      "from app.config.other import bbb_two\n"
      "import os\n";
  // The test module is recorded as a scope but proposes nothing. Both app.config imports fall back
  // to app/config, which is taken once with the first import's names, so bbb_two is never looked
  // up and more.py stays out. The os import resolves to nothing in the repository.
  const ScopedProposals got = scoped_definition_proposals(query, repo.root(), {}, ALL, std::nullopt, 10.0);
  EXPECT_EQ(got.proposals, V{"app/config/extra.py"});
  EXPECT_EQ(got.diagnostics, J::parse(R"({"import_scopes": [["tests.test_loader", "tests/test_loader.py"],
                                                            ["app.config.missing", "app/config"]],
                                          "scoped_sites": {"aaa_one": 1}})"));

  // A request symbol does not start a search by itself: without a scope, useHook finds nothing
  // even though hooks/ defines it. Both diagnostic keys are still written.
  const ScopedProposals none = scoped_definition_proposals("no imports here", repo.root(), {"useHook"}, ALL,
                                                           std::nullopt, 10.0);
  EXPECT_TRUE(none.proposals.empty());
  EXPECT_EQ(none.diagnostics.dump(), R"({"import_scopes":[],"scoped_sites":{}})");
}

TEST_F(ScopedProposalsTest, RequestSymbolsComeFirstAndImportedNamesFillTheRest) {
  std::string defs;
  V names;
  for (const char* n : {"nameOne", "nameTwo", "nameThree", "nameFour", "nameFive", "nameSix"}) {
    defs += std::string("export function ") + n + "() {}\n";
    names.push_back(n);
  }
  repo.write("hooks/lib/names.js", defs);
  V symbols;
  // None of these twelve symbols is defined in the tree. They serve to use up places in the
  // search, ahead of the imported names.
  for (int i = 0; i < 12; ++i) symbols.push_back("requestSymbol" + std::string(1, static_cast<char>('A' + i)));
  const std::string query = "import { " + rt::text::join(", ", names) + " } from 'preact/hooks'";
  // --max-count 3 reports the first three definition lines of a file only.
  const ScopedProposals got = scoped_definition_proposals(query, repo.root(), symbols, {"js"}, std::nullopt, 10.0);
  EXPECT_EQ(got.proposals, V{"hooks/lib/names.js"});
  EXPECT_EQ(got.diagnostics["scoped_sites"], J::parse(R"({"nameOne": 1, "nameTwo": 1, "nameThree": 1})"));

  // With the file cut to two definitions, the per-file line limit no longer matters and the symbol
  // limit shows. Twelve request symbols leave room for four imported names, so nameFour is the
  // sixteenth and last, and nameFive is not searched for.
  repo.write("hooks/lib/names.js", "export function nameFour() {}\nexport function nameFive() {}\n");
  EXPECT_EQ(scoped_definition_proposals(query, repo.root(), symbols, {"js"}, std::nullopt, 10.0)
                .diagnostics["scoped_sites"],
            J::parse(R"({"nameFour": 1})"));

  rt::log::CaptureSink sink;
  // Scopes are resolved without the timed search, so they are reported even when a zero limit
  // leaves no sites.
  const ScopedProposals timed = scoped_definition_proposals(query, repo.root(), symbols, {"js"}, std::nullopt, 0.0);
  EXPECT_TRUE(timed.proposals.empty());
  EXPECT_EQ(timed.diagnostics.dump(), R"({"import_scopes":[["preact/hooks","hooks"]],"scoped_sites":{}})");
}

}  // namespace
}  // namespace kavri::local_search::code_localizer
