/*
 * Pins down how chosen line ranges become the text of a snippet, mostly through the helpers in
 * detail. The cases follow the path of the data: byte caps on a text and on a line, the raw and
 * numbered views, clipping and merging of ranges, then the finishing step that joins fixed and
 * evidence ranges. The last part covers the selection used when a view exceeds its byte cap, where
 * a budget predicts the size of the rendering, so its arithmetic and the renderer must agree byte
 * for byte. Expected sizes are worked out by hand from marker lengths, so a changed marker text
 * shifts many of them.
 */
#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

using Windows = std::vector<Window>;
using namespace detail;

// Returns the size left after leading spaces and tabs are dropped, not the number dropped; the
// caller subtracts it from the full size to get that count.
std::size_t rt_lstrip_size(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.size() - i;
}
// Counterpart for trailing blanks. The result is also the index just past the last character that
// is neither space nor tab, or 0 for a blank string.
std::size_t rt_rstrip_size(const std::string& s) {
  std::size_t i = s.size();
  while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
  return i;
}

// Each line's text carries its own 1-based number, so an expected string shows directly which
// lines were picked.
Lines numbered(int count) {
  Lines lines;
  for (int i = 1; i <= count; ++i) lines.push_back("line " + std::to_string(i));
  return lines;
}

// The marker with its line feed takes 12 bytes and counts toward the cap. A cap of 14 therefore
// leaves 2 bytes of text, a cap of 12 leaves the marker alone, and a cap of 5 cuts the marker
// itself. With 17, the 5 bytes kept are "ab" and three spaces, and the spaces are removed before
// the marker.
TEST(Utf8CapTest, WholeTextCap) {
  const std::string twenty(20, 'a');
  EXPECT_EQ(truncate_utf8_bytes("", 10), "");
  EXPECT_EQ(truncate_utf8_bytes("abc", 0), "");
  EXPECT_EQ(truncate_utf8_bytes(twenty, 20), twenty);
  EXPECT_EQ(truncate_utf8_bytes(twenty, 12), "\n[truncated]");
  EXPECT_EQ(truncate_utf8_bytes(twenty, 5), "\n[tru");
  EXPECT_EQ(truncate_utf8_bytes(twenty, 14), "aa\n[truncated]");
  EXPECT_EQ(truncate_utf8_bytes("ab   cdefghijklmnop", 17), "ab\n[truncated]");
  // A cut inside a three-byte character drops it.
  EXPECT_EQ(truncate_utf8_bytes("\u4e2d\u6587\u5b57\u7b26\u4e2d\u6587", 17), "\u4e2d\n[truncated]");
}

TEST(Utf8CapTest, LineCapsAroundSpans) {
  const std::string line(3000, 'x');
  struct Case {
    std::pair<std::ptrdiff_t, std::ptrdiff_t> span;
    std::string expected;
  };
  // Each marker with its space takes 12 of the 2048 bytes, so 2036 remain with one marker and 2024
  // with two. A span past the end of the line, as in the last case, shows the tail.
  const std::vector<Case> cases = {
      {{1500, 1510}, "[truncated] " + std::string(2024, 'x') + " [truncated]"},
      {{2990, 3000}, "[truncated] " + std::string(2036, 'x')},
      {{0, 10}, std::string(2036, 'x') + " [truncated]"},
      {{10, 20}, "[truncated] " + std::string(2024, 'x') + " [truncated]"},
      {{5000, 6000}, "[truncated] " + std::string(2036, 'x')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_line_around_span_utf8_bytes(line, c.span, 2048), c.expected) << c.span.first;
  }
  // Here a cap of 0 returns the line whole, unlike truncate_utf8_bytes, where it returns an empty
  // string.
  EXPECT_EQ(truncate_line_prefix_utf8_bytes(line, 0), line);
  EXPECT_EQ(truncate_line_prefix_utf8_bytes(line, 5), " [tru");

  EXPECT_EQ(first_hit_span("a needle here", nullptr), std::nullopt);
  const std::vector<std::string> blanks = {" ", ""};
  EXPECT_EQ(first_hit_span("a needle", &blanks), std::nullopt);
  // The trimmed "needle" covers bytes 2 to 8. It wins over "need", which starts at the same byte
  // but is shorter, and over "here", which comes first in the list but starts at byte 9.
  const std::vector<std::string> terms = {"here", "need", " needle "};
  EXPECT_EQ(first_hit_span("a needle here", &terms), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{2, 8}));
  // Matching is case-sensitive, so a term must be spelled as it stands in the line.
  const std::vector<std::string> cased = {"Needle"};
  EXPECT_EQ(first_hit_span("a needle", &cased), std::nullopt);

  // A 2049-byte line: its first 2036 bytes (trailing blanks removed) and the suffix.
  const std::string long_line = std::string(2030, 'y') + "      " + std::string(13, 'z');
  EXPECT_EQ(render_line_for_snippet(long_line, 1, nullptr), std::string(2030, 'y') + " [truncated]");
  EXPECT_EQ(render_line_for_snippet(std::string(2048, 'y'), 1, nullptr), std::string(2048, 'y'));
  // Terms are keyed by line number, so the 7 passed below must match this key. The term starts at
  // byte 3000, beyond what a cut from the start of the line would keep.
  const HitTermsByLine hits = {{7, {"NEEDLE"}}};
  const std::string buried = std::string(3000, 'q') + "NEEDLE" + std::string(100, 'q');
  const std::string shown = render_line_for_snippet(buried, 7, &hits);
  EXPECT_EQ(shown.size(), 2048u);
  EXPECT_NE(shown.find("NEEDLE"), std::string::npos);
}

TEST(LineRenderingTest, RawAndDisplayViews) {
  const Lines lines = {"  one", "two", "three", "", "five", "", "", "", "", "ten", "", ""};
  // The raw view puts an empty line between ranges and drops the indent at the start of the text.
  // A range that is blank throughout adds neither text nor separator, as the next check shows.
  EXPECT_EQ(render_raw_ranges(lines, {{1, 2}, {5, 5}}), "one\ntwo\n\nfive");
  EXPECT_EQ(render_raw_ranges(lines, {{4, 4}, {5, 5}}), "five");
  EXPECT_EQ(render_display_ranges(lines, {{3, 4}, {10, 10}}), "L03: three\nL04: \nL10: ten");
  EXPECT_EQ(render_display_ranges(lines, {}), "");
  // The plain form strips the end of its result, so the last label loses its space; the complete
  // form keeps it.
  EXPECT_EQ(render_line_numbered(lines, 11, 12), "L11: \nL12:");
  EXPECT_EQ(render_complete_line_numbered(lines, 11, 12), "L11: \nL12: ");
  EXPECT_EQ(render_line_numbered({}, 1, 2), std::nullopt);
  EXPECT_EQ(render_complete_line_numbered({}, 1, 2), std::nullopt);
  const Lines nine(9, "x");
  // Bounds are clipped to the file, and an end before the start is raised to it: 20 to 3 becomes 9
  // to 9, and 8 to 2 becomes 8 to 8.
  EXPECT_EQ(render_line_numbered(nine, 0, 1), "L1: x");
  EXPECT_EQ(render_line_numbered(nine, 20, 3), "L9: x");
  EXPECT_EQ(render_line_numbered(nine, 8, 2), "L8: x");
  const Lines hundred = numbered(100);
  EXPECT_EQ(render_line_numbered(hundred, 5, 6), "L005: line 5\nL006: line 6");
  const Lines huge = {std::string(3000, 'w')};
  // The label "L1: " adds 4 bytes. The complete form leaves the 3000-byte line uncut, while the
  // plain form caps the line at 2048 before the label is added.
  EXPECT_EQ(render_complete_line_numbered(huge, 1, 1)->size(), 3004u);
  EXPECT_EQ(render_line_numbered(huge, 1, 1)->size(), 2052u);
}

TEST(RangesTest, NormalizeCountListAndStructure) {
  EXPECT_EQ(normalize_ranges({{0, 3}, {98, 120}, {50, 40}, {130, 140}}, 100), (Windows{{1, 3}, {98, 100}, {100, 100}}));
  EXPECT_EQ(range_total_lines({{1, 3}, {5, 5}}), 4);
  // Repeated numbers are dropped at their second appearance, and the order of the ranges is kept
  // rather than sorted.
  EXPECT_EQ(line_numbers_from_ranges({{5, 7}, {6, 9}, {1, 2}}), (std::vector<int>{5, 6, 7, 8, 9, 1, 2}));
  Lines lines = numbered(40);
  lines[2] = "## heading";
  lines[9] = "| a | b |";
  EXPECT_EQ(structural_line_numbers(lines, {{1, 32}}).size(), 32u);
  EXPECT_EQ(structural_line_numbers(lines, {{1, 33}}), (std::vector<int>{3, 10}));
}

// A spec reads as hit lines, lower bound, upper bound and context. Each hit grows by the context
// on both sides and is clipped to the bounds and to the file. Hits 10 and 17 with context 3 give
// 7-13 and 14-20, which touch and so merge into 7-20. A negative context acts as 0.
TEST(EvidenceTest, ExpandSpecs) {
  EXPECT_TRUE(expand_evidence_specs({}, 500).empty());
  EXPECT_EQ(expand_evidence_specs({{{200}, 100, 300, 20}}, 500), (Windows{{180, 220}}));
  EXPECT_EQ(expand_evidence_specs({{{120, 290}, 100, 300, 20}}, 500), (Windows{{100, 140}, {270, 300}}));
  EXPECT_EQ(expand_evidence_specs({{{10, 12}, 1, 100, 3}}, 500), (Windows{{7, 15}}));
  EXPECT_EQ(expand_evidence_specs({{{10, 17}, 1, 100, 3}}, 500), (Windows{{7, 20}}));
  EXPECT_EQ(expand_evidence_specs({{{10, 30}, 1, 100, -5}}, 500), (Windows{{10, 10}, {30, 30}}));
  EXPECT_EQ(expand_evidence_specs({{{2, 99}, -5, 200, 5}}, 100), (Windows{{1, 7}, {94, 100}}));
  // Ranges from different specs are sorted and merged together: 45-55 and 48-58 become 45-58,
  // behind 15-25 although that hit came second.
  EXPECT_EQ(expand_evidence_specs({{{50}, 1, 100, 5}, {{20}, 1, 100, 5}, {{53}, 1, 100, 5}}, 100),
            (Windows{{15, 25}, {45, 58}}));
}

TEST(EvidenceTest, PartialFenceTrimming) {
  const std::vector<MarkdownFenceSpan> late = {{15, 30, "`", 3}};
  const std::vector<MarkdownFenceSpan> early = {{5, 12, "`", 3}};
  EXPECT_EQ(drop_unanchored_partial_fence_context({{1, 20}}, {}, late, 100), (Windows{{1, 14}}));
  EXPECT_EQ(drop_unanchored_partial_fence_context({{1, 20}}, {}, early, 100), (Windows{{1, 20}}));
  EXPECT_EQ(drop_unanchored_partial_fence_context({{10, 40}}, {}, early, 100), (Windows{{13, 40}}));
  EXPECT_EQ(drop_unanchored_partial_fence_context({{10, 40}}, {8}, early, 100), (Windows{{10, 40}}));
  EXPECT_EQ(drop_unanchored_partial_fence_context({{16, 25}}, {}, late, 100), Windows{});
  // A fence without an end runs to the end of the file, so 60-80 vanishes entirely and 40-60 stops
  // at 49.
  const std::vector<MarkdownFenceSpan> open = {{50, std::nullopt, "~", 3}};
  EXPECT_EQ(drop_unanchored_partial_fence_context({{60, 80}, {40, 60}}, {}, open, 100), (Windows{{40, 49}}));
  EXPECT_EQ(drop_unanchored_partial_fence_context({{10, 40}}, {20}, late, 100), (Windows{{10, 40}}));
}

TEST(ImagePinTest, NearestUnshownReferenceAboveTheFirstHit) {
  const std::string ref = "![fig](images/g-0123456789abcdef01234567/a.png)";
  Lines lines = numbered(60);
  // Edits go into a copy, so each check starts from the same 60 plain lines.
  const auto pin_for = [&](std::vector<std::pair<int, std::string>> edits, Windows final_ranges, std::vector<int> hits) {
    Lines copy = lines;
    for (const auto& [n, text] : edits) copy[static_cast<std::size_t>(n - 1)] = text;
    return find_image_pins(copy, final_ranges, hits);
  };
  EXPECT_EQ(pin_for({{35, ref}}, {{45, 55}}, {50}), (Windows{{35, 35}}));
  EXPECT_EQ(pin_for({{30, ref}}, {{45, 55}}, {50}), (Windows{{30, 30}}));
  EXPECT_EQ(pin_for({{29, ref}}, {{45, 55}}, {50}), Windows{});
  EXPECT_EQ(pin_for({{40, ref}, {44, ref}}, {{45, 55}}, {50}), (Windows{{44, 44}}));
  EXPECT_EQ(pin_for({{40, ref}, {46, ref}}, {{45, 55}}, {50}), (Windows{{40, 40}}));
  // The name needs 24 lowercase hex digits under images/. This one has 23, and the next two fail
  // on uppercase letters and on the directory.
  EXPECT_EQ(pin_for({{40, "![f](images/g-0123456789abcdef0123456/a.png)"}}, {{45, 55}}, {50}), Windows{});
  EXPECT_EQ(pin_for({{40, "![f](images/g-0123456789ABCDEF01234567/a.png)"}}, {{45, 55}}, {50}), Windows{});
  EXPECT_EQ(pin_for({{40, "![f](img/g-0123456789abcdef01234567/a.png)"}}, {{45, 55}}, {50}), Windows{});
  EXPECT_EQ(pin_for({}, {{1, 5}}, {1}), Windows{});
  EXPECT_EQ(pin_for({{40, ref}}, {{45, 55}}, {}), Windows{});

  // Through the finishing step: the pin reaches the display view only.
  lines[34] = ref;
  const std::vector<int> hits = {50};
  const RenderedSnippet s =
      finalize_rendered_snippet(lines, {.fixed_ranges = {{45, 55}}, .fallback_primary = {45, 55}, .hit_lines = &hits});
  EXPECT_EQ(s.display_content.substr(0, 5 + ref.size()), "L35: " + ref);
  EXPECT_EQ(s.raw_content.find("images/"), std::string::npos);
  EXPECT_EQ(s.selected_line_count, 11);
}

TEST(FinalizeTest, RangesAndPrimarySpan) {
  const Lines lines = numbered(300);
  const std::vector<int> hits = {200};
  const RenderedSnippet s = finalize_rendered_snippet(
      lines, {.fixed_ranges = {{100, 111}}, .evidence_specs = {{{200}, 100, 300, 20}}, .fallback_primary = {100, 300},
              .hit_lines = &hits});
  // The primary span comes from the evidence range, not from the fixed range that precedes it. The
  // line count adds both: 12 for 100-111 and 41 for 180-220.
  EXPECT_EQ(s.primary_start_line, 180);
  EXPECT_EQ(s.primary_end_line, 220);
  EXPECT_EQ(s.selected_line_count, 53);
  EXPECT_EQ(s.display_content.substr(0, 14), "L100: line 100");
  EXPECT_NE(s.display_content.find("L111: line 111\nL180: line 180"), std::string::npos);
  EXPECT_NE(s.raw_content.find("line 111\n\nline 180"), std::string::npos);

  // Touching fixed and evidence ranges join; nothing at all falls back, clipped.
  const RenderedSnippet joined = finalize_rendered_snippet(
      lines, {.fixed_ranges = {{10, 20}}, .evidence_specs = {{{25}, 21, 30, 5}}, .fallback_primary = {1, 1}});
  // The evidence 20-30 is clipped to its lower bound 21, touches 10-20 and joins it to 10-30. The
  // primary span still starts at 21, where the evidence began.
  EXPECT_EQ(joined.selected_line_count, 21);
  EXPECT_EQ(joined.primary_start_line, 21);
  const RenderedSnippet fallback = finalize_rendered_snippet(lines, {.fallback_primary = {290, 400}});
  EXPECT_EQ(fallback.primary_start_line, 290);
  EXPECT_EQ(fallback.primary_end_line, 300);
  EXPECT_EQ(fallback.selected_line_count, 11);
}

TEST(ByteBudgetTest, CostsAndMarkerDeltas) {
  // The arguments are the size, leading blanks and trailing blanks of each part, the number of
  // positions and the marker size. One middle part costs 5 bytes, two markers of 11 and two line
  // feeds, 29 in all; a refused part leaves the selection unchanged.
  SnippetByteBudget empty({5, 5, 5, 5, 5}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 5, 11);
  EXPECT_FALSE(empty.try_add(2, 5 + 22 + 1));
  EXPECT_TRUE(empty.positions().empty());
  EXPECT_TRUE(empty.try_add(2, 5 + 22 + 2));  // a cost equal to the cap fits
  EXPECT_EQ(empty.cost(), 29u);

  SnippetByteBudget seven(std::vector<std::size_t>(7, 5), std::vector<std::size_t>(7, 0),
                          std::vector<std::size_t>(7, 0), 7, 11);
  seven.force_add(2);
  seven.force_add(4);
  const std::size_t before = seven.cost();  // marker 2 marker 4 marker
  // Filling the gap makes the text shorter, 47 bytes down to 41, so cost does not simply grow with
  // each added line.
  EXPECT_TRUE(seven.try_add(3, 10000));
  EXPECT_EQ(seven.cost() + 6, before);  // a marker and its line feed give way to a 5-byte line and a line feed

  SnippetByteBudget lead(std::vector<std::size_t>(7, 5), std::vector<std::size_t>(7, 0),
                         std::vector<std::size_t>(7, 0), 7, 11);
  lead.force_add(2);
  const std::size_t one = lead.cost();
  lead.force_add(0);  // the leading marker becomes the marker between 0 and 2
  EXPECT_EQ(lead.cost(), one + 6);
}

TEST(CappedSelectionTest, MarkerRendering) {
  const Lines lines = numbered(10);
  std::vector<int> all;
  for (int n = 1; n <= 10; ++n) all.push_back(n);
  EXPECT_EQ(render_selected_lines_with_markers(lines, all, {1, 2, 6, 10}, false, nullptr),
            "line 1\nline 2\n[truncated]\nline 6\n[truncated]\nline 10");
  EXPECT_EQ(render_selected_lines_with_markers(lines, all, {4}, true, nullptr),
            "[truncated]\nL04: line 4\n[truncated]");
  EXPECT_EQ(render_selected_lines_with_markers(lines, all, {}, true, nullptr), "[truncated]");
  // In the raw view an indented first line loses its indent only when it opens the text.
  const Lines indented = {"  first", "second", "  third"};
  EXPECT_EQ(render_selected_lines_with_markers(indented, {1, 2, 3}, {1}, false, nullptr), "first\n[truncated]");
  EXPECT_EQ(render_selected_lines_with_markers(indented, {1, 2, 3}, {3}, false, nullptr), "[truncated]\n  third");
  // A selected number that is not among the candidates is ignored, which gives the same result as
  // an empty selection.
  EXPECT_EQ(render_selected_lines_with_markers(lines, all, {99}, true, nullptr), "[truncated]");
  // Adjacent positions get no marker, however far apart their line numbers.
  EXPECT_EQ(render_selected_lines_with_markers(numbered(40), {12, 40}, {12, 40}, false, nullptr), "line 12\nline 40");
}

TEST(CappedSelectionTest, BudgetCostMatchesTheRenderedSize) {
  // Parts with leading and trailing blanks, none blank as a whole: the budget's
  // arithmetic must equal the length of the marker rendering for any selection.
  Lines lines;
  for (int n = 1; n <= 12; ++n) {
    lines.push_back(std::string(static_cast<std::size_t>(n % 3), ' ') + "text\u00e9" + std::to_string(n) +
                    std::string(static_cast<std::size_t>(n % 2), '\t'));
  }
  std::vector<int> all;
  for (int n = 1; n <= 12; ++n) all.push_back(n);
  for (const bool display : {false, true}) {
    std::vector<std::size_t> bytes, lead, trail;
    for (const int n : all) {
      const std::string part = display ? display_line(n, 2, lines[static_cast<std::size_t>(n - 1)])
                                       : lines[static_cast<std::size_t>(n - 1)];
      bytes.push_back(part.size());
      // Blanks are measured on the part as rendered. In the display view a part starts with its
      // label, so its lead is 0 and the line's own indent does not count.
      lead.push_back(part.size() - rt_lstrip_size(part));
      trail.push_back(part.size() - rt_rstrip_size(part));
    }
    // The step of 37 samples the 4095 non-empty selections. Starting at 1 leaves out the empty
    // one.
    for (unsigned mask = 1; mask < (1u << 12); mask += 37) {
      SnippetByteBudget budget(bytes, lead, trail, 12, 11);
      std::set<int> selected;
      for (int pos = 11; pos >= 0; --pos) {  // admission order must not matter
        if ((mask >> pos) & 1u) {
          budget.force_add(static_cast<std::size_t>(pos));
          selected.insert(pos + 1);
        }
      }
      EXPECT_EQ(budget.cost(), render_selected_lines_with_markers(lines, all, selected, display, nullptr).size())
          << mask << display;
    }
  }
}

TEST(CappedSelectionTest, OverflowKeepsHitsFirstAndFitsTheCap) {
  Lines lines;
  for (int n = 1; n <= 200; ++n) lines.push_back(std::string(60, static_cast<char>('a' + n % 26)));
  const Windows ranges = {{1, 200}};
  // No hit inside: the full view cut at its tail.
  const std::string cut = render_ranges_with_hit_aware_cap(lines, ranges, {}, {}, 4096, false, nullptr);
  EXPECT_EQ(cut.size(), 4096u);
  EXPECT_EQ(cut.substr(cut.size() - 12), "\n[truncated]");

  // Parts that fit once joined by single line feeds: the excess was the blank line
  // between raw ranges (79 lines of 50 bytes: 4028 joined, 4029 rendered), so the
  // full view is cut at its tail.
  Lines short_lines(80, std::string(50, 'k'));
  const std::vector<int> one = {70};
  const std::string raw =
      render_ranges_with_hit_aware_cap(short_lines, {{1, 40}, {42, 80}}, {}, one, 4028, false, nullptr);
  EXPECT_EQ(raw, truncate_utf8_bytes(render_raw_ranges(short_lines, {{1, 40}, {42, 80}}), 4028));

  // The repeated 150 and the 500 past the end check that duplicate and out-of-range hits do no
  // harm.
  const std::vector<int> hits = {150, 60, 150, 500};
  for (const bool display : {false, true}) {
    const std::string text = render_ranges_with_hit_aware_cap(lines, ranges, {{1, 2}}, hits, 4096, display, nullptr);
    EXPECT_LE(text.size(), 4096u);
    const auto selected = select_capped_line_numbers(lines, line_numbers_from_ranges(ranges), {{1, 2}}, hits, 4096,
                                                     display, nullptr);
    ASSERT_TRUE(selected);
    for (const int n : {1, 2, 60, 150, 59, 61, 149, 151}) EXPECT_EQ(selected->count(n), 1u) << n << display;
    EXPECT_EQ(selected->count(105), 0u);
  }
  // Ties at equal distance go to the lower line: with hits 50 and 60, lines 46-54
  // and 56-64 cost 1133 bytes; line 45 then fits the 1194-byte cap exactly, and
  // line 55, tried after it, no longer does (tried first, it would have fit).
  const std::vector<int> pair = {50, 60};
  const auto tight = select_capped_line_numbers(lines, line_numbers_from_ranges(ranges), {}, pair, 1194, false, nullptr);
  ASSERT_TRUE(tight);
  EXPECT_EQ(tight->count(45), 1u);
  EXPECT_EQ(tight->count(55), 0u);
  EXPECT_EQ(tight->size(), 19u);
}

}  // namespace
}  // namespace kavri::semantic_window
