// The built `kavri search` program on a code page with its rerank route on a local
// endpoint: a helper module that every page file imports, but that holds no query
// word, is read by the one extra judge call and takes a tail slot when the judge
// scores it far above the tail; without a rerank route neither stage reads anything.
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

const char* const QUERY = "retry budget policy";

class HeadReferenceProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary() << "; build the `kavri` target first";
    for (int i = 0; i < 12; ++i) {
      const std::string n = std::to_string(i);
      std::string text = "from . import backoff_helpers\n\n\ndef step_" + n + "():\n    # retry budget" +
                         (i < 4 ? " policy" : "") + " step " + n + "\n    return backoff_helpers.wait(" + n + ")\n";
      tree_.write("src/app/step_" + n + ".py", text);
    }
    tree_.write("src/app/backoff_helpers.py",
                "# HELPER_MARK: the waits between attempts\n\n\ndef wait(n):\n    return 2 ** n\n");
    home_.write("home/.keep", "");
    home_.write("empty/.keep", "");
    env_ = ts::private_program_env(home_.path("home"));
    env_.push_back("NLTK_DATA=" + ts::write_test_tagger(home_.path("nltk")));
  }

  ordered_json search(std::vector<std::string> env) {
    // A second, empty root: the explained page then carries each root's trace.
    const std::vector<std::string> args{"search", "--mode", "fast", "--json", "--explain", "--lang", "py",
                                        QUERY,    tree_.root().string(), home_.path("empty")};
    const ts::KavriRun run = ts::run_kavri(args, std::nullopt, std::chrono::seconds(120), std::move(env));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    return ordered_json::parse(run.out);
  }

  static const ordered_json& noindex(const ordered_json& page) {
    return page.at("_meta").at("path_traces").at(0).at("trace").at("noindex");
  }

  static bool page_has(const ordered_json& page, const std::string& suffix) {
    for (const ordered_json& row : page.at("results")) {
      const std::string ref = row.at("ref").get<std::string>();
      if (ref.substr(0, ref.rfind(':')).ends_with(suffix)) return true;
    }
    return false;
  }

  ts::TempTree tree_{"kavri-headref-tree"};
  ts::TempTree home_{"kavri-headref-home"};
  std::vector<std::string> env_;
};

TEST_F(HeadReferenceProgram, TheJudgeReadsTheImportedHelperOnceAndItTakesATailSlot) {
  ts::ModelEndpointServer server;
  // The helper's window is judged far above every tail row; page rows keep the
  // share of query words they hold, halved.
  server.on("/v1/rerank", [](const ts::RecordedRequest& request) {
    const ordered_json body = request.json();
    std::vector<double> scores;
    for (const auto& document : body.at("documents")) {
      const std::string text = document.get<std::string>();
      scores.push_back(text.find("HELPER_MARK") != std::string::npos
                           ? 0.99
                           : 0.5 * ts::ModelEndpointServer::overlap_score(body.at("query").get<std::string>(), text));
    }
    return ts::make_local_rerank(scores);
  });
  std::vector<std::string> env = env_;
  env.push_back("KAVRI_RERANK_URL=" + server.base_url());
  env.push_back("KAVRI_RERANK_MODEL=rr");
  const ordered_json page = search(env);
  const ordered_json& meta = noindex(page);

  const ordered_json& neighbors = meta.at("code_head_reference_neighbors");
  EXPECT_EQ(neighbors.at("reason"), "judged") << neighbors.dump();
  ASSERT_EQ(neighbors.at("judged").size(), 1u) << neighbors.dump();
  EXPECT_EQ(neighbors.at("judged")[0].at("file"), "src/app/backoff_helpers.py");
  const ordered_json& fill = meta.at("code_head_reference_fill");
  EXPECT_EQ(fill.at("reason"), "filled") << fill.dump();
  EXPECT_EQ(fill.at("neighbor_filled_files"), ordered_json({"src/app/backoff_helpers.py"})) << fill.dump();
  EXPECT_TRUE(page_has(page, "src/app/backoff_helpers.py")) << page.at("results").dump();

  // The helper reached the judge in exactly one request.
  int helper_requests = 0;
  for (const ts::RecordedRequest& request : server.requests("/v1/rerank"))
    if (request.body.find("HELPER_MARK") != std::string::npos) ++helper_requests;
  EXPECT_EQ(helper_requests, 1);
}

TEST_F(HeadReferenceProgram, WithoutARerankRouteTheNeighboursAreNotReadAndTheTailStays) {
  const ordered_json page = search(env_);
  const ordered_json& meta = noindex(page);
  EXPECT_EQ(meta.at("code_head_reference_neighbors"), (ordered_json{{"enabled", false}}));
  const ordered_json& fill = meta.at("code_head_reference_fill");
  EXPECT_EQ(fill.at("enabled"), true) << fill.dump();
  EXPECT_EQ(fill.at("fired"), false) << fill.dump();
  EXPECT_FALSE(page_has(page, "src/app/backoff_helpers.py"));
}

}  // namespace
