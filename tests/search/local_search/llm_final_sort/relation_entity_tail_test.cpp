/*
 * Drives guard_llm_final_sort_relation_entity_tail with a question, a finished page, a page size,
 * feedback admission ranks and a window of candidate rows, and checks the page and counters it
 * returns. A candidate's rank is its 1-based place in the window, while its admission rank comes
 * from a map under the row's key. A row has to pass the rank, admission, score and entity tests
 * before it can take a slot in the lower half of the ten-row page.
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

constexpr std::string_view COUNTY_QUERY = "Which county was the birthplace of the author?";

Rows page_of_ten() { return rows({"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"}); }

// The defaults pass the score and entity tests, since 0.5 is above the 0.03 floor and the text
// names Orange County, so a test only has to spoil the value it is about.
SearchResult county_row(const std::string& file, double score = 0.5,
                        const std::string& content = "He moved to Orange County, Florida.") {
  return row(file, score, content);
}

TEST(RelationEntityTailGuard, FindsCountyEntitiesInTheRelationText) {
  struct Case {
    std::string label;
    std::string content;
    std::vector<std::string> entities;
  };
  const std::vector<Case> cases = {
      {"one entity before a comma", "He moved to Orange County, Florida.", {"Orange County"}},
      {"lower-case county is none", "Smith served in the county government.", {}},
      {"apostrophes and several words",
       "Born in St. Mary's County and raised in Los Angeles County.",
       {"St. Mary's County", "Los Angeles County"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AdmissionRanks admitted = ranks({{"c", 1}});
    auto [out, diag] = guard_llm_final_sort_relation_entity_tail(COUNTY_QUERY, page_of_ten(), 10, &admitted,
                                                                 {county_row("c", 0.5, c.content)});
    if (c.entities.empty()) {
      EXPECT_EQ(diag["no_relation_entity"], 1);
      EXPECT_EQ(diag["promoted"], 0);
      EXPECT_FALSE(diag.contains("promoted_files"));
    } else {
      EXPECT_EQ(diag["promoted"], 1);
      EXPECT_EQ(files(out).back(), "c");
      EXPECT_EQ(diag["promoted_relation_entities"], Json(c.entities));
    }
  }
}

// A row past the rank limit is not counted as a candidate, while a row stopped by its admission
// rank or score counts both as a candidate and under the reason. So window rank 29 gives
// candidates 0, and admission rank 9 gives candidates 1.
TEST(RelationEntityTailGuard, CountsEachBlockedCandidateOnce) {
  struct Case {
    std::string label;
    std::int64_t candidate_rank;
    std::int64_t admission_rank;
    double score;
    std::vector<std::pair<std::string, std::int64_t>> expected;
  };
  const std::vector<Case> cases = {
      {"beyond candidate rank 28", 29, 1, 0.5, {{"rank_blocked", 1}, {"candidates", 0}}},
      {"admitted after rank 8", 28, 9, 0.5, {{"candidates", 1}, {"admission_blocked", 1}}},
      {"score just under the floor", 1, 1, 0.0299, {{"candidates", 1}, {"score_blocked", 1}}},
      {"score at the floor", 1, 1, 0.03, {{"candidates", 1}, {"promoted", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rows window;
    // Puts the county row at exactly candidate_rank: for 29, 28 fillers come first. The fillers
    // have no admission rank, so they leave the counters alone.
    for (std::int64_t i = 1; i < c.candidate_rank; ++i) window.push_back(row("filler" + std::to_string(i)));
    window.push_back(county_row("c", c.score));
    const AdmissionRanks admitted = ranks({{"c", c.admission_rank}});
    auto [out, diag] = guard_llm_final_sort_relation_entity_tail(COUNTY_QUERY, page_of_ten(), 10, &admitted, window);
    for (const auto& [name, value] : c.expected) EXPECT_EQ(diag[name], value) << name;
  }

  // Page rows, repeats and rows that feedback did not admit change no counter.
  const Rows window = {county_row("p7"), county_row("x"), county_row("x"), county_row("unadmitted")};
  // p7 is skipped because it is on the page, the second x because its key was already seen, and
  // the last row because this map lacks it. Only the first x counts, and its admission rank 9
  // blocks it.
  const AdmissionRanks admitted = ranks({{"p7", 1}, {"x", 9}});
  auto [out, diag] = guard_llm_final_sort_relation_entity_tail(COUNTY_QUERY, page_of_ten(), 10, &admitted, window);
  EXPECT_EQ(diag["candidates"], 1);
  EXPECT_EQ(diag["admission_blocked"], 1);
}

TEST(RelationEntityTailGuard, SeatsAtMostTwoRowsBelowRankFiveAndKeepsEarlierAdmittedTailRows) {
  // Two qualifying candidates of three: the first takes rank 10, the second rank 9.
  const Rows window = {county_row("c1"), county_row("c2"), county_row("c3")};
  const AdmissionRanks admitted = ranks({{"c1", 1}, {"c2", 2}, {"c3", 3}});
  auto [out, diag] = guard_llm_final_sort_relation_entity_tail(COUNTY_QUERY, page_of_ten(), 10, &admitted, window);
  // Slots fill from the bottom up, so the page shows the promotions in reverse: c2 stands above
  // c1, and p9 and p10 are gone. c3 would qualify too but meets the limit of two.
  EXPECT_EQ(files(out), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "c2", "c1"}));
  EXPECT_EQ(diag["promoted"], 2);
  // These lists run in promotion order, not page order. The entity list is flat, so a row with two
  // entities adds two items to it.
  EXPECT_EQ(diag["promoted_files"], Json::array({"c1", "c2"}));
  EXPECT_EQ(diag["promoted_feedback_admission_ranks"], Json::array({1, 2}));
  EXPECT_EQ(diag["promoted_candidate_ranks"], Json::array({1, 2}));
  EXPECT_EQ(diag["promoted_relation_entities"], Json::array({"Orange County", "Orange County"}));

  // A tail row admitted as early or earlier is passed over; all five admitted
  // earlier leaves no slot.
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::int64_t>> tail_ranks;
    std::int64_t candidate_rank;
    std::vector<std::string> expected_tail;
    std::int64_t no_slot;
  };
  // The search climbs from rank 10 and passes a row whose admission rank is equal to or lower than
  // the candidate's. With p10 at 7, a candidate at 4 takes rank 10, but one at 7 ties and goes to
  // rank 9, where p9 has no admission rank.
  const std::vector<Case> cases = {
      {"rank 10 admitted later", {{"p10", 7}}, 4, {"p6", "p7", "p8", "p9", "c"}, 0},
      {"rank 10 admitted at the same rank", {{"p10", 7}}, 7, {"p6", "p7", "p8", "c", "p10"}, 0},
      {"whole tail admitted earlier",
       {{"p6", 1}, {"p7", 2}, {"p8", 3}, {"p9", 1}, {"p10", 2}},
       5,
       {"p6", "p7", "p8", "p9", "p10"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AdmissionRanks tail_admitted = ranks(c.tail_ranks);
    tail_admitted[key("c")] = c.candidate_rank;
    auto [page, d] =
        guard_llm_final_sort_relation_entity_tail(COUNTY_QUERY, page_of_ten(), 10, &tail_admitted, {county_row("c")});
    const std::vector<std::string> all = files(page);
    EXPECT_EQ(std::vector<std::string>(all.begin() + 5, all.end()), c.expected_tail);
    EXPECT_EQ(d["no_slot"], c.no_slot);
  }

  // A row naming five County entities keeps only its first two.
  const std::string five = "Kent County, Essex County, Dane County, Polk County and Clay County";
  const AdmissionRanks one = ranks({{"c", 1}});
  auto [five_page, five_diag] =
      guard_llm_final_sort_relation_entity_tail(COUNTY_QUERY, page_of_ten(), 10, &one, {county_row("c", 0.5, five)});
  EXPECT_EQ(five_diag["promoted_relation_entities"], Json::array({"Kent County", "Essex County"}));
}

// Each case breaks one precondition and keeps the candidate promotable, so a zero result comes
// from that condition alone.
TEST(RelationEntityTailGuard, OnlyCountyQuestionsOnFullPagesWithFeedback) {
  const Rows window = {county_row("c")};
  const AdmissionRanks admitted = ranks({{"c", 1}});
  struct Case {
    std::string label;
    std::string query;
    Rows page;
    std::int64_t top_k;
    const AdmissionRanks* ranks;
  };
  const Rows nine = rows({"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"});
  const std::vector<Case> cases = {
      {"top_k 5", std::string(COUNTY_QUERY), page_of_ten(), 5, &admitted},
      {"page shorter than top_k", std::string(COUNTY_QUERY), nine, 10, &admitted},
      {"no feedback", std::string(COUNTY_QUERY), page_of_ten(), 10, nullptr},
      {"no county word", "Which countryside town was the birthplace of the author?", page_of_ten(), 10, &admitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [out, diag] = guard_llm_final_sort_relation_entity_tail(c.query, c.page, c.top_k, c.ranks, window);
    // An inactive guard still cuts the page to top_k: ten rows with top_k 5 give five, while nine
    // rows with top_k 10 stay nine.
    EXPECT_EQ(out.size(), std::min<std::size_t>(static_cast<std::size_t>(c.top_k), c.page.size()));
    // Compares the whole object, so an early exit must still report the seven counters at zero and
    // may add no promoted_* list.
    EXPECT_EQ(diag, (Json{{"promoted", 0},
                          {"candidates", 0},
                          {"rank_blocked", 0},
                          {"admission_blocked", 0},
                          {"score_blocked", 0},
                          {"no_relation_entity", 0},
                          {"no_slot", 0}}));
  }
  // "Counties" in any letter case makes a county question.
  auto [out, diag] =
      guard_llm_final_sort_relation_entity_tail("Name the COUNTIES of the state", page_of_ten(), 10, &admitted, window);
  EXPECT_EQ(diag["promoted"], 1);
  EXPECT_EQ(files(out).back(), "c");
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
