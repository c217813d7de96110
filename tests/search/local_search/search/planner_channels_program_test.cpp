// The built `kavri search` program in normal mode with its chat route pointed at a
// local endpoint: the two roots of one project context share one prepared plan,
// whose planner sends its model channels there once; the explained page shows,
// per root, the shared plan's trace id, fingerprint and call count, and no planner
// run of the root's own.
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

TEST(PlannerChannelsProgram, RootsOfOneContextShareOnePlannerRun) {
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
  std::string trace_id;
  std::string cache_key;
  for (const ordered_json& root : roots) {
    SCOPED_TRACE(root.at("path").get<std::string>());
    const ordered_json& trace = root.at("trace");
    EXPECT_EQ(trace.at("planner_source"), "shared");
    if (trace_id.empty()) trace_id = trace.at("planner_trace_id").get<std::string>();
    EXPECT_EQ(trace.at("planner_trace_id"), trace_id);
    EXPECT_EQ(trace.at("planner_ledger_reference_only"), true);
    EXPECT_FALSE(trace.contains("planner_channels")) << "a root ran a planner of its own";
    if (cache_key.empty()) cache_key = trace.at("planner_cache_key").get<std::string>();
    EXPECT_EQ(trace.at("planner_cache_key"), cache_key);
    const ordered_json& selection = trace.at("noindex").at("keyword_selection");
    EXPECT_GT(selection.at("planner_logical_calls").get<std::size_t>(), 0u);
  }
  EXPECT_EQ(trace_id.size(), 20u);
  EXPECT_EQ(cache_key.size(), 64u);
  EXPECT_FALSE(server.requests("/v1/chat/completions").empty());
}

}  // namespace
