/*
 * Checks how a provider's reply is reduced to the client's own result fields: finish reason,
 * usage, reasoning counts, request id and HTTP status. The first two tests call the detail readers
 * directly on small JSON values, including missing, blank and wrongly typed ones. The last test
 * reads such values end to end, from replies scripted on a local server to the result of
 * llm_generate_with_meta.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/log.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::ModelEndpointServer;

TEST(ResponseReaders, FinishReasonsLandInOneVocabulary) {
  // Case, outer blanks and hyphens do not matter: "  Tool-Use " ends up as "tool_calls". Blank or
  // null means no reason was given and stays nullopt, while a value that is not a string, such as
  // 42, becomes "error".
  const std::pair<Json, std::optional<std::string>> chat[] = {
      {"STOP", "stop"}, {"MAX_TOKENS", "length"}, {"end-turn", "stop"}, {"  Tool-Use ", "tool_calls"},
      {"refusal", "content_filter"}, {"", std::nullopt}, {"  ", std::nullopt}, {nullptr, std::nullopt},
      {42, "error"}, {"error", "error"}};
  for (const auto& [value, want] : chat) EXPECT_EQ(detail::normalize_chat_finish_reason(value), want) << value;

  // The status outranks finish_reason: "completed" beside "length" still gives "stop". An
  // incomplete reply counts as "length" unless its details say content_filter, so absent and
  // unknown details land there too. With an unusable status such as 3, finish_reason decides.
  const std::pair<Json, std::optional<std::string>> responses[] = {
      {{{"status", "completed"}, {"finish_reason", "length"}}, "stop"},
      {{{"status", "incomplete"}, {"incomplete_details", {{"reason", "max_output_tokens"}}}}, "length"},
      {{{"status", "incomplete"}, {"incomplete_details", {{"reason", "content_filter"}}}}, "content_filter"},
      {{{"status", "incomplete"}}, "length"},
      {{{"status", "incomplete"}, {"incomplete_details", {{"reason", "weird"}}}}, "length"},
      {{{"status", "Cancelled"}}, "error"},
      {{{"status", 3}, {"finish_reason", "tool_calls"}}, "tool_calls"},
      {{{"status", "in_progress"}}, std::nullopt},
      {nullptr, std::nullopt}};
  for (const auto& [value, want] : responses) EXPECT_EQ(detail::responses_finish_reason(value), want) << value;
}

TEST(ResponseReaders, UsageReasoningIdsAndStatus) {
  // Null and an array give nullopt, so a missing usage stays distinct from an empty one.
  // sdk_object_to_dict differs here: it turns null into an empty object.
  EXPECT_EQ(detail::usage_dict(nullptr), std::nullopt);
  EXPECT_EQ(detail::usage_dict(Json::array({1})), std::nullopt);
  EXPECT_EQ(detail::usage_dict(Json{{"total_tokens", 3}}), (Json{{"total_tokens", 3}}));
  EXPECT_EQ(detail::sdk_object_to_dict(nullptr), Json::object());

  // The count is in characters, not bytes: "éé" takes four bytes in UTF-8 but counts 2. Blank text
  // counts 0, yet the trailing space of "abc " is included.
  EXPECT_EQ(detail::reasoning_content_chars(Json{{"reasoning_content", " \n "}}), 0);
  EXPECT_EQ(detail::reasoning_content_chars(Json{{"reasoning_content", "abc "}}), 4);
  EXPECT_EQ(detail::reasoning_content_chars(Json{{"reasoning_content", "éé"}}), 2);
  EXPECT_EQ(detail::reasoning_content_chars(Json{{"reasoning_content", 7}}), 0);

  // With 80 at the top and 120 in the details, one count is chosen; the two are not added up to
  // 200.
  EXPECT_EQ(detail::reasoning_tokens_from_usage(
                Json{{"reasoning_tokens", 80}, {"completion_tokens_details", {{"reasoning_tokens", 120}}}}),
            120);
  // A boolean is not read as 1, and a count inside an array is not picked up. The reader answers 0
  // when it finds nothing usable.
  EXPECT_EQ(detail::reasoning_tokens_from_usage(Json{{"reasoning_tokens", true}}), 0);
  EXPECT_EQ(detail::reasoning_tokens_from_usage(Json{{"x", {{"reasoning_token_count", 120.0}}}}), 0);
  EXPECT_EQ(detail::reasoning_tokens_from_usage(Json{{"x", Json::array({Json{{"reasoning_tokens", 9}}})}}), 0);

  // A blank _request_id does not end the search: request_id is tried next and trimmed. A number is
  // not turned into an id.
  EXPECT_EQ(detail::llm_provider_request_id(Json{{"_request_id", "  "}, {"request_id", " req-2 "}}), "req-2");
  EXPECT_EQ(detail::llm_provider_request_id(Json{{"_request_id", 5}}), std::nullopt);
  // Only the integer form is accepted here; neither true nor the string "429" is converted.
  EXPECT_EQ(detail::llm_http_status(Json{{"_http_status", true}}), std::nullopt);
  EXPECT_EQ(detail::llm_http_status(Json{{"_http_status", "429"}}), std::nullopt);
  EXPECT_EQ(detail::llm_http_status(Json{{"_http_status", 429}}), 429);
}

TEST(ResponseReaders, GenerationResultsCarryTheReadValues) {
  ModelEndpointServer server;
  request_env::use_request_env env{request_env::EnvMap{}};
  config::Settings s;
  s.llm_url = server.base_url() + "/v1";
  s.llm_model = "plain-model";
  s.llm_api_format = "responses";
  auto bundle = Clients::from_settings(s);
  const Json output = Json::array(
      {{{"type", "message"}, {"content", Json::array({{{"type", "output_text"}, {"text", "partial"}}})}}});
  // Replies are used in order, one for each call below. Both have HTTP status 200, so the "error"
  // of the second result comes from the body's "failed" status and not from the transport.
  server.script("/v1/responses",
                {test_support::make_json({{"status", "incomplete"},
                                          {"incomplete_details", {{"reason", "max_output_tokens"}}},
                                          {"output", output}},
                                         200, {{"x-request-id", "  "}}),
                 test_support::make_json({{"status", "failed"}, {"output", output}}, 200, {{"x-request-id", " r-9 "}})});
  auto result = bundle->llm_generate_with_meta("q", 100);
  EXPECT_EQ(result.text, "partial");
  EXPECT_EQ(result.finish_reason, "length");
  EXPECT_EQ(result.provider_request_id, std::nullopt);
  result = bundle->llm_generate_with_meta("q", 100);
  EXPECT_EQ(result.finish_reason, "error");
  EXPECT_EQ(result.provider_request_id, "r-9");
  EXPECT_EQ(result.http_status, 200);

  s.llm_api_format = "chat";
  auto chat = Clients::from_settings(s);
  // The stream spreads one result over several chunks: reasoning, then text, then an empty delta
  // with the finish reason. Reasoning is counted but must not leak into the text, which is just
  // "done".
  std::vector<std::string> data = {test_support::chat_chunk({{"reasoning_content", "abc "}}).dump(),
                                   test_support::chat_chunk({{"content", "done"}}).dump(),
                                   test_support::chat_chunk(Json::object(), "MAX_TOKENS").dump(), "[DONE]"};
  server.script("/v1/chat/completions", {test_support::make_sse(data)});
  result = chat->llm_generate_with_meta("q", 100);
  EXPECT_EQ(result.text, "done");
  EXPECT_EQ(result.finish_reason, "length");
  EXPECT_EQ(result.reasoning_content_chars, 4);
  bundle->close();
  chat->close();
}

}  // namespace
}  // namespace kavri::clients
