// Bridge entities of the page head: role and producer focus, the scored general
// pass with its acronyms, and the order of the final list.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/doc_bridge/doc_bridge.h"

namespace kavri::local_search::doc_bridge::detail {
namespace {

using Strings = std::vector<std::string>;

SearchResult row(const std::string& content, std::optional<std::string> title = std::nullopt,
                 std::optional<std::string> display = std::nullopt) {
  SearchResult r(-1, "doc.md", content, std::move(title), std::nullopt, 1, 1, 0.0);
  r.display_content = std::move(display);
  return r;
}

TEST(DocBridgeEntities, RoleNamesAndCreditSpans) {
  EXPECT_TRUE(doc_bridge_query_role_names("Which Grand Hotel is Actor Alpha in?").empty());
  EXPECT_EQ(doc_bridge_query_role_names("Which Actor Played Sam? Whoever Knows played Actor Alpha and Actor Alpha"),
            (Strings{"Whoever Knows", "Actor Alpha"}));

  const std::string q = "Which character was voiced by Actor Alpha?";
  const std::string cast = "Old Quill (Actor Beta), Captain Orion Vale (Actor Alpha)";
  const auto spans = doc_bridge_role_focus_spans(q, cast);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (Span{23, 43}));  // just past the comma up to the "("
  EXPECT_EQ(doc_bridge_source_focus_entities(q, {row(cast)}), Strings{"Captain Orion Vale"});

  EXPECT_EQ(doc_bridge_role_focus_spans(q, "Captain Orion Vale ( actor alpha )").size(), 1u);
  EXPECT_TRUE(doc_bridge_role_focus_spans(q, "Captain Orion Vale (Actor Alpha Jr.)").empty());
  // A colon is no delimiter; without one the span reaches 80 characters back.
  EXPECT_EQ(doc_bridge_role_focus_spans(q, "Role: Captain Orion Vale (Actor Alpha)")[0], (Span{0, 25}));
  const std::string long_prefix = std::string(100, 'z') + " (Actor Alpha)";
  EXPECT_EQ(doc_bridge_role_focus_spans(q, long_prefix)[0], (Span{21, 101}));
  EXPECT_EQ(doc_bridge_role_focus_spans(q, "Quill,(Actor Alpha)")[0], (Span{6, 6}));
  EXPECT_TRUE(doc_bridge_source_focus_entities(q, {row("Quill (Actor Beta), Quill (Actor Alpha)")}).empty());
}

TEST(DocBridgeEntities, ProducerSpansNeedTheQuestionsMediaTermJustBefore) {
  const std::string q = "who produced the documentary about lake verin?";
  const std::string h = "lake verin is a documentary produced by studio nimbus and harbor films.";
  const auto spans = doc_bridge_production_focus_spans(q, h);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (Span{40, 70}));
  EXPECT_TRUE(doc_bridge_production_focus_spans("who produced the movie about lake verin?", h).empty());
  EXPECT_TRUE(doc_bridge_production_focus_spans("who produced lake verin?", h).empty());
  const std::string far = "a documentary." + std::string(160, ' ') + "produced by studio nimbus";
  EXPECT_TRUE(doc_bridge_production_focus_spans(q, far).empty());
  EXPECT_EQ(doc_bridge_source_focus_entities("Who produced the documentary about Lake Verin?",
                                             {row("Lake Verin is a documentary produced by Studio Nimbus and Harbor Films.")}),
            Strings{"Studio Nimbus and Harbor Films"});
}

TEST(DocBridgeEntities, ScoredByRowFocusWordsAndLengthWithFocusedFirst) {
  // Rows 0 and 2 both name Grand Plaza Hotel; row 2 puts it inside a residence
  // span, whose bonus lifts it above row 0's score without moving its place. Row 1's
  // title counts, its display content stands in for its content, and row 3 is
  // never read.
  const std::vector<SearchResult> rows = {
      row("Ann Lee met Grand Plaza Hotel staff. She joined the NBA."),
      row("Never Read Phrase", std::string("Blue River Story"), std::string("plain words only.")),
      row("Her home was the Grand Plaza Hotel for years."),
      row("Fourth Row Name is never read."),
  };
  EXPECT_EQ(doc_bridge_entities("where did she live", rows), (Strings{"Grand Plaza Hotel", "Ann Lee", "Blue River Story"}));
  // Acronyms only when asked, scored (3 - row, 10, length): ahead of every phrase
  // of the first row that has no focus bonus.
  EXPECT_EQ(doc_bridge_entities("what does the acronym stand for", rows),
            (Strings{"NBA", "Grand Plaza Hotel", "Ann Lee", "Blue River Story"}));
  EXPECT_EQ(doc_bridge_entities("where did she live", {rows[2]}), Strings{"Grand Plaza Hotel"});

  // A focused entity leads even with a low general score, and is listed once.
  const std::vector<SearchResult> cast = {row("Alpha Beta Gamma Delta Epsilon wins."), row("x"),
                                          row("Old Quill (Actor Beta), Mira Vale (Actor Alpha)")};
  const Strings cast_entities = doc_bridge_entities("Who was played by Actor Alpha?", cast);
  ASSERT_GE(cast_entities.size(), 2u);
  EXPECT_EQ(cast_entities[0], "Mira Vale");
  EXPECT_EQ(std::count(cast_entities.begin(), cast_entities.end(), "Mira Vale"), 1);

  std::string many;
  for (char c = 'A'; c <= 'P'; ++c) many += std::string("Name") + c + " Person" + c + "; ";
  EXPECT_EQ(doc_bridge_entities("who", {row(many)}).size(), DOC_BRIDGE_RESCUE_MAX_ENTITIES);
  EXPECT_TRUE(doc_bridge_entities("who", {}).empty());
  EXPECT_TRUE(doc_bridge_entities("who", {row("")}).empty());
}

}  // namespace
}  // namespace kavri::local_search::doc_bridge::detail
