// The guards of the page's head: the two head slots and the visible top survive a
// model's order unless feedback or the selector's own evidence supports the rows
// that would replace them.
#include <algorithm>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"

namespace kavri::local_search::llm_final_sort {

namespace {

using detail::head;

// The order of the parts is a priority order: unique_results keeps the first row of a key, so a
// row in an earlier part wins over its repeats in later ones. Null pointers are not accepted.
Rows concat(std::initializer_list<const Rows*> parts) {
  Rows out;
  for (const Rows* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Clamps before the cast, because a negative top_k turned into an unsigned size would become a
// huge limit instead of an empty page.
std::size_t page_limit(std::int64_t top_k) { return static_cast<std::size_t>(std::max<std::int64_t>(0, top_k)); }

}  // namespace

// Counts how many head slots are held by fallback head rows or by supported replacements, and
// rebuilds the head only when that leaves a shortfall. Null ranks or keys simply add no support.
GuardCount guard_llm_final_sort_head(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                     const AdmissionRanks* feedback_admission_ranks,
                                     const KeySet* protected_selection_keys) {
  Rows guarded = head(ordered, top_k);
  // Taking the smallest of the four also keeps the split of the page at head_limit inside its
  // bounds.
  const std::int64_t head_limit =
      std::min({LLM_FINAL_SORT_HEAD_GUARD_COUNT, top_k, static_cast<std::int64_t>(guarded.size()),
                static_cast<std::int64_t>(fallback.size())});
  // A single head slot is never guarded.
  if (head_limit <= 1) return {std::move(guarded), 0};

  // Both sources of support weigh the same, and the admission rank is ignored: a row that feedback
  // admitted late supports its slot as well as an early one.
  KeySet supported;
  if (feedback_admission_ranks != nullptr) {
    for (const auto& entry : *feedback_admission_ranks) supported.insert(entry.first);
  }
  if (protected_selection_keys != nullptr) supported.insert(protected_selection_keys->begin(), protected_selection_keys->end());

  const Rows fallback_head = head(fallback, head_limit);
  KeySet fallback_head_keys;
  for (const SearchResult& row : fallback_head) fallback_head_keys.insert(shared::noindex_result_key(row));
  const Rows current_head = head(guarded, head_limit);
  const Rows current_tail(guarded.begin() + head_limit, guarded.end());

  // Despite its name the set also takes rows supported by the protected keys. A fallback head row
  // is counted as present first, so it never lowers the requirement below.
  KeySet feedback_replacements;
  std::int64_t present_fallback = 0;
  for (const SearchResult& row : current_head) {
    Key key = shared::noindex_result_key(row);
    if (fallback_head_keys.count(key)) {
      ++present_fallback;
    } else if (supported.count(key)) {
      feedback_replacements.insert(std::move(key));
    }
  }
  // Each supported replacement excuses one fallback row. With fallback head A, B and page head X,
  // B, a supported X gives required 1 and present 1, so the page passes; an unsupported X gives
  // required 2 and present 1, so the head is rebuilt.
  const std::int64_t required_fallback = head_limit - static_cast<std::int64_t>(feedback_replacements.size());
  // Only membership counts: the fallback head in another order passes.
  if (present_fallback >= required_fallback) return {std::move(guarded), 0};

  // Supported rows keep their slots, in page order; unsupported rows leave the head.
  Rows rebuilt;
  // Tracks what the new head already holds, so that a repeated row takes one slot and the loop
  // below does not add a fallback row twice.
  KeySet head_keys;
  for (const SearchResult& row : current_head) {
    Key key = shared::noindex_result_key(row);
    if (!fallback_head_keys.count(key) && !supported.count(key)) continue;
    if (!head_keys.insert(std::move(key)).second) continue;
    rebuilt.push_back(row);
  }
  std::int64_t restored = 0;
  // Adds missing fallback rows in fallback order until the requirement is met or the head is full.
  // For page head X, B with X unsupported, the survivors are B, then A is added, giving B, A and
  // restored 1. A restored row therefore follows the survivors instead of returning to its former
  // rank.
  for (const SearchResult& row : fallback_head) {
    const auto fallback_present = static_cast<std::int64_t>(
        std::count_if(head_keys.begin(), head_keys.end(), [&](const Key& key) { return fallback_head_keys.count(key) > 0; }));
    if (fallback_present >= required_fallback) break;
    if (!head_keys.insert(shared::noindex_result_key(row)).second) continue;
    rebuilt.push_back(row);
    ++restored;
    if (static_cast<std::int64_t>(rebuilt.size()) >= head_limit) break;
  }
  const Rows rebuilt_head = head(rebuilt, head_limit);
  // The old head is listed again behind the new one, so an evicted row slides down instead of
  // vanishing. With top_k 3, page X, B, C becomes B, A, X and C falls off the end. The fallback
  // rows come last and only fill a page that is still short.
  return {unique_results(concat({&rebuilt_head, &current_head, &current_tail, &fallback}), page_limit(top_k)), restored};
}

// Walks the fallback window in order and gives each row missing from the visible top one chance to
// replace a weaker, unprotected row there. Rows that are merely in another order within the window
// are left alone.
GuardCount guard_llm_final_sort_visible_top(const Rows& ordered, const Rows& fallback, std::int64_t top_k,
                                            const AdmissionRanks* feedback_admission_ranks,
                                            const std::vector<std::string>& feedback_anchors,
                                            const KeySet* protected_selection_keys) {
  Rows guarded = head(ordered, top_k);
  const std::int64_t window =
      std::min({LLM_FINAL_SORT_VISIBLE_GUARD_COUNT, top_k, static_cast<std::int64_t>(fallback.size()),
                static_cast<std::int64_t>(guarded.size())});
  // The first two slots are exempt, so a window of two or fewer has no slot that could be given
  // up.
  if (window <= LLM_FINAL_SORT_VISIBLE_GUARD_PROTECT) return {std::move(guarded), 0};

  const AdmissionRanks no_ranks;
  const AdmissionRanks& feedback_ranks = feedback_admission_ranks != nullptr ? *feedback_admission_ranks : no_ranks;
  const KeySet no_keys;
  const KeySet& protected_keys = protected_selection_keys != nullptr ? *protected_selection_keys : no_keys;
  const std::vector<std::string> mention_anchors = llm_final_sort_feedback_mention_anchors(feedback_anchors);

  const Rows fallback_window = head(fallback, window);
  // Rows of the fallback window are never displaced, which also means that a row restored in one
  // pass cannot be pushed out by a later one.
  KeySet fallback_window_keys;
  for (const SearchResult& row : fallback_window) fallback_window_keys.insert(shared::noindex_result_key(row));
  auto window_keys = [&](const Rows& page) {
    KeySet keys;
    for (const SearchResult& row : head(page, window)) keys.insert(shared::noindex_result_key(row));
    return keys;
  };
  auto rank_of = [&](const Key& key) -> std::optional<std::int64_t> {
    const auto it = feedback_ranks.find(key);
    if (it == feedback_ranks.end()) return std::nullopt;
    return it->second;
  };

  KeySet top_keys = window_keys(guarded);
  std::int64_t restored = 0;
  for (const SearchResult& fallback_result : fallback_window) {
    const Key fallback_key = shared::noindex_result_key(fallback_result);
    // Tests the window, not the whole page: a fallback row that sank below the window counts as
    // missing and may be lifted back.
    if (top_keys.count(fallback_key)) continue;
    const std::optional<std::int64_t> fallback_feedback_rank = rank_of(fallback_key);
    // The lowest eligible slot of the window is taken first; the first two slots
    // are never examined.
    std::optional<std::int64_t> replace_idx;
    for (std::int64_t idx = window - 1; idx >= LLM_FINAL_SORT_VISIBLE_GUARD_PROTECT; --idx) {
      const SearchResult& current = guarded[static_cast<std::size_t>(idx)];
      const Key current_key = shared::noindex_result_key(current);
      if (fallback_window_keys.count(current_key)) continue;
      if (protected_keys.count(current_key)) continue;
      if (feedback_ranks.count(current_key)) {
        // A feedback-admitted row yields only to a row feedback admitted earlier.
        const std::optional<std::int64_t> current_feedback_rank = rank_of(current_key);
        // A current row admitted at rank 7 may yield to a fallback row admitted at rank 3; equal
        // ranks, or a fallback row without a rank, leave it in place. Passing this test is not
        // enough, since the anchor and score tests still follow.
        if (!(fallback_feedback_rank && current_feedback_rank && *current_feedback_rank > *fallback_feedback_rank)) {
          continue;
        }
      }
      // A pick naming a specific feedback anchor is chain evidence, whatever its score.
      if (!mention_anchors.empty() &&
          !llm_final_sort_feedback_mention_hits(llm_final_sort_relation_text(current), mention_anchors).empty()) {
        continue;
      }
      // With the slack of 0.03, a fallback score of 0.50 can replace a row at 0.52 but not one at
      // 0.54. Failing here moves on to the next higher slot, which may hold a weaker row.
      if (fallback_result.score + LLM_FINAL_SORT_VISIBLE_GUARD_SCORE_SLACK < current.score) continue;
      replace_idx = idx;
      break;
    }
    // Finding no slot ends the attempt for this row only; a later fallback row may have a better
    // score or admission rank.
    if (!replace_idx) continue;
    const auto slot = static_cast<std::size_t>(*replace_idx);
    // Copied before the slot is overwritten, so the row can be reinserted just below the window.
    const Rows displaced{guarded[slot]};
    guarded[slot] = fallback_result;
    ++restored;
    const Rows top = head(guarded, window);
    const Rows rest(guarded.begin() + window, guarded.end());
    // With window 10 and top_k 12, a row displaced from the tenth slot moves to the eleventh; with
    // top_k 10 it leaves the page. If the restored row also stood lower down, that second copy is
    // dropped because the window comes first.
    guarded = unique_results(concat({&top, &displaced, &rest, &fallback}), page_limit(top_k));
    // Refreshed after each swap so that the next fallback row is checked against the page as it
    // now stands.
    top_keys = window_keys(guarded);
  }
  return {std::move(guarded), restored};
}

}  // namespace kavri::local_search::llm_final_sort
