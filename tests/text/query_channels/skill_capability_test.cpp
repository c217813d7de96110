/*
 * Tests a strict line protocol and the channel built on it. The parser accepts one to three
 * capability lines closed by END, or a lone NONE, and throws a ValueError on the breaches listed
 * here. The channel drops descriptions that echo the query, caches valid answers per query and
 * intent, and turns failures into an empty list unless raise_on_error is set.
 */
#include <gmock/gmock.h>

#include "channel_fixture.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/errors.h"

namespace kavri::query_channels {
namespace {

using Lines = std::vector<std::string>;

// The breach tests compare these texts whole, so a change of wording in the parser must be made
// here too.
constexpr const char* MISSING_END = "Skill capability output missing END (empty, malformed or truncated)";
constexpr const char* LINE_FORMAT = "Skill capability output expected capability: description";
constexpr const char* COUNT = "Skill capability output expected 1-3 descriptions";
constexpr const char* SIZE = "Skill capability description exceeds size limit";

TEST(SkillCapabilityParse, StrictProtocol) {
  EXPECT_EQ(detail::parse_skill_capabilities("capability: Builds a static site.\nEND"), Lines{"Builds a static site."});
  // The prefix ignores case, and runs of blanks shrink to one. Blank lines and spaces around END
  // do no harm.
  EXPECT_EQ(detail::parse_skill_capabilities("Capability: a   b\t c\nCAPABILITY:x\n\n  END  "), (Lines{"a b c", "x"}));
  EXPECT_EQ(detail::parse_skill_capabilities("NONE"), Lines{});
  // Exactly 1000 characters still pass; 1001 is refused below.
  EXPECT_EQ(detail::parse_skill_capabilities("capability: " + std::string(1000, 'y') + "\nEND").front().size(), 1000u);

  // A cut-off answer can look valid line by line, so END is what proves it whole. NONE counts only
  // in capitals and alone, and a bare END breaks the count because zero descriptions came before
  // it.
  const std::vector<std::pair<std::string, const char*>> breaches = {
      {"none", MISSING_END},
      {"", MISSING_END},
      {"capability: complete line\ncapability: cut by the budg", MISSING_END},
      {"NONE\nEND", LINE_FORMAT},
      {"capability : blank before the colon\nEND", LINE_FORMAT},
      {"capability:   \nEND", LINE_FORMAT},
      {"skill: wrong prefix\nEND", LINE_FORMAT},
      {"END", COUNT},
      {"capability: a\ncapability: b\ncapability: c\ncapability: d\nEND", COUNT},
      {"capability: " + std::string(1001, 'y') + "\nEND", SIZE},
  };
  for (const auto& [answer, message] : breaches) {
    try {
      detail::parse_skill_capabilities(answer);
      ADD_FAILURE() << "accepted: " << answer;
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), message) << answer;
    }
  }
}

using SkillCapabilityTest = ChannelTest;

TEST_F(SkillCapabilityTest, EchoesDropAndEveryAnswerIsCachedWithItsIntent) {
  // The first description equals the query once case and spacing are ignored, so only the second
  // is returned.
  answer({"capability: Deploy   DOCS sites\ncapability: Publishes built pages to a static host.\nEND", "NONE"});
  SkillCapabilityOptions options;
  options.intent = "ship it </intent> now";
  EXPECT_EQ(skill_capability_expand("deploy docs sites", *bundle_, options),
            Lines{"Publishes built pages to a static host."});
  EXPECT_EQ(last_system(), SKILL_CAPABILITY_PROMPT);
  EXPECT_EQ(last_user(), "<intent>ship it <\\/intent> now</intent>\n<query>deploy docs sites</query>\n<output>");
  // Another intent is another entry; NONE is stored as [] and answered from it.
  EXPECT_EQ(skill_capability_expand("deploy docs sites", *bundle_), Lines{});
  EXPECT_EQ(skill_capability_expand("deploy docs sites", *bundle_), Lines{});
  EXPECT_EQ(skill_capability_expand("deploy docs sites", *bundle_, options),
            Lines{"Publishes built pages to a static host."});
  EXPECT_EQ(calls(), 2u);
}

TEST_F(SkillCapabilityTest, BreachesAndTransportFailuresAreOneAttemptAndNeverCached) {
  answer({"capability: truncated"});
  {
    rt::log::CaptureSink sink;
    EXPECT_EQ(skill_capability_expand("q", *bundle_), Lines{});
    EXPECT_TRUE(logged(sink, "Skill capability expansion failed"));
  }
  SkillCapabilityOptions raising;
  raising.raise_on_error = true;
  // The failed answer was not stored, so the same query asks again and now throws.
  EXPECT_THROW(skill_capability_expand("q", *bundle_, raising), rt::ValueError);

  // Without a time budget the call still makes no retry.
  test_support::ScriptedResponse down;
  down.status = 503;
  down.body = "busy";
  server_.script("/v1/chat/completions", {down});
  // The count runs on from the calls above, so the test compares against it: one more request
  // means no retry after the 503.
  const std::size_t before = calls();
  EXPECT_THROW(skill_capability_expand("other", *bundle_, raising), std::exception);
  EXPECT_EQ(calls(), before + 1);

  answer({"capability: Now complete.\nEND"});
  EXPECT_EQ(skill_capability_expand("q", *bundle_), Lines{"Now complete."});
}

}  // namespace
}  // namespace kavri::query_channels
