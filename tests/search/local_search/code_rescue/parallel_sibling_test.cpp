/*
 * Checks the rescue that finds a file written in parallel with two files already on the page.
 * Source text is reduced to normalized statements and query terms to word fragments. Two witnesses
 * from one directory that share enough statements, some of them touching the query, can then prove
 * an off-page candidate that repeats most of those statements. The closure tests take such a proof
 * and seat the file at rank 10 in exchange for a replaceable row further down. The adapters are
 * generated, so the number of shared statements is set exactly by one argument.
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
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Statement i of the code the adapters share; it mentions the timeout.
std::string shared_line(int i) {
  // The index makes every statement distinct, while the text for a given index is the same in all
  // adapters: i = 3 gives "const step3 = config.timeout3 + 3;". A count of 12 therefore means
  // twelve different shared statements.
  return "const step" + std::to_string(i) + " = config.timeout" + std::to_string(i) + " + " + std::to_string(i) + ";\n";
}

// A JavaScript adapter holding shared statements [0, count) and a few of its own.
std::string adapter(int count, const std::string& own) {
  // Module imports are not counted as statements, so this line, though common to all adapters,
  // does not raise the shared count. The three closing lines carry the adapter's own name, so they
  // never match between adapters.
  std::string text = "import { request } from './base';\n";
  for (int i = 0; i < count; ++i) text += shared_line(i);
  for (int i = 0; i < 3; ++i) text += "const " + own + std::to_string(i) + "Value = " + own + ".read();\n";
  return text;
}

TEST(ParallelSiblingStatements, NormalizesLinesAndSkipsModuleLists) {
  RepoFixture repo;
  // Text is lowercased, spacing is tightened, trailing semicolons go, and a line is cut at "//"
  // even inside a string, hence "const sep='a". Import lists and re-exports are skipped over
  // several lines, and so is code that follows an import on its line. CRLF and a vertical tab both
  // end a line. In "\x0bvt" the escape stops at v because v is not a hex digit; text starting with
  // a to f there would change the character.
  const auto file = repo.write("src/a.js",
                               "import {\n  a,\n  b } from './x';\n"
                               "export { c } from './y';\n"
                               "const total = items.reduce( (a, b) => a + b , 0 );  // sum\n"
                               "if (Options.Timeout > 0) {\n"
                               "return   value ;;\n"
                               "export default function Handler(req, res) {\n"
                               "const sep = 'a//b';\n"
                               "x = 1;\n12 + 345 * 6;\n// a comment line here\n * doc line of a comment\n"
                               "import thing from 'thing-module';\n"
                               "import type { T } from './types'; const kept = 1;\n"
                               "lastLine.follows(it)\r\nafter.crlf(line)\x0bvt.separated(line)\n");
  EXPECT_THAT(parallel_sibling_statements(file),
              UnorderedElementsAre("const total=items.reduce((a,b)=> a + b,0)", "if(options.timeout > 0){",
                                   "return value", "export default function handler(req,res){", "const sep='a",
                                   "lastline.follows(it)", "after.crlf(line)", "vt.separated(line)"));
  // A file that cannot be read gives an empty set rather than an error.
  EXPECT_THAT(parallel_sibling_statements(repo.abs("src/missing.js")), IsEmpty());
}

TEST(ParallelSiblingQueryFragments, RunsOfFourAndPlurals) {
  // Only runs of at least four letters count, and digits and punctuation split them: "9abcd" gives
  // abcd, while "the" and "abc" are too short. A run ending in s is also added without it, so
  // "Headers" gives headers and header.
  EXPECT_THAT(parallel_sibling_query_fragments({"Headers", "the.heads", "abc", "9abcd", "x_y"}),
              UnorderedElementsAre("headers", "header", "heads", "head", "abcd"));
  EXPECT_THAT(parallel_sibling_query_fragments({"ab", "12345", "a-b-c"}), IsEmpty());
}

class AdapterRepo : public ::testing::Test {
 protected:
  // The two witnesses on a page, the candidates off it.
  std::vector<SearchResult> page_with_witnesses() {
    // The witnesses share a directory and are kept apart by an unrelated row, so the pair has to
    // be found without the two being neighbours.
    return rows_of({"lib/adapters/http.js", "src/f0.py", "lib/adapters/xhr.js", "src/f1.py"});
  }
  std::optional<ParallelSiblingProof> prove(const std::vector<std::string>& candidates,
                                            const std::vector<std::string>& terms = {"timeout"},
                                            const std::optional<std::string>& file_type = std::nullopt) {
    return parallel_sibling_relation_hit(page_with_witnesses(), candidates, terms, repo.root(), file_type);
  }
  RepoFixture repo;
  SearchScope search;
};

TEST_F(AdapterRepo, ACandidateReproducingThreeQuartersIsProved) {
  // Twelve of the 16 shared statements is exactly 0.75, the lowest coverage that passes.
  repo.write("lib/adapters/http.js", adapter(16, "http"));
  repo.write("lib/adapters/xhr.js", adapter(16, "xhr"));
  repo.write("lib/adapters/fetch.js", adapter(12, "fetch"));
  repo.write("lib/other/fetch.js", adapter(16, "other"));
  // The candidate list holds traps. http.js is already a witness, lib/other/fetch.js repeats all
  // 16 statements but lives in another directory, and fetch.test.js is never written. The repeated
  // fetch.js entry must not act as its own runner-up, since a tie would cancel the proof.
  const auto proof = prove({"lib/adapters/http.js", "lib/other/fetch.js", "lib/adapters/fetch.js",
                            "lib/adapters/fetch.js", "lib/adapters/fetch.test.js"});
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->hit.result.file_path, "lib/adapters/fetch.js");
  EXPECT_EQ(proof->hit.source, "parallel_sibling");
  EXPECT_EQ(proof->hit.source_file, "lib/adapters/http.js");
  // The value equals the 12 matched statements plus the coverage of 12/16.
  EXPECT_DOUBLE_EQ(proof->hit.priority, 12.75);
  EXPECT_DOUBLE_EQ(proof->hit.result.score, 12.75);
  EXPECT_THAT(proof->witness_files, ElementsAre("lib/adapters/http.js", "lib/adapters/xhr.js"));
  EXPECT_EQ(proof->matched, 12);
  EXPECT_EQ(proof->shared, 16);
  // The file-type filter and a query without the shared code's words prove nothing.
  EXPECT_FALSE(prove({"lib/adapters/fetch.js"}, {"timeout"}, "py"));
  EXPECT_FALSE(prove({"lib/adapters/fetch.js"}, {"unrelated"}));
  // Neither term has a run of four letters, so no fragment is left to look for in the shared code.
  EXPECT_FALSE(prove({"lib/adapters/fetch.js"}, {"a1", "x-y"}));
}

TEST_F(AdapterRepo, BoundsOnSharedAndReproducedStatements) {
  struct Case {
    int shared;
    int reproduced;
    bool proved;
  };
  // 12 of 17 is about 0.71, just under the bound. 11 of 11 is full coverage but too few
  // statements, so the count and the share are separate conditions. 11 of 20 misses both.
  for (const Case& c : {Case{16, 12, true}, Case{17, 12, false}, Case{11, 11, false}, Case{20, 11, false}}) {
    SearchScope fresh;
    repo.write("lib/adapters/http.js", adapter(c.shared, "http"));
    repo.write("lib/adapters/xhr.js", adapter(c.shared, "xhr"));
    repo.write("lib/adapters/fetch.js", adapter(c.reproduced, "fetch"));
    EXPECT_EQ(prove({"lib/adapters/fetch.js"}).has_value(), c.proved) << c.shared << "/" << c.reproduced;
  }
}

TEST_F(AdapterRepo, ARunnerUpTooCloseFailsClosed) {
  repo.write("lib/adapters/http.js", adapter(20, "http"));
  repo.write("lib/adapters/xhr.js", adapter(20, "xhr"));
  struct Case {
    int best;
    int runner_up;
    bool proved;
  };
  // 20 vs 19 statements (coverage 1.0 vs 0.95) is ambiguous; 20 vs 17 leads by three.
  for (const Case& c : {Case{20, 19, false}, Case{20, 20, false}, Case{20, 17, true}}) {
    SearchScope fresh;
    repo.write("lib/adapters/fetch.js", adapter(c.best, "fetch"));
    repo.write("lib/adapters/node.js", adapter(c.runner_up, "node"));
    // The weaker candidate is listed first, so the winner cannot come from list order.
    const auto proof = prove({"lib/adapters/node.js", "lib/adapters/fetch.js"});
    EXPECT_EQ(proof.has_value(), c.proved) << c.best << " vs " << c.runner_up;
    if (proof) {
      EXPECT_EQ(proof->hit.result.file_path, "lib/adapters/fetch.js");
    }
  }
}

TEST_F(AdapterRepo, AnUnreadableWitnessFormsNoPair) {
  // The candidate repeats all 16 statements, so the refusals below come from the lack of a second
  // witness.
  repo.write("lib/adapters/http.js", adapter(16, "http"));
  repo.write("lib/adapters/fetch.js", adapter(16, "fetch"));
  EXPECT_FALSE(prove({"lib/adapters/fetch.js"}));  // xhr.js does not exist
  // Two rows of one file are not two witnesses.
  const auto doubled = rows_of({"lib/adapters/http.js", "lib/adapters/http.js"});
  EXPECT_FALSE(parallel_sibling_relation_hit(doubled, {"lib/adapters/fetch.js"}, {"timeout"}, repo.root(),
                                             std::nullopt));
}

class SiblingClosure : public AdapterRepo {
 protected:
  // All three adapters hold the same 16 statements, so the proof succeeds in every test of this
  // fixture and only the seating varies.
  void SetUp() override {
    repo.write("lib/adapters/http.js", adapter(16, "http"));
    repo.write("lib/adapters/xhr.js", adapter(16, "xhr"));
    repo.write("lib/adapters/fetch.js", adapter(16, "fetch"));
  }
  // Witnesses at 0 and 2, a duplicate chunk of http.js at `duplicate_at`, a support
  // row at 12, 20 rows on the page and two behind it.
  std::vector<SearchResult> ranked(std::size_t duplicate_at) {
    std::vector<std::string> paths{"lib/adapters/http.js", "src/f0.py", "lib/adapters/xhr.js"};
    for (const auto& p : filler(1, 20)) paths.push_back(p);
    // These writes replace entries in place and keep the length. duplicate_at must avoid 0, 2 and
    // 12, or it would undo a witness or the support row.
    paths[12] = "tests/test_x.py";
    paths[duplicate_at] = "lib/adapters/http.js";
    return rows_of(paths);
  }
};

TEST_F(SiblingClosure, SeatsTheProvedFileAtRankTenForTheDuplicateChunk) {
  const auto input = ranked(15);
  // Index 12 holds a replaceable support row as well, but the duplicate chunk at 15 is the one
  // given up.
  const auto out = apply_parallel_sibling_closure(input, {"timeout"}, repo.root(), 20, std::nullopt,
                                                  {"lib/adapters/fetch.js"}, {});
  ASSERT_TRUE(out);
  ASSERT_EQ(out->rows.size(), input.size());
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out->rows[i], input[i]);
  EXPECT_EQ(out->rows[9].file_path, "lib/adapters/fetch.js");
  // The newcomer takes the score of the row it pushes down, which keeps the scores from rising at
  // the seam.
  EXPECT_DOUBLE_EQ(out->rows[9].score, input[9].score);
  // Rows 9 to 14 move down one place and fill the victim's slot at 15. Rows from 16 on keep their
  // index.
  for (std::size_t i = 9; i < 15; ++i) EXPECT_EQ(out->rows[i + 1], input[i]);
  for (std::size_t i = 16; i < input.size(); ++i) EXPECT_EQ(out->rows[i], input[i]);
  EXPECT_EQ(out->placements, (std::vector<Placement>{{"lib/adapters/fetch.js", PlacementKind::INSERTED}}));
  // Comparing the dumped text also pins the order of the keys, which a comparison by key would
  // not.
  EXPECT_EQ(out->diag.dump(),
            R"({"fired":true,"reason":"closed_parallel_sibling","origin":"parallel_sibling",)"
            R"("source_file":"lib/adapters/http.js","parallel_witness_files":["lib/adapters/http.js",)"
            R"("lib/adapters/xhr.js"],"parallel_matched_statements":16,"parallel_shared_statements":16,)"
            R"("promoted_rank":10,"inserted_files":["lib/adapters/fetch.js"],"replaced_files":["lib/adapters/http.js"]})");
}

TEST_F(SiblingClosure, VictimsComeFromTheTailOnlyAndSkipProtectedFiles) {
  // A protected duplicate leaves the support row as the victim.
  auto out = apply_parallel_sibling_closure(ranked(15), {"timeout"}, repo.root(), 20, std::nullopt,
                                            {"lib/adapters/fetch.js"}, {"lib/adapters/http.js"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->diag["replaced_files"], nlohmann::ordered_json({"tests/test_x.py"}));
  // Nothing replaceable below rank 10, or no tail at all: nothing is seated.
  EXPECT_FALSE(apply_parallel_sibling_closure(ranked(15), {"timeout"}, repo.root(), 20, std::nullopt,
                                              {"lib/adapters/fetch.js"}, {"lib/adapters/http.js", "tests/test_x.py"}));
  // With top_k 10 the seat is the last row of the page. The duplicate at index 15 lies beyond the
  // page and cannot serve as victim.
  EXPECT_FALSE(apply_parallel_sibling_closure(ranked(15), {"timeout"}, repo.root(), 10, std::nullopt,
                                              {"lib/adapters/fetch.js"}, {}));
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
