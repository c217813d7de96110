// The built `kavri search` program completes the reasoning chain of an ultra-mode
// document page through the configured decision judge: the judge is asked which
// page entities still miss their facts, and the round's trace carries the stage's
// record. Without a judge the stage records that it is off and asks nothing. Two
// roots are searched so the explained page carries each root's trace.
#include <filesystem>
#include <stdexcept>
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

class ChainCompletionProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    tree_.write("docs/bridge.md",
                "# Kestrel Bridge\n\nThe Kestrel Bridge was designed by Marta Vellacourt and opened in 1931.\n");
    tree_.write("docs/engineer.md", "# Engineers\n\nMarta Vellacourt studied engineering at Orvane Polytechnic.\n");
    tree_.write("docs/school.md", "# Orvane Polytechnic\n\nOrvane Polytechnic was founded in 1870 by the river guild.\n");
    // More bridge pages than the page holds, so the root's page leaves files off it.
    for (const char* topic : {"traffic", "repairs", "tolls", "lighting", "paint", "flooding", "railings", "cables",
                              "piers", "deck", "signs", "wind"}) {
      tree_.write(std::string("docs/") + topic + ".md", std::string("# Bridge ") + topic + "\n\nThe kestrel bridge " + topic +
                                                  " were planned for the river crossing.\n");
    }
    tree_.write("other/notes.md", "# Notes\n\nThe kestrel is a small falcon.\n");
    home_.write("home/.keep", "");
  }

  ordered_json noindex_trace(const std::vector<std::string>& routes) {
    std::vector<std::string> env = ts::private_program_env(home_.path("home"));
    env.push_back("NLTK_DATA=" + ts::write_test_tagger(home_.path("nltk")));
    env.insert(env.end(), routes.begin(), routes.end());
    const ts::KavriRun run = ts::run_kavri(
        {"search", "--mode", "ultra", "--json", "--explain", "who designed the kestrel bridge", tree_.path("docs"),
         tree_.path("other")},
        std::nullopt, std::chrono::seconds(120), env);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    const ordered_json page = ordered_json::parse(run.out);
    // Two roots, so the explained page carries each root's trace.
    for (const ordered_json& root : page.at("_meta").at("path_traces")) {
      if (root.at("path").get<std::string>().ends_with("docs")) return root.at("trace").at("noindex");
    }
    throw std::runtime_error("no trace of the docs root in " + page.dump());
  }

  ts::TempTree tree_{"kavri-chain-program-tree"};
  ts::TempTree home_{"kavri-chain-program-home"};
};

TEST_F(ChainCompletionProgram, UltraModeSwapsInTheJudgedMissingHop) {
  // The judge takes every entity for a missing hop and the last passage of each
  // window (a candidate, behind the page rows) for the most needed one.
  ts::ModelEndpointServer server;
  server.on("/v1/tarmelion", [](const ts::RecordedRequest& req) {
    const auto body = req.json();
    const auto& questions = body.at("questions");
    std::vector<std::pair<std::string, double>> answers;
    for (const auto& [key, question] : questions.items()) {
      const bool last = key == "q" + std::to_string(questions.size() - 1);
      answers.emplace_back(key, key.front() == 'e' || last ? 0.9 : 0.2);
    }
    return ts::make_decision(answers);
  });
  const ordered_json trace = noindex_trace({"KAVRI_DECISION_URL=" + server.base_url(), "KAVRI_DECISION_MODEL=judge"});
  const ordered_json& chain = trace.at("ultra_feedback").at("chain_completion");
  SCOPED_TRACE(chain.dump());
  EXPECT_EQ(chain.at("enabled"), true);
  ASSERT_FALSE(chain.at("rounds").empty());
  const ordered_json& first = chain.at("rounds").at(0);
  EXPECT_EQ(first.at("chosen_entities").at(0).at("entity"), "Marta Vellacourt");
  EXPECT_EQ(first.at("inserted_file"), "engineer.md");
  EXPECT_GE(chain.at("swaps").get<std::int64_t>(), 1);
  bool entity_asked = false;
  for (const auto& request : server.requests("/v1/tarmelion")) {
    entity_asked |= request.body.find("an intermediate entity of the reasoning chain") != std::string::npos;
  }
  EXPECT_TRUE(entity_asked);

  // Without a judge the stage is off and says so.
  EXPECT_EQ(noindex_trace({}).at("ultra_feedback").at("chain_completion"), (ordered_json{{"enabled", false}}));
}

}  // namespace
