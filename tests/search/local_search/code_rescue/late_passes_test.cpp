// The reasoning rescue, the reasoning source promotion and the code source tier order.
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/late_passes.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using nlohmann::ordered_json;

SearchResult with_quality(SearchResult r, double fts) {
  r.fts_score = fts;
  return r;
}

std::vector<double> scores_of(const std::vector<SearchResult>& rows) {
  std::vector<double> out;
  for (const SearchResult& r : rows) out.push_back(r.score);
  return out;
}

// Ten rows scored 1.0, 0.9, ... 0.1, each with pre-rerank quality 0.2.
std::vector<SearchResult> falling_page(std::size_t n = 10) {
  std::vector<SearchResult> rows;
  for (std::size_t i = 0; i < n; ++i)
    rows.push_back(with_quality(row("src/p" + std::to_string(i) + ".py", 1.0 - 0.1 * static_cast<double>(i)), 0.2));
  return rows;
}

// ---- reasoning rescue ----------------------------------------------------------------

TEST(ReasoningRescue, DeclinesWithoutFilesOnSmallPagesAndWhenNothingIsMissing) {
  const std::vector<SearchResult> fused = {with_quality(row("src/r.py", 0.3), 0.9)};
  const auto five = falling_page(5);
  for (const auto& [page, files] : std::vector<std::pair<std::vector<SearchResult>, std::vector<std::string>>>{
           {falling_page(8), {}}, {five, {"src/r.py"}}, {falling_page(8), {"src/p1.py", "src/p7.py"}}}) {
    const StageOutcome out = reasoning_rescue(page, fused, files, 10);
    EXPECT_EQ(out.rows, page);
    EXPECT_TRUE(out.placements.empty());
    EXPECT_EQ(out.diag["missing_files"], ordered_json::array());
    EXPECT_EQ(out.diag["rescued_files"], ordered_json::array());
  }
  // A missing file that fused does not hold is listed and nothing else changes.
  const StageOutcome absent = reasoning_rescue(falling_page(8), fused, {"src/gone.py"}, 10);
  EXPECT_EQ(absent.rows, falling_page(8));
  EXPECT_EQ(absent.diag["missing_files"], ordered_json::array({"src/gone.py"}));
  EXPECT_EQ(absent.diag["skipped_files"], ordered_json::array());
}

TEST(ReasoningRescue, AppendsIntoRoomAndReplacesTheWeakestUnprotectedRow) {
  const std::vector<SearchResult> fused = {with_quality(row("src/a.py", 0.05), 0.9),
                                           with_quality(row("src/a.py", 0.04), 0.95),
                                           with_quality(row("src/b.py", 0.02), 0.9)};
  // Room on the page: both files are appended one seat step below the last row.
  const StageOutcome room = reasoning_rescue(falling_page(6), fused, {"src/a.py", "src/b.py"}, 10);
  ASSERT_EQ(room.rows.size(), 8u);
  EXPECT_EQ(room.rows[6].file_path, "src/a.py");
  EXPECT_DOUBLE_EQ(room.rows[6].fts_score, 0.9);  // the first fused row of the file
  EXPECT_NEAR(room.rows[6].score, 0.5 - 1e-06, 1e-12);
  EXPECT_NEAR(room.rows[7].score, 0.5 - 2e-06, 1e-12);
  EXPECT_EQ(room.diag["rescued_files"], ordered_json::array({"src/a.py", "src/b.py"}));
  EXPECT_EQ(room.diag["replaced_files"], ordered_json::array());
  ASSERT_EQ(room.placements.size(), 2u);
  EXPECT_EQ(room.placements[0], (Placement{"src/a.py", PlacementKind::REASONING}));

  // A full page: the lowest-scored row outside the first five is replaced, and a row
  // placed by this call is never the next file's victim.
  const auto page = falling_page(10);
  const StageOutcome full = reasoning_rescue(page, fused, {"src/a.py", "src/b.py"}, 10);
  ASSERT_EQ(full.rows.size(), 10u);
  EXPECT_EQ(full.rows[9].file_path, "src/a.py");
  EXPECT_NEAR(full.rows[9].score, 0.1 + 1e-06, 1e-9);
  EXPECT_EQ(full.rows[8].file_path, "src/b.py");
  EXPECT_EQ(full.diag["replaced_files"], ordered_json::array({"src/p9.py", "src/p8.py"}));
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(full.rows[i], page[i]);
}

TEST(ReasoningRescue, VictimTiesQualityAndTheBandCap) {
  std::vector<SearchResult> page = falling_page(10);
  page[6].score = 0.05;
  page[8].score = 0.05;
  page[9].score = 0.3;
  const std::vector<SearchResult> fused = {with_quality(row("src/a.py"), 0.9)};
  // Equal lowest scores: the row lower on the page goes.
  EXPECT_EQ(reasoning_rescue(page, fused, {"src/a.py"}, 10).rows[8].file_path, "src/a.py");
  // Equal pre-rerank quality does not win the seat.
  const std::vector<SearchResult> equal = {with_quality(row("src/a.py"), 0.2)};
  const StageOutcome skipped = reasoning_rescue(page, equal, {"src/a.py"}, 10);
  EXPECT_EQ(skipped.rows, page);
  EXPECT_EQ(skipped.diag["skipped_files"], ordered_json::array({"src/a.py"}));
  // A victim as strong as position 4 is seated just below position 4.
  std::vector<SearchResult> flat = falling_page(10);
  for (std::size_t i = 4; i < 10; ++i) flat[i].score = 0.5;
  EXPECT_NEAR(reasoning_rescue(flat, fused, {"src/a.py"}, 10).rows[9].score, 0.5 - 1e-06, 1e-12);
  // Six rows, top_k 6: the second file finds no seat left and is not recorded.
  const std::vector<SearchResult> two = {with_quality(row("src/a.py"), 0.9), with_quality(row("src/b.py"), 0.9)};
  const StageOutcome stopped = reasoning_rescue(falling_page(6), two, {"src/a.py", "src/b.py"}, 6);
  EXPECT_EQ(files_of(stopped.rows).back(), "src/a.py");
  EXPECT_EQ(stopped.diag["skipped_files"], ordered_json::array());
  EXPECT_EQ(stopped.diag["rescued_files"], ordered_json::array({"src/a.py"}));
}

// ---- reasoning source promotion --------------------------------------------------------

// Rows of files f0..f(n-1) under src/, one each, scores falling by 0.01 from 1.0.
std::vector<SearchResult> files_page(int n) { return rows_of(filler(0, n)); }

TEST(ReasoningSourcePromotion, DeclineReasons) {
  const auto rows = files_page(30);
  const std::vector<std::pair<StageOutcome, std::string>> cases = {
      {apply_reasoning_source_promotion(rows, {"src/f12.py"}, 8, std::nullopt), "insufficient_results"},
      {apply_reasoning_source_promotion(rows, {}, 10, std::nullopt), "insufficient_results"},
      {apply_reasoning_source_promotion(rows, {"src/f12.py"}, 10, "md"), "non_code_file_type"},
      {apply_reasoning_source_promotion(files_page(9), {"src/f5.py"}, 10, std::nullopt), "insufficient_unique_files"},
      {apply_reasoning_source_promotion(rows, {"src/f8.py", "src/f25.py", "src/gone.py"}, 10, std::nullopt),
       "no_promotable_reasoning_source"},
  };
  for (const auto& [out, reason] : cases) {
    EXPECT_EQ(out.diag["reason"], reason);
    EXPECT_EQ(out.diag["fired"], false);
    EXPECT_TRUE(out.placements.empty());
  }
  EXPECT_EQ(cases[0].first.rows, rows);
}

TEST(ReasoningSourcePromotion, LiftsTheFirstQualifyingFileToTheNinthSlot) {
  std::vector<SearchResult> rows = files_page(30);
  rows[11].file_path = "src/pkg/__init__.py";     // rank 12, a package surface
  rows[12].file_path = "tests/test_thing.py";     // rank 13, support
  // Plan order wins over rank: f19 (rank 20) before f10 (rank 11).
  const StageOutcome out = apply_reasoning_source_promotion(
      rows, {"src/f3.py", "src/pkg/__init__.py", "tests/test_thing.py", "src/f19.py", "src/f10.py"}, 10,
      std::nullopt);
  EXPECT_EQ(out.diag["reason"], "promoted");
  EXPECT_EQ(out.diag["promoted_files"], ordered_json::array({"src/f19.py"}));
  EXPECT_EQ(out.diag["displaced_files"], ordered_json::array({"src/f8.py"}));
  ASSERT_EQ(out.rows.size(), rows.size());
  EXPECT_EQ(out.rows[8].file_path, "src/f19.py");
  EXPECT_EQ(out.rows[9].file_path, "src/f8.py");
  EXPECT_EQ(out.rows[20], rows[20]);
  EXPECT_NEAR(out.rows[8].score, rows[8].score + 1e-06, 1e-12);  // bounded below by the ninth file
  ASSERT_EQ(out.placements.size(), 1u);
  EXPECT_EQ(out.placements[0], (Placement{"src/f19.py", PlacementKind::PROMOTED}));
  // A file-type filter skips files of another suffix.
  EXPECT_EQ(apply_reasoning_source_promotion(rows, {"src/f19.py"}, 10, "ts").diag["reason"],
            "no_promotable_reasoning_source");
}

TEST(ReasoningSourcePromotion, SeatScoreAndScanDepth) {
  // P at 0.80, N at 0.60: the moved row keeps 0.30 -> 0.600001, 0.95 -> 0.799999, 0.0 -> 0.799999.
  for (const auto& [moved, seat] : std::vector<std::pair<double, double>>{
           {0.30, 0.600001}, {0.95, 0.799999}, {0.0, 0.799999}}) {
    std::vector<SearchResult> rows = files_page(12);
    rows[7].score = 0.80;
    rows[8].score = 0.60;
    rows[10].score = moved;
    const StageOutcome out = apply_reasoning_source_promotion(rows, {"src/f10.py"}, 10, std::nullopt);
    ASSERT_EQ(out.rows[8].file_path, "src/f10.py");
    EXPECT_NEAR(out.rows[8].score, seat, 1e-9);
  }
  // With top_k 10 the scan reads 25 rows; with top_k 30 it reads 30 rows but still
  // collects 25 files at most (f28 is the 25th; f29 is never collected).
  std::vector<SearchResult> rows = files_page(40);
  for (int i = 0; i < 5; ++i) rows[static_cast<std::size_t>(i)].file_path = "src/f0.py";
  EXPECT_EQ(apply_reasoning_source_promotion(rows, {"src/f27.py"}, 10, std::nullopt).diag["reason"],
            "no_promotable_reasoning_source");
  EXPECT_EQ(apply_reasoning_source_promotion(rows, {"src/f27.py"}, 30, std::nullopt).diag["reason"], "promoted");
  EXPECT_EQ(apply_reasoning_source_promotion(rows, {"src/f29.py"}, 30, std::nullopt).diag["reason"],
            "no_promotable_reasoning_source");
}

// ---- code source tier order ---------------------------------------------------------------

TEST(CodeSourceTierOrder, SupportRowsMoveBehindSourceRowsKeepingTheScores) {
  std::vector<SearchResult> rows = {row("src/a.py", 0.9), row("tests/test_a.py", 0.8), row("src/b.py", 0.7),
                                    row("src/b.py", 0.65), row("CHANGELOG.md", 0.6), row("tests/test_c.py", 0.99)};
  const StageOutcome out = apply_code_source_tier_order(rows, 5, std::nullopt);
  EXPECT_EQ(out.diag["reason"], "tiered");
  EXPECT_EQ(out.diag["fired"], true);
  EXPECT_EQ(files_of(out.rows), (std::vector<std::string>{"src/a.py", "src/b.py", "src/b.py", "tests/test_a.py",
                                                          "CHANGELOG.md", "tests/test_c.py"}));
  EXPECT_EQ(scores_of(out.rows), (std::vector<double>{0.9, 0.8, 0.7, 0.65, 0.6, 0.99}));
  EXPECT_EQ(out.diag["promoted_files"], ordered_json::array({"src/b.py"}));
  EXPECT_EQ(out.diag["demoted_files"], ordered_json::array({"tests/test_a.py"}));
  EXPECT_EQ(out.rows[5], rows[5]);  // past top_k: untouched
  EXPECT_TRUE(out.placements.empty());
  EXPECT_EQ(rows[1].score, 0.8);  // the input is not changed

  // An unsorted window comes out sorted by score.
  const StageOutcome flipped = apply_code_source_tier_order({row("tests/t_test.py", 0.5), row("src/s.py", 0.9)}, 10,
                                                            std::nullopt);
  EXPECT_EQ(files_of(flipped.rows), (std::vector<std::string>{"src/s.py", "tests/t_test.py"}));
  EXPECT_EQ(scores_of(flipped.rows), (std::vector<double>{0.9, 0.5}));
}

TEST(CodeSourceTierOrder, DeclineReasonsAndDocumentationKeepsTheSourceTier) {
  const std::vector<std::tuple<std::vector<SearchResult>, std::int64_t, std::optional<std::string>, std::string>>
      cases = {
          {{row("src/a.py"), row("tests/test_a.py")}, 1, std::nullopt, "insufficient_results"},
          {{row("tests/test_a.py")}, 10, std::nullopt, "insufficient_results"},
          {{row("tests/test_a.py"), row("src/a.py")}, 10, "md", "non_code_file_type"},
          {{row("tests/test_a.py"), row("tests/test_b.py")}, 10, std::nullopt, "single_tier"},
          {{row("src/a.py"), row("src/b.py")}, 10, std::nullopt, "single_tier"},
          {{row("src/a.py"), row("src/b.py"), row("tests/x.py"), row("README.md")}, 10, std::nullopt,
           "already_tiered"},
          // A test under docs/ and an HTML page rank as product documentation.
          {{row("docs/tests/test_x.py"), row("examples/page.html"), row("src/a.py")}, 10, std::nullopt,
           "single_tier"},
      };
  for (const auto& [rows, top_k, type, reason] : cases) {
    const StageOutcome out = apply_code_source_tier_order(rows, top_k, type);
    EXPECT_EQ(out.diag["reason"], reason) << rows.front().file_path;
    EXPECT_EQ(out.rows, rows);
  }
  EXPECT_TRUE(code_paths::is_code_page_support_path("Tests/Test_x.py"));
  EXPECT_FALSE(code_paths::is_code_page_support_path("Doc/guide.md"));
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
