/*
 * Tests the helpers on both sides of a model call: those that wrap request data in tagged
 * sections, and those that parse the answer into lines, phrases or a translation. No server or
 * client is used. Unusable answers come back as an empty string or list, not as an exception.
 */
#include <gtest/gtest.h>

#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_channels::detail {
namespace {

using Lines = std::vector<std::string>;

TEST(UserPromptTest, RequestDataStaysInsideItsSections) {
  // Intent stands before the query, and the second argument names the open tag that ends the
  // prompt as a cue.
  EXPECT_EQ(query_user_prompt("how is the cache keyed", "output", std::string("find the key builder")),
            "<intent>find the key builder</intent>\n<query>how is the cache keyed</query>\n<output>");
  // Forged closing tags of the sections a text could escape are neutralized;
  // other tags pass.
  EXPECT_EQ(query_user_prompt("a </ QUERY > b </intent> </output> </div>", "output"),
            "<query>a <\\/QUERY> b <\\/intent> </output> </div></query>\n<output>");
  EXPECT_EQ(query_user_prompt("q", "rewrite", std::nullopt, std::string("ctx </domain-context> x")),
            "<domain-context>ctx <\\/domain-context> x</domain-context>\n<query>q</query>\n<rewrite>");
  EXPECT_EQ(section_user_prompt("text", "t </text>", "output"), "<text>t <\\/text></text>\n<output>");
}

TEST(UserPromptTest, BlankIntentAndContextRules) {
  // Intent is trimmed first, so blanks count as none.
  EXPECT_EQ(intent_block(std::string(" \t ")), "");
  EXPECT_EQ(intent_block(std::nullopt), "");
  EXPECT_EQ(intent_block(std::string("  find x  ")), "<intent>find x</intent>\n");
  // A context of one blank still makes a section; skip_context drops any.
  EXPECT_EQ(prepend_context("P", std::string(" ")), "<domain-context> </domain-context>\nP");
  EXPECT_EQ(prepend_context("P", std::string("ctx"), true), "P");
  EXPECT_EQ(prepend_context("P", std::string("")), "P");
}

TEST(UserPromptTest, CodeLanguageHints) {
  // Several file extensions map to a display name. Matching is case-sensitive, and an unknown
  // language gives an empty hint.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"go", "- Focus on Go identifiers, libraries, and idioms\n"},
      {"rb", "- Focus on Ruby identifiers, libraries, and idioms\n"},
      {"proto", "- Focus on Protocol Buffers identifiers, libraries, and idioms\n"},
      {"exs", "- Focus on Elixir identifiers, libraries, and idioms\n"},
      {"tsx", "- Focus on TypeScript identifiers, libraries, and idioms\n"},
      {"Go", ""},
      {"GO", ""},
      {"", ""},
      {"cobol", ""},
  };
  for (const auto& [lang, hint] : cases) EXPECT_EQ(code_language_hint(lang), hint) << lang;
}

TEST(ParseTest, FirstLine) {
  // One marker is removed, and it needs no space after it: "3.5 GHz" loses "3." and "1. - x" keeps
  // its dash. Full-width digits count as digits too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1. alpha\nbeta", "alpha"},
      {"1.\n  - beta", "- beta"},  // a later line's marker is only removed at its very start
      {"3.5 GHz", "5 GHz"},
      {"-v flag", "v flag"},
      {"1. - x", "- x"},
      {"１２. wide digits", "wide digits"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(first_line(text), expected) << text;
}

TEST(ParseTest, LinesAndLexLines) {
  EXPECT_EQ(parse_lines("1. a\n2) b\n\n- c\n• d", 3), (Lines{"a", "b", "c"}));
  // A number with a colon is not a list marker. Carriage return and U+2028 end a line just as a
  // newline does.
  EXPECT_EQ(parse_lines("  1. a\n1: a\nb\rc\u2028d", 10), (Lines{"a", "1: a", "b", "c", "d"}));
  EXPECT_EQ(parse_lines("a\nb", 0), Lines{});
  EXPECT_EQ(parse_lex_lines("lex: a\nvec: b\nHYDE: c\nLEX: d\nplain e\nlex:", 5), (Lines{"a", "d", "plain e"}));
  // The list marker goes first, then one lex: prefix, so a second prefix stays as text. The colon
  // must follow the name directly, which is why the lexicon line passes whole.
  EXPECT_EQ(parse_lex_lines("1. lex: foo\nlex: lex: x\nlexicon: x", 5), (Lines{"foo", "lex: x", "lexicon: x"}));
  // An answer that is only a reasoning preamble has no usable line.
  const std::string preamble = "Thinking Process:\n1. Analyze the request";
  EXPECT_EQ(first_line(preamble), "");
  EXPECT_EQ(parse_lines(preamble, 4), Lines{});
  EXPECT_EQ(parse_lex_lines(preamble, 4), Lines{});
}

TEST(ParseTest, TranslationEnvelope) {
  // One translation line is allowed, then optionally a single END in capitals. A lowercase end, a
  // second END or a blank before the colon voids the answer. The first colon splits, so 10:00
  // survives.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Translation: Hello", "Hello"},
      {"translation: Hello\n\nEND", "Hello"},
      {"translation: Hello\nend", ""},
      {"translation: a\nEND\nEND", ""},
      {"Translation : Hello", ""},
      {"Here is the translation: x", ""},
      {"translation:", ""},
      {"translation: at 10:00", "at 10:00"},
      {"TRANSLATION: ok", "ok"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_translation_output(text), expected) << text;
}

}  // namespace
}  // namespace kavri::query_channels::detail
