/*
 * Pins how evidence rows become candidate lines: one for a path, whitespace collapsed, with both
 * text length and list length bounded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/query_channels/query_channels.h"

namespace kavri::query_channels {
namespace {

using ::testing::ElementsAre;

TEST(GroundedIntentLines, OneCollapsedBoundedLinePerPath) {
  // The second a.md row vanishes although its line and text differ, so the first row of a path
  // wins.
  EXPECT_THAT(grounded_intent_candidate_lines({{"a.md", 3, "  two\t words \n"}, {"a.md", 9, "later"}, {"b.md", 1, ""}}),
              ElementsAre("- a.md L3: two words", "- b.md L1: "));
  const auto cut = grounded_intent_candidate_lines({{"c.md", 1, std::string(200, 'x')}});
  EXPECT_EQ(cut.front(), "- c.md L1: " + std::string(160, 'x'));
  std::vector<GroundedEvidenceRow> rows;
  // The paths are distinct, so only the cap of 20 can shorten the list.
  for (int i = 0; i < 25; ++i) rows.push_back({"f" + std::to_string(i), 1, "t"});
  EXPECT_EQ(grounded_intent_candidate_lines(rows).size(), 20u);
  EXPECT_TRUE(grounded_intent_candidate_lines({}).empty());
}

}  // namespace
}  // namespace kavri::query_channels
