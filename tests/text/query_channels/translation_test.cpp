#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels {
namespace {

TEST_F(ChannelTest, TranslationSendsOnlyTheQueryAndCachesPerContext) {
  answer({"translation: restart a crashed pod automatically\nEND", "TRANSLATION: restart pods"});
  const std::string query = "自动重启崩溃的 pod";
  EXPECT_EQ(translate_to_english(query, *bundle_, std::string("k8s ops")), "restart a crashed pod automatically");
  // The context never reaches the model: the message is the query section and the cue.
  EXPECT_EQ(last_user(), "<query>" + query + "</query>\n<output>");
  EXPECT_EQ(last_system(), TRANSLATE_PROMPT);
  EXPECT_EQ(last_body()["temperature"], 0.0);
  EXPECT_EQ(translate_to_english(query, *bundle_, std::string("k8s ops")), "restart a crashed pod automatically");
  EXPECT_EQ(calls(), 1u);
  // Another context is another entry, although the model sees the same message.
  EXPECT_EQ(translate_to_english(query, *bundle_), "restart pods");
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(counted(), (cache_accounting::Counter{1, 2, 0}));
}

TEST_F(ChannelTest, TranslationRejectsBrokenEnvelopesAndCutOffAnswersWithoutStoring) {
  const std::vector<std::string> broken = {"translation : foo", "Sure!\ntranslation: foo", "translation:",
                                           "translation: foo\nend", "translation: a\nb\nc"};
  for (const std::string& text : broken) {
    answer({text});
    rt::log::CaptureSink sink;
    EXPECT_EQ(translate_to_english("q", *bundle_), "") << text;
    EXPECT_TRUE(logged(sink, "Translation failed")) << text;
  }
  // Nothing was stored, so every answer above was asked for.
  EXPECT_EQ(calls(), broken.size());

  // A valid envelope is not proof of completion: the finish reason decides.
  server_.script("/v1/chat/completions", {test_support::make_chat_stream({"translation: fo"}, "length")});
  try {
    translate_to_english("q", *bundle_, std::nullopt, std::nullopt, true);
    ADD_FAILURE() << "a cut-off answer must raise with raise_on_error";
  } catch (const rt::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("incomplete LLM generation: finish_reason=length"), std::string::npos);
  }
  answer({"nothing useful"});
  try {
    translate_to_english("q", *bundle_, std::nullopt, std::nullopt, true);
    ADD_FAILURE() << "an invalid envelope must raise with raise_on_error";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "incomplete or invalid translation output");
  }
  answer({"translation: finally"});
  EXPECT_EQ(translate_to_english("q", *bundle_), "finally");
}

}  // namespace
}  // namespace kavri::query_channels
