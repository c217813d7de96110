// The built `kavri search` program with its rerank route on a local endpoint: in a
// code search every window the judge reads carries, after its path line, the line
// of what its file defines; a file type without such a line, and every window of a
// search that is not a code search, goes to the judge without one.
#include <filesystem>
#include <map>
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

class DefinesJudgeContextProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << ts::kavri_binary() << "; build the `kavri` target first";
    // Two functions in file order, which is the order the expected line names them in.
    tree_.write("src/config_loader.py",
                "def load_config(path):\n    \"\"\"Read the retry config.\"\"\"\n    retries = 3\n    return retries\n\n"
                "def save_config(path, retries):\n    \"\"\"Write the retry config back.\"\"\"\n"
                "    with open(path, \"w\") as f:\n        f.write(str(retries))\n");
    tree_.write("src/backoff.go", "package retry\n\n// Retries are configured here.\nfunc Retries() int { return 3 }\n");
    tree_.write("docs/guide.md",
                "# Retry policy\n\nRetries are configured in src/config_loader.py. The retry count defaults to "
                "three.\n\n## Backoff\n\nEach retry waits twice as long as the previous one.\n");
    // A tiny tagger model in NLTK's file layout. The tag dictionary settles "where" and "are", and
    // the lone bias weight makes any other word a noun.
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", R"({"where": "WRB", "are": "VBP"})");
    home_.write(tagger + ".classes.json", R"(["NN", "VBP", "WRB"])");
    // Writing a file is what creates the home directory that the program's environment points to.
    home_.write("home/.keep", "");
    env_ = kavri::test_support::private_program_env(home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }

  // File path -> the second line of every document the judge got for it.
  std::map<std::string, std::vector<std::string>> judged_second_lines(const std::vector<std::string>& extra_args) {
    // A new server for each run, so the recorded requests belong to this search alone.
    ts::ModelEndpointServer server;
    // A copy, so the address of this run's server does not stay in env_ for the next run.
    std::vector<std::string> env = env_;
    env.push_back("KAVRI_RERANK_URL=" + server.base_url());
    env.push_back("KAVRI_RERANK_MODEL=rr");
    std::vector<std::string> args{"search", "--mode", "fast", "--json"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("where are retries configured");
    args.push_back(tree_.root().string());
    const ts::KavriRun run = ts::run_kavri(args, std::nullopt, std::chrono::seconds(120), std::move(env));
    // An EXPECT, because ASSERT cannot be used in a function that returns a value; a failed run
    // still goes on to read what was recorded.
    EXPECT_EQ(run.status, 0) << run.err;
    std::map<std::string, std::vector<std::string>> out;
    for (const ts::RecordedRequest& request : server.requests("/v1/rerank")) {
      const ordered_json body = request.json();
      for (const auto& document : body.at("documents")) {
        const std::string text = document.get<std::string>();
        const auto first_end = text.find('\n');
        if (!text.starts_with("[") || first_end == std::string::npos) continue;
        // The first line is the path in brackets. For "[a.py]" the newline is at 6, so 6 - 2 = 4
        // characters from index 1 give "a.py".
        const std::string path = text.substr(1, first_end - 2);
        const auto second_end = text.find('\n', first_end + 1);
        // If the text has no second newline, second_end is npos and the length is huge, so substr
        // takes the rest of the text.
        out[path].push_back(text.substr(first_end + 1, second_end - first_end - 1));
      }
    }
    return out;
  }

  ts::TempTree tree_{"kavri-defines-tree"};
  ts::TempTree home_{"kavri-defines-home"};
  std::vector<std::string> env_;
};

TEST_F(DefinesJudgeContextProgram, OnlyACodeSearchGivesTheJudgeWhatEachFileDefines) {
  // The language flag is what makes this a code search. It does not keep the Markdown and Go files
  // from the judge, as the checks below rely on.
  const auto code = judged_second_lines({"--lang", "py"});
  ASSERT_TRUE(code.count("src/config_loader.py")) << "the judge never read the Python file";
  for (const auto& line : code.at("src/config_loader.py")) EXPECT_EQ(line, "# defines: load_config, save_config");
  ASSERT_TRUE(code.count("docs/guide.md"));
  // The top heading "Retry policy" is not listed, only the section under it.
  for (const auto& line : code.at("docs/guide.md")) EXPECT_EQ(line, "# defines: Backoff");
  ASSERT_TRUE(code.count("src/backoff.go"));
  // Go files get no such line, so the second line is the first line of the source itself.
  for (const auto& line : code.at("src/backoff.go")) EXPECT_EQ(line, "package retry");

  const auto plain = judged_second_lines({});
  ASSERT_TRUE(plain.count("src/config_loader.py"));
  // Runs over whatever files were judged; the check above makes sure that the map is not empty, or
  // the loop would prove nothing.
  for (const auto& [path, lines] : plain) {
    for (const auto& line : lines) EXPECT_FALSE(line.starts_with("# defines: ")) << path;
  }
}

}  // namespace
