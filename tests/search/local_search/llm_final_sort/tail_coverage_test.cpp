/*
 * Drives guard_llm_final_sort_tail_coverage, which cuts a page to top_k rows and may lift a row
 * that answers the query to rank five. Each test starts from uniform filler rows, gives a few of
 * them a telling text or score, and compares the resulting file order with the returned move
 * count. Feedback terms and a window of further rows are optional inputs that widen what can
 * qualify. Ranks count from 1, so rank five is index 4 in the checks.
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

// A page p1..pN of plain rows scoring 0.5.
Rows plain_page(std::size_t n = 10) {
  Rows page;
  // The filler text matches none of the queries below, so a row moves only because of a text the
  // test put in.
  for (std::size_t i = 1; i <= n; ++i) page.push_back(row("p" + std::to_string(i), 0.5, "plain words"));
  return page;
}

// The page with row `rank` (from 1) given a text and a score.
Rows with_row(Rows page, std::size_t rank, const std::string& content, double score = 0.5) {
  // The rank must lie within 1 and the page size, as nothing checks it. The page is a copy, so the
  // caller's rows stay as they were. Leaving out the score resets the row to 0.5.
  page[rank - 1].content = content;
  page[rank - 1].score = score;
  return page;
}

constexpr std::string_view EIFFEL_QUERY = "Who designed the Eiffel Tower?";

TEST(TailCoverageGuard, MovesTheFirstRowCoveringAMissingEntityToRankFive) {
  // The text has both words but not the phrase "Eiffel Tower", so coverage does not need the exact
  // phrase. At 0.05 against 0.5 the row also shows that it need not come near the fifth row's
  // score.
  const Rows page = with_row(plain_page(), 8, "The tower, built by Eiffel, opened in 1889.", 0.05);
  auto [out, moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, page, 10);
  EXPECT_EQ(files(out), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p8", "p5", "p6", "p7", "p9", "p10"}));
  EXPECT_EQ(moved, 1);

  // The head already covers the entity: nothing moves.
  const Rows covered = with_row(page, 2, "Eiffel Tower facts");
  // The text at rank 8 is still in this page, so the entity in p2 is what holds it back.
  auto [kept, none] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, covered, 10);
  EXPECT_EQ(files(kept), files(covered));
  EXPECT_EQ(none, 0);

  // The score floor: 0.039 stays, 0.04 moves.
  auto [low, low_moved] =
      guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, with_row(plain_page(), 8, "Eiffel Tower", 0.039), 10);
  EXPECT_EQ(low_moved, 0);
  auto [floor, floor_moved] =
      guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, with_row(plain_page(), 8, "Eiffel Tower", 0.04), 10);
  // The floor is inclusive.
  EXPECT_EQ(floor_moved, 1);
  EXPECT_EQ(files(floor)[4], "p8");

  // Two qualifying rows: only the first in pool order moves.
  const Rows two = with_row(with_row(plain_page(), 7, "Eiffel Tower"), 9, "Eiffel Tower");
  // Both rows score 0.5, so position decides: p7 moves and p9 keeps its place.
  auto [first, first_moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, two, 10);
  EXPECT_EQ(files(first), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p7", "p5", "p6", "p8", "p9", "p10"}));
  EXPECT_EQ(first_moved, 1);
}

TEST(TailCoverageGuard, DrawsOnTheWindowOnlyBelowThePageAndOnce) {
  const SearchResult hit = row("w", 0.5, "Eiffel Tower");
  // From the window onto a full page: rank five, the last row drops.
  auto [full, moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, plain_page(), 10, {}, {row("p3"), hit});
  // The window's p3 is already on the page and is not added again. Inserting w makes eleven rows,
  // so p10 falls off to keep ten.
  EXPECT_EQ(files(full), (std::vector<std::string>{"p1", "p2", "p3", "p4", "w", "p5", "p6", "p7", "p8", "p9"}));
  EXPECT_EQ(moved, 1);

  // A row both on the page and in the window moves once, from its page place.
  const Rows page = with_row(plain_page(), 7, "Eiffel Tower");
  auto [once, once_moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, page, 10, {}, {page[6]});
  // Taking p7 from its page place leaves ten rows, so p10 survives, unlike in the full-page case
  // above.
  EXPECT_EQ(files(once), (std::vector<std::string>{"p1", "p2", "p3", "p4", "p7", "p5", "p6", "p8", "p9", "p10"}));

  // A page shorter than top_k grows from the window only when a row moves.
  const Rows short_page = plain_page(7);
  const Rows window = {row("x1"), hit, row("x2")};
  auto [grown, grown_moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, short_page, 10, {}, window);
  // Seven page rows plus w leave two of the ten places, which x1 and x2 fill in window order
  // behind the page rows.
  EXPECT_EQ(files(grown), (std::vector<std::string>{"p1", "p2", "p3", "p4", "w", "p5", "p6", "p7", "x1", "x2"}));
  auto [same, same_moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, short_page, 10, {}, {row("x1")});
  EXPECT_EQ(files(same), files(short_page));
  EXPECT_EQ(same_moved, 0);

  // Rows past top_k are no candidates, and small pages are left alone.
  const Rows long_page = with_row(plain_page(12), 11, "Eiffel Tower");
  auto [cut, cut_moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, long_page, 10);
  EXPECT_EQ(files(cut), files(plain_page()));
  EXPECT_EQ(cut_moved, 0);
  // The pairs are top_k and page size. Either way five rows come back, even though the window
  // offers a row that would qualify on a longer page.
  for (const auto& [k, n] : std::vector<std::pair<std::int64_t, std::size_t>>{{5, 10}, {10, 5}}) {
    auto [small, small_moved] = guard_llm_final_sort_tail_coverage(EIFFEL_QUERY, plain_page(n), k, {}, {hit});
    EXPECT_EQ(small.size(), 5u);
    EXPECT_EQ(small_moved, 0);
  }
}

TEST(TailCoverageGuard, PatternAnswersOfBorderAbbreviationAndFeatureQuestions) {
  // Texts go to ranks below five and share candidate_score. An expected_fifth of "p5" also means
  // that no move is counted.
  struct Case {
    std::string label;
    std::string query;
    std::vector<std::pair<std::size_t, std::string>> texts;  // page rank -> text
    double fifth_score;
    double candidate_score;
    std::string expected_fifth;
  };
  // The abbreviation cases bracket the allowed gap to the fifth row: 0.33 - 0.32 = 0.01 moves,
  // 0.33 - 0.30 = 0.03 does not. The feature case ignores that gap and moves a row at 0.04 past
  // one at 0.9.
  const std::vector<Case> cases = {
      {"a border row naming the entity wins over an earlier border row",
       "Which country borders Chile?",
       {{6, "the border of the region"}, {7, "Chile borders Argentina"}},
       0.5,
       0.5,
       "p7"},
      {"without an entity-bound row any border row qualifies",
       "Which country borders Chile?",
       {{6, "plain"}, {7, "it has many neighbours"}},
       0.5,
       0.5,
       "p7"},
      {"'boundaries' makes no border query",
       "What are the boundaries here?",
       {{7, "the border of it"}},
       0.5,
       0.5,
       "p5"},
      {"'neighbouring' is no border text",
       "Which country borders Chile?",
       {{7, "a neighbouring land"}},
       0.5,
       0.5,
       "p5"},
      {"abbreviation within the margin",
       "What does NASA stand for",
       {{7, "National Aeronautics and Space Administration (NASA)"}},
       0.33,
       0.32,
       "p7"},
      {"abbreviation beyond the margin",
       "What does NASA stand for",
       {{7, "National Aeronautics and Space Administration (NASA)"}},
       0.33,
       0.30,
       "p5"},
      {"a lower-case phrase before a parenthesised word counts",
       "What does NASA stand for",
       {{7, "the main road (bypass)"}},
       0.33,
       0.32,
       "p7"},
      {"'abbreviations' alone makes no abbreviation query",
       "List the abbreviations",
       {{7, "National Aeronautics and Space Administration (NASA)"}},
       0.33,
       0.32,
       "p5"},
      {"two features answered whatever the fifth row scores",
       "What two features did it advertise?",
       {{7, "known for its ease of use"}},
       0.9,
       0.04,
       "p7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rows page = plain_page();
    page[4].score = c.fifth_score;
    // Runs after the fifth score is set, so a text placed at rank five would overwrite that score.
    for (const auto& [rank, content] : c.texts) page = with_row(page, rank, content, c.candidate_score);
    auto [out, moved] = guard_llm_final_sort_tail_coverage(c.query, page, 10);
    EXPECT_EQ(files(out)[4], c.expected_fifth);
    EXPECT_EQ(moved, c.expected_fifth == "p5" ? 0 : 1);
  }
}

TEST(TailCoverageGuard, CanonicalLeadsAndFeedbackRelations) {
  // A feedback anchor that opens a candidate's text in lead shape, against the fifth row's score.
  struct Case {
    double fifth_score;
    double candidate_score;
    bool moves;
  };
  // Gaps of 0.015 and 0.01 to the fifth row let the candidate move, while a gap of 0.025 blocks it
  // in both other cases.
  const std::vector<Case> cases = {{0.06, 0.045, true}, {0.07, 0.045, false}, {0.07, 0.06, true}, {0.06, 0.035, false}};
  // The term is lower case and the row's text is capitalised, so the match must ignore case. The
  // query itself does not name the band.
  const std::vector<std::string> feedback = {"the rolling stones"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fifth_score << " vs " << c.candidate_score);
    Rows page = plain_page();
    page[4].score = c.fifth_score;
    page = with_row(page, 7, "The Rolling Stones are an English rock band", c.candidate_score);
    auto [out, moved] = guard_llm_final_sort_tail_coverage("Who founded the band?", page, 10, feedback);
    EXPECT_EQ(moved, c.moves ? 1 : 0);
    EXPECT_EQ(files(out)[4], c.moves ? "p7" : "p5");
  }

  // A family relation backed by a feedback term moves, unless the head already has one.
  const std::string query = "Who is the father of the painter?";
  const std::vector<std::string> terms = {"Pablo Ruiz"};
  // The query asks for a father and the text says "son", so the relation also counts from the
  // other side. A score of 0.04 against 0.5 is enough here, unlike for the leads above.
  const Rows page = with_row(plain_page(), 8, "His son was Pablo Ruiz.", 0.04);
  auto [out, moved] = guard_llm_final_sort_tail_coverage(query, page, 10, terms);
  EXPECT_EQ(files(out)[4], "p8");
  auto [kept, kept_moved] =
      guard_llm_final_sort_tail_coverage(query, with_row(page, 3, "The son of Pablo Ruiz."), 10, terms);
  // The row at rank 8 still qualifies by itself; p3, with the same relation and term, already
  // covers it in the head.
  EXPECT_EQ(kept_moved, 0);
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
