// The no-index entry on a real tree: real stoplists, real planner and driver runs
// with ripgrep, the trace report it publishes, and what it hands the driver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/core/perf.h"
#include "kavri/core/resilience.h"
#include "kavri/scan/rg_sidecar.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "project_tree.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Only the registration matters; the pointer is never read. It runs during static initialisation,
// so the environment is in place before any test starts, and GoogleTest owns and deletes it, which
// is why nothing here frees it.
[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

// Holds the config and clients that call() passes to the entry at the moment of the call, so a
// test changes them first and calls afterwards. GoogleTest builds a new fixture for each test, but
// changes made inside a loop carry over to the next case.
class PipelineEntryTest : public test_support::ProjectTreeTest {
 protected:
  // Copies of what the driver saw while the entry was still running. The bound scope and the
  // active query count have to be sampled there, because both are gone again once the entry has
  // returned.
  struct Seen {
    NoIndexPipelineRequest request;
    std::vector<NoIndexQueryPlan> plans;
    bool rescue_scope_bound = false;
    bool grounding_wired = false;
    std::int64_t active_queries = 0;
  };

  // A driver that records what it was handed and returns one row.
  NoIndexEntryServices recording(Seen& seen) {
    // The driver keeps a reference to the caller's Seen, so that object must outlive the returned
    // services and every entry call made with them.
    NoIndexEntryServices services;
    services.driver = [&seen](const std::string&, const std::string&, const std::vector<NoIndexQueryPlan>& plans,
                              const config::Config&, const std::shared_ptr<clients::Clients>&,
                              NoIndexPipelineRequest& request, const PipelineServices& pipeline) {
      // The request arrives by mutable reference, so it is copied here; the assertions then read
      // its state as the driver received it.
      seen.request = request;
      seen.grounding_wired = static_cast<bool>(pipeline.grounded_intent);
      seen.plans = plans;
      seen.rescue_scope_bound = code_paths::bound_code_rescue_scope() != nullptr;
      seen.active_queries = resilience::get_query_signal().active_count();
      // The file name marks the page as coming from this driver, so a test can tell it from the
      // result of a real search.
      return Rows{SearchResult(-1, "driver.md", "text", std::nullopt, std::nullopt, 1, 2, 1.0)};
    };
    return services;
  }

  // One entry call inside a report capture: its page and the report it published.
  struct Call {
    Rows page;
    ordered_json report;
  };
  Call call(const std::string& query, const NoIndexHybridSearchOptions& options,
            const NoIndexEntryServices& services = {}) {
    // The capture must exist before the entry runs, since the report goes to its sink. If the
    // entry throws, the exception passes straight through this helper and no Call is returned.
    perf::capture_trace_reports capture;
    Call out;
    out.page = noindex_hybrid_search(query, root_, config_, clients_, options, services);
    auto last = capture.sink().last();
    EXPECT_TRUE(last.has_value());
    // EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used in one that returns a
    // value, so the optional is checked again before it is read.
    if (last) out.report = *last;
    return out;
  }

  static NoIndexHybridSearchOptions mode(const std::string& m) {
    NoIndexHybridSearchOptions o;
    o.mode = m;
    return o;
  }

  // Clients whose settings name an LLM URL, which is what separates the cases with an LLM route
  // from the one without. The test that uses them replaces both planner and driver.
  std::shared_ptr<clients::Clients> with_llm() {
    config::Settings settings;
    settings.llm_url = "http://127.0.0.1:9/v1";
    return std::make_shared<clients::Clients>(std::make_shared<const config::Settings>(settings));
  }

  config::Config config_;
  std::shared_ptr<clients::Clients> clients_ = std::make_shared<clients::Clients>();
};

// Mode names are matched with their case, so "Fast" is refused although "fast" is valid. The final
// candidate bound is checked against top_k, and either refusal comes before a trace session
// exists.
TEST_F(PipelineEntryTest, BadRequestsFailBeforeAnySessionOpens) {
  struct Case {
    std::string mode;
    // Also selects the expected error type below: a case that sets it expects a ValueError, a case
    // with a bad mode a RuntimeError.
    std::optional<std::int64_t> final_top_k;
    std::string message;
  };
  // The last case has a valid mode, so it gets as far as the bounds check: 9 final candidates
  // against the default top_k of 10 is one too few.
  const std::vector<Case> cases = {
      {"noindex", std::nullopt, "Unsupported noindex search mode 'noindex'. Supported modes: fast, normal, ultra"},
      {"Fast", std::nullopt, "Unsupported noindex search mode 'Fast'. Supported modes: fast, normal, ultra"},
      {"normal", 9, "final candidate top_k must be >= retrieval top_k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    NoIndexHybridSearchOptions options = mode(c.mode);
    options.final_candidate_top_k = c.final_top_k;
    Seen seen;
    try {
      // Calls the entry directly, because call() expects a published report and a refused request
      // has none.
      noindex_hybrid_search("budget", root_, config_, clients_, options, recording(seen));
      ADD_FAILURE() << "no failure";
    } catch (const rt::Error& error) {
      EXPECT_EQ(error.what(), c.message);
      EXPECT_STREQ(error.type_name(), c.final_top_k ? "ValueError" : "RuntimeError");
    }
    // Ending a session yields a value only when one is open, so this doubles as a probe for a
    // leaked session.
    EXPECT_FALSE(perf::end_trace_session().has_value());  // nothing was opened
  }
  // Equal bounds pass.
  NoIndexHybridSearchOptions equal;
  // The boundary case: 10 final candidates for a top_k of 10 are accepted, and the driver receives
  // the 10 unchanged.
  equal.final_candidate_top_k = equal.top_k;
  Seen seen;
  EXPECT_EQ(call("budget", equal, recording(seen)).page.size(), 1u);
  EXPECT_EQ(seen.request.final_candidate_top_k, 10);
}

// No services are passed here, so the entry falls back on its own planner and driver in all three
// modes.
TEST_F(PipelineEntryTest, EachModeRunsTheRealPipelineAndTracesItsSession) {
  for (const std::string m : {"fast", "normal", "ultra"}) {
    SCOPED_TRACE(m);
    NoIndexHybridSearchOptions options = mode(m);
    options.top_k = 5;
    options.intent = "   ";  // blank counts as none
    const Call result = call("error budget policy", options);
    ASSERT_FALSE(result.page.empty());
    EXPECT_EQ(result.page.front().file_path, "docs/guide.md");

    const ordered_json& r = result.report;
    EXPECT_EQ(r["pipeline"], "noindex_hybrid");
    EXPECT_EQ(r["route"], "noindex_hybrid");
    EXPECT_EQ(r["path"], root_);
    // Comparing dumps fixes the order of the keys as well as their values, since ordered_json
    // keeps insertion order. The query path is the canonical form of the root, while "path" above
    // is the root as it was given.
    EXPECT_EQ(r["index_context"].dump(),
              ordered_json({{"source", "none"},
                            {"index_root", nullptr},
                            {"scope_type", "all"},
                            {"scope_rel", "."},
                            {"query_path", std::filesystem::canonical(root_).string()}})
                  .dump());
    EXPECT_TRUE(r["intent_used"].is_null());
    EXPECT_EQ(r["planner_source"], "root_local");
    EXPECT_TRUE(r["planner_outcome"].is_null());
    EXPECT_EQ(r["planner_ledger_reference_only"], false);
    EXPECT_TRUE(r["planner_trace_id"].is_null());
    EXPECT_EQ(r["stopwords"]["source"], "builtin");
    EXPECT_GT(r["stopwords"]["count"].get<std::int64_t>(), 0);
    EXPECT_TRUE(r["stopwords"]["path"].is_null());
    EXPECT_TRUE(r["stages_ms"].contains("extract_keywords"));
    EXPECT_FALSE(r.contains("planner_channels"));  // the planner captured no channel
    // The sparse expansion record belongs to fast mode; in normal and ultra the key is absent, not
    // null.
    EXPECT_EQ(r.contains("sparse_expansion"), m == "fast");
    // The report is a const json, where operator[] needs an existing key, so the record is read
    // only in the mode that writes it.
    if (m == "fast") {
      const auto& sparse = r["sparse_expansion"];
      EXPECT_EQ(sparse["status"], "disabled");
      EXPECT_EQ(sparse["selected"], ordered_json::array());
      // Together with the checks around it this fixes the record to status, selected and
      // elapsed_s; a fourth key would fail here.
      EXPECT_EQ(sparse.size(), 3u);
      EXPECT_TRUE(sparse["elapsed_s"].is_number_float());
    }
    EXPECT_TRUE(r["noindex"].is_object());  // the driver recorded into the same session
    EXPECT_EQ(resilience::get_query_activity_status().at("active_queries"), 0);
  }
}

// Grounded intent is allowed when four conditions hold together: no usable intent, a mode other
// than fast, the config switch on, and an LLM route. Each refused case breaks just one of them.
// The planner is replaced so that the derived intent and the ledger values are known in advance.
TEST_F(PipelineEntryTest, DriverGetsTheIntentSwitchesAndTheBoundScopes) {
  struct Case {
    std::string name;
    std::string mode;
    std::optional<std::string> intent;
    bool llm;
    bool grounded_enabled;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no intent, llm", "normal", std::nullopt, true, true, true},
      {"blank intent", "ultra", "  ", true, true, true},
      {"explicit intent", "normal", "find the policy", true, true, false},
      {"fast mode", "fast", std::nullopt, true, true, false},
      {"grounding off", "normal", std::nullopt, true, false, false},
      {"no llm route", "normal", std::nullopt, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Switch and clients are set anew in each case, because the fixture members still hold the
    // values of the case before.
    config_.search.noindex_grounded_intent_enabled = c.grounded_enabled;
    clients_ = c.llm ? with_llm() : std::make_shared<clients::Clients>();
    NoIndexHybridSearchOptions options = mode(c.mode);
    options.intent = c.intent;
    options.top_k = 4;
    // Deadlines are absolute points on the monotonic clock, not durations; this one lies a minute
    // ahead so that it plays no part.
    options.deadline_s = rg_status::monotonic_now() + 60.0;
    options.publishes_page = false;
    Seen seen;
    NoIndexEntryServices services = recording(seen);
    // Three plans, so that the derived intent can show which texts are used: "phrase text" and
    // "reasoning text" are joined, while "nlp text" stays out.
    services.plan = [](const std::string&, const std::shared_ptr<clients::Clients>&, const config::Config&,
                       const std::string&, const RootPlanOptions& o) {
      PlannerRun run;
      run.build.plans = {test_support::ProjectTreeTest::plan("nlp", {"budget"}, "nlp text"),
                         test_support::ProjectTreeTest::plan("phrases", {"error budget"}, "phrase text"),
                         test_support::ProjectTreeTest::plan("reasoning", {"freeze"}, "reasoning text")};
      run.build.degrade_reasons = {"hyde_failed"};
      run.build.code_hyde_phrases = {"ErrorBudget"};
      run.channel_outcomes.push_back({"expand", "success"});
      run.channel_outcomes.back().duration_ms = 12.5;
      run.logical_calls = 3;
      // The entry resolves the stop words before planning and hands them to the planner, so the
      // list must be present and not empty.
      EXPECT_TRUE(o.raw_stopwords && !o.raw_stopwords->empty());
      return run;
    };
    const Call result = call("error budget", options, services);

    EXPECT_EQ(result.page.front().file_path, "driver.md");
    EXPECT_EQ(seen.request.grounded_intent_allowed, c.allowed);
    // Only the missing and the two-space intent count as derived. This does not depend on mode or
    // LLM route, so the fast and no-LLM cases are derived too, although grounding is refused for
    // them.
    EXPECT_EQ(seen.request.plan_intent_derived, !c.intent || c.intent == "  ");
    const std::string derived = "phrase text | reasoning text";
    EXPECT_EQ(seen.request.intent, c.intent && *c.intent != "  " ? *c.intent : derived);
    EXPECT_EQ(seen.request.degrade_reasons, (std::vector<std::string>{"hyde_failed"}));
    EXPECT_EQ(seen.request.planner_logical_calls, 3);
    EXPECT_EQ(seen.request.code_hyde_phrases, (std::vector<std::string>{"ErrorBudget"}));
    EXPECT_EQ(seen.request.top_k, 4);
    EXPECT_EQ(seen.request.publishes_page, false);
    EXPECT_TRUE(seen.request.rerank_cache);
    EXPECT_EQ(seen.plans.size(), 3u);
    EXPECT_TRUE(seen.rescue_scope_bound);
    // The grounding service is wired in all six cases, including the refused ones, so only
    // grounded_intent_allowed tells the driver whether it may be used.
    EXPECT_TRUE(seen.grounding_wired);
    EXPECT_EQ(seen.active_queries, 1);
    // The one planner channel reaches the report as a single object; the dump fixes the key order
    // and the 12.5 ms set after the push.
    EXPECT_EQ(result.report["planner_channels"].dump(),
              R"([{"name":"expand","outcome":"success","duration_ms":12.5}])");
    EXPECT_FALSE(code_paths::bound_code_rescue_scope());  // left after the call
  }
}

// An empty mode counts as off, just like "off", while clients without settings leave augmentation
// enabled.
TEST_F(PipelineEntryTest, ImageAugmentationModeBindsTheDerivedTextScope) {
  struct Case {
    std::optional<std::string> mode;  // none: a bundle without settings
    bool enabled;
  };
  for (const auto& c : std::vector<Case>{{"off", false}, {"", false}, {"full", true}, {std::nullopt, true}}) {
    SCOPED_TRACE(c.mode.value_or("<no settings>"));
    if (c.mode) {
      config::Settings settings;
      settings.image_augmentation_mode = *c.mode;
      clients_ = std::make_shared<clients::Clients>(std::make_shared<const config::Settings>(settings));
    } else {
      clients_ = std::make_shared<clients::Clients>();
    }
    // Starts empty so that an unbound scope fails in every case; a plain bool starting at false
    // would pass the two disabled cases unnoticed.
    std::optional<bool> bound;
    NoIndexEntryServices services;
    // The generic parameter pack accepts the driver's arguments without spelling them out. The
    // explicit return type is needed because the braces in the last return cannot be deduced.
    services.driver = [&bound](auto&&...) -> Rows {
      if (auto coverage = rg_sidecar::detail::DERIVED_COVERAGE.get()) bound = coverage->augmentation_enabled;
      return {};
    };
    EXPECT_TRUE(call("budget", mode("normal"), services).page.empty());  // an empty page is no failure
    EXPECT_EQ(bound, c.enabled);
  }
}

TEST_F(PipelineEntryTest, PreparedPlanIsUsedAsItIsWithItsStoplistAndLedger) {
  // The plan is built for the same query and mode that the request below runs with; a prepared
  // plan is rejected when it does not fit the request.
  const PlanBuildResult build = build_root_query_plans("error budget policy", clients_, config_, "normal");
  plans::PrepareQueryPlanArgs args;
  args.query = "error budget policy";
  args.mode = "normal";
  args.code_lang = "go";
  args.planner_trace_id = "trace-1";
  args.planner_cache_key = "key-1";
  plans::PlannerTrace ledger;
  ledger.trace_id = "trace-1";
  ledger.source = "shared_multi_root";
  ledger.outcome = "success";
  ledger.logical_calls = -4;
  args.planner_trace = ledger;
  // Two terms, which is where the count of 2 in the reported stop word record comes from.
  args.stopword_terms = std::vector<std::string>{"policy", "the"};
  args.stopword_source = "project";
  args.stopword_digest = "d1";
  args.stopword_path = "/p/.kavri/stopwords.txt";
  auto prepared = std::make_shared<plans::PreparedNoIndexQuery>(plans::prepare_query_plan(build, args));

  NoIndexHybridSearchOptions options;
  options.prepared_query = prepared;
  Seen seen;
  NoIndexEntryServices services = recording(seen);
  // A planner that fails the test when called, so reuse of the prepared plans is checked directly
  // and not just inferred from their number.
  services.plan = [](auto&&...) -> PlannerRun {
    ADD_FAILURE() << "a prepared plan is never re-planned";
    return {};
  };
  const Call shared = call("error budget policy", options, services);
  EXPECT_EQ(seen.plans.size(), build.plans.size());
  EXPECT_EQ(seen.request.planner_logical_calls, 0);  // a negative ledger count hands 0
  const ordered_json& r = shared.report;
  EXPECT_EQ(r["planner_source"], "shared_multi_root");
  EXPECT_EQ(r["planner_outcome"], "success");
  // True because the ledger came with the plan; the test of the real planner expects false for a
  // request that planned for itself.
  EXPECT_EQ(r["planner_ledger_reference_only"], true);
  EXPECT_EQ(r["planner_trace_id"], "trace-1");
  EXPECT_EQ(r["planner_cache_key"], "key-1");
  EXPECT_EQ(r["stopwords"].dump(), R"({"source":"project","digest":"d1","count":2,"path":"/p/.kavri/stopwords.txt"})");

  // Without prepared stopwords the list is resolved from the path, as without a plan.
  write(".kavri/stopwords.txt", "budget\n");
  // A copy is changed so that the first prepared plan stays as it was. Only the terms are cleared;
  // the other stop word fields keep their old values.
  auto bare = std::make_shared<plans::PreparedNoIndexQuery>(*prepared);
  bare->stopword_terms.reset();
  options.prepared_query = bare;
  const Call resolved = call("error budget policy", options, recording(seen));
  EXPECT_EQ(resolved.report["stopwords"]["source"], "project");
  // The count is the telling check: 1 is the single word in the file just written, 2 would be the
  // prepared list. The source reads "project" either way.
  EXPECT_EQ(resolved.report["stopwords"]["count"], 1);

  // A plan prepared for another request fails after the session has ended.
  options.mode = "fast";
  // The inner handler checks the message and throws again, so that EXPECT_THROW still sees the
  // exception and can check its type.
  EXPECT_THROW(
      {
        try {
          call("error budget policy", options, recording(seen));
        } catch (const rt::ValueError& error) {
          EXPECT_STREQ(error.what(), "prepared query plan is incompatible with root execution request");
          throw;
        }
      },
      rt::ValueError);
  EXPECT_FALSE(perf::end_trace_session().has_value());
}

TEST_F(PipelineEntryTest, DriverFailureEndsTheSessionAndLeavesEveryScope) {
  NoIndexEntryServices services;
  services.driver = [](auto&&...) -> Rows { throw rt::OSError(5, "disk went away"); };
  // The capture is held here and not in call(), because the sink has to be inspected after the
  // exception has passed.
  perf::capture_trace_reports capture;
  EXPECT_THROW(noindex_hybrid_search("error budget", root_, config_, clients_, mode("normal"), services),
               rt::OSError);
  EXPECT_EQ(capture.sink().size(), 1u);  // the session was ended and reported
  EXPECT_FALSE(perf::end_trace_session().has_value());
  EXPECT_FALSE(code_paths::bound_code_rescue_scope());
  // The query must be signed off on the error path too, or the count would stay at 1 for whatever
  // runs next.
  EXPECT_EQ(resilience::get_query_signal().active_count(), 0);
}

// A request deadline that a real scan over a large tree overruns must surface as
// an incomplete page with its reason, never as a complete (possibly empty) one.
TEST_F(PipelineEntryTest, DeadlineOverrunOnALargeTreeIsReportedIncomplete) {
  std::string body;
  // Each line holds all three query words, so every one of the 2000 files matches: 400,000
  // matching lines over 50 directories of 40 files each.
  for (int line = 0; line < 200; ++line) body += "retention budget window " + std::to_string(line) + " quota\n";
  for (int i = 0; i < 2000; ++i) write("bulk/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt", body);

  NoIndexHybridSearchOptions options = mode("normal");
  // 50 ms from now, set after the files are written so that writing them does not use up the time.
  options.deadline_s = rg_status::monotonic_now() + 0.05;
  const Call result = call("retention budget quota", options);
  ASSERT_TRUE(result.report.contains("noindex"));
  const ordered_json& reasons = result.report["noindex"]["degrade_reason"];
  ASSERT_TRUE(reasons.is_array()) << result.report["noindex"].dump();
  bool incomplete = false;
  // One reason containing any of the three substrings is enough; other reasons may stand beside
  // it.
  for (const auto& reason : reasons) {
    const std::string text = reason.get<std::string>();
    if (text.find("deadline") != std::string::npos || text.find("budget_exhausted") != std::string::npos ||
        text.find("capacity_exhausted") != std::string::npos) {
      incomplete = true;
    }
  }
  EXPECT_TRUE(incomplete) << reasons.dump();
  // So short a deadline may leave the page empty or partial, so its size is not checked, only that
  // no returned path contains "secret".
  for (const auto& row : result.page) EXPECT_THAT(row.file_path, ::testing::Not(HasSubstr("secret")));
}

// An explicit intent is trimmed and wins outright. Otherwise the texts of the phrases, expand and
// reasoning plans are joined with " | ", and code mode adds the code_hyde text.
TEST(SelectPipelineIntentTest, ExplicitIntentWinsElsePlanTextsInModeOrder) {
  auto p = [](std::string name, std::string text) {
    NoIndexQueryPlan plan;
    plan.name = std::move(name);
    plan.query_text = std::move(text);
    return plan;
  };
  const std::vector<NoIndexQueryPlan> plans = {p("nlp", "nlp text"), p("code_hyde", "func Freeze()"),
                                               p("phrases", "error budget"), p("expand_0", "release freeze"),
                                               p("reasoning", "why releases stop")};
  EXPECT_EQ(select_pipeline_intent("  spent budget  ", plans), "spent budget");
  const std::string long_intent(1200, 'x');
  EXPECT_EQ(select_pipeline_intent(long_intent, plans), long_intent);  // an explicit intent is not capped
  EXPECT_EQ(select_pipeline_intent("   ", plans), "error budget | release freeze | why releases stop");
  EXPECT_EQ(select_pipeline_intent(std::nullopt, plans, /*code_mode=*/true),
            "func Freeze() | error budget | release freeze | why releases stop");
  // Texts are trimmed before duplicates are dropped, so " same " and "same" leave one entry.
  EXPECT_EQ(select_pipeline_intent(std::nullopt, {p("phrases", " same "), p("expand_1", "same")}), "same");
  // None of these three plans counts outside code mode, and with nothing to join the result is no
  // intent at all, not an empty string.
  EXPECT_EQ(select_pipeline_intent(std::nullopt, {p("nlp", "a"), p("hyde", "b"), p("code_hyde", "c")}),
            std::nullopt);
  // A derived intent is capped at 900 characters, so 999 come back as 900; the explicit one above
  // kept all its 1200.
  EXPECT_EQ(select_pipeline_intent(std::nullopt, {p("reasoning", std::string(999, 'r') + " ")}),
            std::string(900, 'r'));
}

}  // namespace
}  // namespace kavri::local_search::search
