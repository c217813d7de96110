/*
 * Checks how a source file is linked to siblings in its directory that define a symbol it names
 * but does not import. The first two tests feed text straight to the scanners for defined and
 * imported names, and the others write a directory and go through siblings. A live SearchScope
 * keeps directory indexes between calls, so the last test adds files between calls to see when an
 * index is taken.
 */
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
using ::testing::UnorderedElementsAre;

// Returns display paths in the order the lookup gives them, with "?" for a path that has none.
std::vector<std::string> siblings(const RepoFixture& repo, std::string_view source,
                                  const std::optional<std::string>& file_type = std::nullopt) {
  std::vector<std::string> out;
  for (const auto& p : code_relation_symbol_paths_from_source(repo.abs(source), repo.root(), file_type))
    out.push_back(code_relation_display_path(p, repo.root()).value_or("?"));
  return out;
}

TEST(CodeRelationSymbols, DefinitionsAtLineStartsOnly) {
  // The keyword may be indented but must come first on its line, so the export function, async def
  // and fn lines give no name. A Go receiver is skipped, which yields Load and not Store.
  EXPECT_THAT(code_relation_defined_names("\n\nclass Parser:\n    def parse(self):\n        pass\n"
                                          "func (s *Store) Load() {}\nfunc Save() {}\ntype Item struct {}\n"
                                          "export function Hidden() {}\nasync def Also(): pass\nfn Rusty() {}\n"
                                          "struct Point;\ntrait Shape {}\ninterface Props {}\n"),
              UnorderedElementsAre("Parser", "parse", "Load", "Save", "Item", "Point", "Shape", "Props"));
}

TEST(CodeRelationSymbols, ImportedNamesAreOnlyThoseOnTheFromImportLine) {
  // An alias is recorded under its original name, Group, and the lower-case helper is dropped.
  // Gadget stands on the second line of its import and is missed.
  EXPECT_THAT(code_relation_imported_symbol_names("from .models import User, Group as Team, helper, CONST_X\n"
                                                  "from pkg import (Widget,\n    Gadget)\n"),
              UnorderedElementsAre("User", "Group", "CONST_X", "Widget"));
}

TEST(CodeRelationSymbols, SiblingsThatDefineANamedButUnimportedSymbol) {
  RepoFixture repo;
  repo.write("app/views.py",
             "# rendering is done by TemplateEngine\n"
             "from .models import UserModel\n"
             "from .forms import (Form,\n    WidgetForm)\n"
             "MAX_SIZE = 1\nHTTPClient()\nAbc()\nViewSet = None\nclass ViewSet: pass\n");
  repo.write("app/engine.py", "class TemplateEngine:\n    pass\n");
  repo.write("app/models.py", "class UserModel:\n    pass\n");
  repo.write("app/forms.py", "class WidgetForm:\n    pass\n");
  repo.write("app/consts.py", "class MAX_SIZE: pass\n");
  repo.write("app/client.py", "class HTTPClient: pass\n");
  repo.write("app/short.py", "class Abc: pass\n");
  repo.write("app/lower.py", "def templateEngine(): pass\n");
  repo.write("app/test_engine.py", "class TemplateEngine: pass\n");
  repo.write("app/README.md", "class TemplateEngine\n");
  // The link sorts ahead of engine.py, so it would show up in the result if links were listed as
  // siblings.
  repo.link("engine.py", "app/aaa_engine.py");
  repo.link("views.py", "app/self_link.py");
  repo.write("other/engine.py", "class TemplateEngine: pass\n");
  // A name in a comment is enough for engine.py. UserModel is imported, which rules out models.py,
  // while WidgetForm stands on a continuation line and so still counts as not imported. MAX_SIZE,
  // the short Abc and the differently cased templateEngine lead nowhere. client.py precedes
  // forms.py although WidgetForm is named earlier in the source.
  EXPECT_THAT(siblings(repo, "app/views.py"), ElementsAre("app/engine.py", "app/client.py", "app/forms.py"));
  EXPECT_THAT(siblings(repo, "app/views.py", "js"), IsEmpty());
}

TEST(CodeRelationSymbols, DirectoryBoundAndIndexMemo) {
  RepoFixture repo;
  repo.write("d/src.py", "uses WidgetMaker\n");
  repo.write("d/maker.py", "class WidgetMaker: pass\n");
  // Together with src.py and maker.py this makes exactly 120 files.
  for (int i = 0; i < 118; ++i) repo.write("d/f" + std::to_string(i) + ".txt");
  EXPECT_THAT(siblings(repo, "d/src.py"), ElementsAre("d/maker.py")) << "120 regular files are indexed";
  repo.write("d/one-more.txt");
  EXPECT_THAT(siblings(repo, "d/src.py"), IsEmpty()) << "121 are not";

  RepoFixture small;
  small.write("s/a.py", "WidgetMaker()\n");
  small.write("s/only_imports.py", "from .maker import WidgetMaker\nWidgetMaker()\n");
  small.write("s/maker.py", "class WidgetMaker: pass\n");
  // The scope takes the root of the tree made last, so it must be created after small.
  SearchScope search;
  EXPECT_THAT(siblings(small, "s/only_imports.py"), IsEmpty());
  small.write("s/late.py", "class WidgetMaker: pass\n");
  // The first indexing happens now, after late.py exists: the import-only source
  // never caused the directory to be indexed.
  EXPECT_THAT(siblings(small, "s/a.py"), ElementsAre("s/late.py", "s/maker.py"));
  small.write("s/later.py", "class WidgetMaker: pass\n");
  EXPECT_THAT(siblings(small, "s/a.py"), ElementsAre("s/late.py", "s/maker.py")) << "one index per search";
  EXPECT_THAT(siblings(small, "s/a.py", "py"), ElementsAre("s/late.py", "s/later.py", "s/maker.py"))
      << "another filter is another index";
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
