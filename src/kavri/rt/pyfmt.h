// Python's textual forms of values: repr() and str() of strings, numbers, lists and
// JSON-shaped payloads, the % operator, and round().
//
// Messages, logs, trace files and machine-readable pages carry byte-exact text that
// users and other tools compare against, so these reproduce CPython exactly. The JSON
// writer (rt/json_text) takes its float format from float_repr; everything that shows
// a value to a user goes through py_repr/py_str/percent_format.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavri::rt::pyfmt {

// repr(float): shortest digits that round-trip; positional notation when the decimal
// exponent is in [-4, 16), otherwise d.ddde+XX. "inf", "-inf", "nan".
std::string float_repr(double x);

// repr(str). The text is UTF-8; each byte of an ill-formed sequence is shown as
// \udcXX, the way Python shows bytes decoded with errors="surrogateescape".
std::string py_repr(std::string_view s);
std::string py_repr(const std::string& s);
std::string py_repr(const char* s);
std::string py_repr(bool b);
std::string py_repr(double x);
std::string py_repr_int(std::int64_t v);
std::string py_repr_uint(std::uint64_t v);
template <std::signed_integral T>
std::string py_repr(T v) { return py_repr_int(v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
std::string py_repr(T v) { return py_repr_uint(v); }
std::string py_repr_none();
// ['a', 'b']
std::string py_repr(const std::vector<std::string>& items);
// The repr of the equivalent Python object: {'a': 1, 'b': [1.0, True, None]}.
std::string py_repr(const nlohmann::ordered_json& value);

// str(): the same as repr() except that a string is itself.
std::string py_str(std::string_view s);
std::string py_str(const std::string& s);
std::string py_str(const char* s);
std::string py_str(bool b);
std::string py_str(double x);
template <std::signed_integral T>
std::string py_str(T v) { return py_repr_int(v); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
std::string py_str(T v) { return py_repr_uint(v); }
std::string py_str_none();
std::string py_str(const std::vector<std::string>& items);
std::string py_str(const nlohmann::ordered_json& value);

// Python's None as a % argument.
struct NoneType {
  friend bool operator==(NoneType, NoneType) = default;
};
inline constexpr NoneType None{};

// One argument of percent_format. Integers keep their sign and full 64-bit range;
// bool stays bool (Python prints %s of True as "True" and %d of it as "1").
class PyArg {
 public:
  using Value = std::variant<NoneType, bool, std::int64_t, std::uint64_t, double, std::string>;

  PyArg() = default;
  PyArg(NoneType) {}
  PyArg(bool b) : value_(b) {}
  template <std::signed_integral T>
  PyArg(T v) : value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  PyArg(T v) : value_(static_cast<std::uint64_t>(v)) {}
  PyArg(double x) : value_(x) {}
  PyArg(std::string s) : value_(std::move(s)) {}
  PyArg(std::string_view s) : value_(std::string(s)) {}
  PyArg(const char* s) : value_(std::string(s)) {}

  const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

// fmt % tuple(args): %s %r %c %d %i %u %x %X %o %f %F %e %E %g %G and %%, with the
// flags - + space 0 #, width and precision (either may be *), and the ignored length
// modifiers h l L. Raises TypeError for wrong argument counts or kinds and ValueError
// for a malformed format, with Python's messages.
std::string percent_format(std::string_view fmt, const std::vector<PyArg>& args);

// round(x, ndigits): rounds the exact binary value of x to ndigits decimals (negative
// ndigits round to tens, hundreds, ...), ties to even; round(2.675, 2) == 2.67.
// Raises ValueError when the rounded value overflows a double.
double py_round(double x, int ndigits);
// round(x): the nearest integer, ties to even. Raises ValueError for NaN, infinities
// and values outside the int64 range.
std::int64_t py_round(double x);

// datetime.now(timezone.utc).isoformat(): "2026-12-19T17:53:21.123456+00:00", the
// fraction left out when it is zero.
std::string utc_now_isoformat();



}  // namespace kavri::rt::pyfmt
