// The built `kavri search` program gives every finalize call its own auxiliary
// scanner: the document bridge seats a document only a content scan of the
// request's scope can find, the code hint ladder's diagnostic-code leg finds a file the page left
// out, and each root's trace shows the scans and the scanner's summary.
//
// Two roots are searched so the explained page carries each root's trace.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri_program.h"
#include "test_files.h"

extern char** environ;

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;
using Strings = std::vector<std::string>;

std::vector<std::string> private_env(const ts::TempTree& home) {
  std::vector<std::string> env;
  env = kavri::test_support::private_program_env(home.path("home"));
  env.push_back("NLTK_DATA=" + ts::write_test_tagger(home.path("nltk")));
  return env;
}

struct Explained {
  ordered_json page;
  ordered_json trace;  // the first root's
};

Explained search(const std::vector<std::string>& args) {
  ts::TempTree home{"kavri-aux-home"};
  home.write("home/.keep", "");
  std::vector<std::string> argv = {"search", "--mode", "fast", "--json", "--explain"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ts::KavriRun run = ts::run_kavri(argv, std::nullopt, std::chrono::seconds(120), private_env(home));
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  Explained out;
  out.page = ordered_json::parse(run.out);
  out.trace = out.page.at("_meta").at("path_traces").at(0).at("trace");
  return out;
}

Strings labels(const ordered_json& trace) {
  Strings out;
  for (const ordered_json& event : trace.at("local_acquisition_scans")) {
    EXPECT_EQ(event.at("complete"), true) << event.dump();
    out.push_back(event.at("label").get<std::string>());
  }
  return out;
}

bool page_has(const ordered_json& page, const std::string& suffix) {
  for (const ordered_json& row : page.at("results")) {
    const std::string ref = row.at("ref").get<std::string>();
    if (ref.substr(0, ref.rfind(':')).ends_with(suffix)) return true;
  }
  return false;
}

const ordered_json COMPLETE_SUMMARY_KEYS = ordered_json::array(
    {"complete", "timed_out", "cut_off", "truncated", "failed", "failure_count", "work_units", "unreadable_paths"});

void expect_complete_summary(const ordered_json& summary) {
  ordered_json keys = ordered_json::array();
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, COMPLETE_SUMMARY_KEYS);
  EXPECT_EQ(summary.at("complete"), true);
  EXPECT_EQ(summary.at("failure_count"), 0);
  EXPECT_GT(summary.at("work_units").get<int>(), 0);
}

TEST(AcquisitionScanProgram, TheDocumentBridgeSeatsTheDocumentItsEntityScanFindsInScope) {
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  ts::TempTree tree{"kavri-aux-docs"};
  // The page names the singer; only her own page, which shares no query word,
  // holds the birth date.
  tree.write("docs/band.md", "Blue Harbor is a band fronted by Mira Vale.\n");
  tree.write("docs/roles.md", "The lead singer of a band sings.\n");
  tree.write("docs/people/mira.md", "Mira Vale\n\nMira Vale was born on 3 May 1980.\n");
  tree.write("misc/list.txt", "shopping list: eggs\n");
  const Explained r =
      search({"What is the birth date of the lead singer of Blue Harbor?", tree.path("docs"), tree.path("misc")});

  EXPECT_TRUE(page_has(r.page, "docs/people/mira.md")) << r.page.dump();
  const ordered_json& noindex = r.trace.at("noindex");
  const ordered_json& bridge = noindex.at("doc_bridge_rescue");
  EXPECT_EQ(bridge.at("fired"), true) << bridge.dump();
  EXPECT_EQ(bridge.at("inserted_file"), "people/mira.md");
  EXPECT_EQ(labels(r.trace), Strings{"doc_bridge_entities"});
  expect_complete_summary(noindex.at("auxiliary_acquisition"));
  EXPECT_EQ(noindex.at("degrade_reason"), ordered_json::array());

  // The scanner searches the request's scope, not the whole tree: a glob that
  // leaves the people out leaves the bridge nothing to seat.
  const Explained filtered = search({"-g", "!**/people/**", "What is the birth date of the lead singer of Blue Harbor?",
                                     tree.path("docs"), tree.path("misc")});
  EXPECT_FALSE(page_has(filtered.page, "docs/people/mira.md")) << filtered.page.dump();
  EXPECT_EQ(filtered.trace.at("noindex").at("doc_bridge_rescue").at("fired"), false);
  EXPECT_EQ(labels(filtered.trace), Strings{"doc_bridge_entities"});
  EXPECT_EQ(filtered.trace.at("local_acquisition_scans").at(0).at("result_count"), 1);  // band.md alone
}

// Piped records are searched as private snapshot files whose annotator keys each
// window to its record: the bridge builds its row through that annotator too, and
// the record it seats maps back to its own reference; without the answer cue the
// bridge has nothing to seat.
TEST(AcquisitionScanProgram, TheDocumentBridgeSeatsAPipedRecordThroughTheRecordAnnotator) {
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  for (const bool cue : {true, false}) {
    ts::TempTree home{"kavri-aux-piped"};
    home.write("home/.keep", "");
    const std::string piped = std::string("# Blue Harbor\n\nBlue Harbor is a band fronted by Mira Vale.\n\n") +
                              "# Roles\n\nThe lead singer of a band sings.\n\n" + "# Mira Vale\n\nMira Vale " +
                              (cue ? "was born" : "sang") + " on 3 May 1980.\n\n" +
                              "# Shopping\n\nshopping list: eggs\n";
    const ts::KavriRun run = ts::run_kavri({"search", "--mode", "fast", "--json", "--stdin-format", "markdown",
                                            "What is the birth date of the lead singer of Blue Harbor?"},
                                           std::nullopt, std::chrono::seconds(120), private_env(home), piped);
    ASSERT_FALSE(run.timed_out);
    ASSERT_EQ(run.status, 0) << run.err;
    const ordered_json page = ordered_json::parse(run.out);
    Strings refs;
    for (const ordered_json& row : page.at("results")) refs.push_back(row.at("ref").get<std::string>());
    EXPECT_EQ(std::find(refs.begin(), refs.end(), "markdown:Mira Vale") != refs.end(), cue) << run.out;
    EXPECT_EQ(refs.front(), "markdown:Blue Harbor") << run.out;
  }
}

TEST(AcquisitionScanProgram, TheHintLaddersDiagnosticLegFindsTheFileHoldingTheCode) {
  if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
  ts::TempTree tree{"kavri-aux-code"};
  // Only the code table holds the diagnostic code; a dozen files that repeat the
  // rest of the question fill the page ahead of it.
  tree.write("repo/src/app/checks.py", "CODES = {\n    \"auth.E003\": \"clash\",\n}\n");
  for (int i = 1; i <= 12; ++i) {
    tree.write("repo/src/core/fields_" + std::to_string(i) + ".py",
               "def system_check_" + std::to_string(i) +
                   "(model):\n    # the system check fails when USERNAME_FIELD must be unique\n"
                   "    return model.USERNAME_FIELD.unique\n");
  }
  tree.write("other/x.py", "x = 1\n");
  const Explained r = search({"--lang", "python", "-m", "5", "system check auth.E003 fails: USERNAME_FIELD must be unique",
                              tree.path("repo"), tree.path("other")});

  EXPECT_TRUE(page_has(r.page, "repo/src/app/checks.py")) << r.page.dump();
  const ordered_json& noindex = r.trace.at("noindex");
  const ordered_json& hints = noindex.at("query_path_hint_rescue");
  EXPECT_EQ(hints.at("fired"), true) << hints.dump();
  EXPECT_EQ(hints.at("hint_files"), ordered_json::array({"src/app/checks.py"}));
  const Strings scans = labels(r.trace);
  // The dotted leg runs first and reads "auth.E003" as a module path, so the ladder's
  // one repository listing comes before the diagnostic leg's content scan.
  ASSERT_GE(scans.size(), 2u);
  EXPECT_EQ(scans[0], "code_hint_file_index");
  EXPECT_EQ(scans[1], "code_hint_diagnostic");
  expect_complete_summary(noindex.at("auxiliary_acquisition"));
}

}  // namespace
