// The staged retrieval kernel that local search and the remote pipeline share.
//
// Ranking, rerank, autocut and weak-tail decisions live here once, so a change to
// any of them reaches `search`, `isearch` and web search alike. A request moves
// through numbered stages: planning (S0-S1) and evidence materialization (S3)
// belong to the source pack; acquisition (S2) may run on the kernel's plan
// executor `dispatch_plans` (only the remote pipeline calls it); fusion (S4),
// finalize (S5 head), the final page (S5 tail) and the terminal weak-tail gate
// are the kernel's. A source differs from another only through the typed policy
// records below (FusePolicy, FinalizePolicy, FinalPagePolicy), which the source
// builds for one stage call and the kernel only reads.
//
// Within S4 the fuse stage converts candidates through the policy, ranks the pool
// once per plan and fuses the rankings with the source's extra lists in
// `rank_phase1_candidates`, which for large pools also splits the fused order into
// a head and a protected tail: the rows the model judge reads in phase 2.
//
// S5 is finalize_selected (the shared finalize pipeline and the source's
// post_finalize hook) followed by final_page (autocut, post_autocut, cap, the
// terminal weak-tail gate, cap). Stages that change page membership later cross
// the same gate again through terminal_tail_page or validate_late_selected_page.
//
// Every step keeps two rules. A row another holder can see is never changed in
// place: a changed row is a copy_search_result, and only rows a step owns (a list
// handed over by value, or built by the step itself) are rescored or moved on
// where they stand. Score hygiene: every row that enters a step, and every list
// a source hook returns, has its non-finite scores zeroed before anything sorts,
// normalizes, observes or traces it. Set membership across the copies a stage
// makes is decided by EvidenceKey, a score-free identity. Source hooks inside S5
// may only reorder or drop rows (checked by detail::validate_evidence_subset);
// observers read the rows through a const reference and return nothing.
//
// The kernel depends on no source pack and holds no transport code. The per-row
// scorer (chunk_level_score: chunk_level_rank, ChunkSignals,
// MaterializedKeywordCoverage) is reached through the ChunkLevelRank seam of the
// phase-1 arguments, which fuse_candidates fills with the real ranker; the fuse
// stage alone builds signal records (once per pool, sliced for phase 2) and asks
// the judge through them.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/context.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients
namespace kavri::config {
struct Config;
}  // namespace kavri::config
namespace kavri::rerank {
class RerankCache;
}  // namespace kavri::rerank

namespace kavri::local_search::kernel {

using models::CandidateChunk;
using models::MemoryEvidenceMetadata;
using models::SearchResult;

using ChunkSignals = chunk_level_score::ChunkSignals;
using MaterializedKeywordCoverage = chunk_level_score::MaterializedKeywordCoverage;
// Signal sets are immutable once built, so sharing one is as good as a deep copy.
using SignalsRef = std::shared_ptr<const ChunkSignals>;
using CoverageRef = std::shared_ptr<const MaterializedKeywordCoverage>;  // null: absent

// ---- Module constants --------------------------------------------------------------

// The row score fields that must always hold a finite number, in this order.
inline constexpr std::string_view FINITE_SCORE_FIELDS[] = {
    "score",        "vec_score",     "fts_score",        "rerank_score",
    "rrf_score",    "prerank_score", "phase1_rrf_score", "source_score",
};
inline constexpr std::size_t EDGE_REREAD_FIRST_RANK = 10;
inline constexpr std::size_t EDGE_REREAD_LAST_RANK = 20;
inline constexpr std::size_t EDGE_REREAD_PER_FILE = 4;
inline constexpr std::size_t DISPATCH_UPSTREAM_SLOT_COUNT = 32;

// ---- Shared shapes ---------------------------------------------------------------

// One ranked list to fuse and its weight in weighted reciprocal rank fusion.
using RankList = std::pair<std::vector<SearchResult>, double>;
using KeywordWeights = nlp::KeywordWeights;
// Keyword to raw extractor score, in the extractor's order.
using KeywordScores = std::vector<std::pair<std::string, double>>;

// One plan's keywords: weights, optional scores and the plan's fusion weight.
struct PreparedKeywordGroup {
  KeywordWeights keyword_weights;
  std::optional<KeywordScores> keyword_scores;
  double weight = 0.0;

  bool operator==(const PreparedKeywordGroup&) const = default;
};

// Replacement inputs for one explicitly selected phase-1 treatment.
struct Phase1TreatmentResult {
  // Exactly as many groups, in the same order, as the treatment was given.
  std::vector<PreparedKeywordGroup> prepared_groups;
  // At least one; each holds one BM25 score per candidate row, in candidate order.
  std::vector<std::vector<double>> bm25_score_variants;

  bool operator==(const Phase1TreatmentResult&) const = default;
};

// The identity of one evidence unit across the copies S4 and S5 make of it:
// location, payload and provenance, never a score, so hooks may rescore rows while
// membership stays decidable. Built by detail::evidence_key.
struct EvidenceKey {
  std::int64_t chunk_id = 0;
  std::string file_path;
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
  std::string content;
  std::optional<std::string> dedup_scope;
  std::optional<std::string> document_header;
  std::string result_type;
  std::optional<std::string> source_kind;
  std::optional<std::string> extractor;
  std::optional<std::string> text_owner;
  std::optional<std::string> line_semantics;
  std::optional<std::string> remote_source_kind;
  std::optional<std::string> remote_source_id;
  std::optional<std::string> remote_document_id;
  std::optional<MemoryEvidenceMetadata> memory_evidence;
  // The rerank text of a header-judged row; absent otherwise.
  std::optional<std::string> selection_context;

  bool operator==(const EvidenceKey&) const = default;
};

struct EvidenceKeyHash {
  std::size_t operator()(const EvidenceKey& key) const noexcept;
};
using EvidenceCounts = std::unordered_map<EvidenceKey, std::int64_t, EvidenceKeyHash>;

// The deterministic phase-1 outcome before any model rerank (rank_phase1_candidates).
struct Phase1Ranking {
  std::vector<std::vector<SearchResult>> plan_ranked_lists;  // one per plan, plan rankings only
  std::vector<RankList> extra_rank_lists;                    // priors and side channels
  std::vector<std::vector<SearchResult>> all_ranked_lists;   // every list that entered the fusion
  std::vector<double> weights;                               // one per entry of all_ranked_lists
  std::vector<SearchResult> prefused;                        // the complete fused order
  std::vector<SearchResult> head;
  std::vector<SearchResult> tail;
  std::vector<SearchResult> survivors;  // the exact phase-2 input
  std::int64_t tail_budget = 0;
  std::int64_t tail_p1 = 0;
  std::int64_t tail_p2 = 0;
  std::optional<std::vector<bool>> tail_eligible_groups;

  bool operator==(const Phase1Ranking&) const = default;
};

// ---- Call protocols --------------------------------------------------------------
// Named arguments travel in one argument record per protocol.

// The only plan shape the S2 executor needs: something with a name.
template <class P>
concept NamedPlan = requires(const P& plan) {
  { plan.name } -> std::convertible_to<std::string>;
};

// (chunk, score, named fts) -> row.
using ResultFactory = std::function<SearchResult(const CandidateChunk& chunk, double score, double fts)>;
// (results, named total) -> head, best first.
using HeadCap = std::function<std::vector<SearchResult>(const std::vector<SearchResult>& results, std::int64_t total)>;

struct TailAdmissionArgs {
  const std::vector<SearchResult>& chunk_results;
  const std::vector<std::vector<SearchResult>>& plan_ranked_lists;
  const std::vector<PreparedKeywordGroup>& kw_groups_prepared;
  const std::vector<SearchResult>& head;
  std::int64_t tail_budget;
};
struct TailAdmissionResult {
  std::vector<SearchResult> tail;  // first-pass rows first
  std::int64_t tail_p1 = 0;
  std::int64_t tail_p2 = 0;
};
using TailAdmission = std::function<TailAdmissionResult(const TailAdmissionArgs& args)>;

// The observer reads the stage's own lists; they live until it returns.
struct Phase1ObserverArgs {
  const std::vector<SearchResult>& head;
  const std::vector<SearchResult>& tail;
  const std::vector<SearchResult>& prefiltered;
  const std::vector<SearchResult>& chunk_results;
  std::int64_t tail_budget = 0;
  std::int64_t tail_p1 = 0;
  std::int64_t tail_p2 = 0;
};
using Phase1Observer = std::function<void(const Phase1ObserverArgs& args)>;

struct Phase1ReplayObserverArgs {
  SignalsRef signals;
  std::vector<PreparedKeywordGroup> prepared_groups;
  std::optional<std::vector<std::string>> prepared_group_names;
  const Phase1Ranking& ranking;  // the stage's own ranking, alive until the observer returns
  bool two_phase = false;
};
using Phase1ReplayObserver = std::function<void(const Phase1ReplayObserverArgs& args)>;

struct Phase1TreatmentArgs {
  const std::string& query;
  const std::vector<SearchResult>& chunk_results;
  const std::vector<PreparedKeywordGroup>& prepared_groups;
  const std::optional<std::vector<std::string>>& prepared_group_names;
  const SignalsRef& signals;
  // Corpus document frequency per term when the source has corpus statistics.
  const std::optional<std::unordered_map<std::string, std::int64_t>>& global_df;
  std::int64_t global_n = 0;  // corpus document count; 0 without statistics
};
using Phase1Treatment = std::function<Phase1TreatmentResult(const Phase1TreatmentArgs& args)>;

using ResultsHook = std::function<std::vector<SearchResult>(const std::vector<SearchResult>& results)>;
using ResultsObserver = std::function<void(const std::vector<SearchResult>& results)>;
using ExtraListsFn = std::function<std::vector<RankList>(const std::vector<double>& plan_weights)>;
using Phase2ExtraListsFn =
    std::function<std::vector<RankList>(const std::set<std::pair<std::string, std::int64_t>>& locations)>;
using PrefusedObserver = std::function<void(const std::vector<SearchResult>& results, bool two_phase)>;
using RankUnitKey = std::function<std::string(const SearchResult& result)>;
// Stamps a candidate with its judge context, or answers absent.
using types::CandidateAnnotator;

// The chunk scorer's contract: ranks every row of `results` by itself, best first,
// reusing the given signals; an empty pool ranks empty.
struct ChunkRankArgs {
  const std::string& query;
  const std::vector<SearchResult>& results;
  const KeywordWeights& keyword_weights;
  const std::optional<KeywordScores>& keyword_scores;
  const SignalsRef& signals;
  const CoverageRef& materialized_keyword_coverage;
  const std::optional<std::string>& intent;
};
using ChunkLevelRank = std::function<std::vector<SearchResult>(const ChunkRankArgs& args)>;

// ---- Policy records --------------------------------------------------------------
// Built complete by a source for one stage call; slots cannot be assigned after
// construction, and a record missing a required slot fails to build (ValueError).

struct FusePolicyInit {
  // Required.
  ResultFactory to_result{};
  HeadCap cap_head{};
  TailAdmission admit_tail{};
  ResultsHook apply_rse{};
  std::optional<std::int64_t> tail_quota{};
  // Optional.
  std::optional<std::set<std::string>> independent_group_names{};
  std::function<std::vector<std::string>(const std::vector<std::string>& keywords)> prepare_keywords{};
  bool require_prepared_groups = true;
  ExtraListsFn phase1_extra_lists{};
  Phase2ExtraListsFn phase2_extra_lists{};
  ExtraListsFn single_phase_extra_lists{};
  ResultsHook post_rse{};
  std::optional<nlohmann::ordered_json> subset_rerank_kwargs{};
  std::optional<std::string> phase2_trace_name{};
  bool edge_file_reread = false;
  Phase1Treatment phase1_treatment{};
  ResultsObserver observe_chunk_results{};
  Phase1Observer observe_phase1{};
  Phase1ReplayObserver observe_phase1_replay{};
  PrefusedObserver observe_prefused{};
  ResultsObserver observe_fused{};
};

// The source-specific slots of the S4 fuse skeleton.
struct FusePolicy {
  explicit FusePolicy(FusePolicyInit init);

  const ResultFactory to_result;
  const HeadCap cap_head;
  const TailAdmission admit_tail;
  const ResultsHook apply_rse;
  const std::int64_t tail_quota;
  const std::optional<std::set<std::string>> independent_group_names;
  const std::function<std::vector<std::string>(const std::vector<std::string>& keywords)> prepare_keywords;
  const bool require_prepared_groups;
  const ExtraListsFn phase1_extra_lists;
  const Phase2ExtraListsFn phase2_extra_lists;
  const ExtraListsFn single_phase_extra_lists;
  const ResultsHook post_rse;
  const std::optional<nlohmann::ordered_json> subset_rerank_kwargs;
  const std::optional<std::string> phase2_trace_name;
  const bool edge_file_reread;
  const Phase1Treatment phase1_treatment;
  const ResultsObserver observe_chunk_results;
  const Phase1Observer observe_phase1;
  const Phase1ReplayObserver observe_phase1_replay;
  const PrefusedObserver observe_prefused;
  const ResultsObserver observe_fused;

  // One flag per prepared group (group_count of them), true when the group's name
  // is independent; absent when the policy names no independent groups (every
  // group may feed the tail). Groups without names are never independent.
  std::optional<std::vector<bool>> tail_eligible_flags(std::size_t group_count,
                                                       const std::optional<std::vector<std::string>>& group_names) const;
};

struct FinalizePolicyInit {
  // Required.
  std::optional<double> model_w{};
  std::optional<double> prerank_w{};
  std::optional<double> rrf_w{};
  // Optional.
  std::int64_t final_rerank_pool = 0;
  ResultsHook post_finalize{};
  bool prerank_uses_source_score = false;
  std::optional<double> rerank_min_score{};
};

// The source-specific slots of the S5 finalize skeleton.
struct FinalizePolicy {
  explicit FinalizePolicy(FinalizePolicyInit init);

  const double model_w;
  const double prerank_w;
  const double rrf_w;
  const std::int64_t final_rerank_pool;
  const ResultsHook post_finalize;  // may only reorder or drop rows
  const bool prerank_uses_source_score;
  const std::optional<double> rerank_min_score;
};

// The source slots around the shared S5 page filter: autocut, post_autocut, cap,
// weak-tail gate, cap, in that fixed order.
struct FinalPagePolicy {
  const double autocut_epsilon = 0.01;
  const std::optional<std::int64_t> min_results{};  // clamped into 0..top_k
  const ResultsHook post_autocut{};               // may only reorder or drop rows
  const std::optional<std::string> tail_quality_query{};
  const bool tail_quality_allow_raw_evidence_with_low_rerank = false;

  // The autocut floor for a page of top_k rows.
  std::int64_t autocut_floor(std::int64_t top_k) const;
};

// ---- Evidence ranking weights ------------------------------------------------------

// Scales each memory row's score by its evidence's ranking_weight and re-sorts by
// stable_result_sort_key. When no row carries a weight other than 1.0 the rows come
// back as they are, in their order. A weight outside (0, 1] or not finite is a
// ValueError and nothing is returned. The list is taken by value: hand it over with
// std::move when the caller no longer needs it.
std::vector<SearchResult> apply_evidence_ranking_weights(std::vector<SearchResult> results);

// ---- Phase-1 ranking ---------------------------------------------------------------

// The named arguments of rank_phase1_candidates. rrf_k, two_phase, rerank_cap,
// tail_quota, cap_head and admit_tail are required by the fuse stage; cap_head and
// admit_tail are only called on the two-phase path.
struct Phase1Options {
  // The per-row scorer (chunk_level_score::chunk_level_rank once it is linked in).
  ChunkLevelRank chunk_level_rank;
  int rrf_k = 64;
  bool two_phase = false;
  std::int64_t rerank_cap = 50;
  std::int64_t tail_quota = 0;
  HeadCap cap_head;
  TailAdmission admit_tail;
  ExtraListsFn extra_lists;
  std::optional<std::vector<SignalsRef>> plan_signal_variants;
  std::optional<std::string> intent;
  // Restores experimental captures only; the fuse stage never passes one.
  RankUnitKey rank_unit_key;
  bool rank_priors_only = true;
  bool contextual_dedup = true;
  std::optional<std::vector<bool>> tail_eligible_groups;
};

// The rows per plan, the plans fused with the extra lists by weighted reciprocal
// rank fusion and, on the two-phase path, the head and protected tail within the
// rerank budget. Absent when no plan ranking and no extra list is left to fuse.
// Pure: the inputs are only read; the callables run on this thread.
std::optional<Phase1Ranking> rank_phase1_candidates(const std::string& query,
                                                    const std::vector<SearchResult>& chunk_results,
                                                    const std::vector<PreparedKeywordGroup>& prepared_groups,
                                                    const std::vector<CoverageRef>& materialized_coverages,
                                                    const SignalsRef& signals, const Phase1Options& options);

// tail_budget = min(tail_quota, max(0, rerank_cap // 4)).
std::int64_t phase1_tail_budget(std::int64_t rerank_cap, std::int64_t tail_quota);
// head_budget = max(1, rerank_cap - tail_budget).
std::int64_t phase1_head_budget(std::int64_t rerank_cap, std::int64_t tail_budget);

// ---- S4: the fuse stage ----------------------------------------------------------------

// One retrieval plan's keywords as a source hands them to the fuse stage: the
// keywords in rank order, the plan's fusion weight and the extractor's scores.
struct KeywordGroup {
  std::vector<std::string> keywords;
  double weight = 0.0;
  std::optional<KeywordScores> keyword_scores;
};

// The named arguments of fuse_candidates.
struct FuseOptions {
  // Whether the model judge may be used in this stage at all.
  bool use_rerank = true;
  clients::Clients* clients = nullptr;
  // The request's judge cache: read by the phase-2 judge, seeded at the end.
  rerank::RerankCache* rerank_cache = nullptr;
  std::optional<std::vector<std::string>> query_phrases;
  std::optional<std::string> intent;
  // The rerank budget: the judged window and the longest result.
  std::int64_t rerank_cap = 50;
  // Receives "materialized_keyword_autocut" and the tail statistics.
  nlohmann::ordered_json* stats_out = nullptr;
  std::string trace_prefix = "remote";
  // Corpus keyword document frequencies and the document count behind them.
  std::optional<std::unordered_map<std::string, std::int64_t>> doc_freqs;
  std::int64_t total_docs = 0;
  // Plan names, aligned with the keyword groups.
  std::optional<std::vector<std::string>> keyword_group_names;
  std::optional<rt::deadline::Deadline> deadline_s;
};

// Two-phase chunk scoring + weighted RRF fusion (kernel S4). The candidate pool
// becomes one list of at most rerank_cap rows, scores normalized to [0, 1] before
// the source's relevant-segment pass. When the judge may be used and the pool is
// larger than the budget, phase 1 ranks the whole pool without any model and
// admits a head and a protected tail; the judge scores only those survivors (and a
// few rereads of the edge files) and phase 2 ranks and fuses them again. Otherwise
// the phase-1 fusion goes straight on. ValueError for misaligned group names or a
// malformed phase-1 treatment; a pool with no usable group gives an empty list.
std::vector<SearchResult> fuse_candidates(const std::string& query, const std::vector<CandidateChunk>& candidates,
                                          const std::vector<KeywordGroup>& keyword_groups,
                                          const config::Config& config, const FusePolicy& policy,
                                          const FuseOptions& options = {});

// ---- S5: finalize head, final page and the terminal weak-tail gate ------------------
//
// A source pack calls finalize_selected on its fused list, then final_page on the
// result with the same top_k. Any later stage that changes page membership ends in
// terminal_tail_page (its result is adopted after the gate) or
// validate_late_selected_page (its change is published only when it passes). top_k
// is a ceiling: nothing here fills a slot that a filter emptied. Every function
// returns new lists with finite public scores and leaves its inputs unchanged.

// The named arguments of finalize_selected.
struct FinalizeSelectedOptions {
  std::int64_t top_k = 10;
  // The finalize window: at most this many rows reach the rerank, so a cap below
  // top_k bounds the returned length.
  std::int64_t rerank_cap = 60;
  bool use_rerank = false;
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  std::optional<std::string> intent;
  // The timed stage scope the whole head runs in.
  std::string trace_name = "finalize";
  std::string trace_key = "finalize";
  std::optional<std::string> file_type;
  std::optional<rt::deadline::Deadline> deadline_s;
};

// The S5 head: the shared finalize pipeline over the sanitized rows (asked for
// max(top_k, rerank_cap) rows), then the policy's post_finalize hook, which may
// only reorder or drop rows (ValueError otherwise).
std::vector<SearchResult> finalize_selected(const std::string& query, const std::vector<SearchResult>& fused,
                                            const FinalizePolicy& policy, const FinalizeSelectedOptions& options);

// What final_page removed, and where. dropped is the sum of the other drop counts.
struct PageCounters {
  std::int64_t min_results = 0;
  std::int64_t dropped = 0;
  std::int64_t autocut_dropped = 0;
  std::int64_t post_autocut_dropped = 0;
  std::int64_t cap_dropped = 0;
  std::optional<std::int64_t> tail_quality_dropped;  // only when the gate ran

  bool operator==(const PageCounters&) const = default;
  // The counters as a trace map, keys in the order above.
  nlohmann::ordered_json to_json() const;
};

// The S5 tail, in fixed order: autocut above the policy's floor, post_autocut
// (reorder or drop only; ValueError otherwise), hard cap, the terminal weak-tail
// gate when the policy names its query, hard cap.
std::pair<std::vector<SearchResult>, PageCounters> final_page(const std::vector<SearchResult>& top, std::int64_t top_k,
                                                              const FinalPagePolicy& policy);

// The terminal weak-tail gate over the first top_k rows: the gated page and the
// number of those rows it removed. Rows past top_k are never read.
std::pair<std::vector<SearchResult>, std::int64_t> terminal_tail_page(const std::string& query,
                                                                      const std::vector<SearchResult>& top,
                                                                      std::int64_t top_k,
                                                                      bool allow_raw_evidence_with_low_rerank);

// Whether a late change was published or the accepted page restored.
struct LateGateQuality {
  bool enabled = true;
  std::int64_t dropped = 0;
  bool restored_fallback = false;

  bool operator==(const LateGateQuality&) const = default;
  nlohmann::ordered_json to_json() const;
};

// Publishes a late stage's page whole or not at all: the selected page (only its
// first publish_count rows when given) when it crosses the weak-tail gate without
// losing a row and, without publish_count, keeps the accepted page's length;
// otherwise the exact accepted page (the first top_k rows of fallback).
std::pair<std::vector<SearchResult>, LateGateQuality> validate_late_selected_page(
    const std::string& query, const std::vector<SearchResult>& fallback, const std::vector<SearchResult>& selected,
    std::int64_t top_k, bool allow_raw_evidence_with_low_rerank,
    std::optional<std::int64_t> publish_count = std::nullopt);

// ---- Request state kept until the process ends -----------------------------------------
//
// A one-shot command prints its page and then ends the process through the
// runtime's single exit path, which returns every page of memory at once. Tearing
// the request's pools down value by value before that (the source's file caches and
// parse trees, the ripgrep matches and context store, the candidate copies of the
// stage states) costs a large tree hundreds of milliseconds on the way to the page.
// So the command opens a KeepRequestStateUntilExit scope around its request, and a
// stage hands its large state to release_request_state when it is done with it.
// Inside the scope (on the opening thread and on every worker started from it, which
// inherit the scope with the request context) the state is parked in a holder the
// process never destroys, reachable to the end, so a leak checker does not count it.
// Outside (servers, tests, library callers) the state is destroyed on the spot, as
// if it had gone out of scope there.

class [[nodiscard]] KeepRequestStateUntilExit {
 public:
  KeepRequestStateUntilExit();

 private:
  rt::context::Scope scope_;
};

namespace detail {
// Whether this thread's context holds a KeepRequestStateUntilExit scope.
bool request_state_kept_until_exit();
// Adds state to the process-lifetime holder.
void park_request_state(std::shared_ptr<void> state);
}  // namespace detail

// Ends the life of each state the caller hands over with std::move: parked until
// the process exits inside a KeepRequestStateUntilExit scope, destroyed before this
// returns otherwise. Either way the caller's objects are left moved-from.
template <class... State>
void release_request_state(State&&... state) {
  static_assert((!std::is_lvalue_reference_v<State> && ...) && (!std::is_const_v<std::remove_reference_t<State>> && ...),
                "release_request_state takes non-const state handed over with std::move");
  if (detail::request_state_kept_until_exit()) {
    (detail::park_request_state(std::make_shared<std::remove_cvref_t<State>>(std::move(state))), ...);
  } else {
    [[maybe_unused]] const std::tuple<std::remove_cvref_t<State>...> ended{std::move(state)...};
  }
}

// ---- S2 plan dispatch ----------------------------------------------------------------

// The request's stop flag, shared between the caller and the executor's workers.
class StopEvent {
 public:
  void set() noexcept { flag_.store(true, std::memory_order_release); }
  bool is_set() const noexcept { return flag_.load(std::memory_order_acquire); }
  // For transports that take a cancel flag.
  const std::atomic<bool>& flag() const noexcept { return flag_; }

 private:
  std::atomic<bool> flag_{false};
};

// The counters of one dispatch, cleared and refilled after the request closed.
struct DispatchStats {
  std::int64_t total = 0;
  std::int64_t completed = 0;  // outcomes received, successes and failures
  std::int64_t failed = 0;
  std::int64_t timed_out = 0;  // outcomes missing when the deadline ended the wait
  bool deadline_exceeded = false;
  // Plan name to failure, in arrival order (a repeated name keeps its first place
  // and the later failure); absent when no failure arrived.
  std::optional<std::vector<std::pair<std::string, std::exception_ptr>>> plan_errors;
};

using ErrorPredicate = std::function<bool(const std::exception_ptr& error)>;
// What a failure's log record carries as exception information; null for none.
using FailureExcInfo = std::function<std::exception_ptr(const std::exception_ptr& error)>;

struct DispatchOptions {
  std::int64_t max_workers = 1;
  std::string thread_name_prefix;
  std::string failure_log_label;
  ErrorPredicate raise_single_error;
  ErrorPredicate raise_request_error;
  FailureExcInfo failure_exc_info;
  // Absolute, on the monotonic clock.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<StopEvent> stop_event;
  DispatchStats* stats_out = nullptr;
};

template <class Payload>
struct DispatchResult {
  // Plan name to payload in order of arrival; a repeated name keeps its first place.
  std::vector<std::pair<std::string, Payload>> plan_results;
  std::int64_t cache_hits = 0;

  const Payload* find(std::string_view name) const {
    for (const auto& [n, p] : plan_results)
      if (n == name) return &p;
    return nullptr;
  }
};

// (plan_name, payload, was_cache_hit), as search_one returns it.
template <class Payload>
using PlanOutcome = std::tuple<std::string, Payload, bool>;

namespace detail {

// The process-wide pool of upstream search slots every dispatch competes for.
rt::workers::Semaphore& dispatch_upstream_slots();

// A search of the plan at an index, with its payload type erased.
struct ErasedOutcome {
  std::string plan_name;
  std::shared_ptr<void> payload;
  bool was_cache_hit = false;
};
using ErasedSearch = std::function<ErasedOutcome(std::size_t plan_index)>;

struct ErasedDispatch {
  std::vector<std::pair<std::string, std::shared_ptr<void>>> plan_results;
  std::int64_t cache_hits = 0;
};

// The executor behind dispatch_plans. search runs on the workers and must own
// what it uses.
ErasedDispatch dispatch_erased(std::vector<std::string> plan_names, ErasedSearch search,
                               const DispatchOptions& options);

}  // namespace detail

// Runs search_one for every plan on a bounded pool of detached workers (at most
// max_workers for this call and DISPATCH_UPSTREAM_SLOT_COUNT across the process)
// and returns what completed by the deadline. Without a deadline it waits for
// every plan. A request error (raise_request_error) is raised even when other
// plans succeeded; when every plan failed and raise_single_error accepts every
// failure, the failure of the earliest plan is raised. Raised errors are the ones
// search_one threw. Workers still running at the deadline are abandoned and their
// outcomes dropped, so plans and search_one are copied into the workers.
template <NamedPlan Plan, class Search,
          class Payload = std::tuple_element_t<1, std::invoke_result_t<Search&, const Plan&>>>
DispatchResult<Payload> dispatch_plans(const std::vector<Plan>& plans, Search search_one,
                                       const DispatchOptions& options) {
  std::vector<std::string> names;
  names.reserve(plans.size());
  for (const auto& plan : plans) names.emplace_back(plan.name);
  auto owned = std::make_shared<const std::vector<Plan>>(plans);
  detail::ErasedSearch erased = [owned, search = std::move(search_one)](std::size_t i) mutable {
    auto [plan_name, payload, hit] = search((*owned)[i]);
    return detail::ErasedOutcome{std::string(std::move(plan_name)),
                                 std::make_shared<Payload>(std::move(payload)), static_cast<bool>(hit)};
  };
  auto raw = detail::dispatch_erased(std::move(names), std::move(erased), options);
  DispatchResult<Payload> out;
  out.cache_hits = raw.cache_hits;
  out.plan_results.reserve(raw.plan_results.size());
  for (auto& [name, payload] : raw.plan_results)
    out.plan_results.emplace_back(std::move(name), std::move(*std::static_pointer_cast<Payload>(payload)));
  return out;
}

// ---- Evidence helpers ------------------------------------------------------------------

namespace detail {

EvidenceKey evidence_key(const SearchResult& result);
// The value when finite, else 0.0.
double finite_score(double value) noexcept;
// The row with non-finite score fields 0.0 (path_score too) and a non-finite
// llm_relevance cleared; finite values are kept as they are. By value, like the
// list form: a moved-in row or list is cleaned where it stands.
SearchResult sanitize_result_scores(SearchResult result);
std::vector<SearchResult> sanitize_ranked_results(std::vector<SearchResult> results);
EvidenceCounts evidence_counts(const std::vector<SearchResult>& results);
// Fails with ValueError(error_message) unless transformed is a sub-multiset of
// allowed (or of allowed_counts, when given) by evidence identity.
void validate_evidence_subset(const std::vector<SearchResult>& allowed, const std::vector<SearchResult>& transformed,
                              const std::string& error_message, const EvidenceCounts* allowed_counts = nullptr);
// Gives each row of transformed to the first group still holding an untaken
// occurrence of its identity; one list per group, each in transformed order.
std::vector<std::vector<SearchResult>> partition_evidence_subset(
    std::vector<SearchResult> transformed, const std::vector<std::vector<SearchResult>>& groups);

// ---- Judged rows --------------------------------------------------------------------
//
// The phase-2 pool is the survivors of phase 1 with their signals, aligned by
// index: whatever appends rows appends their signals in the same order, and the
// judge score of the row at position p sits under key p. The helpers below read
// and build signal records of the chunk scorer (ChunkSignals: the list signals
// bm25_scores, jac_scores, channel_scores, web_prior_scores (optional) and
// phrase_bonuses, the judge's rerank_scores by index, rerank_model, the blend
// weights w, and the per-row model axis rerank_norms()), so they are templates
// over that record.

// Row index -> judge score.
using RerankScores = std::map<std::int64_t, double>;

// For each survivor, the phase-1 pool index of the row with its evidence
// identity (the last one when several share it), or none.
std::vector<std::optional<std::int64_t>> evidence_p1_indices(const std::vector<SearchResult>& survivors,
                                                             const std::vector<SearchResult>& chunk_results);

// The order of edge-file candidates: higher best judged score first, equal
// scores by path in code-point order.
std::pair<double, std::string> edge_file_order_key(const std::string& file_path, double best_score);

// The files ranked EDGE_REREAD_FIRST_RANK up to (not including)
// EDGE_REREAD_LAST_RANK by their best judged survivor (rerank_scores is indexed
// by survivor position; unscored survivors are skipped).
std::vector<std::string> edge_files(const std::vector<SearchResult>& survivors, const RerankScores& rerank_scores);

// Further chunks of the edge files for one more judge call: from the complete
// phase-1 order, each edge file's first EDGE_REREAD_PER_FILE rows that no survivor
// (and no earlier pick) shares an evidence identity with, taken round robin over
// the edge files in rank order, at most budget rows.
std::vector<SearchResult> edge_file_rereads(const std::vector<SearchResult>& survivors,
                                            const RerankScores& rerank_scores,
                                            const std::vector<SearchResult>& prefused, std::int64_t budget);

// The judge scores that survive the model score contract: those whose index lies
// within the pool and whose rerank_norms entry is present.
template <class Signals>
RerankScores valid_rerank_scores(const Signals& signals) {
  const auto norms = signals.rerank_norms();
  RerankScores valid;
  for (const auto& [index, score] : signals.rerank_scores) {
    if (index < 0 || static_cast<std::size_t>(index) >= norms.size() || !norms[static_cast<std::size_t>(index)])
      continue;
    valid.emplace(index, score);
  }
  return valid;
}

// Slice phase-1 signals by exact evidence identity, then add new signals:
// `subset(signals_fast, survivors, p1_indices)` is the scorer's subset call bound
// to the request's query, clients, cache, intent and further options, with an
// empty location map, so two rows that share a location but differ in payload or
// provenance keep their own signals.
template <class Signals, class Subset>
Signals subset_signals_with_rerank(const Signals& signals_fast, const std::vector<SearchResult>& survivors,
                                   const std::vector<SearchResult>& chunk_results, Subset&& subset) {
  return std::forward<Subset>(subset)(signals_fast, survivors, evidence_p1_indices(survivors, chunk_results));
}

template <class Signals>
struct JudgedRows {
  std::vector<SearchResult> rows;
  Signals signals;
  std::size_t appended = 0;
};

// Appends the rows of `extra` that carry a valid judge score, with their signals,
// after the survivors; a row the judge did not score validly never enters the
// phase-2 pool. With none kept, the very same survivors and signals come back.
template <class Signals>
JudgedRows<Signals> append_judged_rows(const std::vector<SearchResult>& survivors, const Signals& signals,
                                       const std::vector<SearchResult>& extra, const Signals& extra_signals) {
  const RerankScores valid = valid_rerank_scores(extra_signals);
  std::vector<std::size_t> keep;
  for (std::size_t i = 0; i < extra.size(); ++i)
    if (valid.count(static_cast<std::int64_t>(i))) keep.push_back(i);
  if (keep.empty()) return {survivors, signals, 0};

  const std::size_t offset = survivors.size();
  Signals merged = signals;
  auto extend = [&keep](auto& into, const auto& from) {
    for (std::size_t i : keep) into.push_back(i < from.size() ? from[i] : 0.0);
  };
  extend(merged.bm25_scores, extra_signals.bm25_scores);
  extend(merged.jac_scores, extra_signals.jac_scores);
  extend(merged.channel_scores, extra_signals.channel_scores);
  extend(merged.phrase_bonuses, extra_signals.phrase_bonuses);
  if (merged.web_prior_scores || extra_signals.web_prior_scores) {
    // An absent list counts as zeros, so the merged list stays aligned with the rows.
    if (!merged.web_prior_scores) merged.web_prior_scores.emplace(offset, 0.0);
    static const std::vector<double> none;
    extend(*merged.web_prior_scores, extra_signals.web_prior_scores ? *extra_signals.web_prior_scores : none);
  }
  std::vector<SearchResult> rows = survivors;
  for (std::size_t j = 0; j < keep.size(); ++j) {
    merged.rerank_scores[static_cast<std::int64_t>(offset + j)] = valid.at(static_cast<std::int64_t>(keep[j]));
    rows.push_back(extra[keep[j]]);
  }
  return {std::move(rows), std::move(merged), keep.size()};
}

}  // namespace detail

}  // namespace kavri::local_search::kernel
