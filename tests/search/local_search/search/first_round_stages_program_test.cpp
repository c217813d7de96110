// The built `kavri search` program runs the stages after its first-round page: in
// normal mode the bridge second pass asks the configured reranker about the files
// a first-round entity leads to, and in ultra mode the feedback round runs to the
// model final sort, which sends its window to the configured chat endpoint. Two
// roots are searched so the explained page carries each root's trace. One of the
// bridge's seven pages names its designer, whose own page names no bridge.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

class FirstRoundStagesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    tree_.write("history/bridge.md",
                "# Kestrel Bridge\n\nThe Kestrel Bridge was designed by Marta Vellacourt and opened in 1931.\n");
    tree_.write("history/engineer.md",
                "# Engineers of the valley\n\nMarta Vellacourt studied engineering at Orvane Polytechnic.\n");
    for (const char* topic : {"traffic", "repairs", "tolls", "lighting", "paint", "flooding"}) {
      tree_.write(std::string("history/") + topic + ".md", std::string("# Bridge ") + topic +
                                                               "\n\nThe kestrel bridge " + topic +
                                                               " were designed for the river crossing.\n");
    }
    tree_.write("other/notes.md", "# Notes\n\nThe kestrel is a small falcon.\n");
    home_.write("home/.keep", "");
  }

  // The explained page of a two-root search with the given model routes.
  ordered_json search(const std::string& mode, const std::vector<std::string>& routes) {
    std::vector<std::string> env = ts::private_program_env(home_.path("home"));
    env.push_back("NLTK_DATA=" + ts::write_test_tagger(home_.path("nltk")));
    env.insert(env.end(), routes.begin(), routes.end());
    const ts::KavriRun run =
        ts::run_kavri({"search", "--mode", mode, "--json", "--explain", "who designed the kestrel bridge",
                       tree_.path("history"), tree_.path("other")},
                      std::nullopt, std::chrono::seconds(120), env);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    return ordered_json::parse(run.out);
  }

  static bool page_has(const ordered_json& page, const std::string& file) {
    for (const ordered_json& row : page.at("results")) {
      if (row.at("ref").get<std::string>().find(file) != std::string::npos) return true;
    }
    return false;
  }

  static const ordered_json& history_trace(const ordered_json& page) {
    for (const ordered_json& root : page.at("_meta").at("path_traces")) {
      if (root.at("path").get<std::string>().ends_with("history")) return root.at("trace");
    }
    throw std::runtime_error("no trace of the history root in " + page.dump());
  }

  ts::TempTree tree_{"kavri-first-round-tree"};
  ts::TempTree home_{"kavri-first-round-home"};
};

TEST_F(FirstRoundStagesProgram, NormalModeRunsTheBridgePassWithTheConfiguredReranker) {
  ts::ModelEndpointServer server;
  const ordered_json page = search("normal", {"KAVRI_RERANK_URL=" + server.base_url(), "KAVRI_RERANK_MODEL=rr"});
  const ordered_json& bridge = history_trace(page).at("noindex").at("normal_bridge");
  SCOPED_TRACE(bridge.dump());
  // The designer's name led to her own page, which the reranker admitted into a
  // free seat of the page.
  EXPECT_TRUE(bridge.at("skip_reason").is_null());
  EXPECT_EQ(bridge.at("fresh_candidate_files"), ordered_json::array({"engineer.md"}));
  ASSERT_EQ(bridge.at("admitted").size(), 1u);
  EXPECT_EQ(bridge.at("admitted").at(0).at("file"), "engineer.md");
  EXPECT_EQ(bridge.at("page_merge").at("filled"), 1);
  EXPECT_TRUE(page_has(page, "engineer.md"));
  EXPECT_FALSE(server.requests("/rerank").empty() && server.requests("/v1/rerank").empty());

  // Without a reranker the pass says why it did not run, and the page lacks her page.
  const ordered_json plain = search("normal", {});
  EXPECT_EQ(history_trace(plain).at("noindex").at("normal_bridge").dump(),
            R"({"enabled":true,"skip_reason":"rerank_unavailable"})");
  EXPECT_FALSE(page_has(plain, "engineer.md"));
}

TEST_F(FirstRoundStagesProgram, UltraModeRunsTheFeedbackRoundToTheModelFinalSort) {
  ts::ModelEndpointServer server;
  const ordered_json page = search("ultra", {"KAVRI_LLM_URL=" + server.base_url() + "/v1", "KAVRI_LLM_MODEL=chat"});
  const ordered_json& round = history_trace(page).at("noindex").at("ultra_feedback");
  SCOPED_TRACE(round.dump());
  EXPECT_EQ(round.at("enabled"), true);
  EXPECT_GT(round.at("second_pass_matches").get<std::int64_t>(), 0);
  ASSERT_TRUE(round.at("llm_final_sort").is_object());
  bool final_sort_asked = false;
  for (const auto& request : server.requests("/v1/chat/completions")) {
    final_sort_asked |= request.body.find("ranking retrieved passages for a multi-hop question") != std::string::npos;
  }
  EXPECT_TRUE(final_sort_asked) << "the model final sort reached the chat endpoint";

  // The feedback hop's file reaches the merged page.
  EXPECT_TRUE(page_has(page, "engineer.md")) << page.dump();
}

TEST_F(FirstRoundStagesProgram, UltraWithAFinalRerankModelWidensItsFirstRoundAndSortsThatWindow) {
  ts::ModelEndpointServer server;
  const ordered_json page = search("ultra", {"KAVRI_RERANK_URL=" + server.base_url(), "KAVRI_RERANK_MODEL=rr",
                                             "KAVRI_FINAL_RERANK_MODEL=fr"});
  const ordered_json& round = history_trace(page).at("noindex").at("ultra_feedback");
  SCOPED_TRACE(round.dump());
  // The first round finalized twice the page (20 rows at most); the final rerank
  // model put that window in order before the seeds were taken, and the page the
  // round returns is the visible ten.
  ASSERT_TRUE(round.contains("first_round_window"));
  EXPECT_TRUE(round.at("first_round_window").is_object());
  EXPECT_LE(round.at("first_round").at("result_count").get<std::int64_t>(), 20);
  EXPECT_TRUE(round.at("skip_reason").is_null());
  bool final_rerank_asked = false;
  for (const auto& request : server.requests()) final_rerank_asked |= request.body.find("\"fr\"") != std::string::npos;
  EXPECT_TRUE(final_rerank_asked);
  EXPECT_LE(page.at("results").size(), 10u);
}

TEST_F(FirstRoundStagesProgram, UltraWithAWiderSeedWindowRunsTheSeedFinalizeBeforeItsFirstRound) {
  const ordered_json page = search("ultra", {"KAVRI_NOINDEX_ULTRA_FEEDBACK_SEED_TOP_K=30"});
  const ordered_json& trace = history_trace(page);
  const ordered_json& round = trace.at("noindex").at("ultra_feedback");
  SCOPED_TRACE(round.dump());
  EXPECT_TRUE(trace.at("stages_ms").contains("ultra_feedback_seed_finalize"));
  EXPECT_EQ(round.at("seed_top_k"), 30);
  EXPECT_EQ(round.at("seed_window").at("result_count"), round.at("seed_count"));
  EXPECT_GT(round.at("seed_count").get<std::int64_t>(), 0);
  EXPECT_LE(page.at("results").size(), 10u);

  // The default seed window is the page: no seed pass.
  const ordered_json plain = search("ultra", {});
  EXPECT_FALSE(history_trace(plain).at("stages_ms").contains("ultra_feedback_seed_finalize"));
}

}  // namespace

TEST_F(FirstRoundStagesProgram, UltraRunsItsEvidenceStateLaneBesideTheFinalSort) {
  ts::ModelEndpointServer server;
  const std::vector<std::string> chat = {"KAVRI_LLM_URL=" + server.base_url() + "/v1", "KAVRI_LLM_MODEL=chat"};
  std::vector<std::string> both = chat;
  both.insert(both.end(), {"KAVRI_RERANK_URL=" + server.base_url(), "KAVRI_RERANK_MODEL=rr"});

  const ordered_json page = search("ultra", both);
  const ordered_json& lane = history_trace(page).at("noindex").at("ultra_feedback").at("evidence_state");
  SCOPED_TRACE(lane.dump());
  EXPECT_EQ(lane.at("version"), "source-grounded-beam-v1");
  // The scripted chat answer names no valid state, so the lane may end there; what
  // matters is that it started and asked its controller.
  for (const char* absent : {"lane_unavailable", "llm_unavailable", "rerank_unavailable", "no_grounding_evidence"}) {
    EXPECT_NE(lane.value("skip_reason", ordered_json()), absent);
  }
  bool controller_asked = false;
  for (const auto& request : server.requests("/v1/chat/completions")) {
    controller_asked |= request.body.find("next-hop retrieval gaps") != std::string::npos;
  }
  EXPECT_TRUE(controller_asked) << "the lane's controller reached the chat endpoint";

  // Without a reranker the lane does not start, and says why.
  const ordered_json chat_only = search("ultra", chat);
  EXPECT_EQ(history_trace(chat_only).at("noindex").at("ultra_feedback").at("evidence_state").at("skip_reason"),
            "rerank_unavailable");
}
