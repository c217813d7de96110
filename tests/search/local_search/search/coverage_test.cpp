// Keyword coverage, path overlap and the Phase-1 bounds of the fusion pool.
#include <gtest/gtest.h>

#include "kavri/search/local_search/search/chunks.h"

namespace kavri::local_search::search {
namespace {

// The end line is always start + 1, and the path score defaults to 0, so in the score tests below
// a chunk built without one is scored from its lexical value plus whatever the maps add.
CandidateChunk chunk(const std::string& file, std::int64_t start, double lexical, double path = 0.0) {
  return CandidateChunk(file, "c", std::nullopt, std::nullopt, start, start + 1, lexical, path);
}

// Coverage is the matched share of the distinct keywords after trimming and case folding. In the
// first row "run" and "RUN " become one keyword, so one of two matches and the result is 0.5;
// counted separately they would give 2/3.
TEST(KeywordCoverageTest, PlainAndWeightedMatchingRules) {
  struct Case {
    std::string content;
    std::vector<std::string> keywords;
    double expected;
  };
  // A plain word needs a word boundary on both sides: a hyphen or parenthesis is one, an
  // underscore or letter is not. Chinese text and keywords with a dot inside match as substrings,
  // which is why "xfoo.barx" still covers "foo.bar". Blank keywords count as none, and no keywords
  // means 0.
  const std::vector<Case> plain = {
      {"Run the runtime", {"run", "RUN ", "time"}, 0.5},  // 'time' only inside 'runtime'
      {"run-time", {"run"}, 1.0},
      {"(run)", {"run"}, 1.0},
      {"run_time", {"run"}, 0.0},
      {"rerun", {"run"}, 0.0},
      {"这是一个搜索引擎的测试", {"搜索"}, 1.0},
      {"xfoo.barx", {"foo.bar"}, 1.0},
      {"ÄRGER und mehr", {"ärger"}, 1.0},
      {"anything", {}, 0.0},
      {"anything", {"  ", ""}, 0.0},
  };
  for (const Case& c : plain) {
    EXPECT_DOUBLE_EQ(keyword_coverage(c.content, c.keywords), c.expected) << c.content;
  }
  // Inner runs of spaces collapse too, so "Foo  Bar" matches and earns 2 of the total weight 4.
  // The keyword list is not consulted once weights are given.
  const nlp::KeywordWeights weights = {{"Foo  Bar", 2.0}, {"baz", 2.0}};
  EXPECT_DOUBLE_EQ(keyword_coverage("foo bar", {"ignored"}, &weights), 0.5);
  // " FOO " normalizes to "foo" and replaces its weight: 3 / (3 + 1) = 0.75. Keeping the first
  // weight would give 0.5, adding both 0.8.
  const nlp::KeywordWeights replaced = {{"foo", 1.0}, {"bar", 1.0}, {" FOO ", 3.0}};  // later key wins
  EXPECT_DOUBLE_EQ(keyword_coverage("foo", {}, &replaced), 0.75);
  // Both keywords match, but the total weight is 0; the result must be 0 and not the NaN of 0 / 0.
  const nlp::KeywordWeights zero = {{"foo", 0.0}, {"bar", 0.0}};
  EXPECT_DOUBLE_EQ(keyword_coverage("foo bar", {}, &zero), 0.0);
  const nlp::KeywordWeights none;
  EXPECT_DOUBLE_EQ(keyword_coverage("foo", {"foo"}, &none), 1.0);  // empty weights: plain form
}

TEST(Phase1BoundsTest, PerFileCapAndPoolLimit) {
  // Without a requested value the cap is 20. A requested value is raised to a minimum, which is 2
  // with the flag set and 1 without it.
  EXPECT_EQ(phase1_per_file_cap(false, std::nullopt), 20);
  EXPECT_EQ(phase1_per_file_cap(true, 0), 2);
  EXPECT_EQ(phase1_per_file_cap(true, 3), 3);
  EXPECT_EQ(phase1_per_file_cap(false, -5), 1);

  config::Config cfg;
  // Captures cfg by reference and overwrites the budget on each call, so the cases do not depend
  // on their order.
  const auto limit = [&](std::int64_t budget, std::int64_t groups, std::int64_t cap) {
    cfg.search.noindex_max_candidate_chunks = budget;
    return fusion_phase1_candidate_limit(cfg, groups, cap);
  };
  EXPECT_EQ(limit(300, 4, 40), 1000);
  // (600 + 3 * 60) * 2 = 1560: each group after the first adds 60 before doubling. The same sum
  // for a budget of 300 is 960, so the case above comes out at the minimum of 1000, and the larger
  // rerank cap below lifts it to 2000.
  EXPECT_EQ(limit(600, 4, 40), 1560);
  EXPECT_EQ(limit(300, 4, 100), 2000);
  EXPECT_EQ(limit(600, 1, 0), 1200);  // one group adds nothing; rerank_cap 0 counts as 1
  EXPECT_EQ(limit(600, 0, 0), 1200);
  EXPECT_EQ(limit(0, 1, 0), 1000);
  // A budget of 0 counts as 1 here, which is where the leading 1 comes from.
  EXPECT_EQ(limit(0, 20, 1), 2282);  // (1 + 19 * 60) * 2
}

TEST(Phase1BoundsTest, PrecapScoreReadsConsensusAndFeedback) {
  // The consensus bonus stops growing at a count of 5, so 9 and 5 score alike. Rank 1 adds 0.04
  // and rank 4 adds 0.01; a file in neither map keeps its bare score.
  const FileCountMap counts = {{"a.py", 9}, {"b.py", 5}};
  const FileCountMap ranks = {{"a.py", 1}, {"b.py", 4}};
  EXPECT_DOUBLE_EQ(fusion_precap_score(chunk("a.py", 1, 0.5, 0.2), &counts),
                   fusion_precap_score(chunk("b.py", 1, 0.5, 0.2), &counts));
  EXPECT_DOUBLE_EQ(fusion_precap_score(chunk("a.py", 1, 0.5, 0.2), nullptr, &ranks), 0.5 + 0.35 * 0.2 + 0.04);
  EXPECT_DOUBLE_EQ(fusion_precap_score(chunk("b.py", 1, 0.5), &counts, &ranks), 0.5 + 0.03 * 5.0 + 0.01);
  EXPECT_DOUBLE_EQ(fusion_precap_score(chunk("c.py", 1, 0.5), &counts, &ranks), 0.5);
}

TEST(Phase1BoundsTest, PrecapKeepsPoolsWithinTheLimit) {
  std::vector<CandidateChunk> pool = {chunk("a.py", 1, 0.1), chunk("b.py", 1, 0.2)};
  // The pool is exactly at the limit and stands in ascending score order, so a needless sort would
  // show up as a changed order.
  auto [kept, report] = precap_fusion_candidates(pool, 2, nullptr);
  EXPECT_EQ(kept, pool);
  EXPECT_FALSE(report.has_value());

  pool.push_back(chunk("c.py", 1, 0.3));
  std::tie(kept, report) = precap_fusion_candidates(pool, 2, nullptr);
  ASSERT_TRUE(report.has_value());
  // Comparing the dumped text fixes the key order of the report as well as its values.
  EXPECT_EQ(report->dump(),
            R"({"input":3,"kept":2,"dropped":1,"limit":2,"per_file_cap":2,"mode":"cheap_diverse"})");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].file_path, "c.py");
  EXPECT_EQ(kept[1].file_path, "b.py");
}

TEST(Phase1BoundsTest, PrecapIsFileDiverseThenFillsInRankOrder) {
  // One file holds the 45 best chunks; 956 other files hold one each.
  std::vector<CandidateChunk> pool;
  for (int i = 0; i < 956; ++i) pool.push_back(chunk("f" + std::to_string(i) + ".py", 1, 0.1));
  // Start lines fall together with the scores, so a start line identifies a chunk's rank within
  // big.py. Even the last score, 0.856, beats the 0.1 of the other files.
  for (int i = 0; i < 45; ++i) pool.push_back(chunk("big.py", 100 - i, 0.9 - 0.001 * i));
  auto [kept, report] = precap_fusion_candidates(pool, 1000, nullptr);
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ((*report)["dropped"], 1);
  EXPECT_EQ((*report)["per_file_cap"], 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(kept[static_cast<std::size_t>(i)].start_line, 100 - i);
  for (int i = 0; i < 4; ++i) {
    const CandidateChunk& fill = kept[996 + static_cast<std::size_t>(i)];
    EXPECT_EQ(fill.file_path, "big.py");
    EXPECT_EQ(fill.start_line, 60 - i);
  }
  for (const CandidateChunk& c : kept) EXPECT_NE(c.start_line, 56) << "the lowest-ranked chunk of big.py";
  // Equal scores: the smaller path first, then the smaller start line.
  EXPECT_EQ(kept[40].file_path, "f0.py");
  EXPECT_EQ(kept[41].file_path, "f1.py");

  std::vector<CandidateChunk> ties = {chunk("b.py", 1, 0.5), chunk("a.py", 7, 0.5), chunk("a.py", 3, 0.5)};
  std::tie(kept, report) = precap_fusion_candidates(ties, 2, nullptr);
  EXPECT_EQ(kept[0].file_path, "a.py");
  EXPECT_EQ(kept[0].start_line, 3);
  EXPECT_EQ(kept[1].start_line, 7);
}

}  // namespace
}  // namespace kavri::local_search::search
