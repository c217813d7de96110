// Query anchors: the specific phrases of a request, held as term keys. A seed that
// mentions them weighs more, and a term that stands near one (or pairs with one as
// a performer with a role) is marked as related to the request. Every span here is
// measured in code points of the case-folded seed text.
#include <algorithm>
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

using rt::re::Flags;
using rt::re::Pattern;

// Applies to anchors with a separator inside: "a.b" has three code points and is refused, while
// "a.bc" is long enough.
constexpr std::size_t SEPARATED_ANCHOR_MIN_CHARS = 4;
constexpr std::size_t ANCHOR_TOKEN_MIN_CHARS = 3;
// Tested before the two role patterns run, so a long stretch of text between two spans is turned
// down without any matching.
constexpr std::size_t ROLE_PAIR_GAP_MAX_CHARS = 32;

// Knows lowercase ASCII only, so the text must be case-folded first. One hyphen or apostrophe may
// join two parts: "a-b" is a single token, whereas "a-b-c" gives "a-b" and then "c".
const Pattern& query_anchor_token_re() {
  static const Pattern re = rt::re::compile(R"([a-z0-9]+(?:[-'][a-z0-9]+)?)");
  return re;
}
// The whole gap must be one linking phrase with optional punctuation or spaces around it. " as "
// and ", voiced by " match, but ", " alone does not, because the phrase itself is required.
const Pattern& explicit_role_pair_re() {
  static const Pattern re = rt::re::compile(
      "^[\\s,;:/()\\\\\u2013\u2014-]*(?:as|played by|portrayed by|voiced by)[\\s,;:/()\\\\\u2013\u2014-]*$",
      Flags::IGNORECASE);
  return re;
}
// Matches a gap made of exactly one bracket, opening or closing, with optional whitespace, such as
// " (" between a name and the role after it. An empty gap, a comma or "()" does not match.
const Pattern& paren_role_pair_re() {
  static const Pattern re = rt::re::compile(R"(^\s*(?:[([]\s*|[\])]\s*)$)");
  return re;
}

// Defines what counts as part of a word for the boundary tests. Uppercase and accented letters are
// outside it, so the text has to be folded, and "cole" inside "école" counts as standing alone.
bool is_ascii_lower_alnum(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); }

// Plain substring occurrences, non-overlapping, in code points.
std::vector<Span> all_spans_u32(std::u32string_view text, std::u32string_view needle) {
  std::vector<Span> spans;
  // The step is at least 1 so that an empty needle still moves forward. Such a needle gives one
  // empty span per position including the end: three for "ab".
  const std::size_t step = std::max<std::size_t>(1, needle.size());
  std::size_t from = 0;
  while (from <= text.size()) {
    const std::size_t at = text.find(needle, from);
    if (at == std::u32string_view::npos) break;
    spans.emplace_back(at, at + needle.size());
    from = at + step;
  }
  return spans;
}

// The word-bounded occurrences of token at or after start, as a left-to-right scan
// of the pattern (?<![a-z0-9])token(?![a-z0-9]) would find them.
std::vector<Span> word_spans_u32(std::u32string_view text, std::u32string_view token, std::size_t start,
                                 bool first_only) {
  std::vector<Span> spans;
  if (token.empty()) return spans;
  std::size_t from = start;
  while (from <= text.size()) {
    const std::size_t at = text.find(token, from);
    if (at == std::u32string_view::npos) break;
    const std::size_t end = at + token.size();
    const bool before_ok = at == 0 || !is_ascii_lower_alnum(text[at - 1]);
    const bool after_ok = end >= text.size() || !is_ascii_lower_alnum(text[end]);
    if (before_ok && after_ok) {
      spans.emplace_back(at, end);
      if (first_only) break;
      from = end;
    } else {
      // A refused match moves the scan by one code point only, since a valid occurrence may
      // overlap it. For the token "a-a" in "xa-a-a", the match at 1 fails because of the "x", and
      // the one at 3 is found. Jumping to the end of the first would miss it.
      from = at + 1;
    }
  }
  return spans;
}

std::optional<Span> next_word_span_u32(std::u32string_view text, std::u32string_view token, std::size_t start,
                                       std::size_t max_gap) {
  const auto spans = word_spans_u32(text, token, start, true);
  if (spans.empty()) return std::nullopt;
  // The span found cannot begin before start, so the unsigned subtraction does not wrap. Looking
  // at the first occurrence is enough, because later ones are farther away.
  if (spans.front().first - start > max_gap) return std::nullopt;
  return spans.front();
}

// Finds an anchor whose words stand in order with other text between them. For "blue engine" in
// "blue steam engine", the first word ends at 4 and the second starts at 11, so the gap is 7 and
// the span is (0, 17). Fewer than two tokens give nothing, as there is no gap to bridge.
std::vector<Span> gapped_spans_u32(std::u32string_view text, std::string_view anchor_key) {
  const std::vector<std::string> tokens = query_anchor_tokens(anchor_key);
  std::vector<Span> spans;
  if (tokens.size() < 2) return spans;
  std::vector<std::u32string> wide;
  for (const auto& t : tokens) wide.push_back(rt::text::to_u32(t));
  for (const auto& [first_start, first_end] : word_spans_u32(text, wide[0], 0, false)) {
    std::size_t cursor = first_end;
    bool complete = true;
    for (std::size_t i = 1; i < wide.size(); ++i) {
      const auto next = next_word_span_u32(text, wide[i], cursor, QUERY_ANCHOR_GAPPED_TOKEN_GAP_CHARS);
      if (!next) {
        complete = false;
        break;
      }
      cursor = next->second;
    }
    // The total length has its own limit besides the one on each gap. Four tokens of 5 code points
    // with gaps of 30 pass every gap test of 32, but span 110 and fail the limit of 96.
    if (complete && cursor - first_start <= static_cast<std::size_t>(QUERY_ANCHOR_PROXIMITY_CHARS)) {
      spans.emplace_back(first_start, cursor);
    }
  }
  return spans;
}

// Only phrases that pass the specificity test get in, and the key is taken from the normalized
// form. Duplicates merge in the set, and a phrase whose key is empty is left out.
void add_anchor_key(KeySet& keys, std::string_view text) {
  const std::string normalized = rg_contract::normalize_rg_keyword(text);
  if (!is_specific_query_anchor(normalized)) return;
  std::string k = key(normalized);
  if (!k.empty()) keys.insert(std::move(k));
}

}  // namespace

std::vector<Span> all_spans(std::string_view text, std::string_view needle) {
  return all_spans_u32(rt::text::to_u32(text), rt::text::to_u32(needle));
}

// The text is searched as given, without folding, so callers pass folded text. Both start and the
// returned spans count code points, not bytes.
std::vector<Span> word_spans(std::string_view text, std::string_view token, std::size_t start) {
  return word_spans_u32(rt::text::to_u32(text), rt::text::to_u32(token), start, false);
}

std::optional<Span> next_word_span(std::string_view text, std::string_view token, std::size_t start,
                                   std::size_t max_gap) {
  return next_word_span_u32(rt::text::to_u32(text), rt::text::to_u32(token), start, max_gap);
}

// Returns the distinct tokens in order of first appearance, without short or stopword-like ones.
// Since repeats are removed, "tick tock tick" leaves at most "tick" and "tock", and an anchor that
// repeats a single word can yield no gapped span.
std::vector<std::string> query_anchor_tokens(std::string_view anchor_key) {
  std::vector<std::string> tokens;
  const std::string folded = rt::text::casefold(anchor_key);
  for (const auto& m : query_anchor_token_re().finditer(folded)) {
    std::string token = m.group().value_or("");
    if (rt::text::cp_len(token) < ANCHOR_TOKEN_MIN_CHARS || is_stopword_like(token)) continue;
    if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) continue;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<Span> gapped_query_anchor_spans(std::string_view text, std::string_view anchor_key) {
  return gapped_spans_u32(rt::text::to_u32(text), anchor_key);
}

bool is_specific_query_anchor(std::string_view term) {
  const std::string cleaned = rt::text::strip(rg_contract::normalize_rg_keyword(term), KEY_EDGE_CHARS);
  if (cleaned.empty()) return false;
  if (is_stopword_like(cleaned)) return false;
  // With a separator inside, enough length and at least one letter are required. "3.14" has four
  // code points but no letter, so it is refused.
  if (cleaned.find_first_of(" _./:-") != std::string::npos) {
    if (rt::text::cp_len(cleaned) < SEPARATED_ANCHOR_MIN_CHARS) return false;
    for (const char32_t c : rt::text::to_u32(cleaned)) {
      if (rt::text::isalpha(c)) return true;
    }
    return false;
  }
  // A term without a separator must be a precise anchor and must not begin with an uppercase
  // letter, so a capitalized single word is refused here.
  std::size_t pos = 0;
  const char32_t first = rt::text::next_cp(cleaned, pos);
  return is_precise_anchor(cleaned) && !rt::text::isupper(first);
}

// Round-1 keywords and title phrases of the query pass through the same filter into one set, so a
// phrase found in both counts once.
KeySet query_anchor_keys(std::string_view query, const std::set<std::string>& original_keywords) {
  KeySet keys;
  for (const auto& keyword : original_keywords) add_anchor_key(keys, keyword);
  const std::string query_text(query);
  for (const auto& m : title_phrase_re().finditer(query_text)) add_anchor_key(keys, m.group().value_or(""));
  return keys;
}

// Each anchor counts at most once, however often the seed mentions it, and a plain substring is
// enough. Two hits give 1 + 2 × 0.35 = 1.70, while three would add 1.05 and are capped at 2.0. No
// anchors or no hits leave the neutral weight 1.0.
double seed_query_anchor_weight(std::string_view seed_text, const KeySet& query_anchor_keys) {
  if (query_anchor_keys.empty()) return 1.0;
  const std::string folded = rt::text::casefold(seed_text);
  int hits = 0;
  for (const auto& anchor : query_anchor_keys) {
    if (folded.find(anchor) != std::string::npos) ++hits;
  }
  if (hits == 0) return 1.0;
  return 1.0 + std::min(QUERY_ANCHOR_SEED_BONUS_MAX, hits * QUERY_ANCHOR_SEED_BONUS);
}

bool query_anchor_role_pair_gap(std::string_view gap) {
  if (rt::text::cp_len(gap) > ROLE_PAIR_GAP_MAX_CHARS) return false;
  if (explicit_role_pair_re().fullmatch(gap)) return true;
  return paren_role_pair_re().fullmatch(gap).has_value();
}

// Compares every occurrence of the term with every anchor span. In "blue heron as detective", the
// anchor "blue heron" covers (0, 10) and the term "detective" (14, 23), so the gap " as " makes
// both results true.
std::pair<bool, bool> query_anchor_relation_hits(std::string_view term, std::string_view seed_text,
                                                 const KeySet& query_anchor_keys) {
  const std::string term_key = key(term);
  if (term_key.empty() || query_anchor_keys.empty()) return {false, false};
  const std::u32string seed_key = rt::text::to_u32(rt::text::casefold(seed_text));
  const std::vector<Span> term_spans = all_spans_u32(seed_key, rt::text::to_u32(term_key));
  if (term_spans.empty()) return {false, false};
  std::vector<Span> anchor_spans;
  for (const auto& anchor : query_anchor_keys) {
    for (const auto& s : all_spans_u32(seed_key, rt::text::to_u32(anchor))) anchor_spans.push_back(s);
    for (const auto& s : gapped_spans_u32(seed_key, anchor)) anchor_spans.push_back(s);
  }
  // Exact and gapped search can report the same span. Sorting comes first because unique only
  // removes neighbouring equals.
  std::sort(anchor_spans.begin(), anchor_spans.end());
  anchor_spans.erase(std::unique(anchor_spans.begin(), anchor_spans.end()), anchor_spans.end());
  if (anchor_spans.empty()) return {false, false};

  // Gaps are cut from the seed text as written, at the folded text's offsets.
  const std::u32string original = rt::text::to_u32(seed_text);
  const auto gap_text = [&](std::size_t from, std::size_t to) {
    // Folding can lengthen text, as "ß" becomes "ss", so an offset may lie past the end of the
    // original. The clamp keeps substr in range.
    from = std::min(from, original.size());
    to = std::min(to, original.size());
    return to > from ? rt::text::from_u32(std::u32string_view(original).substr(from, to - from)) : std::string();
  };
  bool proximity = false;
  const auto near = static_cast<std::size_t>(QUERY_ANCHOR_PROXIMITY_CHARS);
  for (const auto& [term_start, term_end] : term_spans) {
    for (const auto& [anchor_start, anchor_end] : anchor_spans) {
      if (term_end <= anchor_start) {
        if (anchor_start - term_end <= near) proximity = true;
        // Returning at once loses nothing: a role gap has at most 32 code points, which is also
        // within the proximity limit of 96, so both flags are settled.
        if (query_anchor_role_pair_gap(gap_text(term_end, anchor_start))) return {true, true};
      } else if (anchor_end <= term_start) {
        if (term_start - anchor_end <= near) proximity = true;
        if (query_anchor_role_pair_gap(gap_text(anchor_end, term_start))) return {true, true};
      } else {
        // Overlapping spans count as near, but there is no gap between them that could hold a role
        // phrase.
        proximity = true;
      }
    }
  }
  return {proximity, false};
}

}  // namespace kavri::local_search::feedback::detail
