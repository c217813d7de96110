// Helpers shared by the sources of the final-sort module only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The first n rows (none for n <= 0, all when n exceeds them).
inline std::vector<models::SearchResult> head(const std::vector<models::SearchResult>& rows, std::int64_t n) {
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(rows.size())));
  return std::vector<models::SearchResult>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
}

inline shared::NoIndexResultKeySet keys_of(const std::vector<models::SearchResult>& rows) {
  shared::NoIndexResultKeySet keys;
  for (const models::SearchResult& row : rows) keys.insert(shared::noindex_result_key(row));
  return keys;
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
// Records whether `promoted` reached `final_rows`, with its file and its two ranks,
// as the feedback tail guards report a promotion.
void record_promotion(nlohmann::ordered_json& diag, const std::vector<models::SearchResult>& final_rows,
                      const models::SearchResult& promoted, std::int64_t admission_rank,
                      std::int64_t candidate_rank);
// Adds one to an integer counter (a boolean counts as 0 or 1); any other stored
// value becomes 1.
void bump(nlohmann::ordered_json& diag, const char* name);

}  // namespace kavri::local_search::llm_final_sort::detail
