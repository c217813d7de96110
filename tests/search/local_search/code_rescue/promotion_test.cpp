/*
 * Checks the stage that brings a source file ahead of the test that covers it. Starting from a
 * test row on the page, the stage looks for the matching source file, moves it up if it is listed
 * further down, or inserts it from disk if it is not listed. On a full page an inserted file must
 * first show that it fits the query better than the bottom row. When a precondition fails, the
 * rows come back unchanged with a reason.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using page::Placement;
using page::PlacementKind;
using ::testing::ElementsAre;

class CounterpartRepo : public ::testing::Test {
 protected:
  // Two independent source and test pairs are written, each test importing from its source file,
  // so one call can seat more than one counterpart.
  void SetUp() override {
    repo.write("pkg/foo.py", "def parse_frame(): pass\n");
    repo.write("pkg/tests/test_foo.py", "from pkg.foo import parse_frame\n");
    repo.write("pkg/bar.py", "def bar(): pass\n");
    repo.write("pkg/tests/test_bar.py", "from pkg.bar import bar\n");
  }
  RepoFixture repo;
  SearchScope search;
};

TEST_F(CounterpartRepo, MovesAListedCounterpartAheadOfItsTest) {
  std::vector<std::string> paths{"pkg/tests/test_foo.py"};
  for (const auto& p : filler(0, 11)) paths.push_back(p);
  paths.push_back("pkg/foo.py");  // index 12
  const auto input = rows_of(paths);
  const StageOutcome out = apply_code_counterpart_promotion(input, repo.root(), 20, std::nullopt, "parse_frame fails");

  ASSERT_EQ(out.rows.size(), input.size());
  EXPECT_EQ(out.rows[0].file_path, "pkg/foo.py");
  // The promoted row scores one millionth above the test it precedes, so the order by score agrees
  // with the order of the rows.
  EXPECT_DOUBLE_EQ(out.rows[0].score, input[0].score + 0.000001);
  EXPECT_EQ(out.rows[1].file_path, "pkg/tests/test_foo.py");
  // src/f10.py was at index 11. Everything between the test and the old place of pkg/foo.py moves
  // down by one.
  EXPECT_EQ(out.rows[12].file_path, "src/f10.py");
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"pkg/foo.py", PlacementKind::PROMOTED}}));
  EXPECT_EQ(out.diag.dump(),
            R"({"enabled":true,"fired":true,"reason":"promoted","promoted_files":["pkg/foo.py"],)"
            R"("inserted_files":[],"support_files":["pkg/tests/test_foo.py"]})");
  EXPECT_EQ(input[12].score, 1.0 - 0.12);  // the input is not changed
}

TEST_F(CounterpartRepo, InsertsFromDiskAndContinuesPastTheSeatedPair) {
  const auto input = rows_of({"pkg/tests/test_foo.py", "pkg/tests/test_bar.py", "src/a.py"});
  const StageOutcome out = apply_code_counterpart_promotion(input, repo.root(), 20, std::nullopt);
  // The first insertion pushes test_bar.py from index 1 to 2, so the walk has to continue behind
  // the seated pair. The page has room for 20 rows, so nothing is dropped and three rows become
  // five.
  EXPECT_THAT(files_of(out.rows),
              ElementsAre("pkg/foo.py", "pkg/tests/test_foo.py", "pkg/bar.py", "pkg/tests/test_bar.py", "src/a.py"));
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"pkg/foo.py", PlacementKind::INSERTED},
                                                    {"pkg/bar.py", PlacementKind::INSERTED}}));
  EXPECT_EQ(out.diag["inserted_files"], nlohmann::ordered_json({"pkg/foo.py", "pkg/bar.py"}));
}

TEST_F(CounterpartRepo, CounterpartsAheadOrTooDeepStay) {
  const auto ahead = rows_of({"pkg/foo.py", "pkg/tests/test_foo.py"});
  StageOutcome out = apply_code_counterpart_promotion(ahead, repo.root(), 20, std::nullopt);
  EXPECT_EQ(out.diag["reason"], "no_counterpart_promoted");
  EXPECT_EQ(out.rows, ahead);

  std::vector<std::string> paths{"pkg/tests/test_foo.py"};
  for (const auto& p : filler(0, 39)) paths.push_back(p);
  paths.push_back("pkg/foo.py");  // index 40
  // The page of 60 includes index 40, so the depth limit is separate from top_k. The file also
  // exists on disk, yet it is not inserted a second time.
  out = apply_code_counterpart_promotion(rows_of(paths), repo.root(), 60, std::nullopt);
  EXPECT_EQ(out.diag["reason"], "no_counterpart_promoted");
  EXPECT_TRUE(out.placements.empty());

  // A support row at index 5 is outside a page of five.
  paths = filler(0, 5);
  paths.push_back("pkg/tests/test_foo.py");
  out = apply_code_counterpart_promotion(rows_of(paths), repo.root(), 5, std::nullopt);
  EXPECT_EQ(out.diag["reason"], "no_counterpart_promoted");
}

TEST_F(CounterpartRepo, ANewcomerToAFullPageMustBeatItsBottomByThreeTerms) {
  // This replaces the fixture's text, so the newcomer holds all four query terms. A bottom row
  // with two terms leaves a lead of two, which is refused; one term leaves a lead of three, which
  // is enough.
  repo.write("pkg/foo.py", "zebrafish quokka narwhal axolotl\n");
  const std::string query = "zebrafish quokka narwhal axolotl";
  for (auto [bottom_text, admitted] : {std::pair{"zebrafish quokka", false}, std::pair{"zebrafish", true}}) {
    SearchScope fresh;
    repo.write("src/bottom.py", bottom_text);
    // With top_k 3 the bottom of the page is src/bottom.py at index 2. src/tail.py lies behind the
    // page and is not the row to beat.
    const auto input = rows_of({"pkg/tests/test_foo.py", "src/a.py", "src/bottom.py", "src/tail.py"});
    const StageOutcome out = apply_code_counterpart_promotion(input, repo.root(), 3, std::nullopt, query);
    EXPECT_EQ(out.diag["fired"], admitted) << bottom_text;
  }
  // Without query terms every newcomer is admitted.
  const auto input = rows_of({"pkg/tests/test_foo.py", "src/a.py", "src/bottom.py"});
  EXPECT_EQ(apply_code_counterpart_promotion(input, repo.root(), 3, std::nullopt, "").diag["fired"], true);
}

TEST_F(CounterpartRepo, PreconditionsLeaveTheRowsUnchanged) {
  const auto input = rows_of({"pkg/tests/test_foo.py"});
  struct Case {
    std::optional<std::filesystem::path> root;
    std::int64_t top_k;
    std::vector<SearchResult> rows;
    std::optional<std::string> file_type;
    const char* reason;
  };
  // The row is the test file that leads to a promotion in the tests above, so each case is stopped
  // by its own gate. A top_k of 0 counts as empty results even though a row is present.
  for (const Case& c : std::vector<Case>{{std::nullopt, 10, input, std::nullopt, "no_query_root"},
                                         {repo.root(), 0, input, std::nullopt, "empty_results"},
                                         {repo.root(), 10, {}, std::nullopt, "empty_results"},
                                         {repo.root(), 10, input, "md", "non_code_file_type"}}) {
    const StageOutcome out = apply_code_counterpart_promotion(c.rows, c.root, c.top_k, c.file_type, "q");
    EXPECT_EQ(out.diag["reason"], c.reason);
    EXPECT_EQ(out.diag["fired"], false);
    EXPECT_EQ(out.rows, c.rows);
    EXPECT_TRUE(out.placements.empty());
  }
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
