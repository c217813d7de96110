// Overlapping candidate windows of one file and source kind: the focused or the
// lexically stronger window stays.
#include <algorithm>
#include <map>
#include <numeric>

#include "kavri/search/local_search/search/finalize.h"

namespace kavri::local_search::search {

bool holds_a_match_of(const CandidateChunk& focused, const CandidateChunk& larger) {
  if (larger.retrieve_anchor_lines.empty()) return true;
  return std::any_of(larger.retrieve_anchor_lines.begin(), larger.retrieve_anchor_lines.end(),
                     [&](std::int64_t line) { return line >= focused.start_line && line <= focused.end_line; });
}

std::vector<CandidateChunk> dedup_overlapping_candidates(const std::vector<CandidateChunk>& candidates) {
  if (candidates.size() < 2) return candidates;
  // Grouped by (path, kind) in order of first appearance; an absent kind is its own.
  std::map<std::pair<std::string, std::optional<std::string>>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    groups[{candidates[i].file_path, candidates[i].source_kind}].push_back(i);

  std::vector<bool> removed(candidates.size(), false);
  bool any_removed = false;
  auto drop = [&](std::size_t index) {
    removed[index] = true;
    any_removed = true;
  };
  for (auto& [key, positions] : groups) {
    if (positions.size() < 2) continue;
    std::stable_sort(positions.begin(), positions.end(), [&](std::size_t x, std::size_t y) {
      return candidates[x].start_line < candidates[y].start_line;
    });
    for (std::size_t ai = 0; ai < positions.size(); ++ai) {
      const std::size_t a_index = positions[ai];
      if (removed[a_index]) continue;
      const CandidateChunk& a = candidates[a_index];
      for (std::size_t bi = ai + 1; bi < positions.size(); ++bi) {
        const std::size_t b_index = positions[bi];
        if (removed[b_index]) continue;
        const CandidateChunk& b = candidates[b_index];
        if (b.start_line > a.end_line) break;
        if (b.start_line == a.start_line && b.end_line == a.end_line) {
          if (a.lexical_score >= b.lexical_score) {
            drop(b_index);
            continue;
          }
          drop(a_index);
          break;
        }
        if (b.start_line >= a.start_line && a.end_line >= b.end_line) {  // b inside a
          if (holds_a_match_of(b, a)) {
            drop(a_index);
            break;
          }
          continue;
        }
        if (b.start_line == a.start_line) {  // a inside b: same start, b ends later
          if (holds_a_match_of(a, b)) drop(b_index);
          continue;
        }
        // Partial overlap: b starts inside a and ends after it.
        if (a.lexical_score >= b.lexical_score) {
          drop(b_index);
          continue;
        }
        drop(a_index);
        break;
      }
    }
  }
  if (!any_removed) return candidates;
  std::vector<CandidateChunk> kept;
  kept.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!removed[i]) kept.push_back(candidates[i]);
  return kept;
}

}  // namespace kavri::local_search::search
