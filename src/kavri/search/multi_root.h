// search/multi_root.h: the final-page ordering of search and the search over
// several roots.
//
// final_rerank_candidate_limit sizes the page a root's pipeline composes for a
// public top_k, and final_rerank_candidate_window orders a normal-mode document
// window with one listwise final rerank pass (and the document decision judge)
// before the page is cut. async_search_multi_path_with_meta searches several roots
// as one request: one frozen environment, one Settings and one mode-preset
// configuration; one shared query plan per group of roots with the same project
// context; every root searched concurrently under the one deadline through the
// single-root search, without a final rerank or recency of its own. The roots'
// pages then become one page (build_multi_path_page): de-duplicated, ordered
// (merge_by_raw_rerank where raw scores compare), gated once, observed for
// recency, reranked and judged once (judge_merged_declared_units), cut, and given
// their return units. The merged page is complete only when every root's page is.
//
// Callers: the single-root search entry (limit and window), the search command,
// chat retrieval, the agent's search tool, memory recall and skill search (the
// multi-root search). Collaborators that live elsewhere (the single-root search,
// the plan preparation, project contexts, the recency arm, the declared-unit
// judge, fenced return units) arrive through MultiRootServices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/types.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/search/context.h"
#include "kavri/rt/context.h"
#include "kavri/search/search.h"

namespace kavri::clients {
class Clients;
}
namespace kavri::local_search::search {
class DocumentAdmissionService;
class DocumentHeaders;
}  // namespace kavri::local_search::search

namespace kavri::search {

using HeaderMap = local_search::types::HeaderMap;
using PreparedPlan = std::shared_ptr<const local_search::plans::PreparedNoIndexQuery>;

// ---- the request deadline ----------------------------------------------------------------

// The end of a search's model calls (seconds on the monotonic clock): the caller's
// deadline when it gives one, else now plus the mode's own whole-request budget
// (config.web_search.request_budget_s_for); none only for a mode without one.
std::optional<double> search_request_deadline_s(std::optional<double> given, const config::Config& config,
                                                std::string_view mode);

// The share of a search's remaining time kept back from its model calls, so that a
// stage whose call ran out still has time to take its degrade path and hand its
// page on: this fraction of what remains, at most the cap.
inline constexpr double MODEL_CALL_RESERVE_FRACTION = 0.1;
inline constexpr double MODEL_CALL_RESERVE_MAX_S = 3.0;

// Binds the end of the request's model calls in the request context (rt/deadline):
// the deadline less the reserve. No binding without a deadline.
[[nodiscard]] std::optional<rt::context::Scope> bind_model_call_deadline(std::optional<double> deadline_s);

// ---- final rerank window and limit ------------------------------------------------------

inline constexpr std::int64_t FINAL_RERANK_WINDOW_MULTIPLIER = 2;

// The pipeline's finalize window for a public top_k: deeper than top_k in normal
// mode when a later stage (the code page, the final rerank pass) needs the rows.
std::int64_t final_rerank_candidate_limit(std::int64_t top_k, std::string_view mode, bool code_mode,
                                          const config::Settings& settings);

// The one non-empty rerank intent the rows agree on, else the caller's intent.
std::optional<std::string> window_rerank_intent(const std::vector<SearchResult>& results,
                                                const std::optional<std::string>& intent);

// Orders a document window with one listwise final rerank pass, optionally
// followed by the document decision judge. With no clients it makes and closes
// its own; with clients and a deadline it works on a closed-after-use fork. Never
// raises for a client or rerank failure: the input order comes back with
// {"enabled": true, "model", "input_count", "reason": "client_error"}.
std::pair<std::vector<SearchResult>, Json> final_rerank_candidate_window(
    const std::string& query, const std::vector<SearchResult>& results, const config::Settings& settings,
    clients::Clients* clients, const std::optional<std::string>& intent, std::optional<double> deadline_s,
    std::int64_t visible_top_k);

// ---- no-answer probe ----------------------------------------------------------------------

// Visible rows probed, from the top of the page.
inline constexpr std::size_t NOANSWER_PROBE_TOP_K = 3;
// Most characters of a row's content sent as its document.
inline constexpr std::size_t NOANSWER_PROBE_DOC_CHARS = 1500;
// Keeps the probe's scores apart from every other cached rerank score.
inline constexpr std::string_view NOANSWER_PROBE_CACHE_NAMESPACE = "noanswer_probe";

// Whether a finished page answers the query at all. Pipeline scores are relative
// (the best of bad candidates still normalizes high), so the reranker is asked once
// more over the page head and its raw scores are held against the model's calibrated
// no-answer threshold; "fired" means every probed row scored below it. No record for
// an empty page or a passed deadline; {"skipped": "uncalibrated_model", "model",
// "fired": false} without a threshold (nothing sent); {"scores", "min_score",
// "fired"} when judged; {"min_score", "fired": false, "error"} when the request
// failed. Never raises for a scoring failure: the page then stays as it is.
namespace detail {
// A monotonic-clock deadline in seconds as a Deadline (none without one).
rt::deadline::Deadline deadline_at(std::optional<double> deadline_s);
}  // namespace detail

std::optional<Json> noanswer_probe(const std::string& query, const std::vector<SearchResult>& page,
                                   const config::Settings& settings, clients::Clients* clients,
                                   std::optional<double> deadline_s);

// ---- multi-root page merge and declared-unit judge --------------------------------------

// Whether rerank_score compares across roots: a fast, non-code page whose every
// row carries a pointwise (unit_absolute) reranker's raw score.
bool raw_rerank_comparable(const std::vector<SearchResult>& rows, std::string_view mode, bool code_mode,
                           const config::Settings& settings);

// Merge per-root lists k-way: each keeps its order; the higher raw next row goes
// first (earlier root on ties).
std::vector<SearchResult> merge_by_raw_rerank(const std::vector<std::vector<SearchResult>>& lists);

// The declared-unit judge and its entrant factory, owned by the decision judges.
using UnitEntrant = std::function<std::optional<SearchResult>(const std::string& path, const SearchResult& seat)>;
using UnitKey = std::function<std::string(const SearchResult& row)>;
struct DeclaredUnitJudge {
  std::function<std::pair<std::vector<SearchResult>, Json>(
      const std::vector<SearchResult>& rows, const std::string& query, clients::Clients* clients,
      std::int64_t visible, std::optional<double> deadline_s, const HeaderMap& catalog, const UnitEntrant& entrant,
      const UnitKey& key)>
      apply;
  // An entrant for units under query_root; catalog keys are relative to it.
  std::function<UnitEntrant(const std::string& query_root, const HeaderMap& catalog,
                            const std::optional<std::string>& project_path)>
      file_head_entrant;
};

// Runs the declared-unit judge once over a page merged from several roots, with the
// cards of every unit any root admitted, and sends the judged page through the
// terminal weak-tail gate again; a gate that would drop a row restores the page.
// Without a judge the page comes back unjudged with {"enabled": false, "reason":
// "declared_unit_judge_unavailable"}.
std::pair<std::vector<SearchResult>, Json> judge_merged_declared_units(
    const std::string& query, const std::vector<SearchResult>& results, const config::Settings& settings,
    const std::vector<std::string>& roots, local_search::search::DocumentAdmissionService& document_admission,
    std::optional<double> deadline_s, std::int64_t visible_top_k, const DeclaredUnitJudge& judge);

// ---- merged-page helpers ------------------------------------------------------------------

// Rows carrying a fused relevance score come back as copies whose score is that
// value (the stash cleared); every other row unchanged.
std::vector<SearchResult> publish_fused_scores(const std::vector<SearchResult>& rows);

// (project_path, file_path, start, end) of a row's retrieve range.
using RetrieveKey = std::tuple<std::optional<std::string>, std::string, std::int64_t, std::int64_t>;
RetrieveKey multi_path_retrieve_key(const SearchResult& result);

struct MultiPathTraceInputs {
  std::vector<std::string> paths;
  std::map<std::string, double> stage_totals;
  std::vector<std::string> degrade_reasons;
  bool deadline_configured = false;
  bool deadline_exceeded = false;
  std::int64_t visible_result_count = 0;
  std::int64_t top_k = 0;
  std::vector<std::string> shared_plan_trace_ids;
};
// Aggregate telemetry for a merged multi-root page (no evidence text).
SearchExecutionTrace multi_path_execution_trace(const MultiPathTraceInputs& inputs);
SearchExecution empty_multi_path_execution(const std::vector<std::string>& reasons);

// ---- multi-root search ---------------------------------------------------------------------

struct MultiPathRequest {
  std::string query;
  std::vector<std::string> paths;
  std::string mode = "normal";
  std::int64_t top_k = 10;
  std::optional<config::Config> config;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> include_patterns;
  std::optional<std::vector<std::string>> extra_query_terms;
  std::optional<std::int64_t> result_per_file_cap;
  std::optional<config::Settings> settings;
  bool no_cache = false;
  std::optional<double> deadline_s;
  local_search::types::CandidateAnnotator candidate_annotator;
  std::shared_ptr<local_search::search::DocumentHeaders> document_headers;
  std::shared_ptr<local_search::search::DocumentAdmissionService> document_admission;
  std::optional<bool> materialize_fenced_blocks;
  bool memory_store = false;
};

// What the single-root search of one root receives: the request's own arguments
// (config is the caller's, unchanged) plus the shared plan, the roots' disabled
// recency context and the finalize window as the root's page depth.
struct RootSearchRequest {
  MultiPathRequest base;  // its paths hold the one root
  std::string path;
  PreparedPlan prepared_query;
  std::optional<RecencyRequestContext> recency_context;
  std::optional<std::int64_t> result_candidate_top_k;
};

struct PlanRequest {
  std::string query;
  std::string path;
  std::string mode;
  std::optional<config::Config> config;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> extra_query_terms;
  config::Settings settings;
  bool no_cache = false;
  std::optional<double> deadline_s;
};

struct MultiRootServices {
  // The single-root search entry; publishes its trace report with its verdict.
  std::function<SearchExecution(const RootSearchRequest&)> search_with_meta;
  // Prepares the shared query plan of one group; failures are ordinary errors.
  // Absent: every root plans for itself.
  std::function<PreparedPlan(const PlanRequest&)> prepare_search_plan;
  // The project-context digest of a path; absent (or none): no project context.
  std::function<std::optional<std::string>(const std::string& path)> project_context_digest;
  RecencyArm recency;
  DeclaredUnitJudge declared_unit_judge;
  // Widens rows touching fenced blocks to the whole block; absent: rows unchanged.
  std::function<std::vector<SearchResult>(const std::vector<SearchResult>& rows, const std::string& search_path,
                                          bool enabled, std::int64_t max_source_bytes)>
      materialize_fenced_return_units;
};

// Searches several roots as one request and returns one merged page, complete only
// when every root is. Publishes one aggregate trace report (pipeline "multi_path").
SearchExecution async_search_multi_path_with_meta(const MultiPathRequest& request, const MultiRootServices& services);
// The rows only; completeness stays in the published trace report.
std::vector<SearchResult> async_search_multi_path(const MultiPathRequest& request, const MultiRootServices& services);

namespace detail {

// The merged page of the roots' pages (multi_root.cpp); exposed for tests.
struct MergedPageInputs {
  std::string query;
  std::string mode;
  std::int64_t top_k = 10;
  std::int64_t aggregate_top_k = 10;
  std::vector<std::string> paths;
  std::optional<std::string> intent;
  std::shared_ptr<local_search::search::DocumentAdmissionService> document_admission;
  const config::Config* parent_config = nullptr;
  const config::Settings* parent_settings = nullptr;
  std::optional<double> parent_deadline_s;
  const RecencyRequestContext* parent_recency_context = nullptr;
  const MultiRootServices* services = nullptr;
};
struct MergedPage {
  std::vector<SearchResult> results;
  std::int64_t global_tail_dropped = 0;
  Json final_rerank_meta;           // null when the stage did not run
  Json declared_unit_judge_meta;    // null when the stage did not run
  Json aggregate_recency;
};
MergedPage build_multi_path_page(const MergedPageInputs& in, const std::vector<std::vector<SearchResult>>& results_per_path,
                                 std::map<std::string, double>& stage_totals,
                                 const std::function<void(const SyncRequestStageDeadlineExceeded&)>& final_page_degraded);

}  // namespace detail

}  // namespace kavri::search
