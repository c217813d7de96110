// `kavri search` as a program: --trace-out leaves the search trace of the page it
// printed, -v shows the stage record, and the compact and machine listings print
// the same rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"
#include "kavri_program.h"
#include "test_files.h"

extern char** environ;

namespace {

using kavri::test_support::KavriRun;
using kavri::test_support::TempTree;

// Runs the built binary on two small files that both mention the spin lock, one C source and one
// Markdown note, so a page can mix kinds of file.
class SearchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing binary skips the tests instead of failing them, since this target can be built
    // without the program.
    if (!std::filesystem::exists(kavri::test_support::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    tree.write("src/lock.c", "/* the spin lock guards the run queue */\nint spin_lock_held(void) { return 1; }\n");
    tree.write("notes.md", "# Notes\n\nThe spin lock is taken before the queue is touched.\n");
    // The program's home lies in a second tree, so whatever it stores there is not part of the
    // searched files.
    env = kavri::test_support::private_program_env(home.path("home"));
    env.push_back("NLTK_DATA=" + kavri::test_support::write_test_tagger(home.path("nltk")));
  }

  // Puts the caller's flags between the fixed mode and the two positional arguments, so each test
  // varies only the options while query, target and the 60-second limit stay the same.
  KavriRun search(std::vector<std::string> extra) {
    std::vector<std::string> args{"search", "--mode", "fast"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("spin lock");
    args.push_back(tree.path("."));
    return kavri::test_support::run_kavri(args, home.root().string(), std::chrono::seconds(60), env);
  }

  TempTree tree{"kavri-trace-program"};
  TempTree home{"kavri-trace-program-home"};
  std::vector<std::string> env;
};

TEST_F(SearchProgramTest, TraceOutWritesTheTraceOfThePrintedPage) {
  // The trace goes under `home`, outside the searched tree, so it cannot turn up as a result
  // itself.
  const std::string trace = home.path("traces/run.jsonl");
  const KavriRun r = search({"--json", "--trace-out", trace, "--trace-level", "diagnostic"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto page = kavri::rt::json_text::loads(r.out)["results"];
  // An empty page would let the comparison with the final_result events succeed without comparing
  // anything.
  ASSERT_FALSE(page.empty());

  std::vector<nlohmann::ordered_json> events;
  // The trace is JSON Lines: each line must parse on its own as one event.
  for (const std::string& line : kavri::rt::text::splitlines(kavri::rt::fsio::read_file(trace)))
    events.push_back(kavri::rt::json_text::loads(line));
  // The smallest trace that can meet the checks below: query_plan, candidate_selected,
  // final_result and runtime_cost, once each.
  ASSERT_GE(events.size(), 4u);
  const std::string run_id = events.front()["run_id"];
  // Every event repeats the schema, run id and query, so a single line can be understood without
  // its neighbours.
  for (const auto& e : events) {
    EXPECT_EQ(e["schema"], "kavri.trace/1");
    EXPECT_EQ(e["run_id"], run_id);
    EXPECT_EQ(e["query"], "spin lock");
  }
  // Position matters here: the plan opens the trace and the cost closes it, once the stage timings
  // are known.
  EXPECT_EQ(events.front()["event"], "query_plan");
  EXPECT_EQ(events.front()["route"], "noindex_hybrid");
  EXPECT_EQ(events.back()["event"], "runtime_cost");
  EXPECT_GT(events.back()["stages_ms"].size(), 0u) << "the stage timings of the search";
  std::vector<std::string> finals;
  for (const auto& e : events)
    if (e["event"] == "final_result") finals.push_back(e["file_path"]);
  // One final_result per printed row. Equal sizes are required before the loop indexes both lists
  // together.
  ASSERT_EQ(finals.size(), page.size());
  // Rows and events must agree in order, not just as sets. The appended colon makes the whole path
  // match: for "notes.md" the ref has to start with "notes.md:", so a longer path with the same
  // beginning does not pass.
  for (std::size_t i = 0; i < finals.size(); ++i)
    EXPECT_TRUE(page[i]["ref"].get<std::string>().starts_with(finals[i] + ":")) << page[i]["ref"] << " " << finals[i];
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& e) { return e["event"] == "candidate_selected"; }))
      << "the diagnostic level lists the candidate decisions";

  // A refused target fails before the search and leaves the store untouched.
  std::filesystem::create_directories(tree.path(".kavri/derived"));
  const KavriRun refused = search({"--trace-out", tree.path(".kavri/derived/t.jsonl")});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_NE(refused.err.find("--trace-out points inside a derived store"), std::string::npos) << refused.err;
  // The directory was created empty just before, so any partly written trace would show here.
  EXPECT_TRUE(std::filesystem::is_empty(tree.path(".kavri/derived")));

  // A trace that cannot be written fails the command; no page pretends otherwise.
  const KavriRun unwritable = search({"--json", "--trace-out", tree.path("notes.md/t.jsonl")});
  EXPECT_EQ(unwritable.status, 5) << unwritable.err;
  EXPECT_NE(unwritable.out.find("\"RUNTIME_ERROR\""), std::string::npos) << unwritable.out;
  // A failed trace must suppress the page as well: stdout carries the error document and no
  // results.
  EXPECT_EQ(unwritable.out.find("\"results\""), std::string::npos) << unwritable.out;
  // Confirms that the file standing in the way was not overwritten.
  EXPECT_EQ(kavri::rt::fsio::read_file(tree.path("notes.md")).substr(0, 7), "# Notes");
}

TEST_F(SearchProgramTest, VerboseShowsTheStageRecordOnStandardError) {
  const KavriRun r = search({"-v", "--format", "summary"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("PERF REPORT {"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\"stages_ms\": {"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[diag] route=noindex_hybrid total_ms="), std::string::npos) << r.err;
  // Diagnostics belong to stderr alone, so a listing piped onwards stays parseable with `-v` on.
  EXPECT_EQ(r.out.find("[diag]"), std::string::npos);
  // The page begins with the padded rank of its first row, with nothing printed ahead of it.
  EXPECT_TRUE(r.out.starts_with("   1  ")) << r.out;

  // The files listing is one tab-separated row per row of the summary page.
  const KavriRun files = search({"--format", "files"});
  ASSERT_EQ(files.status, 0) << files.err;
  const std::vector<std::string> rows = kavri::rt::text::splitlines(files.out);
  ASSERT_FALSE(rows.empty());
  // Three tabs separate four fields in each row.
  for (const std::string& row : rows) EXPECT_EQ(std::count(row.begin(), row.end(), '\t'), 3) << row;
  // Blocks are parted by a blank line, so the count starts at 1 and grows with each separator: two
  // rows have one "\n\n" between them and give 2. Searching resumes two characters on, past the
  // separator just found. The comparison relies on both runs returning the same rows for the same
  // query.
  std::size_t blocks = 1;
  for (std::size_t at = r.out.find("\n\n"); at != std::string::npos; at = r.out.find("\n\n", at + 2)) ++blocks;
  EXPECT_EQ(blocks, rows.size()) << r.out << files.out;

  // `--explain` writes a readable report, also to stderr, with the same route that the trace and
  // the `-v` line name.
  const KavriRun explained = search({"--explain"});
  ASSERT_EQ(explained.status, 0) << explained.err;
  EXPECT_NE(explained.err.find("Pipeline Diagnostics\n"), std::string::npos) << explained.err;
  EXPECT_NE(explained.err.find("Route: noindex_hybrid\nMode: fast\n"), std::string::npos) << explained.err;
  EXPECT_NE(explained.err.find("\nStages:\n"), std::string::npos) << explained.err;
}

}  // namespace
