// The fusion stage driver: bounds the pool, binds the kernel's fuse stage to local
// search and reports what happened.
#include <algorithm>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rank/lexical_recall.h"
#include "kavri/search/local_search/evidence_frontload.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/core/perf.h"
#include "kavri/rank/relevant_segment.h"
#include "kavri/rt/errors.h"

namespace kavri::local_search::search {

namespace {

using json = nlohmann::ordered_json;

}  // namespace

// The body turns the options into settings the hooks share, so each is worked out once per call.
// The capture is looked up here too, and the same one then serves each stage recorded through this
// object.
FusionCall::FusionCall(std::string query_, std::vector<CandidateChunk> candidates_,
                       std::vector<KeywordGroup> keyword_groups_, const config::Config& config_,
                       const MergeAndFuseOptions& options_)
    : query(std::move(query_)),
      candidates(std::move(candidates_)),
      keyword_groups(std::move(keyword_groups_)),
      config(config_),
      options(options_),
      phase1_capture(phase1_trace::current_phase1_capture()) {
  per_file_cap = phase1_per_file_cap(options.code_mode, options.result_per_file_cap);
  // Front-loading applies only to mode "fast" outside code mode, and it switches the tail quota
  // off: "fast" with code_mode false gives a quota of 0, while "fast" with code_mode true keeps
  // TAIL_QUOTA.
  frontload_phase1 = options.mode == "fast" && !options.code_mode;
  phase1_tail_quota = frontload_phase1 ? 0 : TAIL_QUOTA;
  embedding_enabled = noindex_embedding_enabled(config, options.clients);
  // The general embedding switch is a precondition: either of the two config flags has an effect
  // only when embedding_enabled already holds.
  phase1_embedding_enabled =
      embedding_enabled && (config.search.noindex_embed_phase1_channel || config.search.noindex_embed_rrf);
}

// The per-file cap runs last on both paths, so per_file_cap and total bind the head whether or not
// front-loading came first.
Rows FusionCall::cap_local_head(const Rows& results, std::int64_t total) {
  if (frontload_phase1) return cap_per_file(evidence_frontload::frontload(results, total), per_file_cap, total);
  return cap_per_file(results, per_file_cap, total);
}

// Passes the same per_file_cap that cap_local_head uses, along with the head already chosen, so
// head and tail selection work from one limit. observe_phase1_replay records these same settings.
kernel::TailAdmissionResult FusionCall::admit_local_tail(const kernel::TailAdmissionArgs& args) {
  return admit_tail_quota(args.chunk_results, args.plan_ranked_lists, args.kw_groups_prepared, args.head,
                          args.tail_budget, TAIL_PER_PLAN_K, per_file_cap);
}

// Binds this call's methods as the kernel's hooks. Many lambdas capture this, so the policy must
// not outlive the FusionCall, and the object must stay at its address while the policy is in use.
// merge_and_fuse keeps both as locals and declares the call first, so the policy is destroyed
// before it.
kernel::FusePolicy FusionCall::build_policy() {
  kernel::FusePolicyInit init;
  init.to_result = [](const CandidateChunk& chunk, double score, double fts) {
    return shared::to_result(chunk, score, 0.0, fts);
  };
  init.cap_head = [this](const Rows& results, std::int64_t total) { return cap_local_head(results, total); };
  init.admit_tail = [this](const kernel::TailAdmissionArgs& args) { return admit_local_tail(args); };
  // Copied into a local so the lambda below holds the number itself and needs no access to this.
  const std::int64_t max_gap_lines = config.search.noindex_window_lines;
  init.apply_rse = [max_gap_lines](const Rows& fused) {
    return relevant_segment::apply_local_relevant_segments(fused, max_gap_lines);
  };
  init.tail_quota = phase1_tail_quota;
  init.independent_group_names = options.independent_group_names;
  init.prepare_keywords = [](const std::vector<std::string>& keywords) {
    return fast_search::normalize_rg_keywords(keywords);
  };
  init.require_prepared_groups = false;
  // The extra lists come in through three hooks: phase one and the single-phase path receive the
  // weights, while phase two receives the coordinates of the surviving rows.
  init.phase1_extra_lists = [this](const std::vector<double>& weights) { return phase1_extras(weights); };
  init.phase2_extra_lists = [this](const CoordinateSet& survivors) { return phase2_extras(survivors); };
  init.single_phase_extra_lists = [this](const std::vector<double>& weights) { return single_phase_extras(weights); };
  init.post_rse = [](const Rows& fused) { return merge_overlapping_windows(fused); };
  json kwargs = json::object();
  // A missing query embedding is written as an explicit JSON null, so the key is present either
  // way.
  kwargs["query_embedding"] = options.query_embedding ? json(*options.query_embedding) : json(nullptr);
  kwargs["enable_embedding_channel"] = embedding_enabled;
  kwargs["embedding_channel_scale"] = noindex_embedding_channel_scale(config, options.code_mode);
  kwargs["skip_rerank"] = config.search.noindex_embed_cascade;
  init.subset_rerank_kwargs = std::move(kwargs);
  init.phase2_trace_name = std::string(PHASE2_TRACE_NAME);
  // Both conditions must hold, and the second is an exact match: code mode with visible_top_k 10
  // turns this on, while 9 or 20 leaves it off.
  init.edge_file_reread = options.code_mode && options.visible_top_k == 10;
  // The control arm leaves the hook unset. The test only separates control from everything else,
  // so it relies on merge_and_fuse having rejected unknown arm names before it builds the policy.
  if (options.lexical_recall_arm != lexical_recall::LEXICAL_RECALL_CONTROL)
    init.phase1_treatment = [this](const kernel::Phase1TreatmentArgs& args) { return phase1_lexical_treatment(args); };
  init.observe_chunk_results = [this](const Rows& rows) { observe_chunk_results(rows); };
  init.observe_phase1 = [this](const kernel::Phase1ObserverArgs& args) { observe_phase1(args); };
  init.observe_prefused = [this](const Rows& rows, bool two_phase) { observe_prefused(rows, two_phase); };
  init.observe_fused = [this](const Rows& rows) { observe_fused(rows); };
  // Installed only while a capture is open. observe_phase1_replay then narrows further, to
  // captures that can store a whole pass.
  if (phase1_capture)
    init.observe_phase1_replay = [this](const kernel::Phase1ReplayObserverArgs& args) { observe_phase1_replay(args); };
  return kernel::FusePolicy(std::move(init));
}

// Runs in a fixed order: bound the pool, validate the arm, build the policy, fuse, cap, report.
// The hooks write samples and diagnostics into the call during the fuse step, so the metadata can
// be filled in only after it returns.
Rows merge_and_fuse(const std::string& query, const std::vector<CandidateChunk>& candidates,
                    const std::vector<KeywordGroup>& keyword_groups, const config::Config& config,
                    const MergeAndFuseOptions& options) {
  // The call's pool is the bounded one below; until then it reads the caller's.
  FusionCall call(query, {}, keyword_groups, config, options);
  // The "input" sample is taken from the caller's full list, before the bound, so it can be
  // compared with the "precap" sample taken after it.
  call.fusion_file_samples = {{"limit", NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT},
                              {"input", shared::file_sample(candidates, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT)}};

  // Independent group names take precedence whenever they are given, even as an empty list: 3
  // names beside 5 keyword groups count as 3, and an empty list counts as 0.
  const std::int64_t group_count = options.independent_group_names
                                       ? static_cast<std::int64_t>(options.independent_group_names->size())
                                       : static_cast<std::int64_t>(keyword_groups.size());
  const std::int64_t phase1_limit = fusion_phase1_candidate_limit(config, group_count, options.rerank_cap);
  call.capture_stage("fusion_precap_before", candidates, json{{"limit", phase1_limit}});
  auto [bounded, precap_diag] =
      precap_fusion_candidates(candidates, phase1_limit, options.file_plan_counts, options.feedback_file_ranks);
  // From here on the stages, samples and the fuse call read the bounded pool. The move avoids
  // copying the chunks a second time.
  call.candidates = std::move(bounded);
  call.capture_stage("fusion_precap_after", call.candidates, json{{"limit", phase1_limit}});
  if (precap_diag) {
    // Trace and fusion_meta are independent outputs: a caller with tracing off still gets the
    // diagnostic through fusion_meta, and the reverse holds as well.
    if (options.emit_trace) perf::add_trace_fields({{"fusion_candidate_precap", *precap_diag}});
    if (options.fusion_meta) (*options.fusion_meta)["fusion_candidate_precap"] = *precap_diag;
  }
  call.fusion_file_samples["precap"] = shared::file_sample(call.candidates, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT);

  // Computed from the bounded pool, so a file that lost all its chunks to the precap does not take
  // part.
  if (auto meta = plan_admission_prior_meta(call.candidates, options.file_plan_best_ranks)) {
    if (options.emit_trace) perf::add_trace_fields({{"plan_admission_prior", *meta}});
    if (options.fusion_meta) (*options.fusion_meta)["plan_admission_prior"] = *meta;
  }

  call.description_arm = resolve_file_description_arm();
  // Must come before build_policy, which would treat an unknown name like any non-control arm and
  // install the treatment hook. Trace fields and metadata from the precap may already be written
  // when this throws.
  if (!lexical_recall::is_lexical_recall_arm(options.lexical_recall_arm))
    throw rt::ValueError("unknown lexical recall arm: " + options.lexical_recall_arm);

  const kernel::FusePolicy policy = call.build_policy();
  json fuse_stats = json::object();
  kernel::FuseOptions fuse_options;
  fuse_options.use_rerank = options.use_rerank;
  fuse_options.clients = options.clients;
  fuse_options.rerank_cache = options.rerank_cache;
  fuse_options.query_phrases = options.query_phrases;
  fuse_options.intent = options.intent;
  fuse_options.rerank_cap = options.rerank_cap;
  // Points at a local of this function, which stays alive across the fuse call and is read once
  // that returns.
  fuse_options.stats_out = &fuse_stats;
  fuse_options.trace_prefix = "";
  fuse_options.doc_freqs = options.doc_freqs;
  fuse_options.total_docs = options.total_docs;
  fuse_options.keyword_group_names = options.keyword_group_names;
  fuse_options.deadline_s = options.deadline_s;
  // A caller-supplied fuse function replaces the kernel's and receives the same pool, policy and
  // options, so the hooks and fuse_stats are at its disposal too.
  Rows fused = options.fuse ? options.fuse(query, call.candidates, keyword_groups, config, policy, fuse_options)
                            : kernel::fuse_candidates(query, call.candidates, keyword_groups, config, policy,
                                                      fuse_options);
  // The option only decides whether this last cap runs. The limit applied is the per_file_cap
  // derived in the constructor, with rerank_cap as the total.
  if (options.result_per_file_cap) fused = cap_per_file(fused, call.per_file_cap, options.rerank_cap);

  call.capture_stage("fusion_final", fused);
  call.fusion_file_samples["final"] = shared::file_sample(fused, NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT);
  if (options.fusion_meta) {
    auto& meta = *options.fusion_meta;
    meta["fusion_file_samples"] = call.fusion_file_samples;
    // Copied only when it carries something: a missing, null, 0 or false value leaves the key out
    // of the metadata, while a value of 3 is passed on.
    if (const auto it = fuse_stats.find("fusion_rerank_cache_seeded");
        it != fuse_stats.end() && !it->is_null() && *it != json(0) && *it != json(false))
      meta["fusion_rerank_cache_seeded"] = *it;
    if (const auto it = fuse_stats.find("materialized_keyword_autocut"); it != fuse_stats.end() && it->is_object())
      meta["materialized_keyword_autocut"] = *it;
  }
  return fused;
}

}  // namespace kavri::local_search::search
