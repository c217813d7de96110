/*
 * Follows one request through local_search_entry to the page it returns, with a scripted pipeline
 * and a scripted coverage callback in place of a real search. Both lambdas record what they are
 * given, so the test can compare the request, the pipeline call and the page. The same request
 * object is changed step by step, so later checks depend on the earlier changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/cli/search/search.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "test_files.h"

namespace kavri::cli::search {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

SearchResult row(const std::string& file, std::optional<Strings> reasons = std::nullopt) {
  SearchResult r(-1, file, "text", std::nullopt, std::nullopt, 1, 1, 0.5);
  r.degrade_reasons = std::move(reasons);
  return r;
}

TEST(LocalSearchEntry, OneRootPageCarriesTheVerdictItsSearchPublished) {
  test_support::TempTree tree("kavri-local-entry");
  const request_env::use_request_env env{request_env::EnvMap{}};
  ::kavri::search::SearchDependencies deps;
  std::vector<::kavri::search::PipelineCall> calls;
  deps.pipeline = [&](const ::kavri::search::PipelineCall& p) {
    calls.push_back(p);
    // Only the first row carries a reason, yet that is enough to make the whole page incomplete
    // below.
    return std::vector<SearchResult>{row("a.md", Strings{"unreadable_paths"}), row("b.md")};
  };
  std::vector<Strings> coverage_paths;
  const SearchEntry entry = local_search_entry(deps, nullptr, [&](const std::optional<Json>& report, const Strings& paths) {
    EXPECT_TRUE(report && report->contains("complete"));
    coverage_paths.push_back(paths);
    return Json{{"derived_coverage", {{"missing", 0}}}};
  });
  SearchRequest request;
  request.query = "error budget";
  request.paths = {tree.root().string()};
  request.mode = "fast";
  request.top_k = 5;
  request.config = config::Config{};
  request.file_type = "md";
  const SearchPage page = entry(request);
  ASSERT_EQ(page.results.size(), 2u);
  EXPECT_FALSE(page.complete);
  EXPECT_EQ(page.degrade_reasons, (Strings{"unreadable_paths"}));
  EXPECT_EQ(page.coverage, (Json{{"derived_coverage", {{"missing", 0}}}}));
  EXPECT_EQ(coverage_paths, (std::vector<Strings>{request.paths}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].top_k, 5);
  EXPECT_EQ(calls[0].file_type, "md");

  // The piped-text search asks for no coverage.
  request.report_coverage = false;
  EXPECT_EQ(entry(request).coverage, Json::object());

  // Several roots go to the multi-root search, never to the first root alone.
  request.paths.push_back(tree.root().string());
  // Both paths name the same directory, so it is the number of paths that selects the multi-root
  // search. This entry was built with nullptr for it, hence the throw.
  EXPECT_THROW(entry(request), rt::RuntimeError);
  const SearchEntry merged = local_search_entry(deps, [](const SearchRequest& r) {
    SearchPage p;
    p.results = {row("merged-" + std::to_string(r.paths.size()))};
    return p;
  });
  EXPECT_EQ(merged(request).results.front().file_path, "merged-2");
  // The two calls are the single-root runs with and without coverage; neither the throwing request
  // nor the merged one reached the pipeline.
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace kavri::cli::search
