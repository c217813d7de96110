// The tail guards of the final sort: four deterministic repairs that run after
// the selector model has ordered the page, each moving at most a bounded number
// of rows that the candidate window already holds, never retrieving anything.
//
// - Tail coverage: one row below the head that covers a missing hop (a specific
//   query entity, an encyclopedic lead of an anchor, a border, abbreviation or
//   feature answer) is moved to rank five.
// - Feedback tail: one feedback-admitted row that mentions a feedback anchor no
//   visible title carries takes a tail slot; it also rescues the fallback page
//   when the model gave no usable order (feedback_tail_guard_seam).
// - Visible feedback tail and feedback top five: a fallback-page row that
//   feedback confirmed and the model dropped comes back in the last slot, or a
//   demoted fallback top-five row comes back to rank five.
// - Relation-entity tail: for county questions, up to two feedback-admitted rows
//   naming a County entity are seated in ranks six and below.
//
// Each guard returns a new page of at most top_k rows with a count or a
// diagnostics object, and leaves its inputs alone. The guard chain of the stage
// calls them in this order and copies their diagnostics into the stage meta.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {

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

// ---- Relation evidence and strict anchors ---------------------------------------------

// Whether a feedback term of at least four characters occurs in the row's
// relation text (case-folded substring).
bool llm_final_sort_feedback_anchor_hit(const SearchResult& row, const std::vector<std::string>& feedback_anchors);
// "score_margin" when the row carries the query's spouse or feature wording,
// "feedback_anchor" for a family relation backed by a feedback term, else none.
std::optional<std::string> llm_final_sort_relation_promotion_kind(std::string_view query, const SearchResult& row,
                                                                  const std::vector<std::string>& feedback_anchors = {});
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

// ---- Feedback tail ----------------------------------------------------------------

// The canonical form of a row's title (title, document header, header, else the
// first title-like line of its text), case-folded; none without a usable title.
std::optional<std::string> feedback_tail_title_key(const SearchResult& row);
// A non-empty line of at most 140 characters that ends in none of ". ? !".
bool feedback_tail_content_title_like(std::string_view line);
// At most one feedback-admitted window row that mentions an anchor no visible
// title carries replaces the lowest unprotected slot from rank six down:
// (page, diagnostics).
std::pair<Rows, Json> guard_llm_final_sort_feedback_tail(const FeedbackTailInput& input);
// The feedback-tail guard as the fallback rescue's seam.
FeedbackTailGuard feedback_tail_guard_seam();

// ---- Visible feedback tail and feedback top five ------------------------------------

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

// ---- Relation-entity tail ----------------------------------------------------------------

// Up to two feedback-admitted window rows naming a County entity take tail slots
// (ranks six and below) of a county question's page: (page, diagnostics).
std::pair<Rows, Json> guard_llm_final_sort_relation_entity_tail(std::string_view query, const Rows& ordered,
                                                                std::int64_t top_k,
                                                                const AdmissionRanks* feedback_admission_ranks,
                                                                const Rows& extra_candidates);

// ---- Tail coverage ----------------------------------------------------------------------

// One row below the head (or of the window) that covers a missing hop moves to
// rank five: (page, 1 when a row moved, else 0).
std::pair<Rows, std::int64_t> guard_llm_final_sort_tail_coverage(std::string_view query, const Rows& ordered,
                                                                 std::int64_t top_k,
                                                                 const std::vector<std::string>& feedback_anchors = {},
                                                                 const Rows& extra_candidates = {});

namespace detail {

// A result key as the four-element list the diagnostics carry.
Json result_key_json(const Key& key);
// Adds one to an integer counter (a boolean counts as 0 or 1); any other stored
// value becomes 1.
void bump(Json& diag, const char* name);

}  // namespace detail

}  // namespace kavri::local_search::llm_final_sort
