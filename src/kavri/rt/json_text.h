// JSON text in the exact forms Python's json module writes and reads.
//
// Machine-readable pages, cache keys hashed over JSON text, trace files and messages
// were defined by json.dumps, so every module that turns a JSON value into bytes goes
// through dumps() here (never nlohmann's dump(), whose float format differs and which
// throws on invalid UTF-8), and every module that reads JSON text uses loads(), which
// keeps member order, keeps 1 and 1.0 apart and accepts NaN and Infinity as Python does.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "kavri/rt/errors.h"

namespace kavri::rt::json_text {

// The keyword arguments of json.dumps that shape the bytes.
struct DumpOptions {
  // None: one line. N: newline and N spaces per level (N <= 0: newlines only).
  std::optional<int> indent;
  // (item separator, key separator); none means (", ", ": ") on one line and
  // (",", ": ") with an indent.
  std::optional<std::pair<std::string, std::string>> separators;
  // Members sorted by key in code-point order.
  bool sort_keys = false;
  // Every non-ASCII code point as \uXXXX (astral ones as a surrogate pair); false
  // writes them as raw UTF-8.
  bool ensure_ascii = true;
  // NaN and the infinities written bare (NaN, Infinity, -Infinity); false raises
  // ValueError instead.
  bool allow_nan = true;
};

// json.dumps(value, **options). Strings are UTF-8; each ill-formed sequence in a
// string or key is written as U+FFFD rather than failing.
std::string dumps(const nlohmann::ordered_json& value, const DumpOptions& options = {});

// The Python type name of a JSON value's kind ("dict", "list", "str", "bool", "int",
// "float", "NoneType"), as messages about a value of the wrong kind show it.
const char* python_type_name(const nlohmann::ordered_json& value);
// json.dumps(value): ", " and ": ", ASCII only.
std::string dumps_default(const nlohmann::ordered_json& value);
// json.dumps(value, separators=(",", ":"), ensure_ascii=False).
std::string dumps_compact(const nlohmann::ordered_json& value);
// json.dumps(value, indent=indent, ensure_ascii=ensure_ascii).
std::string dumps_indent(const nlohmann::ordered_json& value, int indent = 2,
                         bool ensure_ascii = true);
// json.dumps(text) of one string: the quoted, escaped literal.
std::string dumps_string(std::string_view text, bool ensure_ascii = true);

// The keyword arguments of json.loads that change what is accepted.
struct LoadOptions {
  // NaN, Infinity and -Infinity are read as floats; false refuses them with
  // "Expecting value".
  bool allow_nan = true;
  // Deeper nesting of arrays and objects raises ValueError instead of exhausting
  // the stack.
  std::size_t max_depth = 1000;
};

// json.JSONDecodeError: a ValueError whose text reads
// "Expecting value: line 1 column 1 (char 0)". Positions count code points.
class JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(std::string msg, std::size_t pos, std::size_t lineno, std::size_t colno);
  const char* type_name() const noexcept override { return "JSONDecodeError"; }
  // The message without its position.
  const std::string& msg() const noexcept { return msg_; }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t lineno() const noexcept { return lineno_; }
  std::size_t colno() const noexcept { return colno_; }

 private:
  std::string msg_;
  std::size_t pos_;
  std::size_t lineno_;
  std::size_t colno_;
};

// json.loads(text). Member order is kept; a repeated key keeps its first position
// and takes the last value (as a dict built by assignment does). Integers stay
// integers: int64, then uint64, and beyond that the nearest float (the one place a
// value can change, since ordered_json has no big integers). A leading UTF-8 BOM is
// skipped; ill-formed UTF-8 inside strings, and \u escapes of lone surrogates, become
// U+FFFD. Raises JSONDecodeError on malformed text, including trailing data.
nlohmann::ordered_json loads(std::string_view text, const LoadOptions& options = {});

}  // namespace kavri::rt::json_text
