// The final unique-file backfill: duplicate slots given to later unique files, the
// one evidence swap in the tail window, and the package-surface shield.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/unique_file_backfill.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using nlohmann::ordered_json;
using testing::RepoFixture;

// Turns a diagnostics array into plain strings for comparison; get throws if the value is not an
// array of strings.
std::vector<std::string> strings(const ordered_json& list) { return list.get<std::vector<std::string>>(); }

// "kwa01 kwa02 ... kwaNN": the query's literal terms.
std::string terms_text(int from, int to) {
  // Both ends are included. The zero padding gives the terms equal length, so no term is a prefix
  // of another, as "kwa1" would be of "kwa10".
  std::string text;
  for (int i = from; i <= to; ++i) text += fmt::format("{}kwa{:02d}", text.empty() ? "" : " ", i);
  return text;
}

TEST(FinalUniqueFileBackfill, NoOverflowOrNoRoomBelowTheHeadChangesNothing) {
  const std::vector<SearchResult> twelve = rows_of({"a.py", "a.py", "b.py", "c.py", "d.py", "e.py", "a.py", "f.py",
                                                    "g.py", "h.py", "x.py", "y.py"});
  // The first two cases have a duplicate and new overflow files, but a page of 5 or 4 lies wholly
  // inside the head band of five rows. In the third the page has room below the head, but ten rows
  // leave no overflow.
  for (const auto& [rows, top_k] : std::vector<std::pair<std::vector<SearchResult>, std::int64_t>>{
           {twelve, 5}, {twelve, 4}, {std::vector<SearchResult>(twelve.begin(), twelve.begin() + 10), 10}}) {
    const auto [out, diag] = apply_final_unique_file_backfill(rows, top_k);
    EXPECT_EQ(out, rows);
    EXPECT_EQ(diag["reason"], "insufficient_tail");
    EXPECT_EQ(diag["best_evidence_file"], nullptr);
  }
}

TEST(FinalUniqueFileBackfill, DuplicatesBelowTheHeadGiveWayToTheBestNewFiles) {
  // Only position 6 is a duplicate slot: the A at position 2 lies in the head band.
  const std::vector<SearchResult> rows =
      rows_of({"A.py", "B.py", "A.py", "C.py", "D.py", "E.py", "A.py", "F.py", "G.py", "H.py", "X.py", "Y.md"});
  const auto [out, diag] = apply_final_unique_file_backfill(rows, 10);
  // The new file does not take position 6 itself. F, G and H each move up one place, and X is
  // added at the end of the page.
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"A.py", "B.py", "A.py", "C.py", "D.py", "E.py", "F.py", "G.py",
                                                     "H.py", "X.py", "A.py", "Y.md"}));
  // X came in with 0.90 and is rescored to just under H, the row now above it, which keeps 0.91.
  // Scores on the page therefore still fall from row to row.
  EXPECT_NEAR(out[9].score, rows[9].score - 1e-06, 1e-12);
  EXPECT_EQ(out[10], rows[6]);  // the displaced duplicate leads the overflow, unchanged
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(out[i], rows[i]);
  EXPECT_EQ(diag["reason"], "backfilled");
  EXPECT_EQ(diag["fired"], true);
  EXPECT_EQ(strings(diag["replaced_files"]), std::vector<std::string>{"A.py"});
  EXPECT_EQ(strings(diag["promoted_files"]), std::vector<std::string>{"X.py"});

  // Options: non-support sources, then other non-support files, then support files
  // (README.md ranks with the tests), each by overflow order.
  const std::vector<SearchResult> three = rows_of({"a.py", "b.py", "c.py", "d.py", "e.py", "a.py", "b.py", "c.py",
                                                   "f.py", "g.py", "tests/test_a.py", "README.md", "config.yaml",
                                                   "b2.py", "b2.py"});
  const auto [filled, filled_diag] = apply_final_unique_file_backfill(three, 10);
  // Positions 5, 6 and 7 repeat a, b and c, so three slots are free. b2.py is counted once despite
  // its two rows, and README.md is left over because the test file precedes it in the overflow.
  EXPECT_EQ(strings(filled_diag["promoted_files"]),
            (std::vector<std::string>{"b2.py", "config.yaml", "tests/test_a.py"}));
  const std::vector<std::string> filled_files = files_of(filled);
  // Rows are moved between the page and the overflow, and none is dropped.
  EXPECT_EQ(filled_files.size(), three.size());
  EXPECT_EQ(std::vector<std::string>(filled_files.begin() + 7, filled_files.begin() + 10),
            (std::vector<std::string>{"b2.py", "config.yaml", "tests/test_a.py"}));
}

TEST(FinalUniqueFileBackfill, NamedSourcesKeepTheirSlotAndReasonsTellWhyNothingMoved) {
  const std::vector<SearchResult> rows =
      rows_of({"src/a.py", "src/serializer.py", "src/c.py", "src/d.py", "src/e.py", "src/serializer.py", "src/a.py",
               "src/f.py", "src/g.py", "src/h.py", "src/x.py", "src/y.py"});
  FinalUniqueFileBackfillOptions options;
  // The word "serializer" matches the name of src/serializer.py, so its repeat at position 5 is
  // kept. The repeat of src/a.py at position 6 has no such claim and gives up its slot.
  options.query = "the serializer drops nested fields";
  const auto [out, diag] = apply_final_unique_file_backfill(rows, 10, options);
  EXPECT_EQ(strings(diag["replaced_files"]), std::vector<std::string>{"src/a.py"});
  EXPECT_EQ(out[5], rows[5]);

  const std::vector<SearchResult> repeated = rows_of({"a.py", "b.py", "c.py", "d.py", "e.py", "a.py", "f.py", "g.py",
                                                      "h.py", "i.py", "a.py", "b.py"});
  // The page has a duplicate slot at position 5, but both overflow files are already on the page,
  // so nothing new can fill it.
  EXPECT_EQ(apply_final_unique_file_backfill(repeated, 10).second["reason"], "no_new_file_candidate");
  const std::vector<SearchResult> distinct = rows_of(filler(0, 12));
  // The reverse case: the overflow holds two new files, but the page has no duplicate to give up.
  // Without a query and a root no evidence swap is tried either.
  const auto [same, same_diag] = apply_final_unique_file_backfill(distinct, 10);
  EXPECT_EQ(same, distinct);
  EXPECT_EQ(same_diag["reason"], "no_duplicate_visible_files");
}

// The query holds thirty terms and write_terms puts the first `count` of them in a file, so
// `count` is also the file's number of matches. Page files that a test does not write have no
// matches.
class FinalEvidenceBackfillTest : public ::testing::Test {
 protected:
  RepoFixture repo;
  // A page of ten distinct sources and its overflow rows.
  std::vector<SearchResult> page_with(const std::vector<std::string>& overflow) {
    // Ten distinct files leave no duplicate slot, so only the evidence swap can change this page.
    std::vector<std::string> paths = filler(0, 10);
    paths.insert(paths.end(), overflow.begin(), overflow.end());
    return rows_of(paths);
  }
  void write_terms(const std::string& rel, int count) {
    repo.write(rel, "body " + terms_text(1, count) + "\n");
  }
  FinalUniqueFileBackfillOptions options(std::optional<std::string> file_type = std::nullopt) {
    FinalUniqueFileBackfillOptions o;
    o.query = terms_text(1, 30);
    o.query_root = repo.root();
    o.file_type = std::move(file_type);
    return o;
  }
};

TEST_F(FinalEvidenceBackfillTest, DocumentsNeedFourTimesTheSourceBar) {
  write_terms("docs/guide.md", 23);
  // Four times the source bar of 6 is 24, so other.md just qualifies and guide.md, with 23, does
  // not, although it comes first in the overflow.
  write_terms("docs/other.md", 24);
  // Dependency trees, ".htm" pages and names that only contain ".md" are no documents.
  for (const char* rel : {"node_modules/pkg/README.md", "site/index.htm", "notes.md.bak"}) write_terms(rel, 30);
  // The three files that are no documents hold all thirty terms, so any of them would beat
  // other.md if it were admitted.
  const std::vector<SearchResult> rows =
      page_with({"docs/guide.md", "node_modules/pkg/README.md", "site/index.htm", "notes.md.bak", "docs/other.md"});
  const auto [out, diag] = apply_final_unique_file_backfill(rows, 10, options());
  EXPECT_EQ(diag["reason"], "backfilled");
  EXPECT_EQ(strings(diag["evidence_promoted_files"]), std::vector<std::string>{"docs/other.md"});
  EXPECT_EQ(strings(diag["evidence_replaced_files"]), std::vector<std::string>{"src/f9.py"});
  EXPECT_EQ(diag["best_evidence_matches"], 24);
  EXPECT_EQ(diag["victim_evidence_matches"], 0);
  EXPECT_EQ(out[9].file_path, "docs/other.md");
  EXPECT_DOUBLE_EQ(out[9].fts_score, 1.0);  // raised to the evidence coverage
  // The replaced f9 leads the overflow, and the files that were passed over keep their order
  // behind it.
  EXPECT_EQ(files_of(out), (std::vector<std::string>{"src/f0.py", "src/f1.py", "src/f2.py", "src/f3.py", "src/f4.py",
                                                     "src/f5.py", "src/f6.py", "src/f7.py", "src/f8.py",
                                                     "docs/other.md", "src/f9.py", "docs/guide.md",
                                                     "node_modules/pkg/README.md", "site/index.htm", "notes.md.bak"}));

  // A documentation filter, or no root, leaves the evidence phase out.
  for (const auto& o : {options(".md"), FinalUniqueFileBackfillOptions{5, terms_text(1, 30), std::nullopt, std::nullopt}}) {
    const auto [kept, kept_diag] = apply_final_unique_file_backfill(rows, 10, o);
    EXPECT_EQ(kept, rows);
    EXPECT_EQ(kept_diag["reason"], "no_duplicate_visible_files");
    // A null here means that no evidence was weighed, unlike a candidate that was weighed and fell
    // short, which is still named.
    EXPECT_EQ(kept_diag["best_evidence_file"], nullptr);
  }
}

TEST_F(FinalEvidenceBackfillTest, LoneSourcesYieldOnlyToAClearEvidenceMargin) {
  // Only positions 5 to 9 get terms. The head rows have no matches, yet c9 does not displace one
  // of them, since the swap is limited to the tail window.
  for (int i = 5; i < 10; ++i) write_terms(fmt::format("src/f{}.py", i), 7);
  write_terms("src/c9.py", 9);
  write_terms("src/c10.py", 10);
  std::vector<SearchResult> rows = page_with({"src/c9.py"});
  const auto [kept, kept_diag] = apply_final_unique_file_backfill(rows, 10, options());
  EXPECT_EQ(kept, rows);
  // Nine matches against seven is a lead of two, which is too small. The best candidate is still
  // reported, so the diagnostics show how close it came.
  EXPECT_EQ(kept_diag["reason"], "no_duplicate_visible_files");
  EXPECT_EQ(kept_diag["best_evidence_file"], "src/c9.py");
  EXPECT_EQ(kept_diag["best_evidence_matches"], 9);

  // Ten matches beat seven by the margin; of equal victims the lowest score goes, and
  // the seat stays below the row above it.
  rows = page_with({"src/c9.py", "src/c10.py"});
  // f8 and f9 now tie on both matches and score, and the lower-placed f9 is the one to go. c10
  // leads by three, which is enough.
  rows[8].score = 0.4;
  rows[9].score = 0.4;
  const auto [out, diag] = apply_final_unique_file_backfill(rows, 10, options());
  EXPECT_EQ(strings(diag["evidence_promoted_files"]), std::vector<std::string>{"src/c10.py"});
  EXPECT_EQ(strings(diag["evidence_replaced_files"]), std::vector<std::string>{"src/f9.py"});
  EXPECT_EQ(diag["victim_evidence_matches"], 7);
  // c10 arrived with 0.89 and is lowered to just under f8's 0.4, so that it does not outscore the
  // row above its seat.
  EXPECT_NEAR(out[9].score, 0.4 - 1e-06, 1e-12);
}

TEST_F(FinalEvidenceBackfillTest, FilesTheQueryNamesComeFirst) {
  write_terms("src/c10.py", 10);
  // Six matches are enough for a source, and "kwa05" is a query term. The named file therefore
  // wins over c10, which has more matches and comes earlier in the overflow.
  write_terms("src/kwa05.py", 6);
  const auto [out, diag] = apply_final_unique_file_backfill(page_with({"src/c10.py", "src/kwa05.py"}), 10, options());
  EXPECT_EQ(strings(diag["evidence_promoted_files"]), std::vector<std::string>{"src/kwa05.py"});
}

TEST_F(FinalEvidenceBackfillTest, SurfacesRidingAnImplementationOfTheirDirectoryAreShielded) {
  // This package file only re-exports from impl.py, which makes it a surface. The one in lib
  // defines a function of its own.
  repo.write("pkg/__init__.py", "from .impl import run\n");
  repo.write("pkg/impl.py", "def run():\n    pass\n");
  repo.write("lib/__init__.py", "def helper():\n    pass\n");
  write_terms("src/c9.py", 9);
  for (int i = 5; i < 8; ++i) write_terms(fmt::format("src/f{}.py", i), 9);
  std::vector<std::string> paths = filler(0, 10);
  paths[2] = "pkg/impl.py";
  // With no matches, this is the only tail row that c9 could beat by the margin, as the other four
  // have nine matches like c9 itself. The page stays unchanged only because impl.py at position 2
  // shields it.
  paths[8] = "pkg/__init__.py";
  paths[9] = "src/f7.py";
  paths[7] = "src/f6.py";
  paths[6] = "src/f5.py";
  paths[5] = "src/f5b.py";
  write_terms("src/f5b.py", 9);
  paths.push_back("src/c9.py");
  const auto [out, diag] = apply_final_unique_file_backfill(rows_of(paths), 10, options());
  EXPECT_EQ(diag["reason"], "no_duplicate_visible_files");
  EXPECT_EQ(diag["best_evidence_file"], "src/c9.py");

  // The helper records the role it finds for a file in this map, which the caller owns and passes
  // to each call.
  std::map<std::string, std::string> roles;
  const std::map<std::string, std::int64_t> above = {{"pkg/impl.py", 2}, {"pkg/__init__.py", 8}, {"lib/__init__.py", 9}};
  EXPECT_TRUE(surface_victim_shielded_by_implementation("pkg/__init__.py", 8, above, repo.root(), roles));
  EXPECT_EQ(roles["pkg/__init__.py"], "surface");
  // From position 1 the implementation at position 2 is below the surface, not above it, so there
  // is no shield.
  EXPECT_FALSE(surface_victim_shielded_by_implementation("pkg/__init__.py", 1, above, repo.root(), roles));
  // lib/__init__.py holds its own code, and no other file of its directory is among the ranked
  // ones.
  EXPECT_FALSE(surface_victim_shielded_by_implementation("lib/__init__.py", 9, above, repo.root(), roles));
  std::map<std::string, std::string> untouched;
  // pkg/impl.py ranks above this file too, but the file name is checked first and rules it out.
  EXPECT_FALSE(surface_victim_shielded_by_implementation("pkg/module.py", 8, above, repo.root(), untouched));
  EXPECT_TRUE(untouched.empty());  // no file was read for a name that is no surface
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
