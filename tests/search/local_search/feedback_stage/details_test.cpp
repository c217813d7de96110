/*
 * Checks how a feedback keyword becomes a detail row and how its term is looked up in a map of
 * document counts. A match supplies both df and probe_hits, while a miss, or no map at all, leaves
 * the keyword's own df and a null probe_hits.
 */
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"

namespace kavri::local_search::feedback_stage {
namespace {

TEST(KeywordDetails, RowsCarryCorpusCountsWhenFound) {
  FeedbackKeyword k;
  k.term = "Foo Bar";
  k.kind = std::string(feedback::PROPER_ENTITY);
  k.score = 0.4;
  k.source_ranks = {1, 3};
  k.df = 2;
  const auto own = ultra_feedback_keyword_detail(k);
  EXPECT_EQ(own.size(), 12u);
  EXPECT_EQ(own["df"], 2);
  EXPECT_TRUE(own["probe_hits"].is_null());
  EXPECT_EQ(own["source_ranks"], nlohmann::ordered_json::array({1, 3}));

  // A found count replaces the keyword's own df of 2, so 7 appears in both fields. The -3 is
  // matched despite its case and raised to 0, which differs from a miss, where probe_hits is null.
  struct Case {
    DocFreqMap map;
    nlohmann::ordered_json df;
    nlohmann::ordered_json probe_hits;
  } cases[] = {
      {{{"foo bar", 7}}, 7, 7},
      {{{"other", 7}}, 2, nullptr},
      {{{"FOO BAR", -3}}, 0, 0},
      {{}, 2, nullptr},
  };
  for (const auto& c : cases) {
    const auto row = ultra_feedback_keyword_detail(k, &c.map);
    EXPECT_EQ(row["df"], c.df);
    EXPECT_EQ(row["probe_hits"], c.probe_hits);
  }
  EXPECT_TRUE(ultra_feedback_keyword_details({}, nullptr).empty());
  EXPECT_EQ(ultra_feedback_keyword_details({k, k}).size(), 2u);
}

TEST(KeywordDetails, DocFreqLookupIgnoresCaseAndWhitespace) {
  EXPECT_EQ(ultra_feedback_doc_freq({{"Foo Bar", 3}}, "foo   bar"), 3);
  EXPECT_EQ(ultra_feedback_doc_freq({{"foo", 2}, {"FOO", 5}}, "foo"), 5);  // the key read last wins
  EXPECT_EQ(ultra_feedback_doc_freq({{"foo", 4}}, "FOO"), 4);
  EXPECT_EQ(ultra_feedback_doc_freq({{"foo", 4}}, " foo "), 4);
  // An empty term has no count, even where the map holds an empty key.
  EXPECT_EQ(ultra_feedback_doc_freq({{"", 4}}, ""), std::nullopt);
  EXPECT_EQ(ultra_feedback_doc_freq({}, "foo"), std::nullopt);
  EXPECT_EQ(ultra_feedback_doc_freq({{"bar", 1}}, "foo"), std::nullopt);
}

}  // namespace
}  // namespace kavri::local_search::feedback_stage
