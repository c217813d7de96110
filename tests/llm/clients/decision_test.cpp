/*
 * Runs the decision route against a local scripted server that records each request it gets. The
 * fixture's settings point the client at that server, so a test scripts a reply, calls the bundle
 * and then inspects what was sent. Missing configuration has to fail before any request, and a
 * reply has to cover every question asked.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

using test_support::make_decision;
using test_support::ModelEndpointServer;
using Json = nlohmann::ordered_json;

class DecideRoute : public ::testing::Test {
 protected:
  // The blanks around the default model and the slash added to the URL are deliberate: the request
  // must still carry "judge-7" and reach the scripted path.
  config::Settings settings(const std::string& model = "  judge-7 ") {
    config::Settings s;
    s.decision_url = server_.base_url() + "/";
    s.decision_model = model;
    s.decision_api_key = "dk-1";
    return s;
  }
  ModelEndpointServer server_;
};

TEST_F(DecideRoute, UnconfiguredJudgeRaisesWithoutARequest) {
  // A model of blanks counts as unset, even though URL and key are present.
  for (const std::string model : {"", "   "}) {
    auto bundle = Clients::from_settings(settings(model));
    try {
      bundle->decide("state", {{"a", "?"}});
      FAIL() << "decided without a model";
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(e.message(), "decision judge is not configured");
    }
  }
  Clients empty;
  EXPECT_THROW(empty.decide("state", {{"a", "?"}}), rt::ValueError);
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(DecideRoute, SendsTheTrimmedModelAndKeyAndReturnsEveryKeyOrFails) {
  auto bundle = Clients::from_settings(settings());
  // The reply lists b before a, so answers have to be matched by key, not by position.
  server_.script("/v1/tarmelion", {make_decision({{"b", 0.0}, {"a", 1.0}}, Json{{"output_tokens", 3}})});
  const auto meta = bundle->decide_with_meta("state", {{"a", "A?"}, {"b", "B?"}});
  EXPECT_EQ(meta.probabilities, (api_client::DecisionProbabilities{{"a", 1.0}, {"b", 0.0}}));
  EXPECT_EQ(meta.usage, (Json{{"output_tokens", 3}}));
  const auto sent = server_.requests("/v1/tarmelion");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["model"], "judge-7");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer dk-1");

  // The reply leaves out b. A partial answer is treated as malformed, so the caller never gets a
  // result with a key missing.
  server_.script("/v1/tarmelion", {make_decision({{"a", 0.4}, {"c", 0.4}})});
  EXPECT_THROW(bundle->decide("state", {{"a", "A?"}, {"b", "B?"}, {"c", "C?"}}), api_client::MalformedResponseError);
}

}  // namespace
}  // namespace kavri::clients
