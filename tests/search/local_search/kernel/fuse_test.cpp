// The fuse stage over the real chunk scorer; the judge is the scripted rerank
// endpoint, reached through the configured rerank URL.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/config/config.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/rank/fusion.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::local_search::kernel {
namespace {

using test_support::Json;
using test_support::ModelEndpointServer;
using Rows = std::vector<SearchResult>;

// The non-finite inputs of this file: group weights, lexical scores and side-list weights that the
// stage has to drop or turn into 0.0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The same two words are the keywords of kGroups and stand in the first window of each pooled
// file, so query, groups and pool have to change together.
const std::string kQuery = "parse_config alpha";

// `files` files of `chunks` windows each. Every window holds the query's words;
// later windows of a file hold fewer of them, so each file's first window leads.
std::vector<CandidateChunk> pool(int files, int chunks = 1) {
  std::vector<CandidateChunk> out;
  for (int f = 0; f < files; ++f)
    for (int c = 0; c < chunks; ++c) {
      // The path also goes into the body, so windows of different files never share the same text.
      // Within a file the window number in the function name keeps the texts apart.
      const std::string path = "src/m" + std::to_string(f) + ".py";
      const std::string body = c == 0 ? "def parse_config(): alpha" : "def parse_config_" + std::to_string(c) + "():";
      out.emplace_back(path, body + " # " + path, std::nullopt, std::nullopt, 1 + 10 * c, 5 + 10 * c,
                       1.0 / (1 + f + c), 0.0);
    }
  return out;
}

// Asking for more rows than there are returns them all. n must not be negative, since it is added
// to begin() unchecked.
Rows first_rows(const Rows& rows, std::int64_t n) {
  return Rows(rows.begin(), rows.begin() + std::min<std::int64_t>(n, static_cast<std::int64_t>(rows.size())));
}

// The plainest source: rows straight from the chunks, the head is the top of the
// fusion, the tail the next rows of the plan lists, no relevant-segment pass.
FusePolicyInit plain_policy(std::int64_t tail_quota = 10) {
  FusePolicyInit p;
  // The lexical score arrives as a separate argument and is set after construction, because the
  // score passed to the constructor is the ranking score.
  p.to_result = [](const CandidateChunk& c, double score, double fts) {
    SearchResult r(-1, c.file_path, c.content, std::nullopt, c.header, c.start_line, c.end_line, score);
    r.fts_score = fts;
    return r;
  };
  p.cap_head = [](const Rows& rows, std::int64_t total) { return first_rows(rows, total); };
  p.admit_tail = [](const TailAdmissionArgs& a) {
    TailAdmissionResult out;
    // Counting starts from the head, so a row already placed there has a count above zero and
    // cannot enter the tail again.
    EvidenceCounts taken = detail::evidence_counts(a.head);
    for (const auto& list : a.plan_ranked_lists)
      for (const auto& r : list) {
        // This break leaves only the current list. Later lists hit the same test on their first
        // row, before `taken` is touched, so the tail stays at the budget.
        if (static_cast<std::int64_t>(out.tail.size()) >= a.tail_budget) break;
        // The post-increment tests the old count and records the row in one step: a new row sees 0
        // and is kept, and the same row in a later plan list sees 1 and is skipped.
        if (taken[detail::evidence_key(r)]++ > 0) continue;
        out.tail.push_back(r);
      }
    out.tail_p1 = static_cast<std::int64_t>(out.tail.size());
    return out;
  };
  // Handing the rows back unchanged keeps the head exactly as the fusion ordered it, so the counts
  // in the tests depend on budgets alone.
  p.apply_rse = [](const Rows& rows) { return rows; };
  p.tail_quota = tail_quota;
  return p;
}

// One group with both query words and weight 1.0. Tests that expect a group count of 1, or that
// offer two group names as a mismatch, rely on there being exactly one.
const std::vector<KeywordGroup> kGroups = {{{"parse_config", "alpha"}, 1.0, std::nullopt}};

class FuseTest : public ::testing::Test {
 protected:
  // Each call gets fresh clients and a fresh request cache, so every call asks
  // the judge itself.
  FuseOptions options(std::int64_t rerank_cap = 50) {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    FuseOptions o;
    // FuseOptions gets a raw pointer, so the fixture has to own the clients. They sit behind
    // unique_ptr, which keeps earlier pointers valid when the vector grows on a later call.
    o.clients = clients_.emplace_back(std::make_unique<clients::Clients>(std::make_shared<const config::Settings>(s)))
                    .get();
    // Owned in the same way as the clients, which lets a test look into the cache through
    // o.rerank_cache after the fuse call has returned.
    o.rerank_cache = caches_.emplace_back(std::make_unique<rerank::RerankCache>()).get();
    o.rerank_cap = rerank_cap;
    // All calls of a test write into the same object. A test that checks for an absent key, or
    // compares whole entries, has to reset stats_ first or it may read what an earlier call left.
    o.stats_out = &stats_;
    return o;
  }

  Rows fuse(const std::vector<CandidateChunk>& candidates, const FusePolicy& policy, const FuseOptions& o,
            const std::vector<KeywordGroup>& groups = kGroups) {
    return fuse_candidates(kQuery, candidates, groups, config_, policy, o);
  }

  // Documents the judge was asked to score, per call.
  std::vector<std::size_t> judge_calls() const {
    std::vector<std::size_t> out;
    // The server keeps every request since the fixture was built, so the result grows over a test.
    // Loops note the size beforehand and look only at what came after.
    for (const auto& r : server_.requests("/rerank")) out.push_back(r.json()["texts"].size());
    return out;
  }

  // Members are destroyed in reverse order, so the server, declared first, outlives the clients
  // that hold its URL.
  ModelEndpointServer server_;
  // Held as a member so that the override lasts for the whole test body and not just for one call.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  std::vector<std::unique_ptr<clients::Clients>> clients_;
  config::Config config_;
  std::vector<std::unique_ptr<rerank::RerankCache>> caches_;
  Json stats_ = Json::object();
};

TEST_F(FuseTest, ShapeFollowsThePoolAndTheJudgeReadsOnlySurvivors) {
  struct Case {
    int pool_size;
    bool use_rerank;
    const char* mode;
    std::vector<std::size_t> judged;
  };
  // The cap is 50 by default. A pool of 50 fits and the judge is not called although reranking is
  // on; 51 is one too many, so the judge scores the 50 survivors; 500 with reranking off stays
  // single phase whatever its size.
  const std::vector<Case> cases = {
      {50, true, "single_phase", {}},  // exactly the budget stays single phase
      {51, true, "two_phase", {50}},
      {500, false, "single_phase", {}},
  };
  const FusePolicy policy(plain_policy());
  for (const auto& c : cases) {
    stats_ = Json::object();
    const std::size_t before = judge_calls().size();
    auto o = options();
    o.use_rerank = c.use_rerank;
    const Rows fused = fuse(pool(c.pool_size), policy, o);
    const auto calls = judge_calls();
    // Comparing the whole slice checks the number of calls as well as their sizes: an empty
    // expectation means the judge was never asked.
    EXPECT_EQ(std::vector<std::size_t>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.judged)
        << c.pool_size;
    EXPECT_EQ(stats_["mode"], c.mode);
    EXPECT_FALSE(fused.empty());
    EXPECT_LE(fused.size(), 50u);
    for (const auto& r : fused) {
      EXPECT_GE(r.score, 0.0);
      EXPECT_LE(r.score, 1.0);
    }
    // Single phase still reports a quota of 0, while head_size is left out altogether. Readers of
    // the statistics have to test for the key.
    if (std::string(c.mode) == "single_phase") {
      EXPECT_EQ(stats_["quota"], 0);
      EXPECT_FALSE(stats_.contains("head_size"));
    }
  }
}

TEST_F(FuseTest, TwoPhaseBudgetsAndStatistics) {
  struct Case {
    std::int64_t rerank_cap, tail_quota, quota, head;
  };
  // The rows fit a quota of min(tail_quota, rerank_cap / 4) in whole numbers, with the head taking
  // the rest: 50 and 10 give 10 + 40, 50 and 30 give 12 + 38, and a cap of 3 gives 0 + 3, so a
  // tiny budget has no tail.
  for (const auto& c : std::vector<Case>{{50, 10, 10, 40}, {50, 30, 12, 38}, {3, 10, 0, 3}}) {
    stats_ = Json::object();
    const std::size_t before = judge_calls().size();
    const FusePolicy policy(plain_policy(c.tail_quota));
    const Rows fused = fuse(pool(120), policy, options(c.rerank_cap));
    EXPECT_LE(static_cast<std::int64_t>(fused.size()), c.rerank_cap);
    EXPECT_EQ(stats_["mode"], "two_phase");
    EXPECT_EQ(stats_["quota"], c.quota) << c.rerank_cap << "/" << c.tail_quota;
    EXPECT_EQ(stats_["head_size"], c.head);
    // The tail fills its quota because 120 candidates leave plenty of rows below the head.
    EXPECT_EQ(stats_["tail_size"], c.quota);
    EXPECT_EQ(stats_["phase2_input_size"], c.head + c.quota);
    // Head and tail go to the judge together in one request, not one request per part.
    ASSERT_EQ(judge_calls().size(), before + 1);
    EXPECT_EQ(judge_calls().back(), static_cast<std::size_t>(c.head + c.quota));
    const Json& coverage = stats_["materialized_keyword_autocut"];
    EXPECT_EQ(coverage["policy"], "two_phase_exact_coverage_cache_v1");
    EXPECT_EQ(coverage["applied"], true);
    // Coverage is counted over the whole pool of 120, not over the rows that survive into phase
    // two.
    EXPECT_EQ(coverage["candidate_count"], 120);
    EXPECT_EQ(coverage["group_count"], 1);
  }
}

TEST_F(FuseTest, InvalidInputsFailBeforeRanking) {
  auto o = options();
  // Two names against the single default group.
  o.keyword_group_names = std::vector<std::string>{"nlp", "extra"};
  try {
    fuse(pool(3), FusePolicy(plain_policy()), o);
    // Without this line a call that throws nothing would fall through and the test would pass.
    ADD_FAILURE() << "misaligned names were accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "keyword_group_names must align with keyword_groups");
  }

  struct Case {
    const char* message;
    Phase1Treatment treatment;
  };
  // Each treatment breaks one rule and keeps the others: no groups but three scores for three
  // candidates, then the right groups with no score list, then the right groups with two scores
  // for three candidates. The message therefore shows which check fired. Three candidates are far
  // below the cap, so the treatment is also run and checked when the pool needs no second phase.
  const std::vector<Case> cases = {
      {"phase1 treatment groups must align with prepared groups",
       [](const Phase1TreatmentArgs&) { return Phase1TreatmentResult{{}, {{1.0, 1.0, 1.0}}}; }},
      {"phase1 treatment must provide a BM25 score variant",
       [](const Phase1TreatmentArgs& a) { return Phase1TreatmentResult{a.prepared_groups, {}}; }},
      {"phase1 treatment BM25 scores must align with candidates",
       [](const Phase1TreatmentArgs& a) { return Phase1TreatmentResult{a.prepared_groups, {{1.0, 1.0}}}; }},
  };
  for (const auto& c : cases) {
    FusePolicyInit p = plain_policy();
    p.phase1_treatment = c.treatment;
    try {
      fuse(pool(3), FusePolicy(std::move(p)), options());
      ADD_FAILURE() << c.message;
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST_F(FuseTest, UnusableGroupsAndEmptyPools) {
  FusePolicyInit p = plain_policy();
  // Empties a group whose first keyword is "drop", even if usable words follow. front() needs at
  // least one keyword, which each group here has.
  p.prepare_keywords = [](const std::vector<std::string>& kws) {
    return kws.front() == "drop" ? std::vector<std::string>{} : kws;
  };
  // Three groups fall out through their weight (zero, negative, NaN). The fourth has a good weight
  // but loses its keywords in preparation.
  const std::vector<KeywordGroup> unusable = {{{"alpha"}, 0.0, std::nullopt},
                                              {{"alpha"}, -1.0, std::nullopt},
                                              {{"alpha"}, kNaN, std::nullopt},
                                              {{"drop", "alpha"}, 1.0, std::nullopt}};
  EXPECT_TRUE(fuse(pool(5), FusePolicy(p), options(), unusable).empty());
  // With no usable group left the stage returns before it writes any statistics.
  EXPECT_TRUE(stats_.empty());

  // Without required groups the single-phase side channels still fuse.
  FusePolicyInit loose = p;
  loose.require_prepared_groups = false;
  loose.single_phase_extra_lists = [](const std::vector<double>& plan_weights) {
    // The weights describe surviving groups only, so the side channel sees an empty list here and
    // must not index into it.
    EXPECT_TRUE(plan_weights.empty());
    SearchResult prior(-1, "prior.md", "alpha", std::nullopt, std::nullopt, 1, 1, 0.3);
    return std::vector<RankList>{{Rows{prior}, 1.0}};
  };
  const Rows fused = fuse(pool(5), FusePolicy(loose), options(), unusable);
  // The five pool chunks are missing because no group is left to rank them; only the side list
  // supplies a row. Its own score of 0.3 is not kept: as the single fused row it normalizes to
  // 1.0.
  ASSERT_EQ(fused.size(), 1u);
  EXPECT_EQ(fused[0].file_path, "prior.md");
  EXPECT_EQ(fused[0].score, 1.0);

  // An empty pool with a usable group: nothing ranks, but the coverage statistics land.
  stats_ = Json::object();
  EXPECT_TRUE(fuse({}, FusePolicy(plain_policy()), options()).empty());
  EXPECT_EQ(stats_["materialized_keyword_autocut"]["candidate_count"], 0);
  EXPECT_EQ(stats_["materialized_keyword_autocut"]["applied"], false);
  EXPECT_FALSE(stats_.contains("mode"));

  // A non-finite lexical score reaches the row factory as 0.0.
  FusePolicyInit seen = plain_policy();
  std::vector<std::pair<double, double>> given;
  // Records the arguments of each call. The comparison below covers the whole vector, so it also
  // requires exactly one call per chunk.
  seen.to_result = [&given](const CandidateChunk& c, double score, double fts) {
    given.emplace_back(score, fts);
    return SearchResult(-1, c.file_path, c.content, std::nullopt, std::nullopt, c.start_line, c.end_line, score);
  };
  auto odd = pool(2);
  odd[0].lexical_score = kNaN;
  odd[1].lexical_score = kInf;
  fuse(odd, FusePolicy(seen), options());
  EXPECT_EQ(given, (std::vector<std::pair<double, double>>{{0.0, 0.0}, {0.0, 0.0}}));
}

TEST_F(FuseTest, EdgeRereadJudgesMoreChunksOfTheEdgeFilesUnlessTheDeadlinePassed) {
  FusePolicyInit p = plain_policy();
  p.edge_file_reread = true;
  const FusePolicy policy(p);

  // 40 files of 4 chunks: the survivors cover only some chunks of the edge files.
  fuse(pool(40, 4), policy, options());
  // 160 chunks exceed the cap, so this run is two phase and has judge scores from which edge files
  // can be chosen.
  const Json& reread = stats_["edge_reread"];
  ASSERT_TRUE(reread.is_object()) << stats_.dump();
  EXPECT_GT(reread["requested"].get<int>(), 0);
  EXPECT_LE(reread["requested"].get<int>(), 12);  // a quarter of the budget
  EXPECT_EQ(reread["judged"], reread["requested"]);
  // The reread is a second request after the one for the 50 survivors, so it comes on top of the
  // rerank cap.
  EXPECT_EQ(judge_calls(), (std::vector<std::size_t>{50, reread["requested"].get<std::size_t>()}));

  // A passed deadline skips only the reread.
  stats_ = Json::object();
  auto late = options();
  // Already expired when the call starts. The main judge request is still made, which brings the
  // total to three: two from the first run and one from this one.
  late.deadline_s = rt::deadline::Deadline::after(0.0);
  EXPECT_FALSE(fuse(pool(40, 4), policy, late).empty());
  EXPECT_EQ(stats_["edge_reread"].dump(), R"({"requested":0,"judged":0,"reason":"deadline_exhausted"})");
  EXPECT_EQ(judge_calls().size(), 3u);

  // Five judged files leave the edge window empty.
  stats_ = Json::object();
  // 60 chunks pass the cap and force two phases, but five files are too few to reach past the top
  // files. The entry carries no reason, unlike the one for a missed deadline.
  fuse(pool(5, 12), policy, options());
  EXPECT_EQ(stats_["edge_reread"].dump(), R"({"requested":0,"judged":0})");
}

TEST_F(FuseTest, CarriedJudgeScoresSeedTheRequestCacheAndTheTrace) {
  // The judge fills the request cache itself; a source pass that rescales the
  // judge scores leaves entries that the carried scores must replace.
  FusePolicyInit p = plain_policy();
  // Only rows with a norm are shifted, so each judged row now differs from what the judge left in
  // the cache. Without the shift there would be nothing to replace.
  p.post_rse = [](const Rows& rows) {
    Rows out = rows;
    for (auto& r : out)
      if (r.rerank_norm) r.rerank_score += 0.001;
    return out;
  };
  const FusePolicy policy(p);
  struct Case {
    std::string prefix, field;
  };
  // The prefix changes the trace field only: "remote" is joined with an underscore, an empty
  // prefix adds nothing. The key in the statistics is the same in both cases.
  for (const auto& c : std::vector<Case>{{"remote", "remote_fusion_rerank_cache_seeded"},
                                         {"", "fusion_rerank_cache_seeded"}}) {
    stats_ = Json::object();
    auto o = options();
    o.trace_prefix = c.prefix;
    // The session has to be open before the fuse call and closed after it, or the report would
    // miss the seeding count.
    perf::start_trace_session(kQuery, "normal");
    const Rows fused = fuse(pool(60), policy, o);
    const auto report = perf::end_trace_session();
    ASSERT_TRUE(report);
    ASSERT_TRUE(stats_.contains("fusion_rerank_cache_seeded")) << stats_.dump();
    const auto seeded = stats_["fusion_rerank_cache_seeded"].get<std::size_t>();
    EXPECT_GT(seeded, 0u);
    EXPECT_LE(seeded, fused.size());
    EXPECT_EQ((*report)[c.field], seeded) << report->dump();
  }
  // Single phase: the signals carry no judge scores, so nothing is seeded.
  stats_ = Json::object();
  auto o = options();
  fuse(pool(20), policy, o);
  // options() made this cache for this call alone, so a size of 0 cannot be hidden by entries of
  // the earlier runs.
  EXPECT_EQ(o.rerank_cache->size(), 0u);
  EXPECT_FALSE(stats_.contains("fusion_rerank_cache_seeded"));
}

TEST_F(FuseTest, PhaseTwoSideChannelsReorderButNeverAdd) {
  const Rows baseline = fuse(pool(60), FusePolicy(plain_policy()), options());
  ASSERT_GT(baseline.size(), 2u);
  // Neither its path nor its location occurs in the pool, and its own score of 9.0 is far above
  // the normalized range, so any leak into the result would show.
  const SearchResult outsider(-1, "elsewhere.py", "parse_config alpha", std::nullopt, std::nullopt, 1, 1, 9.0);
  const SearchResult last = baseline.back();

  const auto with_lists = [&](std::vector<RankList> lists) {
    FusePolicyInit p = plain_policy();
    p.phase2_extra_lists = [lists](const std::set<std::pair<std::string, std::int64_t>>& locations) {
      // The callback gets one path and start line per survivor, 50 of the 60 candidates, so a
      // source can restrict its lists to them.
      EXPECT_EQ(locations.size(), 50u);
      return lists;
    };
    return fuse(pool(60), FusePolicy(std::move(p)), options());
  };
  // Compares rows by place and order only, leaving scores out.
  const auto paths = [](const Rows& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.file_path + ":" + std::to_string(r.start_line));
    return out;
  };
  // None of the three lists may change the order: the first names a row outside the pool despite
  // its weight of 100, the second has an unusable weight, the third is empty.
  EXPECT_EQ(paths(with_lists({{Rows{outsider}, 100.0}, {Rows{last}, kNaN}, {Rows{}, 1.0}})), paths(baseline));
  // The outsider ranks first in this list, yet only `last` profits: it moves from the end to the
  // front and the row count stays the same.
  const Rows boosted = with_lists({{Rows{outsider, last}, 100.0}});
  EXPECT_EQ(boosted.size(), baseline.size());
  EXPECT_EQ(boosted.front().file_path, last.file_path);
}

TEST_F(FuseTest, TreatmentReplacesOnlyPhaseOneInputs) {
  FusePolicyInit p = plain_policy();
  // The weight differs from the 1.0 of the default group so that the top score tells which one was
  // fused: rank one would give 2.0 / (rrf_k + 1) with this group.
  const PreparedKeywordGroup treated{{{"alpha", 1.0}}, std::nullopt, 2.0};
  p.phase1_treatment = [&](const Phase1TreatmentArgs& a) {
    EXPECT_EQ(a.chunk_results.size(), 60u);
    // One score variant with one value per candidate, the alignment the stage checks. Equal values
    // of 0.5 give the treated scores no preference of their own.
    return Phase1TreatmentResult{{treated}, {std::vector<double>(a.chunk_results.size(), 0.5)}};
  };
  std::vector<PreparedKeywordGroup> replayed;
  bool two_phase = false;
  p.observe_phase1_replay = [&](const Phase1ReplayObserverArgs& a) {
    replayed = a.prepared_groups;
    two_phase = a.two_phase;
  };
  const Rows fused = fuse(pool(60), FusePolicy(std::move(p)), options());
  ASSERT_FALSE(fused.empty());
  // The replay observer gets the treated group, which shows that the treatment did reach phase one
  // and was not just ignored.
  EXPECT_EQ(replayed, std::vector<PreparedKeywordGroup>{treated});
  EXPECT_TRUE(two_phase);
  // Phase 2 fuses the untreated group (weight 1.0), not the treated one (2.0).
  EXPECT_DOUBLE_EQ(fused.front().rrf_score, 1.0 / (config_.search.rrf_k + 1));
}

TEST_F(FuseTest, ObserversReadTheListsTheStageGoesOnWith) {
  // The stage hands its own lists on by moving them once the observers have read
  // them: a row moved away too early would show up as an empty or missing row in
  // what an observer saw, or as a page that depends on whether an observer is there.
  struct Case {
    int pool_size;
    bool use_rerank;
    bool two_phase;
  };
  // The middle case is over the cap but has reranking off, so it covers the single-phase path with
  // a pool that must also be cut to 50.
  for (const auto& c : std::vector<Case>{{20, true, false}, {60, false, false}, {60, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.pool_size << (c.two_phase ? " two-phase" : " single-phase"));
    const auto run = [&](bool observed, Rows* prefused, Rows* replayed_order, Rows* phase2_pool,
                         Rows* replayed_survivors) {
      FusePolicyInit p = plain_policy();
      if (observed) {
        // The observers copy what they are shown, because the lists are moved on afterwards and a
        // kept reference would see the emptied rows. The output pointers are null in the
        // unobserved run, where none of these callbacks is set.
        p.observe_prefused = [prefused](const Rows& rows, bool) { *prefused = rows; };
        p.observe_phase1 = [phase2_pool](const Phase1ObserverArgs& a) { *phase2_pool = a.prefiltered; };
        p.observe_phase1_replay = [replayed_order, replayed_survivors](const Phase1ReplayObserverArgs& a) {
          *replayed_order = a.ranking.prefused;
          *replayed_survivors = a.ranking.survivors;
        };
      }
      auto o = options();
      o.use_rerank = c.use_rerank;
      return fuse(pool(c.pool_size), FusePolicy(std::move(p)), o);
    };
    Rows prefused, replayed_order, phase2_pool, replayed_survivors;
    const Rows plain = run(false, nullptr, nullptr, nullptr, nullptr);
    const Rows observed = run(true, &prefused, &replayed_order, &phase2_pool, &replayed_survivors);
    ASSERT_FALSE(plain.empty());
    // Both runs use the same pool and fresh clients, so any difference could only come from the
    // observers.
    EXPECT_EQ(observed, plain);
    // The page is the observed fused order, normalized and cut to the budget.
    EXPECT_EQ(plain, first_rows(detail::sanitize_ranked_results(fusion::normalize_scores(prefused)), 50));
    for (const auto& r : prefused) EXPECT_FALSE(r.file_path.empty() || r.content.empty());
    if (c.two_phase) {
      // Both runs write to stats_, and the observed one ran last, so these values belong to the
      // same run as the copied lists.
      EXPECT_EQ(stats_["mode"], "two_phase");
      EXPECT_EQ(static_cast<std::int64_t>(phase2_pool.size()), stats_["phase2_input_size"].get<std::int64_t>());
      EXPECT_EQ(replayed_survivors, phase2_pool);
    } else {
      EXPECT_EQ(stats_["mode"], "single_phase");
      // In single phase the replayed order is already the final fused order, since no second
      // fusion follows.
      EXPECT_EQ(replayed_order, prefused);
    }
  }
}

TEST(RequestState, ParkedOnlyInsideTheCommandScope) {
  const auto release_probe = [] {
    auto owned = std::make_shared<int>(7);
    std::weak_ptr<int> seen = owned;
    // A second owner inside a vector: the weak pointer expires only when both the single object
    // and the vector's copy have been let go.
    std::vector<std::shared_ptr<int>> pool{owned};
    release_request_state(std::move(owned), std::move(pool));
    EXPECT_TRUE(pool.empty());  // handed over, never copied
    return seen;
  };
  EXPECT_TRUE(release_probe().expired());  // no scope: destroyed on the spot
  std::weak_ptr<int> kept, kept_by_worker;
  {
    const KeepRequestStateUntilExit keep;
    kept = release_probe();
    // A worker started from the scope inherits it with the request context.
    kept_by_worker = rt::workers::submit_with_context(release_probe)->get();
  }
  // The end of the scope stops further parking but does not drop what was parked inside it.
  EXPECT_FALSE(kept.expired());
  EXPECT_FALSE(kept_by_worker.expired());
  EXPECT_TRUE(release_probe().expired());  // the scope has ended
}

}  // namespace
}  // namespace kavri::local_search::kernel
