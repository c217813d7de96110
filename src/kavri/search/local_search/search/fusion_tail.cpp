// The protected tail of bridge chunks that phase 1 admits beyond its head.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "kavri/rank/fusion.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

namespace {

// One admission call's state.
class TailAdmission {
 public:
  // Seeds the state from the head, so the tail repeats neither its coordinates nor its content,
  // and the file cap covers both together: with a cap of 3 and two head rows from a file, the tail
  // may add one more.
  TailAdmission(const Rows& head, std::int64_t per_file_cap) : per_file_cap_(per_file_cap) {
    for (const auto& row : head) {
      head_keys_.insert({row.file_path, row.start_line});
      seen_content_.insert(fusion::content_dedup_key(row));
      ++file_counts_[row.file_path];
    }
  }

  // Only tests and changes nothing, so a row may be asked about repeatedly; the answer can turn
  // from yes to no as others are admitted, but not back.
  bool can_admit(const SearchResult& r) const {
    const Coordinate key{r.file_path, r.start_line};
    if (head_keys_.count(key) || tail_keys_.count(key)) return false;
    if (seen_content_.count(fusion::content_dedup_key(r))) return false;
    const auto it = file_counts_.find(r.file_path);
    return (it == file_counts_.end() ? 0 : it->second) < per_file_cap_;
  }

  // Does not test the row itself, so callers ask can_admit first. All three records must be
  // updated together, or a later test would let a duplicate or an extra row of the file through.
  void do_admit(const SearchResult& r) {
    tail.push_back(r);
    tail_keys_.insert({r.file_path, r.start_line});
    seen_content_.insert(fusion::content_dedup_key(r));
    ++file_counts_[r.file_path];
  }

  Rows tail;

 private:
  std::int64_t per_file_cap_;
  CoordinateSet head_keys_;
  CoordinateSet tail_keys_;
  std::unordered_set<std::string> seen_content_;
  std::unordered_map<std::string, std::int64_t> file_counts_;
};

// The largest positive weight any group gives each keyword.
std::vector<std::pair<std::string, double>> union_keywords(const std::vector<PreparedKeywordGroup>& groups) {
  std::vector<std::pair<std::string, double>> out;
  // Maps each keyword to its place in the output, which keeps the order of first appearance while
  // weights are raised in place: 0.5 in one group and 0.8 in another leave one entry at 0.8.
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& group : groups)
    for (const auto& [keyword, weight] : group.keyword_weights) {
      if (!(weight > 0.0)) continue;
      const auto it = index.find(keyword);
      if (it == index.end()) {
        index.emplace(keyword, out.size());
        out.emplace_back(keyword, weight);
      } else if (weight > out[it->second].second) {
        out[it->second].second = weight;
      }
    }
  return out;
}

// The weight of the strongest keyword present in the row's content.
double best_kw_score(const SearchResult& r, const std::vector<std::pair<std::string, double>>& union_kw) {
  if (union_kw.empty()) return 0.0;
  const std::string lowered = rt::text::lower(r.content);
  // Takes the maximum, not a sum, so many weak keywords do not outrank one strong one; a keyword
  // that could not raise the maximum is not matched against the text.
  double best = 0.0;
  for (const auto& [keyword, weight] : union_kw)
    if (weight > best && nlp::kw_matches_text(keyword, lowered)) best = weight;
  return best;
}

}  // namespace

// Fills the tail in two passes under one shared state: first in turns from the plans' lists, then,
// if room is left, by keyword weight from all fused chunks.
kernel::TailAdmissionResult admit_tail_quota(const Rows& chunk_results, const std::vector<Rows>& plan_ranked_lists,
                                             const std::vector<PreparedKeywordGroup>& kw_groups_prepared,
                                             const Rows& head, std::int64_t tail_quota, std::int64_t per_plan_k,
                                             std::int64_t per_file_cap) {
  if (tail_quota <= 0) return {};
  TailAdmission state(head, per_file_cap);
  auto full = [&] { return static_cast<std::int64_t>(state.tail.size()) >= tail_quota; };

  // Per-plan fairness: round-robin sweeps, each plan advancing to its next admissible row.
  std::int64_t pass1 = 0;
  // Cursors persist across sweeps. A refused row can be passed for good, because admissions only
  // add to what blocks it.
  std::vector<std::size_t> cursor(plan_ranked_lists.size(), 0);
  std::vector<std::int64_t> admitted(plan_ranked_lists.size(), 0);
  while (!full()) {
    bool any = false;
    // Each plan gets at most one row per sweep: with a quota of 3 and two plans that have enough
    // rows, the order is first, second, first.
    for (std::size_t p = 0; p < plan_ranked_lists.size() && !full(); ++p) {
      if (admitted[p] >= per_plan_k) continue;
      const Rows& list = plan_ranked_lists[p];
      while (cursor[p] < list.size()) {
        const SearchResult& row = list[cursor[p]++];
        if (!state.can_admit(row)) continue;
        state.do_admit(row);
        ++admitted[p];
        ++pass1;
        any = true;
        break;
      }
    }
    // A sweep that admits nothing means every plan has run out of rows or reached its own limit;
    // without this exit the loop would not end while the quota is open.
    if (!any) break;
  }

  // Best-keyword fill over every fused chunk.
  std::int64_t pass2 = 0;
  if (!full()) {
    const auto union_kw = union_keywords(kw_groups_prepared);
    std::vector<std::pair<const SearchResult*, double>> scored;
    for (const auto& row : chunk_results) {
      if (!state.can_admit(row)) continue;
      const double score = best_kw_score(row, union_kw);
      if (score > 0.0) scored.emplace_back(&row, score);
    }
    // Path and start line settle equal weights, so the choice does not hang on the order of the
    // fused chunks.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      if (a.first->file_path != b.first->file_path) return a.first->file_path < b.first->file_path;
      return a.first->start_line < b.first->start_line;
    });
    for (const auto& [row, score] : scored) {
      if (full()) break;
      // Tests again because rows admitted earlier in this loop may have used up the file's cap or
      // carried the same content.
      if (!state.can_admit(*row)) continue;
      state.do_admit(*row);
      ++pass2;
    }
  }
  return {std::move(state.tail), pass1, pass2};
}

}  // namespace kavri::local_search::search
