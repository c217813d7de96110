// The query path hint rescue: the query's own code files seated at the page's
// insertion rank, with a record that tells whether the hint scans finished.
#include <algorithm>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_hints {

namespace fs = std::filesystem;
using page::Placement;
using page::PlacementKind;

namespace {

// The score for a row inserted past the last row, where there is no displaced row to take one
// from.
constexpr double EMPTY_SLOT_SCORE = 0.5;

// All keys are set up front, so an early return yields the same record shape as a full run.
nlohmann::ordered_json initial_diag() {
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = nullptr;
  diag["hint_files"] = nlohmann::ordered_json::array();
  diag["promoted_files"] = nlohmann::ordered_json::array();
  diag["inserted_files"] = nlohmann::ordered_json::array();
  return diag;
}

}  // namespace

page::StageOutcome apply_query_path_hint_rescue(const std::vector<models::SearchResult>& results,
                                                std::string_view query, const std::optional<fs::path>& query_root,
                                                const HintRescueOptions& options) {
  page::StageOutcome outcome;
  outcome.diag = initial_diag();
  if (!code_paths::is_rescuable_code_file_type(options.file_type)) {
    outcome.diag["reason"] = "non_code_file_type";
    outcome.rows = results;
    return outcome;
  }

  // The rank stays within the page: top_k 1 gives 0, and a top_k of 0 would give -1 but is raised
  // to 0.
  std::int64_t insert_at = std::max<std::int64_t>(0, std::min(QUERY_PATH_HINT_INSERT_RANK, options.top_k - 1));
  std::set<std::string> head_paths;
  // The bound is inclusive, so with insert_at 2 the first three rows count as the head, including
  // the one an insertion would push down.
  for (std::size_t i = 0; i < results.size() && static_cast<std::int64_t>(i) <= insert_at; ++i) {
    head_paths.insert(results[i].file_path);
  }

  HintLadderOptions ladder_options;
  ladder_options.file_type = options.file_type;
  ladder_options.deadline_s = options.deadline_s;
  ladder_options.head_paths = std::move(head_paths);
  ladder_options.scanner = options.scanner;
  const std::vector<fs::path> hinted = query_code_path_hint_files(query, query_root, ladder_options);

  // Read after the ladder has run, so that the flags cover the scans made for it.
  const bool timed_out = options.scanner != nullptr && options.scanner->status.timed_out();
  const bool cut_off = options.scanner != nullptr && options.scanner->status.cut_off();
  const bool incomplete = options.scanner != nullptr && !options.scanner->complete();
  if (timed_out) outcome.diag["hint_scan_timed_out"] = true;
  if (cut_off) outcome.diag["hint_scan_cut_off"] = true;
  // The general flag is set only if neither of the more specific ones explains the gap.
  if (incomplete && !timed_out && !cut_off) outcome.diag["hint_scan_incomplete"] = true;

  if (hinted.empty()) {
    // A missing scanner is the reason only when nothing was found, since direct mentions can yield
    // files without one.
    if (options.scanner == nullptr) {
      outcome.diag["reason"] = "acquisition_scan_unavailable";
    } else if (timed_out) {
      outcome.diag["reason"] = "hint_scan_timed_out";
    } else if (cut_off || incomplete) {
      outcome.diag["reason"] = "hint_scan_incomplete";
    } else {
      outcome.diag["reason"] = "no_existing_path_hints";
    }
    outcome.rows = results;
    return outcome;
  }

  std::vector<models::SearchResult> rescued = results;
  std::vector<Placement> placements;
  for (const fs::path& file : hinted) {
    const std::optional<std::string> display =
        query_root ? paths::display_path_from_abs(file, *query_root) : std::nullopt;
    if (!display) continue;
    placements.push_back(Placement{*display, PlacementKind::QUERY_NAMED});
    // The search runs over the working rows rather than the original results, so rows placed for
    // earlier hints are seen at their current positions.
    const auto found = std::find_if(rescued.begin(), rescued.end(),
                                    [&](const models::SearchResult& row) { return row.file_path == *display; });
    const auto size = static_cast<std::int64_t>(rescued.size());
    if (found == rescued.end()) {
      // The new row takes the score of the row it pushes down, so the two tie and the insertion
      // adds no jump in score.
      const double score = insert_at < size ? rescued[static_cast<std::size_t>(insert_at)].score : EMPTY_SLOT_SCORE;
      std::optional<models::SearchResult> row = code_paths::result_from_code_file(file, *display, score);
      if (!row) continue;
      // On a page shorter than the insertion rank the row goes to the end; an iterator beyond
      // end() would be undefined behaviour.
      rescued.insert(rescued.begin() + std::min(insert_at, size), std::move(*row));
      placements.push_back(Placement{*display, PlacementKind::INSERTED});
      // Moving the slot down keeps the hints in ladder order: starting at 2, three placed files
      // land at 2, 3 and 4.
      ++insert_at;
      continue;
    }
    const std::int64_t index = found - rescued.begin();
    // A row at or above the slot keeps its place and score, and the slot does not move.
    if (index <= insert_at) continue;
    // Copied before the erase, which destroys the row and invalidates the iterator.
    models::SearchResult moved = *found;
    rescued.erase(found);
    // The row was below insert_at, so erasing it leaves this index valid and still pointing at the
    // row about to be displaced.
    const double displaced = rescued[static_cast<std::size_t>(insert_at)].score;
    rescued.insert(rescued.begin() + insert_at,
                   models::copy_search_result(moved, [&](models::SearchResult& row) { row.score = displaced; }));
    placements.push_back(Placement{*display, PlacementKind::PROMOTED});
    ++insert_at;
  }

  outcome.diag["hint_files"] = page::placement_files(placements, PlacementKind::QUERY_NAMED);
  outcome.diag["promoted_files"] = page::placement_files(placements, PlacementKind::PROMOTED);
  outcome.diag["inserted_files"] = page::placement_files(placements, PlacementKind::INSERTED);
  const bool fired = !outcome.diag["promoted_files"].empty() || !outcome.diag["inserted_files"].empty();
  outcome.diag["fired"] = fired;
  outcome.diag["reason"] = fired ? "rescued" : "hints_already_head";
  outcome.rows = std::move(rescued);
  outcome.placements = std::move(placements);
  return outcome;
}

}  // namespace kavri::local_search::code_hints
