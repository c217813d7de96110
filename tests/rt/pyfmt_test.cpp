/*
 * Checks that floats, strings, JSON values and % formats turn into the text Python gives, and that
 * rounding works on the exact binary value. Larger tests walk a table of inputs and expected
 * results in one loop and stream the input or expected text to label a failed row. The error table
 * also checks the exception type, by which handler caught it. The tests share only two constants,
 * so their order does not matter.
 */
#include "kavri/rt/pyfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"

namespace kavri::rt::pyfmt {
namespace {

using json = nlohmann::ordered_json;
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN is unequal to itself, so it is checked through its printed text, std::isnan or an expected
// exception, not by comparing values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected strings below are what CPython 3.11 prints.

TEST(FloatReprTest, MatchesPythonRepr) {
  // The exponent form starts below 1e-04 and at 1e16. Digits are the shortest that read back as
  // the same double: 12345678901234567.0 lies above 2^53, where doubles are 2 apart, so it is
  // stored, and printed, as ending in 568.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.5e300, "1.5e+300"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {123.456, "123.456"},
      {-1e-7, "-1e-07"},
      {1e22, "1e+22"},
      {100.0, "100.0"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNaN, "nan"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(float_repr(x), want) << want;
}

TEST(PyReprTest, StringsChooseQuotesAndEscapeLikePython) {
  const std::pair<const char*, const char*> cases[] = {
      {"it's", R"("it's")"},
      {R"(say "hi")", R"('say "hi"')"},
      {R"(both ' and ")", R"('both \' and "')"},
      {R"(back\slash)", R"('back\\slash')"},
      {"tab\there\nnl\rcr", R"('tab\there\nnl\rcr')"},
      {"\x07\x1b\x7f", R"('\x07\x1b\x7f')"},
      // U+0080, U+009F (controls), U+00A0 (a space separator), U+00AD (format), é
      {"\u0080\u009f\u00a0\u00ad\u00e9", "'\\x80\\x9f\\xa0\\xad\u00e9'"},
      {"日本語", "'日本語'"},
      {"\u200b\u2028\u2029\u3000\ufeff\ue000", R"('\u200b\u2028\u2029\u3000\ufeff\ue000')"},
      {"\U0001F600\U000E0001\U0010FFFF", "'\U0001F600\\U000e0001\\U0010ffff'"},
      {"\u0378", R"('\u0378')"},  // unassigned
      {" ", "' '"},
      {"", "''"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(py_repr(s), want) << want;
  // The length is passed because a string built from the bare literal would end at the NUL.
  EXPECT_EQ(py_repr(std::string("a\0b", 3)), R"('a\x00b')");
}

TEST(PyReprTest, IllFormedUtf8IsShownByteByByteAsSurrogateEscapes) {
  // Python: b'a\xff\xe2\x82b'.decode('utf-8', 'surrogateescape')
  EXPECT_EQ(py_repr(std::string_view("a\xff\xe2\x82" "b")), R"('a\udcff\udce2\udc82b')");
  EXPECT_EQ(py_repr(std::string_view("\xed\xa0\x80")), R"('\udced\udca0\udc80')");
}

TEST(PyReprTest, OtherValues) {
  EXPECT_EQ(py_repr(true), "True");
  EXPECT_EQ(py_repr(false), "False");
  EXPECT_EQ(py_repr_none(), "None");
  EXPECT_EQ(py_repr(-42), "-42");
  EXPECT_EQ(py_repr(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(py_repr(2.0), "2.0");
  EXPECT_EQ(py_repr(std::vector<std::string>{"a", "it's"}), R"(['a', "it's"])");
  EXPECT_EQ(py_repr(std::vector<std::string>{}), "[]");

  json j = json::object();
  j["a"] = 1;
  j["b"] = json::array({true, nullptr, 1.0, "x\n"});
  j["c"] = json::object();
  j["d"] = json::array();
  j["e"] = 18446744073709551615u;
  EXPECT_EQ(py_repr(j), R"({'a': 1, 'b': [True, None, 1.0, 'x\n'], 'c': {}, 'd': [], 'e': 18446744073709551615})");
  EXPECT_EQ(py_repr(json("s")), "'s'");
}

TEST(PyStrTest, DiffersFromReprOnlyForStrings) {
  EXPECT_EQ(py_str("it's"), "it's");
  EXPECT_EQ(py_str(std::string("x")), "x");
  EXPECT_EQ(py_str(json("x")), "x");
  // Only a top-level string is printed bare; inside a list it goes through repr and keeps its
  // quotes.
  EXPECT_EQ(py_str(json::array({"x"})), "['x']");
  EXPECT_EQ(py_str_none(), "None");
  EXPECT_EQ(py_str(1.0), "1.0");
  EXPECT_EQ(py_str(true), "True");
  EXPECT_EQ(py_str(7), "7");
}

TEST(PercentFormatTest, MatchesPythonOperator) {
  struct Case {
    const char* fmt;
    // Consumed left to right. A * takes its own argument before the value, so {5, 3} with %*d
    // means width 5, value 3.
    std::vector<PyArg> args;
    const char* want;
  };
  // Precision is applied before width. %.3r cuts the finished repr 'abc' to its first three
  // characters, 'ab, and %08.3d turns -5 into -005, then pads to -0000005. A minus flag overrides
  // zero padding. %d truncates towards zero, so -3.99 gives -3. A negative * width means
  // left-align, and a negative * precision counts as 0, which rounds 1.5 to 2.
  const Case cases[] = {
      {"%s|%r", {"it's", "it's"}, R"(it's|"it's")"},
      {"%s %s %s %s", {true, None, 1.0, -0.0}, "True None 1.0 -0.0"},
      {"%r %r", {None, 2}, "None 2"},
      {"%.3r", {"abc"}, "'ab"},
      {"%.2s|%5s|%-5s|%05s", {"h\u00e9llo", "\u00e9", "ab", "ab"}, "h\u00e9|    \u00e9|ab   |   ab"},
      {"%d %i %u", {42, -7, 3}, "42 -7 3"},
      {"%d %d %d %d", {3.99, -3.99, -0.5, true}, "3 -3 0 1"},
      {"%i", {1e20}, "100000000000000000000"},
      {"%d", {std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {"%+05d|% d|% +d|%.3d|%08.3d|%-08d|%0-5d|", {42, 42, 3, -5, -5, -5, 3},
       "+0042| 42|+3|-005|-0000005|-5      |3    |"},
      {"%x %X %o %x", {255, -255, -8, true}, "ff -FF -10 1"},
      {"%#x %#o %#X %#x %#.3x %#08.3x", {255, 8, 255, 0, 5, 5}, "0xff 0o10 0XFF 0x0 0x005 0x000005"},
      {"%f %.2f %.0f %#.0f", {3.14159, 2.675, 2.5, 3.0}, "3.141590 2.67 2 3."},
      {"%.1f %.1f %10.4f| %-+5.1f|", {0.25, 0.35, 3.14159, 2.25}, "0.2 0.3     3.1416| +2.2 |"},
      {"%e %.3e %-10.2e| %E %.0e", {0.0, 12345.6789, -3.14159, 1.5, 2.5},
       "0.000000e+00 1.235e+04 -3.14e+00 | 1.500000E+00 2e+00"},
      {"%g %g %g %g %.0g %.1g %#g %G", {1e-5, 123456789.0, 0.0001, 1e16, 123.0, 0.05, 3.0, 1e-10},
       "1e-05 1.23457e+08 0.0001 1e+16 1e+02 0.05 3.00000 1E-10"},
      {"%f %e", {true, 3}, "1.000000 3.000000e+00"},
      {"%f|%010f|%010f|%+f|%F|%5.1f", {kNaN, kInf, -kInf, kNaN, kInf, -kInf},
       "nan|0000000inf|-000000inf|+nan|INF| -inf"},
      {"%c%c%5c|", {65, "\u00e9", "a"}, "A\u00e9    a|"},
      {"%*d|%-*d|%*s|%.*f", {5, 3, -5, 3, true, "a", -2, 1.5}, "    3|3    |a|2"},
      {"%ld %hd %Lf", {5, 6, 1.0}, "5 6 1.000000"},
      {"100%% %s %%", {"sure"}, "100% sure %"},
      {"\u00e9 no conversions", {}, "\u00e9 no conversions"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.fmt, c.args), c.want) << c.fmt;
}

TEST(PercentFormatTest, ErrorsCarryPythonTypesAndMessages) {
  struct Case {
    const char* fmt;
    std::vector<PyArg> args;
    const char* message;
    // True if TypeError is expected, false if ValueError.
    bool type_error;
  };
  // The argument is fetched before the conversion character is judged: %5% reports a missing
  // argument if there is none, otherwise an unsupported '%'. The index counts code points, so in
  // é%q the q is at 2, although its byte offset is 3.
  const Case cases[] = {
      {"%s %s", {1}, "not enough arguments for format string", true},
      {"%s", {}, "not enough arguments for format string", true},
      {"%5%", {}, "not enough arguments for format string", true},
      {"%s", {1, 2}, "not all arguments converted during string formatting", true},
      {"abc", {1}, "not all arguments converted during string formatting", true},
      {"%d", {"a"}, "%d format: a real number is required, not str", true},
      {"%i", {None}, "%i format: a real number is required, not NoneType", true},
      {"%x", {1.5}, "%x format: an integer is required, not float", true},
      {"%o", {"a"}, "%o format: an integer is required, not str", true},
      {"%f", {"a"}, "must be real number, not str", true},
      {"%e", {None}, "must be real number, not NoneType", true},
      {"%c", {"ab"}, "%c requires int or char", true},
      {"%c", {1.5}, "%c requires int or char", true},
      {"%*d", {"a", 3}, "* wants int", true},
      {"%(a)s", {1}, "format requires a mapping", true},
      {"%q", {1}, "unsupported format character 'q' (0x71) at index 1", false},
      {"\u00e9%q", {1}, "unsupported format character 'q' (0x71) at index 2", false},
      {"%\u00e9", {1}, "unsupported format character '?' (0xe9) at index 1", false},
      {"%5%x", {1}, "unsupported format character '%' (0x25) at index 2", false},
      {"abc%", {}, "incomplete format", false},
      {"%d", {kNaN}, "cannot convert float NaN to integer", false},
      {"%d", {kInf}, "cannot convert float infinity to integer", false},
      {"%c", {0x110000}, "%c arg not in range(0x110000)", false},
  };
  for (const auto& c : cases) {
    try {
      percent_format(c.fmt, c.args);
      ADD_FAILURE() << c.fmt << " did not raise";
    } catch (const TypeError& e) {
      EXPECT_TRUE(c.type_error) << c.fmt;
      EXPECT_STREQ(e.what(), c.message) << c.fmt;
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.type_error) << c.fmt;
      EXPECT_STREQ(e.what(), c.message) << c.fmt;
    }
  }
}

TEST(PyRoundTest, RoundsTheExactBinaryValueTiesToEven) {
  EXPECT_EQ(py_round(0.5), 0);
  EXPECT_EQ(py_round(1.5), 2);
  EXPECT_EQ(py_round(2.5), 2);
  EXPECT_EQ(py_round(-0.5), 0);
  EXPECT_EQ(py_round(-2.7), -3);
  EXPECT_THROW(py_round(kNaN), ValueError);
  EXPECT_THROW(py_round(kInf), ValueError);
  // Finite, but beyond the largest signed 64-bit integer, 9223372036854775807, so it is refused.
  EXPECT_THROW(py_round(1e19), ValueError);

  const struct {
    double x;
    // Negative values round left of the decimal point. With -2, 1250.0 is 12.5 hundreds, an exact
    // tie, and goes to 1200; the next double above it goes to 1300.
    int ndigits;
    double want;
  } cases[] = {
      {2.675, 2, 2.67},  // 2.67499999... in binary
      {0.125, 2, 0.12},  // an exact tie: to even
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {1.23456789, 4, 1.2346},
      {1234.5, -1, 1230.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {1250.0000000000002, -2, 1300.0},
      {600.0, -3, 1000.0},
      {600.0, -4, 0.0},
      {999.9, -3, 1000.0},
      {1e300, -301, 0.0},
      {5e-324, 400, 5e-324},
      {0.1, 1000, 0.1},
      {123.456, -400, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(py_round(c.x, c.ndigits), c.want) << c.x << " " << c.ndigits;
    // Rounding must be symmetric about zero. Where want is 0.0 this cannot see the sign, because
    // -0.0 == 0.0, hence the signbit check below.
    EXPECT_EQ(py_round(-c.x, c.ndigits), -c.want) << -c.x << " " << c.ndigits;
  }
  EXPECT_TRUE(std::signbit(py_round(-0.4, 0)));  // round(-0.4, 0) == -0.0
  EXPECT_TRUE(std::isnan(py_round(kNaN, 2)));
  EXPECT_EQ(py_round(kInf, 2), kInf);
  // Rounded to one digit this is 2e308, above the largest double, so an error is expected instead
  // of infinity.
  EXPECT_THROW(py_round(1.7976931348623157e308, -308), ValueError);
}

}  // namespace
}  // namespace kavri::rt::pyfmt
