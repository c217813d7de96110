// Evidence identity, memory-evidence ranking weights and score hygiene: the
// small services every kernel step uses to decide membership and keep scores
// finite.
#include <algorithm>
#include <cmath>
#include <functional>
#include <type_traits>

#include "kavri/rank/fusion.h"
#include "kavri/search/local_search/kernel/kernel.h"

namespace kavri::local_search::kernel {

// Rows are large (some fifty optional fields): growing lists must move them, and a
// step that owns a list hands it on with std::move rather than copying it.
static_assert(std::is_nothrow_move_constructible_v<SearchResult>);
static_assert(std::is_nothrow_move_constructible_v<CandidateChunk>);

namespace {

// Folds one field hash into the running seed. The shifted copies of the seed take part in the sum,
// so the result depends on the order of the calls as well as on the values; the unsigned
// arithmetic wraps by definition.
void combine(std::size_t& seed, std::size_t value) noexcept {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
std::size_t hash_of(const T& value) noexcept {
  return std::hash<T>{}(value);
}

// An absent value hashes to 0. A present one is moved by * 31 + 1, so a present value whose own
// hash is 0 gives 1 and stays apart from an absent one.
template <class T>
std::size_t hash_of(const std::optional<T>& value) noexcept {
  return value ? hash_of(*value) * 31 + 1 : 0;
}

bool finite(double value) noexcept { return std::isfinite(value); }

// Score hygiene on a row the caller owns: a finite value stays as it is.
void zero_non_finite_scores(SearchResult& r) noexcept {
  for (double* field : {&r.score, &r.vec_score, &r.fts_score, &r.rerank_score, &r.rrf_score, &r.prerank_score,
                        &r.phase1_rrf_score, &r.source_score})
    if (!finite(*field)) *field = 0.0;
  // The two optional scores end differently: a bad path_score stays present as 0.0, while a bad
  // llm_relevance becomes absent, so it cannot be read as a real judgement of zero.
  if (r.path_score && !finite(*r.path_score)) r.path_score = 0.0;
  if (r.llm_relevance && !finite(*r.llm_relevance)) r.llm_relevance.reset();
}

}  // namespace

// Folds in the fields that evidence_key fills, in a fixed order. Equal keys must hash equal, so a
// field may join this list only if key equality compares it too.
std::size_t EvidenceKeyHash::operator()(const EvidenceKey& key) const noexcept {
  std::size_t seed = 0;
  combine(seed, hash_of(key.chunk_id));
  combine(seed, hash_of(key.file_path));
  combine(seed, hash_of(key.start_line));
  combine(seed, hash_of(key.end_line));
  combine(seed, hash_of(key.content));
  combine(seed, hash_of(key.dedup_scope));
  combine(seed, hash_of(key.document_header));
  combine(seed, hash_of(key.result_type));
  combine(seed, hash_of(key.source_kind));
  combine(seed, hash_of(key.extractor));
  combine(seed, hash_of(key.text_owner));
  combine(seed, hash_of(key.line_semantics));
  combine(seed, hash_of(key.remote_source_kind));
  combine(seed, hash_of(key.remote_source_id));
  combine(seed, hash_of(key.remote_document_id));
  combine(seed, hash_of(key.memory_evidence));
  combine(seed, hash_of(key.selection_context));
  return seed;
}

std::vector<SearchResult> apply_evidence_ranking_weights(std::vector<SearchResult> results) {
  // A list in which no row carries a weight other than 1.0 goes back in its incoming order,
  // without a sort. A NaN weight is not equal to 1.0, so it reaches the check below.
  const bool neutral = std::all_of(results.begin(), results.end(), [](const SearchResult& r) {
    return !r.memory_evidence || r.memory_evidence->ranking_weight == 1.0;
  });
  if (neutral) return results;
  // Every weight is checked before any row is scaled, so a refused list is never
  // half rescored.
  for (const auto& row : results) {
    const double weight = row.memory_evidence ? row.memory_evidence->ranking_weight : 1.0;
    // The finite test has to stand beside the range test, because a NaN makes both comparisons
    // false.
    if (!finite(weight) || weight <= 0.0 || weight > 1.0)
      throw rt::ValueError("memory evidence ranking_weight must be finite and in (0, 1]");
  }
  // A row at 0.8 with weight 0.5 drops to 0.4 and now belongs behind an unweighted row at 0.5,
  // hence the sort that follows. Scaling is not idempotent: a second pass over the same scores
  // would give 0.2.
  for (auto& row : results) row.score = row.score * (row.memory_evidence ? row.memory_evidence->ranking_weight : 1.0);
  fusion::stable_sort_results(results);
  return results;
}

namespace detail {

// Scores are left out of the identity, so a row that was only rescored or moved still matches its
// earlier self, while a change to its content or line range makes it a different row.
EvidenceKey evidence_key(const SearchResult& r) {
  EvidenceKey key;
  key.chunk_id = r.chunk_id;
  key.file_path = r.file_path;
  key.start_line = r.start_line;
  key.end_line = r.end_line;
  key.content = r.content;
  key.dedup_scope = r.dedup_scope;
  key.document_header = r.document_header;
  key.result_type = r.result_type;
  key.source_kind = r.source_kind;
  key.extractor = r.extractor;
  key.text_owner = r.text_owner;
  key.line_semantics = r.line_semantics;
  key.remote_source_kind = r.remote_source_kind;
  key.remote_source_id = r.remote_source_id;
  key.remote_document_id = r.remote_document_id;
  key.memory_evidence = r.memory_evidence;
  // Rows judged by header also carry the formatted rerank text, so two of them that differ only in
  // that text count as separate evidence. For other rows the field keeps its default.
  if (r.judged_by_header) key.selection_context = models::format_rerank_content(r);
  return key;
}

double finite_score(double value) noexcept { return finite(value) ? value : 0.0; }

SearchResult sanitize_result_scores(SearchResult result) {
  zero_non_finite_scores(result);
  return result;
}

std::vector<SearchResult> sanitize_ranked_results(std::vector<SearchResult> results) {
  for (auto& row : results) zero_non_finite_scores(row);
  return results;
}

EvidenceCounts evidence_counts(const std::vector<SearchResult>& results) {
  EvidenceCounts counts;
  for (const auto& row : results) ++counts[evidence_key(row)];
  return counts;
}

// Multiset check: each transformed row uses up one count of its key. With A, A, B allowed, the
// order B, A, A passes, while A, B, B throws at the second B. Missing rows are accepted. When
// allowed_counts is given, allowed is not read.
void validate_evidence_subset(const std::vector<SearchResult>& allowed, const std::vector<SearchResult>& transformed,
                              const std::string& error_message, const EvidenceCounts* allowed_counts) {
  EvidenceCounts remaining = allowed_counts ? *allowed_counts : evidence_counts(allowed);
  for (const auto& row : transformed) {
    auto it = remaining.find(evidence_key(row));
    if (it == remaining.end() || it->second <= 0) throw rt::ValueError(error_message);
    --it->second;
  }
}

// Hands each row to the first group that still has a count for its key. For groups {A} and {A, B},
// the rows A, B, A go to groups 0, 1 and 1; a further A finds no count and is left out. The output
// has one list per group, possibly empty, each in the order of transformed.
std::vector<std::vector<SearchResult>> partition_evidence_subset(
    std::vector<SearchResult> transformed, const std::vector<std::vector<SearchResult>>& groups) {
  std::vector<EvidenceCounts> remaining;
  remaining.reserve(groups.size());
  for (const auto& group : groups) remaining.push_back(evidence_counts(group));
  std::vector<std::vector<SearchResult>> out(groups.size());
  for (auto& row : transformed) {
    // The key is built once and before the row is moved out; after the move the break is needed,
    // since the row must not be read for another group.
    const EvidenceKey key = evidence_key(row);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto it = remaining[g].find(key);
      if (it == remaining[g].end() || it->second <= 0) continue;
      --it->second;
      out[g].push_back(std::move(row));
      break;
    }
  }
  return out;
}

}  // namespace detail

}  // namespace kavri::local_search::kernel
