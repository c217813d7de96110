// The lane driver over a real project tree (real rg, real chunk building, the
// request's own fusion) against a scripted controller and cross-encoder on
// 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "kavri/core/request_env.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/evidence_state/evidence_state.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/stage_runtime.h"
#include "model_endpoint_server.h"
#include "search/local_search/search/project_tree.h"

namespace kavri::local_search::evidence_state {
namespace {

using Json = nlohmann::ordered_json;
using kavri::test_support::ModelEndpointServer;

// Contains "born", the slot every scripted state uses. A slot must be an exact substring of the
// question, so runs that need accepted states build on this text.
const std::string kQuestion = "Where was the founder of the Analytical Society born?";

// The controller's answer in the form the request asked for.
kavri::test_support::ScriptedResponse answer(const kavri::test_support::RecordedRequest& request,
                                             const std::string& text) {
  // A request without a "stream" key counts as not streamed and gets one complete chat body.
  return request.json().value("stream", false) ? kavri::test_support::make_chat_stream({text})
                                               : kavri::test_support::make_chat_completion(text);
}

// Line range and retrieval score are fixed, so a 0.9 seen later as a chain score can only come
// from the scripted cross-encoder, not from the row's 0.5.
SearchResult row(const std::string& file, const std::string& content) {
  return SearchResult(-1, file, content, std::nullopt, std::nullopt, 1, 3, 0.5);
}

// The slot and category are constant and valid, which leaves the id, quote and target to decide
// whether the state is accepted.
Json state_entry(const std::string& id, const std::string& quote, const std::string& target) {
  return {{"evidence_id", id}, {"quote", quote}, {"target", target}, {"slot", "born"}, {"category", "bridge_entity"}};
}

// Both server handlers read reply_ and scores_ when a request arrives, not when they are
// installed, so a test steers the next run by assigning those members. config_ and rerank_cache_
// persist across the runs of one test.
class EvidenceStateBeamTest : public search::test_support::ProjectTreeTest {
 protected:
  void SetUp() override {
    ProjectTreeTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself before writing into a tree that was not built.
    if (HasFatalFailure()) return;
    // Three lines of the two files name Charles Babbage, but only this one holds "born in London".
    // That phrase earns 0.9 while other text falls back to 0.2, which gives the reranker a clear
    // winner.
    write("people/babbage.md", "# Charles Babbage\n\nCharles Babbage was born in London.\n");
    write("history/engines.md", "# Engines\n\nCharles Babbage designed the difference engine.\n");
    server_.on("/v1/chat/completions", [this](const kavri::test_support::RecordedRequest& request) {
      // Counts only requests that reach the server, so a reply taken from the model cache leaves
      // the number unchanged.
      ++controller_calls_;
      return answer(request, reply_);
    });
    // The cross-encoder scores a document by the first phrase of scores_ it holds.
    server_.on("/v1/rerank", [this](const kavri::test_support::RecordedRequest& request) {
      std::vector<double> scores;
      const Json body = request.json();
      for (const auto& document : body["documents"]) {
        // Documents may arrive as plain strings or as objects; dumping an object still lets the
        // phrase search find text inside it.
        const std::string text = document.is_string() ? document.get<std::string>() : document.dump();
        double score = 0.2;
        // List order decides when a document holds several phrases, because the loop stops at the
        // first hit.
        for (const auto& [phrase, value] : scores_) {
          if (text.find(phrase) != std::string::npos) {
            score = value;
            break;
          }
        }
        scores.push_back(score);
      }
      return kavri::test_support::make_local_rerank(scores);
    });
    source_ = std::make_shared<search::LocalFsSource>(args());
    bridge_ = normal_bridge::bridge_source(*source_);
    // Both quotes are exact substrings of the rows run() supplies: E1 is society.md and E2 is
    // other.md. Changing those rows without these quotes would turn the states into rejected ones.
    reply_ = Json{{"states", Json::array({state_entry("E1", "founded by Charles Babbage", "Charles Babbage"),
                                          state_entry("E2", "worked with Herschel", "Herschel")})}}
                 .dump();
  }

  // Passing false leaves both rerank settings unset, which is how the rerank_unavailable skip is
  // provoked. The rerank base has no /v1, although its requests arrive at /v1/rerank.
  std::shared_ptr<clients::Clients> endpoint(bool with_rerank = true) {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "controller-model";
    s.llm_api_format = "chat";
    if (with_rerank) {
      s.rerank_url = server_.base_url();
      s.rerank_model = "Qwen/Qwen3-Reranker-4B";
    }
    return clients::Clients::from_settings(s);
  }

  // The order of the grounding rows matters: cards are numbered in row order, and the scripted
  // reply refers to them as E1 and E2.
  EvidenceStateOutcome run(const std::string& query, std::shared_ptr<clients::Clients> clients,
                           std::optional<double> request_deadline_s = std::nullopt,
                           const EvidenceStateSource* source = nullptr) {
    const Rows grounding{row("society.md", "The Analytical Society was founded by Charles Babbage in 1812."),
                         row("other.md", "Babbage worked with Herschel and Peacock.")};
    return run_on(query, grounding, std::move(clients), request_deadline_s, source);
  }

  // A null source selects the real bridge; tests pass their own copy to replace single callbacks.
  // The deadline is an absolute reading of the monotonic clock, not a duration.
  EvidenceStateOutcome run_on(const std::string& query, const Rows& grounding,
                              std::shared_ptr<clients::Clients> clients, std::optional<double> request_deadline_s,
                              const EvidenceStateSource* source = nullptr) {
    const EvidenceStateFusion fuse = search::fuse_evidence_state_candidates;
    // Designated initializers must follow the declaration order of BeamArgs, so a reordered struct
    // breaks this list at compile time.
    const BeamArgs beam{.source = source ? *source : bridge_,
                        .fuse = fuse,
                        .grounding_results = grounding,
                        .config = config_,
                        .clients = std::move(clients),
                        .rerank_cache = &rerank_cache_,
                        .request_deadline_s = request_deadline_s};
    return run_ultra_evidence_state_beam(query, beam);
  }

  // The running test's name is part of the URL, so a reply cached by one test cannot be a hit in
  // another.
  static std::string store_url() {
    return std::string("memory://evidence-state-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  ModelEndpointServer server_;
  // Controller replies are cached in a process-local store of the test's own.
  request_env::use_request_env env_{request_env::EnvMap{{"REDIS_URL", store_url()}}};
  std::atomic<int> controller_calls_{0};
  std::string reply_;
  // Kept as an ordered list rather than a map because the first matching phrase wins.
  std::vector<std::pair<std::string, double>> scores_{{"born in London", 0.9}};
  config::Config config_;
  rerank::RerankCache rerank_cache_;
  std::shared_ptr<search::LocalFsSource> source_;
  EvidenceStateSource bridge_;
};

TEST_F(EvidenceStateBeamTest, GroundedStatesAreSearchedScoredAndAdmitted) {
  const auto outcome = run(kQuestion, endpoint());
  const Json& meta = outcome.meta;
  EXPECT_EQ(meta["status"], "selected") << meta.dump(1);
  EXPECT_EQ(meta["version"], "source-grounded-beam-v1");
  EXPECT_EQ(meta["cache_hit"], 0);
  EXPECT_EQ(meta["grounding_cards"], 2);
  EXPECT_EQ(meta["controller"], (Json{{"raw_states", 2}, {"accepted_states", 2}, {"rejected", Json::object()}}));
  // The remaining budget is reported when a request deadline exists; this run passes none.
  EXPECT_FALSE(meta.contains("budget_remaining_s"));
  ASSERT_EQ(meta["states"].size(), 2u);

  const Json& s1 = meta["states"][0];
  EXPECT_EQ(s1["status"], "selected") << s1.dump(1);
  EXPECT_EQ(s1["raw_matches"], 3);  // the heading and the two sentences
  EXPECT_GE(s1["materialized_candidates"], 2);
  EXPECT_EQ(s1["materialized_unit_digest"].get<std::string>().size(), 64u);
  EXPECT_TRUE(s1.contains("kernel_page"));
  EXPECT_EQ(s1["selected"][0]["file"], "people/babbage.md");
  EXPECT_EQ(s1["selected"][0]["rank"], 1);
  // Herschel is named by the evidence but no file of the tree holds it.
  const Json& s2 = meta["states"][1];
  EXPECT_EQ(s2["target"], "Herschel");
  EXPECT_EQ(s2["raw_matches"], 0);
  EXPECT_EQ(s2["status"], "no_matches");
  // A state without matches stops before candidates are built, so the key is absent rather than
  // zero.
  EXPECT_FALSE(s2.contains("materialized_candidates"));

  ASSERT_FALSE(outcome.admissions.empty());
  // The exact count depends on how the files are chunked, so only the bounds are fixed: S1 alone
  // contributes, with at most two rows.
  EXPECT_LE(outcome.admissions.size(), 2u);
  EXPECT_EQ(meta["selected_candidates"], outcome.admissions.size());
  EXPECT_EQ(outcome.admissions[0].result.file_path, "people/babbage.md");
  EXPECT_EQ(outcome.admissions[0].chain_state_id, "S1");
  EXPECT_DOUBLE_EQ(outcome.admissions[0].chain_score, 0.9);
  // Both accepted states are returned, including S2, which found nothing.
  ASSERT_EQ(outcome.states.size(), 2u);

  // The controller got the request and its system message, once; the rerank
  // scored the state's pool against the chain query, and its scores reached the
  // request's cache.
  const auto chats = server_.requests("/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  const Json chat = chats[0].json();
  EXPECT_NE(chat["messages"][0]["content"].get<std::string>().find(EVIDENCE_STATE_SYSTEM_PROMPT), std::string::npos);
  EXPECT_NE(chat["messages"][1]["content"].get<std::string>().find("\"task\":\"identify_source_grounded"),
            std::string::npos);
  const auto reranks = server_.requests("/v1/rerank");
  ASSERT_FALSE(reranks.empty());
  // The chain query is built from S1: the question, its quote, then its target and slot joined by
  // a bar.
  EXPECT_NE(reranks[0].json()["query"].get<std::string>().find("[QUESTION] " + kQuestion +
                                                                "\n[EVIDENCE SO FAR] founded by Charles Babbage\n"
                                                                "[MISSING] Charles Babbage | born"),
            std::string::npos);
  EXPECT_GE(reranks[0].json()["documents"].size(), 2u);
  EXPECT_GT(rerank_cache_.size(), 0u);

  // The same request again reads the controller's reply from the model cache.
  const auto again = run(kQuestion, endpoint());
  // endpoint() builds new clients for each run, so this hit comes from the store named in env_ and
  // not from state held by the first client.
  EXPECT_EQ(again.meta["cache_hit"], 1);
  EXPECT_EQ(controller_calls_.load(), 1);
  EXPECT_EQ(again.meta["status"], "selected");
}

TEST_F(EvidenceStateBeamTest, SkipReasonsInTheOrderTheLaneMeetsThem) {
  // Clients without settings are not null, yet have no controller to call, so they end with the
  // same reason as a null pointer.
  const auto settings_less = std::make_shared<clients::Clients>();
  EXPECT_EQ(run("q1", nullptr).meta["skip_reason"], "llm_unavailable");
  EXPECT_EQ(run("q1", settings_less).meta["skip_reason"], "llm_unavailable");
  EXPECT_EQ(run("q1", endpoint(false)).meta["skip_reason"], "rerank_unavailable");
  // The rerank endpoint is configured in this run, so the reason comes from the switch alone.
  // config_ outlives the run, hence the reset afterwards.
  config_.search.noindex_use_rerank = false;
  EXPECT_EQ(run("q1", endpoint()).meta["skip_reason"], "rerank_disabled");
  config_.search.noindex_use_rerank = true;

  const double now = rg_status::monotonic_now();
  const auto short_budget = run("q1", endpoint(), now + 6.4).meta;
  EXPECT_EQ(short_budget["skip_reason"], "insufficient_budget");
  // The tolerance covers the time spent between reading the clock and the lane's own check.
  EXPECT_NEAR(short_budget["budget_remaining_s"].get<double>(), 6.4, 0.05);
  // A deadline three seconds in the past is reported as 0.0, not as a negative budget.
  EXPECT_EQ(run("q1", endpoint(), now - 3.0).meta["budget_remaining_s"], 0.0);

  // Whitespace-only content yields no card, so there is nothing to show the controller and it is
  // not called.
  const auto no_cards = run_on("q1", {row("blank.md", "  \n ")}, endpoint(), std::nullopt);
  EXPECT_EQ(no_cards.meta["skip_reason"], "no_grounding_evidence");
  EXPECT_EQ(controller_calls_.load(), 0);

  // A reply with no valid state is reported and never cached.
  reply_ = "I think the founder was born in London.";
  // Two identical requests show that the bad reply was not stored: both miss the cache, and the
  // call counter goes from 0 to 2.
  for (int i = 0; i < 2; ++i) {
    const auto invalid = run("unparsed " + kQuestion, endpoint());
    EXPECT_EQ(invalid.meta["skip_reason"], "no_valid_states");
    EXPECT_EQ(invalid.meta["cache_hit"], 0);
    EXPECT_EQ(invalid.meta["controller"]["rejected"], (Json{{"invalid_json", 1}}));
  }
  EXPECT_EQ(controller_calls_.load(), 2);

  // A controller that fails its one attempt.
  server_.on("/v1/chat/completions", [](const kavri::test_support::RecordedRequest&) {
    // This replacement handler does not touch controller_calls_, so the count checked above stays
    // at 2.
    return kavri::test_support::make_json({{"error", "down"}}, 500);
  });
  EXPECT_EQ(run("failing " + kQuestion, endpoint()).meta["skip_reason"], "controller_error");
}

// Two exception types take different paths: NominationUnavailable leaves the lane and reaches the
// caller, while a plain runtime_error is turned into an acquisition_error skip.
TEST_F(EvidenceStateBeamTest, DispatchFailuresAndStatesWhoseScoresCannotSeparateRows) {
  // Copying the bridge replaces only the dispatch callback; the other callbacks still work on the
  // real tree.
  EvidenceStateSource gone = bridge_;
  gone.dispatch_ripgrep = [](const std::vector<NoIndexQueryPlan>&, std::int64_t, std::int64_t,
                             double) -> types::RipgrepDispatchResult {
    throw rg_nomination::NominationUnavailable("nomination withdrawn");
  };
  EXPECT_THROW(run("gone " + kQuestion, endpoint(), std::nullopt, &gone), rg_nomination::NominationUnavailable);

  EvidenceStateSource broken = bridge_;
  std::vector<std::string> plan_names;
  broken.dispatch_ripgrep = [&plan_names](const std::vector<NoIndexQueryPlan>& plans, std::int64_t nlp,
                                          std::int64_t other, double) -> types::RipgrepDispatchResult {
    // at(0) would throw on a plan without keywords and also end as acquisition_error, so the names
    // are compared afterwards to tell the two apart.
    for (const auto& plan : plans) plan_names.push_back(plan.name + "=" + plan.keywords.at(0));
    EXPECT_EQ(nlp, 160);
    EXPECT_EQ(other, 160);
    throw std::runtime_error("rg broke");
  };
  EXPECT_EQ(run("broken " + kQuestion, endpoint(), std::nullopt, &broken).meta["skip_reason"], "acquisition_error");
  EXPECT_THAT(plan_names, ::testing::ElementsAre("ultra_evidence_state_S1=Charles Babbage",
                                                 "ultra_evidence_state_S2=Herschel"));

  // Every row scored alike: the state admits nothing and its stage cache stays
  // out of the request's; the lane ran, so it is "empty", not skipped.
  scores_ = {{"Babbage", 0.5}};
  const auto flat = run("flat " + kQuestion, endpoint());
  EXPECT_EQ(flat.meta["status"], "empty") << flat.meta.dump(1);
  EXPECT_EQ(flat.meta["selected_candidates"], 0);
  EXPECT_EQ(flat.meta["states"][0]["status"], "rerank_no_signal");
  EXPECT_TRUE(flat.admissions.empty());
  // The earlier runs in this test ended at dispatch, before any reranking, so an empty cache here
  // speaks for the flat run.
  EXPECT_EQ(rerank_cache_.size(), 0u);
}

TEST_F(EvidenceStateBeamTest, AControllerThatNeverGetsAStageSlotEndsTheLaneAtItsOwnDeadline) {
  auto& slots = stage_runtime::noindex_timed_stage_slots();
  // Counting the acquired slots lets the test give back exactly as many as it took, whatever the
  // pool's size.
  std::size_t held = 0;
  while (slots.try_acquire()) ++held;
  auto clients = endpoint();
  clients->cache_accounting = std::make_shared<cache_accounting::CacheAccounting>();
  const double started = rg_status::monotonic_now();
  // No request deadline is passed, so the lane's own wall limit is the only thing that can end the
  // wait.
  const auto outcome = run("slotless " + kQuestion, clients);
  const double elapsed = rg_status::monotonic_now() - started;
  // The slots are handed back before the checks, since other stages draw on the same pool.
  for (std::size_t i = 0; i < held; ++i) slots.release();

  EXPECT_EQ(outcome.meta["skip_reason"], "controller_timeout");
  // The small allowance below the limit absorbs clock granularity; the larger one above leaves
  // room for scheduling on a busy machine.
  EXPECT_GE(elapsed, EVIDENCE_STATE_MAX_WALL_S - 0.1);
  EXPECT_LT(elapsed, EVIDENCE_STATE_MAX_WALL_S + 1.5);
  // Zero calls show that time ran out while waiting for a slot, not while waiting for a reply.
  EXPECT_EQ(controller_calls_.load(), 0);
  EXPECT_EQ(clients->cache_accounting->incomplete_reasons(),
            std::set<std::string>{"evidence_state_controller_timeout"});
}

}  // namespace
}  // namespace kavri::local_search::evidence_state
