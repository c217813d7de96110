// S4 of the kernel: the fuse stage. The candidate pool becomes scored rows, every
// plan ranks them once per phase, and weighted reciprocal rank fusion turns the
// plan lists and the source's side channels into one list within the rerank
// budget. The judge never reads the whole pool: on the two-phase path it scores
// only the phase-1 survivors and a few rereads of the edge files.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/config/config.h"
#include "kavri/rank/fusion.h"
#include "kavri/text/lexical_scoring.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::local_search::kernel {

namespace {

namespace cls = chunk_level_score;
using Rows = std::vector<SearchResult>;
using json = nlohmann::ordered_json;

// Every freshly produced ranking passes these two steps before it is used; the
// ranking is handed over, so its rows are cleaned where they stand.
Rows settle(Rows ranking) {
  // Cleaning must come first: a NaN score stays NaN when multiplied by its weight and would reach
  // the sort.
  return apply_evidence_ranking_weights(detail::sanitize_ranked_results(std::move(ranking)));
}

// Rounds toward minus infinity, where plain C++ division rounds toward zero: 7 gives 1, and -5
// gives -(8 / 4) = -2.
std::int64_t floor_div4(std::int64_t n) { return n >= 0 ? n / 4 : -((-n + 3) / 4); }

// The first n rows (none for n <= 0) of a list the caller hands over.
Rows first(Rows rows, std::int64_t n) {
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(rows.size())));
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(count), rows.end());
  return rows;
}

// The source's further named arguments of the phase-2 judge call.
cls::SubsetOptions subset_options(const FuseOptions& options, const std::optional<json>& kwargs) {
  cls::SubsetOptions out;
  out.clients = options.clients;
  out.rerank_cache = options.rerank_cache;
  out.intent = options.intent;
  // Absent or null arguments leave the judge call with the clients, cache and intent alone.
  if (!kwargs || kwargs->is_null()) return out;
  if (!kwargs->is_object()) throw rt::TypeError("subset_rerank_kwargs must be a map of named arguments");
  for (const auto& [key, value] : kwargs->items()) {
    if (key == "query_embedding") {
      if (value.is_null()) {
        // An explicit null clears the embedding, while a missing key leaves the option at its
        // default.
        out.query_embedding.reset();
      } else {
        out.query_embedding = value.get<std::vector<double>>();
      }
    } else if (key == "enable_embedding_channel" && value.is_boolean()) {
      out.enable_embedding_channel = value.get<bool>();
    } else if (key == "embedding_channel_scale" && value.is_number()) {
      out.embedding_channel_scale = value.get<double>();
    } else if (key == "skip_rerank" && value.is_boolean()) {
      out.skip_rerank = value.get<bool>();
    } else {
      // A known name with a value of the wrong type also ends here, because the type test is part
      // of each condition above; such an argument is refused rather than ignored.
      throw rt::TypeError("subset_with_rerank() got an unexpected or mistyped argument '" + key + "'");
    }
  }
  return out;
}

// A scope of the trace session when the name is non-empty.
class OptionalTrace {
 public:
  // The scope lives as long as this object, so the block around it decides what is timed. An empty
  // name opens nothing.
  explicit OptionalTrace(const std::string& name) {
    if (!name.empty()) scope_.emplace(name);
  }

 private:
  std::optional<perf::trace> scope_;
};

}  // namespace

// Turns candidates into rows, prepares the keyword groups and computes the cheap signals once,
// then takes one of two paths. A pool within the budget is ranked and fused once. A larger pool is
// cut by phase 1, judged, and ranked again by every prepared group. Both paths meet in
// normalization, the source's RSE step and the final cap. The signals, coverages and treatment
// scores refer to chunk_results, so its rows and their order must not change during the call.
std::vector<SearchResult> fuse_candidates(const std::string& query, const std::vector<CandidateChunk>& candidates,
                                          const std::vector<KeywordGroup>& keyword_groups,
                                          const config::Config& config, const FusePolicy& policy,
                                          const FuseOptions& options) {
  const int rrf_k = static_cast<int>(config.search.rrf_k);
  const std::int64_t rerank_cap = options.rerank_cap;

  // Pool rows, one per candidate, in candidate order.
  Rows chunk_results;
  chunk_results.reserve(candidates.size());
  for (const auto& chunk : candidates) {
    // The same cleaned lexical score fills both score arguments, and the built row is cleaned
    // again because to_result belongs to the source and may write other scores.
    const double s = detail::finite_score(chunk.lexical_score);
    chunk_results.push_back(detail::sanitize_result_scores(policy.to_result(chunk, s, s)));
  }
  if (policy.observe_chunk_results) policy.observe_chunk_results(chunk_results);

  // Stays unset when there are no document frequencies, and the signal options then get a null
  // pointer instead of an empty table.
  std::optional<lexical_scoring::DfMap> bm25_global_df;
  if (options.doc_freqs && !options.doc_freqs->empty())
    bm25_global_df = lexical_scoring::expand_global_df(*options.doc_freqs);

  // Two phases are used only when a rerank is wanted and the pool exceeds the budget: with a cap
  // of 30, 31 rows take the two-phase path and 30 rows the single one.
  const bool need_prefilter = options.use_rerank && static_cast<std::int64_t>(chunk_results.size()) > rerank_cap;

  // The usable keyword groups, with their names and (two phase) exact coverage.
  if (options.keyword_group_names && options.keyword_group_names->size() != keyword_groups.size())
    throw rt::ValueError("keyword_group_names must align with keyword_groups");
  // prepared_groups, prepared_group_names and materialized_coverages share one index. A group
  // skipped in the loop below is missing from all three, so a push to one needs the matching push
  // to the others.
  std::vector<PreparedKeywordGroup> prepared_groups;
  std::optional<std::vector<std::string>> prepared_group_names;
  if (options.keyword_group_names) prepared_group_names.emplace();
  std::vector<CoverageRef> materialized_coverages;
  const auto coverage_of = [&](const KeywordWeights& weights) -> CoverageRef {
    // A null entry is a valid placeholder that keeps the index aligned; it is used on the
    // single-phase path and for a group without weights.
    if (!need_prefilter || weights.empty()) return nullptr;
    return std::make_shared<const MaterializedKeywordCoverage>(
        cls::precompute_materialized_keyword_coverage(chunk_results, weights));
  };
  for (std::size_t i = 0; i < keyword_groups.size(); ++i) {
    const KeywordGroup& group = keyword_groups[i];
    const std::vector<std::string> keywords =
        policy.prepare_keywords ? policy.prepare_keywords(group.keywords) : group.keywords;
    // The finite test is needed because a NaN weight would pass the <= 0.0 comparison, and an
    // infinite one would swamp the other lists in fusion.
    if (!std::isfinite(group.weight) || keywords.empty() || group.weight <= 0.0) continue;
    KeywordWeights weights = nlp::compute_keyword_weights(
        keywords, 0.15, options.doc_freqs ? &*options.doc_freqs : nullptr, options.total_docs);
    // The coverage has to be computed before the next line moves the weights away.
    materialized_coverages.push_back(coverage_of(weights));
    prepared_groups.push_back(PreparedKeywordGroup{std::move(weights), group.keyword_scores, group.weight});
    // Names are read with the index of the original list: if group 0 was skipped, prepared group 0
    // carries name 1.
    if (prepared_group_names) prepared_group_names->push_back((*options.keyword_group_names)[i]);
  }
  // This return comes before anything is written to stats_out.
  if (prepared_groups.empty() && policy.require_prepared_groups) return {};

  // Phase-1 signals, once for the whole pool and never with the judge; in the
  // two-phase shape no model client is even handed over.
  cls::SignalOptions signal_options;
  signal_options.use_rerank = false;
  signal_options.clients = need_prefilter ? nullptr : options.clients;
  if (options.query_phrases) signal_options.query_phrases = *options.query_phrases;
  signal_options.intent = options.intent;
  // Points into the local table above, which outlives the signal computation.
  signal_options.global_df = bm25_global_df ? &*bm25_global_df : nullptr;
  signal_options.global_n = options.total_docs;
  const SignalsRef signals_fast =
      std::make_shared<const ChunkSignals>(cls::precompute_chunk_signals(query, chunk_results, signal_options));

  // An explicit phase-1 treatment replaces phase-1 inputs only.
  std::vector<PreparedKeywordGroup> phase1_prepared_groups = prepared_groups;
  // Starts as a copy of the untreated inputs, so without a treatment phase 1 ranks with the same
  // groups and coverages as phase 2.
  std::vector<CoverageRef> phase1_materialized_coverages = materialized_coverages;
  std::optional<std::vector<SignalsRef>> phase1_signal_variants;
  if (policy.phase1_treatment) {
    const Phase1TreatmentResult treatment = policy.phase1_treatment(Phase1TreatmentArgs{
        query, chunk_results, prepared_groups, prepared_group_names, signals_fast, bm25_global_df,
        options.total_docs});
    // Treated groups are matched to the untreated ones by position, and the group names are still
    // looked up by that position, so a treatment may change a group but not add or remove one.
    if (treatment.prepared_groups.size() != prepared_groups.size())
      throw rt::ValueError("phase1 treatment groups must align with prepared groups");
    phase1_prepared_groups = treatment.prepared_groups;
    if (treatment.bm25_score_variants.empty())
      throw rt::ValueError("phase1 treatment must provide a BM25 score variant");
    std::vector<SignalsRef> variants;
    for (const auto& scores : treatment.bm25_score_variants) {
      // Signals are stored by row position, so a variant needs one BM25 score for each pool row.
      if (scores.size() != chunk_results.size())
        throw rt::ValueError("phase1 treatment BM25 scores must align with candidates");
      // Each variant copies all signals and replaces only the BM25 scores. signals_fast itself
      // stays untreated, and the phase-2 judge call slices its signals from it.
      ChunkSignals variant = *signals_fast;
      variant.bm25_scores = scores;
      variants.push_back(std::make_shared<const ChunkSignals>(std::move(variant)));
    }
    phase1_signal_variants = std::move(variants);
    // A coverage belongs to the weights it was computed from, so treated groups need new ones; the
    // untreated list is kept for phase 2.
    phase1_materialized_coverages.clear();
    for (const auto& group : phase1_prepared_groups)
      phase1_materialized_coverages.push_back(coverage_of(group.keyword_weights));
  }

  if (options.stats_out) {
    std::int64_t input_slots = 0, active_slots = 0, zero_slots = 0, cache_entries = 0;
    bool applied = false;
    for (std::size_t g = 0; g < phase1_prepared_groups.size(); ++g) {
      const CoverageRef& coverage = phase1_materialized_coverages[g];
      const auto weight_count = static_cast<std::int64_t>(phase1_prepared_groups[g].keyword_weights.size());
      // A group without a coverage had nothing filtered, so all its weights count as active. Two
      // such groups with 5 and 3 weights report 8 input slots, 8 active slots and 0 zero slots,
      // with applied left false.
      if (!coverage) {
        input_slots += weight_count;
        active_slots += weight_count;
        continue;
      }
      applied = true;
      input_slots += coverage->input_keyword_count;
      active_slots += coverage->matched_keyword_count;
      zero_slots += coverage->zero_contribution_count();
      cache_entries += static_cast<std::int64_t>(coverage->scores_by_content.size());
    }
    (*options.stats_out)["materialized_keyword_autocut"] =
        json{{"policy", "two_phase_exact_coverage_cache_v1"},
             {"applied", applied},
             {"ranking_equivalent", true},
             {"group_count", phase1_prepared_groups.size()},
             {"candidate_count", chunk_results.size()},
             {"input_weight_slot_count", input_slots},
             {"active_weight_slot_count", active_slots},
             {"zero_contribution_slot_count", zero_slots},
             {"coverage_cache_entry_count", cache_entries}};
  }

  // Collected here and copied to stats_out only at the very end, so the empty returns further down
  // leave these fields out. The single-phase path reports these starting values unchanged.
  json tail_stats = {{"mode", need_prefilter ? "two_phase" : "single_phase"},
                     {"quota", need_prefilter ? policy.tail_quota : 0},
                     {"tail_size", 0},
                     {"tail_per_plan_picks", 0},
                     {"tail_best_kw_picks", 0}};

  // Only the settings common to both paths are filled in here; each branch adds its shape, tail
  // quota and extra lists before ranking.
  Phase1Options phase1;
  phase1.chunk_level_rank = cls::chunk_level_rank;
  phase1.rrf_k = rrf_k;
  phase1.rerank_cap = rerank_cap;
  phase1.cap_head = policy.cap_head;
  phase1.admit_tail = policy.admit_tail;
  phase1.plan_signal_variants = phase1_signal_variants;
  phase1.intent = options.intent;
  // Gives the observer its own copy of the signals, made only when an observer is set.
  const auto replay = [&](const Phase1Ranking& ranking, bool two_phase) {
    if (!policy.observe_phase1_replay) return;
    policy.observe_phase1_replay(Phase1ReplayObserverArgs{std::make_shared<const ChunkSignals>(*signals_fast),
                                                          phase1_prepared_groups, prepared_group_names, ranking,
                                                          two_phase});
  };

  Rows fused;
  bool rerank_applied = false;
  if (need_prefilter) {
    phase1.two_phase = true;
    phase1.tail_quota = policy.tail_quota;
    phase1.extra_lists = policy.phase1_extra_lists;
    phase1.tail_eligible_groups = policy.tail_eligible_flags(phase1_prepared_groups.size(), prepared_group_names);
    std::optional<Phase1Ranking> phase1_ranking = rank_phase1_candidates(
        query, chunk_results, phase1_prepared_groups, phase1_materialized_coverages, signals_fast, phase1);
    // Phase 1 had nothing to rank, so the result is empty and the judge is not called.
    if (!phase1_ranking) return {};
    tail_stats["head_size"] = phase1_ranking->head.size();
    tail_stats["tail_size"] = phase1_ranking->tail.size();
    tail_stats["phase2_input_size"] = phase1_ranking->survivors.size();
    // Replaces the configured quota with the tail budget that phase 1 worked with.
    tail_stats["quota"] = phase1_ranking->tail_budget;
    tail_stats["tail_per_plan_picks"] = phase1_ranking->tail_p1;
    tail_stats["tail_best_kw_picks"] = phase1_ranking->tail_p2;

    if (policy.observe_phase1)
      policy.observe_phase1(Phase1ObserverArgs{phase1_ranking->head, phase1_ranking->tail, phase1_ranking->survivors,
                                               chunk_results, phase1_ranking->tail_budget, phase1_ranking->tail_p1,
                                               phase1_ranking->tail_p2});
    replay(*phase1_ranking, true);
    // The observers have read the ranking: the survivors move on as the phase-2 pool.
    Rows prefiltered = std::move(phase1_ranking->survivors);

    // Phase 2: the judge reads the survivors only; their phase-1 signals are
    // sliced by evidence identity, not recomputed.
    const cls::SubsetOptions judge_options = subset_options(options, policy.subset_rerank_kwargs);
    // Shared by the main judge call and the edge reread. It takes any rows drawn from
    // chunk_results, finds their phase-1 signals there, and scores them against the query. Both
    // calls use the same options, so their signals can be joined afterwards.
    const auto judge = [&](const Rows& rows) {
      return std::make_shared<const ChunkSignals>(detail::subset_signals_with_rerank(
          *signals_fast, rows, chunk_results,
          [&](const ChunkSignals& base, const Rows& survivors, const std::vector<std::optional<std::int64_t>>& p1) {
            return base.subset_with_rerank(survivors, {}, p1, query, judge_options);
          }));
    };
    const std::string trace_name = policy.phase2_trace_name.value_or("");
    SignalsRef signals;
    {
      // The inner block closes the trace scope right after the judge call, so the later reread is
      // not timed under the same name.
      OptionalTrace scope(trace_name);
      signals = judge(prefiltered);
    }
    // If the judge returned no usable score, this is empty: rerank_applied stays false, the edge
    // reread is skipped and no cache is seeded, but phase 2 still ranks with the signals it has.
    const detail::RerankScores valid_rerank_scores = detail::valid_rerank_scores(*signals);
    rerank_applied = !valid_rerank_scores.empty();
    const bool edge_reread_enabled =
        policy.edge_file_reread && rerank_applied && rerank::rerank_scores_cacheable(signals->rerank_model);
    // The reread costs a second judge call, so an expired deadline skips it and the reason is
    // recorded; the scores already obtained are still used.
    if (edge_reread_enabled && options.deadline_s && options.deadline_s->expired()) {
      tail_stats["edge_reread"] = json{{"requested", 0}, {"judged", 0}, {"reason", "deadline_exhausted"}};
    } else if (edge_reread_enabled) {
      // Passes on a quarter of the budget, rounded down: a cap of 30 gives 7. The prefused list
      // can still be read here because only the survivors were moved out of the ranking.
      const Rows extra = detail::edge_file_rereads(prefiltered, valid_rerank_scores, phase1_ranking->prefused,
                                                   floor_div4(rerank_cap));
      std::size_t added = 0;
      if (!extra.empty()) {
        OptionalTrace scope(trace_name.empty() ? "" : trace_name + "_edge_reread");
        const SignalsRef extra_signals = judge(extra);
        // Joins rows and signals in one step. Both must be replaced together, since a signal is
        // matched to its row by position. The appended count is stored on its own because it may
        // be lower than the number requested.
        auto judged = detail::append_judged_rows(prefiltered, *signals, extra, *extra_signals);
        prefiltered = std::move(judged.rows);
        signals = std::make_shared<const ChunkSignals>(std::move(judged.signals));
        added = judged.appended;
      }
      tail_stats["edge_reread"] = json{{"requested", extra.size()}, {"judged", added}};
    }

    // Phase-2 lists: every plan ranks the phase-2 pool again with the untreated
    // groups and the judged signals.
    std::vector<Rows> lists2;
    std::vector<double> weights2;
    // Uses the untreated groups with their own coverages. Those were computed over the whole pool,
    // so they also serve the rereads added above.
    for (std::size_t g = 0; g < prepared_groups.size(); ++g) {
      const auto& group = prepared_groups[g];
      Rows ranked = settle(cls::chunk_level_rank(ChunkRankArgs{query, prefiltered, group.keyword_weights,
                                                               group.keyword_scores, signals,
                                                               materialized_coverages[g], options.intent}));
      // A list and its weight are pushed together or not at all; fusion pairs them by position.
      if (ranked.empty()) continue;
      lists2.push_back(std::move(ranked));
      weights2.push_back(group.weight);
    }
    if (policy.phase2_extra_lists) {
      // A side channel may reorder the phase-2 pool but never bring a row into it.
      std::set<std::pair<std::string, std::int64_t>> survivor_coordinates;
      // The coordinates only tell the source which places are in the pool, while admission is
      // decided by the full evidence key. A row at a known file and line but with different
      // content is refused.
      std::unordered_set<EvidenceKey, EvidenceKeyHash> survivor_evidence;
      for (const auto& row : prefiltered) {
        survivor_coordinates.emplace(row.file_path, row.start_line);
        survivor_evidence.insert(detail::evidence_key(row));
      }
      for (auto& [list, weight] : policy.phase2_extra_lists(survivor_coordinates)) {
        Rows admitted;
        for (auto& row : list)
          if (survivor_evidence.contains(detail::evidence_key(row)))
            admitted.push_back(detail::sanitize_result_scores(std::move(row)));
        // A channel left without admitted rows, or with a non-finite weight, is skipped before
        // either vector grows.
        if (admitted.empty() || !std::isfinite(weight)) continue;
        lists2.push_back(apply_evidence_ranking_weights(std::move(admitted)));
        weights2.push_back(weight);
      }
    }
    if (lists2.empty()) return {};
    fusion::FusionOptions fusion_options;
    fusion_options.k = rrf_k;
    // Reciprocal rank fusion scores by position, so the evidence weights applied to the single
    // lists only moved rows within them. The fused scores are new and pass through the same two
    // steps again.
    fused = settle(fusion::reciprocal_rank_fusion(lists2, weights2, fusion_options));
  } else {
    rerank_applied = !signals_fast->rerank_scores.empty();
    phase1.two_phase = false;
    phase1.tail_quota = 0;
    phase1.extra_lists = policy.single_phase_extra_lists;
    std::optional<Phase1Ranking> phase1_ranking = rank_phase1_candidates(
        query, chunk_results, phase1_prepared_groups, phase1_materialized_coverages, signals_fast, phase1);
    if (!phase1_ranking) return {};
    replay(*phase1_ranking, false);
    // With no judge pass to follow, the phase-1 fusion already is the fused list.
    fused = std::move(phase1_ranking->prefused);
  }

  // The common tail of both shapes.
  if (policy.observe_prefused) policy.observe_prefused(fused, need_prefilter);
  // From here each step works on the output of the one before, and scores are cleaned after each,
  // because the RSE step and the hook belong to the source.
  fused = detail::sanitize_ranked_results(fusion::normalize_scores(fused));
  fused = detail::sanitize_ranked_results(policy.apply_rse(fused));
  if (policy.observe_fused) policy.observe_fused(fused);
  if (policy.post_rse) fused = detail::sanitize_ranked_results(policy.post_rse(fused));
  // The cap comes after the source's steps, so a row they lift from below the cap can still make
  // the list. A cap of 0 or less leaves no rows.
  fused = first(std::move(fused), rerank_cap);

  if (rerank_applied) {
    // The judge scores the rows carry spare finalize a second call for them.
    rerank::SearchResultRefs refs;
    refs.reserve(fused.size());
    // The cache call takes shared pointers, so it gets copies and fused stays intact for the
    // return.
    for (const auto& row : fused) refs.push_back(std::make_shared<SearchResult>(row));
    const std::size_t seeded =
        rerank::seed_rerank_cache_from_results(query, refs, options.clients, options.rerank_cache, options.intent);
    // The field is reported only when at least one score was stored, so its absence means zero.
    if (seeded >= 1) {
      const std::string field = options.trace_prefix.empty()
                                    ? std::string("fusion_rerank_cache_seeded")
                                    : options.trace_prefix + "_fusion_rerank_cache_seeded";
      perf::add_trace_fields(json{{field, seeded}});
      tail_stats["fusion_rerank_cache_seeded"] = seeded;
    }
  }
  // Merges key by key: entries already in stats_out, such as the keyword block written earlier,
  // stay unless a key has the same name.
  if (options.stats_out)
    for (const auto& [key, value] : tail_stats.items()) (*options.stats_out)[key] = value;
  return fused;
}

}  // namespace kavri::local_search::kernel
