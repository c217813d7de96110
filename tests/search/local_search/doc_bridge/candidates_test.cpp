// Reading a candidate document, building its rescued row, and the entity search
// through a real acquisition scanner and real ripgrep: an unfinished scan is never
// taken as absence.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/scan/rg_status.h"
#include "test_files.h"

namespace kavri::local_search::doc_bridge::detail {
namespace {

namespace as = acquisition_scan;
using Strings = std::vector<std::string>;

std::string numbered_lines(int n, int from = 1) {
  std::string out;
  for (int i = from; i < from + n; ++i) out += "filler line " + std::to_string(i) + "\n";
  return out;
}

// Replaces the command of selected rg launches, counting every launch; each child
// is still a real process.
class LaunchHook {
 public:
  using Rewrite = std::function<Strings(int launch, const Strings& cmd)>;
  // popen_rg() gives access to a process-wide launcher. The old one is saved and a wrapper put in
  // its place that numbers launches from 1 and passes the command, rewritten or as it was, to the
  // saved one. The wrapper holds this object's address, so the hook must outlive every scan
  // started under it.
  explicit LaunchHook(Rewrite rewrite = {}) : saved_(fast_search::popen_rg()), rewrite_(std::move(rewrite)) {
    fast_search::popen_rg() = [this](const Strings& cmd, const std::optional<Strings>& env, double timeout) {
      const int n = ++launches;
      return saved_(rewrite_ ? rewrite_(n, cmd) : cmd, env, timeout);
    };
  }
  // Puts the saved launcher back; otherwise later tests would call into a destroyed object.
  ~LaunchHook() { fast_search::popen_rg() = saved_; }
  std::atomic<int> launches{0};

 private:
  rg_process::PopenRg saved_;
  Rewrite rewrite_;
};

TEST(DocBridgeFileText, SizeCapAndInlineDataKeepLineNumbers) {
  test_support::TempTree tree;
  // The newline counts: this file has exactly the maximum number of bytes and is read, while the
  // next has one more and is refused.
  const std::string exact = tree.write("exact.md", std::string(DOC_BRIDGE_RESCUE_MAX_BYTES - 1, 'a') + "\n");
  const std::string over = tree.write("over.md", std::string(DOC_BRIDGE_RESCUE_MAX_BYTES, 'a') + "\n");
  EXPECT_TRUE(doc_bridge_file_text(exact));
  EXPECT_FALSE(doc_bridge_file_text(over));
  EXPECT_FALSE(doc_bridge_file_text(tree.path("missing.md")));

  const std::string payload = "![x](data:image/png;base64," + std::string(400, 'Q') + ")";
  const std::string img = tree.write("img.md", numbered_lines(9) + payload + "\n" + "Mira Vale was born here.\n");
  const auto lines = doc_bridge_file_text(img);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 11u);
  EXPECT_EQ((*lines)[9].find(std::string(400, 'Q')), std::string::npos);
  EXPECT_EQ((*lines)[10], "Mira Vale was born here.");
}

TEST(DocBridgeRescuedRow, WindowAroundTheFirstHitLineAndTheRowItBecomes) {
  test_support::TempTree tree;
  const Strings cues{"born", "married"};
  // Cue on line 3, entity first on line 40: the hit line is 3.
  std::string body = numbered_lines(2) + "She was born in May.\n" + numbered_lines(36, 4) + "About mira VALE.\n" +
                     numbered_lines(160, 41);
  const std::string long_file = tree.write("long.md", body);
  const auto built = result_from_doc_bridge_file(long_file, "people/long.md", "Mira Vale", cues, 1.0);
  ASSERT_TRUE(built);
  const auto& [row, cue_hits] = *built;
  EXPECT_EQ(cue_hits, 1);
  // The window starts two lines before the hit, 3 - 2 = 1, and spans 80 lines.
  EXPECT_EQ(row.start_line, 1);
  EXPECT_EQ(row.end_line, 80);
  EXPECT_EQ(row.retrieve_anchor_lines, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(row.chunk_id, -1);
  EXPECT_EQ(row.file_path, "people/long.md");
  EXPECT_EQ(row.score, 1.0);
  EXPECT_TRUE(row.bridge_admitted);
  EXPECT_EQ(row.extractor, "bridge_rescue");
  EXPECT_EQ(row.source_kind, "raw_text");
  EXPECT_EQ(row.line_semantics, "physical");
  EXPECT_FALSE(row.title);
  EXPECT_EQ(row.path_score, 0.0);
  EXPECT_EQ(row.fts_score, row.source_score);
  // 0.35 as the base, 0.08 for the one cue hit and 0.05 for the one mention of the entity. The
  // caller's 1.0 goes into score and does not enter this sum.
  EXPECT_DOUBLE_EQ(row.source_score, 0.35 + 0.08 + 0.05);
  ASSERT_TRUE(row.display_content);
  EXPECT_NE(row.display_content->find("She was born in May."), std::string::npos);
  EXPECT_NE(row.display_content->find("filler line 80"), std::string::npos);
  EXPECT_EQ(row.display_content->find("filler line 81"), std::string::npos);
  // rfind with position 0 tests for a prefix: the content begins with the first line of the
  // window.
  EXPECT_EQ(row.content.rfind("filler line 1", 0), 0u);

  // Hit on line 95 of 100: window 93..100, not moved up.
  const std::string late = tree.write("late.md", numbered_lines(94) + "Mira Vale married.\n" + numbered_lines(5, 96));
  // The start is 95 - 2 = 93, and the file ends before 80 lines are reached. The window stays
  // short instead of reaching further back.
  const auto tail = result_from_doc_bridge_file(late, "late.md", "Mira Vale", cues, 2.5);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->first.start_line, 93);
  EXPECT_EQ(tail->first.end_line, 100);
  EXPECT_EQ(tail->first.score, 2.5);

  // A file without a final newline still counts as one line, and start and end are clamped to it.
  const auto one = result_from_doc_bridge_file(tree.write("one.md", "Mira Vale born"), "one.md", "Mira Vale", cues, 1.0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first.start_line, 1);
  EXPECT_EQ(one->first.end_line, 1);

  // Four and two cue occurrences: six hits, five of them in the score.
  const std::string many = tree.write(
      "many.md", "Mira Vale born born born born.\nmarried married.\nMira Vale Mira Vale Mira Vale Mira Vale\n");
  const auto counted = result_from_doc_bridge_file(many, "many.md", "Mira Vale", cues, 1.0);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->second, 6);
  // The entity occurs five times but three count, so the sum is 0.35 + 0.40 + 0.15 = 0.90, still
  // below the upper limit of 1.
  EXPECT_DOUBLE_EQ(counted->first.source_score, std::min(1.0, 0.35 + 5 * 0.08 + 3 * 0.05));
}

TEST(DocBridgeRescuedRow, NoEntityNoCueOrARejectingAnnotatorGivesNoRow) {
  test_support::TempTree tree;
  const Strings cues{"born"};
  // The entity alone is not enough without a cue, and in the next case a name split over two lines
  // is not found.
  EXPECT_FALSE(result_from_doc_bridge_file(tree.write("a.md", "Mira Vale sings.\n"), "a.md", "Mira Vale", cues, 1.0));
  EXPECT_FALSE(result_from_doc_bridge_file(tree.write("b.md", "Mira\nVale was born.\n"), "b.md", "Mira Vale", cues, 1.0));
  const std::string ok = tree.write("c.md", "Mira Vale was born.\n");
  // An annotator that returns nothing vetoes the row, even though entity and cue are both there.
  EXPECT_FALSE(result_from_doc_bridge_file(ok, "c.md", "Mira Vale", cues, 1.0,
                                           [](const CandidateChunk&) { return std::optional<CandidateChunk>(); }));
  const auto annotated = result_from_doc_bridge_file(ok, "c.md", "Mira Vale", cues, 1.0, [](const CandidateChunk& c) {
    CandidateChunk out = c;
    // The row is built from the chunk the annotator returns. Empty anchor lines become an unset
    // field, not an empty list.
    out.retrieve_anchor_lines.clear();
    out.judge_context = "Person: Mira Vale";
    return std::optional<CandidateChunk>(out);
  });
  ASSERT_TRUE(annotated);
  EXPECT_FALSE(annotated->first.retrieve_anchor_lines);
  EXPECT_EQ(annotated->first.judge_context, "Person: Mira Vale");
}

class EntitySearchTest : public ::testing::Test {
 protected:
  void write_hits(const std::string& prefix, int files, const std::string& line) {
    for (int i = 0; i < files; ++i) tree_.write(prefix + std::to_string(i) + ".md", line + "\n");
  }
  test_support::TempTree tree_;
};

TEST_F(EntitySearchTest, CompleteScansWithinTheCapAndTheOverBroadOutcomes) {
  // 80 matching lines is exactly the cap and still passes; the file added below makes 81. Past the
  // cap the matches are dropped as a whole, while the record keeps the count. The same scanner
  // sees the added file, so each call scans anew.
  write_hits("eighty/", 80, "Alpha Corp was founded");
  as::LocalAcquisitionScanner scanner(tree_.root().string(), std::nullopt);
  auto [matches, record] = doc_bridge_entity_matches({"Alpha Corp"}, scanner, false);
  EXPECT_EQ(matches.size(), 80u);
  EXPECT_EQ(record.dump(), R"({"matches":80})");

  tree_.write("eighty/extra.md", "Alpha Corp again\n");
  std::tie(matches, record) = doc_bridge_entity_matches({"Alpha Corp"}, scanner, false);
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(record.dump(), R"({"reason":"too_many_entity_matches","matches":81})");

  // The retry: the flooding entity is listed, the narrow ones collected once each.
  tree_.write("beta.md", "Beta Works and Gamma Labs share a line\nGamma Labs alone\n");
  std::tie(matches, record) = doc_bridge_entity_matches({"Alpha Corp", "Beta Works", "Gamma Labs"}, scanner, true);
  // Matches are lines, not files: the first line of beta.md holds both names and is kept once, the
  // second is the other match.
  EXPECT_EQ(matches.size(), 2u);
  EXPECT_EQ(record.dump(), R"({"matches":2,"overbroad_entities":["Alpha Corp"]})");

  // The narrow entity finds nothing and the broad one is set aside, so no match is left, and the
  // reason blames the flood rather than reporting a plain absence.
  std::tie(matches, record) = doc_bridge_entity_matches({"Alpha Corp", "Quite Absent"}, scanner, true);
  EXPECT_EQ(record.dump(), R"({"matches":0,"overbroad_entities":["Alpha Corp"],"reason":"too_many_entity_matches"})");
}

TEST_F(EntitySearchTest, RetryStopsCollectingAtTheCap) {
  write_hits("a/", 50, "Beta Works line");
  write_hits("b/", 50, "Gamma Labs line");
  write_hits("c/", 10, "Delta Co line");
  as::LocalAcquisitionScanner scanner(tree_.root().string(), std::nullopt);
  // Without a rewrite the hook just counts launches.
  LaunchHook hook;
  auto [matches, record] = doc_bridge_entity_matches({"Beta Works", "Gamma Labs", "Delta Co"}, scanner, true);
  // The first scan meets 50 + 50 + 10 = 110 lines and goes over the cap. The retry takes 50 for
  // the first entity and 30 of the second, which makes 80.
  EXPECT_EQ(matches.size(), 80u);
  EXPECT_EQ(record["matches"], 80);
  EXPECT_EQ(hook.launches, 3);  // the first scan and two retries; "Delta Co" is never scanned
}

TEST_F(EntitySearchTest, AnUnfinishedScanEndsTheSearchWhateverItFound) {
  write_hits("x/", 3, "Alpha Corp here");
  {  // The request's deadline is already spent: nothing runs, and nothing is absent.
    as::ScannerOptions options;
    // One second in the past on the monotonic clock, the one the scanner's deadline is measured
    // on.
    options.deadline_s = rg_status::monotonic_now() - 1.0;
    as::LocalAcquisitionScanner late(tree_.root().string(), std::nullopt, options);
    const auto [matches, record] = doc_bridge_entity_matches({"Alpha Corp"}, late, false);
    EXPECT_TRUE(matches.empty());
    EXPECT_EQ(record.dump(), R"({"reason":"entity_scan_timed_out","matches":0,"timed_out":true,"cut_off":false})");
  }
  {  // A retry scan that runs past its two seconds after two entities contributed
     // matches: what they found is dropped with it.
    write_hits("flood/", 81, "Flood Term line");
    write_hits("y/", 2, "Beta Works here");
    as::LocalAcquisitionScanner scanner(tree_.root().string(), std::nullopt);
    // Launch 1 searches all entities together and 2 to 5 take them one by one, so launch 5 is
    // "Gamma Labs". By then Alpha Corp has given three lines and Beta Works two, and the sleep of
    // ten seconds outlasts the scan's limit.
    LaunchHook hook([](int launch, const Strings& cmd) { return launch == 5 ? Strings{"sleep", "10"} : cmd; });
    const auto [matches, record] =
        doc_bridge_entity_matches({"Flood Term", "Alpha Corp", "Beta Works", "Gamma Labs"}, scanner, true);
    EXPECT_TRUE(matches.empty());
    EXPECT_EQ(record["reason"], "entity_scan_timed_out");
    EXPECT_EQ(record["timed_out"], true);
    EXPECT_EQ(hook.launches, 5);
  }
  {  // No ripgrep to run.
    as::LocalAcquisitionScanner scanner(tree_.root().string(), std::nullopt);
    LaunchHook hook([](int, const Strings& cmd) {
      Strings broken = cmd;
      // Only the program name changes, so the launch itself fails. That gets a reason of its own,
      // without the timeout fields.
      broken[0] = "rg-that-does-not-exist-anywhere";
      return broken;
    });
    const auto [matches, record] = doc_bridge_entity_matches({"Alpha Corp"}, scanner, false);
    EXPECT_TRUE(matches.empty());
    EXPECT_EQ(record.dump(), R"({"reason":"ripgrep_unavailable","matches":0})");
    // The scanner remembers the failure, so later users of it cannot take its results as the full
    // picture.
    EXPECT_FALSE(scanner.complete());
  }
}

TEST(DocBridgeRetryRule, OnlyNarrowLocationBridges) {
  struct Case {
    const char* query;
    bool retry;
  };
  // A single word does not decide: "city" occurs both in a query that retries and in one that does
  // not, and so does "singer".
  for (const Case& c : {Case{"Which county is the town in?", true}, Case{"county by county, which city", false},
                        Case{"the singer's home city", true}, Case{"the singer's first album", false},
                        Case{"county seat of the township", true}, Case{"the artist by the bay", true}}) {
    EXPECT_EQ(doc_bridge_should_retry_overbroad_entity_search(c.query), c.retry) << c.query;
  }
}

}  // namespace
}  // namespace kavri::local_search::doc_bridge::detail
