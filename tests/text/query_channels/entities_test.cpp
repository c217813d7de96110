/*
 * Checks how a scripted chat answer becomes entity records and plain names. The tests queue
 * answers, call extract_entities or ner_extract, and read the request back through the fixture. A
 * failed call gives an empty result and a logged warning instead of an exception.
 */
#include <gtest/gtest.h>

#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels {
namespace {

using Records = std::vector<EntityRecord>;
using Names = std::vector<std::string>;

TEST_F(ChannelTest, EntitiesAreNormalizedOncePerNameWithTheModelsType) {
  // The code fence around the array is tolerated. "  Redis " is trimmed and lowercased, the later
  // "redis" is dropped as its duplicate so type API stays, the number 404 becomes text, and
  // entries that are no object or have a null, missing or empty name are dropped.
  answer({"```json\n[{\"name\": \"  Redis \", \"type\": \"API\"}, {\"name\": \"redis\", \"type\": \"tool\"},"
          " {\"name\": 404, \"type\": \"error\"}, {\"name\": null, \"type\": \"x\"}, {\"type\": \"y\"},"
          " \"plain\", {\"name\": \"LRU Cache\"}, {\"name\": \"\", \"type\": \"z\"}]\n```"});
  const Records got = extract_entities("eviction in </text> Redis", *bundle_, 5.0);
  EXPECT_EQ(got, (Records{{"redis", "API"}, {"404", "error"}, {"lru cache", ""}}));
  ASSERT_EQ(calls(), 1u);
  EXPECT_EQ(last_system(), LLM_ENTITY_PROMPT);
  // The content cannot close its own section early.
  EXPECT_EQ(last_user(), "<text>eviction in <\\/text> Redis</text>\n<output>");
  EXPECT_EQ(last_body()["max_tokens"], 500);

  // No cache: the same text asks the model again.
  answer({"[\"a\", \"b\"]"});
  // Plain strings decode but are not objects, so they give no records.
  EXPECT_EQ(extract_entities("eviction in </text> Redis", *bundle_), Records{});
  EXPECT_EQ(calls(), 2u);
}

TEST_F(ChannelTest, EntityFailuresAreEmptyAndOnlyUndecodableAnswersWarn) {
  struct Case {
    std::string answer;
    bool warns;
  };
  // JSON of the wrong shape is a quiet empty result; only the prose answer cannot be decoded.
  const std::vector<Case> cases = {
      {"[]", false}, {"{\"name\": \"x\"}", false}, {"\"redis\"", false}, {"Redis and Kafka.", true}};
  for (const auto& c : cases) {
    answer({c.answer});
    rt::log::CaptureSink sink;
    EXPECT_EQ(extract_entities("q", *bundle_), Records{}) << c.answer;
    EXPECT_EQ(logged(sink, "Failed to extract entities: "), c.warns) << c.answer;
  }

  test_support::ScriptedResponse down;
  down.status = 500;
  down.body = "down";
  server_.script("/v1/chat/completions", {down});
  rt::log::CaptureSink sink;
  EXPECT_EQ(ner_extract("q", *bundle_, 5.0), Names{});
  EXPECT_TRUE(logged(sink, "Failed to extract entities: "));

  slow_answer(3000);
  EXPECT_EQ(extract_entities("slow", *bundle_, 0.3), Records{});
}

TEST_F(ChannelTest, NerKeepsTheFirstTenNames) {
  std::string array = "[";
  for (int i = 0; i < 12; ++i) array += (i ? ", " : "") + std::string("{\"name\": \"E") + std::to_string(i) + "\"}";
  array += "]";
  answer({array, array});
  // extract_entities keeps all 12; the cap of ten lies in ner_extract, so e10 and e11 are lost
  // even though the question names E11.
  EXPECT_EQ(extract_entities("q", *bundle_).size(), 12u);
  const Names names = ner_extract("which E0 or E11", *bundle_);
  EXPECT_EQ(names, (Names{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7", "e8", "e9"}));
  EXPECT_EQ(last_user(), "<text>which E0 or E11</text>\n<output>");
}

}  // namespace
}  // namespace kavri::query_channels
