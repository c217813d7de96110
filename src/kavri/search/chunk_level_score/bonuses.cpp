// The query-text bonuses that the chunk rankers add outside the weight presets.
//
// The title and phrase bonuses compare lower-cased text, the short-exact bonus
// case-folded text.

#include <algorithm>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::chunk_level_score {

namespace {

// Counted in characters with cp_len, not bytes, by both the title and the phrase bonus; shorter
// phrases are skipped rather than matched loosely.
constexpr std::size_t MIN_PHRASE_CHARS = 3;
// Floor and span add up to 0.25, the value of PHRASE_BONUS_CAP, so a content hit at position 0 is
// worth as much as a header hit.
constexpr double SHORT_EXACT_FLOOR = 0.04;
constexpr double SHORT_EXACT_SPAN = 0.21;

const rt::re::Pattern& ascii_word_query_re() {
  // Compiled once, on the first call. Only lower-case letters are listed because the term it tests
  // is already case-folded.
  static const rt::re::Pattern pattern = rt::re::compile("^[a-z0-9_]+$");
  return pattern;
}

// The file name of a path without its last suffix, as the title bonus reads it.
std::string path_stem(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading or trailing dot is not a suffix separator: ".bashrc" and "name." stay whole, while
  // "a.tar.gz" loses only ".gz" and becomes "a.tar".
  if (dot != std::string_view::npos && dot > 0 && dot + 1 < name.size()) name = name.substr(0, dot);
  return std::string(name);
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

double title_bonus(std::string_view file_path, std::string_view content, const std::vector<std::string>& query_phrases,
                   const std::optional<std::string>& header) {
  if (query_phrases.empty()) return 0.0;
  // A missing header becomes an empty text, which no phrase of three or more characters can match.
  const std::string header_text = header ? rt::text::lower(*header) : std::string();
  const std::string first_line = content.empty() ? std::string() : rt::text::lower(content.substr(0, content.find('\n')));
  std::string stem = path_stem(file_path);
  std::replace(stem.begin(), stem.end(), '_', ' ');
  std::replace(stem.begin(), stem.end(), '-', ' ');
  const std::string fname = rt::text::lower(stem);
  for (const auto& phrase : query_phrases) {
    const std::string p = rt::text::lower(phrase);
    if (rt::text::cp_len(p) < MIN_PHRASE_CHARS) continue;
    // The first hit in any of the three texts ends the search, so the bonus is paid once however
    // many phrases or places match.
    if (contains(header_text, p) || contains(first_line, p) || contains(fname, p)) return TITLE_BONUS;
  }
  return 0.0;
}

double phrase_bonus(std::string_view union_content, const std::vector<std::string>& phrases) {
  if (phrases.empty()) return 0.0;
  const std::string lowered = rt::text::lower(union_content);
  double total = 0.0;
  for (const auto& raw : phrases) {
    // Stripping comes before the length test, so blanks around a two-character phrase cannot lift
    // it over the minimum.
    const std::string phrase = rt::text::strip(raw);
    if (rt::text::cp_len(phrase) < MIN_PHRASE_CHARS) continue;
    // The levels are tried from strongest to weakest and a phrase earns only the first that holds.
    // The exact-case test needs the original text; the two weaker ones share the copy lowered once
    // above.
    if (contains(union_content, phrase)) {
      total += PHRASE_EXACT_CASE_BONUS;
    } else if (contains(lowered, rt::text::lower(phrase))) {
      total += PHRASE_EXACT_LOWER_BONUS;
    } else if (nlp::ordered_near_phrase_match(phrase, lowered)) {
      total += PHRASE_ORDERED_NEAR_BONUS;
    }
  }
  // One exact-case and one lower-case hit sum to 0.2 + 0.15 = 0.35 and are cut to 0.25.
  return std::min(total, PHRASE_BONUS_CAP);
}

std::ptrdiff_t find_short_exact_match(std::string_view term, std::string_view content_lower) {
  // A plain word needs word boundaries, so "go" is not found inside "google". A term with other
  // characters, such as "a.b" or "x/y", takes the substring search below instead.
  if (ascii_word_query_re().match(term)) {
    const auto word = rt::re::compile("\\b" + rt::re::escape(term) + "\\b");
    const auto m = word.search(content_lower);
    return m ? m->start() : -1;
  }
  const std::size_t at = content_lower.find(term);
  if (at == std::string_view::npos) return -1;
  // find gives a byte offset; converting it to characters keeps multi-byte text from using up the
  // position window too early.
  return static_cast<std::ptrdiff_t>(rt::text::byte_to_cp(content_lower, at));
}

double short_exact_query_bonus(std::string_view query, std::string_view content,
                               const std::optional<std::string>& header) {
  const std::string term = short_exact_query_term(query);
  if (term.empty()) return 0.0;
  const std::string header_folded = header ? rt::text::casefold(*header) : std::string();
  // A header hit pays the full cap whatever its position, and the content is then not searched at
  // all.
  if (find_short_exact_match(term, header_folded) >= 0) return PHRASE_BONUS_CAP;
  const std::ptrdiff_t pos = find_short_exact_match(term, rt::text::casefold(content));
  if (pos < 0) return 0.0;
  const double window = static_cast<double>(SHORT_EXACT_QUERY_POSITION_WINDOW);
  // The factor falls linearly from 1 at the start to 0 at 60 characters and stays there. A hit at
  // 30 gives 0.5, so the bonus is 0.04 + 0.21 * 0.5 = 0.145; one at 200 still earns the 0.04
  // floor.
  const double position_factor = std::max(0.0, 1.0 - std::min(static_cast<double>(pos), window) / window);
  return std::min(PHRASE_BONUS_CAP, SHORT_EXACT_FLOOR + SHORT_EXACT_SPAN * position_factor);
}

double query_text_bonus(std::string_view query, std::string_view file_path, std::string_view content,
                        const std::vector<std::string>& query_phrases, const std::optional<std::string>& header,
                        bool short_exact, const std::optional<std::string>& document_header) {
  double title_and_phrase = 0.0;
  if (!query_phrases.empty())
    title_and_phrase = std::min(title_bonus(file_path, content, query_phrases, header) +
                                    phrase_bonus(content, query_phrases),
                                PHRASE_BONUS_CAP);
  const double exact = short_exact ? short_exact_query_bonus(query, content, header) : 0.0;
  double document = 0.0;
  if (document_header && !document_header->empty()) {
    const std::vector<std::string> raw_query{std::string(query)};
    // With path and content empty, only the document header can match. Without phrases the whole
    // query serves as the single phrase.
    document = title_bonus("", "", query_phrases.empty() ? raw_query : query_phrases, document_header);
  }
  // The larger of the two is taken, not their sum, so one term found both ways is not paid twice.
  // The document bonus lies outside that cap: 0.25 + 0.15 gives the maximum of 0.4.
  return std::max(title_and_phrase, exact) + document;
}

}  // namespace kavri::chunk_level_score
