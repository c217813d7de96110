// The set-sufficiency guard: the last guard of a document selection, which looks at
// the page as a set. When the window holds a row that covers a bridge or feedback
// anchor no page row covers yet, and swapping it in for one tail row (position 6 or
// lower, never a feedback admission) loses no anchor the page covers now, that one
// row is swapped in. New query anchors alone are not a reason: the query already
// shaped retrieval. In trace mode the same decision is only reported.
#include <algorithm>
#include <cmath>
#include <tuple>
#include <unordered_set>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace {

using Coverage = std::map<std::string, std::set<std::string>>;

// The counter must already hold a number; the guard sets every counter it uses to zero before the
// first bump.
void bump(Json& diag, const char* name) { diag[name] = diag[name].get<std::int64_t>() + 1; }

// Infinities and NaN pass through unrounded; a finite 0.12345678 becomes 0.123457.
double rounded_score(double score) { return std::isfinite(score) ? rt::pyfmt::py_round(score, 6) : score; }

// std::includes needs both ranges sorted, which std::set guarantees. An empty inner set is a
// subset of anything.
bool subset(const std::set<std::string>& inner, const std::set<std::string>& outer) {
  return std::includes(outer.begin(), outer.end(), inner.begin(), inner.end());
}

// Gives a shared empty set for a missing group, so callers need no special case. The reference
// otherwise points into coverage and lasts only as long as that map.
const std::set<std::string>& group_of(const Coverage& coverage, const std::string& name) {
  static const std::set<std::string> none;
  const auto it = coverage.find(name);
  return it == coverage.end() ? none : it->second;
}

Json sample_json(const std::set<std::string>& values) {
  Json out = Json::array();
  for (const std::string& value : llm_final_sort_anchor_sample(values)) out.push_back(value);
  return out;
}

// The row pointer refers into the candidate window. The title gain does not qualify a row; it only
// helps to order rows that already gain an anchor.
struct RankedCandidate {
  const SearchResult* row = nullptr;
  std::int64_t candidate_rank = 0;
  std::set<std::string> gains;
  bool title_gain = false;
};

}  // namespace

// Takes the first values in the set's sorted order, so the sample is stable between runs but says
// nothing about importance.
std::vector<std::string> llm_final_sort_anchor_sample(const std::set<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& value : values) {
    if (out.size() >= LLM_FINAL_SORT_ANCHOR_COVERAGE_SAMPLE) break;
    out.push_back(value);
  }
  return out;
}

// Searches from the bottom of the page up to the protected head and returns the first 0-based
// index whose row can go, or nullopt. The page itself is not changed; each possible swap is worked
// out on a copy.
std::optional<std::size_t> llm_final_sort_set_sufficiency_replacement_index(const Rows& guarded,
                                                                            const SearchResult& candidate,
                                                                            const AnchorGroups& anchor_groups,
                                                                            const KeySet& feedback_keys) {
  const Coverage candidate_coverage = llm_final_sort_group_coverage({candidate}, anchor_groups);
  const Coverage current_coverage = llm_final_sort_group_coverage(guarded, anchor_groups);
  for (std::size_t index = guarded.size(); index-- > LLM_FINAL_SORT_SET_SUFFICIENCY_PROTECTED_HEAD;) {
    const SearchResult& current = guarded[index];
    if (feedback_keys.count(shared::noindex_result_key(current))) continue;
    // The candidate may score lower than the row it replaces, but by no more than the slack. Were
    // the slack 0.5, a candidate of 2.0 could replace a row of 2.5 but not one of 2.6.
    if (candidate.score + LLM_FINAL_SORT_SET_SUFFICIENCY_SCORE_SLACK < current.score) continue;
    // The gain is measured against the whole page, including the row that would leave, so taking
    // over that row's own anchors does not count as a gain.
    if (!llm_final_sort_has_structural_anchor_gain(
            llm_final_sort_flatten_group_delta(candidate_coverage, current_coverage))) {
      continue;
    }
    Rows remaining = guarded;
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(index));
    const Coverage remaining_coverage = llm_final_sort_group_coverage(remaining, anchor_groups);
    // The swap must not lose an anchor that only the displaced row covers.
    const bool keeps_every_anchor = std::all_of(anchor_groups.begin(), anchor_groups.end(), [&](const auto& group) {
      // Coverage after the swap is what the other rows cover plus what the candidate brings. If
      // the page covers a and b and the others keep only a, a candidate with b and c passes, while
      // one with only c is refused because b would be lost. Every group must pass on its own.
      std::set<std::string> merged = group_of(remaining_coverage, group.first);
      const std::set<std::string>& gained = group_of(candidate_coverage, group.first);
      merged.insert(gained.begin(), gained.end());
      return subset(group_of(current_coverage, group.first), merged);
    });
    if (keeps_every_anchor) return index;
  }
  return std::nullopt;
}

// Gates the window rows, ranks those with a structural gain, and takes the first for which
// llm_final_sort_set_sufficiency_replacement_index finds a slot. At most one row is swapped in per
// call, so coverage computed at the start stays valid throughout.
std::pair<Rows, Json> guard_llm_final_sort_set_sufficiency(const SetSufficiencyInput& input) {
  Json diag = Json::object();
  diag["guard_enabled"] = input.allow_promote ? 1 : 0;
  // Zeroing all counters up front gives every early return the same keys, and bump relies on them
  // being there.
  for (const char* counter : {"promoted", "would_promote", "candidates", "rank_blocked", "score_blocked",
                              "no_public_gain", "no_slot", "original_visible", "duplicate_title_gain_candidates",
                              "anchor_gain_candidates"}) {
    diag[counter] = 0;
  }
  const std::int64_t top_k = input.top_k;
  const Rows no_rows;
  // Null inputs are read as empty ones. The empty locals must outlive these references, which is
  // why they are named variables.
  const Rows& ordered = input.ordered != nullptr ? *input.ordered : no_rows;
  const Rows& candidates = input.candidates != nullptr ? *input.candidates : no_rows;
  const auto head_count =
      static_cast<std::size_t>(std::clamp<std::int64_t>(top_k, 0, static_cast<std::int64_t>(ordered.size())));
  Rows guarded(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(head_count));
  // A page no longer than the protected head has no tail, and a page that is not full is left
  // alone.
  if (top_k <= static_cast<std::int64_t>(LLM_FINAL_SORT_SET_SUFFICIENCY_PROTECTED_HEAD) ||
      static_cast<std::int64_t>(guarded.size()) < top_k) {
    return {std::move(guarded), std::move(diag)};
  }
  const std::vector<std::string> no_anchors;
  AnchorGroups anchor_groups =
      llm_final_sort_anchor_groups(input.query, candidates, top_k,
                                   input.feedback_anchors != nullptr ? *input.feedback_anchors : no_anchors);
  // A group without anchors can never be covered; removing such groups lets the next test
  // recognize that there is nothing to gain.
  std::erase_if(anchor_groups, [](const auto& group) { return group.second.empty(); });
  if (anchor_groups.empty()) return {std::move(guarded), std::move(diag)};

  KeySet feedback_keys;
  if (input.feedback_admission_ranks != nullptr) {
    // Only the fact of admission matters here, so the rank is dropped: any admitted row is immune
    // from displacement, early or late.
    for (const auto& [key, rank] : *input.feedback_admission_ranks) feedback_keys.insert(key);
  }
  const KeySet no_keys;
  const KeySet& original_visible_keys = input.visible_result_keys != nullptr ? *input.visible_result_keys : no_keys;
  KeySet guarded_keys;
  for (const SearchResult& row : guarded) guarded_keys.insert(shared::noindex_result_key(row));
  const Coverage current_coverage = llm_final_sort_group_coverage(guarded, anchor_groups);
  // Title keys of the page, used to tell whether a candidate would bring a title not yet shown.
  // Rows without a title key add nothing.
  std::unordered_set<std::string> current_title_set;
  for (const SearchResult& row : guarded) {
    if (auto key = feedback_tail_title_key(row)) current_title_set.insert(std::move(*key));
  }

  std::vector<RankedCandidate> ranked;
  KeySet seen;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const SearchResult& row = candidates[i];
    // The position in the window, counted from 1 and including rows skipped below as duplicates or
    // as already on the page.
    const auto candidate_rank = static_cast<std::int64_t>(i + 1);
    Key key = shared::noindex_result_key(row);
    if (seen.count(key) || guarded_keys.count(key)) continue;
    seen.insert(key);
    // Tested before the rank limit, so a visible row far down the window counts as
    // "original_visible" and not as "rank_blocked".
    if (original_visible_keys.count(key)) {
      bump(diag, "original_visible");
      continue;
    }
    if (candidate_rank > LLM_FINAL_SORT_SET_SUFFICIENCY_MAX_CANDIDATE_RANK) {
      bump(diag, "rank_blocked");
      continue;
    }
    bump(diag, "candidates");
    if (row.score < LLM_FINAL_SORT_SET_SUFFICIENCY_MIN_SCORE) {
      bump(diag, "score_blocked");
      continue;
    }
    // Only what this row adds beyond the current page; anchors the page already covers drop out.
    std::set<std::string> gains =
        llm_final_sort_flatten_group_delta(llm_final_sort_group_coverage({row}, anchor_groups), current_coverage);
    const std::optional<std::string> title = feedback_tail_title_key(row);
    const bool title_gain = title && !title->empty() && !current_title_set.count(*title);
    // A new title alone does not let a row through. It is still counted, so
    // "duplicate_title_gain_candidates" can be larger than "anchor_gain_candidates".
    if (!llm_final_sort_has_structural_anchor_gain(gains)) {
      if (title_gain) bump(diag, "duplicate_title_gain_candidates");
      bump(diag, "no_public_gain");
      continue;
    }
    bump(diag, "anchor_gain_candidates");
    if (title_gain) bump(diag, "duplicate_title_gain_candidates");
    ranked.push_back(RankedCandidate{&row, candidate_rank, std::move(gains), title_gain});
  }
  if (ranked.empty()) return {std::move(guarded), std::move(diag)};

  // The most gain labels first; then a title-diversity gain, the better window
  // rank, the higher score and the file path.
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    const auto order = [](const RankedCandidate& c) {
      // Tuples compare in ascending order, so values where more is better are negated: three gains
      // become -3 and sort before -2. The path is held by reference to avoid copying a string at
      // each comparison.
      return std::tuple<std::int64_t, int, std::int64_t, double, const std::string&>(
          -static_cast<std::int64_t>(c.gains.size()), c.title_gain ? 0 : 1, c.candidate_rank, -c.row->score,
          c.row->file_path);
    };
    return order(a) < order(b);
  });
  // Points into ranked, which must not be changed after the sort while the winner is in use.
  const RankedCandidate* winner = nullptr;
  std::size_t slot = 0;
  for (const RankedCandidate& candidate : ranked) {
    // A better-ranked candidate that fits nowhere does not end the search; it is counted under
    // "no_slot" and the next one is tried.
    if (auto index =
            llm_final_sort_set_sufficiency_replacement_index(guarded, *candidate.row, anchor_groups, feedback_keys)) {
      winner = &candidate;
      slot = *index;
      break;
    }
    bump(diag, "no_slot");
  }
  if (winner == nullptr) return {std::move(guarded), std::move(diag)};

  const SearchResult& candidate = *winner->row;
  // Copied so the row can be placed again after the page part of the sequence, whatever becomes of
  // guarded.
  const SearchResult displaced = guarded[slot];
  // Reported positions count from 1: slot 7 is rank 8.
  const auto rank = static_cast<std::int64_t>(slot + 1);
  const Json anchor_gains = sample_json(winner->gains);
  // Trace mode leaves here with the page untouched and "promoted" still 0; what would have
  // happened is written under separate keys.
  if (!input.allow_promote) {
    diag["would_promote"] = 1;
    diag["would_promote_file"] = candidate.file_path;
    diag["would_promote_candidate_rank"] = winner->candidate_rank;
    diag["would_promote_rank"] = rank;
    diag["would_displaced_file"] = displaced.file_path;
    diag["would_promote_anchor_gains"] = anchor_gains;
    diag["would_title_diversity_gain"] = winner->title_gain;
    diag["would_promote_score"] = rounded_score(candidate.score);
    diag["would_displaced_score"] = rounded_score(displaced.score);
    return {std::move(guarded), std::move(diag)};
  }
  // Rebuilds the page with the candidate in the displaced row's place. With eight rows and slot 6
  // the order is rows 0 to 5, the candidate, row 7, then the displaced row and the window as
  // reserves for filling up to top_k.
  Rows sequence(guarded.begin(), guarded.begin() + static_cast<std::ptrdiff_t>(slot));
  sequence.push_back(candidate);
  sequence.insert(sequence.end(), guarded.begin() + static_cast<std::ptrdiff_t>(slot) + 1, guarded.end());
  sequence.push_back(displaced);
  sequence.insert(sequence.end(), candidates.begin(), candidates.end());
  Rows final_page = unique_results(sequence, static_cast<std::size_t>(top_k));
  const Key candidate_key = shared::noindex_result_key(candidate);
  // Looks the candidate up in the finished page, so "promoted" reports what the rebuild produced
  // and not just what was intended.
  const bool on_page = std::any_of(final_page.begin(), final_page.end(), [&](const SearchResult& row) {
    return shared::noindex_result_key(row) == candidate_key;
  });
  diag["promoted"] = on_page ? 1 : 0;
  diag["promoted_file"] = candidate.file_path;
  diag["promoted_candidate_rank"] = winner->candidate_rank;
  diag["promoted_rank"] = rank;
  diag["displaced_file"] = displaced.file_path;
  // The same number as "promoted_rank", because the candidate takes over exactly the slot the
  // displaced row had.
  diag["displaced_rank"] = rank;
  diag["promoted_anchor_gains"] = anchor_gains;
  diag["promoted_title_diversity_gain"] = winner->title_gain;
  diag["promoted_score"] = rounded_score(candidate.score);
  diag["displaced_score"] = rounded_score(displaced.score);
  return {std::move(final_page), std::move(diag)};
}

}  // namespace kavri::local_search::llm_final_sort
