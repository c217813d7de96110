#include <gtest/gtest.h>

#include "kavri/rank/relevant_segment.h"

namespace kavri::relevant_segment {
namespace {

SearchResult row(const std::string& path, std::int64_t start, std::int64_t end, double score,
                 std::string kind = "raw_text", std::string content = "") {
  SearchResult r(-1, path, content.empty() ? path + ":" + std::to_string(start) : content, std::nullopt,
                 std::nullopt, start, end, score);
  r.source_kind = kind;
  return r;
}

std::vector<std::pair<std::int64_t, std::int64_t>> spans(const std::vector<SearchResult>& rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& r : rows) out.emplace_back(r.start_line, r.end_line);
  return out;
}

TEST(RelevantSegmentTest, OnlyLocalNonCodeTextMayMerge) {
  auto web = row("notes.md", 1, 5, 0.9);
  web.is_web = true;
  const std::pair<SearchResult, bool> cases[] = {
      {row("notes.md", 1, 5, 0.9), true},          {row("README", 1, 5, 0.9), true},
      {row("data.json", 1, 5, 0.9), false},        {row("paper.pdf", 1, 5, 0.9, "derived_text"), true},
      {row("main.py", 1, 5, 0.9, "derived_text"), false}, {row("main.PY", 1, 5, 0.9), false},
      {row("notes.md", 1, 5, 0.9, "image_description"), false}, {web, false},
  };
  for (const auto& [r, eligible] : cases) EXPECT_EQ(is_local_text_result(r), eligible) << r.file_path;
}

TEST(RelevantSegmentTest, RunsFollowTheGapLimit) {
  using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
  const std::pair<Spans, Spans> cases[] = {
      {{{10, 20}, {23, 30}}, {{10, 30}}},
      {{{10, 20}, {24, 30}}, {{10, 20}, {24, 30}}},
      {{{10, 20}, {15, 30}}, {{10, 30}}},
      {{{1, 100}, {10, 20}, {40, 50}}, {{1, 100}, {40, 50}}},
  };
  for (const auto& [input, expected] : cases) {
    std::vector<SearchResult> rows;
    for (const auto& [s, e] : input) rows.push_back(row("doc.md", s, e, 0.8));
    auto out = apply_local_relevant_segments(rows, 2);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start_line < b.start_line; });
    EXPECT_EQ(spans(out), expected) << input.size();
  }
}

TEST(RelevantSegmentTest, WeakChunksSplitSegmentsAndNothingMergedKeepsTheOrder) {
  // positive, weak, positive: no merge, and the list keeps its own (unsorted) order.
  const std::vector<SearchResult> split = {row("d.md", 1, 10, 0.1), row("d.md", 11, 20, 0.05),
                                           row("d.md", 21, 30, 0.9)};
  const std::vector<SearchResult> reordered = {split[0], split[2], split[1]};
  EXPECT_EQ(apply_local_relevant_segments(reordered, 2), reordered);
  const std::vector<SearchResult> weak_middle = {row("d.md", 1, 10, 0.8), row("d.md", 11, 20, 0.05),
                                                 row("d.md", 21, 30, 0.8)};
  EXPECT_EQ(apply_local_relevant_segments(weak_middle, 2).size(), 3u);
  const std::vector<SearchResult> weak_last = {row("d.md", 1, 10, 0.8), row("d.md", 11, 20, 0.8),
                                               row("d.md", 21, 30, 0.05)};
  EXPECT_EQ(spans(apply_local_relevant_segments(weak_last, 2)),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 20}, {21, 30}}));
  // A present rerank_norm of 0 takes the three-weight blend.
  auto judged = row("d.md", 1, 10, 0.5);
  judged.rerank_norm = 0.0;
  EXPECT_DOUBLE_EQ(relevance(judged), 0.30 * 0.5);
}

TEST(RelevantSegmentTest, MergedRowJoinsTextAndKeepsTheStrongestSignals) {
  auto a = row("guide.md", 1, 10, 0.6, "raw_text", "shared line\n");
  auto b = row("guide.md", 11, 20, 0.7, "raw_text", "second part");
  auto c = row("guide.md", 21, 30, 0.5, "raw_text", "shared line");
  b.title = "Guide";
  b.rerank_norm = 0.9;
  a.degrade_reasons = std::vector<std::string>{"z"};
  c.degrade_reasons = std::vector<std::string>{"a", "z"};
  a.display_content = "L1: shared line";
  const auto other = row("other.md", 1, 5, 0.65);
  const auto out = apply_local_relevant_segments({other, c, a, b}, 2);
  ASSERT_EQ(out.size(), 2u);
  const auto& m = out[0];  // score 0.7 + 0.04 sorts first
  EXPECT_EQ(m.file_path, "guide.md");
  EXPECT_EQ(spans({m}), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 30}}));
  EXPECT_DOUBLE_EQ(m.score, 0.74);
  EXPECT_EQ(m.content, "shared line\n\nsecond part");
  EXPECT_EQ(m.display_content, "L1: shared line");
  EXPECT_EQ(m.title, "Guide");
  EXPECT_EQ(m.rerank_norm, 0.9);
  EXPECT_EQ(m.degrade_reasons, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(out[1].file_path, "other.md");

  std::vector<SearchResult> six;
  for (int i = 0; i < 6; ++i) six.push_back(row("long.txt", 1 + 10 * i, 10 + 10 * i, i == 0 ? 0.95 : 0.8));
  const auto capped = apply_local_relevant_segments(six, 2);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].score, 1.0);
}

}  // namespace
}  // namespace kavri::relevant_segment
