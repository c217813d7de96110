// Phrase and word candidates from the tagged token list, the compact CJK repair
// pass and the restoration of multi-word ASCII names as the query wrote them.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::nlp::detail {
namespace {

// The relaxed pass in extract_query_candidates runs when there are fewer candidates than this and
// fewer tokens than the next limit, so at most one candidate and nine tokens.
constexpr std::size_t QUERY_RELAXED_MIN_CANDIDATES = 2;
constexpr std::size_t QUERY_RELAXED_MAX_TOKENS = 10;
// A run that reaches this many tokens is flushed before the next one joins.
constexpr std::size_t QUERY_MAX_PHRASE_TOKENS = 6;
// Longest token that may be followed by a gap containing a dot, see safe_phrase_gap.
constexpr std::size_t PHRASE_SPAN_ABBREV_MAX_CHARS = 3;
// The longest gap between two tokens of a restored span.
constexpr std::size_t PHRASE_SPAN_MAX_GAP_CHARS = 3;

bool in_phrase_pos(std::string_view pos) { return pos == "ADJ" || pos == "NOUN" || pos == "PROPN"; }
bool in_word_pos(std::string_view pos) { return pos == "VERB" || in_phrase_pos(pos); }
// Tags that never become a candidate in the relaxed pass and that break a compact CJK run.
bool in_relaxed_skip(std::string_view pos) { return pos == "SPACE" || pos == "PUNCT" || pos == "SYM"; }

bool is_phrase_gap_char(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'.' || c == U'-' || c == U'\'' || c == U'\u2019' || c == U'&' ||
         c == U'/';
}

// A stretch of neighbouring tokens held as three parallel vectors, which must be pushed and
// cleared together. Positions are token indexes plus the caller's offset, not character offsets.
struct Run {
  std::vector<std::string> tokens;
  std::vector<std::string> pos;
  std::vector<std::int64_t> positions;
  void clear() {
    tokens.clear();
    pos.clear();
    positions.clear();
  }
};

// Emits the run as one phrase when it qualifies, and its tokens as single words whether or not it
// does. The run is left as it was, so the caller must clear it. Stopwords are dropped from the
// words but stay inside the phrase.
void flush_query_run(const Run& run, std::vector<QueryKeywordCandidate>& phrases,
                     std::vector<QueryKeywordCandidate>& words, bool has_noun, const StopwordSet* stopwords) {
  if (run.tokens.empty()) return;
  // A run of adjectives alone has no noun and so yields only words.
  if (run.tokens.size() >= 2 && run.tokens.size() <= QUERY_MAX_PHRASE_TOKENS && has_noun) {
    // A tag outside ADJ, NOUN and PROPN gets into a run only as the nominal verb admitted by
    // extract_query_candidates, so this marks phrases that contain one.
    const bool relaxed = std::any_of(run.pos.begin(), run.pos.end(), [](const auto& p) { return !in_phrase_pos(p); });
    auto phrase = make_query_candidate(join_tokens(run.tokens), run.tokens, run.pos, run.positions.front(), true,
                                       relaxed ? "relaxed_cjk" : "max_phrase",
                                       {relaxed ? "relaxed_pos" : "pos"});
    if (phrase) phrases.push_back(std::move(*phrase));
  }
  for (std::size_t i = 0; i < run.tokens.size(); ++i) {
    if (!in_word_pos(run.pos[i]) || is_stopword(run.tokens[i], stopwords)) continue;
    auto word = make_query_candidate(run.tokens[i], {run.tokens[i]}, {run.pos[i]}, run.positions[i], false, "term",
                                     {in_phrase_pos(run.pos[i]) ? "pos" : "relaxed_pos"});
    if (word) words.push_back(std::move(*word));
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Builds a candidate, or returns nullopt when the text is blank, so callers must test the result.
// Only the text is trimmed; tokens and tags are stored as given. Without a kind, phrases become
// "max_phrase" and the rest "term".
std::optional<QueryKeywordCandidate> make_query_candidate(std::string_view text, std::vector<std::string> tokens,
                                                          std::vector<std::string> pos_tags,
                                                          std::int64_t first_position, bool is_phrase,
                                                          std::optional<models::KeywordKind> kind,
                                                          std::vector<models::KeywordOrigin> origins) {
  std::string clean = rt::text::strip(text);
  if (clean.empty()) return std::nullopt;
  QueryKeywordCandidate c;
  c.text = std::move(clean);
  c.tokens = std::move(tokens);
  c.pos_tags = std::move(pos_tags);
  c.first_position = first_position;
  c.is_phrase = is_phrase;
  c.kind = kind ? *kind : (is_phrase ? "max_phrase" : "term");
  c.origins = std::move(origins);
  return c;
}

// Joins neighbouring CJK tokens whatever their tags, provided at least one is tagged "X", to
// recover phrases that the tag-based runs split around a token the tagger could not class.
// Stopwords, spaces, punctuation and symbols end a run. No limit on the number of tokens applies
// here.
std::vector<QueryKeywordCandidate> relaxed_compact_cjk_phrases(const TaggedTokens& tagged, std::int64_t position_offset,
                                                               const StopwordSet* stopwords) {
  std::vector<QueryKeywordCandidate> phrases;
  Run run;
  auto flush = [&] {
    if (run.tokens.size() >= 2 && std::find(run.pos.begin(), run.pos.end(), "X") != run.pos.end()) {
      auto phrase = make_query_candidate(join_tokens(run.tokens), run.tokens, run.pos, run.positions.front(), true,
                                         "relaxed_cjk", {"compact_cjk"});
      if (phrase) phrases.push_back(std::move(*phrase));
    }
    run.clear();
  };
  for (std::size_t idx = 0; idx < tagged.size(); ++idx) {
    const auto& [token, pos] = tagged[idx];
    if (is_cjk_token(token) && !is_stopword(token, stopwords) && !in_relaxed_skip(pos)) {
      run.tokens.push_back(token);
      run.pos.push_back(pos);
      run.positions.push_back(position_offset + static_cast<std::int64_t>(idx));
    } else {
      flush();
    }
  }
  // A run that reaches the last token has nothing after it to end it, so it is flushed here.
  flush();
  return phrases;
}

// Works in three passes: runs of adjectives and nouns give phrases and words, a looser pass adds
// single tokens when a short query produced too little, and the compact CJK pass adds repaired
// phrases. The result lists phrases first, then words, then the additions. The later passes skip
// keys already present, so the earlier candidate wins.
std::vector<QueryKeywordCandidate> extract_query_candidates(const TaggedTokens& tagged, std::int64_t position_offset,
                                                            const StopwordSet* stopwords) {
  std::vector<QueryKeywordCandidate> phrases;
  std::vector<QueryKeywordCandidate> words;
  Run run;
  bool has_noun = false;
  int relaxed_cjk_verbs = 0;
  auto flush = [&] {
    flush_query_run(run, phrases, words, has_noun, stopwords);
    run.clear();
    has_noun = false;
    relaxed_cjk_verbs = 0;
  };
  for (std::size_t idx = 0; idx < tagged.size(); ++idx) {
    const auto& [token, pos] = tagged[idx];
    const std::int64_t position = position_offset + static_cast<std::int64_t>(idx);
    if (in_phrase_pos(pos)) {
      // Flushing before the push also resets has_noun, which the new token then sets again if it
      // is a noun. Seven nouns in a row thus give one phrase of six, and the seventh starts a run
      // of its own.
      if (run.tokens.size() >= QUERY_MAX_PHRASE_TOKENS) flush();
      run.tokens.push_back(token);
      run.pos.push_back(pos);
      run.positions.push_back(position);
      if (pos == "NOUN" || pos == "PROPN") has_noun = true;
      continue;
    }
    // A verb may extend a run only after a noun, once per run, below the token limit and with a
    // CJK token already present. A second verb fails the count test, ends the run and stands as a
    // word of its own.
    if (pos == "VERB" && has_noun && !run.tokens.empty() && relaxed_cjk_verbs < 1 &&
        run.tokens.size() < QUERY_MAX_PHRASE_TOKENS && is_cjk_nominal_verb(token) &&
        std::any_of(run.tokens.begin(), run.tokens.end(), [](const std::string& t) { return is_cjk_token(t); })) {
      run.tokens.push_back(token);
      run.pos.push_back(pos);
      run.positions.push_back(position);
      ++relaxed_cjk_verbs;
      continue;
    }
    flush();
    // ADJ, NOUN and PROPN were handled above, so only a VERB gets through here.
    if (in_word_pos(pos) && !is_stopword(token, stopwords)) {
      auto word = make_query_candidate(token, {token}, {pos}, position, false);
      if (word) words.push_back(std::move(*word));
    }
  }
  flush();
  std::vector<QueryKeywordCandidate> result = std::move(phrases);
  result.insert(result.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));

  // Accepts tokens of any tag outside the skip list, such as ADV or X. Adding the key before the
  // candidate is built keeps a repeated token from entering twice.
  if (result.size() < QUERY_RELAXED_MIN_CANDIDATES && tagged.size() < QUERY_RELAXED_MAX_TOKENS) {
    std::unordered_set<std::string> existing;
    for (const auto& c : result) existing.insert(keyword_key(c.text));
    for (std::size_t idx = 0; idx < tagged.size(); ++idx) {
      const auto& [token, pos] = tagged[idx];
      if (in_relaxed_skip(pos)) continue;
      std::string key = keyword_key(token);
      if (key.empty() || existing.count(key) || is_stopword(token, stopwords)) continue;
      existing.insert(std::move(key));
      auto word = make_query_candidate(token, {token}, {pos}, position_offset + static_cast<std::int64_t>(idx), false,
                                       std::nullopt, {"relaxed_pos"});
      if (word) result.push_back(std::move(*word));
    }
  }

  // Built afresh because the relaxed pass may have extended the result. The CJK pass below runs
  // even when the relaxed one did not.
  std::unordered_set<std::string> existing;
  for (const auto& c : result) existing.insert(keyword_key(c.text));
  for (auto& phrase : relaxed_compact_cjk_phrases(tagged, position_offset, stopwords)) {
    std::string key = keyword_key(phrase.text);
    if (key.empty() || existing.count(key)) continue;
    existing.insert(std::move(key));
    result.push_back(std::move(phrase));
  }
  return result;
}

namespace {

// Whether needle occurs at idx of hay with no letter or digit touching either end.
bool word_at(std::u32string_view hay, std::u32string_view needle, std::size_t idx) {
  // The length test must come first, since compare throws when idx lies past the end. An
  // occurrence of "api" inside "api2" is refused by the boundary test below.
  if (idx + needle.size() > hay.size() || hay.compare(idx, needle.size(), needle) != 0) return false;
  const std::size_t end = idx + needle.size();
  const bool left = idx == 0 || !rt::text::isalnum(hay[idx - 1]);
  const bool right = end >= hay.size() || !rt::text::isalnum(hay[end]);
  return left && right;
}

// Every word occurrence of needle in hay, in order (overlapping ones included).
std::vector<std::size_t> word_occurrences(std::u32string_view hay, std::u32string_view needle) {
  std::vector<std::size_t> out;
  // An empty needle would match at every position.
  if (needle.empty()) return out;
  std::size_t pos = 0;
  while (pos <= hay.size()) {
    const std::size_t idx = hay.find(needle, pos);
    if (idx == std::u32string_view::npos) break;
    if (word_at(hay, needle, idx)) out.push_back(idx);
    // Advancing by one instead of by the needle's length keeps overlapping hits: "a a" in "a a a"
    // is found at 0 and at 2.
    pos = idx + 1;
  }
  return out;
}

}  // namespace

// Takes and returns code point indexes, not byte offsets, and gives -1 when nothing matches. A
// negative start counts as 0, and a start beyond the end finds nothing.
std::int64_t find_word_occurrence(std::string_view text, std::string_view token, std::int64_t start) {
  if (token.empty()) return -1;
  const std::u32string hay = rt::text::to_u32(text);
  const std::u32string needle = rt::text::to_u32(token);
  std::size_t pos = static_cast<std::size_t>(std::max<std::int64_t>(start, 0));
  while (pos <= hay.size()) {
    const std::size_t idx = hay.find(needle, pos);
    if (idx == std::u32string::npos) return -1;
    if (word_at(hay, needle, idx)) return static_cast<std::int64_t>(idx);
    pos = idx + 1;
  }
  return -1;
}

// Decides whether the text between two tokens may belong to one name. An empty gap passes;
// otherwise it may have up to three characters, all from the joining set. A dot also needs a short
// token before it, so "U" followed by "." passes, while "Node" followed by "." fails because four
// characters exceed the limit of three.
bool safe_phrase_gap(std::string_view gap, std::string_view prev_token) {
  if (gap.empty()) return true;
  if (rt::text::cp_len(gap) > PHRASE_SPAN_MAX_GAP_CHARS) return false;
  std::size_t pos = 0;
  while (pos < gap.size()) {
    if (!is_phrase_gap_char(rt::text::next_cp(gap, pos))) return false;
  }
  if (gap.find('.') == std::string_view::npos) return true;
  return rt::text::cp_len(prev_token) <= PHRASE_SPAN_ABBREV_MAX_CHARS;
}

// Gives ASCII phrases the spelling found in the source: tokens "foo" and "bar" with text "foo bar"
// become "foo-bar" if the query wrote it that way. Only the text changes; tokens, tags and
// position are kept. A candidate that doesn't qualify or isn't found passes through, so order and
// count are preserved.
std::vector<QueryKeywordCandidate> restore_ascii_phrase_spans(const std::vector<QueryKeywordCandidate>& candidates,
                                                              std::string_view source_text) {
  if (source_text.empty()) return candidates;
  // A long or repetitive query has many candidates, many of them alike: the source is
  // decoded once, the occurrences of a first token are listed once, and a span is
  // looked for once per token sequence, so the cost grows with the query, not with
  // its square or cube.
  const std::u32string source = rt::text::to_u32(source_text);
  // A view into source, which must outlive the lambdas below. Indexes count code points, and slice
  // converts back to UTF-8.
  const std::u32string_view hay(source);
  auto slice = [&](std::size_t from, std::size_t to) { return rt::text::from_u32(hay.substr(from, to - from)); };
  std::map<std::string, std::vector<std::size_t>> first_occurrences;
  // A stored nullopt records that the search failed, so it is not repeated for an equal token
  // sequence.
  std::map<std::vector<std::string>, std::optional<std::string>> spans;
  // The first word occurrence of needle at or after cursor, when the gap before it
  // can join a span at all; a farther one would leave a gap too long to be safe.
  auto next_in_reach = [&](std::u32string_view needle, std::size_t cursor) -> std::optional<std::size_t> {
    // The bound is inclusive, so gaps of 0 to 3 characters are tried: with the cursor at 4,
    // positions 4 to 7.
    for (std::size_t idx = cursor; idx <= cursor + PHRASE_SPAN_MAX_GAP_CHARS && idx < hay.size(); ++idx) {
      if (word_at(hay, needle, idx)) return idx;
    }
    return std::nullopt;
  };
  // Needs at least one token, as it reads the front; the qualifies test below ensures two.
  auto find_span = [&](const std::vector<std::string>& tokens) -> std::optional<std::string> {
    std::vector<std::u32string> needles;
    needles.reserve(tokens.size());
    for (const std::string& token : tokens) needles.push_back(rt::text::to_u32(token));
    if (needles.front().empty()) return std::nullopt;
    auto [found, inserted] = first_occurrences.try_emplace(tokens.front());
    if (inserted) found->second = word_occurrences(hay, needles.front());
    // Starts are tried in source order and the first one that carries all tokens wins. Within a
    // start, each token takes its nearest occurrence and no farther one is tried.
    for (const std::size_t start : found->second) {
      std::size_t cursor = start + needles.front().size();
      std::string_view prev_token = tokens.front();
      bool failed = false;
      for (std::size_t i = 1; i < tokens.size(); ++i) {
        const std::optional<std::size_t> idx = needles[i].empty() ? std::nullopt : next_in_reach(needles[i], cursor);
        // next_in_reach bounds only the length of the gap. This check looks at its characters, so
        // "foo, bar" is refused for its comma.
        if (!idx || !safe_phrase_gap(slice(cursor, *idx), prev_token)) {
          failed = true;
          break;
        }
        cursor = *idx + needles[i].size();
        prev_token = tokens[i];
      }
      // The cursor stands just past the last token, so the slice holds the separators between
      // tokens but nothing after them.
      if (!failed) return slice(start, cursor);
    }
    return std::nullopt;
  };
  std::vector<QueryKeywordCandidate> out;
  out.reserve(candidates.size());
  for (const QueryKeywordCandidate& candidate : candidates) {
    // Literals keep their text, and one non-ASCII token is enough to exclude a phrase.
    const bool qualifies = candidate.is_phrase && candidate.kind != "literal" && candidate.tokens.size() >= 2 &&
                           std::all_of(candidate.tokens.begin(), candidate.tokens.end(),
                                       [](const std::string& t) { return is_ascii(t); });
    if (!qualifies) {
      out.push_back(candidate);
      continue;
    }
    // try_emplace leaves an existing entry alone, so the search runs only for a token sequence not
    // met before in this call.
    auto [known, inserted] = spans.try_emplace(candidate.tokens);
    if (inserted) known->second = find_span(candidate.tokens);
    const std::optional<std::string>& span = known->second;
    if (!span || *span == candidate.text) {
      out.push_back(candidate);
    } else {
      QueryKeywordCandidate copy = candidate;
      copy.text = *span;
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace kavri::nlp::detail
