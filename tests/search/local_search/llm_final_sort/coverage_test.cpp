// The two diagnostics of a final sort: anchor coverage across the selector
// boundary (pool, fallback page, published page) and the revision of the ranked
// candidate window.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

SearchResult row(const std::string& path, const std::string& text = "plain notes") {
  return SearchResult(-1, path, text, std::nullopt, std::nullopt, 1, 2, 0.5);
}

Rows plain(int n) {
  Rows out;
  for (int i = 0; i < n; ++i) out.push_back(row("p" + std::to_string(i)));
  return out;
}

TEST(AnchorCoverage, OneRecordPerGroupThatHasAnchors) {
  EXPECT_EQ(llm_final_sort_anchor_coverage("zzz", plain(4), plain(4), plain(4), 10, {}), Json::object());

  const Json only_feedback = llm_final_sort_anchor_coverage("zzz", plain(4), plain(4), plain(4), 10, {"Greyhaven Abbey"});
  ASSERT_EQ(only_feedback.size(), 1u);
  EXPECT_EQ(only_feedback["feedback"], (Json{{"anchors", 1},
                                             {"candidate_window", 0},
                                             {"fallback_top5", 0},
                                             {"fallback_top10", 0},
                                             {"ordered_top5", 0},
                                             {"ordered_top10", 0},
                                             {"ordered_lost_top10", Json::array()},
                                             {"ordered_gained_top10", Json::array()},
                                             {"candidate_not_ordered_top10", Json::array()}}));
}

TEST(AnchorCoverage, ComparesTheHeadOfFiveAndTheWholePageOfEachSide) {
  // The fallback page names the abbey at its fourth row; the published page names
  // the tower in its head instead; the pool also holds the keep.
  Rows fallback = plain(6);
  fallback[3] = row("abbey", "Greyhaven Abbey");
  Rows ordered = plain(6);
  ordered[1] = row("tower", "Lorn Tower");
  Rows pool = fallback;
  pool.push_back(ordered[1]);
  pool.push_back(row("keep", "Marsh Keep"));
  const std::vector<std::string> feedback = {"Greyhaven Abbey", "Lorn Tower", "Marsh Keep"};

  const Json wide = llm_final_sort_anchor_coverage("zzz", pool, fallback, ordered, 10, feedback)["feedback"];
  EXPECT_EQ(wide["candidate_window"], 3);
  EXPECT_EQ(wide["fallback_top5"], 1);
  EXPECT_EQ(wide["ordered_top10"], 1);
  EXPECT_EQ(wide["ordered_lost_top10"], (Json{"greyhaven abbey"}));
  EXPECT_EQ(wide["ordered_gained_top10"], (Json{"lorn tower"}));
  EXPECT_EQ(wide["candidate_not_ordered_top10"], (Json{"greyhaven abbey", "marsh keep"}));

  // A page of three: the head of five still reads five rows, the page cut three.
  const Json narrow = llm_final_sort_anchor_coverage("zzz", pool, fallback, ordered, 3, feedback)["feedback"];
  EXPECT_EQ(narrow["fallback_top5"], 1);
  EXPECT_EQ(narrow["fallback_top10"], 0);
  EXPECT_EQ(narrow["ordered_lost_top10"], Json::array());

  // The same page on both sides loses and gains nothing.
  const Json same = llm_final_sort_anchor_coverage("zzz", pool, fallback, fallback, 10, feedback)["feedback"];
  EXPECT_EQ(same["ordered_top5"], same["fallback_top5"]);
  EXPECT_EQ(same["ordered_top10"], same["fallback_top10"]);
  EXPECT_EQ(same["ordered_lost_top10"], Json::array());
  EXPECT_EQ(same["ordered_gained_top10"], Json::array());
}

TEST(AnchorCoverage, ALongSampleKeepsTheEightThatSortFirst) {
  const std::vector<std::string> names = {"Kilo Name", "Juliet Name", "India Name", "Hotel Name", "Golf Name",
                                          "Foxtrot Name", "Echo Name", "Delta Name", "Charlie Name", "Bravo Name"};
  Rows fallback;
  for (const auto& name : names) fallback.push_back(row(name, name));
  const Json lost =
      llm_final_sort_anchor_coverage("zzz", fallback, fallback, plain(10), 10, names)["feedback"]["ordered_lost_top10"];
  EXPECT_EQ(lost, (Json{"bravo name", "charlie name", "delta name", "echo name", "foxtrot name", "golf name",
                        "hotel name", "india name"}));
}

TEST(FinalSortRevision, IsTheDigestOfTheRankedKeysWithTextAsItIs) {
  EXPECT_EQ(llm_final_sort_ranking_revision({}), "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  // [{"rank":1,"key":["dir/café.md",1,2,"span\u001fchunk\u001fraw_text\u001fraw"]}], the path in UTF-8.
  const Rows accented = {row("dir/caf\xc3\xa9.md")};
  EXPECT_EQ(llm_final_sort_ranking_revision(accented),
            "26be90cd6089d40fd036cdcea702e7399e98f7cd74bd1bd93e296dee7a354a44");
  const Rows window = {row("a.md"), row("b.md")};
  Rows longer = window;
  longer.push_back(row("c.md"));
  EXPECT_NE(llm_final_sort_ranking_revision(window), llm_final_sort_ranking_revision(longer));
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
