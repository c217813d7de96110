/*
 * Checks the text rules that link names and relations in a query to the wording of a row. Names
 * are reduced in two ways: to lower-case token keys that may match anywhere in a row, and to a
 * canonical form that must open a line the way an article introduces its subject. The last test
 * combines query wording, row wording and feedback names into a promotion kind, or none. The cases
 * are tables, mostly of near pairs in which a small change turns a match into a miss.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard_rows.h"
#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using namespace guard_rows;

TEST(SpecificAnchors, OnlyCapitalisedMultiWordNamesReduceToTokenKeys) {
  // The keys serve matching and need not be words: `Glass` loses both final s letters and becomes
  // `gla`. `Siege of the Alamo` yields nothing while `Battle of Britain` yields two keys.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Eiffel Tower", {"eiffel", "tower"}},
      {"Glass Houses", {"gla", "house"}},
      {"Paris", {}},
      {"Siege of the Alamo", {}},
      {"Battle of Britain", {"battle", "britain"}},
      {"1999 World Cup", {}},
      {"When Harry Met Sally", {"harry", "sally"}},
      {"Events Plans Office", {"event", "office"}},
  };
  for (const auto& [anchor, expected] : cases) {
    EXPECT_EQ(llm_final_sort_specific_anchor_tokens(anchor), expected) << anchor;
  }
  // An anchor without tokens must never hit, although a plain "all tokens present" test would be
  // true for an empty list. Case and word order do not matter, but each token is needed.
  const std::vector<SpecificAnchor> anchors = {{"Eiffel Tower", {"eiffel", "tower"}}, {"Empty", {}}};
  EXPECT_EQ(llm_final_sort_specific_anchor_hits(anchors, row("a", 0.5, "the TOWER was designed by eiffel")),
            (std::vector<std::string>{"Eiffel Tower"}));
  EXPECT_TRUE(llm_final_sort_specific_anchor_hits(anchors, row("a", 0.5, "Eiffel alone")).empty());
}

TEST(CanonicalAnchors, LeadShapedOpeningsOfTheFirstLines) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> forms = {
      {"  The Beatles. ", std::nullopt}, {"the Rolling Stones", "Rolling Stones"},
      {"North America", std::nullopt},   {"The United States", std::nullopt},
      {"From There", std::nullopt},      {"About Schmidt", "About Schmidt"},
      {"New   York", "New York"},
  };
  for (const auto& [anchor, expected] : forms) EXPECT_EQ(llm_final_sort_canonical_anchor(anchor), expected) << anchor;

  struct Case {
    std::string text;
    std::vector<std::string> anchors;
    std::vector<std::string> hits;
  };
  // Puts the name behind 361 characters and a line break, so it would be found only if the search
  // went past the opening of the text.
  std::string far(361, 'x');
  far += "\nRolling Stones are";
  // A hit needs the name at the start of a line and a defining continuation such as `are`, a comma
  // or a bracket; `played` is not one. Two spellings of one name give one hit, in the first
  // spelling.
  const std::vector<Case> cases = {
      {"The Rolling Stones are an English rock band", {"the Rolling Stones"}, {"Rolling Stones"}},
      {"They met the Rolling Stones, a band", {"the Rolling Stones"}, {}},
      {"The Rolling Stones played", {"the Rolling Stones"}, {}},
      {"Rolling Stones (band)", {"Rolling Stones", "ROLLING STONES"}, {"Rolling Stones"}},
      {"intro\n   Ford Motor Company, founded", {"Ford Motor Company"}, {"Ford Motor Company"}},
      {"New\nYork (city)", {"New   York"}, {"New York"}},
      {far, {"Rolling Stones"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(llm_final_sort_canonical_anchor_hits(c.text, c.anchors), c.hits) << c.text.substr(0, 40);
  }
}

TEST(RelationPromotionKind, QueryWordingMeetsRowWording) {
  struct Case {
    std::string query;
    std::string text;
    std::vector<std::string> feedback;
    std::optional<std::string> kind;
  };
  // `score_margin` needs no feedback name, while the father and son wording counts only with one.
  // The `Leo` case differs from `Pablo` just in the name, three letters against five, and gets no
  // kind.
  const std::vector<Case> cases = {
      {"Who was the wife of the senator?", "He married her in 1950.", {}, "score_margin"},
      {"Which features were played up?", "A demonstration of it", {}, "score_margin"},
      {"Who is the father of the painter?", "His son Pablo.", {"Pablo"}, "feedback_anchor"},
      {"Who is the father of the painter?", "His son Leo.", {"Leo"}, std::nullopt},
      {"Who is the father of the painter?", "His son Pablo.", {}, std::nullopt},
      {"Who was the wife of the senator?", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(llm_final_sort_relation_promotion_kind(c.query, row("r", 0.5, c.text), c.feedback), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
