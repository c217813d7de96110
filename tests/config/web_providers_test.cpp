/*
 * Checks that the ids searxng and serper, whatever their letter case, get a policy with normal
 * feedback on, while the other ids tried, blank ones included, get the default policy.
 */
#include "kavri/config/web_providers.h"

#include <gtest/gtest.h>

namespace kavri::web_providers {
namespace {

TEST(ProviderPolicyTest, BuiltInAndUnknownIds) {
  WebProviderPolicy feedback;
  feedback.normal_feedback = true;
  struct Case {
    const char* name;
    WebProviderPolicy expected;
  };
  const Case cases[] = {
      {"searxng", feedback}, {" SearXNG ", feedback}, {"serper", feedback},  {"SERPER", feedback},
      {"tavily", {}},        {"exa", {}},             {"acme", {}},          {"", {}},
      {"  ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(provider_policy(c.name), c.expected) << "'" << c.name << "'";
  // Pins the defaults themselves, which the {} rows above would silently follow.
  const WebProviderPolicy d;
  EXPECT_FALSE(d.max_parallel_plans.has_value());
  EXPECT_EQ(d.parallel_cap_above_results, 0);
  EXPECT_TRUE(d.cache_partition.empty());
}

}  // namespace
}  // namespace kavri::web_providers
