/*
 * Checks the prompts and sampling arguments, then runs the HyDE, code HyDE and step-back
 * transforms against scripted chat replies. A test scripts the answer first, calls the transform,
 * and then compares both the returned text and the request that was sent. By default a failed
 * transform returns an empty string and logs a warning-style message, so the tests read the log to
 * tell a failure from an empty answer.
 */
#include "kavri/text/query_transform.h"

#include "kavri/rt/errors.h"
#include "text/query_channels/channel_fixture.h"

namespace kavri::query_transform {
namespace {

using query_channels::ChannelTest;

TEST(QueryTransformPrompts, LanguageHintResolvesAliasesAndDropsUnknownLanguages) {
  EXPECT_EQ(code_language_hint("go"), "- Write in Go\n");
  EXPECT_EQ(code_language_hint("rs"), "- Write in Rust\n");
  EXPECT_EQ(code_language_hint("klingon"), "");
  EXPECT_EQ(code_language_hint(""), "");
  const std::string go = code_hyde_system_prompt("go");
  // The hint brings its own dash and line break, so it fits between two rules and, when empty,
  // leaves no blank line behind.
  EXPECT_NE(go.find("Complete every statement and block.\n- Write in Go\n- Output only code"), std::string::npos);
  // Without a language the last rule follows the one before it directly.
  const std::string none = code_hyde_system_prompt("");
  EXPECT_NE(none.find("Complete every statement and block.\n- Output only code"), std::string::npos);
  EXPECT_EQ(none.find("{language_hint}"), std::string::npos);
}

TEST_F(ChannelTest, SamplingFollowsTheConfiguredModel) {
  EXPECT_EQ(sampling_kwargs(*bundle_, true)["temperature"], 0.7);
  EXPECT_EQ(sampling_kwargs(*bundle_)["temperature"], 0.0);
  // With an empty model name no sampling arguments are sent at all, whichever flag is passed,
  // instead of a default temperature.
  auto unnamed = make_bundle("");
  EXPECT_TRUE(sampling_kwargs(*unnamed).empty());
  EXPECT_TRUE(sampling_kwargs(*unnamed, true).empty());
}

TEST_F(ChannelTest, HydeSendsTheTaggedQueryAndKeepsEveryCleanedLine) {
  // The first reply serves the call with options, the blank one serves the second call further
  // down.
  answer({"Pods restart when the kubelet sees a failed liveness probe.\nrestartPolicy: Always applies.", "   "});
  TransformOptions options;
  options.project_context = "k8s";
  EXPECT_EQ(transform_hyde("restart crashed pod", *bundle_, options),
            "Pods restart when the kubelet sees a failed liveness probe.\nrestartPolicy: Always applies.");
  // The project context adds a line ahead of the query. The open passage tag at the end is where
  // the model's answer is to continue.
  EXPECT_EQ(last_user(), "<domain-context>k8s</domain-context>\n<query>restart crashed pod</query>\n<passage>");
  EXPECT_EQ(last_system(), HYDE_PROMPT);
  EXPECT_EQ(last_body()["temperature"], 0.7);
  // An answer that cleans to nothing is an empty passage, not a failure.
  rt::log::CaptureSink sink;
  EXPECT_EQ(transform_hyde("q", *bundle_), "");
  EXPECT_FALSE(logged(sink, "HyDE transform failed"));
}

TEST_F(ChannelTest, CodeHydeUsesOnlyFinishedNonEmptyGenerations) {
  answer({"func Restart(p *Pod) error {\n\treturn p.Client.Delete(p.Name)\n}"});
  EXPECT_EQ(transform_code_hyde("restart pod", *bundle_, "go"),
            "func Restart(p *Pod) error {\n\treturn p.Client.Delete(p.Name)\n}");
  EXPECT_EQ(last_user(), "<query>restart pod</query>\n<code>");
  EXPECT_EQ(last_system(), code_hyde_system_prompt("go"));
  EXPECT_EQ(last_body()["temperature"], 0.0);

  struct Case {
    test_support::ScriptedResponse response;
    // A prefix of the error text: it stops at "request_id=" because the value after it is not
    // fixed.
    std::string message;
  };
  // The first reply has text but stopped at the length limit, so it is refused as incomplete. The
  // second ended normally but holds only whitespace.
  const std::vector<Case> failures = {
      {test_support::make_chat_stream({"func Restart("}, "length"),
       "incomplete code generation: finish_reason=length request_id="},
      {test_support::make_chat_stream({"  \n"}), "empty code generation: request_id="},
  };
  for (const Case& c : failures) {
    // This one scripted reply has to serve both calls below, the quiet one and the raising one.
    server_.script("/v1/chat/completions", {c.response});
    {
      rt::log::CaptureSink sink;
      EXPECT_EQ(transform_code_hyde("q", *bundle_), "");
      EXPECT_TRUE(logged(sink, "Code HyDE transform failed: " + c.message)) << c.message;
    }
    TransformOptions raising;
    raising.raise_on_error = true;
    try {
      transform_code_hyde("q", *bundle_, "go", raising);
      ADD_FAILURE() << "expected a raise for " << c.message;
    } catch (const rt::ValueError& e) {
      // Finding the message at position 0 makes this a prefix check.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST_F(ChannelTest, StepbackTakesTheFirstLineAndAlwaysDegrades) {
  // The list number is stripped and the second line dropped, leaving just the question.
  answer({"1. What causes pods to restart?\nThis broadens the question."});
  EXPECT_EQ(transform_stepback("why did pod x restart at 3am", *bundle_), "What causes pods to restart?");
  EXPECT_EQ(last_user(), "<query>why did pod x restart at 3am</query>\n<broader>");
  EXPECT_EQ(last_system(), STEPBACK_PROMPT);

  // The reply takes three seconds against a timeout of 0.3, so the call must give up before it
  // arrives.
  slow_answer(3000);
  TransformOptions options;
  options.timeout_s = 0.3;
  options.raise_on_error = true;  // not read: step-back always degrades
  rt::log::CaptureSink sink;
  EXPECT_EQ(transform_stepback("q", *bundle_, options), "");
  EXPECT_TRUE(logged(sink, "Step-back transform failed: "));
}

}  // namespace
}  // namespace kavri::query_transform
