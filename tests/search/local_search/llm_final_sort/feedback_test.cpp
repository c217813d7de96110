/*
 * Checks how loosely typed feedback JSON is read into bounded strings and integers, and how the
 * functions built on such records behave. One test feeds single values to the readers; the next
 * sends one list of records through entity extraction and the anchor map, then hands that map to
 * the tail-anchor lookup. The last test runs the meta recorders on diagnostics with and without a
 * promotion. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

TEST(FeedbackDetails, SafeReadersBoundEveryShape) {
  for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json::array(), Json("")}) {
    EXPECT_EQ(safe_detail_string(falsy), "") << falsy.dump();
  }
  EXPECT_EQ(safe_detail_string(true), "True");
  EXPECT_EQ(safe_detail_string(2.5), "2.5");
  // Trimming comes before the cut: cutting the padded text to 180 first would leave two spaces and
  // only 178 x.
  EXPECT_EQ(safe_detail_string("  " + std::string(200, 'x') + "  "), std::string(180, 'x'));
  EXPECT_EQ(safe_detail_string(std::string(190, 'e') + "\u00e9"), std::string(180, 'e'));

  // Doubles lose their fraction towards zero, so -2.7 gives -2, while a string must hold a whole
  // integer once trimmed: " 12 " reads as 12 but "12.5" as no value.
  const std::vector<std::pair<Json, std::optional<std::int64_t>>> ints = {
      {true, 1}, {7.9, 7}, {-2.7, -2}, {" 12 ", 12}, {"-3", -3}, {"12.5", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt}, {Json::array({1}), std::nullopt}, {nullptr, std::nullopt}};
  for (const auto& [value, expected] : ints) EXPECT_EQ(safe_detail_int_or_none(value), expected) << value.dump();

  EXPECT_EQ(safe_detail_ints(Json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 8),
            (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(safe_detail_ints(Json::array({"x", nullptr, 3}), 8), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(safe_detail_ints("123", 8).empty());
  EXPECT_TRUE(safe_detail_ints(Json{{"a", 1}}, 8).empty());
  // Null and blank entries are skipped without using up the limit, so a limit of 2 still reaches
  // "a" and "b" behind three of them.
  EXPECT_EQ(safe_detail_strings(Json::array({nullptr, "", "   ", " a ", "b", "c"}), 2),
            (std::vector<std::string>{"a", "b"}));
}

TEST(FeedbackDetails, EntityRecordsAndMetaMap) {
  const std::vector<Json> details = {
      Json{{"term", "The Old Mill"},
           {"kind", "org"},
           {"source_ranks", Json::array({3, "4", "x", 5.0, true})},
           {"df", "12"},
           {"probe_hits", 2.9},
           {"relation_hints", Json::array({"  owned by ", "", nullptr})},
           {"score", "0.25"}},
      Json{{"term", "old mill"}, {"kind", "dup"}},
      Json{{"term", ""}, {"entity", "Harborview"}, {"df", "1.5"}, {"source_ranks", "1,2"}},
      Json{{"term", "   "}, {"entity", "Ignored"}},
  };
  // The second record repeats the first apart from case and article and is dropped. A blank but
  // non-empty term does not fall back to "entity", so the fourth record yields nothing.
  const auto entities = llm_final_sort_feedback_entities(details);
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].dump(),
            R"({"entity":"The Old Mill","kind":"org","canonical_key":"","source_ranks":[3,4,5,1],"bridge_signal":"",)"
            R"("df":12,"probe_hits":2,"relation_hints":["owned by"]})");
  EXPECT_EQ(entities[1]["entity"], "Harborview");
  EXPECT_EQ(entities[1]["df"], nullptr);
  EXPECT_EQ(entities[1]["source_ranks"], Json::array());

  const auto meta = llm_final_sort_feedback_anchor_meta(details);
  // The first record is filed under its lower-case term and again without the article; the later
  // "old mill" record does not replace it.
  EXPECT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta.at("the old mill")["kind"], "org");
  EXPECT_EQ(meta.at("old mill")["kind"], "org");

  const std::vector<std::pair<std::string, std::pair<std::int64_t, double>>> diags = {
      {"Unknown", {999, 0.0}}, {"  the OLD mill. ", {1, 0.25}}};
  for (const auto& [anchor, expected] : diags) {
    EXPECT_EQ(llm_final_sort_feedback_tail_anchor_diag(anchor, meta), expected) << anchor;
  }
  const auto rank_of = [](Json ranks, Json score) {
    std::map<std::string, Json> m{{"x", Json{{"term", "x"}, {"source_ranks", ranks}, {"score", score}}}};
    return llm_final_sort_feedback_tail_anchor_diag("x", m);
  };
  // Ranks of 0 or below are skipped and 3.9 is cut to 3, which is then the lowest.
  EXPECT_EQ(rank_of(Json::array({0, -2, 5, 3.9}), 1), (std::pair<std::int64_t, double>{3, 1.0}));
  EXPECT_EQ(rank_of(Json::array({true}), Json::array()), (std::pair<std::int64_t, double>{1, 0.0}));
  EXPECT_EQ(rank_of(Json::array({"2", "4"}), "abc"), (std::pair<std::int64_t, double>{999, 0.0}));
}

TEST(FeedbackDetails, RecordersWriteDefaultsAndPromotedRowsOnlyAfterAPromotion) {
  Json meta = Json::object();
  record_llm_final_sort_feedback_tail_meta(meta, Json::object());
  EXPECT_EQ(meta["feedback_tail_candidates"], 0);
  EXPECT_FALSE(meta.contains("feedback_tail_promoted_file"));
  record_llm_final_sort_feedback_tail_meta(meta, Json{{"promoted", 1}, {"promoted_file", "a.md"}});
  EXPECT_EQ(meta["feedback_tail_promoted_file"], "a.md");
  EXPECT_EQ(meta["feedback_tail_promoted_anchors"], Json::array());
  EXPECT_EQ(meta["feedback_tail_promoted_anchor_score"], 0.0);

  Json set_meta = Json::object();
  // The would-promote details depend on their own flag, so they are written while the promoted
  // count stays 0.
  record_llm_final_sort_set_sufficiency_meta(set_meta, Json{{"would_promote", 1}, {"would_promote_file", "b.md"}});
  EXPECT_EQ(set_meta["set_sufficiency_promoted"], 0);
  EXPECT_EQ(set_meta["set_sufficiency_would_promote_file"], "b.md");
  EXPECT_EQ(set_meta["set_sufficiency_would_title_diversity_gain"], false);
  EXPECT_FALSE(set_meta.contains("set_sufficiency_promoted_file"));
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
