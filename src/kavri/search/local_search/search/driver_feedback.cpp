// The feedback round of the pipeline driver: entity terms read out of the first
// round's best rows, one feedback scan, the admission of its files with the chain
// probe's splice, the second fusion under the original query, the feedback
// finalize, the visible page and the late selectors. The round only adds: every
// exit hands back the first-round page (judged) and records why.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"
#include "kavri/core/phase1_trace.h"
#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/file_selection.h"
#include "kavri/search/local_search/llm_final_sort/discovery.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/search/local_search/search/capture.h"
#include "kavri/search/local_search/search/driver_round.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search::detail {

using Json = nlohmann::ordered_json;
using feedback::FeedbackKeyword;

namespace {

// Runs the second search round, which mines terms from the first round's seed rows, scans for them
// once and merges the new chunks with the first-round candidates for another fusion. Data flows
// from seeds to entity terms, to ripgrep matches, to admitted files and chunks, to the fused and
// finalized rows, and last to the visible page and the late stages. Progress is written to the
// shared `round.meta()` as the round goes, so an early exit leaves behind what was known by then.
// Budget checks sit between the costly steps, and an exit they trigger must be returned at once.
// The order matters late on, because several large lists are moved into their last consumer.
constexpr std::string_view FEEDBACK_PLAN = "ultra_feedback";
constexpr double FEEDBACK_PLAN_SEMANTIC_WEIGHT = 0.18;
// Passed for both match limits of the feedback dispatch.
constexpr std::int64_t FEEDBACK_RAW_MAX_MATCHES = 120;
// Fallback and minimum for the configured scan timeout. The minimum applies to the config read
// alone: the remaining round budget can still cut the actual timeout below it.
constexpr double SECOND_PASS_TIMEOUT_DEFAULT_S = 30.0;
constexpr double SECOND_PASS_TIMEOUT_MIN_S = 0.1;

Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::vector<std::string> terms_of(const std::vector<FeedbackKeyword>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.term);
  return out;
}

// The text items of a JSON list, each normalized as a ripgrep keyword; nothing for
// any other value.
std::set<std::string> normalized_text_items(const Json* value) {
  std::set<std::string> out;
  if (!value || !value->is_array()) return out;
  // Items that normalize to the same keyword collapse in the set, and items that are not strings
  // are passed over.
  for (const auto& item : *value) {
    if (item.is_string()) out.insert(rg_contract::normalize_rg_keyword(item.get<std::string>()));
  }
  return out;
}

// Looks a key up without inserting it. The pointer refers into `object`, so it is valid only while
// that object lives unchanged. A key that holds JSON null gives a non-null pointer, which is why
// callers pair this with `present`.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing, null or empty entry counts as absent.
bool present(const Json* value) { return value && !value->is_null() && !(value->is_structured() && value->empty()); }

// Finds the feedback plan's matches by name and returns a pointer into `dispatch`, or null when
// the plan has no entry. The pointer must not outlive the dispatch result.
const std::vector<RgMatch>* feedback_matches(const types::RipgrepDispatchResult& dispatch) {
  for (const auto& [name, matches] : dispatch.plan_matches_map) {
    if (name == FEEDBACK_PLAN) return &matches;
  }
  return nullptr;
}

// Turns a list of keys into dense ranks from 1, where the first occurrence of a key decides and
// repeats use up no rank. The list b, a, b, c gives b=1, a=2, c=3.
FileCountMap ranks_of_order(const std::vector<std::string>& order) {
  FileCountMap ranks;
  for (const auto& key : order) {
    if (!ranks.contains(key)) {
      // The size is read before the key is inserted, so the first key gets 1 and not 2.
      const std::int64_t rank = static_cast<std::int64_t>(ranks.size()) + 1;
      ranks[key] = rank;
    }
  }
  return ranks;
}

// The display keys of a rank map in rank order.
std::vector<std::string> order_of_ranks(const FileCountMap& ranks) {
  std::vector<std::pair<std::int64_t, std::string>> entries;
  for (const auto& [key, rank] : ranks) entries.emplace_back(rank, key);
  // Pairs compare by rank first and then by key, so the result does not depend on the iteration
  // order of the map.
  std::stable_sort(entries.begin(), entries.end());
  std::vector<std::string> order;
  for (auto& [rank, key] : entries) order.push_back(std::move(key));
  return order;
}

}  // namespace

Rows run_ultra_feedback_round(FeedbackRoundContext& ctx) {
  UltraRound& round = ctx.round;
  const std::string& query = ctx.query;
  const std::int64_t top_k = ctx.top_k;
  // A negative `top_k` becomes 0 before the cast; cast directly it would wrap to a huge unsigned
  // page size.
  const std::size_t page_size = static_cast<std::size_t>(std::max<std::int64_t>(0, top_k));
  const Rows& first_round_results = ctx.first_round_results;
  // A second name for the same rows, so exits that take results and exits that take a page hand
  // over the same list.
  const Rows& first_round_page = ctx.first_round_results;
  LocalFsSource& source = *ctx.source;

  // ---- seeds and feedback terms ----
  round.meta()["seed_source"] = "first_round_final_seed_window";
  round.meta()["visible_top_k"] = top_k;
  round.meta()["seed_top_k"] = ctx.feedback_seed_top_k;
  round.meta()["first_round"] = feedback_stage::feedback_stage_payload(first_round_results, page_size,
                                                                       "first_round_final");
  round.meta()["seed_window"] = feedback_stage::feedback_stage_payload(
      ctx.feedback_seed_results, static_cast<std::size_t>(std::max<std::int64_t>(0, ctx.feedback_seed_top_k)),
      "feedback_seed_window");
  // An engaged result is the finished page of a budget exit and has to be returned unchanged; an
  // empty one means the round goes on.
  if (auto exhausted = round.budget_checkpoint(first_round_results)) return std::move(*exhausted);

  const std::vector<feedback::FeedbackSeed> seeds = feedback_stage::feedback_seeds_from_results(
      ctx.feedback_seed_results, static_cast<std::size_t>(std::max<std::int64_t>(0, ctx.feedback_seed_top_k)));
  // Collects what the first round already searched: the plans' keywords as written, then the
  // searched keywords from the diagnostics in normalized form. The extraction, the bridge terms
  // and the chain probe all receive this set.
  std::set<std::string> original_keywords;
  for (const auto& plan : ctx.plans) original_keywords.insert(plan.keywords.begin(), plan.keywords.end());
  std::set<std::string> runtime_broad_keywords;
  if (const Json* diagnostics = member(ctx.extra_meta, "keyword_diagnostics"); diagnostics && diagnostics->is_object()) {
    const Json* searched = member(*diagnostics, "searched_keywords");
    // Null or empty diagnostics are turned into a null pointer, which yields an empty set, so
    // missing diagnostics simply add no keywords.
    for (auto& keyword : normalized_text_items(present(searched) ? searched : nullptr)) original_keywords.insert(keyword);
    const Json* retry = member(*diagnostics, "rg_retry");
    if (present(retry) && retry->is_object()) {
      const Json* dropped = member(*retry, "dropped_keywords");
      // Keywords dropped by the ripgrep retry are kept apart from the original ones; both the
      // extraction and the chain probe take them as a separate argument.
      runtime_broad_keywords = normalized_text_items(present(dropped) ? dropped : nullptr);
    }
  }

  feedback::ExtractOptions extract_options;
  // Set only when the seed window reaches past the page. With `top_k` 5 and a seed window of 12
  // the limit is 5; with a window of 5 it stays unset.
  if (ctx.feedback_seed_top_k > top_k) extract_options.entity_only_after_rank = static_cast<int>(top_k);
  // Asks for 8 terms more than the scan's limit, because the entity filter below removes some and
  // the surplus can still serve as exploration terms.
  extract_options.max_terms = feedback::DEFAULT_MAX_FEEDBACK_TERMS + 8;
  const feedback::FeedbackExtractionResult extraction =
      feedback::extract_feedback_keywords(query, seeds, original_keywords, runtime_broad_keywords, extract_options);
  const Json trace_payload = feedback::feedback_trace_payload(extraction);
  for (const auto& [key, value] : trace_payload.items()) round.meta()[key] = value;
  // Written after the trace payload is copied in, so this count wins if the payload carries the
  // same key.
  round.meta()["seed_count"] = seeds.size();
  if (extraction.selected.empty()) {
    // An absent or empty reason from the extraction falls back to a fixed one, so the skip is
    // recorded with some text in either case.
    const std::string reason =
        extraction.skip_reason && !extraction.skip_reason->empty() ? *extraction.skip_reason : "no_feedback_terms";
    return round.skip_feedback(reason, first_round_page);
  }

  // The pool holds every entity term that passed the filter. Its head becomes the scan's keywords,
  // and a source-diversified pick from the whole pool supplies the exploration terms.
  const std::vector<FeedbackKeyword> entity_pool = feedback_stage::ultra_feedback_entity_terms(extraction.selected);
  // The minimum keeps the end iterator inside the pool when it holds fewer terms than the limit.
  const std::vector<FeedbackKeyword> selected_entity_terms(
      entity_pool.begin(),
      entity_pool.begin() + std::min<std::size_t>(entity_pool.size(), feedback::DEFAULT_MAX_FEEDBACK_TERMS));
  std::set<std::string> selected_folded;
  for (const auto& term : selected_entity_terms) selected_folded.insert(rt::text::casefold(term.term));
  std::vector<FeedbackKeyword> exploration_terms;
  // Picks from the pool again, this time spread over sources, and drops what the scan will search
  // anyway. The comparison is casefolded, so a term that differs only in case from a selected one
  // is not explored a second time. These terms reach the chain probe as `extra_terms` and are not
  // part of the feedback scan.
  for (auto& term : feedback_stage::diversify_terms_by_source(entity_pool, 1, feedback::DEFAULT_MAX_FEEDBACK_TERMS)) {
    if (!selected_folded.contains(rt::text::casefold(term.term))) exploration_terms.push_back(std::move(term));
  }
  if (selected_entity_terms.empty()) return round.skip_feedback("no_feedback_entities", first_round_page);

  // Bridge terms are drawn from all extraction candidates, not just the selected ones. They shape
  // the phrases of the second fusion and never become keywords of the scan.
  const std::vector<FeedbackKeyword> bridge_terms = feedback_stage::ultra_feedback_bridge_terms(
      query, extraction.candidates, selected_entity_terms, original_keywords);
  round.meta()["bridge_terms"] = string_list(terms_of(bridge_terms));
  Json bridge_details = Json::array();
  for (const auto& term : bridge_terms) {
    bridge_details.push_back(
        Json{{"term", term.term}, {"kind", term.kind}, {"score", term.score}, {"source_ranks", term.source_ranks}});
  }
  round.meta()["bridge_term_details"] = std::move(bridge_details);
  const std::vector<std::string> second_pass_query_phrases =
      feedback_stage::ultra_feedback_second_pass_query_phrases(ctx.query_phrases, bridge_terms);
  round.meta()["bridge_term_policy"] = "query_anchor_feedback_candidates_scoring_context_only";
  std::set<std::string> bridge_phrases;
  for (const auto& term : bridge_terms) {
    std::string phrase = rg_contract::normalize_rg_keyword(term.term);
    // A bridge term counts as a phrase only with at least two anchor tokens, so single words are
    // left out of the report below.
    if (feedback_stage::feedback_anchor_tokens(phrase).size() >= 2) bridge_phrases.insert(std::move(phrase));
  }
  // For the report only: it lists the phrases that are new against the first round and also come
  // from a bridge term. The list handed to the fusion is not changed by this.
  const std::set<std::string> base_phrases(ctx.query_phrases.begin(), ctx.query_phrases.end());
  Json bridge_query_phrases = Json::array();
  for (const auto& phrase : second_pass_query_phrases) {
    if (!base_phrases.contains(phrase) && bridge_phrases.contains(phrase)) bridge_query_phrases.push_back(phrase);
  }
  round.meta()["bridge_query_phrases"] = std::move(bridge_query_phrases);

  const std::vector<std::string> feedback_terms = terms_of(selected_entity_terms);
  // A copy, since the chain probe may append its own terms later while `feedback_terms` has to
  // stay equal to the keywords that were scanned.
  std::vector<std::string> llm_feedback_anchors = feedback_terms;
  Json llm_feedback_anchor_details = feedback_stage::ultra_feedback_keyword_details(selected_entity_terms);
  // Stored before the scan so that an early exit still leaves term details behind; the entry is
  // replaced after the scan with details that include document frequencies.
  round.meta()["selected_term_details"] = llm_feedback_anchor_details;
  round.meta()["llm_feedback_anchor_policy"] = "selected_feedback_entities";
  round.meta()["llm_feedback_anchors"] = string_list(llm_feedback_anchors);
  round.meta()["llm_feedback_anchor_details"] = llm_feedback_anchor_details;
  if (auto exhausted = round.budget_checkpoint(first_round_results)) return std::move(*exhausted);

  // ---- the feedback scan ----
  std::map<std::string, double> kw_scores;
  // Scores are keyed in lower case and cover all selected terms, including those that were not
  // kept as entity keywords. If two terms differ only in case, the later score wins.
  for (const auto& term : extraction.selected) kw_scores[rt::text::lower(term.term)] = term.score;
  NoIndexQueryPlan feedback_plan;
  feedback_plan.name = std::string(FEEDBACK_PLAN);
  feedback_plan.query_text = rt::text::join(" ", feedback_terms);
  feedback_plan.keywords = feedback_terms;
  feedback_plan.semantic_weight = FEEDBACK_PLAN_SEMANTIC_WEIGHT;
  feedback_plan.kw_scores = std::move(kw_scores);

  const double second_pass_timeout_s = feedback_stage::search_config_float(
      ctx.config, "noindex_ultra_second_pass_timeout_s", SECOND_PASS_TIMEOUT_DEFAULT_S, SECOND_PASS_TIMEOUT_MIN_S);
  // The scan may use no more time than the round has left: with a configured 30 seconds and 12.5
  // remaining, it gets 12.5.
  const double feedback_timeout_sec = std::min(second_pass_timeout_s, round.record_budget_remaining());
  // The negated comparison also catches a NaN, which a plain test for zero or less would let
  // through.
  if (!(feedback_timeout_sec > 0.0)) return round.return_budget_exhausted(first_round_results);
  const auto [feedback_max_files, feedback_max_chunks] = feedback_stage::feedback_second_pass_limits(ctx.config);
  types::RipgrepDispatchResult feedback_dispatch;
  {
    // The braces limit the trace to the dispatch, so the bookkeeping after it is not counted in
    // this stage.
    perf::trace stage("ultra_feedback_lexical_search");
    feedback_dispatch = source.dispatch_ripgrep({feedback_plan}, FEEDBACK_RAW_MAX_MATCHES, FEEDBACK_RAW_MAX_MATCHES,
                                                feedback_timeout_sec, 1);
  }
  const std::vector<RgMatch>* found = feedback_matches(feedback_dispatch);
  // A plan missing from the dispatch is treated like one without matches, and both end in the same
  // skip below.
  const std::vector<RgMatch> raw_feedback_matches = found ? *found : std::vector<RgMatch>{};
  round.meta()["second_pass_matches"] = raw_feedback_matches.size();
  round.meta()["second_pass_timeout_sec"] = feedback_timeout_sec;
  round.meta()["second_pass_max_files"] = feedback_max_files;
  round.meta()["second_pass_max_chunks"] = feedback_max_chunks;
  // Rebuilt now that the scan has reported how many documents hold each keyword; both meta entries
  // must get the new value or they would disagree.
  llm_feedback_anchor_details =
      feedback_stage::ultra_feedback_keyword_details(selected_entity_terms, &feedback_dispatch.kw_doc_freqs);
  round.meta()["selected_term_details"] = llm_feedback_anchor_details;
  round.meta()["llm_feedback_anchor_details"] = llm_feedback_anchor_details;
  if (raw_feedback_matches.empty()) return round.skip_feedback("second_pass_no_matches", first_round_page);
  if (auto exhausted = round.budget_checkpoint(first_round_results)) return std::move(*exhausted);

  // ---- admission, windows and the chain probe ----
  phase1_trace::Phase1CaseCapture* capture = ctx.phase1_capture.get();
  std::optional<Json> admission_capture;
  // Created only when capturing is on. The selection then receives a pointer to it and otherwise
  // gets none.
  if (capture) admission_capture = Json::object();
  // The selection options keep only the address of this map, so it has to stay alive until
  // `select_plan_files` returns.
  const file_selection::DocFreqs scan_doc_freqs(feedback_dispatch.kw_doc_freqs.begin(),
                                                feedback_dispatch.kw_doc_freqs.end());
  file_selection::SelectPlanFilesOptions selection;
  selection.doc_freqs = &scan_doc_freqs;
  selection.total_docs = ctx.total_docs;
  if (admission_capture) selection.capture_out = &*admission_capture;
  const file_selection::PlanFileSelection admitted =
      file_selection::select_plan_files(raw_feedback_matches, feedback_plan.keywords, feedback_max_files, selection);
  const std::vector<RgMatch>& selected_matches = admitted.matches;
  if (capture) {
    capture_file_admission(capture, *admission_capture, source.capture_root, 1, feedback_plan.name, selected_matches);
    std::vector<std::string> files;
    std::set<std::string> seen;
    Json fallback = Json::array();
    for (const auto& match : selected_matches) {
      // Files are listed once, in the order of their first match, while the fallback list below
      // keeps an entry for each match.
      if (seen.insert(match.path).second) files.push_back(match.path);
      fallback.push_back(Json{{"file_path", capture_relative_path(match.path, source.capture_root)},
                              {"line", match.line_number},
                              {"source", "unranked"}});
    }
    capture_pipeline_stage(
        capture, "cluster_selection", source.capture_root, 1,
        StageSnapshot{feedback_plan.name, files,
                      Json{{"enabled", false}, {"fallback", std::move(fallback)}, {"selected_cluster_count", 0}}});
  }

  // Works on a copy, so the first fusion's own counts stay as they were if the round exits early.
  FileCountMap file_plan_counts = ctx.first_fusion->file_plan_counts;
  std::vector<std::string> feedback_order;
  for (const auto& match : selected_matches) feedback_order.push_back(ctx.display_key(match.path));
  // Ranks files by first appearance among the admitted matches, however many matches each one has.
  // Matches in a, a, b give a=1 and b=2.
  FileCountMap feedback_file_ranks = ranks_of_order(feedback_order);
  // Walks the distinct files rather than the matches, so this plan adds one to a file's count even
  // if the file matched many times.
  for (const auto& key : order_of_ranks(feedback_file_ranks)) file_plan_counts[key] += 1;

  BuildChunksOptions chunk_options;
  chunk_options.capture_round = 1;
  chunk_options.capture_plan = feedback_plan.name;
  std::vector<CandidateChunk> feedback_candidates =
      source.build_chunks(selected_matches, feedback_plan.keywords, feedback_max_files, feedback_max_chunks,
                          admitted.kw_weights, chunk_options);
  round.meta()["second_pass_candidates"] = feedback_candidates.size();
  if (feedback_candidates.empty()) return round.skip_feedback("second_pass_no_candidates", first_round_page);
  Rows feedback_admission_results = file_rank_prior(feedback_candidates, feedback_file_ranks);

  feedback_stage::ChainProbeArgs probe_args;
  probe_args.original_keywords = original_keywords;
  // The terms just scanned are added to the known keywords, in the normalized form used for the
  // searched keywords, so the probe sees them as already searched.
  for (const auto& term : feedback_terms) probe_args.original_keywords.insert(rg_contract::normalize_rg_keyword(term));
  probe_args.runtime_broad_keywords = runtime_broad_keywords;
  const double probe_budget = round.record_budget_remaining();
  // An unlimited budget is passed on by leaving the field unset, not as infinity.
  if (std::isfinite(probe_budget)) probe_args.budget_remaining_s = probe_budget;
  probe_args.total_docs = ctx.total_docs;
  probe_args.display_key = ctx.display_key;
  probe_args.extra_terms = exploration_terms;
  const feedback_stage::ChainProbeOutcome chain_probe =
      feedback_stage::ultra_feedback_chain_probe(query, feedback_admission_results, source, probe_args);
  round.meta()["chain_probe"] = chain_probe.meta;
  if (!chain_probe.candidates.empty()) {
    std::vector<std::string> new_probe_files;
    std::set<std::string> new_probe_set;
    for (const auto& file : chain_probe.file_order) {
      // Keeps files the scan did not admit, once each and in the probe's order. Files already
      // ranked keep their place and gain no extra count.
      if (!feedback_file_ranks.contains(file) && new_probe_set.insert(file).second) new_probe_files.push_back(file);
    }
    std::vector<CandidateChunk> probe_only;
    for (const auto& candidate : chain_probe.candidates) {
      // Chunks of files that were already admitted are left out, so the probe contributes new
      // files only.
      if (new_probe_set.contains(candidate.file_path)) probe_only.push_back(candidate);
    }
    // Ranks, counts, candidates and anchors change together, and only if at least one chunk comes
    // from a new file.
    if (!probe_only.empty()) {
      const std::vector<std::string> order = order_of_ranks(feedback_file_ranks);
      // New files go in behind a protected head. If the order is a, b, c, d, the splice 2 and the
      // new files x, y, the result is a, b, x, y, c, d, and c drops from rank 3 to 5. An order
      // shorter than the splice gets the new files at its end.
      const std::size_t splice = std::min<std::size_t>(order.size(), feedback_stage::ULTRA_CHAIN_PROBE_ADMISSION_SPLICE);
      std::vector<std::string> merged(order.begin(), order.begin() + splice);
      merged.insert(merged.end(), new_probe_files.begin(), new_probe_files.end());
      merged.insert(merged.end(), order.begin() + splice, order.end());
      feedback_file_ranks = ranks_of_order(merged);
      for (const auto& file : new_probe_files) file_plan_counts[file] += 1;
      feedback_candidates.insert(feedback_candidates.end(), probe_only.begin(), probe_only.end());
      // Both the candidates and the ranks have changed, so the earlier prior result is stale and
      // is computed again.
      feedback_admission_results = file_rank_prior(feedback_candidates, feedback_file_ranks);
      llm_feedback_anchors.insert(llm_feedback_anchors.end(), chain_probe.terms.begin(), chain_probe.terms.end());
      if (llm_feedback_anchor_details.is_array() && chain_probe.term_details.is_array()) {
        for (const auto& detail : chain_probe.term_details) llm_feedback_anchor_details.push_back(detail);
      }
      round.meta()["llm_feedback_anchors"] = string_list(llm_feedback_anchors);
      round.meta()["llm_feedback_anchor_details"] = llm_feedback_anchor_details;
    }
  }
  const Json admission_payload =
      feedback_stage::feedback_stage_payload(feedback_admission_results, page_size, "feedback_admission_prior");
  round.meta()["feedback_admission"] = admission_payload;
  if (admission_payload.is_object()) {
    const Json* files = member(admission_payload, "files");
    round.meta()["feedback_admission_files"] = files && files->is_array() ? *files : Json::array();
  }

  // ---- joined candidates and the second fusion ----
  std::vector<CandidateChunk> combined_all_candidates = ctx.all_candidates;
  combined_all_candidates.insert(combined_all_candidates.end(), feedback_candidates.begin(), feedback_candidates.end());
  std::vector<CandidateChunk> combined_candidates = ctx.candidates;
  combined_candidates.insert(combined_candidates.end(), feedback_candidates.begin(), feedback_candidates.end());
  if (ctx.dedup_overlapping_candidates) combined_candidates = ctx.dedup_overlapping_candidates(combined_candidates);
  round.meta()["combined_candidates"] = combined_candidates.size();
  round.meta()["scoring_query"] = "original";
  round.meta()["feedback_score_role"] = "candidate_admission_weak_file_prior_and_bridge_phrase_context";
  round.meta()["feedback_prior_files"] = feedback_file_ranks.size();
  round.meta()["final_keyword_groups"] = "original_query_only";
  if (!second_pass_query_phrases.empty()) round.meta()["second_pass_query_phrases"] = second_pass_query_phrases.size();
  // From here on a null reason marks a round that was not skipped. The test at the end of the
  // function relies on it: a value of "budget_exhausted" there can only have been set later.
  round.meta()["skip_reason"] = nullptr;
  if (auto exhausted = round.budget_checkpoint(first_round_results)) return std::move(*exhausted);

  FeedbackAdmissionRanks feedback_admission_ranks;
  for (std::size_t i = 0; i < feedback_admission_results.size(); ++i) {
    // Admission ranks start at 1. If two rows share a key, the later position overwrites the
    // earlier one.
    feedback_admission_ranks[shared::noindex_result_key(feedback_admission_results[i])] =
        static_cast<std::int64_t>(i) + 1;
  }
  const std::int64_t store_files = feedback_dispatch.total_files_searched;
  // Uses the number of files the scan reports. If that is 0 or less, the number of joined
  // candidates is compared with the same limit instead.
  const bool small_store = store_files > 0
                               ? store_files <= llm_final_sort::LLM_FINAL_SORT_EXHAUSTIVE_POOL_MAX
                               : static_cast<std::int64_t>(combined_candidates.size()) <=
                                     llm_final_sort::LLM_FINAL_SORT_EXHAUSTIVE_POOL_MAX;

  // The worker owns its state: a copy of the first fusion's with this round's maps.
  auto fusion = std::make_shared<FuseState>(*ctx.first_fusion);
  // Copied and not moved, because the finalize step still needs this list.
  fusion->candidates = combined_candidates;
  fusion->file_plan_counts = std::move(file_plan_counts);
  fusion->feedback_file_ranks = feedback_file_ranks;
  // Starts from the first fusion's cap, which stays in force when no client settings exist.
  std::int64_t rerank_cap = ctx.first_fusion->options.rerank_cap;
  if (ctx.clients && ctx.clients->settings) {
    // The candidate count is passed only for a small store; a large one passes 0 in its place.
    rerank_cap = llm_final_sort::llm_final_sort_pool_rerank_cap(
        ctx.clients->settings->rerank_cap, small_store ? static_cast<std::int64_t>(combined_candidates.size()) : 0);
  }
  fusion->options = round.second_pass_fuse_options(ctx.first_fusion->options, second_pass_query_phrases,
                                                   &fusion->feedback_file_ranks, rerank_cap);
  // The options hold raw pointers, so they are aimed at members of the shared state. Left pointing
  // at the first fusion's maps, they would miss this round's counts and could dangle once that
  // state is gone.
  fusion->options.file_plan_counts = &fusion->file_plan_counts;
  fusion->options.file_plan_best_ranks = &fusion->file_plan_best_ranks;
  fusion->options.file_cache = fusion->chunk_caches ? &fusion->chunk_caches->file_cache : nullptr;
  fusion->options.document_headers = source.document_headers ? &fusion->document_headers : nullptr;
  fusion->options.file_description_cache = &fusion->source->file_description_cache;
  // Captures the shared pointer by value and nothing else from this function, so the state lives
  // as long as the callable does, even if the round has returned by then.
  const SecondFusion second_fusion = [fusion](const std::shared_ptr<clients::Clients>& stage_clients,
                                              rerank::RerankCache& stage_cache, Json& stage_meta) {
    // Each call fills in its own copy of the options, so the stage's clients, cache and meta are
    // never written into the shared state.
    MergeAndFuseOptions options = fusion->options;
    options.clients = stage_clients.get();
    options.rerank_cache = &stage_cache;
    options.fusion_meta = &stage_meta;
    return merge_and_fuse(fusion->query, fusion->candidates, fusion->keyword_groups, fusion->config, options);
  };
  RoundStageOutcome fused =
      round.second_pass_fuse(second_fusion, ctx.degrade_reasons, first_round_results, first_round_page);
  // An exited stage has already chosen the page, which is returned as it is without finalize or
  // late stages.
  if (fused.exited) return std::move(fused.page);
  const Rows ultra_fused = std::move(fused.page);

  // ---- the feedback finalize and the visible page ----
  FeedbackFinalizeInputs finalize_inputs = ctx.finalize_inputs;
  finalize_inputs.ultra_fused = ultra_fused;
  // Both joined lists are handed over here and must not be read afterwards. `ultra_fused` was
  // copied instead, since the candidate window and the late stages use it again.
  finalize_inputs.combined_candidates = std::move(combined_candidates);
  finalize_inputs.combined_all_candidates = std::move(combined_all_candidates);
  FeedbackFinalizeOutcome finalized = round.finalize_feedback(finalize_inputs, ctx.degrade_reasons, first_round_results);
  if (finalized.exited) return std::move(finalized.page);
  const Rows ultra_results = std::move(finalized.page);
  round.meta()["ultra_final"] = feedback_stage::feedback_stage_payload(ultra_results, page_size, "ultra_feedback_final");

  const std::optional<std::int64_t> discovery_window =
      round.discovery_window(static_cast<std::int64_t>(ultra_fused.size()), small_store);
  // The window is the page plus a margin, capped by an overall maximum. If the margin were 10 and
  // the maximum 30, a `top_k` of 10 would give 20 and 25 would give 30; from 30 upwards no window
  // is built.
  const std::int64_t window_top_k = std::min(llm_final_sort::LLM_FINAL_SORT_MAX_CANDIDATES,
                                             top_k + llm_final_sort::LLM_FINAL_SORT_MAX_NEAR_FINAL_CANDIDATES);
  Rows candidate_window;
  if (window_top_k > top_k) {
    {
      perf::trace stage("ultra_feedback_llm_candidate_window");
      shared::NoIndexResultKeySet page_keys;
      for (const auto& row : ultra_results) page_keys.insert(shared::noindex_result_key(row));
      candidate_window = ultra_results;
      // Room left after the finalized page: a window of 20 with 8 finalized rows takes up to 12
      // from the fused list. A page longer than the window takes none.
      const std::int64_t tail_room = std::max<std::int64_t>(0, window_top_k - static_cast<std::int64_t>(ultra_results.size()));
      std::int64_t taken = 0;
      for (const auto& row : ultra_fused) {
        if (taken >= tail_room) break;
        // Rows already on the page are skipped without using up room, so the tail holds the best
        // fused rows that finalize left out.
        if (page_keys.contains(shared::noindex_result_key(row))) continue;
        candidate_window.push_back(row);
        ++taken;
      }
    }
    round.meta()["llm_candidate_window"] = feedback_stage::feedback_stage_payload(
        candidate_window, static_cast<std::size_t>(window_top_k), "llm_candidate_window_fused_tail");
    round.meta()["llm_candidate_window_source"] = "page_plus_fused_tail";
  }

  auto [final_results, visible] =
      feedback_stage::ultra_feedback_visible_fusion(first_round_results, ultra_results, static_cast<int>(top_k));
  round.meta()["visible_fusion"] = feedback_stage::feedback_stage_payload(final_results, page_size, "visible_fusion");
  // A diagnostic that is missing is reported as null, so the meta keys below exist in every case.
  const auto diag = [&visible](std::string_view key) -> Json {
    const Json* value = member(visible, key);
    return value ? *value : Json(nullptr);
  };
  // Holds the same diagnostic as `first_round_floor` below, under a second key, so a change to one
  // has to be made to both.
  round.meta()["readmitted_first_round"] = diag("first_round_floor");
  round.meta()["head_protected"] = diag("protected_head");
  round.meta()["first_round_floor"] = diag("first_round_floor");
  round.meta()["head_promotion_slots"] = diag("promotion_slots");
  round.meta()["promoted_second_round"] = diag("promoted");
  const Json promoted_files = diag("promoted_files");
  // Null becomes an empty array, so readers of the meta can iterate over it without a check.
  round.meta()["promoted_files"] = promoted_files.is_null() ? Json::array() : promoted_files;
  round.meta()["rank_two_guarded"] = diag("rank_two_guarded");
  round.meta()["rank_two_promoted"] = diag("rank_two_promoted");
  round.meta()["tail_replacements"] = diag("tail_replacements");
  round.meta()["tail_kept_first_round"] = diag("tail_kept_first_round");

  // ---- the late selectors, chain completion and the returned page ----
  LateStagesInput late;
  // Has to be computed before the next lines move `final_results` and `feedback_admission_results`
  // away.
  late.legacy_window = llm_final_sort::llm_final_sort_candidates(first_round_results, final_results, top_k,
                                                                 candidate_window, feedback_admission_results);
  late.current_page = std::move(final_results);
  late.ultra_fused = ultra_fused;
  late.first_round_results = first_round_results;
  late.feedback_admission_results = std::move(feedback_admission_results);
  // Carries the anchors after the chain probe, so terms it contributed are included next to the
  // scanned ones.
  late.feedback = Json{{"anchors", string_list(llm_feedback_anchors)}, {"anchor_details", llm_feedback_anchor_details}};
  late.feedback_admission_ranks = std::move(feedback_admission_ranks);
  late.discovery_window = discovery_window;
  const Rows page = round.run_late_stages(std::move(late));
  // No final-sort time left: the late stages already ended the round through the
  // budget exit (the only writer of a skip reason after the joined candidates).
  if (round.meta().contains("skip_reason") && round.meta()["skip_reason"] == "budget_exhausted") return page;
  return round.finish(page);
}

}  // namespace kavri::local_search::search::detail
