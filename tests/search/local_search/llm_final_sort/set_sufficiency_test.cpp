// The set-sufficiency guard: one window row that covers a bridge or feedback anchor
// the page lacks replaces one tail row (never the top five, never a feedback
// admission, never the only row covering an anchor); in trace mode the same
// decision is only reported.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using Names = std::vector<std::string>;

SearchResult row(const std::string& path, const std::string& text, double score = 0.5) {
  return SearchResult(-1, path, text, std::nullopt, std::nullopt, 1, 2, score);
}

Names names(const Rows& page) {
  Names out;
  for (const auto& r : page) out.push_back(r.file_path);
  return out;
}

// A ten-row page that mentions no anchor; the window starts with it.
Rows plain_page() {
  Rows page;
  for (int i = 0; i < 10; ++i) page.push_back(row("p" + std::to_string(i), "plain notes " + std::to_string(i)));
  return page;
}

Names plain_names(int n) {
  Names out;
  for (int i = 0; i < n; ++i) out.push_back("p" + std::to_string(i));
  return out;
}

// One guard call with defaults that let a swap happen: a full page of ten, two feedback anchors,
// no admissions and a query that yields no anchors. A test changes the fields it is about and then
// calls the object.
struct GuardRun {
  Rows page = plain_page();
  Rows extra;
  std::int64_t top_k = 10;
  std::vector<std::string> feedback = {"Greyhaven Abbey", "Lorn Tower"};
  AdmissionRanks ranks;
  KeySet visible;
  bool allow_promote = true;
  std::string query = "zzz";

  // Joins page and extra into the window on each call, so edits made beforehand reach both lists
  // and the first extra row has window rank 11. The input holds plain pointers to this object and
  // the local window, which therefore have to outlive the guard call; the result is returned by
  // value.
  std::pair<Rows, Json> operator()() const {
    Rows window = page;
    window.insert(window.end(), extra.begin(), extra.end());
    SetSufficiencyInput input;
    input.query = query;
    input.ordered = &page;
    input.candidates = &window;
    input.top_k = top_k;
    input.feedback_anchors = &feedback;
    input.feedback_admission_ranks = &ranks;
    input.visible_result_keys = &visible;
    input.allow_promote = allow_promote;
    return guard_llm_final_sort_set_sufficiency(input);
  }
};

const SearchResult gaining = row("g", "the Greyhaven Abbey ledger");

TEST(SetSufficiencyGuard, SwapsOneTailRowForAStructuralAnchorGain) {
  GuardRun run;
  run.extra = {gaining};
  const Rows before = run.page;
  auto [page, diag] = run();
  Names expected = plain_names(9);
  expected.push_back("g");
  EXPECT_EQ(names(page), expected);
  EXPECT_EQ(names(run.page), names(before));
  // Full equality, so an extra or missing key fails. The candidate rank is 11 because ten page
  // rows come first, and those rows are not counted as candidates. The gain label is the anchor
  // group plus the lower-cased name. Equal scores of 0.5 do not stop the swap.
  EXPECT_EQ(diag, (Json{{"guard_enabled", 1},
                        {"promoted", 1},
                        {"would_promote", 0},
                        {"candidates", 1},
                        {"rank_blocked", 0},
                        {"score_blocked", 0},
                        {"no_public_gain", 0},
                        {"no_slot", 0},
                        {"original_visible", 0},
                        {"duplicate_title_gain_candidates", 1},
                        {"anchor_gain_candidates", 1},
                        {"promoted_file", "g"},
                        {"promoted_candidate_rank", 11},
                        {"promoted_rank", 10},
                        {"displaced_file", "p9"},
                        {"displaced_rank", 10},
                        {"promoted_anchor_gains", {"feedback:greyhaven abbey"}},
                        {"promoted_title_diversity_gain", true},
                        {"promoted_score", 0.5},
                        {"displaced_score", 0.5}}));

  // Trace mode reaches the same decision and leaves the page alone.
  run.allow_promote = false;
  auto [traced, trace_diag] = run();
  EXPECT_EQ(names(traced), plain_names(10));
  EXPECT_EQ(trace_diag["guard_enabled"], 0);
  EXPECT_EQ(trace_diag["promoted"], 0);
  EXPECT_EQ(trace_diag["would_promote"], 1);
  EXPECT_EQ(trace_diag["would_promote_file"], "g");
  EXPECT_EQ(trace_diag["would_promote_rank"], 10);
  EXPECT_EQ(trace_diag["would_displaced_file"], "p9");
  EXPECT_FALSE(trace_diag.contains("promoted_file"));

  Json meta = Json::object();
  // Copies the counters under the set_sufficiency_ prefix; a key the guard left out stays out of
  // the meta too.
  record_llm_final_sort_set_sufficiency_meta(meta, trace_diag);
  EXPECT_EQ(meta["set_sufficiency_would_promote_anchor_gains"], (Json{"feedback:greyhaven abbey"}));
  EXPECT_FALSE(meta.contains("set_sufficiency_promoted_file"));
}

TEST(SetSufficiencyGuard, TheSlotSearchAndTheCandidateTests) {
  struct Case {
    const char* what;
    std::function<void(GuardRun&)> setup;
    Names expected_tail;  // the page's rows from position 6 on
    std::map<std::string, std::int64_t> counts;
  };
  const Names unchanged = {"p5", "p6", "p7", "p8", "p9"};
  // The slot search starts at position 10 and moves up past protected rows, stopping after
  // position 6. Candidates are compared by number of gain labels, then title diversity, then
  // window rank.
  const std::vector<Case> cases = {
      {"the only row covering an anchor keeps its slot; the next slot up is taken",
       [](GuardRun& r) {
         // Dropping p9 would lose Lorn Tower to gain Greyhaven Abbey, so p8 is replaced instead.
         r.page[9] = row("p9", "the Lorn Tower keeper");
         r.extra = {gaining};
       },
       {"p5", "p6", "p7", "g", "p9"}, {{"promoted", 1}}},
      {"a feedback admission keeps its slot",
       [](GuardRun& r) {
         r.ranks[shared::noindex_result_key(r.page[9])] = 1;
         r.extra = {gaining};
       },
       {"p5", "p6", "p7", "g", "p9"}, {{"promoted", 1}}},
      {"a tail row clearly stronger than the candidate keeps its slot",
       [](GuardRun& r) {
         // A lead of 0.07 over the candidate's 0.5 protects the row; the 0.01 lead in the score
         // case below does not.
         r.page[9].score = 0.57;
         r.extra = {gaining};
       },
       {"p5", "p6", "p7", "g", "p9"}, {{"promoted", 1}}},
      {"positions one to five are never replaced",
       [](GuardRun& r) {
         // Admits the whole tail, positions 6 to 10. The first five rows have no admission here,
         // yet the candidate finds no slot.
         for (int i = 5; i < 10; ++i) r.ranks[shared::noindex_result_key(r.page[i])] = i;
         r.extra = {gaining};
       },
       unchanged, {{"promoted", 0}, {"no_slot", 1}, {"anchor_gain_candidates", 1}}},
      {"a row of the fallback page is never promoted",
       [](GuardRun& r) {
         r.extra = {gaining};
         // Counted under original_visible before it can become a candidate, so candidates stays 0.
         r.visible.insert(shared::noindex_result_key(gaining));
       },
       unchanged, {{"original_visible", 1}, {"candidates", 0}}},
      {"a score of exactly 0.04 passes; below it the candidate is counted and blocked",
       [](GuardRun& r) {
         // Lowers the tail so that the 0.04 row is not stopped by a much stronger page row, which
         // would hide the score floor being tested.
         for (int i = 5; i < 10; ++i) r.page[i].score = 0.05;
         r.extra = {row("low", "Lorn Tower", 0.0399), row("edge", "Greyhaven Abbey", 0.04)};
       },
       {"p5", "p6", "p7", "p8", "edge"}, {{"candidates", 2}, {"score_blocked", 1}, {"promoted", 1}}},
      {"window rank 25 and every later candidate are rank-blocked",
       [](GuardRun& r) {
         // Ten page rows and 14 fillers use ranks 1 to 24, which puts the gaining row at 25 and h
         // at 26. The fillers are counted as candidates without gain.
         for (int i = 0; i < 14; ++i) r.extra.push_back(row("f" + std::to_string(i), "filler"));
         r.extra.push_back(gaining);
         r.extra.push_back(row("h", "Lorn Tower"));
       },
       unchanged, {{"rank_blocked", 2}, {"candidates", 14}, {"no_public_gain", 14}}},
      {"query anchors alone are no public gain",
       [](GuardRun& r) {
         // Harborview is an anchor from the question only, so covering it does not justify a swap.
         r.query = "Who rebuilt Harborview?";
         r.extra = {row("q", "Harborview again")};
       },
       unchanged, {{"no_public_gain", 1}, {"promoted", 0}}},
      {"a row seen twice is considered once",
       [](GuardRun& r) { r.extra = {row("q", "nothing"), row("q", "nothing")}; },
       unchanged, {{"candidates", 1}, {"no_public_gain", 1}}},
      {"more gain labels win over a better window rank",
       [](GuardRun& r) { r.extra = {gaining, row("both", "Greyhaven Abbey and Lorn Tower")}; },
       {"p5", "p6", "p7", "p8", "both"}, {{"anchor_gain_candidates", 2}}},
      {"with equal gains a title-diversity gain wins over a better window rank",
       [](GuardRun& r) {
         // Both rows gain the same anchor, but the counter of 1 shows that only one has a title
         // gain. That row wins from rank 12 over rank 11.
         SearchResult titled = row("titled", "the Greyhaven Abbey ledger, again.");
         titled.title = "Lorn Keep";
         r.extra = {row("untitled", "of Greyhaven Abbey."), titled};
       },
       {"p5", "p6", "p7", "p8", "titled"}, {{"duplicate_title_gain_candidates", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GuardRun run;
    c.setup(run);
    auto [page, diag] = run();
    ASSERT_EQ(page.size(), 10u);
    EXPECT_EQ(names(page), [&] {
      Names expected = plain_names(5);
      expected.insert(expected.end(), c.expected_tail.begin(), c.expected_tail.end());
      return expected;
    }());
    for (const auto& [name, count] : c.counts) EXPECT_EQ(diag[name], count) << name;
    // A score block happens after a row is counted as a candidate, so it can never exceed that
    // count.
    EXPECT_LE(diag["score_blocked"].get<int>(), diag["candidates"].get<int>());
  }
}

TEST(SetSufficiencyGuard, ASmallOrShortPageOrNoAnchorsComesBackUnchanged) {
  struct Case {
    const char* what;
    std::function<void(GuardRun&)> setup;
    std::size_t length;
  };
  // The guard needs a page longer than five rows, filled up to top_k, and at least one anchor.
  // With top_k 5 the ten-row page is cut to five.
  const std::vector<Case> cases = {
      {"a page of five", [](GuardRun& r) { r.top_k = 5; }, 5},
      {"a page shorter than top_k", [](GuardRun& r) { r.page.pop_back(); }, 9},
      {"no anchor in any group", [](GuardRun& r) { r.feedback.clear(); }, 10},
  };
  for (const bool allow : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      GuardRun run;
      run.allow_promote = allow;
      run.extra = {gaining};
      c.setup(run);
      auto [page, diag] = run();
      EXPECT_EQ(names(page), plain_names(static_cast<int>(c.length)));
      EXPECT_EQ(diag["guard_enabled"], allow ? 1 : 0);
      // Walks whatever keys came back, so a file name or flag left by an early exit would fail as
      // well.
      for (const auto& [name, value] : diag.items()) {
        if (name != "guard_enabled") {
          EXPECT_EQ(value, 0) << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
