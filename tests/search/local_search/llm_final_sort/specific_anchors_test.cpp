// Specific anchors (every token key of a proper name occurs in the passage) and
// canonical anchors (the name opens a line of the passage's lead in entry shape).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using Strings = std::vector<std::string>;

SearchResult passage(const std::string& text) {
  return SearchResult(-1, "p.md", text, std::nullopt, std::nullopt, 1, 2, 0.5);
}

TEST(SpecificAnchors, TokenKeysOfProperNames) {
  // Keys are lower-cased and lose their trailing s letters, so "Glass" becomes "gla" and "Houses"
  // becomes "house". Some words are dropped, such as "When", "Met" and "Plans". An empty list
  // means the name gives no usable key set, as with the single word "Paris".
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"Eiffel Tower", {"eiffel", "tower"}},
      {"Glass Houses", {"gla", "house"}},
      {"Paris", {}},
      {"Siege of the Alamo", {}},
      {"Battle of Britain", {"battle", "britain"}},
      {"1999 World Cup", {}},
      {"Events Plans Desk", {"event", "desk"}},
      {"When Harry Met Sally", {"harry", "sally"}},
      {"U.S. Open", {"u.", "open"}},
  };
  for (const auto& [anchor, expected] : cases) {
    SCOPED_TRACE(anchor);
    EXPECT_EQ(llm_final_sort_specific_anchor_tokens(anchor), expected);
  }
}

TEST(SpecificAnchors, ARowHitsWhenEveryKeyOccursInAnyOrderAndCase) {
  // Paris has no keys, and an empty set must not pass as "every key found" although the first
  // passage names the city. The repeated anchor shows that hits are reported per entry, without
  // removing repeats.
  const std::vector<SpecificAnchor> anchors = {
      {"Eiffel Tower", llm_final_sort_specific_anchor_tokens("Eiffel Tower")},
      {"Paris", llm_final_sort_specific_anchor_tokens("Paris")},
      {"Eiffel Tower", llm_final_sort_specific_anchor_tokens("Eiffel Tower")},
  };
  // Passage words are reduced to the same keys, which is how "towers" meets "tower".
  EXPECT_EQ(llm_final_sort_specific_anchor_hits(anchors, passage("the towers stood far from eiffel in Paris")),
            (Strings{"Eiffel Tower", "Eiffel Tower"}));
  EXPECT_EQ(llm_final_sort_specific_anchor_hits(anchors, passage("Eiffel designed bridges")), Strings{});
  // The text holds neither key; the title supplies both.
  SearchResult titled = passage("designed by Gustave");
  titled.title = "Tower of Eiffel";
  EXPECT_EQ(llm_final_sort_specific_anchor_hits(anchors, titled).size(), 2u);
  EXPECT_EQ(llm_final_sort_text_token_set("Houses, houses!"), (std::unordered_set<std::string>{"house"}));
}

TEST(CanonicalAnchors, DisplayForms) {
  // A leading article is removed and inner blanks are collapsed. "The Beatles" then has one word
  // left and gives nothing, while "North America" is refused as too broad.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  The Beatles. ", std::nullopt},
      {"the Rolling Stones", "Rolling Stones"},
      {"North America", std::nullopt},
      {"The United States", std::nullopt},
      {"From There", std::nullopt},
      {"About Schmidt", "About Schmidt"},
      {"New   York", "New York"},
      {"", std::nullopt},
  };
  for (const auto& [anchor, expected] : cases) {
    SCOPED_TRACE(anchor);
    EXPECT_EQ(llm_final_sort_canonical_anchor(anchor), expected);
  }
}

TEST(CanonicalAnchors, OnlyALineOpeningInLeadShapeWithinTheFirst360CharactersHits) {
  struct Case {
    std::string label;
    std::string text;
    Strings anchors;
    Strings expected;
  };
  // With 361 filler characters, the line with the name starts after the 360-character lead.
  const std::string far(361, 'x');
  // After the name at a line start, the lead may go on with "are an", a comma, a bracket or a
  // slash, but not with "played". A hit returns the anchor's display form, not the passage's
  // spelling, so "new york, the city" gives "New York". Two spellings of one name give one hit,
  // with the first spelling kept.
  const std::vector<Case> cases = {
      {"an encyclopedic lead", "The Rolling Stones are an English rock band", {"the Rolling Stones"},
       {"Rolling Stones"}},
      {"mid-line", "A tour by the Rolling Stones, in 1969", {"Rolling Stones"}, {}},
      {"a lead without entry shape", "Rolling Stones played in Hyde Park", {"Rolling Stones"}, {}},
      {"one entity written twice", "Rolling Stones (band)", {"Rolling Stones", "ROLLING STONES"}, {"Rolling Stones"}},
      {"a later line after blanks", "Intro line\n   Ford Motor Company, founded 1903", {"Ford Motor Company"},
       {"Ford Motor Company"}},
      {"the lead window ends at 360 characters", far + "\nFord Motor Company, founded", {"Ford Motor Company"},
       {}},
      {"words split over a line break", "New\nYork (state)", {"New   York"}, {"New York"}},
      {"case-insensitive", "new york, the city", {"New York"}, {"New York"}},
      {"a slash", "Ford Motor Company/Lincoln", {"Ford Motor Company"}, {"Ford Motor Company"}},
      {"no word boundary after the name", "Ford Motor Companyx is", {"Ford Motor Company"}, {}},
      {"a broad name", "North America is a continent", {"North America"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(llm_final_sort_canonical_anchor_hits(c.text, c.anchors), c.expected);
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
