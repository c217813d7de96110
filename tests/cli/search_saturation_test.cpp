// `kavri search` over a tree where one query word is everywhere: the merged scan's
// probe saturates and the search narrows to the word that tells files apart.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

extern char** environ;

namespace {

using kavri::test_support::kavri_binary;
using kavri::test_support::KavriRun;

class SearchSaturation : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kavri_binary()))
      GTEST_SKIP() << "no kavri binary at " << kavri_binary() << "; build the `kavri` target first";
    // More matching lines than the probe reads, spread over more files than its
    // per-file limit lets one file fill.
    std::string broad;
    for (int i = 0; i < 40; ++i) broad += "frobnic line " + std::to_string(i) + "\n";
    for (int f = 0; f < 1100; ++f) tree_.write("broad/b" + std::to_string(f) + ".txt", broad);
    tree_.write("needle.txt", "the quuxle lives here\n");
    const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
    home_.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
    home_.write(tagger + ".tagdict.json", R"({})");
    home_.write(tagger + ".classes.json", R"(["NN"])");
    env_ = kavri::test_support::private_program_env(home_.path("home"));
    env_.push_back("NLTK_DATA=" + home_.path("nltk"));
  }

  std::vector<std::string> page_files(const std::string& query) {
    KavriRun r = kavri::test_support::run_kavri({"search", "--mode", "fast", "--json", query, tree_.root().string()},
                                                std::nullopt, std::chrono::seconds(60), env_);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("did not complete"), std::string::npos) << r.err;
    const nlohmann::json page = nlohmann::json::parse(r.out);
    std::vector<std::string> files;
    for (const auto& row : page.at("results")) {
      const std::string ref = row.at("ref").get<std::string>();
      files.push_back(ref.substr(0, ref.find(':')));
    }
    return files;
  }

  kavri::test_support::TempTree tree_{"kavri-saturation-tree"};
  kavri::test_support::TempTree home_{"kavri-saturation-home"};
  std::vector<std::string> env_;
};

TEST_F(SearchSaturation, TheOverbroadWordIsDroppedAndALoneWordIsKept) {
  EXPECT_EQ(page_files("frobnic quuxle"), std::vector<std::string>{"needle.txt"});
  // One word cannot be narrowed: its files make the page.
  const std::vector<std::string> broad = page_files("frobnic");
  ASSERT_FALSE(broad.empty());
  for (const std::string& file : broad) EXPECT_TRUE(file.starts_with("broad/")) << file;
}

}  // namespace
