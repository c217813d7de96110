// The pipeline stage of one root (with the model clients it may use) and the
// replay capture of the page a request publishes.

#include <set>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/core/phase1_trace.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/search/entry.h"

namespace kavri::search {

// A value comes back only when every gate passes: normal mode, no explicit candidate count,
// literal discovery applicable under the configured code mode, and ultra feedback off. One failed
// gate means no visible prefix at all.
std::optional<std::int64_t> visible_prefix_top_k(const PipelineRunValues& values) {
  const SearchCall& call = *values.call;
  const config::SearchConfig& search = values.config->search;
  if (call.mode != "normal") return std::nullopt;
  if (call.result_candidate_top_k) return std::nullopt;
  if (!search.query_policy().literal_discovery_applies(search.code_mode)) return std::nullopt;
  if (search.noindex_ultra_feedback_enabled) return std::nullopt;
  return values.top_k;
}

// Joins three sources into one call: the caller's request, the resolved run values and the client
// bundle chosen for this run. The bundle is a parameter of its own because it may be a new one or
// a fork, not the one in the request. The call and config pointers must be set, as they are read
// without a check.
PipelineCall pipeline_call(const PipelineRunValues& values, std::shared_ptr<clients::Clients> active_clients) {
  const SearchCall& call = *values.call;
  PipelineCall out;
  out.query = call.query;
  out.path = call.path;
  out.config = values.config;
  out.clients = std::move(active_clients);
  out.index_context = values.index_context;
  out.mode = call.mode;
  out.top_k = values.top_k;
  out.final_candidate_top_k = values.candidate_top_k;
  out.visible_prefix_top_k = visible_prefix_top_k(values);
  out.file_type = call.file_type;
  out.path_filters = call.path_filters;
  out.intent = call.intent;
  // Code mode and language come from the resolved configuration, not from the request.
  out.code_mode = values.config->search.code_mode;
  out.code_lang = values.config->search.code_lang;
  out.include_patterns = call.include_patterns;
  out.extra_query_terms = call.extra_query_terms;
  out.result_per_file_cap = call.result_per_file_cap;
  out.deadline_s = call.deadline_s;
  out.prepared_query = call.prepared_query;
  out.candidate_budget = call.candidate_budget;
  out.original_candidate_budget = call.original_candidate_budget;
  out.recency_context = values.pipeline_recency_context;
  out.candidate_annotator = call.candidate_annotator;
  out.document_headers = call.document_headers;
  out.document_admission = call.document_admission;
  out.project_context = values.project_context;
  // A request with an explicit candidate count is not marked as publishing a page. The same
  // condition turns the visible prefix off above.
  out.publishes_page = !call.result_candidate_top_k;
  return out;
}

namespace {

// Closes a bundle this stage made, after the run, whether it returned or raised.
struct CloseAfter {
  explicit CloseAfter(std::shared_ptr<clients::Clients> made) : bundle(std::move(made)) {}
  // Copying is ruled out so that one guard closes its bundle exactly once.
  CloseAfter(const CloseAfter&) = delete;
  CloseAfter& operator=(const CloseAfter&) = delete;
  std::shared_ptr<clients::Clients> bundle;
  // A destructor must not throw, least of all while the run's exception is unwinding, since that
  // would end the process.
  ~CloseAfter() {
    try {
      bundle->close();
    } catch (const std::exception&) {  // closing never hides the run's own outcome
    }
  }
};

}  // namespace

// The default pipeline. Query, path, configuration and clients travel as separate arguments, and
// the other values it forwards go into the options. A new field in PipelineCall has to be copied
// here too, or the search never sees it.
std::vector<SearchResult> noindex_pipeline(const PipelineCall& call) {
  local_search::search::NoIndexHybridSearchOptions options;
  options.mode = call.mode;
  options.top_k = call.top_k;
  options.file_type = call.file_type;
  options.path_filters = call.path_filters;
  options.index_context = call.index_context;
  options.intent = call.intent;
  options.code_mode = call.code_mode;
  options.code_lang = call.code_lang;
  options.include_patterns = call.include_patterns;
  options.extra_query_terms = call.extra_query_terms;
  options.result_per_file_cap = call.result_per_file_cap;
  options.deadline_s = call.deadline_s;
  options.prepared_query = call.prepared_query;
  options.candidate_budget = call.candidate_budget;
  options.original_candidate_budget = call.original_candidate_budget;
  options.final_candidate_top_k = call.final_candidate_top_k;
  options.visible_prefix_top_k = call.visible_prefix_top_k;
  options.candidate_annotator = call.candidate_annotator;
  // When there are no headers the option keeps its default, as does the recency context below.
  if (call.document_headers) options.document_headers = call.document_headers->items();
  options.document_admission = call.document_admission;
  options.project_context = call.project_context;
  options.publishes_page = call.publishes_page;
  if (call.recency_context) options.recency_context = *call.recency_context;
  return local_search::search::noindex_hybrid_search(call.query, call.path, *call.config, call.clients, options);
}

// Picks the bundle by case and closes only what was made here: a new bundle when the request has
// none, a fork for a deadline or ultra mode, otherwise the caller's own.
std::vector<SearchResult> run_with_request_clients(const PipelineRunValues& values, const SearchDependencies& deps) {
  // A pipeline given in the dependencies replaces the default one and gets the same client
  // handling.
  const auto& pipeline = deps.pipeline ? deps.pipeline : noindex_pipeline;
  const SearchCall& call = *values.call;
  if (!call.clients) {
    // The guard is destroyed after the return value is built, so the bundle stays open for the
    // whole run.
    CloseAfter owned{clients::Clients::from_settings(*values.settings)};
    return pipeline(pipeline_call(values, owned.bundle));
  }
  if (call.deadline_s || call.mode == "ultra") {
    std::optional<config::Settings> fork_settings;
    // Only ultra mode hands the run's settings to the fork. A fork made just for a deadline passes
    // none.
    if (call.mode == "ultra") fork_settings = *values.settings;
    CloseAfter forked{call.clients->fork_for_stage(fork_settings)};
    return pipeline(pipeline_call(values, forked.bundle));
  }
  // The caller's bundle is left open, because closing it is up to its owner.
  return pipeline(pipeline_call(values, call.clients));
}

// Records the rows of the page as one stage observation, in the order given.
void capture_public_page(const std::vector<SearchResult>& rows, bool complete, const std::optional<std::string>& reason,
                         const std::string& abs_path, const std::string& mode, std::int64_t result_top_k) {
  const auto capture = phase1_trace::current_phase1_capture();
  // With no capture open, the function returns before any hashing is done.
  if (!capture) return;
  phase1_trace::StageObservationInput observation;
  observation.stage = "page";
  const auto corpus_root = capture->corpus_root();
  // The capture's corpus root is preferred; abs_path stands in when it is absent or empty.
  observation.root = corpus_root && !corpus_root->empty() ? corpus_root->string() : abs_path;
  observation.round_id = mode == "ultra" ? 1 : 0;
  observation.plan = "public";
  std::set<std::string> seen;
  std::int64_t rank = 0;
  for (const SearchResult& row : rows) {
    // Files are listed once, by first appearance, while every row becomes a chunk. Rows from
    // a.cpp, b.cpp and a.cpp give two files but three chunks, ranked 1, 2 and 3.
    if (seen.insert(row.file_path).second) observation.files.push_back(row.file_path);
    nlohmann::ordered_json chunk = nlohmann::ordered_json::object();
    chunk["file_path"] = row.file_path;
    chunk["start_line"] = row.start_line;
    chunk["end_line"] = row.end_line;
    // The chunk carries a digest of the content, not the text itself.
    chunk["content_sha256"] = rt::digest::sha256_hex(row.content);
    // An absent value is written as an explicit null, so every chunk has the same keys.
    chunk["source_kind"] = row.source_kind ? nlohmann::ordered_json(*row.source_kind) : nlohmann::ordered_json();
    chunk["extractor"] = row.extractor ? nlohmann::ordered_json(*row.extractor) : nlohmann::ordered_json();
    chunk["rank"] = ++rank;
    observation.chunks.push_back(std::move(chunk));
  }
  observation.metadata = nlohmann::ordered_json::object();
  observation.metadata["source"] = "public_return_units";
  observation.metadata["top_k"] = result_top_k;
  observation.metadata["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json();
  observation.complete = complete;
  capture->capture_stage(observation);
}

}  // namespace kavri::search
