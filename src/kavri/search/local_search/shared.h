// Leaf helpers shared by the local search driver and its code-mode stages.
//
// to_result is the one door through which a candidate window (CandidateChunk)
// becomes a result row (SearchResult): the fusion and ranking steps, the code
// rescues' candidate hits and the normal-mode bridge pass all convert through it,
// handing over the score under which the row enters their list. Once rows exist,
// the feedback round, the bridge pass, chain completion, the model final sort and
// the final rescue recognise "the same retrieve unit" across copies, re-renders
// and rescoring by noindex_result_key, which reads only where the unit sits and
// what kind of unit it is, never its text or scores. Beside them: the searchable
// text of a row, its strongest pre-rerank signal, the request-scoped on/off
// switch, bounded samples of distinct strings and file paths for traces, and the
// path overlap score that candidate building stamps on every candidate as its
// path_score.
//
// Everything here is pure apart from env_flag_enabled, which reads the request
// environment of the calling context (stage workers inherit it). Nothing here
// depends on the sibling code-rescue modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kavri/core/models/models.h"

namespace kavri::local_search::shared {

using models::CandidateChunk;
using models::SearchResult;

// ---- Candidate to result ------------------------------------------------------

// A fresh row for `chunk`: chunk_id -1, no section, the candidate's texts and
// provenance as it holds them, the retrieve span equal to its lines, `score` as
// the row's seat and `vec`/`fts` as its dense and lexical scores. The candidate's
// lexical_score, remote metadata and match terms are not carried; its web
// metadata only decides is_web and web_url. The row owns its degrade-reason list.
SearchResult to_result(const CandidateChunk& chunk, double score, double vec = 0.0, double fts = 0.0);

// ---- Result identity ------------------------------------------------------------

// The separator of the four texts of a unit tag (U+001F, unit separator).
inline constexpr std::string_view SOURCE_UNIT_SEPARATOR = "\x1f";

// The render-independent identity of one retrieve unit: where it is (file and
// locator range) and what kind of unit it is. Compared and hashed as a whole.
struct NoIndexResultKey {
  std::string file_path;
  std::int64_t locator_start = 0;
  std::int64_t locator_end = 0;
  // locator kind ("chunk", "section" or "span"), result type, source kind (or
  // "raw_text"), text owner (or "raw"), joined by SOURCE_UNIT_SEPARATOR.
  std::string source_unit;

  friend bool operator==(const NoIndexResultKey&, const NoIndexResultKey&) = default;
  friend auto operator<=>(const NoIndexResultKey&, const NoIndexResultKey&) = default;
};

struct NoIndexResultKeyHash {
  std::size_t operator()(const NoIndexResultKey& key) const noexcept;
};

using NoIndexResultKeySet = std::unordered_set<NoIndexResultKey, NoIndexResultKeyHash>;

// An index chunk (chunk_id >= 0) by its id, else a section by its id, else the
// retrieve span (each end falling back on the displayed line of its own side).
NoIndexResultKey noindex_result_key(const SearchResult& result);

// ---- Result helpers -------------------------------------------------------------

// title, header and content, each when present and non-empty, joined by "\n".
std::string noindex_result_text(const SearchResult& result);

// The largest of source_score, fts_score, vec_score and 0.0.
double noindex_prerank_quality(const SearchResult& result);

// Whether the request-scoped switch `name` is on: its value, stripped and
// lower-cased, is "1", "true", "yes" or "on". Unset or empty is off.
bool env_flag_enabled(std::string_view name);

namespace detail {
// The text of one sampled value: an absent value is the empty text.
inline std::string_view sample_text(std::string_view value) { return value; }
inline std::string_view sample_text(const std::string& value) { return value; }
inline std::string_view sample_text(const char* value) { return value ? std::string_view(value) : std::string_view(); }
inline std::string_view sample_text(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}
inline std::string_view sample_text(const std::optional<std::string_view>& value) {
  return value ? *value : std::string_view();
}

// Collects distinct stripped non-empty texts until it holds `limit` of them.
class UniqueSample {
 public:
  explicit UniqueSample(std::int64_t limit) : limit_(limit < 1 ? 1 : static_cast<std::size_t>(limit)) {}
  // Offers one value; true once the sample is full.
  bool offer(std::string_view value);
  bool full() const noexcept { return sample_.size() >= limit_; }
  std::vector<std::string> take() && { return std::move(sample_); }

 private:
  std::size_t limit_;
  std::vector<std::string> sample_;
  std::unordered_set<std::string> seen_;
};

template <class Row>
const std::string& row_file_path(const Row& row) {
  if constexpr (requires { row.file_path; }) {
    return row.file_path;
  } else {
    return row->file_path;  // shared or raw pointers to rows
  }
}
}  // namespace detail

// Up to `limit` (at least 1) distinct texts of `values` in input order, each
// stripped, empty and absent values skipped. Stops reading the input as soon as
// the sample is full, so a lazily produced range is not drawn beyond that.
template <class Range>
std::vector<std::string> sample_unique_strings(Range&& values, std::int64_t limit) {
  detail::UniqueSample sample(limit);
  for (auto&& value : values) {
    if (sample.offer(detail::sample_text(value))) break;
  }
  return std::move(sample).take();
}

// The distinct-string sample of the rows' file paths (candidates, results, or
// pointers to either).
template <class Rows>
std::vector<std::string> file_sample(const Rows& rows, std::int64_t limit) {
  detail::UniqueSample sample(limit);
  for (const auto& row : rows) {
    if (sample.offer(detail::row_file_path(row))) break;
  }
  return std::move(sample).take();
}

// ---- Path overlap ---------------------------------------------------------------

// The token and its singular guesses ("queries" -> query, querie; "classes" ->
// class, classe; "files" -> file).
std::set<std::string> path_overlap_token_variants(std::string_view token);

// The share of the keywords' distinct path tokens that meet a token of `file_path`
// (plural endings folded on the path side); 0.0 when either side has no token.
double path_overlap_score(std::string_view file_path, const std::vector<std::string>& keywords);

}  // namespace kavri::local_search::shared
