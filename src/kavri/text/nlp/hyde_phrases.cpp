// Multi-word names drawn from hypothetical-answer text, so a search can look for
// each of them as one exact string beside the single-word keywords.

#include <set>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {

namespace {

// Applies to all patterns together, after deduplication.
constexpr std::size_t MAX_PROPER_NOUN_PHRASES = 10;
constexpr std::string_view PHRASE_TRIM = " .,;:!?\"'";

// Needs at least two capitalised words and takes up to six. Linking words count only between
// capitalised ones, so "Bank of England" is one match.
const rt::re::Pattern& title_case_seq_re() {
  static const rt::re::Pattern re = rt::re::compile(
      R"(\b([A-Z][a-zA-Z]*(?:\s+(?:of|the|and|for|in|on|at|de|von|van)\s+[A-Z][a-zA-Z]*|\s+[A-Z][a-zA-Z]*){1,5})\b)");
  return re;
}
const rt::re::Pattern& quoted_re() {
  static const rt::re::Pattern re = rt::re::compile("[\"\u201c](.*?)[\"\u201d]");
  return re;
}
const rt::re::Pattern& markdown_emphasis_re() {
  static const rt::re::Pattern re = rt::re::compile(R"(\*([^*]{2,})\*)");
  return re;
}
// Captures the owner without the ending, and a single word is enough: "London's" gives London.
const rt::re::Pattern& possessive_re() {
  static const rt::re::Pattern re = rt::re::compile(R"(([A-Z][a-z]+(?:\s+[A-Z][a-z]+)*)'s\b)");
  return re;
}

}  // namespace

// Patterns run in a fixed order, so title-case names claim places before quoted, emphasised and
// possessive ones. Each match is trimmed, dropped if under three code points, and compared in
// lower case; the first spelling found is the one kept.
std::vector<std::string> extract_hyde_phrases(std::string_view text) {
  std::vector<std::string> phrases;
  std::set<std::string> seen;
  auto add = [&](const std::string& candidate) {
    std::string phrase = rt::text::strip(candidate, PHRASE_TRIM);
    if (rt::text::cp_len(phrase) < 3) return;
    std::string key = rt::text::lower(phrase);
    if (!seen.insert(std::move(key)).second) return;
    phrases.push_back(std::move(phrase));
  };
  for (const rt::re::Pattern* pattern : {&title_case_seq_re(), &quoted_re(), &markdown_emphasis_re(), &possessive_re()}) {
    for (const auto& match : pattern->finditer(text)) add(match.group(1).value_or(""));
  }
  if (phrases.size() > MAX_PROPER_NOUN_PHRASES) phrases.resize(MAX_PROPER_NOUN_PHRASES);
  return phrases;
}

}  // namespace kavri::nlp
