/*
 * Tests the last step of the rescue, where ordered hits meet ordered victim rows. Hits are taken
 * in turn: a new file overwrites the next victim, a file from the page's tail is raised into it, a
 * file in the band is passed over, and what finds no seat may go to the annex. The pass collects
 * placements and evidence as it goes, so a test that seats more than once uses a separate
 * DiversityPass for each call. Scores matter as much as positions, because a seated row must fit
 * between the relative floor and the band.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/diversity.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;

// The content differs from the text that page rows carry, so a test can tell whether a seated row
// came from the hit or from the page.
CodeFileRescueHit hit(const std::string& path, const std::string& source = "relation", double priority = 1.0,
                      const std::string& companion = "") {
  return CodeFileRescueHit{SearchResult(-1, path, "hit " + path, std::nullopt, std::nullopt, 1, 1, priority), priority,
                           source, "", companion};
}

// A page of `paths` with scores 1.0, 0.99, ... and every file present.
RescueSeating seating_of(const std::vector<std::string>& paths, std::vector<CodeFileRescueHit> hits,
                         std::vector<std::size_t> victims) {
  RescueSeating seating;
  seating.rescued = rows_of(paths);
  seating.rescue_hits = std::move(hits);
  seating.victims = std::move(victims);
  // Seating relies on this set to tell a new file from one already on the page, so it has to match
  // the rows.
  for (const auto& row : seating.rescued) seating.present_files.insert(row.file_path);
  // Five more than the page holds, which leaves the page unsaturated and the cap on new insertions
  // out of play. The test of that cap sets top_k back to 20.
  seating.top_k = static_cast<std::int64_t>(paths.size()) + 5;
  return seating;
}

// With twenty filler rows, the row index equals the number in the file name, and rows 10 to 19
// form the tail.
class Seating : public ::testing::Test {
 protected:
  std::vector<std::string> page = filler(0, 20);  // src/f0.py .. src/f19.py
  DiversityPass pass;
};

TEST_F(Seating, NewFilesTakeVictimsInOrderAndScoreBetweenTheFloors) {
  auto seating = seating_of(page, {hit("src/new_a.py"), hit("src/new_b.py", "candidate")}, {12, 17});
  const CodeFileRescueOutcome out = seat_code_file_rescue_hits(pass, seating, code_file_rescue_diag_template());
  EXPECT_EQ(out.rows[12].file_path, "src/new_a.py");
  EXPECT_EQ(out.rows[17].file_path, "src/new_b.py");
  // top 1.0 -> relative floor 0.5; band's last row 0.91: the seat is 0.500001 (the
  // victim's 0.88 is higher and passes on); the second victim 0.83 passes on too.
  EXPECT_DOUBLE_EQ(out.rows[12].score, 0.88);
  EXPECT_DOUBLE_EQ(out.rows[17].score, 0.83);
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"src/new_a.py", PlacementKind::RELATION}}));
  EXPECT_EQ(out.diag["reason"], "rescued");
  EXPECT_EQ(out.diag["fired"], true);
  EXPECT_EQ(out.diag["candidate_files"], nlohmann::ordered_json({"src/new_b.py"}));
  EXPECT_EQ(out.diag["relation_files"], nlohmann::ordered_json({"src/new_a.py"}));
  EXPECT_EQ(out.diag["replaced_files"], nlohmann::ordered_json({"src/f12.py", "src/f17.py"}));
  // The key is added only when the annex has entries.
  EXPECT_FALSE(out.diag.contains("annex_files"));
}

TEST_F(Seating, SeatScoresAgainstTheBand) {
  struct Case {
    double band_last;
    double victim;
    double expected;
  };
  // The seat aims just above half the top score of 1.0, but stays just below the last band row.
  // With the band at 0.8 that is 0.500001; with it at 0.4 the cap applies and gives 0.399999. A
  // victim's own higher score wins over both, so 0.45 stands even above a band that ends at 0.4.
  for (const Case c : {Case{0.8, 0.1, 0.500001}, Case{0.4, 0.1, 0.399999}, Case{0.4, 0.45, 0.45}}) {
    auto seating = seating_of(page, {hit("src/new.py")}, {15});
    seating.rescued[9].score = c.band_last;
    seating.rescued[15].score = c.victim;
    // Placements and caches pile up on a pass, so each case starts with an empty one.
    DiversityPass fresh;
    const auto out = seat_code_file_rescue_hits(fresh, seating, code_file_rescue_diag_template());
    EXPECT_NEAR(out.rows[15].score, c.expected, 1e-12) << c.band_last << " " << c.victim;
  }
}

TEST_F(Seating, TailFilesAreRaisedBandFilesNeverMove) {
  pass.promotable_tail_files = {"src/f15.py", "src/f13.py", "src/f12.py"};
  // f3.py is in the band, so it takes no victim and leaves no placement, and the first victim, 14,
  // goes to f15.py. new.py then takes 12 and f13.py gets 13.
  auto seating = seating_of(page,
                            {hit("src/f3.py", "counterpart"), hit("src/f15.py", "counterpart"), hit("src/new.py"),
                             hit("src/f12.py", "neighbor"), hit("src/f13.py", "neighbor")},
                            {14, 12, 13});
  const auto out = seat_code_file_rescue_hits(pass, seating, code_file_rescue_diag_template());
  EXPECT_EQ(out.rows[3].file_path, "src/f3.py");
  // f15 trades places with the victim f14; f12's only row was overwritten by a new
  // file, so f12 is not raised and stays out of the annex; f13 keeps its slot.
  EXPECT_EQ(out.rows[14].file_path, "src/f15.py");
  EXPECT_EQ(out.rows[15].file_path, "src/f14.py");
  EXPECT_EQ(out.rows[12].file_path, "src/new.py");
  EXPECT_EQ(out.rows[13].file_path, "src/f13.py");
  // Raised files are scored just under the last band row (0.91), not near the relative floor as
  // new files are.
  EXPECT_NEAR(out.rows[14].score, 0.91 - 1e-06, 1e-12);
  EXPECT_NEAR(out.rows[13].score, 0.91 - 1e-06, 1e-12);
  EXPECT_EQ(out.rows[14].content, "text of src/f15.py");  // the page's own row of the file
  // A raised file is recorded twice, under its leg and as a promotion. f13.py counts as promoted
  // as well, although its slot did not change.
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"src/f15.py", PlacementKind::COUNTERPART},
                                                    {"src/f15.py", PlacementKind::PRESENT_PROMOTION},
                                                    {"src/new.py", PlacementKind::RELATION},
                                                    {"src/f13.py", PlacementKind::NEIGHBOR},
                                                    {"src/f13.py", PlacementKind::PRESENT_PROMOTION}}));
  EXPECT_EQ(out.diag["promoted_present_files"], nlohmann::ordered_json({"src/f15.py", "src/f13.py"}));
  EXPECT_TRUE(out.annex.empty());
}

TEST_F(Seating, SaturatedPageCapsNewFilesButStillRaises) {
  pass.promotable_tail_files = {"src/f16.py"};
  auto seating = seating_of(page, {hit("src/new_a.py"), hit("src/new_b.py"), hit("src/f16.py", "neighbor")},
                            {11, 12, 13});
  // top_k now equals the number of rows, so the page is full and the cap of one applies.
  seating.top_k = 20;
  seating.max_net_new_insertions = 1;
  const auto out = seat_code_file_rescue_hits(pass, seating, code_file_rescue_diag_template());
  EXPECT_EQ(out.rows[11].file_path, "src/new_a.py");
  // new_b.py is refused by the cap without using up victim 12, which leaves that slot for f16.py.
  // Raising a file already on the page is not a net new insertion, so the cap does not stop it.
  EXPECT_EQ(out.rows[12].file_path, "src/f16.py");
  EXPECT_THAT(out.annex, ElementsAre("src/new_b.py"));
  EXPECT_EQ(out.diag["annex_files"], nlohmann::ordered_json({"src/new_b.py"}));
}

TEST_F(Seating, CompanionBarrelFollowsItsHitInTheSameDirectory) {
  RepoFixture repo;
  SearchScope search;
  repo.write("pkg/impl.py", "def run(): pass\n");
  repo.write("pkg/__init__.py", "from .impl import run\n");
  repo.write("other/__init__.py", "from pkg.impl import run\n");
  repo.write("pkg/more.py", "def more(): pass\n");
  pass.query_root = repo.root();
  // The barrel is not a hit of its own; it is named in the companion field of impl.py and needs
  // the second victim to be seated.
  auto seating = seating_of(page, {hit("pkg/impl.py", "crash_frame", 2.5, "pkg/__init__.py")}, {14, 15});
  auto out = seat_code_file_rescue_hits(pass, seating, code_file_rescue_diag_template());
  EXPECT_EQ(out.rows[14].file_path, "pkg/impl.py");
  EXPECT_EQ(out.rows[15].file_path, "pkg/__init__.py");
  EXPECT_EQ(out.rows[15].start_line, 1);
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"pkg/impl.py", PlacementKind::CRASH_FRAME},
                                                    {"pkg/__init__.py", PlacementKind::CRASH_FRAME},
                                                    {"pkg/__init__.py", PlacementKind::COMPANION}}));
  EXPECT_EQ(out.diag["companion_files"], nlohmann::ordered_json({"pkg/__init__.py"}));
  // The companion inherits the leg of its hit in the diagnostics, next to its own entry in
  // companion_files.
  EXPECT_EQ(out.diag["crash_frame_files"], nlohmann::ordered_json({"pkg/impl.py", "pkg/__init__.py"}));

  // One victim: only the callee; a companion in another directory is never seated.
  DiversityPass one;
  one.query_root = repo.root();
  out = seat_code_file_rescue_hits(
      one, seating_of(page, {hit("pkg/impl.py", "crash_frame", 2.5, "pkg/__init__.py"), hit("pkg/more.py")}, {14}),
      code_file_rescue_diag_template());
  EXPECT_EQ(out.rows[14].file_path, "pkg/impl.py");
  // The barrel that found no slot is not offered in the annex, unlike the hit more.py.
  EXPECT_THAT(out.annex, ElementsAre("pkg/more.py"));
  DiversityPass far;
  far.query_root = repo.root();
  out = seat_code_file_rescue_hits(far, seating_of(page, {hit("pkg/impl.py", "crash_frame", 2.5, "other/__init__.py")},
                                                   {14, 15}),
                                   code_file_rescue_diag_template());
  // other/__init__.py does import from pkg.impl, yet the second victim keeps its row because the
  // directories differ.
  EXPECT_EQ(out.rows[15].file_path, "src/f15.py");
}

TEST_F(Seating, AnnexKeepsTwoPerDirectoryAndSixteenInAll) {
  RepoFixture repo;
  repo.write("d/a.py", "alpha\n");
  repo.write("d/b.py", "alpha beta\n");
  repo.write("d/c.py", "alpha beta\n");  // 2 > 1: takes a.py's place
  repo.write("d/e.py", "alpha\n");       // 1 is not more than the weakest, 2
  pass.query_root = repo.root();
  pass.query_terms = {"alpha", "beta"};
  auto out = seat_code_file_rescue_hits(
      pass, seating_of(page, {hit("d/a.py"), hit("d/b.py"), hit("d/c.py"), hit("d/e.py")}, {}),
      code_file_rescue_diag_template());
  EXPECT_THAT(out.annex, ElementsAre("d/c.py", "d/b.py"));
  EXPECT_EQ(out.diag["reason"], "no_new_file_inserted");
  EXPECT_EQ(out.diag["fired"], false);

  std::vector<CodeFileRescueHit> spread;
  // One file per directory keeps the limit of two out of play, so the seventeenth, dir16/x.py, is
  // lost to the overall limit alone.
  for (int i = 0; i < 17; ++i) spread.push_back(hit("dir" + std::to_string(i) + "/x.py"));
  DiversityPass wide;
  out = seat_code_file_rescue_hits(wide, seating_of(page, spread, {}), code_file_rescue_diag_template());
  ASSERT_EQ(out.annex.size(), 16u);
  EXPECT_EQ(out.annex.back(), "dir15/x.py");
}

TEST_F(Seating, ZeroEvidenceVictimMarksTheFallbackTail) {
  auto seating = seating_of(page, {hit("src/new.py")}, {18});
  // Row 18 is an ordinary victim, but it is also marked as having no evidence. Using such a row is
  // reported in the same way as using the fallback tail.
  seating.zero_evidence_victim_indices = {18};
  const auto out = seat_code_file_rescue_hits(pass, seating, code_file_rescue_diag_template());
  EXPECT_EQ(out.diag["fallback_tail"], true);
}

TEST_F(Seating, QueryOrderedSeatingPutsCounterpartsFirst) {
  // The candidate is listed first and has the far higher priority, so the counterpart can win the
  // single seat only if the hits are reordered before seating.
  auto seating = seating_of(page, {hit("src/cand.py", "candidate", 9.0), hit("src/cp.py", "counterpart", 0.1)}, {12});
  seating.query_ordered_candidates = true;
  pass.query_terms = {"alpha"};
  const auto out = seat_code_file_rescue_hits(pass, seating, code_file_rescue_diag_template());
  EXPECT_EQ(out.rows[12].file_path, "src/cp.py");
  EXPECT_THAT(out.annex, ElementsAre("src/cand.py"));
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
