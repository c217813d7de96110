// The built `kavri search` program over projects that carry a `.kavri/context.txt`:
// roots share one prepared query plan only when their project context is the same,
// each root's trace names the context it searched under, and every row carries (with
// --include-context) the preview of the context that covers its file.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/digest.h"
#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace ts = kavri::test_support;
using nlohmann::ordered_json;

class ProjectContextProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(ts::kavri_binary())) GTEST_SKIP() << "build the `kavri` target first";
    std::filesystem::create_directories(tree_.root() / ".git");  // no context reaches in from above
    tree_.write("home/.keep", "");
    env_ = ts::private_program_env(tree_.path("home"));
    env_.push_back("NLTK_DATA=" + ts::write_test_tagger(tree_.path("nltk")));
  }

  ordered_json search(const std::vector<std::string>& roots) {
    std::vector<std::string> args = {"search",    "--mode",          "fast",           "--json",
                                     "--explain", "--include-context", "ledger_rotation"};
    args.insert(args.end(), roots.begin(), roots.end());
    const ts::KavriRun run = ts::run_kavri(args, std::nullopt, std::chrono::seconds(60), env_);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    return ordered_json::parse(run.out);
  }

  ts::TempTree tree_{"kavri-context-program"};
  std::vector<std::string> env_;
};

TEST_F(ProjectContextProgram, RootsOfDifferentContextsGetPlansOfTheirOwn) {
  tree_.write("billing/.kavri/context.txt", "Billing service for invoices.\n\n# notes/\nOperator runbooks.\n");
  tree_.write("billing/notes/ops.md", "# Ops\n\nThe ledger_rotation job runs nightly.\n");
  tree_.write("billing/docs/api.md", "# API\n\nledger_rotation is exposed read-only.\n");
  tree_.write("billing/jobs/cron.md", "# Jobs\n\nledger_rotation starts at midnight.\n");
  tree_.write("search/.kavri/context.txt", "A search engine.\n");
  tree_.write("search/docs/index.md", "# Index\n\nledger_rotation never touches the index.\n");
  const std::string billing_context = "Billing service for invoices.\n\nOperator runbooks.";

  // Two roots of one project under the same context: one plan for both.
  const ordered_json same = search({tree_.path("billing/docs"), tree_.path("billing/jobs")});
  const ordered_json& same_roots = same.at("_meta").at("path_traces");
  ASSERT_EQ(same_roots.size(), 2u) << same.dump();
  EXPECT_EQ(same_roots[0].at("trace").at("planner_trace_id"), same_roots[1].at("trace").at("planner_trace_id"));

  // Roots of two projects: a plan each, each keyed by its own context's digest.
  const ordered_json doc = search({tree_.path("billing/notes"), tree_.path("search/docs"), tree_.path("billing/docs")});
  const ordered_json& roots = doc.at("_meta").at("path_traces");
  ASSERT_EQ(roots.size(), 3u) << doc.dump();
  std::set<std::string> trace_ids;
  std::set<std::string> cache_keys;
  for (const ordered_json& root : roots) {
    SCOPED_TRACE(root.at("path").get<std::string>());
    const ordered_json& trace = root.at("trace");
    EXPECT_EQ(trace.at("planner_source"), "shared");
    trace_ids.insert(trace.at("planner_trace_id").get<std::string>());
    cache_keys.insert(trace.at("planner_cache_key").get<std::string>());
  }
  EXPECT_EQ(trace_ids.size(), 3u);  // billing/notes and billing/docs differ in their notes/ section
  EXPECT_EQ(cache_keys.size(), 3u);
  const ordered_json& notes = roots[0].at("trace").at("project_context");
  EXPECT_EQ(notes.at("root"), tree_.path("billing"));
  EXPECT_EQ(notes.at("hash"), kavri::rt::digest::sha1_hex(billing_context));
  EXPECT_EQ(notes.at("scopes"), (ordered_json{".", "notes/"}));
  EXPECT_EQ(roots[1].at("trace").at("project_context").at("hash"), kavri::rt::digest::sha1_hex("A search engine."));

  // Every row shows the context of its own file.
  const ordered_json& results = doc.at("results");
  ASSERT_EQ(results.size(), 3u) << results.dump();
  for (const ordered_json& row : results) {
    const std::string ref = row.at("ref").get<std::string>();
    SCOPED_TRACE(ref);
    const std::string domain = row.at("context").at("domain").get<std::string>();
    if (ref.find("ops.md") != std::string::npos) {
      EXPECT_EQ(domain, billing_context);
      EXPECT_EQ(row.at("context").at("hierarchy_applied"), true);
    } else if (ref.find("api.md") != std::string::npos) {
      EXPECT_EQ(domain, "Billing service for invoices.");
    } else {
      EXPECT_EQ(domain, "A search engine.");
    }
  }
}

TEST_F(ProjectContextProgram, RootsWithoutAnyContextShareOnePlan) {
  tree_.write("a/notes.md", "The ledger_rotation job.\n");
  tree_.write("b/notes.md", "Where ledger_rotation is scheduled.\n");
  const ordered_json doc = search({tree_.path("a"), tree_.path("b")});
  const ordered_json& roots = doc.at("_meta").at("path_traces");
  ASSERT_EQ(roots.size(), 2u) << doc.dump();
  EXPECT_EQ(roots[0].at("trace").at("planner_trace_id"), roots[1].at("trace").at("planner_trace_id"));
  EXPECT_FALSE(roots[0].at("trace").contains("project_context"));
  for (const ordered_json& row : doc.at("results")) EXPECT_FALSE(row.contains("context")) << row.dump();
}

}  // namespace
