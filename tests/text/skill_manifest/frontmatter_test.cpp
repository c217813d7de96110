/*
 * Tests the two steps that turn a manifest's text into typed fields, and the check that judges a
 * file from its first bytes. Splitting works on lines alone and knows nothing of YAML, so it
 * decides where the frontmatter ends before a value is read. Loading then takes that inner text
 * and either refuses it with a ManifestProblem, reports a YamlError, or returns the fields in
 * document order. The prefix check answers whether more data is needed before a verdict can be
 * given.
 */
#include "kavri/text/skill_manifest/frontmatter.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/text/skill_manifest/skill_manifest.h"

namespace sm = kavri::skill_manifest;

namespace {

// The outcome of one load: "ok", the refusal's message, or "yaml" for the reader's error.
std::string load_outcome(const std::string& raw) {
  try {
    (void)sm::safe_load_frontmatter(raw);
    return "ok";
  } catch (const sm::ManifestProblem& e) {
    return e.message();
  } catch (const sm::YamlError&) {
    return "yaml";
  }
}

std::string nested(int levels) {
  // levels nested flow sequences under one key: the top mapping counts one.
  std::string s = "a: ";
  // One pair fewer than levels, because the mapping is the first level: nested(3) gives 'a:
  // [[x]]', and nested(8) has seven pairs and just fits the bound of 8.
  for (int i = 0; i < levels - 1; ++i) s += "[";
  s += "x";
  for (int i = 0; i < levels - 1; ++i) s += "]";
  return s + "\n";
}

}  // namespace

TEST(FrontmatterSplit, CutsFrontmatterAndBody) {
  struct Case {
    std::string text;
    std::string frontmatter;
    std::string body;
    std::optional<std::string> error;
  };
  // UTF-8 bytes of the Unicode line separator. It ends a line just as a newline does, so the '---'
  // between two of them closes the frontmatter.
  const std::string U2028 = "\xE2\x80\xA8";
  // Blanks around the closing '---' are ignored, and an indented one inside a block scalar still
  // closes, since the split does not look at YAML structure. Blank lines and an HTML comment may
  // come before the opening line, but other text may not. On error the frontmatter is empty and
  // the body holds the text without its first byte order mark; with two marks the second stays and
  // hides the opening line.
  const std::vector<Case> cases = {
      {"---\nname: a\n---\nBody", "name: a\n", "Body", std::nullopt},
      {"---\r\nname: a\r\n---\r\n\r\nBody\r\n", "name: a\r\n", "\r\nBody\r\n", std::nullopt},
      {"---\nname: a\n \t---  \nB", "name: a\n", "B", std::nullopt},
      {"---\na: |\n  x\n  ---\nrest", "a: |\n  x\n", "rest", std::nullopt},
      {"\xEF\xBB\xBF---\na: 1\n---\n", "a: 1\n", "", std::nullopt},
      {"\n\n\n---\na: 1\n---\n", "a: 1\n", "", std::nullopt},
      {"<!-- note -->\n\n---\na: 1\n---\nx", "a: 1\n", "x", std::nullopt},
      {"---\n---\n", "", "", std::nullopt},
      {"---\na: x" + U2028 + "---" + U2028 + "b\n", "a: x" + U2028, "b\n", std::nullopt},
      {"---\na: 1\n...\n----\n--- x\n", "", "---\na: 1\n...\n----\n--- x\n", "unterminated YAML frontmatter"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\na: 1\n---\n", "", "\xEF\xBB\xBF---\na: 1\n---\n", "missing YAML frontmatter"},
      {"--- x\na: 1\n---\n", "", "--- x\na: 1\n---\n", "missing YAML frontmatter"},
      {"<!-- note -->\ntext\n---\n", "", "<!-- note -->\ntext\n---\n", "missing YAML frontmatter"},
      {"<!-- note\n---\na: 1\n---\n", "", "<!-- note\n---\na: 1\n---\n", "unterminated YAML frontmatter"},
      {"  <!-- a -->\n<!-- note", "", "  <!-- a -->\n<!-- note", "unterminated YAML frontmatter"},
      {"---", "", "---", "unterminated YAML frontmatter"},
      {"", "", "", "missing YAML frontmatter"},
      {"\r\r---\na\n---\n", "a\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = sm::split_frontmatter(c.text);
    EXPECT_EQ(got.error, c.error) << c.text;
    EXPECT_EQ(got.frontmatter, c.frontmatter) << c.text;
    EXPECT_EQ(got.body, c.body) << c.text;
  }
}

TEST(FrontmatterSplit, SizeBoundCountsOpeningThroughClosingLine) {
  // "---\n" + "a: " + filler + "\n" + "---\n" totals exactly the bound.
  const std::size_t filler = sm::MAX_FRONTMATTER_CHARS - 4 - 4 - 4;
  const std::string at_bound = "---\na: " + std::string(filler, 'x') + "\n---\nbody";
  EXPECT_FALSE(sm::split_frontmatter(at_bound).error);
  // One more filler character makes 65537, the first size that is refused.
  const std::string over = "---\na: " + std::string(filler + 1, 'x') + "\n---\nbody";
  EXPECT_EQ(sm::split_frontmatter(over).error, "YAML frontmatter exceeds 65536 characters");
  // The closing line itself carries the count over.
  const std::string closing_over = "---\na: " + std::string(filler, 'x') + "\n---  \n";
  EXPECT_EQ(sm::split_frontmatter(closing_over).error, "YAML frontmatter exceeds 65536 characters");
  // Code points, not bytes: 30000 two-byte characters count 30000.
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "\xC3\xA9";
  EXPECT_FALSE(sm::split_frontmatter("---\na: " + wide + "\n---\n").error);
}

TEST(FrontmatterLoad, RefusesUnsafeYamlBeforeBuildingValues) {
  struct Case {
    std::string raw;
    std::string outcome;
  };
  // One message serves the three constructs, so the cases below cannot tell which of them was met
  // first.
  const std::string anchors = "YAML anchors, aliases, and tags are not allowed";
  // Empty or blank input loads, but a lone comment is refused as not being a mapping. Indicators
  // such as '&' and '!' count only where a value starts, not inside plain or quoted text.
  // Duplicate keys are compared after quotes are removed and within one mapping, so x may appear
  // under both a and b. A key that is not a string is refused before duplicates matter: 1 beside
  // '1' reports the key type. A value shaped like a date but with month 13 is a YAML error, not
  // text.
  const std::vector<Case> cases = {
      {"a: b\n# note\n", "ok"},
      {"   \n", "ok"},
      {"", "ok"},
      {"# only a note\n", "frontmatter must be a mapping"},
      {"- a\n- b", "frontmatter must be a mapping"},
      {"just text", "frontmatter must be a mapping"},
      {"a: 1\n--- b\n", "yaml"},
      {"a: 1\n...\nb: 2\n", "yaml"},
      {nested(8), "ok"},
      {nested(9), "YAML nesting exceeds 8"},
      {"a:\n b:\n  c:\n   d:\n    e:\n     f:\n      g:\n       h: x\n", "ok"},
      {"a:\n b:\n  c:\n   d:\n    e:\n     f:\n      g:\n       h:\n        i: x\n", "YAML nesting exceeds 8"},
      // A block sequence at its key's indentation opens nothing; indented it opens one.
      {"a:\n b:\n  c:\n   d:\n    e:\n     f:\n      g:\n       h:\n       - x\n", "ok"},
      {"a:\n b:\n  c:\n   d:\n    e:\n     f:\n      g:\n       h:\n        - x\n", "YAML nesting exceeds 8"},
      {"a: &x 1\n", anchors},
      {"a: *x\n", anchors},
      {"a: &x 1\nb: *x\n", anchors},
      {"a: !!str 1\n", anchors},
      {"a: !custom x\n", anchors},
      {"a: ! x\n", anchors},
      {"a: !!null\n", anchors},
      {"unused: &anchor\n", anchors},
      {"a: !!map {b: c}\n", anchors},
      {"a: b & c ! d\n", "ok"},
      {"a: '&x'\n", "ok"},
      {"name: a\nname: b\n", "duplicate YAML key: name"},
      {"name: a\n'name': b\n", "duplicate YAML key: name"},
      {"1: a\n'1': b\n", "frontmatter keys must be strings"},
      {"a: {x: 1, y: 2}\nb: {x: 3}\n", "ok"},
      {"a: {x: 1, x: 2}\na: 3\n", "duplicate YAML key: x"},
      {"[a, b]: c\n", "frontmatter mapping keys must be scalar strings"},
      {"~: c\n", "frontmatter keys must be strings"},
      {"2024-01-01: c\n", "frontmatter keys must be strings"},
      {"a: \x01\n", "frontmatter contains control characters"},
      {"a: \"\x1b\"\n", "frontmatter contains control characters"},
      {"a: b\x7f\n", "frontmatter contains control characters"},
      {"a: \"b\tc\"\r\nd: e\n", "ok"},
      {"a: b: c\n", "yaml"},
      {"a: =\n", "yaml"},
      {"a: 2024-13-45\n", "yaml"},
      // yaml-cpp reads this as endless empty documents; the load still ends.
      {",: [[]\na ]nzx]]]]]]]]]\nname: fuzz\nname\n", "yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_outcome(c.raw), c.outcome) << c.raw;
}

TEST(FrontmatterLoad, TypesPlainScalarsAsASafeLoaderDoes) {
  // Most keys hold one plain scalar whose type depends on its spelling alone; q has the same word
  // as b, but in quotes.
  const auto fields = sm::safe_load_frontmatter(
      "s: text\nq: 'yes'\nb: yes\nf: off\ni: 0x1F\no: 017\nn: ~\ne:\nx: 1.5\nsx: 1:30\ninf: -.inf\nd: 2024-01-02\n"
      "dt: 2024-01-02 10:11:12\nl: [1, two]\nm: {k: v}\nbig: 99999999999999999999\nesc: \"a\\_b\\Nc\"\n"
      "block: |\n  line\n");
  using K = sm::Value::Kind;
  // The result is dereferenced unchecked, so a key asked for here must be in the text above.
  auto kind = [&](const char* key) { return sm::find_field(fields, key)->kind; };
  EXPECT_EQ(kind("s"), K::Str);
  // Quoting keeps 'yes' a string, while the plain yes below becomes a boolean.
  EXPECT_EQ(kind("q"), K::Str);
  EXPECT_EQ(kind("b"), K::Bool);
  EXPECT_TRUE(sm::find_field(fields, "b")->boolean);
  EXPECT_FALSE(sm::find_field(fields, "f")->boolean);
  // Hexadecimal: 1 * 16 + 15 = 31.
  EXPECT_EQ(sm::find_field(fields, "i")->integer, 31);
  // A leading zero means octal, so 017 is 1 * 8 + 7 = 15, not 17.
  EXPECT_EQ(sm::find_field(fields, "o")->integer, 15);
  EXPECT_EQ(kind("n"), K::Null);
  // A key with nothing after it loads as null, the same as '~'.
  EXPECT_EQ(kind("e"), K::Null);
  EXPECT_DOUBLE_EQ(sm::find_field(fields, "x")->number, 1.5);
  // Digits split by a colon are read in base 60: 1 * 60 + 30 = 90.
  EXPECT_EQ(sm::find_field(fields, "sx")->integer, 90);
  EXPECT_EQ(kind("inf"), K::Float);
  EXPECT_EQ(kind("d"), K::Date);
  EXPECT_EQ(kind("dt"), K::DateTime);
  EXPECT_EQ(sm::find_field(fields, "l")->items.size(), 2u);
  EXPECT_EQ(kind("m"), K::Map);
  // Twenty digits do not fit in 64 bits, so the value becomes a float instead of failing or
  // wrapping round.
  EXPECT_EQ(kind("big"), K::Float);
  // The block's indentation is removed, but its final newline is kept.
  EXPECT_EQ(sm::find_field(fields, "block")->text, "line\n");
  // The no-break space and next-line escapes come back as UTF-8 text.
  EXPECT_EQ(sm::find_field(fields, "esc")->text, "a\xC2\xA0" "b\xC2\x85" "c");
  // Document order is kept.
  EXPECT_EQ(fields.front().first, "s");
  EXPECT_EQ(fields.back().first, "block");
}

TEST(FrontmatterVerdict, HeadDefersOnlyWhileTheFrontmatterIsOpen) {
  struct Case {
    std::string data;
    bool defers;
  };
  // Waiting makes sense once an opening line or comment has begun and not yet closed. Too few
  // bytes to show an opening, such as '--' or part of a byte order mark, do not defer, nor does a
  // closed comment with nothing after it. A lone \xC3 at the end may be half a character, but \xFF
  // can never occur in UTF-8, so it gives a verdict at once.
  const std::vector<Case> cases = {
      {"", false},
      {"-", false},
      {"--", false},
      {"---", true},
      {"---\nname: a\n", true},
      {"<!--", true},
      {"---\nname: a\n---\n", false},
      {"name: a", false},
      {"\xEF", false},
      {"\xEF\xBB", false},
      {"---\nname: caf\xC3", true},  // cut inside a character: judged on what came before
      {"---\nname: \xFF\n", false},
      {"<!-- a -->\n\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sm::prefix_defers_verdict(c.data), c.defers) << c.data;
}
