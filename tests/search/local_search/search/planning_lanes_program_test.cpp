// The built `kavri search` program over two roots (so that each root's trace is on
// the explained page): a project's sidecar titles reach the page as title matches
// when the title channel is switched on, and in normal mode a planner model whose
// expansions name words the corpus lacks puts the request in the lean regime,
// which skips the expansion lanes.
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

class PlanningLanesProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    tree_.write("proj/docs/a.md", "# Notes\n\nplain words only here\n");
    tree_.write("proj/docs/b.md", "# Other\n\nthe quokka moved\n");
    tree_.write("proj/.kavri/source_metadata.json", R"({"files": {"docs/a.md": "Quokka migration runbook"}})");
    tree_.write("other/x.txt", "nothing to see\n");
    tree_.write("home/.keep", "");
  }

  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> out = ts::private_program_env(tree_.path("home"));
    out.push_back("NLTK_DATA=" + ts::write_test_tagger(tree_.path("nltk")));
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // The page and the project root's noindex trace of one explained search.
  std::pair<ordered_json, ordered_json> search(const std::string& mode, const std::vector<std::string>& extra) const {
    const ts::KavriRun run =
        ts::run_kavri({"search", "--mode", mode, "--json", "--explain", "quokka migration", tree_.path("proj"),
                       tree_.path("other")},
                      std::nullopt, std::chrono::seconds(120), env(extra));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    ordered_json doc = ordered_json::parse(run.out);
    for (const ordered_json& root : doc.at("_meta").at("path_traces")) {
      if (root.at("path") == tree_.path("proj")) return {doc, root.at("trace").at("noindex")};
    }
    ADD_FAILURE() << "no trace of the project root: " << run.out.substr(0, 2000);
    return {doc, ordered_json::object()};
  }

  static std::vector<std::string> refs(const ordered_json& page) {
    std::vector<std::string> out;
    for (const auto& row : page.at("results")) out.push_back(row.at("ref").get<std::string>());
    return out;
  }

  ts::TempTree tree_{"kavri-lanes"};
};

TEST_F(PlanningLanesProgram, SidecarTitlesReachThePageOnlyWhenTheChannelIsOn) {
  const auto [page, trace] = search("fast", {"KAVRI_NOINDEX_SOURCE_METADATA=1"});
  EXPECT_EQ(trace.at("source_metadata").at("title_count"), 1) << trace.at("source_metadata").dump();
  EXPECT_EQ(trace.at("source_metadata").at("title_count_in_scope"), 1);
  EXPECT_GE(trace.at("source_metadata").at("matches").get<int>(), 1);
  bool titled = false;
  for (const auto& row : page.at("results")) {
    if (row.at("ref").get<std::string>().find("docs/a.md") == std::string::npos) continue;
    titled = true;
    EXPECT_EQ(row.at("debug").at("extractor"), "source_metadata");
    EXPECT_EQ(row.at("content").get<std::string>().rfind("Quokka migration runbook", 0), 0u) << row.dump();
  }
  EXPECT_TRUE(titled) << page.dump();

  const auto [plain_page, plain_trace] = search("fast", {});
  EXPECT_EQ(plain_trace.at("source_metadata"), (ordered_json{{"enabled", false}}));
  for (const auto& ref : refs(plain_page)) EXPECT_EQ(ref.find("docs/a.md"), std::string::npos) << ref;
}

TEST_F(PlanningLanesProgram, ExpansionsTheCorpusLacksRunTheLeanRegime) {
  ts::ModelEndpointServer server;
  // Every planner channel gets the same lines; the expansion channel keeps those
  // anchored in the query, whose new words (zebrafoo, flurgle, wombatix) occur nowhere.
  const std::string lines = "quokka zebrafoo\nmigration flurgle\nquokka wombatix";
  server.on("/v1/chat/completions", [&](const ts::RecordedRequest& request) {
    return request.json().value("stream", false) ? ts::make_chat_stream({lines}) : ts::make_chat_completion(lines);
  });
  const std::vector<std::string> model = {"KAVRI_LLM_URL=" + server.base_url() + "/v1", "KAVRI_LLM_MODEL=chat"};

  const auto [page, trace] = search("normal", model);
  EXPECT_EQ(trace.at("corpus_regime"), (ordered_json{{"lean", true}, {"novel_terms", 3}, {"hit_rate", 0.0}}));
  std::vector<std::string> skipped;
  for (const auto& admission : trace.at("plan_admissions")) {
    if (admission.contains("skipped")) {
      skipped.push_back(admission.at("name").get<std::string>() + ":" + admission.at("skipped").get<std::string>());
    }
  }
  ASSERT_FALSE(skipped.empty()) << trace.at("plan_admissions").dump();
  for (const auto& s : skipped) EXPECT_EQ(s.substr(0, 7) + s.substr(s.find(':')), "expand_:corpus_regime_lean") << s;
  EXPECT_FALSE(refs(page).empty());

  // Switched off, the regime is never decided; fast mode never decides it either.
  std::vector<std::string> off = model;
  off.push_back("KAVRI_NOINDEX_CORPUS_REGIME=0");
  EXPECT_FALSE(search("normal", off).second.contains("corpus_regime"));
  EXPECT_FALSE(search("fast", model).second.contains("corpus_regime"));
}

}  // namespace
