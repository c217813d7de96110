/*
 * Checks a text token estimate and a call that posts named questions to a model endpoint and reads
 * back one probability per question. The endpoint tests script a reply on a local server, make the
 * call, then compare the parsed result and the request the server recorded. The answer reader and
 * body builder are also called directly, so malformed replies can be tried without HTTP.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "model_endpoint_server.h"

namespace kavri::api_client {
namespace {

using test_support::make_json;
using test_support::make_text;
using test_support::ModelEndpointServer;
using Json = nlohmann::ordered_json;

// Plain letters and whitespace cost 0.25 and other characters 1, counted per code point, not per
// byte: U+00E9 is two UTF-8 bytes but costs 1. "A-Z." is two letters and two marks, 0.5 + 2 = 2.5.
// The controls 0x1C to 0x1F count as whitespace (4 x 0.25 = 1), while U+00A0 costs a full token.
TEST(TarmelionTokens, ProseIsAQuarterAndEverythingElseOne) {
  const struct {
    std::string text;
    double tokens;
  } cases[] = {
      {"", 0.0},
      {"abcd", 1.0},
      {"a\tb", 0.75},
      {"1234", 4.0},
      {"a1", 1.25},
      {"\u4e2d\u6587", 2.0},
      {"\u00e9", 1.0},
      {"\x1c\x1d\x1e\x1f", 1.0},
      {"\u00a0", 1.0},
      {"\U0001F600", 1.0},
      {"A-Z.", 2.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(tarmelion_tokens(c.text), c.tokens) << c.text;
  EXPECT_EQ(tarmelion_tokens(std::string(224000, 'a')), 56000.0);
  // Digits cost one token each, so 56001 of them must already be over the budget.
  EXPECT_GT(tarmelion_tokens(std::string(56001, '7')), TARMELION_INPUT_TOKEN_BUDGET);
}

class DecisionEndpoint : public ::testing::Test {
 protected:
  ModelEndpointServer server;
  std::shared_ptr<AiohttpClient> client = create_http_client(config::Settings{}, 0, server.base_url());
  // Deliberately not in alphabetical order, so a sorted result or body would fail the order
  // checks.
  const DecisionQuestions questions{{"q1", "Is it one?"}, {"q0", "Is it zero?"}};
};

TEST_F(DecisionEndpoint, PostsTheQuestionsInOrderAndReadsTheAnswersInQuestionOrder) {
  // The reply lists q0 first and adds an id nobody asked for. The result must still follow the
  // question order, drop the extra id and turn the integer 1 into 1.0.
  server.script("/v1/tarmelion", {make_json({{"answers", {{"q0", {{"noul", 1}}}, {"q1", {{"noul", 0.25}}},
                                                          {"extra", {{"noul", 0.5}}}}},
                                             {"usage", {{"input_tokens", 12}}}})});
  const DecisionResult result =
      tarmelion_noul_with_meta(*client, server.base_url() + "///", "judge-1", "the state", questions, " sk-9 ");
  EXPECT_EQ(result.probabilities, (DecisionProbabilities{{"q1", 0.25}, {"q0", 1.0}}));
  EXPECT_EQ(result.usage, (Json{{"input_tokens", 12}}));
  const auto sent = server.requests("/v1/tarmelion");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // Comparing the serialized text pins the key order as well as the values.
  EXPECT_EQ(sent[0].json().dump(),
            R"({"model":"judge-1","state":"the state","questions":{"q1":{"type":"noul","instructions":"Is it one?"},)"
            R"("q0":{"type":"noul","instructions":"Is it zero?"}}})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer sk-9");

  // This exact key text counts as no key, so the header is left out instead of being sent with it.
  tarmelion_noul(*client, server.base_url(), "m", "s", questions, "dur-ovavar");
  EXPECT_FALSE(server.requests("/v1/tarmelion").back().header("authorization").has_value());
}

TEST_F(DecisionEndpoint, StatusAndBodyFailuresPassThroughUnchanged) {
  server.script("/v1/tarmelion", {make_json({{"error", "busy"}}, 400)});
  EXPECT_THROW(tarmelion_noul(*client, server.base_url(), "m", "s", questions), HttpStatusError);
  server.script("/v1/tarmelion", {make_text("not json")});
  try {
    tarmelion_noul(*client, server.base_url(), "m", "s", questions, "", 0);
    FAIL() << "expected a parse failure";
  } catch (const rt::Error& e) {
    // The catch takes the base error, so the type name is what tells a parse failure from other
    // errors.
    EXPECT_STREQ(e.type_name(), "JSONDecodeError");
  }
}

TEST(DecisionAnswer, StrictReading) {
  const DecisionQuestions asked{{"a", "?"}, {"b", "?"}};
  // JSON text cannot express NaN, so this row is built in memory.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string no_answers = "decision endpoint returned no answers";
  const std::string invalid = "decision endpoint returned an invalid probability for ";
  const struct {
    Json body;
    std::string error;
  } cases[] = {
      {Json::array(), no_answers},
      {Json{{"answers", nullptr}}, no_answers},
      {Json{{"answers", Json::array()}}, no_answers},
      {Json{{"answers", 3}}, no_answers},
      {Json{{"other", 1}}, no_answers},
      {Json{{"answers", {{"a", {{"noul", 0.5}}}}}}, invalid + "'b'"},
      {Json{{"answers", {{"a", {{"noul", true}}}, {"b", {{"noul", 0.5}}}}}}, invalid + "'a'"},
      {Json{{"answers", {{"a", {{"noul", "0.5"}}}, {"b", {{"noul", 0.5}}}}}}, invalid + "'a'"},
      {Json{{"answers", {{"a", {{"noul", -0.01}}}, {"b", {{"noul", 0.5}}}}}}, invalid + "'a'"},
      {Json{{"answers", {{"a", {{"noul", 0.5}}}, {"b", {{"noul", 1.0001}}}}}}, invalid + "'b'"},
      {Json{{"answers", {{"a", {{"noul", nan}}}, {"b", {{"noul", 0.5}}}}}}, invalid + "'a'"},
      {Json{{"answers", {{"a", 0.5}, {"b", {{"noul", 0.5}}}}}}, invalid + "'a'"},
      {Json{{"answers", {{"b", {{"noul", 2}}}, {"a", {{"noul", 2}}}}}}, invalid + "'a'"},
  };
  // When several answers are bad, the error names the first in question order: in the last row
  // both values are 2 and "b" comes first in the reply, yet 'a' is reported. Booleans and numeric
  // strings are rejected, not converted.
  for (const auto& c : cases) {
    try {
      detail::read_tarmelion_answer(c.body, asked);
      ADD_FAILURE() << "accepted " << c.body.dump();
    } catch (const MalformedResponseError& e) {
      EXPECT_EQ(e.message(), c.error) << c.body.dump();
    }
  }
  // Both ends of the range are allowed, and a usage value that is not an object is dropped without
  // failing the answer.
  const DecisionResult ends = detail::read_tarmelion_answer(
      Json{{"answers", {{"a", {{"noul", 0}}}, {"b", {{"noul", 1.0}}}}}, {"usage", "text"}}, asked);
  EXPECT_EQ(ends.probabilities, (DecisionProbabilities{{"a", 0.0}, {"b", 1.0}}));
  EXPECT_FALSE(ends.usage.has_value());
  EXPECT_TRUE(detail::read_tarmelion_answer(Json{{"answers", Json::object()}}, {}).probabilities.empty());
  // Even with no questions asked, the answers object itself must be present.
  EXPECT_THROW(detail::read_tarmelion_answer(Json::object(), {}), MalformedResponseError);
  EXPECT_EQ(detail::tarmelion_body("m", "s", {}).dump(), R"({"model":"m","state":"s","questions":{}})");
}

}  // namespace
}  // namespace kavri::api_client
