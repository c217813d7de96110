/*
 * Checks how a model's free-form answer becomes groups of search keywords, and how the synchronous
 * and asynchronous bundles ask for it. The answer is first read as a JSON array, and only an
 * answer that is not one is split line by line. The route tests send the query to a scripted
 * endpoint and compare the recorded bodies as well as the groups. Empty answers and a missing
 * configuration give no groups, while a failed request throws.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model_endpoint_server.h"
#include "kavri/core/request_env.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/log.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::ModelEndpointServer;
using Groups = KeywordGroups;

TEST(KeywordGroupsTest, AnswersReadJsonFirstThenByLine) {
  // A flat list of strings becomes one group, but a bare string beside a nested list is dropped.
  // Inside a nested group, numbers and booleans turn into text, so 404 becomes "404" and true
  // becomes "True". In the line reader only the ASCII comma separates, and a leading number goes
  // even without punctuation, so "2 words" gives "words".
  const std::vector<std::pair<std::string, Groups>> cases = {
      {"```json\n[[\"spin lock\", \"spinlock\"], [\"error\", 404]]\n```",
       {{"spin lock", "spinlock"}, {"error", "404"}}},
      {R"(["mutex", "", "lock"])", {{"mutex", "lock"}}},
      {R"([["only"], "bare"])", {{"only"}}},
      {R"([[], ["a", 1.5, true]])", {{"a", "1.5", "True"}}},
      // Arrays without a usable group never reach the line reader.
      {"[1, 2, 3]", {}},
      {"[]", {}},
      {R"(["", ""])", {}},
      // An object is not an answer of groups: its text goes to the line reader.
      {R"({"groups": [["a", "b"]]})", {{R"({"groups": [["a")", R"("b"]]})"}}},
      // Lines: markers dropped, commas split, empty items and lines skipped.
      {"1. spin, lock\n- mutex\n\n\xE2\x80\xA2 irq ,, softirq", {{"spin", "lock"}, {"mutex"}, {"irq", "softirq"}}},
      {"2 words, more", {{"words", "more"}}},
      {"alpha\xEF\xBC\x8C" "beta", {{"alpha\xEF\xBC\x8C" "beta"}}},
      {"Final Answer: scheduler, runqueue", {{"scheduler", "runqueue"}}},
      {"<think>[[\"x\"]]</think>", {}},
      {"   ", {}},
  };
  for (const auto& [raw, groups] : cases) EXPECT_EQ(keyword_groups_from_answer(raw), groups) << raw;
  // This calls the line reader directly. Stacked markers such as "-- 3) " are all removed, and a
  // Windows line ending leaves no carriage return in the last item.
  EXPECT_EQ(parse_keyword_groups("-- 3) one\r\ntwo, three"), (Groups{{"one"}, {"two", "three"}}));
}

class KeywordRouteTest : public ::testing::Test {
 protected:
  // The format decides which path a test has to script: /v1/chat/completions for "chat" and
  // /v1/responses for "responses".
  config::Settings settings(const std::string& format = "chat") {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = "plain-model";
    s.llm_api_format = format;
    return s;
  }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{}};
};

// Both bundles send the same short, deterministic request and read the answer
// the same way.
TEST_F(KeywordRouteTest, BothBundlesAskWithThePromptAndReadGroups) {
  // The query holds a closing tag of its own. The expected message comes from the same prompt
  // builder, so this test shows that the builder is used, not what it does with the tag.
  const std::string query = "how is a </query> spin lock taken";
  const std::string answer = "[[\"spin lock\", \"spinlock\"], [\"taken\", \"acquire\"]]";
  const Groups expected = {{"spin lock", "spinlock"}, {"taken", "acquire"}};

  // The cut after nine characters falls inside "spin lock", so neither piece is valid JSON alone
  // and the client has to join the stream before parsing.
  server_.script("/v1/chat/completions", {test_support::make_chat_stream({answer.substr(0, 9), answer.substr(9)})});
  auto sync = Clients::from_settings(settings());
  EXPECT_EQ(sync->llm_extract_keywords(query), expected);
  sync->close();

  server_.script("/v1/chat/completions", {test_support::make_chat_completion(answer)});
  auto async = AsyncClients::from_settings(settings());
  EXPECT_EQ(async->allm_extract_keywords(query), expected);

  // Requests are listed in order of arrival, so entry 0 is the synchronous call and entry 1 the
  // asynchronous one. They share everything checked in the loop and differ in streaming.
  const auto requests = server_.requests("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    const Json body = request.json();
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", std::string(LLM_KEYWORD_PROMPT)}}));
    EXPECT_EQ(body["messages"][1]["content"], keyword_query_user_prompt(query));
    EXPECT_EQ(body["max_tokens"], 100);
    EXPECT_EQ(body["temperature"], 0.0);
  }
  EXPECT_EQ(requests[0].json()["stream"], true);
  EXPECT_FALSE(requests[1].json().contains("stream"));

  // On the Responses format the request carries no sampling.
  server_.script("/v1/responses", {test_support::make_json({{"id", "r"}, {"output_text", "lock, mutex"}})});
  // The scripted text "lock, mutex" is not JSON, so it also passes through the line reader and
  // comes out as one group of two.
  auto responses = AsyncClients::from_settings(settings("responses"));
  EXPECT_EQ(responses->allm_extract_keywords("lock"), (Groups{{"lock", "mutex"}}));
  const Json body = server_.requests("/v1/responses").back().json();
  // This format carries the system prompt in its own field instead of as the first message.
  EXPECT_EQ(body["instructions"], std::string(LLM_KEYWORD_PROMPT));
  EXPECT_FALSE(body.contains("temperature"));
  async->close();
  responses->close();
}

TEST_F(KeywordRouteTest, EmptyAnswersGiveNoGroupsAndOnlyTheSyncFormWarns) {
  auto warnings = [](const rt::log::CaptureSink& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      // rfind with position 0 is a test for a prefix. It keeps unrelated log lines out of the
      // exact comparison.
      if (r.message.rfind("LLM keyword extraction returned empty", 0) == 0) out.push_back(r.message);
    }
    return out;
  };
  server_.script("/v1/chat/completions", {test_support::make_chat_stream({"   "})});
  auto sync = Clients::from_settings(settings());
  {
    // The sink lives only for this block, so the warning of the synchronous call cannot be counted
    // against the asynchronous one later.
    rt::log::CaptureSink logs;
    EXPECT_EQ(sync->llm_extract_keywords("it's here"), Groups{});
    // The message puts the query in double quotes and leaves its apostrophe unescaped.
    EXPECT_EQ(warnings(logs), std::vector<std::string>{"LLM keyword extraction returned empty, query=\"it's here\""});
  }
  sync->close();

  server_.script("/v1/chat/completions", {test_support::make_chat_completion("   ")});
  auto async = AsyncClients::from_settings(settings());
  {
    rt::log::CaptureSink logs;
    EXPECT_EQ(async->allm_extract_keywords("q"), Groups{});
    EXPECT_TRUE(warnings(logs).empty());
  }
  async->close();

  // No LLM configured: no request, no groups.
  const std::size_t sent = server_.request_count();
  auto unconfigured = AsyncClients::from_settings(config::Settings{});
  EXPECT_EQ(unconfigured->allm_extract_keywords("q"), Groups{});
  auto unconfigured_sync = Clients::from_settings(config::Settings{});
  EXPECT_EQ(unconfigured_sync->llm_extract_keywords("q"), Groups{});
  EXPECT_EQ(server_.request_count(), sent);
  unconfigured->close();
  unconfigured_sync->close();
}

TEST_F(KeywordRouteTest, RequestFailuresReachTheCaller) {
  server_.script("/v1/chat/completions", {test_support::make_json({{"error", {{"message", "boom"}}}}, 500)});
  auto async = AsyncClients::from_settings(settings());
  // A server error must stay distinguishable from an empty answer, so it is thrown and not turned
  // into an empty list of groups.
  EXPECT_ANY_THROW(async->allm_extract_keywords("q"));
  auto sync = Clients::from_settings(settings());
  EXPECT_ANY_THROW(sync->llm_extract_keywords("q"));
  async->close();
  sync->close();
}

}  // namespace
}  // namespace kavri::clients
