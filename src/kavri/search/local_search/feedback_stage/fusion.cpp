// Visible-page fusion: round 2 is an admission and discovery channel. Its rows may
// fill head slots the first round left empty or compete for the ranks just under
// the head, but the first round's head and the top half of its page are kept, and
// no score is recomputed: rows are only chosen and ordered.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/shared.h"

namespace kavri::local_search::feedback_stage {

namespace {

using json = nlohmann::ordered_json;
using shared::NoIndexResultKey;
using shared::NoIndexResultKeySet;

// The rank part of a score is 0.75 / (20 + rank): about 0.0357 at rank 1 and 0.03 at rank 5. That
// spread is smaller than the bonus for a single anchor, so evidence outweighs rank within the
// window.
constexpr double CANDIDATE_SCORE_WEIGHT = 0.75;
constexpr double BRIDGE_RESCUE_BONUS = 0.02;
constexpr double PATH_BONUS_PER_ANCHOR = 0.009;
constexpr double PATH_BONUS_MAX = 0.018;
constexpr int UNRANKED = 10000;
constexpr std::size_t RANK_TWO_MIN_ROWS = 3;
constexpr int RANK_TWO_MIN_WINDOW = 3;
constexpr std::string_view BRIDGE_RESCUE_EXTRACTOR = "bridge_rescue";

// The row points into the caller's round-2 list and owns nothing, so that list must not change
// while candidates are in use.
struct Candidate {
  double score = 0.0;
  int rank = UNRANKED;
  const SearchResult* row = nullptr;
};

}  // namespace

// Round-2 rows are first filtered and scored as candidates, and the best few are promoted. The
// page is then built from the head, the promoted rows and the remaining rows in order of
// preference, after which one row may still move up to rank 2. Fusion scores only order the
// candidates; the rows keep their own scores.
std::pair<std::vector<SearchResult>, json> ultra_feedback_visible_fusion(
    const std::vector<SearchResult>& first_round_results, const std::vector<SearchResult>& ultra_results, int top_k) {
  // This must come before the cast below, which would turn a negative top_k into a huge page size.
  if (top_k <= 0) {
    return {{},
            {{"protected", 0},
             {"protected_head", 0},
             {"first_round_floor", 0},
             {"promotion_slots", 0},
             {"promoted", 0},
             {"promoted_files", json::array()},
             {"rank_two_guarded", false},
             {"tail_replacements", 0},
             {"tail_kept_first_round", 0}}};
  }
  const auto k = static_cast<std::size_t>(top_k);
  const std::size_t first_count = first_round_results.size();
  const std::size_t head_n = std::min({first_count, k, static_cast<std::size_t>(ULTRA_FEEDBACK_PROTECTED_HEAD)});
  // The floor is half the page rounded up, but at least the head and at most the rows that exist.
  // With ten first-round rows, k = 10 gives head 2 and floor 5, k = 5 gives floor 3, and k = 1
  // gives 1 for both.
  const std::size_t floor_n = std::min({first_count, k, std::max(head_n, (k + 1) / 2)});

  NoIndexResultKeySet protected_keys;
  NoIndexResultKeySet protected_floor_keys;
  NoIndexResultKeySet first_round_visible_keys;
  // The three sets are nested: head keys are floor keys, and floor keys are visible keys.
  for (std::size_t i = 0; i < first_count && i < k; ++i) {
    const NoIndexResultKey key = shared::noindex_result_key(first_round_results[i]);
    if (i < head_n) protected_keys.insert(key);
    if (i < floor_n) protected_floor_keys.insert(key);
    first_round_visible_keys.insert(key);
  }
  std::vector<const SearchResult*> first_tail;
  NoIndexResultKeySet first_tail_keys;
  // The tail begins after the head, not after the floor, so it also holds the floor rows below the
  // head. Page filling relies on keys to avoid showing those twice.
  for (std::size_t i = head_n; i < first_count && i < k; ++i) {
    const NoIndexResultKey key = shared::noindex_result_key(first_round_results[i]);
    if (protected_keys.count(key) != 0) continue;
    first_tail.push_back(&first_round_results[i]);
    first_tail_keys.insert(key);
  }

  const std::size_t promotion_window = std::min(k, static_cast<std::size_t>(ULTRA_FEEDBACK_PROMOTION_WINDOW));
  // This is the first-round row at the end of the promotion window, rank 5 when k is at least 5.
  // It is null when the first round is too short to reach that rank; candidates then need no
  // evidence or score support.
  const SearchResult* displacement_floor =
      (promotion_window > 0 && first_count >= promotion_window) ? &first_round_results[promotion_window - 1] : nullptr;
  // Promotions may use only the places below the floor: k = 10 with floor 5 gives 2 slots, k = 3
  // with floor 2 gives 1, and k = 2 gives none.
  const std::size_t promotion_slots =
      std::min(static_cast<std::size_t>(ULTRA_FEEDBACK_MAX_PROMOTIONS), k > floor_n ? k - floor_n : 0);
  // The first-round rank-2 row: round-2 rows tied to it by anchors carry path evidence.
  std::vector<const SearchResult*> protected_for_path;
  // Starting at 1 leaves out the top row. With a head of one row the list is empty, and no
  // candidate can earn a path bonus.
  for (std::size_t i = 1; i < head_n; ++i) protected_for_path.push_back(&first_round_results[i]);

  std::vector<std::pair<NoIndexResultKey, Candidate>> candidates;
  // One entry is kept per key. A repeated key takes over the later row and its rank but stays at
  // the earlier position in the list.
  const auto record = [&candidates](const NoIndexResultKey& key, Candidate c) {
    for (auto& [existing, value] : candidates) {
      if (existing == key) {
        value = c;
        return;
      }
    }
    candidates.emplace_back(key, c);
  };
  for (std::size_t i = 0; i < ultra_results.size() && i < k; ++i) {
    const SearchResult& row = ultra_results[i];
    const int idx = static_cast<int>(i + 1);
    const NoIndexResultKey key = shared::noindex_result_key(row);
    // Floor rows get their place from the first round, so promoting them would waste a slot.
    if (protected_floor_keys.count(key) != 0) continue;
    const bool is_first_tail = first_tail_keys.count(key) != 0;
    int anchor_overlap = 0;
    for (const SearchResult* head : protected_for_path) {
      anchor_overlap = std::max(anchor_overlap, feedback_head_anchor_overlap(*head, row));
    }
    const double bridge_bonus = row.extractor && *row.extractor == BRIDGE_RESCUE_EXTRACTOR ? BRIDGE_RESCUE_BONUS : 0.0;
    // One shared anchor adds 0.009; two or more reach the cap of 0.018.
    const double path_bonus = std::min(PATH_BONUS_MAX, PATH_BONUS_PER_ANCHOR * anchor_overlap);
    // Below the promotion window a row needs an anchor, a bridge rescue or a place in the
    // first-round tail to go on. The tail place alone does not get it past the evidence test that
    // follows when a displacement floor exists.
    if (static_cast<std::size_t>(idx) > promotion_window && anchor_overlap == 0 && bridge_bonus == 0.0 &&
        !is_first_tail) {
      continue;
    }
    const bool has_path_evidence = anchor_overlap > 0 || bridge_bonus > 0.0;
    if (displacement_floor != nullptr) {
      if (!has_path_evidence) continue;
      double score_slack = ULTRA_FEEDBACK_PROMOTION_SCORE_SLACK;
      double rerank_slack = ULTRA_FEEDBACK_PROMOTION_RERANK_SLACK;
      // A bridge rescue widens the score slack from 0.08 to 0.28 and the rerank slack from 0.1 to
      // 0.25. Against a floor score of 0.60, an ordinary row needs 0.52 and a rescued one 0.32.
      if (bridge_bonus > 0.0) {
        score_slack += ULTRA_FEEDBACK_BRIDGE_PROMOTION_SCORE_SLACK;
        rerank_slack += ULTRA_FEEDBACK_BRIDGE_PROMOTION_RERANK_SLACK;
      }
      bool supported = row.score >= displacement_floor->score - score_slack;
      // Two zero rerank scores are not compared, because 0 >= 0 - slack would hold for every row
      // and cancel the score test.
      if (row.rerank_score != 0.0 || displacement_floor->rerank_score != 0.0) {
        supported = supported || row.rerank_score >= displacement_floor->rerank_score - rerank_slack;
      }
      if (!supported) continue;
    }
    // A row at rank 3 with one anchor scores 0.75 / 23 + 0.009, about 0.042, and so passes a rank
    // 1 row without evidence at about 0.036.
    record(key, {CANDIDATE_SCORE_WEIGHT / (ULTRA_FEEDBACK_RRF_K + idx) + bridge_bonus + path_bonus, idx, &row});
  }

  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const Candidate& x = a.second;
    const Candidate& y = b.second;
    // The score is negated to sort high values first, while rank, path and start line rise.
    // make_tuple turns std::cref into a plain reference, so no path is copied per comparison.
    return std::make_tuple(-x.score, x.rank, std::cref(x.row->file_path), x.row->start_line) <
           std::make_tuple(-y.score, y.rank, std::cref(y.row->file_path), y.row->start_line);
  });
  std::vector<const SearchResult*> promoted;
  for (std::size_t i = 0; i < candidates.size() && i < promotion_slots; ++i) promoted.push_back(candidates[i].second.row);

  std::vector<SearchResult> page;
  NoIndexResultKeySet page_keys;
  // A head row repeated under one identity is shown once.
  for (std::size_t i = 0; i < head_n; ++i) {
    if (page_keys.insert(shared::noindex_result_key(first_round_results[i])).second) {
      page.push_back(first_round_results[i]);
    }
  }
  // No key check is needed here: candidates exclude the floor keys, which cover the head, and hold
  // each key once. Head plus slots cannot exceed k either, since the slots were taken from k minus
  // the floor.
  for (const SearchResult* row : promoted) {
    page.push_back(*row);
    page_keys.insert(shared::noindex_result_key(*row));
  }
  // The return value says whether places remain. A row already on the page is skipped without
  // using one up.
  const auto fill = [&](const SearchResult& row) {
    if (page.size() >= k) return false;
    if (page_keys.insert(shared::noindex_result_key(row)).second) page.push_back(row);
    return page.size() < k;
  };
  bool room = page.size() < k;
  // The order sets who loses places. With k = 10, ten distinct first-round rows and two promoted
  // newcomers, the page takes the head, both newcomers, first-round ranks 3 to 5 and then ranks 6
  // to 8; ranks 9 and 10 drop out.
  for (std::size_t i = 0; room && i < floor_n; ++i) room = fill(first_round_results[i]);
  for (std::size_t i = 0; room && i < first_tail.size(); ++i) room = fill(*first_tail[i]);
  for (std::size_t i = 0; room && i < ultra_results.size() && i < k; ++i) room = fill(ultra_results[i]);

  // The rank-2 rule: only a clearly better reranked challenger takes rank 2.
  bool rank_two_promoted = false;
  if (page.size() >= RANK_TWO_MIN_ROWS && static_cast<int>(promotion_window) >= RANK_TWO_MIN_WINDOW) {
    const SearchResult& incumbent = page[1];
    std::size_t challenger = 2;
    // The strict comparison lets the earlier row win a tie. Rows beyond the promotion window are
    // not considered.
    for (std::size_t i = 3; i < page.size() && i < promotion_window; ++i) {
      if (page[i].rerank_score > page[challenger].rerank_score) challenger = i;
    }
    // Both tests must hold. Against an incumbent with rerank score 0.50 and score 0.70, the
    // challenger needs at least 0.65 in each.
    if (page[challenger].rerank_score >= incumbent.rerank_score + ULTRA_FEEDBACK_RANK2_RERANK_MARGIN &&
        page[challenger].score >= incumbent.score - ULTRA_FEEDBACK_RANK2_SCORE_SLACK) {
      // The row is copied before the erase removes it. Inserting it at index 1 moves the incumbent
      // to rank 3 and leaves the top row in place.
      SearchResult moved = page[challenger];
      page.erase(page.begin() + static_cast<std::ptrdiff_t>(challenger));
      page.insert(page.begin() + 1, std::move(moved));
      rank_two_promoted = true;
    }
  }

  json promoted_files = json::array();
  // The files are listed in fusion order, which can differ from their final order on the page
  // after a rank-2 move.
  for (const SearchResult* row : promoted) promoted_files.push_back(row->file_path);
  std::size_t tail_replacements = 0;
  std::size_t tail_kept_first_round = 0;
  if (page.size() > k) page.erase(page.begin() + static_cast<std::ptrdiff_t>(k), page.end());
  for (std::size_t i = 0; i < page.size(); ++i) {
    const NoIndexResultKey key = shared::noindex_result_key(page[i]);
    // Any row from outside the first round's visible page counts here, whether it was promoted or
    // merely filled a free place.
    if (first_round_visible_keys.count(key) == 0) ++tail_replacements;
    // Position and origin are both checked: a first-round row below the head counts only if it now
    // stands below the head, so one moved to rank 2 does not.
    if (i >= head_n && first_tail_keys.count(key) != 0) ++tail_kept_first_round;
  }
  // Only a rank-2 move clears this flag, because head_n is that same minimum. It is therefore also
  // true for an empty first round.
  const bool rank_two_guarded = !rank_two_promoted && head_n >= std::min({std::size_t{2}, k, first_count});
  json diagnostics = {{"protected", floor_n},
                      {"protected_head", head_n},
                      {"first_round_floor", floor_n},
                      {"promotion_slots", promotion_slots},
                      {"promoted", promoted.size()},
                      {"promoted_files", std::move(promoted_files)},
                      {"rank_two_guarded", rank_two_guarded},
                      {"rank_two_promoted", rank_two_promoted},
                      {"tail_replacements", tail_replacements},
                      {"tail_kept_first_round", tail_kept_first_round}};
  return {std::move(page), std::move(diagnostics)};
}

}  // namespace kavri::local_search::feedback_stage
