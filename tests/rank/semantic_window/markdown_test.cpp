#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"
#include "display_lines.h"

namespace kavri::semantic_window {
namespace {

using detail::render_markdown_snippet;

using testing::concat;
using testing::range;
using testing::shown_lines;

// "# Doc" on line 1, then "## Big" on line 3 whose body runs to line 202.
Lines big_section() {
  Lines lines = {"# Doc", "intro", "## Big"};
  for (int n = 4; n <= 202; ++n) lines.push_back("para " + std::to_string(n));
  return lines;
}

TEST(MarkdownSnippetTest, SmallSectionIsShownWholeAndPrimary) {
  Lines lines = {"# Doc", "intro", "## Small"};
  for (int n = 4; n <= 14; ++n) lines.push_back("text " + std::to_string(n));
  lines.push_back("## Next");
  const SemanticFile file = prepare_semantic_file(lines, "a.md");
  const RenderedSnippet s = render_markdown_snippet(lines, {7}, {3, 14}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(s.display_content), range(3, 14));
  EXPECT_EQ(s.primary_start_line, 3);
  EXPECT_EQ(s.primary_end_line, 14);
  EXPECT_EQ(s.selected_line_count, 12);
  EXPECT_EQ(s.raw_content.substr(0, 17), "## Small\ntext 4\nt");
}

TEST(MarkdownSnippetTest, LargeSectionShowsOutlineAndEvidence) {
  const Lines lines = big_section();
  const SemanticFile file = prepare_semantic_file(lines, "a.md");
  const RenderedSnippet one = render_markdown_snippet(lines, {100}, {80, 119}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(one.display_content), concat({{1, 3}, range(80, 120)}));
  EXPECT_EQ(one.primary_start_line, 80);
  EXPECT_EQ(one.primary_end_line, 120);
  EXPECT_EQ(one.selected_line_count, 43);

  // Two close hits share one evidence spec and one shown range.
  const RenderedSnippet two = render_markdown_snippet(lines, {100, 105}, {80, 119}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(two.display_content), concat({{1, 3}, range(80, 125)}));
  EXPECT_EQ(two.primary_end_line, 125);
}

Lines big_table() {
  Lines lines = {"# Top"};
  for (int n = 2; n <= 98; ++n) lines.push_back("prose " + std::to_string(n));
  lines.push_back("## Data");  // 99
  lines.push_back("");         // 100
  lines.push_back("| k | v |");
  lines.push_back("|---|---|");
  for (int n = 103; n <= 400; ++n) lines.push_back("| " + std::to_string(n) + " | x |");
  lines.push_back("");
  return lines;
}

TEST(MarkdownSnippetTest, LargeTableKeepsHeaderRowsAndEvidence) {
  const Lines lines = big_table();
  const SemanticFile file = prepare_semantic_file(lines, "t.md");
  const RenderedSnippet s = render_markdown_snippet(lines, {150}, {130, 169}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(s.display_content), concat({{1, 99, 101, 102}, range(130, 170)}));
  EXPECT_EQ(s.primary_start_line, 130);
  EXPECT_EQ(s.primary_end_line, 170);
}

TEST(MarkdownSnippetTest, SmallTableBringsItsIntroducingProse) {
  const Lines lines = {"# Parent", "far text", "## Section", "intro one", "intro two", "",
                       "| a | b |", "|---|---|", "| 1 | 2 |", "| 3 | 4 |", "", "after"};
  const SemanticFile file = prepare_semantic_file(lines, "t.md");
  const RenderedSnippet s = render_markdown_snippet(lines, {9}, {7, 10}, file, compute_window_limits());
  // The prefix ends at the last non-blank line above the table and stops at the
  // line after the parent heading (line 1).
  EXPECT_EQ(shown_lines(s.display_content), concat({range(2, 5), range(7, 10)}));
  EXPECT_EQ(s.primary_start_line, 7);
  EXPECT_EQ(s.primary_end_line, 10);
  // With context 0 every table is large: outline, header rows and the hit line.
  const RenderedSnippet bare = render_markdown_snippet(lines, {9}, {7, 10}, file, compute_window_limits(0));
  EXPECT_EQ(shown_lines(bare.display_content), (std::vector<int>{1, 3, 7, 8, 9}));

  // A candidate window reaching past the last row makes the unit a section.
  const RenderedSnippet wide = render_markdown_snippet(lines, {9}, {7, 12}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(wide.display_content), range(7, 12));
  EXPECT_EQ(wide.primary_start_line, 7);
  EXPECT_EQ(wide.primary_end_line, 12);
}

TEST(MarkdownSnippetTest, EvidenceStopsBeforeAnUnanchoredFence) {
  Lines lines = big_section();
  lines[114] = "```";  // line 115 opens a block
  lines[129] = "```";  // line 130 closes it
  const SemanticFile file = prepare_semantic_file(lines, "a.md");
  const RenderedSnippet s = render_markdown_snippet(lines, {100}, {80, 119}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(s.display_content), concat({{1, 3}, range(80, 114)}));
  EXPECT_EQ(s.primary_end_line, 114);
  EXPECT_EQ(s.selected_line_count, 37);
}

TEST(MarkdownSnippetTest, CachedUnitAndClampedHits) {
  const Lines lines = big_section();
  const SemanticFile file = prepare_semantic_file(lines, "a.md");
  // The cached unit is used as it is, without a section search.
  const HitWindowCache cache = {{100, {{95, 105}, false}}};
  const RenderedSnippet cached =
      render_markdown_snippet(lines, {100}, {100, 100}, file, compute_window_limits(), nullptr, &cache);
  EXPECT_EQ(shown_lines(cached.display_content), range(95, 105));

  // A hit past the end is the last line.
  const RenderedSnippet past = render_markdown_snippet(lines, {500}, {190, 202}, file, compute_window_limits());
  EXPECT_EQ(shown_lines(past.display_content), concat({{1, 3}, range(182, 202)}));
}

}  // namespace
}  // namespace kavri::semantic_window
