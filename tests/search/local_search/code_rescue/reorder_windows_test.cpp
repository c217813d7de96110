/*
 * Checks which stretches of a file are cut out as evidence, either spread on an even grid and
 * drawn to rare query terms, or ending at the anchor lines of candidate chunks. The test files
 * number their own lines, so a window's place can be read back from its text: a file is written to
 * a throwaway repository, the windows are requested, and their first source lines are turned into
 * integers to compare. A window is a bracketed path line followed by at most 50 source lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/rt/text.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using ::testing::ElementsAre;

// A file of `count` lines "line <i>" (0-based), some with more words after it.
std::string numbered_file(int count, const std::map<int, std::string>& replaced = {}) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    const auto found = replaced.find(i);
    text += "line " + std::to_string(i) + (found != replaced.end() ? " " + found->second : "") + "\n";
  }
  return text;
}

// The 0-based first line of each window, read from its first source line.
std::vector<int> window_starts(const std::vector<std::string>& windows) {
  std::vector<int> starts;
  for (const std::string& w : windows) {
    // Skips the path header. A first source line without the "line " prefix gives -1, which also
    // keeps stoi from throwing on text that has no number.
    const std::size_t first = w.find('\n') + 1;
    const std::string line = w.substr(first, w.find('\n', first) - first);
    starts.push_back(line.rfind("line ", 0) == 0 ? std::stoi(line.substr(5)) : -1);
  }
  return starts;
}

class EvidenceWindows : public ::testing::Test {
 protected:
  std::vector<int> starts(int lines, const std::map<int, std::string>& replaced, const std::vector<std::string>& terms,
                          std::int64_t wanted) {
    // Each call overwrites the same file, so a result depends only on the lines passed to that
    // call.
    const auto path = repo_.write("src/f.py", numbered_file(lines, replaced));
    return window_starts(keyword_evidence_windows(path, "src/f.py", terms, wanted));
  }
  RepoFixture repo_;
};

TEST_F(EvidenceWindows, EvenGridWithoutRareTerms) {
  EXPECT_THAT(starts(100, {}, {}, 48), ElementsAre(0, 40, 80));
  // "line" hits all 1000 lines, so it is too common to steer and the plain grid remains. The
  // starts stay multiples of 40 but are spread 160 apart to span the file, which gives seven
  // windows although eight were allowed.
  EXPECT_THAT(starts(1000, {}, {"line"}, 8), ElementsAre(0, 160, 320, 480, 640, 800, 960));
  const auto path = repo_.write("src/g.py", numbered_file(100));
  const auto windows = keyword_evidence_windows(path, "src/g.py", {}, 3);
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].substr(0, 17), "[src/g.py]\nline 0");
  EXPECT_EQ(windows[2], "[src/g.py]\n" + rt::text::rstrip(numbered_file(100).substr(numbered_file(80).size())));
}

TEST_F(EvidenceWindows, RareTermClustersLeadAndTheGridKeepsItsDistance) {
  // The only cluster starts at 95; grid 80 is too close, 120 is 25 lines away.
  EXPECT_THAT(starts(200, {{95, "zeta here"}}, {"zeta"}, 8), ElementsAre(0, 40, 95, 120, 160));
  // Clusters measure from their first hit: 10 and 59 join, 10 and 60 do not.
  // (The one free slot takes grid line 0 only, which is too close to 10.)
  EXPECT_THAT(starts(250, {{10, "zeta"}, {59, "zeta"}}, {"zeta"}, 2), ElementsAre(10));
  EXPECT_THAT(starts(250, {{10, "zeta"}, {60, "zeta"}}, {"zeta"}, 2), ElementsAre(10, 60));
  // {10, 40} outweighs {70}.
  EXPECT_THAT(starts(250, {{10, "zeta"}, {40, "zeta"}, {70, "zeta"}}, {"zeta"}, 1), ElementsAre(10));
  // Equal weights: the earlier cluster first.
  EXPECT_THAT(starts(250, {{30, "zeta"}, {150, "omega"}}, {"omega", "zeta"}, 1), ElementsAre(30));
  // In 250 lines a term may hit 3 lines; one hitting 4 steers nothing.
  EXPECT_THAT(starts(250, {{100, "zeta"}, {160, "zeta"}, {200, "zeta"}, {220, "zeta"}, {30, "omega"}},
                     {"zeta", "omega"}, 1),
              ElementsAre(30));
  // Three hits are just within the limit. They lie 60 lines apart, so they form three clusters of
  // equal weight and the earliest takes the only window.
  EXPECT_THAT(starts(250, {{100, "zeta"}, {160, "zeta"}, {220, "zeta"}}, {"zeta"}, 1), ElementsAre(100));
}

TEST_F(EvidenceWindows, NothingForEmptyMissingOversizedOrBlankWindows) {
  const auto empty = repo_.write("e.py", "");
  EXPECT_TRUE(keyword_evidence_windows(empty, "e.py", {}, 3).empty());
  EXPECT_TRUE(keyword_evidence_windows(repo_.abs("missing.py"), "m.py", {}, 3).empty());
  const auto big = repo_.write("big.py", std::string(512001, 'a'));
  EXPECT_TRUE(keyword_evidence_windows(big, "big.py", {}, 3).empty());
  // The size limit is inclusive: 512000 bytes still give a window, one byte more gives none.
  const auto exact = repo_.write("exact.py", std::string(512000, 'a'));
  EXPECT_EQ(keyword_evidence_windows(exact, "exact.py", {}, 3).size(), 1u);
  EXPECT_TRUE(keyword_evidence_windows(exact, "exact.py", {}, 0).empty());
  // A 50-line blank stretch gives no window.
  const auto blank = repo_.write("blank.py", std::string(60, '\n') + "tail\n");
  EXPECT_THAT(window_starts(keyword_evidence_windows(blank, "blank.py", {}, 3)), ElementsAre(-1));
}

TEST_F(EvidenceWindows, AnchorWindowsLeadIntoOwnPhysicalAnchors) {
  const auto path = repo_.write("src/a.py", numbered_file(200));
  auto candidate = [](double lexical, std::int64_t start, std::vector<std::int64_t> anchors) {
    CandidateChunk c("src/a.py", "x", std::nullopt, std::nullopt, start, start + 5, lexical, 0.0);
    c.retrieve_anchor_lines = std::move(anchors);
    return c;
  };
  CandidateChunk low = candidate(0.2, 1, {30});
  CandidateChunk high = candidate(0.9, 90, {0, 100, 201, 30});
  CandidateChunk shared = candidate(0.5, 1, {100});
  // The derived and logical chunks have the highest lexical score, so anchors 150 and 160 would
  // lead the result if these chunks were not left out.
  CandidateChunk derived = candidate(1.0, 1, {150});
  derived.text_owner = "vision";
  CandidateChunk logical = candidate(1.0, 1, {160});
  logical.line_semantics = "logical";
  const std::vector<const CandidateChunk*> all = {&low, &high, &shared, &derived, &logical};

  const auto windows = candidate_anchor_context_windows(path, "src/a.py", all, 10);
  // Best candidate first, its anchors in stored order; invalid and repeated ones skipped.
  ASSERT_EQ(windows.size(), 2u);
  // The header's newline is at index 10, so a search from 12 finds the end of the first source
  // line.
  EXPECT_EQ(windows[0].substr(0, windows[0].find('\n', 12)), "[src/a.py]\nline 50");
  EXPECT_TRUE(windows[0].ends_with("line 99"));
  // Only 30 lines exist up to anchor 30, so this window starts at the top of the file and is
  // shorter than 50 lines.
  EXPECT_EQ(windows[1].substr(0, windows[1].find('\n', 12)), "[src/a.py]\nline 0");
  EXPECT_TRUE(windows[1].ends_with("line 29"));
  EXPECT_EQ(candidate_anchor_context_windows(path, "src/a.py", all, 1), std::vector<std::string>{windows[0]});
  EXPECT_TRUE(candidate_anchor_context_windows(path, "src/a.py", {&derived, &logical}, 3).empty());
  EXPECT_TRUE(candidate_anchor_context_windows(path, "src/a.py", {}, 3).empty());
  const auto big = repo_.write("big.py", std::string(512001, 'a'));
  EXPECT_TRUE(candidate_anchor_context_windows(big, "big.py", {&low}, 3).empty());
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
