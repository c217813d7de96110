// The ultra round's evidence-state lane bound to a real source: the round hands
// the lane its grounding rows and publishes what it found.
#include <gtest/gtest.h>

#include "kavri/core/perf.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "model_endpoint_server.h"
#include "project_tree.h"

namespace kavri::local_search::search {
namespace {

using Json = nlohmann::ordered_json;

// The controller's answer in the form the request asked for.
kavri::test_support::ScriptedResponse answer(const kavri::test_support::RecordedRequest& request,
                                             const std::string& text) {
  // Without a "stream" field the request counts as not streaming. The text is the same in both
  // forms.
  return request.json().value("stream", false) ? kavri::test_support::make_chat_stream({text})
                                               : kavri::test_support::make_chat_completion(text);
}

// The rows differ in file and content alone; the remaining values are fixed because the tests do
// not depend on them.
SearchResult row(const std::string& file, const std::string& content) {
  return SearchResult(-1, file, content, std::nullopt, std::nullopt, 1, 3, 0.5);
}

// Adds two pages about the same person to the tree and scripts both model routes on a local
// server. `state()` builds a round whose clients point at that server, so the lane makes real
// requests and gets fixed answers.
class EvidenceStateLaneTest : public test_support::ProjectTreeTest {
 protected:
  void SetUp() override {
    ProjectTreeTest::SetUp();
    // A fatal failure in the base setup returns from that function alone. This check keeps the
    // setup from going on without a usable tree.
    if (HasFatalFailure()) return;
    write("people/babbage.md", "# Charles Babbage\n\nCharles Babbage was born in London.\n");
    write("history/engines.md", "# Engines\n\nCharles Babbage designed the difference engine.\n");
    // The quote is copied word for word from the page row the test passes in, and the target is
    // named in both files written above, so the lane has two files to choose between.
    const Json reply{{"states", Json::array({{{"evidence_id", "E1"},
                                              {"quote", "founded by Charles Babbage"},
                                              {"target", "Charles Babbage"},
                                              {"slot", "born"},
                                              {"category", "bridge_entity"}}})}};
    server_.on("/v1/chat/completions", [reply](const kavri::test_support::RecordedRequest& request) {
      return answer(request, reply.dump());
    });
    server_.on("/v1/rerank", [](const kavri::test_support::RecordedRequest& request) {
      std::vector<double> scores;
      const Json body = request.json();
      for (const auto& document : body["documents"]) {
        // Scores 0.9 for a passage with "born in London" and 0.2 for others, so people/babbage.md
        // beats history/engines.md. Searching the dumped JSON works whether a document is a plain
        // string or an object.
        scores.push_back(document.dump().find("born in London") != std::string::npos ? 0.9 : 0.2);
      }
      return kavri::test_support::make_local_rerank(scores);
    });
  }

  UltraRoundState state(const std::string& query) {
    config::Settings s;
    // The chat URL includes "/v1" and the rerank URL does not, yet both must end up at the
    // "/v1/..." handlers registered in `SetUp`.
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "controller-model";
    s.llm_api_format = "chat";
    s.rerank_url = server_.base_url();
    s.rerank_model = "Qwen/Qwen3-Reranker-4B";
    UltraRoundState round;
    round.query = query;
    round.clients = clients::Clients::from_settings(s);
    round.top_k = 2;
    // Sixty seconds for the round and the request alike, so that time does not decide the outcome.
    round.ultra_budget_deadline_s = rg_status::monotonic_now() + 60.0;
    round.request_deadline_s = round.ultra_budget_deadline_s;
    round.rerank_cache = std::make_shared<rerank::RerankCache>();
    round.source = std::make_shared<LocalFsSource>(args());
    return round;
  }

  kavri::test_support::ModelEndpointServer server_;
};

TEST_F(EvidenceStateLaneTest, TheRoundRunsTheLaneOnItsSourceAndPublishesItsAdmissions) {
  UltraRoundServices services;
  services.evidence_state_beam = evidence_state_beam;
  std::size_t state_candidates = 0;
  // Stands in for the model sort: it notes how many selector-only keys arrived and returns the
  // fallback order unchanged. If no state inputs arrive, the count stays zero.
  services.final_sort = [&](const std::string&, const Rows& candidates, const std::shared_ptr<clients::Clients>&,
                            const UltraRoundServices::FinalSortCall& call) {
    if (call.state_inputs) state_candidates = call.state_inputs->selector_only_keys.size();
    return SelectorResult{call.fallback_results, Json{{"enabled", true}, {"seen", candidates.size()}}};
  };
  LateStagesInput input;
  input.current_page = {row("society.md", "The Analytical Society was founded by Charles Babbage in 1812.")};
  input.legacy_window = input.current_page;
  input.first_round_results = input.current_page;

  Json meta = Json::object();
  UltraRound round(state("Where was the founder of the Analytical Society born?"), meta, services);
  perf::start_trace_session("q", "ultra");
  // Both calls have to run while the trace session is open, because the lane's record and its
  // stage time are read from that session's report.
  round.finish(round.run_late_stages(input));
  const Json report = perf::end_trace_session().value();
  const Json& lane = report["noindex"]["ultra_feedback"]["evidence_state"];
  EXPECT_EQ(lane["status"], "selected") << lane.dump(1);
  EXPECT_EQ(lane["states"][0]["selected"][0]["file"], "people/babbage.md");
  EXPECT_TRUE(lane.contains("budget_remaining_s"));
  // Ties the two ends together: the number of candidates the lane reports as selected must equal
  // the number the final sort received.
  EXPECT_EQ(state_candidates, lane["selected_candidates"].get<std::size_t>());
  EXPECT_TRUE(report["stages_ms"].contains("ultra_evidence_state"));

  // A round without a source has no lane to run.
  UltraRoundState sourceless = state("q");
  sourceless.source = nullptr;
  EXPECT_EQ(evidence_state_beam("q", input.current_page, sourceless).meta["skip_reason"], "lane_unavailable");
}

}  // namespace
}  // namespace kavri::local_search::search
