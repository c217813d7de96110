/*
 * Checks how a first-round page and round-two results merge into one visible page with a
 * diagnostics object. The first two rows form a protected head, round-two rows with path evidence
 * and a score close enough to the floor follow them, and the remaining first-round rows fill the
 * page up to its limit. A separate rule may lift a later first-round row into second place. The
 * helpers build small rows with steadily falling scores, so the expected orders can be worked out
 * by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"

namespace kavri::local_search::feedback_stage {
namespace {

SearchResult r(const std::string& path, double score, double rerank = 0.0, const char* extractor = nullptr,
               const std::string& content = "text") {
  SearchResult row(-1, path, content, std::nullopt, std::nullopt, 1, 5, score);
  row.rerank_score = rerank;
  if (extractor != nullptr) row.extractor = extractor;
  return row;
}

// Scores fall by 0.05 a row: f1 has 0.95, f5 has 0.75 and f10 has 0.50.
std::vector<SearchResult> first_round(int n) {
  std::vector<SearchResult> rows;
  for (int i = 1; i <= n; ++i) rows.push_back(r("f" + std::to_string(i), 1.0 - 0.05 * i));
  return rows;
}

std::vector<std::string> paths(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.file_path);
  return out;
}

TEST(VisibleFusion, NoPageForNoBudget) {
  const auto [page, diag] = ultra_feedback_visible_fusion(first_round(3), first_round(3), 0);
  EXPECT_TRUE(page.empty());
  EXPECT_EQ(diag.size(), 9u);
  // A zero budget still yields diagnostics, but without the outcome of the rank-two rule.
  EXPECT_FALSE(diag.contains("rank_two_promoted"));
}

TEST(VisibleFusion, EmptyRoundTwoKeepsTheFirstPage) {
  auto first = first_round(12);
  first.insert(first.begin() + 3, first[2]);  // a repeated unit is shown once
  const auto [page, diag] = ultra_feedback_visible_fusion(first, {}, 10);
  // The repeated f3 uses up one of the ten places, so the page ends at f9 with nine rows instead
  // of reaching on to f10.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
  EXPECT_EQ(diag["promoted"], 0);
  EXPECT_EQ(diag["tail_replacements"], 0);
  EXPECT_EQ(diag["rank_two_guarded"], true);
}

TEST(VisibleFusion, SupportedRoundTwoRowsSitUnderTheHead) {
  auto first = first_round(10);
  first[1].content = "The Battle of Hastings";
  // f5 is the displacement floor (score 0.75); anchor overlap and bridge rescue are path evidence.
  const std::vector<SearchResult> ultra{
      r("u_plain", 0.99),                                           // no path evidence: never promoted
      r("u_anchor", 0.70, 0.0, nullptr, "after the Battle of Hastings"),  // within 0.08 of the floor
      r("f3", 0.99, 0.0, "bridge_rescue"),                          // a floor row keeps its place
      r("u_bridge", 0.50, 0.0, "bridge_rescue"),                    // within 0.28 of the floor
      r("u_weak", 0.40, 0.0, "bridge_rescue"),                      // too far below the floor
  };
  // With the floor at 0.75, u_anchor needs 0.67 and has 0.70, while a bridge row needs 0.47, which
  // u_bridge meets with 0.50 and u_weak misses with 0.40. The bridge row comes first although its
  // score is lower. The two promoted rows push f9 and f10 off the ten-row page.
  const auto [page, diag] = ultra_feedback_visible_fusion(first, ultra, 10);
  EXPECT_EQ(paths(page),
            (std::vector<std::string>{"f1", "f2", "u_bridge", "u_anchor", "f3", "f4", "f5", "f6", "f7", "f8"}));
  EXPECT_EQ(diag["promoted"], 2);
  EXPECT_EQ(diag["promoted_files"], nlohmann::ordered_json::array({"u_bridge", "u_anchor"}));
  EXPECT_EQ(diag["tail_replacements"], 2);
  EXPECT_EQ(diag["first_round_floor"], 5);
  EXPECT_EQ(diag["protected"], 5);
  EXPECT_EQ(diag["protected_head"], 2);
  EXPECT_EQ(diag["promotion_slots"], 2);

  // A first-round tail row with path evidence may be promoted; it stays a first-round row.
  const auto [tail_page, tail_diag] = ultra_feedback_visible_fusion(first, {r("f7", 0.9, 0.0, "bridge_rescue")}, 10);
  EXPECT_EQ(paths(tail_page),
            (std::vector<std::string>{"f1", "f2", "f7", "f3", "f4", "f5", "f6", "f8", "f9", "f10"}));
  EXPECT_EQ(tail_diag["tail_replacements"], 0);
  // Ten rows less the two in the head leave eight, and the promoted f7 counts among them.
  EXPECT_EQ(tail_diag["tail_kept_first_round"], 8);
}

TEST(VisibleFusion, WithoutAFloorRoundTwoLeadsAndBridgeRowsReachFurther) {
  std::vector<SearchResult> ultra;
  for (int i = 1; i <= 8; ++i) ultra.push_back(r("u" + std::to_string(i), 0.5));
  ultra[6].extractor = "bridge_rescue";  // rank 7: beyond the window, but a bridge rescue
  const auto [page, diag] = ultra_feedback_visible_fusion({}, ultra, 10);
  // The scores are equal, so u7 leads through its extractor alone and the others keep their input
  // order.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"u7", "u1", "u2", "u3", "u4", "u5", "u6", "u8"}));
  EXPECT_EQ(diag["protected_head"], 0);
  EXPECT_EQ(diag["rank_two_guarded"], true);

  // A short first round has no displacement floor: rows ranked 1 to 5 compete freely.
  const auto [short_page, short_diag] = ultra_feedback_visible_fusion(first_round(3), ultra, 10);
  // Two round-two rows take the slots after f1 and f2, then f3 comes back before the rest of round
  // two. u8 falls outside the ten places.
  EXPECT_EQ(paths(short_page), (std::vector<std::string>{"f1", "f2", "u7", "u1", "f3", "u2", "u3", "u4", "u5", "u6"}));
}

TEST(VisibleFusion, RankTwoRule) {
  auto first = first_round(10);
  first[1].rerank_score = 0.50;
  first[1].score = 0.60;
  first[3].rerank_score = 0.70;
  first[3].score = 0.58;
  const auto [page, diag] = ultra_feedback_visible_fusion(first, {}, 10);
  // f4 passes f2 because its rerank score leads by 0.20 while its score trails by just 0.02. It is
  // moved, not swapped, so f2 and f3 both slip one place.
  EXPECT_EQ(paths(page).at(1), "f4");
  EXPECT_EQ(paths(page).at(2), "f2");
  EXPECT_EQ(paths(page).at(3), "f3");
  EXPECT_EQ(diag["rank_two_promoted"], true);
  EXPECT_EQ(diag["rank_two_guarded"], false);

  // A rerank lead of 0.10 is too small, so f2 keeps second place.
  first[3].rerank_score = 0.60;
  EXPECT_EQ(paths(ultra_feedback_visible_fusion(first, {}, 10).first).at(1), "f2");
  EXPECT_EQ(ultra_feedback_visible_fusion(first_round(2), {}, 2).second["rank_two_promoted"], false);
}

}  // namespace
}  // namespace kavri::local_search::feedback_stage
