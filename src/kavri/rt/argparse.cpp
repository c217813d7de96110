/*
 * Implements a command-line parser modelled on Python's argparse: a parser owns actions, parses
 * argument strings into a Namespace and lays out usage and help from the same actions. Parsing
 * writes one letter per argument into a pattern string and matches each action's nargs on it as a
 * regular expression, so group lengths are argument counts. Mistakes of the user travel as
 * ArgumentError until known_args_impl turns them into UsageExit; help and version leave through
 * HelpExit. Sub-commands are child parsers whose results are merged into the parent's namespace.
 * The formatter records closures first and produces text only in format_help.
 */
#include "kavri/rt/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"

namespace kavri::rt::argparse {
namespace {

const std::string kSuppress(SUPPRESS);

// Widths and paddings count code points, as Python's len() does.
int cp_len(std::string_view s) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a two-byte letter such as
  // "é" counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of code point index i (or s.size()).
std::size_t cp_offset(std::string_view s, int i) {
  std::size_t pos = 0;
  while (pos < s.size() && i > 0) {
    // Steps over one lead byte here and its continuation bytes below, so a cut at the returned
    // offset does not split a character. For "éa" and i = 1 the offset is 2.
    ++pos;
    while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
    --i;
  }
  return pos;
}

// A negative count gives an empty string; pad_right relies on this when the text is already wider
// than the column.
std::string spaces(int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), ' '); }

std::string pad_right(const std::string& s, int width) { return s + spaces(width - cp_len(s)); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string strip_ascii(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ascii_space(s[b])) ++b;
  while (e > b && is_ascii_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Collapses every run of ASCII white space to one blank and strips the ends.
std::string normalize_ws(std::string_view s) {
  std::string out;
  bool in_ws = false;
  for (char c : s) {
    if (is_ascii_space(c)) {
      in_ws = true;
      continue;
    }
    // The blank is written only when another character follows, which drops white space at the
    // end, and only into a non-empty result, which drops it at the start. "  a \n b " becomes "a
    // b".
    if (in_ws && !out.empty()) out += ' ';
    in_ws = false;
    out += c;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// ---- textwrap.wrap with its defaults (break_long_words, break_on_hyphens) ----

bool is_word_char(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '_'; }
// Bytes from 0x80 up pass as letters, so the bytes of a multi-byte UTF-8 character do not stop a
// hyphenated word from being cut. Digits do not pass, so "2024-01" stays in one piece.
bool is_letter(unsigned char c) { return is_word_char(c) && !(c >= '0' && c <= '9'); }
// The characters after which a run of dashes can count as an em-dash: word characters and common
// closing punctuation.
bool is_wp(unsigned char c) { return is_word_char(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?'; }

// The chunks textwrap splits a text into: runs of blanks, and words cut after the
// hyphen of a hyphenated word or before an em-dash ("--") that joins two words.
std::vector<std::string> wrap_chunks_of(const std::string& t) {
  const std::size_t n = t.size();
  // Positions outside the text read as 0, which is neither a letter nor a hyphen. The look-behind
  // and look-ahead tests below can therefore reach up to three places past either end and simply
  // fail there; the index is signed for that reason.
  auto at = [&](std::ptrdiff_t i) -> unsigned char {
    return i >= 0 && static_cast<std::size_t>(i) < n ? static_cast<unsigned char>(t[static_cast<std::size_t>(i)]) : 0;
  };
  auto dash_run_then_word = [&](std::size_t i) {  // -{2,}\w at i
    std::size_t j = i;
    while (j < n && t[j] == '-') ++j;
    return j - i >= 2 && j < n && is_word_char(at(static_cast<std::ptrdiff_t>(j)));
  };
  std::vector<std::string> chunks;
  std::size_t p = 0;
  while (p < n) {
    if (is_ascii_space(t[p])) {
      std::size_t e = p;
      while (e < n && is_ascii_space(t[e])) ++e;
      chunks.push_back(t.substr(p, e - p));
      p = e;
      continue;
    }
    const auto ip = static_cast<std::ptrdiff_t>(p);
    // A dash run between two words is a chunk of its own, so a line may break on either side of
    // it: "a--b" gives "a", "--", "b". At the start of the text there is no word before it, so
    // "--help" is not split here.
    if (p > 0 && is_wp(at(ip - 1)) && dash_run_then_word(p)) {
      std::size_t e = p;
      while (e < n && t[e] == '-') ++e;
      chunks.push_back(t.substr(p, e - p));
      p = e;
      continue;
    }
    std::size_t end = n;
    // Looks for the shortest end of the word that begins at p. Each candidate e is tested for a
    // hyphen to cut after, the end of the text or a blank, and an em-dash to cut before. The
    // character at p is not a blank, so the chunk holds at least one byte and the outer loop
    // advances.
    for (std::size_t e = p + 1; e <= n; ++e) {
      if (is_ascii_space(t[e - 1])) {  // \S+? cannot cross a blank
        end = e - 1;
        break;
      }
      const auto ie = static_cast<std::ptrdiff_t>(e);
      if (e < n && t[e] == '-') {
        // A cut needs two letters, or a letter, hyphen and letter, on each side. "well-known"
        // becomes "well-" and "known", while "e-mail" stays whole because only one letter stands
        // before its hyphen.
        bool behind = (is_letter(at(ie - 1)) && is_letter(at(ie - 2))) ||
                      (is_letter(at(ie - 1)) && at(ie - 2) == '-' && is_letter(at(ie - 3)));
        bool ahead = is_letter(at(ie + 1)) && (is_letter(at(ie + 2)) || (at(ie + 2) == '-' && is_letter(at(ie + 3))));
        if (behind && ahead) {
          end = e + 1;
          break;
        }
      }
      if (e == n || is_ascii_space(t[e])) {
        end = e;
        break;
      }
      if (is_wp(at(ie - 1)) && dash_run_then_word(e)) {
        end = e;
        break;
      }
    }
    chunks.push_back(t.substr(p, end - p));
    p = end;
  }
  return chunks;
}

// Fills each line with as many chunks as fit and returns the lines without line ends; text without
// content gives no lines. The width includes the indent and is counted in code points.
std::vector<std::string> textwrap_wrap(const std::string& text, int width, const std::string& initial_indent = "",
                                       const std::string& subsequent_indent = "") {
  std::vector<std::string> chunks = wrap_chunks_of(text);
  // Reversed so that the next chunk sits at the back, where taking it off is cheap.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  auto blank = [](const std::string& s) { return strip_ascii(s).empty(); };
  while (!chunks.empty()) {
    std::vector<std::string> cur;
    int cur_len = 0;
    const std::string& ind = lines.empty() ? initial_indent : subsequent_indent;
    const int w = width - cp_len(ind);
    // A blank run that would open a continuation line is dropped, since the line break already
    // stands for it. On the first line it is kept.
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      int l = cp_len(chunks.back());
      if (cur_len + l <= w) {
        cur.push_back(chunks.back());
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // A chunk wider than a whole line would not fit on the next one either, so it is cut here. A
    // chunk that is merely too wide for the rest of this line waits for the next.
    if (!chunks.empty() && cp_len(chunks.back()) > w) {
      // With no room at all beside the indent, one code point per line is still taken; with zero
      // the loop would not end.
      int space_left = w < 1 ? 1 : w - cur_len;
      std::string& chunk = chunks.back();
      int end = space_left;
      if (cp_len(chunk) > space_left) {
        std::size_t lim = cp_offset(chunk, space_left);
        // Prefers to cut after the last hyphen that fits, provided something other than hyphens
        // stands before it. At width 8, "aaaa1-bbbbbbbb" gives "aaaa1-" and then "bbbbbbbb"
        // instead of a cut after eight characters.
        std::size_t hy = chunk.rfind('-', lim == 0 ? 0 : lim - 1);
        if (hy != std::string::npos && hy < lim && hy > 0 &&
            chunk.find_first_not_of('-') < hy) {
          end = cp_len(std::string_view(chunk).substr(0, hy)) + 1;
        }
      }
      std::size_t cut = cp_offset(chunk, end);
      cur.push_back(chunk.substr(0, cut));
      // The remainder stays at the back of the list and is the first candidate for the next line.
      chunk = chunk.substr(cut);
      cur_len = 0;
      for (auto& c : cur) cur_len += cp_len(c);
    }
    // The blank run before the break is removed, so lines do not end in white space.
    if (!cur.empty() && blank(cur.back())) {
      cur_len -= cp_len(cur.back());
      cur.pop_back();
    }
    if (!cur.empty()) {
      std::string line = ind;
      for (auto& c : cur) line += c;
      lines.push_back(line);
    }
  }
  return lines;
}

// Python's "text % mapping" for the %(name)s / %(name)r / %(name)d forms and "%%".
std::string percent_expand(const std::string& text, const std::function<std::optional<std::string>(const std::string&)>& lookup) {
  // Replaced values are copied to the output and not scanned again, so a percent sign inside a
  // value is harmless to the expansion.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign at the very end of the text is kept.
    if (text[i] != '%' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (text[i + 1] == '(') {
      std::size_t close = text.find(')', i + 2);
      if (close != std::string::npos && close + 1 < text.size() &&
          (text[close + 1] == 's' || text[close + 1] == 'r' || text[close + 1] == 'd')) {
        std::string name = text.substr(i + 2, close - i - 2);
        auto v = lookup(name);
        // A name the lookup does not know is an error of the program that wrote the text, hence
        // KeyError and not a usage error.
        if (!v) throw KeyError("'" + name + "'");
        out += *v;
        i = close + 1;
        continue;
      }
    }
    // A percent sign that starts none of the known forms stays as plain text, so "50% of" comes
    // out unchanged.
    out += text[i];
  }
  return out;
}

std::string nargs_text(const Nargs& n) {
  switch (n.kind()) {
    case Nargs::Kind::single: return "None";
    case Nargs::Kind::optional: return "?";
    case Nargs::Kind::zero_or_more: return "*";
    case Nargs::Kind::one_or_more: return "+";
    case Nargs::Kind::parser: return "A...";
    case Nargs::Kind::suppress: return kSuppress;
    case Nargs::Kind::exact: return std::to_string(n.count());
  }
  return "None";
}

// Accepts forms like "-5", "-1.5" and "-.5", but neither "-5." nor "-1e5". parse_optional uses it
// to tell a negative value from an unknown option, and add_action to notice options that look like
// numbers.
bool is_negative_number(const std::string& s) {
  static const re::Pattern pat = re::compile(R"(^-\d+$|^-\d*\.\d+$)");
  return pat.match(s).has_value();
}

// The nargs patterns are built from a handful of fragments, so the compiled forms are
// kept for the life of the process.
const re::Pattern& cached_pattern(const std::string& pattern) {
  // The cache is shared by all parsers in the process, so look-up and insertion happen under the
  // lock. The reference stays valid after the lock is gone, because inserting into a std::map does
  // not move its elements and none are erased.
  static std::mutex mu;
  static std::map<std::string, re::Pattern> cache;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(pattern);
  if (it == cache.end()) it = cache.emplace(pattern, re::compile(pattern)).first;
  return it->second;
}

// re.match: anchored at the start, not at the end. Group lengths, or none.
std::optional<std::vector<int>> regex_match_prefix(const std::string& pattern, const std::string& subject) {
  auto m = cached_pattern(pattern).match(subject);
  if (!m) return std::nullopt;
  std::vector<int> out;
  // A group that took no part in the match counts as length 0, which keeps one entry per group and
  // so the link between group number and action.
  for (const auto& g : m->groups()) out.push_back(g ? static_cast<int>(g->size()) : 0);
  return out;
}

std::string trim_for_number(const std::string& s) { return strip_ascii(s); }

}  // namespace

// ---------------------------------------------------------------- Value

bool Value::is_suppress() const {
  // The marker is an ordinary string, so a user string with the same text is treated as suppressed
  // too.
  const auto* s = std::get_if<std::string>(&v_);
  return s && *s == SUPPRESS;
}

namespace {
// The numbers follow the order of the alternatives in Value::Storage; repr() uses the same order.
// Reordering the variant means changing both.
const char* kind_name(const Value::Storage& s) {
  switch (s.index()) {
    case 0: return "None";
    case 1: return "bool";
    case 2: return "int";
    case 3: return "float";
    case 4: return "str";
    case 5: return "list";
    default: return "object";
  }
}
// The accessors do not convert: reading an int with as_double() throws a TypeError that names both
// kinds.
template <class T>
const T& typed(const Value::Storage& s, const char* want) {
  if (const T* p = std::get_if<T>(&s)) return *p;
  throw TypeError(std::string("expected ") + want + ", got " + kind_name(s));
}
}  // namespace

bool Value::as_bool() const { return typed<bool>(v_, "bool"); }
std::int64_t Value::as_int() const { return typed<std::int64_t>(v_, "int"); }
double Value::as_double() const { return typed<double>(v_, "float"); }
const std::string& Value::as_string() const { return typed<std::string>(v_, "str"); }
const Value::List& Value::as_list() const { return typed<List>(v_, "list"); }
const std::any& Value::as_opaque() const { return typed<std::any>(v_, "object"); }

std::string Value::repr() const {
  switch (v_.index()) {
    case 0: return "None";
    case 1: return std::get<bool>(v_) ? "True" : "False";
    case 2: return std::to_string(std::get<std::int64_t>(v_));
    case 3: return pyfmt::float_repr(std::get<double>(v_));
    case 4: return pyfmt::py_repr(std::get<std::string>(v_));
    case 5: return pyfmt::py_repr(std::get<List>(v_));
    default: {
      const auto& a = std::get<std::any>(v_);
      // list_value keeps lists with non-string items as an opaque vector of Values, so these print
      // like a list: [1, 2]. Other opaque contents have no printable form.
      if (const auto* vs = std::any_cast<std::vector<Value>>(&a)) {
        std::vector<std::string> parts;
        for (const auto& v : *vs) parts.push_back(v.repr());
        return "[" + join(parts, ", ") + "]";
      }
      return "<object>";
    }
  }
}

// Text comes back without quotes, unlike repr(). Help texts use this form for defaults and
// choices.
std::string Value::str() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return repr();
}

// Values of different kinds are unequal, so the int 1 equals neither the float 1.0 nor true. This
// matters for choices, which check_value compares after the conversion: they must be declared in
// the kind the type function returns.
bool operator==(const Value& a, const Value& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::any>) {
          // std::any cannot be compared, so an opaque value equals only the very same object; a
          // copy of it is already unequal.
          return &a == &b;
        } else {
          return x == std::get<T>(b.v_);
        }
      },
      a.v_);
}

// ---------------------------------------------------------------- Namespace

const Value* Namespace::find(std::string_view dest) const {
  for (const auto& [k, v] : items_)
    if (k == dest) return &v;
  return nullptr;
}

Value* Namespace::find(std::string_view dest) {
  for (auto& [k, v] : items_)
    if (k == dest) return &v;
  return nullptr;
}

const Value& Namespace::at(std::string_view dest) const {
  if (const Value* v = find(dest)) return *v;
  throw KeyError("'" + std::string(dest) + "'");
}

// Replaces an existing field where it stands, so the fields keep the order in which they were
// first set and a name is not stored twice through this method.
void Namespace::set(std::string_view dest, Value v) {
  if (Value* cur = find(dest)) {
    *cur = std::move(v);
    return;
  }
  items_.emplace_back(std::string(dest), std::move(v));
}

bool Namespace::erase(std::string_view dest) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return kv.first == dest; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

// A missing field gives false, the same as a field with another value; contains() or find() tells
// these apart.
bool Namespace::is_none(std::string_view dest) const {
  const Value* v = find(dest);
  return v && v->is_none();
}

std::string Namespace::repr() const {
  std::vector<std::string> parts;
  for (const auto& [k, v] : items_) parts.push_back(k + "=" + v.repr());
  return "Namespace(" + join(parts, ", ") + ")";
}

// ---------------------------------------------------------------- errors, types, nargs

ArgumentError::ArgumentError(const Action* action, const std::string& message)
    : ArgumentError(action ? action->display_name() : std::nullopt, message) {}

// The base class is initialised before the members, so the name is still intact when the message
// is built and is moved only afterwards. An absent name leaves the message without the "argument
// ...:" prefix.
ArgumentError::ArgumentError(std::optional<std::string> argument_name, const std::string& message)
    : Error(argument_name ? "argument " + *argument_name + ": " + message : message),
      argument_name_(std::move(argument_name)), bare_message_(message) {}

// The whole text is checked against a pattern first, because strtoll alone would stop at trailing
// junk without complaint and does not know digit separators. "1_000" passes and gives 1000; "1__0"
// and "12x" are rejected.
TypeFn int_type() {
  return {"int", [](const std::string& raw) -> Value {
            static const re::Pattern pat = re::compile(R"([+-]?[0-9](_?[0-9])*)");
            std::string s = trim_for_number(raw);
            if (!pat.fullmatch(s)) throw ValueError("invalid literal for int() with base 10: " + pyfmt::py_repr(raw));
            s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
            // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE
            // would be taken for a new one.
            errno = 0;
            char* end = nullptr;
            long long v = std::strtoll(s.c_str(), &end, 10);
            if (errno == ERANGE) throw ValueError("integer out of range: " + pyfmt::py_repr(raw));
            return Value(static_cast<std::int64_t>(v));
          }};
}

TypeFn float_type() {
  return {"float", [](const std::string& raw) -> Value {
            static const re::Pattern num =
                re::compile(R"([+-]?([0-9](_?[0-9])*(\.([0-9](_?[0-9])*)?)?|\.[0-9](_?[0-9])*)([eE][+-]?[0-9](_?[0-9])*)?)");
            static const re::Pattern special = re::compile(R"([+-]?(inf|infinity|nan))", re::Flags::IGNORECASE);
            std::string s = trim_for_number(raw);
            // The names are handled apart from the number grammar, which then has to accept digits
            // only and so rejects the hexadecimal forms that strtod would read.
            if (special.fullmatch(s)) {
              bool neg = s[0] == '-';
              // The first letter after an optional sign is enough, since the pattern has already
              // limited the text to inf, infinity and nan in any letter case.
              char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[(s[0] == '+' || s[0] == '-') ? 1 : 0])));
              double v = c == 'n' ? std::nan("") : HUGE_VAL;
              return Value(neg ? -v : v);
            }
            if (!num.fullmatch(s)) throw ValueError("could not convert string to float: " + pyfmt::py_repr(raw));
            s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
            return Value(std::strtod(s.c_str(), nullptr));
          }};
}

Nargs::Nargs(char c) {
  switch (c) {
    case '?': kind_ = Kind::optional; break;
    case '*': kind_ = Kind::zero_or_more; break;
    case '+': kind_ = Kind::one_or_more; break;
    default: throw ValueError(std::string("invalid nargs value: '") + c + "'");
  }
  count_ = 0;
}

// A count of 0 is allowed here because flags are built with Nargs(0); add_argument_to decides
// which kinds of action may have it.
Nargs::Nargs(int n) : kind_(Kind::exact), count_(n) {
  if (n < 0) throw ValueError("invalid nargs value: " + std::to_string(n));
}

// ---------------------------------------------------------------- Action

SubParsersAction* Action::as_subparsers() { return is_subparsers() ? static_cast<SubParsersAction*>(this) : nullptr; }
const SubParsersAction* Action::as_subparsers() const {
  return is_subparsers() ? static_cast<const SubParsersAction*>(this) : nullptr;
}

std::vector<std::string> Action::choice_texts() const {
  std::vector<std::string> out;
  if (choices)
    for (const auto& c : *choices) out.push_back(c.str());
  return out;
}

// Takes the first usable name: the option strings ("-v/--verbose"), the metavar, the dest, then
// the choices in braces. Suppressed markers are passed over so that they do not show up in
// messages. Without any of these the result is absent, and callers supply a fallback.
std::optional<std::string> Action::display_name() const {
  if (!option_strings.empty()) return join(option_strings, "/");
  if (metavar && *metavar != SUPPRESS) return *metavar;
  if (!dest.empty() && dest != SUPPRESS) return dest;
  if (choices || is_subparsers()) return "{" + join(choice_texts(), ",") + "}";
  return std::nullopt;
}

// Aliases are listed next to the full names, in the order they were registered.
std::vector<std::string> SubParsersAction::choice_texts() const {
  std::vector<std::string> out;
  for (const auto& [name, p] : name_map_) out.push_back(name);
  return out;
}

ArgumentParser* SubParsersAction::find(std::string_view name) const {
  for (const auto& [n, p] : name_map_)
    if (n == name) return p;
  return nullptr;
}

// Creates the parser of one sub-command and makes it reachable by its name and aliases. The
// returned reference lives as long as this action, which owns the child.
ArgumentParser& SubParsersAction::add_parser(const std::string& name, SubParserOptions opts) {
  // Names and aliases are checked before anything is stored, so a conflict leaves the action as it
  // was.
  if (find(name)) throw ValueError("argument " + display_name().value_or("") + ": conflicting subparser: " + name);
  for (const auto& alias : opts.aliases)
    if (find(alias) || alias == name)
      throw ValueError("argument " + display_name().value_or("") + ": conflicting subparser alias: " + alias);
  // The entry exists only for the help output. A sub-command without help text works all the same
  // but gets no line of its own there.
  if (opts.help) {
    auto entry = std::make_unique<Action>();
    entry->kind = ActionKind::choice_entry;
    entry->dest = name;
    entry->metavar = opts.aliases.empty() ? name : name + " (" + join(opts.aliases, ", ") + ")";
    entry->help = opts.help;
    entries_.push_back(std::move(entry));
  }
  ParserOptions ps;
  // The name extends the prefix worked out in add_subparsers: "tool" and "add" give "tool add" in
  // the child's usage line.
  ps.prog = opts.prog ? *opts.prog : prog_prefix_ + " " + name;
  ps.usage = opts.usage;
  ps.description = opts.description;
  ps.epilog = opts.epilog;
  ps.formatter_class = opts.formatter_class;
  ps.add_help = opts.add_help.value_or(true);
  // A child takes over the parent's setting for abbreviations unless it is given its own.
  ps.allow_abbrev = opts.allow_abbrev ? opts.allow_abbrev : allow_abbrev_;
  std::unique_ptr<ArgumentParser> child = parser_class_ ? parser_class_(ps) : std::make_unique<ArgumentParser>(ps);
  ArgumentParser* raw = child.get();
  children_.push_back(std::move(child));
  // children_ owns the parser, the name map only points to it. Name and aliases lead to one
  // parser, so arguments added later apply to all of its spellings.
  name_map_.emplace_back(name, raw);
  for (const auto& alias : opts.aliases) name_map_.emplace_back(alias, raw);
  return *raw;
}

// ---------------------------------------------------------------- ArgumentParser

struct ArgumentParser::ParseMode {
  // First pass of an intermixed parse: options only. Every other token, and the
  // "--" that ends the options together with all that follows it, is left over
  // in order, so the second pass still sees where the options ended.
  bool positionals_suppressed = false;
  bool optionals_not_required = false;  // second pass of an intermixed parse
};

// What parse_optional found out about one argument that looks like an option.
struct ArgumentParser::OptionTuple {
  Action* action = nullptr;  // none: looks like an option this parser does not know
  // The full declared spelling for a known option, even if the user typed an abbreviation; for an
  // unknown one the argument as typed.
  std::string option_string;
  // Absent for "--out", empty for "--out=". consume_optional treats the two differently: only the
  // absent form reads the arguments that follow.
  std::optional<std::string> explicit_arg;
};

ArgumentParser::ArgumentParser(ParserOptions opts)
    : usage_(std::move(opts.usage)), description_(std::move(opts.description)), epilog_(std::move(opts.epilog)),
      formatter_class_(std::move(opts.formatter_class)), add_help_(opts.add_help),
      allow_abbrev_(opts.allow_abbrev.value_or(true)) {
  // Without an explicit name the C library's short name of the running program is used, that is,
  // without its directory.
  prog_ = opts.prog ? *opts.prog : std::string(program_invocation_short_name);
  // These two groups come first, so they also head the help output. They must exist before the
  // help option is added, because add_action files an action without a group into one of them.
  groups_.push_back(std::unique_ptr<ArgumentGroup>(new ArgumentGroup(this, "positional arguments", std::nullopt)));
  positionals_ = groups_.back().get();
  groups_.push_back(std::unique_ptr<ArgumentGroup>(new ArgumentGroup(this, "options", std::nullopt)));
  optionals_ = groups_.back().get();
  // Both the dest and the default are suppressed, so the help option leaves no field in the
  // namespace.
  if (add_help_) {
    add_argument({"-h", "--help"}, {.action = ActionKind::help,
                                    .default_value = Value(SUPPRESS),
                                    .help = "show this help message and exit",
                                    .dest = std::string(SUPPRESS)});
  }
}

ArgumentParser::~ArgumentParser() = default;

Action& ArgumentGroup::add_argument(std::vector<std::string> names, ArgOptions opts) {
  return parser_->add_argument_to(this, std::move(names), std::move(opts));
}

ArgumentGroup& ArgumentParser::add_argument_group(std::optional<std::string> title,
                                                  std::optional<std::string> description) {
  groups_.push_back(std::unique_ptr<ArgumentGroup>(new ArgumentGroup(this, std::move(title), std::move(description))));
  return *groups_.back();
}

MutuallyExclusiveGroup& ArgumentParser::add_mutually_exclusive_group(bool required) {
  mutex_groups_.push_back(std::unique_ptr<MutuallyExclusiveGroup>(new MutuallyExclusiveGroup(this, required)));
  return *mutex_groups_.back();
}

Action& MutuallyExclusiveGroup::add_argument(std::vector<std::string> names, ArgOptions opts) {
  // An empty name counts as positional, just as in add_argument_to. Such arguments and required
  // ones are refused because a member that must be given would rule out the rest of the group.
  const bool positional = names.empty() || names[0].empty() || names[0][0] != '-';
  if (opts.required || positional) throw ValueError("mutually exclusive arguments must be optional");
  // The action goes into the parser's ordinary options section; this group only remembers the
  // pointer, and the check for exclusive use happens in parse_inner.
  Action& a = parser_->add_argument_to(nullptr, std::move(names), std::move(opts));
  actions_.push_back(&a);
  return a;
}

Action& ArgumentParser::add_argument(std::vector<std::string> names, ArgOptions opts) {
  return add_argument_to(nullptr, std::move(names), std::move(opts));
}

// The common path of the add_argument methods: sorts the argument into positional or option, works
// out its dest, checks the combination of settings, chooses the default and hands the result to
// add_action. The checks throw before the parser has been changed.
Action& ArgumentParser::add_argument_to(ArgumentGroup* group, std::vector<std::string> names, ArgOptions opts) {
  auto a = std::make_unique<Action>();
  // Exactly one name without a leading '-' makes a positional. With several names each has to
  // start with '-', so a mix such as "file", "-f" is rejected below.
  const bool positional = names.empty() || (names.size() == 1 && (names[0].empty() || names[0][0] != '-'));
  if (positional) {
    if (names.empty()) throw ValueError("add_argument needs a name or option strings");
    if (opts.dest) throw ValueError("dest supplied twice for positional argument");
    a->dest = names[0];
    const auto nk = opts.nargs ? opts.nargs->kind() : Nargs::Kind::single;
    a->required = !(nk == Nargs::Kind::optional || nk == Nargs::Kind::zero_or_more);
    // "*" matches zero arguments, so it is bound whenever the positionals before it are. The flag
    // therefore shows only when an earlier positional could not be bound: both are then listed as
    // missing.
    if (nk == Nargs::Kind::zero_or_more && !opts.default_value) a->required = true;
  } else {
    for (const auto& s : names)
      if (s.empty() || s[0] != '-')
        throw ValueError("invalid option string " + pyfmt::py_repr(s) + ": must start with a character '-'");
    a->option_strings = names;
    if (opts.dest) {
      a->dest = *opts.dest;
    } else {
      // The first name with a double dash gives the dest, otherwise the first name: "-n",
      // "--dry-run" becomes "dry_run", "-n" alone becomes "n".
      std::string first = names[0];
      for (const auto& s : names)
        if (s.size() > 1 && s[1] == '-') {
          first = s;
          break;
        }
      std::size_t b = first.find_first_not_of('-');
      std::string d = b == std::string::npos ? "" : first.substr(b);
      std::replace(d.begin(), d.end(), '-', '_');
      if (d.empty()) throw ValueError("dest= is required for options like " + pyfmt::py_repr(first));
      a->dest = d;
    }
    a->required = opts.required;
  }
  a->kind = opts.action;
  a->const_value = opts.const_value;
  a->type = opts.type;
  a->choices = opts.choices;
  a->help = opts.help;
  a->metavar = opts.metavar;
  a->version = opts.version;
  a->callback = opts.callback;

  switch (opts.action) {
    case ActionKind::store_const:
    case ActionKind::store_true:
    case ActionKind::store_false:
    case ActionKind::append_const:
    case ActionKind::count:
    case ActionKind::help:
    case ActionKind::version:
      if (opts.nargs) throw ValueError("this action takes no nargs");
      // With a count of 0 the option's pattern matches no arguments, so what follows a flag is
      // left to the positionals.
      a->nargs = Nargs(0);
      break;
    case ActionKind::store:
    case ActionKind::append:
      if (opts.nargs && opts.nargs->takes_no_values())
        throw ValueError(
            "nargs for store actions must be != 0; if you have nothing to store, actions such as store true or "
            "store const may be more appropriate");
      if (opts.nargs) a->nargs = *opts.nargs;
      break;
    case ActionKind::custom:
      if (!opts.callback) throw ValueError("a custom action needs a callback");
      if (opts.nargs) a->nargs = *opts.nargs;
      break;
    // These kinds need objects that only add_subparsers and add_parser create.
    case ActionKind::parsers:
    case ActionKind::choice_entry:
      throw ValueError("use add_subparsers / add_parser for sub-commands");
  }
  if (a->is_positional() && a->nargs.takes_no_values() && opts.action != ActionKind::custom)
    throw ValueError("nargs for positionals must be != 0");

  if (opts.action == ActionKind::store_true) a->const_value = Value(true);
  if (opts.action == ActionKind::store_false) a->const_value = Value(false);

  // An explicit default wins over one from set_defaults, and that over the built-in one of the
  // action. Looking in defaults_ here makes set_defaults work for arguments that are declared
  // after it.
  if (opts.default_value) {
    a->default_value = *opts.default_value;
  } else if (auto it = std::find_if(defaults_.begin(), defaults_.end(), [&](const auto& kv) { return kv.first == a->dest; });
             it != defaults_.end()) {
    a->default_value = it->second;
  } else if (opts.action == ActionKind::store_true) {
    a->default_value = Value(false);
  } else if (opts.action == ActionKind::store_false) {
    a->default_value = Value(true);
  } else if (opts.action == ActionKind::help || opts.action == ActionKind::version) {
    a->default_value = Value(SUPPRESS);
  }
  // Without a dest of its own the version option leaves no field, like the help option.
  if (opts.action == ActionKind::version) {
    if (!opts.dest) a->dest = kSuppress;
    if (!opts.help) a->help = "show program's version number and exit";
  }
  return add_action(std::move(a), group);
}

// The last step of every declaration. Conflicts are looked for before the action is stored, so a
// repeated option string does not leave a half-registered action behind. The parser owns the
// action; the option table and the group only hold pointers to it, which stay valid when actions_
// grows.
Action& ArgumentParser::add_action(std::unique_ptr<Action> action, ArgumentGroup* group) {
  for (const auto& s : action->option_strings)
    if (find_option(s))
      throw ValueError("argument " + join(action->option_strings, "/") + ": conflicting option string: " + s);
  Action* raw = action.get();
  actions_.push_back(std::move(action));
  for (const auto& s : raw->option_strings) {
    option_actions_.emplace_back(s, raw);
    // One option such as "-1" changes how the whole parser reads numbers: from then on an unknown
    // "-5" is taken for an option and no longer for a value.
    if (is_negative_number(s)) has_negative_number_optionals_ = true;
  }
  ArgumentGroup* g = group ? group : (raw->is_positional() ? positionals_ : optionals_);
  g->actions_.push_back(raw);
  return *raw;
}

// Adds the positional that takes the command name and everything after it. Options and positionals
// of this parser that belong before the command should be declared first, because the command
// prefix is computed here once.
SubParsersAction& ArgumentParser::add_subparsers(SubparsersOptions opts) {
  if (subparsers_) throw ValueError("cannot have multiple subparser arguments");
  ArgumentGroup* group = positionals_;
  // A title or description puts the commands under a heading of their own instead of among the
  // positional arguments.
  if (opts.title || opts.description) group = &add_argument_group(opts.title.value_or("subcommands"), opts.description);
  auto a = std::make_unique<SubParsersAction>();
  a->kind = ActionKind::parsers;
  a->dest = opts.dest;
  a->nargs = Nargs::parser_kind();
  a->required = opts.required;
  a->help = opts.help;
  a->metavar = opts.metavar;
  a->parser_class_ = opts.parser_class;
  a->allow_abbrev_ = allow_abbrev_;
  if (opts.prog) {
    a->prog_prefix_ = *opts.prog;
  } else {
    // The prefix is a usage line without "usage: " and without options. With prog "tool" and a
    // positional "file" declared so far it is "tool file", and the child "add" shows "tool file
    // add". Positionals declared later do not appear in it.
    auto f = make_formatter();
    std::vector<const Action*> positionals;
    for (const auto& x : actions_)
      if (x->is_positional()) positionals.push_back(x.get());
    f->add_usage(usage_, positionals, std::string());
    a->prog_prefix_ = strip_ascii(f->format_help());
  }
  SubParsersAction* raw = a.get();
  add_action(std::move(a), group);
  subparsers_ = raw;
  return *raw;
}

// Updates the actions that already have this dest and also remembers the value, for actions added
// later and for fields that no action fills.
void ArgumentParser::set_defaults(std::vector<std::pair<std::string, Value>> defaults) {
  for (auto& [k, v] : defaults) {
    for (auto& a : actions_)
      if (a->dest == k) a->default_value = v;
    auto it = std::find_if(defaults_.begin(), defaults_.end(), [&](const auto& kv) { return kv.first == k; });
    if (it != defaults_.end())
      it->second = v;
    else
      defaults_.emplace_back(k, v);
  }
}

std::optional<Value> ArgumentParser::get_default(std::string_view dest) const {
  // An action whose default is None does not end the search; a value from set_defaults may still
  // follow.
  for (const auto& a : actions_)
    if (a->dest == dest && !a->default_value.is_none()) return a->default_value;
  for (const auto& [k, v] : defaults_)
    if (k == dest) return v;
  return std::nullopt;
}

std::vector<const Action*> ArgumentParser::actions() const {
  std::vector<const Action*> out;
  for (const auto& a : actions_) out.push_back(a.get());
  return out;
}

std::vector<Action*> ArgumentParser::actions() {
  std::vector<Action*> out;
  for (auto& a : actions_) out.push_back(a.get());
  return out;
}

// Exact spelling only; abbreviations and glued values are worked out in parse_optional and
// option_tuples.
Action* ArgumentParser::find_option(std::string_view option_string) const {
  for (const auto& [s, a] : option_actions_)
    if (s == option_string) return a;
  return nullptr;
}

std::unique_ptr<HelpFormatter> ArgumentParser::make_formatter() const {
  if (formatter_class_) return formatter_class_(prog_);
  return std::make_unique<HelpFormatter>(prog_);
}

std::string ArgumentParser::format_usage() const {
  auto f = make_formatter();
  f->add_usage(usage_, actions());
  return f->format_help();
}

std::string ArgumentParser::format_help() const {
  auto f = make_formatter();
  f->add_usage(usage_, actions());
  f->add_text(description_);
  // Groups without visible content disappear on their own, because a section with an empty body
  // produces no text, not even its heading.
  for (const auto& g : groups_) {
    f->start_section(g->title());
    f->add_text(g->description());
    std::vector<const Action*> acts(g->actions().begin(), g->actions().end());
    f->add_arguments(acts);
    f->end_section();
  }
  f->add_text(epilog_);
  return f->format_help();
}

// Does not return. Callers rely on this and go on as if the condition they tested could no longer
// hold.
void ArgumentParser::error(const std::string& message) const { throw UsageExit(prog_, message, format_usage()); }

// ---- parsing

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const { return parse_args(args, Namespace{}); }

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args, Namespace ns) const {
  // Arguments that nothing consumed are a usage error here, while parse_known_args hands them to
  // the caller.
  KnownArgs r = parse_known_args(args, std::move(ns));
  if (!r.extras.empty()) error("unrecognized arguments: " + join(r.extras, " "));
  return std::move(r.ns);
}

KnownArgs ArgumentParser::parse_known_args(const std::vector<std::string>& args, Namespace ns) const {
  return known_args_impl(args, std::move(ns), ParseMode{});
}

Namespace ArgumentParser::parse_intermixed_args(const std::vector<std::string>& args, Namespace ns) const {
  KnownArgs r = parse_known_intermixed_args(args, std::move(ns));
  if (!r.extras.empty()) error("unrecognized arguments: " + join(r.extras, " "));
  return std::move(r.ns);
}

// Lets options and positionals mix freely by parsing twice. For a --x 1 b the first pass takes
// "--x 1" and leaves a, b; the second binds both at once, so a positional with several values need
// not be given in one run.
KnownArgs ArgumentParser::parse_known_intermixed_args(const std::vector<std::string>& args, Namespace ns) const {
  // A sub-command takes all the arguments after its name, options included, so they could not be
  // sorted out in two passes.
  for (const auto& a : actions_)
    if (a->is_positional() && a->nargs.kind() == Nargs::Kind::parser)
      throw TypeError("parse_intermixed_args: positional arg with nargs=A...");
  // First pass: options only; every positional token is left over. Second pass: the
  // left-over tokens are bound to the positionals.
  KnownArgs first = known_args_impl(args, std::move(ns), ParseMode{.positionals_suppressed = true});
  // An empty list may come from set_defaults or from the caller's namespace. It is removed so that
  // the second pass can fill in the positional's own default, which it does only for absent
  // fields.
  for (const auto& a : actions_) {
    if (!a->is_positional()) continue;
    const Value* v = first.ns.find(a->dest);
    if (v && v->is_list() && v->as_list().empty()) first.ns.erase(a->dest);
  }
  return known_args_impl(first.extras, std::move(first.ns), ParseMode{.optionals_not_required = true});
}

// Runs one complete parse: fills in the defaults, lets parse_inner overwrite them and gathers the
// arguments left over. The defaults have to be there first, because append and count start from
// the value they find.
KnownArgs ArgumentParser::known_args_impl(const std::vector<std::string>& args, Namespace ns,
                                          const ParseMode& mode) const {
  for (const auto& a : actions_) {
    // Values already in the caller's namespace win over defaults, and a suppressed default leaves
    // the field absent until the argument is used.
    if (a->dest == SUPPRESS || ns.contains(a->dest)) continue;
    if (a->default_value.is_suppress()) continue;
    if (mode.positionals_suppressed && a->is_positional()) continue;
    ns.set(a->dest, a->default_value);
  }
  // Covers names from set_defaults that belong to no action. Actions come first, so their own
  // default is preferred.
  for (const auto& [k, v] : defaults_)
    if (!ns.contains(k) && !v.is_suppress()) ns.set(k, v);
  std::vector<std::string> extras;
  try {
    extras = parse_inner(args, ns, mode);
  } catch (const ArgumentError& e) {
    // Here the message gets the usage text of this parser. For a sub-command that is the child's
    // usage, since the child runs this method itself.
    error(e.what());
  }
  // Arguments unknown to a child parser were parked in the namespace by take_action. They join the
  // others, and the list is emptied so that the caller's result does not carry them a second time.
  extras.insert(extras.end(), ns.unrecognized_.begin(), ns.unrecognized_.end());
  ns.unrecognized_.clear();
  return {std::move(ns), std::move(extras)};
}

// Translates nargs into a pattern over the letters that parse_inner writes: 'A' for an argument,
// 'O' for an option, '-' for the "--" that ends the options. Each pattern has exactly one group.
// consume_positionals joins several patterns and relies on group i belonging to positional i.
std::string ArgumentParser::nargs_pattern(const Action& a) const {
  std::string p;
  const Nargs n = a.nargs;
  switch (n.kind()) {
    case Nargs::Kind::single: p = "(-*A-*)"; break;
    case Nargs::Kind::optional: p = "(-*A?-*)"; break;
    case Nargs::Kind::zero_or_more: p = "(-*[A-]*)"; break;
    case Nargs::Kind::one_or_more: p = "(-*A[A-]*)"; break;
    case Nargs::Kind::parser: p = "(-*A[-AO]*)"; break;
    case Nargs::Kind::suppress: p = "(-*-*)"; break;
    case Nargs::Kind::exact: {
      // A count of 2 gives "(-*A-*A-*)", so "--" may stand before, between or after the values.
      std::vector<std::string> as(static_cast<std::size_t>(n.count()), "A");
      p = "(-*" + join(as, "-*") + "-*)";
      break;
    }
  }
  // An option does not read past "--", so the dashes are taken out of its pattern: "(-*A[A-]*)"
  // becomes "(A[A]*)". The match then stops at the next 'O' or '-'.
  if (!a.is_positional()) {
    std::string q;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == '-' && i + 1 < p.size() && p[i + 1] == '*') {
        ++i;
        continue;
      }
      if (p[i] == '-') continue;
      q += p[i];
    }
    p = q;
  }
  return p;
}

// Decides whether one argument is an option. No result means it is a value; a result without an
// action means it looks like an option but is unknown. The tests run from exact to vague, so a
// declared spelling wins over any guess.
std::optional<ArgumentParser::OptionTuple> ArgumentParser::parse_optional(const std::string& arg) const {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  if (Action* a = find_option(arg)) return OptionTuple{a, arg, std::nullopt};
  // A lone "-" is a value, commonly the name for standard input or output.
  if (arg.size() == 1) return std::nullopt;
  // The exact name before '=' is tried ahead of abbreviations. Otherwise "--out=x" would be
  // ambiguous in a parser that also has "--output".
  if (auto eq = arg.find('='); eq != std::string::npos) {
    std::string opt = arg.substr(0, eq);
    if (Action* a = find_option(opt)) return OptionTuple{a, opt, arg.substr(eq + 1)};
  }
  std::vector<OptionTuple> tuples = option_tuples(arg);
  // With "--verbose" and "--version" declared, "--ver" matches both and is refused instead of
  // picking one.
  if (tuples.size() > 1) {
    std::vector<std::string> names;
    for (const auto& t : tuples) names.push_back(t.option_string);
    error("ambiguous option: " + arg + " could match " + join(names, ", "));
  }
  if (tuples.size() == 1) return tuples[0];
  // "-5" is a value as long as the parser has no option that looks like a negative number.
  if (is_negative_number(arg) && !has_negative_number_optionals_) return std::nullopt;
  // An argument with a blank in it, such as "-a note", is taken for text.
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionTuple{nullptr, arg, std::nullopt};
}

// Collects the options an inexact spelling could mean; the caller decides what none, one or
// several results imply.
std::vector<ArgumentParser::OptionTuple> ArgumentParser::option_tuples(const std::string& arg) const {
  std::vector<OptionTuple> out;
  if (arg.size() >= 2 && arg[1] == '-') {
    if (!allow_abbrev_) return out;
    std::string prefix = arg;
    std::optional<std::string> explicit_arg;
    // The value is cut off before the comparison: "--verb=3" looks for names that start with
    // "--verb" and carries "3" along.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      prefix = arg.substr(0, eq);
      explicit_arg = arg.substr(eq + 1);
    }
    for (const auto& [s, a] : option_actions_)
      if (s.starts_with(prefix)) out.push_back({a, s, explicit_arg});
  } else {
    // A short option glued to its value ("-m5") always matches; longer single-dash
    // spellings are prefix-matched only when abbreviations are allowed.
    const std::string short_prefix = arg.substr(0, 2);
    // "-m5" is compared as "-m" with the value "5". Both readings can apply at once: with "-f" and
    // "-foo" declared, "-fo" is either "-f" with "o" or a short form of "-foo", and so ambiguous.
    const std::string short_explicit = arg.substr(2);
    for (const auto& [s, a] : option_actions_) {
      if (s == short_prefix)
        out.push_back({a, s, short_explicit});
      else if (allow_abbrev_ && s.starts_with(arg))
        out.push_back({a, s, std::nullopt});
    }
  }
  return out;
}

// Converts one argument. An ArgumentTypeError brings its own text to the user; the other failures
// caught here get a general message with the type's name, such as "invalid int value: 'x'".
// Exceptions of other kinds pass through.
Value ArgumentParser::get_value(const Action& a, const std::string& s) const {
  if (!a.type) return Value(s);
  try {
    return a.type->convert(s);
  } catch (const ArgumentTypeError& e) {
    throw ArgumentError(&a, e.message());
  } catch (const ValueError&) {
  } catch (const TypeError&) {
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  throw ArgumentError(&a, "invalid " + a.type->name + " value: " + pyfmt::py_repr(s));
}

// Expects the converted value. For sub-commands the registered names and aliases are the choices,
// otherwise the declared list; an action without choices accepts everything.
void ArgumentParser::check_value(const Action& a, const Value& v) const {
  std::vector<std::string> reprs;
  if (const SubParsersAction* sp = a.as_subparsers()) {
    if (v.is_string() && sp->find(v.as_string())) return;
    for (const auto& name : sp->choice_texts()) reprs.push_back(pyfmt::py_repr(name));
  } else {
    if (!a.choices) return;
    if (std::find(a.choices->begin(), a.choices->end(), v) != a.choices->end()) return;
    for (const auto& c : *a.choices) reprs.push_back(c.repr());
  }
  throw ArgumentError(&a, "invalid choice: " + v.repr() + " (choose from " + join(reprs, ", ") + ")");
}

namespace {
// Keeps a list of strings as a plain string list and puts any other mix into an opaque vector. An
// empty input counts as all strings and gives an empty string list.
Value list_value(std::vector<Value> items) {
  bool all_strings = std::all_of(items.begin(), items.end(), [](const Value& v) { return v.is_string(); });
  if (!all_strings) return Value::opaque(std::move(items));
  Value::List l;
  for (auto& v : items) l.push_back(v.as_string());
  return Value(std::move(l));
}

// The counterpart of list_value: copies either form back into single values, so that append can
// extend them. None and a missing field give an empty list; a single value is refused, since it
// cannot be extended.
std::vector<Value> items_of(const Value* v) {
  std::vector<Value> out;
  if (!v || v->is_none()) return out;
  if (v->is_list()) {
    for (const auto& s : v->as_list()) out.emplace_back(s);
    return out;
  }
  if (v->is_opaque())
    if (const auto* vs = std::any_cast<std::vector<Value>>(&v->as_opaque())) return *vs;
  throw TypeError("cannot append to a field holding " + v->repr());
}
}  // namespace

// Turns the arguments bound to one action into its value; the shape depends on nargs. Single and
// "?" give a bare value, the others a list, even with one item. `suppressed` tells the caller to
// skip the action, so the field is not written.
Value ArgumentParser::get_values(const Action& a, std::vector<std::string> strings, bool& suppressed) const {
  suppressed = false;
  const Nargs n = a.nargs;
  Value value;
  if (strings.empty() && n.kind() == Nargs::Kind::optional) {
    // Without an argument a positional falls back to its default, an option to its const: "--log"
    // alone and "--log x" can thus differ from the option not being given. Text is converted and
    // checked like typed input; other kinds are used as they are.
    value = a.is_positional() ? a.default_value : a.const_value.value_or(Value());
    if (value.is_string() && !value.is_suppress()) {
      value = get_value(a, value.as_string());
      check_value(a, value);
    }
  } else if (strings.empty() && n.kind() == Nargs::Kind::zero_or_more && a.is_positional()) {
    value = a.default_value.is_none() ? Value(Value::List{}) : a.default_value;
    // An empty list is no choice at all; only a declared default is checked.
    if (!(value.is_list() && value.as_list().empty()) && !value.is_suppress()) check_value(a, value);
  } else if (strings.size() == 1 && (n.kind() == Nargs::Kind::single || n.kind() == Nargs::Kind::optional)) {
    value = get_value(a, strings[0]);
    check_value(a, value);
  } else if (n.kind() == Nargs::Kind::parser) {
    std::vector<Value> vs;
    for (const auto& s : strings) vs.push_back(get_value(a, s));
    // Only the command name is checked here; what follows is for the child parser.
    check_value(a, vs.at(0));
    value = list_value(std::move(vs));
  } else if (n.kind() == Nargs::Kind::suppress) {
    suppressed = true;
    return Value();
  } else {
    // Also reached by flags: they have no arguments and get an empty list, which take_action
    // ignores for them. All items are converted before the first one is checked.
    std::vector<Value> vs;
    for (const auto& s : strings) vs.push_back(get_value(a, s));
    for (const auto& v : vs) check_value(a, v);
    value = list_value(std::move(vs));
  }
  if (value.is_suppress()) suppressed = true;
  return value;
}

// Carries out one occurrence of an argument on the namespace. Actions with a suppressed dest do
// nothing here unless they have an effect of their own, as help, version, custom and sub-commands
// do.
void ArgumentParser::take_action(const Action& a, const Value& values, Namespace& ns,
                                 const std::optional<std::string>& option_string) const {
  const bool has_dest = a.dest != SUPPRESS;
  switch (a.kind) {
    case ActionKind::store:
      if (has_dest) ns.set(a.dest, values);
      break;
    case ActionKind::store_const:
    case ActionKind::store_true:
    case ActionKind::store_false:
      if (has_dest) ns.set(a.dest, a.const_value.value_or(Value()));
      break;
    case ActionKind::append:
    case ActionKind::append_const: {
      if (!has_dest) break;
      // Works on a copy of the list found, which may be the default: default ["a"] and one "b"
      // give ["a", "b"], and the default stored in the action stays as it was for the next parse.
      std::vector<Value> items = items_of(ns.find(a.dest));
      items.push_back(a.kind == ActionKind::append ? values : a.const_value.value_or(Value()));
      ns.set(a.dest, list_value(std::move(items)));
      break;
    }
    case ActionKind::count: {
      if (!has_dest) break;
      const Value* cur = ns.find(a.dest);
      // Counting starts from the default: 2 and two uses of the flag give 4. A default that is not
      // an int makes as_int throw a TypeError.
      std::int64_t c = (!cur || cur->is_none()) ? 0 : cur->as_int();
      ns.set(a.dest, Value(c + 1));
      break;
    }
    case ActionKind::help:
      // Leaves the parse at once, so required arguments that are still missing are not reported
      // when help is asked for.
      throw HelpExit(format_help());
    case ActionKind::version: {
      auto f = make_formatter();
      f->add_text(a.version);
      throw HelpExit(f->format_help());
    }
    case ActionKind::custom:
      // The callback gets the namespace itself and is responsible for storing anything.
      a.callback(a, *this, ns, values, option_string);
      break;
    case ActionKind::parsers: {
      const auto* sp = a.as_subparsers();
      Value::List names = values.as_list();
      // The first item is the command as typed, so an alias is stored as the alias and not as the
      // full name.
      const std::string name = names.at(0);
      std::vector<std::string> rest(names.begin() + 1, names.end());
      if (has_dest) ns.set(a.dest, Value(name));
      ArgumentParser* child = sp->find(name);
      if (!child) {
        throw ArgumentError(&a, "unknown parser " + pyfmt::py_repr(name) + " (choices: " + join(sp->choice_texts(), ", ") + ")");
      }
      // The child parses into a fresh namespace so that its defaults win over the
      // fields the parents set.
      KnownArgs sub = child->parse_known_args(rest);
      // Fields the child returns replace fields of the same name set by this parser, its defaults
      // included.
      for (auto& [k, v] : sub.ns.items_) ns.set(k, std::move(v));
      // Unknown arguments of the child are kept here until known_args_impl of this parser adds
      // them to its own, so the outermost parser reports them all.
      ns.unrecognized_.insert(ns.unrecognized_.end(), sub.extras.begin(), sub.extras.end());
      break;
    }
    case ActionKind::choice_entry:
      break;
  }
}

// Classifies the arguments, then walks over them from left to right, alternating between runs of
// positionals and single options, and at the end checks what is missing. Returns the arguments
// that nothing took, in order of appearance.
std::vector<std::string> ArgumentParser::parse_inner(std::vector<std::string> args, Namespace& ns,
                                                     const ParseMode& mode) const {
  // The pattern has one letter per argument, so a position in it is also an index into args. -v x
  // -- -y gives "OA-A".
  std::map<std::size_t, OptionTuple> option_indices;
  std::string pattern;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") {
      pattern += '-';
      // After "--" nothing is looked at any more: even text that begins with '-' is an ordinary
      // value.
      pattern.append(args.size() - i - 1, 'A');
      break;
    }
    if (auto t = parse_optional(args[i])) {
      option_indices.emplace(i, *t);
      pattern += 'O';
    } else {
      pattern += 'A';
    }
  }

  // `seen` holds the actions that were bound, even to zero arguments, and serves the checks for
  // required and exclusive arguments. `written` holds the fields an action was run for; they are
  // left out of the conversion of defaults at the end.
  std::set<const Action*> seen;
  std::set<std::string> written;
  std::vector<std::string> extras;

  // The single way in which an action is carried out. The conflict with another group member is
  // found before the values are converted, so it is the first error reported.
  auto take = [&](const Action& a, std::vector<std::string> strings, const std::optional<std::string>& opt) {
    for (const auto& group : mutex_groups_) {
      const auto& members = group->actions();
      if (std::find(members.begin(), members.end(), &a) == members.end()) continue;
      for (const Action* other : members)
        if (other != &a && seen.count(other))
          throw ArgumentError(&a, "not allowed with argument " + other->display_name().value_or(other->dest));
    }
    seen.insert(&a);
    bool suppressed = false;
    Value v = get_values(a, std::move(strings), suppressed);
    // A suppressed value leaves the field untouched, but the action still counts as seen.
    if (!suppressed) {
      written.insert(a.dest);
      take_action(a, v, ns, opt);
    }
  };

  // Returns how many of the arguments at the start of the pattern the action takes, or throws if
  // there are too few.
  auto match_argument = [&](const Action& a, const std::string& pat) -> std::size_t {
    auto m = regex_match_prefix(nargs_pattern(a), pat);
    if (!m) {
      std::string msg;
      switch (a.nargs.kind()) {
        case Nargs::Kind::single: msg = "expected one argument"; break;
        case Nargs::Kind::optional: msg = "expected at most one argument"; break;
        case Nargs::Kind::one_or_more: msg = "expected at least one argument"; break;
        default:
          msg = "expected " + nargs_text(a.nargs) + (a.nargs.kind() == Nargs::Kind::exact && a.nargs.count() == 1 ? " argument" : " arguments");
      }
      throw ArgumentError(&a, msg);
    }
    return static_cast<std::size_t>(m->at(0));
  };

  // Handles the option at `start` and returns the index of the next unread argument. Flags written
  // together are first collected and only then carried out, so an error in the middle of such a
  // group does not leave the first half applied.
  auto consume_optional = [&](std::size_t start) -> std::size_t {
    OptionTuple t = option_indices.at(start);
    Action* action = t.action;
    std::string option_string = t.option_string;
    std::optional<std::string> explicit_arg = t.explicit_arg;
    std::vector<std::tuple<Action*, std::vector<std::string>, std::string>> tuples;
    std::size_t stop = start + 1;
    while (true) {
      // An unknown option gives up only its own argument; what follows is judged separately, since
      // it is not known whether the option takes a value.
      if (!action) {
        extras.push_back(args[start]);
        return start + 1;
      }
      if (explicit_arg) {
        // Matching against a single 'A' asks whether the option could take the attached text as
        // its one argument.
        std::size_t count = match_argument(*action, "A");
        // The option takes nothing, so the attached text is read as further short options. "-vn5"
        // first gives "-v" with "n5" attached, then "-n" with "5". Names with a double dash are
        // not split like this, and "--flag=x" ends in the error below.
        if (count == 0 && option_string.size() > 1 && option_string[1] != '-' && !explicit_arg->empty()) {
          tuples.emplace_back(action, std::vector<std::string>{}, option_string);
          option_string = std::string(1, option_string[0]) + (*explicit_arg)[0];
          std::optional<std::string> rest = explicit_arg->substr(1);
          // When the last letter is reached nothing is attached any more, and the option reads the
          // following arguments: "-vn 5" works like "-v -n 5".
          if (rest->empty()) rest.reset();
          if (Action* next = find_option(option_string)) {
            action = next;
            explicit_arg = rest;
          } else {
            throw ArgumentError(action, "ignored explicit argument " + pyfmt::py_repr(*explicit_arg));
          }
        } else if (count == 1) {
          stop = start + 1;
          tuples.emplace_back(action, std::vector<std::string>{*explicit_arg}, option_string);
          break;
        } else {
          throw ArgumentError(action, "ignored explicit argument " + pyfmt::py_repr(*explicit_arg));
        }
      } else {
        std::size_t s = start + 1;
        // For an option at the very end the rest of the pattern is empty; an action that needs a
        // value then fails in match_argument.
        std::size_t count = match_argument(*action, pattern.substr(std::min(s, pattern.size())));
        stop = s + count;
        tuples.emplace_back(action, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(s),
                                                             args.begin() + static_cast<std::ptrdiff_t>(stop)),
                            option_string);
        break;
      }
    }
    for (auto& [a, vals, opt] : tuples) take(*a, vals, opt);
    return stop;
  };

  std::vector<const Action*> positionals;
  for (const auto& a : actions_)
    if (a->is_positional()) positionals.push_back(a.get());

  // Binds as many positionals as match args[start:]. Only the "--" that ended the
  // options is dropped: one that follows it is an ordinary value.
  auto consume_positionals = [&](std::size_t start) -> std::size_t {
    std::string sub = pattern.substr(std::min(start, pattern.size()));
    std::vector<int> counts;
    // Tries all the open positionals together, then one fewer each time, until the joined pattern
    // fits. Matching them together lets the expression share out the arguments: "+" followed by a
    // single one on "AAA" takes 2 and 1, where matching the first alone would take all 3.
    for (std::size_t i = positionals.size(); i > 0; --i) {
      std::string pat;
      for (std::size_t j = 0; j < i; ++j) pat += nargs_pattern(*positionals[j]);
      if (auto m = regex_match_prefix(pat, sub)) {
        counts = *m;
        break;
      }
    }
    for (std::size_t i = 0; i < counts.size(); ++i) {
      auto c = static_cast<std::size_t>(counts[i]);
      std::vector<std::string> vals(args.begin() + static_cast<std::ptrdiff_t>(start),
                                    args.begin() + static_cast<std::ptrdiff_t>(start + c));
      // The pattern has at most one '-', so this is the place of the "--" or nothing. Its distance
      // from start is its index among the values of this positional.
      const std::size_t dash = pattern.find('-', start);
      if (positionals[i]->nargs.kind() == Nargs::Kind::parser) {
        // A command's own "--" stays for the command's parser to read.
        if (c > 0 && dash == start) vals.erase(vals.begin());
      } else if (dash != std::string::npos && dash < start + c) {
        vals.erase(vals.begin() + static_cast<std::ptrdiff_t>(dash - start));
      }
      start += c;
      take(*positionals[i], vals, std::nullopt);
    }
    // Positionals bound to zero arguments are used up as well and do not get another turn after
    // the next option.
    positionals.erase(positionals.begin(), positionals.begin() + static_cast<std::ptrdiff_t>(counts.size()));
    return start;
  };

  std::size_t start = 0;
  const std::ptrdiff_t max_option = option_indices.empty() ? -1 : static_cast<std::ptrdiff_t>(option_indices.rbegin()->first);
  while (static_cast<std::ptrdiff_t>(start) <= max_option) {
    // An option at or after start exists, because the loop runs only up to the last one.
    std::size_t next_option = option_indices.lower_bound(start)->first;
    if (!mode.positionals_suppressed && start != next_option) {
      std::size_t end = consume_positionals(start);
      // The positionals may have taken options along, as a sub-command does, so the next option is
      // looked up again from the new place.
      if (end > start) {
        start = end;
        continue;
      }
      start = end;
    }
    // No positional wanted the arguments before the next option, so they are left over.
    if (!option_indices.count(start)) {
      extras.insert(extras.end(), args.begin() + static_cast<std::ptrdiff_t>(start),
                    args.begin() + static_cast<std::ptrdiff_t>(next_option));
      start = next_option;
    }
    start = consume_optional(start);
  }
  // After the last option the positionals get a final turn, also with nothing left. That is where
  // those that accept zero arguments receive their default.
  const std::size_t stop = mode.positionals_suppressed ? start : consume_positionals(start);
  extras.insert(extras.end(), args.begin() + static_cast<std::ptrdiff_t>(std::min(stop, args.size())), args.end());

  // Missing arguments are collected first, so the user sees them in one message.
  std::vector<std::string> missing;
  for (const auto& a : actions_) {
    if (seen.count(a.get())) continue;
    // The first pass of an intermixed parse leaves every positional to the second.
    if (mode.positionals_suppressed && a->is_positional()) continue;
    const bool required = a->required && !(mode.optionals_not_required && !a->is_positional());
    if (required) {
      missing.push_back(a->display_name().value_or(a->dest));
    } else if (a->default_value.is_string() && !a->default_value.is_suppress() && a->type && !written.count(a->dest)) {
      // A text default goes through the converter, once, only when it is still in place.
      const Value* cur = ns.find(a->dest);
      // Turns a default such as "5" into the int 5. The comparison leaves values from the caller's
      // namespace or a child parser alone if they differ from the default. Choices are not checked
      // here.
      if (cur && *cur == a->default_value) ns.set(a->dest, get_value(*a, a->default_value.as_string()));
    }
  }
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));
  // Two members used together have already been refused in `take`; what remains is a required
  // group with none used.
  for (const auto& group : mutex_groups_) {
    if (!group->required()) continue;
    const auto& members = group->actions();
    if (std::any_of(members.begin(), members.end(), [&](const Action* m) { return seen.count(m) > 0; })) continue;
    std::vector<std::string> names;
    for (const Action* m : members)
      if (!m->help_suppressed()) names.push_back(m->display_name().value_or(m->dest));
    error("one of the arguments " + join(names, " ") + " is required");
  }
  return extras;
}

// ---------------------------------------------------------------- HelpFormatter

struct HelpFormatter::Section {
  // Null only for the root section.
  Section* parent = nullptr;
  std::optional<std::string> heading;
  std::vector<std::function<std::string()>> items;
};

namespace {
// COLUMNS counts only if it is a positive number without anything after it; then the terminal on
// standard output is asked. 80 is used when the output goes to a file or a pipe.
int terminal_columns() {
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end != c && *end == '\0' && v > 0) return static_cast<int>(v);
  }
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}
}  // namespace

HelpFormatter::HelpFormatter(std::string prog, int indent_increment, int max_help_position, std::optional<int> width)
    : prog_(std::move(prog)), indent_increment_(indent_increment) {
  // Two columns are left free at the right edge.
  width_ = width ? *width : terminal_columns() - 2;
  // On narrow terminals the help column moves left so that about 20 columns remain for the text:
  // with an indent step of 2, a limit of 24 stays 24 at width 78 and becomes 10 at width 30.
  max_help_position_ = std::min(max_help_position, std::max(width_ - 20, indent_increment * 2));
  sections_.push_back(std::make_unique<Section>());
  root_section_ = current_section_ = sections_.back().get();
}

// Defined here because destroying the sections needs the full type of Section, which exists only
// in this file.
HelpFormatter::~HelpFormatter() = default;

void HelpFormatter::indent() {
  current_indent_ += indent_increment_;
  ++level_;
}

void HelpFormatter::dedent() {
  current_indent_ -= indent_increment_;
  --level_;
}

void HelpFormatter::start_section(std::optional<std::string> heading) {
  indent();
  sections_.push_back(std::make_unique<Section>());
  Section* s = sections_.back().get();
  s->parent = current_section_;
  s->heading = std::move(heading);
  // The closure keeps pointers to this formatter and the section, so the formatter must stay where
  // it is until format_help is done. The indentation is raised again while the items run, since by
  // then the calls that built the sections have long restored it.
  current_section_->items.push_back([this, s] {
    if (s->parent) indent();
    std::string body;
    for (auto& item : s->items) body += item();
    if (s->parent) dedent();
    // A section without text vanishes together with its heading.
    if (body.empty()) return std::string();
    std::string head;
    if (s->heading && *s->heading != SUPPRESS) head = spaces(current_indent_) + *s->heading + ":\n";
    return "\n" + head + body + "\n";
  });
  current_section_ = s;
}

// Must pair with start_section: the root has no parent to return to.
void HelpFormatter::end_section() {
  current_section_ = current_section_->parent;
  dedent();
}

void HelpFormatter::add_text(const std::optional<std::string>& text) {
  if (!text || *text == SUPPRESS) return;
  std::string t = *text;
  // The text is copied into the closure, so the caller's string need not live until format_help.
  current_section_->items.push_back([this, t] { return format_text(t); });
}

void HelpFormatter::add_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                              std::optional<std::string> prefix) {
  if (usage && *usage == SUPPRESS) return;
  // The list is copied but the actions are not, so they have to outlive the call of format_help.
  current_section_->items.push_back([this, usage, actions, prefix] { return format_usage(usage, actions, prefix); });
}

std::vector<const Action*> HelpFormatter::visible_subactions(const Action& action) {
  std::vector<const Action*> out;
  if (const SubParsersAction* sp = action.as_subparsers())
    for (const auto& e : sp->entries())
      if (!e->help_suppressed()) out.push_back(e.get());
  return out;
}

// Measures the invocation now and formats it later. The widest one decides the help column for the
// whole output, so arguments in different groups line up.
void HelpFormatter::add_argument(const Action& action) {
  if (action.help_suppressed()) return;
  int longest = cp_len(format_action_invocation(action));
  indent();
  for (const Action* sub : visible_subactions(action)) longest = std::max(longest, cp_len(format_action_invocation(*sub)));
  dedent();
  action_max_length_ = std::max(action_max_length_, longest + current_indent_);
  const Action* a = &action;
  current_section_->items.push_back([this, a] { return format_action(*a); });
}

void HelpFormatter::add_arguments(const std::vector<const Action*>& actions) {
  for (const Action* a : actions) add_argument(*a);
}

// Runs the recorded items and tidies the joins between them: at most one empty line in a row, none
// at the start, and exactly one line end at the close. The blocks can therefore add their own
// empty lines freely.
std::string HelpFormatter::format_help() {
  std::string help;
  for (auto& item : root_section_->items) help += item();
  if (help.empty()) return help;
  static const re::Pattern long_break = re::compile("\n\n\n+");
  help = long_break.sub("\n\n", help);
  std::size_t b = help.find_first_not_of('\n');
  if (b == std::string::npos) return "\n";
  std::size_t e = help.find_last_not_of('\n');
  return help.substr(b, e - b + 1) + "\n";
}

// Builds the usage line. A text given by the user has only %(prog)s replaced and is not wrapped; a
// generated one is wrapped when prefix and text together are too wide.
std::string HelpFormatter::format_usage(const std::optional<std::string>& usage, const std::vector<const Action*>& actions,
                                        const std::optional<std::string>& prefix_opt) {
  const std::string prefix = prefix_opt ? *prefix_opt : "usage: ";
  std::string text;
  if (usage) {
    text = percent_expand(*usage, [&](const std::string& n) -> std::optional<std::string> {
      if (n == "prog") return prog_;
      return std::nullopt;
    });
  } else if (actions.empty()) {
    text = prog_;
  } else {
    std::vector<const Action*> optionals, positionals;
    // Options are shown before positionals, whatever the order of declaration.
    for (const Action* a : actions) (a->is_positional() ? positionals : optionals).push_back(a);
    std::vector<const Action*> all = optionals;
    all.insert(all.end(), positionals.begin(), positionals.end());
    std::string action_usage = format_actions_usage(all);
    text = action_usage.empty() ? prog_ : prog_ + " " + action_usage;
    const int text_width = width_ - current_indent_;
    if (cp_len(prefix) + cp_len(text) > text_width) {
      // Splits the line into pieces that must stay together: a bracketed part such as "[-o OUT]"
      // is one piece, so no break falls between an option and its value.
      static const re::Pattern part_re = re::compile(R"(\(.*?\)+(?=\s|$)|\[.*?\]+(?=\s|$)|\S+)");
      auto parts_of = [](const std::string& s) { return part_re.findall(s); };
      std::vector<std::string> opt_parts = parts_of(format_actions_usage(optionals));
      std::vector<std::string> pos_parts = parts_of(format_actions_usage(positionals));
      auto get_lines = [&](const std::vector<std::string>& parts, const std::string& ind,
                           const std::optional<std::string>& pre) {
        std::vector<std::string> lines, line;
        // Starts one below the width because each piece adds itself and one blank, and the first
        // has no blank before it. With "usage: " (7) the start is 6, and "tool" brings it to 11,
        // the width of "usage: tool".
        int line_len = pre ? cp_len(*pre) - 1 : cp_len(ind) - 1;
        for (const auto& part : parts) {
          // A piece wider than the line still gets a line of its own instead of an empty one
          // before it.
          if (line_len + 1 + cp_len(part) > text_width && !line.empty()) {
            lines.push_back(ind + join(line, " "));
            line.clear();
            line_len = cp_len(ind) - 1;
          }
          line.push_back(part);
          line_len += cp_len(part) + 1;
        }
        if (!line.empty()) lines.push_back(ind + join(line, " "));
        // The first line follows the prefix directly, so its indent is taken off again.
        if (pre && !lines.empty()) lines[0] = lines[0].substr(ind.size());
        return lines;
      };
      std::vector<std::string> lines;
      // A short program name lets the following lines hang below the first argument: "usage: tool
      // " gives an indent of 12. A long one would leave too little room, so it then stands on a
      // line by itself.
      if (cp_len(prefix) + cp_len(prog_) <= 0.75 * text_width) {
        std::string ind = spaces(cp_len(prefix) + cp_len(prog_) + 1);
        if (!opt_parts.empty()) {
          std::vector<std::string> first{prog_};
          first.insert(first.end(), opt_parts.begin(), opt_parts.end());
          lines = get_lines(first, ind, prefix);
          // Positionals begin on a new line of their own when the options before them had to be
          // wrapped.
          auto more = get_lines(pos_parts, ind, std::nullopt);
          lines.insert(lines.end(), more.begin(), more.end());
        } else if (!pos_parts.empty()) {
          std::vector<std::string> first{prog_};
          first.insert(first.end(), pos_parts.begin(), pos_parts.end());
          lines = get_lines(first, ind, prefix);
        } else {
          lines = {prog_};
        }
      } else {
        std::string ind = spaces(cp_len(prefix));
        std::vector<std::string> parts = opt_parts;
        parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
        lines = get_lines(parts, ind, std::nullopt);
        // If everything fits on one line below the name it stays together; otherwise options and
        // positionals are laid out apart.
        if (lines.size() > 1) {
          lines = get_lines(opt_parts, ind, std::nullopt);
          auto more = get_lines(pos_parts, ind, std::nullopt);
          lines.insert(lines.end(), more.begin(), more.end());
        }
        lines.insert(lines.begin(), prog_);
      }
      text = join(lines, "\n");
    }
  }
  return prefix + text + "\n\n";
}

std::string HelpFormatter::format_actions_usage(const std::vector<const Action*>& actions) {
  std::vector<std::string> parts;
  for (const Action* a : actions) {
    if (a->help_suppressed()) continue;
    if (a->is_positional()) {
      parts.push_back(format_args(*a, a->dest));
    } else {
      // Only the first spelling is shown in the usage line; format_action_invocation lists them
      // all.
      std::string part = a->nargs.takes_no_values()
                             ? a->option_strings[0]
                             : a->option_strings[0] + " " + format_args(*a, upper_ascii(a->dest));
      if (!a->required) part = "[" + part + "]";
      parts.push_back(part);
    }
  }
  std::string text = join(parts, " ");
  // The following steps remove blanks just inside brackets and then pairs left empty: "[ x ]"
  // becomes "[x]" and "[ ]" disappears.
  static const re::Pattern open_sp = re::compile(R"(([\[(]) )");
  static const re::Pattern sp_close = re::compile(R"( ([\])]))");
  static const re::Pattern empty_pair = re::compile(R"([\[(] *[\])])");
  text = open_sp.sub(R"(\1)", text);
  text = sp_close.sub(R"(\1)", text);
  text = empty_pair.sub("", text);
  return strip_ascii(text);
}

std::string HelpFormatter::format_text(const std::string& text_in) {
  std::string text = text_in;
  // Text without the program name is not expanded, so its percent signs need no doubling. Once the
  // name appears, the rules of percent_expand hold for the whole text, and other names throw.
  if (text.find("%(prog)") != std::string::npos) {
    text = percent_expand(text, [&](const std::string& n) -> std::optional<std::string> {
      if (n == "prog") return prog_;
      return std::nullopt;
    });
  }
  // At least 11 columns are used, even if the line then runs past the edge of a very narrow
  // terminal.
  const int text_width = std::max(width_ - current_indent_, 11);
  return fill_text(text, text_width, spaces(current_indent_)) + "\n\n";
}

// Lays out one argument and, one level deeper, its visible sub-commands. The help starts beside
// the invocation if that is short enough, and on the next line otherwise.
std::string HelpFormatter::format_action(const Action& action) {
  const int help_position = std::min(action_max_length_ + 2, max_help_position_);
  const int help_width = std::max(width_ - help_position, 11);
  // The room for the invocation, less the indent and the gap of two blanks. With indent 2 and help
  // column 22 it is 18; "-o OUT, --out OUT" has 17 characters, is padded to 18 and reaches column
  // 22 with the gap.
  const int action_width = help_position - current_indent_ - 2;
  std::string header = format_action_invocation(action);
  int indent_first = 0;
  const bool has_help = action.help && !action.help->empty();
  if (!has_help) {
    header = spaces(current_indent_) + header + "\n";
  } else if (cp_len(header) <= action_width) {
    header = spaces(current_indent_) + pad_right(header, action_width) + "  ";
  } else {
    header = spaces(current_indent_) + header + "\n";
    // The header already ended its line, so the first help line needs the full indent as well.
    indent_first = help_position;
  }
  std::string out = header;
  if (has_help && !strip_ascii(*action.help).empty()) {
    std::string help_text = expand_help(action);
    if (!help_text.empty()) {
      std::vector<std::string> lines = split_lines(help_text, help_width);
      if (!lines.empty()) {
        out += spaces(indent_first) + lines[0] + "\n";
        for (std::size_t i = 1; i < lines.size(); ++i) out += spaces(help_position) + lines[i] + "\n";
      } else if (header.back() != '\n') {
        // Help that leaves no lines after wrapping still has to close the header's line.
        out += "\n";
      }
    }
  } else if (header.back() != '\n') {
    out += "\n";
  }
  std::vector<const Action*> subs = visible_subactions(action);
  indent();
  for (const Action* sub : subs) out += format_action(*sub);
  dedent();
  return out;
}

// The left column of the help: every spelling with its own value, as in "-o OUT, --out OUT", or
// just the spellings for a flag.
std::string HelpFormatter::format_action_invocation(const Action& action) {
  if (action.is_positional()) return metavar_for(action, action.dest);
  if (action.nargs.takes_no_values()) return join(action.option_strings, ", ");
  std::string args = format_args(action, upper_ascii(action.dest));
  std::vector<std::string> parts;
  for (const auto& s : action.option_strings) parts.push_back(s + " " + args);
  return join(parts, ", ");
}

// An explicit metavar wins over the choices, which keeps long lists of choices out of the line.
std::string HelpFormatter::metavar_for(const Action& action, const std::string& default_metavar) {
  if (action.metavar) return *action.metavar;
  if (action.choices || action.is_subparsers()) return "{" + join(action.choice_texts(), ",") + "}";
  return default_metavar;
}

// Shows how often a value may occur: with X, "?" gives "[X]", "*" gives "[X ...]", "+" gives "X [X
// ...]" and a count of 2 gives "X X".
std::string HelpFormatter::format_args(const Action& action, const std::string& default_metavar) {
  const std::string m = metavar_for(action, default_metavar);
  switch (action.nargs.kind()) {
    case Nargs::Kind::single: return m;
    case Nargs::Kind::optional: return "[" + m + "]";
    case Nargs::Kind::zero_or_more: return "[" + m + " ...]";
    case Nargs::Kind::one_or_more: return m + " [" + m + " ...]";
    case Nargs::Kind::parser: return m + " ...";
    case Nargs::Kind::suppress: return "";
    case Nargs::Kind::exact: {
      std::vector<std::string> ms(static_cast<std::size_t>(action.nargs.count()), m);
      return join(ms, " ");
    }
  }
  return m;
}

// Replaces names in a help text with the settings of its action, such as %(default)s. Unset
// settings read "None".
std::string HelpFormatter::expand_help(const Action& action) {
  auto lookup = [&](const std::string& n) -> std::optional<std::string> {
    auto unless_suppressed = [](const std::string& s) -> std::optional<std::string> {
      // A suppressed value counts as unknown, so a help text that names it fails with KeyError
      // instead of printing the marker.
      if (s == SUPPRESS) return std::nullopt;
      return s;
    };
    if (n == "prog") return prog_;
    if (n == "dest") return unless_suppressed(action.dest);
    if (n == "default") return unless_suppressed(action.default_value.str());
    if (n == "const") return action.const_value ? action.const_value->str() : "None";
    if (n == "metavar") return action.metavar ? unless_suppressed(*action.metavar) : "None";
    if (n == "help") return action.help ? *action.help : "None";
    if (n == "version") return action.version ? *action.version : "None";
    if (n == "required") return action.required ? "True" : "False";
    if (n == "type") return action.type ? action.type->name : "None";
    if (n == "nargs") return nargs_text(action.nargs);
    if (n == "option_strings") return pyfmt::py_repr(action.option_strings);
    if (n == "choices") {
      if (!action.choices && !action.is_subparsers()) return "None";
      return join(action.choice_texts(), ", ");
    }
    return std::nullopt;
  };
  return percent_expand(action.help.value_or(""), lookup);
}

std::vector<std::string> HelpFormatter::split_lines(const std::string& text, int width) {
  // Line breaks in a help text count as blanks; the wrapping alone decides where lines end.
  return textwrap_wrap(normalize_ws(text), width);
}

std::string HelpFormatter::fill_text(const std::string& text, int width, const std::string& indent) {
  return join(textwrap_wrap(normalize_ws(text), width, indent, indent), "\n");
}

// Keeps the text's own line breaks, unlike the base class, and only puts the indent in front of
// each line; the width has no effect. "a\nb" with an indent of 2 gives "  a\n  b".
std::string RawDescriptionHelpFormatter::fill_text(const std::string& text, int, const std::string& indent) {
  // str.splitlines(keepends=True) over the ASCII line boundaries.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] != '\n' && text[j] != '\r' && text[j] != '\v' && text[j] != '\f' &&
           !(text[j] >= '\x1c' && text[j] <= '\x1e'))
      ++j;
    // A "\r\n" pair is taken as one line end, so no empty line appears between the two. The line
    // end stays with its line.
    if (j < text.size()) j += (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n') ? 2 : 1;
    out += indent + text.substr(i, j - i);
    i = j;
  }
  return out;
}

// The program name in argv[0] is left out, since the parse methods expect only the arguments.
std::vector<std::string> args_from_main(int argc, const char* const* argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace kavri::rt::argparse
