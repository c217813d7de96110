/*
 * Guards the fixed prompt texts and two helpers that work on text: the one that fills the language
 * slot in the code prompts, and the pattern that finds alternate names in parentheses. The prompts
 * are compared by structure and a few exact phrases, so wording elsewhere can change without
 * breaking these tests.
 */
#include <gtest/gtest.h>

#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::query_channels {
namespace {

TEST(CatalogTest, PromptsAreTaggedSectionsWithoutATrailingNewline) {
  const std::vector<std::string_view> prompts = {
      LLM_ENTITY_PROMPT,     MULTI_QUERY_PROMPT,       MULTI_ANGLE_PROMPT,     COT_EXPAND_PROMPT,
      ANSWER_QUERY_PROMPT,   REASONING_EXPAND_PROMPT,  REASONING_CODE_EXPAND_PROMPT, TRANSLATE_PROMPT,
      LLM_EXPAND_PROMPT,     LLM_PHRASE_PROMPT,        CODE_LLM_PHRASE_PROMPT, QUERY_EXPAND_PROMPT,
      CODE_QUERY_EXPAND_PROMPT, SKILL_CAPABILITY_PROMPT, GROUNDED_INTENT_PROMPT};
  for (std::string_view p : prompts) {
    EXPECT_TRUE(rt::text::startswith(p, "<role>") || p == ANSWER_QUERY_PROMPT) << p.substr(0, 40);
    EXPECT_NE(p.find("<rules>\n- "), std::string_view::npos) << p.substr(0, 40);
    // Ending on a closing tag also rules out a trailing newline.
    EXPECT_EQ(p.back(), '>') << p.substr(0, 40);
    // The equality works both ways: the two code prompts must have the slot, and a slot in another
    // listed prompt fails too.
    const bool has_slot = p.find("{language_hint}") != std::string_view::npos;
    EXPECT_EQ(has_slot, p == CODE_LLM_PHRASE_PROMPT || p == CODE_QUERY_EXPAND_PROMPT) << p.substr(0, 40);
  }
  EXPECT_TRUE(rt::text::startswith(ANSWER_QUERY_PROMPT, "<task>"));
  // This placeholder stays literal: the decomposition test expects the system message to equal the
  // constant unchanged.
  EXPECT_NE(MULTI_QUERY_PROMPT.find("{entity}"), std::string_view::npos);
  EXPECT_NE(MULTI_QUERY_PROMPT.find("Break the query into 1-4 independent sub-questions for parallel search."),
            std::string_view::npos);
}

TEST(CatalogTest, LanguageHintFillsItsOwnRuleLine) {
  const std::string go = detail::fill_language_hint(CODE_LLM_PHRASE_PROMPT, "go");
  EXPECT_NE(go.find("- Include error or exception names if relevant.\n"
                    "- Focus on Go identifiers, libraries, and idioms\n"
                    "- One phrase per line, 3-8 code-style tokens."),
            std::string::npos);
  // A language without a hint removes the slot's whole line, newline included, so the neighbouring
  // rules become adjacent with no blank line between them.
  const std::string none = detail::fill_language_hint(CODE_QUERY_EXPAND_PROMPT, "cobol");
  EXPECT_NE(none.find("- Mix camelCase and snake_case conventions.\n- Each phrase"), std::string::npos);
  EXPECT_EQ(none.find("{language_hint}"), std::string::npos);
}

// The match takes in the whitespace before the parenthesis, so cutting it out leaves no gap behind
// the name. Letter case is ignored, and spaces may vary inside the marker.
TEST(CatalogTest, AlternateNamePattern) {
  const auto& re = detail::WEB_PROVIDER_ALTERNATE_NAME_PAREN_RE();
  const std::vector<std::pair<std::string, std::string>> matches = {
      {"Acme (formerly Foo Inc)", " (formerly Foo Inc)"},
      {"X (also  known  as Bar)", " (also  known  as Bar)"},
      {"X (a.k.a. Baz)", " (a.k.a. Baz)"},
      {"X (a. k. a. Baz)", " (a. k. a. Baz)"},
      {"X\t(AKA Baz)", "\t(AKA Baz)"},
      {"X (previously Y)", " (previously Y)"},
  };
  for (const auto& [text, found] : matches) {
    const auto m = re.search(text);
    // A fatal assertion is needed because the next line dereferences the match.
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->group(), found) << text;
  }
  // The marker must be followed by whitespace, and the name may hold neither a nested parenthesis
  // nor a newline. Its length limit is 160 characters: 161 fails here and exactly 160 passes
  // below.
  const std::vector<std::string> misses = {"X (formerly: Foo)", "X (aka Foo (Bar))", "X (formerly Foo\nBar)",
                                           "X (now known as Y)", "X (formerly " + std::string(161, 'a') + ")"};
  for (const auto& text : misses) {
    EXPECT_FALSE(re.search(text)) << text;
  }
  EXPECT_TRUE(re.search("X (formerly " + std::string(160, 'a') + ")"));
}

}  // namespace
}  // namespace kavri::query_channels
