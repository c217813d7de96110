// The finalize stage's bound neighbour stages reach the real modules with the
// request's values.
#include <gtest/gtest.h>

#include <algorithm>

#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/scan/rg_status.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/search/local_search/search/finalize.h"
#include "model_endpoint_server.h"
#include "test_files.h"

namespace kavri::local_search::search {
namespace {

using test_support::make_local_rerank;

// Six equally scored rows go through a page of four, with the reranker replaced by a local server.
// The same arguments are then bound again with an expired deadline, so one test covers both an
// admission and a refusal before sending.
TEST(FinalizeWiringTest, ChainTailAdmissionGetsTheRequestTopKAndDeadline) {
  test_support::ModelEndpointServer server;
  request_env::use_request_env env{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  config::Settings settings;
  settings.rerank_url = server.base_url();
  settings.rerank_model = "Qwen/Qwen3-Reranker-0.6B";
  auto bundle = clients::Clients::from_settings(settings);
  Rows rows;
  for (const char* name : {"a.md", "b.md", "c.md", "d.md", "e.md", "f.md"})
    rows.emplace_back(-1, name, std::string("text of ") + name, std::nullopt, std::nullopt, 1, 1, 0.0);

  FinalizeArgs args;
  args.query = "q";
  args.top_k = 4;
  args.clients = bundle.get();
  args.deadline_s = rg_status::monotonic_now() + 60.0;
  // The scripted scores answer four documents, and the last one, 0.95, is far above the rest. The
  // expected order moves just f.md, from sixth place to fourth, the last seat of a page of four;
  // d.md and e.md each slip down one and a.md to c.md keep their seats.
  server.script("/v1/rerank", {make_local_rerank({0.2, 0.1, 0.05, 0.95})});
  auto [out, meta] = bind_finalize_stages(args).chain_tail_admission(rows);
  EXPECT_EQ(meta["reason"], "admitted");
  std::vector<std::string> order;
  for (const SearchResult& row : out) order.push_back(row.file_path);
  EXPECT_EQ(order, (std::vector<std::string>{"a.md", "b.md", "c.md", "f.md", "d.md", "e.md"}));
  // Asserted rather than expected, because the next line indexes the first request. Four documents
  // were sent although six rows went in, so the rerank window is smaller than the row list.
  ASSERT_EQ(server.requests("/v1/rerank").size(), 1u);
  EXPECT_EQ(server.requests("/v1/rerank")[0].json()["documents"].size(), 4u);

  // A request deadline already behind us stops the next call before it is sent
  // (another query: the bundle would serve the same one from memory).
  args.query = "another q";
  args.deadline_s = rg_status::monotonic_now() - 1.0;
  std::tie(out, meta) = bind_finalize_stages(args).chain_tail_admission(rows);
  // A call that runs out of time costs no rows: all six come back under the reason api_error, and
  // the request count below is still the 1 left by the first half.
  EXPECT_EQ(meta["reason"], "api_error");
  EXPECT_EQ(out.size(), rows.size());
  EXPECT_EQ(server.requests("/v1/rerank").size(), 1u);
}

TEST(FinalizeWiringTest, LatePassesGetTheRequestTopKFileTypeAndReasoningFiles) {
  Rows rows;
  for (int i = 0; i < 12; ++i)
    rows.emplace_back(-1, "src/f" + std::to_string(i) + ".py", "x", std::nullopt, std::nullopt, 1, 1, 1.0 - 0.01 * i);
  // The top row becomes a test file, so the tier pass has a support file to push down. The other
  // eleven are sources with scores falling by 0.01 a row.
  rows[0].file_path = "tests/test_f0.py";
  FinalizeArgs args;
  args.top_k = 10;
  // This file sits at index 10, the first seat past a page of ten, so the promotion has a named
  // file outside the page to bring in.
  args.reasoning_top2_files = {"src/f10.py"};
  const FinalizeStages stages = bind_finalize_stages(args);
  EXPECT_EQ(stages.reasoning_source_promotion(rows).diag["reason"], "promoted");
  const StageOutcome tiered = stages.code_source_tier_order(rows);
  EXPECT_EQ(tiered.diag["reason"], "tiered");
  // Nine sources, f1 to f9, move up to indices 0 to 8 and the test file takes index 9. Had the
  // pass ordered all twelve rows instead of the first ten, it would have landed at index 11.
  EXPECT_EQ(tiered.rows[9].file_path, "tests/test_f0.py");  // behind the window's sources, not the tail's
  EXPECT_EQ(tiered.rows[10].file_path, "src/f10.py");
  args.file_type = "md";
  EXPECT_EQ(bind_finalize_stages(args).code_source_tier_order(rows).diag["reason"], "non_code_file_type");
  // The named file is in none of the twelve rows, so it is reported as missing.
  EXPECT_EQ(stages.reasoning_rescue(rows, rows, {"src/gone.py"}, 12).diag["missing_files"].size(), 1u);
}

// The pass gives a different refusal reason for each binding, which shows that the bound values
// reach it without a counterpart file having to exist.
TEST(FinalizeWiringTest, QueryPackageCounterpartGetsTheRequestTopKRootAndFileType) {
  Rows rows;
  for (int i = 0; i < 12; ++i)
    rows.emplace_back(-1, "src/f" + std::to_string(i) + ".py", "x", std::nullopt, std::nullopt, 1, 1, 1.0 - 0.01 * i);
  FinalizeArgs args;
  args.query = "stream client retry";
  args.top_k = 10;
  args.query_root = std::filesystem::temp_directory_path();
  EXPECT_EQ(bind_finalize_stages(args).query_package_counterpart(rows).diag["reason"], "insufficient_results");
  args.top_k = 20;
  args.file_type = "md";
  EXPECT_EQ(bind_finalize_stages(args).query_package_counterpart(rows).diag["reason"], "non_code_file_type");
  // The file type is still md here, so the expected reason also shows that a missing root is
  // reported ahead of an unsuitable file type.
  args.query_root.reset();
  EXPECT_EQ(bind_finalize_stages(args).query_package_counterpart(rows).diag["reason"], "no_query_root");
}

// The bridge rescue builds its row through the source's annotator: a refused window
// never reaches the page, an accepted one carries what the annotator stamped.
TEST(FinalizeWiringTest, DocBridgeRescueBuildsItsRowThroughTheSourceAnnotator) {
  test_support::TempTree tree;
  // The answer takes two hops: band.md names the singer but not her birth date, and this file
  // holds the date but not the band. It is absent from the input rows, so the rescue has to bring
  // it in.
  tree.write("people/mira.md", "Mira Vale\n\nMira Vale was born on 3 May 1980. She is a singer.\n");
  acquisition_scan::LocalAcquisitionScanner scanner(tree.root().string(), std::nullopt);
  Rows rows;
  rows.emplace_back(-1, "band.md", "Blue Harbor is a band fronted by Mira Vale.", std::nullopt, std::nullopt, 1, 2, 1.0);
  rows.emplace_back(-1, "p1.md", "Notes on p1.md", std::nullopt, std::nullopt, 1, 2, 0.95);
  rows.emplace_back(-1, "p2.md", "Notes on p2.md", std::nullopt, std::nullopt, 1, 2, 0.9);
  // The flag seated is the expectation for two things at once: whether the file is on the page and
  // whether the diagnostics say the rescue fired.
  struct Case {
    const char* name;
    types::CandidateAnnotator annotator;
    bool seated;
  };
  const std::vector<Case> cases = {
      {"no annotator", {}, true},
      {"accepts and stamps",
       [](const CandidateChunk& chunk) -> std::optional<CandidateChunk> {
         // The chunk arrives as const, so the stamp goes on a copy, and the returned copy is what
         // the row is built from.
         CandidateChunk out = chunk;
         out.judge_context = "declared: people";
         return out;
       },
       true},
      {"refuses", [](const CandidateChunk&) -> std::optional<CandidateChunk> { return std::nullopt; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FinalizeArgs args;
    args.query = "What is the birth date of the lead singer of Blue Harbor?";
    args.top_k = 10;
    args.query_root = tree.root();
    args.acquisition_scanner = &scanner;
    args.candidate_annotator = c.annotator;
    auto [out, diag] = bind_finalize_stages(args).doc_bridge_rescue(rows);
    const auto placed = std::find_if(out.begin(), out.end(),
                                     [](const SearchResult& row) { return row.file_path == "people/mira.md"; });
    // This must stop the test on a mismatch: when a row is expected but absent, placed is the end
    // iterator and the judge_context check below would dereference it.
    ASSERT_EQ(placed != out.end(), c.seated) << diag.dump();
    EXPECT_EQ(diag["fired"], c.seated);
    if (c.seated && c.annotator) EXPECT_EQ(placed->judge_context, std::optional<std::string>("declared: people"));
  }
}

}  // namespace
}  // namespace kavri::local_search::search
