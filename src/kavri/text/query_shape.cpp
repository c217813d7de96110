/*
 * Sorts a raw search query into a shape: exact literals, a regular expression, a query judged too
 * broad, or a semantic question. classify_query_shape decodes and trims the text once, then tries
 * the scanners in turn; the first one that matches decides, so their order is part of the grammar.
 * A token with pattern characters goes through detail::regex_reading, which judges whether it
 * works as a pattern, is really plain text, or uses syntax that cannot be run. The functions share
 * no mutable state, so a verdict depends on the query alone.
 */
#include "kavri/text/query_shape.h"

#include <array>
#include <cstdint>
#include <utility>

#include "kavri/rt/errors.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rt/urlparse.h"

namespace kavri::query_shape {

namespace text = rt::text;

namespace {

// An opening position not taken yet.
constexpr std::size_t NOT_OPEN = static_cast<std::size_t>(-1);

// Every grammar below is a hand-written scanner rather than a backtracking pattern,
// so a hostile query (a long run of underscore-joined pieces, thousands of "(" or
// "[" without a closer) still costs one linear pass.

bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
bool is_ascii_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
// \w of every script: letters, digits and numerals, and the underscore.
bool is_word(char32_t c) { return c == U'_' || text::isalnum(c); }

bool has_space(std::u32string_view s) {
  for (char32_t c : s)
    if (text::isspace(c)) return true;
  return false;
}

// True for an empty view too, which lets field_literal_match accept a value that ends exactly
// where the query ends.
bool all_space(std::u32string_view s) {
  for (char32_t c : s)
    if (!text::isspace(c)) return false;
  return true;
}

std::string utf8(std::u32string_view s) { return text::from_u32(s); }

// Besides plain prose, this is the verdict for a token that looks like a pattern but cannot be run
// as one.
QueryShape semantic() {
  QueryShape shape;
  shape.kind = "semantic";
  return shape;
}

QueryShape too_broad(std::string_view reason) {
  QueryShape shape;
  shape.kind = "too_broad";
  shape.degrade_reason = std::string(reason);
  return shape;
}

// The literals may be empty: regex_shape passes none and fills regex_patterns afterwards.
QueryShape pure(std::string kind, std::vector<std::string> literals) {
  QueryShape shape;
  shape.kind = std::move(kind);
  shape.is_pure_grep = true;
  shape.literals = std::move(literals);
  return shape;
}

// Items are trimmed before they are compared, blanks are dropped, and the first occurrence keeps
// its place, so callers can list candidates in order of preference.
std::vector<std::string> dedupe(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string t = text::strip(item);
    if (t.empty()) continue;
    bool seen = false;
    for (const std::string& kept : out)
      if (kept == t) {
        seen = true;
        break;
      }
    if (!seen) out.push_back(std::move(t));
  }
  return out;
}

// \Ahttps?://[^\s]+\Z, case-insensitive.
bool url_matches(std::u32string_view s) {
  auto lower = [](char32_t c) { return is_ascii_upper(c) ? c + (U'a' - U'A') : c; };
  std::size_t i = 0;
  for (char32_t want : std::u32string_view(U"http")) {
    if (i >= s.size() || lower(s[i]) != want) return false;
    ++i;
  }
  if (i < s.size() && lower(s[i]) == U's') ++i;
  if (s.substr(i, 3) != U"://") return false;
  i += 3;
  return i < s.size() && !has_space(s.substr(i));
}

// The path of a URL without the ";parameters" of its last segment, trimmed.
std::string url_path(const std::string& url) {
  std::string path;
  try {
    path = rt::urlparse::urlsplit(url).path;
  } catch (const rt::ValueError&) {
    // A malformed IPv6 authority: the whole URL is still a literal to search.
    return "";
  }
  // Only the last segment loses its parameters: "/a;x/b;y" becomes "/a;x/b", because the search
  // for ";" starts at the last slash. A path without a slash is searched from its beginning.
  const std::size_t last_slash = path.rfind('/');
  const std::size_t semi = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (semi != std::string::npos) path.resize(semi);
  return text::strip(path);
}

std::vector<std::string> url_literals(const std::string& raw_url) {
  std::vector<std::string> candidates{raw_url};
  const std::string path = url_path(raw_url);
  if (!path.empty() && path != "/") {
    candidates.push_back(path);
    candidates.push_back(text::lstrip(path, "/"));
    // Trailing slashes go first; otherwise the leaf of "/docs/api/" would be empty.
    const std::string trimmed = text::rstrip(path, "/");
    const std::size_t cut = trimmed.rfind('/');
    std::string leaf = cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
    if (!leaf.empty()) candidates.push_back(std::move(leaf));
  }
  return dedupe(candidates);
}

std::vector<std::string> field_value_literals(const std::string& value) {
  if (url_matches(text::to_u32(value))) return url_literals(value);
  return dedupe({value});
}

// \A[^\s:]*::[^\s]*\Z
bool scope_path_matches(std::u32string_view s) {
  if (has_space(s)) return false;
  // Testing the first colon is enough, since the pattern allows none before the "::". "a:b::c"
  // therefore fails, while "::x" passes with an empty scope.
  const std::size_t colon = s.find(U':');
  return colon != std::u32string_view::npos && colon + 1 < s.size() && s[colon + 1] == U':';
}

struct FieldMatch {
  std::string field;
  std::string value;  // the captured group, not yet trimmed
};

// \A\s*(?P<field>[A-Za-z_][A-Za-z0-9_-]*):("(?P<double>[^"]+)"|'(?P<single>[^']+)'|
// (?P<bare>[^\s]+))\s*\Z, with the alternatives tried in that order.
std::optional<FieldMatch> field_literal_match(std::u32string_view s) {
  std::size_t i = 0;
  while (i < s.size() && text::isspace(s[i])) ++i;
  const std::size_t field_start = i;
  if (i >= s.size() || !(is_ascii_alpha(s[i]) || s[i] == U'_')) return std::nullopt;
  ++i;
  while (i < s.size() && (is_ascii_alnum(s[i]) || s[i] == U'_' || s[i] == U'-')) ++i;
  if (i >= s.size() || s[i] != U':') return std::nullopt;
  const std::u32string_view field = s.substr(field_start, i - field_start);
  const std::u32string_view rest = s.substr(i + 1);

  // A quoted form that does not fit falls through to the bare reading, which keeps the quotes:
  // x:"a"b yields the value "a"b with both marks. An empty pair of quotes takes the same route.
  for (char32_t quote : {U'"', U'\''}) {
    if (rest.empty() || rest[0] != quote) continue;
    // The body cannot contain its own quote, so the first closing quote is the only candidate and
    // no later one needs trying.
    const std::size_t close = rest.find(quote, 1);
    if (close == std::u32string_view::npos || close == 1) continue;
    if (all_space(rest.substr(close + 1)))
      return FieldMatch{text::lower(utf8(field)), utf8(rest.substr(1, close - 1))};
  }
  std::size_t end = 0;
  while (end < rest.size() && !text::isspace(rest[end])) ++end;
  // A space or nothing right after the colon ends the match, so prose like "note: check this" is
  // not taken for a field. More text after a bare value is refused as well.
  if (end == 0 || !all_space(rest.substr(end))) return std::nullopt;
  return FieldMatch{text::lower(utf8(field)), utf8(rest.substr(0, end))};
}

bool is_or_atom_char(char32_t c) {
  return is_ascii_alnum(c) || c == U'_' || c == U'.' || c == U'/' || c == U':' || c == U'-';
}
bool is_or_separator(char32_t c) {
  return c == U'_' || c == U'.' || c == U'/' || c == U':' || c == U'-';
}

// One weak atom condemns the whole alternation: "id|name" is too broad because "id" has two
// characters and no separator. "a.|name" passes, since the separator makes the short atom specific
// enough.
bool is_too_broad_or_atoms(const std::vector<std::u32string>& atoms) {
  for (const std::u32string& atom : atoms) {
    if (atom.size() >= 3) continue;
    bool has_separator = false;
    for (char32_t c : atom) has_separator = has_separator || is_or_separator(c);
    if (!has_separator) return true;
  }
  return false;
}

// Handles alternations of plain words, so "foo | bar" becomes the two literals "foo" and "bar"
// instead of a pattern. No result means the text is not that simple, and classify_query_shape goes
// on to regex_shape.
std::optional<QueryShape> simple_or_shape(std::u32string_view s) {
  if (s.find(U'|') == std::u32string_view::npos) return std::nullopt;
  std::vector<std::u32string> atoms;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = s.find(U'|', start);
    const std::size_t stop = bar == std::u32string_view::npos ? s.size() : bar;
    atoms.push_back(text::to_u32(text::strip(utf8(s.substr(start, stop - start)))));
    if (bar == std::u32string_view::npos) break;
    start = bar + 1;
  }
  for (const std::u32string& atom : atoms) {
    // An empty alternative, as in "foo||bar" or "foo|", is left for the regex reading.
    if (atom.empty()) return std::nullopt;
    for (char32_t c : atom)
      if (!is_or_atom_char(c)) return std::nullopt;
  }
  if (is_too_broad_or_atoms(atoms)) return too_broad(TOO_BROAD_OR_LITERALS);
  std::vector<std::string> literals;
  for (const std::u32string& atom : atoms) literals.push_back(utf8(atom));
  return pure("or_literals", dedupe(literals));
}

// The search for a pattern-like construct, shared by the weak and the strong test:
// an escaped class or anchor letter, ".*", ".+", a bracketed class with a body, a
// parenthesized group holding a bar or a quantifier, or one of `single_chars`.
bool finds_regex_meta(std::u32string_view s, std::u32string_view single_chars) {
  static constexpr std::u32string_view ESCAPE_LETTERS = U"AbBdDsSwWZ";
  static constexpr std::u32string_view GROUP_MARKS = U"|?+*";
  std::size_t open_bracket = NOT_OPEN;  // earliest "[" since the last "]"
  std::size_t open_paren = NOT_OPEN;    // earliest "(" since the last ")"
  bool group_mark = false;                  // a bar or quantifier after open_paren
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (single_chars.find(c) != std::u32string_view::npos) return true;
    if (c == U'\\' && i + 1 < s.size() && ESCAPE_LETTERS.find(s[i + 1]) != std::u32string_view::npos)
      return true;
    if (c == U'.' && i + 1 < s.size() && (s[i + 1] == U'*' || s[i + 1] == U'+')) return true;
    if (c == U'[') {
      if (open_bracket == NOT_OPEN) open_bracket = i;
    } else if (c == U']') {
      // The class needs a body: in "[]" the opener sits right before the closer, so nothing is
      // reported and the search for an opener starts over.
      if (open_bracket != NOT_OPEN && open_bracket + 1 < i) return true;
      open_bracket = NOT_OPEN;
    }
    if (c == U'(') {
      if (open_paren == NOT_OPEN) open_paren = i;
    } else if (c == U')') {
      // A group counts only with a mark inside it, so a call such as "run()" or "run(x)" is not
      // taken for a pattern, while "(a|b)" is.
      if (open_paren != NOT_OPEN && group_mark) return true;
      open_paren = NOT_OPEN;
      group_mark = false;
    } else if (open_paren != NOT_OPEN && GROUP_MARKS.find(c) != std::u32string_view::npos) {
      group_mark = true;
    }
  }
  return false;
}

// The weak test also fires on marks common in ordinary text, such as a closing "?" or the plus
// signs of "C++". regex_shape sorts those cases out.
bool regex_meta(std::u32string_view s) { return finds_regex_meta(s, U"+?{}^$"); }
// Leaves out "+" and "?", so a question mark alone does not make a question look like a pattern.
// ".+" and a quantifier inside a group still count.
bool strong_regex_meta(std::u32string_view s) { return finds_regex_meta(s, U"{}^$|"); }

bool looks_like_regex(std::u32string_view s) {
  return s.find(U'|') != std::u32string_view::npos || regex_meta(s);
}

bool has_cjk(std::u32string_view s) {
  for (char32_t c : s)
    if (text::is_cjk_ideograph(c)) return true;
  return false;
}

bool has_cjk_question_word(std::u32string_view s) {
  static constexpr std::array<std::u32string_view, 16> WORDS{
      U"什么", U"哪里", U"哪儿", U"哪个", U"哪些", U"为何", U"为什么", U"怎么",
      U"如何", U"多少", U"是否", U"是不是", U"有没有", U"吗",   U"呢",     U"么"};
  for (std::u32string_view w : WORDS)
    if (s.find(w) != std::u32string_view::npos) return true;
  return false;
}

// Needed because an ASCII "?" already satisfies the weak test: "如何登录?" would otherwise be handled
// as a pattern. A strong construct such as ".*" overrules the question reading.
bool looks_like_cjk_question(std::u32string_view s) {
  if (!has_cjk(s) || strong_regex_meta(s)) return false;
  const std::u32string trimmed = text::to_u32(text::strip(utf8(s)));
  const bool ends_with_mark =
      !trimmed.empty() && (trimmed.back() == U'?' || trimmed.back() == U'\uFF1F');
  return ends_with_mark || has_cjk_question_word(s);
}

// Only errors derived from rt::Error mean "does not compile"; other exceptions pass through to the
// caller.
bool compiles(const std::string& pattern) {
  try {
    (void)rt::re::compile(pattern);
    return true;
  } catch (const rt::Error&) {
    return false;
  }
}

// No result means the text has no pattern characters, and the path and symbol tests still get
// their turn. Otherwise this function gives the final verdict.
std::optional<QueryShape> regex_shape(std::u32string_view s) {
  if (!looks_like_regex(s)) return std::nullopt;
  if (looks_like_cjk_question(s)) return semantic();
  if (has_space(s)) return semantic();
  bool only_wildcards = true;
  for (char32_t c : s)
    only_wildcards = only_wildcards && std::u32string_view(U"^.*?$").find(c) != std::u32string_view::npos;
  // A pattern such as ".*?" has no text of its own to look for, and one under three code points,
  // such as "a+", is refused as well.
  if (s.size() < 3 || only_wildcards) return too_broad(TOO_BROAD_REGEX);
  const std::string token = utf8(s);
  const std::string reading = detail::regex_reading(token);
  // The token is kept whole as one literal, so "C++" is searched with both plus signs.
  if (reading == "literal") return pure("literal", {token});
  if (reading == "unsupported") return semantic();
  if (!compiles(token)) return semantic();
  // The pattern travels in regex_patterns and the literals stay empty, so a consumer must look at
  // both lists.
  QueryShape shape = pure("regex", {});
  shape.regex_patterns = {token};
  return shape;
}

// \A/?[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)+/?\Z
bool path_literal_matches(std::u32string_view s) {
  // One slash at each end is optional and is removed up front, so the loop sees only inner
  // slashes. A second slash at either end then shows up as an empty segment and fails.
  if (!s.empty() && s.front() == U'/') s.remove_prefix(1);
  if (!s.empty() && s.back() == U'/') s.remove_suffix(1);
  std::size_t segments = 0;
  std::size_t run = 0;
  for (char32_t c : s) {
    if (c == U'/') {
      if (run == 0) return false;
      ++segments;
      run = 0;
    } else if (is_ascii_alnum(c) || c == U'_' || c == U'.' || c == U'-') {
      ++run;
    } else {
      return false;
    }
  }
  // The slashes counted are one fewer than the segments, so this asks for two non-empty segments:
  // "src/a.cpp" passes, while "/src" and "src/" do not.
  return run > 0 && segments + 1 >= 2;
}

// \A(?:[A-Za-z_][A-Za-z0-9_]*[._-])+[A-Za-z0-9_]+\Z, run as a set of automaton
// states: an underscore may close a piece or belong to it, and both readings are
// followed at once instead of by backtracking.
bool symbol_literal_matches(std::u32string_view s) {
  // PIECE is inside a piece, AFTER_SEP just past a separator, and TAIL inside the final run. In
  // "foo_bar" the "_" sets PIECE and AFTER_SEP together, and "b" then adds TAIL, so the end is
  // accepted. "foo" never reaches TAIL.
  enum : std::uint8_t { START = 1, PIECE = 2, AFTER_SEP = 4, TAIL = 8 };
  std::uint8_t states = START;
  for (char32_t c : s) {
    const bool head = is_ascii_alpha(c) || c == U'_';
    const bool body = is_ascii_alnum(c) || c == U'_';
    const bool sep = c == U'.' || c == U'_' || c == U'-';
    std::uint8_t next = 0;
    if ((states & START) && head) next |= PIECE;
    if (states & PIECE) {
      if (body) next |= PIECE;
      if (sep) next |= AFTER_SEP;
    }
    if (states & AFTER_SEP) {
      // A new piece must start with a letter or underscore, but the tail may start with a digit.
      // So "foo-1" matches, while "v1.2.3" dies at its second dot, because "2" can only be tail.
      if (head) next |= PIECE;
      if (body) next |= TAIL;
    }
    if ((states & TAIL) && body) next |= TAIL;
    states = next;
    if (states == 0) return false;
  }
  return (states & TAIL) != 0;
}

// \A[A-Z][A-Z0-9_]{2,}\Z
bool constant_literal_matches(std::u32string_view s) {
  if (s.size() < 3 || !is_ascii_upper(s[0])) return false;
  for (char32_t c : s.substr(1))
    if (!(is_ascii_upper(c) || is_ascii_digit(c) || c == U'_')) return false;
  return true;
}

}  // namespace

QueryShape classify_query_shape(std::string_view query) {
  // Raw bytes that are not UTF-8 are read with replacement characters, so every
  // scan below sees whole code points.
  const std::string stripped = text::strip(text::decode_utf8(query));
  const std::u32string s = text::to_u32(stripped);
  if (s.empty()) return semantic();
  // Must come first among the matchers: the field test would take "https" for a field name and the
  // rest for its value.
  if (url_matches(s)) return pure("url_literal", url_literals(stripped));
  // Must come before the field test, which would read "std::string" as the field "std" with the
  // value ":string". A strong construct passes the token on, so "(a|b)::c" reaches regex_shape.
  if (scope_path_matches(s) && !strong_regex_meta(s)) return pure("literal", {stripped});
  if (const auto m = field_literal_match(s)) {
    const std::string value = text::strip(m->value);
    // A quoted value of spaces only matches the field grammar but leaves nothing to search, so the
    // query goes on to the later tests.
    if (!value.empty()) {
      QueryShape shape = pure("fielded_literal", field_value_literals(value));
      shape.field = m->field;
      return shape;
    }
  }
  // Must precede regex_shape, which accepts anything containing a bar and would turn "foo|bar"
  // into a pattern.
  if (auto shape = simple_or_shape(s)) return std::move(*shape);
  if (auto shape = regex_shape(s)) return std::move(*shape);
  if (path_literal_matches(s)) return pure("path_literal", {stripped});
  if (symbol_literal_matches(s) || constant_literal_matches(s)) return pure("literal", {stripped});
  return semantic();
}

// ---- Reading one token as ripgrep does --------------------------------------

namespace detail {

namespace {

constexpr std::array<std::u32string_view, 7> RG_UNSUPPORTED_GROUP_PREFIXES{
    U"(?=", U"(?!", U"(?<=", U"(?<!", U"(?>", U"(?P=", U"(?("};
// For these letters a following "{...}" belongs to the escape, as in \p{Lu}; regex_reading skips
// it whole so that its brace is not judged as a repetition.
constexpr std::u32string_view BRACED_ESCAPES = U"xuUpP";

// The length of what \((?:\?(?:P?<[A-Za-z_]\w*>|[A-Za-z-]*[:)]))? matches at i:
// a plain "(", a named-group opener, a non-capturing or flagged opener, or a whole
// flag group.
std::size_t group_open_length(std::u32string_view s, std::size_t i) {
  const std::size_t n = s.size();
  // A length of 1 consumes only the parenthesis and leaves what follows to the main loop of
  // regex_reading.
  if (i + 1 >= n || s[i + 1] != U'?') return 1;
  std::size_t k = i + 2;
  if (k < n && s[k] == U'P') ++k;
  if (k < n && s[k] == U'<' && k + 1 < n && (is_ascii_alpha(s[k + 1]) || s[k + 1] == U'_')) {
    std::size_t j = k + 2;
    while (j < n && is_word(s[j])) ++j;
    if (j < n && s[j] == U'>') return j + 1 - i;
  }
  k = i + 2;
  while (k < n && (is_ascii_alpha(s[k]) || s[k] == U'-')) ++k;
  // Covers "(?:" with length 3 and "(?i)" with length 4. The closing parenthesis of a flag group
  // is consumed here, so it does not count as an atom.
  if (k < n && (s[k] == U':' || s[k] == U')')) return k + 1 - i;
  return 1;
}

// The length of a counted repetition \{\d+(?:,\d*)?\} at i; 0 when there is none.
std::size_t counted_repetition_length(std::u32string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i >= n || s[i] != U'{') return 0;
  std::size_t k = i + 1;
  const std::size_t digits_start = k;
  while (k < n && text::isdecimal(s[k])) ++k;
  // A minimum is required: "{2}", "{2,}" and "{2,5}" are repetitions, while "{,5}" is not.
  if (k == digits_start) return 0;
  if (k < n && s[k] == U',') {
    std::size_t j = k + 1;
    while (j < n && text::isdecimal(s[j])) ++j;
    if (j < n && s[j] == U'}') return j + 1 - i;
  }
  if (k < n && s[k] == U'}') return k + 1 - i;
  return 0;
}

}  // namespace

// Returns the index of the "]" that closes the class opened at `start`, or nothing when it stays
// open. Nested brackets are counted, so "[a[b]c]" closes at 6 and not at 4.
std::optional<std::size_t> class_end(std::u32string_view query, std::size_t start) {
  const std::size_t n = query.size();
  std::size_t i = start + 1;
  if (i < n && query[i] == U'^') ++i;
  // A "]" in first place, also after "^", is a member of the class: "[]a]" closes at 3.
  if (i < n && query[i] == U']') ++i;
  int depth = 1;
  while (i < n) {
    const char32_t c = query[i];
    if (c == U'\\') {
      // The escaped character is skipped unread, so "\]" does not close the class. A trailing
      // backslash moves past the end, which simply ends the loop.
      i += 2;
    } else if (c == U'[') {
      ++depth;
      ++i;
    } else if (c == U']') {
      if (--depth == 0) return i;
      ++i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// Tells a word in brackets from a real character class. Three ASCII letters in a row or a dot
// between word characters reveal a word: "index" and "a.b" pass, while "a-z" and "A-Za-z" never
// have three adjacent letters.
bool class_body_reads_as_word(std::u32string_view body) {
  // One inner pair of brackets is peeled off, so "[[wiki]]" is judged by "wiki".
  if (body.size() >= 2 && body.front() == U'[' && body.back() == U']')
    body = body.substr(1, body.size() - 2);
  // \A[A-Za-z_][\w.-]*\Z
  if (body.empty() || !(is_ascii_alpha(body[0]) || body[0] == U'_')) return false;
  for (char32_t c : body.substr(1))
    if (!(is_word(c) || c == U'.' || c == U'-')) return false;
  // \w\.\w|[A-Za-z]{3}, anywhere
  std::size_t letters = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    letters = is_ascii_alpha(body[i]) ? letters + 1 : 0;
    if (letters >= 3) return true;
    if (body[i] == U'.' && i > 0 && i + 1 < body.size() && is_word(body[i - 1]) &&
        is_word(body[i + 1]))
      return true;
  }
  return false;
}

bool is_bracketed_word(std::u32string_view query) {
  if (query.empty() || query.front() != U'[') return false;
  const auto end = class_end(query, 0);
  // The class must span the whole token; "[foo]bar" stays a candidate pattern.
  if (!end || *end != query.size() - 1) return false;
  return class_body_reads_as_word(query.substr(1, query.size() - 2));
}

// Walks the token once, with `prev` remembering what the last element was, since that decides what
// the next mark means. "literal" says a mark stands where it cannot work as syntax, "unsupported"
// names a construct to avoid, and "regex" is only provisional: regex_shape still compiles the
// token.
std::string regex_reading(std::string_view query) {
  const std::u32string s = text::to_u32(query);
  const std::size_t n = s.size();
  if (is_bracketed_word(s)) return "literal";
  enum class Prev { NONE, ATOM, OPEN, QUANT, LAZY, ANCHOR };
  Prev prev = Prev::NONE;
  std::size_t i = 0;
  while (i < n) {
    const char32_t ch = s[i];
    if (ch == U'\\') {
      const char32_t nxt = i + 1 < n ? s[i + 1] : U'\0';
      const bool has_nxt = i + 1 < n;
      // Backreferences such as \1 and the \Z anchor stop the reading; \0 is not treated as a
      // backreference.
      if (has_nxt && (nxt == U'Z' || (nxt != U'0' && text::isdigit(nxt)))) return "unsupported";
      if (has_nxt && BRACED_ESCAPES.find(nxt) != std::u32string_view::npos && i + 2 < n &&
          s[i + 2] == U'{') {
        const std::size_t close = s.find(U'}', i + 3);
        i = close == std::u32string::npos ? n : close + 1;
      } else {
        i += 2;
      }
      prev = Prev::ATOM;
    } else if (ch == U'[') {
      const auto end = class_end(s, i);
      // An unclosed class is not settled here; the compile step in regex_shape decides.
      if (!end) return "regex";
      i = *end + 1;
      prev = Prev::ATOM;
    } else if (ch == U'(') {
      for (std::u32string_view prefix : RG_UNSUPPORTED_GROUP_PREFIXES)
        if (std::u32string_view(s).substr(i, prefix.size()) == prefix) return "unsupported";
      i += group_open_length(s, i);
      // OPEN means an expression may begin here, so the "^" in "(?i)^foo" still counts as an
      // anchor.
      prev = Prev::OPEN;
    } else if (ch == U'{') {
      const std::size_t len = counted_repetition_length(s, i);
      // Braces repeat only an atom: "a{2}" is a repetition, but "foo{bar}" and a leading "{2}" are
      // plain text.
      if (len == 0 || prev != Prev::ATOM) return "literal";
      i += len;
      prev = Prev::QUANT;
    } else if (ch == U'}') {
      return "literal";
    } else if (ch == U'$') {
      // An end anchor makes sense only at the end or before ")" or "|", so "$foo" is read as text.
      if (i + 1 < n && s[i + 1] != U')' && s[i + 1] != U'|') return "literal";
      prev = Prev::ANCHOR;
      ++i;
    } else if (ch == U'^') {
      if (prev != Prev::NONE && prev != Prev::OPEN) return "literal";
      prev = Prev::ANCHOR;
      ++i;
    } else if (ch == U'*' || ch == U'+' || ch == U'?') {
      // A second quantifier is allowed only as the lazy "?": "a+?" remains a pattern, while "c++"
      // is read as plain text.
      if (prev == Prev::QUANT && ch != U'?') return "literal";
      prev = prev == Prev::QUANT ? Prev::LAZY : Prev::QUANT;
      ++i;
    } else if (ch == U'|') {
      prev = Prev::OPEN;
      ++i;
    } else {
      // A closing parenthesis lands here as well and counts as an atom, which is why "(ab){2}" is
      // a valid repetition.
      prev = Prev::ATOM;
      ++i;
    }
  }
  return "regex";
}

}  // namespace detail

}  // namespace kavri::query_shape
