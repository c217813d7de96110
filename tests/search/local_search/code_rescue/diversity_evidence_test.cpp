/*
 * Checks how rescue hits are measured against query terms and then reordered. The tests climb from
 * the best term count in one window of lines, through evidence taken from a result row or its file
 * on disk, to the ordering that weighs name mentions, matches and priority. Chunk text is often
 * chosen to differ from the file's text, so the count reveals which of the two was read. Caches
 * belong to the caller and are keyed by file path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "kavri/search/local_search/code_rescue/diversity.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using kavri::testing::SearchScope;

// n lines of "x" with the given words placed on the given lines.
std::vector<std::string> lines_with(std::size_t n, const std::vector<std::pair<std::size_t, std::string>>& words) {
  // Line numbers here start at 0 and must be below n. A second word for the same line replaces the
  // first.
  std::vector<std::string> lines(n, "x");
  for (const auto& [line, word] : words) lines[line] = word;
  return lines;
}

CodeFileRescueHit hit_of(const std::string& path, const std::string& content, double priority = 1.0,
                         std::int64_t start = 1) {
  // The one line number serves as both start and end, and the priority goes to the row as well as
  // to the hit.
  SearchResult r(-1, path, content, std::nullopt, std::nullopt, start, start, priority);
  return CodeFileRescueHit{r, priority, "candidate"};
}

TEST(WindowTermCount, WindowsOfFortyLinesEveryTwenty) {
  struct Case {
    std::size_t lines;
    std::vector<std::pair<std::size_t, std::string>> words;
    std::vector<std::string> terms;
    std::int64_t expected;
  };
  const std::vector<Case> cases{
      {60, {{5, "alpha"}, {44, "beta"}}, {"alpha", "beta"}, 1},
      {60, {{25, "alpha"}, {44, "beta"}}, {"alpha", "beta"}, 2},
      {60, {{0, "alpha"}, {59, "beta"}}, {"alpha", "beta"}, 1},
      {60, {{20, "alpha"}, {59, "beta"}}, {"alpha", "beta"}, 2},
      {45, {{19, "alpha"}, {44, "beta"}}, {"alpha", "beta"}, 1},   // line 19 lies in window 0 only
      {45, {{39, "alpha"}, {44, "beta"}}, {"alpha", "beta"}, 2},   // line 39 also in window 1
      {40, {{20, "alpha"}, {39, "beta"}}, {"alpha", "beta"}, 2},
      {60, {{7, "alpha"}}, {"alpha", "alpha"}, 2},                 // repeats count
      {60, {{7, "xalphax"}}, {"alpha", "gamma"}, 1},               // substrings count
  };
  // Each case runs through both implementations, so the table also pins the direct scan that the
  // random test below uses as its reference.
  for (const Case& c : cases) {
    const auto lines = lines_with(c.lines, c.words);
    EXPECT_EQ(best_window_term_count(lines, c.terms), c.expected) << c.words.front().first;
    EXPECT_EQ(best_window_term_count_direct(lines, c.terms), c.expected) << c.words.front().first;
  }
  EXPECT_EQ(best_window_term_count({}, {"alpha"}), 0);
  // A window without any text counts nothing, not even an empty term, while an empty term is found
  // in any other text.
  EXPECT_EQ(best_window_term_count({""}, {""}), 0);
  EXPECT_EQ(best_window_term_count({"a"}, {""}), 1);
  // An entry holding an LF matches across two lines of one window (direct scan).
  const std::vector<std::string> split{"x", "call foo", "bar now", "alpha"};
  EXPECT_EQ(best_window_term_count(split, {"foo\nbar", "alpha"}), 2);
}

TEST(WindowTermCount, FastCountAgreesWithTheDirectScan) {
  // The fixed seed lets a failing round, whose number is printed, be repeated.
  std::mt19937 random(7);
  const std::vector<std::string> vocabulary{"alpha", "beta", "gamma", "delta", "eps"};
  for (int round = 0; round < 200; ++round) {
    // Sizes run from 0 to 129 lines, so rounds cover empty input, a single window and several
    // overlapping ones.
    const std::size_t n = random() % 130;
    std::vector<std::string> lines(n);
    for (auto& line : lines) {
      if (random() % 4 == 0) line = vocabulary[random() % vocabulary.size()] + " " + vocabulary[random() % 5];
    }
    std::vector<std::string> terms;
    // Between 0 and 4 terms are drawn with repeats allowed, so empty lists and duplicate terms are
    // compared too.
    for (std::size_t t = 0, count = random() % 5; t < count; ++t) terms.push_back(vocabulary[random() % 5]);
    ASSERT_EQ(best_window_term_count(lines, terms), best_window_term_count_direct(lines, terms)) << round;
  }
}

TEST(RescueEvidence, LiteralEvidenceReadsPathTitleHeaderAndText) {
  SearchResult r(-1, "src/parser/tokens.py", "def scan(): return LEXER", std::string("Title"),
                 std::string("class Reader"), 1, 1, 1.0);
  // tokens comes from the path, lexer from the lower-cased content and reader from the header, so
  // 3 of 4 terms match and coverage is 0.75.
  EXPECT_EQ(code_file_rescue_literal_evidence({"tokens", "lexer", "reader", "absent"}, r),
            (CodeFileRescueEvidence{3, 0.75}));
  // Without terms the coverage is 0.0, not a division by zero.
  EXPECT_EQ(code_file_rescue_literal_evidence({}, r), (CodeFileRescueEvidence{0, 0.0}));
  // An upper-case entry never matches the lower-cased text.
  EXPECT_EQ(code_file_rescue_literal_evidence({"LEXER"}, r).matches, 0);
  r.display_content = "L1: nothing here";
  EXPECT_EQ(code_file_rescue_literal_evidence({"lexer"}, r).matches, 0);  // display text wins over content
}

TEST(RescueEvidence, FileAndWindowEvidenceFromTheFileWithChunkFallbacks) {
  RepoFixture repo;
  SearchScope search;
  std::string far;
  for (int i = 0; i < 30; ++i) far += (i == 0 ? "alpha\n" : i == 29 ? "BETA\n" : "x\n");
  repo.write("src/near.py", "alpha beta\n");
  repo.write("src/far.py", far);
  std::string big = "alpha beta\n";
  // Both terms stay at the very start of the file, so its size alone keeps them from being found.
  big.resize(400001, 'x');
  repo.write("src/big.py", big);
  std::string deep;
  for (int i = 0; i < 6005; ++i) deep += (i == 6002 ? "alpha beta\n" : "x\n");
  repo.write("src/deep.py", deep);
  std::string separated = "alpha\n";
  for (int i = 0; i < 38; ++i) separated += (i == 4 ? "x\u2028x\n" : "x\n");
  separated += "beta\n";
  repo.write("src/separated.py", separated);
  const std::vector<std::string> terms{"alpha", "beta"};

  // Entries are keyed by path and not by terms or root, so one cache fits just one term list and
  // one root.
  WindowEvidenceCache windows;
  FileEvidenceCache files;
  // The chunk text holds neither term, so a count of 2 can come only from the file.
  EXPECT_EQ(code_file_rescue_best_window_evidence(hit_of("src/far.py", "no terms"), terms, repo.root(), windows), 2);
  EXPECT_EQ(code_file_rescue_file_evidence(hit_of("src/near.py", "none"), terms, repo.root(), files).matches, 2);
  // Over the byte cap: the window count falls back to the chunk, file evidence is zero.
  EXPECT_EQ(code_file_rescue_best_window_evidence(hit_of("src/big.py", "alpha"), terms, repo.root(), windows), 1);
  EXPECT_EQ(code_file_rescue_file_evidence(hit_of("src/big.py", "alpha beta"), terms, repo.root(), files),
            (CodeFileRescueEvidence{0, 0.0}));
  // Only the first 6000 lines are read; a line separator inside a line splits it.
  EXPECT_EQ(code_file_rescue_best_window_evidence(hit_of("src/deep.py", ""), terms, repo.root(), windows), 0);
  EXPECT_EQ(code_file_rescue_best_window_evidence(hit_of("src/separated.py", ""), terms, repo.root(), windows), 1);
  // No root: the chunk text, without the path, for the window count; the row for file evidence.
  WindowEvidenceCache rootless;
  EXPECT_EQ(code_file_rescue_best_window_evidence(hit_of("src/alpha.py", "beta"), terms, std::nullopt, rootless), 1);
  FileEvidenceCache rootless_files;
  EXPECT_EQ(code_file_rescue_file_evidence(hit_of("src/alpha.py", "beta"), terms, std::nullopt, rootless_files).matches,
            2);

  // Cached per file_path: the file is not read again, a stored 0 included.
  std::filesystem::remove(repo.abs("src/near.py"));
  std::filesystem::remove(repo.abs("src/deep.py"));
  EXPECT_EQ(code_file_rescue_file_evidence(hit_of("src/near.py", "none"), terms, repo.root(), files).matches, 2);
  // The chunk now holds both terms, so falling back to it would give 2. The 0 can come only from
  // the cache.
  EXPECT_EQ(code_file_rescue_best_window_evidence(hit_of("src/deep.py", "alpha beta"), terms, repo.root(), windows),
            0);
}

TEST(QueryEvidenceOrdering, EmptyInputsComeBackUnchanged) {
  // The first hit has the lower priority and no match, so any sorting at all would swap the two.
  const std::vector<CodeFileRescueHit> hits{hit_of("src/b.py", "x", 0.1), hit_of("src/a.py", "alpha", 0.9)};
  EXPECT_EQ(order_code_file_rescue_hits_by_query_evidence(hits, {}), hits);
  EXPECT_TRUE(order_code_file_rescue_hits_by_query_evidence({}, {"alpha"}).empty());
}

TEST(QueryEvidenceOrdering, MentionsThenTwoMatchesThenPriority) {
  // Reduces hits to their paths, so the checks below compare order alone.
  auto files = [](const std::vector<CodeFileRescueHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.result.file_path);
    return out;
  };
  const std::vector<std::string> terms{"canvas", "alpha", "beta", "gamma", "delta"};
  // A named stem with no match beats ten matches; two matches at 0.1 beat one at 3.0.
  EXPECT_THAT(files(order_code_file_rescue_hits_by_query_evidence(
                  {hit_of("src/rich.py", "alpha beta gamma delta", 5.0), hit_of("src/canvas.py", "", 0.1)}, terms)),
              ::testing::ElementsAre("src/canvas.py", "src/rich.py"));
  // Two matches are the threshold: a hit that reaches it goes ahead of one that does not, whatever
  // their priorities.
  EXPECT_THAT(files(order_code_file_rescue_hits_by_query_evidence(
                  {hit_of("src/one.py", "alpha", 3.0), hit_of("src/two.py", "alpha beta", 0.1)}, terms)),
              ::testing::ElementsAre("src/two.py", "src/one.py"));
  // Same side of the threshold: priority, then matches, then coverage, then input order.
  EXPECT_THAT(files(order_code_file_rescue_hits_by_query_evidence(
                  {hit_of("src/more.py", "alpha beta gamma", 1.0), hit_of("src/high.py", "alpha beta", 2.0),
                   hit_of("src/less.py", "alpha beta", 1.0), hit_of("src/same.py", "alpha beta", 1.0)},
                  terms)),
              ::testing::ElementsAre("src/high.py", "src/more.py", "src/less.py", "src/same.py"));
  // A generic directory name is never a mention; a named directory is.
  EXPECT_THAT(files(order_code_file_rescue_hits_by_query_evidence(
                  {hit_of("utils/x.py", "", 2.0), hit_of("canvas/y.py", "", 1.0)}, {"utils", "canvas"})),
              ::testing::ElementsAre("canvas/y.py", "utils/x.py"));
}

TEST(QueryEvidenceOrdering, OnlyTheFirstTwentyFourHitsAreMeasuredOnTheirFile) {
  RepoFixture repo;
  repo.write("src/same.py", "alpha beta\n");
  std::vector<CodeFileRescueHit> hits;
  for (int i = 0; i < 23; ++i) hits.push_back(hit_of("src/f" + std::to_string(i) + ".py", "", 1.0));
  hits.push_back(hit_of("src/same.py", "", 1.0, 23));
  hits.push_back(hit_of("src/same.py", "", 1.0, 24));
  FileEvidenceCache cache;
  const auto ordered = order_code_file_rescue_hits_by_query_evidence(hits, {"alpha", "beta"}, repo.root(), &cache);
  EXPECT_EQ(ordered.front().result.start_line, 23);
  // The 25th hit keeps its empty chunk as evidence and stays last, although the same path has been
  // measured for the hit before it.
  EXPECT_EQ(ordered.back().result.start_line, 24);
  EXPECT_EQ(cache.at("src/same.py").matches, 2);
}

TEST(ZeroEvidenceStub, NoSourceKindNoLexicalNoRerank) {
  // The row starts with no source kind and no lexical or rerank score. Its 0.5 does not count as
  // evidence.
  SearchResult r(-1, "a.py", "", std::nullopt, std::nullopt, 1, 1, 0.5);
  EXPECT_TRUE(is_zero_evidence_stub(r));
  // Any lexical score above zero is enough, however small. Each score is set back to 0.0 before
  // the next signal is tried, so every signal is tested alone.
  r.fts_score = 0.00001;
  EXPECT_FALSE(is_zero_evidence_stub(r));
  r.fts_score = 0.0;
  r.rerank_score = 0.01;
  EXPECT_FALSE(is_zero_evidence_stub(r));
  r.rerank_score = 0.0;
  r.source_kind = "local";
  EXPECT_FALSE(is_zero_evidence_stub(r));
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
