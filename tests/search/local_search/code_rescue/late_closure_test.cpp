/*
 * Exercises apply_late_code_relation_closure, which can seat a file imported by a page row at the
 * tenth place of a search page when it holds enough of the query's words. Each test writes small
 * modules into a fixture repo, builds a ranked list of rows, and runs the closure with a list of
 * source files. The outcome is then read from the `reason` in the diagnostics, the returned rows
 * and the placements. Modules have to be written before the call, because the evidence is counted
 * from their text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;
using page::Placement;
using page::PlacementKind;
using ::testing::ElementsAre;

// No word holds another, so a file holding n of them measures n.
const std::vector<std::string> WORDS{"ambermoth", "birchfox", "cedarowl", "dunlinkite",
                                     "emberwren", "fernlynx", "garnetyak", "hazelnewt"};

std::string query_of_words() {
  std::string query;
  for (const auto& w : WORDS) query += w + " ";
  return query;
}

// A module holding the first `count` query words on one line.
std::string module_with_words(int count) {
  // `count` must stay within 0 to 8, since the index into WORDS is not checked. The words share
  // one line, so a file with count 4 offers the closure four query words together.
  std::string text = "def run():\n    return '";
  for (int i = 0; i < count; ++i) text += WORDS[static_cast<std::size_t>(i)] + " ";
  return text + "'\n";
}

class LateClosure : public ::testing::Test {
 protected:
  // `seed` at index 3 of a page of 20 whose index 14 repeats the first file; two rows
  // behind the page.
  std::vector<SearchResult> ranked(const std::string& seed, bool with_victim = true) {
    // With the default top_k of 20, indexes 20 and 21 lie behind the page and show whether the
    // closure leaves those rows alone.
    std::vector<std::string> paths = filler(0, 22);
    paths[3] = seed;
    // The repeat of the first file is the row that can give up its place. Without it each path
    // occurs once and the page has nothing to spare.
    if (with_victim) paths[14] = paths[0];
    return rows_of(paths);
  }
  StageOutcome close(const std::vector<SearchResult>& rows, const std::vector<std::string>& sources,
                     std::int64_t top_k = 20, const std::string& query = query_of_words()) {
    return apply_late_code_relation_closure(rows, query, repo.root(), top_k, std::nullopt, sources);
  }
  RepoFixture repo;
  // Declared after `repo`, so the scope is destroyed before the repo it was used with.
  SearchScope search;
};

TEST_F(LateClosure, SeatsTheDominantDirectDependencyOfAnAdmittedSource) {
  // Eight words against four is exactly the twofold lead that is still enough to win. The source
  // is passed twice below, yet the record lists it once.
  repo.write("pkg/service.py", "from .strong import run\nfrom .weak import run\n");
  repo.write("pkg/strong.py", module_with_words(8));
  repo.write("pkg/weak.py", module_with_words(4));
  const auto input = ranked("pkg/service.py");
  const StageOutcome out = close(input, {"pkg/service.py", "pkg/service.py"});

  EXPECT_EQ(out.diag["reason"], "closed_direct_relation");
  ASSERT_EQ(out.rows.size(), input.size());
  // Seating at index 9 moves old rows 9 to 13 down by one, and the duplicate at index 14 drops
  // out. The size is therefore unchanged and row 20 keeps its place.
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out.rows[i], input[i]);
  EXPECT_EQ(out.rows[9].file_path, "pkg/strong.py");
  // The new row takes the score of the row it pushes down, so the page does not rise in score at
  // the seat.
  EXPECT_DOUBLE_EQ(out.rows[9].score, out.rows[10].score);
  EXPECT_EQ(out.rows[10], input[9]);
  EXPECT_EQ(out.rows[20], input[20]);
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"pkg/strong.py", PlacementKind::INSERTED}}));
  // Comparing the dumped text fixes the order of the keys as well as their values. `promoted_rank`
  // counts from one, so 10 is index 9.
  EXPECT_EQ(out.diag.dump(),
            R"({"enabled":true,"fired":true,"reason":"closed_direct_relation","source_files":["pkg/service.py"],)"
            R"("rejected_annex_files":[],"skipped_wide_sources":[],"considered_files":["pkg/strong.py",)"
            R"("pkg/weak.py"],"window_evidence":{"pkg/strong.py":8,"pkg/weak.py":4},)"
            R"("inserted_files":["pkg/strong.py"],"replaced_files":["src/f0.py"],"origin":"admitted_source",)"
            R"("source_file":"pkg/service.py","promoted_rank":10})");
}

TEST_F(LateClosure, NoWinnerWithoutATwofoldLeadOrASecondCandidate) {
  repo.write("pkg/service.py", "from .strong import run\nfrom .weak import run\n");
  repo.write("pkg/strong.py", module_with_words(8));
  repo.write("pkg/weak.py", module_with_words(5));
  repo.write("pkg/single.py", "from .strong import run\n");
  // service.py fails on the lead, as 8 is less than 2 x 5. single.py imports the same strong file
  // but has no second candidate to measure it against.
  for (const char* seed : {"pkg/service.py", "pkg/single.py"}) {
    const auto input = ranked(seed);
    const StageOutcome out = close(input, {seed});
    EXPECT_EQ(out.diag["reason"], "no_supported_direct_relation") << seed;
    EXPECT_EQ(out.diag["fired"], false);
    EXPECT_EQ(out.rows, input);
    EXPECT_TRUE(out.placements.empty());
  }
}

TEST_F(LateClosure, ARejectedAnnexFileImportedByAHeadSourceIsSeated) {
  repo.write("pkg/head.py", "from .annex import run\nfrom .other import run\n");
  repo.write("pkg/annex.py", module_with_words(6));
  repo.write("pkg/other.py", module_with_words(8));
  // The source passed in is not on the page; head.py, at index 3, imports it. It is seated with
  // six words although other.py holds eight, so the twofold lead does not apply on this path.
  const StageOutcome out = close(ranked("pkg/head.py"), {"pkg/annex.py"});
  EXPECT_EQ(out.diag["reason"], "closed_direct_relation");
  EXPECT_EQ(out.diag["origin"], "rejected_annex");
  EXPECT_EQ(out.diag["source_file"], "pkg/head.py");
  EXPECT_EQ(out.diag["rejected_annex_files"], nlohmann::ordered_json({"pkg/annex.py"}));
  EXPECT_EQ(out.rows[9].file_path, "pkg/annex.py");

  // Five of the words are not enough.
  repo.write("pkg/annex.py", module_with_words(5));
  // annex.py has just changed on disk, so the second call runs under a new scope.
  SearchScope fresh;
  EXPECT_EQ(close(ranked("pkg/head.py"), {"pkg/annex.py"}).diag["reason"], "no_supported_direct_relation");
}

TEST_F(LateClosure, SurfaceTargetsAndWideSeedsAreNotUsed) {
  repo.write("pkg/service.py", "from .sub import run\nfrom .weak import run\n");
  // Cutting the `def` line keeps all eight words. The package file would beat weak.py eight to one
  // if an `__init__.py` counted as a target.
  repo.write("pkg/sub/__init__.py", module_with_words(8).substr(std::string("def run():\n").size()));
  repo.write("pkg/weak.py", module_with_words(1));
  EXPECT_EQ(close(ranked("pkg/service.py"), {"pkg/service.py"}).diag["reason"], "no_supported_direct_relation");

  for (int refs : {24, 25}) {
    SearchScope fresh;
    std::string text = "from .strong import run\nfrom .weak import run\n";
    // The helper's own count decides when to stop, so the text has exactly `refs` references
    // however many the first two lines give. The loop ends only because further imports keep
    // adding to that count.
    for (int i = 0; code_relation_helpers::code_relation_refs(text).size() < static_cast<std::size_t>(refs); ++i) {
      text += "import mod" + std::to_string(i) + "\n";
    }
    repo.write("pkg/wide.py", text);
    repo.write("pkg/strong.py", module_with_words(8));
    const StageOutcome out = close(ranked("pkg/wide.py"), {"pkg/wide.py"});
    // The limit lies between the two values: 24 references are still followed, 25 put the source
    // in the skipped list. At 24 strong.py wins eight to one, since weak.py keeps its single word
    // from above.
    EXPECT_EQ(out.diag["skipped_wide_sources"].size(), refs == 25 ? 1u : 0u) << refs;
    EXPECT_EQ(out.diag["fired"], refs == 24) << refs;
  }
}

TEST_F(LateClosure, AWinnerNeedsAReplaceableTailRow) {
  repo.write("pkg/service.py", "from .strong import run\nfrom .weak import run\n");
  repo.write("pkg/strong.py", module_with_words(8));
  repo.write("pkg/weak.py", module_with_words(4));
  // The winner is the same as in the first test, but 22 distinct files leave no duplicate to
  // replace.
  EXPECT_EQ(close(ranked("pkg/service.py", false), {"pkg/service.py"}).diag["reason"], "no_replaceable_tail_slot");
  // A duplicate chunk of an admitted source is not a victim either.
  auto rows = ranked("pkg/service.py", false);
  rows[14] = row("pkg/service.py", rows[14].score);
  EXPECT_EQ(close(rows, {"pkg/service.py"}).diag["reason"], "no_replaceable_tail_slot");
}

TEST_F(LateClosure, PreconditionsAndTheSiblingFallback) {
  const auto input = ranked("pkg/service.py");
  struct Case {
    std::optional<std::filesystem::path> root;
    std::optional<std::string> file_type;
    std::int64_t top_k;
    std::size_t rows;
    std::string query;
    const char* reason;
    std::size_t rows_back;
  };
  // `rows` is how many leading input rows are passed and `rows_back` how many return. A top_k of
  // 10 cuts 22 rows to 10 even on a decline, while a top_k of 20 keeps the two behind the page.
  // Sources are empty throughout, so "no_query_evidence" shows that the query is checked before
  // the sources.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, 20, 22, query_of_words(), "unsupported_scope", 22},
           {repo.root(), "md", 20, 22, query_of_words(), "unsupported_scope", 22},
           {repo.root(), std::nullopt, 10, 22, query_of_words(), "insufficient_results", 10},
           {repo.root(), std::nullopt, 20, 10, query_of_words(), "insufficient_results", 10},
           {repo.root(), std::nullopt, 20, 15, query_of_words(), "short_page", 15},
           {repo.root(), std::nullopt, 20, 22, "the and with", "no_query_evidence", 22},
           {repo.root(), std::nullopt, 20, 22, query_of_words(), "no_unresolved_annex_relation", 22}}) {
    const std::vector<SearchResult> rows(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(c.rows));
    const StageOutcome out =
        apply_late_code_relation_closure(rows, c.query, c.root, c.top_k, c.file_type, {});
    EXPECT_EQ(out.diag["reason"], c.reason);
    EXPECT_EQ(out.diag["fired"], false);
    EXPECT_EQ(out.rows.size(), c.rows_back) << c.reason;
    EXPECT_TRUE(out.placements.empty());
  }

  // With no annex the parallel sibling closure answers, merged over the record.
  std::string shared;
  // The three files get identical text, so c.js is a full parallel of the two that are placed on
  // the page.
  for (int i = 0; i < 12; ++i) shared += "const ambermoth" + std::to_string(i) + " = config.read(" + std::to_string(i) + ");\n";
  for (const char* name : {"lib/a.js", "lib/b.js", "lib/c.js"}) repo.write(name, shared);
  auto rows = input;
  rows[0] = row("lib/a.js", rows[0].score);
  rows[1] = row("lib/b.js", rows[1].score);
  rows[14] = row("lib/a.js", rows[14].score);
  const StageOutcome out = apply_late_code_relation_closure(rows, query_of_words(), repo.root(), 20, std::nullopt,
                                                            {}, {"lib/c.js"}, {});
  EXPECT_EQ(out.diag["reason"], "closed_parallel_sibling");
  // The sibling result is merged into the existing record, so "enabled" must remain the first key.
  EXPECT_EQ(out.diag.begin().key(), "enabled");
  EXPECT_EQ(out.diag["parallel_witness_files"], nlohmann::ordered_json({"lib/a.js", "lib/b.js"}));
  EXPECT_EQ(out.rows[9].file_path, "lib/c.js");
  EXPECT_EQ(out.placements, (std::vector<Placement>{{"lib/c.js", PlacementKind::INSERTED}}));
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
