/*
 * Checks the two legs that turn admitted candidate chunks into rescue hits: one offers source
 * files the page omits, the other pairs support files such as tests with admitted source files.
 * Both rest on the priority a chunk earns from its lexical score, its path score and the kind of
 * path it has. The first test pins that sum, and the later ones derive their expected orders from
 * it. Candidates are built in memory, and the order of the returned hits is part of each
 * expectation.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/diversity.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using ::testing::ElementsAre;

// The range spans ten lines from start, so two chunks of one file can be told apart by start_line
// alone. With path_score left at 0, a source file's priority is simply lexical + 0.2.
CandidateChunk chunk(const std::string& path, double lexical, double path_score = 0.0, std::int64_t start = 1) {
  return CandidateChunk(path, "body of " + path, std::nullopt, std::nullopt, start, start + 9, lexical, path_score);
}

std::vector<std::string> hit_files(const std::vector<CodeFileRescueHit>& hits) {
  std::vector<std::string> files;
  for (const auto& hit : hits) files.push_back(hit.result.file_path);
  return files;
}

TEST(CandidatePriority, TermsAndInitPenalty) {
  // A source file earns a flat 0.2 on top of the weighted scores: 0.5 + 0.26 + 0.2 = 0.96. The
  // test file below gets no such bonus, and __init__.py loses 0.06 of it, ending at 0.64.
  EXPECT_DOUBLE_EQ(code_candidate_file_priority(chunk("src/a.py", 0.5, 0.4)), 0.5 + 0.65 * 0.4 + 0.2);
  EXPECT_DOUBLE_EQ(code_candidate_file_priority(chunk("tests/test_a.py", 0.5, 0.0)), 0.5);
  EXPECT_DOUBLE_EQ(code_candidate_file_priority(chunk("pkg/__init__.py", 0.5, 0.0)), 0.5 + 0.2 - 0.06);
}

TEST(CandidateLeg, KeepsOneBestChunkPerOmittedSourceFile) {
  const std::vector<CandidateChunk> candidates{
      chunk("src/on_page.py", 0.9),      // on the page
      chunk("tests/test_x.py", 0.9),     // support
      chunk("docs/guide.md", 0.9),       // not source
      chunk("src/weak.py", 0.05),        // 0.25 < 0.3
      chunk("src/edge.py", 0.1),         // exactly 0.3 passes
      chunk("src/two.py", 0.3, 0.0, 1),  // 0.5
      chunk("src/two.py", 0.5, 0.0, 40),  // 0.7 replaces
      chunk("src/tie.py", 0.3, 0.0, 1),
      chunk("src/tie.py", 0.3, 0.0, 50),  // equal: the first stays
  };
  const auto hits = candidate_file_rescue_hits(candidates, {"src/on_page.py"}, std::nullopt);
  // Highest priority first: 0.7, 0.5, 0.3.
  EXPECT_THAT(hit_files(hits), ElementsAre("src/two.py", "src/tie.py", "src/edge.py"));
  EXPECT_EQ(hits[0].result.start_line, 40);
  EXPECT_DOUBLE_EQ(hits[0].priority, 0.7);
  EXPECT_DOUBLE_EQ(hits[0].result.score, hits[0].priority);
  EXPECT_DOUBLE_EQ(hits[0].result.fts_score, 0.5);
  EXPECT_EQ(hits[0].source, "candidate");
  EXPECT_EQ(hits[1].result.start_line, 1);
}

TEST(CandidateLeg, FileTypeAndTieOrder) {
  const std::vector<CandidateChunk> candidates{chunk("src/a.py", 0.4), chunk("web/b.ts", 0.4), chunk("web/c.TS", 0.4)};
  // The type is trimmed and compared without regard to case, on both the filter and the file
  // extension. A blank type, as below, filters nothing.
  EXPECT_THAT(hit_files(candidate_file_rescue_hits(candidates, {}, std::string(" Ts "))),
              ElementsAre("web/b.ts", "web/c.TS"));
  EXPECT_EQ(candidate_file_rescue_hits(candidates, {}, std::string("  ")).size(), 3u);

  // Equal priorities: fts first, then path score, then path.
  const std::vector<CandidateChunk> ties{chunk("src/z.py", 0.2, 0.2), chunk("src/y.py", 0.2 + 0.65 * 0.2, 0.0),
                                         chunk("src/b.py", 0.2, 0.2), chunk("src/a.py", 0.2, 0.2)};
  // All four sum to 0.53. The lexical score of y.py is spelled as the same expression the others
  // reach through their path score, so the doubles tie exactly and the tie-breakers decide.
  EXPECT_THAT(hit_files(candidate_file_rescue_hits(ties, {}, std::nullopt)),
              ElementsAre("src/y.py", "src/a.py", "src/b.py", "src/z.py"));
  // __init__.py sorts after an otherwise equal file.
  EXPECT_THAT(hit_files(candidate_file_rescue_hits({chunk("pkg/__init__.py", 0.5), chunk("pkg/zed.py", 0.5)}, {},
                                                   std::nullopt)),
              ElementsAre("pkg/zed.py", "pkg/__init__.py"));
}

TEST(AdmittedCounterpartLeg, PairsSupportFilesWithAdmittedSources) {
  const std::vector<CandidateChunk> candidates{
      chunk("tests/test_parser.py", 0.9),  // support priority 0.9
      chunk("parser.py", 0.1),             // source priority 0.3, lifted to 0.9
      chunk("_parser.py", 0.2),            // underscore stem, 0.4 -> 0.9
      chunk("lib/parser.py", 0.5),         // in a candidate dir (lib + relative)
      chunk("other/parser.py", 0.8),       // not a candidate dir
  };
  const auto hits = admitted_candidate_counterpart_hits(candidates, {}, {}, std::nullopt);
  // All three carry the lifted 0.9, so the path decides the order, not their own priorities of
  // 0.4, 0.7 and 0.3.
  EXPECT_THAT(hit_files(hits), ElementsAre("_parser.py", "lib/parser.py", "parser.py"));
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.source, "counterpart");
    EXPECT_EQ(hit.source_file, "tests/test_parser.py");
    EXPECT_DOUBLE_EQ(hit.priority, 0.9);  // the support side's priority wins
    EXPECT_DOUBLE_EQ(hit.result.score, hit.priority);
  }
  EXPECT_TRUE(admitted_candidate_counterpart_hits(candidates, {}, {}, std::string("md")).empty());
}

TEST(AdmittedCounterpartLeg, BandSourcesStayTailSourcesReturnAndFirstSupportClaims) {
  const std::vector<CandidateChunk> candidates{chunk("pkg/tests/test_io.py", 0.3), chunk("pkg/io_test.py", 0.6),
                                               chunk("pkg/io.py", 1.5)};
  // In the band: not offered; in the tail: offered.
  EXPECT_TRUE(admitted_candidate_counterpart_hits(candidates, {"pkg/io.py"}, {}, std::nullopt).empty());
  // The second set holds the files on the page, the third those in its tail. A file in both can
  // still be raised, so it is offered.
  const auto tail = admitted_candidate_counterpart_hits(candidates, {"pkg/io.py"}, {"pkg/io.py"}, std::nullopt);
  ASSERT_EQ(tail.size(), 1u);
  // The stronger support file sorts first and claims the source; the source's own
  // priority 1.7 is larger than either support file's.
  EXPECT_EQ(tail[0].source_file, "pkg/io_test.py");
  EXPECT_DOUBLE_EQ(tail[0].priority, 1.7);
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
