// Answer cues, entity and acronym clean-up, the expansion bonus and the relation
// focus of a text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/doc_bridge/doc_bridge.h"

namespace kavri::local_search::doc_bridge::detail {
namespace {

using Strings = std::vector<std::string>;

// Cues match inside longer words, so the inputs are chosen for their letters: "candidate" holds
// "date" and therefore brings in the date cues. Order matters as well. When two rules add the same
// cue it is listed once, at the place where it first appeared.
TEST(DocBridgeCues, RulesFireOnPlainSubstringsAndKeepFirstPlaces) {
  EXPECT_TRUE(doc_bridge_answer_cues("how tall is the tower").empty());
  EXPECT_EQ(doc_bridge_answer_cues("Date of birth of the singer"),
            (Strings{"born", "birth", "birthday", "date", "singer", "musician", "artist", "vocalist", "performed"}));
  EXPECT_EQ(doc_bridge_answer_cues("which candidate won"), (Strings{"date", "born", "birth"}));
  EXPECT_EQ(doc_bridge_answer_cues("a person of note")[0], "child");  // "son of"
  EXPECT_EQ(doc_bridge_answer_cues("what is it abbreviated to")[0], "abbreviat");
}

TEST(DocBridgeCues, EntityNormalization) {
  struct Case {
    std::string raw;
    std::string query_lower;
    std::optional<std::string> out;
  };
  // Exactly 39 + 1 + 40 = 80 characters, the longest entity accepted here. The case that appends
  // one more "B" makes 81 and is refused.
  const std::string eighty = std::string(39, 'A') + " " + std::string(40, 'B');
  // Clean-up comes before the checks: outer spaces, the trailing comma and leading "the" or "of"
  // go, and inner runs of spaces collapse. "Paris and" yields nothing, as "Oxford" does. "X Y" has
  // three characters and is refused, "X. Y" has four and passes. A name that the lower-cased
  // question already contains is refused, since it would not lead to a new document.
  const std::vector<Case> cases = {
      {"  the University of Oxford, ", "who studied there", "University of Oxford"},
      {"  the University of Oxford, ", "where is the university of oxford", std::nullopt},
      {"Oxford", "", std::nullopt},
      {"Paris and", "", std::nullopt},
      {"Saint Louis. He", "", "Saint Louis"},
      {"X Y", "", std::nullopt},
      {"X. Y", "", "X. Y"},
      {"Of The Big   Apple\n", "", "Big Apple"},
      {eighty, "", eighty},
      {eighty + "B", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_doc_bridge_entity(c.raw, c.query_lower), c.out) << c.raw;

  EXPECT_EQ(normalize_doc_bridge_acronym(" NBA. ", "who founded it"), "NBA");
  // Two letters are too few and the thirteen of the next case are too many. The last case is
  // refused because the question already contains "fifa", compared without regard to case.
  EXPECT_EQ(normalize_doc_bridge_acronym("UN", ""), std::nullopt);
  EXPECT_EQ(normalize_doc_bridge_acronym("ABCDEFGHIJKLM", ""), std::nullopt);
  EXPECT_EQ(normalize_doc_bridge_acronym("FIFA", "what does fifa stand for"), std::nullopt);
}

TEST(DocBridgeCues, AcronymExpansionNeedsTheAskAndTwoTitleWordsBeforeTheBrackets) {
  const std::string ask = "what is the acronym of the league";
  struct Case {
    std::string text;
    std::string entity;
    std::string query_lower;
    double bonus;
  };
  // The bonus is all or nothing. The bracketed text must match the entity's case, though spaces
  // inside the brackets are allowed. Two capitalised words of two letters, as in "Al Bo", do not
  // count as an expansion, and neither do words pushed 130 characters away from the bracket.
  const std::vector<Case> cases = {
      {"the National Basketball Association (NBA) was founded", "NBA", ask, 24.0},
      {"the National Basketball Association ( NBA ) was founded", "NBA", ask, 24.0},
      {"the National Basketball Association (nba) was founded", "NBA", ask, 0.0},
      {"the league (NBA)", "NBA", ask, 0.0},
      {"Al Bo (XYZ)", "XYZ", ask, 0.0},
      {"the National Basketball Association (NBA) was founded", "NBA", "who founded the league", 0.0},
      {"Far Away " + std::string(130, 'x') + " (NBA)", "NBA", ask, 0.0},
      {"Big Apple (A.B)", "A.B", ask, 24.0},  // escaped: "." is literal
  };
  for (const auto& c : cases) EXPECT_EQ(doc_bridge_acronym_expansion_bonus(c.text, c.entity, c.query_lower), c.bonus) << c.text;
}

TEST(DocBridgeCues, RelationFocusSpansAndTheEntityBonus) {
  std::string text(200, 'x');
  text += " home ";
  // "home" occupies 201 to 205, and the span runs from 201 - 90 = 111 to 205 + 120 = 325. The text
  // has only 206 characters, so the end is not clamped to its length, while the next case shows
  // the start held at 0.
  EXPECT_EQ(doc_bridge_relation_focus_spans("where she lives", text), (std::vector<Span>{{111, 325}}));
  EXPECT_EQ(doc_bridge_relation_focus_spans("where she lives", std::string(50, 'y') + " home"),
            (std::vector<Span>{{0, 175}}));
  // The relation word must stand alone: "homes" gives no span. The line after it has "home" in the
  // text, but a question that asks for no relation.
  EXPECT_TRUE(doc_bridge_relation_focus_spans("where she lives", "homes and a house").empty());
  EXPECT_TRUE(doc_bridge_relation_focus_spans("who won", "her home town").empty());

  const std::string venue = "they play at madison square garden, every week";
  // A venue span covers the name itself: it starts after "at " at 13 and stops at the comma at 34.
  EXPECT_EQ(doc_bridge_relation_focus_spans("which stadium", venue), (std::vector<Span>{{13, 34}}));
  // "home games" asks both relations: residence spans come first.
  EXPECT_EQ(doc_bridge_relation_focus_spans("where are home games played", "their home is at big arena here"),
            (std::vector<Span>{{0, 130}, {17, 31}}));

  // First occurrence outside every span, the second inside one.
  const std::string far = "Acme Corp makes tools. " + std::string(300, '.') + " Acme Corp has its home there.";
  // The entity is found without regard to case, and a first occurrence outside the spans does not
  // end the search.
  EXPECT_EQ(doc_bridge_relation_entity_bonus(far, "acme corp", "where does it live"), 8.0);
  // An occurrence that starts exactly on a span's end offset counts.
  const std::string edge = "home" + std::string(120, ' ') + "Zed Co";
  EXPECT_EQ(doc_bridge_relation_entity_bonus(edge, "Zed Co", "where it lives"), 8.0);
  // The text now ends in "Zed Cox", which does not contain "Co x", so there is no occurrence to
  // reward.
  EXPECT_EQ(doc_bridge_relation_entity_bonus(edge + "x", "Co x", "where it lives"), 0.0);
  EXPECT_EQ(doc_bridge_relation_entity_bonus(far, "Acme Corp", "who made it"), 0.0);
}

}  // namespace
}  // namespace kavri::local_search::doc_bridge::detail
