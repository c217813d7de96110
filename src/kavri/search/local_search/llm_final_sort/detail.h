// Helpers shared by the sources of the final-sort module only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
#include "kavri/search/local_search/shared.h"

namespace kavri::rt::re {
class Pattern;
}  // namespace kavri::rt::re

namespace kavri::local_search::llm_final_sort::detail {

// The fourteen punctuation marks trimmed from the ends of a feedback term.
inline constexpr std::string_view FEEDBACK_EDGE_CHARS = ".,;:?!()[]{}\"'";

inline const std::string& opt_text(const std::optional<std::string>& value) {
  static const std::string empty;
  return value ? *value : empty;
}

// display_content when non-empty, else content.
inline const std::string& shown_text(const models::SearchResult& row) {
  if (row.display_content && !row.display_content->empty()) return *row.display_content;
  return row.content;
}

const rt::re::Pattern& anchor_token_re();
const std::unordered_set<std::string>& anchor_stopwords();
std::vector<std::string> anchor_tokens(std::string_view value);
// White-space runs made one blank, ends trimmed.
std::string collapse_white(std::string_view value);
// normalize_rg_keyword, white space collapsed, feedback edge marks trimmed.
std::string clean_feedback_term(std::string_view term);
// One leading "the" and its white space removed, in any letter case.
std::string strip_leading_the(std::string_view value);

// The display text of a detail value: "" for a false value, a text as it is,
// "True", decimal numbers as Python writes them, other values as JSON.
std::string py_text(const nlohmann::ordered_json& value);

// ---- Tail guards ----------------------------------------------------------------------

// A result key as the four-element list the diagnostics carry.
nlohmann::ordered_json result_key_json(const shared::NoIndexResultKey& key);
// Adds one to an integer counter (a boolean counts as 0 or 1); any other stored
// value becomes 1.
void bump(nlohmann::ordered_json& diag, const char* name);

}  // namespace kavri::local_search::llm_final_sort::detail

namespace kavri::local_search::llm_final_sort {

// ---- Relation evidence and strict anchors, read by the tail guards ----------------------

// Whether a feedback term of at least four characters occurs in the row's
// relation text (case-folded substring).
bool llm_final_sort_feedback_anchor_hit(const models::SearchResult& row,
                                        const std::vector<std::string>& feedback_anchors);
// "score_margin" when the row carries the query's spouse or feature wording,
// "feedback_anchor" for a family relation backed by a feedback term, else none.
std::optional<std::string> llm_final_sort_relation_promotion_kind(std::string_view query,
                                                                  const models::SearchResult& row,
                                                                  const std::vector<std::string>& feedback_anchors);
// A proper-name anchor reduced to its token keys: (anchor text, keys).
using SpecificAnchor = std::pair<std::string, std::vector<std::string>>;
// The token keys (case-folded, edge marks and trailing "s" cut) of a multi-word
// anchor whose every meaningful token is capitalised; empty otherwise.
std::vector<std::string> llm_final_sort_specific_anchor_tokens(std::string_view anchor);
// The token keys of a text.
std::unordered_set<std::string> llm_final_sort_text_token_set(std::string_view text);
// The anchors whose every token key occurs in the row's relation text, in order.
std::vector<std::string> llm_final_sort_specific_anchor_hits(const std::vector<SpecificAnchor>& specific_anchors,
                                                             const models::SearchResult& row);
// The encyclopedic display form of an anchor (white space collapsed, edge marks
// and one leading "the" cut) when it has two tokens and is neither stop words only
// nor a continent-sized name.
std::optional<std::string> llm_final_sort_canonical_anchor(std::string_view anchor);
// The canonical forms that open a line of the text's first 360 characters in lead
// shape ("Name (", "Name,", "Name/", "Name is|are|was|were"), each folded form once.
std::vector<std::string> llm_final_sort_canonical_anchor_hits(std::string_view text,
                                                              const std::vector<std::string>& anchors);

}  // namespace kavri::local_search::llm_final_sort
