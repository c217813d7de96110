/*
 * Checks how code-like text in a query is recognised, reduced and blanked out. A token is first
 * given a kind from its shape, then a second step decides whether that kind is masked; the span
 * finders combine both with quotes, brackets and backticks. The maskers overwrite text with spaces
 * and keep its length and line feeds, so offsets taken before masking stay valid afterwards. Span
 * offsets count characters, not bytes, and the end is exclusive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Span = QueryLiteralSpan;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

TEST(LiteralKind, ShapesInPrecedenceOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"HTTPS://x/y", std::nullopt}, {"ftp://host/dir", "path"}, {"/usr/local", "path"}, {"a//b", "path"},
      {"a/", std::nullopt},          {"3/4", "path"},           {"foo_bar-baz", "identifier"},
      {"a/_", "identifier"},         {"_", std::nullopt},       {"-", std::nullopt},   {"-v", std::nullopt},
      {"x--y", "hyphen"},            {"plain", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(detail::query_literal_kind(text), kind) << text;
  EXPECT_FALSE(detail::has_alnum("_-/"));
  EXPECT_TRUE(detail::has_alnum("数"));
  // Superscripts and fractions count as alphanumeric too, not just the decimal digits.
  EXPECT_TRUE(detail::has_alnum("\u00b2"));
  EXPECT_TRUE(detail::has_alnum("\u00bd"));
}

TEST(LiteralMask, HyphensNeedCjkDigitsOrCapitals) {
  // The last argument says whether the query holds CJK text; it alone turns "real-time" from an
  // ordinary word into a masked literal.
  EXPECT_FALSE(detail::query_literal_should_mask("real-time", "hyphen", false));
  EXPECT_TRUE(detail::query_literal_should_mask("real-time", "hyphen", true));
  EXPECT_TRUE(detail::query_literal_should_mask("utf-8", "hyphen", false));
  EXPECT_TRUE(detail::query_literal_should_mask("X-Api-Key", "hyphen", false));
  EXPECT_TRUE(detail::query_literal_should_mask("a/b", "path", false));
  EXPECT_TRUE(detail::query_literal_should_mask("a_b", "identifier", false));
  EXPECT_FALSE(detail::query_literal_should_mask("x", "other", true));
}

TEST(CodeLiteralReduction, VersionsDropAndPinsKeepTheName) {
  // A bare version has no search value, with or without a platform name before it, so there is no
  // keyword at all.
  for (const char* dropped : {"v2.4.1", "2.4", "3.11.0-rc.1", "1.0+build.5", "linux 6.8", "macos 14.2.1", "node 20.1",
                              "   "}) {
    EXPECT_EQ(detail::code_literal_keyword_text(dropped), std::nullopt) << dropped;
  }
  // A version pin is cut at its "@", but the leading "@" of "@scope/pkg@7" belongs to the name.
  // Only version-like pins are cut, so "pkg@latest" stays whole. An uppercase "V2.4.1" and a plain
  // "17" are not taken for versions.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"V2.4.1", "V2.4.1"},   {"17", "17"},         {"my os 6.8", "my os 6.8"}, {"pkg@v7", "pkg"},
      {"@scope/pkg@7", "@scope/pkg"}, {"a/b/c@1", "a/b/c@1"}, {"pkg@latest", "pkg@latest"}, {"pkg@1.2=3", "pkg"},
      {"  foo_bar  ", "foo_bar"},
  };
  for (const auto& [text, expected] : kept) EXPECT_EQ(detail::code_literal_keyword_text(text), expected) << text;
}

TEST(IssueTemplateMask, HeadingsPlaceholdersAndHints) {
  // A query that is nothing but the placeholder is returned as it is; beside other text the same
  // line is blanked.
  EXPECT_EQ(mask_issue_template_regions("No response"), "No response");
  EXPECT_EQ(mask_issue_template_regions("x_y\nNo response\n"), "x_y\n" + spaces(11) + "\n");
  EXPECT_EQ(mask_issue_template_regions("### Describe the bug\nit crashes"), spaces(20) + "\nit crashes");
  EXPECT_EQ(mask_issue_template_regions("**Expected behavior:**\nok"), spaces(22) + "\nok");
  EXPECT_EQ(mask_issue_template_regions("__To reproduce__:\nok"), spaces(17) + "\nok");
  const std::string extra = "## Steps to reproduce the crash\n";
  EXPECT_EQ(mask_issue_template_regions(extra), extra);
  const std::string seven = "####### Describe the bug\n";
  EXPECT_EQ(mask_issue_template_regions(seven), seven);
  EXPECT_EQ(mask_issue_template_regions("## Versions\r\nv1"), spaces(11) + "\r\nv1");
  // The heading inside the fence is code and stays; the identical one after the fence is blanked.
  const std::string fenced = "```\n## Versions\n```\n## Versions\n";
  EXPECT_EQ(mask_issue_template_regions(fenced), "```\n## Versions\n```\n" + spaces(11) + "\n");
  EXPECT_EQ(mask_issue_template_regions("a _No response_ b"), "a " + spaces(13) + " b");
  const std::string crlf = "#\nNo response\r\n";
  EXPECT_EQ(mask_issue_template_regions(crlf), crlf);
  // The hint is 5 + 80 = 85 characters long. Blanking stops after 65 of them, the lead-in plus 60,
  // so a long line keeps its last 20.
  const std::string hint = "e.g. " + std::string(80, 'x');
  EXPECT_EQ(mask_issue_template_regions(hint), spaces(65) + std::string(20, 'x'));
  EXPECT_EQ(mask_issue_template_regions("e.g.x"), "e.g.x");
}

TEST(FenceMask, ClosedUnclosedAndMismatchedFences) {
  EXPECT_EQ(mask_fenced_code_query_regions("plain"), "plain");
  // Line feeds survive but a carriage return becomes a space, hence six blanks for the five
  // characters of "x = 1" and its "\r".
  EXPECT_EQ(mask_fenced_code_query_regions("```py\nx = 1\r\n```\nafter"), spaces(5) + "\n" + spaces(6) + "\n" + spaces(3) +
                                                                        "\nafter");
  EXPECT_EQ(mask_fenced_code_query_regions("```\ncode\n``` \t\r\nafter"), spaces(3) + "\n" + spaces(4) + "\n" + spaces(6) +
                                                                       "\nafter");
  // A closing line with other trailing text does not close: all to the end is blank.
  EXPECT_EQ(mask_fenced_code_query_regions("```\ncode\n``` x\nafter"),
            spaces(3) + "\n" + spaces(4) + "\n" + spaces(5) + "\n" + spaces(5));
  EXPECT_EQ(mask_fenced_code_query_regions("p\n  ```\na\n~~~\nb"), "p\n" + spaces(5) + "\n \n" + spaces(3) + "\n ");
  // A three-tick line closes a four-tick opener when no four-tick line follows. In the next case
  // one does, so the three-tick line is passed over as content. Either way "b" lies outside the
  // fence and survives.
  EXPECT_EQ(mask_fenced_code_query_regions("````\na\n```\nb"), spaces(4) + "\n \n" + spaces(3) + "\nb");
  EXPECT_EQ(mask_fenced_code_query_regions("````\n```\n````\nb"), spaces(4) + "\n" + spaces(3) + "\n" + spaces(4) + "\nb");
  const std::string inline_ticks = "use ```x``` inline";
  EXPECT_EQ(mask_fenced_code_query_regions(inline_ticks), inline_ticks);
  for (const std::string q : {"数据\n```\n代码\n```\n", "```\n未闭合"}) {
    const std::string masked = mask_fenced_code_query_regions(q);
    EXPECT_EQ(rt::text::cp_len(masked), rt::text::cp_len(q));
  }
}

TEST(LiteralSpans, DelimiterSpansThenTokenSpans) {
  // The result is not sorted by position: the path at offset 0 comes last. The text of a delimited
  // span excludes its delimiters while the range includes them, so "connection pool" with 15
  // characters covers 11 to 28.
  const std::string q = "src/app.py \"connection pool\" `max_conn` (retry policy)";
  EXPECT_THAT(detail::find_query_literal_spans(q),
              ElementsAre(Span{"connection pool", 11, 28, true}, Span{"max_conn", 29, 39, true},
                          Span{"retry policy", 40, 54, true}, Span{"src/app.py", 0, 10, true}));
}

TEST(LiteralSpans, QuotesAndApostrophes) {
  EXPECT_THAT(detail::find_quoted_query_literal_spans("don't touch 'cache' now"), ElementsAre(Span{"cache", 12, 19, true}));
  EXPECT_THAT(detail::find_quoted_query_literal_spans("'user's'"), ElementsAre(Span{"user's", 0, 8, true}));
  EXPECT_THAT(detail::find_quoted_query_literal_spans("\"it's Bob's\""), ElementsAre(Span{"it's Bob's", 0, 12, true}));
  // A quote cannot cross a line break, so the one at 0 is given up and the one at 6 opens a new
  // span. Its text is trimmed.
  EXPECT_THAT(detail::find_quoted_query_literal_spans("\"ab\ncd\" more\""), ElementsAre(Span{"more", 6, 13, true}));
  for (const char* none : {"\"\"", "\"(\"", "\"a\"", "[x]", "'open"}) {
    EXPECT_THAT(detail::find_query_literal_spans(none), IsEmpty()) << none;
  }
  // A single CJK character is enough between delimiters, whereas "[x]" above yields nothing.
  EXPECT_THAT(detail::find_query_literal_spans("（数）「库」"), ElementsAre(Span{"数", 0, 3, true}, Span{"库", 3, 6, true}));
}

TEST(LiteralSpans, BackticksAndNesting) {
  EXPECT_THAT(detail::find_query_literal_spans("`x` `$` ` id `"),
              ElementsAre(Span{"x", 0, 3, true}, Span{"$", 4, 7, true}, Span{"id", 8, 14, true}));
  EXPECT_THAT(detail::find_backticked_query_literal_spans("`a b` `a.b` `f()`"), IsEmpty());
  EXPECT_THAT(detail::find_query_literal_spans("\"use `cfg` here\""),
              ElementsAre(Span{"use `cfg` here", 0, 16, true}, Span{"cfg", 5, 10, true}));
  EXPECT_THAT(detail::find_query_literal_spans("(\"src/app.py\")"),
              ElementsAre(Span{"\"src/app.py\"", 0, 14, true}, Span{"src/app.py", 1, 13, true}));
  EXPECT_THAT(detail::find_query_literal_spans("\"a/b\""), ElementsAre(Span{"a/b", 1, 4, true}));
  // A bracket inside quotes does not close the outer one, so the span runs to the last ")". Plain
  // brackets do not nest: the next case ends at the first ")".
  EXPECT_THAT(detail::find_query_literal_spans("(ab \"xy)\" cd)"),
              ElementsAre(Span{"ab \"xy)\" cd", 0, 13, true}, Span{"xy)", 4, 9, true}));
  EXPECT_THAT(detail::find_query_literal_spans("(ab (cd) ef)"), ElementsAre(Span{"ab (cd", 0, 8, true}));
  // Inline code that is no identifier leaves its quotes to the quote scan.
  EXPECT_THAT(detail::find_query_literal_spans("`f(\"key\")`"), ElementsAre(Span{"\"key\"", 2, 9, true}, Span{"key", 3, 8, true}));
}

TEST(LiteralSpans, TokenPass) {
  EXPECT_THAT(detail::find_query_literal_spans("see a/b, now"), ElementsAre(Span{"a/b", 4, 7, true}));
  // The whole token would be an identifier because of its underscore, but it overlaps the quoted
  // span and is left out.
  EXPECT_THAT(detail::find_query_literal_spans("x\"ab\"_y"), ElementsAre(Span{"ab", 1, 5, true}));
  EXPECT_THAT(detail::find_query_literal_spans("https://a.b/c"), IsEmpty());
  EXPECT_THAT(detail::find_query_literal_spans("a real-time path"), ElementsAre(Span{"real-time", 2, 11, false}));
  // CJK text elsewhere in the query flips the flag that was false in the case above.
  EXPECT_THAT(detail::find_query_literal_spans("real-time 数据"), ElementsAre(Span{"real-time", 0, 9, true}));
}

TEST(LiteralSpans, MaskBlanksOnlyMaskedRanges) {
  // In characters "a_b" starts at 13; in UTF-8 bytes it would start at 17. The hyphenated span has
  // a false flag and is left readable.
  const std::string q = "数据 real-time a_b";
  EXPECT_EQ(detail::mask_query_literal_spans(q, {}), q);
  EXPECT_EQ(detail::mask_query_literal_spans(q, {{"real-time", 3, 12, false}, {"a_b", 13, 16, true}}),
            "数据 real-time    ");
  // Ranges are half-open, so one that starts where another ends does not overlap it.
  EXPECT_FALSE(detail::span_overlaps({{"x", 2, 4, true}}, 4, 5));
  EXPECT_TRUE(detail::span_overlaps({{"x", 2, 4, true}}, 3, 9));
  EXPECT_FALSE(detail::span_overlaps({}, 0, 9));
}

}  // namespace
}  // namespace kavri::nlp
