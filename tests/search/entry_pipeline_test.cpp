// The single-root entry over the real no-index pipeline, real ripgrep and a real
// tree, with a model bundle that has no routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/search/entry.h"
#include "search/local_search/search/project_tree.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::search {
namespace {

[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

class EntryPipelineTest : public local_search::search::test_support::ProjectTreeTest {};

TEST_F(EntryPipelineTest, OneRootThroughTheRealPipeline) {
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
    for (const auto& row : out.results) EXPECT_FALSE(row.fused_score) << row.file_path;
    EXPECT_TRUE(out.complete) << ::testing::PrintToString(out.degrade_reasons);
    const auto report = perf::get_last_trace_report();
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["pipeline"], "noindex_hybrid");
    EXPECT_EQ((*report)["complete"], true);
    EXPECT_TRUE((*report)["recency"].is_object());
  }
}

}  // namespace
}  // namespace kavri::search
