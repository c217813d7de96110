/*
 * Checks two ways of finding files near a page without following imports, and the term evidence
 * behind the first. Neighbours are source files in a seed's directory that carry at least two
 * query terms in their text or path; counterparts are the sources that the page's test files
 * belong to. Files in the present set are held back unless the tail set names them. The evidence
 * is memoized per search, so the tests that rewrite files place their SearchScope with care.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "repo_fixture.h"

namespace kavri::local_search::code_relation_helpers {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;

SearchResult page_row(const std::string& path) {
  return SearchResult(-1, path, "text", std::nullopt, std::nullopt, 1, 1, 1.0);
}

std::vector<SearchResult> page_of(const std::vector<std::string>& paths) {
  std::vector<SearchResult> rows;
  for (const auto& p : paths) rows.push_back(page_row(p));
  return rows;
}

std::vector<std::string> hit_files(const std::vector<CodeFileRescueHit>& hits) {
  std::vector<std::string> files;
  for (const auto& h : hits) files.push_back(h.result.file_path);
  return files;
}

// Passed as the present set, this keeps the page's own files from being offered again.
std::set<std::string> present_of(const std::vector<SearchResult>& rows) {
  std::set<std::string> files;
  for (const auto& r : rows) files.insert(r.file_path);
  return files;
}

TEST(NeighborSourceHits, SameDirectoryFilesWithTwoTerms) {
  RepoFixture repo;
  SearchScope search;
  repo.write("src/seed.py", "alpha beta\n");
  repo.write("src/second.py", "alpha beta\n");
  repo.write("src/strong.py", "alpha beta gamma\n");
  repo.write("src/alpha_beta.py", "nothing\n");  // the path carries both terms
  repo.write("src/weak.py", "alpha\n");
  repo.write("src/test_alpha.py", "alpha beta\n");  // a test, not a source
  std::string big = "alpha beta\n";
  // One byte over the read cap. The path src/big.py carries no term, so with its text unread the
  // file has nothing to match on; exact.py, at 400000 bytes, still counts.
  big.resize(400001, '\n');
  repo.write("src/big.py", big);
  std::string exact = "alpha beta\n";
  exact.resize(400000, '\n');
  repo.write("src/exact.py", exact);
  const std::vector<std::string> terms{"alpha", "beta", "gamma"};

  // The lib files do not exist and serve to push second.py down the page. It shares its directory
  // with seed.py, whose rank 0 means the neighbours found there lose nothing.
  std::vector<std::string> paths{"src/seed.py", "lib/x.py", "lib/y.py", "lib/z.py", "src/second.py"};
  const auto page = page_of(paths);
  auto hits = code_neighbor_source_hits(page, repo.root(), present_of(page), terms, std::nullopt, std::nullopt);
  EXPECT_THAT(hit_files(hits), ElementsAre("src/strong.py", "src/alpha_beta.py", "src/exact.py"));
  // Priority is the number of matched terms plus the share of the list they make up, less the
  // seed's rank discount. strong.py has 3 of 3 terms, so 3 + 1.0; alpha_beta.py has 2 of 3, so 2 +
  // 2/3, and ties with exact.py.
  EXPECT_DOUBLE_EQ(hits[0].priority, 3 + 1.0 - 0.0);
  EXPECT_DOUBLE_EQ(hits[1].priority, 2 + 2.0 / 3.0);
  EXPECT_EQ(hits[0].source, "neighbor");
  EXPECT_EQ(hits[0].source_file, "src/seed.py");
  EXPECT_DOUBLE_EQ(hits[0].result.fts_score, 1.0);
  // Here the score is not the priority, which is 4.0 for this hit; relation hits carry the same
  // number in both.
  EXPECT_DOUBLE_EQ(hits[0].result.score, 1.0);

  // A page file in tail_present_files may come back as a neighbour of the first seed.
  hits = code_neighbor_source_hits(page, repo.root(), present_of(page), terms, std::set<std::string>{"src/second.py"},
                                   std::nullopt);
  EXPECT_THAT(hit_files(hits), ElementsAre("src/strong.py", "src/alpha_beta.py", "src/exact.py", "src/second.py"));

  EXPECT_TRUE(code_neighbor_source_hits(page, std::nullopt, {}, terms, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(code_neighbor_source_hits(page, repo.root(), {}, {}, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(code_neighbor_source_hits(page, repo.root(), {}, terms, std::nullopt, std::string("md")).empty());
}

TEST(NeighborSourceHits, SeedRankDiscountAndCrowdedDirectories) {
  RepoFixture repo;
  repo.write("a/seed.py", "");
  repo.write("a/n.py", "t1 t2 t3\n");
  // With f0.py to f119.py the directory holds 120 files and is still searched. Adding f120.py
  // further down makes 121, and the whole directory is then passed over, f0.py included.
  for (int i = 0; i < 120; ++i) repo.write("wide/f" + std::to_string(i) + ".py", i == 0 ? "t1 t2\n" : "");
  const std::vector<std::string> terms{"t1", "t2", "t3", "t4", "t5", "t6", "t7", "t8"};
  const auto page = page_of({"x/0.py", "x/1.py", "x/2.py", "x/3.py", "a/seed.py", "wide/f5.py"});
  auto hits = code_neighbor_source_hits(page, repo.root(), present_of(page), terms, std::nullopt, std::nullopt);
  ASSERT_THAT(hit_files(hits), ElementsAre("a/n.py", "wide/f0.py"));
  // Three of eight terms match, giving 3 + 0.375, and the seed a/seed.py at rank 4 costs 4 * 0.05
  // = 0.2.
  EXPECT_DOUBLE_EQ(hits[0].priority, 3 + 0.375 - 0.2);
  repo.write("wide/f120.py", "");
  // The scope opens after the write, so nothing from the earlier call can be held in it.
  SearchScope search;
  hits = code_neighbor_source_hits(page, repo.root(), present_of(page), terms, std::nullopt, std::nullopt);
  EXPECT_THAT(hit_files(hits), ElementsAre("a/n.py"));
}

TEST(CodeNeighborFileEvidence, OneReadPerFileAndTermListInASearch) {
  RepoFixture repo;
  const auto file = repo.write("pkg/cache.py", "alpha beta\n");
  const std::vector<std::string> terms{"alpha", "beta"};
  // The pair is the count of matched terms and their share of the list: 2 of 2 gives 1.0, and 1 of
  // 2 gives 0.5 below.
  const types::CodeFileRescueEvidence both{2, 1.0};
  {
    SearchScope search;
    ASSERT_EQ(code_neighbor_file_evidence(file, "pkg/cache.py", terms), both);
    repo.write("pkg/cache.py", "nothing now\n");
    // The search keeps its first reading; the same terms in another order are
    // another question and read the file again.
    EXPECT_EQ(code_neighbor_file_evidence(file, "pkg/cache.py", terms), both);
    EXPECT_EQ(code_neighbor_file_evidence(file, "pkg/cache.py", {"beta", "alpha"}), (types::CodeFileRescueEvidence{}));
  }
  // A new search reads afresh; a term with a capital letter never matches, since
  // only the file's text is lower-cased.
  SearchScope next;
  repo.write("pkg/cache.py", "ALPHA Beta\n");
  EXPECT_EQ(code_neighbor_file_evidence(file, "pkg/cache.py", terms), both);
  EXPECT_EQ(code_neighbor_file_evidence(file, "pkg/cache.py", {"Alpha", "beta"}), (types::CodeFileRescueEvidence{1, 0.5}));
}

TEST(SupportCounterpartHits, SourcesOfTheBandsSupportFiles) {
  RepoFixture repo;
  SearchScope search;
  repo.write("src/engine.py", "def run(): pass\n");
  repo.write("src/motor.py", "def go(): pass\n");
  repo.write("src/late.py", "def late(): pass\n");
  // The second test_engine.py row is a repeat and takes no rank. That leaves test_motor.py at rank
  // 9 and test_late.py at rank 10, just outside the band of ten, so src/late.py is not offered.
  std::vector<std::string> paths{"tests/test_engine.py", "a.py", "tests/test_engine.py", "b.py", "c.py", "d.py", "e.py",
                                 "f.py", "g.py", "h.py", "tests/test_motor.py", "tests/test_late.py", "src/engine.py"};
  const auto page = page_of(paths);
  // src/engine.py is on the page itself and comes back because the tail set names it.
  auto hits = code_support_counterpart_hits(page, repo.root(), present_of(page), std::set<std::string>{"src/engine.py"},
                                            std::nullopt);
  ASSERT_THAT(hit_files(hits), ElementsAre("src/engine.py", "src/motor.py"));
  EXPECT_DOUBLE_EQ(hits[0].priority, 1.0);
  // Each rank costs 0.05, so rank 9 gives 1.0 - 0.45.
  EXPECT_DOUBLE_EQ(hits[1].priority, 0.55);
  EXPECT_EQ(hits[0].source, "counterpart");
  EXPECT_TRUE(hits[0].source_file.empty());
  // On the page and not in the tail set: not offered.
  hits = code_support_counterpart_hits(page, repo.root(), present_of(page), std::nullopt, std::nullopt);
  EXPECT_THAT(hit_files(hits), ElementsAre("src/motor.py"));
  EXPECT_TRUE(code_support_counterpart_hits(page, std::nullopt, {}, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(code_support_counterpart_hits(page, repo.root(), {}, std::nullopt, std::string("txt")).empty());
}

}  // namespace
}  // namespace kavri::local_search::code_relation_helpers
