/*
 * Turns nlohmann ordered_json documents into text and text back into documents, following the
 * conventions of Python's json module. The dumps functions fill in a DumpOptions and hand it to a
 * Writer, which walks the document recursively and appends to a single output string; dumps_string
 * needs only the string escaper. loads strips a leading BOM and runs a Parser, a recursive descent
 * over byte offsets in which each scan step moves the offset past what it consumed. Malformed
 * UTF-8 becomes U+FFFD in both directions instead of raising an error. Syntax errors leave the
 * parser as a JSONDecodeError carrying the position, line and column.
 */
#include "kavri/rt/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::rt::json_text {

using json = nlohmann::ordered_json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
  out += '"';
  const unsigned char ascii_end = ensure_ascii ? 0x7F : 0x80;
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs that need no escaping are copied as they are.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= ascii_end) break;
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i >= s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default: append_u_escape(out, c); break;  // other controls, and DEL when ASCII only
      }
      ++i;
      continue;
    }
    const auto step = text::decode_step(s, i);
    const char32_t cp = step.valid ? step.cp : U'\uFFFD';
    if (!ensure_ascii) {
      if (step.valid) out.append(s.substr(i, step.len));
      else out += "\xEF\xBF\xBD";
    } else if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 | (v >> 10));
      append_u_escape(out, 0xDC00 | (v & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    // An invalid sequence advances by step.len too, so one replacement character stands for that
    // whole step. The loop needs a nonzero length to make progress.
    i += step.len;
  }
  out += '"';
}

class Writer {
 public:
  explicit Writer(const DumpOptions& options) : options_(options) {
    if (options.indent) {
      // A negative indent counts as 0. The optional being set is what selects the multi-line
      // layout, so indent 0 still puts items on separate lines, just without leading spaces.
      indent_unit_.assign(static_cast<std::size_t>(std::max(0, *options.indent)), ' ');
    }
    if (options.separators) {
      item_sep_ = options.separators->first;
      key_sep_ = options.separators->second;
    } else {
      // With an indent a newline follows the comma, so the default separator drops its space to
      // avoid trailing blanks. Explicit separators are used unchanged in either layout.
      item_sep_ = options.indent ? "," : ", ";
      key_sep_ = ": ";
    }
  }

  // Moves the buffer out, so a Writer serves for one document.
  std::string run(const json& value) {
    write(value, 0);
    return std::move(out_);
  }

 private:
  void newline(std::size_t level) {
    out_ += '\n';
    for (std::size_t k = 0; k < level; ++k) out_ += indent_unit_;
  }

  void write_float(double x) {
    if (std::isfinite(x)) {
      out_ += pyfmt::float_repr(x);
      return;
    }
    if (!options_.allow_nan) {
      // Python's indenting encoder names the value; its one-line encoder does not.
      std::string msg = "Out of range float values are not JSON compliant";
      // float_repr runs only on this branch and for finite values; the permitted non-finite values
      // below get JSON's customary spellings instead of Python's repr.
      if (options_.indent) msg += ": " + pyfmt::float_repr(x);
      throw ValueError(msg);
    }
    out_ += std::isnan(x) ? "NaN" : x > 0 ? "Infinity" : "-Infinity";
  }

  // Appends one value and recurses through write_array and write_object. level is the nesting
  // depth of the value itself and affects nothing but indentation. Binary and discarded values
  // have no JSON form and raise TypeError, leaving partial text in out_ that the caller never
  // receives.
  void write(const json& v, std::size_t level) {
    using T = json::value_t;
    switch (v.type()) {
      case T::null: out_ += "null"; return;
      case T::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case T::number_integer: out_ += std::to_string(v.get<std::int64_t>()); return;
      // Kept apart from the signed case because values above the int64 maximum, such as
      // 9223372036854775808, would not survive a read as int64.
      case T::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); return;
      case T::number_float: write_float(v.get<double>()); return;
      case T::string:
        write_string(out_, v.get_ref<const std::string&>(), options_.ensure_ascii);
        return;
      case T::array: write_array(v, level); return;
      case T::object: write_object(v, level); return;
      case T::binary: throw TypeError("Object of type bytes is not JSON serializable");
      case T::discarded: throw TypeError("a discarded JSON value is not JSON serializable");
    }
  }

  void write_array(const json& v, std::size_t level) {
    // Returning here keeps an empty array as [] on one line even when indenting. Otherwise items
    // sit one level deeper than the closing bracket: [1,2] with indent 2 puts 1 and 2 behind two
    // spaces and the bracket at the array's own level.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out_ += item_sep_;
      first = false;
      if (options_.indent) newline(level + 1);
      write(item, level + 1);
    }
    if (options_.indent) newline(level);
    out_ += ']';
  }

  void write_object(const json& v, std::size_t level) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    const auto& members = v.get_ref<const json::object_t&>();
    // Sorting pointers leaves the const document in its own order and copies no members. The
    // pointers stay valid because nothing changes the object while it is written.
    std::vector<const json::object_t::value_type*> order;
    order.reserve(members.size());
    for (const auto& m : members) order.push_back(&m);
    if (options_.sort_keys) {
      // std::string compares as unsigned bytes: code-point order for UTF-8.
      std::stable_sort(order.begin(), order.end(),
                       [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto* m : order) {
      if (!first) out_ += item_sep_;
      first = false;
      if (options_.indent) newline(level + 1);
      write_string(out_, m->first, options_.ensure_ascii);
      out_ += key_sep_;
      write(m->second, level + 1);
    }
    if (options_.indent) newline(level);
    out_ += '}';
  }

  const DumpOptions& options_;
  std::string indent_unit_;
  std::string item_sep_;
  std::string key_sep_;
  std::string out_;
};

// ---------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Holds a view of the text and a reference to the options, so both must outlive the parser. The
// scan methods share one convention: they take the offset by reference and return true with it
// moved past the value, return false with it untouched, or throw through fail.
class Parser {
 public:
  Parser(std::string_view text, const LoadOptions& options) : s_(text), options_(options) {}

  json run() {
    std::size_t i = skip_ws(0);
    json value;
    // As a false result leaves i alone, the error points at the place where the value should have
    // begun.
    if (!scan_value(i, value)) fail("Expecting value", i);
    i = skip_ws(i);
    if (i != s_.size()) fail("Extra data", i);
    return value;
  }

 private:
  [[noreturn]] void fail(const char* msg, std::size_t byte_pos) const {
    // Positions are reported in code points, as Python counts characters.
    std::size_t pos = 0, line = 1, last_newline = 0;
    bool seen_newline = false;
    for (std::size_t i = 0; i < byte_pos && i < s_.size(); i += text::decode_step(s_, i).len) {
      if (s_[i] == '\n') {
        ++line;
        last_newline = pos;
        seen_newline = true;
      }
      ++pos;
    }
    // Columns count from 1. The flag is needed because last_newline is 0 both when no newline was
    // seen and when the text begins with one.
    const std::size_t col = seen_newline ? pos - last_newline : pos + 1;
    throw JSONDecodeError(msg, pos, line, col);
  }

  std::size_t skip_ws(std::size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
    return i;
  }

  // False past the end of the text, which lets callers probe any offset without a bounds check of
  // their own.
  bool at(std::size_t i, char c) const { return i < s_.size() && s_[i] == c; }

  bool starts(std::size_t i, std::string_view word) const {
    // The clamp matters because substr throws for an offset beyond the end. A remainder shorter
    // than word simply compares unequal.
    return s_.substr(std::min(i, s_.size()), word.size()) == word;
  }

  // One value starting exactly at i; false when none starts there (the caller
  // reports "Expecting value"), with i moved past it otherwise.
  bool scan_value(std::size_t& i, json& out) {
    if (i >= s_.size()) return false;
    switch (s_[i]) {
      case '"': {
        std::string text;
        i = scan_string(i + 1, text);
        out = std::move(text);
        return true;
      }
      case '{': return scan_object(i, out);
      case '[': return scan_array(i, out);
      case 'n': return scan_word(i, "null", json(nullptr), out);
      case 't': return scan_word(i, "true", json(true), out);
      case 'f': return scan_word(i, "false", json(false), out);
      case 'N':
        // With allow_nan off this returns false, so the constant is reported as "Expecting value"
        // like any other unknown word.
        return options_.allow_nan &&
               scan_word(i, "NaN", json(std::numeric_limits<double>::quiet_NaN()), out);
      case 'I':
        return options_.allow_nan &&
               scan_word(i, "Infinity", json(std::numeric_limits<double>::infinity()), out);
      case '-':
        // Has to come before scan_number, which rejects a minus sign without a digit after it.
        if (starts(i, "-Infinity")) {
          return options_.allow_nan &&
                 scan_word(i, "-Infinity", json(-std::numeric_limits<double>::infinity()), out);
        }
        return scan_number(i, out);
      default: return scan_number(i, out);
    }
  }

  bool scan_word(std::size_t& i, std::string_view word, json value, json& out) {
    // Checks no word boundary: for nullx the null is accepted, and the caller then fails on the
    // leftover x.
    if (!starts(i, word)) return false;
    i += word.size();
    out = std::move(value);
    return true;
  }

  // Counts open objects and arrays, bounding the recursion through scan_value. Exactly max_depth
  // levels are accepted and the next opening bracket fails. The matching decrement is skipped when
  // an error is thrown, which is harmless because the parser is then abandoned.
  void enter(std::size_t i) {
    if (++depth_ > options_.max_depth) fail("Maximum nesting depth exceeded", i);
  }

  bool scan_object(std::size_t& i, json& out) {
    enter(i);
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    // ordered_map is a vector of pairs underneath. Working on that vector gives access by position
    // and appends without the map's own linear key search, so the duplicate check below is the
    // only thing keeping keys unique.
    auto& list = static_cast<json::object_t::Container&>(members);
    // A repeated key keeps its first position and takes the last value. Small
    // objects are searched directly; larger ones through an index.
    std::unordered_map<std::string, std::size_t> index;
    std::size_t j = skip_ws(i + 1);
    if (!at(j, '}')) {
      while (true) {
        if (!at(j, '"')) fail("Expecting property name enclosed in double quotes", j);
        std::string key;
        j = scan_string(j + 1, key);
        j = skip_ws(j);
        if (!at(j, ':')) fail("Expecting ':' delimiter", j);
        j = skip_ws(j + 1);
        json value;
        if (!scan_value(j, value)) fail("Expecting value", j);

        // The list size stands for "not found". In {"a":1,"b":2,"a":3} the second a finds position
        // 0, and the result is a:3, b:2.
        std::size_t found = list.size();
        if (list.size() < 16) {
          for (std::size_t k = 0; k < list.size(); ++k) {
            if (list[k].first == key) {
              found = k;
              break;
            }
          }
        } else {
          // Built once, at the first lookup with 16 members present, and extended with each new
          // key after that. Emptiness is a sound test for "not built yet" since the list is never
          // empty here.
          if (index.empty()) {
            for (std::size_t k = 0; k < list.size(); ++k) index.emplace(list[k].first, k);
          }
          if (auto it = index.find(key); it != index.end()) found = it->second;
        }
        if (found < list.size()) {
          list[found].second = std::move(value);
        } else {
          // Must run before the next line, which moves key away and changes the list size that
          // serves as the new member's position.
          if (!index.empty()) index.emplace(key, list.size());
          list.emplace_back(std::move(key), std::move(value));
        }

        j = skip_ws(j);
        if (at(j, '}')) break;
        if (!at(j, ',')) fail("Expecting ',' delimiter", j);
        // The loop then demands another key, so a trailing comma as in {"a":1,} is an error at the
        // closing brace. scan_array rejects [1,] in the same way with "Expecting value".
        j = skip_ws(j + 1);
      }
    }
    --depth_;
    i = j + 1;
    return true;
  }

  bool scan_array(std::size_t& i, json& out) {
    enter(i);
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    std::size_t j = skip_ws(i + 1);
    if (!at(j, ']')) {
      while (true) {
        json value;
        if (!scan_value(j, value)) fail("Expecting value", j);
        items.push_back(std::move(value));
        j = skip_ws(j);
        if (at(j, ']')) break;
        if (!at(j, ',')) fail("Expecting ',' delimiter", j);
        j = skip_ws(j + 1);
      }
    }
    --depth_;
    i = j + 1;
    return true;
  }

  // Four hex digits at i, or -1.
  int read_hex4(std::size_t i) const {
    // Does no bounds check; callers make sure that four characters exist at i.
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_value(s_[i + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The body of a string whose opening quote is at begin - 1; returns the index
  // after the closing quote.
  std::size_t scan_string(std::size_t begin, std::string& out) {
    std::size_t i = begin;
    while (true) {
      std::size_t run = i;
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(s_.substr(i, run - i));
      i = run;
      // Reports the opening quote, not the end of the text, which is where the reader has to look.
      if (i >= s_.size()) fail("Unterminated string starting at", begin - 1);
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') return i + 1;
      if (c < 0x20) fail("Invalid control character at", i);
      if (c >= 0x80) {
        const auto step = text::decode_step(s_, i);
        if (step.valid) out.append(s_.substr(i, step.len));
        else out += "\xEF\xBF\xBD";
        i += step.len;
        continue;
      }
      // A backslash.
      if (i + 1 >= s_.size()) fail("Unterminated string starting at", begin - 1);
      const char esc = s_[i + 1];
      if (esc != 'u') {
        switch (esc) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: fail("Invalid \\escape", i);
        }
        i += 2;
        continue;
      }
      // \uXXXX: the four digits must be followed by at least one more character.
      const std::size_t u = i + 1;
      // Besides the rule above, this comparison keeps read_hex4 inside the text: the digits occupy
      // u + 1 to u + 4.
      const int unit = u + 5 < s_.size() ? read_hex4(u + 1) : -1;
      if (unit < 0) fail("Invalid \\uXXXX escape", u);
      i = u + 5;
      char32_t cp = static_cast<char32_t>(unit);
      if (cp >= 0xD800 && cp <= 0xDBFF && at(i, '\\') && at(i + 1, 'u')) {
        const std::size_t u2 = i + 1;
        const int low = u2 + 5 < s_.size() ? read_hex4(u2 + 1) : -1;
        if (low < 0) fail("Invalid \\uXXXX escape", u2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          i = u2 + 5;
        }
      }
      // UTF-8 text cannot hold a lone surrogate.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = U'\uFFFD';
      text::append_utf8(out, cp);
    }
  }

  // Takes the longest prefix that forms a JSON number and leaves the rest to the caller. A leading
  // 0 stands alone, so 01 reads as 0 with 1 left over; likewise 1. and 1e+ read as 1, because a
  // fraction or exponent counts only when a digit follows.
  bool scan_number(std::size_t& i, json& out) {
    const std::size_t start = i;
    std::size_t j = i;
    if (at(j, '-')) ++j;
    if (at(j, '0')) {
      ++j;
    } else if (j < s_.size() && s_[j] >= '1' && s_[j] <= '9') {
      while (j < s_.size() && is_digit(s_[j])) ++j;
    } else {
      return false;
    }
    const std::size_t int_end = j;
    bool is_float = false;
    if (at(j, '.') && j + 1 < s_.size() && is_digit(s_[j + 1])) {
      j += 2;
      while (j < s_.size() && is_digit(s_[j])) ++j;
      is_float = true;
    }
    const std::size_t frac_end = j;
    if (at(j, 'e') || at(j, 'E')) {
      std::size_t k = j + 1;
      if (at(k, '+') || at(k, '-')) ++k;
      if (k < s_.size() && is_digit(s_[k])) {
        while (k < s_.size() && is_digit(s_[k])) ++k;
        j = k;
        is_float = true;
      }
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + j;
    i = j;
    // Integers try int64 first, then uint64, then fall through to double. 9223372036854775808 is
    // stored unsigned, while 18446744073709551616 fits neither and becomes a double, with the
    // rounding that brings.
    if (!is_float) {
      std::int64_t v = 0;
      if (std::from_chars(first, last, v).ec == std::errc()) {
        out = v;
        return true;
      }
      std::uint64_t u = 0;
      if (s_[start] != '-' && std::from_chars(first, last, u).ec == std::errc()) {
        out = u;
        return true;
      }
    }
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      d = out_of_range_value(start, int_end, frac_end, j);
    }
    out = d;
    return true;
  }

  // from_chars leaves the value alone when it overflows or underflows; Python gives
  // an infinity or a zero, told apart by the decimal exponent of the first
  // significant digit.
  double out_of_range_value(std::size_t start, std::size_t int_end, std::size_t frac_end,
                            std::size_t end) const {
    const bool negative = s_[start] == '-';
    const std::size_t digits_begin = negative ? start + 1 : start;
    long long lead = 0;
    bool found = false;
    for (std::size_t k = digits_begin; k < frac_end && !found; ++k) {
      if (k == int_end) continue;  // the point
      if (s_[k] != '0') {
        found = true;
        // The power of ten of the first nonzero digit: 2 for 123, 0 for 1e400, -3 for 0.001.
        // Adding the written exponent gives the size of the number, so 0.001e-400 comes to -403.
        lead = k < int_end ? static_cast<long long>(int_end - k) - 1
                           : -static_cast<long long>(k - int_end);
      }
    }
    long long exp = 0;
    // Steps over the e. For an integer without an exponent this already lies past end, so exp
    // stays 0 and lead alone decides.
    std::size_t k = frac_end + 1;
    bool exp_negative = false;
    if (k < end && (s_[k] == '+' || s_[k] == '-')) exp_negative = s_[k++] == '-';
    // The cap keeps a very long exponent from overflowing exp while preserving its sign.
    for (; k < end; ++k) exp = std::min<long long>(exp * 10 + (s_[k] - '0'), 1'000'000'000);
    if (exp_negative) exp = -exp;
    // The value is already known to be out of range, so the sign of the sum is enough to tell
    // overflow from underflow. The sign of the number survives: -1e-400 gives -0.0.
    const double magnitude =
        found && lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  std::string_view s_;
  const LoadOptions& options_;
  std::size_t depth_ = 0;
};

}  // namespace

JSONDecodeError::JSONDecodeError(std::string msg, std::size_t pos, std::size_t lineno,
                                 std::size_t colno)
    : ValueError(msg + ": line " + std::to_string(lineno) + " column " + std::to_string(colno) +
                 " (char " + std::to_string(pos) + ")"),
      msg_(std::move(msg)),
      pos_(pos),
      lineno_(lineno),
      colno_(colno) {}

std::string dumps(const json& value, const DumpOptions& options) {
  return Writer(options).run(value);
}

std::string dumps_default(const json& value) { return dumps(value); }

std::string dumps_compact(const json& value) {
  DumpOptions options;
  options.separators = std::pair<std::string, std::string>(",", ":");
  options.ensure_ascii = false;
  return dumps(value, options);
}

std::string dumps_indent(const json& value, int indent, bool ensure_ascii) {
  DumpOptions options;
  options.indent = indent;
  options.ensure_ascii = ensure_ascii;
  return dumps(value, options);
}

std::string dumps_string(std::string_view text, bool ensure_ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  write_string(out, text, ensure_ascii);
  return out;
}

// Error positions count from after a removed BOM. The returned document owns its strings, so text
// need not outlive the call.
json loads(std::string_view text, const LoadOptions& options) {
  // Python reads JSON bytes as utf-8-sig: a leading BOM is not part of the text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Parser(text, options).run();
}

const char* python_type_name(const nlohmann::ordered_json& value) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::object: return "dict";
    case value_t::array: return "list";
    case value_t::string: return "str";
    case value_t::boolean: return "bool";
    case value_t::number_integer:
    // Python has a single int type, so the signed and unsigned storage kinds share a name. Binary
    // and discarded values fall to the default.
    case value_t::number_unsigned: return "int";
    case value_t::number_float: return "float";
    case value_t::null: return "NoneType";
    default: return "object";
  }
}

}  // namespace kavri::rt::json_text
