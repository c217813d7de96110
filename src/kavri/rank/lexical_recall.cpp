/*
 * Picks the lexical treatment from the environment and weighs expansion terms for it. A term's
 * weight is its idf times a mix of its frequency in the query and in the hypothetical document,
 * scaled so that the strongest term gets 1.0. Terms found neither in the candidate documents nor
 * in the corpus table are dropped, so invented vocabulary does not reach the result.
 */
#include "kavri/rank/lexical_recall.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "kavri/text/lexical_scoring.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::lexical_recall {

// The match is exact and case-sensitive; the resolver trims and lowercases the value before
// calling it.
bool is_lexical_recall_arm(std::string_view arm) noexcept {
  return std::find(std::begin(LEXICAL_RECALL_ARMS), std::end(LEXICAL_RECALL_ARMS), arm) != std::end(LEXICAL_RECALL_ARMS);
}

std::string resolve_lexical_recall_arm() {
  const char* value = std::getenv(std::string(LEXICAL_RECALL_ARM_ENV).c_str());
  // The untouched value is kept for the error message, while matching uses the trimmed, lowercased
  // copy: " Control " selects control.
  const std::string raw = value ? value : std::string(LEXICAL_RECALL_DEFAULT);
  std::string arm = rt::text::lower(rt::text::strip(raw));
  if (arm.empty()) arm = LEXICAL_RECALL_DEFAULT;
  if (!is_lexical_recall_arm(arm))
    throw rt::ValueError("invalid " + std::string(LEXICAL_RECALL_ARM_ENV) + "=" +
                         rt::pyfmt::py_repr(std::string_view(raw)) + "; expected one of combo_bm25q, control");
  return arm;
}

std::vector<std::pair<std::string, double>> compute_rocchio_hyde_weights(
    std::string_view query, std::string_view hyde_document, const std::vector<std::string>& documents,
    const std::unordered_map<std::string, std::int64_t>* global_df, std::int64_t global_n) {
  const std::vector<std::string> query_tokens = lexical_scoring::bm25_tokenize(query);
  const std::vector<std::string> hyde_tokens = lexical_scoring::bm25_tokenize(hyde_document);
  // Query tokens alone yield no terms; without a hypothetical document there is nothing to expand
  // with.
  if (hyde_tokens.empty()) return {};

  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  // Query terms are collected first, so their lower positions win ties against terms found only in
  // the hypothetical document.
  for (const auto* tokens : {&query_tokens, &hyde_tokens})
    for (const auto& t : *tokens)
      if (seen.insert(t).second) terms.push_back(t);

  // Sets make document frequency count a document once, however often it repeats the term.
  std::vector<std::unordered_set<std::string>> document_sets;
  document_sets.reserve(documents.size());
  for (const auto& d : documents) {
    const auto tokens = lexical_scoring::bm25_tokenize(d);
    document_sets.emplace_back(tokens.begin(), tokens.end());
  }
  const bool global = global_df != nullptr && global_n > 0;
  auto count_in = [](const std::vector<std::string>& tokens, const std::string& term) {
    return static_cast<double>(std::count(tokens.begin(), tokens.end(), term));
  };

  struct Scored {
    std::string term;
    double weight;
    std::size_t position;
  };
  std::vector<Scored> eligible;
  for (std::size_t position = 0; position < terms.size(); ++position) {
    const std::string& term = terms[position];
    std::int64_t local_df = 0;
    for (const auto& set : document_sets) local_df += set.count(term) ? 1 : 0;
    std::optional<std::int64_t> global_value;
    if (global) {
      const auto it = global_df->find(term);
      if (it != global_df->end()) global_value = it->second;
    }
    // A corpus count of at least 1 is enough to keep a term that no candidate document contains.
    if (local_df < 1 && !(global_value && *global_value >= 1)) continue;
    double idf = 0.0;
    // The corpus count takes precedence, capped at global_n so that it cannot exceed the
    // population. A term absent from the table uses the candidate pool instead, so one result can
    // mix both scales.
    if (global_value) {
      idf = lexical_scoring::bm25_idf(std::min(*global_value, global_n), global_n);
    } else {
      const std::int64_t n = std::max<std::int64_t>(1, static_cast<std::int64_t>(documents.size()));
      idf = lexical_scoring::bm25_idf(local_df, n);
    }
    const double query_share =
        query_tokens.empty() ? 0.0 : count_in(query_tokens, term) / static_cast<double>(query_tokens.size());
    const double hyde_share = count_in(hyde_tokens, term) / static_cast<double>(hyde_tokens.size());
    // A term that is 1 of 2 query tokens and 2 of 10 hypothetical tokens gets idf * (1.0 * 0.5 +
    // 0.75 * 0.2) = idf * 0.65.
    eligible.push_back({term, idf * (ROCCHIO_QUERY_SHARE * query_share + ROCCHIO_HYDE_SHARE * hyde_share), position});
  }
  if (eligible.empty()) return {};
  double maximum = 0.0;
  for (const auto& e : eligible) maximum = std::max(maximum, e.weight);
  // Guards the division below when no term has a positive weight.
  if (!(maximum > 0.0)) return {};
  for (auto& e : eligible) e.weight /= maximum;
  std::stable_sort(eligible.begin(), eligible.end(), [](const Scored& a, const Scored& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.position < b.position;
  });
  // The cut follows the sort, so the weakest terms go and the leading 1.0 stays.
  if (eligible.size() > ROCCHIO_MAX_TERMS) eligible.resize(ROCCHIO_MAX_TERMS);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(eligible.size());
  for (auto& e : eligible) out.emplace_back(std::move(e.term), e.weight);
  return out;
}

}  // namespace kavri::lexical_recall
