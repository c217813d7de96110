/*
 * Checks how neighbouring search results from one document are merged into longer passages, for
 * local files and for remote sources. Rows are first restricted to text that may merge, then
 * grouped into runs by document and line gap, then cut into segments wherever a chunk's value is
 * not positive. Segments of several rows become one row with joined text and the strongest
 * signals. Small builders at the top create the rows, and the inner steps (eligibility, relevance,
 * value, segments, text joining, document key) are also tested directly, so a failure can be
 * traced to one step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavri/rank/relevant_segment.h"

namespace kavri::relevant_segment {
namespace {

// Content defaults to path:start, so separate chunks carry different text and are not taken for
// repeats when joined.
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

// Both the source kind and the extension must allow merging: derived_text passes for a PDF but not
// for main.py, and main.PY shows that the extension check ignores case. A name without an
// extension, such as README, counts as text.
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
    // Results come back ranked rather than in line order, so sort before comparing spans.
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
  // A ten-line chunk scoring 0.8 is worth 0.70 * 0.8 - 0.13 = 0.43, one scoring 0.05 is worth
  // -0.095. The middle row therefore closes the segment even though no line is missing.
  const std::vector<SearchResult> weak_middle = {row("d.md", 1, 10, 0.8), row("d.md", 11, 20, 0.05),
                                                 row("d.md", 21, 30, 0.8)};
  EXPECT_EQ(apply_local_relevant_segments(weak_middle, 2).size(), 3u);
  // A weak row at the end is left out of the merge but still returned on its own.
  const std::vector<SearchResult> weak_last = {row("d.md", 1, 10, 0.8), row("d.md", 11, 20, 0.8),
                                               row("d.md", 21, 30, 0.05)};
  EXPECT_EQ(spans(apply_local_relevant_segments(weak_last, 2)),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 20}, {21, 30}}));
  // A present rerank_norm of 0 takes the three-weight blend.
  auto judged = row("d.md", 1, 10, 0.5);
  judged.rerank_norm = 0.0;
  // Gives 0.15. Treating the 0.0 as absent would give 0.70 * 0.5 = 0.35 instead.
  EXPECT_DOUBLE_EQ(relevance(judged), 0.30 * 0.5);
}

TEST(RelevantSegmentTest, MergedRowJoinsTextAndKeepsTheStrongestSignals) {
  // The texts of a and c differ only by a trailing newline, so the merged content holds that line
  // once. Title, rerank value and display text are each set on a single row and must survive the
  // merge.
  auto a = row("guide.md", 1, 10, 0.6, "raw_text", "shared line\n");
  auto b = row("guide.md", 11, 20, 0.7, "raw_text", "second part");
  auto c = row("guide.md", 21, 30, 0.5, "raw_text", "shared line");
  b.title = "Guide";
  b.rerank_norm = 0.9;
  a.degrade_reasons = std::vector<std::string>{"z"};
  c.degrade_reasons = std::vector<std::string>{"a", "z"};
  a.display_content = "L1: shared line";
  const auto other = row("other.md", 1, 5, 0.65);
  // Rows go in out of line order; the joined text must still follow the line numbers.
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
  // Three rows earned a bonus of 0.04 above; here the best score of 0.95 plus the bonus for six
  // rows must stop at 1.0.
  const auto capped = apply_local_relevant_segments(six, 2);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].score, 1.0);
}


TEST(RelevantSegmentTest, SegmentsAreTheStretchesOfPositiveValue) {
  // A 1-line chunk without a reranker value: value = 0.70 * score - 0.121.
  // Nudged down so that a target of exactly 0.0 is not lifted above it by rounding.
  const auto valued = [](double value) {
    // Inverts the value formula to find the score. The scores needed are all above zero, so
    // stepping towards 0.0 lowers the value; a NaN fails the comparison and leaves the loop at
    // once.
    auto r = row("d.md", 1, 1, (value + 0.121) / 0.70);
    while (segment_value(r) > value) r.score = std::nextafter(r.score, 0.0);
    return r;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> values;
    std::vector<std::vector<std::size_t>> segments;  // positions in the run
  };
  const Case cases[] = {
      {{0.3, -0.1, 0.2, 0.4}, {{0}, {2, 3}}},
      {{0.2, 0.0, 0.2}, {{0}, {2}}},
      {{0.1, 0.2, 0.3}, {{0, 1, 2}}},
      {{-0.1, 0.0}, {}},
      {{}, {}},
      {{0.2, nan, 0.2}, {{0, 2}}},  // not a number: neither joins nor closes
  };
  for (const auto& c : cases) {
    std::vector<SearchResult> rows;
    for (double v : c.values) rows.push_back(valued(v));
    std::vector<IndexedRow> run;
    for (std::size_t i = 0; i < rows.size(); ++i) run.emplace_back(i, &rows[i]);
    std::vector<std::vector<std::size_t>> got;
    for (const auto& segment : positive_segments(run)) {
      got.emplace_back();
      for (const auto& item : segment) got.back().push_back(item.first);
    }
    EXPECT_EQ(got, c.segments) << c.values.size();
  }
  // 10 lines, score 0.3, best lexical 0.2: relevance 0.27, value 0.14.
  auto ten = row("d.md", 1, 10, 0.3);
  ten.fts_score = 0.2;
  // 0.70 * 0.3 + 0.30 * 0.2 = 0.27, less 0.13 for ten lines. One line costs 0.121, so longer
  // chunks need slightly more relevance.
  EXPECT_NEAR(segment_value(ten), 0.14, 1e-12);
}

TEST(RelevantSegmentTest, JoinedTextDropsBlanksAndRepeats) {
  using Parts = std::vector<std::optional<std::string>>;
  const std::pair<Parts, std::string> cases[] = {
      {{"  first  ", std::nullopt, "", "first", "\tsecond\n"}, "first\n\nsecond"},
      {{"Case", "case"}, "Case\n\ncase"},
      {{}, ""},
      {{"", " \n", std::nullopt}, ""},
  };
  // Parts are trimmed before they are compared, the comparison is case-sensitive, and the first
  // occurrence keeps its place.
  for (const auto& [parts, expected] : cases) EXPECT_EQ(join_segment_text(parts), expected) << expected;
  // Returns nullopt rather than an empty string when nothing is left, so an absent field stays
  // absent.
  EXPECT_EQ(join_optional_segment_text({" ", std::nullopt}), std::nullopt);
  EXPECT_EQ(join_optional_segment_text({" x "}), "x");
}

// With a kind, id becomes the document id of a remote source; without one, the row is a web result
// and id is its URL.
SearchResult remote_row(std::optional<std::string> kind, std::optional<std::string> id, std::int64_t start,
                        std::int64_t end, double score = 0.8) {
  SearchResult r(-1, "", "chunk " + std::to_string(start), std::nullopt, std::nullopt, start, end, score);
  if (kind) {
    r.remote_source_kind = kind;
    r.remote_document_id = id;
  } else {
    r.is_web = true;
    r.web_url = id;
  }
  return r;
}

// The key is class, source kind and document name. A web row without web_url falls back to
// remote_url, and a source row without a document id falls back to its path; trailing slashes are
// stripped in both cases.
TEST(RelevantSegmentTest, RemoteRowsMergeOnlyWithinOneDocument) {
  using Key = std::tuple<std::string, std::string, std::string>;
  auto by_url = remote_row(std::nullopt, std::nullopt, 1, 5);
  by_url.remote_url = "https://a.example/doc//";
  auto by_path = remote_row("notion", std::nullopt, 1, 5);
  by_path.file_path = "pages/x/";
  const std::pair<SearchResult, Key> keys[] = {
      {remote_row(std::nullopt, "https://a.example/doc/", 1, 5), {"web", "", "https://a.example/doc"}},
      {by_url, {"web", "", "https://a.example/doc"}},
      {remote_row("notion", "page-1", 1, 5), {"remote", "notion", "page-1"}},
      {by_path, {"remote", "notion", "pages/x"}},
  };
  for (const auto& [r, key] : keys) EXPECT_EQ(remote_document_key(r), key) << std::get<2>(key);

  // Trailing slashes name one document; the default gap is 2 lines.
  const auto merged = apply_remote_relevant_segments(
      {remote_row(std::nullopt, "https://a.example/doc", 1, 10),
       remote_row(std::nullopt, "https://a.example/doc//", 13, 20)});
  EXPECT_EQ(spans(merged), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 20}}));
  EXPECT_EQ(apply_remote_relevant_segments({remote_row(std::nullopt, "u", 1, 10), remote_row(std::nullopt, "u", 14, 20)})
                .size(),
            2u);

  // Web against internal source, two source kinds, a local file: nothing merges.
  const std::vector<SearchResult> apart = {remote_row(std::nullopt, "page-1", 1, 10),
                                           remote_row("notion", "page-1", 11, 20),
                                           remote_row("confluence", "page-1", 21, 30), row("page-1", 31, 40, 0.8)};
  // The gap of 50 rules out distance as the reason, so only the document keys keep these rows
  // apart.
  EXPECT_EQ(apply_remote_relevant_segments(apart, 50), apart);
  // The local step leaves remote rows alone.
  const std::vector<SearchResult> remote_pair = {remote_row("notion", "p", 1, 10), remote_row("notion", "p", 11, 20)};
  EXPECT_EQ(apply_local_relevant_segments(remote_pair, 2), remote_pair);
  // The same pair merges here, which shows that the local step skipped it for being remote and not
  // for its gap or value.
  EXPECT_EQ(apply_remote_relevant_segments(remote_pair).size(), 1u);
}

}  // namespace
}  // namespace kavri::relevant_segment
