// The recency arm over real files: its outcomes for every policy and root, the
// document arm's tie order and the code arm's git-age demotion.
#include <gtest/gtest.h>

#include <utime.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/recency/detail.h"
#include "test_files.h"

namespace kavri::local_search::recency {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::Clock;
using models::SearchResult;

// Both units are needed: file times and the code arm work in seconds as doubles, while the
// document arm finds its days from whole nanoseconds.
constexpr double DAY = 86400.0;
constexpr std::int64_t NS_DAY = NANOSECONDS_PER_UTC_DAY;

// The chunk id matters only where two rows of one file must be told apart, so other callers leave
// it at -1.
SearchResult row(std::string path, double score, std::int64_t chunk = -1) {
  return SearchResult(chunk, std::move(path), "", std::nullopt, std::nullopt, 1, 2, score);
}

std::vector<std::string> paths(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const SearchResult& r : rows) out.push_back(r.file_path);
  return out;
}

// Fractions of a second are cut off. The fatal assertion leaves only this helper, so the calling
// test carries on after a failure here.
void set_mtime(const std::string& path, double seconds) {
  const utimbuf times{static_cast<time_t>(seconds), static_cast<time_t>(seconds)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// The diagnostics without what observe and apply may differ in: the policy's
// resolution, the outcome and the time taken.
Json without_run_values(Json d) {
  d.erase("resolution");
  d.erase("reason");
  d.erase("resolver_ms");
  return d;
}

// Gives each test its own directory tree and a fixed request start, so ages measured from that
// start do not depend on when the test runs.
class RecencyArmTest : public ::testing::Test {
 protected:
  RecencyOutcome run(const std::vector<SearchResult>& rows, const RecencyPolicy& policy,
                     std::optional<Clock::time_point> deadline = std::nullopt,
                     const RecencyCancelEvent* cancel = nullptr) const {
    return apply_local_recency(rows, tree.root(), policy, started, deadline, cancel);
  }
  test_support::TempTree tree{"kavri-recency-arm"};
  std::chrono::system_clock::time_point started = std::chrono::system_clock::from_time_t(1900000000);
};

// Three kinds of exit are covered: a rejected or disabled policy, a root that is no usable
// directory, and a run stopped by cancellation or deadline. In each the rows come back in their
// given order.
TEST_F(RecencyArmTest, EveryWayOutThatIsNotAnAppliedRunHandsBackTheCallersPage) {
  tree.write("a.md", "a");
  tree.write("b.md", "b");
  const std::vector<SearchResult> rows = {row("a.md", 0.5), row("b.md", 0.5)};
  RecencyCancelEvent cancelled;
  // Set before any case runs, so the arm meets the cancellation at its first check.
  cancelled.set();
  struct Case {
    std::string name;
    RecencyPolicy policy;
    std::optional<fs::path> root;  // none: the tree
    std::optional<Clock::time_point> deadline;
    const RecencyCancelEvent* cancel;
    std::string resolution, arm, reason;
    Json failure;
    bool measured;
  };
  const RecencyPolicy doc{"apply", "document_mtime"};
  // Inconsistent policies are reported as disabled with no arm, while failures during a run keep
  // the requested resolution and arm. In the case where both stops apply, cancellation is reported
  // rather than the deadline.
  const std::vector<Case> cases = {
      {"foreign revision", {"apply", "document_mtime", "local-recency-v0"}, {}, {}, nullptr,
       "disabled", "none", "invalid_policy", nullptr, false},
      {"disabled with an arm", {"disabled", "document_mtime"}, {}, {}, nullptr,
       "disabled", "none", "invalid_policy", nullptr, false},
      {"observe without an arm", {"observe", "none"}, {}, {}, nullptr,
       "disabled", "none", "invalid_policy", nullptr, false},
      {"disabled", {"disabled", "none", std::string(RECENCY_POLICY_REVISION), "all_arms_disabled"}, {}, {}, nullptr,
       "disabled", "none", "all_arms_disabled", nullptr, false},
      {"missing root", doc, tree.root() / "nowhere", {}, nullptr,
       "apply", "document_mtime", "arm_failure", "root_unavailable", false},
      {"root is a file", doc, tree.root() / "a.md", {}, nullptr,
       "apply", "document_mtime", "arm_failure", "root_unavailable", false},
      {"cancelled past its deadline", doc, {}, Clock::now() - 1s, &cancelled,
       "apply", "document_mtime", "arm_failure", "cancelled", true},
      {"request deadline already past", doc, {}, Clock::now() - 1s, nullptr,
       "apply", "document_mtime", "arm_failure", "deadline", true},
      {"code arm cancelled", {"apply", "code_git"}, {}, {}, &cancelled,
       "apply", "code_git", "arm_failure", "cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecencyOutcome out =
        apply_local_recency(rows, c.root.value_or(tree.root()), c.policy, started, c.deadline, c.cancel);
    EXPECT_EQ(paths(out.results), (std::vector<std::string>{"a.md", "b.md"}));
    // Every exit must fill in the same 24 keys, so readers of the diagnostics need not check
    // whether a key exists.
    EXPECT_EQ(out.diagnostics.size(), 24U);
    EXPECT_EQ(out.diagnostics["resolution"], c.resolution);
    EXPECT_EQ(out.diagnostics["arm"], c.arm);
    EXPECT_EQ(out.diagnostics["reason"], c.reason);
    EXPECT_EQ(out.diagnostics["failure_reason"], c.failure);
    EXPECT_EQ(out.diagnostics["candidate_count"], 2);
    EXPECT_EQ(out.diagnostics["known_count"], 0);  // nothing was timed
    // Policy and root failures end before the resolver is timed, so its time is exactly zero. The
    // stopped runs did reach it, and their time is left unchecked because it varies.
    if (!c.measured) {
      EXPECT_EQ(out.diagnostics["resolver_ms"], 0.0);
    }
  }
}

TEST_F(RecencyArmTest, TheDocumentArmOrdersEqualScoresNewestDayFirstAndObservingOnlyMeasures) {
  // Days 19000, 19002, 19000 (later that day) and 19001 inside one tie group.
  const double d19000 = 19000 * DAY;
  // This row has a score of its own, so its time cannot move it and is left as written.
  tree.write("top.md", "t");
  set_mtime(tree.write("old.md", "o"), d19000 + 60);
  set_mtime(tree.write("new.md", "n"), 19002 * DAY);
  // The last second of day 19000 is almost a day later than old.md, but it is the same UTC day, so
  // the two must keep their page order.
  set_mtime(tree.write("same_day.md", "s"), d19000 + DAY - 1);
  set_mtime(tree.write("tail.md", "x"), 19001 * DAY);
  // The tie group is the four rows at 0.7. gone.md has no file and therefore no time, and tail.md
  // has a time but a lower score.
  const std::vector<SearchResult> rows = {row("top.md", 0.9), row("old.md", 0.7), row("gone.md", 0.7),
                                          row("new.md", 0.7), row("same_day.md", 0.7), row("tail.md", 0.5)};

  const RecencyOutcome applied = run(rows, {"apply", "document_mtime"});
  // Untimed gone.md keeps its place, and the timed rows fill the remaining places of the group by
  // day: 19002, 19000, 19000.
  EXPECT_EQ(paths(applied.results),
            (std::vector<std::string>{"top.md", "new.md", "gone.md", "old.md", "same_day.md", "tail.md"}));
  const Json& d = applied.diagnostics;
  EXPECT_EQ(d["reason"], "applied");
  EXPECT_EQ(d["tie_group_count"], 1);
  // new.md goes from position 3 to 1 and old.md from 1 to 3. The other four rows stay where they
  // were.
  EXPECT_EQ(d["moved_count"], 2);
  EXPECT_EQ(d["known_count"], 5);
  EXPECT_EQ(d["unknown_count"], 1);
  EXPECT_EQ(d["unique_file_count"], 6);  // the missing file counts too
  EXPECT_TRUE(d["failure_reason"].is_null());
  EXPECT_TRUE(d["resolver_ms"].is_number_float());

  const RecencyOutcome observed = run(rows, {"observe", "document_mtime"});
  // Observing leaves the page alone but reports the same counts that applying would, including the
  // moves it did not make.
  EXPECT_EQ(paths(observed.results), paths(rows));
  EXPECT_EQ(observed.diagnostics["reason"], "observed");
  EXPECT_EQ(without_run_values(observed.diagnostics), without_run_values(d));
}

// Coverage is counted in rows, not in files. Two chunks of one file are enough, while one timed
// row among others is not, and too little coverage is not a failure, so failure_reason stays null.
TEST_F(RecencyArmTest, TheDocumentArmNeedsTwoTimedRows) {
  tree.write("a.md", "a");
  struct Case {
    std::string name;
    std::vector<SearchResult> rows;
    std::string reason;
  };
  // A web address has no file under the root, so this row can never be timed.
  SearchResult web = row("https://example.com/a.md", 0.5);
  const std::vector<Case> cases = {
      {"empty page", {}, "insufficient_timestamp_coverage"},
      {"one local row among missing and web rows", {row("a.md", 0.5), row("b.md", 0.5), web},
       "insufficient_timestamp_coverage"},
      {"two rows of one file", {row("a.md", 0.5, 1), row("a.md", 0.5, 2)}, "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecencyOutcome out = run(c.rows, {"apply", "document_mtime"});
    EXPECT_EQ(out.diagnostics["reason"], c.reason);
    EXPECT_TRUE(out.diagnostics["failure_reason"].is_null());
    EXPECT_EQ(paths(out.results), paths(c.rows));
  }
}

TEST(RecencyTieOrder, DaysAreWholeUtcDaysAndOnlyAdjacentExactTiesWithTwoTimesReorder) {
  // The division rounds down, also below zero: one nanosecond before the epoch belongs to day -1,
  // not to day 0.
  EXPECT_EQ(mtime_utc_day(NS_DAY), 1);
  EXPECT_EQ(mtime_utc_day(NS_DAY - 1), 0);
  EXPECT_EQ(mtime_utc_day(0), 0);
  EXPECT_EQ(mtime_utc_day(-1), -1);
  EXPECT_EQ(mtime_utc_day(-NS_DAY), -1);
  EXPECT_EQ(mtime_utc_day(-NS_DAY - 1), -2);

  using Times = std::vector<std::optional<std::int64_t>>;
  struct Case {
    std::string name;
    std::vector<double> scores;
    Times days;
    std::vector<std::string> order;  // rows named by position
    std::int64_t groups, moved;
  };
  // A group counts only with two timed rows of exactly equal score next to each other. It counts
  // even when nothing has to move, so the first case gives one group and no moves, while "two
  // groups" swaps both pairs and gives four moves.
  const std::vector<Case> cases = {
      {"already newest first", {0.5, 0.5}, {3, 2}, {"0", "1"}, 1, 0},
      {"one timed row", {0.5, 0.5}, {std::nullopt, 2}, {"0", "1"}, 0, 0},
      {"no time at all", {0.5, 0.5}, {std::nullopt, std::nullopt}, {"0", "1"}, 0, 0},
      {"nearly equal scores", {0.5, 0.5000001}, {1, 2}, {"0", "1"}, 0, 0},
      {"equal scores apart", {0.5, 0.4, 0.5}, {1, 5, 2}, {"0", "1", "2"}, 0, 0},
      {"two groups", {0.5, 0.5, 0.4, 0.4}, {1, 2, 7, 9}, {"1", "0", "3", "2"}, 2, 4},
      {"single row", {0.5}, {1}, {"0"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SearchResult> rows;
    Times mtimes;
    for (std::size_t i = 0; i < c.scores.size(); ++i) {
      rows.push_back(row(std::to_string(i), c.scores[i]));
      // The extra 5 ns puts each time just inside its day, so the days have to come from rounding
      // down and not from exact multiples.
      mtimes.push_back(c.days[i] ? std::optional<std::int64_t>(*c.days[i] * NS_DAY + 5) : std::nullopt);
    }
    const detail::TiePage page = detail::document_tie_page(rows, mtimes);
    EXPECT_EQ(paths(page.rows), c.order);
    EXPECT_EQ(page.tie_group_count, c.groups);
    EXPECT_EQ(page.moved_count, c.moved);
  }
  // The first and the last second of one day keep their page order.
  const detail::TiePage same_day = detail::document_tie_page(
      {row("early", 0.5), row("late", 0.5)}, {10 * NS_DAY + 1'000'000'000, 11 * NS_DAY - 1'000'000'000});
  // Only the day is compared, and rows of one day keep their order. Sorting by the full time would
  // put "late" first.
  EXPECT_EQ(paths(same_day.rows), (std::vector<std::string>{"early", "late"}));
}

// The expected values fit 0.65 + 0.35 * 0.5^(age / 180) with the age in days. At 180 days that is
// 0.65 + 0.175 = 0.825, and for very old files it approaches 0.65.
TEST(RecencyCodePage, OlderFilesLoseScoreOnAHalfLifeAboveTheFloorAndThePageIsResorted) {
  for (const auto& [age, multiplier] : std::vector<std::pair<double, double>>{
           {0, 1.0}, {1, 0.998655}, {7, 0.990692}, {30, 0.961815}, {90, 0.897487}, {180, 0.825}, {365, 0.735831},
           {720, 0.671875}, {1e6, 0.65}}) {
    // The table has six decimals, so the tolerance is half a unit of the last one.
    EXPECT_NEAR(detail::code_multiplier(age), multiplier, 5e-7) << age;
  }

  const double ref = 1700000000.0;
  using Times = std::vector<std::optional<double>>;
  // A: 200 days old, B: newer than the reference, C: 10 days old.
  const detail::CodePage page = detail::code_page({row("A", 0.80), row("B", 0.70), row("C", 0.75)},
                                                  Times{ref - 200 * DAY, ref + 5, ref - 10 * DAY}, ref);
  // A keeps about 0.812 of 0.80 and falls to 0.6496, and C keeps about 0.987 of 0.75, which gives
  // 0.7401. The page is then sorted by the new scores, which puts A last.
  EXPECT_EQ(paths(page.rows), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_DOUBLE_EQ(page.rows[0].score, 0.7401);
  // A time after the reference counts as no age at all, so B keeps its score and is not raised
  // above it.
  EXPECT_DOUBLE_EQ(page.rows[1].score, 0.70);
  EXPECT_DOUBLE_EQ(page.rows[2].score, 0.6496);
  EXPECT_EQ(page.demoted_count, 2);

  struct Case {
    std::string name;
    std::vector<SearchResult> rows;
    Times times;
    std::vector<std::string> order;
    std::vector<double> scores;
    std::int64_t demoted;
  };
  // Scores are rounded to four decimals, and a row counts as demoted when its final score is
  // lower. A minute of age takes less than a millionth, so 0.5 rounds back to itself, while
  // 0.12344 becomes 0.1234 through the rounding and counts.
  const std::vector<Case> cases = {
      {"at the reference and untimed", {row("x", 0.3), row("y", 0.6)}, {ref, std::nullopt}, {"y", "x"}, {0.6, 0.3}, 0},
      {"a minute old, four decimals", {row("x", 0.5)}, {ref - 60}, {"x"}, {0.5}, 0},
      {"a minute old, five decimals", {row("x", 0.12344)}, {ref - 60}, {"x"}, {0.1234}, 1},
      {"equal after demotion keep page order", {row("x", 0.825), row("y", 1.0)}, {ref, ref - 180 * DAY},
       {"x", "y"}, {0.825, 0.825}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const detail::CodePage out = detail::code_page(c.rows, c.times, ref);
    EXPECT_EQ(paths(out.rows), c.order);
    std::vector<double> scores;
    for (const SearchResult& r : out.rows) scores.push_back(r.score);
    // Exact comparison works because the expected values are the rounded scores themselves.
    EXPECT_EQ(scores, c.scores);
    EXPECT_EQ(out.demoted_count, c.demoted);
  }
}

TEST_F(RecencyArmTest, OutsideGitTheCodeArmAgesFilesAgainstTheRequestStart) {
  // The same instant as the fixture's request start, from which the ages are measured because the
  // tree has no repository.
  const double start = 1900000000.0;
  // 360 days are two half-lives, so the multiplier is 0.65 + 0.35 / 4 = 0.7375. new.py is as old
  // as the request start and loses nothing.
  set_mtime(tree.write("old.py", "o"), start - 360 * DAY);
  set_mtime(tree.write("new.py", "n"), start);
  // Out of score order and with an untimed row: applied comes back sorted.
  const std::vector<SearchResult> rows = {row("old.py", 0.8), row("missing.py", 0.95), row("new.py", 0.7)};
  const RecencyOutcome applied = run(rows, {"apply", "code_git"});
  EXPECT_EQ(paths(applied.results), (std::vector<std::string>{"missing.py", "new.py", "old.py"}));
  EXPECT_DOUBLE_EQ(applied.results[2].score, 0.59);  // 0.8 * 0.7375
  const Json& d = applied.diagnostics;
  EXPECT_EQ(d["reason"], "applied");
  EXPECT_EQ(d["demoted_count"], 1);
  // All three rows change position, though only old.py loses score. The other moves come from
  // sorting a page that did not arrive in score order.
  EXPECT_EQ(d["moved_count"], 3);
  // Both existing files are timed by their modification times on disk. missing.py has no time and
  // keeps its score of 0.95.
  EXPECT_EQ(d["working_tree_mtime_count"], 2);
  EXPECT_EQ(d["known_count"], 2);

  const RecencyOutcome observed = run(rows, {"observe", "code_git"});
  EXPECT_EQ(paths(observed.results), paths(rows));
  // Observing must not let the demoted score through either, so the row still shows its original
  // 0.8.
  EXPECT_DOUBLE_EQ(observed.results[0].score, 0.8);
  EXPECT_EQ(observed.diagnostics["reason"], "observed");
  EXPECT_EQ(without_run_values(observed.diagnostics), without_run_values(d));

  // A page whose only change is a score keeps its identities in place.
  const RecencyOutcome scores_only = run({row("old.py", 0.8), row("new.py", 0.1)}, {"apply", "code_git"});
  // old.py falls from 0.8 to 0.59 but stays above 0.1, so one row is demoted and none moves.
  EXPECT_EQ(scores_only.diagnostics["demoted_count"], 1);
  EXPECT_EQ(scores_only.diagnostics["moved_count"], 0);
}

}  // namespace
}  // namespace kavri::local_search::recency
