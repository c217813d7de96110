// The ultra feedback round's budget, exits, late selectors and evidence-state
// lane, run on real timed-stage workers against stand-in neighbour stages.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/core/perf.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_status.h"
#include "project_tree.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using ::testing::ElementsAre;

// A five-line row: start 1 ends at 5, start 20 at 24. Two rows of one file with different starts
// are separate results, which the per-file cap test needs. The judged flag is what marks a row as
// a declared unit.
SearchResult row(const std::string& file, std::int64_t start = 1, bool judged = false) {
  SearchResult r(-1, file, "text of " + file, std::nullopt, std::nullopt, start, start + 4, 0.5);
  r.judged_by_header = judged;
  return r;
}

std::vector<std::string> files(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

class UltraRoundTest : public ::testing::Test {
 protected:
  // A budget sets the ultra and the request deadline to the same instant; without one both stay
  // unset and the round is unbounded. A negative budget gives a round whose time is already spent,
  // with no need to sleep.
  UltraRoundState state(std::optional<double> budget_in_s = std::nullopt) {
    UltraRoundState s;
    s.query = "why did releases freeze";
    s.clients = std::make_shared<clients::Clients>();
    s.top_k = 2;
    if (budget_in_s) {
      s.ultra_budget_deadline_s = rg_status::monotonic_now() + *budget_in_s;
      s.request_deadline_s = s.ultra_budget_deadline_s;
    }
    s.degrade_reasons = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"hyde_failed"});
    return s;
  }

  // The trace report of everything `body` records inside one session.
  template <class F>
  ordered_json traced(F&& body) {
    // The session surrounds the body, because stage timings and round records are read from its
    // report. A failed ASSERT inside the body leaves only the lambda, so the session is still
    // ended.
    perf::start_trace_session("q", "ultra");
    body();
    return perf::end_trace_session().value();
  }

  // One key outside the round's record and one inside it, to show that both survive when the round
  // adds its own entries.
  ordered_json extra_meta_ = ordered_json{{"plans", 3}, {"ultra_feedback", {{"seed_top_k", 6}}}};
};

TEST_F(UltraRoundTest, BudgetIsMeasuredNeverNegativeAndScopedByTheDeadline) {
  // The round writes into the json it is given, under "ultra_feedback", so that object has to
  // outlive the round.
  UltraRound unbounded(state(), extra_meta_);
  EXPECT_EQ(unbounded.meta()["seed_top_k"], 6);  // the mapping found there is kept
  EXPECT_EQ(unbounded.meta()["budget_scope"], "stage_timeouts_only");
  // Without a deadline the remaining time is infinite, which JSON cannot express as a number, so
  // the record holds null.
  EXPECT_EQ(unbounded.record_budget_remaining(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(unbounded.meta()["budget_remaining_s"].is_null());

  // A value that is not a mapping cannot hold the round's entries and is replaced by one.
  ordered_json other{{"ultra_feedback", "not a mapping"}};
  UltraRound spent(state(-1.0), other);
  EXPECT_EQ(spent.meta()["budget_scope"], "request_wide");
  // The deadline passed a second ago, but the result is clamped to 0.0, so callers never have to
  // handle a negative budget.
  EXPECT_EQ(spent.record_budget_remaining(), 0.0);
  EXPECT_EQ(spent.meta()["budget_remaining_s"], 0.0);

  ordered_json third = ordered_json::object();
  UltraRound live(state(30.0), third);
  const double left = live.record_budget_remaining();
  // The lower bound leaves ten seconds of slack for a slow machine; the upper one holds because
  // the clock only moves forward.
  EXPECT_GT(left, 20.0);
  EXPECT_LE(left, 30.0);
}

// The judge runs only when the page is published here and the visible head, the first top_k = 2
// rows, consists of declared units. An empty page has nothing to judge.
TEST_F(UltraRoundTest, OnlyPublishedPagesOfDeclaredUnitsAreJudged) {
  int calls = 0;
  UltraRoundServices services;
  // Returns just the first row, so a page of one shows that the judge's result was used, while an
  // unjudged page keeps its size.
  services.declared_unit_judge = [&](const Rows& rows, const UltraRoundServices::DeclaredJudgeCall& call) {
    ++calls;
    EXPECT_EQ(call.visible, 2);
    EXPECT_TRUE(call.deadline_s.has_value());
    return SelectorResult{Rows(rows.begin(), rows.begin() + 1), ordered_json{{"kept", 1}}};
  };
  struct Case {
    std::string name;
    Rows page;
    bool publishes;
    bool judged;
  };
  // In the last case "c" is undeclared but stands third, outside the visible two, so the judge
  // still runs. In the second case "b" is inside them and stops it.
  const std::vector<Case> cases = {
      {"empty", {}, true, false},
      {"one head row undeclared", {row("a", 1, true), row("b")}, true, false},
      {"not published here", {row("a", 1, true), row("b", 1, true)}, false, false},
      {"tail rows do not count", {row("a", 1, true), row("b", 1, true), row("c")}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    ordered_json meta = ordered_json::object();
    UltraRoundState s = state(30.0);
    s.publishes_page = c.publishes;
    UltraRound round(s, meta, services);
    const Rows out = round.judge_declared_page(c.page);
    EXPECT_EQ(calls, c.judged ? 1 : 0);
    EXPECT_EQ(out.size(), c.judged ? 1u : c.page.size());
    // The record is written only when the judge ran, so a missing key means it was not called.
    EXPECT_EQ(round.meta().contains("declared_unit_judge"), c.judged);
  }
}

// Both exits return the page they are given and publish the round's record into the trace. A
// per-file cap, when set, is applied on the budget exit.
TEST_F(UltraRoundTest, BudgetExhaustedAndSkipExitsPublishTheRoundWithTheReasons) {
  const Rows page = {row("a", 1), row("a", 20), row("b", 1), row("c", 1)};
  struct Case {
    std::optional<std::int64_t> cap;
    std::vector<std::string> files;
    std::optional<std::int64_t> dropped;
  };
  // With a cap the page is first cut to top_k = 2, giving "a", "a". Cap 0 then keeps one row per
  // file, so one is dropped and "b" does not move up. Cap 2 drops nothing but still records 0.
  // Without a cap all four rows stay and no drop count is written.
  for (const auto& c : std::vector<Case>{{std::nullopt, {"a", "a", "b", "c"}, std::nullopt},
                                         {0, {"a"}, 1},
                                         {2, {"a", "a"}, 0}}) {
    SCOPED_TRACE(c.cap ? *c.cap : -99);
    // A fresh copy for each case, because the round writes its skip reason and counts into it.
    ordered_json meta = extra_meta_;
    UltraRoundState s = state(30.0);  // time remains: the exit still records 0.0
    s.result_per_file_cap = c.cap;
    UltraRound round(s, meta);
    Rows out;
    const ordered_json report = traced([&] { out = round.return_budget_exhausted(page); });
    EXPECT_EQ(files(out), c.files);
    const ordered_json& round_meta = report["noindex"]["ultra_feedback"];
    EXPECT_EQ(round_meta["skip_reason"], "budget_exhausted");
    EXPECT_EQ(round_meta["budget_remaining_s"], 0.0);
    EXPECT_EQ(round_meta.contains("result_per_file_cap_dropped"), c.dropped.has_value());
    if (c.dropped) {
      EXPECT_EQ(round_meta["result_per_file_cap_dropped"], *c.dropped);
    }
    EXPECT_EQ(report["noindex"]["plans"], 3);
    EXPECT_EQ(report["noindex"]["degrade_reason"], ordered_json::array({"hyde_failed"}));
  }

  ordered_json meta = extra_meta_;
  UltraRound round(state(), meta);
  Rows out;
  const ordered_json report = traced([&] { out = round.skip_feedback("second_pass_no_matches", page); });
  EXPECT_EQ(out.size(), page.size());  // no cap, no cut on a skip
  EXPECT_EQ(report["noindex"]["ultra_feedback"]["skip_reason"], "second_pass_no_matches");
}

// A late selector runs under two limits: its own timeout, and the ultra budget when there is one.
// It receives the nearer of the two as an absolute deadline.
TEST_F(UltraRoundTest, LateSelectorIsBoundedByItsTimeoutAndTheBudget) {
  ordered_json meta = ordered_json::object();
  // Atomic because the selector runs on a worker thread of the timed stage, not on the test's
  // thread.
  std::atomic<int> calls = 0;
  double seen_timeout = 0.0;
  double seen_deadline = 0.0;
  SelectorFunction record = [&](const std::shared_ptr<clients::Clients>&, double timeout_s, double deadline_s) {
    ++calls;
    seen_timeout = timeout_s;
    seen_deadline = deadline_s;
    return SelectorResult{{row("picked")}, ordered_json{{"enabled", true}}};
  };

  UltraRound bounded(state(2.0), meta);
  ordered_json report = traced([&] {
    // A timeout of zero or less gives no outcome without calling the selector, and no stage time
    // is recorded under its name.
    EXPECT_FALSE(bounded.run_late_selector(0.0, record, "legacy_final_sort_timeout", std::string("sel")));
    EXPECT_FALSE(bounded.run_late_selector(-1.0, record, "legacy_final_sort_timeout", std::string("sel")));
  });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(report["stages_ms"].contains("sel"));

  report = traced([&] {
    const SelectorOutcome outcome = bounded.run_late_selector(30.0, record, "legacy_final_sort_timeout",
                                                              std::string("ultra_feedback_llm_final_sort"));
    ASSERT_TRUE(outcome);
    EXPECT_THAT(files(outcome->first), ElementsAre("picked"));
  });
  EXPECT_TRUE(report["stages_ms"].contains("ultra_feedback_llm_final_sort"));
  // The selector is told the full 30 seconds, but its deadline is cut to the two-second budget, so
  // it has to obey the deadline and not the timeout alone.
  EXPECT_EQ(seen_timeout, 30.0);                                  // unchanged
  EXPECT_DOUBLE_EQ(seen_deadline, *bounded.state().ultra_budget_deadline_s);  // the nearer budget

  ordered_json other = ordered_json::object();
  UltraRound unbounded(state(), other);
  const double before = rg_status::monotonic_now();
  ASSERT_TRUE(unbounded.run_late_selector(4.0, record, "x"));
  // With no budget the deadline is the time of the call plus 4.0. That time is not known exactly,
  // so it is bracketed by clock readings from before and after.
  EXPECT_GE(seen_deadline, before + 4.0);
  EXPECT_LE(seen_deadline, rg_status::monotonic_now() + 4.0);

  // A selector that answers after its deadline gives no outcome; its page is dropped.
  SelectorFunction slow = [](const std::shared_ptr<clients::Clients>&, double, double) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return SelectorResult{{row("late")}, ordered_json::object()};
  };
  EXPECT_FALSE(unbounded.run_late_selector(0.1, slow, "llm_discovery_timeout"));
}

// The timeout is the smallest of the setting, 5 seconds in code mode, and the budget that is left.
// A setting below 0.1 or not finite is replaced by 30 before the others apply.
TEST_F(UltraRoundTest, FinalSortTimeoutTakesTheSmallestBound) {
  struct Case {
    double setting;
    bool code_mode;
    std::optional<double> budget;
    // Low and high are equal where the result is fixed. They differ only for the 3-second budget,
    // which has already begun to run down when it is read.
    double low;
    double high;
  };
  for (const auto& c : std::vector<Case>{{30.0, false, std::nullopt, 30.0, 30.0},
                                         {30.0, true, std::nullopt, 5.0, 5.0},
                                         {0.01, false, std::nullopt, 30.0, 30.0},  // below 0.1: the default
                                         {std::numeric_limits<double>::infinity(), false, std::nullopt, 30.0, 30.0},
                                         {0.1, false, std::nullopt, 0.1, 0.1},
                                         {30.0, false, 3.0, 2.0, 3.0},
                                         {30.0, true, -1.0, 0.0, 0.0}}) {
    ordered_json meta = ordered_json::object();
    UltraRoundState s = state(c.budget);
    s.config.search.noindex_llm_final_sort_timeout_s = c.setting;
    s.code_mode = c.code_mode;
    UltraRound round(s, meta);
    const double t = round.final_sort_timeout();
    EXPECT_GE(t, c.low);
    EXPECT_LE(t, c.high);
  }
}

// Grounding takes up to eight feedback rows that the first round did not have, then up to four
// first-round rows: 8 + 4 = 12 here. Neither share is enlarged when the other is short.
TEST_F(UltraRoundTest, LaneIsGroundedOnNovelAdmissionsThenTheFirstRound) {
  Rows first;
  for (int i = 0; i < 6; ++i) first.push_back(row("first" + std::to_string(i)));
  Rows feedback = {row("first0")};  // same identity as a first-round row: never novel
  for (int i = 0; i < 10; ++i) feedback.push_back(row("novel" + std::to_string(i)));
  const Rows grounding = UltraRound::evidence_state_grounding_rows(first, feedback);
  ASSERT_EQ(grounding.size(), 12u);
  EXPECT_EQ(grounding[0].file_path, "novel0");
  EXPECT_EQ(grounding[7].file_path, "novel7");
  EXPECT_EQ(grounding[8].file_path, "first0");
  // With no first round even "first0" is novel, yet 11 candidates are still cut to 8. Without
  // feedback, 4 of the 6 first-round rows remain.
  EXPECT_EQ(UltraRound::evidence_state_grounding_rows({}, feedback).size(), 8u);
  EXPECT_EQ(UltraRound::evidence_state_grounding_rows(first, {}).size(), 4u);

  UltraRoundServices services;
  // An ordinary exception costs only the lane: it becomes a skip reason and the round goes on.
  services.evidence_state_beam = [](const std::string&, const Rows&, const UltraRoundState&) -> EvidenceStateOutcome {
    throw std::runtime_error("beam broke");
  };
  ordered_json meta = ordered_json::object();
  UltraRound failing(state(), meta, services);
  EXPECT_EQ(failing.run_evidence_state_lane(first, feedback).meta["skip_reason"], "unexpected_error");

  services.evidence_state_beam = [](const std::string&, const Rows&, const UltraRoundState&) -> EvidenceStateOutcome {
    throw rg_nomination::NominationUnavailable("index gone");
  };
  UltraRound unavailable(state(), meta, services);
  // This exception type is let through, so code that handles unexpected lane errors must not
  // swallow it along with the rest.
  EXPECT_THROW(unavailable.run_evidence_state_lane(first, feedback), rg_nomination::NominationUnavailable);

  // With no beam service the lane reports that it is unavailable instead of failing.
  UltraRound absent(state(), meta);
  EXPECT_EQ(absent.run_evidence_state_lane(first, feedback).meta["skip_reason"], "lane_unavailable");
}

// Runs the whole chain with predictable neighbours: the final sort reverses, the beam admits one
// new row, the selector picks it, discovery adds one row, and chain completion records the size of
// the page it gets.
TEST_F(UltraRoundTest, LateStagesSortSeatStateSelectAndCompleteThePage) {
  UltraRoundServices services;
  std::vector<std::string> profiles;
  std::vector<bool> raw_flags;
  services.final_sort = [&](const std::string&, const Rows& candidates, const std::shared_ptr<clients::Clients>&,
                            const UltraRoundServices::FinalSortCall& call) {
    // The same service does the plain sort and the state selection; only the second call carries
    // state inputs. The prefix makes both calls, and their order, visible in the list.
    profiles.push_back(call.state_inputs ? "state:" + call.ranking_profile : call.ranking_profile);
    raw_flags.push_back(call.allow_raw_evidence_with_low_rerank);
    if (call.state_inputs) {
      EXPECT_EQ(call.state_inputs->evidence_states.size(), 1u);
      EXPECT_EQ(call.state_inputs->candidate_meta.front().second["chain_state_id"], "s1");
      // Picks the last candidate, which is the admitted state row, since that one stands behind
      // the legacy rows.
      return SelectorResult{{candidates.back()}, ordered_json{{"enabled", true}}};
    }
    EXPECT_EQ(call.feedback->at("anchors"), 2);
    Rows reversed(candidates.rbegin(), candidates.rend());
    return SelectorResult{reversed, ordered_json{{"enabled", true}, {"sorted", candidates.size()}}};
  };
  services.evidence_state_beam = [](const std::string&, const Rows& grounding, const UltraRoundState&) {
    EvidenceStateOutcome outcome;
    outcome.meta = ordered_json{{"status", "ran"}, {"grounding", grounding.size()}};
    // The first field is the state's id, and the admissions below refer to it by that id.
    outcome.states.push_back({"s1", "e1", "quote", "target", "slot", "cat", "state.md", 1, 1, 3, "text", "raw"});
    // A row the window already holds gives the selector nothing new, so only "state.md" is left to
    // be admitted.
    outcome.admissions.push_back({row("window1"), {"s1"}, 1, 0.5, std::nullopt});  // already in the window
    outcome.admissions.push_back({row("state.md"), {"s1"}, 1, 0.9, std::nullopt});
    return outcome;
  };
  // Stands in for the seating step and inserts at a fixed second place, so the expected page does
  // not depend on the real seating rules.
  services.apply_state_selector_delta = [](const Rows& page, const Rows& selected, const shared::NoIndexResultKeySet&) {
    Rows next = page;
    next.insert(next.begin() + 1, selected.begin(), selected.end());
    return std::make_pair(next, ordered_json{{"admitted", selected.size()}});
  };
  services.discovery_window = 3;
  services.discovery_candidates = [](const Rows&, const Rows&, const Rows&, std::int64_t limit) {
    // A discovery window of 3 over a page of two rows leaves room for one more.
    EXPECT_EQ(limit, 1);
    return Rows{row("found.md")};
  };
  services.discovery = [](const std::string&, const Rows& page, const Rows& candidates,
                          const std::shared_ptr<clients::Clients>&, const UltraRoundServices::FinalSortCall&) {
    Rows seated = page;
    seated.push_back(candidates.front());
    return SelectorResult{seated, ordered_json{{"seats", 1}}};
  };
  services.complete_reasoning_chain = [](const std::string&, const Rows& page, const UltraRoundState&) {
    return SelectorResult{page, ordered_json{{"completed", page.size()}}};
  };

  LateStagesInput input;
  input.current_page = {row("window0"), row("window1")};
  input.legacy_window = {row("window0"), row("window1")};
  input.first_round_results = {row("window0")};
  input.feedback_admission_results = {row("fb.md")};
  input.feedback = ordered_json{{"anchors", 2}};

  ordered_json meta = ordered_json::object();
  UltraRound round(state(60.0), meta, services);
  Rows page;
  const ordered_json report = traced([&] { page = round.finish(round.run_late_stages(input)); });
  // The sort turns the window into window1, window0; discovery appends found.md; the delta then
  // puts state.md in second place. The recorded order after the delta already holds found.md, so
  // discovery comes before it.
  EXPECT_THAT(files(page), ElementsAre("window1", "state.md", "window0", "found.md"));
  EXPECT_THAT(profiles, ElementsAre("multihop_document", "state:multihop_document"));
  // Document searches allow raw evidence despite a low rerank score; the code run below expects
  // the opposite.
  EXPECT_EQ(raw_flags.front(), true);
  const ordered_json& m = report["noindex"]["ultra_feedback"];
  EXPECT_EQ(m["llm_final_sort"]["sorted"], 2);
  // Two grounding rows: the novel "fb.md" from the feedback admissions and "window0" from the
  // first round.
  EXPECT_EQ(m["evidence_state"]["grounding"], 2);
  EXPECT_EQ(m["llm_discovery"]["seats"], 1);
  EXPECT_EQ(m["evidence_state_selector"]["delta"]["admitted"], 1);
  EXPECT_EQ(m["evidence_state_selector"]["ordered_files_after_delta"],
            ordered_json::array({"window1", "state.md", "window0", "found.md"}));
  // Chain completion works on the page after the delta, so it sees all four rows.
  EXPECT_EQ(m["chain_completion"]["completed"], 4);
  // The sort and the state lane are timed together under this stage, and the lane has its own
  // entry as well.
  EXPECT_TRUE(report["stages_ms"].contains("ultra_state_and_final_sort"));
  EXPECT_TRUE(report["stages_ms"].contains("ultra_evidence_state"));

  // Code mode: no lane, no discovery, no chain completion; the code profile.
  profiles.clear();
  raw_flags.clear();
  ordered_json code_meta = ordered_json::object();
  UltraRoundState code = state(60.0);
  // The services stay the same, so every difference below comes from this flag and not from a
  // missing neighbour.
  code.code_mode = true;
  UltraRound code_round(code, code_meta, services);
  code_round.run_late_stages(input);
  EXPECT_THAT(profiles, ElementsAre("code_localization"));
  EXPECT_EQ(raw_flags.front(), false);
  EXPECT_FALSE(code_round.meta().contains("evidence_state"));
  EXPECT_FALSE(code_round.meta().contains("llm_discovery"));
  EXPECT_FALSE(code_round.meta().contains("chain_completion"));
}

// The discovery lane reads (and so records) the round's budget even when it finds
// no candidate to seat: the record the next stage sees is the one taken after the
// lane's candidate search.
TEST_F(UltraRoundTest, DiscoveryReadsTheBudgetEvenWithoutCandidates) {
  UltraRoundServices services;
  services.final_sort = [](const std::string&, const Rows&, const std::shared_ptr<clients::Clients>&,
                           const UltraRoundServices::FinalSortCall& call) {
    return SelectorResult{call.fallback_results, ordered_json{{"enabled", true}}};
  };
  services.discovery_window = 6;
  double searched_at = 0.0;
  services.discovery_candidates = [&searched_at](const Rows&, const Rows&, const Rows&, std::int64_t) {
    // Makes the moment of the budget reading measurable: one taken before the search would show
    // about 0.3 s more than one taken after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    searched_at = rg_status::monotonic_now();
    return Rows{};
  };
  services.discovery = [](const std::string&, const Rows& page, const Rows&, const std::shared_ptr<clients::Clients>&,
                          const UltraRoundServices::FinalSortCall&) { return SelectorResult{page, ordered_json()}; };
  ordered_json meta = ordered_json::object();
  std::optional<double> recorded;
  services.complete_reasoning_chain = [&meta, &recorded](const std::string&, const Rows& page, const UltraRoundState&) {
    // Chain completion comes after discovery, so it sees the budget last recorded. It reads
    // through the caller's json, the same object the round writes to.
    recorded = meta["ultra_feedback"]["budget_remaining_s"].get<double>();
    return SelectorResult{page, ordered_json::object()};
  };
  const UltraRoundState s = state(60.0);
  UltraRound round(s, meta, services);
  LateStagesInput input;
  input.current_page = {row("window0"), row("window1")};
  input.legacy_window = input.current_page;
  input.first_round_results = {row("window0")};
  round.run_late_stages(input);
  EXPECT_EQ(round.meta()["llm_discovery"]["reason"], "no_candidates");
  ASSERT_TRUE(recorded);
  // A reading taken after the search cannot exceed the time from searched_at to the deadline. One
  // taken before the 300 ms sleep would be larger and fail.
  EXPECT_LE(*recorded, *s.ultra_budget_deadline_s - searched_at);
}

// No delta service is set here, so the round's own seating runs. The pick keeps the place the
// selector gave it, and the page stays at top_k = 4 rows.
TEST_F(UltraRoundTest, TheStateSelectorsPickIsSeatedAtItsSelectorPositionUnderTheTerminalGate) {
  UltraRoundServices services;
  services.final_sort = [](const std::string&, const Rows& candidates, const std::shared_ptr<clients::Clients>&,
                           const UltraRoundServices::FinalSortCall& call) {
    if (!call.state_inputs) return SelectorResult{candidates, ordered_json{{"enabled", true}}};
    // The selector ranks the state third, behind two legacy rows.
    return SelectorResult{{candidates[0], candidates[1], candidates.back(), candidates[2]}, ordered_json::object()};
  };
  services.evidence_state_beam = [](const std::string&, const Rows&, const UltraRoundState&) {
    EvidenceStateOutcome outcome;
    outcome.states.push_back({"s1", "e1", "quote", "target", "slot", "cat", "state.md", 1, 1, 3, "text", "raw"});
    outcome.admissions.push_back({row("state.md"), {"s1"}, 1, 0.9, std::nullopt});
    return outcome;
  };
  LateStagesInput input;
  input.current_page = {row("w0"), row("w1"), row("w2"), row("w3")};
  input.legacy_window = input.current_page;
  input.first_round_results = {row("w0")};
  ordered_json meta = ordered_json::object();
  UltraRoundState four = state(60.0);
  four.top_k = 4;
  UltraRound round(four, meta, services);
  const Rows page = round.run_late_stages(input);
  EXPECT_THAT(files(page), ElementsAre("w0", "w1", "state.md", "w2"));
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(round.meta()["evidence_state_selector"]["delta"],
            (ordered_json{{"admitted", 1},
                          {"admitted_files", {"state.md"}},
                          {"displaced_files", {"w3"}},
                          {"terminal_tail_dropped", 0},
                          {"terminal_tail_rejected", 0},
                          {"terminal_tail_legacy_rejected", 0}}));
}

// With the budget already gone, the stages end before the sorter is called. All three rows come
// back although top_k is 2, since no per-file cap is set.
TEST_F(UltraRoundTest, SpentBudgetBeforeTheFinalSortReturnsTheCurrentPage) {
  bool sorted = false;
  UltraRoundServices services;
  services.final_sort = [&](auto&&...) {
    sorted = true;
    return SelectorResult{};
  };
  ordered_json meta = extra_meta_;
  UltraRound round(state(-0.5), meta, services);
  LateStagesInput input;
  input.current_page = {row("page0"), row("page1"), row("page2")};
  Rows page;
  const ordered_json report = traced([&] { page = round.run_late_stages(input); });
  EXPECT_FALSE(sorted);
  EXPECT_EQ(page.size(), 3u);
  // The skipped sort still leaves a record, with a candidate count of 0, so the trace shows that
  // it was due but had no time.
  EXPECT_EQ(report["noindex"]["ultra_feedback"]["llm_final_sort"].dump(),
            R"({"enabled":true,"candidate_count":0,"reason":"budget_exhausted"})");
  EXPECT_EQ(report["noindex"]["ultra_feedback"]["skip_reason"], "budget_exhausted");
}

// The window sort is left out when the window is no larger than top_k, when there is a single row,
// or when the expansion target is "skill". In the sorted case only the page size and the record
// are checked.
TEST_F(UltraRoundTest, FirstRoundWindowSortRunsOnlyOnALargerWindowAndKeepsOrderPastTheDeadline) {
  const Rows first = {row("a"), row("b"), row("c")};
  struct Case {
    std::string name;
    std::int64_t window;
    Rows page;
    std::string target;
    bool sorted;
  };
  for (const auto& c : std::vector<Case>{{"window not larger", 2, first, "document", false},
                                         {"one row", 6, {row("a")}, "document", false},
                                         {"skill target", 6, first, "skill", false},
                                         {"sorted", 6, first, "document", true}}) {
    SCOPED_TRACE(c.name);
    ordered_json meta = ordered_json::object();
    UltraRoundState s = state(30.0);
    s.config.search.query_expansion_target = c.target;
    UltraRound round(s, meta);
    const Rows out = round.first_round_window_sort(c.page, c.window);
    EXPECT_EQ(out.size(), c.page.size());
    EXPECT_EQ(round.meta().contains("first_round_window"), c.sorted);
  }
  ordered_json meta = ordered_json::object();
  // The deadline lies in the past, so the page keeps its order, and the record names the reason
  // along with the three rows that were waiting.
  UltraRound late(state(-1.0), meta);
  EXPECT_EQ(files(late.first_round_window_sort(first, 6)), files(first));
  EXPECT_EQ(late.meta()["first_round_window"].dump(),
            R"({"enabled":true,"input_count":3,"reason":"deadline_exceeded"})");
}

TEST_F(UltraRoundTest, SecondFusionWidensTheFirstFusionForTheFeedbackRound) {
  ordered_json meta = ordered_json::object();
  UltraRound round(state(30.0), meta);
  // These fields are filled with first-round values so that the checks below can show which of
  // them the second fusion replaces or clears.
  MergeAndFuseOptions first;
  first.mode = "normal";
  first.query_embedding = std::vector<double>{0.1};
  first.independent_group_names = std::set<std::string>{"nlp"};
  first.query_phrases = std::vector<std::string>{"old"};
  // The fuse options keep a pointer to this map, not a copy, so it must live as long as they are
  // used.
  FileCountMap ranks{{"a.md", 1}};
  const MergeAndFuseOptions second = round.second_pass_fuse_options(first, {}, &ranks, 240);
  EXPECT_EQ(second.mode, "ultra");
  EXPECT_EQ(second.capture_round, 1);
  EXPECT_EQ(second.rerank_cap, 240);
  EXPECT_EQ(second.feedback_file_ranks, &ranks);
  // The old phrase must not slip through: an empty list clears the field instead of leaving the
  // first round's value in place.
  EXPECT_FALSE(second.query_phrases.has_value());  // an empty phrase list fuses with none
  EXPECT_FALSE(second.query_embedding.has_value());
  EXPECT_FALSE(second.independent_group_names.has_value());
  ASSERT_TRUE(second.deadline_s.has_value());
  // A list with content replaces the old phrases completely; "old" is not merged in.
  EXPECT_EQ(round.second_pass_fuse_options(first, {"bridge"}, &ranks, 60).query_phrases,
            std::vector<std::string>{"bridge"});
}

// The feedback finalize publishes its stage's reasons, diagnostics and scores only
// when it finished before the ultra budget deadline.
class FeedbackFinalizeTest : public test_support::ProjectTreeTest {};

// The stage writes reasons, diagnostics and scores before it sleeps. In the late case those writes
// exist but must not reach the request, which shows that they are published only after the stage
// has finished in time.
TEST_F(FeedbackFinalizeTest, LateFinalizeLeavesTheRequestAsItWasAndEndsTheRound) {
  struct Case {
    double budget_s;
    int sleep_ms;
    bool in_time;
  };
  // The late case sleeps 1.5 s against a 0.3 s budget, far enough apart that scheduling delays do
  // not change which side wins.
  for (const auto& c : std::vector<Case>{{30.0, 0, true}, {0.3, 1500, false}}) {
    SCOPED_TRACE(c.in_time);
    UltraRoundState s;
    s.query = "error budget";
    s.clients = std::make_shared<clients::Clients>();
    s.top_k = 3;
    s.ultra_budget_deadline_s = rg_status::monotonic_now() + c.budget_s;
    // The cache is held by shared pointer, so what the round publishes into it can be read back
    // through this state.
    s.rerank_cache = std::make_shared<rerank::RerankCache>();
    ordered_json meta = ordered_json{{"plans", 2}};
    UltraRound round(s, meta);

    FeedbackFinalizeInputs inputs;
    inputs.ultra_fused = {row("docs/guide.md")};
    inputs.source = std::make_shared<LocalFsSource>(args());
    std::string seen_plan;
    std::optional<double> seen_deadline;
    inputs.stage = [&, sleep_ms = c.sleep_ms](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
      // Only the prompt case writes to the captured locals. A late worker may still be running
      // when they are gone, and for the same reason sleep_ms is captured by value.
      if (sleep_ms == 0) {
        seen_plan = call.capture_plan;
        seen_deadline = call.deadline_s;
      }
      call.degrade_reasons.push_back("auxiliary_acquisition_failed");
      call.extra_meta["feedback_finalize"] = true;
      call.rerank_cache.put("k", 0.9);
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
      return call.fused;
    };
    std::vector<std::string> reasons = {"hyde_failed"};
    const Rows first = {row("first.md"), row("second.md")};
    FeedbackFinalizeOutcome outcome;
    perf::start_trace_session("q", "ultra");
    outcome = round.finalize_feedback(inputs, reasons, first);
    perf::end_trace_session();

    EXPECT_EQ(outcome.exited, !c.in_time);
    if (c.in_time) {
      EXPECT_THAT(files(outcome.page), ElementsAre("docs/guide.md"));
      EXPECT_THAT(reasons, ElementsAre("hyde_failed", "auxiliary_acquisition_failed"));
      EXPECT_EQ(meta["feedback_finalize"], true);
      EXPECT_EQ(s.rerank_cache->get("k"), 0.9);
      EXPECT_EQ(seen_plan, "ultra_feedback");
      EXPECT_EQ(seen_deadline, s.ultra_budget_deadline_s);
      EXPECT_TRUE(meta["ultra_feedback"]["enabled"]);  // the round's record survives the merge
    } else {
      // On a late finish the first-round page given to the call is returned, not the fused rows.
      EXPECT_THAT(files(outcome.page), ElementsAre("first.md", "second.md"));
      // The stage's own reason is dropped and the missed deadline recorded instead; the reason
      // that was there before stays.
      EXPECT_THAT(reasons, ElementsAre("hyde_failed", "finalize_deadline_exceeded"));
      EXPECT_FALSE(meta.contains("feedback_finalize"));
      EXPECT_FALSE(s.rerank_cache->get("k").has_value());
      EXPECT_EQ(meta["ultra_feedback"]["skip_reason"], "budget_exhausted");
    }
  }
}

// The seed pass is a first-round finalize (capture round 0, code rescues on); the
// feedback round's own finalize is capture round 1 and runs no code rescues on a
// code page.
TEST_F(FeedbackFinalizeTest, OnlyTheFeedbackRoundOfACodeSearchLeavesTheCodeRescuesOut) {
  struct Case {
    bool feedback_round;
    bool code_mode;
    bool apply_code_rescues;
    std::int64_t capture_round;
  };
  // Only the first case turns the rescues off: feedback round and code mode together. The capture
  // round follows the kind of pass alone, not the code mode.
  for (const Case& c : std::vector<Case>{{true, true, false, 1}, {true, false, true, 1},
                                         {false, true, true, 0}, {false, false, true, 0}}) {
    SCOPED_TRACE(testing::Message() << "feedback " << c.feedback_round << " code " << c.code_mode);
    UltraRoundState s;
    s.query = "retry budget";
    s.clients = std::make_shared<clients::Clients>();
    s.top_k = 2;
    s.code_mode = c.code_mode;
    s.request_deadline_s = rg_status::monotonic_now() + 30.0;
    s.ultra_budget_deadline_s = s.request_deadline_s;
    ordered_json meta = ordered_json::object();
    UltraRound round(s, meta);
    FeedbackFinalizeInputs inputs;
    inputs.ultra_fused = {row("src/retry.go")};
    inputs.source = std::make_shared<LocalFsSource>(args());
    // Starts with the opposite of the expected flag and an impossible round, so a stage that never
    // ran fails both checks. The shared pointer is copied into the stage, so a worker can write to
    // it at any time.
    auto seen = std::make_shared<std::pair<bool, std::int64_t>>(!c.apply_code_rescues, -1);
    inputs.stage = [seen](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
      *seen = {call.apply_code_rescues, call.capture_round};
      return call.fused;
    };
    std::vector<std::string> reasons;
    if (c.feedback_round) {
      ASSERT_FALSE(round.finalize_feedback(inputs, reasons, {row("first.go")}).exited);
    } else {
      ASSERT_FALSE(round.seed_finalize(inputs, 4, reasons).exited);
    }
    EXPECT_EQ(seen->first, c.apply_code_rescues);
    EXPECT_EQ(seen->second, c.capture_round);
  }
}

// The seed pass finalizes like the first round, only at the seed window: it reads
// the first round's relation weights and recency context, and its declared-unit
// judge reads the request's visible rows of a page the request publishes. The
// feedback round's own finalize gets none of the three.
TEST_F(FeedbackFinalizeTest, TheSeedPassKeepsTheFirstRoundsInputsTheFeedbackFinalizeDropsThem) {
  struct Case {
    std::string name;
    bool feedback_round;
    std::string mode;
    bool publishes;
    // Set in one case only: a seed pass in normal mode whose page is published here. Ultra mode, a
    // page merged by the caller and the feedback finalize all leave it empty.
    std::optional<std::int64_t> declared_unit_visible;
    bool first_round_inputs;
  };
  const std::vector<Case> cases = {
      {"seed, normal with feedback", false, "normal", true, 2, true},
      {"seed, normal, page merged by the caller", false, "normal", false, std::nullopt, true},
      {"seed, ultra", false, "ultra", true, std::nullopt, true},
      {"feedback finalize, normal with feedback", true, "normal", true, std::nullopt, false},
      {"feedback finalize, ultra", true, "ultra", true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UltraRoundState s;
    s.query = "retry budget";
    s.mode = c.mode;
    s.clients = std::make_shared<clients::Clients>();
    s.top_k = 2;
    s.code_mode = true;
    s.publishes_page = c.publishes;
    s.request_deadline_s = rg_status::monotonic_now() + 30.0;
    s.ultra_budget_deadline_s = s.request_deadline_s;
    ordered_json meta = ordered_json::object();
    UltraRound round(s, meta);
    FeedbackFinalizeInputs inputs;
    inputs.ultra_fused = {row("src/retry.go")};
    inputs.source = std::make_shared<LocalFsSource>(args());
    inputs.relation_keyword_weights = nlp::KeywordWeights{{"retry", 1.0}, {"budget", 0.85}};
    recency::RecencyRequestContext recency;
    recency.policy = {"observe", "code_git"};
    inputs.recency_context = recency;
    struct Seen {
      // Starts at -1 because an empty value is the expected answer in four of the five cases;
      // without it a stage that never ran would pass.
      std::optional<std::int64_t> visible = -1;
      std::optional<nlp::KeywordWeights> weights;
      std::optional<recency::RecencyPolicy> recency;
    };
    auto seen = std::make_shared<Seen>();
    inputs.stage = [seen](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
      seen->visible = call.declared_unit_visible;
      seen->weights = call.relation_keyword_weights;
      // Only the policy is copied, and only if a context arrived, so an empty value means that
      // none was passed on.
      if (call.recency_context) seen->recency = call.recency_context->policy;
      return call.fused;
    };
    std::vector<std::string> reasons;
    if (c.feedback_round) {
      ASSERT_FALSE(round.finalize_feedback(inputs, reasons, {row("first.go")}).exited);
    } else {
      // The seed window is 4, yet the judge's visible count stays at the request's top_k of 2.
      ASSERT_FALSE(round.seed_finalize(inputs, 4, reasons).exited);
    }
    EXPECT_EQ(seen->visible, c.declared_unit_visible);
    EXPECT_EQ(seen->weights, c.first_round_inputs ? inputs.relation_keyword_weights : std::nullopt);
    EXPECT_EQ(seen->recency, c.first_round_inputs ? std::optional(recency.policy) : std::nullopt);
  }
}

TEST_F(FeedbackFinalizeTest, SeedFinalizeCutsToTheSeedWindowOrEndsWithTheFusedPrefix) {
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time);
    UltraRoundState s;
    s.query = "error budget";
    s.clients = std::make_shared<clients::Clients>();
    s.top_k = 2;
    // The late case has 0.3 s, while its stage sleeps 1.5 s.
    s.request_deadline_s = rg_status::monotonic_now() + (in_time ? 30.0 : 0.3);
    s.ultra_budget_deadline_s = s.request_deadline_s;
    ordered_json meta = ordered_json::object();
    UltraRound round(s, meta);
    FeedbackFinalizeInputs inputs;
    inputs.ultra_fused = {row("docs/guide.md"), row("docs/release.md"), row("src/server.go")};
    inputs.source = std::make_shared<LocalFsSource>(args());
    auto seen = std::make_shared<std::pair<std::int64_t, std::string>>();
    inputs.stage = [seen, in_time](const FinalizeCall& call, const std::shared_ptr<clients::Clients>&) {
      *seen = {call.top_k, call.capture_plan};
      if (!in_time) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return call.fused;
    };
    std::vector<std::string> reasons;
    RoundStageOutcome outcome;
    perf::start_trace_session("q", "ultra");
    outcome = round.seed_finalize(inputs, 6, reasons);
    const ordered_json report = perf::end_trace_session().value();
    EXPECT_TRUE(report["stages_ms"].contains("ultra_feedback_seed_finalize"));
    EXPECT_EQ(outcome.exited, !in_time);
    if (in_time) {
      // The stage is asked for the seed window of 6, not the request's top_k of 2, so all three
      // fused rows can stay.
      EXPECT_EQ(seen->first, 6);
      EXPECT_EQ(seen->second, "seed");
      EXPECT_EQ(outcome.page.size(), 3u);
      EXPECT_TRUE(reasons.empty());
    } else {
      EXPECT_THAT(reasons, ElementsAre("finalize_deadline_exceeded"));
      // The late page is taken from the three fused rows and must not exceed the request's top_k
      // of 2.
      EXPECT_LE(outcome.page.size(), 2u);
      EXPECT_EQ(meta["ultra_feedback"]["skip_reason"], "budget_exhausted");
    }
  }
}

// The second fusion ends the round for two reasons, no result or no time left. Either way the
// first-round page is returned and the skip reason published.
TEST_F(UltraRoundTest, SecondFusionAndCheckpointsEndTheRoundCleanly) {
  const Rows first_round = {row("first.md"), row("second.md")};
  struct Case {
    std::string name;
    double budget_s;
    int sleep_ms;
    Rows fused;
    bool exited;
    std::string skip_reason;
  };
  const std::vector<Case> cases = {
      {"in time", 30.0, 0, {row("fused.md")}, false, ""},
      {"empty fusion", 30.0, 0, {}, true, "second_pass_fusion_empty"},
      {"late", 0.3, 1500, {row("late.md")}, true, "budget_exhausted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json meta = ordered_json::object();
    UltraRoundState s = state(c.budget_s);
    s.rerank_cache = std::make_shared<rerank::RerankCache>();
    UltraRound round(s, meta);
    std::vector<std::string> reasons;
    // Rows and sleep time are captured by value, so a fusion that overruns its deadline still owns
    // what it reads after the loop has moved on.
    SecondFusion fuse = [fused = c.fused, sleep_ms = c.sleep_ms](const std::shared_ptr<clients::Clients>&,
                                                                 rerank::RerankCache& cache, ordered_json& fmeta) {
      // Cache and meta are written before the sleep. That the late case shows neither afterwards
      // means that they reach the request only when the fusion was in time.
      cache.put("second", 0.7);
      fmeta["second_pass"] = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
      return fused;
    };
    RoundStageOutcome outcome;
    const ordered_json report =
        traced([&] { outcome = round.second_pass_fuse(fuse, reasons, first_round, first_round); });
    EXPECT_EQ(outcome.exited, c.exited);
    EXPECT_TRUE(report["stages_ms"].contains("ultra_feedback_merge_and_fuse"));
    const bool late = c.sleep_ms > 0;
    // Only lateness counts as degradation; an empty fusion leaves the reasons as they were.
    EXPECT_EQ(reasons, late ? std::vector<std::string>{"rerank_deadline_exceeded"} : std::vector<std::string>{});
    // Depends on lateness and not on the exit: an empty fusion that was in time ends the round but
    // still publishes its diagnostics and scores.
    EXPECT_EQ(meta.contains("second_pass"), !late);
    EXPECT_EQ(s.rerank_cache->get("second").has_value(), !late);
    if (c.exited) {
      EXPECT_EQ(files(outcome.page), files(first_round));
      EXPECT_EQ(report["noindex"]["ultra_feedback"]["skip_reason"], c.skip_reason);
    } else {
      EXPECT_THAT(files(outcome.page), ElementsAre("fused.md"));
    }
  }

  ordered_json meta = ordered_json::object();
  UltraRound live(state(30.0), meta);
  // No page means the round may go on; a page means it ends with that page.
  EXPECT_FALSE(live.budget_checkpoint(first_round));
  UltraRound spent(state(-0.1), meta);
  const auto exit_page = spent.budget_checkpoint(first_round);
  ASSERT_TRUE(exit_page);
  EXPECT_EQ(exit_page->size(), 2u);
  EXPECT_EQ(spent.meta()["skip_reason"], "budget_exhausted");
}

// Weights come from the keywords of the "nlp" plan and only in code mode. The visible count is
// passed on only for a published page and not in ultra mode.
TEST(FirstRoundFinalizeInputsTest, RelationWeightsOnlyInCodeModeAndTheJudgeOnlyOnPublishedPages) {
  NoIndexQueryPlan nlp_plan;
  nlp_plan.name = "nlp";
  nlp_plan.keywords = {"loadconfig", "parse"};
  NoIndexQueryPlan phrases;
  phrases.name = "phrases";
  phrases.keywords = {"config loader"};
  // Out of 10 documents "loadconfig" is in 1 and "parse" in 9, so the rarer word must weigh more.
  const std::unordered_map<std::string, std::int64_t> df{{"loadconfig", 1}, {"parse", 9}};
  // The phrases plan is listed first to show that the plan is found by name and not by position;
  // its keyword adds no third weight.
  const auto weights = finalize_relation_keyword_weights({phrases, nlp_plan}, true, df, 10);
  ASSERT_TRUE(weights);
  ASSERT_EQ(weights->size(), 2u);
  EXPECT_EQ(weights->front().first, "loadconfig");
  EXPECT_GT(weights->front().second, weights->back().second);
  EXPECT_FALSE(finalize_relation_keyword_weights({phrases, nlp_plan}, false, df, 10));
  // Without an "nlp" plan there are no weights, even in code mode; the phrases plan does not take
  // its place.
  EXPECT_FALSE(finalize_relation_keyword_weights({phrases}, true, df, 10));

  EXPECT_EQ(finalize_declared_unit_visible(true, "normal", 7), 7);
  EXPECT_EQ(finalize_declared_unit_visible(true, "fast", 3), 3);
  EXPECT_FALSE(finalize_declared_unit_visible(true, "ultra", 7));
  EXPECT_FALSE(finalize_declared_unit_visible(false, "normal", 7));
}

}  // namespace
}  // namespace kavri::local_search::search
