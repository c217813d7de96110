/*
 * Checks how search results become feedback seeds and how a result list is summarized as a stage
 * payload. Both work on a leading part of the results and keep one-based ranks, so a seed or row
 * can be traced back to its place in the list. Seed text joins the fields that are present with
 * newlines, while the payload holds a bounded number of rows and a list of distinct files.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"

namespace kavri::local_search::feedback_stage {
namespace {

SearchResult row(const std::string& path, const std::string& content, std::optional<std::string> title = std::nullopt,
                 std::int64_t line = 1) {
  return SearchResult(-1, path, content, std::move(title), std::nullopt, line, line + 2, 0.5);
}

TEST(FeedbackSeeds, SeedTextAndRanks) {
  SearchResult intro = row("docs/a.md", "Hello", "Intro");
  intro.document_header = "";
  SearchResult empty = row("", "");
  SearchResult spaced = row("c.md", "body", "   ");
  // The limit of 3 counts input rows, not seeds: the empty row is skipped yet uses up rank 1, and
  // d.md in fourth place is not reached. The empty document_header of intro adds no line to its
  // text.
  const auto seeds = feedback_seeds_from_results({empty, intro, spaced, row("d.md", "more")}, 3);
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0], (FeedbackSeed{2, "docs/a.md", "docs/a.md\nIntro\nHello"}));
  EXPECT_EQ(seeds[1], (FeedbackSeed{3, "c.md", "c.md\n   \nbody"}));  // a blank title stays
  EXPECT_TRUE(seeds[0].include_file_path);
  EXPECT_TRUE(feedback_seeds_from_results({intro}, 0).empty());
  EXPECT_EQ(feedback_seeds_from_results({intro}, 10).size(), 1u);
  SearchResult all_fields = row("p.md", "content");
  all_fields.document_header = "declared";
  all_fields.header = "## Section";
  all_fields.display_content = "12| shown";
  all_fields.title = "T";
  EXPECT_EQ(feedback_seeds_from_results({all_fields}, 1)[0].text, "p.md\ndeclared\nT\n## Section\n12| shown\ncontent");
}

TEST(FeedbackSeeds, StagePayloadIsBounded) {
  std::vector<SearchResult> results;
  for (int i = 0; i < 30; ++i) results.push_back(row(i < 3 ? "same.md" : "f" + std::to_string(i) + ".md", "x", {}, i));
  results[4].extractor = "bridge_rescue";
  const auto payload = feedback_stage_payload(results, 5, "first_round_final");
  EXPECT_EQ(payload["result_count"], 30);
  // The requested 5 is raised to 20 rows, whereas the 25 requested further down is used as it
  // stands. Rows 3 to 19 then add 17 file names to same.md.
  EXPECT_EQ(payload["rows"].size(), 20u);
  EXPECT_EQ(payload["files"].size(), 18u);  // three rows of one file give one entry
  EXPECT_EQ(payload["files"][0], "same.md");
  EXPECT_EQ(feedback_stage_payload(results, 25, "r")["rows"].size(), 25u);

  const auto& first = payload["rows"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rank", "ref", "file_path", "start_line", "end_line", "score", "channels",
                                            "reason", "source_kind", "extractor"}));
  EXPECT_EQ(first["ref"], "same.md:0");
  EXPECT_EQ(first["reason"], "first_round_final");
  EXPECT_TRUE(first["extractor"].is_null());
  EXPECT_EQ(payload["rows"][4]["extractor"], "bridge_rescue");
  EXPECT_EQ(payload["rows"][4]["rank"], 5);
  EXPECT_EQ(first["channels"].size(), 5u);

  EXPECT_EQ(feedback_stage_payload({}, 10, "r").dump(), R"({"result_count":0,"files":[],"rows":[]})");
}

}  // namespace
}  // namespace kavri::local_search::feedback_stage
