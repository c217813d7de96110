// The built `kavri search` program with every model route (rerank, decisions, chat,
// embeddings) pointed at a local endpoint that fails the way hosted models fail.
// The model stages are optional: the search still prints its page and exits 0, and
// the page stays complete: it carries neither `complete` nor `degrade_reasons`
// (those members are for scans that did not finish). A failed call costs only its
// own stage, which keeps the order it was given: the page is the one printed with
// no model routes at all. An answer that names only ids outside the window is a
// call that scored nothing rather than a failed one: the rows stay, their order
// may not.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/process.h"
#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"
#include "test_paths.h"

extern char** environ;

namespace {

namespace process = kavri::rt::process;
namespace ts = kavri::test_support;
using nlohmann::ordered_json;

using ts::kavri_binary;
using ts::KavriRun;

// Every path a model route of the system may reach on an endpoint whose URL is the
// server's base URL (chat and embeddings under /v1 as configured below).
const std::vector<std::string>& model_paths() {
  static const std::vector<std::string> paths = {"/rerank",        "/v1/rerank",   "/v1/tarmelion", "/v1/chat/completions",
                                                 "/v1/responses", "/v1/embeddings"};
  return paths;
}

// Answers naming only positions the request did not send: rerank indices past the
// documents, decisions for questions nobody asked, a chat answer of unknown ids.
ts::ScriptedResponse out_of_window(const ts::RecordedRequest& req) {
  ts::Json body = ts::Json::object();
  try {
    body = req.json();
  } catch (const std::exception&) {
  }
  if (req.path == "/v1/rerank" || req.path == "/rerank") {
    const std::size_t n = body.value("documents", body.value("texts", ts::Json::array())).size();
    ts::Json results = ts::Json::array();
    for (std::size_t i = 0; i < n; ++i) results.push_back({{"index", n + i}, {"relevance_score", 0.9}});
    return ts::make_json({{"results", results}});
  }
  if (req.path == "/v1/tarmelion") return ts::make_decision({{"q9999", 0.9}});
  if (req.path == "/v1/chat/completions") {
    if (body.value("stream", false)) return ts::make_chat_stream({"[9999, 10000]"});
    return ts::make_chat_completion("[9999, 10000]");
  }
  return ts::make_json({{"error", "no such route"}}, 404);
}

// The routes that the stages of each mode call on this tree and query: the
// cascade rerank everywhere, the decision judge of the page outside ultra mode, the
// query channels outside fast mode.
std::vector<std::string> called_paths(const std::string& mode) {
  if (mode == "fast") return {"/v1/rerank", "/v1/tarmelion"};
  if (mode == "normal") return {"/v1/rerank", "/v1/tarmelion", "/v1/chat/completions"};
  return {"/v1/rerank", "/v1/chat/completions"};
}

struct FailureCase {
  std::string name;
  // A failing status is retried with back-off: those cases run in one mode only.
  std::vector<std::string> modes;
  std::function<ts::ScriptedResponse(const ts::RecordedRequest&)> answer;
  // Whether every call fails (so every stage keeps its input order), which makes
  // the page the one printed without model routes.
  bool same_page_as_without_models;
};

class ModelStageFailures : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << kavri_binary() << "; build the `kavri` target first";
    tree_.write("src/config_loader.py",
                "def load_config(path):\n    \"\"\"Read the retry config.\"\"\"\n    retries = 3\n    return retries\n\n"
                "def save_config(path, retries):\n    \"\"\"Write the retry config back.\"\"\"\n"
                "    with open(path, \"w\") as f:\n        f.write(str(retries))\n");
    tree_.write("docs/guide.md",
                "# Retry policy\n\nRetries are configured in src/config_loader.py. The retry count defaults to "
                "three.\n\n## Backoff\n\nEach retry waits twice as long as the previous one.\n");
    tree_.write("docs/faq.md", "# FAQ\n\nHow do I change the retry count? Edit the config file and set retries.\n");
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", R"({"where": "WRB", "are": "VBP"})");
    home_.write(tagger + ".classes.json", R"(["NN", "VBP", "WRB"])");
    home_.write("home/.keep", "");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
          entry.starts_with("KAVRI_") || entry.starts_with("OPENAI_"))
        continue;
      env_.push_back(entry);
    }
    env_.push_back("HOME=" + home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }

  // Every model route of the search pointed at `base_url`; none when it is empty.
  KavriRun search(const std::string& mode, const std::string& base_url) const {
    std::vector<std::string> env = env_;
    if (!base_url.empty()) {
      for (const std::string& entry : std::vector<std::string>{
               "KAVRI_RERANK_URL=" + base_url, "KAVRI_RERANK_MODEL=rr", "KAVRI_FINAL_RERANK_MODEL=fr",
            "KAVRI_DECISION_URL=" + base_url, "KAVRI_DECISION_MODEL=judge", "KAVRI_LLM_URL=" + base_url + "/v1",
            "KAVRI_LLM_MODEL=chat", "KAVRI_EMBEDDING_URL=" + base_url + "/v1"})
        env.push_back(entry);
    }
    KavriRun r = ts::run_kavri(
        {"search", "--mode", mode, "--json", "where are retries configured", tree_.root().string()},
        std::nullopt, std::chrono::seconds(120), std::move(env));
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  static std::vector<std::string> refs(const ordered_json& doc) {
    std::vector<std::string> out;
    for (const auto& row : doc.at("results")) out.push_back(row.at("ref").get<std::string>());
    return out;
  }

  ts::TempTree tree_{"kavri-model-fail-tree"};
  ts::TempTree home_{"kavri-model-fail-home"};
  std::vector<std::string> env_;
};

TEST_F(ModelStageFailures, AFailingModelStageLeavesTheCompletePageOfItsRun) {
  const std::vector<FailureCase> cases = {
      {"HTTP 500", {"fast"}, [](const ts::RecordedRequest&) { return ts::make_json({{"error", "boom"}}, 500); }, true},
      {"HTTP 429", {"normal"},
       [](const ts::RecordedRequest&) { return ts::make_json({{"error", "slow down"}}, 429); }, true},
      {"malformed JSON", {"fast", "normal", "ultra"},
       [](const ts::RecordedRequest&) { return ts::make_text(R"({"results": [{"index": )", 200, "application/json"); },
       true},
      {"ids outside the window", {"fast", "normal", "ultra"}, out_of_window, false},
  };
  for (const std::string mode : {"fast", "normal", "ultra"}) {
    const KavriRun plain = search(mode, "");
    ASSERT_EQ(plain.status, 0) << plain.err;
    const ordered_json plain_doc = ordered_json::parse(plain.out);
    ASSERT_FALSE(plain_doc.at("results").empty());
    std::vector<std::string> plain_refs = refs(plain_doc);
    std::sort(plain_refs.begin(), plain_refs.end());

    for (const FailureCase& c : cases) {
      if (std::find(c.modes.begin(), c.modes.end(), mode) == c.modes.end()) continue;
      SCOPED_TRACE(mode + ": " + c.name);
      ts::ModelEndpointServer server;
      for (const std::string& path : model_paths()) server.on(path, c.answer);
      const KavriRun failed = search(mode, server.base_url());
      EXPECT_EQ(failed.status, 0) << failed.err;
      // The stages that reach an endpoint in this mode did call it.
      for (const std::string& path : called_paths(mode)) EXPECT_FALSE(server.requests(path).empty()) << path;

      const ordered_json doc = ordered_json::parse(failed.out);
      // Only the rows: the page is complete, so no completeness members and no error.
      std::vector<std::string> members;
      for (const auto& [key, value] : doc.items()) members.push_back(key);
      EXPECT_EQ(members, std::vector<std::string>{"results"}) << failed.out;
      if (c.same_page_as_without_models) {
        EXPECT_EQ(failed.out, plain.out);
      } else {
        std::vector<std::string> failed_refs = refs(doc);
        std::sort(failed_refs.begin(), failed_refs.end());
        EXPECT_EQ(failed_refs, plain_refs) << failed.out;
      }
    }
  }
}

}  // namespace
