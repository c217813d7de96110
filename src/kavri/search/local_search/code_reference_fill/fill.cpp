// The head-reference tail fill: files the page head references take visible tail
// slots when the judge scores them at least as high as the rows they replace.
//
// The reference relation only decides which files may compete; the judge's score
// decides every swap, so the stage breaks only ties the judge already leans toward.
// Two passes share one record of seated positions: finalize-window files first, on
// the finalize scores, then neighbour rows from the extra judge call, which must beat
// their victim by a margin in log-odds because such a file was never judged before.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "kavri/core/retrieval_limits.h"
#include "kavri/search/local_search/code_reference_fill/code_reference_fill.h"

namespace kavri::local_search::code_reference_fill {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using page::Placement;
using page::PlacementKind;

namespace {

// One file competing for a tail slot: the row to place and the judge score it competes with, kept
// together so sorting and comparing need not derive the score again.
struct Candidate {
  double score = 0.0;
  SearchResult row;
};

// The sort is stable, so equal scores keep their input order: finalize order for window files,
// judging order for neighbours. swap_pass relies on the descending order to stop early.
void sort_strongest_first(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
}

ordered_json files_of(const std::vector<Candidate>& candidates) {
  // Starting from an explicit array makes an empty list show as [] in the diagnostics instead of
  // null.
  ordered_json out = ordered_json::array();
  for (const Candidate& candidate : candidates) out.push_back(candidate.row.file_path);
  return out;
}

// What both passes of one call share.
struct PassState {
  // Refers to the outcome's own rows, so a swap is in the result at once and the second pass sees
  // what the first one placed.
  Rows& rows;
  std::size_t visible = 0;
  std::size_t page_size = 0;
  const std::set<std::string>& head;
  const std::set<std::string>& protected_files;
  // Page positions already filled in this call. The second pass skips them, so a neighbour cannot
  // push out a window file that was just seated.
  std::set<std::size_t> seated;
  std::vector<std::string> filled_files;
  std::vector<std::string> replaced_files;
};

using VictimScore = std::function<std::optional<double>(const std::string& file)>;
using Beats = std::function<bool(double candidate, double victim)>;

// Pairs the strongest candidate with the weakest open tail row, the next strongest with the next
// weakest, and so on until a pair fails the test. Candidates must arrive strongest first and be
// off the page. With tail scores 0.2 and 0.5, candidates 0.6 and 0.3 and a >= test, 0.6 takes the
// 0.2 slot, then 0.3 meets 0.5 and the pass ends. Returns the files seated by this pass alone.
std::vector<std::string> swap_pass(PassState& state, const std::vector<Candidate>& candidates,
                                   const VictimScore& victim_score_of, const Beats& beats) {
  struct Victim {
    double score = 0.0;
    std::size_t position = 0;
  };
  std::vector<Victim> victims;
  for (std::size_t position = state.page_size; position-- > 0;) {
    const std::string& file = state.rows[position].file_path;
    // Head and protected rows are recognised by file, so a second row of a head file further down
    // the page keeps its slot too.
    if (state.seated.count(position) || state.head.count(file) || state.protected_files.count(file)) continue;
    // A file without any judge score counts as 0.0.
    victims.push_back({victim_score_of(file).value_or(0.0), position});
  }
  // The weakest first; on equal scores the lower row on the page.
  std::stable_sort(victims.begin(), victims.end(), [](const Victim& a, const Victim& b) {
    if (a.score != b.score) return a.score < b.score;
    return a.position > b.position;
  });

  std::vector<std::string> seated_files;
  std::size_t next_victim = 0;
  for (const Candidate& candidate : candidates) {
    // filled_files spans both passes, so MAX_FILLS caps their sum: after two window fills, at most
    // one neighbour can follow.
    if (state.filled_files.size() >= MAX_FILLS || next_victim >= victims.size()) break;
    const Victim& victim = victims[next_victim++];
    // Later candidates score no higher and later victims no lower, so once one pair fails no later
    // pair can pass.
    if (!beats(candidate.score, victim.score)) break;
    // Copied before the slot is overwritten, because the victim may still have to move below the
    // page. Its file name is copied as well, since the row may be moved from before the name is
    // recorded.
    SearchResult victim_row = state.rows[victim.position];
    const std::string victim_file = victim_row.file_path;
    // Without this lookup, a candidate already listed below the page would appear twice. The start
    // is clamped because the list can be shorter than the page: 9 rows with 10 visible give an
    // empty range.
    const auto past_page = std::find_if(state.rows.begin() + static_cast<std::ptrdiff_t>(std::min(state.visible, state.rows.size())),
                                        state.rows.end(),
                                        [&](const SearchResult& row) { return row.file_path == candidate.row.file_path; });
    state.rows[victim.position] = candidate.row;
    // The victim stays in the list just past the page when the candidate's file
    // stood there; otherwise it leaves and the list keeps its length.
    if (past_page != state.rows.end()) *past_page = std::move(victim_row);
    state.seated.insert(victim.position);
    state.filled_files.push_back(candidate.row.file_path);
    seated_files.push_back(candidate.row.file_path);
    state.replaced_files.push_back(victim_file);
  }
  return seated_files;
}

ordered_json string_list(const std::vector<std::string>& items) {
  ordered_json out = ordered_json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

StageOutcome apply_head_reference_fill(const Rows& results, const Rows& finalize_rows,
                                       const std::optional<fs::path>& query_root, std::int64_t top_k,
                                       [[maybe_unused]] const std::optional<std::string>& file_type,
                                       const std::set<std::string>& protected_files, const Rows& neighbor_rows) {
  ordered_json diag{{"enabled", true},
                    {"fired", false},
                    {"reason", "not_attempted"},
                    {"head_files", ordered_json::array()},
                    {"reference_count", 0},
                    {"candidate_files", ordered_json::array()},
                    {"filled_files", ordered_json::array()},
                    {"replaced_files", ordered_json::array()}};
  StageOutcome outcome{results, ordered_json::object(), {}};
  Rows& rows = outcome.rows;
  // Copies diag into the outcome on leaving, so diagnostics and placements must be written before
  // the call.
  auto leave = [&](std::string_view reason) {
    diag["reason"] = reason;
    outcome.diag = diag;
    return outcome;
  };
  if (!query_root) return leave("no_query_root");
  const std::int64_t visible = std::min(top_k, VISIBLE_PAGE);
  // With 7 or fewer visible slots or rows there is no tail behind the head. The signed comparison
  // also turns away a zero or negative top_k, so the cast below sees 8 to 10.
  if (visible <= static_cast<std::int64_t>(HEAD_FILES) || rows.size() <= HEAD_FILES) return leave("insufficient_results");

  const std::size_t page_size = std::min(static_cast<std::size_t>(visible), rows.size());
  const std::vector<std::string> head_files = page_head_files(rows, top_k);
  diag["head_files"] = string_list(head_files);
  const std::set<std::string> head(head_files.begin(), head_files.end());

  const ReferenceIndex references = head_references(head_files, *query_root);
  diag["reference_count"] = references.size();
  if (references.size() == 0) return leave("no_references");

  // The best-judged row of every file, finalize rows first: on equal scores the
  // earlier row stays.
  std::unordered_map<std::string, std::pair<double, SearchResult>> best;
  // The const alias gives both pointers in the loop's braced list the same type; &rows would be a
  // non-const pointer and the list type could not be deduced.
  const Rows& page_rows = rows;
  for (const Rows* source : {&finalize_rows, &page_rows}) {
    for (const SearchResult& row : *source) {
      const std::optional<double> score = judge_score(row);
      if (!score) continue;
      const auto found = best.find(row.file_path);
      if (found == best.end()) {
        best.emplace(row.file_path, std::make_pair(*score, row));
      } else if (*score > found->second.first) {
        found->second = {*score, row};
      }
    }
  }
  // A file stands on its best row from either list, not necessarily the one on the page: a page
  // row at 0.3 and a finalize row at 0.6 make it defend its slot with 0.6.
  const auto file_score = [&](const std::string& file) -> std::optional<double> {
    const auto found = best.find(file);
    if (found == best.end()) return std::nullopt;
    return found->second.first;
  };

  std::set<std::string> page_files;
  for (std::size_t i = 0; i < page_size; ++i) page_files.insert(rows[i].file_path);
  // The window counts rows, not files, so several rows of one file use up several places.
  const std::size_t window_size =
      std::min(finalize_rows.size(), static_cast<std::size_t>(std::max<std::int64_t>(top_k, retrieval_limits::NOINDEX_CODE_PAGE_WINDOW)));
  std::vector<std::string> window_files;
  for (std::size_t i = 0; i < window_size; ++i)
    if (std::find(window_files.begin(), window_files.end(), finalize_rows[i].file_path) == window_files.end())
      window_files.push_back(finalize_rows[i].file_path);

  std::vector<Candidate> window_candidates;
  for (const std::string& file : window_files) {
    if (page_files.count(file)) continue;
    const std::optional<double> score = file_score(file);
    if (!score) continue;
    // References are matched on the path relative to the query root, while scores and page
    // membership are keyed by the row's path as it stands.
    if (!references.matches(display(file, *query_root))) continue;
    window_candidates.push_back({*score, best.at(file).second});
  }
  sort_strongest_first(window_candidates);

  // A tail file re-read by the extra judge call stands on that call's best score.
  std::map<std::string, double> tail_scores;
  for (const SearchResult& row : neighbor_rows) {
    const std::optional<double> score = judge_score(row);
    if (!score || !page_files.count(row.file_path)) continue;
    auto [entry, inserted] = tail_scores.try_emplace(row.file_path, *score);
    if (!inserted) entry->second = std::max(entry->second, *score);
  }
  const std::set<std::string> window_set(window_files.begin(), window_files.end());
  std::vector<Candidate> neighbor_candidates;
  for (const SearchResult& row : neighbor_rows) {
    const std::optional<double> score = judge_score(row);
    // Window files compete in the first pass under their finalize scores; leaving them out here
    // keeps one file from being seated by both passes.
    if (!score || page_files.count(row.file_path) || window_set.count(row.file_path)) continue;
    neighbor_candidates.push_back({*score, row});
  }
  sort_strongest_first(neighbor_candidates);

  diag["candidate_files"] = files_of(window_candidates);
  diag["neighbor_candidate_files"] = files_of(neighbor_candidates);
  if (window_candidates.empty() && neighbor_candidates.empty()) return leave("no_referenced_window_files");

  PassState state{rows, static_cast<std::size_t>(visible), page_size, head, protected_files, {}, {}, {}};
  swap_pass(state, window_candidates, file_score, [](double candidate, double victim) { return candidate >= victim; });
  // The margin multiplies the odds by about 2.68: a victim at 0.30 has odds 0.43, so a neighbour
  // needs odds of about 1.15, a score near 0.535.
  const std::vector<std::string> neighbor_filled = swap_pass(
      state, neighbor_candidates,
      [&](const std::string& file) -> std::optional<double> {
        const auto found = tail_scores.find(file);
        if (found != tail_scores.end()) return found->second;
        return file_score(file);
      },
      [](double candidate, double victim) { return logit(candidate) - logit(victim) >= NEIGHBOR_LOGIT_MARGIN; });

  diag["filled_files"] = string_list(state.filled_files);
  diag["replaced_files"] = string_list(state.replaced_files);
  diag["neighbor_filled_files"] = string_list(neighbor_filled);
  if (state.filled_files.empty()) return leave("judge_prefers_tail");
  diag["fired"] = true;
  // Placements follow fill order, so window files come before neighbours.
  for (const std::string& file : state.filled_files) outcome.placements.push_back(Placement{file, PlacementKind::RELATION});
  return leave("filled");
}

}  // namespace kavri::local_search::code_reference_fill
