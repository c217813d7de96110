/*
 * Checks the last step of the reorder, detail::finish_reorder, which turns a seated file order
 * into result rows. The tests build the state that the earlier steps would leave and pass it in
 * with the matching rows. They follow two things: strongly graded files taking the seats of
 * protected files with very low grades, and rows being built or reused for admitted annex files.
 * Files, grades and protection sets are read from the state, while the rows and the starting score
 * come from the results, so both must list the same files in the same order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/reorder.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using detail::ReorderState;
using kavri::testing::RepoFixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Names the filler file at a 0-based index, so p(4) is the file at rank 5. The expectations mix
// these names with those from filler, and the two must agree.
std::string p(int i) { return "src/f" + std::to_string(i) + ".py"; }

// The state as band seating leaves it when it moved nothing.
ReorderState seated_state(const std::vector<std::string>& files, const std::map<std::string, double>& scores) {
  // The page is the full file list and order equals page_files, so a later difference in the rows
  // comes from finish_reorder or from what the test changes by hand.
  ReorderState state;
  state.pointwise = false;
  state.top_k = static_cast<std::int64_t>(files.size());
  state.page_files = files;
  state.order = files;
  // A middle grade of 0.5 keeps filler out of the overrides: too high to be a victim and too low
  // to replace one. The given scores are applied afterwards and win.
  for (const auto& f : files) state.file_score[f] = 0.5;
  for (const auto& [f, s] : scores) state.file_score[f] = s;
  // These keys must exist beforehand with "fired" false, as the tests expect the reason to become
  // "promoted" or "no_promotion".
  state.diag = nlohmann::ordered_json{{"enabled", true}, {"fired", false}, {"reason", "not_attempted"},
                                      {"promoted_files", nlohmann::ordered_json::array()},
                                      {"displaced_files", nlohmann::ordered_json::array()}};
  return state;
}

std::vector<std::string> head_files(const std::vector<SearchResult>& rows, std::size_t n) {
  std::vector<std::string> files = files_of(rows);
  // The min stops resize from padding a short list with empty names.
  files.resize(std::min(n, files.size()));
  return files;
}

TEST(ProtectedOverrides, ImplementationEvidenceTakesTheWeakestProtectedBandSeats) {
  std::vector<std::string> files = filler(0, 16, "src");
  files[11] = "types/a.d.ts";
  files[12] = "lib/a.ts";
  files[14] = "lib/b.ts";
  // The grades sit on both sides of the victim limit: 0.05 can be overridden and 0.0501 cannot.
  // That leaves p(7) and p(4) as victims for lib/a.ts and lib/b.ts.
  ReorderState state = seated_state(files, {{p(4), 0.05}, {p(5), 0.0501}, {p(7), 0.0}, {"types/a.d.ts", 0.99},
                                            {"lib/a.ts", 0.95}, {p(13), 0.8999}, {"lib/b.ts", 0.95}, {p(15), 0.9}});
  state.protected_files = {p(4), p(5), p(7)};
  // Has the best grade of all, so its absence from the result is due to the override limit and not
  // to its score.
  state.annex_pool = {{"x/z.py", "/nowhere/z.py"}};
  state.file_score["x/z.py"] = 1.0;
  const std::vector<SearchResult> results = rows_of(files);
  const CodePageReorderOutcome out = detail::finish_reorder(state, results);

  // The lowest grade first (rank 8), then rank 5; rank 6 at 0.0501 is safe. Sources
  // outrank the better-graded declaration, the earlier of equals first.
  EXPECT_EQ(out.diag["reason"], "promoted");
  EXPECT_EQ(out.diag["fired"], true);
  EXPECT_EQ(out.diag["promoted_files"], nlohmann::ordered_json::array({"lib/a.ts", "lib/b.ts"}));
  // Listed in the order of displacement and parallel to promoted_files: lib/a.ts takes the seat of
  // p(7) and lib/b.ts that of p(4).
  EXPECT_EQ(out.diag["displaced_files"], nlohmann::ordered_json::array({p(7), p(4)}));
  EXPECT_EQ(out.diag["protection_overrides"], 2);
  EXPECT_FALSE(out.diag.contains("annex_overrides"));  // two in-page overrides leave none for the annex
  EXPECT_FALSE(out.diag.contains("annex_admitted"));
  EXPECT_THAT(out.annex_admitted, IsEmpty());
  EXPECT_EQ(head_files(out.rows, 11)[4], "lib/b.ts");
  EXPECT_EQ(head_files(out.rows, 11)[7], "lib/a.ts");
  // The incumbent displaced last lands at rank 11, just behind the top ten.
  EXPECT_EQ(head_files(out.rows, 11)[10], p(4));
  // Both sides of the swaps were already on the page, so no row is added.
  EXPECT_EQ(out.rows.size(), results.size());
  // The committed prefix steps down from the first row's own score.
  EXPECT_DOUBLE_EQ(out.rows[0].score, results[0].score);
  // Row 15 is 15 steps of 1e-06 below the first, which keeps the scores falling in the new order.
  EXPECT_NEAR(out.rows[15].score, results[0].score - 15 * 1e-06, 1e-12);
}

// The three cases share files and victims. The first fails on the grade, 0.85 being too low where
// 0.95 is enough; the second fails because both victims are exempt; the third succeeds at p(12).
TEST(ProtectedOverrides, ExemptFilesAndTheGradeBoundsOfAnnexOverrides) {
  RepoFixture repo;
  repo.write("lib/impl.py", "def impl():\n    return 1\n");
  std::vector<std::string> files = filler(0, 14, "src");
  struct Case {
    double impl_grade;
    bool exempt;
    bool expect_override;
  };
  for (const Case c : {Case{0.85, false, false}, Case{0.95, true, false}, Case{0.95, false, true}}) {
    ReorderState state = seated_state(files, {{p(4), 0.0}, {p(12), 0.01}});
    state.query_root = repo.root();
    state.protected_files = {p(4), p(12)};
    if (c.exempt) state.override_exempt = {p(4), p(12)};
    state.override_exempt.insert(p(4));  // the band victim is exempt in every case
    state.annex_pool = {{"lib/impl.py", repo.abs("lib/impl.py")}};
    state.annex_reject_lane = {{"docs/notes.txt", repo.abs("docs/notes.txt")}};
    state.file_score["lib/impl.py"] = c.impl_grade;
    // In the 0.85 case this file is not admitted in place of the source either, in spite of its
    // higher grade.
    state.file_score["docs/notes.txt"] = 0.97;  // not a source: behind the source, never reached
    const std::vector<SearchResult> results = rows_of(files);
    const CodePageReorderOutcome out = detail::finish_reorder(state, results);
    if (!c.expect_override) {
      EXPECT_EQ(out.diag["reason"], "no_promotion") << c.impl_grade;
      // Without a promotion the rows come back as they were, scores included.
      EXPECT_EQ(out.rows, results);
      EXPECT_THAT(out.annex_admitted, IsEmpty());
      continue;
    }
    // The protected tail file at rank 13 is replaced where it stands.
    EXPECT_THAT(out.annex_admitted, ElementsAre("lib/impl.py"));
    EXPECT_EQ(out.diag["annex_admitted"], nlohmann::ordered_json::array({"lib/impl.py"}));
    EXPECT_EQ(out.diag["annex_overrides"], 1);
    // An annex override counts here too, so this total and annex_overrides are both 1 for the same
    // change.
    EXPECT_EQ(out.diag["protection_overrides"], 1);
    // The annex file brings a row of its own and the incumbent's row is kept, hence one more than
    // before.
    ASSERT_EQ(out.rows.size(), results.size() + 1);
    EXPECT_EQ(out.rows[12].file_path, "lib/impl.py");
    // The new row has no rerank result of its own, so both fields carry the file's grade.
    EXPECT_EQ(out.rows[12].rerank_norm, 0.95);
    EXPECT_EQ(out.rows[12].rerank_score, 0.95);
    EXPECT_NEAR(out.rows[12].score, results[0].score - 12 * 1e-06, 1e-12);
    EXPECT_EQ(out.rows.back().file_path, p(12));  // the incumbent's row stays behind the page
    EXPECT_EQ(out.rows[4].file_path, p(4));
  }
}

// The admission is already written into the state, with rank 12 going to the annex file and p(11)
// displaced. With no protected files there is nothing to override, so the blocks differ just in
// how the row for that seat is found.
TEST(ReorderRows, AnnexRowsAreGradedOrTakenFromAnExistingRow) {
  RepoFixture repo;
  repo.write("lib/impl.py", "def impl():\n    return 1\n");
  const std::vector<std::string> files = filler(0, 12, "src");
  std::vector<SearchResult> results = rows_of(files);
  auto admitted_state = [&](const std::string& annex_path) {
    ReorderState state = seated_state(files, {});
    state.query_root = repo.root();
    state.order[11] = annex_path;
    state.promoted = {annex_path};
    state.displaced = {p(11)};
    state.annex_admitted = {{annex_path, repo.abs(annex_path)}};
    // Differs from the 0.5 of the filler, so a row with 0.7 can be told as the one built from this
    // grade.
    state.file_score[annex_path] = 0.7;
    return state;
  };
  {
    ReorderState state = admitted_state("lib/impl.py");
    const auto out = detail::finish_reorder(state, results);
    ASSERT_EQ(out.rows.size(), 13u);
    EXPECT_EQ(out.rows[11].file_path, "lib/impl.py");
    EXPECT_EQ(out.rows[11].rerank_norm, 0.7);
    EXPECT_EQ(out.rows[11].start_line, 1);
    EXPECT_EQ(out.rows[12].file_path, p(11));
  }
  {
    // No row can be built: the file stays admitted, the prefix is one row short.
    ReorderState state = admitted_state("lib/missing.py");
    const auto out = detail::finish_reorder(state, results);
    EXPECT_THAT(out.annex_admitted, ElementsAre("lib/missing.py"));
    EXPECT_EQ(out.diag["promoted_files"], nlohmann::ordered_json::array({"lib/missing.py"}));
    ASSERT_EQ(out.rows.size(), 12u);
    // Eleven rows make up the prefix, and p(11) moves up behind them into the seat that could not
    // be filled.
    EXPECT_EQ(out.rows[11].file_path, p(11));
  }
  {
    // A row of the file already sits beyond the page: that row is seated with its own
    // rerank fields; the graded row stays behind.
    std::vector<SearchResult> longer = results;
    longer.push_back(row("lib/impl.py", 0.01));
    ReorderState state = admitted_state("lib/impl.py");
    const auto out = detail::finish_reorder(state, longer);
    // Thirteen rows came in and the graded row is added to them, even though the file had a row
    // already.
    ASSERT_EQ(out.rows.size(), 14u);
    EXPECT_EQ(out.rows[11].file_path, "lib/impl.py");
    // The grade is not copied onto the existing row, which had no rerank value.
    EXPECT_EQ(out.rows[11].rerank_norm, std::nullopt);
    EXPECT_EQ(out.rows[11].content, "text of lib/impl.py");
    EXPECT_EQ(out.rows[13].rerank_norm, 0.7);
  }
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
