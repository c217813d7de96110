/*
 * Covers reciprocal rank fusion, which merges several ranked lists into one by giving an entry
 * weight / (64 + position) per list and adding up the parts that share a key. The tests go from
 * plain sums to lists ranked by unit, then to the row chosen to represent a key, the order of ties
 * and the shape of content keys. Score normalization and the variant for bare ids close the set.
 * Expected values are written as fractions such as 1.0 / 65, so the position behind each part
 * stays readable.
 */
#include "kavri/rank/fusion.h"

#include <gtest/gtest.h>

#include <map>

namespace kavri::fusion {
namespace {

SearchResult row(const std::string& content, const std::string& path = "a.py", std::int64_t start = 1) {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, start, start, 0.0);
}
KeyFn by_content = [](const SearchResult& r) { return r.content; };

// Keyed by content, which makes the checks independent of the order of the fused rows.
std::map<std::string, double> scores_of(const std::vector<SearchResult>& rows) {
  std::map<std::string, double> out;
  for (const auto& r : rows) out[r.content] = r.score;
  return out;
}

TEST(FusionTest, WeightedSumsWeightsAndEmptyKeys) {
  EXPECT_TRUE(reciprocal_rank_fusion_by_key({}, {}, by_content).empty());
  EXPECT_TRUE(reciprocal_rank_fusion_by_key({{}, {}}, {}, by_content).empty());

  // The worked example: x, y in channel 0 (weight 1), y, z, x in channel 1 (0.5).
  auto fused = reciprocal_rank_fusion_by_key({{row("x"), row("y")}, {row("y"), row("z"), row("x")}}, {1.0, 0.5},
                                             by_content);
  ASSERT_EQ(fused.size(), 3u);
  // x wins narrowly: 1/65 + 0.5/67 is about 0.022847, against 1/66 + 0.5/65, about 0.022844, for
  // y. z has only 0.5/66.
  EXPECT_EQ(fused[0].content, "x");
  EXPECT_EQ(fused[1].content, "y");
  EXPECT_EQ(fused[2].content, "z");
  EXPECT_NEAR(fused[0].score, 1.0 / 65 + 0.5 / 67, 1e-12);
  EXPECT_NEAR(fused[1].score, 1.0 / 66 + 0.5 / 65, 1e-12);
  for (const auto& r : fused) EXPECT_EQ(r.score, r.rrf_score);

  // Missing weights are 1.0; an empty key keeps its index; duplicates in a plain
  // channel each contribute.
  auto s = scores_of(reciprocal_rank_fusion_by_key({{row("a"), row(""), row("b"), row("a")}}, {}, by_content));
  EXPECT_EQ(s.count(""), 0u);
  EXPECT_NEAR(s["a"], 1.0 / 65 + 1.0 / 68, 1e-12);
  // The skipped empty key still holds position 2, so b is scored at position 3, which is 1/67.
  EXPECT_NEAR(s["b"], 1.0 / 67, 1e-12);
}

TEST(FusionTest, RankUnitChannelsScoreEachKeyOnceAtItsUnitOrdinal) {
  std::vector<SearchResult> channel = {row("p", "A"), row("q", "A"), row("r", "B"), row("p", "C")};
  FusionOptions units;
  units.rank_unit_key_fn = [](const SearchResult& r) { return r.file_path; };
  auto s = scores_of(reciprocal_rank_fusion_by_key({channel}, {}, by_content, units));
  // Files are the units here: A is 1, B is 2, C is 3. p and q share unit 1, and the second p in C
  // adds nothing because a key counts once per channel.
  EXPECT_NEAR(s["p"], 1.0 / 65, 1e-12);
  EXPECT_NEAR(s["q"], 1.0 / 65, 1e-12);
  EXPECT_NEAR(s["r"], 1.0 / 66, 1e-12);

  // Unit ranking is now limited to channel 1; while this set was absent it applied to the only
  // channel given.
  units.rank_unit_channels = std::set<std::size_t>{1};
  s = scores_of(reciprocal_rank_fusion_by_key({channel, channel}, {}, by_content, units));
  EXPECT_NEAR(s["q"], 1.0 / 66 + 1.0 / 65, 1e-12);  // rows in channel 0, units in channel 1
}

TEST(FusionTest, RepresentativeCarriesTreeHintVerdictAndLargestPhaseOneScore) {
  SearchResult first = row("same", "first.py");
  first.fts_score = 0.2;
  first.phase1_rrf_score = 0.01;
  SearchResult tree = row("same", "tree.py");
  tree.result_type = "file";
  tree.rerank_score = 0.8;
  tree.rerank_norm = 0.7;
  tree.phase1_rrf_score = 0.03;
  auto fused = reciprocal_rank_fusion({{first}, {tree}}, {});
  // Both rows hold the same text and so collapse into one. The first row stays as the
  // representative, yet takes over the rerank verdict, the tree origin and the larger phase-one
  // score from the other.
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].file_path, "first.py");  // equal or lower quality never replaces
  EXPECT_EQ(fused[0].scope_origin, "tree_file");
  EXPECT_EQ(fused[0].rerank_score, 0.8);
  EXPECT_EQ(fused[0].rerank_norm, 0.7);
  EXPECT_EQ(fused[0].phase1_rrf_score, 0.03);
  EXPECT_EQ(fused[0].source_score, 0.2);

  SearchResult better = row("same", "better.py");
  better.vec_score = 0.5;
  fused = reciprocal_rank_fusion({{first, better}}, {});
  // A vector score of 0.5 beats the text score of 0.2, so the later row becomes the
  // representative, even within one channel.
  EXPECT_EQ(fused[0].file_path, "better.py");

  SearchResult negative = row("n");
  negative.source_score = -1;
  negative.fts_score = -2;
  negative.vec_score = -3;
  negative.phase1_rrf_score = -0.5;
  fused = reciprocal_rank_fusion({{negative}}, {});
  // Negative inputs are floored at zero in the fused row.
  EXPECT_EQ(fused[0].source_score, 0.0);
  EXPECT_EQ(fused[0].phase1_rrf_score, 0.0);
}

TEST(FusionTest, TiesAreOrderedByPathThenLines) {
  // Two channels put different rows first: equal fused scores.
  auto fused = reciprocal_rank_fusion({{row("1", "b.py", 1)}, {row("2", "a.py", 9)}, {row("3", "a.py", 2)}}, {});
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].content, "3");
  EXPECT_EQ(fused[1].content, "2");
  EXPECT_EQ(fused[2].content, "1");
}

TEST(FusionTest, ContentKeysHaveTheirFourShapes) {
  SearchResult r = row("text");
  EXPECT_EQ(content_dedup_key(r), content_hash("text"));
  EXPECT_EQ(content_hash("text").size(), 16u);
  r.judged_by_header = true;
  EXPECT_EQ(content_dedup_key(r, false).size(), 16u);
  // Two 16-character parts and one separator make 33; adding a scope makes three parts and two
  // separators, 50. Passing false leaves the header part out.
  EXPECT_EQ(content_dedup_key(r).size(), 33u);
  // A scope that is set but empty still adds its part, so it differs from having no scope.
  r.dedup_scope = "";
  EXPECT_EQ(content_dedup_key(r).size(), 50u);
  r.judged_by_header = false;
  EXPECT_EQ(content_dedup_key(r).size(), 33u);
  SearchResult other = r;
  other.dedup_scope = "x";
  EXPECT_NE(content_dedup_key(r), content_dedup_key(other));
  EXPECT_EQ(content_hash(""), "ef46db3751d8e999");  // XXH64 of nothing, seed 0
}

TEST(FusionTest, NormalizeAndIdFusion) {
  EXPECT_TRUE(normalize_scores({}).empty());
  std::vector<SearchResult> rows = {row("a"), row("b"), row("c")};
  rows[0].score = 2;
  rows[1].score = 4;
  rows[2].score = 6;
  rows[1].rrf_score = 0.25;
  auto n = normalize_scores(rows);
  EXPECT_EQ(n[0].score, 0.0);
  EXPECT_EQ(n[1].score, 0.5);
  EXPECT_EQ(n[2].score, 1.0);
  // Only score is rescaled; the fused rank score must pass through unchanged.
  EXPECT_EQ(n[1].rrf_score, 0.25);
  rows[0].score = rows[1].score = rows[2].score = 3;
  // With no spread the rows all become 1.0, which avoids a division by zero.
  for (const auto& r : normalize_scores(rows)) EXPECT_EQ(r.score, 1.0);

  EXPECT_TRUE(rrf_fuse_rankings({}).empty());
  auto ids = rrf_fuse_rankings({{"a", "", "b"}});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].first, "a");
  EXPECT_NEAR(ids[0].second, 1.0 / 65, 1e-12);
  // The empty id is dropped but keeps its place, so b counts as third.
  EXPECT_NEAR(ids[1].second, 1.0 / 67, 1e-12);
}

}  // namespace
}  // namespace kavri::fusion
