/*
 * Holds the fixed tables that steer feedback and the running tally kept for one term. Each table
 * is a function-local static, built at its first use and shared by reference afterwards.
 * TermStats::add() folds one occurrence in a seed into the tally: a rank-discounted score, the
 * ranks and files seen, some context flags and a few snippets. The scoring code later reads that
 * tally to build the final keyword.
 */
#include <algorithm>
#include <string>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback {

const KindSet& FEEDBACK_ENTITY_KINDS() {
  static const KindSet kinds{std::string(PRECISE_ANCHOR), std::string(BRIDGE_ENTITY),
                             std::string(SINGLE_ENTITY), std::string(PROPER_ENTITY)};
  return kinds;
}

// Differs from FEEDBACK_ENTITY_KINDS() in leaving out SINGLE_ENTITY.
const KindSet& EXTRA_SEED_ENTITY_KINDS() {
  static const KindSet kinds{std::string(PRECISE_ANCHOR), std::string(BRIDGE_ENTITY),
                             std::string(PROPER_ENTITY)};
  return kinds;
}

// The transparent comparator lets lane_weight() search with a string_view without building a
// string.
const std::map<std::string, double, std::less<>>& LANE_WEIGHTS() {
  static const std::map<std::string, double, std::less<>> weights{
      {std::string(PRECISE_ANCHOR), 1.0}, {std::string(BRIDGE_ENTITY), 0.95},
      {std::string(PROPER_ENTITY), 0.85}, {std::string(SINGLE_ENTITY), 0.78},
      {std::string(NOUN_PHRASE), 0.7},    {std::string(WEAK_NLP), 0.45}};
  return weights;
}

// Ranks count from 1, and a rank without an entry earns nothing.
const std::map<int, double>& HEAD_SEED_ENTITY_BONUS_BY_RANK() {
  static const std::map<int, double> bonus{{1, 0.16}, {2, 0.08}, {3, 0.03}};
  return bonus;
}

const std::set<std::string, std::less<>>& COMMON_DOC_FILENAMES() {
  static const std::set<std::string, std::less<>> names{"license",    "readme",    "changelog",
                                                        "license.md", "readme.md", "changelog.md"};
  return names;
}

// Entries are lower case because the lookup casefolds the term. Words under five letters would
// have no effect, since the sentence-initial pattern does not match them.
const std::set<std::string, std::less<>>& SENTENCE_INITIAL_ENTITY_STOPWORDS() {
  static const std::set<std::string, std::less<>> words{"according", "although", "because", "before",
                                                        "during",    "following", "however", "since",
                                                        "these",     "those",     "while"};
  return words;
}

const std::set<std::string, std::less<>>& TRAILING_CONNECTOR_WORDS() {
  static const std::set<std::string, std::less<>> words{"a",  "al", "an", "and", "at",   "de", "for", "from",
                                                        "in", "la", "of", "on",  "or", "the", "to",  "with"};
  return words;
}

const std::set<std::string, std::less<>>& LEADING_CONTEXT_FRAGMENT_WORDS() {
  static const std::set<std::string, std::less<>> words{"after", "before", "during", "in", "no"};
  return words;
}

const std::set<std::string, std::less<>>& LOWERCASE_NAME_PARTICLES() {
  static const std::set<std::string, std::less<>> words{"da", "de", "del", "di", "du",
                                                        "la", "le", "van", "von"};
  return words;
}

// Entries are lower case and carry no dot, so a token has to be brought to that form before the
// lookup.
const std::set<std::string, std::less<>>& ABBREVIATION_BOUNDARY_TOKENS() {
  static const std::set<std::string, std::less<>> words{"dr", "jr", "mr", "mrs", "ms",
                                                        "prof", "sr", "st", "vs"};
  return words;
}

namespace detail {

namespace {

constexpr std::size_t SNIPPET_CONTEXT_CHARS = 70;
constexpr std::size_t SNIPPET_MAX_CHARS = 180;

const rt::re::Pattern& whitespace_re() {
  static const rt::re::Pattern re = rt::re::compile(R"(\s+)");
  return re;
}

}  // namespace

// Cuts a window of 70 code points on each side of the first match, ignoring case. A 10-character
// term at index 100 gives the range 30 to 180. The 180 cap starts to matter when a term is longer
// than 40, as 70 + 40 + 70 = 180.
std::string source_snippet(std::string_view text, std::string_view term) {
  // Collapsing whitespace keeps the snippet on one line and lets a term of several words match
  // across a line break.
  const std::string cleaned = rt::text::strip(whitespace_re().sub(" ", text));
  if (cleaned.empty()) return {};
  const std::string folded = rt::text::casefold(cleaned);
  const std::size_t at = folded.find(rt::text::casefold(term));
  // A term that does not occur literally still gets a snippet, namely the opening of the text.
  if (at == std::string::npos) return rt::text::strip(rt::text::cp_prefix(cleaned, SNIPPET_MAX_CHARS));
  // The position found in the folded text is applied to the unfolded text as is.
  const std::size_t index = rt::text::byte_to_cp(folded, at);
  const std::size_t length = rt::text::cp_len(cleaned);
  const std::size_t start = index > SNIPPET_CONTEXT_CHARS ? index - SNIPPET_CONTEXT_CHARS : 0;
  const std::size_t end = std::min(length, index + rt::text::cp_len(term) + SNIPPET_CONTEXT_CHARS);
  // Casefolding can lengthen text, as when ß becomes ss, so the index may lie past the end of the
  // unfolded text. The result is then empty.
  if (start >= end) return {};
  const std::string slice = rt::text::cp_slice(cleaned, static_cast<std::ptrdiff_t>(start),
                                         static_cast<std::ptrdiff_t>(end));
  return rt::text::cp_prefix(rt::text::strip(slice, " .,:;()[]{}<>\"'"), SNIPPET_MAX_CHARS);
}

// Adds a reciprocal-rank share, so a better-ranked seed contributes more. Repeated calls for one
// seed raise weighted_sum but not the number of ranks or files. The flags are only ever set here,
// so one hit is enough to keep them.
void TermStats::add(const FeedbackSeed& seed, double raw_score, double lane_weight, bool header_hit,
                    double seed_weight, bool proximity_hit, bool role_pair_hit) {
  const int r = std::max(1, seed.rank);
  weighted_sum += seed_weight * (1.0 / (SEED_RRF_K + r)) * lane_weight * raw_score;
  // Stores the rank as given; the clamp to 1 above serves the formula alone.
  source_ranks.insert(seed.rank);
  source_files.insert(seed.file_path);
  if (header_hit) path_header_hit = true;
  // A weight above 1.0 is what marks a seed as a query-anchor seed.
  if (seed_weight > 1.0) query_anchor_seed_hit = true;
  if (proximity_hit) query_anchor_proximity_hit = true;
  if (role_pair_hit) query_anchor_role_pair_hit = true;
  std::string snippet = source_snippet(seed.text, term);
  // Keeps the first three distinct snippets, so the order in which seeds are added decides which
  // ones survive.
  if (!snippet.empty() && source_snippets.size() < 3 &&
      std::find(source_snippets.begin(), source_snippets.end(), snippet) == source_snippets.end()) {
    source_snippets.push_back(std::move(snippet));
  }
}

}  // namespace detail
}  // namespace kavri::local_search::feedback
