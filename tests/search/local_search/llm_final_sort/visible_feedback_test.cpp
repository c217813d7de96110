#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard_rows.h"
#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using namespace guard_rows;

// A page p1..p10 whose last row scores 0.1, and a window of new rows w1..w8.
Rows page_of_ten() {
  Rows page = rows({"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9"});
  page.push_back(row("p10", 0.1));
  return page;
}

TEST(VisibleFeedbackTailGuard, RestoresOneFallbackRowToTheLastSlotOrCountsWhyNot) {
  struct Case {
    std::string label;
    std::int64_t admission_rank;
    double score;
    bool on_fallback;
    std::string counter;  // empty: promoted
  };
  const std::vector<Case> cases = {
      {"every limit met exactly, a score equal to the last row's", 6, 0.1, true, ""},
      {"admitted too late", 7, 0.1, true, "rank_blocked"},
      {"below the score floor", 6, 0.09, true, "score_blocked"},
      {"not on the fallback page", 6, 0.5, false, "not_original_visible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rows page = page_of_ten();
    Rows window = rows({"w1", "w2", "w3", "w4", "w5", "w6", "w7"});
    window.push_back(row("w8", c.score));
    const AdmissionRanks admitted = ranks({{"w8", c.admission_rank}});
    const KeySet visible = c.on_fallback ? keys({"p1", "w8"}) : keys({"p1"});
    auto [out, diag] = guard_llm_final_sort_visible_feedback_tail(page, 10, &admitted, window, visible);
    EXPECT_EQ(diag["candidates"], 1);
    if (c.counter.empty()) {
      EXPECT_EQ(files(out).back(), "w8");
      EXPECT_EQ(out.size(), 10u);
      EXPECT_EQ(diag["promoted"], 1);
      EXPECT_EQ(diag["promoted_candidate_rank"], 8);
      EXPECT_EQ(diag["promoted_feedback_admission_rank"], c.admission_rank);
      EXPECT_EQ(displaced_files(diag), (std::vector<std::string>{"p10"}));
    } else {
      EXPECT_EQ(files(out), files(page));
      EXPECT_EQ(diag["promoted"], 0);
      EXPECT_EQ(diag[c.counter], 1);
      EXPECT_TRUE(diag["displaced_selection_keys"].empty());
    }
  }

  // A score under the page's last row is held back even above the floor.
  Rows page = page_of_ten();
  page.back().score = 0.3;
  Rows window = {row("w1", 0.2)};
  const AdmissionRanks admitted = ranks({{"w1", 1}});
  auto [out, diag] = guard_llm_final_sort_visible_feedback_tail(page, 10, &admitted, window, keys({"w1"}));
  EXPECT_EQ(diag["tail_score_blocked"], 1);
  EXPECT_EQ(files(out), files(page));
}

TEST(VisibleFeedbackTailGuard, CountsOnlyNewRowsAndPrefersTheEarlierCandidate) {
  const Rows page = page_of_ten();
  // Twelve new rows none of which feedback admitted: the four beyond rank 8 are
  // counted, a page row and a repeat are not.
  Rows window;
  for (int i = 1; i <= 12; ++i) window.push_back(row("n" + std::to_string(i)));
  window.push_back(row("p3"));
  window.push_back(row("n1"));
  const AdmissionRanks unrelated = ranks({{"elsewhere", 1}});
  auto [kept, counted] = guard_llm_final_sort_visible_feedback_tail(page, 10, &unrelated, window, keys({"p1"}));
  EXPECT_EQ(counted["rank_blocked"], 4);
  EXPECT_EQ(counted["candidates"], 0);
  EXPECT_EQ(files(kept), files(page));

  // Two eligible rows at one admission rank: the smaller candidate rank wins over
  // a higher score.
  const Rows pair = {row("a", 0.2), row("b", 0.9)};
  const AdmissionRanks same = ranks({{"a", 2}, {"b", 2}});
  auto [out, diag] = guard_llm_final_sort_visible_feedback_tail(page, 10, &same, pair, keys({"a", "b"}));
  EXPECT_EQ(files(out).back(), "a");
  EXPECT_EQ(diag["candidates"], 2);
  EXPECT_DOUBLE_EQ(diag["promoted_score"].get<double>(), 0.2);
}

TEST(VisibleFeedbackTailGuard, ShortOrUnguidedPagesComeBackCut) {
  const Rows page = page_of_ten();
  const Rows window = {row("w1", 0.9)};
  const AdmissionRanks admitted = ranks({{"w1", 1}});
  const KeySet visible = keys({"w1"});
  const AdmissionRanks none;
  struct Case {
    std::string label;
    Rows ordered;
    std::int64_t top_k;
    const AdmissionRanks* ranks;
    KeySet visible;
    std::size_t expected;
  };
  const std::vector<Case> cases = {
      {"top_k 1", page, 1, &admitted, visible, 1},
      {"page shorter than top_k", Rows(page.begin(), page.begin() + 9), 10, &admitted, visible, 9},
      {"no admission ranks", page, 10, nullptr, visible, 10},
      {"empty admission ranks", page, 10, &none, visible, 10},
      {"no visible keys", page, 10, &admitted, KeySet{}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [out, diag] = guard_llm_final_sort_visible_feedback_tail(c.ordered, c.top_k, c.ranks, window, c.visible);
    EXPECT_EQ(out.size(), c.expected);
    EXPECT_EQ(files(out).front(), "p1");
    EXPECT_EQ(diag["promoted"], 0);
    EXPECT_EQ(diag["candidates"], 0);
  }
}

TEST(FeedbackTop5Guard, PutsADemotedFeedbackConfirmedRowBackAtRankFive) {
  // Page A B C D E F G X I J, fallback top five A B X C D.
  Rows page = rows({"A", "B", "C", "D", "E", "F", "G", "X", "I", "J"});
  page[4].score = 0.5;
  page[7].score = 0.45;
  Rows fallback = rows({"A", "B", "X", "C", "D"});
  fallback[2].score = 0.45;
  const AdmissionRanks admitted = ranks({{"X", 3}});
  auto [out, diag] = guard_llm_final_sort_feedback_top5(page, fallback, 10, &admitted);
  EXPECT_EQ(files(out), (std::vector<std::string>{"A", "B", "C", "D", "X", "E", "F", "G", "I", "J"}));
  EXPECT_EQ(diag["promoted"], 1);
  EXPECT_EQ(diag["candidates"], 1);
  EXPECT_EQ(diag["promoted_fallback_rank"], 3);
  EXPECT_EQ(diag["promoted_from_rank"], 8);
  EXPECT_EQ(diag["promoted_feedback_admission_rank"], 3);
  EXPECT_EQ(diag["displaced_file"], "E");
  EXPECT_DOUBLE_EQ(diag["displaced_score"].get<double>(), 0.5);

  // Too weak against rank five: counted, page unchanged.
  fallback[2].score = 0.35;
  auto [weak, weak_diag] = guard_llm_final_sort_feedback_top5(page, fallback, 10, &admitted);
  EXPECT_EQ(files(weak), files(page));
  EXPECT_EQ(weak_diag["score_blocked"], 1);
  EXPECT_EQ(weak_diag["promoted"], 0);
}

TEST(FeedbackTop5Guard, CountsEachFallbackRowOnceAndMovesOnlyTheBestRanked) {
  const Rows page = rows({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J"});
  // Fallback: A (still in the top five, no count), Z (left the page), G (on the
  // page, not admitted), H and I (both qualify: only H moves, I is not examined).
  const Rows fallback = rows({"A", "Z", "G", "H", "I"});
  const AdmissionRanks admitted = ranks({{"H", 9}, {"I", 1}});
  auto [out, diag] = guard_llm_final_sort_feedback_top5(page, fallback, 10, &admitted);
  EXPECT_EQ(files(out), (std::vector<std::string>{"A", "B", "C", "D", "H", "E", "F", "G", "I", "J"}));
  EXPECT_EQ(diag["rank_blocked"], 1);
  EXPECT_EQ(diag["not_feedback_admitted"], 1);
  EXPECT_EQ(diag["candidates"], 1);
  EXPECT_EQ(diag["promoted_fallback_rank"], 4);

  // No admission map: every examined page row counts as not admitted.
  auto [kept, none_diag] = guard_llm_final_sort_feedback_top5(page, fallback, 10, nullptr);
  EXPECT_EQ(files(kept), files(page));
  EXPECT_EQ(none_diag["not_feedback_admitted"], 3);

  // A top_k of five, a short page or a fallback of four rows: nothing is examined.
  for (const auto& [label, k, fb] : std::vector<std::tuple<std::string, std::int64_t, Rows>>{
           {"top_k 5", 5, fallback},
           {"short fallback", 10, Rows(fallback.begin(), fallback.begin() + 4)},
           {"short page", 11, fallback}}) {
    SCOPED_TRACE(label);
    auto [cut, cut_diag] = guard_llm_final_sort_feedback_top5(page, fb, k, &admitted);
    EXPECT_EQ(cut.size(), std::min<std::size_t>(static_cast<std::size_t>(k), page.size()));
    EXPECT_EQ(cut_diag["rank_blocked"], 0);
    EXPECT_EQ(cut_diag["promoted"], 0);
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
