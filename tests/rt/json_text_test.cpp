/*
 * Pins down the exact text the JSON writer produces and the values and error messages the reader
 * gives back. One sample document, built afresh on each call, runs through the default, compact,
 * indented and sorted forms, and smaller inputs cover escapes, number limits and refusals. The
 * reader tests often write the parsed value out again and compare text, so they rely on the writer
 * being right. Objects keep their insertion order, which is why key order counts in the expected
 * strings.
 */
#include "kavri/rt/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"

namespace kavri::rt::json_text {
namespace {

using json = nlohmann::ordered_json;
using namespace std::string_view_literals;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected bytes below are what CPython 3.11's json.dumps writes for the same value.
json sample() {
  // The keys go in unsorted, with a pair that differs only in case and one outside ASCII, so that
  // insertion order and sorted order give different text.
  json nested = json::object();
  nested["z"] = true;
  nested["a"] = nullptr;
  nested["\u00e9"] = json::array();
  nested["b"] = json::object();
  nested["B"] = json::array({false});
  json j = json::object();
  // The last character lies above U+FFFF and needs a surrogate pair in ASCII output: 0x1F600 -
  // 0x10000 = 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
  j["name"] = "caf\u00e9 \u2615 \U0001F600";
  j["ctrl"] = "a\"b\\c/\n\r\t\b\f\x01\x1f";
  // Chosen for the float format: whole values keep ".0", exponents have a sign and at least two
  // digits (1e16 becomes 1e+16), and negative zero keeps its sign.
  j["floats"] = json::array({1.0, 1e-05, 1e16, 0.1, -0.0, kNaN, kInf, -kInf, 1.5e300, 123.456});
  // The last two are the largest signed and unsigned 64-bit values; the second would come out as
  // -1 if it were written through a signed type.
  j["ints"] = json::array({0, -1, std::numeric_limits<std::int64_t>::max(),
                           std::numeric_limits<std::uint64_t>::max()});
  j["nested"] = nested;
  j["zh"] = "\u65e5\u672c\u8a9e";
  return j;
}

TEST(JsonDumpsTest, DefaultForm) {
  EXPECT_EQ(dumps(sample()),
            R"({"name": "caf\u00e9 \u2615 \ud83d\ude00", "ctrl": "a\"b\\c/\n\r\t\b\f\u0001\u001f", )"
            R"("floats": [1.0, 1e-05, 1e+16, 0.1, -0.0, NaN, Infinity, -Infinity, 1.5e+300, 123.456], )"
            R"("ints": [0, -1, 9223372036854775807, 18446744073709551615], )"
            R"("nested": {"z": true, "a": null, "\u00e9": [], "b": {}, "B": [false]}, )"
            R"("zh": "\u65e5\u672c\u8a9e"})");
  EXPECT_EQ(dumps_default(sample()), dumps(sample()));
}

TEST(JsonDumpsTest, CompactFormKeepsUtf8) {
  // Leaving non-ASCII text as UTF-8 does not switch off escaping: quotes, backslashes and control
  // characters are still escaped.
  EXPECT_EQ(dumps_compact(sample()),
            R"({"name":"café ☕ 😀","ctrl":"a\"b\\c/\n\r\t\b\f\u0001\u001f",)"
            R"("floats":[1.0,1e-05,1e+16,0.1,-0.0,NaN,Infinity,-Infinity,1.5e+300,123.456],)"
            R"("ints":[0,-1,9223372036854775807,18446744073709551615],)"
            R"("nested":{"z":true,"a":null,"é":[],"b":{},"B":[false]},"zh":"日本語"})");
}

TEST(JsonDumpsTest, IndentedForms) {
  // Empty containers stay on one line as [] and {}, even where everything around them is broken
  // up.
  EXPECT_EQ(dumps_indent(sample(), 2), R"({
  "name": "caf\u00e9 \u2615 \ud83d\ude00",
  "ctrl": "a\"b\\c/\n\r\t\b\f\u0001\u001f",
  "floats": [
    1.0,
    1e-05,
    1e+16,
    0.1,
    -0.0,
    NaN,
    Infinity,
    -Infinity,
    1.5e+300,
    123.456
  ],
  "ints": [
    0,
    -1,
    9223372036854775807,
    18446744073709551615
  ],
  "nested": {
    "z": true,
    "a": null,
    "\u00e9": [],
    "b": {},
    "B": [
      false
    ]
  },
  "zh": "\u65e5\u672c\u8a9e"
})");

  DumpOptions sorted;
  sorted.indent = 2;
  sorted.sort_keys = true;
  sorted.ensure_ascii = false;
  // The long number arrays are dropped only to keep the expected text short. Sorting has to reach
  // the nested object too, whose keys come out as B, a, b, z, é.
  json small = sample();
  small.erase("floats");
  small.erase("ints");
  EXPECT_EQ(dumps(small, sorted), R"({
  "ctrl": "a\"b\\c/\n\r\t\b\f\u0001\u001f",
  "name": "café ☕ 😀",
  "nested": {
    "B": [
      false
    ],
    "a": null,
    "b": {},
    "z": true,
    "é": []
  },
  "zh": "日本語"
})");

  // An indent of 0 is not the same as no indent: lines still break, only without leading spaces.
  EXPECT_EQ(dumps_indent(json::array({json::array(), json::object(), json::array({1})}), 0),
            "[\n[],\n{},\n[\n1\n]\n]");
  // Explicit separators are used as given, trailing space and all.
  DumpOptions odd;
  odd.indent = 1;
  // When indenting without explicit separators the item separator has no trailing space, as the
  // forms above show; given ", " it keeps the space before the line break.
  odd.separators = std::pair<std::string, std::string>(", ", ": ");
  EXPECT_EQ(dumps(json::parse(R"({"a":[1,2]})"), odd), "{\n \"a\": [\n  1, \n  2\n ]\n}");
}

TEST(JsonDumpsTest, SortKeysOnOneLineUsesCodePointOrder) {
  DumpOptions o;
  o.sort_keys = true;
  // Capitals come first because B is 0x42 and a is 0x61, while é at 0xE9 follows z at 0x7A.
  EXPECT_EQ(dumps(sample()["nested"], o), R"({"B": [false], "a": null, "b": {}, "z": true, "\u00e9": []})");
  json astral = json::object();
  astral["\U0001F600"] = 1;  // above every BMP key, as code points (not UTF-16 units) sort
  // Compared by UTF-16 units this key would start with 0xD83D and sort before 0xFFFF, reversing
  // the two. Byte order of UTF-8 agrees with code point order.
  astral["\uffff"] = 2;
  EXPECT_EQ(dumps(astral, o), R"({"\uffff": 2, "\ud83d\ude00": 1})");
}

TEST(JsonDumpsTest, StringEscapesAndIllFormedUtf8) {
  // Each input is written in both forms. The first needs the sv suffix, since a plain literal
  // would end at its NUL, and shows that 0x7F is escaped only in ASCII form. For ill-formed bytes,
  // a sequence that starts correctly but is cut short becomes one U+FFFD, while bytes that cannot
  // continue a sequence are replaced one by one: F0 9F 98 gives one, but F0 80 80 gives three,
  // because 80 may not follow F0.
  const struct {
    std::string_view in;
    const char* ascii;
    const char* raw;
  } cases[] = {
      {"\x00\x01\x1f\x7f"sv, R"("\u0000\u0001\u001f\u007f")", "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\U0001F600", R"("\u2028\ud83d\ude00")", "\"\u2028\U0001F600\""},
      {"a\xff" "b", R"("a\ufffdb")", "\"a\uFFFDb\""},
      {"\xe2\x82" "z", R"("\ufffdz")", "\"\uFFFDz\""},                       // truncated: one
      {"\xf0\x80\x80", R"("\ufffd\ufffd\ufffd")", "\"\uFFFD\uFFFD\uFFFD\""},  // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", "\"\uFFFD\uFFFD\uFFFD\""},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", "\"\uFFFD\uFFFD\uFFFD\uFFFD\""},
      {"\xc0\xaf", R"("\ufffd\ufffd")", "\"\uFFFD\uFFFD\""},
      {"\xf0\x9f\x98", R"("\ufffd")", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dumps_string(c.in), c.ascii);
    EXPECT_EQ(dumps_string(c.in, false), c.raw);
  }
  // Keys go through the same writer and never throw either.
  json j = json::object();
  j["k\xff"] = "v";
  EXPECT_EQ(dumps_compact(j), "{\"k\uFFFD\":\"v\"}");
}

TEST(JsonDumpsTest, RefusedNonFiniteFloatsRaise) {
  DumpOptions o;
  o.allow_nan = false;
  // Finite floats must still pass; the option refuses only NaN and the infinities.
  EXPECT_EQ(dumps(json::array({1.5}), o), "[1.5]");
  for (double x : {kNaN, kInf, -kInf}) {
    try {
      dumps(json::array({x}), o);
      ADD_FAILURE() << "no error for " << x;
    } catch (const ValueError& e) {
      // The whole message is compared, so on one line the offending value must not be added to it.
      EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
    }
  }
  // Python's indenting encoder appends the value.
  o.indent = 2;
  try {
    dumps(json::array({kInf}), o);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant: inf");
  }
}

TEST(JsonDumpsTest, ScalarsAndEmptyContainers) {
  EXPECT_EQ(dumps(json(nullptr)), "null");
  EXPECT_EQ(dumps(json(true)), "true");
  EXPECT_EQ(dumps(json(-5)), "-5");
  // The ".0" is what lets the reader tell a float from an integer when the text is parsed again.
  EXPECT_EQ(dumps(json(2.0)), "2.0");
  EXPECT_EQ(dumps_indent(json::array()), "[]");
  EXPECT_EQ(dumps_indent(json::object()), "{}");
  // A binary value has no JSON form, so it is refused by its type rather than written as something
  // else.
  EXPECT_THROW(dumps(json::binary({1, 2})), TypeError);
}

TEST(JsonLoadsTest, KeepsOrderKindsAndRoundTrips) {
  const std::string text = dumps(sample());
  const json back = loads(text);
  // Compares text and not values: the sample contains NaN, which is not equal to itself, so
  // comparing the two documents would fail even after a perfect round trip.
  EXPECT_EQ(dumps(back), text);
  EXPECT_EQ(dumps_compact(loads(dumps_compact(sample()))), dumps_compact(sample()));
  EXPECT_EQ(dumps(loads(dumps_indent(sample()))), text);

  // A decimal point or an exponent makes a number a float, whatever its value: 1 and -0 are
  // integers, 1.0 and 1E5 are floats.
  const json v = loads(R"([1, 1.0, -0, -0.0, 1E5, 1.5e-3, true, null, "\/\u00e9\ud83d\ude00"])");
  EXPECT_TRUE(v[0].is_number_integer());
  EXPECT_TRUE(v[1].is_number_float());
  EXPECT_TRUE(v[2].is_number_integer());
  // Looks at the sign bit because -0.0 == 0.0 holds, so an equality check would not notice a lost
  // sign.
  EXPECT_TRUE(std::signbit(v[3].get<double>()));
  EXPECT_EQ(v[4].get<double>(), 100000.0);
  EXPECT_EQ(v[5].get<double>(), 0.0015);
  EXPECT_TRUE(v[6].is_boolean());
  EXPECT_EQ(v[8].get<std::string>(), "/\u00e9\U0001F600");

  const json keys = loads(R"({"b": 1, "a": {"y": [], "x": {}}})");
  EXPECT_EQ(dumps(keys), R"({"b": 1, "a": {"y": [], "x": {}}})");
}

TEST(JsonLoadsTest, BigIntegersNonFiniteAndOddInput) {
  EXPECT_EQ(loads("9223372036854775807").get<std::int64_t>(), 9223372036854775807);
  EXPECT_EQ(loads("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  // Too large for a signed 64-bit integer but not for an unsigned one, so it stays exact.
  const json u = loads("18446744073709551615");
  EXPECT_TRUE(u.is_number_unsigned());
  EXPECT_EQ(u.get<std::uint64_t>(), 18446744073709551615u);
  // Beyond both integer types the value becomes the nearest double, which loses digits but does
  // not raise.
  const json big = loads("123456789012345678901234567890");
  EXPECT_TRUE(big.is_number_float());
  EXPECT_EQ(big.get<double>(), 1.2345678901234568e29);
  EXPECT_TRUE(loads("-18446744073709551616").is_number_float());

  // The exponent alone does not decide underflow, since the digits before it count too: 1000e-326
  // is 1e-323, which a subnormal double can still hold, while 1000e-330 is 1e-327 and becomes
  // zero. Overflow gives infinity, and a negative number that underflows keeps its sign.
  EXPECT_EQ(dumps(loads("[1e400, -1e400, 1e-400, -1e-400, 0.0000001e-400, 1000e-326, 1000e-330]")),
            "[Infinity, -Infinity, 0.0, -0.0, 0.0, 1e-323, 0.0]");
  const json nf = loads("[NaN, Infinity, -Infinity]");
  EXPECT_TRUE(std::isnan(nf[0].get<double>()));
  EXPECT_EQ(nf[1].get<double>(), kInf);
  EXPECT_EQ(nf[2].get<double>(), -kInf);

  // These four characters are all the whitespace accepted around a value; a form feed counts as
  // extra data in the error table below.
  EXPECT_EQ(loads(" \t\n\r1 \t\n\r").get<int>(), 1);
  EXPECT_EQ(loads("\xEF\xBB\xBF[1]"), json::array({1}));
  // Lone surrogates cannot live in UTF-8 text; the pair still combines.
  EXPECT_EQ(loads(R"("\ud800\u0041\udc00x")").get<std::string>(), "\uFFFDA\uFFFDx");
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(loads("\"a\xff" "b\"").get<std::string>(), "a\uFFFDb");
}

TEST(JsonLoadsTest, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_EQ(dumps(loads(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // Enough members that lookups go through the index.
  std::string text = "{";
  for (int k = 0; k < 40; ++k) text += "\"k" + std::to_string(k) + "\": " + std::to_string(k) + ", ";
  // Repeats an early key and the most recent one, then adds a fresh key, to check that lookups
  // still find the right members and new ones go to the end: 40 + 1 = 41.
  text += R"("k3": "last", "k39": null, "new": 1})";
  const json j = loads(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 41u);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[3], "k3");
  EXPECT_EQ(keys[40], "new");
  EXPECT_EQ(j["k3"], "last");
  EXPECT_TRUE(j["k39"].is_null());
}

TEST(JsonLoadsTest, ErrorsReadLikePython) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {" ", "Expecting value: line 1 column 2 (char 1)"},
      {"{", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {R"({"a")", "Expecting ':' delimiter: line 1 column 5 (char 4)"},
      {R"({"a" 1})", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {R"({"a":1,})", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {R"({"a":1 "b"})", "Expecting ',' delimiter: line 1 column 8 (char 7)"},
      {"{1:2}", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"[", "Expecting value: line 1 column 2 (char 1)"},
      {"[01]", "Expecting ',' delimiter: line 1 column 3 (char 2)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\"\\", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("\ud800\")", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {R"("a\x")", "Invalid \\escape: line 1 column 3 (char 2)"},
      {R"("a\u12")", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
      {R"("a\u12g4")", "Invalid \\uXXXX escape: line 1 column 4 (char 3)"},
      {R"("\u1234)", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {R"("\ud800\u12")", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\x01\"", "Invalid control character at: line 1 column 2 (char 1)"},
      {"-", "Expecting value: line 1 column 1 (char 0)"},
      {"-Inf", "Expecting value: line 1 column 1 (char 0)"},
      {"nul", "Expecting value: line 1 column 1 (char 0)"},
      {"\u00e91", "Expecting value: line 1 column 1 (char 0)"},
      {"01", "Extra data: line 1 column 2 (char 1)"},
      {"1.", "Extra data: line 1 column 2 (char 1)"},
      {"1e", "Extra data: line 1 column 2 (char 1)"},
      {"nulls", "Extra data: line 1 column 5 (char 4)"},
      {R"({"a":1}x)", "Extra data: line 1 column 8 (char 7)"},
      {"1 2", "Extra data: line 1 column 3 (char 2)"},
      {"1\x0c", "Extra data: line 1 column 2 (char 1)"},
      {"\"\u00e9\" x", "Extra data: line 1 column 5 (char 4)"},  // positions count code points
      {"[1,\n 2,\n x]", "Expecting value: line 3 column 2 (char 9)"},
  };
  for (const auto& [text, message] : cases) {
    try {
      // Messages are compared in full below, so changing the wording or a position in the reader
      // means changing this table.
      loads(text);
      ADD_FAILURE() << text << " parsed";
    } catch (const JSONDecodeError& e) {
      EXPECT_STREQ(e.what(), message) << text;
      EXPECT_STREQ(e.type_name(), "JSONDecodeError");
    }
  }
  try {
    loads("[1,\n 2,\n x]");
  } catch (const ValueError& e) {  // a kind of ValueError, with its parts
    // A cast to a reference throws std::bad_cast when the type is wrong, so another kind of
    // ValueError fails the test here.
    const auto& d = dynamic_cast<const JSONDecodeError&>(e);
    EXPECT_EQ(d.msg(), "Expecting value");
    EXPECT_EQ(d.pos(), 9u);
    EXPECT_EQ(d.lineno(), 3u);
    EXPECT_EQ(d.colno(), 2u);
  }
}

TEST(JsonLoadsTest, RefusingNonFiniteConstants) {
  LoadOptions strict;
  strict.allow_nan = false;
  EXPECT_EQ(loads("[1.5]", strict), json::array({1.5}));
  // The constants are refused on their own, inside an array, and after a value that has already
  // been read.
  for (const char* text : {"NaN", "[Infinity]", "[1, -Infinity]"}) {
    EXPECT_THROW(loads(text, strict), JSONDecodeError) << text;
  }
}

TEST(JsonLoadsTest, DeepNestingRaisesInsteadOfCrashing) {
  // Nothing closes these brackets, so the text is an error in any case; the point is that it ends
  // in an exception and not in an exhausted stack.
  EXPECT_THROW(loads(std::string(100000, '[')), JSONDecodeError);
  // This text is balanced and valid, so only the depth limit can refuse it. With the 500 levels
  // accepted below, the default limit lies somewhere between the two.
  EXPECT_THROW(loads(std::string(2000, '[') + std::string(2000, ']')), JSONDecodeError);
  std::string ok = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(dumps(loads(ok)), ok);
  LoadOptions shallow;
  // Objects and arrays count alike: {"a": [1]} is two levels deep and just fits, and one more
  // array makes three.
  shallow.max_depth = 2;
  EXPECT_NO_THROW(loads(R"({"a": [1]})", shallow));
  EXPECT_THROW(loads(R"({"a": [[1]]})", shallow), JSONDecodeError);
}

}  // namespace
}  // namespace kavri::rt::json_text
