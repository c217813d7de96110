#include <string>
#include <tuple>
#include <vector>

#include "config/skill/skill_fixture.h"
#include "kavri/config/skill/skill.h"
#include "kavri/rt/errors.h"

namespace kavri::skill {
namespace {

using testing::BundleFixture;
using RenderSkill = BundleFixture;

const std::string CURSOR(CURSOR_RULE_FRONTMATTER);

TEST_F(RenderSkill, EachFormatOfTheRoutingBlock) {
  // (AGENTS.md bytes, agents-md, raw, gemini, cursor-rule)
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> cases = {
      {"# H\n\nT\n", "# H\n\nT\n", "T\n", "## kavri routing\n\nT\n", CURSOR + "# H\n\nT\n"},
      // CR LF and lone CR come out as LF in every format.
      {"# H\r\n\r\nT\rU\r\n", "# H\n\nT\nU\n", "T\nU\n", "## kavri routing\n\nT\nU\n", CURSOR + "# H\n\nT\nU\n"},
      // A leading byte-order mark hides the heading from the strip.
      {"\xEF\xBB\xBF# H\nT\n", "\xEF\xBB\xBF# H\nT\n", "\xEF\xBB\xBF# H\nT\n",
       "## kavri routing\n\n\xEF\xBB\xBF# H\nT\n", CURSOR + "\xEF\xBB\xBF# H\nT\n"},
      // Only the first line is tested for a heading.
      {"\n# H\nT\n", "\n# H\nT\n", "# H\nT\n", "## kavri routing\n\n# H\nT\n", CURSOR + "\n# H\nT\n"},
      // No heading: the whole text, trimmed, plus one LF.
      {"  T\n\n\n", "  T\n\n\n", "T\n", "## kavri routing\n\nT\n", CURSOR + "  T\n\n\n"},
      {"# only a heading\n", "# only a heading\n", "\n", "## kavri routing\n\n\n", CURSOR + "# only a heading\n"},
  };
  for (const auto& [source, agents, raw, gemini, cursor] : cases) {
    checkout("kavri-agents-md", "AGENTS.md", source);
    SCOPED_TRACE(source);
    EXPECT_EQ(render_skill("agents-md"), agents);
    EXPECT_EQ(render_skill("raw"), raw);
    EXPECT_EQ(render_skill("gemini"), gemini);
    EXPECT_EQ(render_skill("cursor-rule"), cursor);
  }
}

TEST_F(RenderSkill, ClaudeIsTheSkillManifestWithItsFallback) {
  // No routing block is needed for the skill, and no skill bundle gives the fallback.
  EXPECT_EQ(render_skill("claude"), generate_claude_skill());
  checkout("kavri", "SKILL.md", "---\nname: kavri\n---\n\n# kavri\r\n");
  EXPECT_EQ(render_skill("claude"), "---\nname: kavri\n---\n\n# kavri\n");
}

TEST_F(RenderSkill, RefusesUnknownFormatsAndAMissingRoutingBlock) {
  const std::string expected = "; expected one of ('claude', 'agents-md', 'cursor-rule', 'gemini', 'raw')";
  for (const auto& [name, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"Claude", "'Claude'"}, {"cursor_rule", "'cursor_rule'"}, {"it's", "\"it's\""}, {"a\tb", "'a\\tb'"}}) {
    try {
      render_skill(name);
      ADD_FAILURE() << name;
    } catch (const rt::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "unknown render format: " + quoted + expected);
    }
  }
  for (const char* fmt : {"agents-md", "raw", "gemini", "cursor-rule"}) {
    try {
      render_skill(fmt);
      ADD_FAILURE() << fmt;
    } catch (const rt::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()),
                "skills/kavri-agents-md/ not found (neither packaged at kavri/data/skill-kavri-agents-md/ nor "
                "repo-relative)");
    }
  }
  // A bundle without AGENTS.md fails with the platform's error; no fallback.
  checkout("kavri-agents-md", "README.md", "x");
  EXPECT_THROW(render_skill("agents-md"), rt::FileNotFoundError);
  checkout("kavri-agents-md", "AGENTS.md", "\xC3\x28");
  EXPECT_THROW(render_skill("raw"), rt::UnicodeError);
}

TEST(SplitFrontmatter, CutsAtTheFirstClosingLineAfterTheOpening) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"no frontmatter\r\nhere\r", "", "no frontmatter\nhere\r"},
      {"---\nL\n---\n\nB\n", "L", "B\n"},
      {"---\r\nname: x\r\n---\r\nbody\r\n", "name: x", "body\n"},
      // "---" at the very end, without an LF, closes nothing.
      {"---\nL\n---", "", "---\nL\n---"},
      // Two opening lines: the second cannot close, the block runs to the next one.
      {"---\n---\nA\n---\nB", "---\nA", "B"},
      {"---\n---\nA\n", "", "---\n---\nA\n"},
  };
  for (const auto& [text, front, body] : cases) {
    EXPECT_EQ(split_frontmatter(text), std::make_pair(front, body)) << text;
  }
}

}  // namespace
}  // namespace kavri::skill
