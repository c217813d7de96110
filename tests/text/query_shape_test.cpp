/*
 * Checks how classify_query_shape sorts a query into one kind and which literals, patterns, field
 * and degrade reason it extracts. A table of queries pins the whole result for each kind, and
 * further tests feed in broken UTF-8 and very long runs of openers. The last two tests go below
 * the classifier: regex_reading says whether a token reads as text, as a regex or as something
 * unsupported, and class_end finds where a bracket class closes.
 */
#include "kavri/text/query_shape.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kavri/rt/text.h"

namespace kavri::query_shape {
namespace {

using Strings = std::vector<std::string>;

// A row that gives only query and kind still checks the rest: the defaults demand no literals, no
// patterns, no field and no reason.
struct ShapeCase {
  std::string query;
  std::string kind;
  // Compared in order and with duplicates gone: "foo|foo" expects the single literal "foo".
  Strings literals = {};
  Strings patterns = {};
  // Expected in lower case whatever the query used, so Title:"Hello World" gives "title".
  std::optional<std::string> field = std::nullopt;
  // Set in the too_broad rows. Queries that end up as semantic carry no reason, even when they
  // look like a regex, such as "(foo|bar".
  std::optional<std::string> reason = std::nullopt;
};

TEST(ClassifyQueryShapeTest, RealShapes) {
  // Rows are positional, so a row with a reason has to spell out empty literals, empty patterns
  // and std::nullopt first. Neighbouring rows often differ by one detail that changes the kind:
  // "key:value" is a field pair, but "name: value" with a space is semantic.
  const std::vector<ShapeCase> cases = {
      // Empty and blank text.
      {"", "semantic"},
      {" \t\n ", "semantic"},
      // URLs: the whole URL, then the path with and without its leading slashes, then
      // the leaf.
      {"http://example.com/docs/guide/", "url_literal",
       {"http://example.com/docs/guide/", "/docs/guide/", "docs/guide/", "guide"}},
      {"https://example.com", "url_literal", {"https://example.com"}},
      {"https://example.com/", "url_literal", {"https://example.com/"}},
      {"https://h.io/a/b;p=1?q=2#frag", "url_literal",
       {"https://h.io/a/b;p=1?q=2#frag", "/a/b", "a/b", "b"}},
      {"HTTPS://Example.com/x", "url_literal", {"HTTPS://Example.com/x", "/x", "x"}},
      // A malformed IPv6 authority is still searched as the URL it is.
      {"http://[::1/x", "url_literal", {"http://[::1/x"}},
      // Scope paths.
      {"std::vector", "literal", {"std::vector"}},
      {"::new", "literal", {"::new"}},
      // Field pairs.
      {"key:value", "fielded_literal", {"value"}, {}, "key"},
      {"Title:\"Hello World\"", "fielded_literal", {"Hello World"}, {}, "title"},
      {"key:'a b'", "fielded_literal", {"a b"}, {}, "key"},
      {"src:https://x.org/a/b", "fielded_literal", {"https://x.org/a/b", "/a/b", "a/b", "b"}, {},
       "src"},
      {"name: value", "semantic"},
      // A blank quoted value is no field pair; the text goes on to the later grammars.
      {"key:\"  \"", "semantic"},
      // OR-lists.
      {"ERROR|WARN|FATAL", "or_literals", {"ERROR", "WARN", "FATAL"}},
      {"foo | bar", "or_literals", {"foo", "bar"}},
      {"foo|foo", "or_literals", {"foo"}},
      {"a.|b/", "or_literals", {"a.", "b/"}},
      {"a|bc", "too_broad", {}, {}, std::nullopt, "too_broad_or_literals"},
      {"io|os.path", "too_broad", {}, {}, std::nullopt, "too_broad_or_literals"},
      {"foo bar|baz", "semantic"},
      // Regexes in ripgrep's dialect, and patterns that are too broad or mixed with
      // words.
      {"foo.*bar", "regex", {}, {"foo.*bar"}},
      {"\\$HOME", "regex", {}, {"\\$HOME"}},
      {"gr[aeiou]y", "regex", {}, {"gr[aeiou]y"}},
      {"^配置", "regex", {}, {"^配置"}},
      {"fn\\s+\\w+", "regex", {}, {"fn\\s+\\w+"}},
      {".*", "too_broad", {}, {}, std::nullopt, "too_broad_regex"},
      {"^.*$", "too_broad", {}, {}, std::nullopt, "too_broad_regex"},
      {"a+", "too_broad", {}, {}, std::nullopt, "too_broad_regex"},
      {"^def parse_args for the cli", "semantic"},
      {"what does it do?", "semantic"},
      // Tokens ripgrep would read as text, and constructs it refuses.
      {"i++", "literal", {"i++"}},
      {"$HOME", "literal", {"$HOME"}},
      {"[tool.poetry]", "literal", {"[tool.poetry]"}},
      {"  [tool.poetry]  ", "literal", {"[tool.poetry]"}},
      {"[tool.poetry] x", "semantic"},
      {"foo(?=bar)", "semantic"},
      {"(a+)\\1", "semantic"},
      // Regex-looking, readable as a regex, but not a pattern that compiles.
      {"(foo|bar", "semantic"},
      // Natural-language questions.
      {"怎么配置代理?", "semantic"},
      {"配置文件？", "semantic"},
      {"如何使用+号", "semantic"},
      {"how do I configure the proxy", "semantic"},
      // Paths, symbols and constants.
      {"src/main.rs", "path_literal", {"src/main.rs"}},
      {"/etc/hosts", "path_literal", {"/etc/hosts"}},
      {"a//b", "semantic"},
      {" foo_bar ", "literal", {"foo_bar"}},
      {"os.path.join", "literal", {"os.path.join"}},
      {"my-crate", "literal", {"my-crate"}},
      {"__init__", "literal", {"__init__"}},
      {"parseConfig", "semantic"},
      {"HTTP", "literal", {"HTTP"}},
      {"MAX_RETRIES", "literal", {"MAX_RETRIES"}},
      {"OK", "semantic"},
      // Mixed: an anchor or pattern beside natural-language words.
      {"where is src/main.rs used", "semantic"},
      {"find ERROR|WARN lines", "semantic"},
      {"\"hello world\"", "semantic"},
  };
  for (const ShapeCase& c : cases) {
    // The expectations below print only the differing values, so the trace is what names the
    // failing row.
    SCOPED_TRACE("query: '" + c.query + "'");
    const QueryShape shape = classify_query_shape(c.query);
    EXPECT_EQ(shape.kind, c.kind);
    // Derived from the kind instead of being listed per row: "foo.*bar" is a regex and must be
    // pure, ".*" is too_broad and must not be. A new kind counts as pure here unless it is added
    // to this line.
    const bool pure = c.kind != "semantic" && c.kind != "too_broad";
    EXPECT_EQ(shape.is_pure_grep, pure);
    EXPECT_EQ(shape.literals, c.literals);
    EXPECT_EQ(shape.regex_patterns, c.patterns);
    EXPECT_EQ(shape.field, c.field);
    EXPECT_EQ(shape.degrade_reason, c.reason);
  }
}

TEST(ClassifyQueryShapeTest, InvalidUtf8NeverFails) {
  // The samples hold bytes that never occur in UTF-8, a lead byte followed by an ordinary
  // character, and sequences cut off at the end. When adding one, mind that a \x escape swallows
  // every hex digit after it, so a letter from a to f cannot follow directly.
  for (const std::string raw : {"\xff\xfe|abc", "foo\xc3(.*", "src/\xe4\xb8", "\xc3"}) {
    // Declared outside the macro because EXPECT_NO_THROW runs its statement in a block of its own.
    // The kind is left open; what counts is that no broken bytes reach a literal or pattern.
    QueryShape shape;
    EXPECT_NO_THROW(shape = classify_query_shape(raw));
    for (const std::string& lit : shape.literals) EXPECT_TRUE(rt::text::is_valid_utf8(lit));
    for (const std::string& pat : shape.regex_patterns) EXPECT_TRUE(rt::text::is_valid_utf8(pat));
  }
}

// Long hostile runs must cost one pass, not a backtracking explosion: a long
// underscore-joined run that breaks at its last character, and thousands of
// unclosed openers.
TEST(ClassifyQueryShapeTest, HostileQueriesStayFast) {
  std::string underscores;
  // Gives 40000 characters in which every piece fits an identifier until the "!" added below.
  for (int i = 0; i < 20000; ++i) underscores += "a_";
  const std::vector<std::string> queries = {
      underscores + "!",
      std::string(50000, '('),
      std::string(50000, '[') + "a",
      std::string(50000, '_') + "!",
      std::string(50000, '[') + "|",
      std::string(50000, '(') + "a|b",
  };
  // One clock covers all six queries, so the five seconds are a total and not a limit per query.
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& q : queries) EXPECT_FALSE(classify_query_shape(q).is_pure_grep);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(RegexReadingTest, ReadsTokensAsRipgrepDoes) {
  // Keyed by the expected reading. Position can decide: "$HOME" is literal but "foo$" is a regex,
  // and "foo^" is literal but "^foo" is a regex. A regex reading does not promise that the token
  // compiles, since "[abc" has no closing bracket and is still listed there.
  const std::vector<std::pair<std::string, Strings>> table = {
      {"literal",
       {"$HOME", "${HOME}", "a$$", "foo^", "{foo}", "{{name}}", "{2}", "a{,5}", "a{2}{3}", "a}",
        "i++", "a*+", "a{2}+", "[tool.poetry]", "[[package]]", "[x.y]", "[abc]"}},
      {"regex",
       {"\\$HOME", "foo$", "(foo$)", "foo$|bar", "^foo", "a|^b", "(^a)", "(?m)^a", "a{2}", "a{2,}",
        "a{2,5}", "(ab){2}", "a+?", "a??", "a{2}?", "[ab]", "[a-z]", "[0-9]", "[_a]", "gr[aeiou]y",
        "[abc]+\\b", "[a-z[0-9]]", "[]]", "[^]]", "[a\\]b]", "[[:alpha:]]", "[abc", "\\0",
        "(?P<n>a)", "(?<n>a)", "(?:a|b)", "(?i)abc", "\\p{Greek}", "\\x{41}", "\\x{41", "a\\"}},
      {"unsupported",
       {"\\Z", "foo\\1", "(?=x)y", "(?!x)", "(?<=a)b", "(?<!a)b", "(?>a)", "(?P=n)", "(?(1)a|b)",
        "a\\٣"}},
  };
  for (const auto& [want, tokens] : table)
    for (const std::string& token : tokens)
      EXPECT_EQ(detail::regex_reading(token), want) << "token: '" << token << "'";
}

TEST(RegexReadingTest, ClassEndNestsAndSkipsEscapes) {
  // Index 0 is the opening bracket, and the result is the index of the bracket that closes it,
  // counted in code points because the text is converted to UTF-32 first.
  const auto end = [](std::string_view s) {
    return detail::class_end(rt::text::to_u32(s), 0);
  };
  // A "]" directly after the opener is a member of the class, so the one at index 1 does not close
  // it.
  EXPECT_EQ(end("[]]"), 2u);
  // The same holds after the negation sign: index 2 is a member, index 3 closes, and the trailing
  // x is not looked at.
  EXPECT_EQ(end("[^]]x"), 3u);
  // The class is [a\]b] with six characters; the bracket at index 3 is escaped, which leaves the
  // one at index 5.
  EXPECT_EQ(end("[a\\]b]"), 5u);
  // The bracket at index 8 closes only the nested class opened at index 4; the outer one closes at
  // 9.
  EXPECT_EQ(end("[a-z[0-9]]"), 9u);
  EXPECT_EQ(end("[abc"), std::nullopt);
  // The backslash is the last character, so there is nothing to skip and no end to find.
  EXPECT_EQ(end("[a\\"), std::nullopt);
}

}  // namespace
}  // namespace kavri::query_shape
