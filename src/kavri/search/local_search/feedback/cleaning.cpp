/*
 * Cuts a raw candidate phrase down to the part worth searching for, and judges whether a term is
 * mere stopword material. clean_candidate_term runs the trimming helpers in a fixed order, each
 * working on what the one before left, and returns nothing once no text remains. The stopword
 * tests are separate calls: one says that a term looks like a stopword, the other lets certain
 * named phrases be kept in spite of that. The only shared state is the patterns, each built on
 * first use and then only read.
 */
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

using rt::re::Flags;
using rt::re::Pattern;

// Whitespace and the key edge characters: what cleaning strips at both ends.
constexpr std::string_view CLEAN_EDGE_CHARS = " \t\r\n`\"'.,;:()[]{}<>";
// The characters of a named phrase's tokens that do not count.
constexpr std::string_view TOKEN_EDGE_CHARS = "`'\".,;:()[]{}<>";

const Pattern& whitespace_re() {
  static const Pattern re = rt::re::compile(R"(\s+)");
  return re;
}
// The following word is only looked at, not consumed, so a match starts at the whitespace after
// the punctuation. "Blue Engine. The car" is cut to "Blue Engine.", and edge stripping then
// removes the full stop.
const Pattern& sentence_boundary_re() {
  static const Pattern re = rt::re::compile(
      R"((?<=[a-z0-9][.!?])\s+(?=(?:A|An|As|At|For|He|Her|His|In|It|On|She|The|They|This|That|These|Those|While)\b))");
  return re;
}
const Pattern& capital_sentence_boundary_re() {
  static const Pattern re = rt::re::compile(R"((?<=[A-Za-z0-9][.!?])\s+(?=[A-Z]))");
  return re;
}
// Tested against a word whose final full stops are already gone, hence the optional last letter:
// "U.S." arrives as "u.s".
const Pattern& dotted_acronym_boundary_re() {
  static const Pattern re = rt::re::compile(R"((?:[a-z]\.)+[a-z]?)");
  return re;
}
const Pattern& trailing_line_label_re() {
  static const Pattern re = rt::re::compile(R"(\s+L0*\d+$)");
  return re;
}
const Pattern& trailing_connector_re() {
  static const Pattern re =
      rt::re::compile(R"(\s+(?:a|an|and|at|for|from|in|of|on|or|the|to|with)$)", Flags::IGNORECASE);
  return re;
}
// Unlike the pattern above, this one respects case, so a final "LA" stays while a dangling "la"
// goes.
const Pattern& trailing_lower_connector_re() {
  static const Pattern re = rt::re::compile(R"(\s+(?:al|de|la)$)");
  return re;
}

std::string strip_edges(std::string_view s) { return rt::text::strip(s, CLEAN_EDGE_CHARS); }

}  // namespace

std::string trim_trailing_line_label(std::string_view term) {
  return strip_edges(trailing_line_label_re().sub("", term, 1));
}

// Cuts at the first real sentence end before a capital letter. In "U.S. Navy. Fleet" the boundary
// after "U.S." is skipped as an acronym, and the one after "Navy." gives "U.S. Navy". Without such
// a boundary the term comes back unchanged.
std::string trim_capital_sentence_boundary(std::string_view term) {
  for (const auto& m : capital_sentence_boundary_re().finditer(term)) {
    const std::string_view prefix = term.substr(0, static_cast<std::size_t>(m.start_byte()));
    const auto pieces = rt::text::split(rt::text::strip(prefix));
    if (pieces.empty()) continue;
    const std::string previous = rt::text::casefold(rt::text::rstrip(pieces.back(), ".!?"));
    // An abbreviation or a dotted acronym ends with a full stop without ending a sentence.
    if (ABBREVIATION_BOUNDARY_TOKENS().count(previous) != 0 ||
        dotted_acronym_boundary_re().fullmatch(previous).has_value()) {
      continue;
    }
    return strip_edges(prefix);
  }
  return std::string(term);
}

// Repeats until nothing changes, because removing one connector can expose another: "ship of the"
// becomes "ship of", then "ship". The patterns need whitespace in front, so a term that is just
// "the" is left alone.
std::string trim_trailing_connectors(std::string_view term) {
  std::string current(term);
  while (true) {
    std::string next = strip_edges(trailing_connector_re().sub("", current, 1));
    next = strip_edges(trailing_lower_connector_re().sub("", next, 1));
    if (next == current) return next;
    current = std::move(next);
  }
}

std::optional<std::string> clean_candidate_term(std::string_view term) {
  std::string text = strip_edges(whitespace_re().sub(" ", term));
  if (text.empty()) return std::nullopt;
  if (const auto cut = sentence_boundary_re().search(text)) {
    text = text.substr(0, static_cast<std::size_t>(cut->start_byte()));
  }
  text = strip_edges(text);
  text = trim_trailing_line_label(text);
  text = trim_capital_sentence_boundary(text);
  // The label is trimmed a second time because the sentence cut can bring one to the end:
  // "main.cpp L12. Next" first becomes "main.cpp L12" and only now "main.cpp".
  text = trim_trailing_line_label(text);
  text = trim_trailing_connectors(text);
  if (text.empty()) return std::nullopt;
  return text;
}

bool is_stopword_like(std::string_view term) {
  const std::vector<std::string> one{std::string(term)};
  if (nlp::filter_stopwords(one).empty()) return true;
  return nlp::filter_generated_keyword_stopwords(one).empty();
}

// Accepts three to six tokens of an entity kind. Apart from connector words, each token must start
// with a capital, be uppercase or contain a digit, so "3D" passes although it starts with a digit.
// A phrase of connectors alone is refused.
bool is_named_phrase_stopword_exception(std::string_view term, std::string_view kind) {
  if (FEEDBACK_ENTITY_KINDS().count(kind) == 0) return false;
  std::vector<std::string> tokens;
  for (const auto& piece : whitespace_re().split(term)) {
    if (!piece) continue;
    std::string token = rt::text::strip(*piece, TOKEN_EDGE_CHARS);
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  if (tokens.size() < 3 || tokens.size() > 6) return false;
  bool any_meaningful = false;
  for (const auto& token : tokens) {
    if (TRAILING_CONNECTOR_WORDS().count(rt::text::casefold(token)) != 0) continue;
    any_meaningful = true;
    std::size_t pos = 0;
    const char32_t first = rt::text::next_cp(token, pos);
    if (rt::text::isalpha(first) && rt::text::isupper(first)) continue;
    if (rt::text::isupper(std::string_view(token))) continue;
    bool has_digit = false;
    for (const char32_t c : rt::text::to_u32(token)) has_digit = has_digit || rt::text::isdigit(c);
    if (!has_digit) return false;
  }
  return any_meaningful;
}

}  // namespace kavri::local_search::feedback::detail
