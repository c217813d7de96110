// The final-sort stage against a scripted chat endpoint on 127.0.0.1: what the
// model answers can reorder the page, but never add, repeat or lose a row.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/json_text.h"
#include "model_endpoint_server.h"

namespace kavri::local_search::llm_final_sort {
namespace {

using test_support::make_json;
using test_support::ModelEndpointServer;

// Builds a row whose text repeats only its path, so it names none of the anchors used below.
// fused_score stays unset unless a test passes one.
SearchResult row(const std::string& path, double score = 1.0, std::optional<double> fused = std::nullopt) {
  SearchResult r(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 2, score);
  r.fused_score = fused;
  return r;
}

std::vector<std::string> paths(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

// The ids are "r" plus the 0-based place of a candidate in the prompt, so r5 is the sixth card.
std::string ids_answer(const std::vector<std::string>& ids) {
  return Json{{"ranked_result_ids", ids}}.dump();
}

// Runs the stage against a local scripted server. A test first scripts the replies with answer(),
// then builds clients from settings that point at the server, calls apply_llm_final_sort and reads
// back the page, the meta and the recorded requests. The settings have no decision or ask
// endpoint, so tests that need those routes add them.
class FinalSortStage : public ::testing::Test {
 protected:
  config::Settings settings() const {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    return s;
  }
  std::shared_ptr<clients::Clients> bundle() const { return clients::Clients::from_settings(settings()); }
  void answer(std::vector<std::string> texts) {
    std::vector<test_support::ScriptedResponse> responses;
    for (auto& t : texts) responses.push_back(test_support::make_chat_stream({t}));
    server_.script("/v1/chat/completions", std::move(responses));
  }
  // Counts since the server started, so a loop that scripts repeatedly compares with the count
  // taken before its call.
  std::size_t chat_requests() const { return server_.requests("/v1/chat/completions").size(); }
  // The last message holds the prompt as JSON inside a string, so it is parsed a second time after
  // the request body.
  Json user_prompt(std::size_t i) const {
    return rt::json_text::loads(
        server_.requests("/v1/chat/completions")[i].json()["messages"].back()["content"].get<std::string>());
  }

  // A visible page of four files and two more window rows.
  Rows page_{row("a.md"), row("b.md"), row("c.md"), row("d.md")};
  // The order fixes the ids: r0 to r3 are the page rows, r4 is e.md and r5 is f.md, both off the
  // visible page.
  Rows window_{row("a.md"), row("b.md"), row("c.md"), row("d.md"), row("e.md"), row("f.md")};
  ModelEndpointServer server_;
  // Tests count requests and expect fresh answers, so a test that opens its own scope sets
  // KAVRI_NO_CACHE again in its own map.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_NO_CACHE", "1"}}};
};

TEST_F(FinalSortStage, AValidAnswerOrdersThePageAndThePromptCarriesTheWindow) {
  // r1, r0, r5, r2 reads as b, a, f, c: the answer sets the order, brings in f.md from outside the
  // page and leaves out d.md.
  answer({ids_answer({"r1", "r0", "r5", "r2"})});
  auto clients = bundle();
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  auto [page, meta] = apply_llm_final_sort("who built the mill", window_, *clients, options);
  EXPECT_EQ(paths(page), (std::vector<std::string>{"b.md", "a.md", "f.md", "c.md"}));
  EXPECT_EQ(meta["reason"], "selected");
  EXPECT_EQ(meta["selected"], 4);
  EXPECT_EQ(meta["fallback_fill"], 0);
  EXPECT_EQ(meta["selection_attempts"], 1);
  EXPECT_EQ(meta["cache_hit"], 0);
  EXPECT_EQ(meta["llm_route"], "baseline_llm");
  EXPECT_EQ(meta["sampling_policy"], "default");
  EXPECT_EQ(meta["ranking_revision"].get<std::string>().size(), 64u);
  ASSERT_EQ(chat_requests(), 1u);
  const Json body = server_.requests("/v1/chat/completions")[0].json();
  EXPECT_EQ(body["messages"][0]["content"], std::string(LLM_FINAL_SORT_SYSTEM_PROMPT));
  const Json prompt = user_prompt(0);
  EXPECT_EQ(prompt["question"], "who built the mill");
  EXPECT_EQ(prompt["expected_count"], 4);
  ASSERT_EQ(prompt["candidates"].size(), 6u);
  EXPECT_EQ(prompt["candidates"][4]["id"], "r4");
  // visible_rank is the 1-based place on the fallback page and null for a row that is not on it,
  // while ids count from 0; that is why r1 has rank 2.
  EXPECT_EQ(prompt["candidates"][4]["visible_rank"], nullptr);
  EXPECT_EQ(prompt["candidates"][1]["visible_rank"], 2);
}

TEST_F(FinalSortStage, AnAnswerThatWouldAddRepeatOrDropRowsPublishesTheFallbackPage) {
  // The answer is judged as a whole: in the first case three of four ids are valid, and still none
  // of them is used. Ids are compared after trimming, so " r4" repeats r4.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"a row that is not in the window", ids_answer({"r0", "r1", "r2", "r99"})},
      {"a repeated row", ids_answer({"r0", "r0", "r1", "r2"})},
      {"a repeat hidden by blanks", ids_answer({"r4", " r4", "r1", "r2"})},
      {"dropped rows", ids_answer({"r5", "r4"})},
      {"more rows than the page", ids_answer({"r0", "r1", "r2", "r3", "r4"})},
      {"ids that are not strings", R"({"ranked_result_ids": [0, 1, 2, 3]})"},
      {"no id list", R"({"answer": "r1"})"},
      {"prose", "r5 is clearly the best passage"},
  };
  for (const auto& [label, text] : bad) {
    SCOPED_TRACE(label);
    const std::size_t before = chat_requests();
    answer({text});
    auto clients = bundle();
    FinalSortOptions options;
    options.top_k = 4;
    options.fallback_results = page_;
    auto [page, meta] = apply_llm_final_sort("who built the mill", window_, *clients, options);
    EXPECT_EQ(paths(page), paths(page_));
    EXPECT_EQ(meta["reason"], "empty_or_invalid_selection");
    // One repair request follows the first bad answer; when that fails too, the fallback page is
    // published as it stands.
    EXPECT_EQ(meta["selection_attempts"], 2);
    EXPECT_EQ(meta["invalid_selection_retries"], 1);
    EXPECT_EQ(meta["invalid_selection_reason"], "empty_or_invalid_selection");
    EXPECT_EQ(meta["fallback_feedback_guard"], 0);
    EXPECT_EQ(meta["page_diversity_dropped"], 0);
    ASSERT_EQ(chat_requests(), before + 2);
    const Json repair = user_prompt(before + 1);
    // The repair prompt quotes at most the first 200 characters of the rejected text.
    EXPECT_EQ(repair["previous_invalid_output_preview"], text.substr(0, 200));
    EXPECT_TRUE(repair.contains("retry_instruction"));
  }
}

TEST_F(FinalSortStage, TheRepairRetryCanStillDeliverTheSelection) {
  // The second reply wraps its JSON in a Markdown fence, which the parser has to see through.
  answer({"not json at all", "```json\n" + ids_answer({"r1", "r0", "r3", "r2"}) + "\n```"});
  auto clients = bundle();
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  auto [page, meta] = apply_llm_final_sort("q", window_, *clients, options);
  EXPECT_EQ(paths(page), (std::vector<std::string>{"b.md", "a.md", "d.md", "c.md"}));
  EXPECT_EQ(meta["reason"], "selected");
  EXPECT_EQ(meta["selection_attempts"], 2);
  // The preview of the rejected first answer stays in the meta even though the second one was
  // used.
  EXPECT_EQ(meta["invalid_selection_raw_preview"], "not json at all");
  EXPECT_EQ(meta["finish_reason"], "stop");
}

TEST_F(FinalSortStage, RepeatedKeysLandOnceAndSelectorOnlyRowsNeverFill) {
  // r1 and r2 are the same unit; the state row s.md may only come in when chosen.
  const Rows candidates = {row("a.md"), row("b.md"), row("b.md"), row("s.md"), row("w.md")};
  const Rows fallback = {row("a.md"), row("b.md")};
  // The four ids differ, so the answer is valid, but r1 and r2 share a key and give one row. Only
  // s.md is left to fill the fourth slot, and a selector-only row may not, so the page stays at
  // three.
  answer({ids_answer({"r1", "r2", "r0", "r4"})});
  auto clients = bundle();
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = fallback;
  options.selector_only_keys = KeySet{shared::noindex_result_key(row("s.md"))};
  auto [page, meta] = apply_llm_final_sort("q", candidates, *clients, options);
  EXPECT_EQ(paths(page), (std::vector<std::string>{"b.md", "a.md", "w.md"}));
  // Counts the accepted ids, not the rows that reached the page.
  EXPECT_EQ(meta["selected"], 4);
  EXPECT_EQ(meta["fallback_fill"], 0);
}

TEST_F(FinalSortStage, ShortAnswersOfTheJudgeAreFilledFromTheFallbackPageFirst) {
  config::Settings s = settings();
  s.decision_url = server_.base_url() + "/v1/tarmelion";
  s.decision_model = "judge-model";
  auto clients = clients::Clients::from_settings(s);
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  // Replaces the judge call with a fixed result: f.md and e.md from a window of six. The reason
  // "reordered" marks the order as usable.
  options.seams.decision_judge = [](const Rows& rows, const std::string&, clients::Clients&,
                                    const rt::deadline::Deadline&, std::int64_t window_size) {
    EXPECT_EQ(window_size, 6);
    return std::make_pair(Rows{rows[5], rows[4]}, Json{{"reason", "reordered"}, {"model", "judge-model"}});
  };
  auto [page, meta] = apply_llm_final_sort("q", window_, *clients, options);
  // The judge's picks may not take the two head slots from the fallback page.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"a.md", "b.md", "f.md", "e.md"}));
  EXPECT_EQ(meta["head_guard_restored"], 2);
  EXPECT_EQ(meta["llm_route"], "decision_judge");
  EXPECT_EQ(meta["llm_model"], "judge-model");
  EXPECT_EQ(meta["selected"], 2);
  // Two picks leave two of the four slots open, which a.md and b.md fill before the head guard
  // moves them up.
  EXPECT_EQ(meta["fallback_fill"], 2);
  EXPECT_EQ(meta["cache_hit"], 0);
  EXPECT_FALSE(meta.contains("sampling_policy"));
  EXPECT_EQ(chat_requests(), 0u);

  // A judge without an order hands the window to the chat model.
  answer({ids_answer({"r0", "r1", "r2", "r3"})});
  // The rows come back, but the reason is a timeout, so their order is ignored and the chat model
  // is asked. The judge's report is kept under decision_judge.
  options.seams.decision_judge = [](const Rows& rows, const std::string&, clients::Clients&,
                                    const rt::deadline::Deadline&, std::int64_t) {
    return std::make_pair(rows, Json{{"reason", "timeout"}});
  };
  auto [asked, asked_meta] = apply_llm_final_sort("q", window_, *clients, options);
  EXPECT_EQ(asked_meta["decision_judge"]["reason"], "timeout");
  EXPECT_EQ(asked_meta["llm_route"], "baseline_llm");
  EXPECT_EQ(chat_requests(), 1u);
}

TEST_F(FinalSortStage, GatesPublishTheFallbackPageWithTheirReason) {
  auto clients = bundle();
  clients::Clients no_settings;
  struct Case {
    std::string label;
    Rows candidates;
    std::int64_t top_k;
    clients::Clients* clients;
    rt::deadline::Deadline deadline;
    std::string reason;
    std::vector<std::string> page;
  };
  // No fallback page is given, so the stage publishes the first top_k candidates: none for top_k
  // 0, and four of the six for top_k 4. A negative deadline has passed before the call starts.
  const std::vector<Case> cases = {
      {"top_k 0", window_, 0, clients.get(), {}, "too_few_candidates", {}},
      {"one candidate", {row("a.md")}, 4, clients.get(), {}, "too_few_candidates", {"a.md"}},
      {"deadline passed", window_, 4, clients.get(), rt::deadline::Deadline::after(-1.0), "budget_exhausted",
       {"a.md", "b.md", "c.md", "d.md"}},
      {"no model route", window_, 4, &no_settings, {}, "llm_unavailable", {"a.md", "b.md", "c.md", "d.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FinalSortOptions options;
    options.top_k = c.top_k;
    options.deadline = c.deadline;
    auto [page, meta] = apply_llm_final_sort("q", c.candidates, *c.clients, options);
    EXPECT_EQ(paths(page), c.page);
    EXPECT_EQ(meta["reason"], c.reason);
  }
  EXPECT_EQ(chat_requests(), 0u);
}

TEST_F(FinalSortStage, ATransportFailureIsLoggedAndPublishesTheFallbackPage) {
  // A failed request has its own reason, distinct from an answer that arrived but could not be
  // used.
  server_.script("/v1/chat/completions", {make_json(Json{{"error", "boom"}}, 500)});
  auto clients = bundle();
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  auto [page, meta] = apply_llm_final_sort("q", window_, *clients, options);
  EXPECT_EQ(paths(page), paths(page_));
  EXPECT_EQ(meta["reason"], "llm_error");
}

TEST_F(FinalSortStage, TheTerminalGateAcceptsThePageWholeOrRestoresTheFallback) {
  Rows fallback = {row("a.md"), row("b.md"), row("c.md"), row("d.md"), row("e.md")};
  Rows window = fallback;
  // In the window but not on the fallback page, so choosing it makes it a new member; its low
  // fused score of 0.05 is what the gate turns down below.
  window.push_back(row("weak.md", 1.0, 0.05));
  FinalSortOptions options;
  options.top_k = 5;
  options.fallback_results = fallback;
  options.enforce_terminal_quality = true;
  options.terminal_quality_allow_raw_evidence_with_low_rerank = false;
  auto clients = bundle();

  // Only reorders the five fallback rows. With no new member there is nothing to reject, so the
  // model's order stands.
  answer({ids_answer({"r1", "r0", "r4", "r3", "r2"})});
  auto [kept, kept_meta] = apply_llm_final_sort("zebra", window, *clients, options);
  EXPECT_EQ(paths(kept), (std::vector<std::string>{"b.md", "a.md", "e.md", "d.md", "c.md"}));
  EXPECT_EQ(kept_meta["terminal_quality"],
            (Json{{"enabled", true}, {"dropped", 0}, {"new_members", 0}, {"rejected_new_members", 0},
                  {"rejected_legacy_members", 0}, {"restored_fallback", false}}));

  // r5 puts weak.md in the place of e.md. One rejected newcomer brings back the whole fallback
  // page, including its order, rather than replacing that row alone.
  answer({ids_answer({"r0", "r1", "r2", "r3", "r5"})});
  auto [restored, restored_meta] = apply_llm_final_sort("zebra", window, *clients, options);
  EXPECT_EQ(paths(restored), paths(fallback));
  EXPECT_EQ(restored_meta["terminal_quality"]["new_members"], 1);
  EXPECT_EQ(restored_meta["terminal_quality"]["rejected_new_members"], 1);
  EXPECT_EQ(restored_meta["terminal_quality"]["restored_fallback"], true);
}

TEST_F(FinalSortStage, AFloodOfOneFileCannotEvictDistinctFallbackFiles) {
  Rows window = page_;
  for (int i = 0; i < 3; ++i) {
    SearchResult extra = row("flood.md");
    // Different line ranges, 10 to 11, 20 to 21 and 30 to 31, make the three rows separate units
    // of one file; with equal ranges they would collapse as repeated keys.
    extra.start_line = 10 * (i + 1);
    extra.end_line = extra.start_line + 1;
    window.push_back(extra);
  }
  answer({ids_answer({"r0", "r1", "r4", "r5"})});
  auto clients = bundle();
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  auto [page, meta] = apply_llm_final_sort("q", window, *clients, options);
  // The second flood.md row is dropped and its slot goes to c.md, the first fallback file the page
  // still lacks.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"a.md", "b.md", "flood.md", "c.md"}));
  EXPECT_EQ(meta["page_diversity_dropped"], 1);
}

// The stage runs the guard chain on the selector's page: asked to protect the
// visible top, comparable fallback rows come back in place of ordinary picks,
// unless the membership guard holds those picks as approved members.
TEST_F(FinalSortStage, TheGuardChainRepairsTheSelectionWhenAskedToProtectTheVisibleTop) {
  struct Case {
    std::string label;
    bool protect;
    std::string membership_guard;
    std::vector<std::string> page;
    std::int64_t restored;
  };
  // The same answer puts e.md and f.md in the lower two slots in each case. With protection asked
  // for and no held members, both are replaced, and the restored rows stand as d.md, c.md rather
  // than in fallback order.
  const std::vector<Case> cases = {
      {"not asked", false, "0", {"a.md", "b.md", "e.md", "f.md"}, 0},
      {"asked, picks held as members", true, "1", {"a.md", "b.md", "e.md", "f.md"}, 0},
      {"asked, no member protection", true, "0", {"a.md", "b.md", "d.md", "c.md"}, 2},
  };
  auto clients = bundle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    request_env::use_request_env scope(request_env::EnvMap{
        {"KAVRI_NO_CACHE", "1"}, {std::string(LLM_FINAL_SORT_MEMBERSHIP_GUARD_ENV), c.membership_guard}});
    answer({ids_answer({"r0", "r1", "r4", "r5"})});
    FinalSortOptions options;
    options.top_k = 4;
    options.fallback_results = page_;
    options.protect_visible_top = c.protect;
    auto [page, meta] = apply_llm_final_sort("q", window_, *clients, options);
    EXPECT_EQ(paths(page), c.page);
    EXPECT_EQ(meta["visible_guard_restored"], c.restored);
    EXPECT_EQ(meta["head_guard_restored"], 0);
    // Restored rows are fallback rows, so they count as fill although the model had filled the
    // page.
    EXPECT_EQ(meta["fallback_fill"], c.restored);
    EXPECT_EQ(meta["reason"], "selected");
  }
}

TEST_F(FinalSortStage, TheCodeProfileOrdersOneCardPerVisibleFile) {
  config::Settings s = settings();
  // The ask settings differ from the main ones in address and model, which selects the ask route.
  s.ask_llm_url = server_.localhost_url() + "/v1";
  s.ask_llm_model = "ask-model";
  auto clients = clients::Clients::from_settings(s);
  SearchResult a2 = row("src/a.py");
  // A second piece of src/a.py. The code profile sends one card per file, so four rows become
  // three cards and r2 means src/c.py, not the third row.
  a2.start_line = 40;
  a2.end_line = 44;
  const Rows fallback = {row("src/a.py"), a2, row("tests/test_b.py"), row("src/c.py")};
  answer({ids_answer({"r2", "r0", "r1"})});
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = fallback;
  options.ranking_profile = std::string(PROFILE_CODE_LOCALIZATION);
  options.evidence_states = {Json{{"state_id", "s1"}}};
  auto [page, meta] = apply_llm_final_sort("fix `parse_config` in src/a.py", fallback, *clients, options);
  // The page keeps three rows although top_k is 4, since the second piece of src/a.py is not used
  // as fill.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"src/c.py", "src/a.py", "tests/test_b.py"}));
  EXPECT_EQ(meta["llm_route"], "code_final_sort_ask_llm");
  EXPECT_EQ(meta["llm_model"], "ask-model");
  EXPECT_EQ(meta["candidate_order_policy"], "visible_file_order");
  EXPECT_EQ(meta["selection_provenance"][0], (Json{{"rank", 1}, {"file", "src/c.py"}, {"origin", "selector_chosen"}}));
  const Json body = server_.requests("/v1/chat/completions")[0].json();
  EXPECT_EQ(body["model"], "ask-model");
  EXPECT_EQ(body["messages"][0]["content"], std::string(LLM_CODE_FINAL_SORT_SYSTEM_PROMPT));
  const Json prompt = user_prompt(0);
  EXPECT_EQ(prompt["candidate_count"], 3);
  EXPECT_EQ(prompt["candidates"][1]["role"], "support_or_test");
}

TEST_F(FinalSortStage, TheExplicitRouteAndTheMembershipSwitchComeFromTheRequestEnvironment) {
  // An unset switch means on, but a variable that is set and empty means off.
  const std::vector<std::pair<std::optional<std::string>, bool>> switches = {
      {std::nullopt, true}, {"0", false}, {"", false}, {"TRUE", true}, {"yes", true}};
  for (const auto& [value, enabled] : switches) {
    SCOPED_TRACE(value.value_or("<unset>"));
    request_env::EnvMap env{{"KAVRI_NO_CACHE", "1"}, {"KAVRI_LLM_FINAL_SORT_MODEL", "  sorter-qwen3-8b "}};
    if (value) env.emplace(std::string(LLM_FINAL_SORT_MEMBERSHIP_GUARD_ENV), *value);
    request_env::use_request_env scope(std::move(env));
    const std::size_t before = chat_requests();
    answer({ids_answer({"r0", "r1", "r2", "r3"})});
    auto clients = bundle();
    FinalSortOptions options;
    options.top_k = 4;
    options.fallback_results = page_;
    auto [page, meta] = apply_llm_final_sort("q", window_, *clients, options);
    EXPECT_EQ(meta["selected_membership_guard_enabled"], enabled);
    EXPECT_EQ(meta["llm_route"], "final_sort_override_llm");
    EXPECT_EQ(meta["llm_model"], "sorter-qwen3-8b");
    // The sampling policy follows the model name: this one gets the deterministic policy, while
    // plain-model in the first test gets the default.
    EXPECT_EQ(meta["sampling_policy"], "qwen3_deterministic");
    ASSERT_EQ(chat_requests(), before + 1);
    EXPECT_EQ(server_.requests("/v1/chat/completions")[before].json()["model"], "sorter-qwen3-8b");
  }
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort

namespace kavri::local_search::llm_final_sort {
namespace {

TEST_F(FinalSortStage, TheAnchorTraceIsWrittenOnlyWhereItsSwitchAndTheExitAllowIt) {
  request_env::use_request_env trace(request_env::EnvMap{{"KAVRI_NO_CACHE", "1"},
                                                         {std::string(LLM_ANCHOR_COVERAGE_TRACE_ENV), "on"}});
  clients::Clients no_settings;
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  options.feedback_anchors = {"Harborview"};
  // This exit still writes the trace. One feedback anchor was given and none of the window texts
  // names it, so the window count is 0.
  auto [unavailable, unavailable_meta] = apply_llm_final_sort("Who rebuilt Harborview?", window_, no_settings, options);
  EXPECT_EQ(unavailable_meta["reason"], "llm_unavailable");
  ASSERT_TRUE(unavailable_meta.contains("anchor_coverage"));
  EXPECT_EQ(unavailable_meta["anchor_coverage"]["feedback"]["anchors"], 1);
  EXPECT_EQ(unavailable_meta["anchor_coverage"]["feedback"]["candidate_window"], 0);

  // The deadline is checked before the model route: the same clients without settings now give
  // budget_exhausted, and this exit writes no trace.
  options.deadline = rt::deadline::Deadline::after(-1.0);
  auto [late, late_meta] = apply_llm_final_sort("q", window_, no_settings, options);
  EXPECT_EQ(late_meta["reason"], "budget_exhausted");
  EXPECT_FALSE(late_meta.contains("anchor_coverage"));
}

TEST_F(FinalSortStage, DeclaredUnitsStayWithTheirJudgeOutsideTheCodeProfile) {
  config::Settings s = settings();
  s.decision_url = server_.base_url() + "/v1/tarmelion";
  s.decision_model = "judge-model";
  auto clients = clients::Clients::from_settings(s);
  Rows cards = window_;
  // With a judge configured and each row marked, the stage leaves the order alone and returns the
  // first top_k cards; one unmarked row would end that.
  for (auto& card : cards) card.judged_by_header = true;
  FinalSortOptions options;
  options.top_k = 4;
  auto [page, meta] = apply_llm_final_sort("q", cards, *clients, options);
  EXPECT_EQ(meta["reason"], "declared_units");
  EXPECT_EQ(paths(page), (std::vector<std::string>{"a.md", "b.md", "c.md", "d.md"}));

  answer({ids_answer({"r1", "r0", "r2", "r3"})});
  // The code profile ignores the marks and asks the chat model about the same cards.
  options.ranking_profile = std::string(PROFILE_CODE_LOCALIZATION);
  auto [code_page, code_meta] = apply_llm_final_sort("q", cards, *clients, options);
  EXPECT_EQ(code_meta["reason"], "selected");
  EXPECT_EQ(paths(code_page), (std::vector<std::string>{"b.md", "a.md", "c.md", "d.md"}));
  EXPECT_FALSE(code_meta.contains("decision_judge"));
}

// With no judge of its own the stage asks the document decision judge over the
// decision endpoint; its order becomes the selection and the chat model is not asked.
TEST_F(FinalSortStage, TheDocumentDecisionJudgeOrdersTheWindowByDefault) {
  config::Settings s = settings();
  s.decision_url = server_.base_url();
  s.decision_model = "judge-model";
  auto clients = clients::Clients::from_settings(s);
  // The keys q0 to q5 follow the window order, so f.md scores highest with 0.9 and a.md lowest
  // with 0.1. The best four are f, e, d, c.
  server_.script("/v1/tarmelion", {test_support::make_decision({{"q0", 0.1}, {"q1", 0.2}, {"q2", 0.3},
                                                                 {"q3", 0.4}, {"q4", 0.5}, {"q5", 0.9}})});
  FinalSortOptions options;
  options.top_k = 4;
  options.fallback_results = page_;
  auto [page, meta] = apply_llm_final_sort("q", window_, *clients, options);
  EXPECT_EQ(server_.requests("/v1/tarmelion").size(), 1u);
  EXPECT_EQ(meta["llm_route"], "decision_judge");
  EXPECT_EQ(chat_requests(), 0u);
  ASSERT_EQ(page.size(), 4u);
  // The judge's four picks f, e, d, c: the head guard seats the fallback head a, b
  // and evicts d and c; the restore of approved members puts them back into the
  // lowest slots no pick holds.
  EXPECT_EQ(meta["head_guard_restored"], 2);
  EXPECT_EQ(meta["selected_membership_restored"], 2);
  // After the head guard the page is a, b, f, e. Slots 2 and 1 hold no pick, so d.md goes into
  // slot 2 and c.md into slot 1, which pushes the fallback head out again.
  EXPECT_EQ(paths(page), (std::vector<std::string>{"c.md", "d.md", "f.md", "e.md"}));
}

// Ten plain rows and one window row that names a feedback anchor no page row names.
TEST_F(FinalSortStage, TheSetSufficiencyGuardTracesASelectionAndSwapsOnlyWhenSwitchedOnOrInTheRescue) {
  // Ten rows, because the guard does nothing on a page of five.
  Rows fallback;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    fallback.push_back(row("p" + std::to_string(i), 0.5));
    ids.push_back("r" + std::to_string(i));
  }
  Rows window = fallback;
  // Has the same score as the page rows, so no tail row is strong enough to keep its slot; its
  // text names the anchor, which row() could not provide.
  SearchResult gaining(-1, "g", "the Greyhaven Abbey ledger", std::nullopt, std::nullopt, 1, 2, 0.5);
  window.push_back(gaining);
  std::vector<std::string> swapped = paths(fallback);
  swapped.back() = "g";
  // Leaves the switch unset when flag is empty, which differs from setting it to a value, and
  // returns page and meta by value so they outlive the clients and the scope.
  auto run = [&](const std::string& text, std::optional<std::string> flag) {
    request_env::EnvMap env{{"KAVRI_NO_CACHE", "1"}};
    if (flag) env[std::string(LLM_SET_SUFFICIENCY_GUARD_ENV)] = *flag;
    request_env::use_request_env scope(env);
    answer({text});
    auto clients = bundle();
    FinalSortOptions options;
    options.top_k = 10;
    options.fallback_results = fallback;
    options.feedback_anchors = {"Greyhaven Abbey"};
    return apply_llm_final_sort("zzz", window, *clients, options);
  };

  // Unset means trace mode: the model's page is published and the meta only names the swap that
  // would have happened.
  auto [traced, traced_meta] = run(ids_answer(ids), std::nullopt);
  EXPECT_EQ(traced_meta["reason"], "selected");
  EXPECT_EQ(paths(traced), paths(fallback));
  EXPECT_EQ(traced_meta["set_sufficiency_guard_enabled"], 0);
  EXPECT_EQ(traced_meta["set_sufficiency_would_promote"], 1);
  EXPECT_EQ(traced_meta["set_sufficiency_would_promote_file"], "g");
  EXPECT_EQ(traced_meta["set_sufficiency_promoted"], 0);

  auto [promoted, promoted_meta] = run(ids_answer(ids), "1");
  EXPECT_EQ(paths(promoted), swapped);
  EXPECT_EQ(promoted_meta["set_sufficiency_promoted"], 1);
  EXPECT_EQ(promoted_meta["set_sufficiency_promoted_rank"], 10);
  EXPECT_EQ(promoted_meta["set_sufficiency_displaced_file"], "p9");

  // Without a usable selection the rescue of the fallback page always swaps.
  auto [rescued, rescued_meta] = run("no ids here", std::nullopt);
  EXPECT_EQ(rescued_meta["reason"], "empty_or_invalid_selection");
  EXPECT_EQ(paths(rescued), swapped);
  // Reads 1 although the switch is unset, since the rescue turns promotion on itself.
  EXPECT_EQ(rescued_meta["set_sufficiency_guard_enabled"], 1);
  EXPECT_EQ(rescued_meta["set_sufficiency_promoted_file"], "g");
}

}  // namespace
}  // namespace kavri::local_search::llm_final_sort
