// The pipeline driver of local search without an index, and the request-level
// planning and diagnostics routines around it.
//
// run_noindex_pipeline searches one root for one request. Its single caller, the
// no-index entry, hands it the planner's plans, the configuration, the model
// routes and the request record below; the driver then runs, in this order:
//   set-up          invariants (at most one "hyde" plan, the strict candidate
//                   budget), the lexical recall arm, the replay capture's prepared
//                   semantics, the feedback switch, the per-plan strict budgets,
//                   the deadline and the rerank decision;
//   target          the resolved target, its display root and scan path, the
//                   visual flag, the deterministic code localizer, the request's
//                   LocalFsSource;
//   acquisition     one merged ripgrep dispatch for all plans (trace
//                   "lexical_search"), the corpus regime, the completeness and
//                   unreadable-path reasons, the corpus statistics and the
//                   diagnostic record extra_meta;
//   no-match exit   an empty, traced page when no plan matched;
//   materialization per plan, under its budgets and the deadline, with the
//                   per-file admission signals (trace "build_candidates");
//   fusion          grounded intent, overlap de-duplication, the strict budget
//                   check and merge_and_fuse under the deadline (trace
//                   "merge_and_fuse"), with its lexical partial exit;
//   finalize        the fused rows become the page through the finalize seam
//                   (in a feedback request first at the seed window, when it is
//                   wider, then at the first-round window);
//   first round     the normal-mode bridge second pass (document search in
//                   "normal" and "ultra") and, with feedback, the order-only sort
//                   of a widened window by the final rerank model;
//   feedback round  ultra mode (or normal with the round switched on): feedback
//                   terms from the first-round seeds, one feedback scan, admission
//                   and the chain probe, the second fusion and finalize, the
//                   visible page and the late selectors (UltraRound, pipeline.h).
// Every exit publishes extra_meta as the trace field "noindex". A deadline never
// fails a request: a stage that runs out of time adds its degrade reason and the
// driver hands on the best page it has, at most the deadline-safe prefix.
//
// Stages owned by neighbouring modules are reached through PipelineServices; an
// absent service behaves as the stage being off (see each field). The free
// functions are pure helpers of the driver and of the no-index entry: the root
// planner, plan phrases and raw ripgrep budgets, the keyword selection record,
// plan statistics and the intent joiner, the weak-evidence terms and switches,
// the strict budget split and the deadline-safe prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/search/local_search/corpus_regime.h"
#include "kavri/search/local_search/recency/recency.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
}
namespace kavri::rerank {
class RerankCache;
}

namespace kavri::local_search::normal_bridge {
struct NormalBridgeArgs;
struct NormalBridgeOutcome;
}  // namespace kavri::local_search::normal_bridge

namespace kavri::local_search::search {

struct UltraRoundServices;

using corpus_regime::CorpusRegime;
using types::PlanBuildResult;

// ---- Root query plans per mode ------------------------------------------------

inline constexpr std::size_t FAST_PLAN_MAX_KEYWORDS = 30;

struct RootPlanOptions {
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  std::optional<std::vector<std::string>> extra_query_terms;
  std::optional<double> deadline_s;  // absolute, on rg_status::monotonic_now's clock
  std::shared_ptr<const nlp::StopwordSet> raw_stopwords;
  std::optional<std::string> project_context;
};

// The one planner of a local search: "normal" and "ultra" take the normal builder
// with phrase and reasoning semantics and the "rewrite" strategy; every other mode
// takes the fast builder with 30 keywords, no intent, and the skill switch of the
// configuration's query policy. The builder's result comes back unchanged.
PlanBuildResult build_root_query_plans(const std::string& query, const std::shared_ptr<clients::Clients>& clients,
                                       const config::Config& config, const std::string& mode,
                                       const RootPlanOptions& options = {});

// ---- Plan phrases and raw ripgrep budgets --------------------------------------

inline constexpr std::size_t PLAN_QUERY_PHRASE_LIMIT = 24;

// A plan-derived phrase without end punctuation and one leading retrieval verb
// ("find", "look for", ...); may be empty.
std::string normalize_plan_phrase(std::string_view phrase);

// The scoring-only phrases of fusion: the query's entity phrases and the code
// phrases, then the plans' phrases within the 24 slots the base leaves.
std::vector<std::string> collect_plan_query_phrases(
    const std::string& query, const std::vector<NoIndexQueryPlan>& plans,
    const std::optional<std::vector<std::string>>& code_hyde_phrases = std::nullopt);

// Raw ripgrep matches one plan may collect before ranking: 40 x the nlp factor for
// "nlp", 20 x the auxiliary factor for any other name (factors below 1 count as 1).
std::int64_t plan_raw_rg_max(std::string_view plan_name, const config::Config& config);

// ---- Keyword selection diagnostics -----------------------------------------------

// {text, kind, origins, token_position, decision, reason, final_rank}.
nlohmann::ordered_json keyword_trace_item_payload(const models::KeywordTraceItem& item);

// The bounded record of how the request's keywords were chosen (distinct
// selection traces by identity) and how they fared in the scan (the loosely typed
// keyword diagnostics of the merged dispatch, read field by field). None when no
// plan carries a trace. Never fails on malformed diagnostics.
std::optional<nlohmann::ordered_json> keyword_selection_diagnostics(const std::vector<NoIndexQueryPlan>& plans,
                                                                    const nlohmann::ordered_json* keyword_diagnostics,
                                                                    std::int64_t planner_logical_calls = 0);

// Copies the fusion's "materialized_keyword_autocut" figures into the
// "keyword_selection" record of meta; nothing when either is missing.
void attach_materialized_keyword_autocut_diagnostics(nlohmann::ordered_json& meta);

// ---- Plan trace statistics and pipeline intent ----------------------------------

inline constexpr std::size_t NOINDEX_PLAN_KEYWORD_SAMPLE_LIMIT = 8;
inline constexpr std::size_t NOINDEX_PLAN_QUERY_TEXT_SAMPLE_CHARS = 220;
inline constexpr std::size_t PIPELINE_INTENT_MAX_CHARS = 900;
inline constexpr std::size_t PIPELINE_INTENT_MIN_TAIL_CHARS = 40;

// One {name, independent_support, keywords, matches, keyword_sample,
// query_text_sample} record per plan, in plan order.
nlohmann::ordered_json plan_trace_stats(const std::vector<NoIndexQueryPlan>& plans,
                                        const NamedList<std::vector<RgMatch>>& raw_plan_matches_map);

// The parts (stripped, blank and repeated ones dropped) joined by " | " within 900
// characters; a part that overflows is cut when 40 characters are left, and ends
// the join. None when nothing is left.
std::optional<std::string> join_pipeline_intent_parts(const std::vector<std::optional<std::string>>& parts);

// ---- Weak-evidence terms and request switches ----------------------------------

inline constexpr std::size_t WEAK_EVIDENCE_TERM_LIMIT = 32;

bool is_weak_evidence_plan(std::string_view plan_name);
// Whether a term is a precise, code- or API-looking literal.
bool is_precise_weak_evidence_term(std::string_view term);
// Up to 32 precise literals of the expansion, phrase, code-literal and code-HyDE
// plans, unique ignoring case (first form wins).
std::vector<std::string> collect_weak_evidence_terms(const std::vector<NoIndexQueryPlan>& plans);
// Adds one "<family>_matches" count per plan family to path_meta.
void record_plan_match_counts(NamedList<std::int64_t>& path_meta,
                              const NamedList<std::vector<RgMatch>>& raw_map);
// The search setting noindex_use_rerank, and the clients' settings have a rerank route.
bool noindex_use_rerank(const config::Config& config, const clients::Clients* clients);
// The localizer diagnostics' "strong_proposals" as texts; empty unless a list.
std::vector<std::string> localizer_strong_files(const nlohmann::ordered_json& diag);
// ---- Strict budgets and the deadline-safe prefix ---------------------------------

// Plan name -> share of the strict candidate ceiling: the original plan (the first
// "nlp", else the first plan) takes original_budget, the rest is dealt round-robin
// over the other plans; one plan takes everything. rt::ValueError "invalid strict
// candidate budget" for a negative budget or original_budget > total_budget.
NamedList<std::int64_t> allocate_strict_plan_candidate_budgets(const std::vector<NoIndexQueryPlan>& plans,
                                                               std::int64_t total_budget,
                                                               std::int64_t original_budget);

// The weak-evidence gate over the first min(max(0, top_k), 3) rows.
Rows deadline_safe_noindex_prefix(const Rows& rows, const std::string& query, std::int64_t top_k,
                                  const clients::Clients* clients);

// The fusion of the late lanes that rank windows gathered for one target text (the
// evidence-state lane, reasoning-chain completion): the fusion stage over the
// target as the only keyword group, without model rerank, without a cap below the
// pool and without writing the request's trace, so the request's own fusion
// record stays as it was.
Rows fuse_evidence_state_candidates(const std::string& query, const std::vector<CandidateChunk>& candidates,
                                    const std::string& target, const config::Config& config);

// ---- The driver -------------------------------------------------------------------

// The request's values as the no-index entry hands them over. degrade_reasons,
// path_meta and rerank_cache belong to the caller and are extended in place.
struct NoIndexPipelineRequest {
  std::string mode = "normal";  // "fast", "normal" or "ultra"
  std::int64_t top_k = 10;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::vector<std::string> degrade_reasons;
  NamedList<std::int64_t> path_meta;
  std::shared_ptr<rerank::RerankCache> rerank_cache;  // created by the driver when null
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> code_hyde_phrases;
  std::optional<std::vector<std::string>> include_patterns;
  bool code_mode = false;
  std::optional<std::string> code_lang;
  std::optional<std::vector<double>> query_embedding;
  std::optional<std::int64_t> result_per_file_cap;
  std::optional<double> deadline_s;  // absolute, on rg_status::monotonic_now's clock
  std::optional<std::int64_t> candidate_budget;
  std::optional<std::int64_t> original_candidate_budget;
  // Normal mode without the feedback round finalizes max(top_k, this) rows.
  std::optional<std::int64_t> final_candidate_top_k;
  std::optional<std::int64_t> visible_prefix_top_k;
  std::int64_t planner_logical_calls = 0;
  CandidateAnnotator candidate_annotator;
  std::optional<HeaderMap> document_headers;
  std::shared_ptr<DocumentAdmissionService> document_admission;
  bool grounded_intent_allowed = false;
  bool plan_intent_derived = false;
  bool publishes_page = true;
  // The request's recency policy, start time, deadline and cancel event, for the
  // first-round finalize; none: no recency arm runs.
  std::optional<recency::RecencyRequestContext> recency_context;
};

// What the first-round finalize is handed. The stage works on copies: it writes
// only degrade_reasons, extra_meta and rerank_cache of its call, which the driver
// merges back when the stage returned in time.
struct FinalizeCall {
  const std::string& query;
  const Rows& fused;
  const config::Config& config;
  const std::string& mode;
  std::int64_t top_k = 10;
  const std::optional<std::string>& file_type;
  const std::vector<CandidateChunk>& candidates;
  const std::vector<CandidateChunk>& all_candidates;
  const std::optional<std::string>& intent;
  const std::vector<std::string>& weak_evidence_terms;
  const std::vector<std::string>& reasoning_top2_files;
  bool code_mode = false;
  const std::filesystem::path& query_root;
  std::optional<double> deadline_s;
  const std::vector<std::string>& code_localizer_files;
  const std::vector<std::string>& code_localizer_strong_files;
  bool use_rerank = false;
  LocalFsSource& source;
  std::string capture_plan = "initial";
  // The stage's own copies.
  std::vector<std::string>& degrade_reasons;
  nlohmann::ordered_json& extra_meta;
  rerank::RerankCache& rerank_cache;
  // How many leading rows the finalize's declared-unit judge reads: the request's
  // visible top_k when this finalize composes a fast or normal page the request
  // publishes (finalize_declared_unit_visible); none: the judge does not run here.
  std::optional<std::int64_t> declared_unit_visible = std::nullopt;
  // Code mode's query-keyword weights for the head-reference neighbour judge; none:
  // that judge does not run.
  std::optional<nlp::KeywordWeights> relation_keyword_weights = std::nullopt;
  // Whether the finalize publishes its record as trace fields; the feedback
  // round's seed pass, which only widens the seeds, does not.
  bool emit_trace = true;
  // The request's recency context; null: no recency arm runs.
  const recency::RecencyRequestContext* recency_context = nullptr;
  // False in the feedback round of a code search, where none of the code rescues runs.
  bool apply_code_rescues = true;
  // The replay-capture round: 0 for the first round, 1 for the feedback round.
  std::int64_t capture_round = 0;
};

using FinalizeStage = std::function<Rows(const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients)>;

// The finalize the driver runs when no finalize stage is wired: the kernel's
// finalize head (the configured blend weights, the clients' rerank budget) and its
// final page with the terminal weak-tail gate.
Rows kernel_finalize(const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients);

// The stages of neighbouring modules the driver calls. Each absent one behaves as
// that stage being off.
struct PipelineServices {
  // The query asks about images; absent: no query is visual.
  std::function<bool(const std::string& query)> query_needs_visual;
  // Overlap-free candidates; absent: the candidates pass unchanged.
  std::function<std::vector<CandidateChunk>(const std::vector<CandidateChunk>& candidates)>
      dedup_overlapping_candidates;
  // One model call that writes a judge intent from evidence lines, raising on
  // failure; absent: grounding never runs.
  std::function<std::string(const std::string& query, const std::vector<std::string>& evidence_lines,
                            const std::shared_ptr<clients::Clients>& clients, double timeout_s)>
      grounded_intent;
  // The pseudo-relevance feedback round's switch and page records; absent
  // `enabled`: no mode requests the round. When `enabled` is set the other two
  // must be set as well.
  struct Feedback {
    std::function<bool(const std::string& mode, const config::Config& config)> enabled;
    std::function<std::int64_t(const std::string& query, const config::Config& config, std::int64_t visible_top_k)>
        seed_top_k;
    std::function<nlohmann::ordered_json(const Rows& results, std::int64_t top_k, const std::string& reason)>
        stage_payload;
  } feedback;
  // The first-round finalize; absent: kernel_finalize.
  FinalizeStage finalize;
  // The normal-mode bridge second pass over the first-round page; absent: the
  // pass never runs and "normal_bridge" is not recorded.
  std::function<normal_bridge::NormalBridgeOutcome(const normal_bridge::NormalBridgeArgs& args)> normal_bridge;
  // The model-backed stages of the feedback round (declared-unit judge, model
  // final sort, ...); null: each of them behaves as off (see UltraRoundServices).
  std::shared_ptr<const UltraRoundServices> round;
};

// The finalize stage of local search (finalize.h) for one driver call, its
// neighbouring stages bound to the call's request values.
Rows finalize_stage(const FinalizeCall& call, const std::shared_ptr<clients::Clients>& clients);

// The services of a real local search: finalize_stage, overlap dedup, the visual
// query test and the feedback round's switch and records. Grounded intent stays
// absent until its model call exists.
PipelineServices local_pipeline_services();

// One root's search for one request: the page (see the top of this header).
// rt::RuntimeError "noindex pipeline requires at most one HyDE plan" and
// rt::ValueError "strict candidate budgets must satisfy 0 <= original_candidate_budget
// <= candidate_budget <= top_k" before any scan; rt::RuntimeError "strict candidate
// budget invariant violated" when materialization broke the ceiling. Failures of
// the stages propagate; deadlines never fail the request.
Rows run_noindex_pipeline(const std::string& query, const std::string& path,
                          const std::vector<NoIndexQueryPlan>& plans, const config::Config& config,
                          const std::shared_ptr<clients::Clients>& clients, NoIndexPipelineRequest& request,
                          const PipelineServices& services = {});

namespace detail {

// The HyDE state of a request for the replay capture.
std::string hyde_state(bool has_hyde_plan, const std::vector<std::string>& degrade_reasons, const std::string& mode,
                       bool code_mode);

// The context lines of the scan: an integer or integer text floored at 0; 5 for
// anything else.
std::int64_t lexical_context_lines(const nlohmann::ordered_json& ripgrep_meta);

// The remaining seconds before deadline_s, at most default_s; default_s without one.
double stage_timeout(double default_s, std::optional<double> deadline_s);

// An absolute deadline on rg_status::monotonic_now's clock as a Deadline; none stays none.
rt::deadline::Deadline deadline_of(std::optional<double> deadline_s);

}  // namespace detail

}  // namespace kavri::local_search::search
