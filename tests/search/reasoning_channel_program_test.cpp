// The built `kavri search` program in normal mode with its chat route pointed at a
// local endpoint: the reasoning channel's description of where the evidence
// lives becomes a plan of its own and brings in a file that the query's own words
// never reach, and the first pass grounds the judge intent in what it found.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/text/query_channels/query_channels.h"
#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

extern char** environ;

namespace {

namespace ts = kavri::test_support;
namespace qc = kavri::query_channels;
using nlohmann::ordered_json;

class ReasoningChannelProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary() << "; build the `kavri` target first";
    tree_.write("docs/guide.md",
                "# Retry policy\n\nRetries are configured in config.yaml. The retry count defaults to three.\n");
    tree_.write("docs/faq.md", "# FAQ\n\nHow do I change the retry count? Edit the config file and set retries.\n");
    tree_.write("ops/pacing.md",
                "# Pacing\n\nThe exponential backoff multiplier doubles the wait; jitter spreads the waits out.\n");
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", R"({"where": "WRB", "are": "VBP"})");
    home_.write(tagger + ".classes.json", R"(["NN", "VBP", "WRB"])");
    home_.write("home/.keep", "");
    env_ = kavri::test_support::private_program_env(home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }

  // Chat answers by system prompt: the reasoning channel gets `reasoning`; the
  // rewrites guess words the corpus lacks (the lean regime, where the first pass
  // grounds the judge intent); every other channel gets nothing, which costs only
  // that channel.
  void serve(const std::string& reasoning) {
    server_.on("/v1/chat/completions", [reasoning](const ts::RecordedRequest& req) {
      const ts::Json body = req.json();
      const std::string system = body["messages"].front().value("content", "");
      const std::string answer = system == qc::REASONING_EXPAND_PROMPT ? reasoning
                                 : system == qc::QUERY_EXPAND_PROMPT   ? "lex: retries configured zebra quokka"
                                                                       : "";
      return body.value("stream", false) ? ts::make_chat_stream({answer}) : ts::make_chat_completion(answer);
    });
  }

  std::vector<std::string> page_refs() {
    std::vector<std::string> env = env_;
    env.push_back("KAVRI_LLM_URL=" + server_.base_url() + "/v1");
    env.push_back("KAVRI_LLM_MODEL=chat");
    const ts::KavriRun r =
        ts::run_kavri({"search", "--mode", "normal", "--json", "where are retries configured", tree_.root().string()},
                      std::nullopt, std::chrono::seconds(120), std::move(env));
    EXPECT_EQ(r.status, 0) << r.err;
    const ordered_json page = ordered_json::parse(r.out);
    std::vector<std::string> refs;
    for (const auto& row : page.at("results")) refs.push_back(row.at("ref").get<std::string>());
    return refs;
  }

  // The user messages the endpoint received under `system_prompt`.
  std::vector<std::string> asked(std::string_view system_prompt) const {
    std::vector<std::string> out;
    for (const auto& req : server_.requests("/v1/chat/completions")) {
      const ts::Json body = req.json();
      if (body["messages"].front().value("content", "") == system_prompt)
        out.push_back(body["messages"].back().value("content", ""));
    }
    return out;
  }

  ts::TempTree tree_{"kavri-reasoning-tree"};
  ts::TempTree home_{"kavri-reasoning-home"};
  std::vector<std::string> env_;
  ts::ModelEndpointServer server_;
};

// Whether a row's "path:start-end" reference names `path`.
bool has_file(const std::vector<std::string>& refs, std::string_view path) {
  for (const auto& ref : refs)
    if (ref.find(path) != std::string::npos) return true;
  return false;
}

TEST_F(ReasoningChannelProgram, TheEvidenceDescriptionReachesAFileTheQueryWordsMiss) {
  serve("");
  const std::vector<std::string> without = page_refs();
  ASSERT_FALSE(without.empty());
  EXPECT_FALSE(has_file(without, "ops/pacing.md"));
  ASSERT_EQ(asked(qc::REASONING_EXPAND_PROMPT).size(), 1u);
  EXPECT_EQ(asked(qc::REASONING_EXPAND_PROMPT).front(), "<query>where are retries configured</query>\n<output>");
  // The first pass grounded the judge intent in the files it admitted.
  const auto grounding = asked(qc::GROUNDED_INTENT_PROMPT);
  ASSERT_EQ(grounding.size(), 1u);
  EXPECT_NE(grounding.front().find("<candidates>\n- "), std::string::npos) << grounding.front();
  EXPECT_NE(grounding.front().find("guide.md L"), std::string::npos) << grounding.front();

  // The empty answer was not cached: the next run asks again and gets a description.
  serve("A pacing note on the exponential backoff multiplier and jitter.");
  EXPECT_TRUE(has_file(page_refs(), "ops/pacing.md"));
}

}  // namespace
