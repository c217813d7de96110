// `kavri gen-stopwords` run as the built program over real trees in a private home:
// its report, its exit codes and the option bounds of its parser.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/process.h"
#include "derived_store_fixture.h"
#include "kavri_program.h"
#include "test_files.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace process = kavri::rt::process;
namespace ts = kavri::test_support;
using ts::read_all;
using ts::write_file;

using ts::kavri_binary;
using ts::KavriRun;

// Builds a corpus of 20 notes in which just two terms recur, so every count in the reports can be
// worked out by hand. Twenty is also the min_documents value reported below, so the corpus is only
// just large enough.
class GenStopwordsCommand : public ts::TempHomeTest {
 protected:
  GenStopwordsCommand() : TempHomeTest("kavri-genstop-cli") {}
  void SetUp() override {
    TempHomeTest::SetUp();
    if (HasFatalFailure()) return;
    if (!fs::exists(kavri_binary())) GTEST_SKIP() << "no kavri binary at " << kavri_binary();
    root_ = tmp_ + "/proj";
    // Twenty notes share "shared" once each; "数据" is shared by four.
    for (int i = 0; i < 20; ++i) {
      // The number makes the second word different in each note, so it occurs in one document only
      // and falls under the --min-df 2 used below.
      std::string text = "shared note" + std::to_string(i) + "\n";
      if (i < 4) text += "数据\n";
      // Starting at 10 gives n10.md to n29.md, all two digits, so name order is also creation
      // order.
      write_file(root_ + "/n" + std::to_string(10 + i) + ".md", text);
    }
  }
  // Puts the subcommand in front of a copy of the arguments and gives the run 60 seconds.
  KavriRun kavri(std::vector<std::string> args) const {
    args.insert(args.begin(), "gen-stopwords");
    return ts::run_kavri(args, tmp_, std::chrono::seconds(60));
  }
  std::string output() const { return root_ + "/.kavri/stopwords.txt"; }
  std::string root_;
};

TEST_F(GenStopwordsCommand, ReportsWritesAndRefusesToOverwrite) {
  const KavriRun dry = kavri({"proj", "--dry-run", "--min-df", "2", "--cutoff-slope", "-0.1"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("dry-run: documents=20 derived=2 total=2\ncandidates: observed=")) << dry.out;
  // "shared" occurs once in each of 20 notes: df_ratio is 20/20 and tdf is 20 * 20 = 400. The
  // second term gives 4/20 = 0.2 and 4 * 4 = 16. Entropy is 1 for both because their occurrences
  // are spread evenly over the notes that hold them.
  EXPECT_NE(dry.out.find("\nshared\tcf=20\tdf=20\tdf_ratio=1.0000\tentropy=1.0000\ttdf=400\n"), std::string::npos)
      << dry.out;
  EXPECT_NE(dry.out.find("\n数据\tcf=4\tdf=4\tdf_ratio=0.2000\tentropy=1.0000\ttdf=16\n"), std::string::npos);
  EXPECT_EQ(dry.out.find("path: "), std::string::npos);
  // This must be checked before the next run, which writes the list.
  EXPECT_FALSE(fs::exists(output()));

  // --json changes only the form of the report; without --dry-run this run also writes the list.
  const KavriRun json = kavri({"proj", "--json", "--min-df", "2", "--cutoff-slope", "-0.1"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"数据\""), std::string::npos);  // written as itself
  EXPECT_TRUE(json.out.starts_with("{\n  \"root\": ")) << json.out;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json.out);
  std::vector<std::string> keys;
  for (const auto& [key, _] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"root", "output_path", "eligible", "written", "document_count",
                                            "derived_terms", "derived_count", "candidates", "candidate_counts",
                                            "cutoff_score", "term_count", "digest", "corpus_fingerprint",
                                            "algorithm", "thresholds"}));
  EXPECT_EQ(doc["root"], root_);
  EXPECT_EQ(doc["written"], true);
  EXPECT_EQ(doc["derived_count"], 2);
  // Index 1 is the term with the lower tdf, after "shared". The JSON carries plain numbers such as
  // 0.2 where the text report pads to four decimals.
  EXPECT_EQ(doc["candidates"][1].dump(),
            R"({"term":"数据","cf":4,"df":4,"df_ratio":0.2,"normalized_entropy":1.0,"tdf":16})");
  EXPECT_EQ(doc["algorithm"], "tdf-knee-v1");
  EXPECT_EQ(doc["thresholds"].dump(),
            R"({"min_documents":20,"min_collection_frequency":3,"min_document_frequency":2,"min_entropy":0.8,)"
            R"("cutoff_slope":-0.1,"max_derived":128})");
  // Kept as the reference for the runs below: the refused one and the one with too few documents
  // must both leave exactly this content.
  const std::string written = read_all(output());
  EXPECT_TRUE(written.ends_with("\nshared\n数据\n")) << written;

  // An existing list without --force: the message on standard error only, exit 2.
  const KavriRun again = kavri({"proj", "--json"});
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, output() + " already exists; pass --force to replace it\n");
  EXPECT_EQ(read_all(output()), written);

  // --force on a corpus too small for the threshold keeps the list and exits 1.
  const KavriRun weak = kavri({"proj", "--force", "--min-docs", "21"});
  EXPECT_EQ(weak.status, 1);
  // All counters are zero although the notes do contain terms: with 20 documents against a minimum
  // of 21, no candidates are reported at all.
  EXPECT_TRUE(weak.out.starts_with("insufficient-corpus: documents=20 derived=0 total=0\n"
                                   "candidates: observed=0 shape_rejected=0 cf_rejected=0 df_rejected=0 "
                                   "entropy_rejected=0 cutoff_rejected=0 cap_rejected=0 selected=0\n"))
      << weak.out;
  EXPECT_EQ(read_all(output()), written);

  // A cap of zero is a valid request, not a failure. It exits 0 and replaces the old list with one
  // that has no terms, so the file ends at its count comment.
  const KavriRun empty = kavri({"proj", "--force", "--max-derived", "0"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.out.starts_with("written: documents=20 derived=0 total=0\n")) << empty.out;
  EXPECT_TRUE(empty.out.ends_with("path: " + output() + "\n")) << empty.out;
  EXPECT_TRUE(read_all(output()).ends_with("# derived_count=0 total_count=0\n"));
}

TEST_F(GenStopwordsCommand, ParserEnforcesTheGeneratorsBounds) {
  // Most values sit just outside their bound, such as 1 where 2 is the minimum. NaN needs its own
  // case because it compares false with both ends of a range, so a test for "below 0 or above 1"
  // would accept it. The last two fail as integers before any bound applies.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"--min-docs", "1"}, "must be at least 2"},
      {{"--min-cf", "0"}, "must be at least 1"},
      {{"--min-df", "1"}, "must be at least 2"},
      {{"--max-derived", "-1"}, "must be at least 0"},
      {{"--min-entropy", "1.01"}, "must be between 0 and 1"},
      {{"--min-entropy", "nan"}, "must be between 0 and 1"},
      {{"--cutoff-slope", "0"}, "must be negative"},
      {{"--min-docs", "2.5"}, "invalid"},
      {{"--min-docs", "abc"}, "invalid"},
  };
  for (const auto& [args, message] : refused) {
    // --dry-run keeps a wrongly accepted value from writing a list into the shared tree.
    std::vector<std::string> argv{"proj", "--dry-run"};
    argv.insert(argv.end(), args.begin(), args.end());
    const KavriRun run = kavri(argv);
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  // The edges are accepted.
  const KavriRun edges = kavri({"proj", "--dry-run", "--min-docs", "2", "--min-cf", "1", "--min-df", "2",
                                "--max-derived", "0", "--min-entropy", "1", "--cutoff-slope", "-0.5"});
  EXPECT_EQ(edges.status, 0) << edges.err;
  const KavriRun missing = kavri({"nowhere"});
  // A missing directory is a failure of the run and exits 5, unlike the parser's refusals, which
  // exit 2.
  EXPECT_EQ(missing.status, 5) << missing.err;
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

}  // namespace
