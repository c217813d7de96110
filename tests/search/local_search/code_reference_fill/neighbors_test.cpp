// The one extra judge read of head-referenced files no judge has read: which files
// are read, in what order, what the judge is shown and what comes back.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"
#include "test_files.h"

namespace kavri::local_search::code_reference_fill {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

std::vector<std::string> numbered_lines(int n, const std::map<int, std::string>& at = {}) {
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(at.count(i) ? at.at(i) : "line " + std::to_string(i));
  return lines;
}

TEST(BestKeywordWindow, CoversTheMostKeywordWeightOnce) {
  const KeywordWeightMap budget{{"budget", 1.0}};
  struct Case {
    std::vector<std::string> lines;
    KeywordWeightMap weights;
    std::pair<std::int64_t, std::int64_t> window;
  };
  const std::vector<Case> cases{
      {numbered_lines(50), budget, {1, 50}},
      {numbered_lines(30), budget, {1, 30}},
      {{}, budget, {1, 1}},
      {numbered_lines(200), budget, {1, 50}},
      {numbered_lines(200), {}, {1, 50}},
      {numbered_lines(200, {{100, "the budget"}}), budget, {76, 125}},
      {numbered_lines(200, {{10, "the budget"}}), budget, {1, 50}},
      {numbered_lines(200, {{195, "the budget"}}), budget, {151, 200}},
      // Twenty hits of one keyword weigh less than two keywords once each.
      {[] {
         std::map<int, std::string> at;
         for (int i = 20; i < 40; ++i) at[i] = "budget";
         at[150] = "budget";
         at[160] = "limit";
         return numbered_lines(300, at);
       }(),
       {{"budget", 1.0}, {"limit", 0.5}},
       {126, 175}},
      // Equal weights: the earlier window wins.
      {numbered_lines(300, {{60, "budget"}, {200, "budget"}}), budget, {36, 85}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(best_keyword_window(cases[i].lines, cases[i].weights), cases[i].window) << "case " << i;
}

// Presence decides which field is used, not size: a `rerank_norm` of 0.0 still replaces a
// `rerank_score` of 0.4. A row with neither has no score at all, which is different from a score
// of zero.
TEST(JudgeScore, RerankNormFirstAndClampedLogOdds) {
  SearchResult row(-1, "a.py", "x", std::nullopt, std::nullopt, 1, 1, 0.0);
  EXPECT_EQ(judge_score(row), std::nullopt);
  row.rerank_score = 0.4;
  EXPECT_EQ(judge_score(row), 0.4);
  row.rerank_norm = 0.0;
  EXPECT_EQ(judge_score(row), 0.0);
  EXPECT_EQ(logit(0.5), 0.0);
  // Without the clamp, 0 and 1 would give infinite log-odds. Pulled in to 0.000001 and 0.999999
  // they stay finite, the upper one being ln(0.999999 / 0.000001) = ln(999999), about 13.8155.
  EXPECT_EQ(logit(0.0), logit(1e-06));
  EXPECT_EQ(logit(1.0), logit(0.999999));
  EXPECT_NEAR(logit(0.999999), 13.8155, 1e-4);
  EXPECT_NEAR(NEIGHBOR_LOGIT_MARGIN, 0.986397013767822, 1e-12);
}

// A page of seven head files in src/app (main.py imports ten siblings, h1.py one
// of them) and three tail files; the neighbours hold the query words in different
// measure.
class NeighborJudgingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write("src/app/main.py", "from . import n0, n1, n2, n3, n4, n5, n6, n7, n8, n9, test_n\n");
    write("src/app/h1.py", "from .n0 import thing\n");
    for (int i = 2; i < 7; ++i) write("src/app/h" + std::to_string(i) + ".py", "x = 1\n");
    // Plain bodies come first and are then replaced for some of the files. Moving this loop below
    // those writes would wipe out the query words that the expected ranking rests on.
    for (int i = 0; i < 10; ++i) write("src/app/n" + std::to_string(i) + ".py", "def f():\n    return 0\n");
    write("src/app/n0.py", "def n0():\n    # limit\n    return 0\n");
    write("src/app/n3.py", "def n3():\n    # budget limit\n    return 3\n");
    write("src/app/n5.py", "def n5():\n    # budget\n    return 5\n");
    write("src/app/test_n.py", "# budget limit budget\n");
    write("src/app/n7.py", "\n\n\n");
    write("src/tail/t7.py", "budget = 7\n");
    std::string t8;
    for (int i = 0; i < 60; ++i) t8 += i == 39 ? "budget = 8\n" : "pass\n";
    write("src/tail/t8.py", t8);
    write("src/tail/t9.py", "t9 = 9\n");
    for (const char* file : {"src/app/main.py", "src/app/h1.py", "src/app/h2.py", "src/app/h3.py", "src/app/h4.py",
                             "src/app/h5.py", "src/app/h6.py", "src/tail/t7.py", "src/tail/t8.py", "src/tail/t9.py"})
      page_.emplace_back(-1, file, std::string("text of ") + file, std::nullopt, std::nullopt, 1, 1, 1.0);
    // The finalize already judged t9 and n9.
    finalize_.push_back(models::copy_search_result(page_[9], [](SearchResult& r) { r.rerank_norm = 0.4; }));
    // Here the score sits in `rerank_score` alone, while t9 above has it in `rerank_norm`. Both
    // files are missing from the batch the judge gets, so either field marks a file as already
    // read.
    finalize_.emplace_back(-1, "src/app/n9.py", "x", std::nullopt, std::nullopt, 1, 1, 1.0);
    finalize_.back().rerank_score = 0.3;
  }

  void write(const std::string& rel, std::string_view text) { test_support::write_file(path(rel), text); }
  std::string path(const std::string& rel) const { return (root_ / rel).string(); }

  Universe everything() const {
    return [root = root_]() {
      std::vector<fs::path> out;
      for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) out.push_back(entry.path());
      // Directory iteration has no specified order, so the paths are sorted to give the same list
      // on each run.
      std::sort(out.begin(), out.end());
      return std::optional<std::vector<fs::path>>(out);
    };
  }
  static Universe only(std::vector<fs::path> files) {
    return [files]() { return std::optional<std::vector<fs::path>>(files); };
  }

  std::pair<Rows, ordered_json> run(const Universe& universe, const NeighborJudge& judge, std::int64_t top_k = 10,
                                    std::optional<Rows> page = std::nullopt) {
    return judge_head_reference_neighbors(page ? *page : page_, finalize_, root_, top_k, weights_, universe, judge);
  }

  test_support::TempTree dir_{"kavri-neighbors"};
  // Initialised from `dir_`, so it has to stay declared after it: members are built in declaration
  // order.
  fs::path root_ = dir_.root();
  Rows page_;
  Rows finalize_;
  KeywordWeightMap weights_{{"budget", 1.0}, {"limit", 0.5}};
};

std::vector<std::string> files_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const SearchResult& row : rows) out.push_back(row.file_path);
  return out;
}

TEST_F(NeighborJudgingTest, ReadsTheBestReferencedFilesOnceWithTheUnreadTail) {
  Rows sent;
  // Keeps a copy of the batch for the assertions and answers by batch index. Index 1 gets no
  // score, which stands for a judge that skips a row; index 0 gets 0.1, index 2 gets 0.3.
  const NeighborJudge judge = [&](const Rows& batch) {
    sent = batch;
    std::map<std::size_t, double> scores;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (i != 1) scores[i] = 0.1 * static_cast<double>(i + 1);
    return std::optional<std::map<std::size_t, double>>(scores);
  };
  const auto [rows, diag] = run(everything(), judge);

  // n3 covers both words, n5 one, n0 the lighter one but two head files name it;
  // the rest tie at 0 and go by path, the test file after every source file; the
  // judged n9, the page files and unreferenced files are never candidates.
  EXPECT_EQ(diag["candidates"], 10);
  // Eight of the ten candidates are sent; n8 and test_n stay behind, the latter although it holds
  // both query words. The tail rows follow the neighbours, and t9 is absent because it already has
  // a score.
  EXPECT_THAT(files_of(sent),
              ElementsAre("src/app/n3.py", "src/app/n5.py", "src/app/n0.py", "src/app/n1.py", "src/app/n2.py",
                          "src/app/n4.py", "src/app/n6.py", "src/app/n7.py", "src/tail/t7.py", "src/tail/t8.py",
                          "src/tail/t8.py"));
  const SearchResult& n3 = sent[0];
  EXPECT_EQ(n3.chunk_id, -1);
  EXPECT_EQ(n3.content, "def n3():\n    # budget limit\n    return 3");
  EXPECT_EQ(std::make_pair(n3.start_line, n3.end_line), std::make_pair(std::int64_t{1}, std::int64_t{3}));
  EXPECT_EQ(n3.judge_context, "# defines: n3");
  EXPECT_EQ(n3.source_score, 0.0);
  EXPECT_EQ(n3.rerank_norm, std::nullopt);
  // A window of blank lines shows the judge the file's path.
  EXPECT_EQ(sent[7].content, "src/app/n7.py");
  // The short tail file goes as displayed; the long one also as its keyword window.
  EXPECT_EQ(sent[8], page_[7]);
  EXPECT_EQ(sent[9], page_[8]);
  EXPECT_EQ(std::make_pair(sent[10].start_line, sent[10].end_line), std::make_pair(std::int64_t{11}, std::int64_t{60}));
  EXPECT_TRUE(sent[10].content.starts_with("pass\n")) << sent[10].content;
  EXPECT_NE(sent[10].content.find("budget = 8"), std::string::npos);
  EXPECT_EQ(sent[10].display_content, std::nullopt);

  // The unscored n5 is dropped; every kept row carries its score in both fields.
  ASSERT_EQ(rows.size(), 10u);
  for (const SearchResult& row : rows) EXPECT_EQ(row.rerank_norm, row.rerank_score) << row.file_path;
  EXPECT_EQ(rows[0].file_path, "src/app/n3.py");
  EXPECT_DOUBLE_EQ(rows[0].rerank_score, 0.1);
  EXPECT_EQ(diag["reason"], "judged");
  EXPECT_EQ(diag["judged"].size(), 7u);
  EXPECT_EQ(diag["judged"][0], (ordered_json{{"file", "src/app/n3.py"}, {"score", 0.1}}));
  EXPECT_EQ(diag["judged_tail"].size(), 3u);
  EXPECT_EQ(diag["judged_tail"][2]["file"], "src/tail/t8.py");
  // The rows handed in are untouched.
  EXPECT_EQ(page_[8].start_line, 1);
  EXPECT_EQ(page_[8].rerank_norm, std::nullopt);
}

TEST_F(NeighborJudgingTest, ExitsLeaveNoRowsWithTheirReason) {
  int judge_calls = 0;
  const NeighborJudge silent = [&](const Rows&) {
    ++judge_calls;
    return std::optional<std::map<std::size_t, double>>();
  };
  // Answers for index 99 of a four-row batch: one neighbour and three tail rows. No score lands on
  // a row, so the reason is the same as for no answer.
  const NeighborJudge off_batch = [](const Rows&) {
    return std::optional<std::map<std::size_t, double>>(std::map<std::size_t, double>{{99, 0.5}});
  };
  const NeighborJudge tail_only = [](const Rows& batch) {
    std::map<std::size_t, double> scores;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (batch[i].file_path.starts_with("src/tail/")) scores[i] = 0.5;
    return std::optional<std::map<std::size_t, double>>(scores);
  };
  // Exactly at the byte cap, and one byte over it (short lines: not minified).
  std::string lines;
  // The first line is 9 bytes and the loop adds 999995 * 2 = 1999990. A closing `#` brings n1 to
  // 2000000 bytes, which is still read; one more newline brings n2 to 2000001, which is not.
  for (int i = 0; i < 999995; ++i) lines += "#\n";
  write("src/app/n1.py", "# budget\n" + lines + "#");
  write("src/app/n2.py", "# budget\n" + lines + "#\n");
  const Rows seven(page_.begin(), page_.begin() + 7);

  struct Case {
    std::string name;
    std::pair<Rows, ordered_json> outcome;
    std::string reason;
    std::int64_t candidates;
  };
  // The outcomes are computed while this list is built, so the files on disk must be ready before
  // it. Positions are used again below: 6 is the silent judge and 7 the off-batch one.
  const std::vector<Case> cases{
      {"no root",
       judge_head_reference_neighbors(page_, finalize_, std::nullopt, 10, weights_, everything(), silent),
       "no_query_root", 0},
      {"top_k 7", run(everything(), silent, 7), "insufficient_results", 0},
      {"seven rows", run(everything(), silent, 10, seven), "insufficient_results", 0},
      {"empty universe", run(only({}), silent), "universe_unavailable", 0},
      {"no universe", run(Universe(), silent), "universe_unavailable", 0},
      // Over the byte cap, outside the root, on the page, already judged.
      {"nothing readable",
       run(only({path("src/app/n2.py"), fs::path(root_.string() + "-other/src/app/n4.py"),
                 fs::path("/elsewhere/src/app/n4.py"), path("src/app/h1.py"), path("src/app/n9.py")}),
           silent),
       "no_unjudged_neighbors", 0},
      {"silent judge", run(only({path("src/app/n1.py")}), silent), "judge_unavailable", 1},
      {"off-batch judge", run(only({path("src/app/n1.py")}), off_batch), "judge_unavailable", 1},
      {"tail-only judge", run(only({path("src/app/n1.py")}), tail_only), "judged", 1},
  };
  for (const Case& c : cases) {
    const auto& [rows, diag] = c.outcome;
    EXPECT_EQ(diag["reason"], c.reason) << c.name;
    EXPECT_EQ(diag["enabled"], true) << c.name;
    EXPECT_EQ(diag["candidates"], c.candidates) << c.name;
    EXPECT_EQ(diag["judged"], ordered_json::array()) << c.name;
    // Tail scores alone count as a judged outcome: rows come back although `judged` is empty, with
    // t8 twice for its displayed form and its window.
    if (c.reason == "judged") {
      EXPECT_THAT(files_of(rows), ElementsAre("src/tail/t7.py", "src/tail/t8.py", "src/tail/t8.py")) << c.name;
    } else {
      EXPECT_TRUE(rows.empty()) << c.name;
    }
  }
  // An answer with no usable score leaves an empty `judged_tail`, while no answer at all leaves
  // the key out, so the diagnostics tell the two apart.
  EXPECT_EQ(cases[7].outcome.second["judged_tail"], ordered_json::array());
  EXPECT_FALSE(cases[6].outcome.second.contains("judged_tail"));
  // Seven cases pass `silent`, and one gets as far as calling it.
  EXPECT_EQ(judge_calls, 1);
}

}  // namespace
}  // namespace kavri::local_search::code_reference_fill
