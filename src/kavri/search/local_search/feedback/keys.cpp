/*
 * Turns a term into comparison keys, so that different spellings of one thing can meet under one
 * string. The light form normalizes, strips edge characters and casefolds. The canonical form
 * starts the same way, then drops a leading article, a possessive ending and punctuation, with
 * exceptions for acronyms and for precise anchors whose punctuation carries meaning.
 */
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

using rt::re::Flags;
using rt::re::Pattern;

const Pattern& dotted_acronym_re() {
  static const Pattern re = rt::re::compile(R"((?:[A-Za-z]\.){2,}[A-Za-z]?\.?)");
  return re;
}
const Pattern& non_ascii_alnum_re() {
  static const Pattern re = rt::re::compile(R"([^A-Za-z0-9])");
  return re;
}
const Pattern& leading_article_re() {
  static const Pattern re = rt::re::compile(R"(^(?:the|a|an)\s+)", Flags::IGNORECASE);
  return re;
}
const Pattern& possessive_re() {
  static const Pattern re = rt::re::compile(R"('s$)", Flags::IGNORECASE);
  return re;
}
const Pattern& non_word_run_re() {
  static const Pattern re = rt::re::compile(R"([\W_]+)");
  return re;
}
const Pattern& whitespace_re() {
  static const Pattern re = rt::re::compile(R"(\s+)");
  return re;
}

bool has_any_of(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

}  // namespace

std::string key(std::string_view term) {
  return rt::text::casefold(rt::text::strip(rg_contract::normalize_rg_keyword(term), KEY_EDGE_CHARS));
}

bool is_dotted_acronym(std::string_view term) {
  return dotted_acronym_re().fullmatch(rt::text::strip(term)).has_value();
}

// A first character that is not a letter passes, so digits do not spoil a title. "Mr. Robot" gives
// true; "os.path" fails on its lower-case o.
bool looks_like_work_title(std::string_view term) {
  std::size_t tokens = 0;
  for (const auto& piece : whitespace_re().split(term)) {
    if (!piece || piece->empty()) continue;
    ++tokens;
    std::size_t pos = 0;
    const char32_t first = rt::text::next_cp(*piece, pos);
    if (rt::text::isalpha(first) && !rt::text::isupper(first)) return false;
  }
  return tokens >= 2;
}

std::string candidate_canonical_key(std::string_view term, std::string_view kind) {
  const std::string normalized = rt::text::strip(rg_contract::normalize_rg_keyword(term), KEY_EDGE_CHARS);
  if (normalized.empty()) return {};
  // Has to run before the punctuation step, which would turn "U.S.A" into "u s a" instead of
  // "usa".
  if (is_dotted_acronym(normalized)) return rt::text::casefold(non_ascii_alnum_re().sub("", normalized));
  std::string stripped = rt::text::strip(leading_article_re().sub("", normalized, 1), KEY_EDGE_CHARS);
  stripped = rt::text::strip(possessive_re().sub("", stripped, 1));
  if (kind == PRECISE_ANCHOR) {
    // Separators that mark an identifier, a path or a dotted name carry its meaning.
    if (has_any_of(stripped, "_/:\\")) return rt::text::casefold(stripped);
    // "os.path" keeps its dot here, while "Mr. Robot" falls through and becomes "mr robot".
    if (stripped.find('.') != std::string::npos && !looks_like_work_title(stripped)) {
      return rt::text::casefold(stripped);
    }
  }
  // Underscores count as separators too, and a whole run becomes one space: "Spider-Man" gives
  // "spider man".
  const std::string folded = rt::text::casefold(rt::text::strip(non_word_run_re().sub(" ", stripped)));
  return whitespace_re().sub(" ", folded);
}

}  // namespace kavri::local_search::feedback::detail
