// The visible feedback-tail and feedback top-five guards: each undoes one kind
// of model demotion of a row that was on the fallback page and that feedback
// confirmed independently, and moves at most one row.
#include <algorithm>
#include <tuple>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::local_search::llm_final_sort {

namespace detail {

Json result_key_json(const Key& key) {
  return Json::array({key.file_path, key.locator_start, key.locator_end, key.source_unit});
}

// The type is tested before the add, because reading a stored null or text as an integer would
// make the JSON library throw.
void bump(Json& diag, const char* name) {
  const auto it = diag.find(name);
  if (it != diag.end() && it->is_number_integer()) {
    *it = it->get<std::int64_t>() + 1;
  } else if (it != diag.end() && it->is_boolean()) {
    *it = (it->get<bool>() ? 1 : 0) + 1;
  } else {
    diag[name] = 1;
  }
}

// Records the promotion from the finished page instead of assuming it: the promoted row is looked
// up by key in final_rows, so a row lost while the page was rebuilt gives "promoted" 0. The file
// and the two ranks are written in either case. Call it after the page is built.
void record_promotion(Json& diag, const Rows& final_rows, const SearchResult& promoted, std::int64_t admission_rank,
                      std::int64_t candidate_rank) {
  const Key promote_key = shared::noindex_result_key(promoted);
  const bool reached = std::any_of(final_rows.begin(), final_rows.end(), [&](const SearchResult& row) {
    return shared::noindex_result_key(row) == promote_key;
  });
  diag["promoted"] = reached ? 1 : 0;
  diag["promoted_file"] = promoted.file_path;
  diag["promoted_feedback_admission_rank"] = admission_rank;
  diag["promoted_candidate_rank"] = candidate_rank;
}

}  // namespace detail

namespace {

using detail::head;

// Used for the scores written to the diagnostics; the guards compare the unrounded values.
double round6(double value) { return rt::pyfmt::py_round(value, 6); }

// A window row that passed the gates. The pointer refers into extra_candidates, so it is valid
// while that list is unchanged; candidate_rank counts from one.
struct VisibleCandidate {
  const SearchResult* row;
  std::int64_t admission_rank;
  std::int64_t candidate_rank;
};

}  // namespace

std::pair<Rows, Json> guard_llm_final_sort_visible_feedback_tail(const Rows& ordered, std::int64_t top_k,
                                                                 const AdmissionRanks* feedback_admission_ranks_in,
                                                                 const Rows& extra_candidates,
                                                                 const KeySet& visible_result_keys) {
  const AdmissionRanks no_ranks;
  // A null rank map is read as an empty one, which makes the guard return the page untouched.
  const AdmissionRanks& feedback_admission_ranks =
      feedback_admission_ranks_in != nullptr ? *feedback_admission_ranks_in : no_ranks;
  Json diag = {{"promoted", 0},
               {"candidates", 0},
               {"rank_blocked", 0},
               {"score_blocked", 0},
               {"tail_score_blocked", 0},
               {"not_original_visible", 0},
               {"displaced_selection_keys", Json::array()}};
  Rows guarded = head(ordered, top_k);
  // The guard needs a full page of at least two rows, since it trades the last row for another.
  // This check also ensures that guarded.back() below has a row to read.
  if (top_k <= 1 || static_cast<std::int64_t>(guarded.size()) < top_k || feedback_admission_ranks.empty() ||
      visible_result_keys.empty()) {
    return {std::move(guarded), std::move(diag)};
  }
  KeySet guarded_keys;
  for (const SearchResult& row : guarded) guarded_keys.insert(shared::noindex_result_key(row));
  const double tail_score = guarded.back().score;
  std::vector<VisibleCandidate> candidates;
  KeySet seen;
  std::int64_t candidate_rank = 0;
  for (const SearchResult& result : extra_candidates) {
    // The rank is the position in the window and advances before any row is skipped. Page rows and
    // repeats therefore use up ranks: if seven of the first eight window rows are on the page, the
    // eighth can still qualify, but the ninth cannot.
    ++candidate_rank;
    const Key key = shared::noindex_result_key(result);
    if (seen.count(key) || guarded_keys.count(key)) continue;
    seen.insert(key);
    // Rows past the limit are counted as blocked before admission is looked up, so "rank_blocked"
    // includes rows feedback never admitted. The loop runs on to complete that count.
    if (candidate_rank > LLM_FINAL_SORT_VISIBLE_FEEDBACK_MAX_CANDIDATE_RANK) {
      detail::bump(diag, "rank_blocked");
      continue;
    }
    const auto admitted = feedback_admission_ranks.find(key);
    if (admitted == feedback_admission_ranks.end()) continue;
    const std::int64_t admission_rank = admitted->second;
    detail::bump(diag, "candidates");
    if (!visible_result_keys.count(key)) {
      detail::bump(diag, "not_original_visible");
      continue;
    }
    if (admission_rank > LLM_FINAL_SORT_VISIBLE_FEEDBACK_MAX_ADMISSION_RANK) {
      detail::bump(diag, "rank_blocked");
      continue;
    }
    if (result.score < LLM_FINAL_SORT_VISIBLE_FEEDBACK_MIN_SCORE) {
      detail::bump(diag, "score_blocked");
      continue;
    }
    // The row must score at least as high as the one it would push out; a tie passes. With a tail
    // score of 0.30, a row at 0.25 clears the 0.1 floor but stops here.
    if (result.score < tail_score) {
      detail::bump(diag, "tail_score_blocked");
      continue;
    }
    candidates.push_back({&result, admission_rank, candidate_rank});
  }
  if (candidates.empty()) return {std::move(guarded), std::move(diag)};
  // Feedback order decides first, then window position, so a higher score does not beat a better
  // admission rank.
  std::stable_sort(candidates.begin(), candidates.end(), [](const VisibleCandidate& a, const VisibleCandidate& b) {
    return std::forward_as_tuple(a.admission_rank, a.candidate_rank, -a.row->score, a.row->file_path) <
           std::forward_as_tuple(b.admission_rank, b.candidate_rank, -b.row->score, b.row->file_path);
  });
  const VisibleCandidate& promote = candidates.front();
  diag["displaced_selection_keys"] = Json::array({detail::result_key_json(shared::noindex_result_key(guarded.back()))});
  // The promoted row goes in just ahead of the old last row, which then falls past top_k. With
  // top_k 8, seven rows stay, the promoted one is eighth and the old tail ninth. The old tail and
  // the window follow as reserves in case the page would otherwise come up short.
  Rows pool(guarded.begin(), guarded.end() - 1);
  pool.push_back(*promote.row);
  pool.push_back(guarded.back());
  pool.insert(pool.end(), extra_candidates.begin(), extra_candidates.end());
  Rows final_rows = unique_results(pool, static_cast<std::size_t>(top_k));
  detail::record_promotion(diag, final_rows, *promote.row, promote.admission_rank, promote.candidate_rank);
  diag["promoted_score"] = round6(promote.row->score);
  return {std::move(final_rows), std::move(diag)};
}

// Walks the fallback's first five rows in order and promotes the first one that passes, so
// fallback rank decides between several. An empty rank map is no early exit here: the demoted rows
// are then counted as "not_feedback_admitted".
std::pair<Rows, Json> guard_llm_final_sort_feedback_top5(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                                         const AdmissionRanks* feedback_admission_ranks_in) {
  const AdmissionRanks no_ranks;
  const AdmissionRanks& feedback_admission_ranks =
      feedback_admission_ranks_in != nullptr ? *feedback_admission_ranks_in : no_ranks;
  constexpr std::size_t head_size = 5;
  Json diag = {
      {"promoted", 0}, {"candidates", 0}, {"not_feedback_admitted", 0}, {"rank_blocked", 0}, {"score_blocked", 0}};
  Rows guarded = head(ordered, top_k);
  if (top_k <= static_cast<std::int64_t>(head_size) || static_cast<std::int64_t>(guarded.size()) < top_k ||
      fallback.size() < head_size) {
    return {std::move(guarded), std::move(diag)};
  }
  KeySet top5_keys;
  KeySet page_keys;
  for (std::size_t i = 0; i < guarded.size(); ++i) {
    Key key = shared::noindex_result_key(guarded[i]);
    if (i < head_size) top5_keys.insert(key);
    page_keys.insert(std::move(key));
  }
  // A copy, so that the score test and the displaced fields keep describing the row that held rank
  // five before the move.
  const SearchResult rank5 = guarded[head_size - 1];
  for (std::size_t f = 0; f < head_size; ++f) {
    const SearchResult& result = fallback[f];
    const Key key = shared::noindex_result_key(result);
    if (top5_keys.count(key)) continue;
    // A row the model dropped from the page altogether is not brought back here; this guard
    // reorders rows that are already on the page.
    if (!page_keys.count(key)) {
      detail::bump(diag, "rank_blocked");
      continue;
    }
    const auto admitted = feedback_admission_ranks.find(key);
    if (admitted == feedback_admission_ranks.end()) {
      detail::bump(diag, "not_feedback_admitted");
      continue;
    }
    detail::bump(diag, "candidates");
    // The slack lets a slightly weaker row return. Against a rank-five score of 0.50, a row at
    // 0.42 passes (0.52) and one at 0.35 is blocked (0.45).
    if (result.score + LLM_FINAL_SORT_FEEDBACK_TOP5_SCORE_SLACK < rank5.score) {
      detail::bump(diag, "score_blocked");
      continue;
    }
    // Takes out every copy of the row and remembers the first position, counted from one. That
    // position is at least six, because rows in the top five were skipped above.
    std::int64_t current_rank = 0;
    Rows without_promote;
    for (std::size_t i = 0; i < guarded.size(); ++i) {
      if (shared::noindex_result_key(guarded[i]) == key) {
        if (current_rank == 0) current_rank = static_cast<std::int64_t>(i + 1);
        continue;
      }
      without_promote.push_back(guarded[i]);
    }
    // Ranks one to four stay as they are, the row takes rank five, and the old rank five and its
    // followers move down. A row coming from rank eight shifts ranks five, six and seven to six,
    // seven and eight. The inserted copy is the fallback's, the same one whose score was tested.
    Rows final_rows(without_promote.begin(), without_promote.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                           head_size - 1, without_promote.size())));
    final_rows.push_back(result);
    for (std::size_t i = head_size - 1; i < without_promote.size(); ++i) final_rows.push_back(without_promote[i]);
    final_rows = head(final_rows, top_k);
    diag["promoted"] = 1;
    diag["promoted_file"] = result.file_path;
    diag["promoted_fallback_rank"] = static_cast<std::int64_t>(f + 1);
    diag["promoted_from_rank"] = current_rank;
    diag["promoted_feedback_admission_rank"] = admitted->second;
    diag["promoted_score"] = round6(result.score);
    diag["displaced_file"] = rank5.file_path;
    diag["displaced_score"] = round6(rank5.score);
    return {std::move(final_rows), std::move(diag)};
  }
  return {std::move(guarded), std::move(diag)};
}

}  // namespace kavri::local_search::llm_final_sort
