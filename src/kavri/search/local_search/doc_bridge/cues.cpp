// Answer-type cues of a question, entity and acronym clean-up, and the relation
// focus of a text.
#include <algorithm>

#include "kavri/search/local_search/doc_bridge/doc_bridge.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::doc_bridge {

namespace re = rt::re;
namespace text = rt::text;

// Built on first call and kept for the life of the process, like the tables below, so no other
// static can see it unbuilt. The types are written without a dot.
const WordSet& DOC_BRIDGE_RESCUE_SUPPORTED_TYPES() {
  static const WordSet types{"md", "markdown", "txt"};
  return types;
}

const WordSet& DOC_BRIDGE_LEADING_STOPWORDS() {
  static const WordSet words{"a",    "an", "and", "at", "by", "de", "du", "for",
                             "from", "in", "la",  "le", "of", "on", "the", "to"};
  return words;
}

const WordSet& DOC_BRIDGE_TRAILING_STOPWORDS() {
  // Extends the leading words with pronouns and connectives that trail a name when the captured
  // text runs into the next clause, as in "Harbor Museum However".
  static const WordSet words = [] {
    WordSet w = DOC_BRIDGE_LEADING_STOPWORDS();
    w.insert({"as", "he", "her", "his", "however", "it", "its", "she", "they"});
    return w;
  }();
  return words;
}

const WordSet& DOC_BRIDGE_RESIDENCE_QUERY_TERMS() {
  static const WordSet words{"home", "house", "houses", "live", "lives", "residence", "resident", "resides"};
  return words;
}

const WordList& DOC_BRIDGE_RESIDENCE_EVIDENCE_TERMS() {
  // "house" is left out: royal and legislative texts use it as the name of a
  // dynasty or an organization.
  static const WordList words{"home", "residence", "resident", "resides"};
  return words;
}

const WordList& DOC_BRIDGE_VENUE_QUERY_TERMS() {
  static const WordList words{"home game", "home games", "stadium", "arena"};
  return words;
}

const WordList& DOC_BRIDGE_ROLE_QUERY_TERMS() {
  static const WordList words{"played", "portrayed", "voiced"};
  return words;
}

const WordList& DOC_BRIDGE_PRODUCTION_QUERY_TERMS() {
  static const WordList words{"produced", "producer"};
  return words;
}

const WordList& DOC_BRIDGE_MEDIA_QUERY_TERMS() {
  static const WordList words{"documentary", "film", "movie"};
  return words;
}

// Each rule maps query triggers to the words expected near an answer. Triggers match as
// substrings, so the stem "abbreviat" covers both "abbreviation" and "abbreviated". Several rules
// can fire for one query, and their order here sets the order of the cues.
const std::vector<CueRule>& DOC_BRIDGE_CUE_RULES() {
  static const std::vector<CueRule> rules{
      {{"birth", "born", "birthday"}, {"born", "birth", "birthday"}},
      {{"date"}, {"date", "born", "birth"}},
      {{"abbreviat", "acronym", "initialism", "stand for", "stands for"},
       {"abbreviat", "acronym", "initialism", "stand", "stands", "full name", "federation", "association",
        "organization", "organisation", "governing body"}},
      {{"spouse", "wife", "husband", "married"}, {"spouse", "wife", "husband", "married", "wedding", "marriage"}},
      {{"child", "daughter", "son of"}, {"child", "children", "daughter", "son of"}},
      {{"performer", "singer", "artist", "song", "album"}, {"singer", "musician", "artist", "vocalist", "performed"}},
      {{"educated", "college", "university", "school"},
       {"educated", "college", "university", "school", "graduated", "attended"}},
      {{"team", "club"}, {"team", "club", "roster", "played", "plays"}},
      {{"home game", "home games", "stadium", "arena"}, {"home", "arena", "stadium", "center", "garden", "played", "games"}},
      {{"district", "county", "parish", "village", "city", "town"},
       {"district", "county", "parish", "village", "city", "town"}},
      {{"where", "located", "situated"}, {"located", "situated", "district", "county", "city", "town", "village"}},
  };
  return rules;
}

namespace detail {

namespace {

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

template <class Words>
bool contains_any(std::string_view haystack, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains(haystack, w); });
}

const re::Pattern& whitespace_re() {
  static const re::Pattern p = re::compile(R"(\s+)");
  return p;
}

const re::Pattern& title_word_re() {
  // A capital followed by at least two more characters, so "World" and "The" count, while "of" and
  // a two-letter "Of" do not.
  static const re::Pattern p = re::compile(R"(\b[A-Z][A-Za-z&'.-]{2,}\b)");
  return p;
}

const re::Pattern& venue_object_re() {
  static const re::Pattern p = re::compile(DOC_BRIDGE_VENUE_OBJECT_RE);
  return p;
}

inline constexpr std::string_view ENTITY_EDGE_CHARS = " \t\r\n.,;:()[]{}\"'";

}  // namespace

std::int64_t count_occurrences(std::string_view text, std::string_view needle) {
  // An empty needle is found at every position and would not move the search forward, so the loop
  // would not end.
  if (needle.empty()) return 0;
  std::int64_t n = 0;
  // Resumes behind the whole match, so overlapping hits count once: "aa" occurs once in "aaa".
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// Collects the cues of every rule that fires, each cue once, at its first place. For "birth date"
// the first rule gives born, birth, birthday, and the date rule then adds just date.
WordList doc_bridge_answer_cues(std::string_view query) {
  const std::string lowered = text::lower(query);
  WordList cues;
  for (const CueRule& rule : DOC_BRIDGE_CUE_RULES()) {
    if (!contains_any(lowered, rule.triggers)) continue;
    for (const std::string& cue : rule.cues) {
      if (std::find(cues.begin(), cues.end(), cue) == cues.end()) cues.push_back(cue);
    }
  }
  return cues;
}

// Reduces a captured phrase to a name of at least two words, or nothing. "the Harbor Museum of"
// becomes "Harbor Museum", whereas "The Harbor" is left with one word and is refused. The query
// must already be lower-case, since just the phrase is lowered for the comparison.
std::optional<std::string> normalize_doc_bridge_entity(std::string_view raw, std::string_view query_lower) {
  const std::string stripped = text::strip(raw, ENTITY_EDGE_CHARS);
  const std::string collapsed = text::strip(whitespace_re().sub(" ", stripped));
  if (collapsed.empty()) return std::nullopt;
  std::vector<std::string> words = text::split(collapsed);
  // The two indexes close in from both ends past stopwords. The begin < end guard stops them on
  // input made of stopwords alone, which then fails the two-word test.
  std::size_t begin = 0;
  std::size_t end = words.size();
  while (begin < end && DOC_BRIDGE_LEADING_STOPWORDS().count(text::lower(words[begin]))) ++begin;
  while (begin < end && DOC_BRIDGE_TRAILING_STOPWORDS().count(text::lower(text::strip(words[end - 1], ".")))) --end;
  if (end - begin < 2) return std::nullopt;
  const std::string phrase =
      text::strip(text::join(" ", std::vector<std::string>(words.begin() + begin, words.begin() + end)), " .");
  const std::size_t length = text::cp_len(phrase);
  // Measured in code points, so accented or CJK names are not penalized for their byte length.
  if (length < 4 || length > 80) return std::nullopt;
  // A name the question already contains brings in nothing new to search for.
  if (contains(query_lower, text::lower(phrase))) return std::nullopt;
  return phrase;
}

bool doc_bridge_query_wants_abbreviation(std::string_view query_lower) {
  static const WordList markers{"abbreviat", "acronym", "initialism", "stand for", "stands for"};
  return contains_any(query_lower, markers);
}

// The counterpart for short forms: one word is enough, but it must have 3 to 12 code points after
// trimming and be absent from the lower-case query. Letter case is kept and not checked.
std::optional<std::string> normalize_doc_bridge_acronym(std::string_view raw, std::string_view query_lower) {
  std::string stripped = text::strip(raw, " .");
  const std::size_t length = text::cp_len(stripped);
  if (length < 3 || length > 12) return std::nullopt;
  if (contains(query_lower, text::lower(stripped))) return std::nullopt;
  return stripped;
}

// Rewards an acronym that the text spells out just before it in parentheses, and only when the
// query asks about an abbreviation. "World Curling Federation (WCF)" has three capitalized words
// ahead of the bracket and earns 24.0.
double doc_bridge_acronym_expansion_bonus(std::string_view text_in, std::string_view entity,
                                          std::string_view query_lower) {
  if (!doc_bridge_query_wants_abbreviation(query_lower)) return 0.0;
  if (!normalize_doc_bridge_acronym(entity, "")) return 0.0;
  // The entity is escaped, so no text can make the pattern invalid.
  const re::Pattern expansion = re::compile(R"(\(\s*)" + re::escape(entity) + R"(\s*\))");
  for (const re::Match& match : expansion.finditer(text_in)) {
    const std::ptrdiff_t start = match.start();
    // Looks back at most 120 code points; the clamp keeps the start from going negative when the
    // bracket is near the beginning.
    const std::string prefix = text::cp_slice(text_in, std::max<std::ptrdiff_t>(0, start - 120), start);
    // The first occurrence with two such words settles it, so the bonus is flat and does not grow
    // with repetition.
    if (title_word_re().findall(prefix).size() >= 2) return 24.0;
  }
  return 0.0;
}

// Marks the stretches of the text that speak about the relation asked for. Both arguments must be
// lower-case. An empty result means that the query asks for neither a residence nor a venue, or
// that the text has no evidence for it.
std::vector<Span> doc_bridge_relation_focus_spans(std::string_view query_lower, std::string_view haystack_lower) {
  std::vector<Span> spans;
  if (std::any_of(DOC_BRIDGE_RESIDENCE_QUERY_TERMS().begin(), DOC_BRIDGE_RESIDENCE_QUERY_TERMS().end(),
                  [&](const std::string& t) { return contains(query_lower, t); })) {
    static const std::vector<re::Pattern> evidence_words = [] {
      std::vector<re::Pattern> out;
      for (const std::string& term : DOC_BRIDGE_RESIDENCE_EVIDENCE_TERMS()) {
        // Evidence has to be a whole word, unlike the query terms, so "home" does not match inside
        // "homeland".
        out.push_back(re::compile(R"(\b)" + re::escape(term) + R"(\b)"));
      }
      return out;
    }();
    for (const re::Pattern& word : evidence_words) {
      for (const re::Match& m : word.finditer(haystack_lower)) {
        // The window is wider behind the word than ahead of it: a match at 200 to 207 covers 110
        // to 327. The end may lie past the text, which does no harm because spans are just
        // compared with offsets.
        spans.emplace_back(std::max<std::int64_t>(0, m.start() - 90), m.end() + 120);
      }
    }
  }
  if (contains_any(query_lower, DOC_BRIDGE_VENUE_QUERY_TERMS())) {
    // Here the span is the captured group itself, without a margin, so the entity has to start
    // inside the captured text.
    for (const re::Match& m : venue_object_re().finditer(haystack_lower)) spans.emplace_back(m.start(1), m.end(1));
  }
  return spans;
}

// Gives a flat 8.0 when some occurrence of the entity starts inside a focus span. With a span of
// 110 to 327, an entity at offset 150 earns it and one at 400 does not.
double doc_bridge_relation_entity_bonus(std::string_view text_in, std::string_view entity, std::string_view query_lower) {
  const std::string lowered = text::lower(text_in);
  const std::vector<Span> spans = doc_bridge_relation_focus_spans(query_lower, lowered);
  if (spans.empty()) return 0.0;
  const std::string entity_lower = text::lower(entity);
  // An empty entity would be found at every position and could earn the bonus without naming
  // anything.
  if (entity_lower.empty()) return 0.0;
  for (std::size_t pos = lowered.find(entity_lower); pos != std::string::npos; pos = lowered.find(entity_lower, pos + 1)) {
    // The search returns byte positions while the spans are in code points; without the
    // conversion, any non-ASCII text ahead of the entity would shift the comparison.
    const auto offset = static_cast<std::int64_t>(text::byte_to_cp(lowered, pos));
    for (const auto& [start, end] : spans) {
      if (start <= offset && offset <= end) return 8.0;
    }
  }
  return 0.0;
}

}  // namespace detail
}  // namespace kavri::local_search::doc_bridge
