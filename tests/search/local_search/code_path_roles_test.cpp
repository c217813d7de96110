// The six roles of a code path, read from the path text alone, over telling paths.
#include <gtest/gtest.h>

#include <memory>

#include "kavri/search/local_search/code_paths.h"

namespace {

namespace cp = kavri::local_search::code_paths;

// The roles overlap and are no partition. In these rows page and victim occur only together with
// support, and source never does, yet a path such as site/page.htm has no role at all.
TEST(CodePathRoles, EveryRoleOfTellingPaths) {
  struct Case {
    const char* path;
    // The rows fill these fields by position and all six are bool, so a change of order here would
    // compile and silently shift the meaning of each row.
    bool support, page, victim, test_or_decl, narrative, source;
  };
  // Near misses sit side by side. A directory or last segment named test marks support, while the
  // file names test.py and testing.py do not. A declaration file is still source. Under examples/
  // an HTML file loses the page role that main.js keeps. CONTRIBUTING needs no suffix to be
  // narrative, but a .js or .old suffix rules a changelog out. A backslash does not separate
  // segments.
  const Case cases[] = {
      {"src/app/models.py", false, false, false, false, false, true},
      {"tests/test_models.py", true, true, true, true, false, false},
      {"src/utils/test_helpers.py", true, true, true, true, false, false},
      {"pkg/server/handler_test.go", true, true, true, true, false, false},
      {"spec/models/user_spec.rb", true, true, true, true, false, false},
      {"src/components/Button.stories.tsx", true, true, false, true, false, false},
      {"cypress/e2e/login.cy.ts", true, true, false, true, false, false},
      {"src/__mocks__/api.ts", true, true, false, true, false, false},
      {"types/index.d.ts", false, false, false, true, false, true},
      {"docs/guide/usage.md", true, false, true, false, false, false},
      {"docs/api/index.html", true, false, true, false, false, false},
      {"examples/basic/index.html", true, false, true, false, false, false},
      {"examples/basic/main.js", true, true, true, false, false, false},
      {"benchmarks/run.py", true, true, true, false, false, false},
      {"sandbox/app.js", true, true, false, false, false, false},
      {"README.md", true, true, true, false, false, false},
      {"CHANGELOG.md", true, true, true, false, true, false},
      {"CONTRIBUTING", false, false, false, false, true, false},
      {"docs/CONTRIBUTING.rst", true, false, true, false, true, false},
      {"code-of-conduct.md", true, true, true, false, true, false},
      {"scripts/changelog.js", false, false, false, false, false, true},
      {"notes/CHANGELOG.old", false, false, false, false, false, false},
      {".github/workflows/ci.yml", true, true, false, false, false, false},
      {".github/ISSUE_TEMPLATE/feature_request.md", true, true, true, false, true, false},
      {"Tests/Unit/FooTest.php", true, true, true, true, false, false},
      {"src/Widget.SPEC.TS", true, true, true, true, false, false},
      {"lib/testing.py", false, false, false, false, false, true},
      {"src/test.py", false, false, false, false, false, true},
      {"pkg/test", true, true, true, true, false, false},
      {"node_modules/lodash/index.js", false, false, false, false, false, true},
      {"", false, false, false, false, false, false},
      // Case, suffix and separator readings the roles depend on.
      {"Docs/Guide.HTML", true, false, true, false, false, false},
      {"site/page.htm", false, false, false, false, false, false},
      {"src/notes.mdx", true, true, false, false, false, false},
      {"a\\tests\\b.py", false, false, false, false, false, true},
      {".github/PULL_REQUEST_TEMPLATE/x.yml", true, true, false, false, true, false},
  };
  for (const Case& c : cases) {
    // The path is printed on failure because one loop runs all rows and the line number alone
    // would not tell which one broke.
    EXPECT_EQ(cp::is_code_support_path(c.path), c.support) << c.path;
    EXPECT_EQ(cp::is_code_page_support_path(c.path), c.page) << c.path;
    EXPECT_EQ(cp::is_code_support_victim_path(c.path), c.victim) << c.path;
    EXPECT_EQ(cp::is_code_test_or_declaration_path(c.path), c.test_or_decl) << c.path;
    EXPECT_EQ(cp::is_code_meta_narrative_path(c.path), c.narrative) << c.path;
    EXPECT_EQ(cp::is_rescuable_code_source_path(c.path), c.source) << c.path;
  }
}

TEST(CodePathRoles, SourceVerdictsAreKeptForTheSearch) {
  // The test keeps its own pointer to the scope so that it can read and change the memo while the
  // helpers use it.
  auto scope = std::make_shared<cp::CodeRescueScope>();
  // The binding must stay in a named variable: the memo is in use only as long as it lives.
  auto bound = cp::bind_code_rescue_scope(scope);
  EXPECT_TRUE(cp::is_rescuable_code_source_path("src/a.py"));
  // The key is the text as given. Asking about src/a.py leaves no entry for ./src/a.py, though
  // both name the same file.
  EXPECT_FALSE(scope->lookup("rescuable_code_source_path", "./src/a.py").has_value());
  EXPECT_TRUE(cp::is_rescuable_code_source_path("./src/a.py"));
  // Each exact path text is its own entry, holding the verdict it was given.
  scope->store("rescuable_code_source_path", "src/a.py", std::any(false));
  EXPECT_FALSE(cp::is_rescuable_code_source_path("src/a.py"));
  EXPECT_TRUE(cp::is_rescuable_code_source_path("./src/a.py"));
}

}  // namespace
