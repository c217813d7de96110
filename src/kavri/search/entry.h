// search/entry: the search of one root, as every surface runs it.
//
// async_search_with_meta refuses private targets, validates the page size,
// freezes the request's configuration, environment and recency context, runs the
// no-index pipeline as the bounded stage "search-pipeline" and then the final page
// build as the stage "final-page", and returns a SearchExecution: the visible rows
// with an explicit verdict (complete, or incomplete with the degrade reasons that
// made it so), whether a deadline was hit, and the bounded execution ledger. A
// stage that misses its deadline or finds no worker slot never raises: the page
// comes back short and marked incomplete. The verdict is also written into the
// request's published trace report on every path that returns, which is how
// async_search (rows only) callers read it back (trace_report_completeness).
//
// The stages that neighbouring modules own are reached through SearchDependencies;
// each absent member behaves as its stage being off (see each field). Callers:
// the search command (through cli/search's entry adapter), the multi-root search,
// the MCP and agent search tools, memory recall, ask, chat and evaluation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/recency/recency.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/core/index_context.h"
#include "kavri/search/context.h"
#include "kavri/search/multi_root.h"
#include "kavri/search/search.h"

namespace kavri::clients {
class Clients;
}

namespace kavri::search {


// ---- the request ------------------------------------------------------------------

// The arguments of one single-root search, with their defaults.
struct SearchCall {
  std::string query;
  std::string path;  // a directory or one file
  std::string mode = "normal";
  std::int64_t top_k = 10;
  std::optional<config::Config> config;  // copied, never changed
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> include_patterns;
  std::optional<std::vector<std::string>> extra_query_terms;
  std::optional<std::int64_t> result_per_file_cap;
  std::optional<config::Settings> settings;
  std::shared_ptr<clients::Clients> clients;  // caller-owned; never closed here
  bool no_cache = false;
  std::shared_ptr<const local_search::plans::PreparedNoIndexQuery> prepared_query;
  std::optional<double> deadline_s;  // absolute, on the monotonic clock
  std::optional<std::int64_t> candidate_budget;
  std::optional<std::int64_t> original_candidate_budget;
  bool materialize_fenced_blocks = true;
  // A parent request's recency context (children of a multi-root search).
  std::optional<RecencyRequestContext> recency_context;
  // A child page size for a parent that merges several pages itself.
  std::optional<std::int64_t> result_candidate_top_k;
  local_search::types::CandidateAnnotator candidate_annotator;
  std::shared_ptr<local_search::search::DocumentHeaders> document_headers;
  std::shared_ptr<local_search::search::DocumentAdmissionService> document_admission;
  bool memory_store = false;  // memory's own read path only
};

// What the pipeline driver is handed for one root: every request value mapped onto
// the driver's parameters. The pointers stay valid for the length of the call.
struct PipelineCall {
  std::string query;
  std::string path;
  const config::Config* config = nullptr;
  std::shared_ptr<clients::Clients> clients;
  index_context::IndexContext index_context;
  std::string mode;
  std::int64_t top_k = 10;
  std::int64_t final_candidate_top_k = 10;
  std::optional<std::int64_t> visible_prefix_top_k;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang;
  std::optional<std::vector<std::string>> include_patterns;
  std::optional<std::vector<std::string>> extra_query_terms;
  std::optional<std::int64_t> result_per_file_cap;
  std::optional<double> deadline_s;
  std::shared_ptr<const local_search::plans::PreparedNoIndexQuery> prepared_query;
  std::optional<std::int64_t> candidate_budget;
  std::optional<std::int64_t> original_candidate_budget;
  const RecencyRequestContext* recency_context = nullptr;
  local_search::types::CandidateAnnotator candidate_annotator;
  std::shared_ptr<local_search::search::DocumentHeaders> document_headers;
  std::shared_ptr<local_search::search::DocumentAdmissionService> document_admission;
  std::optional<std::string> project_context;
  bool publishes_page = true;
};

// The project context that applies to a path: its text (none when no context file
// applies), the scopes that contributed, its digest and its root.
struct ProjectContext {
  std::optional<std::string> text;
  std::vector<std::string> scopes;
  std::optional<std::string> hash;
  std::optional<std::string> root;
};

// The stages and services of neighbouring modules. Members are called from the
// stage workers; each must be safe to call from another thread.
struct SearchDependencies {
  // The no-index pipeline of one root. Absent: noindex_pipeline.
  std::function<std::vector<SearchResult>(const PipelineCall&)> pipeline;
  // The project context of a path, at most max_chars of text when given. Absent: no
  // project context anywhere.
  std::function<ProjectContext(const std::string& path, std::optional<std::size_t> max_chars)> project_context;
  // The recency arm: policy, protocol, disabled children and the final-page arm.
  RecencyArm recency = local_recency_arm();
  // One listwise pass of the final model over the window. Absent:
  // final_rerank_candidate_window.
  std::function<std::pair<std::vector<SearchResult>, Json>(
      const std::string& query, const std::vector<SearchResult>& rows, const config::Settings& settings,
      clients::Clients* clients, const std::optional<std::string>& intent, std::optional<double> deadline_s,
      std::int64_t visible_top_k)>
      final_rerank_window;
  // Whether the page answers the query at all: metadata, or none. Absent:
  // noanswer_probe.
  std::function<std::optional<Json>(const std::string& query, const std::vector<SearchResult>& page,
                                    const config::Settings& settings, clients::Clients* clients,
                                    std::optional<double> deadline_s)>
      noanswer_probe;
  // Widens rows touching fenced blocks to the whole block. Absent: page unchanged.
  std::function<std::vector<SearchResult>(const std::vector<SearchResult>& rows, const std::string& search_path,
                                          bool enabled, std::int64_t max_source_bytes)>
      materialize_fenced_return_units;

  // The row metadata loader made of project_context (none without it).
  ProjectContextLoader context_loader() const;
};

// ---- the entry ------------------------------------------------------------------

// Runs one single-root search to completion (see the module comment). Raises
// InvalidArgumentsError for a refused target, ValueError for a bad page size or a
// plan prepared for another project context; any other failure of a stage
// propagates unchanged.
SearchExecution async_search_with_meta(const SearchCall& call, const SearchDependencies& deps);

// The project context of a path from its project's context file (store/project_context).
ProjectContext load_project_context(const std::string& path, std::optional<std::size_t> max_chars);
// The dependencies of a real search: the pipeline's own defaults, fenced return
// units and the project contexts of load_project_context.
SearchDependencies local_search_dependencies();

// One root of a multi-root search as a single-root call: the request's arguments,
// the group's shared plan, the roots' disabled recency context and the page depth.
SearchCall root_search_call(const RootSearchRequest& root);
// The services of a real search over several roots: every root through
// async_search_with_meta with `deps`, one shared plan per group of roots with the
// same project-context digest of `deps` (one group for all when `deps` has no
// project contexts), the recency arm of local_search/recency, the declared-unit
// judge, and the return units of `deps` on the merged page.
MultiRootServices local_multi_root_services(SearchDependencies deps);
// The rows of async_search_with_meta; completeness is on the published report.
std::vector<SearchResult> async_search(const SearchCall& call, const SearchDependencies& deps);

// ---- the pipeline run and the public page capture ----------------------------------

// The values the pipeline stage and the page capture read from the request.
struct PipelineRunValues {
  const SearchCall* call = nullptr;
  const config::Config* config = nullptr;
  const config::Settings* settings = nullptr;
  std::string abs_path;
  std::int64_t top_k = 10;
  std::int64_t candidate_top_k = 10;
  std::int64_t result_top_k = 10;
  const RecencyRequestContext* pipeline_recency_context = nullptr;
  std::optional<std::string> project_context;
  index_context::IndexContext index_context;
};

// The local no-index pipeline (noindex_hybrid_search with its real services) for
// one root.
std::vector<SearchResult> noindex_pipeline(const PipelineCall& call);
// The leading rows the pipeline may treat as the published page: top_k in normal
// mode for a page this search publishes itself, when the query policy allows
// literal discovery and the feedback round is off; else none.
std::optional<std::int64_t> visible_prefix_top_k(const PipelineRunValues& values);
// The driver's arguments for one run with these clients.
PipelineCall pipeline_call(const PipelineRunValues& values, std::shared_ptr<clients::Clients> active_clients);
// Runs the pipeline with the request's clients: a bundle of its own from the
// settings when the caller gave none, a fork when a deadline binds or the mode is
// "ultra" (with the request's settings in ultra), else the caller's bundle. What
// it made it closes, also when the pipeline raises.
std::vector<SearchResult> run_with_request_clients(const PipelineRunValues& values, const SearchDependencies& deps);
// Records the published page into the request's replay capture, when one is open:
// paths once each, one content-hashed chunk record per row.
void capture_public_page(const std::vector<SearchResult>& rows, bool complete, const std::optional<std::string>& reason,
                         const std::string& abs_path, const std::string& mode, std::int64_t result_top_k);

// ---- the final page ---------------------------------------------------------------

struct FinalPageValues {
  std::vector<SearchResult> page_input;
  std::string query;
  std::string path;
  std::string abs_path;
  std::string recency_root;
  std::string mode;
  std::optional<std::string> intent;
  const config::Config* config = nullptr;
  const config::Settings* settings = nullptr;
  std::shared_ptr<clients::Clients> clients;
  std::optional<double> deadline_s;
  std::int64_t result_top_k = 10;
  std::optional<std::int64_t> result_candidate_top_k;
  const RecencyRequestContext* final_recency_context = nullptr;
  bool materialize_fenced_blocks = true;
};

// What the build leaves beside the page.
struct FinalPageOutputs {
  std::optional<nlohmann::ordered_json> recency_diagnostics;
  std::optional<nlohmann::ordered_json> rerank_meta;
  std::optional<nlohmann::ordered_json> noanswer_meta;
  std::vector<SearchResult> candidate_tail;
};

// Turns the pipeline's candidate window into the published page: metadata, final
// recency, the final window rerank (normal document searches), the visible cut,
// published scores and the candidate tail, the no-answer probe and return units.
std::vector<SearchResult> build_final_page(FinalPageValues values, FinalPageOutputs& outputs,
                                           const SearchDependencies& deps);

}  // namespace kavri::search
