// The built `kavri search` program in ultra mode runs the feedback round's
// discovery lane: the chat endpoint is shown rows of the fused pool beyond the
// legacy window and what it names is seated into the page tail or refused whole.
#include <filesystem>
#include <functional>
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

TEST(DiscoveryProgram, UltraModeShowsTheModelThePoolBeyondTheLegacyWindow) {
  // The test starts the real executable, so a build without that target skips instead of failing.
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  ts::TempTree tree{"kavri-discovery-tree"};
  ts::TempTree home{"kavri-discovery-home"};
  tree.write("docs/bridge.md", "# Kestrel Bridge\n\nThe Kestrel Bridge was designed by Marta Vellacourt and opened in 1931.\n");
  tree.write("docs/engineer.md", "# Engineers of the valley\n\nMarta Vellacourt studied engineering at Orvane Polytechnic.\n");
  // Enough distinct records that the fused pool outgrows the legacy window.
  for (int i = 0; i < 70; ++i) {
    tree.write("docs/records/record" + std::to_string(i) + ".md",
               "# Bridge record " + std::to_string(i) + "\n\nThe kestrel bridge ledger entry " + std::to_string(i) +
                   " lists a crossing designed for the river in year " + std::to_string(1900 + i) + ".\n");
  }
  tree.write("other/notes.md", "# Notes\n\nThe kestrel is a small falcon.\n");
  // Puts an entry under home/, the directory handed to the program as its private home below.
  home.write("home/.keep", "");

  ts::ModelEndpointServer server;
  // The program may send other chat requests in the same run. They get an empty JSON object, and
  // only the discovery prompt, recognized by a phrase in its first message, gets a real answer.
  // Rewording that prompt means changing this phrase too.
  server.on("/v1/chat/completions", [](const ts::RecordedRequest& request) {
    const ts::Json body = request.json();
    std::string answer = "{}";
    if (body["messages"][0]["content"].get<std::string>().find("extending a retrieved evidence page") !=
        std::string::npos) {
      // The last message's content is itself JSON text, hence the second parse. Naming just the
      // first candidate is what makes selected_files hold one entry at the end.
      const ts::Json prompt = ts::Json::parse(body["messages"].back()["content"].get<std::string>());
      answer = ts::Json{{"ranked_result_ids", {prompt["candidates"][0]["id"]}}}.dump();
    }
    // The reply has to take the form the request asked for, streamed or whole.
    if (body.value("stream", false)) return ts::make_chat_stream({answer});
    return ts::make_chat_completion(answer);
  });
  std::vector<std::string> env = ts::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(home.path("nltk")));
  env.push_back("KAVRI_LLM_URL=" + server.base_url() + "/v1");
  env.push_back("KAVRI_LLM_MODEL=chat");
  const ts::KavriRun run = ts::run_kavri(
      {"search", "--mode", "ultra", "--json", "--explain", "who designed the kestrel bridge", tree.path("docs"),
       tree.path("other")},
      std::nullopt, std::chrono::seconds(120), env);
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.err;
  const ordered_json page = ordered_json::parse(run.out);
  const ordered_json* found = nullptr;
  // Depth-first search that stops at the first object under "ultra_feedback", so the test does not
  // depend on where the page nests it. It is a std::function because the lambda calls itself by
  // name. The result points into page, which must stay alive and unchanged.
  std::function<void(const ordered_json&)> find = [&](const ordered_json& node) {
    // The is_structured check also ends the recursion: iterating a JSON number or string yields
    // the value itself, so find would call itself forever.
    if (found || !node.is_structured()) return;
    if (node.is_object() && node.contains("ultra_feedback") && node.at("ultra_feedback").is_object()) {
      found = &node.at("ultra_feedback");
      return;
    }
    for (const auto& child : node) find(child);
  };
  find(page);
  // The page may be large, so a failure prints only its first 2000 characters.
  ASSERT_NE(found, nullptr) << page.dump().substr(0, 2000);
  const ordered_json& round = *found;
  SCOPED_TRACE(round.dump());
  ASSERT_TRUE(round.contains("llm_discovery_window"));
  EXPECT_GT(round.at("llm_discovery_window").get<std::int64_t>(), 44);
  const ordered_json& discovery = round.at("llm_discovery");
  EXPECT_GT(discovery.at("candidate_count").get<std::int64_t>(), 0);
  const std::string reason = discovery.at("reason").get<std::string>();
  // Either outcome shows that the lane ran and the pick was considered; the test does not require
  // the pick to win a seat.
  EXPECT_TRUE(reason == "seated" || reason == "restored_fallback") << reason;
  EXPECT_EQ(discovery.at("selected_files").size(), 1u);
}

}  // namespace
