// The built `kavri search` program in normal mode with its chat route pointed at a
// local endpoint that answers only the channel under test (every other chat call
// gets an empty answer). Each tree holds its evidence in words the query does not
// use, so the page finds it only through that channel's plan: the English
// translation of a CJK query, the vocabulary of a hypothetical passage, or the
// identifiers of hypothetical code in code mode. A translation that breaks its envelope costs only its plan.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/text/query_channels/query_channels.h"
#include "kavri/text/query_transform.h"
#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

extern char** environ;

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

struct ChannelRun {
  std::vector<std::string> refs;
  std::size_t channel_calls = 0;
};

class QueryChannelsProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary() << "; build the `kavri` target first";
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
          entry.starts_with("KAVRI_") || entry.starts_with("OPENAI_"))
        continue;
      env_.push_back(entry);
    }
  }

  // Searches `tree_` with `args`; chat calls whose system prompt is `system` get
  // `answer`, all others an empty one.
  ChannelRun search(std::vector<std::string> args, const std::string& system, const std::string& answer,
                    bool expect_empty = false) {
    ts::ModelEndpointServer server;
    server.on("/v1/chat/completions", [system, answer](const ts::RecordedRequest& req) {
      const ts::Json body = req.json();
      const std::string text = body["messages"].front()["content"] == system ? answer : "";
      if (body.value("stream", false)) return ts::make_chat_stream({text});
      return ts::make_chat_completion(text);
    });
    // A fresh home per run: nothing cached by an earlier run answers for this one.
    ts::TempTree home("kavri-channels-home");
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home.write(tagger + ".tagdict.json", R"({"restart": "VB"})");
    home.write(tagger + ".classes.json", R"(["NN", "VB"])");
    home.write("home/.keep", "");
    std::vector<std::string> env = env_;
    env.push_back("HOME=" + home.path("home"));
    env.push_back("NLTK_DATA=" + home.path("nltk"));
    env.push_back("KAVRI_LLM_URL=" + server.base_url() + "/v1");
    env.push_back("KAVRI_LLM_MODEL=chat");
    args.insert(args.begin(), {"search", "--mode", "normal", "--json"});
    args.push_back(tree_.root().string());
    const ts::KavriRun r = ts::run_kavri(args, std::nullopt, std::chrono::seconds(120), std::move(env));
    EXPECT_FALSE(r.timed_out);
    // An empty page exits 1, like grep with no match.
    EXPECT_EQ(r.status, expect_empty ? 1 : 0) << r.err;
    ChannelRun run;
    for (const auto& req : server.requests("/v1/chat/completions")) {
      if (req.json()["messages"].front()["content"] == system) ++run.channel_calls;
    }
    const ordered_json page = ordered_json::parse(r.out);
    for (const auto& row : page.at("results")) run.refs.push_back(row.at("ref").get<std::string>());
    return run;
  }

  static bool only_file(const ChannelRun& run, const std::string& path) {
    return run.refs.size() == 1 && run.refs.front().rfind(path + ":", 0) == 0;
  }

  ts::TempTree tree_{"kavri-channels-tree"};
  std::vector<std::string> env_;
};

TEST_F(QueryChannelsProgram, TheEnglishPlanFindsEvidenceTheCjkQueryCannot) {
  tree_.write("docs/recovery.md",
              "# Recovery\n\nThe supervisor will restart a crashed container automatically after a short backoff.\n");
  tree_.write("docs/billing.md", "# Billing\n\nInvoices are sent on the first day of each month.\n");
  const std::string prompt(kavri::query_channels::TRANSLATE_PROMPT);
  const std::vector<std::string> args = {"自动重启崩溃的容器"};

  const ChannelRun translated = search(args, prompt, "translation: restart a crashed container automatically");
  EXPECT_EQ(translated.channel_calls, 1u);
  EXPECT_TRUE(only_file(translated, "docs/recovery.md")) << testing::PrintToString(translated.refs);
  // A preamble breaks the envelope: no plan and no evidence, but no failed search either.
  const ChannelRun broken =
      search(args, prompt, "Sure!\ntranslation: restart a crashed container automatically", true);
  EXPECT_EQ(broken.channel_calls, 1u);
  EXPECT_TRUE(broken.refs.empty()) << testing::PrintToString(broken.refs);
}

TEST_F(QueryChannelsProgram, HypotheticalCodeIdentifiersFindCodeInCodeMode) {
  tree_.write("db/tuning.go",
              "package db\n\nimport \"database/sql\"\n\nfunc Tune(handle *sql.DB, n int) {\n"
              "\thandle.SetMaxIdleConns(n)\n}\n");
  tree_.write("web/page.go", "package web\n\nfunc Render() string {\n\treturn \"hello\"\n}\n");
  const ChannelRun run = search({"--lang", "go", "how many spare sockets stay around"},
                                kavri::query_transform::code_hyde_system_prompt("go"),
                                "func keepSpare(pool *sql.DB, spare int) {\n\tpool.SetMaxIdleConns(spare)\n}");
  EXPECT_EQ(run.channel_calls, 1u);
  EXPECT_TRUE(only_file(run, "db/tuning.go")) << testing::PrintToString(run.refs);
}

TEST_F(QueryChannelsProgram, HypotheticalPassageVocabularyFindsTheDocument) {
  tree_.write("docs/kubelet.md",
              "# Kubelet\n\nThe kubelet honours restartPolicy: after a failed liveness probe it restarts the "
              "container.\n");
  tree_.write("docs/billing.md", "# Billing\n\nInvoices are sent on the first day of each month.\n");
  const ChannelRun run =
      search({"why do pods come back after dying"}, std::string(kavri::query_transform::HYDE_PROMPT),
             "The kubelet restarts the container per its restartPolicy after a failed liveness probe.");
  EXPECT_EQ(run.channel_calls, 1u);
  EXPECT_TRUE(only_file(run, "docs/kubelet.md")) << testing::PrintToString(run.refs);
}

}  // namespace
