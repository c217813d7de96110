// Shared code-path helpers: role and file-type predicates over telling paths,
// exact-case probes on a real tree, the per-search memo, and code file rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kavri/search/local_search/code_paths.h"
#include "test_files.h"

namespace {

namespace cp = kavri::local_search::code_paths;
namespace fs = std::filesystem;

// The two roles are not opposites: no row has both, and the empty path has neither. The suffix is
// read in any case, so Views.PY is source.
TEST(CodePathRoles, SupportAndRescuableSourceOfTellingPaths) {
  struct Case {
    const char* path;
    bool support;
    bool source;
  };
  const Case cases[] = {
      {"src/app/models.py", false, true},
      {"tests/test_models.py", true, false},
      {"src/utils/test_helpers.py", true, false},
      {"pkg/server/handler_test.go", true, false},
      {"src/components/Button.stories.tsx", true, false},
      {"types/index.d.ts", false, true},
      {"docs/guide/usage.md", true, false},
      {".github/workflows/ci.yml", true, false},
      {"Tests/Unit/FooTest.php", true, false},
      {"src/Widget.SPEC.TS", true, false},
      {"lib/testing.py", false, true},
      {"src/test.py", false, true},
      {"pkg/test", true, false},
      {"node_modules/lodash/index.js", false, true},
      {"a\\tests\\b.py", false, true},
      {"src/Views.PY", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp::is_code_support_path(c.path), c.support) << c.path;
    EXPECT_EQ(cp::is_rescuable_code_source_path(c.path), c.source) << c.path;
  }
}

TEST(CodePathRoles, FileTypeFilters) {
  EXPECT_EQ(cp::normalized_file_type_ext(std::nullopt), std::nullopt);
  EXPECT_EQ(cp::normalized_file_type_ext(std::string("  ")), std::nullopt);
  // The filter is trimmed and lower-cased, and a dot is put in front only if none is there. That
  // is why ..py below stays as it is.
  EXPECT_EQ(cp::normalized_file_type_ext(std::string(" .PY ")), ".py");
  EXPECT_EQ(cp::normalized_file_type_ext(std::string("..py")), "..py");
  EXPECT_TRUE(cp::is_rescuable_code_file_type(std::nullopt));
  EXPECT_TRUE(cp::is_rescuable_code_file_type(std::string("py")));
  EXPECT_FALSE(cp::is_rescuable_code_file_type(std::string("md")));
  // A filter is read as a suffix and not as a language name, so typescript is not accepted.
  EXPECT_FALSE(cp::is_rescuable_code_file_type(std::string("typescript")));
  EXPECT_TRUE(cp::path_matches_file_type("src/App.PY", std::string("py")));
  // The whole suffix has to be equal; .pyi merely starts with .py.
  EXPECT_FALSE(cp::path_matches_file_type("src/app.pyi", std::string("py")));
  // Only the last suffix of a path is compared. For index.d.ts that is .ts, so a filter of d.ts
  // matches nothing here.
  EXPECT_FALSE(cp::path_matches_file_type("types/index.d.ts", std::string("d.ts")));
  EXPECT_FALSE(cp::path_matches_file_type("Makefile", std::string("py")));
  EXPECT_FALSE(cp::path_matches_file_type("x.py", std::string("..py")));
  // No filter lets every path through, even one without a suffix.
  EXPECT_TRUE(cp::path_matches_file_type("anything", std::nullopt));
}

TEST(ExactCaseProbes, AnswerOnlyForTheListedSpelling) {
  kavri::test_support::TempTree tree;
  tree.write("pkg/parser.py", "x = 1\n");
  // Three links, to a directory, to a file and to a missing target, separate the question whether
  // a name is listed from the question whether it leads to a file.
  fs::create_directory_symlink(tree.path("pkg"), tree.path("dirlink"));
  fs::create_symlink(tree.path("pkg/parser.py"), tree.path("pkg/util.py"));
  fs::create_symlink(tree.path("pkg/missing.py"), tree.path("pkg/broken.py"));

  EXPECT_TRUE(cp::listed_is_file(tree.path("pkg/parser.py")));
  // The name is compared with the directory listing, so the answer is the same on a file system
  // that ignores case.
  EXPECT_FALSE(cp::listed_is_file(tree.path("pkg/Parser.py")));
  EXPECT_TRUE(cp::listed_is_file(tree.path("pkg/util.py")));
  // The name is listed, but the link's target does not exist, so it is no file.
  EXPECT_FALSE(cp::listed_is_file(tree.path("pkg/broken.py")));
  EXPECT_FALSE(cp::listed_is_file(tree.path("dirlink")));
  // A missing parent directory gives false and no exception.
  EXPECT_FALSE(cp::listed_is_file(tree.path("gone/parser.py")));
  // This probe asks only whether the name is listed, so the broken link counts here although it
  // failed as a file above.
  EXPECT_TRUE(cp::exact_child(tree.root() / "pkg", "broken.py").has_value());
  EXPECT_FALSE(cp::exact_child(tree.root() / "pkg", "Parser.py").has_value());
  EXPECT_EQ(cp::exact_descendant(tree.root(), {"pkg", "parser.py"}), tree.root() / "pkg" / "parser.py");
  // A listing never contains .., so the walk stops there even though the path would resolve on
  // disk.
  EXPECT_FALSE(cp::exact_descendant(tree.root(), {"pkg", "..", "pkg"}).has_value());
  EXPECT_FALSE(cp::exact_descendant(tree.root(), {"PKG", "parser.py"}).has_value());
  // With no segments to check, the base comes back as given, whether or not it exists.
  EXPECT_EQ(cp::exact_descendant(tree.root() / "nowhere", {}), tree.root() / "nowhere");
}

TEST(ExactCaseProbes, ListingsAreFixedForTheSearchOnly) {
  kavri::test_support::TempTree tree;
  tree.write("pkg/a.py", "x\n");
  {
    auto binding = cp::bind_code_rescue_scope(std::make_shared<cp::CodeRescueScope>());
    // This first probe reads the listing of pkg and stores it in the bound scope, so the file
    // written next stays unseen.
    EXPECT_FALSE(cp::listed_is_file(tree.path("pkg/b.py")));
    tree.write("pkg/b.py", "y\n");
    EXPECT_FALSE(cp::listed_is_file(tree.path("pkg/b.py")));  // the search's corpus does not change
  }
  // The binding ended with the block, so the directory is read afresh.
  EXPECT_TRUE(cp::listed_is_file(tree.path("pkg/b.py")));
}

TEST(CodeFileRows, HeadOfTheFileLineNumberedAtTheCallersSeat) {
  kavri::test_support::TempTree tree;
  std::string body;
  for (int i = 1; i <= 100; ++i) body += "line_" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  tree.write("src/long.py", body);
  tree.write("src/blank.py", "\n\n");

  const auto row = cp::result_from_code_file(tree.path("src/long.py"), "src/long.py", 0.7);
  // An assertion that stops the test is needed here, since the lines below dereference the row.
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->file_path, "src/long.py");
  EXPECT_EQ(row->start_line, 1);
  EXPECT_EQ(row->end_line, 80);
  // The caller's score is passed through unchanged, while the full-text score stays at zero.
  EXPECT_DOUBLE_EQ(row->score, 0.7);
  EXPECT_DOUBLE_EQ(row->fts_score, 0.0);
  EXPECT_EQ(row->chunk_id, -1);
  EXPECT_EQ(row->content.substr(0, 10), "line_1 = 1");
  EXPECT_NE(row->content.find("line_80 = 80"), std::string::npos);
  EXPECT_EQ(row->content.find("line_81"), std::string::npos);
  ASSERT_TRUE(row->display_content.has_value());

  const auto blank = cp::result_from_code_file(tree.path("src/blank.py"), "src/blank.py", 1.0);
  ASSERT_TRUE(blank.has_value());
  // A file with nothing but line breaks still gives a row. The path stands in as its content, and
  // no display text is set.
  EXPECT_EQ(blank->content, "src/blank.py");
  EXPECT_FALSE(blank->display_content.has_value());
  EXPECT_FALSE(cp::result_from_code_file(tree.path("src/none.py"), "src/none.py", 1.0).has_value());
}

}  // namespace
