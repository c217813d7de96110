// The built `kavri search` program with an embeddings endpoint configured: query
// keyword selection embeds the query and its candidate keywords there (with the
// instruction prefix of the default embedding model), and the vectors it gets
// back move the scores of the page. Without the endpoint nothing is sent.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/process.h"
#include "model_endpoint_server.h"
#include "test_files.h"
#include "test_paths.h"

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

namespace process = kavri::rt::process;
namespace ts = kavri::test_support;
using nlohmann::ordered_json;

const std::filesystem::path& kavri_binary() {
  static const std::filesystem::path path = std::filesystem::path(KAVRI_BINARY_DIR) / "bin" / "kavri";
  return path;
}

// Runs the program on a small tree with a controlled environment. SetUp prepares the files and
// variables, and search adds only the endpoint address, so two runs in one test get the same input
// apart from that setting.
class EmbeddingEndpointSearch : public testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body is then not run.
    if (!std::filesystem::exists(kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << kavri_binary() << "; build the `kavri` target first";
    tree_.write("sched.c", "void pick_next_task(struct rq *rq)\n{\n\t/* choose the next task to run */\n"
                           "\ttask = rq->curr;\n}\n");
    tree_.write("timer.c", "void timer_tick(void)\n{\n\t/* the timer fires and runs the scheduler */\n"
                           "\ttimer_expire();\n}\n");
    tree_.write("notes.md", "# Notes\n\nThe scheduler picks the next task when the timer fires.\n");
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    // The only weight favors NN, so words outside the tag dictionary below, such as scheduler,
    // task and timer, are tagged as nouns.
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json",
                R"({"how": "WRB", "does": "VBZ", "the": "DT", "pick": "VB", "next": "JJ"})");
    home_.write(tagger + ".classes.json", R"(["NN", "VBZ", "WRB", "DT", "VB", "JJ"])");
    // An empty file is enough to create the directory that HOME points to below.
    home_.write("home/.keep", "");
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      // Inherited settings are left out, since a KAVRI_ or OPENAI_ variable could change the run
      // that is meant to have no endpoint. HOME and NLTK_DATA are added again after the loop, so
      // dropping them here avoids duplicates.
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_CACHE_HOME=") || entry.starts_with("NLTK_DATA=") ||
          entry.starts_with("KAVRI_") || entry.starts_with("OPENAI_") || entry.starts_with("REDIS_URL="))
        continue;
      env_.push_back(entry);
    }
    env_.push_back("HOME=" + home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }

  std::string search(const std::string& embedding_url) const {
    // Works on a copy, so an address given to one run does not leak into the next.
    std::vector<std::string> env = env_;
    if (!embedding_url.empty()) env.push_back("KAVRI_EMBEDDING_URL=" + embedding_url);
    process::SpawnOptions spawn;
    spawn.env = std::move(env);
    spawn.argv = {kavri_binary().string(), "search", "--mode", "fast", "--json",
                  "how does the scheduler pick the next task timer", tree_.root().string()};
    process::RunOptions options;
    options.input = std::string();
    options.deadline = process::Clock::now() + std::chrono::seconds(120);
    const process::RunResult r = process::run(spawn, options);
    // A run without an exit code counts as -1. EXPECT is used because ASSERT needs a void
    // function, so the caller still gets the output after a failure.
    EXPECT_EQ(r.exit_code.value_or(-1), 0) << r.stderr_data;
    return r.stdout_data;
  }

  static double score_of(const std::string& page, const std::string& ref) {
    const ordered_json doc = ordered_json::parse(page);
    for (const auto& row : doc.at("results"))
      if (row.at("ref").get<std::string>() == ref) return row.at("score").get<double>();
    // A missing row fails the test by itself, so the 0.0 returned next cannot pass for a real
    // score.
    ADD_FAILURE() << ref << " is not on the page " << page;
    return 0.0;
  }

  ts::TempTree tree_{"kavri-embed-search-tree"};
  ts::TempTree home_{"kavri-embed-search-home"};
  std::vector<std::string> env_;
};

TEST_F(EmbeddingEndpointSearch, VectorsFromTheEndpointMoveThePage) {
  // The baseline gets no address and gives the scores that the second run is compared with.
  const std::string plain = search("");

  // Texts about the timer point one way, everything else another: the query
  // (which names the timer) agrees with the keyword "timer" only.
  ts::ModelEndpointServer server;
  server.on("/v1/embeddings", [](const ts::RecordedRequest& r) {
    ts::Json data = ts::Json::array();
    std::size_t i = 0;
    // Kept in a variable because the loop refers into it; a temporary could be gone before the
    // first pass.
    const ts::Json body = r.json();
    for (const auto& text : body.at("input")) {
      const bool timer = text.get<std::string>().find("timer") != std::string::npos;
      // The query and the keyword "timer" both get 1, 0 and so have similarity 1, while
      // "scheduler" gets 0, 1 and similarity 0. The index ties each vector to its input position.
      data.push_back({{"index", i++}, {"embedding", timer ? ts::Json::array({1.0, 0.0}) : ts::Json::array({0.0, 1.0})}});
    }
    return ts::make_json({{"data", data}});
  });
  const std::string embedded = search(server.base_url() + "/v1");

  const auto sent = server.requests("/v1/embeddings");
  // front() on an empty list is undefined, so the test stops here when nothing was sent.
  ASSERT_FALSE(sent.empty());
  const auto input = sent.front().json()["input"];
  EXPECT_EQ(input[0], "Instruct: Given a web search query, retrieve relevant passages that answer the query\n"
                      "Query: how does the scheduler pick the next task timer");
  EXPECT_NE(embedded, plain);
  // timer.c has five lines and is on the page as one chunk, hence the ref 1-5. Its score rises
  // because it contains the keyword that agrees with the query.
  EXPECT_GT(score_of(embedded, "timer.c:1-5"), score_of(plain, "timer.c:1-5"));
}

}  // namespace
