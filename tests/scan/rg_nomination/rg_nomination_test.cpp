// Candidate nominations (covers, extended, for_query, the request binding), the
// nomination plan, and the nominated scan run over real files with real ripgrep:
// the lanes are the main fixed-string scan, so every batch really runs and really
// records its identities; recorders stand in only where orchestration is checked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_argv.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace fsr = kavri::fast_search;
namespace nom = kavri::rg_nomination;
using kavri::rg_process::RgRunResult;
using kavri::rg_status::RipgrepExecutionError;
using kavri::rg_status::RipgrepSearchStatus;
using kavri::test_support::write_file;
using nom::CandidateNomination;
using nom::NominationPlan;
using Strings = std::vector<std::string>;

// ---- candidate nomination ----------------------------------------------------------

CandidateNomination nomination(Strings paths, Strings roots) {
  // The rest of the nomination stays at its defaults. With no source attached, withdrawn() comes
  // back empty and covers() depends on the roots alone, so tests that need a withdrawal set a
  // source themselves.
  CandidateNomination n;
  n.paths = std::move(paths);
  n.roots = std::move(roots);
  return n;
}

// The two counts are easy to swap: the main lane's universe comes first, the universe of both
// lanes second. A successful run takes files_searched from the first one, not from the number of
// targets. Deadline, owner lease and read-error targets are set on the returned plan by the tests
// that use them.
NominationPlan plan_of(Strings main_targets, Strings aux_targets, std::int64_t main_universe, std::int64_t universe) {
  NominationPlan plan;
  plan.main_targets = std::move(main_targets);
  plan.aux_targets = std::move(aux_targets);
  plan.main_universe_count = main_universe;
  plan.universe_count = universe;
  return plan;
}

// The argument is a point on the monotonic clock, not a duration: callers pass monotonic_now() +
// 60 for a minute from now. An empty optional leaves the status without a deadline.
RipgrepSearchStatus::Options deadline_in(std::optional<double> deadline_s) {
  RipgrepSearchStatus::Options o;
  o.deadline_s = deadline_s;
  return o;
}

// A source with no rankings and no lexical statistics, so what a test observes through it comes
// from withdrawals alone. Withdrawn roots only accumulate; nothing here gives one back.
class FakeSource : public nom::NominationSource {
 public:
  nom::NominationRankings nominate(const Strings&) override { return {}; }
  std::optional<nom::NominationLexicalStats> lexical_stats(
      const std::string&, const Strings&, const std::function<std::set<std::string>(const std::string&)>&) override {
    return std::nullopt;
  }
  // Returns a copy made under the lock, so the caller can go through the set while another thread
  // withdraws a further root.
  std::set<std::string> withdrawn() override {
    std::lock_guard lock(mu);
    return gone;
  }
  void withdraw(const std::string& root) {
    std::lock_guard lock(mu);
    gone.insert(root);
  }
  std::mutex mu;
  std::set<std::string> gone;
};

TEST(CandidateNominationTest, CoversRootsByWholeComponentsUntilWithdrawn) {
  // The test keeps its own shared pointer to the source, which lets it withdraw a root after the
  // nomination and its copy have been made.
  auto source = std::make_shared<FakeSource>();
  CandidateNomination n = nomination({"/a/b/x"}, {"/a/b"});
  n.source = source;
  EXPECT_TRUE(n.covers("/a/b"));
  // A trailing slash does not change the answer: "/a/b/" names the same root as "/a/b".
  EXPECT_TRUE(n.covers("/a/b/"));
  EXPECT_TRUE(n.covers("/a/b/deep/file.txt"));
  // "/a/bc" begins with the characters of "/a/b" but is a different component, so a plain string
  // prefix test would wrongly accept it. "/a" is a parent of the root, and coverage does not
  // extend upwards.
  EXPECT_FALSE(n.covers("/a/bc"));
  EXPECT_FALSE(n.covers("/a"));
  // A copy shares the source, so a withdrawal reaches every copy at once.
  const CandidateNomination copy = n.for_query("none");
  source->withdraw("/a/b");
  // The root is still listed in n.roots. Coverage is lost because the source is asked at the time
  // of the call, so an answer obtained before a withdrawal says nothing about later ones.
  EXPECT_FALSE(n.covers("/a/b/deep/file.txt"));
  EXPECT_FALSE(copy.covers("/a/b"));
  EXPECT_EQ(copy.withdrawn(), (std::set<std::string>{"/a/b"}));

  const CandidateNomination bare = nomination({}, {"/r"});
  EXPECT_TRUE(bare.withdrawn().empty());
  EXPECT_TRUE(bare.covers("/r/f"));
  // A nomination without roots covers nothing, not even the file system root.
  EXPECT_FALSE(CandidateNomination{}.covers("/"));
}

// Traces how extended() merges. Starting from x, a: ranking t1 offers a (known), b (new) and a
// again, and t2 offers b (known) and c (new), which gives x, a, b, c in order of first appearance.
TEST(CandidateNominationTest, ExtendedAppendsNewPathsOnceAndKeepsRankingsWhole) {
  CandidateNomination n = nomination({"x", "a"}, {"/r"});
  n.query = "q";
  n.rankings = {{"q", {"x"}}};
  n.plan_texts = {{"body", "q"}};
  const CandidateNomination e =
      n.extended({{"t1", {"a", "b", "a"}}, {"t2", {"b", "c"}}}, nom::NominationPlanTexts{{"p2", "t1"}});
  EXPECT_EQ(e.paths, (Strings{"x", "a", "b", "c"}));
  // Rankings are stored as given: t1 keeps its second "a" although the path list holds it once.
  // New rankings follow the existing ones, in the order of the call.
  EXPECT_EQ(e.rankings, (nom::NominationRankings{{"q", {"x"}}, {"t1", {"a", "b", "a"}}, {"t2", {"b", "c"}}}));
  EXPECT_EQ(e.plan_texts, (nom::NominationPlanTexts{{"body", "q"}, {"p2", "t1"}}));
  EXPECT_EQ(n.paths, (Strings{"x", "a"}));  // the receiver is unchanged

  // A ranking named again replaces the old one in place; no path ever leaves.
  const CandidateNomination r = e.extended({{"t1", {"z"}}}, nom::NominationPlanTexts{{"body", "t2"}});
  EXPECT_EQ(r.paths, (Strings{"x", "a", "b", "c", "z"}));
  // t1 keeps index 1, between q and t2, although its content is new. Its former paths a and b
  // remain in r.paths, where z is added at the end.
  EXPECT_EQ(r.rankings[1], (std::pair<std::string, Strings>{"t1", {"z"}}));
  // Plan texts merge by their first element: "body" now points to t2 in its old position, while
  // p2, not named in this call, is kept.
  EXPECT_EQ(r.plan_texts, (nom::NominationPlanTexts{{"body", "t2"}, {"p2", "t1"}}));
  // Empty rankings only merge the plan texts.
  EXPECT_EQ(n.extended({}).paths, n.paths);
}

// for_query() drops a path only when other rankings hold it and the asked one does not. Path d is
// in no ranking, so nothing says which query it belongs to, and it survives each filter below.
TEST(CandidateNominationTest, ForQueryKeepsOwnNomineesAndUnrankedPaths) {
  CandidateNomination n = nomination({"a", "b", "c", "d"}, {"/r"});
  n.rankings = {{"q", {"a", "b"}}, {"r", {"c"}}, {"empty", {}}};
  EXPECT_EQ(n.for_query("q").paths, (Strings{"a", "b", "d"}));
  EXPECT_EQ(n.for_query("r").paths, (Strings{"c", "d"}));
  // A ranking that exists but is empty still filters: a, b and c belong to other queries and go,
  // and d remains. This differs from the unknown name in the next check, which filters nothing.
  EXPECT_EQ(n.for_query("empty").paths, (Strings{"d"}));
  EXPECT_EQ(n.for_query("s").paths, n.paths);
  // Filtering narrows the paths but carries all the rankings along, so the result still knows
  // which other queries had nominees.
  EXPECT_EQ(n.for_query("q").rankings, n.rankings);
}

// Two nominations are equal when they ask for the same thing. b gets rankings, plan texts, a
// source and universe counts that a lacks and still compares equal; changing the query text then
// breaks the equality.
TEST(CandidateNominationTest, EqualityIgnoresRankingsPlanTextsSourceAndUniverses) {
  CandidateNomination a = nomination({"/r/a"}, {"/r"});
  a.prior_weight = 0.5;
  a.query = "q";
  CandidateNomination b = a;
  b.rankings = {{"q", {"/r/a"}}};
  b.plan_texts = {{"p", "q"}};
  b.source = std::make_shared<FakeSource>();
  b.universes = {{"/r", 9}};
  EXPECT_EQ(a, b);
  b.query = "other";
  EXPECT_NE(a, b);
}

TEST(CandidateNominationTest, NestedScopesRestoreTheOuterBindingAlsoOnError) {
  EXPECT_EQ(nom::current_candidate_nomination(), nullptr);
  {
    // The returned handle holds the binding and has to be kept in a named variable: destroying it
    // restores the previous nomination, so a discarded result would undo the binding at once.
    auto outer = nom::candidate_nomination_scope(nomination({}, {"/outer"}));
    try {
      auto inner = nom::candidate_nomination_scope(nomination({}, {"/inner"}));
      EXPECT_EQ(nom::current_candidate_nomination()->roots, Strings{"/inner"});
      // Unwinding destroys inner before the handler body runs, which puts the outer binding back
      // without any cleanup code in the handler.
      throw nom::NominationWithdrawn("withdrawn", "/inner", "broken");
    } catch (const nom::NominationUnavailable& e) {
      // The handler catches the base type, yet type_name() still reports the thrown type, and root
      // and state can be read through the base as well.
      EXPECT_STREQ(e.type_name(), "NominationWithdrawn");
      EXPECT_EQ(e.root, "/inner");
      EXPECT_EQ(e.state, "broken");
    }
    EXPECT_EQ(nom::current_candidate_nomination()->roots, Strings{"/outer"});
  }
  EXPECT_EQ(nom::current_candidate_nomination(), nullptr);
}

// A plan's cost fields describe how a run is measured, not what it reads, so equality leaves them
// out. candidate_count() adds both lanes: three main targets and two auxiliary ones make 5.
TEST(NominationPlanTest, EqualityIgnoresCostAndCountsBothLanes) {
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
  NominationPlan a = plan_of({"/a", "/b", "/c"}, {"/d", "/e"}, 7, 7);
  NominationPlan b = a;
  b.cost_diagnostics = &diagnostics;
  b.cost_started = 12.5;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.candidate_count(), 5u);
  // The read-error targets do take part in equality, because they decide whether an unreadable
  // nominee is tolerated or fails the run.
  b.read_error_targets = {"/c"};
  EXPECT_NE(a, b);
}

// ---- nominated run -----------------------------------------------------------------

// A lane that runs the real main fixed-string scan over the targets it is given.
RgRunResult real_scan(const Strings& keywords, const Strings& targets, const nom::NominatedLaneArgs& args) {
  // Copies the lane arguments one by one into the options of the main scan. The vision fields have
  // no counterpart in this copy, so the test about them reads the recorded call and not the scan's
  // result. A lane argument added later reaches the scan only if it is also copied here.
  fsr::MainRgOptions o;
  o.max_matches_per_file = args.max_matches_per_file;
  o.file_type = args.file_type;
  o.timeout_sec = args.timeout_sec;
  o.aux_active = args.aux_active;
  o.context_lines = args.context_lines;
  o.max_match_events = args.max_match_events;
  o.warn_on_match_event_limit = args.warn_on_match_event_limit;
  o.filter_keyword_contract = args.filter_keyword_contract;
  o.explicit_file_targets = args.explicit_file_targets;
  o.filter_scope_targets = args.filter_scope_targets;
  o.status = args.status;
  // The verifier has to reach the scan, because the batches record the identities of their targets
  // in it. Without it the run would have nothing to compare after ripgrep has finished.
  o.nomination_verifier = args.nomination_verifier;
  return fsr::run_main_rg(keywords, targets, o);
}

struct LaneCall {
  std::string lane;
  Strings targets;
  nom::NominatedLaneArgs args;  // its status and verifier pointers die with the run
  std::thread::id thread;
  // Copied while the lane is being called, since args.status can no longer be dereferenced once
  // the run has returned.
  std::optional<double> status_deadline;
};

class NominatedRunTest : public ::testing::Test {
 protected:
  std::string write(const std::string& rel, const std::string& text) const { return tree_.write(rel, text); }

  // Hooks whose lanes are real scans; every call is recorded before it runs.
  nom::NominationRgHooks hooks() {
    nom::NominationRgHooks h;
    // Each call builds a fresh status with the given deadline. The run collects lane results there
    // first, which is how a failed run can leave the caller's own status untouched.
    h.status_factory = [](std::optional<double> deadline_s) {
      return std::make_unique<RipgrepSearchStatus>(deadline_in(deadline_s));
    };
    h.execution_error = [](const std::string& label, int code, std::string_view text,
                           RipgrepExecutionError::Counts counts) {
      return RipgrepExecutionError(label, code, text, counts);
    };
    auto lane = [this](std::string name) {
      // The name is captured by value because the returned function outlives this call. Capturing
      // this is fine as long as the hooks are used within the test, while the fixture still
      // exists.
      return [this, name](const Strings& keywords, const Strings& targets, const nom::NominatedLaneArgs& args) {
        {
          // The lock guards the append and is released before the scan. Held across real_scan it
          // would make the two lanes run one after the other.
          std::lock_guard lock(mu_);
          calls_.push_back({name, targets, args, std::this_thread::get_id(), args.status->deadline_s});
        }
        return real_scan(keywords, targets, args);
      };
    };
    h.run_main_rg = lane("main");
    // The auxiliary lane is the same fixed-string scan under another label. The tests can
    // therefore check which arguments it was given and how its results are merged, but not how
    // cache files would be selected.
    h.run_cache_glob_rg = lane("aux");
    h.submit_with_context = [](fsr::ThreadPool& pool, std::function<RgRunResult()> op) {
      return fsr::submit_with_context(pool, std::move(op));
    };
    h.derived_coverage = &kavri::rg_sidecar::detail::DERIVED_COVERAGE;
    return h;
  }
  static nom::NominatedRunOptions options(RipgrepSearchStatus* status = nullptr) {
    nom::NominatedRunOptions o;
    o.max_matches_per_file = 10;
    o.timeout_sec = 30.0;
    // Far above the number of matching lines in these trees, so the event cap stays out of the way
    // unless a test lowers it.
    o.max_match_events = 1000;
    o.filter_keyword_contract = true;
    o.status = status;
    return o;
  }
  // Returns a copy, so each call to calls() yields a different vector; a reference into one must
  // not be kept past the full expression.
  std::vector<LaneCall> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  kavri::test_support::TempTree tree_{"kavri-nomination"};
  // Initialised from tree_, so it has to be declared after it: members are constructed in
  // declaration order.
  std::string root_ = tree_.root().string();
  std::mutex mu_;
  std::vector<LaneCall> calls_;
};

Strings paths_of(const std::vector<fsr::RgMatch>& matches) {
  Strings out;
  for (const auto& m : matches) out.push_back(m.path);
  return out;
}

TEST_F(NominatedRunTest, MainOnlyPlanRunsOnTheCallingThreadAndReportsOnSuccess) {
  const std::string a = write("a.txt", "alpha one\n");
  const std::string b = write("b.txt", "nothing here\n");
  write("c.txt", "alpha but not nominated\n");
  // The diagnostics gain a key after the plan was made: the run still finds its map.
  nlohmann::ordered_json diagnostics = {{"index_cost", {{"budget_ms", 1.0}, {"attempt_ms", 0.5}}}};
  // Two targets out of a universe of three. c.txt contains the keyword but is not nominated, so a
  // match from it would mean that the run had searched the root and not the nominated files.
  NominationPlan plan = plan_of({a, b}, {}, 3, 3);
  plan.blind_spots = {root_ + "/blind"};
  plan.cost_diagnostics = &diagnostics;
  // An ordered_json object keeps its entries in a vector, so these 64 insertions move the
  // "index_cost" entry. A pointer to the outer object stays valid, while one taken to the inner
  // map earlier would dangle.
  for (int i = 0; i < 64; ++i) diagnostics["later_" + std::to_string(i)] = i;
  plan.cost_started = kavri::rg_status::monotonic_now();
  RipgrepSearchStatus status(deadline_in(kavri::rg_status::monotonic_now() + 60));
  const RgRunResult result = nom::run_nominated_rg_impl(plan, {"alpha"}, {root_}, options(&status), hooks());

  EXPECT_EQ(paths_of(result.matches), Strings{a});
  // The nomination stands for the whole universe: the file that was not nominated counts as
  // searched too, giving 3 although ripgrep was handed 2.
  EXPECT_EQ(result.files_searched, 3);
  ASSERT_EQ(calls().size(), 1u);
  const LaneCall call = calls()[0];
  EXPECT_EQ(call.lane, "main");
  EXPECT_EQ(call.thread, std::this_thread::get_id());
  EXPECT_EQ(call.targets, (Strings{a, b}));
  // The lane reads explicit files, but scope filtering still works against the roots of the
  // request.
  EXPECT_EQ(call.args.filter_scope_targets, Strings{root_});
  EXPECT_TRUE(call.args.explicit_file_targets);
  EXPECT_FALSE(call.args.aux_active);
  EXPECT_EQ(call.args.file_type, std::nullopt);
  // The lane works on its own status, which takes over the caller's deadline. The plan's blind
  // spots then reach the caller's status once the run has succeeded.
  EXPECT_NE(call.args.status, &status);
  EXPECT_EQ(call.status_deadline, status.deadline_s);
  EXPECT_EQ(status.unreadable_paths(), Strings{root_ + "/blind"});

  nlohmann::ordered_json& cost = diagnostics["index_cost"];
  Strings keys;
  for (const auto& [key, value] : cost.items()) keys.push_back(key);
  // The order matters here: the two keys that were present keep their places, and the run appends
  // its own three after them.
  EXPECT_EQ(keys, (Strings{"budget_ms", "attempt_ms", "verify_ms", "main", "aux"}));
  EXPECT_EQ(cost["main"]["rg_calls"], 1);
  EXPECT_EQ(cost["main"]["file_args"], 2);
  // The auxiliary record is written with zeros even though that lane had no targets and was not
  // called, so readers of the record find the same keys in both cases.
  EXPECT_EQ(cost["aux"], (nlohmann::ordered_json{{"rg_calls", 0}, {"file_args", 0}, {"rg_ms", 0.0},
                                                 {"identity_ms", 0.0}}));
  // The attempt is timed from cost_started, which was taken before the run, so it has to cover the
  // verification inside it. The value 0.5 set above is replaced.
  EXPECT_GE(cost["attempt_ms"].get<double>(), cost["verify_ms"].get<double>());
}

TEST_F(NominatedRunTest, AuxLaneRunsBesideMainInTheCallersContextAndItsLinesWin) {
  const std::string a = write("src/a.txt", "alpha main\n");
  const std::string member = write("derived/text.md", "alpha derived\n");
  const auto coverage = std::make_shared<kavri::rg_sidecar::DerivedCoverage>();
  auto bound = kavri::rg_sidecar::detail::DERIVED_COVERAGE.set(coverage);
  // Both bindings live in the calling thread's context, while the lanes run on other threads. The
  // names seen inside the lanes therefore show whether submit_with_context carries the context
  // across.
  auto bound_nomination = nom::candidate_nomination_scope(nomination({}, {"/seen-in-lanes"}));

  nom::NominationRgHooks h = hooks();
  // One slot for each lane, sized in advance: the lanes write to different elements at the same
  // time, so no lock and no reallocation is involved.
  std::vector<std::shared_ptr<const CandidateNomination>> seen(2);
  // The initialiser copies the old hook before the assignment replaces it. Capturing h by
  // reference and calling h.run_main_rg would make the new hook call itself.
  h.run_main_rg = [&, inner = h.run_main_rg](const Strings& k, const Strings& t, const nom::NominatedLaneArgs& args) {
    seen[0] = nom::current_candidate_nomination();
    RgRunResult r = inner(k, t, args);
    r.context->set(member, {{1, "main's view"}});
    return r;
  };
  h.run_cache_glob_rg = [&, inner = h.run_cache_glob_rg](const Strings& k, const Strings& t,
                                                         const nom::NominatedLaneArgs& args) {
    seen[1] = nom::current_candidate_nomination();
    return inner(k, t, args);
  };
  NominationPlan plan = plan_of({a}, {member}, 4, 6);
  plan.derived_coverage_unknown = true;
  auto o = options();
  o.file_type = "md";
  o.aux_mode = fsr::AuxMode::cache_and_vision;
  o.vision_contract = "v1";
  const RgRunResult result = nom::run_nominated_rg_impl(plan, {"alpha"}, {root_}, o, h);

  EXPECT_EQ(paths_of(result.matches), (Strings{a, member}));
  EXPECT_EQ(result.files_searched, 4);  // the auxiliary lane never counts
  ASSERT_NE(result.context->get(member), nullptr);
  EXPECT_EQ(result.context->get(member)->at(1), "alpha derived");
  for (const auto& s : seen) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->roots, Strings{"/seen-in-lanes"});
  }
  std::vector<LaneCall> lane_calls = calls();
  ASSERT_EQ(lane_calls.size(), 2u);
  // The lanes run concurrently, so their calls may be recorded in either order, and each is told
  // apart by its name and not by its index.
  for (const LaneCall& call : lane_calls) {
    EXPECT_NE(call.thread, std::this_thread::get_id());
    if (call.lane == "main") {
      // The file type of the request is passed to the auxiliary lane alone; the main lane gets
      // none, as its targets are already chosen files.
      EXPECT_EQ(call.args.file_type, std::nullopt);
    } else {
      EXPECT_EQ(call.args.file_type, "md");
      EXPECT_TRUE(call.args.include_vision);
      EXPECT_EQ(call.args.vision_contract, "v1");
      EXPECT_EQ(call.args.filter_scope_targets, Strings{root_});
    }
  }
  const auto summary = coverage->summary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->unprepared, std::nullopt);  // unknown
}

TEST_F(NominatedRunTest, UnreadableNomineesFailUnlessTheIndexKnewThem) {
  const std::string a = write("a.txt", "alpha\n");
  const std::string gone = root_ + "/gone.txt";
  const std::string gone2 = root_ + "/also-gone.txt";

  // Known to the index: tolerated, still reported, not counted as searched.
  {
    NominationPlan plan = plan_of({a, gone}, {}, 5, 5);
    // Naming the missing file here is what separates this run from the failing one below. Of the
    // universe of 5 one file is known to be unreadable, so 4 count as searched.
    plan.read_error_targets = {gone};
    RipgrepSearchStatus status;
    const RgRunResult result = nom::run_nominated_rg_impl(plan, {"alpha"}, {root_}, options(&status), hooks());
    EXPECT_EQ(paths_of(result.matches), Strings{a});
    EXPECT_EQ(result.files_searched, 4);
    EXPECT_EQ(status.unreadable_paths(), Strings{gone});
  }
  // Unknown to it: the run fails, one sorted line per path, the caller's status untouched.
  nlohmann::ordered_json diagnostics = nlohmann::ordered_json::object();
  NominationPlan plan = plan_of({gone, a}, {gone2}, 5, 6);
  plan.cost_diagnostics = &diagnostics;
  RipgrepSearchStatus status;
  try {
    nom::run_nominated_rg_impl(plan, {"alpha", "beta"}, {root_}, options(&status), hooks());
    FAIL() << "expected RipgrepExecutionError";
  } catch (const RipgrepExecutionError& e) {
    EXPECT_EQ(e.label(), "nominated candidate rg");
    EXPECT_EQ(e.returncode(), 2);
    // The lines are sorted across both lanes: "also-gone.txt" comes first although it belongs to
    // the auxiliary lane and "gone.txt" to the main one.
    EXPECT_EQ(e.stderr_text(), "rg: " + gone2 + ": unreadable\nrg: " + gone + ": unreadable");
    // Counts the targets of both lanes, two main and one auxiliary, including those that could not
    // be read.
    EXPECT_EQ(e.target_count(), 3);
    EXPECT_EQ(e.keyword_count(), 2);
  }
  EXPECT_TRUE(status.unreadable_paths().empty());
  const nlohmann::ordered_json& cost = diagnostics["index_cost"];
  EXPECT_TRUE(cost.contains("verify_ms"));  // written on failure too
  EXPECT_EQ(cost["main"]["file_args"], 2);
}

TEST_F(NominatedRunTest, FileReplacedWhileTheLanesRanFailsTheSnapshot) {
  const std::string a = write("a.txt", "alpha\n");
  const std::string b = write("b.txt", "alpha too\n");
  nom::NominationRgHooks h = hooks();
  // The main lane finishes; the file changes before the auxiliary lane ends.
  h.run_cache_glob_rg = [&, inner = h.run_cache_glob_rg](const Strings& k, const Strings& t,
                                                         const nom::NominatedLaneArgs& args) {
    RgRunResult r = inner(k, t, args);
    write_file(a, "alpha rewritten with more bytes\n");
    return r;
  };
  NominationPlan plan = plan_of({a}, {b}, 2, 2);
  RipgrepSearchStatus status;
  try {
    nom::run_nominated_rg_impl(plan, {"alpha"}, {root_}, options(&status), h);
    FAIL() << "expected NominationSnapshotChanged";
  } catch (const nom::NominationSnapshotChanged& e) {
    EXPECT_STREQ(e.what(), "a nominated target changed during ripgrep verification");
  }
  EXPECT_TRUE(status.unreadable_paths().empty());

  // A symbolic link among the nominees is refused before ripgrep reads it.
  const std::string link = root_ + "/link.txt";
  // The link points to an existing regular file, so following it would succeed. It is refused
  // because the nominee itself is a link, and b stands before it in the plan to show that later
  // targets are examined too.
  fs::create_symlink(b, link);
  NominationPlan linked = plan_of({b, link}, {}, 2, 2);
  try {
    nom::run_nominated_rg_impl(linked, {"alpha"}, {root_}, options(), hooks());
    FAIL() << "expected NominationSnapshotChanged";
  } catch (const nom::NominationSnapshotChanged& e) {
    EXPECT_EQ(std::string(e.what()), "nominated target is no longer a regular file: " + link);
  }
}

TEST_F(NominatedRunTest, ExpiredDeadlineTimesOutAndMovedLeaseFails) {
  const std::string a = write("a.txt", "alpha\n");
  NominationPlan plan = plan_of({a}, {}, 1, 1);
  // The plan's own deadline is already over. It takes precedence over the 30 seconds in the
  // options, and the run throws a TimeoutError where an ordinary scan would return partial
  // matches.
  plan.deadline = kavri::rg_status::monotonic_now() - 1.0;
  try {
    nom::run_nominated_rg_impl(plan, {"alpha"}, {root_}, options(), hooks());
    FAIL() << "expected TimeoutError";
  } catch (const kavri::rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "nomination verification deadline expired");
  }

  // The owner lease: checked only with an owner root; a moved or unreadable
  // generation fails the run.
  NominationPlan leased = plan_of({a}, {}, 1, 1);
  leased.owner_root = root_;
  leased.owner_generation = "gen-1";
  // Each row is the generation the probe answers and whether the run may pass. Only "gen-1" equals
  // the leased generation; an empty answer means it could not be read and counts as a change.
  const std::vector<std::pair<std::optional<std::string>, bool>> probes{
      {std::string("gen-1"), true}, {std::string("gen-2"), false}, {std::nullopt, false}};
  for (const auto& [answer, passes] : probes) {
    // The probe owns a copy of the answer, independent of the loop variable that refers into the
    // table.
    leased.owner_probe = [answer = answer] { return answer; };
    RipgrepSearchStatus status;
    if (passes) {
      EXPECT_EQ(nom::run_nominated_rg_impl(leased, {"alpha"}, {root_}, options(&status), hooks()).files_searched, 1);
      continue;
    }
    try {
      nom::run_nominated_rg_impl(leased, {"alpha"}, {root_}, options(&status), hooks());
      // ADD_FAILURE records the problem and goes on with the next row, where FAIL would return
      // from the test and leave the remaining probes untried.
      ADD_FAILURE() << "expected NominationSnapshotChanged";
    } catch (const nom::NominationSnapshotChanged& e) {
      EXPECT_STREQ(e.what(), "nomination owner lease changed during verification");
    }
  }
}

TEST_F(NominatedRunTest, CutOffMainLaneSearchedNothingAndTheCallerLearnsIt) {
  const std::string a = write("a.txt", "alpha\nalpha\nalpha\n");
  const std::string b = write("b.txt", "alpha\nalpha\n");
  NominationPlan plan = plan_of({a, b}, {}, 2, 2);
  auto o = options();
  // The files hold five matching lines and the cap admits one. After the cut the run cannot vouch
  // for any file, so it reports 0 searched and not the universe of 2, but it keeps the matches it
  // already has.
  o.max_match_events = 1;
  o.warn_on_match_event_limit = false;
  RipgrepSearchStatus status;
  o.status = &status;
  const RgRunResult result = nom::run_nominated_rg_impl(plan, {"alpha"}, {root_}, o, hooks());
  EXPECT_EQ(result.files_searched, 0);
  EXPECT_TRUE(status.cut_off());
  EXPECT_FALSE(result.matches.empty());
}

TEST_F(NominatedRunTest, WithoutACostRecordTheVerifiersCountButTakeNoTimings) {
  const std::string a = write("a.txt", "alpha\n");
  const std::string b = write("b.txt", "alpha\n");
  nom::NominationRgHooks h = hooks();
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  std::vector<std::pair<double, double>> times;
  h.run_main_rg = [&, inner = h.run_main_rg](const Strings& k, const Strings& t, const nom::NominatedLaneArgs& args) {
    RgRunResult r = inner(k, t, args);
    // The verifier belongs to the run, so its counters are copied out here, inside the hook. With
    // no auxiliary targets the lane runs on the calling thread, and the vectors need no lock.
    const nom::NominationVerifier& v = *args.nomination_verifier;
    EXPECT_FALSE(v.measure);
    counts.emplace_back(v.rg_calls, v.file_args);
    times.emplace_back(v.rg_ms, v.identity_ms);
    EXPECT_EQ(v.batches().size(), 1u);
    return r;
  };
  const RgRunResult result = nom::run_nominated_rg_impl(plan_of({a, b}, {}, 2, 2), {"alpha"}, {root_}, options(), h);
  EXPECT_EQ(result.matches.size(), 2u);
  EXPECT_EQ(counts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}}));
  // Exactly zero, not merely small: without a cost record the clocks are not read. The counts of
  // one call and two file arguments are kept all the same.
  EXPECT_EQ(times, (std::vector<std::pair<double, double>>{{0.0, 0.0}}));
}

// ---- argument batches --------------------------------------------------------------

TEST(NominatedBatchesTest, SplitBatchRecordsOnlyTheHalvesThatRanWithTheirOwnIdentities) {
  // Real paths long enough that 600 of them exceed the kernel's argument limit,
  // so ripgrep really fails to start with E2BIG and the batch splits.
  kavri::test_support::TempTree tree{"kavri-split"};
  // Components of 200 characters stay below the usual limit of 255 for a name. The loop ends
  // between 3700 and 3900 characters, so the full file path still fits into the 4096 of Linux,
  // while 600 such arguments exceed 2.2 million bytes.
  fs::path deep = tree.root();
  while (deep.string().size() < 3700) deep /= std::string(200, 'd');
  const std::string f = (deep / "f.txt").string();
  const std::string g = (deep / "g.txt").string();
  write_file(f, "alpha\n");
  write_file(g, "alpha\n");
  // All of f comes before all of g, so halving 600 yields one half that reads f alone and one that
  // reads g alone.
  Strings targets(300, f);
  targets.insert(targets.end(), 300, g);

  kavri::rg_argv::RgArgvHooks hooks = fsr::rg_argv_hooks();
  // Hands over the whole list as a single batch. The usual planning could divide it in advance,
  // and then the start would not fail and the split would not be exercised.
  hooks.explicit_batches = [](const Strings&, const Strings& all, bool) { return std::vector<Strings>{all}; };
  std::vector<std::size_t> captured;
  hooks.nomination_identities = [&](const Strings& batch) {
    auto identities = nom::nomination_target_identities(batch);
    // g is replaced after the failed parent captured it: the half that reads it
    // captures the new file, and only that is what it must be checked against.
    if (captured.empty()) write_file(g, "alpha, replaced\n");
    captured.push_back(batch.size());
    // For the first call these identities were taken before g was replaced, so they are stale for
    // g. If the failed parent batch were recorded, verify() below would throw.
    return identities;
  };
  nom::NominationVerifier verifier(std::nullopt);
  RipgrepSearchStatus status;
  kavri::rg_argv::TargetBatchOptions o;
  o.label = "nominated candidate rg";
  o.keyword_count = 1;
  o.timeout_sec = 60;
  o.explicit_file_targets = true;
  o.status = &status;
  o.nomination_verifier = &verifier;
  const RgRunResult r = kavri::rg_argv::run_rg_target_batches_impl(
      {"rg", "--no-config", "--json", "-j1", "-F", "-e", "alpha", "--"}, targets, o, hooks);

  // At least the parent with 600 targets and its two halves; a half that is still too large adds
  // further captures.
  ASSERT_GE(captured.size(), 3u);
  EXPECT_EQ(captured.front(), 600u);
  EXPECT_FALSE(r.matches.empty());
  // Every capture counts as a call, but a batch that never ran records nothing:
  // what is recorded is exactly the targets once, in order, in smaller batches.
  EXPECT_EQ(verifier.rg_calls, static_cast<std::int64_t>(captured.size()));
  std::int64_t file_args = 0;
  for (std::size_t n : captured) file_args += static_cast<std::int64_t>(n);
  // The failed attempt is included. A single split, for example, gives 600 + 300 + 300 = 1200 file
  // arguments, although just 600 targets were read.
  EXPECT_EQ(verifier.file_args, file_args);
  Strings recorded;
  for (const auto& [batch, identities] : verifier.batches()) {
    EXPECT_LT(batch.size(), 600u);
    ASSERT_EQ(identities.size(), batch.size());
    recorded.insert(recorded.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(recorded, targets);
  EXPECT_NO_THROW(verifier.verify());
  write_file(g, "alpha, replaced again\n");
  // The verifier keeps its recorded identities after a successful check, so a later change to g is
  // detected when verify() is called again.
  EXPECT_THROW(verifier.verify(), nom::NominationSnapshotChanged);
}

}  // namespace
