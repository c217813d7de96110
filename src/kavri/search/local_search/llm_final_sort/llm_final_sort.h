// The model final sort of local search: a selector model (or the decision judge)
// chooses and orders the page from a bounded window of rows that retrieval
// already produced.
//
// The pipeline driver builds the window with llm_final_sort_candidates (the
// visible page, the near-final tail and a reserved share of feedback admissions)
// and calls apply_llm_final_sort once per feedback round, and once more as the
// evidence-state selector. The stage shows the window to the model as one JSON
// object (llm_final_sort_payload for passages, llm_code_final_sort_payload for the
// one-card-per-file code view), each row under an id "r0", "r1", ...; the answer is
// parsed strictly against those ids (llm_selector), so a model can never add,
// repeat or drop a row: unknown ids, repeats or a wrong count make the answer
// invalid, and the accepted ids are filled up from the fallback page and the
// window. Every failure (no model, no time, a transport error, an answer still
// invalid after its one repair) publishes the fallback page with its reason.
// Every exit passes finish: with the terminal check on, the page is either
// accepted whole by the terminal tail gate or replaced whole by the fallback page;
// and a document page is never less file-diverse than the fallback page
// (cap_llm_final_sort_page_diversity).
//
// Anchors (anchors.cpp) are the short public strings the payload and the guards
// read: query anchors, bridge anchors of the window's head rows, and the feedback
// round's terms with their mention anchors, meta map and entity records
// (feedback.cpp).
//
// Seams the caller wires (FinalSortSeams): the document decision judge and one
// slot per guard of the chain that repairs a document selection (the feedback-tail
// and set-sufficiency slots also serve the fallback page's rescue). An unset seam
// behaves as its stage being absent: no judge answer, the page passed through.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/llm_selector.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/core/models/models.h"
#include "kavri/config/settings.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients
namespace kavri::config {
struct Settings;
}  // namespace kavri::config

namespace kavri::local_search::llm_final_sort {

using Json = nlohmann::ordered_json;
using models::SearchResult;
using Rows = std::vector<SearchResult>;
using Key = shared::NoIndexResultKey;
using KeyHash = shared::NoIndexResultKeyHash;
using KeySet = shared::NoIndexResultKeySet;
// Result key -> the rank at which feedback admitted the row (smaller is earlier).
using AdmissionRanks = std::unordered_map<Key, std::int64_t, KeyHash>;
// Result key -> the chain data of an evidence-state candidate (a JSON object).
using StateMeta = std::unordered_map<Key, Json, KeyHash>;

// ---- Constants -------------------------------------------------------------------

inline constexpr std::int64_t LLM_FINAL_SORT_MAX_CANDIDATES = 44;
inline constexpr std::int64_t LLM_FINAL_SORT_MAX_NEAR_FINAL_CANDIDATES = 24;
inline constexpr std::int64_t LLM_FINAL_SORT_MAX_FEEDBACK_ADMISSIONS = 14;
inline constexpr std::size_t LLM_FINAL_SORT_CONTENT_CHARS = 800;
inline constexpr std::string_view LLM_FINAL_SORT_CACHE_NAMESPACE = "llm_final_sort";
inline constexpr std::string_view LLM_FINAL_SORT_CACHE_VERSION = "chain-json-v3";
inline constexpr std::string_view LLM_CODE_FINAL_SORT_CACHE_VERSION = "code-localization-file-json-v1";
inline constexpr double LLM_CODE_FINAL_SORT_TIMEOUT_CAP_S = 5.0;
inline constexpr std::int64_t LLM_FINAL_SORT_MAX_TOKENS = 768;
inline constexpr std::int64_t LLM_FINAL_SORT_SELECTED_MEMBERSHIP_HEAD = 4;
inline constexpr std::size_t LLM_FINAL_SORT_MAX_QUERY_ANCHORS = 16;
inline constexpr std::size_t LLM_FINAL_SORT_MAX_BRIDGE_ANCHORS = 24;
inline constexpr std::size_t LLM_FINAL_SORT_MAX_CROSS_ANCHOR_HITS = 8;
inline constexpr std::int64_t LLM_FINAL_SORT_BRIDGE_HEAD_COUNT = 2;
inline constexpr std::size_t LLM_FINAL_SORT_ANCHOR_COVERAGE_SAMPLE = 8;
inline constexpr std::size_t DETAIL_TEXT_LIMIT = 180;

inline constexpr std::string_view LLM_FINAL_SORT_OVERRIDE_URL_ENV = "KAVRI_LLM_FINAL_SORT_URL";
inline constexpr std::string_view LLM_FINAL_SORT_OVERRIDE_MODEL_ENV = "KAVRI_LLM_FINAL_SORT_MODEL";
inline constexpr std::string_view LLM_FINAL_SORT_OVERRIDE_API_KEY_ENV = "KAVRI_LLM_FINAL_SORT_API_KEY";
inline constexpr std::string_view LLM_FINAL_SORT_OVERRIDE_EXTRA_BODY_ENV = "KAVRI_LLM_FINAL_SORT_EXTRA_BODY";
inline constexpr std::string_view LLM_FINAL_SORT_MEMBERSHIP_GUARD_ENV = "KAVRI_NOINDEX_LLM_FINAL_SORT_MEMBERSHIP_GUARD";
inline constexpr std::string_view LLM_SET_SUFFICIENCY_GUARD_ENV = "KAVRI_NOINDEX_LLM_SET_SUFFICIENCY_GUARD";
inline constexpr std::string_view LLM_ANCHOR_COVERAGE_TRACE_ENV = "KAVRI_NOINDEX_LLM_ANCHOR_COVERAGE_TRACE";

extern const std::string_view LLM_FINAL_SORT_SYSTEM_PROMPT;
extern const std::string_view LLM_FINAL_SORT_EVIDENCE_STATE_SYSTEM_SUFFIX;
extern const std::string_view LLM_CODE_FINAL_SORT_SYSTEM_PROMPT;

// ---- Anchors ------------------------------------------------------------------------

// At most 16 anchors of the query: quoted spans, year-like numbers, compact CJK
// anchors, title phrases and distinctive tokens, in admission order.
std::vector<std::string> llm_final_sort_query_anchors(std::string_view query);
// At most 16 compact CJK anchors (planner anchors, tokenizer keywords, else the
// query's CJK runs cut at question words); no model call.
std::vector<std::string> llm_final_sort_cjk_query_anchors(std::string_view query);
// At most 24 specific entity phrases of the first min(max(0, top_k), 2) rows.
std::vector<std::string> llm_final_sort_bridge_anchors(const Rows& candidates, std::int64_t top_k);
// At most 24 cleaned feedback terms, each case-folded form once.
std::vector<std::string> llm_final_sort_feedback_anchors(const std::vector<std::string>& feedback_anchors);
// At most 24 feedback terms specific enough to count as evidence when mentioned.
std::vector<std::string> llm_final_sort_feedback_mention_anchors(const std::vector<std::string>& feedback_anchors);
// The anchors whose case-folded form is a substring of the case-folded text, in
// their order (repeats stay).
std::vector<std::string> llm_final_sort_anchor_hits(std::string_view text, const std::vector<std::string>& anchors);
// As anchor_hits, each case-folded form once.
std::vector<std::string> llm_final_sort_feedback_mention_hits(std::string_view text,
                                                              const std::vector<std::string>& anchors);
// The comparison key of a feedback term: cleaned, one leading "the" removed,
// case-folded.
std::string llm_final_sort_feedback_anchor_key(std::string_view anchor);
// At most 8 anchors of the groups, in group order, each key once.
std::vector<std::string> llm_final_sort_unique_anchor_hits(std::string_view text,
                                                           const std::vector<std::vector<std::string>>& anchor_groups);
// The row's non-empty document header, title, header and shown text, joined by "\n".
std::string llm_final_sort_relation_text(const SearchResult& row);
// The case-folded anchors that the relation text of some row mentions.
std::set<std::string> llm_final_sort_covered_anchors(const Rows& results, const std::vector<std::string>& anchors);
// Whether a gained key starts with "bridge:" or "feedback:".
bool llm_final_sort_has_structural_anchor_gain(const std::set<std::string>& anchors);
// {"query": ..., "bridge": ..., "feedback": ...} in this order.
using AnchorGroups = std::vector<std::pair<std::string, std::vector<std::string>>>;
AnchorGroups llm_final_sort_anchor_groups(std::string_view query, const Rows& candidates, std::int64_t top_k,
                                          const std::vector<std::string>& feedback_anchors);
std::map<std::string, std::set<std::string>> llm_final_sort_group_coverage(const Rows& results,
                                                                         const AnchorGroups& anchor_groups);
// "group:anchor" for each covered key of `candidate` missing from `current`.
std::set<std::string> llm_final_sort_flatten_group_delta(const std::map<std::string, std::set<std::string>>& candidate,
                                                         const std::map<std::string, std::set<std::string>>& current);
// Whether the request switch KAVRI_NOINDEX_LLM_ANCHOR_COVERAGE_TRACE is on.
bool llm_anchor_coverage_trace_enabled();
// The diagnostic coverage of the three anchor groups across the selector boundary.
Json llm_final_sort_anchor_coverage(std::string_view query, const Rows& candidates, const Rows& fallback,
                                    const Rows& ordered, std::int64_t top_k,
                                    const std::vector<std::string>& feedback_anchors);

// ---- Feedback details ----------------------------------------------------------------

// Defensive readers of the feedback round's per-term detail objects: every value
// becomes a bounded value of a fixed type, a wrong shape counts as absent.
std::string safe_detail_string(const Json& value);
std::optional<std::int64_t> safe_detail_int_or_none(const Json& value);
std::vector<std::int64_t> safe_detail_ints(const Json& value, std::size_t limit);
std::vector<std::string> safe_detail_strings(const Json& value, std::size_t limit);
// Key -> detail: each detail with a non-empty term, under its cleaned term and its
// feedback anchor key; the first detail keeps a key.
std::map<std::string, Json> llm_final_sort_feedback_anchor_meta(const std::vector<Json>& details);
// One sanitized entity record per distinct feedback anchor key, in detail order.
std::vector<Json> llm_final_sort_feedback_entities(const std::vector<Json>& details);
// (smallest positive source rank or 999, score or 0.0) of an anchor's detail.
std::pair<std::int64_t, double> llm_final_sort_feedback_tail_anchor_diag(std::string_view anchor,
                                                                         const std::map<std::string, Json>& anchor_meta);

// ---- Window and payloads ----------------------------------------------------------------

std::vector<SearchResult> llm_final_sort_candidates(const Rows& first_round_results, const Rows& visible_results,
                                                    std::int64_t top_k, const Rows& near_final_results = {},
                                                    const Rows& feedback_admission_results = {},
                                                    std::int64_t max_candidates = LLM_FINAL_SORT_MAX_CANDIDATES,
                                                    std::int64_t max_near_final_candidates =
                                                        LLM_FINAL_SORT_MAX_NEAR_FINAL_CANDIDATES);

// The candidates in input order and the prompt order record.
std::pair<Rows, Json> llm_final_sort_prompt_candidates(const Rows& candidates);

struct PayloadOptions {
  std::int64_t top_k = 0;
  AdmissionRanks feedback_admission_ranks;
  std::vector<std::string> feedback_anchors;
  std::vector<Json> feedback_anchor_details;
  bool include_feedback_entities = false;
  std::vector<Json> evidence_states;
  StateMeta state_candidate_meta;
  std::optional<KeySet> visible_result_keys;
  std::optional<std::unordered_map<Key, std::int64_t, KeyHash>> visible_result_ranks;
};

// The prompt text and the id map ("r0" -> row).
using IdMap = std::map<std::string, SearchResult>;
std::pair<std::string, IdMap> llm_final_sort_payload(std::string_view query, const Rows& candidates,
                                                     const PayloadOptions& options);

// One row per file of the page (its first row), for at most top_k files.
Rows llm_code_final_sort_candidates(const Rows& fallback_results, std::int64_t top_k);
std::pair<std::string, IdMap> llm_code_final_sort_payload(std::string_view query, const Rows& candidates,
                                                          std::int64_t top_k);

// SHA-256 hex of the compact JSON [{"rank": i, "key": [...]}, ...] of the window.
std::string llm_final_sort_ranking_revision(const Rows& candidates);

// ---- Route and model call -------------------------------------------------------------

// The explicit final-sort route of the request environment, or none when no
// override variable is set or there are no settings.
std::optional<config::Settings> llm_final_sort_override_settings(const config::Settings* settings);
// (route settings or none, label) of every late selector.
std::pair<std::optional<config::Settings>, std::string> late_selector_route(const config::Settings* settings,
                                                                           const config::Settings* selector_settings);
// Whether a page of declared units is composed by the declared-unit judge instead.
bool declared_units_judged_elsewhere(const config::Settings* settings, const config::Settings* selector_settings,
                                     const Rows& rows);

// ---- Seams ---------------------------------------------------------------------------

// The yes/no document decision judge over the first `window_size` rows: (rows in
// the judged order, diagnostics with "reason" and "model").
using DocDecisionJudge = std::function<std::pair<Rows, Json>(const Rows& rows, const std::string& query,
                                                             clients::Clients& clients,
                                                             const rt::deadline::Deadline& deadline,
                                                             std::int64_t window_size)>;

struct FeedbackTailInput {
  const Rows* ordered = nullptr;
  std::int64_t top_k = 0;
  const AdmissionRanks* feedback_admission_ranks = nullptr;
  const std::vector<std::string>* feedback_anchors = nullptr;
  const std::vector<Json>* feedback_anchor_details = nullptr;
  const Rows* extra_candidates = nullptr;
  const KeySet* visible_result_keys = nullptr;
  const KeySet* protected_selection_keys = nullptr;  // null: none
};
// Restores at most one feedback-admitted row naming an uncovered anchor: (page, diagnostics).
using FeedbackTailGuard = std::function<std::pair<Rows, Json>(const FeedbackTailInput&)>;

// ---- Tail guards ----------------------------------------------------------------------
//
// Four repairs of the selector's page, each moving at most a bounded number of
// rows that the window already holds: tail coverage (one row covering a missing
// hop to rank five), feedback tail (one feedback-admitted row naming an anchor no
// visible title carries into the tail; also the fallback page's rescue), visible
// feedback tail and feedback top five (a feedback-confirmed fallback row the model
// demoted comes back), and relation-entity tail (up to two County-entity rows of a
// county question into ranks six and below). Each returns a new page of at most
// top_k rows with a count or diagnostics, and leaves its inputs alone.

inline constexpr double LLM_FINAL_SORT_TAIL_COVERAGE_MIN_SCORE = 0.04;
inline constexpr double LLM_FINAL_SORT_CANONICAL_MIN_SCORE = 0.03;
inline constexpr double LLM_FINAL_SORT_CANONICAL_WEAK_HEAD_MAX_SCORE = 0.06;
inline constexpr double LLM_FINAL_SORT_CANONICAL_SCORE_SLACK = 0.02;

inline constexpr std::int64_t LLM_FINAL_SORT_FEEDBACK_TAIL_MAX_ADMISSION_RANK = 18;
inline constexpr double LLM_FINAL_SORT_FEEDBACK_TAIL_MIN_SCORE = 0.03;
inline constexpr std::int64_t LLM_FINAL_SORT_VISIBLE_HEAD_COUNT = 5;

inline constexpr std::int64_t LLM_FINAL_SORT_VISIBLE_FEEDBACK_MAX_CANDIDATE_RANK = 8;
inline constexpr std::int64_t LLM_FINAL_SORT_VISIBLE_FEEDBACK_MAX_ADMISSION_RANK = 6;
inline constexpr double LLM_FINAL_SORT_VISIBLE_FEEDBACK_MIN_SCORE = 0.1;
inline constexpr double LLM_FINAL_SORT_FEEDBACK_TOP5_SCORE_SLACK = 0.1;

inline constexpr std::int64_t LLM_FINAL_SORT_RELATION_ENTITY_MAX_ADMISSION_RANK = 8;
inline constexpr std::int64_t LLM_FINAL_SORT_RELATION_ENTITY_MAX_CANDIDATE_RANK = 28;
inline constexpr double LLM_FINAL_SORT_RELATION_ENTITY_MIN_SCORE = 0.03;
inline constexpr std::size_t LLM_FINAL_SORT_RELATION_ENTITY_MAX_PROMOTIONS = 2;

// The canonical form of a row's title (title, document header, header, else the
// first title-like line of its text), case-folded; none without a usable title.
std::optional<std::string> feedback_tail_title_key(const SearchResult& row);
// A non-empty line of at most 140 characters that ends in none of ". ? !".
bool feedback_tail_content_title_like(std::string_view line);
// At most one feedback-admitted window row that mentions an anchor no visible
// title carries replaces the lowest unprotected slot from rank six down:
// (page, diagnostics).
std::pair<Rows, Json> guard_llm_final_sort_feedback_tail(const FeedbackTailInput& input);

// One fallback-page row that feedback re-admitted near the top of the window and
// the model left off the page comes back in the last slot: (page, diagnostics).
std::pair<Rows, Json> guard_llm_final_sort_visible_feedback_tail(const Rows& ordered, std::int64_t top_k,
                                                                 const AdmissionRanks* feedback_admission_ranks,
                                                                 const Rows& extra_candidates,
                                                                 const KeySet& visible_result_keys);
// One feedback-admitted row of the fallback top five that the model pushed below
// rank five goes back to rank five when its score is comparable: (page, diagnostics).
std::pair<Rows, Json> guard_llm_final_sort_feedback_top5(const Rows& ordered, const Rows& fallback,
                                                         std::int64_t top_k,
                                                         const AdmissionRanks* feedback_admission_ranks);

// Up to two feedback-admitted window rows naming a County entity take tail slots
// (ranks six and below) of a county question's page: (page, diagnostics).
std::pair<Rows, Json> guard_llm_final_sort_relation_entity_tail(std::string_view query, const Rows& ordered,
                                                                std::int64_t top_k,
                                                                const AdmissionRanks* feedback_admission_ranks,
                                                                const Rows& extra_candidates);

// One row below the head (or of the window) that covers a missing hop moves to
// rank five: (page, 1 when a row moved, else 0).
std::pair<Rows, std::int64_t> guard_llm_final_sort_tail_coverage(std::string_view query, const Rows& ordered,
                                                                 std::int64_t top_k,
                                                                 const std::vector<std::string>& feedback_anchors = {},
                                                                 const Rows& extra_candidates = {});

struct SetSufficiencyInput {
  std::string_view query;
  const Rows* ordered = nullptr;
  const Rows* candidates = nullptr;
  std::int64_t top_k = 0;
  const std::vector<std::string>* feedback_anchors = nullptr;
  const AdmissionRanks* feedback_admission_ranks = nullptr;
  const KeySet* visible_result_keys = nullptr;
  bool allow_promote = false;
};
// Swaps (or only traces) one tail row that strengthens the page's anchor set.
using SetSufficiencyGuard = std::function<std::pair<Rows, Json>(const SetSufficiencyInput&)>;

// ---- Set sufficiency ------------------------------------------------------------------

// A window row is considered only at 1-based window rank 24 or better, with a score
// of at least 0.04, and displaces only a row whose score it comes within 0.06 of.
// The first five page positions are never swapped.
inline constexpr std::int64_t LLM_FINAL_SORT_SET_SUFFICIENCY_MAX_CANDIDATE_RANK = 24;
inline constexpr double LLM_FINAL_SORT_SET_SUFFICIENCY_MIN_SCORE = 0.04;
inline constexpr double LLM_FINAL_SORT_SET_SUFFICIENCY_SCORE_SLACK = 0.06;
inline constexpr std::size_t LLM_FINAL_SORT_SET_SUFFICIENCY_PROTECTED_HEAD = 5;

// The values in ascending order, at most LLM_FINAL_SORT_ANCHOR_COVERAGE_SAMPLE of them.
std::vector<std::string> llm_final_sort_anchor_sample(const std::set<std::string>& values);
// The 0-based index of the tail row (position 6 or lower, the last first) that the
// candidate may replace: not a feedback admission, not clearly stronger, and not
// the only row covering one of the page's anchors; none when no slot qualifies.
std::optional<std::size_t> llm_final_sort_set_sufficiency_replacement_index(const Rows& guarded,
                                                                            const SearchResult& candidate,
                                                                            const AnchorGroups& anchor_groups,
                                                                            const KeySet& feedback_keys);
// The guard: (page of at most top_k rows, diagnostics). In trace mode
// (allow_promote false) a found swap is only reported under "would_promote".
std::pair<Rows, Json> guard_llm_final_sort_set_sufficiency(const SetSufficiencyInput& input);

// ---- Guards ---------------------------------------------------------------------------
//
// After a usable selection the document page passes a fixed chain of
// deterministic guards (guard_chain.cpp), each repairing one narrow failure of a
// model's order from the fallback page or the window; then the approved members
// are put back, the page is capped to the fallback page's file diversity, and the
// meta receives every row's provenance and every guard's counts. Each guard takes
// the page the previous one returned, never lengthens it past top_k and never
// changes its inputs. A guard slot left empty passes the page through unchanged,
// with a count of 0 or empty diagnostics.

inline constexpr std::int64_t LLM_FINAL_SORT_HEAD_GUARD_COUNT = 2;
inline constexpr std::int64_t LLM_FINAL_SORT_VISIBLE_GUARD_COUNT = 10;
inline constexpr std::int64_t LLM_FINAL_SORT_VISIBLE_GUARD_PROTECT = 2;
inline constexpr double LLM_FINAL_SORT_VISIBLE_GUARD_SCORE_SLACK = 0.03;
inline constexpr std::int64_t LLM_FINAL_SORT_RELATION_HEAD_PROTECT = 3;
inline constexpr double LLM_FINAL_SORT_RELATION_WEAK_HEAD_MAX_SCORE = 0.05;
inline constexpr double LLM_FINAL_SORT_RELATION_SCORE_MARGIN = 0.02;
inline constexpr double LLM_FINAL_SORT_RELATION_FEEDBACK_ANCHOR_MIN_SCORE = 0.04;
inline constexpr std::size_t LLM_FINAL_SORT_CANONICAL_LEAD_CHARS = 360;

// (page, count) of the counting guards; (page, diagnostics) of the others.
using GuardCount = std::pair<Rows, std::int64_t>;
using GuardDiag = std::pair<Rows, Json>;

// Keeps at least the fallback head's two rows in the first two slots unless
// feedback admitted (or the selector chose from the evidence-state lane) the rows
// that replaced them: (page, fallback head rows put back).
GuardCount guard_llm_final_sort_head(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                     const AdmissionRanks* feedback_admission_ranks = nullptr,
                                     const KeySet* protected_selection_keys = nullptr);
// Puts back fallback rows of the visible top (its first ten rows) that an
// ordinary, not clearly stronger row pushed out of it: (page, rows put back).
GuardCount guard_llm_final_sort_visible_top(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                            const AdmissionRanks* feedback_admission_ranks = nullptr,
                                            const std::vector<std::string>& feedback_anchors = {},
                                            const KeySet* protected_selection_keys = nullptr);

// Whether a feedback term of at least four characters occurs in the row's
// relation text (case-folded substring).
bool llm_final_sort_feedback_anchor_hit(const SearchResult& row, const std::vector<std::string>& feedback_anchors);
// "score_margin" when the row carries the query's spouse or feature wording,
// "feedback_anchor" for a family relation backed by a feedback term, else none.
std::optional<std::string> llm_final_sort_relation_promotion_kind(std::string_view query, const SearchResult& row,
                                                                  const std::vector<std::string>& feedback_anchors = {});
// Seats rows carrying the query's relation wording into weak rank 4 and 5 slots:
// (page, rows promoted).
GuardCount guard_llm_final_sort_relation_tail(std::string_view query, const Rows& ordered, std::int64_t top_k,
                                              const std::vector<std::string>& feedback_anchors = {},
                                              const Rows& extra_candidates = {});

// A proper-name anchor reduced to its token keys: (anchor text, keys).
using SpecificAnchor = std::pair<std::string, std::vector<std::string>>;
// The token keys (case-folded, edge marks and trailing "s" cut) of a multi-word
// anchor whose every meaningful token is capitalised; empty otherwise.
std::vector<std::string> llm_final_sort_specific_anchor_tokens(std::string_view anchor);
// The token keys of a text.
std::unordered_set<std::string> llm_final_sort_text_token_set(std::string_view text);
// The anchors whose every token key occurs in the row's relation text, in order.
std::vector<std::string> llm_final_sort_specific_anchor_hits(const std::vector<SpecificAnchor>& specific_anchors,
                                                             const SearchResult& row);
// The encyclopedic display form of an anchor (white space collapsed, edge marks
// and one leading "the" cut) when it has two tokens and is neither stop words only
// nor a continent-sized name.
std::optional<std::string> llm_final_sort_canonical_anchor(std::string_view anchor);
// The canonical forms that open a line of the text's first 360 characters in lead
// shape ("Name (", "Name,", "Name/", "Name is|are|was|were"), each folded form once.
std::vector<std::string> llm_final_sort_canonical_anchor_hits(std::string_view text,
                                                              const std::vector<std::string>& anchors);

// Guard slots of the chain, with the inputs each guard reads.
using HeadGuard = std::function<GuardCount(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                           const AdmissionRanks* feedback_admission_ranks,
                                           const KeySet* protected_selection_keys)>;
using VisibleTopGuard = std::function<GuardCount(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                                 const AdmissionRanks* feedback_admission_ranks,
                                                 const std::vector<std::string>& feedback_anchors,
                                                 const KeySet* protected_selection_keys)>;
// The relation-tail and tail-coverage guards.
using WindowTailGuard = std::function<GuardCount(std::string_view query, const Rows& ordered, std::int64_t top_k,
                                                 const std::vector<std::string>& feedback_anchors,
                                                 const Rows& extra_candidates)>;
using VisibleFeedbackTailGuard = std::function<GuardDiag(const Rows& ordered, std::int64_t top_k,
                                                         const AdmissionRanks* feedback_admission_ranks,
                                                         const Rows& extra_candidates,
                                                         const KeySet& visible_result_keys)>;
using FeedbackTop5Guard = std::function<GuardDiag(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                                  const AdmissionRanks* feedback_admission_ranks)>;
using RelationEntityTailGuard = std::function<GuardDiag(std::string_view query, const Rows& ordered,
                                                        std::int64_t top_k,
                                                        const AdmissionRanks* feedback_admission_ranks,
                                                        const Rows& extra_candidates)>;
// Puts approved members missing from the page back into its lowest slots not held
// by another approved member: (page, members put back).
using MembershipRestore =
    std::function<GuardCount(const Rows& page, const Rows& selected_candidates, std::int64_t top_k)>;

// The restore itself: each missing candidate, in the order given, takes the lowest
// page row that no candidate holds (or an empty slot below top_k); a candidate
// with no such row is not put back. (page, candidates put back).
GuardCount restore_llm_selected_candidates(const Rows& page, const Rows& selected_candidates, std::int64_t top_k);

// ---- State-selector delta ---------------------------------------------------------------
//
// Of the evidence-state selector's page only the membership of its state rows is
// applied to the legacy page; its reordering of legacy rows is ignored.

// {"admitted": 0, "admitted_files": [], "displaced_files": []}, a new object.
Json empty_state_selector_delta();
// Seats the chosen state rows of the selector page's first top_k rows at their
// selector position, never above max(0, (top_k + 1) / 2 - 1) and never from a file
// of the legacy head above that position; legacy rows of a seated file leave, the
// rest keep their order. The page is never longer than the legacy page:
// (page, {"admitted", "admitted_files", "displaced_files"}).
std::pair<Rows, Json> apply_state_selector_delta(const Rows& baseline, const Rows& selector_page,
                                                 const KeySet& selected_state_keys, std::int64_t top_k);
// The delta, published only when the terminal tail gate keeps every row of the
// changed page; otherwise the exact legacy page, with the gate's drop counts
// ("terminal_tail_dropped", "terminal_tail_rejected", "terminal_tail_legacy_rejected").
std::pair<Rows, Json> apply_state_selector_delta_with_terminal_quality(const std::string& query, const Rows& baseline,
                                                                       const Rows& selector_page,
                                                                       const KeySet& selected_state_keys,
                                                                       std::int64_t top_k, bool code_mode);

// What the document guard chain reads of the stage after acceptance and fill.
struct GuardChainInput {
  std::string_view query;
  std::int64_t top_k = 0;
  const Rows* fallback = nullptr;
  const KeySet* fallback_keys = nullptr;
  const AdmissionRanks* feedback_admission_ranks = nullptr;
  const std::vector<std::string>* feedback_anchors = nullptr;
  const std::vector<Json>* feedback_anchor_details = nullptr;
  const KeySet* selector_only_keys = nullptr;
  bool protect_visible_top = false;
  const Rows* prompt_candidates = nullptr;
  const Rows* guard_candidates = nullptr;
  const std::vector<std::string>* selected_ids = nullptr;
  const KeySet* selected_keys = nullptr;
  const Rows* selected_candidates = nullptr;
  bool membership_guard_enabled = true;
  const Rows* membership_candidates = nullptr;
  const KeySet* membership_keys = nullptr;
};

// The document decision judge of local_search/doc_decision_judge as the final
// sort's judge.
DocDecisionJudge doc_decision_judge_seam();
// guard_llm_final_sort_feedback_tail as a seam.
FeedbackTailGuard feedback_tail_guard_seam();

struct FinalSortSeams {
  DocDecisionJudge decision_judge = doc_decision_judge_seam();
  // Used on the selector's page and by the fallback page's rescue.
  FeedbackTailGuard feedback_tail_guard = feedback_tail_guard_seam();
  SetSufficiencyGuard set_sufficiency_guard = guard_llm_final_sort_set_sufficiency;
  HeadGuard head_guard = guard_llm_final_sort_head;
  VisibleTopGuard visible_top_guard = guard_llm_final_sort_visible_top;
  WindowTailGuard relation_tail_guard = guard_llm_final_sort_relation_tail;
  WindowTailGuard tail_coverage_guard = guard_llm_final_sort_tail_coverage;
  VisibleFeedbackTailGuard visible_feedback_tail_guard = guard_llm_final_sort_visible_feedback_tail;
  FeedbackTop5Guard feedback_top5_guard = guard_llm_final_sort_feedback_top5;
  RelationEntityTailGuard relation_entity_tail_guard = guard_llm_final_sort_relation_entity_tail;
  MembershipRestore restore_selected_candidates = restore_llm_selected_candidates;
};

// The guard chain, the restore of approved members, the diversity cap and the
// page meta of a document selection: the page to publish.
Rows run_llm_final_sort_guard_chain(const Rows& ordered, const GuardChainInput& input, const FinalSortSeams& seams,
                                    Json& meta);

// Copies the feedback-tail diagnostics into the stage meta (defaults 0; the
// promoted-row entries only after a promotion).
void record_llm_final_sort_feedback_tail_meta(Json& meta, const Json& diag);
// Copies the set-sufficiency diagnostics into the stage meta.
void record_llm_final_sort_set_sufficiency_meta(Json& meta, const Json& diag);

// ---- Stage helpers --------------------------------------------------------------------

// The first row of each result key, stopping at `limit` rows.
Rows unique_results(const Rows& rows, std::optional<std::size_t> limit = std::nullopt);

// The page capped to the fallback page's per-file multiplicity (a new file once),
// refilled only from the fallback page: (page, rows dropped).
std::pair<Rows, std::int64_t> cap_llm_final_sort_page_diversity(const Rows& page, const Rows& fallback,
                                                                std::int64_t top_k,
                                                                const KeySet* protected_keys = nullptr);

// The fallback page's deterministic rescue: feedback-tail guard, then an always
// allowed set-sufficiency swap; writes their diagnostics into `meta`.
Rows apply_llm_final_sort_fallback_feedback_guard(std::string_view query, const Rows& fallback, const Rows& candidates,
                                                  std::int64_t top_k, Json& meta,
                                                  const AdmissionRanks& feedback_admission_ranks,
                                                  const std::vector<std::string>& feedback_anchors,
                                                  const std::vector<Json>& feedback_anchor_details,
                                                  const FinalSortSeams& seams);

// ---- The stage --------------------------------------------------------------------------

inline constexpr std::string_view PROFILE_MULTIHOP_DOCUMENT = "multihop_document";
inline constexpr std::string_view PROFILE_CODE_LOCALIZATION = "code_localization";

struct FinalSortOptions {
  std::int64_t top_k = 0;
  std::optional<Rows> fallback_results;
  std::optional<AdmissionRanks> feedback_admission_ranks;
  std::vector<std::string> feedback_anchors;
  std::vector<Json> feedback_anchor_details;
  std::vector<Json> evidence_states;
  std::optional<StateMeta> state_candidate_meta;
  std::optional<KeySet> selector_only_keys;
  bool protect_visible_top = false;
  bool enforce_terminal_quality = false;
  bool terminal_quality_allow_raw_evidence_with_low_rerank = true;
  std::string ranking_profile = std::string(PROFILE_MULTIHOP_DOCUMENT);
  std::optional<double> timeout_s;
  rt::deadline::Deadline deadline;
  FinalSortSeams seams;
};

// The late listwise selector stage: (page of at most top_k rows, stage meta).
// Failures of the route, the clients and the selector call never propagate.
std::pair<Rows, Json> apply_llm_final_sort(const std::string& query, const Rows& candidates,
                                           clients::Clients& clients, const FinalSortOptions& options);

}  // namespace kavri::local_search::llm_final_sort
