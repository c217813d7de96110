// The description channel as the pipeline driver reaches it on a real tree: a code
// search that declared no document headers gets to the channel's builder; one that
// declared headers stands the channel down.
#include <gtest/gtest.h>

#include "kavri/core/perf.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/driver.h"
#include "project_tree.h"
#include "text/nlp/nlp_fixture.h"

namespace kavri::local_search::search {
namespace {

[[maybe_unused]] auto* const tagger_env = ::testing::AddGlobalTestEnvironment(new nlp::test_support::TaggerEnvironment);

class DescriptionWiringTest : public test_support::ProjectTreeTest {};

TEST_F(DescriptionWiringTest, CodeSearchesReachTheChannelUnlessTheyDeclaredHeaders) {
  config::Config config;
  const auto clients = std::make_shared<clients::Clients>();
  for (const bool declared : {false, true}) {
    SCOPED_TRACE(declared);
    NoIndexPipelineRequest request;
    request.mode = "fast";
    request.code_mode = true;
    if (declared) request.document_headers = HeaderMap{{abs("src/config_loader.py"), "budget config loader"}};
    const std::string query = "load_config parses the budget config";
    perf::start_trace_session(query, request.mode);
    try {
      const Rows page = run_noindex_pipeline(query, root_, {plan("nlp", {"load_config", "config"})}, config, clients,
                                             request, {});
      EXPECT_FALSE(page.empty());
    } catch (...) {
      perf::end_trace_session();
      throw;
    }
    const auto report = perf::end_trace_session();
    ASSERT_TRUE(report && report->contains("file_description"));
    const auto& status = report->at("file_description").at("status");
    if (declared) {
      EXPECT_EQ(status, "document_headers");
    } else {
      EXPECT_NE(status, "document_headers");
      EXPECT_NE(status, "missing_snapshot");
      // The program's own describer is linked, so the channel runs its pass.
      EXPECT_TRUE(file_desc::linked_source_describer());
      EXPECT_NE(status, "unavailable") << report->at("file_description").dump();
    }
  }
}

}  // namespace
}  // namespace kavri::local_search::search
