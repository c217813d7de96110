// Phase-1 ranking: one chunk-level ranking per plan, the weighted reciprocal rank
// fusion of the plans with the source's extra lists, and on the two-phase path
// the head and protected tail that the model judge reads in phase 2.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "kavri/rank/fusion.h"
#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel {

namespace {

using Lists = std::vector<std::vector<SearchResult>>;

// Every freshly produced ranking passes these two steps before it is used; the
// ranking is handed over, so its rows are cleaned where they stand.
std::vector<SearchResult> settle(std::vector<SearchResult> ranking) {
  // Sanitizing runs first, so the evidence weights are applied only to rows that came through it.
  return apply_evidence_ranking_weights(detail::sanitize_ranked_results(std::move(ranking)));
}

}  // namespace

std::int64_t phase1_tail_budget(std::int64_t rerank_cap, std::int64_t tail_quota) {
  // Floor division, as the budget table is written for it.
  const std::int64_t quarter = rerank_cap >= 0 ? rerank_cap / 4 : -((-rerank_cap + 3) / 4);
  // The tail gets at most a quarter of the cap. A cap of 50 gives a quarter of 12, so a quota of 8
  // yields 8 and a quota of 20 yields 12; a cap below 4 leaves no tail.
  return std::min(tail_quota, std::max<std::int64_t>(0, quarter));
}

std::int64_t phase1_head_budget(std::int64_t rerank_cap, std::int64_t tail_budget) {
  // The head takes what the tail leaves, but at least one row: cap 20 with tail 5 gives 15, and
  // cap 0 still gives 1.
  return std::max<std::int64_t>(1, rerank_cap - tail_budget);
}

// Ranks the chunks once per plan and signal variant, fuses the variants into one list per plan,
// then fuses the plans with the extra lists. Broken preconditions throw ValueError before any
// ranker runs, while nullopt means that no list had any rows.
std::optional<Phase1Ranking> rank_phase1_candidates(const std::string& query,
                                                    const std::vector<SearchResult>& chunk_results,
                                                    const std::vector<PreparedKeywordGroup>& prepared_groups,
                                                    const std::vector<CoverageRef>& materialized_coverages,
                                                    const SignalsRef& signals, const Phase1Options& options) {
  std::vector<SignalsRef> signal_variants;
  // Given variants replace the signals argument entirely. An empty vector is refused because the
  // loop over variants would then rank nothing.
  if (options.plan_signal_variants) {
    if (options.plan_signal_variants->empty()) throw rt::ValueError("plan_signal_variants must not be empty");
    signal_variants = *options.plan_signal_variants;
  } else {
    signal_variants.push_back(signals);
  }
  const std::vector<bool> tail_eligibility =
      options.tail_eligible_groups ? *options.tail_eligible_groups : std::vector<bool>(prepared_groups.size(), true);
  // The three vectors are read with the same index g below, so a length mismatch would pair a
  // group with another group's coverage or run past the end.
  if (materialized_coverages.size() != prepared_groups.size() || tail_eligibility.size() != prepared_groups.size())
    throw rt::ValueError(fmt::format(
        "prepared groups ({}), materialized coverages ({}) and tail eligibility ({}) must have the same length",
        prepared_groups.size(), materialized_coverages.size(), tail_eligibility.size()));
  if (!options.chunk_level_rank) throw rt::ValueError("phase-1 ranking needs a chunk-level ranker");
  if (options.two_phase && (!options.cap_head || !options.admit_tail))
    throw rt::ValueError("two-phase ranking needs a head cap and a tail admission");

  fusion::FusionOptions variant_fusion;
  variant_fusion.k = options.rrf_k;
  // With rank_priors_only the unit key is kept out of the variant fusion, and the final fusion
  // limits it to the extra lists.
  if (!options.rank_priors_only) variant_fusion.rank_unit_key_fn = options.rank_unit_key;

  Lists plan_ranked_lists;
  std::vector<double> plan_weights;
  Lists tail_ranked_lists;
  std::vector<PreparedKeywordGroup> tail_prepared_groups;
  for (std::size_t g = 0; g < prepared_groups.size(); ++g) {
    const auto& group = prepared_groups[g];
    const bool eligible = tail_eligibility[g];
    // The group is recorded before it is ranked, so an eligible plan without results is still here
    // but has no entry in tail_ranked_lists. The two vectors must not be matched by index.
    if (eligible) tail_prepared_groups.push_back(group);
    Lists variant_rankings;
    for (const auto& variant : signal_variants) {
      auto ranked = settle(options.chunk_level_rank(ChunkRankArgs{query, chunk_results, group.keyword_weights,
                                                                  group.keyword_scores, variant,
                                                                  materialized_coverages[g], options.intent}));
      if (!ranked.empty()) variant_rankings.push_back(std::move(ranked));
    }
    std::vector<SearchResult> plan_ranking;
    // A single ranking is already settled and needs no fusion. Two or more are fused with equal
    // weights and settled again, because fusion produces a new ranking.
    if (variant_rankings.size() == 1) {
      plan_ranking = std::move(variant_rankings.front());
    } else if (variant_rankings.size() > 1) {
      const std::vector<double> equal(variant_rankings.size(), 1.0);
      plan_ranking = settle(
          fusion::reciprocal_rank_fusion(variant_rankings, equal, variant_fusion, options.contextual_dedup));
    }
    // Skipping the list and its weight together keeps plan_ranked_lists and plan_weights parallel.
    if (plan_ranking.empty()) continue;
    // Only the two-phase tail admission reads the eligible plans' lists.
    if (eligible && options.two_phase) tail_ranked_lists.push_back(plan_ranking);
    plan_ranked_lists.push_back(std::move(plan_ranking));
    plan_weights.push_back(group.weight);
  }

  std::vector<RankList> appended;
  if (options.extra_lists) {
    // The callback sees the weights of only those plans that produced rows, so it may receive
    // fewer weights than there are groups, or none.
    for (auto& [ranking, weight] : options.extra_lists(plan_weights)) {
      // A NaN or infinite weight would spread into the fused scores, so such a list is dropped
      // whole.
      if (ranking.empty() || !std::isfinite(weight)) continue;
      appended.emplace_back(settle(std::move(ranking)), weight);
    }
  }

  // Plans come first and extra lists after them; the channel indices below depend on this order.
  // These are copies because the plan lists are also returned on their own.
  Lists all_ranked_lists = plan_ranked_lists;
  std::vector<double> weights = plan_weights;
  for (const auto& [ranking, weight] : appended) {
    all_ranked_lists.push_back(ranking);
    weights.push_back(weight);
  }
  if (all_ranked_lists.empty()) return std::nullopt;

  fusion::FusionOptions final_fusion;
  final_fusion.k = options.rrf_k;
  final_fusion.rank_unit_key_fn = options.rank_unit_key;
  if (options.rank_priors_only) {
    std::set<std::size_t> extra_channels;
    // Channels are positions in all_ranked_lists. With 2 plans and 3 extra lists the set is {2, 3,
    // 4}. This must run before plan_ranked_lists is moved into the result.
    for (std::size_t i = plan_ranked_lists.size(); i < all_ranked_lists.size(); ++i) extra_channels.insert(i);
    final_fusion.rank_unit_channels = std::move(extra_channels);
  }
  std::vector<SearchResult> prefused =
      settle(fusion::reciprocal_rank_fusion(all_ranked_lists, weights, final_fusion, options.contextual_dedup));

  Phase1Ranking out;
  out.plan_ranked_lists = std::move(plan_ranked_lists);
  out.extra_rank_lists = std::move(appended);
  // Bound to the member because appended has just been moved from.
  const std::vector<RankList>& extra_lists = out.extra_rank_lists;
  out.all_ranked_lists = std::move(all_ranked_lists);
  out.weights = std::move(weights);
  out.tail_eligible_groups = tail_eligibility;

  if (!options.two_phase) {
    // Without a second phase the whole fused list is both head and survivors, and the tail fields
    // keep their defaults. The copies come before the move that empties prefused.
    out.head = prefused;
    out.survivors = prefused;
    out.prefused = std::move(prefused);
    return out;
  }

  // Stored before cap_head reads the list, so the rows it is given already carry their phase-1
  // score.
  for (auto& row : prefused) row.phase1_rrf_score = row.rrf_score;  // prefused is this step's own list
  out.tail_budget = phase1_tail_budget(options.rerank_cap, options.tail_quota);
  const std::int64_t head_budget = phase1_head_budget(options.rerank_cap, out.tail_budget);
  const std::vector<SearchResult> head = detail::sanitize_ranked_results(options.cap_head(prefused, head_budget));

  if (options.rank_unit_key && !extra_lists.empty()) {
    const RankList* primary = &extra_lists.front();
    for (const auto& entry : extra_lists)
      if (entry.second > primary->second) primary = &entry;
    // The heaviest extra list feeds the tail only if it strictly outweighs the best plan. With
    // plan weights 1.0 and 0.6, an extra list at 1.2 joins and one at 1.0 does not. Without plans,
    // any positive weight is enough.
    const double best_plan = plan_weights.empty() ? 0.0 : *std::max_element(plan_weights.begin(), plan_weights.end());
    if (primary->second > best_plan) tail_ranked_lists.push_back(primary->first);
  }

  TailAdmissionResult admitted = options.admit_tail(
      TailAdmissionArgs{chunk_results, tail_ranked_lists, tail_prepared_groups, head, out.tail_budget});
  const std::vector<SearchResult> tail_rows = detail::sanitize_ranked_results(std::move(admitted.tail));
  // The count from the admission refers to its own list, before sanitizing. Clamping keeps the
  // split inside tail_rows: a count of 6 with 4 rows left becomes 4, and the second pass is then
  // empty.
  const auto first_pass =
      static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(admitted.tail_p1, 0, static_cast<std::int64_t>(tail_rows.size())));

  std::vector<SearchResult> survivors = head;
  survivors.insert(survivors.end(), tail_rows.begin(), tail_rows.end());
  const std::vector<SearchResult> tail_p1_rows(tail_rows.begin(), tail_rows.begin() + first_pass);
  const std::vector<SearchResult> tail_p2_rows(tail_rows.begin() + first_pass, tail_rows.end());
  // The parts are passed as head, first-pass tail and second-pass tail, and the groups are read
  // back in that order.
  auto groups = detail::partition_evidence_subset(std::move(survivors), {head, tail_p1_rows, tail_p2_rows});

  out.head = std::move(groups[0]);
  // Both counts are taken from the partitioned groups, and before the rows are moved out of them.
  out.tail_p1 = static_cast<std::int64_t>(groups[1].size());
  out.tail_p2 = static_cast<std::int64_t>(groups[2].size());
  out.tail = std::move(groups[1]);
  // Second-pass rows follow the first-pass ones, so the first tail_p1 rows of the tail are the
  // first pass.
  out.tail.insert(out.tail.end(), std::make_move_iterator(groups[2].begin()), std::make_move_iterator(groups[2].end()));
  // Rebuilt from the partitioned groups, as the earlier local list was given away. The head comes
  // first, so the tail starts at index head.size().
  out.survivors = out.head;
  out.survivors.insert(out.survivors.end(), out.tail.begin(), out.tail.end());
  out.prefused = std::move(prefused);
  return out;
}

}  // namespace kavri::local_search::kernel
