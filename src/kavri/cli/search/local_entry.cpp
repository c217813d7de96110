// The command's search entry over the single-root local search.

#include "kavri/perf.h"
#include "kavri/rt/errors.h"
#include "kavri/cli/search/search.h"

namespace kavri::cli::search {

SearchEntry local_search_entry(::kavri::search::SearchDependencies deps, SearchEntry multi_root,
                               CoverageDocument coverage) {
  return [deps = std::move(deps), multi_root = std::move(multi_root),
          coverage = std::move(coverage)](const SearchRequest& request) -> SearchPage {
    if (request.paths.size() != 1) {
      if (multi_root) return multi_root(request);
      throw rt::RuntimeError("searching several roots at once is not available");
    }
    ::kavri::search::SearchCall call;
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

    SearchPage page;
    std::optional<nlohmann::ordered_json> report;
    {
      // The request's own report, whatever other requests of the process publish.
      const perf::capture_trace_reports capture;
      page.results = ::kavri::search::async_search(call, deps);
      report = capture.sink().last();
    }
    std::tie(page.complete, page.degrade_reasons) = ::kavri::search::trace_report_completeness(report);
    if (request.report_coverage && coverage) page.coverage = coverage(report, request.paths);
    return page;
  };
}

}  // namespace kavri::cli::search
