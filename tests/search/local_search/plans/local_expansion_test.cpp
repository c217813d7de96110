/*
 * Runs build_normal_plans_qmd against a scripted chat endpoint and checks the plans, weights, path
 * metadata and degrade reasons that come back. The fixture installs channel functions that prefix
 * the prompt with "expand: " or "translate: ", and the server picks its answer and delay by that
 * prefix, so a test steers both model calls by setting fixture fields before it builds plans.
 * Calls that reach the server are counted while they run. A test that lets the builder give up on
 * such a call must wait for the count to fall to zero before it returns, because the call still
 * uses the server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "model_endpoint_server.h"
#include "kavri/search/local_search/plans/builders.h"
#include "inflight_calls.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {
namespace {

using rt::deadline::Deadline;
using test_support::ModelEndpointServer;
using Strings = std::vector<std::string>;
using Weights = std::vector<double>;
using namespace std::chrono_literals;

// Keeps plan order, so one comparison checks which plans exist and where each one stands.
Strings names(const PlanBuildResult& r) {
  Strings out;
  for (const auto& p : r.plans) out.push_back(p.name);
  return out;
}
Strings meta_keys(const PlanBuildResult& r) {
  Strings out;
  for (const auto& [k, v] : r.path_meta) out.push_back(k);
  return out;
}

// The local expansion and the translation, both asked of the scripted endpoint
// through the bundle's LLM route.
class LocalExpansion : public ::testing::Test {
 protected:
  // The handler captures this and reads the answer and delay fields when a request arrives, so a
  // test may change them between two builds without registering a new handler.
  LocalExpansion() {
    server_.on("/v1/chat/completions", [this](const test_support::RecordedRequest& req) {
      const auto body = req.json();
      const std::string prompt = body["messages"].back()["content"].get<std::string>();
      const bool translation = prompt.starts_with("translate:");
      std::string answer = translation ? translation_ : expansion_;
      // Answers in the form the request asked for: a one-piece stream if its body sets stream to
      // true, otherwise a single completion.
      auto r = body.value("stream", false) ? test_support::make_chat_stream({answer})
                                           : test_support::make_chat_completion(answer);
      r.delay = translation ? translation_delay_ : expansion_delay_;
      return r;
    });
    PlanningChannelFunctions fns;
    auto generate = [](clients::Clients& c, const std::string& prompt, const ChannelCallArgs& args) {
      // Counts the call for as long as llm_generate runs and also when it throws, since the
      // destructor lowers the count. This is what abandoned_calls_ended waits on.
      planning_test::InflightCall counted;
      clients::GenerateOptions o;
      o.timeout = args.timeout_s;
      // Without retries a failed or timed-out call ends after one request, which keeps abandoned
      // calls short.
      o.max_retries = 0;
      return c.llm_generate(prompt, 200, o);
    };
    // Blank lines are dropped and all others are passed on untrimmed and uncapped. The default
    // answer therefore yields four phrases, and it is the builder that stops at three.
    fns.qmd_expand_via_api = [generate](const std::string& q, clients::Clients& c, const std::string&,
                                        const ChannelCallArgs& args) {
      Strings lines;
      for (const auto& line : rt::text::splitlines(generate(c, "expand: " + q, args)))
        if (!rt::text::strip(line).empty()) lines.push_back(line);
      return lines;
    };
    fns.translate_to_english = [generate](const std::string& q, clients::Clients& c, const ChannelCallArgs& args) {
      auto text = generate(c, "translate: " + q, args);
      // Stands in for a translation that the channel itself rejects: the request succeeds, but the
      // builder sees an exception.
      if (text == "FAIL") throw rt::ValueError("incomplete or invalid translation output");
      return text;
    };
    // The scope can only be made once fns is filled in, hence the optional. It stays in the
    // fixture so that the functions remain installed for the whole test.
    channels_.emplace(PLANNING_CHANNEL_FUNCTIONS.set(fns));
  }
  // Each call makes a new client bundle. A test that reads cache_accounting afterwards has to keep
  // the returned reference and pass that same one to the builder.
  ClientsRef bundle() {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    s.qmd_model_name = "qmd-small";
    return clients::Clients::from_settings(s);
  }
  // A weight of 0.0 switches the translation off, even for a CJK query.
  config::Config config(double english_weight = 0.08) {
    config::Config c;
    config::apply_mode_preset(c, "normal");
    c.search.english_weight = english_weight;
    return c;
  }
  // Looks at the last message of every recorded chat request, where the channel functions put
  // their prefixed prompt.
  std::size_t asked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests("/v1/chat/completions"))
      if (r.json()["messages"].back()["content"].get<std::string>().starts_with(prefix)) ++n;
    return n;
  }

  ModelEndpointServer server_;
  // One phrase per line. The fourth line is there to show that only three become plans.
  std::string expansion_ = "retry budget settings\nbackoff limit\nmaximum attempts\nignored fourth";
  std::string translation_ = "retry budget configuration";
  std::chrono::milliseconds expansion_delay_{0};
  std::chrono::milliseconds translation_delay_{0};
  request_env::use_request_env env_{request_env::EnvMap{}};
  std::optional<rt::context::Scope> channels_;
};

const std::string CJK = "重试预算在哪里配置";

TEST_F(LocalExpansion, PlainQueryTakesThreePhrasePlansWithoutTranslation) {
  auto result = build_normal_plans_qmd("where is the retry budget", bundle(), config(), {"retry", "budget"},
                                       ScoreMap{}, {});
  EXPECT_EQ(names(result), (Strings{"nlp", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2"}));
  Weights w;
  for (const auto& p : result.plans) w.push_back(p.semantic_weight);
  // Without a translation the keyword plan and the three phrase plans share the whole weight: 0.3
  // + 0.24 + 0.23 + 0.23 = 1.
  EXPECT_EQ(w, (Weights{0.3, 0.24, 0.23, 0.23}));
  EXPECT_FALSE(result.plans[0].kw_scores);  // an empty score map is absent
  EXPECT_EQ(result.plans[1].query_text, "retry budget settings");
  EXPECT_TRUE(result.plans[1].keyword_trace);
  EXPECT_EQ(meta_keys(result), (Strings{"nlp_keywords", "qmd_lex_keywords"}));
  // Starts at index 1 to leave out the nlp plan, whose keywords are counted under nlp_keywords.
  std::int64_t phrase_keywords = 0;
  for (std::size_t i = 1; i < result.plans.size(); ++i)
    phrase_keywords += static_cast<std::int64_t>(result.plans[i].keywords.size());
  EXPECT_EQ(meta_get(result.path_meta, "qmd_lex_keywords"), phrase_keywords);
  EXPECT_TRUE(result.degrade_reasons.empty());
  EXPECT_TRUE(result.code_hyde_phrases.empty());
  EXPECT_EQ(asked("translate:"), 0u);
}

TEST_F(LocalExpansion, CjkQueryTranslatesBesideTheExpansion) {
  // Must come before the build, so that the outcomes of both channels are captured.
  const auto channels = capture_planner_channels();
  auto result = build_normal_plans_qmd(CJK, bundle(), config(), {"重试预算"}, std::nullopt, {});
  // Both model calls are planner channels of the request.
  const auto traced = channels.capture()->snapshot();
  ASSERT_EQ(traced.outcomes.size(), 2u);
  EXPECT_EQ(traced.outcomes[0].name, "english_translation");
  EXPECT_EQ(traced.outcomes[1].name, "qmd_expand");
  EXPECT_EQ(traced.outcomes[0].outcome, "success");
  EXPECT_EQ(traced.outcomes[1].outcome, "success");
  EXPECT_EQ(names(result), (Strings{"nlp", "query_anchors", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2", "english"}));
  // The CJK query also gets a query_anchors plan, so index 2 is the first phrase plan. Its weight
  // drops from 0.24 to 0.2 when a translation is asked for.
  EXPECT_DOUBLE_EQ(result.plans[2].semantic_weight, 0.2);
  EXPECT_DOUBLE_EQ(result.plans.back().semantic_weight, 0.1);
  EXPECT_EQ(result.plans.back().query_text, "retry budget configuration");
  EXPECT_EQ(meta_get(result.path_meta, "english_keywords"),
            static_cast<std::int64_t>(result.plans.back().keywords.size()));

  // No translation weight: as a query without CJK text.
  auto off = build_normal_plans_qmd(CJK, bundle(), config(0.0), {"重试预算"}, std::nullopt, {});
  EXPECT_EQ(names(off), (Strings{"nlp", "query_anchors", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2"}));
  EXPECT_DOUBLE_EQ(off.plans[2].semantic_weight, 0.24);
  // The entry is missing altogether when no translation was wanted. A translation that was tried
  // and failed leaves an entry of 0 instead.
  EXPECT_FALSE(meta_get(off.path_meta, "english_keywords"));
}

TEST_F(LocalExpansion, TranslationTroubleDegradesInside) {
  translation_ = "FAIL";
  auto failed = build_normal_plans_qmd(CJK, bundle(), config(), {"重试预算"}, std::nullopt, {});
  EXPECT_EQ(names(failed), (Strings{"nlp", "query_anchors", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2"}));
  // The phrase plan keeps the reduced 0.2: a failed translation does not hand its share back.
  EXPECT_DOUBLE_EQ(failed.plans[2].semantic_weight, 0.2);
  EXPECT_EQ(failed.degrade_reasons, Strings{"english_translation_failed"});
  EXPECT_EQ(meta_get(failed.path_meta, "english_keywords"), 0);

  // Once trimmed, this answer equals the query. It adds no english plan, but it is no failure
  // either, so no degrade reason is recorded.
  translation_ = "  " + CJK + " ";
  auto same = build_normal_plans_qmd(CJK, bundle(), config(), {"重试预算"}, std::nullopt, {});
  EXPECT_EQ(names(same).back(), "qmd_lex_2");
  EXPECT_TRUE(same.degrade_reasons.empty());

  // An empty answer gives no phrase lines and counts as a valid result, and the translation still
  // gets its plan.
  expansion_ = "";
  translation_ = "retry budget configuration";
  auto no_phrases = build_normal_plans_qmd(CJK, bundle(), config(), {"重试预算"}, std::nullopt, {});
  EXPECT_EQ(names(no_phrases), (Strings{"nlp", "query_anchors", "english"}));
  EXPECT_TRUE(no_phrases.degrade_reasons.empty());
}

TEST_F(LocalExpansion, SpentDeadlineStartsNothing) {
  QmdPlanOptions o;
  // The deadline has already passed when the builder is called, so it must throw before it sends
  // either model request.
  o.deadline_s = Deadline::after(-1.0);
  try {
    build_normal_plans_qmd(CJK, bundle(), config(), {"重试预算"}, std::nullopt, o);
    FAIL() << "no failure";
  } catch (const rt::TimeoutError& e) {
    EXPECT_STREQ(e.what(), "QMD planning deadline exhausted");
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(LocalExpansion, AbandonedCallsAreMarkedOnce) {
  // The expansion outlives the deadline: its time-out is marked, not also its flight.
  expansion_delay_ = 2000ms;
  QmdPlanOptions o;
  // The answer takes 2 s and the deadline is 0.5 s, so the builder gives up while the call is
  // still running.
  o.deadline_s = Deadline::after(0.5);
  auto root = bundle();
  EXPECT_THROW(build_normal_plans_qmd("where is the retry budget", root, config(), {"retry"}, std::nullopt, o),
               rt::TimeoutError);
  EXPECT_EQ(root->cache_accounting->incomplete_reasons(), std::set<std::string>{"qmd_planning_timeout"});

  // The expansion fails while the translation still runs: the translation is
  // marked in flight and the failure reaches the caller.
  expansion_delay_ = 0ms;
  translation_delay_ = 2000ms;
  // Copies the functions now in force and replaces only the expansion, so the translation remains
  // the fixture's counted call.
  auto fns = planning_channel_functions();
  fns.qmd_expand_via_api = [](const std::string&, clients::Clients&, const std::string&, const ChannelCallArgs&)
      -> Strings { throw rt::RuntimeError("expansion server error"); };
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(fns);
  auto second = bundle();
  EXPECT_THROW(build_normal_plans_qmd(CJK, second, config(), {"重试预算"}, std::nullopt, {}), rt::RuntimeError);
  EXPECT_EQ(second->cache_accounting->incomplete_reasons(),
            std::set<std::string>{"qmd_english_translation_inflight_at_shutdown"});
  // Both parts leave a call behind, and each may still be waiting for its 2 s answer. Returning
  // earlier would tear down the server under them.
  EXPECT_TRUE(planning_test::abandoned_calls_ended());
}

TEST_F(LocalExpansion, CodeModePutsCodeLiteralsRightAfterTheKeywordPlan) {
  QmdPlanOptions o;
  o.code_mode = true;
  o.extra_query_terms = Strings{"backoff"};
  auto result = build_normal_plans_qmd("fix `retry_budget` overflow in RetryPolicy", bundle(), config(),
                                       {"retry_budget", "overflow"}, ScoreMap{{"overflow", 0.5}}, o);
  EXPECT_EQ(names(result), (Strings{"nlp", "code_literals", "extra", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2"}));
  EXPECT_TRUE(result.code_hyde_phrases.empty());
  // Only the single extra term "backoff" is counted here; the code literal has a plan of its own.
  EXPECT_EQ(meta_get(result.path_meta, "extra_keywords"), 1);
}

}  // namespace
}  // namespace kavri::local_search::plans
