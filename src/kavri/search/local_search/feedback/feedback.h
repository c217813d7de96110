// Pseudo-relevance feedback terms: the search terms of a second round, read out of
// the text of the results that the first round returned.
//
// The records: a FeedbackSeed is one round-1 result offered as evidence; one
// extraction folds the accepted occurrences of a term, seed by seed, into a
// TermStats (reciprocal-rank weighted by lane and seed weight), scores it into a
// FeedbackKeyword and returns a FeedbackExtractionResult. Each seed is read through
// seed_text (a locator line and the text, bounded to MAX_SEED_TEXT_CHARS) and the
// typed candidate lanes of candidate_terms: quoted spans and code-shaped tokens
// ("precise_anchor"), relation phrases ("bridge_entity"), title-case phrases
// ("proper_entity"), sentence-initial names ("single_entity"), and, only when the
// caller admits their kinds, the two costly keyword services ("noun_phrase",
// "weak_nlp"). Every raw candidate is cut to a clean term (clean_candidate_term),
// told apart from stopword-like text (is_stopword_like and the named-phrase
// exception) and named by its term key (key) and canonical key
// (candidate_canonical_key).
//
// One extraction (extract_feedback_keywords) reads the query anchors of the request
// first (query_anchor_keys: the specific phrases of the round-1 keywords and of the
// query's title phrases), then every seed in the caller's order: each candidate is
// cleaned, keyed, passed through the round-1, stopword, weakness (is_too_weak) and
// caller-broad gates and folded into its term's statistics together with its
// query-anchor relation hits and its top-of-seed test. The broadness pass drops
// terms found in too many seed files, to_keyword scores the rest, the sorted list is
// collapsed to one spelling per referenced file and select_feedback_terms fills the
// budget score-first, with the extra-seed quota and one source-rank swap.
// feedback_trace_payload turns a result into plain trace data.
//
// Callers: the feedback round of the local search driver, the normal-mode bridge
// pass, the feedback stage's chain probe and the internal-source planners run
// extract_feedback_keywords on their seeds; reasoning-chain completion uses the lanes
// and the cleaning on result rows. Everything here is pure or call-local: the tables
// and compiled patterns are built once and only read, so any number of threads may
// call. The one log line is the warning of a failing retrievability probe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/core/models/models.h"
#include "kavri/rt/pull_range.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::feedback {

// ---- Lane kinds and their weights ----------------------------------------------

inline constexpr std::string_view PRECISE_ANCHOR = "precise_anchor";
inline constexpr std::string_view BRIDGE_ENTITY = "bridge_entity";
inline constexpr std::string_view PROPER_ENTITY = "proper_entity";
inline constexpr std::string_view SINGLE_ENTITY = "single_entity";
inline constexpr std::string_view NOUN_PHRASE = "noun_phrase";
inline constexpr std::string_view WEAK_NLP = "weak_nlp";

using KindSet = std::set<std::string, std::less<>>;

// The default admission set of an extraction and the kinds the named-phrase
// stopword exception covers. The diverse selection reads the same set under its
// own name, so the two can never differ.
const KindSet& FEEDBACK_ENTITY_KINDS();
inline const KindSet& DIVERSE_FEEDBACK_ENTITY_KINDS() { return FEEDBACK_ENTITY_KINDS(); }
// The only kinds a seed ranked after the entity-only cut may contribute.
const KindSet& EXTRA_SEED_ENTITY_KINDS();
// Kind to the weight that an accepted occurrence is multiplied by.
const std::map<std::string, double, std::less<>>& LANE_WEIGHTS();

// ---- Module constants -----------------------------------------------------------

inline constexpr int SEED_RRF_K = 20;
inline constexpr std::size_t MAX_SEED_TEXT_CHARS = 1600;
inline constexpr int DEFAULT_MAX_FEEDBACK_TERMS = 10;
inline constexpr int EXTRA_SEED_ENTITY_QUOTA_MAX = 3;
inline constexpr double DIVERSE_FEEDBACK_TAIL_SCORE_RATIO = 0.95;
inline constexpr int DIVERSE_FEEDBACK_MAX_SWAPS = 1;
inline constexpr double SUPPORT_BONUS_PER_EXTRA_SEED = 0.05;
inline constexpr double SUPPORT_BONUS_MAX = 0.2;
inline constexpr double SPECIFICITY_BONUS = 0.15;
inline constexpr double PATH_HEADER_BONUS = 0.1;
inline constexpr double HEADER_WINDOW_MAX_COVERAGE = 0.5;
inline constexpr double QUERY_ANCHOR_SEED_BONUS = 0.35;
inline constexpr double QUERY_ANCHOR_SEED_BONUS_MAX = 1.0;
inline constexpr double QUERY_ANCHOR_SEED_CONTEXT_BONUS = 0.14;
inline constexpr int QUERY_ANCHOR_PROXIMITY_CHARS = 96;
inline constexpr int QUERY_ANCHOR_GAPPED_TOKEN_GAP_CHARS = 32;
inline constexpr double QUERY_ANCHOR_PROXIMITY_BONUS = 0.18;
inline constexpr double QUERY_ANCHOR_ROLE_PAIR_BONUS = 0.3;
inline constexpr double BRIDGE_CONTEXT_BONUS = 0.08;
inline constexpr double BROADNESS_PENALTY = 0.35;
inline constexpr double PATH_ONLY_PENALTY = 0.1;
inline constexpr double RUNTIME_BROAD_DOC_RATIO = 0.25;
inline constexpr double RETRIEVABILITY_PROBE_WEAK_PENALTY = 0.12;
inline constexpr double RETRIEVABILITY_PROBE_EMPTY_PENALTY = 0.25;
inline constexpr std::size_t DELIMITED_SPAN_MIN_CHARS = 3;
inline constexpr std::size_t DELIMITED_SPAN_MAX_CHARS = 120;

// Seed rank to the bonus a head seed's entity term earns.
const std::map<int, double>& HEAD_SEED_ENTITY_BONUS_BY_RANK();
const std::set<std::string, std::less<>>& COMMON_DOC_FILENAMES();
const std::set<std::string, std::less<>>& SENTENCE_INITIAL_ENTITY_STOPWORDS();
const std::set<std::string, std::less<>>& TRAILING_CONNECTOR_WORDS();
const std::set<std::string, std::less<>>& LEADING_CONTEXT_FRAGMENT_WORDS();
const std::set<std::string, std::less<>>& LOWERCASE_NAME_PARTICLES();
const std::set<std::string, std::less<>>& ABBREVIATION_BOUNDARY_TOKENS();

// ---- Records ----------------------------------------------------------------------

// Immutable: one round-1 result offered as evidence.
struct FeedbackSeed {
  int rank = 0;           // position in its round-1 list, from 1
  std::string file_path;  // the file path or the source's document id
  std::string text;       // title, header and window content as the caller assembled it
  // Whether the extraction text opens with a locator line holding file_path.
  bool include_file_path = true;

  bool operator==(const FeedbackSeed&) const = default;
};

// Immutable: one scored candidate term.
struct FeedbackKeyword {
  std::string term;
  std::string kind;
  double score = 0.0;
  std::vector<int> source_ranks;          // ascending
  std::vector<std::string> source_files;  // ascending text order
  std::string canonical_key;
  std::string bridge_signal;
  int df = 0;
  std::optional<int> probe_hits;
  std::vector<std::string> frontier_tags;
  std::vector<std::string> relation_hints;
  std::vector<std::string> source_snippets;

  bool operator==(const FeedbackKeyword&) const = default;
};

// Immutable: the outcome of one extraction.
struct FeedbackExtractionResult {
  std::vector<FeedbackKeyword> selected;
  std::vector<FeedbackKeyword> candidates;
  std::vector<std::string> dropped_original;
  std::vector<std::string> dropped_stopwords;
  std::vector<std::string> dropped_runtime_broad;
  std::optional<std::string> skip_reason;

  bool operator==(const FeedbackExtractionResult&) const = default;
};

// One raw candidate of a lane: the matched text unchanged, its kind, its raw score.
struct Candidate {
  std::string term;
  std::string kind;
  double raw_score = 0.0;

  bool operator==(const Candidate&) const = default;
};

// The two keyword services behind the costly lanes. extract_tags defaults to the
// segmenter's tags without stopwords (nlp::extract_tags), extract_nlp_keywords to
// the model-free keyword extraction of the segmenter's tokens
// (nlp::extract_nlp_keywords with the text as the query).
struct KeywordServices {
  std::function<std::vector<std::string>(std::string_view text, int top_k)> extract_tags;
  std::function<models::QueryKeywordSelection(std::string_view text)> extract_nlp_keywords;
};

// A hit count for a term in the corpus, or none; used only in scoring.
using RetrievabilityProbe = std::function<std::optional<std::int64_t>(std::string_view term)>;

// The optional arguments of one extraction.
struct ExtractOptions {
  // Seeds ranked after this are extra seeds: they may only add new terms of the
  // kinds in EXTRA_SEED_ENTITY_KINDS. None makes every seed a primary seed.
  std::optional<int> entity_only_after_rank;
  int max_terms = DEFAULT_MAX_FEEDBACK_TERMS;
  // The lane kinds admitted; also tells the lanes which keyword services to run.
  KindSet accept_kinds = FEEDBACK_ENTITY_KINDS();
  RetrievabilityProbe retrievability_probe;
  KeywordServices services;
};

// The round-2 terms of one request, from the text of its round-1 seeds (read in the
// given order). A candidate whose key equals a round-1 keyword's is dropped into
// dropped_original; one whose key equals a caller-broad keyword's into
// dropped_runtime_broad unless it is a precise anchor. Errors of a collaborator
// reach the caller unchanged; a failing probe only costs its score adjustment.
FeedbackExtractionResult extract_feedback_keywords(std::string_view query, const std::vector<FeedbackSeed>& seeds,
                                                   const std::set<std::string>& original_keywords,
                                                   const std::set<std::string>& runtime_broad_keywords,
                                                   const ExtractOptions& options = {});

// Plain trace data of one extraction result: "candidate_terms", "selected_terms",
// "selected_term_details", "selected_source_ranks", the three drop lists and
// "skip_reason", in that order.
nlohmann::ordered_json feedback_trace_payload(const FeedbackExtractionResult& result);

namespace detail {

// The running statistics of one term during one extraction.
struct TermStats {
  std::string term;
  std::string kind;
  std::string canonical_key;
  double weighted_sum = 0.0;
  std::set<int> source_ranks;
  std::set<std::string> source_files;
  bool path_header_hit = false;
  bool query_anchor_seed_hit = false;
  bool query_anchor_proximity_hit = false;
  bool query_anchor_role_pair_hit = false;
  std::vector<std::string> source_snippets;

  // Folds one accepted occurrence of the term in one seed into the statistics.
  void add(const FeedbackSeed& seed, double raw_score, double lane_weight, bool path_header_hit,
           double seed_weight = 1.0, bool query_anchor_proximity_hit = false,
           bool query_anchor_role_pair_hit = false);
};

// An excerpt of the text around the first case-folded occurrence of the term.
std::string source_snippet(std::string_view text, std::string_view term);

// ---- Seed text and lanes
std::string seed_text(const FeedbackSeed& seed);
double lane_weight(std::string_view kind);

// The lazy candidate sequence of one text, lane by lane. A lane runs only once
// every candidate of the lanes before it was taken; a keyword service is called at
// most once, and its error reaches the consumer where its lane starts.
class CandidateTerms : public rt::PullRange<CandidateTerms, Candidate> {
 public:
  CandidateTerms(std::string text, KindSet kinds, KeywordServices services);
  std::optional<Candidate> next();

 private:
  void run_lane(int lane);
  std::string text_;
  KindSet kinds_;
  KeywordServices services_;
  std::vector<Candidate> buffer_;
  std::size_t pos_ = 0;
  int lane_ = 0;
};

CandidateTerms candidate_terms(std::string_view text, const KindSet& kinds, KeywordServices services = {});
// The sentence-initial entity lane: "single_entity" candidates with raw score 0.82.
std::vector<Candidate> sentence_initial_entity_terms(std::string_view text);

// The title-case phrase pattern, assembled from its building blocks; the lanes and
// the query anchors both match with it.
inline constexpr std::string_view TITLE_TOKEN_PATTERN = "[A-Z][A-Za-z0-9'.-]*";
inline constexpr std::string_view TITLE_CONNECTOR_PATTERN = "(?:a|an|at|for|from|in|of|on|the|to|with|de|al|la)";
inline constexpr std::string_view PATH_EXTENSIONS = "py|ts|tsx|js|go|rs|md|json|yaml|yml";
const rt::re::Pattern& title_phrase_re();

// ---- Cleaning
std::optional<std::string> clean_candidate_term(std::string_view term);
std::string trim_trailing_line_label(std::string_view term);
std::string trim_capital_sentence_boundary(std::string_view term);
std::string trim_trailing_connectors(std::string_view term);

// ---- Stopword-like terms
bool is_stopword_like(std::string_view term);
bool is_named_phrase_stopword_exception(std::string_view term, std::string_view kind);

// ---- Keys
std::string key(std::string_view term);
std::string candidate_canonical_key(std::string_view term, std::string_view kind);
bool is_dotted_acronym(std::string_view term);
bool looks_like_work_title(std::string_view term);

// The fifteen characters stripped at both ends of a term by its key.
inline constexpr std::string_view KEY_EDGE_CHARS = "`'\".,;:()[]{}<>";

// ---- Precise anchors and weak terms
bool is_precise_anchor(std::string_view term);
bool is_too_weak(std::string_view term, std::string_view kind);
bool has_opaque_id_segment(std::string_view term);
bool is_web_locator(std::string_view term);
bool is_tiny_non_precise_entity(std::string_view term);
bool is_entity_fragment(std::string_view term, std::string_view kind);
bool is_sentence_like_precise_anchor(std::string_view term);

// ---- Query anchors
// A span of code points, end exclusive.
using Span = std::pair<std::size_t, std::size_t>;
using KeySet = std::set<std::string, std::less<>>;

KeySet query_anchor_keys(std::string_view query, const std::set<std::string>& original_keywords);
bool is_specific_query_anchor(std::string_view term);
double seed_query_anchor_weight(std::string_view seed_text, const KeySet& query_anchor_keys);
// (proximity hit, role-pair hit) of one term in one seed.
std::pair<bool, bool> query_anchor_relation_hits(std::string_view term, std::string_view seed_text,
                                                 const KeySet& query_anchor_keys);
bool query_anchor_role_pair_gap(std::string_view gap);
std::vector<Span> all_spans(std::string_view text, std::string_view needle);
std::vector<Span> word_spans(std::string_view text, std::string_view token, std::size_t start = 0);
std::optional<Span> next_word_span(std::string_view text, std::string_view token, std::size_t start,
                                   std::size_t max_gap);
std::vector<std::string> query_anchor_tokens(std::string_view anchor_key);
std::vector<Span> gapped_query_anchor_spans(std::string_view text, std::string_view anchor_key);

// ---- Scoring
FeedbackKeyword to_keyword(const TermStats& stats, int seed_count, const RetrievabilityProbe& retrievability_probe = {});
bool appears_in_path_or_header(std::string_view term, const FeedbackSeed& seed);
std::optional<std::int64_t> retrievability_probe_hits(std::string_view term, const RetrievabilityProbe& probe);
double retrievability_probe_penalty(std::optional<std::int64_t> probe_hits, const TermStats& stats);
std::string bridge_signal(const TermStats& stats, std::optional<std::int64_t> probe_hits, double broadness_penalty);
std::vector<std::string> relation_hints(const TermStats& stats);
std::vector<std::string> frontier_tags(const TermStats& stats);
double head_seed_entity_bonus(const TermStats& stats);

// ---- Path variants
std::optional<std::vector<std::string>> referent_key(std::string_view term);
bool is_path_suffix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer);
std::vector<FeedbackKeyword> collapse_path_variant_candidates(const std::vector<FeedbackKeyword>& candidates);

// ---- Selection
std::vector<FeedbackKeyword> select_feedback_terms(const std::vector<FeedbackKeyword>& candidates, int max_terms,
                                                   std::optional<int> entity_only_after_rank,
                                                   const KindSet& accept_kinds = DIVERSE_FEEDBACK_ENTITY_KINDS());
std::vector<FeedbackKeyword> select_diverse_feedback_terms(const std::vector<FeedbackKeyword>& candidates,
                                                           int max_terms,
                                                           const KindSet& accept_kinds = DIVERSE_FEEDBACK_ENTITY_KINDS());
int extra_seed_entity_quota(int max_terms, int extra_count);
std::vector<int> feedback_source_ranks(const FeedbackKeyword& item);
std::map<int, int> feedback_source_rank_counts(const std::vector<FeedbackKeyword>& items);
std::optional<std::size_t> feedback_diversity_replacement_index(const std::vector<FeedbackKeyword>& selected,
                                                                const std::map<int, int>& rank_counts);
bool feedback_diversity_swap_protected(const FeedbackKeyword& item);

// ---- Trace
nlohmann::ordered_json feedback_keyword_trace(const FeedbackKeyword& item);

}  // namespace detail
}  // namespace kavri::local_search::feedback
