// Keyword coverage, the Phase-1 per-file cap, the Phase-1 pool bound and the
// file-diverse pre-cap of an oversized fusion pool.
#include <algorithm>
#include <numeric>
#include <tuple>

#include "kavri/search/local_search/search/chunks.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

// Non-empty weights take over completely: the keywords argument is then ignored and the weighted
// scorer's value is returned. Otherwise the result is the share of distinct lowercased keywords
// that match the lowercased content. With keys "foo" and "bar" and a text that matches just "foo",
// that is 1 / 2 = 0.5.
double keyword_coverage(std::string_view content, const std::vector<std::string>& keywords,
                        const nlp::KeywordWeights* weights) {
  if (weights != nullptr && !weights->empty()) {
    nlp::KeywordWeights normalized;
    for (const auto& [key, weight] : *weights) {
      std::string norm = rt::text::lower(rg_contract::normalize_rg_keyword(key));
      if (norm.empty()) continue;
      auto it = std::find_if(normalized.begin(), normalized.end(), [&](const auto& e) { return e.first == norm; });
      if (it != normalized.end()) {
        // Two raw keys can normalize to the same text. The later weight wins but keeps the earlier
        // position, so a key is not scored twice.
        it->second = weight;
      } else {
        normalized.emplace_back(std::move(norm), weight);
      }
    }
    return nlp::weighted_keyword_coverage(content, normalized);
  }
  std::vector<std::string> keys;
  for (const std::string& kw : fast_search::normalize_rg_keywords(keywords)) {
    std::string key = rt::text::lower(kw);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
  }
  // Without this return an empty key list would divide 0.0 by 0.0 and yield NaN.
  if (keys.empty()) return 0.0;
  const std::string content_lower = rt::text::lower(content);
  std::size_t found = 0;
  for (const std::string& key : keys) {
    if (nlp::kw_matches_text(key, content_lower)) ++found;
  }
  return static_cast<double>(found) / static_cast<double>(keys.size());
}

// An absent or zero override means "use the default for the mode". A negative override is taken as
// given and then raised to 1 by the final clamp, so the cap is at least 1.
std::int64_t phase1_per_file_cap(bool code_mode, std::optional<std::int64_t> result_per_file_cap) {
  std::int64_t cap = 0;
  if (result_per_file_cap && *result_per_file_cap != 0) {
    cap = *result_per_file_cap;
  } else {
    cap = code_mode ? PHASE1_PER_FILE_CAP_CODE : PHASE1_PER_FILE_CAP;
  }
  return std::max<std::int64_t>(1, cap);
}

// Takes the largest of three bounds: a fixed minimum, a multiple of the rerank cap, and a multiple
// of the plan budget. The plan budget grows with each keyword group after the first, so 3 groups
// add 2 * NOINDEX_AUX_PATH_CHUNKS, while 0 or 1 group adds nothing.
std::int64_t fusion_phase1_candidate_limit(const config::Config& config, std::int64_t keyword_group_count,
                                           std::int64_t rerank_cap) {
  const std::int64_t configured_plan_budget = std::max<std::int64_t>(1, config.search.noindex_max_candidate_chunks);
  const std::int64_t aux_group_budget = std::max<std::int64_t>(0, keyword_group_count - 1) * NOINDEX_AUX_PATH_CHUNKS;
  const std::int64_t normal_pool_budget = configured_plan_budget + aux_group_budget;
  return std::max({FUSION_PHASE1_MIN_CANDIDATES,
                   std::max<std::int64_t>(1, rerank_cap) * FUSION_PHASE1_RERANK_CAP_MULTIPLIER,
                   normal_pool_budget * FUSION_PHASE1_PLAN_BUDGET_MULTIPLIER});
}

double fusion_precap_score(const CandidateChunk& candidate, const FileCountMap* file_plan_counts,
                           const FileCountMap* feedback_file_ranks) {
  double plan_consensus = 0.0;
  if (file_plan_counts != nullptr && !file_plan_counts->empty()) {
    auto it = file_plan_counts->find(candidate.file_path);
    const double count = it == file_plan_counts->end() ? 0.0 : static_cast<double>(it->second);
    // Agreement between plans stops counting at 5, so this signal adds at most 0.03 * 5 = 0.15 to
    // the score.
    plan_consensus = std::min(count, 5.0);
  }
  double feedback_prior = 0.0;
  if (feedback_file_ranks != nullptr && !feedback_file_ranks->empty()) {
    auto it = feedback_file_ranks->find(candidate.file_path);
    if (it != feedback_file_ranks->end()) {
      // The bonus falls with the rank: rank 1 gets all of it, rank 2 half, rank 4 a quarter. A
      // rank below 1 is treated as 1, which also prevents division by zero.
      feedback_prior =
          ULTRA_FEEDBACK_ADMISSION_PRECAP_BONUS / static_cast<double>(std::max<std::int64_t>(1, it->second));
    }
  }
  double score = candidate.lexical_score;
  score += 0.35 * candidate.path_score;
  score += 0.03 * plan_consensus;
  score += feedback_prior;
  return score;
}

// A pool within the limit comes back unchanged and without a report. A larger one is ranked by the
// cheap score and filled in two passes, first under a per-file cap and then from the candidates
// that cap held back.
std::pair<std::vector<CandidateChunk>, std::optional<nlohmann::ordered_json>> precap_fusion_candidates(
    const std::vector<CandidateChunk>& candidates, std::int64_t limit, const FileCountMap* file_plan_counts,
    const FileCountMap* feedback_file_ranks) {
  const auto n = static_cast<std::int64_t>(candidates.size());
  if (n <= limit) return {candidates, std::nullopt};
  std::vector<double> scores(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    scores[i] = fusion_precap_score(candidates[i], file_plan_counts, feedback_file_ranks);
  }
  std::vector<std::size_t> ranked(candidates.size());
  std::iota(ranked.begin(), ranked.end(), std::size_t{0});
  std::sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    const CandidateChunk& x = candidates[a];
    const CandidateChunk& y = candidates[b];
    // Negated scores put the highest first. The index as last key leaves no two entries equal, so
    // the order is reproducible even though std::sort is not stable.
    return std::forward_as_tuple(-scores[a], x.file_path, x.start_line, x.end_line, a) <
           std::forward_as_tuple(-scores[b], y.file_path, y.start_line, y.end_line, b);
  });
  const std::int64_t per_file_cap = std::min<std::int64_t>(limit, 2 * PHASE1_PER_FILE_CAP);
  const auto target = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
  std::vector<std::size_t> selected;
  std::vector<std::size_t> overflow;
  std::unordered_map<std::string, std::int64_t> file_counts;
  for (std::size_t pos : ranked) {
    if (selected.size() >= target) break;
    std::int64_t& count = file_counts[candidates[pos].file_path];
    if (count < per_file_cap) {
      selected.push_back(pos);
      ++count;
      if (selected.size() >= target) break;
    } else {
      overflow.push_back(pos);
    }
  }
  // The capped pass ran out of candidates before reaching the target. With limit 3, a cap of 2 and
  // four chunks of one file, it selects 2 and this pass adds the best held-back one. These
  // additions go at the end, so the kept list need not be in score order throughout.
  if (selected.size() < target) {
    std::vector<bool> taken(candidates.size(), false);
    for (std::size_t pos : selected) taken[pos] = true;
    for (std::size_t pos : overflow) {
      if (selected.size() >= target) break;
      if (taken[pos]) continue;
      taken[pos] = true;
      selected.push_back(pos);
    }
  }
  std::vector<CandidateChunk> kept;
  kept.reserve(selected.size());
  for (std::size_t pos : selected) kept.push_back(candidates[pos]);
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["input"] = n;
  report["kept"] = static_cast<std::int64_t>(kept.size());
  report["dropped"] = n - static_cast<std::int64_t>(kept.size());
  report["limit"] = limit;
  report["per_file_cap"] = per_file_cap;
  report["mode"] = "cheap_diverse";
  return {std::move(kept), std::move(report)};
}

}  // namespace kavri::local_search::search
