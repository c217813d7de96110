// From scored candidates to round-2 terms: one spelling per referenced file
// survives (the richest path variant, in the slot of its group's first member),
// then the budget is filled score-first with a few slots kept for extra-seed
// entities and one near-tie swap that brings a seed no selected term stands for.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback::detail {

namespace {

// Rank given to an item with no positive source rank. It must stay above
// PROXIMITY_PROTECTED_MAX_RANK, so that such an item fails the rank test in
// feedback_diversity_swap_protected.
constexpr int UNRANKED = 10000;
constexpr int PROXIMITY_PROTECTED_MAX_RANK = 2;

// Compiled once, on first use. PATH_EXTENSIONS is spliced in as raw pattern text, so it has to be
// a valid alternation. The match is tied to the end of the term.
const rt::re::Pattern& path_extension_suffix_re() {
  static const rt::re::Pattern re =
      rt::re::compile(R"(\.(?:)" + std::string(PATH_EXTENSIONS) + R"()$)", rt::re::Flags::IGNORECASE);
  return re;
}

// Terms equal in score and in lower case are equivalent here, so a stable sort leaves them in
// their incoming order.
bool by_score_then_term(const FeedbackKeyword& a, const FeedbackKeyword& b) {
  if (a.score != b.score) return a.score > b.score;
  return rt::text::lower(a.term) < rt::text::lower(b.term);
}

bool has_hint(const FeedbackKeyword& item, std::string_view hint) {
  return std::find(item.relation_hints.begin(), item.relation_hints.end(), hint) != item.relation_hints.end();
}

}  // namespace

// Turns a path-like term into casefolded segments without the extension. With cpp among the
// extensions, "src/Foo/../bar.cpp" gives {src, foo, bar}: the ".." is dropped, not resolved. A
// term with neither a slash nor a known extension is no path and gives nullopt. A returned list
// holds at least one segment.
std::optional<std::vector<std::string>> referent_key(std::string_view term) {
  std::string cleaned = rt::text::strip(rg_contract::normalize_rg_keyword(term), KEY_EDGE_CHARS);
  if (cleaned.empty()) return std::nullopt;
  const auto extension = path_extension_suffix_re().search(cleaned);
  if (cleaned.find('/') == std::string::npos && !extension) return std::nullopt;
  // Cutting here lets a header and its source file share one key. The offset is in bytes, which is
  // what resize counts.
  if (extension) cleaned.resize(static_cast<std::size_t>(extension->start_byte()));
  std::vector<std::string> segments;
  for (const auto& segment : rt::text::split(cleaned, "/")) {
    if (segment.empty() || segment == "." || segment == "..") continue;
    segments.push_back(rt::text::casefold(segment));
  }
  if (segments.empty()) return std::nullopt;
  return segments;
}

// The size test has to come first, or the subtraction from longer.end() would run past the
// beginning. {b, c} is a suffix of {a, b, c}, and equal lists count as suffixes too.
bool is_path_suffix(const std::vector<std::string>& shorter, const std::vector<std::string>& longer) {
  if (shorter.size() > longer.size()) return false;
  return std::equal(shorter.begin(), shorter.end(), longer.end() - static_cast<std::ptrdiff_t>(shorter.size()));
}

// Groups candidates whose keys are suffixes of a longer key and emits one head per group; terms
// without a key pass through unchanged. For "b.cpp", "x", "a/b.cpp" the keys are {b}, none, {a,
// b}: "a/b.cpp" is ranked first and becomes the head, "b.cpp" joins it, and the result is
// "a/b.cpp", "x".
std::vector<FeedbackKeyword> collapse_path_variant_candidates(const std::vector<FeedbackKeyword>& candidates) {
  std::vector<std::optional<std::vector<std::string>>> keys;
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    keys.push_back(referent_key(candidates[i].term));
    if (keys.back()) ranked.push_back(i);
  }
  if (ranked.empty()) return candidates;
  // Heads first: more segments, then higher score, then the lower-cased term.
  std::stable_sort(ranked.begin(), ranked.end(), [&](std::size_t a, std::size_t b) {
    // Longer keys must come first because a position can only join a head that already exists. If
    // {b} were placed before {a, b}, the longer key would be no suffix of it and would open a
    // second group.
    if (keys[a]->size() != keys[b]->size()) return keys[a]->size() > keys[b]->size();
    if (candidates[a].score != candidates[b].score) return candidates[a].score > candidates[b].score;
    return rt::text::lower(candidates[a].term) < rt::text::lower(candidates[b].term);
  });
  std::vector<std::size_t> group_heads;
  std::unordered_map<std::size_t, std::size_t> representative;
  for (const std::size_t position : ranked) {
    std::optional<std::size_t> head;
    // The first fitting head wins. A key {c} fits both {a, c} and {b, c}, and goes to whichever
    // sorted earlier.
    for (const std::size_t h : group_heads) {
      if (is_path_suffix(*keys[position], *keys[h])) {
        head = h;
        break;
      }
    }
    if (!head) {
      group_heads.push_back(position);
      head = position;
    }
    // A head maps to itself, so every position with a key has an entry when the output loop looks
    // it up.
    representative[position] = *head;
  }
  std::vector<FeedbackKeyword> collapsed;
  std::unordered_set<std::size_t> emitted;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!keys[i]) {
      collapsed.push_back(candidates[i]);
      continue;
    }
    const std::size_t head = representative[i];
    if (emitted.insert(head).second) collapsed.push_back(candidates[head]);
  }
  return collapsed;
}

// For 8 terms and 5 extras the share is 8 / 3 = 2, still subject to EXTRA_SEED_ENTITY_QUOTA_MAX.
// For 2 terms the division gives 0 and is raised to 1. A budget of one term reserves nothing, so
// that slot stays with the primary candidates.
int extra_seed_entity_quota(int max_terms, int extra_count) {
  if (max_terms <= 1 || extra_count <= 0) return 0;
  return std::min({extra_count, EXTRA_SEED_ENTITY_QUOTA_MAX, std::max(1, max_terms / 3)});
}

std::vector<int> feedback_source_ranks(const FeedbackKeyword& item) {
  std::vector<int> ranks;
  for (const int rank : item.source_ranks) {
    if (rank > 0) ranks.push_back(rank);
  }
  return ranks;
}

// Counts occurrences of ranks, not items, so a count equals the number of terms for a seed only
// while no item lists the same rank twice.
std::map<int, int> feedback_source_rank_counts(const std::vector<FeedbackKeyword>& items) {
  std::map<int, int> counts;
  for (const auto& item : items) {
    for (const int rank : feedback_source_ranks(item)) ++counts[rank];
  }
  return counts;
}

// The role-pair hint protects at any rank; the proximity hint needs a good best rank. Ranks {3, 2}
// are protected through 2, ranks {3, 5} are not.
bool feedback_diversity_swap_protected(const FeedbackKeyword& item) {
  if (has_hint(item, "query_anchor_role_pair")) return true;
  if (!has_hint(item, "query_anchor_proximity")) return false;
  const std::vector<int> ranks = feedback_source_ranks(item);
  const int smallest = ranks.empty() ? UNRANKED : *std::min_element(ranks.begin(), ranks.end());
  return smallest <= PROXIMITY_PROTECTED_MAX_RANK;
}

// Walks from the back, so with a list sorted best first the lowest-scored replaceable term is
// found. rank_counts must have been computed from this same list, otherwise a seed could lose its
// last term.
std::optional<std::size_t> feedback_diversity_replacement_index(const std::vector<FeedbackKeyword>& selected,
                                                                const std::map<int, int>& rank_counts) {
  for (std::size_t i = selected.size(); i-- > 0;) {
    if (feedback_diversity_swap_protected(selected[i])) continue;
    const std::vector<int> ranks = feedback_source_ranks(selected[i]);
    // all_of is true for an empty list, so without this line a term with no ranks would count as
    // replaceable.
    if (ranks.empty()) continue;
    // Replaceable only when every seed it stands for is also held by another term.
    const bool shared = std::all_of(ranks.begin(), ranks.end(), [&](int rank) {
      const auto it = rank_counts.find(rank);
      return it != rank_counts.end() && it->second > 1;
    });
    if (shared) return i;
  }
  return std::nullopt;
}

// Expects candidates sorted by descending score: the prefix, the tail score and the early break
// all rest on that. accept_kinds limits only what may be swapped in, not the initial prefix.
std::vector<FeedbackKeyword> select_diverse_feedback_terms(const std::vector<FeedbackKeyword>& candidates,
                                                           int max_terms, const KindSet& accept_kinds) {
  const auto limit = static_cast<std::size_t>(std::max(0, max_terms));
  if (limit == 0) return {};
  std::vector<FeedbackKeyword> selected(candidates.begin(),
                                        candidates.begin() + static_cast<std::ptrdiff_t>(std::min(limit, candidates.size())));
  // Too few candidates means nothing is left to swap in. This also catches an empty input, so
  // selected.back() below has an element to read.
  if (candidates.size() < limit) return selected;
  const double tail_score = selected.back().score;
  // Only a positive tail is scaled. Multiplying a tail of -2 by, say, 0.5 would give -1, a floor
  // above the tail itself.
  const double score_floor = tail_score > 0.0 ? tail_score * DIVERSE_FEEDBACK_TAIL_SCORE_RATIO : tail_score;
  std::set<std::string> selected_keys;
  for (const auto& item : selected) selected_keys.insert(key(item.term));
  int swaps = 0;
  for (std::size_t i = limit; i < candidates.size(); ++i) {
    const FeedbackKeyword& candidate = candidates[i];
    if (swaps >= DIVERSE_FEEDBACK_MAX_SWAPS) break;
    if (candidate.score < score_floor) break;
    if (accept_kinds.count(candidate.kind) == 0) continue;
    const std::string candidate_key = key(candidate.term);
    if (candidate_key.empty() || selected_keys.count(candidate_key) != 0) continue;
    const std::vector<int> candidate_ranks = feedback_source_ranks(candidate);
    // Counted afresh for each candidate, because an earlier swap changes which seeds are
    // represented.
    const std::map<int, int> rank_counts = feedback_source_rank_counts(selected);
    const bool brings_new_seed = std::any_of(candidate_ranks.begin(), candidate_ranks.end(),
                                             [&](int rank) { return rank_counts.count(rank) == 0; });
    if (!brings_new_seed) continue;
    const auto index = feedback_diversity_replacement_index(selected, rank_counts);
    if (!index) continue;
    // The old key must be erased before the slot is overwritten, while its term can still be read.
    selected_keys.erase(key(selected[*index].term));
    selected[*index] = candidate;
    selected_keys.insert(candidate_key);
    ++swaps;
  }
  // A swapped-in candidate sits in the slot of the term it replaced, so the score order has to be
  // restored.
  std::stable_sort(selected.begin(), selected.end(), by_score_then_term);
  return selected;
}

// Without a rank bound the whole budget goes to the diversity selection. With one, a budget of 6
// and 4 extras reserve 2 slots, if the quota maximum allows, and leave 4 for primary candidates.
std::vector<FeedbackKeyword> select_feedback_terms(const std::vector<FeedbackKeyword>& candidates, int max_terms,
                                                   std::optional<int> entity_only_after_rank,
                                                   const KindSet& accept_kinds) {
  const int limit = std::max(0, max_terms);
  if (!entity_only_after_rank) return select_diverse_feedback_terms(candidates, limit, accept_kinds);
  if (limit <= 0) return {};
  std::vector<FeedbackKeyword> primary;
  std::vector<FeedbackKeyword> extra;
  for (const auto& item : candidates) {
    // One rank within the bound is enough. The raw ranks are read here, so zero counts as primary,
    // while an item with no ranks goes to extra.
    const bool is_primary = std::any_of(item.source_ranks.begin(), item.source_ranks.end(),
                                        [&](int rank) { return rank <= *entity_only_after_rank; });
    (is_primary ? primary : extra).push_back(item);
  }
  const int extra_quota = extra_seed_entity_quota(limit, static_cast<int>(extra.size()));
  const int primary_target = std::max(0, limit - extra_quota);
  std::vector<FeedbackKeyword> selected = select_diverse_feedback_terms(primary, primary_target, accept_kinds);
  std::set<std::string> selected_keys;
  for (const auto& item : selected) selected_keys.insert(key(item.term));
  // Refuses empty and already selected keys but does not look at the limit; its callers must. The
  // quota loop cannot overshoot, since primary_target and the quota add up to the limit.
  const auto take = [&](const FeedbackKeyword& item) {
    const std::string k = key(item.term);
    if (k.empty() || selected_keys.count(k) != 0) return;
    selected_keys.insert(k);
    selected.push_back(item);
  };
  const auto quota = static_cast<std::size_t>(extra_quota);
  for (std::size_t i = 0; i < quota && i < extra.size(); ++i) take(extra[i]);
  // A refused quota pick leaves its slot to the backfill, primary candidates first.
  std::vector<const FeedbackKeyword*> backfill;
  // These pointers refer into primary and extra, so neither vector may change before the loop
  // ends. Primary items already selected are listed again and refused by their key.
  for (const auto& item : primary) backfill.push_back(&item);
  for (std::size_t i = quota; i < extra.size(); ++i) backfill.push_back(&extra[i]);
  for (const FeedbackKeyword* item : backfill) {
    if (selected.size() >= static_cast<std::size_t>(limit)) return selected;
    take(*item);
  }
  // The result is not sorted again: primary picks come first, then quota picks, then backfill.
  return selected;
}

}  // namespace kavri::local_search::feedback::detail
