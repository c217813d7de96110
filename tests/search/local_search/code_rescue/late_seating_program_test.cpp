// The built `kavri search` program on an issue-shaped code query: the localizer's
// definition proposals, which no hint leg names (the symbol has two definers), are
// seated in the band over test files, and the final unique-file backfill gives a
// weak tail slot to a later source file that holds many of the query's terms.
//
// Two roots are searched so the explained page carries each root's trace.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

const char* const ISSUE =
    "resolve_widget_tokens drops the empty token of a widget spec\n"
    "Traceback: tokens are wrong for widget spec a,,b";

class LateSeatingProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    // Thirty tests repeat the issue's words; the two definers of its symbol say
    // little else, and one more source file explains the tokens at length.
    for (int i = 1; i <= 30; ++i) {
      tree_.write("repo/tests/test_widget_" + std::to_string(i) + ".py",
                  "# widget spec tokens: an empty token drops out of the widget spec tokens\n"
                  "def test_widget_spec_tokens_" + std::to_string(i) + "():\n"
                  "    spec = \"a,,b\"  # widget spec with an empty token\n"
                  "    tokens = resolve_widget_tokens(spec)  # the empty token drops\n"
                  "    assert tokens == [\"a\", \"b\"], \"widget spec tokens wrong: empty token\"\n");
    }
    tree_.write("repo/src/widgets/splitter.py", "def resolve_widget_tokens(value):\n    return value.split(\",\")\n");
    tree_.write("repo/src/legacy/compat.py",
                "def resolve_widget_tokens(value):\n    return [v for v in value.split(\",\") if v]\n");
    // A long source file with one of the issue's words every forty lines: no window
    // of it ranks, the whole file holds nine of the terms.
    std::string layout;
    const Strings words = {"traceback", "wrong", "drops", "empty", "spec", "widget", "tokens", "resolve"};
    for (int i = 0; i < 320; ++i)
      layout += i % 40 == 5 ? "# " + words[i / 40] + " handling\n" : "x" + std::to_string(i) + " = 0\n";
    tree_.write("repo/src/widgets/layout.py", layout);
    tree_.write("other/notes.txt", "nothing to see\n");
    home_.write("home/.keep", "");
    env_ = ts::private_program_env(home_.path("home"));
    env_.push_back("NLTK_DATA=" + ts::write_test_tagger(home_.path("nltk")));
  }

  // (page files of the first root, its finalize diagnostics)
  std::pair<Strings, ordered_json> search(std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = env_;
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const ts::KavriRun run = ts::run_kavri({"search", "--mode", "fast", "--json", "--explain", "--lang", "py", ISSUE,
                                            tree_.path("repo"), tree_.path("other")},
                                           std::nullopt, std::chrono::seconds(120), std::move(env));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    const ordered_json page = ordered_json::parse(run.out);
    Strings files;
    for (const ordered_json& row : page.at("results")) {
      const std::string ref = row.at("ref").get<std::string>();
      const std::string path = ref.substr(0, ref.find(':'));
      const std::string root = tree_.root().string() + "/";
      files.push_back(path.starts_with(root) ? path.substr(root.size()) : path);
    }
    return {files, page.at("_meta").at("path_traces").at(0).at("trace").at("noindex")};
  }

  ts::TempTree tree_{"kavri-late-seating"};
  ts::TempTree home_{"kavri-late-seating-home"};
  std::vector<std::string> env_;
};

TEST_F(LateSeatingProgram, ProposalsTakeTestSlotsAndTheBackfillTakesAWeakTailSlot) {
  const auto [files, noindex] = search();
  const ordered_json& promotion = noindex.at("code_localizer_promotion");
  EXPECT_EQ(noindex.at("code_localizer").at("proposals"), ordered_json::array({"src/legacy/compat.py", "src/widgets/splitter.py"}));
  EXPECT_EQ(promotion.at("fired"), true) << promotion.dump();
  EXPECT_EQ(promotion.at("inserted_files"), ordered_json::array({"src/legacy/compat.py", "src/widgets/splitter.py"}));
  for (const std::string& file : Strings{"repo/src/legacy/compat.py", "repo/src/widgets/splitter.py"})
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
  const ordered_json& backfill = noindex.at("final_unique_file_backfill");
  EXPECT_EQ(backfill.at("reason"), "backfilled") << backfill.dump();
  EXPECT_EQ(backfill.at("evidence_promoted_files"), ordered_json::array({"src/widgets/layout.py"}));
  EXPECT_EQ(backfill.at("best_evidence_matches"), 9);
  EXPECT_NE(std::find(files.begin(), files.end(), "repo/src/widgets/layout.py"), files.end())
      << ordered_json(files).dump();

  // With the rescue heuristics off neither stage runs.
  const auto [plain, plain_noindex] = search({"KAVRI_DISABLE_RESCUE=1"});
  EXPECT_EQ(plain_noindex.at("code_localizer_promotion"), ordered_json({{"enabled", false}}));
  EXPECT_EQ(plain_noindex.at("final_unique_file_backfill"), ordered_json({{"enabled", false}}));
  for (const std::string& file : Strings{"repo/src/widgets/splitter.py", "repo/src/widgets/layout.py"})
    EXPECT_EQ(std::find(plain.begin(), plain.end(), file), plain.end()) << file;
}

}  // namespace
