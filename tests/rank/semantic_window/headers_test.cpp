/*
 * Checks the header that names what encloses a hit line: code definitions for source files and
 * headings for Markdown, outermost first and labelled with line numbers. Most cases go through
 * extract_structural_header, some with a file prepared once and caches passed by pointer in the
 * options, so that a test can inspect or fill a cache between calls. The last test calls the
 * heading outline directly, which, unlike the header, includes the hit's own heading.
 */
#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

// The two blank lines at the end bring the file to ten lines, which is why the labels below have
// two digits.
const Lines PY = {
    "class Store:",                  // 1
    "    def get(self, key):",       // 2
    "        return self.d[key]",    // 3
    "",                              // 4
    "x = 1",                         // 5
    "@cached",                       // 6
    "def load(path):",               // 7
    "    return path",               // 8
    "",                              // 9
    "",                              // 10
};

TEST(StructuralHeaderTest, CodeDefinitionsOutermostFirst) {
  const SemanticFile file = prepare_semantic_file(PY, "store.py");
  const HeaderOptions options{.prepared = &file};
  EXPECT_EQ(extract_structural_header(PY, 3, "store.py", options), "L01: class Store:\nL02:     def get(self, key):");
  // A hit on the method's own first line still lists it.
  EXPECT_EQ(extract_structural_header(PY, 2, "store.py", options), "L01: class Store:\nL02:     def get(self, key):");
  // A decorated function: the wrapper starts on its decorator line, the function below it.
  EXPECT_EQ(extract_structural_header(PY, 8, "store.py", options), "L06: @cached\nL07: def load(path):");
  EXPECT_EQ(extract_structural_header(PY, 5, "store.py", options), std::nullopt);
}

TEST(StructuralHeaderTest, ExportAndFunctionOnOneLineGiveOneEntry) {
  const Lines js = {"export function f() {", "  return 1;", "}"};
  EXPECT_EQ(extract_structural_header(js, 2, "a.js"), "L1: export function f() {");
}

TEST(StructuralHeaderTest, WidthFollowsTheFileLineCount) {
  Lines lines(10000, "");
  lines[39] = "def target():";
  lines[40] = "    a = 1";
  lines[41] = "    return a";
  EXPECT_EQ(extract_structural_header(lines, 42, "big.py"), "L00040: def target():");
}

TEST(StructuralHeaderTest, MarkdownHeadingsSkipFencesAndTheHitItself) {
  const Lines md = {"# A", "text", "## B", "```", "# fenced", "```", "body", "### C"};
  const SemanticFile file = prepare_semantic_file(md, "doc.md");
  OutlineCache outlines;
  const HeaderOptions options{.prepared = &file, .outline_cache = &outlines};
  EXPECT_EQ(extract_structural_header(md, 7, "doc.md", options), "L1: # A\nL3: ## B");
  // The hit is itself the heading "## B", so just its parent is shown.
  EXPECT_EQ(extract_structural_header(md, 3, "doc.md", options), "L1: # A");
  EXPECT_EQ(extract_structural_header(md, 5, "doc.md", options), "L1: # A\nL3: ## B");
  EXPECT_EQ(outlines.at(3), (std::vector<int>{1, 3}));
  EXPECT_EQ(extract_structural_header(md, 1, "doc.md", options), std::nullopt);
}

TEST(StructuralHeaderTest, CachesAndOutOfRangeHits) {
  const Lines txt = {"one", "two"};
  HeaderCache headers;
  const HeaderOptions options{.header_cache = &headers};
  // Hits outside the file return before the cache is written, so it must still be empty after the
  // loop.
  for (const int hit : {0, -1, 3}) EXPECT_EQ(extract_structural_header(txt, hit, "a.txt", options), std::nullopt);
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(extract_structural_header(txt, 1, "a.txt", options), std::nullopt);
  ASSERT_EQ(headers.count(1), 1u);
  // A valid hit without a header is stored as an empty value, so key 1 exists and "no header" can
  // be told from "not looked up yet".
  EXPECT_EQ(headers.at(1), std::nullopt);
  // A cached value wins over the file's own structure.
  headers[2] = "L1: cached";
  EXPECT_EQ(extract_structural_header(txt, 2, "a.txt", options), "L1: cached");
  EXPECT_EQ(extract_structural_header({}, 1, "a.txt", options), std::nullopt);
}

TEST(OutlineTest, HeadingAncestry) {
  const Lines md = {"# one", "x", "## three", "x", "### five", "x", "## seven", "x", "x"};
  EXPECT_EQ(detail::markdown_outline_lines_for_hit(md, 9), (std::vector<int>{1, 7}));
  EXPECT_EQ(detail::markdown_outline_lines_for_hit(md, 6), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(detail::markdown_outline_lines_for_hit(md, 7), (std::vector<int>{1, 7}));
  EXPECT_EQ(detail::markdown_outline_lines_for_hit(md, 2), (std::vector<int>{1}));
  EXPECT_EQ(detail::markdown_outline_lines_for_hit(md, 0), (std::vector<int>{}));
  // A hit past the end gets the outline of the last line, whereas 0 gets an empty one.
  EXPECT_EQ(detail::markdown_outline_lines_for_hit(md, 99), (std::vector<int>{1, 7}));
  EXPECT_EQ(detail::markdown_outline_lines_for_hit({"# a", "### c", "## b", "x"}, 4), (std::vector<int>{1, 3}));
}

}  // namespace
}  // namespace kavri::semantic_window
