// The head-reference tail fill: which referenced files take which tail slots, and
// what the list and the diagnostics look like afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"
#include "test_files.h"

namespace kavri::local_search::code_reference_fill {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using page::Placement;
using page::PlacementKind;
using ::testing::ElementsAre;

// Every row gets the same base score and a text made from its path, so tests differ only in file,
// line and rerank_norm. A missing rerank_norm means the row was never judged.
SearchResult row(const std::string& file, std::optional<double> score = std::nullopt, std::int64_t line = 1) {
  SearchResult r(-1, file, "text of " + file, std::nullopt, std::nullopt, line, line, 1.0);
  r.rerank_norm = score;
  return r;
}

// Keeps order and repeats, so a comparison also checks which slot each file holds.
std::vector<std::string> files_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const SearchResult& r : rows) out.push_back(r.file_path);
  return out;
}

// Seven head files (src/main.py imports src/a..e) and the tail t7 (0.4), t8 (0.3)
// and t9 (0.4).
class HeadReferenceFillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only main.py is written to disk, so the references found come from its import line.
    test_support::write_file((root_ / "src/main.py").string(), "from . import a, b, c, d, e\n");
    page_ = {row("src/main.py", 0.9), row("src/h1.py", 0.9), row("src/h2.py", 0.9), row("src/h3.py", 0.9),
             row("src/h4.py", 0.9), row("src/h5.py", 0.9), row("src/h6.py", 0.9), row("src/t7.py", 0.4),
             row("src/t8.py", 0.3), row("src/t9.py", 0.4)};
    // The window starts as a copy of the page, and tests append further candidates to it. Page
    // rows therefore keep the indexes 0 to 9 and the first added row is 10.
    finalize_ = page_;
  }

  // Reads finalize_ at the time of the call, so a test has to finish changing the window before it
  // calls this.
  StageOutcome fill(const Rows& results, const std::set<std::string>& protected_files = {},
                    const Rows& neighbors = {}, std::int64_t top_k = 10) {
    return apply_head_reference_fill(results, finalize_, root_, top_k, std::nullopt, protected_files, neighbors);
  }

  // dir_ must be declared before root_: members are initialised in the order of declaration, and
  // root_ is taken from dir_.
  test_support::TempTree dir_{"kavri-head-fill"};
  fs::path root_ = dir_.root();
  Rows page_;
  Rows finalize_;
};

TEST_F(HeadReferenceFillTest, WindowFilesAtLeastAsStrongAsTheirVictimTakeTheWeakestTailSlots) {
  // b ties its victim and is seated; c, a hair below the next one, ends the pass
  // (of the equal victims t9 and t7 the lower one went first); d was never scored.
  for (auto [file, score] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"src/a.py", 0.45}, {"src/b.py", 0.4}, {"src/c.py", 0.3999}, {"src/d.py", std::nullopt}})
    finalize_.push_back(row(file, score));
  // a at 0.45 takes the slot of t8 at 0.3, and b at 0.4 that of t9 at 0.4. A seated file takes
  // over the victim's position, so the rest of the page does not move.
  const StageOutcome out = fill(page_);
  EXPECT_THAT(files_of(out.rows), ElementsAre("src/main.py", "src/h1.py", "src/h2.py", "src/h3.py", "src/h4.py",
                                              "src/h5.py", "src/h6.py", "src/t7.py", "src/a.py", "src/b.py"));
  // The object is compared whole, so a key that is added, dropped or renamed fails here. d is
  // missing from the candidates because it has no score.
  const ordered_json expected{
      {"enabled", true},
      {"fired", true},
      {"reason", "filled"},
      {"head_files", {"src/main.py", "src/h1.py", "src/h2.py", "src/h3.py", "src/h4.py", "src/h5.py", "src/h6.py"}},
      {"reference_count", 12},
      {"candidate_files", {"src/a.py", "src/b.py", "src/c.py"}},
      {"filled_files", {"src/a.py", "src/b.py"}},
      {"replaced_files", {"src/t8.py", "src/t9.py"}},
      {"neighbor_candidate_files", ordered_json::array()},
      {"neighbor_filled_files", ordered_json::array()}};
  EXPECT_EQ(out.diag, expected);
  // Placements list the seated files in the order in which they were filled.
  EXPECT_THAT(out.placements,
              ElementsAre(Placement{"src/a.py", PlacementKind::RELATION}, Placement{"src/b.py", PlacementKind::RELATION}));
}

TEST_F(HeadReferenceFillTest, TheVictimTradesPlacesWithTheCandidatesFirstRowPastThePage) {
  finalize_.push_back(row("src/a.py", 0.45, 30));
  Rows results = page_;
  for (int i = 10; i < 20; ++i) results.push_back(row("src/x" + std::to_string(i) + ".py"));
  results[14] = row("src/a.py", 0.2, 5);
  results[16] = row("src/a.py", std::nullopt, 7);
  const StageOutcome out = fill(results);
  ASSERT_EQ(out.rows.size(), 20u);
  // The best-scored row of a is seated; t8 moves to a's first row past the page.
  EXPECT_EQ(out.rows[8].file_path, "src/a.py");
  EXPECT_EQ(out.rows[8].start_line, 30);
  // The row at 14 is overwritten and not removed, which keeps the list at 20 rows. The later row
  // of a at 16 is left alone.
  EXPECT_EQ(out.rows[14].file_path, "src/t8.py");
  EXPECT_EQ(out.rows[16].file_path, "src/a.py");
  EXPECT_EQ(out.rows[16].start_line, 7);

  // Without a row past the page the victim leaves; the list keeps its length.
  const StageOutcome short_list = fill(page_);
  ASSERT_EQ(short_list.rows.size(), 10u);
  EXPECT_EQ(short_list.rows[8].file_path, "src/a.py");
  EXPECT_EQ(short_list.diag["replaced_files"], ordered_json({"src/t8.py"}));
}

TEST_F(HeadReferenceFillTest, UnscoredTailRowsGoFirstAndProtectedRowsStay) {
  finalize_.push_back(row("src/a.py", 0.45));
  finalize_.push_back(row("src/b.py", 0.39));
  Rows results = page_;
  results[9] = row("src/t9.py");  // never judged: weakest evidence
  // The window holds the page rows too, so a changed score is set in both lists to keep them in
  // step.
  finalize_[9] = results[9];
  // a takes the unscored t9. With t8 protected, the next victim is t7 at 0.4, and b at 0.39 falls
  // short. Unprotected, t8 at 0.3 would have lost its slot to b.
  const StageOutcome out = fill(results, {"src/t8.py"});
  EXPECT_EQ(out.diag["filled_files"], ordered_json({"src/a.py"}));
  EXPECT_EQ(out.diag["replaced_files"], ordered_json({"src/t9.py"}));
  EXPECT_EQ(out.rows[8].file_path, "src/t8.py");
  EXPECT_EQ(out.rows[7].file_path, "src/t7.py");
}

TEST_F(HeadReferenceFillTest, NeighboursMustBeatTheirVictimByTheLogOddsMargin) {
  finalize_.push_back(row("src/a.py", 0.45));
  finalize_.push_back(row("src/b.py", 0.4));
  finalize_.push_back(row("src/c.py", 0.35));
  // At 0.55 t7 withstands c at 0.35 in the window pass, so its slot is still open when the
  // neighbour pass starts.
  finalize_[7] = row("src/t7.py", 0.55);
  Rows results = page_;
  results[7] = finalize_[7];
  // The extra call re-read t7 twice; its best score there is what e must beat. A
  // neighbour row of a window file never competes.
  const auto neighbors = [](double t7_reread) {
    return Rows{row("src/e.py", 0.8), row("src/c.py", 0.99), row("src/t7.py", 0.1), row("src/t7.py", t7_reread)};
  };
  // The log-odds of 0.8 are ln 4, about 1.39, and those of 0.5 are 0, so e leads by 1.39, which is
  // enough.
  const StageOutcome out = fill(results, {}, neighbors(0.5));
  EXPECT_EQ(out.diag["candidate_files"], ordered_json({"src/a.py", "src/b.py", "src/c.py"}));
  EXPECT_EQ(out.diag["neighbor_candidate_files"], ordered_json({"src/e.py"}));
  EXPECT_EQ(out.diag["filled_files"], ordered_json({"src/a.py", "src/b.py", "src/e.py"}));
  EXPECT_EQ(out.diag["replaced_files"], ordered_json({"src/t8.py", "src/t9.py", "src/t7.py"}));
  EXPECT_EQ(out.diag["neighbor_filled_files"], ordered_json({"src/e.py"}));
  EXPECT_THAT(out.placements, ElementsAre(Placement{"src/a.py", PlacementKind::RELATION},
                                          Placement{"src/b.py", PlacementKind::RELATION},
                                          Placement{"src/e.py", PlacementKind::RELATION}));
  EXPECT_EQ(out.rows[7].file_path, "src/e.py");
  // 0.8 against 0.6 falls short of the margin.
  EXPECT_EQ(fill(results, {}, neighbors(0.6)).diag["neighbor_filled_files"], ordered_json::array());

  // Three window fills use up the call: the neighbour pass seats nothing.
  finalize_[7] = row("src/t7.py", 0.3);
  // Index 12 is c: ten page rows come first, then a and b. At 0.42 it now ranks between those two,
  // which sets the fill order below.
  finalize_[12] = row("src/c.py", 0.42);
  results[7] = finalize_[7];
  // At 0.0001 the reread of t7 would be easy to beat, so a score cannot be what keeps e out.
  const StageOutcome full = fill(results, {}, neighbors(0.0001));
  EXPECT_EQ(full.diag["filled_files"], ordered_json({"src/a.py", "src/c.py", "src/b.py"}));
  EXPECT_EQ(full.diag["neighbor_filled_files"], ordered_json::array());
}

TEST_F(HeadReferenceFillTest, EveryOtherExitReturnsTheRowsUnchanged) {
  // This tree has no src/main.py, so the head files are known by name but have no text to find
  // references in.
  test_support::TempTree empty{"kavri-head-fill-empty"};
  finalize_.push_back(row("src/a.py", 0.45));
  Rows five_files;
  // Ten rows over only five files: all of them belong to the head, so no row is left to give up
  // its slot, although a at 0.45 outscores their 0.1.
  for (int i = 0; i < 10; ++i) five_files.push_back(row(i % 5 == 0 ? "src/main.py" : "src/h" + std::to_string(i % 5) + ".py", 0.1));
  const Rows seven(page_.begin(), page_.begin() + 7);
  struct Case {
    std::string name;
    // Outcomes are computed while the table is being built, so the window and all input lists must
    // be complete before it.
    StageOutcome outcome;
    Rows input;
    std::string reason;
  };
  Rows unscored_window = finalize_;
  // The last row is a, added above; without a score it cannot be a candidate.
  unscored_window.back() = row("src/a.py");
  const std::vector<Case> cases{
      {"no root", apply_head_reference_fill(page_, finalize_, std::nullopt, 10, std::nullopt), page_, "no_query_root"},
      {"top_k 7", fill(page_, {}, {}, 7), page_, "insufficient_results"},
      {"seven rows", fill(seven), seven, "insufficient_results"},
      {"head references nothing", apply_head_reference_fill(page_, finalize_, empty.root(), 10, std::nullopt), page_,
       "no_references"},
      {"unscored window file", apply_head_reference_fill(page_, unscored_window, root_, 10, std::nullopt), page_,
       "no_referenced_window_files"},
      {"no tail", fill(five_files), five_files, "judge_prefers_tail"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome.diag["reason"], c.reason) << c.name;
    EXPECT_EQ(c.outcome.rows, c.input) << c.name;
    EXPECT_TRUE(c.outcome.placements.empty()) << c.name;
    EXPECT_EQ(c.outcome.diag["fired"], false) << c.name;
    EXPECT_EQ(c.outcome.diag["filled_files"], ordered_json::array()) << c.name;
  }
  // The diagnostics show how far each exit got: without a root not even the head is listed, the
  // empty tree gets as far as counting references, and the page without a tail still names its
  // candidate. The indexes refer to the order of the table above.
  EXPECT_EQ(cases[0].outcome.diag["head_files"], ordered_json::array());
  EXPECT_EQ(cases[3].outcome.diag["head_files"].size(), 7u);
  EXPECT_EQ(cases[3].outcome.diag["reference_count"], 0);
  EXPECT_EQ(cases[5].outcome.diag["candidate_files"], ordered_json({"src/a.py"}));
  EXPECT_FALSE(cases[2].outcome.diag.contains("neighbor_candidate_files"));
}

}  // namespace
}  // namespace kavri::local_search::code_reference_fill
