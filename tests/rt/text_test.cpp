// Expected values below are what CPython 3.11 returns for the same input.
#include "kavri/rt/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::rt::text {
namespace {

using Strings = std::vector<std::string>;

const std::string FFFD = "\xEF\xBF\xBD";

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Decoding --------------------------------------------------------------

TEST(TextDecode, IllFormedSubpartsBecomeOneReplacementEach) {
  struct Case {
    std::string bytes;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"\xE2\x82" "a", FFFD + "a"},              // truncated 3-byte sequence
      {"\xE2\x82", FFFD},                        // truncated at the end
      {"\xF0\x80\x80", repeat(FFFD, 3)},         // F0 needs 90..BF next
      {"\xED\xA0\x80", repeat(FFFD, 3)},         // surrogate U+D800
      {"\xC0\xAF", repeat(FFFD, 2)},             // overlong '/'
      {"\xE0\x80\xAF", repeat(FFFD, 3)},         // overlong 3-byte
      {"\xF4\x90\x80\x80", repeat(FFFD, 4)},     // above U+10FFFF
      {"\xF5\xFF", repeat(FFFD, 2)},             // never-valid bytes
      {"\x80\xBF" "x", repeat(FFFD, 2) + "x"},   // lone continuations
      {"\xF0\x9F\x98" "x\xF0\x9F\x98\x80", FFFD + "x\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xC3", "\xE2\x82\xAC" + FFFD},
      {"\xC2\xE2\x82\xAC", FFFD + "\xE2\x82\xAC"},  // lead byte cut short by another lead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_FALSE(is_valid_utf8(c.bytes));
    EXPECT_EQ(decode_utf8(c.bytes), c.decoded);
    EXPECT_TRUE(is_valid_utf8(c.decoded));
    // Every measure agrees with the decoded text.
    EXPECT_EQ(cp_len(c.bytes), cp_len(c.decoded));
    EXPECT_EQ(to_u32(c.bytes), to_u32(c.decoded));
  }
}

TEST(TextDecode, ValidTextIsUnchangedIncludingTheExtremes) {
  const std::vector<std::string> valid = {
      "", "plain ascii", std::string("nul\0inside", 10), "\xC2\x80", "\xDF\xBF",
      "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF", "h\u00e9llo \U0001F600 \u4e16\u754c"};
  for (const auto& s : valid) {
    SCOPED_TRACE(testing::PrintToString(s));
    EXPECT_TRUE(is_valid_utf8(s));
    EXPECT_EQ(decode_utf8(s), s);
  }
}

TEST(TextDecode, FaultsAfterLongAsciiRunsAreFound) {
  // The validator skips ASCII a word at a time: a fault at every alignment
  // after such a run must still be seen.
  for (std::size_t prefix = 0; prefix < 40; ++prefix) {
    const std::string bytes = std::string(prefix, 'a') + "\xE2\x82" + std::string(prefix % 9, 'b');
    SCOPED_TRACE(prefix);
    EXPECT_FALSE(is_valid_utf8(bytes));
    EXPECT_EQ(decode_utf8(bytes), std::string(prefix, 'a') + FFFD + std::string(prefix % 9, 'b'));
  }
}

TEST(TextDecode, CodePointConversions) {
  const std::u32string cps = U"a\u00e9\u20ac\U0001F600";
  EXPECT_EQ(from_u32(cps), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(to_u32(from_u32(cps)), cps);
  // Surrogates and out-of-range values have no UTF-8 form.
  EXPECT_EQ(from_u32(std::u32string{0xD800, U'x', 0x110000}), FFFD + "x" + FFFD);

  std::string out;
  append_utf8(out, U'\u00df');
  append_utf8(out, 0xDFFF);
  EXPECT_EQ(out, "\u00df" + FFFD);

  const std::string s = "a\xE2\x82" "b";
  std::size_t pos = 1;
  EXPECT_EQ(next_cp(s, pos), REPLACEMENT_CHARACTER);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_cp(s, pos), U'b');
}

// ---- Measures and cuts -----------------------------------------------------

TEST(TextCuts, SliceFollowsPythonWithNegativesAndClamping) {
  const std::string s = "h\u00e9llo\U0001F600\u4e16\u754c";  // 8 code points
  EXPECT_EQ(cp_len(s), 8u);
  struct Case {
    std::ptrdiff_t start;
    std::optional<std::ptrdiff_t> stop;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, s},
      {-3, std::nullopt, "\U0001F600\u4e16\u754c"},
      {1, -2, "\u00e9llo\U0001F600"},
      {5, 6, "\U0001F600"},
      {-100, 2, "h\u00e9"},
      {2, 100, "llo\U0001F600\u4e16\u754c"},
      {100, std::nullopt, ""},
      {6, 2, ""},
      {-1, -1, ""},
      {-2, -1, "\u4e16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << ":" << (c.stop ? std::to_string(*c.stop) : "None"));
    EXPECT_EQ(cp_slice(s, c.start, c.stop), c.expected);
  }
  EXPECT_EQ(cp_prefix(s, 6), "h\u00e9llo\U0001F600");
  EXPECT_EQ(cp_prefix(s, 50), s);
  EXPECT_EQ(cp_prefix(s, 0), "");
}

TEST(TextCuts, ByteAndCodePointOffsets) {
  const std::string s = "a\u00e9\U0001F600b";  // bytes: 1 + 2 + 4 + 1
  const std::vector<std::pair<std::size_t, std::size_t>> byte_to = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {7, 3}, {8, 4}, {99, 4}};
  for (const auto& [byte, cp] : byte_to) EXPECT_EQ(byte_to_cp(s, byte), cp) << byte;
  const std::vector<std::pair<std::size_t, std::size_t>> cp_to = {
      {0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, 8}, {9, 8}};
  for (const auto& [cp, byte] : cp_to) EXPECT_EQ(cp_to_byte(s, cp), byte) << cp;
}

// ---- Predicates ------------------------------------------------------------

TEST(TextPredicates, WhitespaceIsExactlyPythonsSet) {
  std::vector<char32_t> spaces;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isspace(c)) spaces.push_back(c);
  }
  const std::vector<char32_t> expected = {
      0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
      0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(spaces, expected);
  // Not whitespace although often taken for it: zero-width space, BOM, Mongolian
  // vowel separator.
  EXPECT_FALSE(isspace(U'\u200B'));
  EXPECT_FALSE(isspace(U'\uFEFF'));
  EXPECT_FALSE(isspace(U'\u180E'));
  EXPECT_TRUE(isspace(" \t\u3000\x1c"));
  EXPECT_FALSE(isspace(""));
  EXPECT_FALSE(isspace(" \u200B"));
}

TEST(TextPredicates, StringPredicatesMatchPython) {
  // Columns: alpha alnum decimal digit numeric upper lower printable identifier.
  struct Case {
    std::string s;
    std::string flags;
  };
  const std::vector<Case> cases = {
      {"", "000000010"},
      {"ABC", "110001011"},
      {"ABC1", "010001011"},
      {"\u01C4", "110001011"},           // DŽ, uppercase
      {"\u01C5", "110000011"},           // Dž, titlecase: neither upper nor lower
      {"\u00DF", "110000111"},           // ß
      {"\u2170", "010010111"},           // small roman numeral one: numeric, lowercase
      {"\u00BD", "010010010"},           // ½
      {"\u0663", "011110010"},           // Arabic-Indic three
      {"\u00B2", "010110010"},           // superscript two: digit, not decimal
      {"\u4E00", "110010011"},           // CJK one: a letter with a numeric value
      {"x_1", "000000111"},
      {"1x", "010000110"},
      {"_", "000000011"},
      {"a b", "000000110"},
      {"\u00AD", "000000000"},           // soft hyphen, Cf
      {"\x7f", "000000000"},
      {"\u00A0", "000000000"},           // Zs other than space is not printable
      {"\U0001F600", "000000010"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.s));
    const std::string got = {
        isalpha(c.s) ? '1' : '0',   isalnum(c.s) ? '1' : '0',   isdecimal(c.s) ? '1' : '0',
        isdigit(c.s) ? '1' : '0',   isnumeric(c.s) ? '1' : '0', isupper(c.s) ? '1' : '0',
        islower(c.s) ? '1' : '0',   isprintable(c.s) ? '1' : '0',
        isidentifier(c.s) ? '1' : '0'};
    EXPECT_EQ(got, c.flags);
  }
}

TEST(TextPredicates, GeneralCategoryAndCjk) {
  const std::vector<std::pair<char32_t, std::string_view>> cases = {
      {U'A', "Lu"}, {U'a', "Ll"}, {0x01C5, "Lt"}, {0x02B0, "Lm"}, {0x4E00, "Lo"},
      {0x0301, "Mn"}, {0x20DD, "Me"}, {0x0903, "Mc"}, {U'7', "Nd"}, {0x2160, "Nl"},
      {0x00BD, "No"}, {U' ', "Zs"}, {0x2028, "Zl"}, {0x2029, "Zp"}, {0x0000, "Cc"},
      {0xFEFF, "Cf"}, {0xE000, "Co"}, {0xD800, "Cs"}, {0x0378, "Cn"}, {0x110000, "Cn"},
      {U'-', "Pd"}, {U'(', "Ps"}, {U')', "Pe"}, {U'_', "Pc"}, {U'!', "Po"},
      {U'+', "Sm"}, {U'$', "Sc"}, {U'^', "Sk"}, {0x00A9, "So"}, {0x00AB, "Pi"}, {0x00BB, "Pf"}};
  for (const auto& [c, cat] : cases) EXPECT_EQ(general_category(c), cat) << std::hex << static_cast<std::uint32_t>(c);

  for (const std::uint32_t c : {0x3400, 0x4DBF, 0x4E00, 0x9FFF, 0xF900, 0xFAFF}) {
    EXPECT_TRUE(is_cjk_ideograph(c)) << std::hex << c;
  }
  for (const std::uint32_t c : {0x33FF, 0x4DC0, 0xA000, 0xF8FF, 0xFB00, 0x20000, 0x61, 0x3042}) {
    EXPECT_FALSE(is_cjk_ideograph(c)) << std::hex << c;
  }
}

// ---- Strip and split -------------------------------------------------------

TEST(TextStrip, UnicodeWhitespaceAndCharacterSets) {
  const std::string s = " \u3000\u00a0\tx y\u2029\u205f\x1c";
  EXPECT_EQ(strip(s), "x y");
  EXPECT_EQ(lstrip(s), "x y\u2029\u205f\x1c");
  EXPECT_EQ(rstrip(s), " \u3000\u00a0\tx y");
  // Zero-width space and BOM are not whitespace, so they stay.
  EXPECT_EQ(strip("\u200b x \ufeff"), "\u200b x \ufeff");
  EXPECT_EQ(strip(" \t\n "), "");

  // chars is a set of code points, never of bytes: "é" must not strip the first
  // byte of another two-byte character.
  EXPECT_EQ(strip("\u00e9\u00e8x\u00e9", "\u00e9"), "\u00e8x");
  EXPECT_EQ(lstrip("xxyzx", "xy"), "zx");
  EXPECT_EQ(rstrip("\U0001F600a\U0001F600\U0001F600", "\U0001F600"), "\U0001F600a");
  EXPECT_EQ(strip("  a  ", ""), "  a  ");
}

TEST(TextSplit, WhitespaceSplitting) {
  EXPECT_EQ(split("  a  b\u3000c\u2028d  "), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(split(""), Strings{});
  EXPECT_EQ(split(" \t\n"), Strings{});
  EXPECT_EQ(split("a\u200bb"), Strings{"a\u200bb"});
  // After maxsplit splits the rest is one part: leading whitespace dropped,
  // trailing kept; from the right, the other way round.
  EXPECT_EQ(split("  a  b c  ", std::nullopt, 1), (Strings{"a", "b c  "}));
  EXPECT_EQ(rsplit("  a  b c  ", std::nullopt, 1), (Strings{"  a  b", "c"}));
  EXPECT_EQ(split("  a b ", std::nullopt, 0), Strings{"a b "});
  EXPECT_EQ(rsplit("  a b ", std::nullopt, 0), Strings{"  a b"});
  EXPECT_EQ(split("   ", std::nullopt, 0), Strings{});
  EXPECT_EQ(rsplit(" a b ", std::nullopt, 5), (Strings{"a", "b"}));
}

TEST(TextSplit, SeparatorSplitting) {
  EXPECT_EQ(split("a,b,,c,", ","), (Strings{"a", "b", "", "c", ""}));
  EXPECT_EQ(split("a,b,,c,", ",", 2), (Strings{"a", "b", ",c,"}));
  EXPECT_EQ(rsplit("a,b,,c,", ",", 2), (Strings{"a,b,", "c", ""}));
  EXPECT_EQ(split("", ","), Strings{""});
  EXPECT_EQ(rsplit("", ","), Strings{""});
  // Occurrences do not overlap, and are found from the end for rsplit.
  EXPECT_EQ(split("aaa", "aa"), (Strings{"", "a"}));
  EXPECT_EQ(rsplit("aaa", "aa"), (Strings{"a", ""}));
  EXPECT_EQ(split("x\u2192y\u2192z", "\u2192"), (Strings{"x", "y", "z"}));
  EXPECT_EQ(split("a b", " ", 0), Strings{"a b"});

  for (auto* fn : {&split, &rsplit}) {
    try {
      fn("abc", "", -1);
      ADD_FAILURE() << "no error for an empty separator";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "empty separator");
    }
  }
}

TEST(TextSplit, SplitlinesOnEveryPythonLineBoundary) {
  const std::string s =
      "x\ny\r\nz\rw\x0bv\x0cu\x1ct\x1ds\x1er\u0085q\u2028p\u2029o\n";
  EXPECT_EQ(splitlines(s),
            (Strings{"x", "y", "z", "w", "v", "u", "t", "s", "r", "q", "p", "o"}));
  EXPECT_EQ(splitlines(s, true),
            (Strings{"x\n", "y\r\n", "z\r", "w\x0b", "v\x0c", "u\x1c", "t\x1d", "s\x1e",
                     "r\u0085", "q\u2028", "p\u2029", "o\n"}));
  EXPECT_EQ(splitlines(""), Strings{});
  EXPECT_EQ(splitlines("\n\n"), (Strings{"", ""}));
  EXPECT_EQ(splitlines("a\r\r\nb", true), (Strings{"a\r", "\r\n", "b"}));
  EXPECT_EQ(splitlines("no end"), Strings{"no end"});
  // Not line boundaries: \x1f (unit separator), U+200B.
  EXPECT_EQ(splitlines("a\x1f" "b\u200bc"), Strings{"a\x1f" "b\u200bc"});
}

// ---- Search, replace, join -------------------------------------------------

TEST(TextSearch, PartitionStartswithReplaceJoin) {
  {
    const auto [head, sep, tail] = partition("k=v=w", "=");
    EXPECT_EQ(head, "k");
    EXPECT_EQ(sep, "=");
    EXPECT_EQ(tail, "v=w");
  }
  {
    const auto [head, sep, tail] = rpartition("k=v=w", "=");
    EXPECT_EQ(head, "k=v");
    EXPECT_EQ(tail, "w");
  }
  {
    const auto p = partition("abc", "=");
    EXPECT_EQ(p.head, "abc");
    EXPECT_EQ(p.sep, "");
    EXPECT_EQ(p.tail, "");
    const auto r = rpartition("abc", "=");
    EXPECT_EQ(r.head, "");
    EXPECT_EQ(r.tail, "abc");
  }
  EXPECT_THROW(partition("abc", ""), ValueError);
  EXPECT_THROW(rpartition("abc", ""), ValueError);

  EXPECT_TRUE(startswith("h\u00e9llo", "h\u00e9"));
  EXPECT_TRUE(startswith("abc", ""));
  EXPECT_FALSE(startswith("ab", "abc"));
  EXPECT_TRUE(endswith("\u4e16\u754c", "\u754c"));
  EXPECT_FALSE(endswith("c", "abc"));

  EXPECT_EQ(replace("a.b.c.d", ".", "::"), "a::b::c::d");
  EXPECT_EQ(replace("a.b.c.d", ".", "", 2), "abc.d");
  EXPECT_EQ(replace("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace("abc", "x", "y"), "abc");
  // An empty pattern matches between characters (code points, not bytes).
  EXPECT_EQ(replace("\u00e9\U0001F600", "", "-"), "-\u00e9-\U0001F600-");
  EXPECT_EQ(replace("abc", "", "-", 2), "-a-bc");
  EXPECT_EQ(replace("", "", "x"), "x");
  EXPECT_EQ(replace("abc", "", "-", 0), "abc");

  EXPECT_EQ(join(", ", {"a", "b", "c"}), "a, b, c");
  EXPECT_EQ(join("-", Strings{}), "");
  EXPECT_EQ(join("", Strings{"x", "", "y"}), "xy");
  const std::vector<std::string_view> views = {"\u00e9", "\u4e16"};
  EXPECT_EQ(join("/", views), "\u00e9/\u4e16");
}

// ---- Case and normalisation ------------------------------------------------

TEST(TextCase, FullMappingsAndFolding) {
  EXPECT_EQ(upper("stra\u00dfe"), "STRASSE");
  EXPECT_EQ(upper("\ufb01"), "FI");
  EXPECT_EQ(upper("\u0149"), "\u02bcN");
  EXPECT_EQ(lower("\u0130"), "i\u0307");  // İ -> i + combining dot, not Turkish
  EXPECT_EQ(upper("i"), "I");
  // A capital sigma lowers to the final form only at the end of a word.
  EXPECT_EQ(lower("\u0391\u03a3 \u038c\u03a3\u039f\u03a3"), "\u03b1\u03c2 \u03cc\u03c3\u03bf\u03c2");
  EXPECT_EQ(casefold("Stra\u00dfe"), "strasse");
  EXPECT_EQ(casefold("\u1e9e"), "ss");      // capital sharp s
  EXPECT_EQ(casefold("\u03c2"), "\u03c3");  // final sigma folds to sigma
  EXPECT_EQ(lower("\u1e9e"), "\u00df");
  EXPECT_EQ(lower("MiXeD 123"), "mixed 123");
  EXPECT_EQ(upper("MiXeD 123"), "MIXED 123");
  // Ill-formed input is decoded first, never dropped.
  EXPECT_EQ(upper("a\xFF" "b"), "A" + FFFD + "B");
}

TEST(TextCase, NormalisationForms) {
  EXPECT_EQ(nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(nfd("\u00c5"), "A\u030a");
  EXPECT_EQ(nfc("\ufb01"), "\ufb01");
  EXPECT_EQ(nfkc("\ufb01"), "fi");
  EXPECT_EQ(nfkc("\u2460"), "1");
  EXPECT_EQ(nfkc("\uff21\uff22"), "AB");  // fullwidth letters
  EXPECT_EQ(nfc("\u1e9b\u0323"), "\u1e9b\u0323");
  EXPECT_EQ(nfd("\u1e9b\u0323"), "\u017f\u0323\u0307");
  EXPECT_EQ(nfkc("\u1e9b\u0323"), "\u1e69");
  EXPECT_EQ(nfkd("\u1e9b\u0323"), "s\u0323\u0307");
  EXPECT_EQ(nfc("plain"), "plain");
  EXPECT_EQ(nfc("\xC3"), FFFD);
}

}  // namespace
}  // namespace kavri::rt::text
