// Skill-target planning with the built-in channels against a scripted endpoint:
// the capability descriptions the model writes under the strict line protocol
// become one plan each, and an answer that breaks the protocol costs only the
// capability plans.
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/core/request_env.h"

namespace kavri::local_search::plans {
namespace {

using test_support::Json;
using Strings = std::vector<std::string>;

class SkillCapabilityPlans : public ::testing::Test {
 protected:
  // Answers the capability channel with `capabilities`, every other channel with nothing.
  void serve(const std::string& capabilities) {
    server_.on("/v1/chat/completions", [capabilities](const test_support::RecordedRequest& req) {
      const Json body = req.json();
      const std::string system = body["messages"].front().value("content", "");
      const std::string answer = system == query_channels::SKILL_CAPABILITY_PROMPT ? capabilities : "";
      return body.value("stream", false) ? test_support::make_chat_stream({answer})
                                         : test_support::make_chat_completion(answer);
    });
  }
  PlanBuildResult plan(const std::string& query) {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = "chat";
    config::Config config;
    config::apply_mode_preset(config, "normal");
    config.search.query_expansion_target = "skill";
    QueryPlanOptions options;
    options.mode = "normal";
    return build_query_plans(query, clients::Clients::from_settings(s), &config, options);
  }
  static std::string store_url() {
    return std::string("memory://skill-capability-plans-") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  test_support::ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{{"REDIS_URL", store_url()}}};
  rt::context::Scope channels_ = PLANNING_CHANNEL_FUNCTIONS.set(builtin_planning_channel_functions());
};

Strings capability_texts(const PlanBuildResult& r) {
  Strings out;
  for (const auto& p : r.plans)
    if (p.name.starts_with("skill_capability_")) out.push_back(p.query_text);
  return out;
}

TEST_F(SkillCapabilityPlans, DescriptionsBecomePlansAndABrokenAnswerOnlyDegrades) {
  serve("capability: Deploys documentation sites to a static hosting service.\n"
        "capability: Builds API reference pages from source code comments.\nEND");
  const auto result = plan("workflow to deploy documentation sites");
  EXPECT_EQ(capability_texts(result), (Strings{"Deploys documentation sites to a static hosting service.",
                                               "Builds API reference pages from source code comments."}));
  EXPECT_EQ(result.degrade_reasons, Strings{});

  // Cut before END: the complete line is not trusted either.
  serve("capability: Publishes release notes to a changelog page.");
  const auto broken = plan("workflow to publish release notes");
  EXPECT_TRUE(capability_texts(broken).empty());
  EXPECT_EQ(broken.degrade_reasons, Strings{"skill_capability_failed"});
  EXPECT_EQ(broken.plans.front().name, "nlp");
}

}  // namespace
}  // namespace kavri::local_search::plans
