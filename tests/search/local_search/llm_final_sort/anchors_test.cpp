/*
 * Checks how anchors, the short names and numbers that tie a query to its evidence, are extracted,
 * matched and compared. Extraction runs over query text, head rows and feedback terms, each source
 * with its own admission rules and caps. The matching tests then look for anchors in text by
 * case-folded substring, and the last test turns covered anchors into a set difference between two
 * groupings. Inputs are built in place, so no test depends on another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using Strings = std::vector<std::string>;

SearchResult row(const std::string& path, const std::string& content, std::optional<std::string> title = std::nullopt) {
  return SearchResult(-1, path, content, std::move(title), std::nullopt, 1, 2, 1.0);
}

// Quoted phrases come first, then numbers, then words: "123" precedes "Einstein" although it
// follows it in the query. Possessive endings are cut, the two-digit 42 is dropped, and a repeat
// that differs only in case keeps its first spelling. "Rome" inside a sentence is not admitted,
// while "Paris" as the whole query is.
TEST(FinalSortAnchors, QueryAnchorsAdmitNamesQuotesAndYears) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"", {}},
      {"about these first ones", {}},
      {"Which river crosses \u201cPort Elmsby Harbor\u201d after 1874?",
       {"Port Elmsby Harbor", "1874", "crosses", "Elmsby", "Harbor"}},
      {"What was Elmsby's wife's name?", {"Elmsby"}},
      {"the treaty of 1990\u201391", {"1990\u201391", "treaty"}},
      {"Einstein's law in 123 and 42", {"123", "Einstein"}},
      {"John's country during Rome", {}},
      {"Li Na", {}},
      {"New York", {"New York"}},
      {"Paris", {"Paris"}},
      {"NorthGate northgate", {"NorthGate"}},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    EXPECT_EQ(llm_final_sort_query_anchors(query), expected);
  }
  std::string many;
  // The letter repeats after 26 rounds, but the number keeps all 30 names distinct, so the cap and
  // not deduplication limits the result.
  for (int i = 0; i < 30; ++i) many += "Name" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i) + " ";
  EXPECT_EQ(llm_final_sort_query_anchors(many).size(), LLM_FINAL_SORT_MAX_QUERY_ANCHORS);
}

TEST(FinalSortAnchors, CjkQueriesGetCompactAnchorsWithoutStopFragments) {
  const Strings anchors = llm_final_sort_cjk_query_anchors("北京大学的校长是谁");
  ASSERT_FALSE(anchors.empty());
  for (const auto& a : anchors) {
    EXPECT_NE(a, "什么");
    EXPECT_EQ(a.find(' '), std::string::npos);
  }
  // The whole run is one token of the query pass as well.
  const Strings query = llm_final_sort_query_anchors("哪个城市是港口");
  EXPECT_NE(std::find(query.begin(), query.end(), "哪个城市是港口"), query.end());
  EXPECT_TRUE(llm_final_sort_query_anchors("什么").empty());
}

// The limit counts rows, and even a limit of 10 reads just the first two, so "Gamma Station
// Complex" never appears. A lone capitalised word such as Harbor is not enough, whereas inner
// capitals (NorthGate) or a hyphenated number (Route-9) are. A zero or negative limit gives an
// empty list.
TEST(FinalSortAnchors, BridgeAnchorsComeFromTwoHeadRowsOnly) {
  const Rows rows = {row("a.md", "The Old Mill Company built the North Dock near St. Elmo Bay"),
                     row("b.md", "visited NorthGate today, built on Route-9 today, visited Harbor today"),
                     row("c.md", "Gamma Station Complex")};
  EXPECT_EQ(llm_final_sort_bridge_anchors(rows, 1), (Strings{"Old Mill Company", "North Dock"}));
  EXPECT_EQ(llm_final_sort_bridge_anchors(rows, 10), (Strings{"Old Mill Company", "North Dock", "NorthGate", "Route-9"}));
  EXPECT_TRUE(llm_final_sort_bridge_anchors(rows, 0).empty());
  EXPECT_TRUE(llm_final_sort_bridge_anchors(rows, -3).empty());
  // The Beatles lose their article and are one plain word; the Hague keeps two.
  EXPECT_EQ(llm_final_sort_bridge_anchors({row("x.md", "The Beatles; McCartney; U.S. Army; In The Hague")}, 1),
            (Strings{"McCartney", "The Hague"}));
}

TEST(FinalSortAnchors, FeedbackAndMentionAnchors) {
  EXPECT_EQ(llm_final_sort_feedback_anchors({"  the  Old Mill ", "1998", "Elmsby", "elmsby", "North Dock"}),
            (Strings{"the Old Mill", "Elmsby", "North Dock"}));
  // Mention anchors are stricter than feedback anchors: the leading article is cut before
  // duplicates are compared, so "the Old Mill" and "old mill" become one entry, and the broad
  // place names and the single word "Elmsby" are dropped.
  EXPECT_EQ(llm_final_sort_feedback_mention_anchors({"The United States", "the Middle East", "Harborview", "harborview",
                                                     "Elmsby", "the Old Mill", "old mill", "about these", "North Dock",
                                                     "Westminster"}),
            (Strings{"Harborview", "Old Mill", "North Dock", "Westminster"}));
  EXPECT_EQ(llm_final_sort_feedback_mention_anchors({"old mill", "the about Harbor", "Elmsby-on-Sea", "The Beatles"}),
            (Strings{"Elmsby-on-Sea", "Beatles"}));
  Strings thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("Harborview" + std::to_string(i));
  EXPECT_EQ(llm_final_sort_feedback_mention_anchors(thirty).size(), 24u);
  // The key folds case, trims blanks and the final period, and removes "the" only as a whole word,
  // which is why "Theater" stays intact.
  EXPECT_EQ(llm_final_sort_feedback_anchor_key("  The  Beatles.  "), "beatles");
  EXPECT_EQ(llm_final_sort_feedback_anchor_key("Theater"), "theater");
}

// Matching ignores word boundaries, so "Ford" hits inside "Oxford". Plain hits keep repeated
// anchors, mention hits drop them, and full case folding makes "straße" equal to "STRASSE".
TEST(FinalSortAnchors, HitsAreCaseFoldedSubstrings) {
  EXPECT_EQ(llm_final_sort_anchor_hits("Oxford road", {"Ford", "Road", "Ford"}), (Strings{"Ford", "Road", "Ford"}));
  EXPECT_EQ(llm_final_sort_feedback_mention_hits("PARIS in spring", {"Paris", "paris", "Rome"}), (Strings{"Paris"}));
  EXPECT_EQ(llm_final_sort_anchor_hits("STRASSE", {"straße"}), (Strings{"straße"}));
  EXPECT_EQ(llm_final_sort_unique_anchor_hits("Northgate is a port; the Northgate ferry",
                                              {{"Northgate", "Southgate"}, {"northgate", "Ferry"}, {"port"}}),
            (Strings{"Northgate", "Ferry", "port"}));
  Strings nine;
  for (char c = 'a'; c < 'j'; ++c) nine.push_back(std::string(3, c));
  std::string text;
  for (const auto& a : nine) text += a + " ";
  // All nine anchors occur in the text, so the result of 8 comes from the cap.
  EXPECT_EQ(llm_final_sort_unique_anchor_hits(text, {nine}).size(), 8u);
}

TEST(FinalSortAnchors, CoverageAndStructuralGain) {
  // "Ferry" occurs only in the title, which shows that coverage reads the title as well as the
  // content.
  const Rows rows = {row("a.md", "NORTHGATE harbour", std::string("Ferry lines"))};
  EXPECT_EQ(llm_final_sort_covered_anchors(rows, {"Northgate", "Ferry", "Dock"}),
            (std::set<std::string>{"ferry", "northgate"}));
  EXPECT_TRUE(llm_final_sort_covered_anchors({}, {"Northgate"}).empty());
  // The delta flattens to "group:anchor" strings. query:northgate is on both sides and cancels
  // out, leaving the feedback entry; a gain in the query group alone does not count as structural.
  const auto gained = llm_final_sort_flatten_group_delta({{"query", {"northgate"}}, {"feedback", {"north dock"}}},
                                                         {{"query", {"northgate"}}});
  EXPECT_EQ(gained, (std::set<std::string>{"feedback:north dock"}));
  EXPECT_TRUE(llm_final_sort_has_structural_anchor_gain(gained));
  EXPECT_FALSE(llm_final_sort_has_structural_anchor_gain({"query:northgate"}));
  EXPECT_FALSE(llm_final_sort_has_structural_anchor_gain({}));
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
