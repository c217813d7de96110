// The code localizer promotion: which band files a proposal may take, on-page swaps,
// insertions from off the page, the strong-proposal rules and declaration siblings.
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/localizer_promotion.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using nlohmann::ordered_json;
using testing::RepoFixture;
using testing::SearchScope;

// The distinct files of the first top_k rows, in order.
std::vector<std::string> page_files(const std::vector<SearchResult>& rows, std::size_t top_k) {
  // Repeated files are dropped by a linear search, which keeps first-seen order. top_k counts
  // rows, not files, so duplicates shorten the list: rows a, b, a, c, b with top_k 5 give a, b, c.
  // The std::min bound lets a caller ask for a page longer than the rows.
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::min(rows.size(), top_k); ++i)
    if (std::find(files.begin(), files.end(), rows[i].file_path) == files.end()) files.push_back(rows[i].file_path);
  return files;
}

// The conversion throws a json type error when the field is not an array of strings, so a
// diagnostic of the wrong shape fails its test.
std::vector<std::string> strings(const ordered_json& list) { return list.get<std::vector<std::string>>(); }

TEST(CodeLocalizerVictimPath, SupportNarrativeAndDeclarationsButNeverProductDocs) {
  // The false rows mark where the rule stops. A documentation directory wins over a test-like name
  // (docs/api/util_test.py), and a changelog name does not count on a script (src/changelog.js).
  // README.md and CHANGELOG.md are victims although they are markdown, while docs/guide.md is not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"README.md", true},           {"tests/test_api.py", true},    {"src/api_test.go", true},
      {"CHANGELOG.md", true},        {"types/index.d.ts", true},     {".github/workflows/ci.yml", true},
      {"examples/demo.py", true},    {"benchmarks/run.py", true},    {"docs/guide.md", false},
      {"site/index.html", false},    {"a/doc/page.htm", false},      {"docs/api/util_test.py", false},
      {"src/api.py", false},         {"package.json", false},        {"src/changelog.js", false},
  };
  for (const auto& [path, victim] : cases) EXPECT_EQ(code_localizer_victim_path(path), victim) << path;
}

TEST(CodeLocalizerDeclarationSiblings, ScriptSourcesOnly) {
  // The script extension is matched without regard to case and replaced by .d.ts, while the rest
  // of the path is kept: lib/a.TSX gives lib/a.d.ts. A Python file, a bare ".ts" with no stem and
  // a name without an extension yield nothing.
  EXPECT_EQ(code_localizer_declaration_siblings({"pkg/src/index.js", "lib/a.TSX", "b.mjs", "src/x.py", ".ts", "c"}),
            (std::set<std::string>{"pkg/src/index.d.ts", "lib/a.d.ts", "b.d.ts"}));
}

class CodeLocalizerPromotionTest : public ::testing::Test {
 protected:
  // repo must stay declared before root, because members are initialized in declaration order and
  // root is read from repo. root is an optional so that a test can swap in std::nullopt for a
  // missing query root.
  RepoFixture repo;
  std::optional<std::filesystem::path> root = repo.root();
};

TEST_F(CodeLocalizerPromotionTest, GatesReturnTheInputWithTheirReason) {
  const std::vector<SearchResult> rows = rows_of(filler(0, 12));
  const std::vector<SearchResult> three = rows_of({"a.py", "b.py", "a.py", "c.py", "b.py"});
  struct Case {
    std::vector<SearchResult> rows;
    std::vector<std::string> proposals;
    std::int64_t top_k;
    std::optional<std::string> file_type;
    bool with_root;
    const char* reason;
  };
  // Each row spoils one precondition of a call that could otherwise proceed, so the reason names
  // the gate that stopped it. The page_within_target case has twelve rows but a top_k of 3. The
  // no_page_tail case has five rows that hold just three distinct files, which leaves nothing
  // below the band to promote from.
  const std::vector<Case> cases = {
      {rows, {}, 10, std::nullopt, true, "no_proposals"},
      {rows, {"src/x.py"}, 10, ".md", true, "non_code_file_type"},
      {rows, {"src/x.py"}, 3, std::nullopt, true, "page_within_target"},
      {rows, {"src/x.py"}, 10, std::nullopt, false, "no_query_root"},
      {three, {"src/x.py"}, 10, std::nullopt, true, "no_page_tail"},
  };
  for (const Case& c : cases) {
    const auto [out, diag] =
        apply_code_localizer_promotion(c.rows, c.proposals, c.top_k, c.file_type, c.with_root ? root : std::nullopt);
    EXPECT_EQ(out, c.rows) << c.reason;
    EXPECT_EQ(diag["reason"], c.reason);
    EXPECT_EQ(diag["fired"], false);
    EXPECT_EQ(diag["proposals"], ordered_json(c.proposals));
    // A gated call leaves this key out entirely, whereas a call that gets past the gates reports
    // an empty array when no sibling was seated. contains() is needed because diag is const, and
    // indexing a const json with an absent key is not allowed.
    EXPECT_FALSE(diag.contains("declaration_siblings_promoted"));
  }
}

TEST_F(CodeLocalizerPromotionTest, OnPageProposalsTakeTheLowestSupportSlotsOfTheBand) {
  // Ranks 6 and 9 are tests; the proposals sit at ranks 15 and 13.
  std::vector<std::string> paths = filler(0, 20);
  paths[5] = "tests/test_a.py";
  paths[8] = "tests/test_b.py";
  const std::vector<SearchResult> rows = rows_of(paths);
  // Proposals are served in the order given and victims from the bottom of the band upward. Index
  // 14 therefore trades with index 8, then index 12 with index 5. These are exchanges, not shifts,
  // so each displaced test ends up exactly where its proposal came from.
  const auto [out, diag] = apply_code_localizer_promotion(rows, {"src/f14.py", "src/f12.py"}, 20, std::nullopt, root);
  const std::vector<std::string> files = page_files(out, 20);
  EXPECT_EQ(files[8], "src/f14.py");  // the first proposal takes rank 9
  EXPECT_EQ(files[5], "src/f12.py");  // the next takes rank 6
  EXPECT_EQ(files[14], "tests/test_b.py");
  EXPECT_EQ(files[12], "tests/test_a.py");
  EXPECT_EQ(diag["reason"], "promoted");
  EXPECT_EQ(strings(diag["promoted_files"]), (std::vector<std::string>{"src/f14.py", "src/f12.py"}));
  EXPECT_EQ(strings(diag["displaced_files"]), (std::vector<std::string>{"tests/test_b.py", "tests/test_a.py"}));
  EXPECT_EQ(diag["inserted_files"], ordered_json::array());
  EXPECT_EQ(diag["declaration_siblings_promoted"], ordered_json::array());
  // The prefix is re-scored downward from the first row in steps of 1e-06.
  EXPECT_DOUBLE_EQ(out[0].score, 1.0);
  // Index 8 is eight steps below the first row, so its score is 1.0 - 8 * 1e-06 = 0.999992. The
  // tolerance is far smaller than one step, so a row scored one place off would fail.
  EXPECT_NEAR(out[8].score, 1.0 - 8e-06, 1e-12);
  // Swapping files that are already on the page must neither add nor lose a row.
  EXPECT_EQ(out.size(), rows.size());
}

TEST_F(CodeLocalizerPromotionTest, ImplementationBandsRefuseOrdinaryProposalsAndYieldToStrongOnes) {
  std::vector<std::string> paths = filler(0, 20);
  paths[9] = "docs/guide.md";  // product documentation is never a victim
  // With no test, README or declaration among the first ten files, an ordinary proposal has
  // nothing it may displace.
  const std::vector<SearchResult> rows = rows_of(paths);
  // No victim slot ends the walk: the strong proposal behind it is not tried.
  const auto [refused, refused_diag] = apply_code_localizer_promotion(
      rows, {"src/f14.py", "src/f15.py"}, 20, std::nullopt, root, {{}, {"src/f15.py"}});
  // src/f14.py is the ordinary proposal here and comes first. Its failure stops the loop before
  // src/f15.py, the strong one, gets a turn, so the order of proposals matters.
  EXPECT_EQ(refused, rows);
  EXPECT_EQ(refused_diag["reason"], "no_victim_slot");

  // A strong proposal takes the band's last unprotected file that no proposal names,
  // whatever its role.
  CodeLocalizerPromotionOptions options;
  options.strong_proposals = {"src/f14.py"};
  // Going up from the end of the band, index 9 and index 8 are protected and index 7 is src/f7.py,
  // itself a proposal. Index 6 is the first free slot, so src/f14.py and src/f6.py change places.
  // Dropping either protected file would move the expected slot down.
  options.protected_files = {"src/f8.py", "docs/guide.md"};
  const auto [out, diag] = apply_code_localizer_promotion(rows, {"src/f14.py", "src/f7.py"}, 20, std::nullopt, root,
                                                          options);
  const std::vector<std::string> files = page_files(out, 20);
  EXPECT_EQ(files[6], "src/f14.py");
  EXPECT_EQ(files[14], "src/f6.py");
  // Files that are not support material are reported under their own key when a strong proposal
  // pushes them out.
  EXPECT_EQ(strings(diag["source_displaced_files"]), (std::vector<std::string>{"src/f6.py"}));
}

TEST_F(CodeLocalizerPromotionTest, OffPageProposalsAreInsertedFromTheirFileHead) {
  repo.write("src/fix.py", "def fix():\n    return 1\n");
  repo.write("src/later.py", "x = 1\n");
  SearchScope scope;
  std::vector<std::string> paths = filler(0, 10);
  // Two victims stand in the band, at indexes 6 and 8. The lower one, README.md, is used first.
  paths[6] = "tests/test_x.py";
  paths[8] = "README.md";
  const std::vector<SearchResult> rows = rows_of(paths);
  // A proposal that cannot be seated does not end the walk here: src/missing.py is skipped and
  // src/fix.py, second in the list, is still inserted. src/later.py exists on disk too, but as the
  // fourth proposal it stands too far down to be inserted.
  const auto [out, diag] = apply_code_localizer_promotion(
      rows, {"src/missing.py", "src/fix.py", "src/f1.py", "src/later.py"}, 10, std::nullopt, root);
  // The insertion adds one row and deletes none. README.md is moved behind the ten-row page, which
  // is why it is the last row of the result.
  ASSERT_EQ(out.size(), rows.size() + 1);
  const std::vector<std::string> files = page_files(out, 10);
  EXPECT_EQ(files[8], "src/fix.py");
  EXPECT_EQ(std::count(files.begin(), files.end(), "README.md"), 0);  // left the page, rows kept behind it
  EXPECT_EQ(out.back().file_path, "README.md");
  // No search row existed for this file, so the new row's content has to come from the file
  // itself.
  EXPECT_NE(out[8].content.find("def fix"), std::string::npos);
  EXPECT_EQ(strings(diag["inserted_files"]), (std::vector<std::string>{"src/fix.py"}));
  EXPECT_EQ(strings(diag["displaced_files"]), (std::vector<std::string>{"README.md"}));

  // Only the missing and the beyond-rank proposals were passed over: the last
  // outcome recorded is the reason when nothing is seated.
  const auto [none, none_diag] =
      apply_code_localizer_promotion(rows, {"src/missing.py", "src/f1.py", "a.py", "src/later.py"}, 10, std::nullopt, root);
  EXPECT_EQ(none, rows);
  EXPECT_EQ(none_diag["reason"], "off_page_beyond_insert_rank");
  const auto [gone, gone_diag] = apply_code_localizer_promotion(rows, {"src/missing.py"}, 10, std::nullopt, root);
  // With a single proposal, no later outcome can overwrite this reason.
  EXPECT_EQ(gone_diag["reason"], "proposal_not_on_disk");
}

TEST_F(CodeLocalizerPromotionTest, WidePagesMoveTheVictimToRankElevenAndEvictATailRow) {
  repo.write("src/fix.py", "def fix():\n    return 1\n");
  SearchScope scope;
  std::vector<std::string> paths = filler(0, 20);
  // The victim at index 7 gives the proposal a slot in the band, but the page is already full at
  // 20 files, so some row in the tail must go as well.
  paths[7] = "tests/test_x.py";
  const std::vector<SearchResult> rows = rows_of(paths);
  // A full page of 20 without support from rank 12 on: no room for an ordinary proposal.
  const auto [refused, refused_diag] = apply_code_localizer_promotion(rows, {"src/fix.py"}, 20, std::nullopt, root);
  EXPECT_EQ(refused, rows);
  EXPECT_EQ(refused_diag["reason"], "no_tail_slot");

  CodeLocalizerPromotionOptions strong;
  strong.strong_proposals = {"src/fix.py"};
  // src/f19.py is last on the page and would be the first to go. Protecting it makes the eviction
  // fall on src/f18.py instead.
  strong.protected_files = {"src/f19.py"};
  const auto [out, diag] = apply_code_localizer_promotion(rows, {"src/fix.py"}, 20, std::nullopt, root, strong);
  const std::vector<std::string> files = page_files(out, 20);
  ASSERT_EQ(files.size(), 20u);
  EXPECT_EQ(files[7], "src/fix.py");
  // The displaced test is not dropped: it lands at index 10, just below the band. The rows from
  // there on move down one place until the gap left by src/f18.py absorbs the shift, so src/f19.py
  // keeps index 19.
  EXPECT_EQ(files[10], "tests/test_x.py");
  EXPECT_EQ(std::count(files.begin(), files.end(), "src/f18.py"), 0);
  EXPECT_EQ(files[19], "src/f19.py");
  EXPECT_EQ(strings(diag["source_displaced_files"]), (std::vector<std::string>{"src/f18.py"}));
}

TEST_F(CodeLocalizerPromotionTest, DeclarationSiblingFollowsItsImplementationAndSeatsAreCapped) {
  std::vector<std::string> paths = filler(0, 20);
  paths[9] = "pkg/src/index.d.ts";  // no victim once its implementation is proposed
  paths[13] = "pkg/src/index.js";
  paths[16] = "lib/b.d.ts";
  paths[4] = "tests/t1.py";
  paths[6] = "tests/t2.py";
  paths[8] = "tests/t3.py";
  const std::vector<SearchResult> rows = rows_of(paths);
  // Declarations normally count as victims, and index 9 would be the lowest slot. Because its
  // implementation is the proposal, the declaration is passed over and src/index.js takes the test
  // at index 8.
  const auto [out, diag] = apply_code_localizer_promotion(rows, {"pkg/src/index.js"}, 20, std::nullopt, root);
  std::vector<std::string> files = page_files(out, 20);
  EXPECT_EQ(files[8], "pkg/src/index.js");
  EXPECT_EQ(files[9], "pkg/src/index.d.ts");
  // The declaration already sat in the band, so nothing had to be seated for it.
  EXPECT_EQ(strings(diag["declaration_siblings_promoted"]), std::vector<std::string>{});

  // With the declaration below the band, it is swapped into the lowest remaining victim slot.
  std::vector<std::string> low = paths;
  // The swap puts the declaration at index 15 and src/f15.py at index 9, which is no victim. The
  // slots left are the tests at 8, 6 and 4: the implementation takes 8 and the declaration takes
  // 6.
  std::swap(low[9], low[15]);
  const auto [seated, seated_diag] =
      apply_code_localizer_promotion(rows_of(low), {"pkg/src/index.js", "lib/b.js"}, 20, std::nullopt, root);
  files = page_files(seated, 20);
  EXPECT_EQ(files[8], "pkg/src/index.js");
  EXPECT_EQ(files[6], "pkg/src/index.d.ts");
  EXPECT_EQ(strings(seated_diag["declaration_siblings_promoted"]), std::vector<std::string>{"pkg/src/index.d.ts"});
  // lib/b.js is not on disk, so its declaration on the page is not seated either.
  EXPECT_EQ(strings(seated_diag["promoted_files"]), (std::vector<std::string>{"pkg/src/index.js", "pkg/src/index.d.ts"}));

  const auto [capped, capped_diag] = apply_code_localizer_promotion(
      rows_of(low), {"src/f10.py", "src/f11.py", "src/f12.py", "pkg/src/index.js"}, 20, std::nullopt, root);
  // The first three proposals use up the tests at indexes 8, 6 and 4. The implementation in fourth
  // place gets no seat, and its declaration is not seated without it.
  EXPECT_EQ(strings(capped_diag["promoted_files"]), (std::vector<std::string>{"src/f10.py", "src/f11.py", "src/f12.py"}));
  EXPECT_EQ(capped_diag["declaration_siblings_promoted"], ordered_json::array());
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
