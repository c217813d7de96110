// The head-reference stages of a code page: the head of the page arbitrates its
// visible tail.
//
// Agents read on from an entry file along what it imports, links or names by path;
// the reranker scores each window alone and cannot see that one file leads to
// another. So the first files of a code page (the head) decide which files may
// compete for a tail slot, and the judge's score decides every swap:
//   - page_head_files and ReferenceIndex (reference_index.cpp) say which files form
//     the head and, by string alone, whether a head file references a candidate's
//     display path (module references, Markdown links, literal paths);
//   - judge_head_reference_neighbors (neighbors.cpp) reads a few head-referenced
//     files that no judge has read, one keyword window each, and scores them in one
//     judge call together with the unread visible tail rows;
//   - apply_head_reference_fill (fill.cpp) seats referenced finalize-window files
//     that score at least as high as the tail row they replace, then neighbour rows
//     that beat a tail row by a margin in log-odds, at most MAX_FILLS per call.
// Callers: the finalize stage of local search, on a code page with code rescues on
// and a query that is not shaped like a pasted issue, runs the neighbour judging and
// then the fill after its terminal weak-tail gate, through its FinalizeStages slots
// (bound in finalize_wiring.cpp). Nothing here raises for a missing, unreadable or
// oversized file; it reads fewer files. Rows handed in are never changed.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
#include "kavri/search/local_search/page.h"

namespace kavri::local_search::code_reference_fill {

using models::SearchResult;
using page::StageOutcome;
using Rows = std::vector<SearchResult>;

// ---- constants ------------------------------------------------------------------

inline constexpr std::int64_t VISIBLE_PAGE = 10;
inline constexpr std::size_t HEAD_FILES = 7;
inline constexpr std::size_t MAX_FILLS = 3;
inline constexpr std::size_t NEIGHBOR_JUDGE_BUDGET = 8;
inline constexpr std::int64_t NEIGHBOR_WINDOW_LINES = 50;
inline constexpr double NEIGHBOR_PRIOR = 0.055;
inline constexpr double TAIL_PRIOR = 0.135;
inline constexpr std::int64_t NEIGHBOR_MAX_BYTES = 2000000;

// The clamped log-odds of a probability: p clamped into [1e-06, 0.999999], then
// ln(p / (1 - p)).
double logit(double p);

// The log-odds by which a never-judged neighbour must beat the tail row it
// displaces: the prior gap between a tail row and such a neighbour (odds about 2.68).
extern const double NEIGHBOR_LOGIT_MARGIN;

// A row's own reranker evidence: rerank_norm when present, else a non-zero
// rerank_score; none when the judge never read the row.
std::optional<double> judge_score(const SearchResult& row);

// ---- page head and reference index ------------------------------------------------

// The first HEAD_FILES distinct files of the first min(top_k, VISIBLE_PAGE) rows,
// in first-appearance order.
std::vector<std::string> page_head_files(const Rows& rows, std::int64_t top_k);

// The row path relative to the query root in POSIX form when it names a file below
// the root; otherwise the path itself with empty and "." segments dropped.
std::string display(const std::string& file_path, const std::filesystem::path& query_root);

// "a.b" / "a/b/" / "crate::a::b" -> "a/b".
std::string ref_key(std::string_view ref);
// The path without its last extension; a package surface (index, mod, __init__)
// stands for its directory ("." at the root).
std::string module_key(std::string_view display_path);

// What head files reference, as four sets of strings matched against candidate
// display paths. The index only grows; the index of several files is the
// field-by-field union of each file's own index.
class ReferenceIndex {
 public:
  std::set<std::string> suffix_keys;
  std::set<std::string> exact_keys;
  std::set<std::string> exact_paths;
  std::set<std::pair<std::string, std::string>> local_keys;  // (directory, name)

  // Adds the references of one head file, given by its display path and text.
  void add_file(const std::string& display_path, std::string_view text);
  // Whether an added head file references the file at display_path.
  bool matches(const std::string& display_path) const;
  // The sum of the four sets' sizes; 0 when the head references nothing.
  std::size_t size() const noexcept;
  // Adds every element of `other`.
  void unite(const ReferenceIndex& other);
};

// The index of the given head files' text (files that do not resolve, cannot be
// read or exceed the relation byte cap add nothing).
ReferenceIndex head_references(const std::vector<std::string>& head_files, const std::filesystem::path& query_root);

// ---- neighbour judging ------------------------------------------------------------

// The search's ripgrep-visible files (absolute paths), or none.
using Universe = std::function<std::optional<std::vector<std::filesystem::path>>()>;
// Batch position -> score, or none when no scores could be had.
using NeighborJudge = std::function<std::optional<std::map<std::size_t, double>>(const Rows&)>;
using KeywordWeightMap = std::map<std::string, double>;

// The 1-based inclusive window of NEIGHBOR_WINDOW_LINES lines that covers the most
// keyword weight (each keyword once per window); the file's head without hits.
std::pair<std::int64_t, std::int64_t> best_keyword_window(const std::vector<std::string>& lines,
                                                          const KeywordWeightMap& keyword_weights);

// Reads at most NEIGHBOR_JUDGE_BUDGET head-referenced universe files that are off
// the visible page and unread by any judge, one keyword window each, and scores them
// with the unread visible tail rows in one judge call. Returns the scored rows (the
// score in rerank_score and rerank_norm) and the diagnostics; no rows when the
// universe, the judge or every score is missing.
std::pair<Rows, nlohmann::ordered_json> judge_head_reference_neighbors(
    const Rows& results, const Rows& finalize_rows, const std::optional<std::filesystem::path>& query_root,
    std::int64_t top_k, const KeywordWeightMap& keyword_weights, const Universe& universe,
    const NeighborJudge& judge);

// ---- tail fill --------------------------------------------------------------------

// Seats head-referenced files in the visible tail: finalize-window files scoring at
// least the victim's score, then neighbour rows beating the victim by
// NEIGHBOR_LOGIT_MARGIN; at most MAX_FILLS swaps, never a head or protected row.
// The list keeps its length; placements are RELATION, in fill order. `file_type`
// is accepted and not consulted: the caller confines the stage to code pages.
StageOutcome apply_head_reference_fill(const Rows& results, const Rows& finalize_rows,
                                       const std::optional<std::filesystem::path>& query_root, std::int64_t top_k,
                                       const std::optional<std::string>& file_type,
                                       const std::set<std::string>& protected_files = {},
                                       const Rows& neighbor_rows = {});

}  // namespace kavri::local_search::code_reference_fill
