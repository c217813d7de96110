// The edge-file reread as a user reaches it: a code search with a reranker over more
// candidates than the rerank budget.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kavri_program.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::local_search::kernel {
namespace {

namespace ts = kavri::test_support;
using Json = nlohmann::ordered_json;

// The file a judged text names on its first line ("[pkg/mod_07.py]").
std::string judged_file(const std::string& text) {
  const auto close = text.find(']');
  return text.rfind('[', 0) == 0 && close != std::string::npos ? text.substr(1, close - 1) : std::string();
}

TEST(EdgeRereadProgram, TheJudgeReadsMoreChunksOfTheFilesJustBelowTheVisiblePage) {
  ts::TempTree tree;
  // 40 modules with three far-apart windows each: 120 candidates for a budget of 100.
  for (int m = 0; m < 40; ++m) {
    std::string text;
    for (int w = 0; w < 3; ++w) {
      text += fmt::format("def retry_backoff_{}_{}(attempt):\n    return attempt * 2\n", m, w);
      for (int pad = 0; pad < 40; ++pad) text += fmt::format("value_{} = {}\n", pad, pad);
    }
    tree.write(fmt::format("repo/pkg/mod_{:02}.py", m), text);
  }
  tree.write("home/.keep", "");
  std::vector<std::vector<std::string>> calls;  // the texts of each judge call
  std::mutex mu;
  ts::ModelEndpointServer server;  // stops before what its handler touches goes
  server.on("/v1/rerank", [&](const ts::RecordedRequest& request) {
    const Json body = request.json();
    std::vector<double> scores;
    std::vector<std::string> texts;
    for (const auto& text : body.at("documents")) {
      texts.push_back(text.get<std::string>());
      const std::string file = judged_file(texts.back());
      // mod_00 is the best file, mod_29 the worst; windows of one file score alike.
      const auto at = file.find("mod_");
      const int m = at == std::string::npos ? 99 : std::stoi(file.substr(at + 4, 2));
      scores.push_back(0.99 - 0.02 * m);
    }
    std::lock_guard lock(mu);
    calls.push_back(texts);
    return ts::make_local_rerank(scores);
  });
  std::vector<std::string> env;
  env = kavri::test_support::private_program_env(tree.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(tree.path("nltk")));
  env.push_back("KAVRI_RERANK_URL=" + server.base_url());
  env.push_back("KAVRI_RERANK_MODEL=bge-reranker-v2-m3");
  const auto r = ts::run_kavri({"search", "--mode", "normal", "--lang", "python", "--json", "retry backoff attempt",
                                tree.path("repo")},
                               std::nullopt, std::chrono::seconds(120), env);
  ASSERT_EQ(r.status, 0) << r.err;
  std::lock_guard lock(mu);
  // The survivors are judged first; the next call reads, for each of the 11th to
  // 20th best files, a window the judge has not read yet.
  ASSERT_GE(calls.size(), 2u);
  const std::set<std::string> first(calls[0].begin(), calls[0].end());
  std::multiset<std::string> reread_files;
  for (const auto& text : calls[1]) {
    EXPECT_EQ(first.count(text), 0u) << text.substr(0, 80);
    reread_files.insert(judged_file(text));
  }
  std::set<std::string> edge;
  for (int m = 10; m < 20; ++m) edge.insert(fmt::format("pkg/mod_{:02}.py", m));
  EXPECT_EQ(std::set<std::string>(reread_files.begin(), reread_files.end()), edge);
  for (const auto& file : edge) EXPECT_LE(reread_files.count(file), 4u) << file;
}

}  // namespace
}  // namespace kavri::local_search::kernel
