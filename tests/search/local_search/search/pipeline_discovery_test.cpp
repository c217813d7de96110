// The feedback round's discovery slots bound to the final sort's discovery lane:
// the lane runs on a timed worker of the round, against a scripted chat endpoint
// on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/config/settings.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/json_text.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/llm_final_sort/discovery.h"
#include "kavri/search/local_search/search/pipeline_discovery.h"
#include "model_endpoint_server.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;

SearchResult row(const std::string& file) {
  return SearchResult(-1, file, "text of " + file, std::nullopt, std::nullopt, 1, 5, 0.5);
}

std::vector<std::string> files(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

TEST(RoundDiscovery, TheRoundSeatsWhatTheModelNamesFromThePoolBeyondTheLegacyWindow) {
  test_support::ModelEndpointServer server;
  request_env::use_request_env env{request_env::EnvMap{{"KAVRI_NO_CACHE", "1"}}};
  // The page is r0..r9 of the prompt, the first unseen pool rows r10, r11, ...
  server.script("/v1/chat/completions",
                {test_support::make_chat_stream({ordered_json{{"ranked_result_ids", {"r11"}}}.dump()})});
  config::Settings settings;
  settings.llm_url = server.base_url() + "/v1";
  settings.llm_model = "plain-model";
  settings.llm_api_format = "chat";

  LateStagesInput input;
  for (int i = 0; i < 10; ++i) input.current_page.push_back(row("page" + std::to_string(i) + ".md"));
  input.legacy_window = input.current_page;
  input.legacy_window.push_back(row("legacy.md"));
  input.ultra_fused = input.legacy_window;
  for (int i = 0; i < 50; ++i) input.ultra_fused.push_back(row("pool" + std::to_string(i) + ".md"));

  struct Case {
    const char* what;
    bool code_mode;
    std::vector<std::string> tail;
    std::size_t model_calls;
  };
  for (const Case& c : std::vector<Case>{{"document mode", false, {"page8.md", "pool1.md"}, 1},
                                         {"code mode never runs the lane", true, {"page8.md", "page9.md"}, 0}}) {
    SCOPED_TRACE(c.what);
    UltraRoundState state;
    state.query = "who rebuilt the mill";
    state.clients = clients::Clients::from_settings(settings);
    state.top_k = 10;
    state.code_mode = c.code_mode;
    state.ultra_budget_deadline_s = rg_status::monotonic_now() + 30.0;
    UltraRoundServices services;
    bind_round_discovery(services);
    // The window the driver sizes for this pool on a small store, where code mode
    // sizes it too: the whole pool fits one prompt.
    services.discovery_window = llm_final_sort::llm_discovery_window(
        static_cast<std::int64_t>(input.ultra_fused.size()), 0, /*small_store=*/true, c.code_mode);
    ASSERT_EQ(services.discovery_window, 61);
    ordered_json meta = ordered_json::object();
    UltraRound round(state, meta, services);
    const std::size_t before = server.requests("/v1/chat/completions").size();
    perf::start_trace_session("q", "ultra");
    const Rows page = round.run_late_stages(input);
    const ordered_json report = perf::end_trace_session().value();
    ASSERT_EQ(page.size(), 10u);
    EXPECT_EQ(files({page[8], page[9]}), c.tail);
    EXPECT_EQ(server.requests("/v1/chat/completions").size() - before, c.model_calls);
    if (c.code_mode) {
      EXPECT_FALSE(round.meta().contains("llm_discovery"));
      continue;
    }
    const ordered_json& discovery = round.meta()["llm_discovery"];
    EXPECT_EQ(discovery["reason"], "seated");
    EXPECT_EQ(discovery["seats"], 1);
    EXPECT_EQ(discovery["candidate_count"], 50);  // the window of 61 less the page of 10 and the legacy row
    EXPECT_TRUE(report["stages_ms"].contains("ultra_feedback_llm_discovery"));
    const ordered_json prompt = rt::json_text::loads(
        server.requests("/v1/chat/completions").back().json()["messages"].back()["content"].get<std::string>());
    EXPECT_EQ(prompt["expected_count"], 2);
    EXPECT_EQ(prompt["candidates"][0]["title"], "pool0.md");
  }
}

}  // namespace
}  // namespace kavri::local_search::search
