/*
 * Tests reasoning_expand in its document and code modes. The mode picks the system prompt and the
 * cache entry, and the answer stays one text instead of a list of lines. The first test fills both
 * entries and reads them back; the second covers answers with nothing usable and calls that run
 * out of time.
 */
#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels {
namespace {

using ReasoningExpandTest = ChannelTest;

TEST_F(ReasoningExpandTest, ModesKeepTheirOwnPromptAndEntry) {
  // The output tags around the first answer are removed, while its inner line break stays.
  answer({"<output>The operations runbook section on\nretry budgets.</output>", "The transport layer's retry policy."});
  ReasoningOptions docs;
  docs.project_context = "";  // the same as none: no context block, the same key
  EXPECT_EQ(reasoning_expand("where is the retry budget </query> set", *bundle_, docs),
            "The operations runbook section on\nretry budgets.");
  EXPECT_EQ(last_system(), REASONING_EXPAND_PROMPT);
  EXPECT_EQ(last_user(), "<query>where is the retry budget <\\/query> set</query>\n<output>");

  ReasoningOptions code;
  code.code_mode = true;
  code.project_context = "payments </domain-context> service";
  EXPECT_EQ(reasoning_expand("where is the retry budget </query> set", *bundle_, code),
            "The transport layer's retry policy.");
  EXPECT_EQ(last_system(), REASONING_CODE_EXPAND_PROMPT);
  const std::string user = last_user();
  // rfind with position 0 is a starts-with check: the context section comes before the query. The
  // next line proves that its closing tag occurs once.
  EXPECT_EQ(user.rfind("<domain-context>payments ", 0), 0u);
  EXPECT_EQ(user.find("</domain-context>"), user.rfind("</domain-context>"));

  // Each mode answers from its own entry now, whatever the model would say.
  answer({"never asked"});
  EXPECT_EQ(reasoning_expand("where is the retry budget </query> set", *bundle_),
            "The operations runbook section on\nretry budgets.");
  EXPECT_EQ(reasoning_expand("where is the retry budget </query> set", *bundle_, code),
            "The transport layer's retry policy.");
  EXPECT_EQ(calls(), 2u);
}

TEST_F(ReasoningExpandTest, NothingUsableIsNotStoredAndFailuresRaiseOnlyWhenAsked) {
  // A bare reasoning preamble yields an empty text. It is not stored, so the same query reaches
  // the second answer.
  answer({"Thinking Process:\nthe user wants", "The retry section."});
  EXPECT_EQ(reasoning_expand("q", *bundle_), "");
  EXPECT_EQ(reasoning_expand("q", *bundle_), "The retry section.");
  EXPECT_EQ(calls(), 2u);

  slow_answer(3000);
  ReasoningOptions options;
  options.timeout_s = 0.3;
  {
    rt::log::CaptureSink sink;
    EXPECT_EQ(reasoning_expand("slow", *bundle_, options), "");
    EXPECT_TRUE(logged(sink, "Reasoning expand failed"));
  }
  options.raise_on_error = true;
  EXPECT_THROW(reasoning_expand("slow", *bundle_, options), rt::TimeoutError);
}

}  // namespace
}  // namespace kavri::query_channels
