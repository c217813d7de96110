// Query keyword extraction and the keyword matching rules the scorers share.
//
// extract_query_keywords turns a user's or an agent's query into the ordered
// keywords every lexical search path hands to ripgrep. Protected literals of the
// query (quoted, backticked and bracketed texts, paths, identifiers, hyphenated
// names) are found in a view with issue-form scaffolding and fenced code masked
// (literals.cpp) and kept whole; the rest of the query is tagged once by the
// segmentation facade, with English tokens re-tagged by the English tagger
// (tokens.cpp); phrase and word candidates are drawn from the tags
// (candidates.cpp); lookup boilerplate and loose literal fragments are dropped
// (boilerplate.cpp, fragments.cpp); the survivors are de-duplicated, capped,
// optionally reranked by embedding relevance and built into a
// QueryKeywordSelection with its bounded trace (selection.cpp, extract.cpp).
//
// Query plan construction and page search call extract_query_keywords; plan
// construction also calls the stopword filters (stoplists.cpp) and
// filter_query_literal_fragment_keywords. Chunk scoring, file selection, the local
// search kernel and ripgrep ranking call the matching, weighting and coverage
// functions (matching.cpp); code query hints, code literals and issue evidence
// call mask_fenced_code_query_regions; file descriptions call
// mask_issue_template_regions.
//
// Everything runs in the caller's thread; the only shared mutable state is three
// thread-safe least-recently-used memos. Failures of the segmentation facade and
// the English tagger reach the caller unchanged; the optional embedding rerank
// never fails a call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/text/code_keywords.h"
#include "kavri/core/models/models.h"

namespace kavri::config {
struct Settings;
}
namespace kavri::clients {
class Clients;
}

namespace kavri::nlp {

// A stoplist: terms in normalized form (normalize_stopword_term). A stoplist that
// a caller passes replaces the built-in one; it is never merged with it.
using StopwordSet = code_keywords::WordSet;

// (token, universal part-of-speech tag), in text order.
using TaggedToken = std::pair<std::string, std::string>;
using TaggedTokens = std::vector<TaggedToken>;

// One keyword candidate of query extraction. Immutable: a changed candidate is a
// copy with one field replaced.
struct QueryKeywordCandidate {
  std::string text;
  std::vector<std::string> tokens;
  std::vector<std::string> pos_tags;
  std::int64_t first_position = 0;
  bool is_phrase = false;
  models::KeywordKind kind;
  std::vector<models::KeywordOrigin> origins;

  bool operator==(const QueryKeywordCandidate&) const = default;
};

// One raw-query literal that stays atomic. Offsets count code points; the range
// is half-open.
struct QueryLiteralSpan {
  std::string text;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool mask = false;

  bool operator==(const QueryLiteralSpan&) const = default;
};

// Every candidate dropped by one extraction call, in drop order.
using DropLog = std::vector<std::pair<QueryKeywordCandidate, models::KeywordDropReason>>;
// Keyword key to the candidate behind that keyword.
using CandidateMap = std::unordered_map<std::string, QueryKeywordCandidate>;

// ---- Keyword matching, weights and coverage -------------------------------------

// Occurrences of a lowercase keyword in lowercased text. An ASCII word keyword
// (letters, digits, underscore) counts only where neither neighbour is a word
// character (the underscore, a Unicode letter or a character with a numeric
// value); the scan resumes after every occurrence found, counted or not. Any other
// keyword counts its non-overlapping substring occurrences. An empty keyword is 0.
std::size_t count_keyword_occurrences(std::string_view kw_lower, std::string_view content_lower);

// count_keyword_occurrences(...) > 0.
bool kw_matches_text(std::string_view kw_lower, std::string_view content_lower);

// 1.0 for an exact word (or any occurrence of a keyword that is no ASCII word),
// 0.7 when the keyword only begins longer words, 0.3 when it only occurs inside
// words, 0.0 when it does not occur.
double kw_match_score(std::string_view kw_lower, std::string_view content_lower);

// The one de-duplication of keyword lists, for the query side and the index side
// alike: the first keyword of each class (lower-cased, then trimmed) wins and is
// kept trimmed in its own case; blank keywords are dropped. A non-zero limit stops
// the walk once the result holds that many.
std::vector<std::string> dedupe_keywords(const std::vector<std::string>& keywords, std::size_t limit = 0);

// The multi-word names of a (hypothetical-answer) text: Title Case word runs, then
// quoted texts, then emphasized texts, then possessive proper nouns, each trimmed
// and at least 3 characters, unique ignoring case (first form wins), at most 10.
std::vector<std::string> extract_hyde_phrases(std::string_view text);

// Keyword key to weight, in first-occurrence order.
using KeywordWeights = std::vector<std::pair<std::string, double>>;

// Position-decay weights 1 / (1 + decay * i), raised by a smoothed IDF factor (never
// below 1) when document frequencies are given and total_docs > 0.
KeywordWeights compute_keyword_weights(const std::vector<std::string>& keywords, double decay = 0.15,
                                       const std::unordered_map<std::string, std::int64_t>* doc_freqs = nullptr,
                                       std::int64_t total_docs = 0);

// The weighted share of the keywords that the content contains; keys found are
// added to matched_keywords when it is given.
double weighted_keyword_coverage(std::string_view content, const KeywordWeights& weights,
                                 std::set<std::string>* matched_keywords = nullptr);

// Whether the words of the phrase occur in order, greedily, within a bounded span.
bool ordered_near_phrase_match(std::string_view phrase, std::string_view content_lower);

// Up to five lower-case noun and verb forms of an English keyword from the
// WordNet word-forms lookup ("children" for "child", "death" for "die"); empty
// when the lookup is not installed or fails. Memoized.
std::vector<std::string> expand_keyword_forms(std::string_view keyword);

// ---- Stopwords -----------------------------------------------------------------

// The built-in raw-query stoplist (92 English and Chinese words).
const StopwordSet& ALL_STOPWORDS();

// Whether one token is a raw-query stopword (a blank token always is). Without a
// stoplist the built-in one applies.
bool is_stopword(std::string_view token, const StopwordSet* stopwords = nullptr);
// The tokens that are not raw-query stopwords, unchanged and in order.
std::vector<std::string> filter_stopwords(const std::vector<std::string>& tokens,
                                          const StopwordSet* stopwords = nullptr);

// The broad stoplist for model-written keywords: the raw stoplist (the built-in
// one when absent), English filler words, every programming-language keyword and
// generic documentation words, normalized. Memoized per raw stoplist content.
std::shared_ptr<const StopwordSet> generated_keyword_stopwords(const StopwordSet* raw_stopwords = nullptr);

// The generated keywords that are not stopwords or filler, trimmed and
// de-duplicated.
std::vector<std::string> filter_generated_keyword_stopwords(const std::vector<std::string>& keywords,
                                                            const StopwordSet* raw_stopwords = nullptr);

// ---- Segmenter wrappers ---------------------------------------------------------

// The configured segmenter's top_k key terms of a text without raw-query stopwords,
// each kept the first time its lower-cased form occurs. A blank text gives an empty
// list without calling the segmenter; a segmenter failure reaches the caller.
std::vector<std::string> extract_tags(std::string_view text, int top_k = 10,
                                      const config::Settings* settings = nullptr);

// ---- Masks and literal fragments ---------------------------------------------

// The query with issue-form scaffolding outside fenced code blanked; same length,
// every line break in place.
std::string mask_issue_template_regions(std::string_view query);

// The query with every fenced code block, and everything from an unclosed fence
// on, blanked; same length, every line feed in place.
std::string mask_fenced_code_query_regions(std::string_view query);

// The keywords of a generated plan less the loose fragments of the protected
// literals of the query and of the keywords themselves; a keyword that embeds
// literals among other words is replaced by those literals.
std::vector<std::string> filter_query_literal_fragment_keywords(std::string_view query,
                                                                const std::vector<std::string>& keywords);

// ---- Query keyword extraction --------------------------------------------------

struct ExtractOptions {
  std::int64_t max_keywords = 15;
  const StopwordSet* stopwords = nullptr;
  bool code_mode = false;
};

// The authoritative ordered keywords of a query, with scores, the embeddings of
// the optional rerank and the bounded trace.
models::QueryKeywordSelection extract_query_keywords(std::string_view query,
                                                     std::optional<std::string_view> intent = std::nullopt,
                                                     const config::Settings* settings = nullptr,
                                                     clients::Clients* clients = nullptr,
                                                     const ExtractOptions& options = {});

// The segmenter's search tokens of a text without raw-query stopwords, in text
// order; blank text never reaches the segmenter.
std::vector<std::string> cut_for_search(std::string_view text, const config::Settings* settings = nullptr);

// The keywords of a query from the segmenter's tokens alone, no model call: every
// distinct token stays; with an embedding route the tokens most relevant to
// `intent` (or the query) lead. The segmenter's failures reach the caller; an
// embedding failure only records its fallback reason.
models::QueryKeywordSelection extract_nlp_keywords(std::string_view query,
                                                   std::optional<std::string_view> intent = std::nullopt,
                                                   const config::Settings* settings = nullptr,
                                                   clients::Clients* clients = nullptr);

namespace detail {

// ---- Segmenter wrappers: the segmentation facade's cut and extract_tags, unchanged
std::vector<std::string> nlp_cut(std::string_view text, const config::Settings* settings = nullptr);
std::vector<std::string> nlp_extract_tags(std::string_view text, int top_k = 10,
                                          const config::Settings* settings = nullptr);

// ---- Tokens and the part-of-speech pass
std::string keyword_key(std::string_view text);
bool is_cjk_char(char32_t ch) noexcept;
bool is_cjk_token(std::string_view token);
bool has_cjk(std::string_view text);
bool is_cjk_nominal_verb(std::string_view token);
std::string join_tokens(const std::vector<std::string>& tokens);
bool is_english_function_contraction(std::string_view lower);
std::string penn_to_universal(std::string_view pos);
std::string normalize_english_universal(std::string_view token, std::string_view penn_pos);
TaggedTokens nltk_pos_tag(const std::vector<std::string>& tokens);
TaggedTokens unified_pos_tag(std::string_view text, const config::Settings* settings = nullptr);

// ---- Matching
bool is_ascii_word_keyword(std::string_view kw_lower);
std::size_t count_ascii_word_occurrences(std::string_view kw_lower, std::string_view content_lower);
// Empties the memo of expand_keyword_forms.
void clear_keyword_forms_memo();

// ---- Stopwords
StopwordSet load_stopwords();
std::vector<std::string> generated_keyword_tokens(std::string_view keyword);
bool is_generated_keyword_stopword(std::string_view keyword, const StopwordSet* raw_stopwords = nullptr);
// The 28 edge characters trimmed from keywords, literals and tokens.
std::string_view query_literal_edge_chars();

// ---- Literals
bool has_alnum(std::string_view text);
std::optional<std::string> query_literal_kind(std::string_view text);
bool query_literal_should_mask(std::string_view text, std::string_view kind, bool query_has_cjk);
std::optional<std::string> code_literal_keyword_text(std::string_view text);

std::vector<QueryLiteralSpan> find_query_literal_spans(std::string_view query);
std::string mask_query_literal_spans(std::string_view query, const std::vector<QueryLiteralSpan>& spans);
std::vector<QueryLiteralSpan> find_backticked_query_literal_spans(std::string_view query,
                                                                  const std::vector<QueryLiteralSpan>& excluded = {});
std::vector<QueryLiteralSpan> find_quoted_query_literal_spans(std::string_view query,
                                                              const std::vector<QueryLiteralSpan>& excluded = {});
std::vector<QueryLiteralSpan> find_bracketed_query_literal_spans(std::string_view query,
                                                                 const std::vector<QueryLiteralSpan>& existing);
bool span_overlaps(const std::vector<QueryLiteralSpan>& spans, std::int64_t start, std::int64_t end);
bool query_literal_span_text_is_keywordable(std::string_view text);

// ---- Candidates
std::optional<QueryKeywordCandidate> make_query_candidate(std::string_view text, std::vector<std::string> tokens,
                                                          std::vector<std::string> pos_tags,
                                                          std::int64_t first_position, bool is_phrase,
                                                          std::optional<models::KeywordKind> kind = std::nullopt,
                                                          std::vector<models::KeywordOrigin> origins = {"pos"});
std::vector<QueryKeywordCandidate> extract_query_candidates(const TaggedTokens& tagged,
                                                            std::int64_t position_offset = 0,
                                                            const StopwordSet* stopwords = nullptr);
std::vector<QueryKeywordCandidate> relaxed_compact_cjk_phrases(const TaggedTokens& tagged,
                                                               std::int64_t position_offset = 0,
                                                               const StopwordSet* stopwords = nullptr);
std::vector<QueryKeywordCandidate> restore_ascii_phrase_spans(const std::vector<QueryKeywordCandidate>& candidates,
                                                              std::string_view source_text);
// Code-point index, or -1.
std::int64_t find_word_occurrence(std::string_view text, std::string_view token, std::int64_t start);
bool safe_phrase_gap(std::string_view gap, std::string_view prev_token);

// ---- Lookup boilerplate
std::string strip_query_lookup_boilerplate_text(std::string_view text);
TaggedTokens mask_query_lookup_boilerplate_tokens(const TaggedTokens& tagged);
std::vector<QueryKeywordCandidate> filter_query_literal_lookup_candidates(
    const std::vector<QueryKeywordCandidate>& candidates, const std::vector<QueryLiteralSpan>& literal_spans,
    DropLog* dropped = nullptr);

// ---- Literal fragments
std::vector<std::string> query_literal_fragment_parts(std::string_view text);
struct FragmentSets {
  std::set<std::string> fragment_keys;
  std::set<std::string> phrase_keys;
  std::set<std::string> literal_keys;
};
FragmentSets query_literal_fragment_sets(const std::vector<QueryLiteralSpan>& spans);
bool keyword_matches_query_literal_fragment(std::string_view keyword, const FragmentSets& sets);
std::pair<std::vector<std::string>, std::vector<QueryLiteralSpan>> query_literal_replacements_for_keyword(
    std::string_view keyword);
std::vector<QueryKeywordCandidate> filter_query_literal_fragments(const std::vector<QueryKeywordCandidate>& candidates,
                                                                  const std::vector<QueryLiteralSpan>& spans,
                                                                  DropLog* dropped = nullptr);

// ---- Ranking and de-duplication
double candidate_pos_weight(const QueryKeywordCandidate& candidate);
double candidate_stopword_penalty(const QueryKeywordCandidate& candidate, const StopwordSet* stopwords = nullptr);
std::vector<QueryKeywordCandidate> dedupe_query_candidates(const std::vector<QueryKeywordCandidate>& candidates,
                                                           DropLog* dropped = nullptr);
std::pair<std::int64_t, std::int64_t> literal_candidate_trace_counts(
    const std::vector<QueryKeywordCandidate>& expected, const std::vector<QueryKeywordCandidate>& candidates);
std::vector<QueryKeywordCandidate> coarse_rank_query_candidates(const std::vector<QueryKeywordCandidate>& candidates,
                                                                std::size_t max_k, bool code_mode = false);
std::vector<std::string> phrases_first(const std::vector<std::string>& keywords, const CandidateMap& candidate_map);
bool embedding_available(const clients::Clients* clients, const config::Settings* settings);

// ---- Selection
struct SelectionArgs {
  const CandidateMap* candidate_map = nullptr;
  const std::map<std::string, double>* scores = nullptr;
  const std::map<std::string, std::vector<double>>* embeddings = nullptr;
  std::int64_t generated_count = 0;
  std::int64_t embedded_count = 0;
  const DropLog* dropped = nullptr;
  std::optional<models::KeywordFallbackReason> fallback_reason;
  models::KeywordCandidatePolicy candidate_policy{models::QUERY_KEYWORD_CANDIDATE_POLICY_BASELINE};
  std::int64_t nested_candidate_count = 0;
  std::int64_t literal_candidate_count = 0;
  std::int64_t literal_corruption_count = 0;
  std::int64_t selection_limit = 15;
};
models::QueryKeywordSelection build_query_keyword_selection(const std::vector<std::string>& keywords,
                                                            const SelectionArgs& args);
models::QueryKeywordSelection literal_selection(
    const std::vector<std::string>& keywords, bool include_scores = true, std::int64_t max_keywords = 15,
    const models::KeywordCandidatePolicy& candidate_policy =
        models::KeywordCandidatePolicy{models::QUERY_KEYWORD_CANDIDATE_POLICY_BASELINE});

// ---- Driver shortcuts
std::optional<std::string> query_is_standalone_url(std::string_view query);
std::optional<std::vector<std::string>> split_simple_or_query(std::string_view query);

}  // namespace detail

}  // namespace kavri::nlp
