// Code counterpart promotion: the source file a top-ranked test exercises is seated
// directly ahead of it, moved up when it ranks lower, inserted when retrieval never
// found it.
#include <algorithm>
#include <map>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;
using page::Placement;
using page::PlacementKind;

namespace {

// Scans the leading rows of a result page for support files and seats at most one counterpart
// source file directly before each. All edits go to the copy held in the outcome, so an early exit
// returns the input rows with only a reason set. Every seat shifts later rows, so the row
// positions, the distinct-file ranking and the scan bound are worked out again from the current
// page instead of being carried over. A counterpart that would newly enter the first page of
// distinct files must first pass the query-term comparison.
nlohmann::ordered_json promotion_diag() {
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  diag["promoted_files"] = nlohmann::ordered_json::array();
  diag["inserted_files"] = nlohmann::ordered_json::array();
  diag["support_files"] = nlohmann::ordered_json::array();
  return diag;
}

// Keeps first-appearance order, so an index here is a rank among unique files, not a row index:
// rows a, b, a, c give a, b, c.
std::vector<std::string> distinct_files(const std::vector<SearchResult>& rows) {
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const SearchResult& row : rows) {
    if (seen.insert(row.file_path).second) files.push_back(row.file_path);
  }
  return files;
}

// Whether a counterpart joining a saturated page beats the page's last unique file
// on query-term evidence.
bool beats_page_bottom(const std::vector<SearchResult>& working, std::size_t top_k, const fs::path& counterpart,
                       const std::string& display, const std::vector<std::string>& terms,
                       const fs::path& query_root) {
  const std::vector<std::string> files = distinct_files(working);
  // With fewer distinct files than top_k the newcomer pushes none off the page. The test also
  // keeps the index below in range.
  if (files.size() < top_k) return true;
  if (terms.empty()) return true;
  const std::string& bottom = files[top_k - 1];
  const types::CodeFileRescueEvidence mine =
      code_relation_helpers::code_neighbor_file_evidence(counterpart, display, terms);
  const std::optional<fs::path> bottom_abs = paths::resolve_match_file(bottom, query_root);
  // When the bottom file cannot be resolved there is nothing to measure against, so a single
  // matching term is enough.
  if (!bottom_abs) return mine.matches >= 1;
  const types::CodeFileRescueEvidence theirs =
      code_relation_helpers::code_neighbor_file_evidence(*bottom_abs, bottom, terms);
  // The newcomer must lead by the whole margin; a tie keeps the current page.
  return mine.matches >= theirs.matches + FINAL_SOURCE_EVIDENCE_BACKFILL_MATCH_MARGIN;
}

bool among_first_distinct(const std::vector<SearchResult>& working, std::size_t top_k, const std::string& file) {
  const std::vector<std::string> files = distinct_files(working);
  // Clamped because the page may hold fewer distinct files than top_k, and the iterators below
  // must not pass the end.
  const std::size_t limit = std::min(top_k, files.size());
  return std::find(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(limit), file) !=
         files.begin() + static_cast<std::ptrdiff_t>(limit);
}

}  // namespace

StageOutcome apply_code_counterpart_promotion(const std::vector<SearchResult>& results,
                                              const std::optional<fs::path>& query_root, std::int64_t top_k,
                                              const std::optional<std::string>& file_type, std::string_view query) {
  // The rows are copied here; the returned page can be longer than top_k, since insertions are not
  // trimmed in this function.
  StageOutcome outcome{results, promotion_diag(), {}};
  if (!query_root) {
    outcome.diag["reason"] = "no_query_root";
    return outcome;
  }
  // Must precede the cast to an unsigned page size, where a negative top_k would turn into a huge
  // number.
  if (top_k <= 0 || results.empty()) {
    outcome.diag["reason"] = "empty_results";
    return outcome;
  }
  if (!code_paths::is_rescuable_code_file_type(file_type)) {
    outcome.diag["reason"] = "non_code_file_type";
    return outcome;
  }

  const auto page_size = static_cast<std::size_t>(top_k);
  std::vector<SearchResult>& working = outcome.rows;
  const std::vector<std::string> terms =
      query.empty() ? std::vector<std::string>{} : code_paths::code_file_rescue_query_terms(query);
  std::vector<Placement> placements;
  std::vector<std::string> support_files;

  // Reads the size of the working page at call time, so it has to be called again after an
  // insertion.
  auto scan_bound = [&] { return std::min({page_size, CODE_COUNTERPART_PROMOTION_WINDOW, working.size()}); };
  std::size_t support_idx = 0;
  std::size_t promotions = 0;
  std::size_t support_scan = scan_bound();
  while (support_idx < support_scan && promotions < CODE_COUNTERPART_PROMOTION_LIMIT) {
    // Path and score are copied, not referenced, because the erase and insert below move the rows.
    const std::string support_path = working[support_idx].file_path;
    const double support_score = working[support_idx].score;
    if (!code_paths::is_code_support_path(support_path)) {
      ++support_idx;
      continue;
    }
    const std::vector<fs::path> counterparts =
        code_relation_helpers::code_support_counterpart_paths(support_path, *query_root, file_type);
    if (counterparts.empty()) {
      ++support_idx;
      continue;
    }
    // emplace ignores repeats, so each file maps to its first row. The map is rebuilt for every
    // support row because earlier seats shift positions.
    std::map<std::string, std::size_t> first_index;
    for (std::size_t i = 0; i < working.size(); ++i) first_index.emplace(working[i].file_path, i);

    bool seated = false;
    for (const fs::path& counterpart : counterparts) {
      const std::optional<std::string> display = paths::display_path_from_abs(counterpart, *query_root);
      if (!display || !code_paths::is_rescuable_code_source_path(*display) ||
          !code_paths::path_matches_file_type(*display, file_type)) {
        continue;
      }
      const auto existing = first_index.find(*display);
      const double new_score = support_score + CODE_COUNTERPART_SEAT_STEP;
      // A file already among the first distinct files only changes its order there, so it skips
      // the evidence test.
      const bool changes_membership = !among_first_distinct(working, page_size, *display);
      if (changes_membership && !beats_page_bottom(working, page_size, counterpart, *display, terms, *query_root)) {
        continue;
      }
      if (existing != first_index.end()) {
        const std::size_t index = existing->second;
        // Leaves a file that already stands ahead of the support row, or one ranked too deep, and
        // tries the next counterpart.
        if (index <= support_idx || index >= CODE_COUNTERPART_PROMOTION_MAX_RANK) continue;
        SearchResult moved =
            models::copy_search_result(working[index], [&](SearchResult& r) { r.score = new_score; });
        // Since index is greater than support_idx, the erase leaves the support row's position
        // valid for the insert. The row was copied beforehand.
        working.erase(working.begin() + static_cast<std::ptrdiff_t>(index));
        working.insert(working.begin() + static_cast<std::ptrdiff_t>(support_idx), std::move(moved));
        placements.push_back({*display, PlacementKind::PROMOTED});
      } else {
        std::optional<SearchResult> row = code_paths::result_from_code_file(counterpart, *display, new_score);
        if (!row) continue;
        working.insert(working.begin() + static_cast<std::ptrdiff_t>(support_idx), std::move(*row));
        placements.push_back({*display, PlacementKind::INSERTED});
      }
      support_files.push_back(support_path);
      ++promotions;
      // Steps over the new seat and the support row it pushed down: a seat at 3 puts the support
      // row at 4, and the scan resumes at 5.
      support_idx += 2;
      support_scan = scan_bound();
      seated = true;
      break;
    }
    if (!seated) ++support_idx;
  }

  if (placements.empty()) {
    outcome.diag["reason"] = "no_counterpart_promoted";
    return outcome;
  }
  outcome.diag["fired"] = true;
  outcome.diag["reason"] = "promoted";
  outcome.diag["promoted_files"] = page::placement_files(placements, PlacementKind::PROMOTED);
  outcome.diag["inserted_files"] = page::placement_files(placements, PlacementKind::INSERTED);
  outcome.diag["support_files"] = support_files;
  // Moved last, because the two lists above are still read from it.
  outcome.placements = std::move(placements);
  return outcome;
}

}  // namespace kavri::local_search::code_rescue
