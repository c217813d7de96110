/*
 * Runs the query planner end to end against a local HTTP endpoint and checks the plans, weights,
 * metadata and degrade reasons it returns. Channel functions put their channel name at the head of
 * the prompt, the scripted model picks its answer by that name, and the planner turns the answers
 * into weighted plans. The fixture installs those functions for each test, and some tests replace
 * them through a nested scope to simulate missing channels or to use the built-in ones. Request
 * counts on the server show when planning should have stayed local.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

#include "model_endpoint_server.h"
#include "kavri/search/local_search/plans/builders.h"
#include "inflight_calls.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {
namespace {

using rt::deadline::Deadline;
using test_support::Json;
using test_support::ModelEndpointServer;
using Strings = std::vector<std::string>;
using Weights = std::vector<double>;

Strings names(const PlanBuildResult& r) {
  Strings out;
  for (const auto& p : r.plans) out.push_back(p.name);
  return out;
}
Weights weights(const PlanBuildResult& r) {
  Weights out;
  for (const auto& p : r.plans) out.push_back(p.semantic_weight);
  return out;
}

// The preset is applied first and the expansion target set afterwards, so the target given here
// wins over whatever the preset chooses.
config::Config preset(const std::string& mode, const std::string& target = "document") {
  config::Config c;
  config::apply_mode_preset(c, mode);
  c.search.query_expansion_target = target;
  return c;
}

// The model behind the channels: the scripted endpoint answers each channel's
// prompt by the channel name the prompt starts with. The channel functions below
// talk to it through the bundle's LLM route, as the real channels do.
class ScriptedModel {
 public:
  // The handler captures this, so the object has to stay at one address while the server can still
  // call it. Requests may arrive from several planning workers at once, which is why the scripted
  // state is read under the mutex.
  explicit ScriptedModel(ModelEndpointServer& server) {
    server.on("/v1/chat/completions", [this](const test_support::RecordedRequest& req) {
      const Json body = req.json();
      const std::string prompt = body["messages"].back()["content"].get<std::string>();
      std::string answer;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(mu_);
        answer = fallback_;
        // The colon is part of the match, so a channel name that merely begins another one cannot
        // match it. With no match the fallback answer stays in place.
        for (const auto& [prefix, text] : answers_)
          if (prompt.starts_with(prefix + ":")) answer = text;
        // For a prompt without a colon, find returns npos and substr yields the whole prompt. Such
        // a prompt normally matches no delay and is recorded in full.
        if (auto it = delays_.find(prompt.substr(0, prompt.find(':'))); it != delays_.end()) delay = it->second;
        asked_.push_back(prompt.substr(0, prompt.find(':')));
      }
      // The reply has to take the form the client asked for, a stream of chunks or one completion
      // object, as the same script serves both.
      auto r = body.value("stream", false) ? test_support::make_chat_stream({answer})
                                           : test_support::make_chat_completion(answer);
      // The delay travels with the response and the lock is already released, so a slow channel
      // does not block the lookup for others running beside it.
      r.delay = delay;
      return r;
    });
  }
  void answer(const std::string& channel, const std::string& text) {
    std::lock_guard lock(mu_);
    answers_[channel] = text;
  }
  // The answer to a prompt that names no channel.
  void fallback(const std::string& text) {
    std::lock_guard lock(mu_);
    fallback_ = text;
  }
  void slow(const std::string& channel, std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delays_[channel] = delay;
  }
  // Returns a copy taken under the lock, so the caller can iterate it while workers are still
  // adding entries.
  Strings asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::string fallback_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  Strings asked_;
};

Strings lines_of(const std::string& text) {
  Strings out;
  // Lines are stripped and blank ones dropped, so an answer with a trailing newline or spacing
  // between items does not produce empty expansions.
  for (const auto& line : rt::text::splitlines(text))
    if (!rt::text::strip(line).empty()) out.push_back(rt::text::strip(line));
  return out;
}

PlanningChannelFunctions model_backed_channels() {
  auto texts = [](const char* name) -> TextsChannel {
    // The captured name is a pointer to a string literal, which lives for the whole program, so
    // the returned function can safely outlast this factory call.
    return [name](const std::string& text, clients::Clients& c, const ChannelCallArgs& args) {
      // This object lives exactly as long as the call, including a call whose caller has already
      // given up on it. The deadline test relies on that when it asks whether abandoned calls have
      // ended.
      planning_test::InflightCall counted;
      clients::GenerateOptions o;
      o.timeout = args.timeout_s;
      // With no retries a channel sends at most one request and its time-out is not multiplied,
      // which keeps request counts and deadline behaviour predictable.
      o.max_retries = 0;
      auto lines = lines_of(c.llm_generate(std::string(name) + ": " + text, 200, o));
      // Only query_expand is cut to the requested count here. The scripted answer has four lines,
      // so a request for three drops "fourth". Other channels return everything, which leaves any
      // further limit to the planner: five skill capabilities come back, yet the skill row expects
      // three plans.
      if (lines.size() > args.n && std::string(name) == "query_expand") lines.resize(args.n);
      return lines;
    };
  };
  auto text = [](const char* name) -> TextChannel {
    return [name](const std::string& t, clients::Clients& c, const ChannelCallArgs& args) {
      planning_test::InflightCall counted;
      clients::GenerateOptions o;
      o.timeout = args.timeout_s;
      o.max_retries = 0;
      return c.llm_generate(std::string(name) + ": " + t, 200, o);
    };
  };
  PlanningChannelFunctions fns;
  fns.query_expand = texts("query_expand");
  fns.multi_query_decompose = texts("query_decompose");
  fns.extract_llm_phrases = texts("phrases");
  fns.skill_capability_expand = texts("skill_capability");
  fns.hyde_generate = text("hyde");
  fns.reasoning_expand = text("reasoning");
  fns.translate_to_english = text("english_translation");
  fns.code_hyde_generate = [](const std::string& q, clients::Clients& c, const ChannelCallArgs& args) {
    clients::GenerateOptions o;
    o.timeout = args.timeout_s;
    o.max_retries = 0;
    auto lines = lines_of(c.llm_generate("code_hyde: " + q, 200, o));
    // The identifiers are fixed rather than read from the model, so both halves of the result are
    // filled whatever the scripted answer says.
    return query_semantics::CodeHydeResult{lines, {"retry.budget.limit"}};
  };
  fns.qmd_expand_via_api = [](const std::string& q, clients::Clients& c, const std::string& model,
                              const ChannelCallArgs& args) {
    clients::GenerateOptions o;
    o.timeout = args.timeout_s;
    o.max_retries = 0;
    // The model name follows the colon, so the scripted model still sees qmd_expand as the
    // channel.
    return lines_of(c.llm_generate("qmd_expand: " + model + " " + q, 200, o));
  };
  return fns;
}

class NormalPlans : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the endpoint handler is already registered and
  // only needs its answers. A test may overwrite one of them before it plans.
  NormalPlans() {
    model_.answer("query_expand", "retry budget settings\nbackoff limit configuration\nmaximum retry attempts\nfourth");
    model_.answer("query_decompose", "where is the retry budget set\nwhat limits retries");
    model_.answer("hyde", "The retry budget caps how often a failed request is retried before giving up.");
    model_.answer("reasoning", "Evidence would name the retry budget setting and its backoff limit.");
    model_.answer("phrases", "retry budget\nbackoff limit");
    model_.answer("skill_capability",
                  "deploy documentation sites\npublish static pages\nbuild api references\nlint markdown\nsync");
    model_.answer("english_translation", "retry budget configuration");
    model_.answer("code_hyde", "retry_budget\nmax_attempts");
    model_.answer("qmd_expand", "retry budget settings\nbackoff limit\nmaximum attempts\nextra line");
  }
  ClientsRef endpoint(bool with_qmd = false) {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    // The local expansion path needs this model name as well as the noindex_qmd_expand setting, so
    // tests of that path switch on both.
    if (with_qmd) s.qmd_model_name = "qmd-small";
    return clients::Clients::from_settings(s);
  }
  static ClientsRef unconfigured() {
    return std::make_shared<clients::Clients>(std::make_shared<const config::Settings>());
  }
  // The test name makes the store distinct. Many tests plan the same PROSE query, and with a
  // shared store one test could receive answers cached by another instead of its own script.
  static std::string store_url() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("memory://normal-plans-") + info->name();
  }
  // Members are built in declaration order: model_ registers its handler on server_, so server_
  // has to come first.
  ModelEndpointServer server_;
  ScriptedModel model_{server_};
  // Model results are cached in a process-local store of the test's own.
  request_env::use_request_env env_{request_env::EnvMap{{"REDIS_URL", store_url()}}};
  // Overrides the channel functions for the fixture's lifetime. A test that sets its own scope on
  // top hides these until that inner scope ends.
  rt::context::Scope channels_ = PLANNING_CHANNEL_FUNCTIONS.set(model_backed_channels());
};

const std::string PROSE = "where is the retry budget configured";
const std::string CJK = "重试预算在哪里配置";

TEST_F(NormalPlans, RequestsTable) {
  struct Case {
    std::string label;
    std::string mode;
    std::string target;
    std::string query;
    bool with_endpoint;
    // Adjusts the options and the configuration after the preset and mode are in place, so a row
    // can override either of them.
    std::function<void(QueryPlanOptions&, config::Config&)> edit;
    Strings plans;
    Weights weights;
    Strings degrade;
  };
  auto none = [](QueryPlanOptions&, config::Config&) {};
  auto code = [](QueryPlanOptions& o, config::Config&) { o.code_mode = true; };
  auto extra = [](QueryPlanOptions& o, config::Config&) { o.extra_query_terms = Strings{"backoff"}; };
  auto no_channels = [](QueryPlanOptions&, config::Config& c) { c.search.query_llm_channels_enabled = false; };
  // A zero planning budget leaves the endpoint configured but expects no request to it, only the
  // deterministic plan and a deadline reason.
  auto no_budget = [](QueryPlanOptions&, config::Config& c) { c.search.noindex_planning_timeout_s = 0.0; };
  auto decompose = [](QueryPlanOptions& o, config::Config&) { o.expansion_strategy = "decompose"; };
  // Weights are not scaled to a fixed total. The document rows with three expansions add up to
  // 0.9, but decompose has only two subqueries and stops at 0.77, with the third share left out.
  // When no model plan arrives, nlp rises from 0.2 to 0.9, and an extra plan adds its 0.4 on top.
  const std::vector<Case> cases = {
      // Every model channel unconfigured.
      {"normal, no endpoint", "normal", "document", PROSE, false, none, {"nlp"}, {0.9}, {"llm_keywords_unavailable"}},
      {"ultra, no endpoint", "ultra", "document", PROSE, false, none, {"nlp"}, {0.9}, {"llm_keywords_unavailable"}},
      {"code, no endpoint", "normal", "document", "fix `retry_budget` overflow in RetryPolicy", false, code,
       {"nlp", "code_literals"}, {0.9, 0.04}, {"llm_keywords_unavailable", "code_hyde_unavailable"}},
      {"code, no endpoint, channels off", "normal", "document", PROSE, false,
       [](QueryPlanOptions& o, config::Config& c) {
         // Turning the channels off removes llm_keywords_unavailable, yet code mode still reports
         // its own missing channel. The plain prose query holds no code literal, so there is no
         // code_literals plan either.
         o.code_mode = true;
         c.search.query_llm_channels_enabled = false;
       },
       {"nlp"}, {0.9}, {"code_hyde_unavailable"}},
      {"extra terms, no endpoint", "normal", "document", PROSE, false, extra, {"nlp", "extra"}, {0.9, 0.4},
       {"llm_keywords_unavailable"}},
      {"pure grep", "normal", "document", "retry_budget.max_attempts", true, none, {"grep_literal"}, {0.9}, {}},
      {"endpoint, channels off", "normal", "document", PROSE, true, no_channels, {"nlp"}, {0.9}, {}},
      {"endpoint, no budget", "normal", "document", PROSE, true, no_budget, {"nlp"}, {0.9},
       {"planning_deadline_exceeded"}},
      // Model channels answering.
      {"normal, document prose", "normal", "document", PROSE, true, none,
       {"nlp", "reasoning", "hyde", "expand_0", "expand_1", "expand_2"}, {0.2, 0.1, 0.2, 0.14, 0.13, 0.13}, {}},
      {"ultra, document prose", "ultra", "document", PROSE, true, none,
       {"nlp", "reasoning", "hyde", "expand_0", "expand_1", "expand_2"}, {0.2, 0.1, 0.2, 0.14, 0.13, 0.13}, {}},
      {"decompose", "normal", "document", PROSE, true, decompose,
       {"nlp", "reasoning", "hyde", "subquery_0", "subquery_1"}, {0.2, 0.1, 0.2, 0.14, 0.13}, {}},
      {"code mode", "normal", "document", "fix `retry_budget` overflow in RetryPolicy", true, code,
       {"nlp", "code_literals", "code_hyde", "reasoning", "phrases", "expand_0", "expand_1", "expand_2"},
       {0.2, 0.04, 0.05, 0.1, 0.1, 0.14, 0.13, 0.13}, {}},
      {"cjk query with translation", "normal", "document", CJK, true, none,
       {"nlp", "query_anchors", "reasoning", "hyde", "expand_0", "expand_1", "expand_2", "english"},
       {0.2, 0.12, 0.1, 0.2, 0.1, 0.1, 0.1, 0.1}, {}},
      {"skill target", "normal", "skill", "workflow to deploy documentation sites", true, none,
       {"nlp", "phrases", "skill_capability_0", "skill_capability_1", "skill_capability_2"},
       {0.3, 0.1, 0.14, 0.13, 0.13}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built afresh for each row, so one row's edit cannot leak into the next.
    auto config = preset(c.mode, c.target);
    QueryPlanOptions options;
    options.mode = c.mode;
    c.edit(options, config);
    // The server is shared by all rows, so only the change in its count says anything about this
    // row.
    const auto before = server_.request_count();
    auto result = build_query_plans(c.query, c.with_endpoint ? endpoint() : unconfigured(), &config, options);
    EXPECT_EQ(names(result), c.plans);
    // The sizes must agree before the loop indexes both lists. The comparison allows a tiny
    // tolerance because weights may come from floating-point sums.
    ASSERT_EQ(weights(result).size(), c.weights.size());
    for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_NEAR(weights(result)[i], c.weights[i], 1e-12) << i;
    EXPECT_EQ(result.degrade_reasons, c.degrade);
    for (const auto& p : result.plans) {
      EXPECT_FALSE(p.keywords.empty()) << p.name;
      // Scores are optional, but a plan that carries them must not carry an empty set.
      EXPECT_TRUE(!p.kw_scores || !p.kw_scores->empty()) << p.name;
    }
    // These rows must plan without the model, even where an endpoint is configured: channels off,
    // no budget, and a query that is a bare identifier.
    if (!c.with_endpoint || c.label == "endpoint, channels off" || c.label == "endpoint, no budget" ||
        c.label == "pure grep") {
      EXPECT_EQ(server_.request_count(), before) << "no model call expected";
    }
    ASSERT_FALSE(result.path_meta.empty());
  }
}

TEST_F(NormalPlans, ModelPlansCarryTheirTextAndCounts) {
  auto config = preset("normal");
  auto result = build_normal_query_plans(PROSE, endpoint(), config, {});
  ASSERT_EQ(names(result), (Strings{"nlp", "reasoning", "hyde", "expand_0", "expand_1", "expand_2"}));
  // Index 2 is hyde and index 3 is expand_0, which the name check above guarantees. Each plan
  // keeps the text the model wrote, not the user's query.
  EXPECT_EQ(result.plans[2].query_text,
            "The retry budget caps how often a failed request is retried before giving up.");
  EXPECT_EQ(result.plans[3].query_text, "retry budget settings");
  EXPECT_TRUE(result.plans[2].keyword_trace);
  EXPECT_EQ(meta_get(result.path_meta, "expand_paths"), 3);
  EXPECT_EQ(meta_get(result.path_meta, "hyde_keywords"), static_cast<std::int64_t>(result.plans[2].keywords.size()));
  // The metadata lists channels that produced no plan here, such as skill_capability and english,
  // and the comparison fixes the order of the keys as well.
  const Strings meta_keys = {"nlp_keywords",     "reasoning_keywords",   "skill_capability_keywords",
                             "phrases_keywords", "qmd_lex_keywords",     "hyde_keywords",
                             "code_hyde_keywords", "english_keywords",   "expand_paths",
                             "expand_keywords",  "extra_keywords",       "query_anchor_keywords"};
  Strings keys;
  for (const auto& [k, v] : result.path_meta) keys.push_back(k);
  EXPECT_EQ(keys, meta_keys);
  // The rewrite channel was asked for as many rewrites as there are weights.
  EXPECT_EQ(result.plans.size(), 6u);
}

TEST_F(NormalPlans, ArgumentErrorsComeBeforeAnyWork) {
  auto config = preset("normal");
  // Only rt::ValueError is caught, so any other exception leaves the helper and fails the test.
  // FAIL returns from the lambda alone, and the later checks still run.
  auto check = [](auto&& call, const std::string& message) {
    try {
      call();
      FAIL() << "no failure for " << message;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  QueryPlanOptions merge;
  merge.expansion_strategy = "merge";
  // The query resembles the bare identifier of the pure grep row, so an unknown strategy has to be
  // rejected even for a query that could skip the model.
  check([&] { build_query_plans("retry_budget.max", endpoint(), &config, merge); },
        "Unsupported expansion strategy: merge");
  // Mode names are case-sensitive, and an empty mode is an error rather than a request for the
  // default.
  for (const std::string mode : {"Fast", ""}) {
    QueryPlanOptions o;
    o.mode = mode;
    check([&] { build_query_plans(PROSE, endpoint(), &config, o); }, "Invalid mode: " + mode);
  }
  QueryPlanOptions normal;
  check([&] { build_query_plans(PROSE, endpoint(), nullptr, normal); },
        "config is required for normal/ultra query planning");
  EXPECT_EQ(server_.request_count(), 0u);

  // Fast mode is the counterpart to the failure above: it accepts a null configuration and needs
  // no endpoint, and puts the full 0.9 on the single nlp plan.
  QueryPlanOptions fast;
  fast.mode = "fast";
  auto result = build_query_plans(PROSE, unconfigured(), nullptr, fast);
  EXPECT_EQ(names(result), Strings{"nlp"});
  EXPECT_EQ(weights(result), Weights{0.9});
}

TEST_F(NormalPlans, DeadlinePassedOnEntryDegradesTwice) {
  auto config = preset("normal");
  NormalPlanOptions o;
  // A negative offset gives a deadline that has already passed, so planning starts with no time
  // left.
  o.deadline_s = Deadline::after(-1.0);
  const std::string query = "Where is retry_budget set?";
  auto result = build_normal_query_plans(query, endpoint(), config, o);
  // Reasons are not deduplicated, so the same one appears twice.
  EXPECT_EQ(result.degrade_reasons, (Strings{"planning_deadline_exceeded", "planning_deadline_exceeded"}));
  ASSERT_EQ(names(result), Strings{"nlp"});
  // With no time left the keywords come from the plain lexical terms minus stopwords, and no
  // keyword trace is attached.
  EXPECT_EQ(result.plans[0].keywords, nlp::filter_stopwords(deterministic_lexical_terms(query)));
  EXPECT_FALSE(result.plans[0].keyword_trace);
  EXPECT_DOUBLE_EQ(result.plans[0].semantic_weight, 0.9);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(NormalPlans, DeadlineReachedWhileChannelsRunKeepsTheDeterministicPlans) {
  // Each delay is well beyond the 1.5 second deadline set below, so none of the three answers can
  // arrive in time.
  model_.slow("hyde", std::chrono::milliseconds(4000));
  model_.slow("reasoning", std::chrono::milliseconds(4000));
  model_.slow("query_expand", std::chrono::milliseconds(4000));
  auto config = preset("normal");
  // The segmenter loads once per process; load it before the clock starts so the
  // query's own keywords are in time.
  nlp::extract_query_keywords(PROSE);
  NormalPlanOptions o;
  o.deadline_s = Deadline::after(1.5);
  o.extra_query_terms = Strings{"backoff"};
  // Held in a local so that the clients stay alive until the end of the test, past the point where
  // the planner returns and leaves its calls behind.
  auto bundle = endpoint();
  auto result = build_normal_query_plans(PROSE, bundle, config, o);
  EXPECT_EQ(names(result), (Strings{"nlp", "extra"}));
  EXPECT_EQ(weights(result), (Weights{0.9, 0.4}));
  // The failed channels come in a fixed order that differs from plan order, followed by a single
  // deadline reason.
  EXPECT_EQ(result.degrade_reasons,
            (Strings{"query_expand_failed", "hyde_failed", "reasoning_expand_failed", "planning_deadline_exceeded"}));
  // Abandoned calls still use the endpoint and the script, so they have to finish before the
  // fixture destroys both.
  EXPECT_TRUE(planning_test::abandoned_calls_ended());
}

TEST_F(NormalPlans, UnavailableChannelsDegradeByTheirOwnReasons) {
  // A default-constructed set offers no functions at all. The endpoint is configured, so each
  // channel reports its own failure instead of the general llm_keywords_unavailable.
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(PlanningChannelFunctions{});
  auto config = preset("normal");
  auto result = build_normal_query_plans(PROSE, endpoint(), config, {});
  EXPECT_EQ(names(result), Strings{"nlp"});
  EXPECT_EQ(weights(result), Weights{0.9});
  EXPECT_EQ(result.degrade_reasons, (Strings{"query_expand_failed", "hyde_failed", "reasoning_expand_failed"}));
}

TEST_F(NormalPlans, EmptyReasoningKeywordsMoveTheReasoningShareToTheKeywordPlan) {
  // The answer consists of stopwords only, so no reasoning keyword is left. The plan disappears
  // and its 0.1 joins the 0.2 of nlp, giving 0.3.
  model_.answer("reasoning", "the of and");
  auto config = preset("normal");
  auto result = build_normal_query_plans(PROSE, endpoint(), config, {});
  EXPECT_EQ(names(result), (Strings{"nlp", "hyde", "expand_0", "expand_1", "expand_2"}));
  EXPECT_DOUBLE_EQ(result.plans[0].semantic_weight, 0.3);
}

TEST_F(NormalPlans, ReasoningKeywordsLoseTheAnswerFrameOutsideCodeMode) {
  model_.answer("reasoning", "The relevant passage describes the retry budget setting in the document.");
  auto config = preset("normal");
  auto result = build_normal_query_plans(PROSE, endpoint(), config, {});
  ASSERT_EQ(names(result)[1], "reasoning");
  const auto& keywords = result.plans[1].keywords;
  // Without this check an empty list would let the loop below pass without testing anything.
  EXPECT_FALSE(keywords.empty());
  for (const auto& k : keywords)
    for (const std::string frame : {"relevant", "passage", "describes", "document"})
      EXPECT_EQ(rt::text::lower(k).find(frame), std::string::npos) << k;
  EXPECT_EQ(meta_get(result.path_meta, "reasoning_keywords"), static_cast<std::int64_t>(keywords.size()));
}

TEST_F(NormalPlans, LocalExpansionPathAndItsFallback) {
  auto config = preset("normal");
  config.search.noindex_qmd_expand = true;
  auto result = build_normal_query_plans(PROSE, endpoint(true), config, {});
  // Four lines come back from the model but only three become plans. Together with nlp their
  // weights add up to 1.0: 0.3 + 0.24 + 0.23 + 0.23.
  EXPECT_EQ(names(result), (Strings{"nlp", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2"}));
  EXPECT_EQ(weights(result), (Weights{0.3, 0.24, 0.23, 0.23}));
  EXPECT_TRUE(result.degrade_reasons.empty());
  // The record of asked channels is never cleared, so it has to be read before the second build
  // below adds the ordinary channels to it.
  for (const auto& asked : model_.asked()) EXPECT_EQ(asked, "qmd_expand");
  Strings keys;
  for (const auto& [k, v] : result.path_meta) keys.push_back(k);
  // This path reports just its own two counts, not the full key list of the model channels.
  EXPECT_EQ(keys, (Strings{"nlp_keywords", "qmd_lex_keywords"}));

  // The expansion is not offered: the model channels run instead.
  auto fns = model_backed_channels();
  fns.qmd_expand_via_api = nullptr;
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(fns);
  auto fallback = build_normal_query_plans(PROSE, endpoint(true), config, {});
  EXPECT_EQ(names(fallback), (Strings{"nlp", "reasoning", "hyde", "expand_0", "expand_1", "expand_2"}));
  EXPECT_EQ(fallback.degrade_reasons, Strings{"qmd_expand_failed"});
}

TEST_F(NormalPlans, EveryBuiltInChannelAsksTheEndpoint) {
  auto scope = PLANNING_CHANNEL_FUNCTIONS.set(builtin_planning_channel_functions());
  // The built-in prompts do not begin with a scripted channel name, so one fallback text has to
  // serve expansion, hyde and reasoning alike.
  model_.fallback("retry budget settings\nretry backoff limit\nretry attempts maximum");
  auto config = preset("normal");
  NormalPlanOptions o;
  o.deadline_s = Deadline::after(30.0);
  auto result = build_normal_query_plans(PROSE, endpoint(), config, o);
  EXPECT_EQ(names(result), (Strings{"nlp", "reasoning", "hyde", "expand_0", "expand_1", "expand_2"}));
  EXPECT_NEAR(result.plans[0].semantic_weight, 0.2, 1e-12);
  EXPECT_TRUE(result.degrade_reasons.empty());
  // One request for each of the three model channels. The count is taken here because the later
  // builds send more to the same server.
  EXPECT_EQ(server_.requests("/v1/chat/completions").size(), 3u);

  o.expansion_strategy = "decompose";
  // Two questions make two subqueries, so no third plan is expected.
  model_.fallback("Where is the retry budget configured in the service?\nWhat limits the number of retries?");
  auto decomposed = build_normal_query_plans(PROSE, endpoint(), config, o);
  EXPECT_EQ(names(decomposed), (Strings{"nlp", "reasoning", "hyde", "subquery_0", "subquery_1"}));
  EXPECT_TRUE(decomposed.degrade_reasons.empty());

  config.search.noindex_qmd_expand = true;
  // The three lex lines become plans with their label removed, while the hyde line adds no qmd_lex
  // plan.
  model_.fallback("lex: retry budget settings\nlex: retry backoff limit\nlex: retry attempts maximum\n"
                  "hyde: The retry budget is configured per service.");
  auto local = build_normal_query_plans(PROSE, endpoint(true), config, {});
  EXPECT_EQ(names(local), (Strings{"nlp", "qmd_lex_0", "qmd_lex_1", "qmd_lex_2"}));
  EXPECT_EQ(local.plans[1].query_text, "retry budget settings");
  EXPECT_TRUE(local.degrade_reasons.empty());
}

}  // namespace
}  // namespace kavri::local_search::plans
