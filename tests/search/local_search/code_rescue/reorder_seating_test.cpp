#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using detail::ReorderState;
using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A listwise page (the margin axis is the score itself) of `files`, each scored
// 0.5 unless given.
ReorderState page_state(const std::vector<std::string>& files, const std::map<std::string, double>& scores = {}) {
  ReorderState state;
  state.pointwise = false;
  state.page_files = files;
  for (const auto& f : files) state.file_score[f] = 0.5;
  for (const auto& [f, s] : scores) state.file_score[f] = s;
  state.diag = nlohmann::ordered_json::object();
  return state;
}

// "src/p<i>.py" for i in [0, n).
std::vector<std::string> page_of(int n) { return filler(0, n, "src"); }
std::string p(int i) { return "src/f" + std::to_string(i) + ".py"; }

TEST(ReorderPathClasses, TestDeclarationAndNarrativeFiles) {
  struct Case {
    std::string path;
    bool test_or_declaration;
    bool narrative;
  };
  const std::vector<Case> cases = {
      {"types/a.d.ts", true, false},          {"src/__tests__/a.js", true, false},
      {"src/a.stories.tsx", true, false},      {"test_a.py", true, false},
      {"docs/guide.md", false, false},         {"CHANGELOG.md", false, true},
      {"code-of-conduct.rst", false, true},    {"CONTRIBUTING", false, true},
      {"tools/changelog.js", false, false},    {".github/ISSUE_TEMPLATE/bug.yml", false, true},
      {"package.json", false, false},          {"src/app.py", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_paths::is_code_test_or_declaration_path(c.path), c.test_or_declaration) << c.path;
    EXPECT_EQ(code_paths::is_code_meta_narrative_path(c.path), c.narrative) << c.path;
  }
}

TEST(ReorderMoves, SwapAndBoundarySeat) {
  ReorderState state = page_state(page_of(15));
  state.order = state.page_files;
  detail::swap_into_band(state, p(13), p(4));
  std::vector<std::string> swapped = {p(0), p(1), p(2), p(3), p(13), p(5), p(6), p(7), p(8), p(9), p(4), p(10), p(11), p(12), p(14)};
  EXPECT_EQ(state.order, swapped);
  state.order = state.page_files;
  detail::seat_at_band_boundary(state, p(13), p(4));
  std::vector<std::string> seated = {p(0), p(1), p(2), p(3), p(5), p(6), p(7), p(8), p(9), p(13), p(4), p(10), p(11), p(12), p(14)};
  EXPECT_EQ(state.order, seated);
  detail::seat_at_band_boundary(state, p(13), p(5));
  EXPECT_THAT(state.promoted, ElementsAre(p(13)));  // a seat never lists a file twice
  EXPECT_THAT(state.displaced, ElementsAre(p(4), p(4), p(5)));
}

TEST(BandSeating, AnnexAdmissionReplacesTheWeakestUnprotectedTailFiles) {
  ReorderState state = page_state(page_of(16), {{p(11), 0.2}, {p(12), 0.2}, {p(13), 0.3}, {p(14), 0.1}});
  state.protected_files = {p(14)};
  const double exact = 0.2 + CODE_PAGE_EVIDENCE_REORDER_MARGIN;
  state.annex_pool = {{"x/a.py", "/abs/a"}, {"x/b.py", "/abs/b"}, {"x/exact.py", "/abs/e"}};
  state.annex_reject_lane = {{"y/c.py", "/abs/c"}, {"y/d.py", "/abs/d"}};
  state.file_score["x/a.py"] = 0.9;
  state.file_score["x/b.py"] = 0.8;
  state.file_score["y/c.py"] = 0.95;
  state.file_score["y/d.py"] = 0.7;
  state.file_score["x/exact.py"] = exact;
  detail::seat_band(state);
  // The three best, each in place of a different file; the tie at 0.2 takes rank 12 first.
  EXPECT_THAT(state.annex_admitted, ElementsAre(detail::AnnexEntry{"y/c.py", "/abs/c"},
                                                detail::AnnexEntry{"x/a.py", "/abs/a"},
                                                detail::AnnexEntry{"x/b.py", "/abs/b"}));
  EXPECT_EQ(state.order[11], "y/c.py");
  EXPECT_EQ(state.order[12], "x/a.py");
  EXPECT_EQ(state.order[13], "x/b.py");
  EXPECT_EQ(state.order[14], p(14));  // protected
  EXPECT_EQ(state.order.size(), 16u);
  EXPECT_THAT(state.displaced, ElementsAre(p(11), p(12), p(13)));
  // Annex files never enter the band by the tail doors; no counter without a band move.
  EXPECT_EQ(std::count(state.order.begin(), state.order.begin() + 10, "y/c.py"), 0);
  EXPECT_FALSE(state.diag.contains("annex_band_swaps"));

  // The exact margin is not enough, and a weaker one behind it cannot pass either.
  ReorderState tight = page_state(page_of(12), {{p(10), 0.2}, {p(11), 0.2}});
  tight.annex_pool = {{"x/exact.py", "/abs/e"}, {"x/weaker.py", "/abs/w"}};
  tight.file_score["x/exact.py"] = exact;
  tight.file_score["x/weaker.py"] = 0.24;
  detail::seat_band(tight);
  EXPECT_THAT(tight.annex_admitted, IsEmpty());

  // Every tail file protected: nothing is admitted.
  ReorderState guarded = page_state(page_of(12));
  guarded.protected_files = {p(10), p(11)};
  guarded.annex_pool = {{"x/a.py", "/abs/a"}};
  guarded.file_score["x/a.py"] = 1.0;
  detail::seat_band(guarded);
  EXPECT_THAT(guarded.annex_admitted, IsEmpty());
}

TEST(BandSeating, AdmittedSourcesTakeSupportBandSlotsAtMostTwice) {
  std::vector<std::string> files = page_of(14);
  files[5] = "docs/guide.md";
  files[7] = "types/api.d.ts";
  files[8] = "CHANGELOG.md";
  ReorderState state = page_state(files, {{"docs/guide.md", 0.3}, {"types/api.d.ts", 0.2}, {"CHANGELOG.md", 0.25},
                                          {p(10), 0.0}, {p(11), 0.0}, {p(12), 0.0}, {p(13), 0.6}});
  state.annex_pool = {{"x/a.py", "/a"}, {"x/b.py", "/b"}, {"x/c.py", "/c"}};
  for (const auto& f : {"x/a.py", "x/b.py", "x/c.py"}) state.file_score[f] = 0.9;
  detail::seat_band(state);
  EXPECT_EQ(state.diag["annex_band_swaps"], 2);
  EXPECT_EQ(state.order[7], "x/a.py");  // the weakest support file first
  EXPECT_EQ(state.order[8], "x/b.py");
  // Door 5 then seats the best tail file over the remaining support file.
  EXPECT_EQ(state.order[5], p(13));
  EXPECT_THAT(state.promoted, ElementsAre("x/a.py", "x/b.py", "x/c.py", "x/a.py", "x/b.py", p(13)));
}

TEST(BandSeating, TailOverBandDoors) {
  // 5a: the best eligible tail file by the margin; a source victim never loses to support.
  {
    ReorderState state = page_state(page_of(13), {{p(4), 0.1}, {p(10), 0.7}, {p(11), 0.2}});
    detail::seat_band(state);
    EXPECT_THAT(state.promoted, ElementsAre(p(10)));
    EXPECT_EQ(state.order[4], p(10));
    EXPECT_EQ(state.order[10], p(4));
  }
  {
    std::vector<std::string> files = page_of(12);
    files[10] = "tests/test_x.py";
    files[11] = "types/x.d.ts";
    ReorderState state = page_state(files, {{p(4), 0.1}, {"tests/test_x.py", 0.9}, {"types/x.d.ts", 0.9}});
    detail::seat_band(state);
    EXPECT_THAT(state.promoted, IsEmpty());
  }
  // 5b: a source tail file over a support band file by 0.01; 5c: within a deficit of
  // 0.08 over test files, twice at most.
  {
    std::vector<std::string> files = page_of(15);
    files[4] = "docs/a.md";
    files[5] = "tests/test_a.py";
    files[6] = "tests/test_b.py";
    files[7] = "tests/test_c.py";
    ReorderState state = page_state(files, {{"docs/a.md", 0.50}, {"tests/test_a.py", 0.6}, {"tests/test_b.py", 0.6},
                                            {"tests/test_c.py", 0.6}, {p(10), 0.52}, {p(11), 0.55}, {p(12), 0.54},
                                            {p(13), 0.53}, {p(14), 0.0}});
    detail::seat_band(state);
    // p11 beats docs/a.md by more than 0.01; then p12 and p13 are within 0.08 of the tests.
    EXPECT_THAT(state.promoted, ElementsAre(p(11), p(12), p(13)));
    EXPECT_THAT(state.displaced, ElementsAre("docs/a.md", "tests/test_a.py", "tests/test_b.py"));
    EXPECT_EQ(std::count(state.order.begin(), state.order.begin() + 10, "tests/test_c.py"), 1);
  }
}

TEST(BandSeating, MarginsAreMeasuredOnTheEvidenceAxisForPointwiseModels) {
  ReorderState state = page_state(page_of(12), {{p(3), 0.99}, {p(4), 0.97}, {p(5), 0.99}, {p(6), 0.99}, {p(7), 0.99},
                                                {p(8), 0.99}, {p(9), 0.99}, {p(10), 0.9999}, {p(11), 0.2}});
  state.pointwise = true;
  state.model = "bge-reranker-v2-m3";
  detail::seat_band(state);
  // 0.9999 over 0.97 is 0.03 on the probability axis, far more on the logit tail.
  EXPECT_THAT(state.promoted, ElementsAre(p(10)));
}

class StructuralSeats : public ::testing::Test {
 protected:
  RepoFixture repo;
  SearchScope search;
};

TEST_F(StructuralSeats, AnchoredImplementationOverTwoMetadataFiles) {
  repo.write("a/package.json", "{\"name\": \"a\"}\n");
  repo.write("b/Cargo.toml", "[package]\nname = \"b\"\n");
  repo.write("c/pom.xml", "<project/>\n");
  std::vector<std::string> files = page_of(13);
  files[4] = "a/package.json";
  files[6] = "b/Cargo.toml";
  files[8] = "c/pom.xml";
  for (const std::string query : {"widgets break", "widgets break in c/pom.xml"}) {
    ReorderState state =
        page_state(files, {{"a/package.json", 0.9}, {"b/Cargo.toml", 0.9}, {"c/pom.xml", 0.95}, {p(10), 0.0}});
    state.query = query;
    state.query_root = repo.root();
    state.annex_pool = {{"x/widget.py", "/w"}};
    state.file_score["x/widget.py"] = 0.8;
    state.annex_anchor_evidence_files = {"x/widget.py"};
    detail::seat_band(state);
    if (query == "widgets break") {
      EXPECT_EQ(state.order[9], "x/widget.py");
      EXPECT_EQ(state.order[10], "c/pom.xml");  // the lowest-placed one, whatever its score
      EXPECT_EQ(state.diag["annex_anchor_metadata_band_swaps"], 1);
      EXPECT_EQ(state.diag["annex_band_swaps"], 1);
    } else {
      // A mentioned metadata file is no victim; a and b still make two.
      EXPECT_EQ(state.order[9], "x/widget.py");
      EXPECT_EQ(state.order[10], "b/Cargo.toml");
    }
  }
  // Below the 0.8 grade, or without anchor evidence: no seat.
  ReorderState weak = page_state(files);
  weak.query_root = repo.root();
  weak.annex_pool = {{"x/widget.py", "/w"}};
  weak.file_score["x/widget.py"] = 0.79;
  weak.file_score[p(10)] = 0.0;
  weak.annex_anchor_evidence_files = {"x/widget.py"};
  detail::seat_band(weak);
  EXPECT_FALSE(weak.diag.contains("annex_anchor_metadata_band_swaps"));
}

TEST_F(StructuralSeats, RelationSeatForACalleeOfAQueryNamedOwner) {
  std::vector<std::string> files = page_of(13);
  files[5] = "docs/usage.md";
  files[8] = "CONTRIBUTING.md";
  for (const std::string query : {"OrderBuilder drops lines", "it drops lines"}) {
    ReorderState state = page_state(files, {{"docs/usage.md", 0.9}, {"CONTRIBUTING.md", 0.95}, {p(10), 0.0}});
    state.query = query;
    state.annex_pool = {{"src/lineItems.ts", "/l"}};
    state.file_score["src/lineItems.ts"] = 0.8;
    state.annex_relation_docs = {{"src/lineItems.ts", "src/OrderBuilder.ts", "card"}};
    detail::seat_band(state);
    if (query == "OrderBuilder drops lines") {
      EXPECT_EQ(state.order[9], "src/lineItems.ts");
      EXPECT_EQ(state.order[10], "CONTRIBUTING.md");
      EXPECT_EQ(state.diag["annex_relation_band_swaps"], 1);
    } else {
      EXPECT_EQ(state.order[10], "src/lineItems.ts");  // admitted in place, left in the tail
      EXPECT_FALSE(state.diag.contains("annex_relation_band_swaps"));
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
