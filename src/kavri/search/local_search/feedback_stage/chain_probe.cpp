// The one-hop chain probe: entities that first appear in the passages round 2
// admitted are the only route to passages a further hop away, which share no
// wording with the question. One bounded extraction, one bounded scan.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_set>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/file_selection.h"
#include "kavri/core/perf.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback_stage {

namespace {

using json = nlohmann::ordered_json;

// The dispatch result is searched by plan name, so this one constant must both name the plan and
// pick out its matches.
constexpr std::string_view CHAIN_PROBE_PLAN = "ultra_chain_probe";
constexpr double CHAIN_PROBE_SEMANTIC_WEIGHT = 0.18;
constexpr std::int64_t CHAIN_PROBE_MAX_MATCHES = 80;
constexpr std::string_view CHAIN_PROBE_KIND_PREFIX = "chain_probe:";

}  // namespace

// The work runs through five gates in rising order of progress: budget, seeds, terms, matches and
// chunks. Each count is written to outcome.meta before its gate is tested, so the meta of a
// stopped probe still shows how far it came.
ChainProbeOutcome ultra_feedback_chain_probe(std::string_view query, const std::vector<SearchResult>& admission_results,
                                             const FeedbackSourceOps& source, const ChainProbeArgs& args) {
  ChainProbeOutcome outcome;
  outcome.term_details = json::array();
  outcome.meta = {{"seeds", 0}, {"terms", json::array()}, {"matches", 0}, {"candidates", 0}, {"skip_reason", nullptr}};
  // The meta is moved out of outcome, so the result must be returned at once and outcome not used
  // again. Terms, detail rows, candidates and file order come back empty, whatever was gathered
  // before.
  const auto stop = [&outcome](std::string_view reason) {
    ChainProbeOutcome empty;
    empty.term_details = json::array();
    empty.meta = std::move(outcome.meta);
    empty.meta["skip_reason"] = std::string(reason);
    return empty;
  };

  // No budget becomes infinity, which passes the gate below and leaves the scan with its full
  // time-out. A budget of exactly 2.0 seconds already stops the probe.
  const double budget = args.budget_remaining_s.value_or(std::numeric_limits<double>::infinity());
  if (budget <= ULTRA_CHAIN_PROBE_MIN_BUDGET_S) return stop("budget_exhausted");

  const std::vector<FeedbackSeed> seeds = feedback_seeds_from_results(admission_results, ULTRA_CHAIN_PROBE_MAX_SEEDS);
  outcome.meta["seeds"] = seeds.size();
  if (seeds.empty()) return stop("no_seeds");

  feedback::ExtractOptions extract;
  // Eight terms are requested for four places, because the entity filter and the check against
  // searched keywords can both drop some.
  extract.max_terms = 2 * ULTRA_CHAIN_PROBE_MAX_TERMS;
  const feedback::FeedbackExtractionResult probe_feedback =
      feedback::extract_feedback_keywords(query, seeds, args.original_keywords, args.runtime_broad_keywords, extract);

  // Fresh terms only: the overflow of the first round first, then the new entities.
  std::set<std::string> searched_keys;
  for (const auto& keyword : args.original_keywords) searched_keys.insert(rt::text::casefold(keyword));
  std::unordered_set<std::string> merged_keys;
  std::vector<FeedbackKeyword> merged_pool;
  // Terms are compared by their normalized, case-folded key but kept in their own spelling. An
  // empty key, a key already searched or one already in the pool is dropped, so the first offer of
  // a key wins.
  const auto offer = [&](const FeedbackKeyword& item) {
    const std::string k = rt::text::casefold(rg_contract::normalize_rg_keyword(item.term));
    if (k.empty() || merged_keys.count(k) != 0 || searched_keys.count(k) != 0) return;
    merged_keys.insert(k);
    merged_pool.push_back(item);
  };
  // This order decides duplicates as well as priority: an entity that shares its key with an
  // overflow term is dropped, and the overflow item keeps its own score and sources.
  for (const auto& item : args.extra_terms) offer(item);
  for (const auto& item : ultra_feedback_entity_terms(probe_feedback.selected)) offer(item);

  const std::vector<FeedbackKeyword> probe_terms =
      diversify_terms_by_source(merged_pool, 1, ULTRA_CHAIN_PROBE_MAX_TERMS);
  std::vector<std::string> terms;
  for (const auto& item : probe_terms) terms.push_back(item.term);
  outcome.meta["terms"] = terms;
  if (probe_terms.empty()) {
    // The extraction's own reason is preferred; the general one is used when it gave none or an
    // empty string.
    const bool has_reason = probe_feedback.skip_reason && !probe_feedback.skip_reason->empty();
    return stop(has_reason ? *probe_feedback.skip_reason : std::string("no_probe_entities"));
  }

  types::NoIndexQueryPlan plan;
  plan.name = std::string(CHAIN_PROBE_PLAN);
  plan.query_text = rt::text::join(" ", terms);
  plan.keywords = terms;
  plan.semantic_weight = CHAIN_PROBE_SEMANTIC_WEIGHT;
  std::map<std::string, double> kw_scores;
  // Scores are keyed by the lower-cased term, while plan.keywords keeps the original spelling.
  for (const auto& item : probe_terms) kw_scores[rt::text::lower(item.term)] = item.score;
  plan.kw_scores = std::move(kw_scores);

  types::RipgrepDispatchResult dispatch;
  {
    perf::trace scope("ultra_feedback_chain_probe");
    // One cap of 80 serves both match limits. The time-out is the smaller of 6 seconds and the
    // budget: 3.5 seconds left gives 3.5, an unbounded request gives 6.
    dispatch = source.dispatch_ripgrep({plan}, CHAIN_PROBE_MAX_MATCHES, CHAIN_PROBE_MAX_MATCHES,
                                       std::min(ULTRA_CHAIN_PROBE_TIMEOUT_S, budget));
  }
  std::vector<types::RgMatch> probe_matches;
  // A plan name that is absent from the result leaves probe_matches empty and ends as
  // "no_matches", just like a scan that found nothing.
  for (const auto& [name, matches] : dispatch.plan_matches_map) {
    if (name == CHAIN_PROBE_PLAN) {
      probe_matches = matches;
      break;
    }
  }
  outcome.meta["matches"] = probe_matches.size();
  if (probe_matches.empty()) return stop("no_matches");

  const file_selection::DocFreqs doc_freqs(dispatch.kw_doc_freqs.begin(), dispatch.kw_doc_freqs.end());
  file_selection::SelectPlanFilesOptions selection;
  // The options hold only a pointer, so doc_freqs must stay alive until select_plan_files has
  // returned.
  selection.doc_freqs = &doc_freqs;
  selection.total_docs = args.total_docs;
  const file_selection::PlanFileSelection selected =
      file_selection::select_plan_files(probe_matches, plan.keywords, ULTRA_CHAIN_PROBE_MAX_FILES, selection);
  std::vector<std::string> file_order;
  std::unordered_set<std::string> listed;
  for (const auto& match : selected.matches) {
    std::string display = args.display_key ? args.display_key(match.path) : match.path;
    // Several matches can share a file; the set lets only the first one add it, which keeps the
    // order of the selected matches. The insert copies display, so moving it afterwards is sound.
    if (listed.insert(display).second) file_order.push_back(std::move(display));
  }

  std::vector<CandidateChunk> candidates = source.build_chunks(selected.matches, plan.keywords, ULTRA_CHAIN_PROBE_MAX_FILES,
                                                               ULTRA_CHAIN_PROBE_MAX_CHUNKS, selected.kw_weights);
  outcome.meta["candidates"] = candidates.size();
  if (candidates.empty()) return stop("no_candidates");

  for (json row : ultra_feedback_keyword_details(probe_terms, &dispatch.kw_doc_freqs)) {
    // The conditional yields a temporary copy that lives as long as this reference, so a missing
    // kind reads as null without being added to the row.
    const json& kind = row.contains("kind") ? row["kind"] : json(nullptr);
    const std::string former = kind.is_string() ? kind.get<std::string>() : kind.is_null() ? "" : kind.dump();
    // A kind "x" becomes "chain_probe:x", a null kind leaves the bare prefix, and a non-string
    // value is appended as its JSON text.
    row["kind"] = std::string(CHAIN_PROBE_KIND_PREFIX) + former;
    outcome.term_details.push_back(std::move(row));
  }
  // The result lists are filled only after the last gate, so no stopped probe can return part of
  // them.
  outcome.terms = std::move(terms);
  outcome.candidates = std::move(candidates);
  outcome.file_order = std::move(file_order);
  return outcome;
}

}  // namespace kavri::local_search::feedback_stage
