/*
 * Checks the prior channels, which turn one candidate pool into extra ranked lists based on paths,
 * plan counts, admission ranks, nominations, code sources, source kinds and document headers.
 * Several channels score by reciprocal rank, 1 / (20 + rank) for admissions and 1 / (60 + rank)
 * for nominations. candidate_prior_rank_lists gathers lists with their weights,
 * surviving_rank_lists narrows lists to files still in play, and cap_per_file limits a final row
 * list. A channel that finds no evidence gives an empty list rather than neutral rows.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "fusion_fixture.h"
#include "kavri/config/sections.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/shared.h"

namespace kavri::local_search::search {
namespace {

namespace fs = std::filesystem;
using test_support::chunk;
using test_support::refs;
using test_support::row;
using Strings = std::vector<std::string>;

TEST(FusionPriorsTest, PathAndConsensusChannelsKeyOnlyEvidencedFiles) {
  // Zero and negative path scores are no evidence, so no row comes out.
  EXPECT_TRUE(path_rank({chunk("a.py", 1, 0.5, 0.0), chunk("b.py", 1, 0.5, -0.2)}).empty());
  const auto by_path = path_rank({chunk("a.py", 1, 0.5, 0.2), chunk("b.py", 1, 0.5, 0.7), chunk("c.py", 1, 0.5, 0.0)});
  EXPECT_EQ(refs(by_path), (Strings{"b.py:1", "a.py:1"}));
  // The chunk had a lexical score of 0.5. The path list clears it, so that a path match does not
  // pass for text evidence.
  EXPECT_EQ(by_path[0].fts_score, 0.0);
  EXPECT_EQ(by_path[0].source_score, 0.0);

  const std::vector<CandidateChunk> pool = {chunk("c", 1), chunk("b", 1), chunk("a", 1), chunk("a", 20)};
  // A file counted once has no agreement behind it, so counts of 1 produce nothing.
  EXPECT_TRUE(doc_prior_rank(pool, {{"a", 1}, {"b", 1}}).empty());
  // A count of a file outside the pool does not lower the pool's scores.
  const auto consensus = doc_prior_rank(pool, {{"a", 3}, {"b", 2}, {"c", 1}, {"outside", 5}});
  // Counts belong to files, so both windows of a get a row. Scores are divided by the highest
  // count in the pool, 3, giving b 2/3; dividing by the 5 of the outside file would have given a
  // only 0.6.
  EXPECT_EQ(refs(consensus), (Strings{"a:1", "a:20", "b:1"}));
  EXPECT_DOUBLE_EQ(consensus[0].score, 1.0);
  EXPECT_DOUBLE_EQ(consensus[2].score, 2.0 / 3.0);
}

TEST(FusionPriorsTest, AdmissionRankChannelFloorsRanksAtOne) {
  // Ranks 0 and -3 are treated as 1, so three files share 1 / (20 + 1), and rank 5 gives 1 / 25.
  // The file without a rank gets no row instead of a low score.
  const auto rows = file_rank_prior({chunk("r1", 1, 0.3), chunk("r0", 1, 0.4), chunk("neg", 1, 0.2),
                                     chunk("r5", 1), chunk("unranked", 1)},
                                    {{"r1", 1}, {"r0", 0}, {"neg", -3}, {"r5", 5}});
  ASSERT_EQ(rows.size(), 4u);
  // Equal keys fall to the higher fts_score, which is the lexical score.
  EXPECT_EQ(refs(rows), (Strings{"r0:1", "r1:1", "neg:1", "r5:1"}));
  for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(rows[i].score, 1.0 / 21.0);
  EXPECT_DOUBLE_EQ(rows[3].score, 1.0 / 25.0);
  EXPECT_DOUBLE_EQ(rows[0].fts_score, 0.4);
}

// Provides two root directories that really exist, in canonical form so their paths hold no
// symlinks. The files named under them are never created; the tests use them as path strings only.
class NominationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // share the name, so TearDown has to remove the tree.
    base = fs::temp_directory_path() / ("kavri_nom_" + std::to_string(::getpid()));
    fs::create_directories(base / "R1");
    fs::create_directories(base / "R2");
    r1 = fs::canonical(base / "R1").string();
    r2 = fs::canonical(base / "R2").string();
  }
  void TearDown() override { fs::remove_all(base); }
  fs::path base;
  std::string r1, r2;
};

TEST_F(NominationTest, RanksCountPerRootAndAmbiguousPathsGetNoRow) {
  const Strings roots = {r1, r2};
  // Ranks are counted within each root: a is 1 and b is 2 under the first, x is 1 under the
  // second. The repeated a keeps its first rank, and the last entry lies under neither root, so
  // its chunk gets no row.
  const Strings ranking = {r1 + "/a", r2 + "/x", r1 + "/b", r1 + "/a", "/elsewhere/z"};
  const std::vector<CandidateChunk> pool = {chunk(r1 + "/a", 1), chunk(r2 + "/x", 1), chunk(r1 + "/b", 1),
                                            chunk("/elsewhere/z", 1)};
  auto rows = nomination_prior_rank(pool, ranking, roots, std::nullopt, {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_DOUBLE_EQ(rows[0].score, 1.0 / 61.0);  // R1/a and R2/x both rank 1 in their roots
  EXPECT_DOUBLE_EQ(rows[1].score, 1.0 / 61.0);
  EXPECT_EQ(rows[2].file_path, r1 + "/b");
  EXPECT_DOUBLE_EQ(rows[2].score, 1.0 / 62.0);

  // A withdrawn root's entries are never ranked; the other root's ranks stay.
  rows = nomination_prior_rank(pool, ranking, roots, std::nullopt, {r2});
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_NE(r.file_path, r2 + "/x");

  // Relative paths: x meets ranks 1 and 2 under the two roots, y only rank 1.
  const Strings relative_ranking = {r1 + "/x", r2 + "/y", r2 + "/x"};
  const std::vector<CandidateChunk> relative = {chunk("x", 1), chunk("y", 1)};
  rows = nomination_prior_rank(relative, relative_ranking, roots, std::nullopt, {});
  EXPECT_EQ(refs(rows), (Strings{"y:1"}));
  EXPECT_DOUBLE_EQ(rows[0].score, 1.0 / 61.0);
  // With r1 given, relative paths are read under that root alone. The ambiguity of x is gone and
  // it has rank 1 there, while y has no entry under r1 and loses its row.
  EXPECT_TRUE(nomination_prior_rank(relative, relative_ranking, roots, r1, {}).size() == 1);
  EXPECT_EQ(nomination_prior_rank(relative, relative_ranking, roots, r1, {})[0].file_path, "x");
  // Ranked first under both roots: one distinct rank, so a row.
  rows = nomination_prior_rank({chunk("y", 1)}, {r1 + "/y", r2 + "/y"}, roots, std::nullopt, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].score, 1.0 / 61.0);
}

TEST_F(NominationTest, ListsPerNominatedTextCarryTheirPlansWeights) {
  rg_nomination::CandidateNomination nomination;
  nomination.roots = {r1};
  nomination.prior_weight = 0.5;
  nomination.query = "original";
  nomination.rankings = {{"original", {r1 + "/a"}}, {"rewrite", {r1 + "/b"}}};
  // Only the plan name rw leads to the rewritten text; any name missing from this map falls back
  // to the original query.
  nomination.plan_texts = {{"rw", "rewrite"}};
  const std::vector<CandidateChunk> pool = {chunk("a", 1), chunk("b", 1)};
  const std::vector<KeywordGroup> groups = {{{"k"}, 1.0, std::nullopt}, {{"k"}, 2.0, std::nullopt},
                                            {{"k"}, 0.5, std::nullopt}};

  // Each nominated text adds up the weights of its groups and multiplies the sum by the prior
  // weight. Base and other give the original 1.0 + 0.5 = 1.5, so 0.75; rw gives the rewrite 2.0,
  // so 1.0.
  auto lists = nomination_prior_lists(pool, nomination, groups, Strings{"base", "rw", "other"}, r1);
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(refs(lists[0].results), (Strings{"a:1"}));
  EXPECT_DOUBLE_EQ(lists[0].weight, 0.5 * 1.5);  // unknown plan names stand for the original query
  EXPECT_EQ(refs(lists[1].results), (Strings{"b:1"}));
  EXPECT_DOUBLE_EQ(lists[1].weight, 0.5 * 2.0);

  // Misaligned names: every group stands for the original query.
  lists = nomination_prior_lists(pool, nomination, groups, Strings{"rw"}, r1);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_DOUBLE_EQ(lists[0].weight, 0.5 * 3.5);
}

TEST(FusionPriorsTest, CodeSourceChannelKeepsEachImplementationFileOnce) {
  EXPECT_TRUE(code_source_prior_rank({chunk("tests/test_a.py", 1), chunk("docs/guide.md", 1)}).empty());
  // One window per file survives: the best lexical score for a.py, and for b.go, where both have
  // 0.4, the lower start line although it comes second. The test file is left out in spite of the
  // highest score, 0.9.
  const auto rows = code_source_prior_rank({chunk("src/a.py", 1, 0.2), chunk("src/a.py", 30, 0.6),
                                            chunk("src/b.go", 5, 0.4), chunk("src/b.go", 1, 0.4),
                                            chunk("src/a_test.py", 1, 0.9)});
  EXPECT_EQ(refs(rows), (Strings{"src/a.py:30", "src/b.go:1"}));
  // The score is the window's lexical 0.6 plus a fixed bonus of 0.08.
  EXPECT_DOUBLE_EQ(rows[0].score, 0.6 + 0.08);
  EXPECT_EQ(rows[0].source_score, 0.0);  // the preference never becomes evidence
}

TEST(FusionPriorsTest, CodePathRolesOfTellingPaths) {
  // The two roles are not opposites: CONTRIBUTING has neither. Case is ignored, as the SPEC.TS and
  // PY paths show, and a telling word alone is not enough, since lib/testing.py and
  // scripts/changelog.js still count as sources.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"src/app/models.py", false, true},         {"tests/test_models.py", true, false},
      {"src/components/Button.stories.tsx", true, false}, {"types/index.d.ts", false, true},
      {"README.md", true, false},                 {".github/workflows/ci.yml", true, false},
      {"src/Widget.SPEC.TS", true, false},        {"lib/testing.py", false, true},
      {"node_modules/lodash/index.js", false, true}, {"CONTRIBUTING", false, false},
      {"scripts/changelog.js", false, true},      {"Main.PY", false, true},
  };
  for (const auto& [path, support, source] : cases) {
    EXPECT_EQ(code_paths::is_code_support_path(path), support) << path;
    EXPECT_EQ(code_paths::is_rescuable_code_source_path(path), source) << path;
  }
}

TEST(FusionPriorsTest, SourceKindAndDeclaredHeaderChannels) {
  auto kind = [](std::string path, std::string k) {
    auto c = chunk(path, 1);
    c.source_kind = k;
    return c;
  };
  const std::vector<CandidateChunk> pool = {kind("img", "image_description"), kind("raw", "raw_text"),
                                            kind("doc", "derived_text"), kind("other", "virtual")};
  // The flag moves image descriptions from last place to first and leaves derived text ahead of
  // raw text either way. The virtual kind has no place in the order and gets no row.
  EXPECT_EQ(refs(source_kind_prior_rank(pool, false)), (Strings{"doc:1", "raw:1", "img:1"}));
  EXPECT_EQ(refs(source_kind_prior_rank(pool, true)), (Strings{"img:1", "doc:1", "raw:1"}));

  auto headed = [](std::string path, std::int64_t start, double lexical, std::string header) {
    auto c = chunk(path, start, lexical);
    c.document_header = header;
    return c;
  };
  // Headers match on words in any order. Of the three guide.md windows, those at 20 and 40 tie on
  // lexical 0.7 and the earlier is kept. The 0.9 of other.md does not help it, as its header
  // shares no word with the query.
  const auto rows = document_header_rank({headed("guide.md", 1, 0.2, "install the parser"),
                                          headed("guide.md", 20, 0.7, "install the parser"),
                                          headed("guide.md", 40, 0.7, "install the parser"),
                                          headed("other.md", 1, 0.9, "unrelated words"), chunk("plain.md", 1)},
                                         "parser install");
  EXPECT_EQ(refs(rows), (Strings{"guide.md:20"}));  // first of the equal best windows; zero scores dropped
  EXPECT_GT(rows[0].score, 0.0);
  EXPECT_EQ(rows[0].fts_score, rows[0].score);
}

TEST(FusionPriorsTest, TailPriorBestRanksAndAdmissionMeta) {
  // The second A row is dropped but still uses up rank 2, so B is scored at rank 3: 1 / (20 + 3).
  const auto prior = phase1_tail_prior_rank({row("A", 1, 10, 0.9), row("A", 1, 12, 0.8), row("B", 5, 9, 0.1)});
  EXPECT_EQ(refs(prior), (Strings{"A:1", "B:5"}));
  EXPECT_DOUBLE_EQ(prior[0].score, 1.0 / 21.0);
  EXPECT_DOUBLE_EQ(prior[1].score, 1.0 / 23.0);  // the skipped duplicate still counts

  FileCountMap best;
  // Here, unlike the tail prior above, skipped entries take no rank: the empty name and the
  // repeated a are passed over and b gets 2, not 4.
  record_best_file_ranks(best, {"a", "", "a", "b"});
  EXPECT_EQ(best, (FileCountMap{{"a", 1}, {"b", 2}}));
  record_best_file_ranks(best, {"b"});
  // A recorded rank can improve but never get worse: b went from 2 to 1 in the call before, and a
  // stays at 1 although it is second here.
  record_best_file_ranks(best, {"c", "a"});
  EXPECT_EQ(best, (FileCountMap{{"a", 1}, {"b", 1}, {"c", 1}}));

  // z is ranked but not in the pool, so the file count is 3. Files a and b share rank 2 and are
  // listed by name.
  const FileCountMap ranks = {{"b", 2}, {"a", 2}, {"c", 1}, {"z", 7}};
  const auto meta = plan_admission_prior_meta({chunk("a", 1), chunk("b", 1), chunk("c", 1)}, &ranks);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->dump(),
            R"({"files":3,"top_files":[{"file":"c","rank":1},{"file":"a","rank":2},{"file":"b","rank":2}]})");
  // A null map and a map with no file of the pool both give no metadata at all, not an entry with
  // a count of 0.
  EXPECT_FALSE(plan_admission_prior_meta({chunk("a", 1)}, nullptr));
  const FileCountMap elsewhere = {{"z", 1}};
  EXPECT_FALSE(plan_admission_prior_meta({chunk("a", 1)}, &elsewhere));
}

TEST(FusionPriorsTest, SurvivorFilterAndPerFileCap) {
  // Filtering to b shortens the first list and leaves its weight at 0.1. The second list loses its
  // only row and is dropped whole, and zz, found in no list, changes nothing.
  const std::vector<PriorRankList> lists = {{{row("a", 1, 5), row("b", 1, 5)}, 0.1}, {{row("c", 1, 5)}, 0.2}};
  const auto kept = surviving_rank_lists(lists, {{"b", 1}, {"zz", 3}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(refs(kept[0].results), (Strings{"b:1"}));
  EXPECT_EQ(kept[0].weight, 0.1);

  const Rows rows = {row("a", 1, 2), row("a", 3, 4), row("a", 5, 6), row("b", 1, 2), row("b", 3, 4)};
  EXPECT_TRUE(cap_per_file(rows, 0, 10).empty());
  // The third row of a exceeds the cap of two and is skipped without using up the total, so b:1
  // takes the third and last seat.
  EXPECT_EQ(refs(cap_per_file(rows, 2, 3)), (Strings{"a:1", "a:3", "b:1"}));
  EXPECT_EQ(refs(cap_per_file(rows, 2, 0)), (Strings{"a:1"}));  // the total is tested after a kept row
}

TEST(FusionPriorsTest, ChannelSetOrderAndFeedbackWeight) {
  config::Config config;
  // One chunk carries evidence for every channel expected below: a path score, a source file path
  // and a known source kind, with the two maps adding its count and rank.
  auto c = chunk("src/a.py", 1, 0.4, 0.3);
  c.source_kind = "raw_text";
  const std::vector<CandidateChunk> pool = {c};
  const FileCountMap counts = {{"src/a.py", 2}};
  const FileCountMap ranks = {{"src/a.py", 1}};
  // The same rank map serves as plan admission and as feedback admission, so the two lists differ
  // in weight alone, 0.06 against 0.2.
  auto lists = candidate_prior_rank_lists(pool, config, {&counts, &ranks, true, false, &ranks});
  std::vector<double> weights;
  for (const auto& l : lists) weights.push_back(l.weight);
  // Path, cross-plan, plan admission, feedback admission, code source, source kind.
  EXPECT_EQ(weights, (std::vector<double>{0.1, 0.08, 0.06, 0.2, 0.07, 0.06}));

  // A weight of zero removes the feedback list even though its ranks are passed. The null maps and
  // the false flag switch off the plan and code source channels.
  config.search.noindex_ultra_feedback_prior_weight = 0.0;
  lists = candidate_prior_rank_lists(pool, config, {nullptr, nullptr, false, false, &ranks});
  EXPECT_EQ(lists.size(), 2u);  // path and source kind only
  EXPECT_TRUE(candidate_prior_rank_lists({}, config, {}).empty());
}

}  // namespace
}  // namespace kavri::local_search::search
