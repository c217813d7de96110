// The last stage of the reorder: strong evidence (a grade of at least 0.9) may take
// the seat of a protected file graded at most 0.05, at most twice per call, from
// the tail or from the annex; then the file order becomes rows, admitted annex
// files get graded snippet rows, and the outcome is returned.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue::detail {

namespace {

using Files = std::vector<std::string>;
using CandidateKey = std::pair<int, double>;

// Linear search is enough here, as it runs over the file lists of one reorder.
bool contains(const Files& files, const std::string& file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

// Implementation sources before every other file, then the higher grade.
CandidateKey override_candidate_key(const ReorderState& state, const std::string& file) {
  const bool implementation =
      code_paths::is_rescuable_code_source_path(file) && !rt::text::endswith(rt::text::lower(file), ".d.ts");
  // Pairs compare left to right, so the grade only decides between files of the same kind: a
  // source file at 0.91, {1, 0.91}, beats a non-source file at 0.99, {0, 0.99}.
  return {implementation ? 1 : 0, state.score(file)};
}

// A promoted file is never a victim, so a seat won earlier in the same reorder, by margin or by
// override, cannot be taken back here.
bool overridable(const ReorderState& state, const std::string& file) {
  return state.protected_files.count(file) != 0 && !contains(state.promoted, file) &&
         state.override_exempt.count(file) == 0 &&
         state.score(file) <= CODE_PAGE_EVIDENCE_PROTECTED_VICTIM_MAX_SCORE;
}

// Returns null for an empty list, so callers check for that before they dereference. The strict
// comparison leaves equal grades to the earlier file.
const std::string* lowest(const ReorderState& state, const Files& files) {
  const std::string* best = nullptr;
  for (const std::string& file : files) {
    if (best == nullptr || state.score(file) < state.score(*best)) best = &file;
  }
  return best;
}

// Victims come from the band, positions head up to target, and candidates from the tail behind it.
// Returns the number of swaps made, which annex_overrides then counts against the same limit.
std::int64_t in_page_overrides(ReorderState& state) {
  std::int64_t overrides = 0;
  while (overrides < CODE_PAGE_EVIDENCE_PROTECTED_EVICT_LIMIT) {
    // Both lists are rebuilt each round because swap_into_band changes the order as well as the
    // promoted and displaced lists that the filters read.
    Files victims;
    Files candidates;
    for (std::size_t i = state.head; i < std::min(state.target, state.order.size()); ++i) {
      if (overridable(state, state.order[i])) victims.push_back(state.order[i]);
    }
    for (std::size_t i = state.target; i < state.order.size(); ++i) {
      const std::string& file = state.order[i];
      // A displaced file is no candidate, or a file just moved out of the band could come straight
      // back.
      if (!contains(state.displaced, file) && state.score(file) >= CODE_PAGE_EVIDENCE_PROTECTED_EVICT_MIN_SCORE) {
        candidates.push_back(file);
      }
    }
    if (victims.empty() || candidates.empty()) break;
    const std::string* candidate = &candidates.front();
    for (const std::string& file : candidates) {
      if (override_candidate_key(state, file) > override_candidate_key(state, *candidate)) candidate = &file;
    }
    swap_into_band(state, std::string(*candidate), *lowest(state, victims));
    ++overrides;
  }
  return overrides;
}

// Shares the limit with in_page_overrides through the reference, which it raises, while the return
// value counts only the seats taken from the annex.
std::int64_t annex_overrides(ReorderState& state, std::int64_t& overrides) {
  std::int64_t count = 0;
  if (overrides >= CODE_PAGE_EVIDENCE_PROTECTED_EVICT_LIMIT) return count;
  std::vector<AnnexEntry> walk = state.annex_pool;
  walk.insert(walk.end(), state.annex_reject_lane.begin(), state.annex_reject_lane.end());
  // The sort is stable, so on equal keys a pool entry stays ahead of a reject lane entry.
  std::stable_sort(walk.begin(), walk.end(), [&](const AnnexEntry& a, const AnnexEntry& b) {
    return override_candidate_key(state, a.first) > override_candidate_key(state, b.first);
  });
  for (const AnnexEntry& entry : walk) {
    if (overrides >= CODE_PAGE_EVIDENCE_PROTECTED_EVICT_LIMIT ||
        state.annex_admitted.size() >= CODE_PAGE_EVIDENCE_ANNEX_LIMIT) {
      break;
    }
    // seat_band may already have admitted this entry; seating it again would put the same file in
    // the order twice.
    const bool admitted = std::any_of(state.annex_admitted.begin(), state.annex_admitted.end(),
                                      [&](const AnnexEntry& seated) { return seated.first == entry.first; });
    if (admitted) continue;
    if (state.score(entry.first) < CODE_PAGE_EVIDENCE_PROTECTED_EVICT_MIN_SCORE) break;
    Files override_pool;
    // The search runs to the end of the order, so a protected tail file can lose its place too,
    // unlike in in_page_overrides.
    for (std::size_t i = state.head; i < state.order.size(); ++i) {
      const std::string& file = state.order[i];
      if (!contains(state.displaced, file) && overridable(state, file)) override_pool.push_back(file);
    }
    if (override_pool.empty()) break;
    // The annex file takes over the incumbent's exact slot and the incumbent leaves the order,
    // which keeps its length. swap_into_band instead keeps the victim, at the head of the tail.
    const std::string incumbent = *lowest(state, override_pool);
    *std::find(state.order.begin(), state.order.end(), incumbent) = entry.first;
    state.displaced.push_back(incumbent);
    state.promoted.push_back(entry.first);
    state.annex_admitted.push_back(entry);
    ++overrides;
    ++count;
  }
  return count;
}

}  // namespace

// Expects the order and lists left by seat_band. It moves the diagnostics out of the state, so the
// state is used up afterwards.
CodePageReorderOutcome finish_reorder(ReorderState& state, const std::vector<SearchResult>& results) {
  std::int64_t overrides = in_page_overrides(state);
  // Runs second, so page files have the first claim on the shared limit. It raises overrides,
  // which makes the total reported below cover both kinds.
  const std::int64_t annex_count = annex_overrides(state, overrides);

  std::vector<std::string> admitted;
  for (const AnnexEntry& entry : state.annex_admitted) admitted.push_back(entry.first);
  if (!admitted.empty()) state.diag["annex_admitted"] = admitted;
  if (annex_count > 0) state.diag["annex_overrides"] = annex_count;
  if (overrides > 0) state.diag["protection_overrides"] = overrides;

  // Each admission is also recorded as a promotion, so an empty list means that no annex file was
  // seated either and the rows can go back as they came.
  if (state.promoted.empty()) {
    state.diag["reason"] = "no_promotion";
    return {results, std::move(state.diag), {}};
  }
  state.diag["fired"] = true;
  state.diag["reason"] = "promoted";
  state.diag["promoted_files"] = state.promoted;
  state.diag["displaced_files"] = state.displaced;

  std::vector<SearchResult> materiel = results;
  if (!state.annex_admitted.empty()) {
    // A negative top_k is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned count.
    const std::size_t page_rows = std::min(results.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, state.top_k)));
    double floor_score = 0.0;
    // Annex rows start just below the weakest page row: scores of 0.8, 0.5 and 0.6 give a floor of
    // 0.5 and an annex score of 0.499999. Without page rows the floor stays 0.0.
    for (std::size_t i = 0; i < page_rows; ++i) floor_score = i == 0 ? results[i].score : std::min(floor_score, results[i].score);
    for (const auto& [annex_path, annex_abs] : state.annex_admitted) {
      const std::optional<SearchResult> row =
          code_paths::result_from_code_file(annex_abs, annex_path, floor_score - 1e-06);
      // The path stays in the order without a row, and materialize_unique_file_prefix passes over
      // names that have none.
      if (!row) continue;
      const double grade = state.score(annex_path);
      materiel.push_back(models::copy_search_result(*row, [&](SearchResult& r) {
        r.rerank_score = grade;
        r.rerank_norm = grade;
      }));
    }
  }
  std::vector<SearchResult> rows =
      materialize_unique_file_prefix(materiel, state.order, state.top_k, state.query_root);
  return {std::move(rows), std::move(state.diag), std::move(admitted)};
}

}  // namespace kavri::local_search::code_rescue::detail
