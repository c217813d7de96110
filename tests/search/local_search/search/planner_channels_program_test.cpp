// The built `kavri search` program in normal mode with its chat route pointed at a
// local endpoint: each root's planner sends its model channels there, and the
// explained page of a two-root search shows, per root, one channel record per call
// and the same count in the root's keyword selection record.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

extern char** environ;

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

TEST(PlannerChannelsProgram, EachRootReportsItsPlannerChannelCalls) {
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  ts::TempTree tree{"kavri-planner-tree"};
  tree.write("docs/guide.md",
             "# Retry policy\n\nRetries are configured in src/config_loader.py. The retry count defaults to "
             "three.\n");
  tree.write("src/config_loader.py", "def load_config(path):\n    \"\"\"Read the retry config.\"\"\"\n    retries = 3\n");
  ts::TempTree home{"kavri-planner-home"};
  const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
  home.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
  home.write(tagger + ".tagdict.json", R"({"where": "WRB", "are": "VBP"})");
  home.write(tagger + ".classes.json", R"(["NN", "VBP", "WRB"])");
  home.write("home/.keep", "");
  ts::ModelEndpointServer server;
  std::vector<std::string> env;
  env = kavri::test_support::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + home.path("nltk"));
  env.push_back("KAVRI_LLM_URL=" + server.base_url() + "/v1");
  env.push_back("KAVRI_LLM_MODEL=chat");

  const ts::KavriRun run = ts::run_kavri({"search", "--mode", "normal", "--json", "--explain",
                                          "where are retries configured", tree.path("docs"), tree.path("src")},
                                         std::nullopt, std::chrono::seconds(120), env);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.err;
  const ordered_json doc = ordered_json::parse(run.out);
  const ordered_json& roots = doc.at("_meta").at("path_traces");
  ASSERT_EQ(roots.size(), 2u);
  for (const ordered_json& root : roots) {
    SCOPED_TRACE(root.at("path").get<std::string>());
    const ordered_json& trace = root.at("trace");
    EXPECT_EQ(trace.at("planner_source"), "root_local");
    ASSERT_TRUE(trace.contains("planner_channels")) << trace.dump();
    const ordered_json& channels = trace.at("planner_channels");
    ASSERT_FALSE(channels.empty());
    for (const ordered_json& channel : channels) {
      EXPECT_FALSE(channel.at("name").get<std::string>().empty());
      EXPECT_NE(channel.at("outcome"), "inflight") << channel.dump();
    }
    const ordered_json& selection = trace.at("noindex").at("keyword_selection");
    EXPECT_EQ(selection.at("planner_logical_calls").get<std::size_t>(), channels.size());
  }
  EXPECT_FALSE(server.requests("/v1/chat/completions").empty());
}

}  // namespace
