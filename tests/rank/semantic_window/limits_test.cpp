#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

TEST(WindowLimitsTest, DeriveFromContextLines) {
  EXPECT_EQ(compute_window_limits(), (WindowLimits{20, 40}));
  // The second limit is twice the first but at least 1, and negative context counts as 0. So 3
  // gives {3, 6}, while 0 and -5 both give {0, 1}.
  const std::vector<std::pair<int, WindowLimits>> cases = {
      {0, {0, 1}}, {1, {1, 2}}, {3, {3, 6}}, {-5, {0, 1}}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(compute_window_limits(value), expected) << value;
}

TEST(SemanticFileTest, ExtensionLanguageAndTextKind) {
  struct Case {
    std::string path;
    std::string ext;
    std::optional<std::string> lang;
    bool is_text;
  };
  // The extension is lowercased and taken from the last path component only: the dot in
  // "a/b.c/README" belongs to a directory, and the leading dot of ".bashrc" starts no extension. A
  // known extension need not have a language, as ".h" shows.
  const std::vector<Case> cases = {
      {"src/Main.PY", ".py", "python", false},  {"docs/Guide.markdown", ".markdown", std::nullopt, true},
      {"Makefile", "", std::nullopt, false},    {".bashrc", "", std::nullopt, false},
      {"a/b.c/README", "", std::nullopt, false}, {"archive.tar.gz", ".gz", std::nullopt, false},
      {"README.MD", ".md", std::nullopt, true}, {"include/api.h", ".h", std::nullopt, false},
      {"events.jsonl", ".jsonl", std::nullopt, false}, {"app.mm", ".mm", "objc", false},
  };
  for (const auto& c : cases) {
    const SemanticFile file = prepare_semantic_file({"x"}, c.path);
    EXPECT_EQ(file.file_path, c.path);
    EXPECT_EQ(file.ext, c.ext) << c.path;
    EXPECT_EQ(file.lang, c.lang) << c.path;
    EXPECT_EQ(file.is_text, c.is_text) << c.path;
    // Fence spans are present for Markdown alone. An absent value means fences do not apply, which
    // differs from an empty list.
    EXPECT_EQ(file.markdown_fences.has_value(), c.ext == ".md" || c.ext == ".markdown") << c.path;
  }
}

TEST(SemanticFileTest, CodeFileIsParsedOnceWithItsDefinitionKinds) {
  const SemanticFile py = prepare_semantic_file({"def f():", "    return 1"}, "m.py");
  ASSERT_TRUE(py.definition_spans);
  EXPECT_EQ(py.definition_spans->line_count(), 2);
  EXPECT_EQ(py.definition_spans->definition_window(2), (Window{1, 2}));
  const auto tree = detail::parse_ast({"def f():", "    return 1"}, "python");
  ASSERT_TRUE(tree);
  EXPECT_EQ(std::string(ts_node_type(tree->root())), "module");
  EXPECT_EQ(py.ast_defs.size(), 3u);
  EXPECT_FALSE(py.fence_mask);

  const SemanticFile kt = prepare_semantic_file({"fun f() {", "}"}, "A.kt");
  ASSERT_TRUE(kt.definition_spans);
  EXPECT_EQ(kt.definition_spans->definition_window(2), (Window{1, 2}));
  EXPECT_EQ(kt.ast_defs.count("function_declaration"), 1u);

  // With no language for ".h" there is nothing to parse, so both the spans and the definition
  // kinds stay empty.
  const SemanticFile h = prepare_semantic_file({"int f(void);"}, "include/api.h");
  EXPECT_FALSE(h.definition_spans);
  EXPECT_TRUE(h.ast_defs.empty());
}

TEST(SemanticFileTest, MarkdownWithoutFencesHasAnAllFalseMask) {
  const SemanticFile md = prepare_semantic_file({"# A", "text", "| a |"}, "docs/Guide.markdown");
  // Both optionals must hold a value before the dereferences below, or the test would read an
  // empty optional.
  ASSERT_TRUE(md.markdown_fences && md.fence_mask);
  EXPECT_TRUE(md.markdown_fences->empty());
  EXPECT_EQ(*md.fence_mask, std::vector<bool>(3, false));
  EXPECT_FALSE(md.definition_spans);
  EXPECT_TRUE(md.ast_defs.empty());
}

TEST(FenceSpansTest, OpeningClosingAndNesting) {
  using Spans = std::vector<MarkdownFenceSpan>;
  // A span lists the opening line, the closing line or nullopt, the fence character and the run
  // length. That length is the opening run's: three backticks closed by five still give 3.
  struct Case {
    Lines lines;
    Spans spans;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"```py", "x", "```"}, {{1, 3, "`", 3}}},
      // a longer opening run needs as long a closing run
      {{"````", "```", "````"}, {{1, 3, "`", 4}}},
      {{"```", "x", "`````"}, {{1, 3, "`", 3}}},
      // the other fence character is content
      {{"```", "~~~", "```"}, {{1, 3, "`", 3}}},
      {{"~~~", "```", "~~~"}, {{1, 3, "~", 3}}},
      // a closing run followed by blanks closes; followed by text it does neither
      {{"```", "``` \t\u3000", "x"}, {{1, 2, "`", 3}}},
      {{"```", "``` x", "```"}, {{1, 3, "`", 3}}},
      // indentation: three spaces open, four spaces or a tab do not
      {{"   ```", "x", "```"}, {{1, 3, "`", 3}}},
      {{"    ```", "x"}, {}},
      {{"\t```", "x"}, {}},
      // a backtick in a backtick fence's info string opens nothing; in a tilde fence it does
      {{"``` a`b", "x"}, {}},
      {{"~~~ a`b", "x", "~~~"}, {{1, 3, "~", 3}}},
      // never closed
      {{"a", "b", "c", "d", "```", "x", "y", "z", "w"}, {{5, std::nullopt, "`", 3}}},
      // two blocks in file order
      {{"```", "```", "gap", "~~~~", "~~~~"}, {{1, 2, "`", 3}, {4, 5, "~", 4}}},
  };
  // The cases have no names, so a failure prints the index into the table.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(markdown_fence_spans(cases[i].lines), cases[i].spans) << i;
}

TEST(FenceSpansTest, MaskCoversDelimitersAndUnclosedBlocks) {
  Lines lines(10, "text");
  lines[7] = "~~~~";
  const SemanticFile md = prepare_semantic_file(lines, "n.md");
  ASSERT_EQ(md.markdown_fences->size(), 1u);
  EXPECT_EQ(md.markdown_fences->front(), (MarkdownFenceSpan{8, std::nullopt, "~", 4}));
  std::vector<bool> expected(10, false);
  expected[7] = expected[8] = expected[9] = true;
  EXPECT_EQ(*md.fence_mask, expected);

  // Given spans are used as they are, an empty list included.
  const std::vector<MarkdownFenceSpan> none;
  EXPECT_EQ(detail::fenced_line_mask({"```", "# x", "```"}, &none), std::vector<bool>(3, false));
  // Without the second argument the spans are computed from the lines, so the same fence is now
  // masked, delimiters included.
  EXPECT_EQ(detail::fenced_line_mask({"```", "# x", "```", "y"}), (std::vector<bool>{true, true, true, false}));
}

TEST(LinePatternsTest, HeadingsRowsAndSeparators) {
  EXPECT_EQ(detail::heading_level("## Title"), 2);
  EXPECT_EQ(detail::heading_level("###### six"), 6);
  EXPECT_EQ(detail::heading_level("#\u3000wide"), 1);
  // A heading needs one to six hashes at the very start of the line, then whitespace and text;
  // hashes alone do not count.
  for (const std::string line : {"#word", "####### seven", " # indented", "#", "###"}) {
    EXPECT_FALSE(detail::heading_level(line)) << line;
  }
  EXPECT_TRUE(detail::is_markdown_table_row_line("a | b"));
  EXPECT_TRUE(detail::is_markdown_table_row_line("|x|"));
  EXPECT_FALSE(detail::is_markdown_table_row_line("no bar"));
  // A separator line contains bars but is not a row, so the two predicates do not overlap here.
  EXPECT_FALSE(detail::is_markdown_table_row_line("|---|---|"));
  EXPECT_TRUE(detail::is_markdown_table_separator_line("|---|:--:|"));
  EXPECT_TRUE(detail::is_markdown_table_separator_line(" --- | --- "));
  // A separator needs at least two cells, although a row may have just one, as "|x|" above shows.
  EXPECT_FALSE(detail::is_markdown_table_separator_line("|---|"));
  EXPECT_FALSE(detail::is_markdown_table_separator_line("|-x-|---|"));
}

}  // namespace
}  // namespace kavri::semantic_window
