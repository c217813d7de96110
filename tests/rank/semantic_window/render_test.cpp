/*
 * Exercises render_candidate_snippet from end to end: lines, hit lines, a path and a candidate
 * window go in, and raw text, numbered display text, a primary range and a line count come out.
 * Hits outside the window are dropped, and the path's extension then decides whether the unit
 * around a hit is a definition, a section, a paragraph or the window itself. A unit within the
 * line limit is shown whole; a larger one shrinks to evidence around the hits. Code and Markdown
 * can also show lines outside the window.
 */
#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"
#include "display_lines.h"

namespace kavri::semantic_window {
namespace {

using testing::concat;
using testing::range;
using testing::shown_lines;

Lines numbered(int count, const std::string& stem = "line") {
  Lines lines;
  for (int i = 1; i <= count; ++i) lines.push_back(stem + " " + std::to_string(i));
  return lines;
}

// Module-level statements around a 30-line function (50-79) and a 201-line
// class (100-300) whose body holds no method.
Lines python_module() {
  Lines lines;
  for (int n = 1; n <= 49; ++n) lines.push_back("v" + std::to_string(n) + " = 1");
  lines.push_back("def small():");
  for (int n = 51; n <= 79; ++n) lines.push_back("    y" + std::to_string(n) + " = 1");
  for (int n = 80; n <= 99; ++n) lines.push_back("w" + std::to_string(n) + " = 1");
  lines.push_back("class Big:");
  for (int n = 101; n <= 300; ++n) lines.push_back("    a" + std::to_string(n) + " = 1");
  lines.push_back("z = 1");
  return lines;
}

TEST(CandidateSnippetTest, EmptyFileAndWindowsWithoutHits) {
  EXPECT_EQ(render_candidate_snippet({}, {1}, "a.py", {1, 5}), RenderedSnippet{});
  const Lines three = {"  one", "two", "three  "};
  const RenderedSnippet all = render_candidate_snippet(three, {}, "a.log", {0, 5});
  EXPECT_EQ(all, (RenderedSnippet{"one\ntwo\nthree", "L1:   one\nL2: two\nL3: three", 1, 3, 3}));

  const Lines twenty = numbered(20);
  const RenderedSnippet reversed = render_candidate_snippet(twenty, {}, "a.log", {9, 4});
  EXPECT_EQ(reversed, (RenderedSnippet{"line 9", "L09: line 9", 9, 9, 1}));
  const RenderedSnippet past = render_candidate_snippet(twenty, {3}, "a.log", {30, 40});
  EXPECT_EQ(past, (RenderedSnippet{"line 20", "L20: line 20", 20, 20, 1}));

  // No byte cap on this path.
  Lines wide(100, std::string(100, 'x'));
  // Hit 500 lies outside the window and is dropped, which leaves the case without hits. The raw
  // text alone is 100 lines of 100 bytes, far above 4096.
  const RenderedSnippet big = render_candidate_snippet(wide, {500}, "a.log", {1, 100});
  EXPECT_GT(big.display_content.size(), 4096u);
  EXPECT_EQ(big.selected_line_count, 100);
}

TEST(CandidateSnippetTest, KeepsOnlyDistinctHitsInsideTheWindow) {
  const Lines lines = numbered(20);
  // Context 0 makes the five-line window too large to show whole, and radius 0 adds no neighbours.
  // What remains is exactly the hits that were kept: 3 is outside the window and the second 7 is a
  // duplicate.
  const RenderedSnippet s =
      render_candidate_snippet(lines, {7, 7, 3}, "a.log", {5, 9}, {.fallback_window = 0, .limits = compute_window_limits(0)});
  EXPECT_EQ(shown_lines(s.display_content), (std::vector<int>{7}));
  EXPECT_EQ(s.primary_start_line, 7);
}

TEST(CandidateSnippetTest, DispatchesByFileKind) {
  // Text: the hit's paragraph; plain window: the whole candidate window.
  const Lines prose = {"a", "b", "", "c", "d", "", "e"};
  EXPECT_EQ(shown_lines(render_candidate_snippet(prose, {4}, "n.txt", {1, 7}).display_content), range(4, 5));
  EXPECT_EQ(shown_lines(render_candidate_snippet(prose, {4}, "n.log", {1, 7}).display_content), range(1, 7));
  // Markdown: the heading section; code with a tree: the definition.
  const Lines md = {"# A", "x", "# B", "y", "z"};
  EXPECT_EQ(shown_lines(render_candidate_snippet(md, {4}, "n.md", {2, 5}).display_content), range(2, 5));
  EXPECT_EQ(render_candidate_snippet(md, {4}, "n.md", {4, 4}).primary_start_line, 3);
  const Lines py = python_module();
  const RenderedSnippet code = render_candidate_snippet(py, {60}, "m.py", {55, 65});
  EXPECT_EQ(code.primary_start_line, 50);
  EXPECT_EQ(code.primary_end_line, 79);
  // The same code in a file without a grammar row renders as a plain window.
  const RenderedSnippet plain = render_candidate_snippet(py, {60}, "m.pyx", {55, 65});
  EXPECT_EQ(plain.primary_start_line, 55);
}

TEST(CandidateSnippetTest, DefaultLimitsSeparateSmallAndLargeSections) {
  // The file has body + 1 lines, so the two rounds give 40 and 41 lines, on either side of the
  // default limit of 40.
  for (const int body : {39, 40}) {
    Lines md = {"# Title"};
    for (int n = 1; n < body; ++n) md.push_back("text " + std::to_string(n));
    md.push_back("tail");
    const int total = static_cast<int>(md.size());
    const RenderedSnippet s = render_candidate_snippet(md, {2}, "s.md", {1, total});
    if (total <= 40) {
      EXPECT_EQ(s.primary_end_line, total) << total;
    } else {
      EXPECT_EQ(s.primary_end_line, 22) << total;  // hit 2 + context 20
    }
  }
}

TEST(CodeSnippetTest, DefinitionsPrototypesAndModuleLevelHits) {
  const Lines py = python_module();
  const SemanticFile file = prepare_semantic_file(py, "m.py");
  ASSERT_TRUE(file.definition_spans);
  // The options hold a pointer to the prepared file, so the file must outlive every call that uses
  // them.
  const SnippetOptions options{.prepared = &file};

  const RenderedSnippet one = render_candidate_snippet(py, {200}, "m.py", {180, 219}, options);
  // The class has 201 lines, too many to show whole. Its first 12 lines serve as the prototype and
  // the hit adds 200 ± 20, giving 12 + 41 = 53 lines. The primary range covers the evidence only.
  EXPECT_EQ(shown_lines(one.display_content), concat({range(100, 111), range(180, 220)}));
  EXPECT_EQ(one.primary_start_line, 180);
  EXPECT_EQ(one.primary_end_line, 220);
  EXPECT_EQ(one.selected_line_count, 53);

  const RenderedSnippet two = render_candidate_snippet(py, {120, 290}, "m.py", {100, 300}, options);
  EXPECT_EQ(shown_lines(two.display_content), concat({range(100, 140), range(270, 300)}));

  // Module-level evidence uses the fallback radius, clipped to the window.
  const RenderedSnippet module = render_candidate_snippet(py, {42}, "m.py", {40, 70}, options);
  // The default radius is 10, so hit 42 gives 32-52, cut to 40 by the window. The window is only
  // 31 lines long, but module-level code is still reduced to evidence.
  EXPECT_EQ(shown_lines(module.display_content), concat({range(40, 52)}));

  // Context 0: only one-line definitions are whole; the prototype and the hit line.
  const RenderedSnippet tight =
      render_candidate_snippet(py, {60}, "m.py", {60, 60}, {.prepared = &file, .limits = compute_window_limits(0)});
  EXPECT_EQ(shown_lines(tight.display_content), range(50, 61));
  EXPECT_EQ(tight.primary_start_line, 60);
  EXPECT_EQ(tight.primary_end_line, 60);
}

TEST(CodeSnippetTest, TheHitWindowCacheDecides) {
  const Lines py = python_module();
  const SemanticFile file = prepare_semantic_file(py, "m.py");
  HitWindowCache cache = {{60, {{40, 70}, false}}, {200, {{195, 205}, true}}};
  const SnippetOptions options{.prepared = &file, .hit_window_cache = &cache};
  // is_ast false: module level, even inside a function.
  const RenderedSnippet module = render_candidate_snippet(py, {60}, "m.py", {55, 65}, options);
  // The cached window 40-70 does not set the output: hit 60 with radius 10 gives 50-70, which the
  // candidate window cuts to 55-65.
  EXPECT_EQ(shown_lines(module.display_content), range(55, 65));
  EXPECT_EQ(module.primary_start_line, 55);
  // is_ast true: the cached window is the definition.
  const RenderedSnippet cached = render_candidate_snippet(py, {200}, "m.py", {190, 210}, options);
  // The parsed class spans 100-300, but the cached 11 lines replace it and are small enough to
  // show whole, without a prototype.
  EXPECT_EQ(shown_lines(cached.display_content), range(195, 205));
}

TEST(TextSnippetTest, ParagraphsWholeOrAsEvidence) {
  Lines txt(160, "");
  for (int n = 101; n <= 150; ++n) txt[static_cast<std::size_t>(n - 1)] = "p " + std::to_string(n);
  txt[9] = "short a";
  txt[10] = "short b";
  txt[19] = "short c";
  const RenderedSnippet longp = render_candidate_snippet(txt, {110}, "n.txt", {100, 140});
  // The paragraph has 50 lines, over the limit of 40, so hit 110 gives 90-130, cut at the
  // paragraph's first line, 101.
  EXPECT_EQ(shown_lines(longp.display_content), range(101, 130));
  EXPECT_EQ(longp.primary_start_line, 101);
  const RenderedSnippet two = render_candidate_snippet(txt, {11, 20}, "n.txt", {1, 30});
  EXPECT_EQ(shown_lines(two.display_content), (std::vector<int>{10, 11, 20}));
  EXPECT_EQ(two.primary_start_line, 10);
  EXPECT_EQ(two.primary_end_line, 20);
}

TEST(FallbackSnippetTest, WholeWindowOrEvidence) {
  const Lines lines = numbered(200);
  EXPECT_EQ(shown_lines(render_candidate_snippet(lines, {50}, "a.log", {41, 70}).display_content), range(41, 70));
  // Sixty lines exceed the limit, so the radius of 10 around hit 50 applies and the window cuts
  // 40-60 to 41-60. The 30-line window above is shown whole.
  EXPECT_EQ(shown_lines(render_candidate_snippet(lines, {50}, "a.log", {41, 100}).display_content), range(41, 60));
  EXPECT_EQ(
      shown_lines(render_candidate_snippet(lines, {50, 90}, "a.log", {41, 100}, {.fallback_window = -3}).display_content),
      (std::vector<int>{50, 90}));
}

TEST(CandidateSnippetTest, OverflowingSnippetKeepsTheHitInBothViews) {
  Lines lines;
  for (int n = 1; n <= 40; ++n) lines.push_back(std::string(150, 'a') + std::to_string(n));
  lines[29] = "NEEDLE " + lines[29];
  const RenderedSnippet s = render_candidate_snippet(lines, {30}, "x.log", {1, 40});
  EXPECT_LE(s.raw_content.size(), 4096u);
  EXPECT_LE(s.display_content.size(), 4096u);
  EXPECT_NE(s.raw_content.find("NEEDLE"), std::string::npos);
  EXPECT_NE(s.display_content.find("L30: NEEDLE"), std::string::npos);
  EXPECT_NE(s.display_content.find("[truncated]"), std::string::npos);
  // The count describes the lines selected before the byte cap, so it stays 40 although the text
  // was shortened.
  EXPECT_EQ(s.selected_line_count, 40);
}

}  // namespace
}  // namespace kavri::semantic_window
