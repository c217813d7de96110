// The term tests that judge one candidate by its text and lane kind: precise
// anchors (which broadness never drops) and the weak terms that cannot reach a
// further document in round 2 (opaque ids, web locators, fragments, tiny names).
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

using rt::re::Flags;
using rt::re::Pattern;

// The key edge characters without the colon: a colon at either end of a precise
// anchor stays and counts as a separator.
constexpr std::string_view PRECISE_EDGE_CHARS = "`'\".,;()[]{}<>";

// Matches text without a single letter, such as "12-34" or "__".
const Pattern& punct_or_digit_re() {
  static const Pattern re = rt::re::compile(R"(^[\W\d_]+$)");
  return re;
}
// Needs at least 12 hex digits, with an optional "p_" in front and one extension behind:
// "deadbeef0123.json" matches, "deadbeef.json" does not.
const Pattern& opaque_id_segment_re() {
  static const Pattern re = rt::re::compile(R"(^(?:p_)?[a-f0-9]{12,}(?:\.[a-z0-9]+)?$)", Flags::IGNORECASE);
  return re;
}
// The scheme is optional, so text that starts with "//" matches as well.
const Pattern& url_scheme_re() {
  static const Pattern re = rt::re::compile(R"(^(?:[A-Za-z][A-Za-z0-9+.-]*:)?//)");
  return re;
}
// The ending must be followed by a port, a path, query or fragment mark, or the end of the text,
// so "community" is not taken for "com".
const Pattern& hostname_re() {
  static const Pattern re = rt::re::compile(
      R"(^(?:[A-Za-z0-9-]+\.)+(?:com|net|org|edu|gov|mil|int|io|ai|dev|app|co|me|info|biz|cn|uk|jp|de|fr)(?::\d+)?(?:[/?#]|$))",
      Flags::IGNORECASE);
  return re;
}
// Meant for two words run together at a full stop, as in "end.The". At least three lower-case
// letters are needed before the dot, so "os.Path" does not match.
const Pattern& lower_to_title_dotted_join_re() {
  static const Pattern re = rt::re::compile(R"(^[a-z]{3,}\.[A-Z][A-Za-z0-9'.-]*$)");
  return re;
}
const Pattern& inner_quote_fragment_re() {
  static const Pattern re = rt::re::compile(R"((?:``|''))");
  return re;
}
// Matches short forms such as "pp/12" or "ab/3.5". Case is ignored, so "TCP/80" matches too.
const Pattern& lower_slash_numeric_fragment_re() {
  static const Pattern re = rt::re::compile(R"(^[a-z]{1,4}/\d+(?:\.\d+)?$)", Flags::IGNORECASE);
  return re;
}
const Pattern& path_separator_re() {
  static const Pattern re = rt::re::compile(R"([/\\])");
  return re;
}
const Pattern& whitespace_re() {
  static const Pattern re = rt::re::compile(R"(\s+)");
  return re;
}

bool has_any_of(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Returns 0 for an empty text, which is neither an upper-case nor a lower-case letter, so the case
// tests of the callers simply fail.
char32_t first_char(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t pos = 0;
  return rt::text::next_cp(s, pos);
}

bool has_letter(std::string_view s) {
  for (const char32_t c : rt::text::to_u32(s)) {
    if (rt::text::isalpha(c)) return true;
  }
  return false;
}

bool has_digit(std::string_view s) {
  for (const char32_t c : rt::text::to_u32(s)) {
    if (rt::text::isdigit(c)) return true;
  }
  return false;
}

// The whitespace-separated tokens of a text (an empty piece at an end that begins
// or ends with whitespace), each stripped of the key edge characters.
std::vector<std::string> stripped_tokens(std::string_view term) {
  std::vector<std::string> tokens;
  for (const auto& piece : whitespace_re().split(term)) {
    // A piece made only of edge characters becomes an empty token but stays in the list, so it
    // still counts wherever the number of tokens is tested.
    tokens.push_back(rt::text::strip(piece.value_or(""), KEY_EDGE_CHARS));
  }
  return tokens;
}

}  // namespace

// Needs three code points and a letter, then any one mark of precision. "foo-bar" passes by its
// separator, "x86" by a digit, "NASA" by being all capitals and "iPhone" by its inner capital;
// "Paris" has none of these.
bool is_precise_anchor(std::string_view term) {
  const std::string cleaned = rt::text::strip(rg_contract::normalize_rg_keyword(term), PRECISE_EDGE_CHARS);
  const std::u32string chars = rt::text::to_u32(cleaned);
  if (chars.size() < 3 || !has_letter(cleaned)) return false;
  if (has_any_of(cleaned, "_./:-")) return true;
  if (has_digit(cleaned)) return true;
  if (rt::text::isupper(std::string_view(cleaned))) return true;
  // Starts at the second character, because a leading capital alone is just an ordinary name or
  // the start of a sentence.
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (rt::text::isupper(chars[i])) return true;
  }
  return false;
}

// One matching segment condemns the whole path: "logs/deadbeef0123" is opaque through its second
// segment.
bool has_opaque_id_segment(std::string_view term) {
  for (const auto& piece : path_separator_re().split(term)) {
    if (piece && !piece->empty() && opaque_id_segment_re().fullmatch(*piece)) return true;
  }
  return false;
}

bool is_web_locator(std::string_view term) {
  // Both patterns are anchored at the start, so quotes or brackets around the term must be gone
  // before they are tried.
  const std::string cleaned = rt::text::strip(
      rt::text::strip(rg_contract::normalize_rg_keyword(term), KEY_EDGE_CHARS));
  if (cleaned.empty()) return false;
  if (url_scheme_re().match(cleaned)) return true;
  return hostname_re().match(cleaned).has_value();
}

// Only ASCII letters and digits are counted. "C++" shrinks to "C" and is tiny, "Go" is tiny too,
// while any three such characters are enough to pass.
bool is_tiny_non_precise_entity(std::string_view term) {
  std::string compact;
  for (const char c : term) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) compact.push_back(c);
  }
  if (compact.empty()) return true;
  if (compact.size() >= 3) return false;
  // Two capitals (UK, A1) still name something.
  return !(compact.size() == 2 && rt::text::isupper(std::string_view(compact)));
}

// Expects a term already cleaned by the caller. The leading-word list is not applied to precise
// anchors; the other two tests hold for every kind.
bool is_entity_fragment(std::string_view term, std::string_view kind) {
  if (lower_slash_numeric_fragment_re().fullmatch(term)) return true;
  std::vector<std::string> tokens;
  for (auto& token : stripped_tokens(term)) {
    // Empty tokens are left out so that tokens[0] and tokens[1] below are real words.
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  if (tokens.size() < 2) return false;
  const std::string& first = tokens[0];
  const std::string first_key = rt::text::casefold(first);
  if (kind != PRECISE_ANCHOR && LEADING_CONTEXT_FRAGMENT_WORDS().count(first_key) != 0) return true;
  const char32_t second_first = first_char(tokens[1]);
  // A lower-case word before a capitalized one, as in "near Paris", looks like a phrase cut out of
  // a sentence. Listed name particles are exempt, because they can open a real name.
  return rt::text::islower(std::string_view(first)) && LOWERCASE_NAME_PARTICLES().count(first_key) == 0 &&
         rt::text::isupper(second_first);
}

bool is_sentence_like_precise_anchor(std::string_view term) {
  if (term.find(' ') == std::string_view::npos) return false;
  // Path, identifier and option marks settle the matter before the length limits, so a long
  // command line with "--" is not taken for prose.
  if (has_any_of(term, "_/:") || term.find("--") != std::string_view::npos) return false;
  const std::vector<std::string> tokens = stripped_tokens(term);
  std::vector<const std::string*> alpha_tokens;
  for (const auto& token : tokens) {
    if (has_letter(token)) alpha_tokens.push_back(&token);
  }
  if (alpha_tokens.empty()) return false;
  if (inner_quote_fragment_re().search(term)) return true;
  // All tokens count here, including those without letters, so "a 1 2 3 4 5 6" has 7 and is
  // sentence-like.
  if (tokens.size() > 6) return true;
  if (term.find(',') != std::string_view::npos && tokens.size() > 4) return true;
  bool any_meaningful = false;
  for (const std::string* token : alpha_tokens) {
    // Connectors are skipped whatever their case. A phrase made only of them leaves any_meaningful
    // false and is not judged a sentence.
    if (TRAILING_CONNECTOR_WORDS().count(rt::text::casefold(*token)) != 0) continue;
    any_meaningful = true;
    const char32_t c = first_char(*token);
    // One word starting with a capital or a digit is enough to clear the phrase: "read Config
    // file" stops at "Config", while "read config file" runs through and is sentence-like.
    if (!(rt::text::isalpha(c) && rt::text::islower(c))) return false;
  }
  return any_meaningful;
}

// Cleans the term once and hands that form to the tests, which run until one finds it weak. Kind
// matters: the joined-word and sentence tests are for precise anchors, the tiny-name test for all
// other kinds.
bool is_too_weak(std::string_view term, std::string_view kind) {
  const std::string cleaned = rt::text::strip(rg_contract::normalize_rg_keyword(term), KEY_EDGE_CHARS);
  const bool precise_kind = kind == PRECISE_ANCHOR;
  if (cleaned.empty() || rt::text::isdigit(std::string_view(cleaned)) || punct_or_digit_re().fullmatch(cleaned)) {
    return true;
  }
  if (has_opaque_id_segment(cleaned)) return true;
  if (is_web_locator(cleaned)) return true;
  if (precise_kind && lower_to_title_dotted_join_re().fullmatch(cleaned)) return true;
  if (precise_kind && is_sentence_like_precise_anchor(cleaned)) return true;
  if (is_entity_fragment(cleaned, kind)) return true;
  if (!precise_kind && is_tiny_non_precise_entity(cleaned)) return true;
  const std::size_t length = rt::text::cp_len(cleaned);
  // Length is in code points and includes the dot: "v1.2" has 4 and is weak, "v1.25" has 5 and
  // passes this test.
  if (cleaned.find('.') != std::string::npos && length <= 4) return true;
  // The lookup uses the casefolded name, so the entries of the set must be casefolded too.
  if (COMMON_DOC_FILENAMES().count(rt::text::casefold(cleaned)) != 0) return true;
  // "tree" is dropped here, while "a-b" is just as short but survives as a precise anchor.
  if (rt::text::islower(std::string_view(cleaned)) && length < 5 && !is_precise_anchor(cleaned)) return true;
  // "UK" gets through the tiny-name test on its two capitals, yet is dropped here when its kind is
  // WEAK_NLP.
  return kind == WEAK_NLP && length < 3;
}

}  // namespace kavri::local_search::feedback::detail
