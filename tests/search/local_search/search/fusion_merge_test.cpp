/*
 * Checks how overlapping windows of one file are folded into a single row.
 * merge_overlapping_windows takes rows in rank order; the window that starts first supplies the
 * text and identity, the best rank among the folded rows supplies the seat, and the signals are
 * combined from all of them. merge_result_signals is also called directly to see how it joins two
 * rows.
 */
#include <gtest/gtest.h>

#include "fusion_fixture.h"

namespace kavri::local_search::search {
namespace {

using test_support::row;

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const Rows& rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& r : rows) out.emplace_back(r.start_line, r.end_line);
  return out;
}

TEST(WindowMergeTest, SpansFoldOnlyOnSharedLinesWithinTwiceTheFirstWindow) {
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Windows that merely touch, 10-20 and 21-30, stay apart, while one shared line is enough to
  // fold. In the last case the first window has 10 lines, so a fold may reach 20: 10-19, 15-24 and
  // 20-29 make 10-29, exactly 20 lines. Adding 25-35 would make 26, so it starts a new row despite
  // the overlap.
  const struct {
    Spans input;
    Spans expected;
  } cases[] = {
      {{{10, 20}, {21, 30}}, {{10, 20}, {21, 30}}},
      {{{10, 20}, {20, 30}}, {{10, 30}}},
      {{{10, 20}, {10, 20}}, {{10, 20}}},
      {{{10, 30}, {15, 20}}, {{10, 30}}},
      {{{10, 19}, {15, 24}, {20, 29}, {25, 35}}, {{10, 29}, {25, 35}}},
  };
  for (const auto& c : cases) {
    Rows input;
    for (const auto& [s, e] : c.input) input.push_back(row("f.txt", s, e, 0.5));
    EXPECT_EQ(spans(merge_overlapping_windows(input)), c.expected) << c.input.size() << " rows";
  }
  EXPECT_TRUE(merge_overlapping_windows({}).empty());
}

TEST(WindowMergeTest, MergedRowKeepsTheStrongestEvidenceAndTheBestSeat) {
  auto outer = row("A", 10, 30, 0.2, "outer text");
  outer.title = "outer";
  auto inner = row("A", 15, 20, 0.9, "inner text");
  inner.rerank_score = 0.7;
  inner.fts_score = 0.4;
  inner.rerank_norm = 0.6;
  inner.degrade_reasons = std::vector<std::string>{"z", "a"};
  inner.visual_state = "available";
  outer.retrieve_anchor_lines = std::vector<std::int64_t>{3, 7};
  inner.retrieve_anchor_lines = std::vector<std::int64_t>{5, 7};
  const auto b = row("B", 1, 5, 0.5);
  const auto out = merge_overlapping_windows({inner, b, outer});
  ASSERT_EQ(out.size(), 2u);
  const auto& merged = out[0];  // seated at the inner row's rank, built on the outer window
  EXPECT_EQ(merged.content, "outer text");
  EXPECT_EQ(merged.title, "outer");
  EXPECT_EQ(spans({merged}), (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 30}}));
  EXPECT_EQ(merged.score, 0.9);
  EXPECT_EQ(merged.rerank_score, 0.7);
  EXPECT_EQ(merged.fts_score, 0.4);
  EXPECT_EQ(merged.rerank_norm, 0.6);
  EXPECT_EQ(merged.path_score, 0.0);
  EXPECT_EQ(merged.visual_state, "available");
  EXPECT_EQ(merged.degrade_reasons, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(merged.retrieve_anchor_lines, (std::vector<std::int64_t>{3, 5, 7}));
  EXPECT_EQ(merged.retrieve_start_line, 10);
  EXPECT_EQ(merged.retrieve_end_line, 30);
  EXPECT_EQ(out[1].file_path, "B");
  EXPECT_EQ(outer.score, 0.2);  // inputs untouched
}

TEST(WindowMergeTest, SourceKindsNeverMergeAndAbsentSignalsStayAbsent) {
  auto raw = row("doc.pdf", 1, 20, 0.5);
  raw.source_kind = "raw_text";
  auto derived = row("doc.pdf", 1, 20, 0.4);
  derived.source_kind = "derived_text";
  // Path and lines are identical, so the source kind alone keeps these two rows apart.
  EXPECT_EQ(merge_overlapping_windows({raw, derived}).size(), 2u);

  const auto m = merge_result_signals(row("x", 1, 5), row("x", 3, 9), std::nullopt, 9);
  EXPECT_EQ(m.end_line, 9);
  // Optional signals that neither row has stay empty instead of turning into zeros.
  EXPECT_FALSE(m.rerank_norm);
  EXPECT_FALSE(m.retrieve_anchor_lines);
  EXPECT_FALSE(m.degrade_reasons);
  EXPECT_EQ(m.path_score, 0.0);
}

TEST(WindowMergeTest, EarliestStartingWindowCarriesTheRun) {
  // Ranks: 0 A 15-25, 1 B, 2 A 10-20: the merged A row is built on 10-20 and seated first.
  auto late = row("A", 15, 25, 0.9, "late");
  auto early = row("A", 10, 20, 0.1, "early");
  // A chunk id on the lower-ranked row shows that identity follows the earliest window, not the
  // best rank. The end line still grows to 25, taken from the other row.
  early.chunk_id = 7;
  const auto out = merge_overlapping_windows({late, row("B", 1, 3), early});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].content, "early");
  EXPECT_EQ(out[0].chunk_id, 7);
  EXPECT_EQ(out[0].end_line, 25);
  EXPECT_EQ(out[1].file_path, "B");
}

}  // namespace
}  // namespace kavri::local_search::search
