/*
 * Splits mixed text into runs by script, picks normalized English words out of text, and gives
 * segmenter backends shared tests, weights and tags for their tokens. ScriptSegments is pulled run
 * by run, with pos_ as its only state. english_tokens finds words with a regular expression and
 * passes each through normalize_english_token, which normalize_stopword_term also uses, so
 * stopwords and text words lose the same endings. KeywordTally is used in two phases: at() finds
 * or creates a candidate whose counts the caller fills in, then top() ranks what was gathered.
 */
#include "kavri/text/tokenizer_utils.h"

#include <algorithm>
#include <array>
#include <string>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::tokenizer_utils {
namespace {

namespace text = rt::text;

// U+0027, U+2019 and U+FF07 are all read as the English apostrophe.
constexpr std::string_view ENGLISH_APOSTROPHES = "'\u2019\uFF07";

// Stems whose "'s" is a contraction ("it's" = "it is"), not a possessive.
constexpr std::array<std::string_view, 13> ENGLISH_S_CONTRACTION_STEMS = {
    "he", "here", "how", "it", "let", "she", "that", "there", "what", "when", "where", "who", "why"};

// The space-delimited scripts, written with the characters themselves.
constexpr std::string_view ALPHABETIC_SCRIPT_CHARS =
    "A-Za-z0-9\u00C0-\u00D6\u00D8-\u00F6\u00F8-\u024F\u0300-\u036F\u0370-\u03FF\u0400-\u04FF"
    "\u1E00-\u1EFF";

struct Range {
  char32_t first;
  char32_t last;
};
// The non-ASCII ranges of ALPHABETIC_SCRIPT_CHARS, for the one-character test.
constexpr std::array<Range, 7> ALPHABETIC_SCRIPT_RANGES = {{{0x00C0, 0x00D6},
                                                            {0x00D8, 0x00F6},
                                                            {0x00F8, 0x024F},
                                                            {0x0300, 0x036F},
                                                            {0x0370, 0x03FF},
                                                            {0x0400, 0x04FF},
                                                            {0x1E00, 0x1EFF}}};

bool is_ascii_alnum(char32_t c) noexcept {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

// Equivalent to a match of the one-character class "[" ALPHABETIC_SCRIPT_CHARS "]".
bool is_alphabetic_script_char(char32_t c) noexcept {
  // The range table has no ASCII rows, so ASCII has to be settled first; otherwise 'A' would fall
  // below the first range and be refused.
  if (c < 0x80) return is_ascii_alnum(c);
  for (const auto& r : ALPHABETIC_SCRIPT_RANGES) {
    // Stopping early relies on the ranges being in ascending order without overlap. U+00D7 lies
    // past the first range and below the second, so the second row already refuses it.
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

bool is_apostrophe(char32_t c) noexcept { return c == U'\'' || c == U'\u2019' || c == U'\uFF07'; }

bool is_latin(char32_t c) noexcept { return c < 0x80 || is_apostrophe(c) || is_alphabetic_script_char(c); }

const rt::re::Pattern& english_word_re() {
  // Compiled once, on the first call; initialization of a local static is thread-safe.
  static const rt::re::Pattern pattern = [] {
    std::string p;
    p += "[";
    p += ALPHABETIC_SCRIPT_CHARS;
    p += "]+(?:[";
    p += ENGLISH_APOSTROPHES;
    p += "][";
    p += ALPHABETIC_SCRIPT_CHARS;
    // Apostrophes inside a word need letters on both sides, so "rock'n'roll" is one match. One
    // trailing apostrophe is also taken, so that normalize_english_token sees "dogs'" whole; a
    // leading one is never part of the match.
    p += "]+)*[";
    p += ENGLISH_APOSTROPHES;
    p += "]?";
    return rt::re::compile(p);
  }();
  return pattern;
}

std::string translate_apostrophes(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  std::size_t pos = 0;
  while (pos < token.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_cp(token, pos);
    if (c == U'\u2019' || c == U'\uFF07') {
      out += '\'';
    } else {
      // The original bytes are copied rather than encoded again, so only the two apostrophes
      // change.
      out.append(token.substr(start, pos - start));
    }
  }
  return out;
}

// s without its last n characters (code points).
std::string drop_last(std::string_view s, std::ptrdiff_t n) { return text::cp_slice(s, 0, -n); }

}  // namespace

// The first character fixes the kind of the run, which then grows until a character of the other
// kind. "Hi 世界!" gives "Hi ", "世界" and "!" in three calls.
std::optional<ScriptSegment> ScriptSegments::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t start = pos_;
  // Decoding moves probe, not pos_, so the character that ends a run is left for the next call.
  std::size_t probe = pos_;
  const bool latin = is_latin(text::next_cp(text_, probe));
  pos_ = probe;
  while (pos_ < text_.size()) {
    // ASCII bytes are decided without decoding: they are always Latin.
    if (static_cast<unsigned char>(text_[pos_]) < 0x80) {
      if (!latin) break;
      ++pos_;
      continue;
    }
    probe = pos_;
    if (is_latin(text::next_cp(text_, probe)) != latin) break;
    pos_ = probe;
  }
  return ScriptSegment{latin ? SEGMENT_ASCII : SEGMENT_CJK, text_.substr(start, pos_ - start)};
}

ScriptSegments iter_script_segments(std::string_view text) { return ScriptSegments(text); }

// The result is cut from the apostrophe-translated token, not from the folded copy, which keeps
// the case: "Müller's" gives "Müller", "IT'S" stays "IT'S" and "dogs'" gives "dogs". A bare "'s"
// has an empty stem, matches no contraction and becomes "".
std::string normalize_english_token(std::string_view token) {
  std::string normalized = translate_apostrophes(token);
  // Only an apostrophe followed by s, S or U+017F (long s) folds to "'s"; other
  // tokens skip the full case folding.
  const bool may_end_in_s = text::endswith(normalized, "'s") || text::endswith(normalized, "'S") ||
                            text::endswith(normalized, "'\u017F");
  const std::string folded = may_end_in_s ? text::casefold(normalized) : std::string();
  if (may_end_in_s && text::endswith(folded, "'s")) {
    // Folding has turned any final S or long s into a one-byte "s", so the suffix is exactly two
    // bytes here.
    const std::string_view stem = std::string_view(folded).substr(0, folded.size() - 2);
    for (const auto& s : ENGLISH_S_CONTRACTION_STEMS) {
      if (stem == s) return normalized;
    }
    // The count is in characters, not bytes, because the s in normalized may still be the two-byte
    // U+017F.
    return drop_last(normalized, 2);
  }
  if (text::endswith(normalized, "'")) return drop_last(normalized, 1);
  return normalized;
}

std::string normalize_stopword_term(std::string_view term) {
  // NFKC runs first so that compatibility spaces become plain ones before trimming, and trimming
  // comes before the token step because a trailing space would hide a final "'s".
  return text::casefold(normalize_english_token(text::strip(text::nfkc(term))));
}

std::vector<std::string> english_tokens(std::string_view input) {
  std::vector<std::string> tokens;
  // The pattern engine refuses ill-formed UTF-8; such bytes only separate words.
  std::string repaired;
  // A view of either input or repaired; repaired is declared outside the branch so that it lives
  // through the matching loop.
  std::string_view subject = input;
  if (!text::is_valid_utf8(input)) {
    repaired = text::decode_utf8(input);
    subject = repaired;
  }
  for (const auto& m : english_word_re().finditer(subject)) {
    // The offsets are bytes into subject, which can differ from input after a repair, so the slice
    // must be taken from subject.
    const auto [begin, end] = m.span_byte();
    std::string token = normalize_english_token(subject.substr(begin, end - begin));
    if (!token.empty()) tokens.push_back(std::move(token));
  }
  return tokens;
}

bool is_space_delimited_token(std::string_view token) {
  std::size_t pos = 0;
  while (pos < token.size()) {
    const char32_t c = text::next_cp(token, pos);
    if (c >= 0x80 && !is_alphabetic_script_char(c)) return false;
  }
  return true;
}

// Kana, Hangul and ideographs beyond the Basic Multilingual Plane are outside these ranges, so a
// SEGMENT_CJK run can hold characters for which this is false.
bool is_cjk(char32_t ch) noexcept {
  return (ch >= 0x3400 && ch <= 0x4DBF) || (ch >= 0x4E00 && ch <= 0x9FFF) ||
         (ch >= 0xF900 && ch <= 0xFAFF);
}

bool is_cjk(std::string_view ch) noexcept {
  if (ch.empty()) return false;
  std::size_t pos = 0;
  return is_cjk(text::next_cp(ch, pos));
}

bool contains_cjk(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Bytes below 0x80 are never part of a multi-byte UTF-8 sequence, so they can be stepped over
    // without decoding.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (is_cjk(text::next_cp(s, pos))) return true;
  }
  return false;
}

bool is_searchable_token(std::string_view token) noexcept {
  std::size_t pos = 0;
  while (pos < token.size()) {
    const char32_t c = text::next_cp(token, pos);
    // ASCII is settled by range comparison, without the wider Unicode test. Tokens of punctuation
    // or spaces alone fall through to false, as does "".
    if (c < 0x80 ? is_ascii_alnum(c) : (text::isalnum(c) || is_cjk(c))) return true;
  }
  return false;
}

bool is_ascii_word(std::string_view token) noexcept {
  bool has_alnum = false;
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    if (is_ascii_alnum(c)) has_alnum = true;
  }
  return has_alnum;
}

std::string normalize_token(std::string_view token) {
  std::string out(token);
  // The whole token is checked before a letter is changed, so "T恤" keeps its capital while "NLP"
  // becomes "nlp".
  for (const char ch : token) {
    if (static_cast<unsigned char>(ch) >= 0x80) return out;
  }
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

double default_keyword_weight(std::string_view token, std::string_view pos) {
  // The first letter decides for these three families, so "nr" and "nz" weigh the same as "n".
  if (pos.starts_with('n')) return 2.3;
  if (pos.starts_with('v')) return 1.3;
  if (pos.starts_with('a')) return 1.1;
  // Here the whole code must be "x", and a single non-CJK character in the token drops the weight
  // to 0.6.
  if (pos == "x") {
    std::size_t i = 0;
    bool all_cjk = true;
    while (i < token.size()) {
      if (!is_cjk(text::next_cp(token, i))) {
        all_cjk = false;
        break;
      }
    }
    if (all_cjk) return 2.4;
  }
  return 0.6;
}

double table_keyword_weight(std::span<const PosWeight> table, std::string_view token, std::string_view pos) {
  // Codes are compared whole and the first matching row wins; a prefix counts only in the
  // fallback.
  for (const auto& row : table) {
    if (row.code == pos) return row.weight;
  }
  return default_keyword_weight(token, pos);
}

std::string table_universal_pos(std::span<const UniversalPos> table, std::string_view pos) {
  for (const auto& row : table) {
    if (row.code == pos) return std::string(row.tag);
  }
  if (pos.starts_with('n')) return "NOUN";
  if (pos.starts_with('v')) return "VERB";
  if (pos.starts_with('a')) return "ADJ";
  return "X";
}

std::vector<TagPair> universal_tags(std::vector<TagPair> pairs, std::span<const UniversalPos> table) {
  for (auto& [token, code] : pairs) {
    // "eng" is left alone even if the table has a row for it, so later steps can still tell
    // English tokens apart.
    if (code != "eng") code = table_universal_pos(table, code);
  }
  return pairs;
}

// Spellings that share a normalize_token key share one entry: "Python" followed by "python" keeps
// the surface form and position of the first. The reference points into a vector, so it must not
// be held across another call that may add a candidate.
KeywordTally::Candidate& KeywordTally::at(const std::string& token, std::size_t position) {
  // The current size is the index the new candidate will get, so the push_back has to follow
  // directly for index_ and candidates_ to agree.
  const auto [it, inserted] = index_.try_emplace(normalize_token(token), candidates_.size());
  if (inserted) candidates_.push_back(Candidate{token, position});
  return candidates_[it->second];
}

std::vector<std::string> KeywordTally::top(int top_k) const {
  // A negative top_k has to be turned away before the cast to std::size_t below, where it would
  // become a huge count.
  if (top_k <= 0 || candidates_.empty()) return {};
  std::vector<double> score(candidates_.size());
  for (std::size_t i = 0; i < candidates_.size(); ++i) {
    const Candidate& c = candidates_[i];
    const auto length = static_cast<double>(std::min<std::size_t>(text::cp_len(c.original_token), 6));
    // A four-character token with frequency 2 and bonus 2.3 scores 2.4 + 2.3 + 0.2 = 4.9. Length
    // counts characters and stops adding at six.
    score[i] = (1.2 * static_cast<double>(c.search_freq) + c.pos_bonus) + 0.05 * length;
  }
  // Indices are sorted instead of candidates, so the tally is unchanged and the positions held in
  // index_ stay valid.
  std::vector<std::size_t> order(candidates_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (score[a] != score[b]) return score[a] > score[b];
    const Candidate& x = candidates_[a];
    const Candidate& y = candidates_[b];
    if (x.search_freq != y.search_freq) return x.search_freq > y.search_freq;
    return x.first_pos < y.first_pos;
  });
  const std::size_t keep = std::min(order.size(), static_cast<std::size_t>(top_k));
  std::vector<std::string> result;
  result.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) result.push_back(candidates_[order[i]].original_token);
  return result;
}

}  // namespace kavri::tokenizer_utils
