// One feedback extraction, from query and seeds to the selected round-2 terms, and
// the plain trace payload of its result.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback {

namespace {

using json = nlohmann::ordered_json;

// Both keyword sets go through the same key function as the candidates, so the gates below compare
// like with like whatever the original spelling.
std::set<std::string> keys_of(const std::set<std::string>& terms) {
  std::set<std::string> keys;
  for (const auto& t : terms) keys.insert(detail::key(t));
  return keys;
}

json string_list(const std::vector<std::string>& items) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  json out = json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

// Works in three passes: gather statistics per term key over all seeds, drop the broad terms and
// score the rest, then sort, collapse and select. The order of the seeds matters, because the
// first accepted occurrence fixes a term's spelling and kind.
FeedbackExtractionResult extract_feedback_keywords(std::string_view query, const std::vector<FeedbackSeed>& seeds,
                                                   const std::set<std::string>& original_keywords,
                                                   const std::set<std::string>& runtime_broad_keywords,
                                                   const ExtractOptions& options) {
  const std::optional<int> cut = options.entity_only_after_rank;
  const std::set<std::string> original_keys = keys_of(original_keywords);
  const detail::KeySet query_anchor_keys = detail::query_anchor_keys(query, original_keywords);
  const std::set<std::string> runtime_broad_keys = keys_of(runtime_broad_keywords);

  // Term statistics in the order their keys were first accepted.
  std::vector<detail::TermStats> term_stats;
  // Maps a term key to a position in term_stats. A position stays valid when the vector grows,
  // which a pointer or reference to an element would not.
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<std::string> dropped_original;
  std::vector<std::string> dropped_stopwords;
  std::vector<std::string> dropped_runtime_broad;

  for (const FeedbackSeed& seed : seeds) {
    const std::string text = detail::seed_text(seed);
    const double seed_weight = detail::seed_query_anchor_weight(text, query_anchor_keys);
    // With a cut of 5, a seed of rank 6 is extra; without a cut no seed is. A term first brought
    // in by one extra seed gains nothing from a later extra seed either, since its key is then
    // already in index_of.
    const bool extra_seed = cut && seed.rank > *cut;
    // Starts empty for each seed, so a term counts at most once per seed, however many lanes or
    // spellings produce it.
    std::unordered_set<std::string> seen_seed_keys;
    for (const Candidate& candidate : detail::candidate_terms(text, options.accept_kinds, options.services)) {
      // The kinds were already given to the lanes, but a candidate is checked again here, so only
      // admitted kinds reach the statistics.
      if (options.accept_kinds.count(candidate.kind) == 0) continue;
      const std::optional<std::string> cleaned = detail::clean_candidate_term(candidate.term);
      if (!cleaned || cleaned->empty()) continue;
      const std::string normalized = rg_contract::normalize_rg_keyword(*cleaned);
      const std::string term_key = detail::key(normalized);
      if (term_key.empty()) continue;
      // An extra seed only introduces new entity terms; it never adds support.
      if (extra_seed &&
          (EXTRA_SEED_ENTITY_KINDS().count(candidate.kind) == 0 || index_of.count(term_key) != 0)) {
        continue;
      }
      // The key is marked as seen before the drop gates below. A dropped term is therefore
      // recorded once per seed, and a later occurrence in the same seed, even of another kind,
      // gets no second chance.
      if (!seen_seed_keys.insert(term_key).second) continue;
      if (original_keys.count(term_key) != 0) {
        dropped_original.push_back(normalized);
        continue;
      }
      // The named-phrase exception overrides only the stopword test. A term that is too weak is
      // dropped in any case.
      if ((detail::is_stopword_like(normalized) &&
           !detail::is_named_phrase_stopword_exception(normalized, candidate.kind)) ||
          detail::is_too_weak(normalized, candidate.kind)) {
        dropped_stopwords.push_back(normalized);
        continue;
      }
      // A precise anchor survives even if the caller lists it as broad.
      if (runtime_broad_keys.count(term_key) != 0 && !detail::is_precise_anchor(normalized)) {
        dropped_runtime_broad.push_back(normalized);
        continue;
      }
      const auto [proximity_hit, role_pair_hit] =
          detail::query_anchor_relation_hits(normalized, text, query_anchor_keys);
      auto found = index_of.find(term_key);
      if (found == index_of.end()) {
        // Spelling, kind and canonical key are set once, here. Later occurrences only add to the
        // numbers, even when they come from a different lane.
        detail::TermStats stats;
        stats.term = normalized;
        stats.kind = candidate.kind;
        stats.canonical_key = detail::candidate_canonical_key(normalized, candidate.kind);
        term_stats.push_back(std::move(stats));
        found = index_of.emplace(term_key, term_stats.size() - 1).first;
      }
      term_stats[found->second].add(seed, candidate.raw_score, detail::lane_weight(candidate.kind),
                                    detail::appears_in_path_or_header(normalized, seed), seed_weight, proximity_hit,
                                    role_pair_hit);
    }
  }

  // Raised to at least 1 because these counts become divisors below, also when there are no seeds.
  const int seed_count = std::max(1, static_cast<int>(seeds.size()));
  int primary_seed_count = seed_count;
  int extra_seed_count = seed_count;
  if (cut) {
    const auto primary = std::count_if(seeds.begin(), seeds.end(), [&](const FeedbackSeed& s) { return s.rank <= *cut; });
    primary_seed_count = std::max(1, static_cast<int>(primary));
    // With ranks 1 to 8 and a cut of 5 there are 5 primary and 3 extra seeds. With ranks 1 to 5
    // the difference is 0 and is raised to 1.
    extra_seed_count = std::max(1, seed_count - primary_seed_count);
  }
  // Picks the group of seeds a term is measured against. One source rank within the cut is enough
  // for the primary group; otherwise only the extra seeds count.
  const auto broadness_seed_count = [&](const detail::TermStats& stats) {
    if (!cut) return seed_count;
    const bool primary = std::any_of(stats.source_ranks.begin(), stats.source_ranks.end(),
                                     [&](int rank) { return rank <= *cut; });
    return primary ? primary_seed_count : extra_seed_count;
  };

  std::vector<FeedbackKeyword> candidates;
  for (const detail::TermStats& stats : term_stats) {
    const int denominator = broadness_seed_count(stats);
    // Counts distinct files, not seeds. Of 10 seeds, a term in 3 files has ratio 0.3 and is
    // dropped, while one in 2 files has 0.2 and stays. The limit of 0.25 itself already drops a
    // term, unless it is a precise anchor.
    const double doc_ratio = static_cast<double>(stats.source_files.size()) / static_cast<double>(denominator);
    if (doc_ratio >= RUNTIME_BROAD_DOC_RATIO && !detail::is_precise_anchor(stats.term)) {
      dropped_runtime_broad.push_back(stats.term);
      continue;
    }
    // Only terms that passed the broadness test are scored, so the probe is not handed over for
    // dropped ones.
    candidates.push_back(detail::to_keyword(stats, denominator, options.retrievability_probe));
  }
  // Highest score first, then the lowercase term. Where both are equal, the stable sort keeps the
  // order in which the terms were first accepted, so the result is repeatable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const FeedbackKeyword& a, const FeedbackKeyword& b) {
    if (a.score != b.score) return a.score > b.score;
    return rt::text::lower(a.term) < rt::text::lower(b.term);
  });
  // Collapsing comes before selection so that several spellings of one path do not use up several
  // places in the budget.
  candidates = detail::collapse_path_variant_candidates(candidates);
  std::vector<FeedbackKeyword> selected =
      detail::select_feedback_terms(candidates, options.max_terms, cut, options.accept_kinds);

  FeedbackExtractionResult result;
  result.dropped_original = nlp::dedupe_keywords(dropped_original);
  result.dropped_stopwords = nlp::dedupe_keywords(dropped_stopwords);
  result.dropped_runtime_broad = nlp::dedupe_keywords(dropped_runtime_broad);
  // When nothing is selected, the result carries the reason and the drop lists, but its candidate
  // list stays empty even if some terms were scored.
  if (selected.empty()) {
    result.skip_reason = "no_feedback_terms";
    return result;
  }
  result.selected = std::move(selected);
  result.candidates = std::move(candidates);
  return result;
}

namespace detail {

// The score is rounded to six places for the trace only; the keyword keeps its full value. A
// missing probe count is written as null, which keeps it distinct from a count of 0.
nlohmann::ordered_json feedback_keyword_trace(const FeedbackKeyword& item) {
  json ranks = json::array();
  for (const int rank : item.source_ranks) ranks.push_back(rank);
  return {{"term", item.term},
          {"kind", item.kind},
          {"score", rt::pyfmt::py_round(item.score, 6)},
          {"source_ranks", std::move(ranks)},
          {"source_files", string_list(item.source_files)},
          {"canonical_key", item.canonical_key},
          {"bridge_signal", item.bridge_signal},
          {"df", item.df},
          {"probe_hits", item.probe_hits ? json(*item.probe_hits) : json(nullptr)},
          {"frontier_tags", string_list(item.frontier_tags)},
          {"relation_hints", string_list(item.relation_hints)},
          {"source_snippets", string_list(item.source_snippets)}};
}

}  // namespace detail

nlohmann::ordered_json feedback_trace_payload(const FeedbackExtractionResult& result) {
  json candidate_terms = json::array();
  for (const auto& item : result.candidates) candidate_terms.push_back(item.term);
  json selected_terms = json::array();
  json details = json::array();
  // The set merges the ranks of all selected terms and puts them in ascending order: ranks 1 and 3
  // from one term and 1 and 4 from another give 1, 3, 4.
  std::set<int> source_ranks;
  for (const auto& item : result.selected) {
    selected_terms.push_back(item.term);
    details.push_back(detail::feedback_keyword_trace(item));
    for (const int rank : detail::feedback_source_ranks(item)) source_ranks.insert(rank);
  }
  json ranks = json::array();
  for (const int rank : source_ranks) ranks.push_back(rank);
  return {{"candidate_terms", std::move(candidate_terms)},
          {"selected_terms", std::move(selected_terms)},
          {"selected_term_details", std::move(details)},
          {"selected_source_ranks", std::move(ranks)},
          {"dropped_original", string_list(result.dropped_original)},
          {"dropped_stopwords", string_list(result.dropped_stopwords)},
          {"dropped_runtime_broad", string_list(result.dropped_runtime_broad)},
          {"skip_reason", result.skip_reason ? json(*result.skip_reason) : json(nullptr)}};
}

}  // namespace kavri::local_search::feedback
