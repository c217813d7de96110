// The single-root entry over the real no-index pipeline, real ripgrep and a real
// tree, with a model bundle that has no routes, and with one whose every route
// fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/search/entry.h"
#include "model_endpoint_server.h"
#include "search/local_search/search/project_tree.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;

// Calling this at static initialisation registers the tagger environment before gtest runs, so its
// setup comes before every test in the binary. gtest owns and deletes the object; the variable is
// there only to make the call happen.
[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

class EntryPipelineTest : public local_search::search::test_support::ProjectTreeTest {};

TEST_F(EntryPipelineTest, OneRootThroughTheRealPipeline) {
  // An empty map is bound for the request, so variables set in the shell that runs the tests
  // cannot change the outcome.
  const request_env::use_request_env env{request_env::EnvMap{}};
  for (const std::string mode : {"fast", "normal"}) {
    SCOPED_TRACE(mode);
    SearchCall call;
    call.query = "error budget policy";
    call.path = root_;
    call.mode = mode;
    call.top_k = 3;
    call.config = config::Config{};
    call.settings = config::Settings{};
    call.clients = std::make_shared<clients::Clients>();
    const SearchExecution out = async_search_with_meta(call, {});
    ASSERT_FALSE(out.results.empty());
    EXPECT_LE(out.results.size(), 3u);
    EXPECT_EQ(out.results.front().file_path, "docs/guide.md");
    EXPECT_EQ(out.results.front().docid, fallback_docid("docs/guide.md"));
    EXPECT_EQ(out.results.front().project_name, "proj");
    // The published page carries its ranking value in `score` alone. A fused score still set here
    // would mean the row skipped the final page's score hand-over.
    for (const auto& row : out.results) EXPECT_FALSE(row.fused_score) << row.file_path;
    EXPECT_TRUE(out.complete) << ::testing::PrintToString(out.degrade_reasons);
    const auto report = perf::get_last_trace_report();
    // The next lines dereference the optional report, so a missing one has to stop the test here.
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["pipeline"], "noindex_hybrid");
    EXPECT_EQ((*report)["complete"], true);
    EXPECT_TRUE((*report)["recency"].is_object());
  }
}

// A failed model stage is an optional stage skipped: the page stays complete, and
// the request's trace names what failed: the query channel's degrade reason among
// the pipeline's reasons, and the judge's and the final rerank's own records.
TEST_F(EntryPipelineTest, FailingModelRoutesLeaveTheVerdictCompleteAndTheTraceNamesThem) {
  test_support::ModelEndpointServer server;
  for (const std::string path : {"/v1/rerank", "/v1/tarmelion", "/v1/chat/completions", "/v1/embeddings"})
    server.on(path, [](const test_support::RecordedRequest&) {
      // The status is 200 but the JSON is cut off after the key `q0`, so the failure lies in
      // reading the reply and not in the HTTP exchange.
      return test_support::make_text(R"({"answers": {"q0": )", 200, "application/json");
    });
  // With the rerank cache switched off, a stored answer cannot stand in for a call to the failing
  // server.
  const request_env::use_request_env env{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  config::Settings settings;
  settings.rerank_url = server.base_url();
  settings.final_rerank_model = "final";
  settings.decision_url = server.base_url();
  settings.decision_model = "judge";
  // The chat URL includes `/v1` while the other two URLs are the bare server root. The handlers
  // above sit on full paths, so each setting has to lead to one of them.
  settings.llm_url = server.base_url() + "/v1";
  settings.llm_model = "chat";
  SearchCall call;
  call.query = "error budget policy";
  call.path = root_;
  call.mode = "normal";
  call.top_k = 3;
  call.config = config::Config{};
  call.settings = settings;
  call.clients = clients::Clients::from_settings(settings);
  const SearchExecution out = async_search_with_meta(call, {});
  ASSERT_FALSE(out.results.empty());
  EXPECT_EQ(out.results.front().file_path, "docs/guide.md");
  EXPECT_TRUE(out.complete) << ::testing::PrintToString(out.degrade_reasons);
  EXPECT_FALSE(out.deadline_exceeded);

  const auto report = perf::get_last_trace_report();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["complete"], true);
  const Json& noindex = (*report)["noindex"];
  ASSERT_TRUE(noindex.is_object()) << report->dump();
  const Json& reasons = noindex["degrade_reason"];
  ASSERT_TRUE(reasons.is_array()) << noindex.dump();
  // Other reasons may stand beside this one, so only membership is checked. It appears in the
  // trace although the page above counted as complete.
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), Json("query_expand_failed")), reasons.end()) << reasons.dump();
  const Json& final_rerank = (*report)["final_rerank"];
  ASSERT_TRUE(final_rerank.is_object()) << report->dump();
  // The judge's record is nested inside the final rerank's, and each must report its own failure.
  // Checking only the outer reason would miss a judge that failed silently.
  EXPECT_EQ(final_rerank["reason"], "api_error") << final_rerank.dump();
  EXPECT_EQ(final_rerank["doc_decision_judge"]["reason"], "api_error") << final_rerank.dump();
  EXPECT_TRUE(final_rerank["doc_decision_judge"]["error"].is_string()) << final_rerank.dump();
  // The chat and judge stages must have sent real requests; otherwise the recorded failures could
  // come from a stage that never reached the server.
  EXPECT_FALSE(server.requests("/v1/chat/completions").empty());
  EXPECT_FALSE(server.requests("/v1/tarmelion").empty());
}

}  // namespace
}  // namespace kavri::search
