/*
 * Builds the text that Python's repr(), str(), % operator and round() would give for C++ values.
 * Plain values go through the py_repr and py_str overloads, and JSON is walked recursively so that
 * nested values use the same rules. percent_format parses one directive at a time into a
 * Directive, takes the next argument, and hands both to a formatter that converts the value and
 * then pads it. c_format is the common route to printf for real numbers: the % conversions and
 * py_round both rely on it to print digits independently of the process locale. Bad formats,
 * mismatched arguments and unrepresentable results surface as TypeError or ValueError.
 */
#include "kavri/rt/pyfmt.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::rt::pyfmt {

namespace {

using text::append_utf8;

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` hex digits of v, most significant first, with leading zeros: v = 0x0A
// and digits = 2 give "0a". Higher bits are dropped, so the caller picks a width that holds the
// value.
void append_hex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Python's str.isprintable for one code point.
bool is_printable(char32_t cp) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it has to be accepted before the switch
  // rejects that category.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

// Advances by whatever length decode_step reports, so a malformed sequence counts once per step,
// in the same units that take_code_points cuts by.
std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += text::decode_step(s, i).len) ++n;
  return n;
}

// The first n code points of s.
std::string_view take_code_points(std::string_view s, std::size_t n) {
  // The cut falls on a decode step, so a multi-byte character is never split. When n exceeds the
  // count, all of s comes back. The result views s and must not outlive it.
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += text::decode_step(s, i).len;
    --n;
  }
  return s.substr(0, i);
}

std::string repr_bytes(const std::vector<std::uint8_t>& bytes) {
  bool has_single = false, has_double = false;
  for (auto b : bytes) {
    has_single |= b == '\'';
    has_double |= b == '"';
  }
  // Double quotes are used only when the data holds a single quote and no double quote: it's
  // becomes b"it's". When both occur, single quotes delimit and the inner ones are escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += quote;
  for (auto b : bytes) {
    if (b == quote || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b >= 0x7F) {
      // Bytes have no character meaning beyond ASCII, so everything from 0x7F up is escaped too:
      // 0xFF becomes \xff.
      out += "\\x";
      append_hex(out, b, 2);
    } else {
      out += static_cast<char>(b);
    }
  }
  out += quote;
  return out;
}

// Appends to out instead of returning strings, so nested containers share one buffer. Recursion
// goes one level deeper per nested array or object, and members appear in the order ordered_json
// keeps, which is insertion order.
void append_json_repr(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
      out += "None";
      return;
    case T::boolean:
      out += v.get<bool>() ? "True" : "False";
      return;
    case T::number_integer:
      out += py_repr_int(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      // Unsigned values have their own path because those above the int64 maximum would turn
      // negative if read as int64_t.
      out += py_repr_uint(v.get<std::uint64_t>());
      return;
    case T::number_float:
      out += float_repr(v.get<double>());
      return;
    case T::string:
      out += py_repr(v.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_json_repr(out, item);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(key);
        out += ": ";
        append_json_repr(out, item);
      }
      out += '}';
      return;
    }
    case T::binary:
      out += repr_bytes(v.get_binary());
      return;
    case T::discarded:
      throw TypeError("a discarded JSON value has no repr");
  }
}

}  // namespace

// to_chars without a precision yields the shortest digits that read back as the same double. The
// rest only lays those digits out the way Python does, positional or with an exponent.
std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The shortest scientific form of a double needs about 24 characters at most, so the conversion
  // fits and res.ec needs no check.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci reads like "-1.2345e+300" or "1e-05": split it into sign, digits and exponent.
  std::size_t i = 0;
  std::string out;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over first.
  std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);

  // Python's switch-over points: 1e15 prints as 1000000000000000.0 but 1e16 as 1e+16, and 0.0001
  // stays positional while the next power down prints as 1e-05.
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      const auto int_len = static_cast<std::size_t>(exp) + 1;
      // For 150.0 the digits are "15" and exp is 2, so int_len is 3: one zero is appended, then
      // ".0", which marks the value as a float.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        // For 12.5 the digits are "125" and exp is 1, so the point goes after the first two
        // digits.
        out.append(digits, 0, int_len);
        out += '.';
        out.append(digits, int_len);
      }
    } else {
      out += "0.";
      // For 0.0012 the digits are "12" and exp is -3, so two zeros go between the point and the
      // digits.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  const int mag = exp < 0 ? -exp : exp;
  // The exponent has at least two digits, as in 1e-05.
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

std::string py_repr(std::string_view s) {
  bool has_single = false, has_double = false;
  for (char c : s) {
    has_single |= c == '\'';
    has_double |= c == '"';
  }
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    const auto step = text::decode_step(s, i);
    if (!step.valid) {
      for (std::size_t k = 0; k < step.len; ++k) {
        out += "\\udc";
        append_hex(out, static_cast<unsigned char>(s[i + k]), 2);
      }
      i += step.len;
      continue;
    }
    const char32_t cp = step.cp;
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x7F) {
      if (cp < 0x20) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else {
        out += static_cast<char>(cp);
      }
    } else if (cp == 0x7F || !is_printable(cp)) {
      if (cp <= 0xFF) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp <= 0xFFFF) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else {
      out.append(s.substr(i, step.len));
    }
    i += step.len;
  }
  out += quote;
  return out;
}

std::string py_repr(const std::string& s) { return py_repr(std::string_view(s)); }
// Without this overload a string literal would pick the bool one, because pointer to bool is a
// built-in conversion and beats the class conversions.
std::string py_repr(const char* s) { return py_repr(std::string_view(s)); }
std::string py_repr(bool b) { return b ? "True" : "False"; }
std::string py_repr(double x) { return float_repr(x); }
std::string py_repr_int(std::int64_t v) { return std::to_string(v); }
std::string py_repr_uint(std::uint64_t v) { return std::to_string(v); }
std::string py_repr_none() { return "None"; }

std::string py_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += py_repr(items[i]);
  }
  out += ']';
  return out;
}

std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  append_json_repr(out, value);
  return out;
}

std::string py_str(std::string_view s) { return std::string(s); }
std::string py_str(const std::string& s) { return s; }
std::string py_str(const char* s) { return s; }
std::string py_str(bool b) { return py_repr(b); }
std::string py_str(double x) { return float_repr(x); }
std::string py_str_none() { return "None"; }
std::string py_str(const std::vector<std::string>& items) { return py_repr(items); }

std::string py_str(const nlohmann::ordered_json& value) {
  // Only a top-level string loses its quotes. Strings inside a container still go through repr, so
  // ["a"] gives ['a'].
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

// ---------------------------------------------------------------------------
// The % operator.

namespace {

// One parsed % directive. A prec of -1 means none was given, which differs from 0: "%f" prints six
// decimals and "%.0f" none. A width of 0 or less means no padding.
struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alt = false;
  int width = -1;
  int prec = -1;
  char conv = 0;
};

// The case numbers follow the order of the alternatives in PyArg::Value, with signed and unsigned
// integers both called int. Reordering that variant would silently give wrong names in error
// messages.
const char* type_name_of(const PyArg::Value& v) {
  switch (v.index()) {
    case 0: return "NoneType";
    case 1: return "bool";
    case 2:
    case 3: return "int";
    case 4: return "float";
    default: return "str";
  }
}

// The last line assumes that only double remains. A new alternative in the variant needs its own
// branch here, or std::get throws.
std::string str_of(const PyArg::Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<NoneType>(v)) return "None";
  if (const auto* b = std::get_if<bool>(&v)) return py_repr(*b);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return py_repr_int(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return py_repr_uint(*u);
  return float_repr(std::get<double>(v));
}

std::string repr_of(const PyArg::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return py_repr(*s);
  return str_of(v);
}

// The value of an int-like argument (bool counts, as in Python), as sign and magnitude.
bool as_integer(const PyArg::Value& v, bool& negative, std::uint64_t& magnitude) {
  if (const auto* b = std::get_if<bool>(&v)) {
    negative = false;
    magnitude = *b ? 1 : 0;
    return true;
  }
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    negative = *i < 0;
    // Negating in unsigned arithmetic avoids signed overflow: the int64 minimum has no positive
    // int64 counterpart, yet its magnitude 2^63 fits in uint64_t.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    return true;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    negative = false;
    magnitude = *u;
    return true;
  }
  return false;
}

// Integers go through as_integer, so bool counts as 0 or 1. Magnitudes above 2^53 may be rounded
// to the nearest double.
bool as_real(const PyArg::Value& v, double& out) {
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
    return true;
  }
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!as_integer(v, negative, magnitude)) return false;
  out = negative ? -static_cast<double>(magnitude) : static_cast<double>(magnitude);
  return true;
}

// Prints twice: the first call only measures, the second writes. The extra byte holds snprintf's
// terminating NUL and is then cut off. fmt must consume exactly an int precision and a double, as
// "%.*f" does.
std::string c_format(const char* fmt, int prec, double x) {
  const int n = std::snprintf(nullptr, 0, fmt, prec, x);
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, prec, x);
  out.resize(static_cast<std::size_t>(n));
  // Python's forms never depend on the process locale.
  const char* point = std::localeconv()->decimal_point;
  // The locale's point may be several bytes long, so it is replaced as a string. Nothing is done
  // when it is already exactly ".".
  if (point && point[0] && (point[0] != '.' || point[1])) {
    const std::size_t at = out.find(point);
    if (at != std::string::npos) out.replace(at, std::strlen(point), ".");
  }
  return out;
}

// Digits are produced from the least significant up and reversed at the end. The do-while makes
// zero print as "0" instead of an empty string. The digit table limits base to 16.
std::string to_base(std::uint64_t v, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  do {
    out += digits[v % base];
    v /= base;
  } while (v);
  return {out.rbegin(), out.rend()};
}

// Lays out a number: sign, prefix and digits, padded to the width with spaces or,
// under the 0 flag, with zeros between the prefix and the digits.
std::string pad_number(const Directive& dir, bool negative, std::string_view prefix,
                       std::string body, bool zero_allowed = true) {
  std::string head;
  if (negative) {
    head = "-";
  } else if (dir.plus) {
    head = "+";
  } else if (dir.space) {
    head = " ";
  }
  head += prefix;
  const std::size_t len = head.size() + body.size();
  const std::size_t width = dir.width > 0 ? static_cast<std::size_t>(dir.width) : 0;
  if (len >= width) return head + body;
  const std::size_t fill = width - len;
  // Left alignment is tested first, so '-' overrides '0'. Otherwise "%+06d" with 42 has head "+",
  // body "42" and a fill of 3, giving "+00042".
  if (dir.left) return head + body + std::string(fill, ' ');
  if (dir.zero && zero_allowed) return head + std::string(fill, '0') + body;
  return std::string(fill, ' ') + head + body;
}

// The width counts code points, not bytes: a two-byte é padded to width 3 gets two spaces. The 0
// flag has no effect on text.
std::string pad_text(const Directive& dir, std::string text) {
  const std::size_t width = dir.width > 0 ? static_cast<std::size_t>(dir.width) : 0;
  const std::size_t len = count_code_points(text);
  if (len >= width) return text;
  if (dir.left) return text + std::string(width - len, ' ');
  return std::string(width - len, ' ') + text;
}

// Digits are built without a sign, then extended to the precision, and only then does pad_number
// add sign, prefix and width. Decimal conversions also accept a double, while x, X and o insist on
// an integer.
std::string format_integer(const Directive& dir, const PyArg::Value& v) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::string digits;
  const bool decimal = dir.conv == 'd' || dir.conv == 'i' || dir.conv == 'u';
  if (as_integer(v, negative, magnitude)) {
    const unsigned base = decimal ? 10 : dir.conv == 'o' ? 8 : 16;
    digits = to_base(magnitude, base, dir.conv == 'X');
  } else if (decimal && std::holds_alternative<double>(v)) {
    const double x = std::get<double>(v);
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
    // int(x) truncates toward zero; %.0f of an integral double prints it exactly,
    // however large.
    const double t = std::trunc(x);
    // Comparing after truncation drops the sign of small negatives: -0.5 truncates to -0.0, which
    // is not below zero, so it prints as "0".
    negative = t < 0;
    digits = c_format("%.*f", 0, std::fabs(t));
  } else if (decimal) {
    throw TypeError(std::string("%") + dir.conv + " format: a real number is required, not " +
                    type_name_of(v));
  } else {
    throw TypeError(std::string("%") + dir.conv + " format: an integer is required, not " +
                    type_name_of(v));
  }
  // For integers the precision is a minimum digit count: "%#.4x" with 255 gives "0x00ff", and
  // "%8.3d" with 5 gives "005" after five spaces.
  if (dir.prec > 0 && digits.size() < static_cast<std::size_t>(dir.prec)) {
    digits.insert(0, static_cast<std::size_t>(dir.prec) - digits.size(), '0');
  }
  std::string_view prefix;
  if (dir.alt && dir.conv == 'o') prefix = "0o";
  if (dir.alt && dir.conv == 'x') prefix = "0x";
  if (dir.alt && dir.conv == 'X') prefix = "0X";
  return pad_number(dir, negative, prefix, std::move(digits));
}

std::string format_real(const Directive& dir, const PyArg::Value& v) {
  double x = 0;
  if (!as_real(v, x)) throw TypeError(std::string("must be real number, not ") + type_name_of(v));
  const bool upper = dir.conv == 'F' || dir.conv == 'E' || dir.conv == 'G';
  if (std::isnan(x)) return pad_number(dir, false, "", upper ? "NAN" : "nan");
  // signbit rather than a comparison with zero, so that -0.0 keeps its minus sign.
  const bool negative = std::signbit(x);
  if (std::isinf(x)) return pad_number(dir, negative, "", upper ? "INF" : "inf");
  const int prec = dir.prec < 0 ? 6 : dir.prec;
  std::string fmt = dir.alt ? "%#.*" : "%.*";
  fmt += dir.conv;
  // Only the absolute value is printed, leaving the sign to pad_number so that zeros can go after
  // it: "%08.2f" with -3.14159 gives "-0003.14".
  return pad_number(dir, negative, "", c_format(fmt.c_str(), prec, std::fabs(x)));
}

std::string format_char(const Directive& dir, const PyArg::Value& v) {
  std::string text;
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (as_integer(v, negative, magnitude)) {
    if (negative || magnitude > 0x10FFFF) throw ValueError("%c arg not in range(0x110000)");
    append_utf8(text, static_cast<char32_t>(magnitude));
  } else if (const auto* s = std::get_if<std::string>(&v); s && count_code_points(*s) == 1) {
    text = *s;
  } else {
    throw TypeError("%c requires int or char");
  }
  return pad_text(dir, std::move(text));
}

}  // namespace

// Arguments are consumed strictly left to right, a '*' width or precision before the value it
// applies to: "%*d" takes the width first, then the number. Any error throws, so no partial output
// is returned.
std::string percent_format(std::string_view fmt, const std::vector<PyArg>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next_arg = 0;
  const auto take_arg = [&]() -> const PyArg::Value& {
    if (next_arg >= args.size()) throw TypeError("not enough arguments for format string");
    return args[next_arg++].value();
  };
  const auto take_star = [&]() -> int {
    const auto& v = take_arg();
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!as_integer(v, negative, magnitude)) throw TypeError("* wants int");
    // Capping the magnitude at INT_MAX also keeps the later negations of the result from
    // overflowing.
    if (magnitude > static_cast<std::uint64_t>(INT_MAX)) throw ValueError("width too big");
    const int n = static_cast<int>(magnitude);
    return negative ? -n : n;
  };
  // Moves i past the digits. With no digits it returns 0, so "%.f" means precision 0. Checking the
  // limit after each digit keeps n far from overflowing long long.
  const auto read_number = [&](std::size_t& i, const char* too_big) {
    long long n = 0;
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      n = n * 10 + (fmt[i] - '0');
      if (n > INT_MAX) throw ValueError(too_big);
      ++i;
    }
    return static_cast<int>(n);
  };

  std::size_t i = 0;
  while (i < fmt.size()) {
    if (fmt[i] != '%') {
      const std::size_t next = fmt.find('%', i);
      const std::size_t end = next == std::string_view::npos ? fmt.size() : next;
      out.append(fmt.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    ++i;
    Directive dir;
    if (i < fmt.size() && fmt[i] == '(') throw TypeError("format requires a mapping");
    // Flags may come in any order and may repeat. A leading 0 is always taken as a flag here: in
    // "%05d" the 0 sets zero padding and the 5 is left for the width.
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '-') dir.left = true;
      else if (c == '+') dir.plus = true;
      else if (c == ' ') dir.space = true;
      else if (c == '#') dir.alt = true;
      else if (c == '0') dir.zero = true;
      else break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      dir.width = take_star();
      // A negative '*' width means left alignment: -5 acts like "%-5d". A negative '*' precision,
      // further down, is clamped to 0 instead.
      if (dir.width < 0) {
        dir.left = true;
        dir.width = -dir.width;
      }
      ++i;
    } else {
      dir.width = read_number(i, "width too big");
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (i < fmt.size() && fmt[i] == '*') {
        dir.prec = std::max(0, take_star());
        ++i;
      } else {
        dir.prec = read_number(i, "precision too big");
      }
    }
    while (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
    if (i >= fmt.size()) throw ValueError("incomplete format");

    const std::size_t conv_pos = i;
    const auto conv_step = text::decode_step(fmt, i);
    i += conv_step.len;
    // Python takes the argument before it looks at the conversion, so a bad
    // conversion with too few arguments reports the missing argument.
    const PyArg::Value& arg = take_arg();
    const char32_t conv = conv_step.valid ? conv_step.cp : 0xFFFD;
    // Non-ASCII conversions map to '\0' so that they reach the default case. A bare cast could
    // collide with a real one: U+0164 would shrink to 0x64, which is 'd'.
    dir.conv = conv < 0x80 ? static_cast<char>(conv) : '\0';
    switch (dir.conv) {
      case 's':
      case 'r': {
        std::string text = dir.conv == 's' ? str_of(arg) : repr_of(arg);
        // Precision cuts after conversion, so for 'r' the quotes count: "%.2r" with abc leaves the
        // opening quote and the a.
        if (dir.prec >= 0) text = std::string(take_code_points(text, static_cast<std::size_t>(dir.prec)));
        out += pad_text(dir, std::move(text));
        break;
      }
      case 'c':
        out += format_char(dir, arg);
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += format_integer(dir, arg);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        out += format_real(dir, arg);
        break;
      default: {
        const char shown = conv >= 31 && conv <= 126 ? static_cast<char>(conv) : '?';
        char hex[16];
        std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(conv));
        // The index is reported in code points, as Python indexes strings, so it differs from the
        // byte offset once non-ASCII text precedes the directive.
        throw ValueError(std::string("unsupported format character '") + shown + "' (0x" + hex +
                         ") at index " + std::to_string(count_code_points(fmt.substr(0, conv_pos))));
      }
    }
  }
  if (next_arg < args.size()) {
    throw TypeError("not all arguments converted during string formatting");
  }
  return out;
}

// ---------------------------------------------------------------------------
// round()

namespace {

// Overflow can come from rounding up: the largest double, about 1.797e308, rounded with ndigits =
// -308 becomes "2e308", which no double holds.
double parse_decimal(const std::string& text) {
  double value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    throw ValueError("rounded value too large to represent");
  }
  return value;
}

// Rounds |x| at a place left of the decimal point (ndigits < 0) from its exact
// decimal expansion, so that a tie is only a tie when the binary value is one.
double round_left_of_point(double ax, int ndigits) {
  // 1074 fractional digits print every double exactly.
  const std::string exact = c_format("%.*f", 1074, ax);
  const std::size_t point = exact.find('.');
  const std::string int_part = exact.substr(0, point);
  const bool frac_nonzero = exact.find_first_not_of('0', point + 1) != std::string::npos;
  const auto places = static_cast<std::size_t>(-ndigits);
  if (int_part.size() < places) return 0.0;  // below half a unit of that place
  // When the integer part has exactly `places` digits nothing is kept, and "0" stands in for it:
  // 60 at ndigits = -2 keeps "0", drops '6' and rounds up to 1e2.
  const std::size_t keep = int_part.size() - places;
  std::string kept = int_part.substr(0, keep);
  if (kept.empty()) kept = "0";
  const char first_dropped = int_part[keep];
  const bool rest_nonzero =
      frac_nonzero || int_part.find_first_not_of('0', keep + 1) != std::string::npos;
  const bool odd = (kept.back() - '0') % 2 == 1;
  // Above half rounds up, and an exact half goes to the even neighbour. At ndigits = -1, 25 gives
  // 20 and 35 gives 40, but 25.1 gives 30 because the rest is nonzero.
  if (first_dropped > '5' || (first_dropped == '5' && (rest_nonzero || odd))) {
    std::size_t k = kept.size();
    while (k > 0 && kept[k - 1] == '9') kept[--k] = '0';
    // The carry ran through every digit: 995 at ndigits = -1 keeps "99", which turns into "00" and
    // then "100", giving 1000.
    if (k == 0) kept.insert(0, "1");
    else ++kept[k - 1];
  }
  return parse_decimal(kept + "e" + std::to_string(places));
}

}  // namespace

// Rounds through decimal text instead of scaling by a power of ten, which would add an error of
// its own. 2.675 at two digits gives 2.67, because the stored binary value lies slightly below the
// tie.
double py_round(double x, int ndigits) {
  // Beyond these every double is already exact, or rounds to zero.
  if (ndigits > 323) return x;
  if (ndigits < -308) return 0.0 * x;
  if (x == 0.0 || !std::isfinite(x)) return x;
  const double ax = std::fabs(x);
  // glibc's printf rounds the exact binary value, ties to even.
  const double r = ndigits >= 0 ? parse_decimal(c_format("%.*f", ndigits, ax))
                                : round_left_of_point(ax, ndigits);
  // Rounding worked on the absolute value, so the sign is put back here, even on a zero result:
  // -0.4 at ndigits = 0 gives -0.0.
  return std::copysign(r, x);
}

std::int64_t py_round(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw ValueError("cannot convert float infinity to integer");
  const double r = std::nearbyint(x);  // the default rounding mode: ties to even
  // The bounds are -2^63 and 2^63, both exact doubles. The upper one is excluded because the int64
  // maximum is 2^63 - 1, and converting a double outside the range would be undefined behaviour.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) {
    throw ValueError("rounded value out of the int64 range");
  }
  return static_cast<std::int64_t>(r);
}

std::string utc_now_isoformat() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  const long fraction = static_cast<long>(micros % 1000000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // As in Python's isoformat, the fraction is left out when it is zero, so the length of the
  // result varies. Otherwise it has six digits: 42 microseconds give ".000042".
  if (fraction != 0) out += fmt::format(".{:06d}", fraction);
  return out + "+00:00";
}

}  // namespace kavri::rt::pyfmt
