// The normal-mode bridge second pass.
#include "kavri/search/local_search/normal_bridge.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/file_selection.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/core/perf.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::normal_bridge {

// Binds the feedback stage functions to the slots that run_normal_bridge_second_pass calls, so a
// caller can replace single steps. The pass refuses to start unless complete() accepts the set.
FeedbackStages default_feedback_stages() {
  FeedbackStages out;
  out.seeds_from_results = [](const std::vector<SearchResult>& results, std::int64_t top_k) {
    // A negative top_k is raised to zero first; cast directly to an unsigned size it would become
    // a huge limit.
    return feedback_stage::feedback_seeds_from_results(results, static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)));
  };
  out.extract = [](const std::string& query, const std::vector<feedback::FeedbackSeed>& seeds,
                   const std::set<std::string>& original_keywords, const std::set<std::string>& runtime_broad_keywords,
                   int max_terms) {
    feedback::ExtractOptions options;
    options.max_terms = max_terms;
    return feedback::extract_feedback_keywords(query, seeds, original_keywords, runtime_broad_keywords, options);
  };
  out.trace_payload = [](const feedback::FeedbackExtractionResult& result) {
    return feedback::feedback_trace_payload(result);
  };
  out.entity_terms = [](const std::vector<feedback::FeedbackKeyword>& items) {
    return feedback_stage::ultra_feedback_entity_terms(items);
  };
  out.doc_freq = [](const NamedList<std::int64_t>& doc_freqs, const std::string& term) {
    return feedback_stage::ultra_feedback_doc_freq(doc_freqs, term);
  };
  out.search_config_float = [](const config::Config& config, std::string_view name, double default_value,
                               double minimum) {
    return feedback_stage::search_config_float(config, name, default_value, minimum);
  };
  out.second_pass_limits = [](const config::Config& config) {
    return feedback_stage::feedback_second_pass_limits(config);
  };
  return out;
}

using nlohmann::ordered_json;

// The mode and code_mode checks come before the configuration, so the setting cannot turn the
// bridge on for code search or for another mode.
bool noindex_normal_bridge_enabled(std::string_view mode, const config::Config& config, bool code_mode) {
  if (mode != "normal" && mode != "ultra") return false;
  if (code_mode) return false;
  return config.search.noindex_normal_bridge_enabled;
}

// A row without an extractor counts as measured; only the "bridge_rescue" tag says otherwise. The
// pass uses this twice: to decide whether a rerank score may serve as seed evidence, and as the
// merge's test of page rows.
bool has_ce_measurement(const SearchResult& result) {
  return result.extractor != std::optional<std::string>("bridge_rescue");
}

namespace detail {

// Puts each fresh candidate into exactly one group, so no chunk is offered under two terms. The
// groups follow the order of feedback_terms, and a term without candidates still gets an empty
// group. With no terms the result is empty.
std::vector<bridge_chain::BridgeGroup> group_candidates(const std::vector<CandidateChunk>& fresh,
                                                        const std::vector<std::string>& feedback_terms,
                                                        const std::function<std::int64_t(const std::string&)>& df,
                                                        const std::vector<std::pair<std::string, std::string>>& snippets) {
  std::vector<std::string> folded_terms;
  std::vector<std::int64_t> dfs;
  for (const auto& term : feedback_terms) {
    folded_terms.push_back(rt::text::casefold(term));
    dfs.push_back(df(term));
  }
  // The members are pointers into fresh, which must not change until the rows have been converted
  // below.
  std::vector<std::vector<const CandidateChunk*>> members(feedback_terms.size());
  if (!feedback_terms.empty()) {
    for (const CandidateChunk& candidate : fresh) {
      const std::string content_key = rt::text::casefold(candidate.content);
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < folded_terms.size(); ++i) {
        if (content_key.find(folded_terms[i]) == std::string::npos) continue;
        // The rarest term found in the content wins. For terms with frequencies 40 and 3, a chunk
        // holding both goes to the second. The comparison is strict, so equal frequencies keep the
        // earlier term, and a frequency of zero beats any positive one.
        if (!best || dfs[i] < dfs[*best]) best = i;
      }
      // A candidate whose content holds none of the terms is not dropped but joins the first
      // term's group.
      members[best.value_or(0)].push_back(&candidate);
    }
  }

  std::vector<bridge_chain::BridgeGroup> groups;
  for (std::size_t i = 0; i < feedback_terms.size(); ++i) {
    bridge_chain::BridgeGroup group;
    group.term = feedback_terms[i];
    for (const auto& [term, snippet] : snippets) {
      if (term == feedback_terms[i]) {
        group.snippet = snippet;
        break;
      }
    }
    auto& grouped = members[i];
    // Best lexical score first; the stable sort keeps the incoming order among equal scores.
    std::stable_sort(grouped.begin(), grouped.end(), [](const CandidateChunk* a, const CandidateChunk* b) {
      return a->lexical_score > b->lexical_score;
    });
    for (const CandidateChunk* candidate : grouped) {
      // Negative scores are raised to zero after sorting, so they still affect the order but not
      // the row's scores.
      const double lexical = std::max(candidate->lexical_score, 0.0);
      group.rows.push_back(shared::to_result(*candidate, lexical, 0.0, lexical));
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace detail

namespace {

// The string items of a list value, each as ripgrep is asked for it.
std::vector<std::string> normalized_strings(const ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(rg_contract::normalize_rg_keyword(item.get<std::string>()));
  }
  return out;
}

// A mapping's entry, or absent when it is missing or "empty" (null, false, 0,
// an empty text, list or mapping), as an absent-or-empty fallback reads it.
const ordered_json* non_empty_entry(const ordered_json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end()) return nullptr;
  const ordered_json& v = *found;
  if (v.is_null()) return nullptr;
  if (v.is_boolean() && !v.get<bool>()) return nullptr;
  if (v.is_number() && v.get<double>() == 0.0) return nullptr;
  if ((v.is_string() || v.is_array() || v.is_object()) && v.empty()) return nullptr;
  // The JSON library's empty() returns false for any string, even one without characters, so text
  // needs this separate test.
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return nullptr;
  return &v;
}

}  // namespace

// Runs as a chain of gates, each leaving through skip with its own reason. A caller gets a page
// only when the merge really changed something; otherwise the first-round page stands. The meta is
// filled along the way, so a skipped run still shows how far it came.
NormalBridgeOutcome run_normal_bridge_second_pass(const NormalBridgeArgs& args) {
  NormalBridgeOutcome out;
  ordered_json& meta = out.meta;
  meta = ordered_json{{"enabled", true}};
  // Keeps whatever meta has been gathered so far and makes sure no page is returned with a skip
  // reason.
  const auto skip = [&](const std::string& reason) -> NormalBridgeOutcome& {
    meta["skip_reason"] = reason;
    out.page.reset();
    return out;
  };

  const auto& first = args.first_round_results;
  const std::int64_t top_k = args.top_k;
  if (!args.use_rerank) return skip("rerank_unavailable");
  if (first.empty()) return skip("no_first_round_results");
  if (args.visible_prefix_top_k) {
    // The merge may evict at most NORMAL_BRIDGE_MAX_EVICTIONS rows, so ranks up to top_k minus
    // that cap are treated as out of its reach. If the caller shows no more than those, the work
    // would not be seen. With top_k 10 and a cap of 2, for example, a visible prefix of 8 skips
    // and one of 9 goes on. A prefix of zero or less does not skip.
    const std::int64_t bound = std::min<std::int64_t>(static_cast<std::int64_t>(first.size()),
                                                      std::max<std::int64_t>(0, top_k - NORMAL_BRIDGE_MAX_EVICTIONS));
    const std::int64_t visible = *args.visible_prefix_top_k;
    if (visible > 0 && visible <= bound) return skip("outside_visible_prefix");
  }
  // The deadline is a point on the monotonic clock, not a duration.
  if (args.deadline_s && rg_status::monotonic_now() >= *args.deadline_s) return skip("budget_exhausted");
  const FeedbackStages& fb = args.feedback;
  if (!fb.complete()) return skip("no_feedback_terms");

  // ---- Feedback terms
  const std::vector<feedback::FeedbackSeed> seeds = fb.seeds_from_results(first, top_k);
  // Words already searched, from the plans and from the diagnostics, are handed to the extraction
  // apart from those the first scan dropped as "dropped_keywords". Diagnostics entries are
  // normalised as ripgrep keywords first; plan keywords go in as they are.
  std::set<std::string> original_keywords;
  for (const auto& plan : args.plans) original_keywords.insert(plan.keywords.begin(), plan.keywords.end());
  std::set<std::string> runtime_broad;
  if (args.keyword_diagnostics && args.keyword_diagnostics->is_object()) {
    const ordered_json& diagnostics = *args.keyword_diagnostics;
    if (const ordered_json* searched = non_empty_entry(diagnostics, "searched_keywords")) {
      for (auto& kw : normalized_strings(*searched)) original_keywords.insert(std::move(kw));
    }
    if (const ordered_json* retry = non_empty_entry(diagnostics, "rg_retry"); retry && retry->is_object()) {
      if (const ordered_json* dropped = non_empty_entry(*retry, "dropped_keywords")) {
        for (auto& kw : normalized_strings(*dropped)) runtime_broad.insert(std::move(kw));
      }
    }
  }
  const feedback::FeedbackExtractionResult extraction =
      fb.extract(args.query, seeds, original_keywords, runtime_broad, feedback::DEFAULT_MAX_FEEDBACK_TERMS);
  const ordered_json payload = fb.trace_payload(extraction);
  // The trace entries are copied to the top level of the meta. The seed count is written
  // afterwards, so it holds even if the trace has a key of the same name.
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) meta[key] = value;
  }
  meta["seed_count"] = static_cast<std::int64_t>(seeds.size());
  if (extraction.selected.empty()) {
    // The extraction's own reason is more exact and takes precedence; the general one covers a
    // missing or empty reason.
    const auto& reason = extraction.skip_reason;
    return skip(reason && !reason->empty() ? *reason : "no_feedback_terms");
  }

  // ---- Bridge-term pool
  const std::size_t head = std::min<std::size_t>(first.size(), top_k > 0 ? static_cast<std::size_t>(top_k) : 0);
  bridge_chain::SeedEvidence seed_evidence;
  for (std::size_t i = 0; i < head; ++i) {
    const SearchResult& row = first[i];
    // Keeps the best measured score per file, never below zero. Two rows of one file at 0.3 and
    // 0.7 give 0.7, while a file seen only through unmeasured rows gets an entry of 0.0.
    double& entry = seed_evidence[row.file_path];  // 0.0 when new
    entry = std::max({entry, has_ce_measurement(row) ? row.rerank_score : 0.0, 0.0});
  }
  // Selected terms come first, followed by those from the wider candidate list, so a term the
  // extraction did not select can still reach the pool.
  std::vector<feedback::FeedbackKeyword> entity_terms = fb.entity_terms(extraction.selected);
  for (auto& term : fb.entity_terms(extraction.candidates)) entity_terms.push_back(std::move(term));
  bridge_chain::PoolOptions pool_options;
  pool_options.pool_size = NORMAL_BRIDGE_TERM_POOL;
  pool_options.evidence_weight = NORMAL_BRIDGE_SEED_EVIDENCE_W;
  const std::vector<feedback::FeedbackKeyword> pool =
      bridge_chain::bridge_term_pool(entity_terms, seed_evidence, pool_options);
  if (pool.empty()) return skip("no_feedback_entities");

  std::vector<std::string> pool_terms;
  std::vector<std::pair<std::string, std::string>> snippets;
  for (const auto& term : pool) {
    pool_terms.push_back(term.term);
    // One pair per pool term, with an empty text when the term has no source snippet, so later
    // lookups by term find an entry.
    snippets.emplace_back(term.term, term.source_snippets.empty() ? std::string() : term.source_snippets.front());
  }
  ordered_json sample = ordered_json::array();
  // The sample is taken from the raw extraction candidates, not from the pool, so the trace also
  // shows terms that were filtered out.
  for (std::size_t i = 0; i < extraction.candidates.size() && i < NORMAL_BRIDGE_CANDIDATE_TERMS_SAMPLE; ++i) {
    sample.push_back(extraction.candidates[i].term);
  }
  meta["candidate_terms_sample"] = std::move(sample);

  // The whole pool is scanned as a single plan. The document frequencies that the term choice
  // below relies on come out of this scan, so the choice cannot be made earlier.
  NoIndexQueryPlan plan;
  plan.name = std::string(NORMAL_BRIDGE_PLAN);
  plan.query_text = rt::text::join(" ", pool_terms);
  plan.keywords = pool_terms;
  plan.semantic_weight = NORMAL_BRIDGE_SEMANTIC_WEIGHT;
  std::map<std::string, double> kw_scores;
  // Keys are lower-cased; if two terms differ only in case, the later score replaces the earlier
  // one.
  for (const auto& term : pool) kw_scores[rt::text::lower(term.term)] = term.score;
  plan.kw_scores = std::move(kw_scores);

  // ---- Bridge scan
  double timeout = fb.search_config_float(args.config, "noindex_ultra_second_pass_timeout_s",
                                          NORMAL_BRIDGE_SCAN_TIMEOUT_DEFAULT_S, NORMAL_BRIDGE_SCAN_TIMEOUT_MIN_S);
  // The remaining time caps the configured timeout, even below its configured minimum. With 3
  // seconds configured and 1.2 left, the scan gets 1.2; with nothing left the pass stops before
  // starting it. The check is repeated here because extraction has used up time since the first
  // one.
  if (args.deadline_s) {
    timeout = std::min(timeout, std::max(0.0, *args.deadline_s - rg_status::monotonic_now()));
    if (timeout <= 0.0) return skip("budget_exhausted");
  }
  types::RipgrepDispatchResult dispatch;
  {
    perf::trace stage("normal_bridge_lexical_search");
    dispatch = args.source.dispatch_ripgrep({plan}, NORMAL_BRIDGE_RAW_MAX_MATCHES, NORMAL_BRIDGE_RAW_MAX_MATCHES,
                                            timeout);
  }
  // Matches are picked by plan name. A result without this plan leaves the list empty and is
  // handled like a scan that found nothing.
  std::vector<RgMatch> raw_matches;
  for (const auto& [name, matches] : dispatch.plan_matches_map) {
    if (name == NORMAL_BRIDGE_PLAN) {
      raw_matches = matches;
      break;
    }
  }
  meta["second_pass_matches"] = static_cast<std::int64_t>(raw_matches.size());
  if (raw_matches.empty()) return skip("second_pass_no_matches");

  // ---- Term choice
  const NamedList<std::int64_t>& kw_doc_freqs = dispatch.kw_doc_freqs;
  // A term the scan reported no frequency for counts as zero. The same function serves the choice,
  // the trace and the grouping, so all three see the same numbers.
  const auto pool_term_df = [&](const std::string& term) -> std::int64_t {
    return fb.doc_freq(kw_doc_freqs, term).value_or(0);
  };
  bridge_chain::ChoiceOptions choice_options;
  choice_options.max_terms = NORMAL_BRIDGE_MAX_TERMS;
  choice_options.max_df = NORMAL_BRIDGE_TERM_MAX_DF;
  auto [chosen, choice_meta] = bridge_chain::choose_bridge_terms(pool, pool_term_df, choice_options);
  // The choice's details go into the meta before the empty check, so they are kept when no term is
  // chosen.
  for (auto& [key, value] : choice_meta.items()) meta[key] = value;
  if (chosen.empty()) return skip("second_pass_no_matches");

  std::vector<std::string> feedback_terms;
  ordered_json selected = ordered_json::array();
  for (const auto& term : chosen) {
    feedback_terms.push_back(term.term);
    std::string snippet;
    for (const auto& [t, s] : snippets) {
      if (t == term.term) {
        snippet = s;
        break;
      }
    }
    selected.push_back(ordered_json{{"term", term.term},
                                    {"kind", term.kind},
                                    {"df", pool_term_df(term.term)},
                                    {"snippet", rt::text::cp_prefix(snippet, NORMAL_BRIDGE_SNIPPET_CHARS)}});
  }
  meta["selected_terms"] = std::move(selected);

  // The scan covered the whole pool, so matches that contain none of the chosen terms are removed
  // before file selection, where they would compete for the file budget. Both sides are
  // case-folded, and one chosen term in the line is enough.
  std::vector<std::string> folded_terms;
  for (const auto& term : feedback_terms) folded_terms.push_back(rt::text::casefold(term));
  std::vector<RgMatch> kept;
  for (const RgMatch& match : raw_matches) {
    const std::string content = rt::text::casefold(match.content);
    if (std::any_of(folded_terms.begin(), folded_terms.end(),
                    [&](const std::string& t) { return content.find(t) != std::string::npos; })) {
      kept.push_back(match);
    }
  }
  if (kept.empty()) return skip("second_pass_no_matches");

  // ---- Candidates
  const auto [file_budget, chunk_budget] = fb.second_pass_limits(args.config);
  const file_selection::DocFreqs doc_freqs(kw_doc_freqs.begin(), kw_doc_freqs.end());
  file_selection::SelectPlanFilesOptions selection;
  // The options hold a pointer to doc_freqs, so that local must outlive the select_plan_files
  // call.
  selection.doc_freqs = &doc_freqs;
  selection.total_docs = args.total_docs;
  const file_selection::PlanFileSelection admitted_files =
      file_selection::select_plan_files(kept, feedback_terms, file_budget, selection);
  // Chunks are built from the matches that survived file selection, with the keyword weights
  // worked out there, so the two calls must keep this order and share the file budget.
  const std::vector<CandidateChunk> candidates = args.source.build_chunks(
      admitted_files.matches, feedback_terms, file_budget, chunk_budget, admitted_files.kw_weights);
  meta["second_pass_candidates"] = static_cast<std::int64_t>(candidates.size());
  if (candidates.empty()) return skip("second_pass_no_candidates");

  // Only files on the page count as known. A file that the first round ranked below top_k is still
  // fresh and may come in through the bridge.
  std::set<std::string> page_files;
  for (std::size_t i = 0; i < head; ++i) page_files.insert(first[i].file_path);
  std::vector<CandidateChunk> fresh;
  for (const auto& candidate : candidates) {
    if (!page_files.count(candidate.file_path)) fresh.push_back(candidate);
  }
  if (fresh.empty()) return skip("no_new_files");
  meta["fresh_candidate_files"] = shared::file_sample(fresh, NORMAL_BRIDGE_FRESH_FILES_SAMPLE);

  // ---- Admission and merge
  const std::vector<bridge_chain::BridgeGroup> groups =
      detail::group_candidates(fresh, feedback_terms, pool_term_df, snippets);
  bridge_chain::AdmissionOptions admission;
  // Rows are identified by file path here, in line with the page_files filter above. The limits
  // bound the reranking per term and in total, and the number of rows admitted; the deadline is
  // passed on because reranking is a further step that takes time.
  admission.rerank = bridge_chain::remote_rerank_scorer();
  admission.clients = args.clients;
  admission.rerank_cache = args.rerank_cache;
  admission.deadline_s = args.deadline_s;
  admission.identity = [](const SearchResult& row) { return row.file_path; };
  admission.per_term = NORMAL_BRIDGE_MAX_CE_DOCS_PER_TERM;
  admission.total = NORMAL_BRIDGE_MAX_CE_DOCS;
  admission.max_admissions = NORMAL_BRIDGE_MAX_ADMISSIONS;
  auto [admitted, admission_meta] = bridge_chain::admit_bridge_rows(args.query, groups, admission);
  // Stored before the empty check, so a "no_admissions" skip still carries the admission details.
  meta["ce_admission"] = std::move(admission_meta);
  if (admitted.empty()) return skip("no_admissions");
  ordered_json admitted_record = ordered_json::array();
  for (const auto& row : admitted) {
    admitted_record.push_back(ordered_json{{"file", row.file_path}, {"score", rt::pyfmt::py_round(row.rerank_score, 4)}});
  }
  meta["admitted"] = std::move(admitted_record);

  const std::optional<std::string> model = rerank::detail::resolve_rerank_model(args.clients);
  // The margin depends on the rerank model; when none can be resolved, the lookup is made with an
  // empty name.
  const double margin = bridge_chain::eviction_margin(model.value_or(std::string()));
  meta["eviction_margin"] = margin;
  bridge_chain::MergeOptions merge;
  merge.top_k = top_k;
  merge.measured = has_ce_measurement;
  merge.eviction_margin = margin;
  merge.max_evictions = NORMAL_BRIDGE_MAX_EVICTIONS;
  auto [page, merge_meta] = bridge_chain::merge_bridge_admissions(first, admitted, merge);
  // Read before merge_meta is moved into the meta on the next line; afterwards its contents are
  // gone. A page counts as changed when a free slot was filled or a row evicted.
  const bool changed = merge_meta["filled"].get<std::int64_t>() != 0 || !merge_meta["evictions"].empty();
  meta["page_merge"] = std::move(merge_meta);
  if (!changed) return skip("no_page_change");

  // An explicit null marks success, so the key is present in the meta whether the pass skipped or
  // not.
  meta["skip_reason"] = nullptr;
  out.page = std::move(page);
  return out;
}

}  // namespace kavri::local_search::normal_bridge
