// The command's search entries over local search: one root, several roots, and the
// structured piped-record search.

#include <algorithm>
#include <memory>
#include <tuple>

#include "kavri/cli/search/search.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/core/perf.h"
#include "kavri/core/search_trace.h"
#include "kavri/rt/errors.h"
#include "kavri/search/context.h"

namespace kavri::cli::search {

namespace {

// The rows of one search with the verdict of the report it published: the
// request's own report, whatever other requests of the process publish.
template <class Search>
SearchPage page_of(const SearchRequest& request, const CoverageDocument& coverage, Search&& search) {
  // Runs the search inside a capture scope and judges the page from the report caught there. If
  // the search throws, the scope still closes and no page is returned.
  SearchPage page;
  std::optional<nlohmann::ordered_json> report;
  {
    const perf::capture_trace_reports capture;
    page.results = search();
    // Must follow the search and stay inside the block, since the sink belongs to the capture. The
    // report is declared outside so that it outlives the scope.
    report = capture.sink().last();
  }
  std::tie(page.complete, page.degrade_reasons) = ::kavri::search::trace_report_completeness(report);
  // Coverage is computed only when the request asks for it and a callback was supplied; otherwise
  // page.coverage keeps its default.
  if (request.report_coverage && coverage) page.coverage = coverage(report, request.paths);
  return page;
}

}  // namespace

// Returns a closure that owns the dependencies, the multi-root entry and the coverage callback, so
// it can outlive this call and serve many requests.
SearchEntry local_search_entry(::kavri::search::SearchDependencies deps, SearchEntry multi_root,
                               CoverageDocument coverage) {
  return [deps = std::move(deps), multi_root = std::move(multi_root),
          coverage = std::move(coverage)](const SearchRequest& request) -> SearchPage {
    // Anything but exactly one path goes to the multi-root entry, an empty list included. This
    // also guards the front() call below, which is undefined on an empty vector.
    if (request.paths.size() != 1) {
      if (multi_root) return multi_root(request);
      throw rt::RuntimeError("searching several roots at once is not available");
    }
    ::kavri::search::SearchCall call;
    // The request is copied field by field, here and in the multi-root entry. A new request field
    // has to be added in both places, or it is silently ignored for one kind of search.
    call.query = request.query;
    call.path = request.paths.front();
    call.mode = request.mode;
    call.top_k = request.top_k;
    call.config = request.config;
    call.file_type = request.file_type;
    call.path_filters = request.path_filters;
    call.intent = request.intent;
    call.include_patterns = request.include_patterns;
    call.no_cache = request.no_cache;

    // Capturing the local call by reference is fine because page_of invokes the lambda before it
    // returns.
    return page_of(request, coverage, [&] { return ::kavri::search::async_search(call, deps); });
  };
}

SearchEntry local_multi_root_entry(::kavri::search::SearchDependencies deps, CoverageDocument coverage) {
  // The services are built once, when the entry is created, and reused by each request.
  return [services = ::kavri::search::local_multi_root_services(std::move(deps)),
          coverage = std::move(coverage)](const SearchRequest& request) -> SearchPage {
    ::kavri::search::MultiPathRequest multi;
    multi.query = request.query;
    multi.paths = request.paths;
    multi.mode = request.mode;
    multi.top_k = request.top_k;
    multi.config = request.config;
    multi.file_type = request.file_type;
    multi.path_filters = request.path_filters;
    multi.intent = request.intent;
    multi.include_patterns = request.include_patterns;
    multi.no_cache = request.no_cache;

    return page_of(request, coverage, [&] { return ::kavri::search::async_search_multi_path(multi, services); });
  };
}

stdin_records::LocalSearch local_record_search(::kavri::search::SearchDependencies deps) {
  // Returns the search result directly instead of going through page_of, so no completeness
  // verdict or coverage is attached to it.
  return [deps = std::move(deps)](const stdin_records::RecordSearchRequest& request) {
    ::kavri::search::SearchCall call;
    call.query = request.query;
    call.path = request.root;
    call.mode = request.mode;
    call.top_k = request.top_k;
    call.intent = request.intent;
    call.result_per_file_cap = request.result_per_file_cap;
    call.no_cache = request.no_cache;
    call.config = request.config;
    // Without headers the call keeps its default member. With them, a new DocumentHeaders is
    // filled before it is handed over, and shared ownership keeps it alive as long as the call
    // holds it.
    if (request.document_headers) {
      auto headers = std::make_shared<local_search::search::DocumentHeaders>();
      for (const auto& [path, header] : *request.document_headers) headers->set(path, header);
      call.document_headers = std::move(headers);
    }
    call.candidate_annotator = request.candidate_annotator;
    return ::kavri::search::async_search(call, deps);
  };
}

// Repacks the artifact for the trace writer; the destination path travels as a separate argument,
// not as part of the input.
void write_trace_file(const TraceArtifact& artifact) {
  quality_artifacts::SearchTraceInput input;
  input.run_id = artifact.run_id;
  input.query = artifact.query;
  input.mode = artifact.mode;
  input.top_k = artifact.top_k;
  input.results = artifact.results;
  input.trace_report = artifact.trace_report;
  input.trace_level = artifact.trace_level;
  input.source_roots = artifact.source_roots;
  quality_artifacts::write_search_trace(artifact.path, input);
}

SearchServices local_search_services() {
  // Built once and const, so the entries below each receive their own copy instead of one taking
  // it from the others.
  const ::kavri::search::SearchDependencies deps = ::kavri::search::local_search_dependencies();
  SearchServices services;
  const CoverageDocument coverage = ::kavri::search::derived_coverage_document;
  // The multi-root entry is nested in the single-root one, which makes services.search the one
  // door for any number of paths. Both get the same coverage callback, so pages are described
  // alike on either route.
  services.search = local_search_entry(deps, local_multi_root_entry(deps, coverage), coverage);
  services.record_search = local_record_search(deps);
  services.write_trace = write_trace_file;
  return services;
}

}  // namespace kavri::cli::search
