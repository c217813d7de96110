/*
 * Produces candidate terms from a seed's text as a lazy sequence. The text is cut to a size limit
 * first, then next() hands out one candidate at a time from a buffer and runs a further lane just
 * when that buffer is used up. Cheap pattern lanes come before the two keyword lanes, so a caller
 * that stops early never pays for the later ones. Each candidate carries its kind and a raw score,
 * and repeats of a term are passed on as they occur.
 */
#include <string>
#include <utility>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

using rt::re::Flags;
using rt::re::Pattern;

constexpr double SENTENCE_INITIAL_RAW_SCORE = 0.82;
constexpr double NOUN_PHRASE_RAW_SCORE = 0.75;
constexpr double WEAK_NLP_DEFAULT_RAW_SCORE = 0.55;
constexpr int NOUN_PHRASE_TOP_K = 12;
constexpr std::size_t WEAK_NLP_MAX_KEYWORDS = 16;

// The lanes in the order they yield; the order decides which occurrence of a key
// a seed keeps.
enum Lane : int {
  DELIMITED_SPANS = 0,
  SHAPES_AND_ENTITIES,
  SENTENCE_INITIAL,
  KEYWORD_TAGS,
  KEYWORD_EXTRACTION,
  // Has to stay last, since next() takes it as the end of the sequence.
  LANE_COUNT
};

// The backreference makes the closing fence as long as the opening one, and the lookarounds keep a
// longer run from matching in part. Group 1 is the fence and group 2 the content.
const Pattern& backtick_re() {
  static const Pattern re = rt::re::compile(R"((?<!`)(`+)([^`]*?)\1(?!`))", Flags::DOTALL);
  return re;
}
const Pattern& quoted_re() {
  static const Pattern re = rt::re::compile(R"re("([^"\n]*)")re");
  return re;
}
// The lookarounds demand a non-alphanumeric neighbour outside each quote, so the apostrophe in
// "don't" cannot open a span.
const Pattern& single_quoted_re() {
  static const Pattern re = rt::re::compile(R"((?<![A-Za-z0-9])'([^'\n]*)'(?![A-Za-z0-9]))");
  return re;
}

// The kind is a view and owns no text, so an entry needs a kind string that lives as long as the
// static table.
struct PatternLane {
  Pattern pattern;
  std::string_view kind;
};

// Each pattern scans the whole text by itself, so one token can come out more than once:
// MAX_RETRY_COUNT matches both the first and the second pattern. A capture group changes what
// run_lane() emits, from the whole match to group 1. The bridge pattern uses this to drop its
// lead-in: "near the Port of Spain" yields "Port of Spain". Its lead-in words match in lower case
// only.
const std::vector<PatternLane>& shape_and_entity_lanes() {
  static const std::vector<PatternLane> lanes{
      {rt::re::compile(R"(\b[A-Z][A-Z0-9]+(?:_[A-Z0-9]+){1,}\b)"), PRECISE_ANCHOR},
      {rt::re::compile(R"(\b_?[a-zA-Z][a-zA-Z0-9]*(?:_[a-zA-Z0-9]+)+\b)"), PRECISE_ANCHOR},
      {rt::re::compile(R"(\b[A-Z][a-zA-Z0-9]+(?:[A-Z][a-zA-Z0-9]+)+\b)"), PRECISE_ANCHOR},
      {rt::re::compile(R"(\b[a-zA-Z_][\w]*(?:\.[a-zA-Z_][\w]*){1,}\b)"), PRECISE_ANCHOR},
      {rt::re::compile(R"((?<!\w)--[a-zA-Z][a-zA-Z0-9-]{2,}\b)"), PRECISE_ANCHOR},
      {rt::re::compile(R"(\b(?:GET|POST|PUT|PATCH|DELETE)\s+/[A-Za-z0-9_./:-]+\b|/[A-Za-z0-9_./:-]{3,}\b)"),
       PRECISE_ANCHOR},
      {rt::re::compile(R"(\b[\w.-]+/[\w./-]{2,}\b|\b[\w.-]+\.(?:)" + std::string(PATH_EXTENSIONS) + R"()\b)"),
       PRECISE_ANCHOR},
      {rt::re::compile(
           R"(\b(?:off\s+the\s+coast\s+of|located\s+in|situated\s+in|based\s+in|born\s+in|founded\s+in|established\s+in|part\s+of|waters\s+of|renamed\s+to|changed\s+(?:its\s+name\s+)?to|known\s+as|called|coast\s+of|bordering|borders|in|at|from|near|within|around)\s+(?:the\s+)?([A-Z][A-Za-z0-9'.-]*(?:\s+(?:of|the|and|de|al|la|[A-Z][A-Za-z0-9'.-]*)){0,5}))"),
       BRIDGE_ENTITY},
      {title_phrase_re(), PROPER_ENTITY},
  };
  return lanes;
}

// The name needs at least five characters and one of the listed words, or a parenthesis, after it.
// "Tokyo is" yields "Tokyo", while "Rome was" is too short. The following word sits in a
// lookahead, so it stays out of the term.
const Pattern& sentence_initial_entity_re() {
  static const Pattern re = rt::re::compile(
      R"(^\W*([A-Z][A-Za-z0-9'.-]{4,})(?=\s+(?:\(|are|became|becomes|borders|compete|competes|contains|had|has|is|lies|located|maintains|opened|played|regained|served|serves|signed|was|were|won)\b))");
  return re;
}
const Pattern& sentence_split_re() {
  static const Pattern re = rt::re::compile(R"(\n+|(?<=[.!?])\s+)");
  return re;
}
const Pattern& trailing_partial_word_re() {
  static const Pattern re = rt::re::compile(R"(\s+\S*$)");
  return re;
}

}  // namespace

// One title token alone is not enough: one to five more tokens or connectors must follow. The
// repeated group takes either at each position, so a match may also end on a connector.
const Pattern& title_phrase_re() {
  static const Pattern re =
      rt::re::compile(R"(\b)" + std::string(TITLE_TOKEN_PATTERN) + R"((?:\s+(?:)" + std::string(TITLE_CONNECTOR_PATTERN) +
                      "|" + std::string(TITLE_TOKEN_PATTERN) + R"()){1,5}\b)");
  return re;
}

// The limit counts code points, not bytes, so a cut never splits a UTF-8 sequence. The path line
// uses up part of it, and appears_in_path_or_header() relies on that line coming first.
std::string seed_text(const FeedbackSeed& seed) {
  std::string raw = seed.include_file_path ? seed.file_path + "\n" + seed.text : seed.text;
  const std::u32string chars = rt::text::to_u32(raw);
  if (chars.size() <= MAX_SEED_TEXT_CHARS) return raw;
  std::string clipped = rt::text::from_u32(std::u32string_view(chars).substr(0, MAX_SEED_TEXT_CHARS));
  // A cut inside a word drops the partial word rather than searching half of it.
  if (rt::text::isalnum(chars[MAX_SEED_TEXT_CHARS]) && rt::text::isalnum(chars[MAX_SEED_TEXT_CHARS - 1])) {
    // Removes all that follows the last whitespace, so "see foo.ba" becomes "see". A clip without
    // whitespace stays as it is.
    clipped = trailing_partial_word_re().sub("", clipped, 1);
  }
  return rt::text::rstrip(clipped);
}

// An unknown kind gets the WEAK_NLP weight, so that entry must stay in the table: the fallback
// reads it unchecked.
double lane_weight(std::string_view kind) {
  const auto& weights = LANE_WEIGHTS();
  const auto it = weights.find(kind);
  return it != weights.end() ? it->second : weights.find(WEAK_NLP)->second;
}

std::vector<Candidate> sentence_initial_entity_terms(std::string_view text) {
  std::vector<Candidate> out;
  for (const auto& piece : sentence_split_re().split(text)) {
    if (!piece) continue;
    const std::string trimmed = rt::text::strip(*piece);
    const auto m = sentence_initial_entity_re().match(trimmed);
    if (!m) continue;
    std::string term = m->group(1).value_or("");
    // The pattern accepts "These are" as readily as a name, so common openers are dropped here.
    if (SENTENCE_INITIAL_ENTITY_STOPWORDS().count(rt::text::casefold(term)) != 0) continue;
    out.push_back({std::move(term), std::string(SINGLE_ENTITY), SENTENCE_INITIAL_RAW_SCORE});
  }
  return out;
}

CandidateTerms::CandidateTerms(std::string text, KindSet kinds, KeywordServices services)
    : text_(std::move(text)), kinds_(std::move(kinds)), services_(std::move(services)) {}

// Copies the text because the lanes run later, when the caller's view may no longer be valid.
CandidateTerms candidate_terms(std::string_view text, const KindSet& kinds, KeywordServices services) {
  return CandidateTerms(std::string(text), kinds, std::move(services));
}

std::optional<Candidate> CandidateTerms::next() {
  // A loop rather than a single test, because a lane may find nothing. Once the lanes run out,
  // further calls keep returning nullopt.
  while (pos_ >= buffer_.size()) {
    if (lane_ >= LANE_COUNT) return std::nullopt;
    buffer_.clear();
    pos_ = 0;
    // Advance first: a lane whose service raises is not retried by a later pull.
    run_lane(lane_++);
  }
  return buffer_[pos_++];
}

void CandidateTerms::run_lane(int lane) {
  switch (lane) {
    case DELIMITED_SPANS: {
      const std::pair<const Pattern*, int> spans[] = {
          {&backtick_re(), 2}, {&quoted_re(), 1}, {&single_quoted_re(), 1}};
      for (const auto& [pattern, group] : spans) {
        for (const auto& m : pattern->finditer(text_)) {
          std::string span = m.group(group).value_or("");
          const std::size_t n = rt::text::cp_len(span);
          if (n < DELIMITED_SPAN_MIN_CHARS || n > DELIMITED_SPAN_MAX_CHARS) continue;
          buffer_.push_back({std::move(span), std::string(PRECISE_ANCHOR), 1.0});
        }
      }
      return;
    }
    case SHAPES_AND_ENTITIES:
      for (const auto& lane_pattern : shape_and_entity_lanes()) {
        const int group = lane_pattern.pattern.groups() > 0 ? 1 : 0;
        for (const auto& m : lane_pattern.pattern.finditer(text_)) {
          buffer_.push_back({m.group(group).value_or(""), std::string(lane_pattern.kind), 1.0});
        }
      }
      return;
    case SENTENCE_INITIAL:
      buffer_ = sentence_initial_entity_terms(text_);
      return;
    case KEYWORD_TAGS: {
      // The pattern lanes run whatever kinds_ holds; here the test spares the tagger call when its
      // kind is not wanted.
      if (kinds_.count(NOUN_PHRASE) == 0) return;
      const auto tags = services_.extract_tags ? services_.extract_tags(text_, NOUN_PHRASE_TOP_K)
                                               : nlp::extract_tags(text_, NOUN_PHRASE_TOP_K);
      for (const auto& tag : tags) buffer_.push_back({tag, std::string(NOUN_PHRASE), NOUN_PHRASE_RAW_SCORE});
      return;
    }
    case KEYWORD_EXTRACTION: {
      if (kinds_.count(WEAK_NLP) == 0) return;
      const models::QueryKeywordSelection selection = services_.extract_nlp_keywords
                                                          ? services_.extract_nlp_keywords(text_)
                                                          : nlp::extract_nlp_keywords(text_);
      for (std::size_t i = 0; i < selection.keywords.size() && i < WEAK_NLP_MAX_KEYWORDS; ++i) {
        const std::string& keyword = selection.keywords[i];
        // Scores are looked up by the lower-cased keyword, while the candidate keeps its own case.
        // Without an entry it gets 0.55.
        const auto score = selection.scores.find(rt::text::lower(keyword));
        buffer_.push_back({keyword, std::string(WEAK_NLP),
                           score != selection.scores.end() ? score->second : WEAK_NLP_DEFAULT_RAW_SCORE});
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace kavri::local_search::feedback::detail
