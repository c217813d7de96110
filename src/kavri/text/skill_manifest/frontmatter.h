// Frontmatter of a manifest: cutting it from the body and loading it safely.
//
// split_frontmatter finds the lines between the opening and the closing "---" line
// (after an optional byte-order mark, one line break and leading HTML comments) and
// is the only authority on where the frontmatter ends. safe_load_frontmatter loads
// a frontmatter, or one field of it, into plain values: control characters,
// anchors, aliases, explicit tags, nesting deeper than MAX_YAML_DEPTH and repeated
// or non-scalar keys are refused (ManifestProblem) before any value is built, and
// malformed YAML raises YamlError, the one failure that sends the parse to the
// field-by-field recovery. prefix_defers_verdict tells a scan that read only a head
// of a file whether the rest is needed to judge it.
//
// YAML is read with yaml-cpp's event parser; plain scalars are typed as a YAML 1.1
// safe loader types them (null, booleans, integers, floats, dates), quoted and block
// scalars are text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::skill_manifest {

// Malformed YAML text: the reader's own error, whatever stage found it.
class YamlError : public rt::Error {
 public:
  using rt::Error::Error;
  const char* type_name() const noexcept override { return "YAMLError"; }
};

// A plain value as the loader constructs it. Maps keep their order.
struct Value {
  enum class Kind { Null, Bool, Int, Float, Str, Date, DateTime, List, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;  // a string, or the written form of a date
  std::vector<Value> items;
  std::vector<std::pair<Value, Value>> entries;

  static Value str(std::string s) {
    Value v;
    v.kind = Kind::Str;
    v.text = std::move(s);
    return v;
  }
  bool is_str() const noexcept { return kind == Kind::Str; }
  bool operator==(const Value&) const = default;
};

// A loaded frontmatter: string keys in document order.
using Fields = std::vector<std::pair<std::string, Value>>;

// The entry of `key`, or null.
const Value* find_field(const Fields& fields, std::string_view key);

struct SplitResult {
  std::string frontmatter;
  std::string body;
  std::optional<std::string> error;
};

// Never raises; a text without a usable frontmatter comes back with its error.
SplitResult split_frontmatter(std::string_view text);

// Raises ManifestProblem for what is refused by rule, YamlError for malformed text.
Fields safe_load_frontmatter(std::string_view raw);

// Whether a head of a file (bytes) ends before its frontmatter closes, so that the
// rest of the file is needed. Bytes that are not UTF-8 never defer.
bool prefix_defers_verdict(std::string_view data);

// Whether a text holds a character of CONTROL_RE.
bool has_control_char(std::string_view text) noexcept;

}  // namespace kavri::skill_manifest
