// The window merge after rerank: overlapping windows of one file become one row.
#include <algorithm>
#include <map>
#include <numeric>

#include "kavri/search/local_search/search/fusion.h"

namespace kavri::local_search::search {

namespace {

bool blank(const std::optional<std::string>& value) { return !value || value->empty(); }

// Returns a reference to one of its arguments, so both must outlive the use. When both are blank
// the secondary comes back, which may be absent or an empty string.
const std::optional<std::string>& first_present(const std::optional<std::string>& primary,
                                                const std::optional<std::string>& secondary) {
  return blank(primary) ? secondary : primary;
}

// Sorting first brings equal values together so unique can drop them: {5, 9} and {3, 5} give {3,
// 5, 9}. An empty union becomes nullopt, even if both inputs were present but empty.
template <class T>
std::optional<std::vector<T>> sorted_union(const std::optional<std::vector<T>>& a,
                                           const std::optional<std::vector<T>>& b) {
  std::vector<T> all;
  if (a) all.insert(all.end(), a->begin(), a->end());
  if (b) all.insert(all.end(), b->begin(), b->end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  if (all.empty()) return std::nullopt;
  return all;
}

}  // namespace

// Starts from a copy of the primary, so a field not assigned here keeps the primary's value.
// Scores take the maximum, which means a merged row never ranks below its members on any of them.
// An omitted start or end line falls back to the primary's.
SearchResult merge_result_signals(const SearchResult& primary, const SearchResult& secondary,
                                  std::optional<std::int64_t> start_line, std::optional<std::int64_t> end_line) {
  return models::copy_search_result(primary, [&](SearchResult& m) {
    m.start_line = start_line.value_or(primary.start_line);
    m.end_line = end_line.value_or(primary.end_line);
    m.retrieve_start_line = std::min(primary.retrieve_start_line.value_or(primary.start_line),
                                     secondary.retrieve_start_line.value_or(secondary.start_line));
    m.retrieve_end_line = std::max(primary.retrieve_end_line.value_or(primary.end_line),
                                   secondary.retrieve_end_line.value_or(secondary.end_line));
    m.retrieve_anchor_lines = sorted_union(primary.retrieve_anchor_lines, secondary.retrieve_anchor_lines);
    m.score = std::max(primary.score, secondary.score);
    m.fts_score = std::max(primary.fts_score, secondary.fts_score);
    m.source_score = std::max(primary.source_score, secondary.source_score);
    m.rrf_score = std::max(primary.rrf_score, secondary.rrf_score);
    m.phase1_rrf_score = std::max(primary.phase1_rrf_score, secondary.phase1_rrf_score);
    m.rerank_score = std::max(primary.rerank_score, secondary.rerank_score);
    // A missing norm is not treated as 0: the one that exists is taken as it is, even if negative,
    // and two missing norms stay missing.
    if (primary.rerank_norm && secondary.rerank_norm) {
      m.rerank_norm = std::max(*primary.rerank_norm, *secondary.rerank_norm);
    } else {
      m.rerank_norm = primary.rerank_norm ? primary.rerank_norm : secondary.rerank_norm;
    }
    m.vec_score = std::max(primary.vec_score, secondary.vec_score);
    m.path_score = std::max(primary.path_score.value_or(0.0), secondary.path_score.value_or(0.0));
    m.is_orphan_cache = primary.is_orphan_cache || secondary.is_orphan_cache;
    m.source_kind = first_present(primary.source_kind, secondary.source_kind);
    m.extractor = first_present(primary.extractor, secondary.extractor);
    m.text_owner = first_present(primary.text_owner, secondary.text_owner);
    // "available" on either side wins, even over a different non-blank state in the primary. Only
    // without it does the usual primary-first choice apply.
    if (primary.visual_state == "available" || secondary.visual_state == "available") {
      m.visual_state = "available";
    } else {
      m.visual_state = first_present(primary.visual_state, secondary.visual_state);
    }
    m.line_semantics = first_present(primary.line_semantics, secondary.line_semantics);
    m.degrade_reasons = sorted_union(primary.degrade_reasons, secondary.degrade_reasons);
  });
}

// Sweeps each group's windows in line order and folds overlapping ones into a run. A run becomes
// one row at the position of its earliest member in the input; all other rows pass through
// unchanged.
Rows merge_overlapping_windows(const Rows& results) {
  if (results.size() < 2) return results;

  // Positions grouped by (file_path, source_kind), groups in first-appearance order.
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::size_t>> groups;
  // The source kind is part of the key, so windows of one file with different kinds are never
  // merged, however much they overlap.
  for (std::size_t i = 0; i < results.size(); ++i)
    groups[{results[i].file_path, results[i].source_kind}].push_back(i);

  std::vector<bool> absorbed(results.size(), false);
  std::map<std::size_t, std::pair<SearchResult, std::size_t>> replacement;  // primary -> (merged, slot)
  bool any = false;

  for (auto& [key, positions] : groups) {
    if (positions.size() < 2) continue;
    // Sorting by start line makes a single pass enough: a later window cannot begin before the
    // current run does.
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
      return std::pair(results[a].start_line, results[a].end_line) <
             std::pair(results[b].start_line, results[b].end_line);
    });
    std::size_t primary = positions[0];
    std::int64_t p_start = results[primary].start_line;
    std::int64_t p_end = results[primary].end_line;
    // Size of the run's first window. It is not updated as the run grows, so the growth limit
    // below stays tied to the original size and cannot creep upwards.
    std::int64_t p_orig_size = p_end - p_start + 1;
    SearchResult merged = results[primary];
    std::size_t slot = primary;
    bool grew = false;
    // A run that absorbed nothing leaves no replacement, and its row is later taken straight from
    // the input.
    auto close = [&] {
      if (grew) replacement.insert_or_assign(primary, std::pair(merged, slot));
    };
    auto open = [&](std::size_t position) {
      primary = position;
      p_start = results[position].start_line;
      p_end = results[position].end_line;
      p_orig_size = p_end - p_start + 1;
      merged = results[position];
      slot = position;
      grew = false;
    };
    for (std::size_t k = 1; k < positions.size(); ++k) {
      const std::size_t s = positions[k];
      const std::int64_t s_start = results[s].start_line;
      const std::int64_t s_end = results[s].end_line;
      // Line ranges are inclusive, so sharing one line counts as overlap: 1-10 and 10-20 can
      // merge, while 1-10 and 11-20 start separate runs.
      if (s_start > p_end) {
        close();
        open(s);
        continue;
      }
      // A window inside the run adds its signals only; the run's end line stays put.
      if (s_end <= p_end) {
        merged = merge_result_signals(merged, results[s], std::nullopt, p_end);
      } else {
        const std::int64_t merged_size = s_end - p_start + 1;
        // A run may reach at most twice its first window. Starting from 1-40, window 30-70 gives
        // 70 lines and merges; window 60-90 would then give 90, above 80, so it opens a new run
        // despite the overlap.
        if (merged_size > 2 * p_orig_size) {
          close();
          open(s);
          continue;
        }
        p_end = s_end;
        merged = merge_result_signals(merged, results[s], std::nullopt, s_end);
      }
      absorbed[s] = true;
      // The merged row inherits the best position among its members: a run made of rows 4 and 1 is
      // placed at 1.
      slot = std::min(slot, s);
      grew = true;
      any = true;
    }
    // The loop closes a run only when the next one opens, so the last run of the group has to be
    // closed here.
    close();
  }
  if (!any) return results;

  std::vector<std::pair<std::size_t, SearchResult>> kept;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (absorbed[i]) continue;
    // Replacements are keyed by the run's first window, which is never marked absorbed, so each
    // merged row is emitted exactly once.
    const auto it = replacement.find(i);
    if (it != replacement.end()) {
      kept.emplace_back(it->second.second, it->second.first);
    } else {
      kept.emplace_back(i, results[i]);
    }
  }
  // Slots can differ from the order of the loop, since a run's first window by line may come later
  // in the input than another member. Runs share no rows, so no two slots are equal.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows out;
  out.reserve(kept.size());
  for (auto& [slot, row] : kept) out.push_back(std::move(row));
  return out;
}

}  // namespace kavri::local_search::search
