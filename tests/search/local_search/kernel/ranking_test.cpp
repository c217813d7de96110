/*
 * Runs rank_phase1_candidates over a fixed pool of six rows with a scripted scorer, and checks how
 * its plan lists, extra lists, head and tail come out. The ranker scores rows per keyword group,
 * the kernel fuses those lists into one order, and in a two-phase run cap_head picks the head
 * before admit_tail picks the tail. rank() and run_two_phase() wrap the call; the callbacks write
 * what the kernel handed them into locals or a TwoPhaseRun, which the tests read afterwards. The
 * expected orders rest on the contents and order of kPool.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kavri/rank/fusion.h"
#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The chunk scorer is reached through its seam; these signal sets are tags the
// scripted ranker below tells apart. The kernel never opens them.
struct SignalTag {
  bool reversed = false;
};
// Builds the ref with shared_ptr's aliasing constructor: it shares ownership of the SignalTag
// while pointing at it under another type, so the tag lives as long as a copy of the ref does. The
// pointer may be cast back, as is_reversed does, but must not be read as ChunkSignals.
SignalsRef signals_tag(bool reversed) {
  auto owner = std::make_shared<SignalTag>(SignalTag{reversed});
  return SignalsRef(owner, static_cast<const ChunkSignals*>(static_cast<const void*>(owner.get())));
}
bool is_reversed(const SignalsRef& s) {
  return s && static_cast<const SignalTag*>(static_cast<const void*>(s.get()))->reversed;
}

// Scores each row by the weights of the keywords its content holds; rows without
// a keyword are left out. A reversed signal set ranks the matches in reverse.
std::vector<SearchResult> keyword_rank(const ChunkRankArgs& args) {
  std::vector<SearchResult> ranked;
  for (const auto& row : args.results) {
    double score = 0.0;
    for (const auto& [kw, w] : args.keyword_weights)
      if (row.content.find(kw) != std::string::npos) score += w;
    // Zero means that no keyword was found, or that the weights found add up to zero.
    if (score == 0.0) continue;
    ranked.push_back(models::copy_search_result(row, [&](SearchResult& r) {
      r.score = score;
      r.fts_score = score;
    }));
  }
  // Stable, so rows with equal scores keep their pool order; the expected lists below depend on
  // it.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  if (is_reversed(args.signals)) std::reverse(ranked.begin(), ranked.end());
  return ranked;
}

SearchResult row(const std::string& path, const std::string& content) {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, 1, 3, 0.0);
}

// Every keyword weighs 1.0, so keyword_rank's score is the number of the group's keywords a row
// holds. The group's own weight plays no part there and reaches the fusion instead.
PreparedKeywordGroup group(std::vector<std::string> keywords, double weight) {
  PreparedKeywordGroup g;
  for (auto& k : keywords) g.keyword_weights.emplace_back(std::move(k), 1.0);
  g.weight = weight;
  return g;
}

std::vector<std::string> paths(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// Each word is in three rows and each pair of words in one: alpha in a, d, f; beta in a, b, e;
// gamma in c, d, e. The tests read their expected lists off this table, so a changed row changes
// many of them.
const std::vector<SearchResult> kPool = {
    row("a.py", "alpha beta"), row("b.py", "beta"),        row("c.py", "gamma"),
    row("d.py", "alpha gamma"), row("e.py", "beta gamma"), row("f.py", "alpha"),
};

Phase1Options single_phase() {
  Phase1Options o;
  o.chunk_level_rank = keyword_rank;
  return o;
}

std::optional<Phase1Ranking> rank(const std::vector<PreparedKeywordGroup>& groups, const Phase1Options& o,
                                  const std::vector<SearchResult>& pool = kPool) {
  return rank_phase1_candidates("q", pool, groups, std::vector<CoverageRef>(groups.size()), signals_tag(false), o);
}

// The result is nullopt, not an empty ranking, when there is no list to fuse: first no row holds
// "zzz", then the pool is empty. A single extra list with a row in it is enough for a result, even
// when no plan ranked anything.
TEST(Phase1Ranking, NothingToFuseIsAbsent) {
  EXPECT_FALSE(rank({group({"zzz"}, 1.0)}, single_phase()).has_value());
  EXPECT_FALSE(rank({group({"alpha"}, 1.0)}, single_phase(), {}).has_value());
  auto with_prior = single_phase();
  with_prior.extra_lists = [](const std::vector<double>&) { return std::vector<RankList>{{{kPool[2]}, 0.5}}; };
  const auto r = rank({group({"zzz"}, 1.0)}, with_prior);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->plan_ranked_lists.empty());
  EXPECT_EQ(paths(r->prefused), std::vector<std::string>{"c.py"});
}

TEST(Phase1Ranking, EmptyPlansAndUnusableExtraListsAreLeftOut) {
  std::vector<double> seen_weights;
  auto o = single_phase();
  // The callback gets the weights of the plans that ranked something: the "zzz" group and its 1.0
  // are gone, which leaves 0.5 and 0.8.
  o.extra_lists = [&](const std::vector<double>& w) {
    seen_weights = w;
    // One list per case: no rows, infinite weight, NaN weight, and zero weight. The last alone is
    // kept.
    return std::vector<RankList>{{{}, 1.0}, {{kPool[0]}, kInf}, {{kPool[1]}, kNaN}, {{kPool[5]}, 0.0}};
  };
  const auto r = rank({group({"zzz"}, 1.0), group({"beta"}, 0.5), group({"gamma"}, 0.8)}, o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen_weights, (std::vector<double>{0.5, 0.8}));
  ASSERT_EQ(r->plan_ranked_lists.size(), 2u);
  EXPECT_EQ(paths(r->plan_ranked_lists[0]), (std::vector<std::string>{"a.py", "b.py", "e.py"}));
  ASSERT_EQ(r->extra_rank_lists.size(), 1u);
  EXPECT_EQ(r->extra_rank_lists[0].second, 0.0);
  EXPECT_EQ(r->all_ranked_lists.size(), 3u);
  // Weights line up with all_ranked_lists, plans before extra lists. The plans bring a, b, e and
  // c, d, e, five different rows; f.py, the sixth, comes from the prior.
  EXPECT_EQ(r->weights, (std::vector<double>{0.5, 0.8, 0.0}));
  // A zero-weight prior still brings its row into the fused order.
  EXPECT_EQ(r->prefused.size(), 6u);
}

TEST(Phase1Ranking, SignalVariantsOfAPlanFuseAtEqualWeight) {
  const auto groups = std::vector<PreparedKeywordGroup>{group({"alpha", "beta"}, 1.0)};
  const auto one = rank(groups, single_phase());
  ASSERT_TRUE(one.has_value());
  const auto forward = keyword_rank(ChunkRankArgs{"q", kPool, groups[0].keyword_weights, std::nullopt,
                                                  signals_tag(false), nullptr, std::nullopt});
  // Without variants the plan's list is the ranker's output unchanged, scores included.
  EXPECT_EQ(one->plan_ranked_lists[0], forward);

  auto two = single_phase();
  two.plan_signal_variants = std::vector<SignalsRef>{signals_tag(false), signals_tag(true)};
  const auto fused = rank(groups, two);
  ASSERT_TRUE(fused.has_value());
  auto reversed = forward;
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(fused->plan_ranked_lists[0], fusion::reciprocal_rank_fusion({forward, reversed}, {1.0, 1.0}));

  // Unset variants mean the plain signals; a set but empty list is an error.
  auto none = single_phase();
  none.plan_signal_variants = std::vector<SignalsRef>{};
  try {
    rank(groups, none);
    FAIL() << "empty variants accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "plan_signal_variants must not be empty");
  }
  EXPECT_THROW(rank_phase1_candidates("q", kPool, groups, {}, nullptr, single_phase()), rt::ValueError);
  auto misaligned = single_phase();
  misaligned.tail_eligible_groups = std::vector<bool>{true, false};
  EXPECT_THROW(rank(groups, misaligned), rt::ValueError);
}

TEST(Phase1Ranking, FreshRankingsAreMadeFiniteAndEvidenceWeighted) {
  auto pool = kPool;
  pool[5].memory_evidence = MemoryEvidenceMetadata("dialogue", "assistant", "assistant", "active", std::nullopt, {}, {});
  pool[5].memory_evidence->ranking_weight = 0.25;
  auto o = single_phase();
  o.chunk_level_rank = [](const ChunkRankArgs& args) {
    auto ranked = keyword_rank(args);
    // Puts NaN on the first row, a.py; front() needs a ranking with at least one row.
    ranked.front().vec_score = kNaN;
    return ranked;
  };
  // f.py ("alpha") and a.py score 1.0 each; f.py's weight drops it to 0.25.
  const auto r = rank({group({"alpha"}, 1.0)}, o, pool);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(paths(r->plan_ranked_lists[0]), (std::vector<std::string>{"a.py", "d.py", "f.py"}));
  // 1.0 * 0.25. The score shows the weight at work, since pool order alone already puts f.py last.
  EXPECT_DOUBLE_EQ(r->plan_ranked_lists[0][2].score, 0.25);
  for (const auto& x : r->plan_ranked_lists[0]) EXPECT_TRUE(std::isfinite(x.vec_score));
}

TEST(Phase1Ranking, SinglePhaseIsTheWholeFusedOrder) {
  const auto r = rank({group({"alpha"}, 1.0), group({"gamma"}, 0.7)}, single_phase());
  ASSERT_TRUE(r.has_value());
  // alpha brings a, d, f and gamma brings c, d, e; b.py holds neither word.
  EXPECT_EQ(r->prefused.size(), 5u);
  EXPECT_EQ(r->head, r->prefused);
  EXPECT_EQ(r->survivors, r->prefused);
  EXPECT_TRUE(r->tail.empty());
  EXPECT_EQ(r->tail_budget, 0);
  EXPECT_EQ(r->tail_p1, 0);
  EXPECT_EQ(r->tail_p2, 0);
  EXPECT_EQ(r->tail_eligible_groups, (std::vector<bool>{true, true}));
  EXPECT_EQ(paths(r->prefused).front(), "d.py");  // in both plans
  for (const auto& x : r->prefused) {
    EXPECT_GT(x.rrf_score, 0.0);
    EXPECT_EQ(x.phase1_rrf_score, 0.0);
  }
}

TEST(Phase1Ranking, BudgetsSplitTheRerankCap) {
  struct Budget {
    std::int64_t rerank_cap, tail_quota, tail, head;
  };
  // The rows fit a tail of a quarter of the cap, rounded down and held to the quota, with the rest
  // for the head: 50 / 4 gives 12, leaving 38, and a quota of 8 leaves 42. A cap of 0 still leaves
  // a head of 1.
  for (const auto& b : std::vector<Budget>{{50, 96, 12, 38}, {50, 8, 8, 42}, {50, 0, 0, 50},
                                           {40, 96, 10, 30}, {3, 96, 0, 3},   {0, 96, 0, 1}}) {
    EXPECT_EQ(phase1_tail_budget(b.rerank_cap, b.tail_quota), b.tail) << b.rerank_cap << "/" << b.tail_quota;
    EXPECT_EQ(phase1_head_budget(b.rerank_cap, b.tail), b.head) << b.rerank_cap << "/" << b.tail_quota;
  }
}

// A two-phase run whose head is the first two fused rows and whose tail is the
// next `tail_rows` fused rows reported with the given counts.
struct TwoPhaseRun {
  // -1 shows that the callback did not run.
  std::int64_t asked_total = -1;
  std::int64_t seen_budget = -1;
  std::vector<std::string> seen_groups;
  std::size_t seen_rankings = 0;
  std::optional<Phase1Ranking> ranking;
};

TwoPhaseRun run_two_phase(std::size_t tail_rows, std::int64_t p1, std::int64_t p2,
                          std::vector<PreparedKeywordGroup> groups = {group({"a", "b", "g"}, 1.0)},
                          std::optional<std::vector<bool>> eligible = std::nullopt, std::int64_t rerank_cap = 40) {
  TwoPhaseRun run;
  auto o = single_phase();
  o.two_phase = true;
  o.rerank_cap = rerank_cap;
  o.tail_quota = 96;
  o.tail_eligible_groups = eligible;
  // Takes two rows whatever total it is asked for, so the groups must fuse at least two. The NaN
  // checks that the head is made finite before admit_tail sees it.
  o.cap_head = [&run](const std::vector<SearchResult>& fused, std::int64_t total) {
    run.asked_total = total;
    auto head = std::vector<SearchResult>(fused.begin(), fused.begin() + 2);
    head[0].score = kNaN;
    return head;
  };
  o.admit_tail = [&](const TailAdmissionArgs& args) {
    run.seen_budget = args.tail_budget;
    for (const auto& g : args.kw_groups_prepared) run.seen_groups.push_back(g.keyword_weights.front().first);
    run.seen_rankings = args.plan_ranked_lists.size();
    EXPECT_TRUE(std::isfinite(args.head[0].score));
    // A single-phase run over the same inputs gives the same fused order, and the tail is cut from
    // it just after the two head rows. tail_rows must not reach past its end.
    std::vector<SearchResult> fused_order = rank_phase1_candidates("q", kPool, groups,
                                                                   std::vector<CoverageRef>(groups.size()),
                                                                   signals_tag(false), single_phase())
                                                ->prefused;
    return TailAdmissionResult{
        std::vector<SearchResult>(fused_order.begin() + 2, fused_order.begin() + 2 + tail_rows), p1, p2};
  };
  run.ranking = rank(groups, o);
  return run;
}

TEST(Phase1Ranking, TwoPhaseStampsAndSplitsHeadAndTail) {
  const auto run = run_two_phase(4, 2, 2);
  ASSERT_TRUE(run.ranking.has_value());
  const auto& r = *run.ranking;
  // Cap 40 and quota 96 give the tail 40 / 4 = 10 and the head 30.
  EXPECT_EQ(run.asked_total, 30);
  EXPECT_EQ(run.seen_budget, 10);
  EXPECT_EQ(r.tail_budget, 10);
  ASSERT_EQ(r.prefused.size(), 6u);  // nothing is cut from the fused order
  for (const auto& x : r.prefused) EXPECT_EQ(x.phase1_rrf_score, x.rrf_score);
  EXPECT_EQ(r.head.size(), 2u);
  EXPECT_EQ(r.head[0].score, 0.0);  // the head cap's NaN never leaves
  EXPECT_EQ(r.tail.size(), 4u);
  EXPECT_EQ(r.tail_p1, 2);
  EXPECT_EQ(r.tail_p2, 2);
  auto expected = r.head;
  expected.insert(expected.end(), r.tail.begin(), r.tail.end());
  EXPECT_EQ(r.survivors, expected);
  const auto fused_paths = paths(r.prefused);
  EXPECT_EQ(paths(r.survivors), fused_paths);  // the run admits the six fused rows in order
}

TEST(Phase1Ranking, TailCountsFollowTheRowsOfEachPass) {
  struct Case {
    std::size_t rows;
    std::int64_t p1, p2, want_p1, want_p2;
  };
  // The first pass is served first and the second gets what is left: 3 rows with counts 2 and 3
  // give 2 and 1, and 4 rows with counts 9 and 0 give 4 and 0.
  for (const auto& c : std::vector<Case>{{4, 2, 3, 2, 2}, {3, 2, 3, 2, 1}, {4, 9, 0, 4, 0}, {2, 0, 5, 0, 2}}) {
    const auto run = run_two_phase(c.rows, c.p1, c.p2);
    ASSERT_TRUE(run.ranking.has_value());
    EXPECT_EQ(run.ranking->tail_p1, c.want_p1) << c.rows << " rows, counts " << c.p1 << "," << c.p2;
    EXPECT_EQ(run.ranking->tail_p2, c.want_p2) << c.rows << " rows, counts " << c.p1 << "," << c.p2;
    EXPECT_EQ(run.ranking->tail.size(), c.rows);
  }
  // A cap of zero still asks the head cap for one row.
  EXPECT_EQ(run_two_phase(0, 0, 0, {group({"a"}, 1.0)}, std::nullopt, 0).asked_total, 1);
}

TEST(Phase1Ranking, TailAdmissionSeesOnlyEligibleGroups) {
  // The eligible group ranks nothing but still reaches the tail admission.
  const auto run = run_two_phase(1, 1, 0, {group({"zzz"}, 1.0), group({"beta"}, 0.5)}, std::vector<bool>{true, false});
  ASSERT_TRUE(run.ranking.has_value());
  EXPECT_EQ(run.seen_groups, std::vector<std::string>{"zzz"});
  // Zero, since "zzz" has no ranking and the ranking of "beta" belongs to a group that is not
  // eligible.
  EXPECT_EQ(run.seen_rankings, 0u);
  EXPECT_EQ(run.ranking->tail_eligible_groups, (std::vector<bool>{true, false}));
  const auto none = run_two_phase(1, 1, 0, {group({"alpha"}, 1.0), group({"beta"}, 0.5)}, std::vector<bool>{false, false});
  EXPECT_TRUE(none.seen_groups.empty());
  EXPECT_EQ(none.seen_rankings, 0u);
}

TEST(Phase1Ranking, PrimaryUnitPriorJoinsTheTailOnlyAboveTheBestPlan) {
  // The prior weighs 0.9. It beats a plan of 0.8 and joins; against 0.9 it only ties and stays
  // out.
  for (const auto& [plan_weight, joins] : std::vector<std::pair<double, bool>>{{0.8, true}, {0.9, false}}) {
    std::vector<std::vector<SearchResult>> tail_rankings;
    auto o = single_phase();
    o.two_phase = true;
    o.rerank_cap = 40;
    o.tail_quota = 96;
    o.rank_unit_key = [](const SearchResult& r) { return r.file_path; };
    o.extra_lists = [](const std::vector<double>&) {
      // Two priors of equal weight; the first, c.py, is the one that reaches the tail.
      return std::vector<RankList>{{{kPool[2]}, 0.9}, {{kPool[4]}, 0.9}};
    };
    o.cap_head = [](const std::vector<SearchResult>& fused, std::int64_t) {
      return std::vector<SearchResult>(fused.begin(), fused.begin() + 1);
    };
    o.admit_tail = [&](const TailAdmissionArgs& args) {
      tail_rankings = args.plan_ranked_lists;
      return TailAdmissionResult{};
    };
    ASSERT_TRUE(rank({group({"alpha"}, plan_weight)}, o).has_value());
    ASSERT_EQ(tail_rankings.size(), joins ? 2u : 1u) << plan_weight;
    if (joins) {
      EXPECT_EQ(paths(tail_rankings[1]), std::vector<std::string>{"c.py"});
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::kernel
