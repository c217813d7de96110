// Frontmatter splitting, the head verdict and the safe YAML loader.
#include "kavri/text/skill_manifest/frontmatter.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace kavri::skill_manifest {

namespace text = rt::text;

// Linear search returning the first match. The pointer refers into `fields`, so it is valid only
// while that container is alive and unchanged.
const Value* find_field(const Fields& fields, std::string_view key) {
  for (const auto& [k, v] : fields) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Tab, line feed and carriage return pass. Bytes from 0x80 up pass too, so multi-byte UTF-8 text
// is not mistaken for control characters.
bool has_control_char(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0x7f) return true;
  }
  return false;
}

namespace {

// Blanks around the dashes are ignored, so an indented "---" inside a block scalar also closes the
// frontmatter; "----" does not.
bool is_delimiter_line(std::string_view line) { return text::strip(line) == "---"; }

}  // namespace

// Drops a byte order mark and one leading newline, then skips leading comments when "---" follows
// them, and finally scans line by line for the closing delimiter. For "---\nname: x\n---\nhi" the
// frontmatter is "name: x\n" and the body "hi". On failure the frontmatter is empty and the body
// holds the content as trimmed so far.
SplitResult split_frontmatter(std::string_view input) {
  static const rt::re::Pattern leading = rt::re::compile(LEADING_COMMENTS_RE, rt::re::Flags::DOTALL);
  std::string content(input);
  if (text::startswith(content, "\xEF\xBB\xBF")) content.erase(0, 3);
  if (text::startswith(content, "\r\n")) {
    content.erase(0, 2);
  } else if (text::startswith(content, "\n")) {
    content.erase(0, 1);
  }
  // Captures content by reference, so the returned body reflects whatever has been erased by the
  // time of the call.
  auto unterminated = [&] { return SplitResult{"", content, std::string(UNTERMINATED_FRONTMATTER)}; };
  const auto match = leading.match(content);
  const std::size_t n = match ? static_cast<std::size_t>(match->end_byte()) : 0;
  if (n > 0) {
    const std::string_view rest = std::string_view(content).substr(n);
    // A "<!--" still standing after the matched comments means that a comment was opened and not
    // closed. More input could close it, so this counts as unterminated and not as missing
    // frontmatter.
    if (text::startswith(rest, "<!--")) return unterminated();
    if (text::startswith(rest, "---")) content.erase(0, n);
  } else if (text::startswith(content, "<!--")) {
    return unterminated();
  }
  const std::vector<std::string> lines = text::splitlines(content, true);
  if (lines.empty() || !is_delimiter_line(lines.front())) {
    return SplitResult{"", content, std::string("missing YAML frontmatter")};
  }
  // The opening delimiter counts towards the limit, and so does the closing one, because the limit
  // is tested before the delimiter. In the example above, the three lines add 4, 8 and 4 for a
  // total of 16.
  std::size_t consumed = text::cp_len(lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) {
    consumed += text::cp_len(lines[i]);
    if (consumed > MAX_FRONTMATTER_CHARS) {
      return SplitResult{"", content, fmt::format("YAML frontmatter exceeds {} characters", MAX_FRONTMATTER_CHARS)};
    }
    if (is_delimiter_line(lines[i])) {
      SplitResult out;
      for (std::size_t j = 1; j < i; ++j) out.frontmatter += lines[j];
      for (std::size_t j = i + 1; j < lines.size(); ++j) out.body += lines[j];
      return out;
    }
  }
  return unterminated();
}

namespace {

// Whether `tail` (1 to 3 bytes) is a valid beginning of a multi-byte UTF-8 sequence.
bool is_incomplete_sequence(std::string_view tail) {
  // A sequence has at most four bytes, so an unfinished one has one to three.
  if (tail.empty() || tail.size() > 3) return false;
  const auto b0 = static_cast<unsigned char>(tail[0]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    // These second-byte limits exclude overlong forms (E0 80), surrogates (ED A0) and values above
    // U+10FFFF (F4 90). No further byte could make such a tail valid, so it is not incomplete but
    // wrong.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  // A tail that already has all its bytes is not incomplete. E2 82 needs three and has two, so it
  // passes; C3 A9 needs two and has both, so it is refused.
  if (tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const auto b = static_cast<unsigned char>(tail[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return false;
  }
  return true;
}

}  // namespace

// Tells whether reading more of the file could still change the outcome. It is true just when
// split_frontmatter reports unterminated frontmatter; success, missing frontmatter and an exceeded
// limit are settled by the prefix alone, and so is text that is not UTF-8.
bool prefix_defers_verdict(std::string_view data) {
  static constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (data.size() < BOM.size() && BOM.substr(0, data.size()) == data) return false;  // decodes to nothing
  if (text::startswith(data, BOM)) data.remove_prefix(BOM.size());
  std::string_view complete = data;
  if (!text::is_valid_utf8(complete)) {
    bool held_back = false;
    // A read may stop inside a character. Up to three trailing bytes are held back when they could
    // begin a valid sequence and everything before them is valid; an ill-formed byte elsewhere
    // makes the answer false.
    for (std::size_t cut = 1; cut <= 3 && cut <= data.size(); ++cut) {
      if (is_incomplete_sequence(data.substr(data.size() - cut)) &&
          text::is_valid_utf8(data.substr(0, data.size() - cut))) {
        complete = data.substr(0, data.size() - cut);
        held_back = true;
        break;
      }
    }
    if (!held_back) return false;
  }
  const auto split = split_frontmatter(complete);
  return split.error && *split.error == UNTERMINATED_FRONTMATTER;
}

// ---------------------------------------------------------------------------
// Safe loading.

namespace {

const std::string ANCHOR_PROBLEM = "YAML anchors, aliases, and tags are not allowed";

// A composed node: a scalar with its resolved tag and text, or a collection.
struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  // Collections leave this empty, as Composer sets a tag on scalars alone.
  std::string tag;   // resolved: "null", "bool", "int", "float", "str", "timestamp", "merge", "value"
  std::string text;  // scalar text after unquoting and folding
  std::vector<Node> children;  // a mapping's keys and values alternate
};

// The implicit type of a plain scalar, as a YAML 1.1 safe loader resolves it.
std::string resolve_plain(const std::string& v) {
  static const rt::re::Pattern boolean = rt::re::compile(
      R"((?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)\Z)");
  static const rt::re::Pattern floating = rt::re::compile(
      R"((?:[-+]?(?:[0-9][0-9_]*)\.[0-9_]*(?:[eE][-+][0-9]+)?|\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))\Z)");
  static const rt::re::Pattern integer = rt::re::compile(
      R"((?:[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
      R"(|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)\Z)");
  static const rt::re::Pattern null = rt::re::compile(R"((?:~|null|Null|NULL|)\Z)");
  static const rt::re::Pattern timestamp = rt::re::compile(
      R"((?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?(?:[Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9])"
      R"((?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)\Z)");
  // The raw 0x85 or 0xA0 bytes that repair_escapes handles are not UTF-8; text holding them is a
  // string, and the patterns below are not run on it.
  if (!text::is_valid_utf8(v)) return "str";
  if (boolean.match(v)) return "bool";
  // Both number forms accept base 60: 1:30.5 is a float and 1:30 an int. The float pattern
  // requires a dot, so 1e3 stays a string, as does 08, which is neither octal nor decimal here.
  if (floating.match(v)) return "float";
  if (integer.match(v)) return "int";
  if (v == "<<") return "merge";
  if (null.match(v)) return "null";
  if (timestamp.match(v)) return "timestamp";
  if (v == "=") return "value";
  return "str";
}

// yaml-cpp writes the escapes "\N" and "\_" of a double-quoted scalar as the single
// bytes 0x85 and 0xA0 instead of their UTF-8 forms; nothing else it produces from
// valid input is ill-formed. Those bytes are encoded here, so that every value is
// text again.
std::string repair_escapes(const std::string& value) {
  if (text::is_valid_utf8(value)) return value;
  std::string out;
  out.reserve(value.size() + 8);
  std::size_t pos = 0;
  while (pos < value.size()) {
    const auto step = text::decode_step(value, pos);
    if (step.valid) {
      out.append(value, pos, step.len);
      pos += step.len;
      continue;
    }
    const auto byte = static_cast<unsigned char>(value[pos]);
    // Any other ill-formed byte has no known origin and refuses the text. For the two known ones
    // the byte value is the code point: 0xA0 becomes C2 A0.
    if (byte != 0x85 && byte != 0xA0) throw YamlError("a scalar holds bytes that are not UTF-8");
    text::append_utf8(out, byte);
    ++pos;
  }
  return out;
}

// Builds the node tree from yaml-cpp's events and refuses, as they arrive, every
// anchor, alias and explicit tag and any nesting beyond MAX_YAML_DEPTH.
class Composer : public YAML::EventHandler {
 public:
  // Keeps a view and no copy. `raw` must be the same text the parser reads, since marks are used
  // as positions in it, and it must outlive the composer.
  explicit Composer(std::string_view raw) : raw_(raw) {}

  std::vector<Node> documents;

  void OnDocumentStart(const YAML::Mark&) override {
    // Adds an empty slot for the document's root, which add fills once the stack is empty.
    documents.emplace_back();
    stack_.clear();
    depth_ = 0;
  }
  void OnDocumentEnd() override {}
  void OnAnchor(const YAML::Mark&, const std::string&) override { throw ManifestProblem(ANCHOR_PROBLEM); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { throw ManifestProblem(ANCHOR_PROBLEM); }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    check_anchor(anchor);
    // A property (a tag or an anchor) on an empty node leaves only its mark.
    if (property_at(mark)) throw ManifestProblem(ANCHOR_PROBLEM);
    Node node;
    node.tag = "null";
    add(std::move(node));
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // yaml-cpp reports a plain scalar with the tag "?" and a quoted or block one with "!". An
    // explicit "!" tag looks the same as a quoted scalar, so the source character at the mark
    // decides. Other tags, such as "!!str", refuse. Thus 123 becomes an int and "123" a string.
    check_anchor(anchor);
    Node node;
    node.text = repair_escapes(value);
    if (tag == "?") {
      // Resolves the value as yaml-cpp delivered it, not the repaired text.
      node.tag = resolve_plain(value);
    } else if (tag == "!" && !property_at(mark)) {
      node.tag = "str";  // a quoted or block scalar
    } else {
      throw ManifestProblem(ANCHOR_PROBLEM);
    }
    add(std::move(node));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value style) override {
    start(Node::Kind::Sequence, mark, tag, anchor, style);
  }
  void OnSequenceEnd() override { end(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value style) override {
    start(Node::Kind::Mapping, mark, tag, anchor, style);
  }
  void OnMapEnd() override { end(); }

 private:
  // A collection whose end event has not come yet. `block` and `column` let start compare a
  // sequence with its parent mapping, and `counted` lets end undo exactly what start added to
  // depth_.
  struct Open {
    Node node;
    bool counted = false;
    bool block = false;
    std::size_t column = 0;
  };

  // Looks at the source itself: a node that carries a property has its mark on that property's
  // first character.
  bool property_at(const YAML::Mark& mark) const {
    if (mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= raw_.size()) return false;
    const char c = raw_[static_cast<std::size_t>(mark.pos)];
    return c == '!' || c == '&' || c == '*';
  }
  static void check_anchor(YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) throw ManifestProblem(ANCHOR_PROBLEM);
  }

  void start(Node::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
             YAML::EmitterStyle::value style) {
    check_anchor(anchor);
    if (tag != "?" || property_at(mark)) throw ManifestProblem(ANCHOR_PROBLEM);
    Open open;
    open.node.kind = kind;
    open.block = style != YAML::EmitterStyle::Flow;
    open.column = mark.column < 0 ? 0 : static_cast<std::size_t>(mark.column);
    // Count collections as a token scan sees their start: a block sequence at its
    // parent key's indentation, and a single pair inside a flow sequence, open none.
    bool counted = true;
    // With "a:" followed by "- x" in the same column, the sequence adds no depth and the total
    // stays 1; indented by two, it makes the depth 2.
    if (kind == Node::Kind::Sequence && open.block && !stack_.empty() &&
        stack_.back().node.kind == Node::Kind::Mapping && stack_.back().block &&
        stack_.back().column == open.column) {
      counted = false;
    }
    if (kind == Node::Kind::Mapping && !open.block) {
      const auto pos = static_cast<std::size_t>(mark.pos < 0 ? 0 : mark.pos);
      // A pair inside a flow sequence, as in [a: 1], arrives as a mapping whose mark is not on a
      // brace, so the sequence alone is counted.
      counted = pos < raw_.size() && raw_[pos] == '{';
    }
    open.counted = counted;
    // Testing on the way in stops the parse at the first level too deep, which also bounds the
    // recursion of the functions that later walk the tree.
    if (counted && ++depth_ > MAX_YAML_DEPTH) {
      throw ManifestProblem(fmt::format("YAML nesting exceeds {}", MAX_YAML_DEPTH));
    }
    stack_.push_back(std::move(open));
  }
  // A collection is handed to its parent when it closes, with all its children in place. Since
  // keys and values arrive in turn, a mapping's children stay in pairs.
  void end() {
    Open open = std::move(stack_.back());
    stack_.pop_back();
    if (open.counted) --depth_;
    add(std::move(open.node));
  }
  void add(Node node) {
    if (stack_.empty()) {
      // With nothing open, this node is the document's root.
      documents.back() = std::move(node);
    } else {
      stack_.back().node.children.push_back(std::move(node));
    }
  }

  std::string_view raw_;
  std::vector<Open> stack_;
  int depth_ = 0;
};

// Walks every level before construct runs, because construct would silently let a later duplicate
// win. Keys compare by resolved tag and text: 1 and "1" differ, and so do 1 and 0x1, which pass
// here and are joined by put. A second "<<" in one mapping is refused like any other repeated key.
void reject_duplicate_keys(const Node& node) {
  if (node.kind == Node::Kind::Sequence) {
    for (const auto& child : node.children) reject_duplicate_keys(child);
    return;
  }
  if (node.kind != Node::Kind::Mapping) return;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = node.children[i];
    // Collections as keys stop here, so the key comparison in same_key deals with scalars alone.
    if (key.kind != Node::Kind::Scalar) throw ManifestProblem("frontmatter mapping keys must be scalar strings");
    if (!seen.emplace(key.tag, key.text).second) throw ManifestProblem("duplicate YAML key: " + key.text);
    reject_duplicate_keys(node.children[i + 1]);
  }
}

[[noreturn]] void no_constructor(const std::string& tag) {
  throw YamlError(fmt::format("could not determine a constructor for the tag 'tag:yaml.org,2002:{}'", tag));
}

// Underscores and the sign are taken off first, then the prefix picks the base: 1_000 is 1000, 010
// is 8, 0x1F is 31 and -1:30 is -90.
Value construct_int(std::string v) {
  std::string s;
  for (char c : v) {
    if (c != '_') s += c;
  }
  int sign = 1;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1;
    s.erase(0, 1);
  }
  Value out;
  out.kind = Value::Kind::Int;
  auto parse = [&](const std::string& digits, int base) -> Value {
    // Reached by input such as 0b_, which resolves as an int but has no digits left once the
    // underscore is gone.
    if (digits.empty()) throw YamlError(fmt::format("invalid integer: '{}'", v));
    errno = 0;
    char* end = nullptr;
    const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
    if (errno == ERANGE || magnitude > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
      // Beyond 64 bits the value is kept as a number, not refused.
      Value big;
      big.kind = Value::Kind::Float;
      big.number = sign * std::strtod(digits.c_str(), nullptr);
      return big;
    }
    out.integer = sign * static_cast<std::int64_t>(magnitude);
    return out;
  };
  if (s == "0") return parse("0", 10);
  // The 0b and 0x prefixes must be tested before the bare leading zero, which would otherwise
  // claim them as octal.
  if (text::startswith(s, "0b")) return parse(s.substr(2), 2);
  if (text::startswith(s, "0x")) return parse(s.substr(2), 16);
  if (!s.empty() && s[0] == '0') return parse(s, 8);
  if (s.find(':') != std::string::npos) {
    std::int64_t total = 0;
    // Base 60, left to right: 1:30 gives 1 * 60 + 30 = 90.
    for (const auto& part : text::split(s, ":")) total = total * 60 + std::strtoll(part.c_str(), nullptr, 10);
    out.integer = sign * total;
    return out;
  }
  return parse(s, 10);
}

// Lower-casing lets one comparison cover .inf, .Inf and .INF. Parts split by colons are read in
// base 60, so 1:30.5 gives 60 + 30.5 = 90.5.
Value construct_float(const std::string& v) {
  std::string s;
  for (char c : v) {
    if (c != '_') s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  double sign = 1.0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    if (s[0] == '-') sign = -1.0;
    s.erase(0, 1);
  }
  Value out;
  out.kind = Value::Kind::Float;
  if (s == ".inf") {
    out.number = sign * std::numeric_limits<double>::infinity();
  } else if (s == ".nan") {
    out.number = std::numeric_limits<double>::quiet_NaN();
  } else if (s.find(':') != std::string::npos) {
    double total = 0.0;
    for (const auto& part : text::split(s, ":")) total = total * 60 + std::strtod(part.c_str(), nullptr);
    out.number = sign * total;
  } else {
    out.number = sign * std::strtod(s.c_str(), nullptr);
  }
  return out;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Checks that the date exists but keeps just the text and the kind. An impossible date refuses the
// whole text with YamlError, while a valid one is a Date or DateTime value, which
// safe_metadata_value later turns down for its own field.
Value construct_timestamp(const std::string& v) {
  static const rt::re::Pattern parts = rt::re::compile(
      R"(([0-9]{4})-([0-9]{1,2})-([0-9]{1,2})(?:(?:[Tt]|[ \t]+)([0-9]{1,2}):([0-9]{2}):([0-9]{2}))"
      R"((?:\.([0-9]*))?(?:[ \t]*(Z|([-+])([0-9]{1,2})(?::([0-9]{2}))?))?)?\Z)");
  const auto m = parts.match(v);
  if (!m) throw YamlError(fmt::format("invalid timestamp: '{}'", v));
  // A group that did not take part reads as 0, so presence must be tested with group() where it
  // matters, as for the hour and the offset.
  auto num = [&](int g) { return std::atoi(m->group(g).value_or("0").c_str()); };
  const int year = num(1), month = num(2), day = num(3);
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1) throw YamlError("year " + std::to_string(year) + " is out of range");
  // Must come before the table lookup, which uses month - 1 as its index.
  if (month < 1 || month > 12) throw YamlError("month must be in 1..12");
  // 2024-02-29 passes because leap adds a day to the 28 in the table; 2023-02-29 is out of range.
  const int days = DAYS[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day < 1 || day > days) throw YamlError("day is out of range for month");
  Value out;
  out.text = v;
  if (!m->group(4)) {
    out.kind = Value::Kind::Date;
    return out;
  }
  if (num(4) > 23) throw YamlError("hour must be in 0..23");
  if (num(5) > 59) throw YamlError("minute must be in 0..59");
  if (num(6) > 59) throw YamlError("second must be in 0..59");
  if (m->group(10) && num(10) > 23) throw YamlError("offset must be a timedelta strictly between -24 and 24 hours");
  out.kind = Value::Kind::DateTime;
  return out;
}

// Map keys compare as the values they stand for (1 and 0x1 are one key).
bool same_key(const Value& a, const Value& b) {
  // Booleans, integers and floats share one number line, so true, 1 and 1.0 are the same key.
  // Other kinds must match in kind and text; ~ and null are equal because neither keeps its text.
  auto numeric = [](const Value& v, double& out) {
    switch (v.kind) {
      case Value::Kind::Bool: out = v.boolean ? 1.0 : 0.0; return true;
      case Value::Kind::Int: out = static_cast<double>(v.integer); return true;
      case Value::Kind::Float: out = v.number; return true;
      default: return false;
    }
  };
  double x = 0, y = 0;
  if (numeric(a, x) && numeric(b, y)) return x == y;
  return a.kind == b.kind && a.text == b.text;
}

Value construct(const Node& node);

// Replacing an entry keeps its first key and its place in the order: putting 1 with a and then 0x1
// with b leaves one entry, key 1, value b.
void put(std::vector<std::pair<Value, Value>>& entries, Value key, Value value) {
  for (auto& entry : entries) {
    if (same_key(entry.first, key)) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

Value construct_mapping(const Node& node) {
  // Merge keys ("<<") bring a mapping's pairs, or those of a list of mappings, in
  // before the explicit pairs, which win.
  std::vector<std::pair<Value, Value>> merged;
  // Explicit pairs wait here until all merge keys are read, so they win wherever "<<" stands in
  // the mapping.
  std::vector<std::pair<Value, Value>> own;
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const Node& key = node.children[i];
    const Node& value = node.children[i + 1];
    // A quoted "<<" has the tag "str" and is an ordinary key. As aliases are refused, the mappings
    // to merge are written in place.
    if (key.kind == Node::Kind::Scalar && key.tag == "merge") {
      std::vector<const Node*> sources;
      if (value.kind == Node::Kind::Mapping) {
        sources.push_back(&value);
      } else if (value.kind == Node::Kind::Sequence) {
        for (const auto& item : value.children) {
          if (item.kind != Node::Kind::Mapping) throw YamlError("expected a mapping for merging");
          sources.push_back(&item);
        }
      } else {
        throw YamlError("expected a mapping or list of mappings for merging");
      }
      std::vector<std::pair<Value, Value>> batch;
      // Runs backwards because put lets the last value win and the earliest mapping must prevail:
      // [{a: 1}, {a: 2}] puts 2, then 1, and a ends as 1.
      for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        for (auto& entry : construct_mapping(**it).entries) put(batch, std::move(entry.first), std::move(entry.second));
      }
      for (auto& entry : batch) merged.push_back(std::move(entry));
      continue;
    }
    if (key.kind == Node::Kind::Scalar && key.tag == "value") {
      // A plain "=" resolves to the tag "value", which construct refuses; as a key it is read as
      // the string "=".
      Node as_str = key;
      as_str.tag = "str";
      own.emplace_back(construct(as_str), construct(value));
      continue;
    }
    own.emplace_back(construct(key), construct(value));
  }
  Value out;
  out.kind = Value::Kind::Map;
  for (auto& entry : merged) put(out.entries, std::move(entry.first), std::move(entry.second));
  for (auto& entry : own) put(out.entries, std::move(entry.first), std::move(entry.second));
  return out;
}

// Turns the tree into values depth first; construct_mapping calls back into it for keys and
// values.
Value construct(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Sequence: {
      Value out;
      out.kind = Value::Kind::List;
      for (const auto& child : node.children) out.items.push_back(construct(child));
      return out;
    }
    case Node::Kind::Mapping:
      return construct_mapping(node);
    case Node::Kind::Scalar:
      break;
  }
  const std::string& tag = node.tag;
  if (tag == "str") return Value::str(node.text);
  if (tag == "null") return Value{};
  if (tag == "bool") {
    Value out;
    out.kind = Value::Kind::Bool;
    const std::string lower = text::lower(node.text);
    // resolve_plain admits a fixed list of words, so whatever is not one of these three is no,
    // false or off.
    out.boolean = lower == "yes" || lower == "true" || lower == "on";
    return out;
  }
  if (tag == "int") return construct_int(node.text);
  if (tag == "float") return construct_float(node.text);
  if (tag == "timestamp") return construct_timestamp(node.text);
  // Does not return, which is why the function can end without a value.
  no_constructor(tag);  // "merge" or "value" outside a key
}

}  // namespace

// Parses the text into nodes, refuses duplicate keys, constructs values and flattens the top
// mapping into string-keyed fields in order. Broken house rules raise ManifestProblem; malformed
// YAML and impossible values raise YamlError.
Fields safe_load_frontmatter(std::string_view raw) {
  if (has_control_char(raw)) throw ManifestProblem("frontmatter contains control characters");
  std::optional<Value> loaded = Value{};
  // Blank text skips the parser and gives no fields, not an error.
  loaded->kind = Value::Kind::Map;
  if (!text::strip(raw).empty()) {
    // Declared before the composer, which keeps a view of it.
    const std::string source(raw);
    Composer composer(source);
    try {
      std::istringstream in(source);
      YAML::Parser parser(in);
      // A second document already refuses the text. Stopping there also bounds the
      // parse: on some malformed input (a stray "]" after a flow sequence) yaml-cpp
      // yields empty documents without end.
      while (composer.documents.size() < 2 && parser.HandleNextDocument(composer)) {
      }
    } catch (const YAML::Exception& e) {
      // An alias whose anchor never came is still an alias.
      if (e.msg == YAML::ErrorMsg::UNKNOWN_ANCHOR || e.msg == YAML::ErrorMsg::MULTIPLE_ANCHORS ||
          e.msg == YAML::ErrorMsg::MULTIPLE_TAGS) {
        throw ManifestProblem(ANCHOR_PROBLEM);
      }
      throw YamlError(e.what());
    }
    if (composer.documents.size() > 1) throw YamlError("expected a single document in the stream");
    if (composer.documents.empty()) {
      // No document at all, unlike blank text, falls through to the refusal below.
      loaded.reset();
    } else {
      reject_duplicate_keys(composer.documents.front());
      loaded = construct(composer.documents.front());
    }
  }
  if (!loaded || loaded->kind != Value::Kind::Map) throw ManifestProblem("frontmatter must be a mapping");
  Fields out;
  for (auto& [key, value] : loaded->entries) {
    // The type is the resolved one, so a plain key such as 1, on or yes refuses the frontmatter;
    // in quotes it would be accepted.
    if (!key.is_str()) throw ManifestProblem("frontmatter keys must be strings");
    out.emplace_back(std::move(key.text), std::move(value));
  }
  return out;
}

}  // namespace kavri::skill_manifest
