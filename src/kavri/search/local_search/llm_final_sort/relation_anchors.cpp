// Relation evidence and the two strict anchor tests the tail guards read:
// whether a row carries the query's relation wording, whether it holds every
// token of a proper-name anchor, and whether an anchor opens one of its lines in
// the shape of an encyclopedic lead ("Name (", "Name,", "Name is").
#include <algorithm>
#include <unordered_set>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace {

using rt::re::Flags;

// Blank, tab, CR, LF and the fourteen punctuation marks cut from anchor and token ends.
constexpr std::string_view ANCHOR_EDGE_CHARS = " \t\r\n.,;:?!()[]{}\"'";
// How much of a passage may hold an encyclopedic lead, in characters.
constexpr std::size_t CANONICAL_LEAD_CHARS = 360;
// Feedback terms shorter than this never count as a mention.
constexpr std::size_t FEEDBACK_ANCHOR_HIT_MIN_CHARS = 4;

// Starts from a copy of the shared stopwords, so the three words added here affect only
// llm_final_sort_specific_anchor_tokens; the canonical anchor test reads the shared set unchanged.
// The static is built on the first call and reused after that.
const std::unordered_set<std::string>& specific_anchor_stopwords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> out = detail::anchor_stopwords();
    out.insert({"how", "met", "your"});
    return out;
  }();
  return words;
}

const std::unordered_set<std::string>& canonical_broad_anchors() {
  static const std::unordered_set<std::string> words{
      "africa",      "asia",          "europe",        "eastern europe", "western europe",
      "middle east", "north america", "south america", "united states",  "the united states"};
  return words;
}

// The query side and the text side are separate because a question and a passage may word the same
// relation differently; a pair counts only when both sides match.
struct PatternPair {
  rt::re::Pattern query;
  rt::re::Pattern text;
};

// The spouse pair uses one word list on both sides, so a query with "married" accepts a passage
// with "husband". In the second pair the lists differ: "played up" counts only in the query,
// "highlighting" and "demonstration" only in the passage.
const std::vector<PatternPair>& relation_promotion_patterns() {
  static const std::vector<PatternPair> pairs = [] {
    const char* spouse = "\\b(spouse|wife|husband|married|marry|wedding|bride|groom)\\b";
    std::vector<PatternPair> out;
    out.push_back({rt::re::compile(spouse, Flags::IGNORECASE), rt::re::compile(spouse, Flags::IGNORECASE)});
    out.push_back(
        {rt::re::compile("\\b(feature|features|played up|highlight|support|ease of use)\\b", Flags::IGNORECASE),
         rt::re::compile("\\b(feature|features|highlight|highlighting|support|ease of use|demonstration)\\b",
                         Flags::IGNORECASE)});
    return out;
  }();
  return pairs;
}

// Child and sibling words count anywhere in the query, but father, mother and parent need a
// relational shape. "Who was the father" and "mother of" match, while a bare "my father" does not.
const rt::re::Pattern& family_query_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "\\b(child|children|son|daughter|sibling|brother|sister)\\b|\\b(?:father|mother|parent)s?\\s+of\\b"
      "|\\bwhose\\s+(?:father|mother|parent)\\b|\\bwho\\s+(?:is|was)\\s+the\\s+(?:father|mother|parent)\\b",
      Flags::IGNORECASE);
  return re;
}

// Wider than the query pattern: a bare "father" or "mother" is enough here, since the query has
// already been tested for the relation and the feedback anchor is still required.
const rt::re::Pattern& family_text_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "\\b(child|children|son|daughter|father|mother|parent|sibling|brother|sister)\\b", Flags::IGNORECASE);
  return re;
}

bool starts_upper(std::string_view token) {
  const std::u32string cps = text::to_u32(token);
  return !cps.empty() && text::isupper(cps.front());
}

// The order matters: the edge marks go first, so that a trailing "s" hidden behind punctuation can
// be reached. "Simpsons," becomes "simpson". Specific anchor tokens go through the same steps, and
// the two must stay alike or anchors stop matching row text.
std::string token_key(std::string_view token) {
  return text::rstrip(text::strip(text::casefold(token), ANCHOR_EDGE_CHARS), "s");
}

}  // namespace

// A plain substring test on casefolded text, with no word boundaries: the term "Rome" also hits a
// row that says "Romero". An empty row text or an empty anchor list gives false.
bool llm_final_sort_feedback_anchor_hit(const SearchResult& row, const std::vector<std::string>& feedback_anchors) {
  const std::string text_key = text::casefold(llm_final_sort_relation_text(row));
  if (text_key.empty()) return false;
  for (const std::string& anchor : feedback_anchors) {
    const std::string normalized =
        text::casefold(text::strip(detail::collapse_white(rg_contract::normalize_rg_keyword(anchor))));
    // The length is taken after normalizing, so padding does not help a short term through: "Ann"
    // has three characters and is skipped. This test also keeps out an empty term, which find
    // would report in every text.
    if (text::cp_len(normalized) >= FEEDBACK_ANCHOR_HIT_MIN_CHARS && text_key.find(normalized) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Names the kind of evidence behind a promotion, or nullopt when there is none. The pattern pairs
// are tried first and need no feedback anchor; the family relation is broader and counts only
// together with a feedback anchor in the same row. A row that meets both tests is reported as
// "score_margin".
std::optional<std::string> llm_final_sort_relation_promotion_kind(std::string_view query, const SearchResult& row,
                                                                  const std::vector<std::string>& feedback_anchors) {
  const std::string relation_text = llm_final_sort_relation_text(row);
  if (relation_text.empty()) return std::nullopt;
  for (const PatternPair& pair : relation_promotion_patterns()) {
    if (pair.query.search(query) && pair.text.search(relation_text)) return std::string("score_margin");
  }
  if (family_query_re().search(query) && family_text_re().search(relation_text) &&
      llm_final_sort_feedback_anchor_hit(row, feedback_anchors)) {
    return std::string("feedback_anchor");
  }
  return std::nullopt;
}

// Returns the keys a row must hold for this anchor, or an empty list when the anchor is not a
// proper name of at least two meaningful tokens. "Apollo Engines" gives "apollo" and "engine";
// "Apollo engines" gives nothing, because one lowercase meaningful token rejects the whole anchor.
std::vector<std::string> llm_final_sort_specific_anchor_tokens(std::string_view anchor) {
  std::vector<std::string> meaningful;
  for (const std::string& token : detail::anchor_tokens(anchor)) {
    const std::string key = text::strip(text::casefold(token), ANCHOR_EDGE_CHARS);
    // Stopwords are dropped before the capital test, so a lowercase "your" inside a name does not
    // reject it. The lookup uses the key with its final "s" still in place.
    if (specific_anchor_stopwords().count(key)) continue;
    if (!starts_upper(token)) return {};
    meaningful.push_back(text::rstrip(key, "s"));
  }
  if (meaningful.size() < 2) return {};
  return meaningful;
}

// The set drops order and repeats, so callers can ask only whether a token occurs, not where or
// how often.
std::unordered_set<std::string> llm_final_sort_text_token_set(std::string_view value) {
  std::unordered_set<std::string> keys;
  for (const std::string& token : detail::anchor_tokens(value)) keys.insert(token_key(token));
  return keys;
}

// The tokens may stand anywhere in the row and in any order; they need not form the name as a
// phrase. Hits keep the order of specific_anchors, and an anchor listed twice can be returned
// twice.
std::vector<std::string> llm_final_sort_specific_anchor_hits(const std::vector<SpecificAnchor>& specific_anchors,
                                                             const SearchResult& row) {
  const std::unordered_set<std::string> text_tokens = llm_final_sort_text_token_set(llm_final_sort_relation_text(row));
  std::vector<std::string> hits;
  for (const auto& [anchor, tokens] : specific_anchors) {
    // all_of is true for an empty range, so without this skip an anchor with no tokens would hit
    // every row.
    if (tokens.empty()) continue;
    if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& key) { return text_tokens.count(key) > 0; })) {
      hits.push_back(anchor);
    }
  }
  return hits;
}

// Cleans an anchor down to the name that may open a lead, or returns nullopt when it is too
// general: empty, a single token, nothing but stopwords, or a listed broad region. The result
// keeps its letter case, and callers casefold it when they compare.
std::optional<std::string> llm_final_sort_canonical_anchor(std::string_view anchor) {
  std::string normalized =
      text::strip(detail::collapse_white(rg_contract::normalize_rg_keyword(anchor)), ANCHOR_EDGE_CHARS);
  // The article is dropped because the lead pattern has its own optional "the"; the second strip
  // removes blanks the cut may leave.
  normalized = text::strip(detail::strip_leading_the(normalized));
  if (normalized.empty()) return std::nullopt;
  const std::vector<std::string> tokens = detail::anchor_tokens(normalized);
  if (tokens.size() < 2) return std::nullopt;
  if (std::all_of(tokens.begin(), tokens.end(), [](const std::string& token) {
        return detail::anchor_stopwords().count(text::casefold(token)) > 0;
      })) {
    return std::nullopt;
  }
  if (canonical_broad_anchors().count(text::casefold(normalized))) return std::nullopt;
  return normalized;
}

std::vector<std::string> llm_final_sort_canonical_anchor_hits(std::string_view value,
                                                              const std::vector<std::string>& anchors) {
  std::vector<std::string> hits;
  std::unordered_set<std::string> seen;
  // The cut comes before matching, so a later line that opens with the name cannot count as a
  // lead.
  const std::string lead_text = text::cp_prefix(value, CANONICAL_LEAD_CHARS);
  for (const std::string& raw_anchor : anchors) {
    const std::optional<std::string> anchor = llm_final_sort_canonical_anchor(raw_anchor);
    if (!anchor || anchor->empty()) continue;
    std::vector<std::string> parts;
    // Each part is escaped so that the dot in "St. Louis" matches only a dot. The parts are then
    // joined by a whitespace pattern, which lets the name match across double blanks or a line
    // break.
    for (const std::string& part : text::split(*anchor)) parts.push_back(rt::re::escape(part));
    // For "Ada Lovelace" this accepts "Ada Lovelace (" and "The Ada Lovelace was" at the start of
    // a line, but neither "By Ada Lovelace," nor "Ada Lovelace wrote". The word boundary after the
    // name stops it from matching the front of a longer word.
    const rt::re::Pattern pattern = rt::re::compile("(?:^|\\n)\\s*(?:the\\s+)?" + text::join("\\s+", parts) +
                                                        "\\b\\s*(?:\\(|,|/|\\bis\\b|\\bare\\b|\\bwas\\b|\\bwere\\b)",
                                                    Flags::IGNORECASE);
    if (!pattern.search(lead_text)) continue;
    // Anchors that differ only in case or in trimmed edges count once, and the first spelling is
    // kept: "Ada Lovelace" followed by "ada lovelace," gives one hit.
    if (!seen.insert(text::casefold(*anchor)).second) continue;
    hits.push_back(*anchor);
  }
  return hits;
}

}  // namespace kavri::local_search::llm_final_sort
