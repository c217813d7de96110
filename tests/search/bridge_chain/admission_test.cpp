// Chain-conditioned admission: the conditioned query text, budget funding, the
// deadline gate, incomplete groups, the floor, one row per document, the rejected
// sample, the scoring pool (workers, context, failure order) and the standard
// scorer against a scripted rerank endpoint on 127.0.0.1.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavri/search/bridge_chain/bridge_chain.h"
#include "kavri/config/settings.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/context.h"
#include "model_endpoint_server.h"

namespace kavri::bridge_chain {
namespace {

using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// An empty content falls back to the path, so every row carries text unless the path is empty too.
// The rerank score is assigned after construction and defaults to 0.0, which admission treats as
// no positive evidence.
SearchResult row(const std::string& path, const std::string& content = "", double rerank = 0.0) {
  SearchResult r(-1, path, content.empty() ? path : content, std::nullopt, std::nullopt, 1, 1, 0.0);
  r.rerank_score = rerank;
  return r;
}

// Rows are named by prefix plus index, so group("a", 3) holds a0, a1 and a2. The score tables
// below refer to rows by these names.
BridgeGroup group(const std::string& term, std::size_t n, const std::string& prefix = "") {
  BridgeGroup g{term, "evidence of " + term, {}};
  for (std::size_t i = 0; i < n; ++i) g.rows.push_back(row((prefix.empty() ? term : prefix) + std::to_string(i)));
  return g;
}

Strings paths(const std::vector<SearchResult>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// An in-process scorer: records each call and scores rows by file path from a
// table (unlisted rows keep their score); `complete` false for listed terms.
struct RecordingScorer {
  // Held for the whole scorer call, because admission may run several groups at once on pool
  // threads and all of them append to the same vectors.
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> calls;  // (query, probe rows)
  std::vector<ScorerCall> options;
  std::map<std::string, double> scores;
  std::set<std::string> incomplete_terms;

  // The returned callable captures this, so the RecordingScorer has to outlive every
  // AdmissionOptions that carries it and every admission run with it.
  BridgeScorer scorer() {
    return [this](const std::string& query, const std::vector<SearchResult>& rows, clients::Clients*,
                  const ScorerCall& call) {
      std::lock_guard lock(mu);
      calls.emplace_back(query, rows.size());
      options.push_back(call);
      std::vector<SearchResult> out;
      for (const auto& r : rows) {
        SearchResult copy = r;
        if (auto it = scores.find(r.file_path); it != scores.end()) copy.rerank_score = it->second;
        out.push_back(copy);
      }
      // The match is a substring search at the end of the query text, so a listed "d" would also
      // catch a term such as "dx". Terms within one test must not be prefixes of a listed one. The
      // rows come back scored even when the flag is false.
      for (const auto& term : incomplete_terms)
        if (query.find("[MISSING] " + term) != std::string::npos) return std::pair{out, false};
      return std::pair{out, true};
    };
  }
};

// Identity is the file path, so every distinct path counts as its own document. A test that needs
// two rows to share a document replaces identity afterwards.
AdmissionOptions options_for(RecordingScorer& s) {
  AdmissionOptions o;
  o.rerank = s.scorer();
  o.identity = [](const SearchResult& r) { return r.file_path; };
  return o;
}

// The question is copied verbatim, spaces and newline included, while the evidence is trimmed at
// both ends. Evidence that is blank after trimming is replaced by the term itself, so the middle
// section is never empty.
TEST(ConditionedQuery, CarriesQuestionEvidenceAndMissingTerm) {
  EXPECT_EQ(conditioned_query(" Who? ", "Coronado", "  trained at Coronado \n"),
            "[QUESTION]  Who? \n[EVIDENCE SO FAR] trained at Coronado\n[MISSING] Coronado");
  EXPECT_EQ(conditioned_query("Q", "T", " \t "), "[QUESTION] Q\n[EVIDENCE SO FAR] T\n[MISSING] T");
}

TEST(AdmitBridgeRows, BudgetsFundGroupsInTermOrder) {
  struct Case {
    std::int64_t total;
    std::vector<std::size_t> probes;
    std::int64_t unfunded;
  };
  // Each group offers 20 rows but gets at most 12. A total of 48 funds four groups at 12 and
  // leaves the fifth with nothing; a total of 30 funds 12, 12 and the remaining 6, leaving two
  // unfunded.
  for (const Case& c : {Case{48, {12, 12, 12, 12}, 1}, Case{30, {12, 12, 6}, 2}}) {
    RecordingScorer s;
    AdmissionOptions o = options_for(s);
    o.total = c.total;
    std::vector<BridgeGroup> groups;
    for (int i = 0; i < 5; ++i) {
      groups.push_back(group("t" + std::to_string(i), 20));
      if (i == 1) groups.push_back(BridgeGroup{"empty", "", {}});  // neither funded nor counted
    }
    const auto [admitted, meta] = admit_bridge_rows("q", groups, o);
    // The score table is empty, so each row keeps 0.0 and none is admitted. The case looks only at
    // how the budget is spent.
    EXPECT_TRUE(admitted.empty());
    std::vector<std::size_t> probes;
    for (const auto& [query, n] : s.calls) probes.push_back(n);
    // Workers may record their calls in any order, so the probe sizes are sorted descending before
    // they are compared with the expected list.
    std::sort(probes.begin(), probes.end(), std::greater<>());
    EXPECT_EQ(probes, c.probes) << c.total;
    EXPECT_EQ(meta["groups"], 5);
    EXPECT_EQ(meta["unfunded_groups"], c.unfunded);
    EXPECT_EQ(meta["scored"], c.total);
    for (const auto& call : s.options) {
      EXPECT_EQ(call.source, "normal_bridge");
      EXPECT_TRUE(call.require_complete_scores);
    }
  }
}

TEST(AdmitBridgeRows, NothingToScoreOrNoTimeLeftCallsNoScorer) {
  RecordingScorer s;
  AdmissionOptions o = options_for(s);
  // A group without rows is dropped before counting, so groups is 0. The metadata still carries
  // every key, and the dump also pins their order.
  const auto [none, empty_meta] = admit_bridge_rows("q", {BridgeGroup{"a", "", {}}}, o);
  EXPECT_EQ(empty_meta.dump(),
            R"({"groups":0,"scored":0,"floor":0.0,"incomplete_groups":0,"unfunded_groups":0,"rejected_sample":[]})");

  // The deadline is an absolute time in seconds on the steady clock, here one second in the past.
  // Groups that miss it still count in groups, but they are not reported as unfunded and add
  // nothing to scored.
  o.deadline_s = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() - 1.0;
  const auto [late, late_meta] = admit_bridge_rows("q", {group("a", 3), group("b", 3)}, o);
  EXPECT_TRUE(late.empty());
  EXPECT_TRUE(s.calls.empty());
  EXPECT_EQ(late_meta["groups"], 2);
  EXPECT_EQ(late_meta["unfunded_groups"], 0);
  EXPECT_EQ(late_meta["scored"], 0);
}

// A score must be above the floor of 0.0: a1 at 1e-9 qualifies and a0 at exactly 0.0 does not.
// With the default limit four rows survive, so b1 at 0.5 is cut behind b2 at 0.6.
TEST(AdmitBridgeRows, PositiveEvidenceOnlyOneRowPerDocumentBestFirst) {
  RecordingScorer s;
  s.scores = {{"a0", 0.0},  {"a1", 1e-9}, {"a2", 0.31}, {"b0", 0.42}, {"b1", 0.5}, {"b2", 0.6},
              {"c0", 0.7},  {"c1", 0.8},  {"c2", 0.9},  {"d0", 0.95}, {"d1", -0.2}};
  s.incomplete_terms = {"d"};  // its positive rows never count
  AdmissionOptions o = options_for(s);
  // a2 and b0 are one document; the better score stands.
  o.identity = [](const SearchResult& r) { return r.file_path == "b0" ? std::string("a2") : r.file_path; };
  const auto [admitted, meta] = admit_bridge_rows("q", {group("a", 3), group("b", 3), group("c", 3), group("d", 2)}, o);
  EXPECT_EQ(paths(admitted), (Strings{"c2", "c1", "c0", "b2"}));
  EXPECT_EQ(meta["incomplete_groups"], 1);
  // Three complete groups of three rows make 9; the two rows of the incomplete group d are not
  // counted. Its d1 at -0.2 is missing from the rejected sample for the same reason.
  EXPECT_EQ(meta["scored"], 9);
  EXPECT_EQ(meta["rejected_sample"].dump(), R"([{"file":"a0","score":0.0,"term":"a"}])");

  // The limit is raised on a copy of the options, so the cut at four cannot hide a row here. What
  // is left out is dropped by the floor or by document identity alone.
  const auto [deduped, _] = admit_bridge_rows("q", {group("a", 3), group("b", 1)}, [&] {
    AdmissionOptions d = o;
    d.max_admissions = 10;
    return d;
  }());
  EXPECT_EQ(paths(deduped), (Strings{"b0", "a1"}));  // b0 (0.42) replaced a2 (0.31)

  // Equal scores: the row seen first (earlier group) stays.
  RecordingScorer tie;
  tie.scores = {{"x0", 0.5}, {"y0", 0.5}};
  AdmissionOptions t = options_for(tie);
  t.identity = [](const SearchResult&) { return std::string("same"); };
  EXPECT_EQ(paths(admit_bridge_rows("q", {group("x", 1), group("y", 1)}, t).first), Strings{"x0"});
}

TEST(AdmitBridgeRows, RejectedSampleKeepsTheFiveBestRounded) {
  RecordingScorer s;
  // The loop gives r0 zero and r1 to r6 falling negatives; r7 and r3 are then overwritten. Best
  // first, that is r0, r7, r3, r1, r2, with the tie at zero kept in input order, and r4 to r6 fall
  // outside the five.
  for (int i = 0; i < 8; ++i) s.scores["r" + std::to_string(i)] = -0.01 * i;
  s.scores["r7"] = 0.0;
  s.scores["r3"] = -0.00096712;
  AdmissionOptions o = options_for(s);
  const auto [admitted, meta] = admit_bridge_rows("q", {group("r", 8)}, o);
  EXPECT_TRUE(admitted.empty());
  const auto& sample = meta["rejected_sample"];
  ASSERT_EQ(sample.size(), 5u);
  EXPECT_EQ(sample[0]["file"], "r0");
  EXPECT_EQ(sample[1]["file"], "r7");
  // This is r3, whose -0.00096712 is rounded for the report.
  EXPECT_EQ(sample[2]["score"].get<double>(), -0.001);
  EXPECT_EQ(sample[4]["file"], "r2");
}

// Set on the calling thread and read inside the scorer, which shows whether a pool worker sees the
// caller's context.
rt::context::ContextVar<std::string> request_tag("bridge_test_request_tag");

TEST(AdmitBridgeRows, GroupsScoreOnAPoolOfNamedWorkersInTheCallersContext) {
  struct Seen {
    std::mutex mu;
    std::set<std::string> thread_names;
    std::set<std::string> tags;
    std::set<std::thread::id> threads;
  };
  // One group is scored on the calling thread itself; two or more go to the pool. Five groups
  // exceed the three workers allowed, so the upper bound is tested as well.
  for (const std::size_t n_groups : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
    Seen seen;
    const auto caller = std::this_thread::get_id();
    AdmissionOptions o;
    o.identity = [](const SearchResult& r) { return r.file_path; };
    o.rerank = [&](const std::string& query, const std::vector<SearchResult>& rows, clients::Clients*,
                   const ScorerCall&) {
      // Linux limits a thread name to 16 bytes with the terminator, and "kavri-bridge-ce" is
      // exactly 15 characters, so it fits without being cut.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // The sleep comes before the lock, so calls on different workers overlap. Sleeping under the
      // lock would serialise them.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      std::lock_guard lock(seen.mu);
      seen.thread_names.insert(name);
      seen.tags.insert(request_tag.get());
      seen.threads.insert(std::this_thread::get_id());
      std::vector<SearchResult> out = rows;
      // Only g0 scores 0.9, so its row g00 must come first however the workers finish.
      for (auto& r : out) r.rerank_score = query.find("[MISSING] g0") != std::string::npos ? 0.9 : 0.5;
      return std::pair{out, true};
    };
    std::vector<BridgeGroup> groups;
    for (std::size_t i = 0; i < n_groups; ++i) groups.push_back(group("g" + std::to_string(i), 1));
    auto scope = request_tag.set("req-7");
    const auto [admitted, meta] = admit_bridge_rows("q", groups, o);
    ASSERT_FALSE(admitted.empty());
    EXPECT_EQ(admitted[0].file_path, "g00");  // outcomes read in funding order
    EXPECT_EQ(seen.tags, std::set<std::string>{"req-7"});
    if (n_groups == 1) {
      EXPECT_EQ(seen.threads, std::set<std::thread::id>{caller});
    } else {
      EXPECT_EQ(seen.thread_names, std::set<std::string>{"kavri-bridge-ce"});
      EXPECT_FALSE(seen.threads.count(caller));
      // The bound is 2 for two groups and 3 for five. It is an upper limit because one worker may
      // take several groups.
      EXPECT_LE(seen.threads.size(), std::min<std::size_t>(n_groups, 3));
    }
  }
}

TEST(AdmitBridgeRows, TheFirstFailingGroupInFundingOrderPropagatesAfterAllFinished) {
  std::mutex mu;
  std::set<std::string> finished;
  AdmissionOptions o;
  o.identity = [](const SearchResult& r) { return r.file_path; };
  o.rerank = [&](const std::string& query, const std::vector<SearchResult>& rows, clients::Clients*,
                 const ScorerCall&) {
    // The conditioned query ends with the missing term, so the text after the last space is the
    // term. This works only for terms without spaces.
    const std::string term = query.substr(query.rfind(' ') + 1);
    if (term == "g1") {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      throw std::runtime_error("g1 failed");
    }
    // g3 fails at once, well before g1 does. If completion order decided, this logic_error would
    // escape the runtime_error handler below and fail the test.
    if (term == "g3") throw std::logic_error("g3 failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu);
    finished.insert(term);
    return std::pair{rows, true};
  };
  std::vector<BridgeGroup> groups;
  for (int i = 0; i < 5; ++i) groups.push_back(group("g" + std::to_string(i), 1));
  try {
    admit_bridge_rows("q", groups, o);
    FAIL() << "expected the scorer's error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "g1 failed");
  }
  // Read without the mutex, which relies on all workers being done when the call throws. g4 is
  // included, so a failure in an earlier group does not cancel later ones.
  EXPECT_EQ(finished, (std::set<std::string>{"g0", "g2", "g4"}));
}

class RemoteScorerTest : public ::testing::Test {
 protected:
  std::shared_ptr<clients::Clients> make_clients() {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    return clients::Clients::from_settings(s);
  }
  test_support::ModelEndpointServer server_;
  // The override lasts as long as the fixture object, and GoogleTest builds a new one for each
  // test.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(RemoteScorerTest, ConditionedScoresFromTheEndpointAdmitAndAnUnscoredRowFailsItsGroup) {
  // Documents naming "hop2" score 0.8, the rest 0.0; in the "broken" group the
  // endpoint leaves one document without a score.
  server_.on("/rerank", [](const test_support::RecordedRequest& req) {
    const auto body = req.json();
    const bool broken = body["query"].get<std::string>().find("[MISSING] Broken") != std::string::npos;
    std::vector<double> scores;
    test_support::Json out = test_support::Json::array();
    std::size_t i = 0;
    for (const auto& t : body["texts"]) {
      const bool hop2 = t.get<std::string>().find("hop2") != std::string::npos;
      // The index is the document's position in the request. Leaving out position 0 gives Broken
      // one score for two documents.
      if (!(broken && i == 0)) out.push_back({{"index", i}, {"score", hop2 ? 0.8 : 0.0}});
      ++i;
    }
    return test_support::make_json(out);
  });
  auto clients = make_clients();
  rerank::RerankCache cache;
  AdmissionOptions o;
  o.rerank = remote_rerank_scorer();
  // Options hold raw pointers, so the clients and the cache must stay alive until admission
  // returns.
  o.clients = clients.get();
  o.rerank_cache = &cache;
  o.identity = [](const SearchResult& r) { return r.file_path; };
  BridgeGroup coronado{"Coronado", "trained at Coronado", {row("a.md", "hop2 Coronado base"), row("b.md", "noise")}};
  BridgeGroup broken{"Broken", "", {row("c.md", "hop2 broken"), row("d.md", "hop2 too")}};
  // Only Coronado counts: a.md at 0.8 is admitted and b.md at 0.0 is rejected. The scored "hop2"
  // row in Broken is discarded with its group, hence scored is 2.
  const auto [admitted, meta] = admit_bridge_rows("Where did they train?", {coronado, broken}, o);
  ASSERT_EQ(paths(admitted), Strings{"a.md"});
  EXPECT_EQ(admitted[0].rerank_score, 0.8);
  EXPECT_TRUE(admitted[0].rerank_norm.has_value());
  EXPECT_EQ(meta["incomplete_groups"], 1);
  EXPECT_EQ(meta["scored"], 2);
  EXPECT_EQ(meta["rejected_sample"][0]["file"], "b.md");

  std::set<std::string> queries;
  // Groups may reach the endpoint in either order, so the queries are checked by membership.
  for (const auto& req : server_.requests("/rerank")) queries.insert(req.json()["query"].get<std::string>());
  EXPECT_TRUE(queries.count(
      "[QUESTION] Where did they train?\n[EVIDENCE SO FAR] trained at Coronado\n[MISSING] Coronado"));
}

TEST_F(RemoteScorerTest, WithoutARerankModelEveryGroupIsIncomplete) {
  config::Settings s;
  s.rerank_url = server_.base_url();
  s.rerank_model = "";  // an explicit empty model means no reranker
  auto clients = clients::Clients::from_settings(s);
  AdmissionOptions o;
  o.rerank = remote_rerank_scorer();
  o.clients = clients.get();
  o.identity = [](const SearchResult& r) { return r.file_path; };
  const auto [admitted, meta] = admit_bridge_rows("q", {group("a", 2)}, o);
  EXPECT_TRUE(admitted.empty());
  EXPECT_EQ(meta["incomplete_groups"], 1);
  // The group is incomplete without any request having been sent, so this outcome does not come
  // from a failed call.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace kavri::bridge_chain
