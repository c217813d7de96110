/*
 * Gives each key the sum of weight / (position + k) over its appearances in several ranked lists,
 * so agreement between lists lifts a row without comparing their raw scores. Rows pass through a
 * key function, gather in one state per key and leave as one merged copy: the fields of the best
 * row plus signals collected from its duplicates. The fused sum replaces the score, while
 * retrieval quality moves into source_score so that later steps can still tell the two apart. The
 * id variant applies the same sum without rows.
 */
#include "kavri/rank/fusion.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kavri/rt/digest.h"

namespace kavri::fusion {
namespace {

// The best pre-rerank signal of a row, never a fusion score: after a fusion `score`
// equals `rrf_score`, and the final blend's fallback quality must not see it.
double pre_rerank_quality(const SearchResult& r) {
  return std::max({r.source_score, r.fts_score, r.vec_score, 0.0});
}

// An explicit tree origin wins over the result type; any other origin value falls through to the
// type, so a "file" row still counts as tree_file.
std::optional<std::string> tree_scope_hint(const SearchResult& r) {
  if (r.scope_origin && (*r.scope_origin == "tree_file" || *r.scope_origin == "tree_dir")) return r.scope_origin;
  if (r.result_type == "file") return std::string("tree_file");
  if (r.result_type == "dir") return std::string("tree_dir");
  return std::nullopt;
}

// Per-key state of one fusion call, in order of first insertion of the key.
struct KeyState {
  double score = 0.0;
  bool scored = false;
  std::optional<SearchResult> best;
  double max_phase1_rrf = 0.0;
  // The first (rerank_score, rerank_norm) pair met in channel order; later pairs for the same key
  // are ignored.
  std::optional<std::pair<double, double>> verdict;
};

}  // namespace

std::string content_hash(std::string_view text) { return rt::digest::xxh64_hex(text, 0); }

std::string content_dedup_key(const SearchResult& result, bool contextual_dedup) {
  std::string digest = content_hash(result.content);
  // Header-judged rows with equal content but different rerank text get different keys, so one
  // row's verdict does not stand for the other.
  if (contextual_dedup && result.judged_by_header)
    digest += ":" + content_hash(models::format_rerank_content(result));
  if (!result.dedup_scope) return digest;
  return content_hash(*result.dedup_scope) + ":" + digest;
}

std::vector<SearchResult> reciprocal_rank_fusion_by_key(const std::vector<std::vector<SearchResult>>& result_lists,
                                                        const std::vector<double>& weights, const KeyFn& key_fn,
                                                        const FusionOptions& options) {
  if (result_lists.empty()) return {};
  std::unordered_map<std::string, std::size_t> slot_of;
  std::vector<KeyState> states;
  std::vector<std::size_t> score_order;  // slots in order of first contribution

  for (std::size_t channel_idx = 0; channel_idx < result_lists.size(); ++channel_idx) {
    const double w = channel_idx < weights.size() ? weights[channel_idx] : 1.0;
    const bool unit_channel = static_cast<bool>(options.rank_unit_key_fn) &&
                              (!options.rank_unit_channels || options.rank_unit_channels->count(channel_idx) > 0);
    std::unordered_map<std::string, std::size_t> unit_ranks;
    std::unordered_set<std::size_t> voted;
    const auto& channel = result_lists[channel_idx];
    for (std::size_t rank = 0; rank < channel.size(); ++rank) {
      const SearchResult& row = channel[rank];
      const std::string h = key_fn(row);
      if (h.empty()) continue;
      // The new slot number is states.size() before the append. The reference below is taken after
      // emplace_back, which may move the vector's elements.
      auto [it, inserted] = slot_of.try_emplace(h, states.size());
      if (inserted) states.emplace_back();
      const std::size_t slot = it->second;
      KeyState& st = states[slot];

      std::size_t position = rank + 1;
      // Rows whose units are A, A, B take positions 1, 1, 2, so with weight 1 and k 64 they offer
      // 1/65, 1/65 and 1/66; a long run of rows from one unit does not push later units down.
      if (unit_channel) {
        const std::string unit = options.rank_unit_key_fn(row);
        auto [u, fresh] = unit_ranks.try_emplace(unit, unit_ranks.size() + 1);
        (void)fresh;
        position = u->second;
      }
      // The once-per-channel limit holds only for unit channels. In a plain channel a key repeated
      // at ranks 1 and 3 adds both 1/65 and 1/67 at k 64.
      if (!(unit_channel && voted.count(slot) > 0)) {
        if (!st.scored) score_order.push_back(slot);
        st.scored = true;
        st.score += w / static_cast<double>(position + static_cast<std::size_t>(options.k));
      }
      if (unit_channel) voted.insert(slot);
      // Both signals are gathered even from a repeated row whose vote was skipped above.
      if (row.phase1_rrf_score > st.max_phase1_rrf) st.max_phase1_rrf = row.phase1_rrf_score;
      if (row.rerank_norm && !st.verdict) st.verdict = std::make_pair(row.rerank_score, *row.rerank_norm);

      // The tree hint must survive whichever row wins, so it is taken from the new row or else
      // from the current best, and is written only to a winner that has none of its own.
      std::optional<std::string> scope_hint = tree_scope_hint(row);
      if (!scope_hint && st.best) scope_hint = tree_scope_hint(*st.best);
      // The strict comparison keeps the earlier row on equal quality, so channel order decides
      // ties.
      const bool take_row = !st.best || pre_rerank_quality(row) > pre_rerank_quality(*st.best);
      SearchResult chosen = take_row ? row : *st.best;
      if (scope_hint && !tree_scope_hint(chosen)) chosen.scope_origin = scope_hint;
      st.best = std::move(chosen);
    }
  }

  std::vector<SearchResult> merged;
  merged.reserve(score_order.size());
  for (const std::size_t slot : score_order) {
    const KeyState& st = states[slot];
    SearchResult r = *st.best;
    const double p1 = std::max(r.phase1_rrf_score, st.max_phase1_rrf);
    // The pair is borrowed only when the winning row has no norm, and both values move together so
    // that score and norm come from the same verdict.
    if (!r.rerank_norm && st.verdict) {
      r.rerank_score = st.verdict->first;
      r.rerank_norm = st.verdict->second;
    }
    r.score = st.score;
    r.rrf_score = st.score;
    // Computed from the retrieval signals and not from the fused score just assigned, so fusing
    // this output again still compares rows by retrieval quality.
    r.source_score = pre_rerank_quality(r);
    r.phase1_rrf_score = p1;
    merged.push_back(std::move(r));
  }
  stable_sort_results(merged);
  return merged;
}

std::vector<SearchResult> reciprocal_rank_fusion(const std::vector<std::vector<SearchResult>>& result_lists,
                                                 const std::vector<double>& weights, const FusionOptions& options,
                                                 bool contextual_dedup) {
  return reciprocal_rank_fusion_by_key(
      result_lists, weights, [contextual_dedup](const SearchResult& r) { return content_dedup_key(r, contextual_dedup); },
      options);
}

std::vector<std::pair<std::string, double>> rrf_fuse_rankings(const std::vector<std::vector<std::string>>& rank_lists,
                                                              const std::vector<double>& weights, int k) {
  std::vector<std::pair<std::string, double>> fused;
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t c = 0; c < rank_lists.size(); ++c) {
    const double w = c < weights.size() ? weights[c] : 1.0;
    for (std::size_t rank = 0; rank < rank_lists[c].size(); ++rank) {
      const std::string& item = rank_lists[c][rank];
      if (item.empty()) continue;
      // fused.size() is read before the append, so it is the index the new id will occupy. An id
      // repeated within one list adds a share for each occurrence.
      auto [it, inserted] = index.try_emplace(item, fused.size());
      if (inserted) fused.emplace_back(item, 0.0);
      fused[it->second].second += w / static_cast<double>(rank + 1 + static_cast<std::size_t>(k));
    }
  }
  return fused;
}

std::vector<SearchResult> normalize_scores(const std::vector<SearchResult>& results) {
  if (results.empty()) return {};
  const auto [lo, hi] = std::minmax_element(results.begin(), results.end(),
                                            [](const SearchResult& a, const SearchResult& b) { return a.score < b.score; });
  const double min_s = lo->score;
  const double range = hi->score - min_s;
  std::vector<SearchResult> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    SearchResult c = r;
    // Scores 2, 4 and 6 become 0, 0.5 and 1. The range test also avoids dividing by zero for a
    // single row or equal scores.
    c.score = range > 0 ? (r.score - min_s) / range : 1.0;
    out.push_back(std::move(c));
  }
  return out;
}

SortKey stable_result_sort_key(const SearchResult& r) {
  // Negated scores make the ascending tuple comparison put high scores first, while path, lines
  // and chunk id still ascend.
  return {-r.score, -r.source_score, -r.fts_score, -r.vec_score, r.file_path, r.start_line, r.end_line, r.chunk_id};
}

void stable_sort_results(std::vector<SearchResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return stable_result_sort_key(a) < stable_result_sort_key(b);
  });
}

}  // namespace kavri::fusion
