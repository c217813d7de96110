// Bounded trace rows of ranked result lists.
#include <gtest/gtest.h>

#include "kavri/search/local_search/lexical/lexical.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;

// The end line is two past the start, which gives the 14 expected for a start of 12.
models::SearchResult result(std::string path, std::int64_t start_line, double score) {
  return models::SearchResult(-1, std::move(path), "text", std::nullopt, std::nullopt, start_line, start_line + 2,
                              score);
}

TEST(TraceResultRows, OneFullRowPerResultAmongTheFirstLimit) {
  std::vector<models::SearchResult> results;
  // 25 results exceed the default limit of 20, so the list must be cut.
  for (int i = 0; i < 25; ++i) results.push_back(result("f" + std::to_string(i) + ".txt", i + 1, 1));
  // The first result is replaced by one with nearly every traced field set; its rerank score stays
  // unset and shows as 0.0.
  results[0] = result("src/app.py", 12, 0.123456789);
  results[0].fts_score = 2.5;
  results[0].vec_score = 0.25;
  results[0].rrf_score = 1.0 / 61.0;
  results[0].phase1_rrf_score = 1.0 / 62.0;
  results[0].source_kind = "code";
  results[0].extractor = "ripgrep";

  const json rows = trace_result_rows(results, "lexical_score");
  ASSERT_EQ(rows.size(), 20u);
  // Ranks count from 1, so the twentieth row holds f19, the result at index 19.
  EXPECT_EQ(rows.back()["rank"], 20);
  EXPECT_EQ(rows.back()["file_path"], "f19.txt");
  // Comparing dumped text fixes key order and number form too: a plain comparison would accept 1
  // for 1.0. The channels rename the fields, fts_score to lexical and vec_score to semantic.
  EXPECT_EQ(rows[0].dump(), json({{"rank", 1},
                                  {"ref", "src/app.py:12"},
                                  {"file_path", "src/app.py"},
                                  {"start_line", 12},
                                  {"end_line", 14},
                                  {"score", 0.123456789},
                                  {"channels",
                                   {{"lexical", 2.5},
                                    {"semantic", 0.25},
                                    {"rerank", 0.0},
                                    {"rrf", 1.0 / 61.0},
                                    {"phase1_rrf", 1.0 / 62.0}}},
                                  {"reason", "lexical_score"},
                                  {"source_kind", "code"},
                                  {"extractor", "ripgrep"}})
                                .dump());
  // An integer score is a real; absent kinds stay as keys with no value.
  EXPECT_TRUE(rows[1]["score"].is_number_float());
  EXPECT_EQ(rows[1]["ref"], "f1.txt:2");
  EXPECT_TRUE(rows[1]["source_kind"].is_null());
  EXPECT_TRUE(rows[1]["extractor"].is_null());
  EXPECT_EQ(rows[1]["channels"].size(), 5u);

  EXPECT_EQ(trace_result_rows(results, "x", 3).size(), 3u);
  // A limit of zero means no rows, not an unlimited list.
  EXPECT_TRUE(trace_result_rows(results, "x", 0).empty());
  EXPECT_TRUE(trace_result_rows({}, "x").empty());
}

}  // namespace
}  // namespace kavri::local_search::lexical
