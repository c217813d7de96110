/*
 * Drives the last steps of a search, from ranked rows to the visible page and its candidate tail.
 * The fixture swaps the rerank, no-answer probe and return-unit steps for hooks that log each
 * call, so a test can compare which steps ran, in what order and on how many rows. The build
 * writes the tail and step metadata into an outputs object and returns the page. Config, settings
 * and the probe's answer belong to the fixture and are changed between builds.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/entry.h"
#include "test_files.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Without a fused score the row keeps its plain score when scores are published. No docid is set
// here.
SearchResult row(const std::string& file, double score, std::optional<double> fused = std::nullopt) {
  SearchResult r(-1, file, "text", std::nullopt, std::nullopt, 1, 2, score);
  r.fused_score = fused;
  return r;
}

// Reduces rows to their paths, so that order and membership can be compared in one expectation.
Strings files(const std::vector<SearchResult>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

TEST(PublishFusedScores, StashedScoreReplacesTheRankStubOnce) {
  // Row a takes its stashed 0.42, b has no stash and keeps 0.999998, and c rises from 0.5 to 1.0.
  const std::vector<SearchResult> rows = {row("a", 0.999998, 0.42), row("b", 0.999998), row("c", 0.5, 1.0)};
  const auto once = publish_fused_scores(rows);
  EXPECT_DOUBLE_EQ(once[0].score, 0.42);
  EXPECT_FALSE(once[0].fused_score);
  EXPECT_DOUBLE_EQ(once[1].score, 0.999998);
  EXPECT_DOUBLE_EQ(once[2].score, 1.0);
  EXPECT_EQ(rows[0].fused_score, 0.42);  // the input rows are not changed
  // Publishing clears the stash, so a second pass finds nothing to move and returns equal rows.
  EXPECT_EQ(publish_fused_scores(once), once);
}

// Hooks and page values point back into this object, so a change to config, settings or probe
// takes effect at the next build. The call log grows until a test clears it.
class FinalPageTest : public ::testing::Test {
 protected:
  // The page size is 2, so longer row lists leave a tail. The returned values point to the
  // fixture's config and settings and must not outlive it.
  FinalPageValues values(std::string mode, std::vector<SearchResult> rows) {
    FinalPageValues v;
    v.page_input = std::move(rows);
    v.query = "q";
    v.path = v.abs_path = v.recency_root = "/proj";
    v.mode = std::move(mode);
    v.config = &config;
    v.settings = &settings;
    v.result_top_k = 2;
    return v;
  }

  SearchDependencies recording() {
    SearchDependencies deps;
    deps.final_rerank_window = [this](const std::string&, const std::vector<SearchResult>& window,
                                      const config::Settings&, clients::Clients*, const std::optional<std::string>&,
                                      std::optional<double>, std::int64_t visible_top_k) {
      calls.push_back("rerank:" + std::to_string(window.size()) + ":" + std::to_string(visible_top_k));
      // The window is returned in reverse, which makes a rerank visible in the page order: a to e
      // becomes e to a.
      std::vector<SearchResult> rows(window.rbegin(), window.rend());
      return std::pair{rows, Json{{"enabled", true}}};
    };
    deps.noanswer_probe = [this](const std::string&, const std::vector<SearchResult>& page, const config::Settings&,
                                 clients::Clients*, std::optional<double>) {
      calls.push_back("probe:" + std::to_string(page.size()));
      // Read when the hook runs, so a test can set another answer before it builds the page.
      return probe;
    };
    deps.materialize_fenced_return_units = [this](const std::vector<SearchResult>& page, const std::string&,
                                                  bool enabled, std::int64_t) {
      calls.push_back(std::string("units:") + (enabled ? "on" : "off"));
      // The page passes through unchanged; the log entry records whether fenced-block expansion
      // was switched on.
      return page;
    };
    return deps;
  }

  config::Config config;
  config::Settings settings;
  Strings calls;
  std::optional<Json> probe = Json{{"fired", false}};
};

TEST_F(FinalPageTest, StagesRunByMode) {
  // A rerank address and a final model are both set, so the differences between the cases come
  // from mode, code mode and row count. The hook replaces the real call.
  settings.rerank_url = "http://127.0.0.1:9/rerank";
  settings.final_rerank_model = "final-model";
  // Row d has a fused score of 0.0 and e has none. In fast mode the page is a, b and the tail is
  // c, e: d is dropped from the tail. After the reversing rerank, d stands on the page and stays.
  const std::vector<SearchResult> rows = {row("a", 0.9, 0.5), row("b", 0.8, 0.4), row("c", 0.7, 0.3),
                                          row("d", 0.6, 0.0), row("e", 0.5)};
  // Normal mode reranks and then probes, but a single row skips the rerank. Code mode and fast
  // mode run neither step, and ultra runs just the probe.
  const struct {
    std::string mode;
    bool code_mode;
    std::size_t rows;
    Strings calls;
    Strings page;
    Strings tail;
  } cases[] = {
      {"fast", false, 5, {"units:off"}, {"a", "b"}, {"c", "e"}},
      {"normal", false, 5, {"rerank:5:2", "probe:2", "units:off"}, {"e", "d"}, {"c", "b", "a"}},
      {"normal", false, 1, {"probe:1", "units:off"}, {"a"}, {}},
      {"normal", true, 5, {"units:off"}, {"a", "b"}, {"c", "e"}},
      {"ultra", false, 5, {"probe:2", "units:off"}, {"a", "b"}, {"c", "e"}},
  };
  for (const auto& c : cases) {
    // The log is compared as a whole, so entries from the previous case must go first.
    calls.clear();
    config.search.code_mode = c.code_mode;
    FinalPageOutputs out;
    const auto page =
        build_final_page(values(c.mode, {rows.begin(), rows.begin() + static_cast<long>(c.rows)}), out, recording());
    EXPECT_EQ(calls, c.calls) << c.mode << c.code_mode;
    EXPECT_EQ(files(page), c.page) << c.mode << c.code_mode;
    EXPECT_EQ(files(out.candidate_tail), c.tail) << c.mode << c.code_mode;
    // Rerank metadata must be set exactly when the expected log starts with a rerank. Reading
    // front() relies on each case listing at least one call.
    EXPECT_EQ(out.rerank_meta.has_value(), c.calls.front().starts_with("rerank")) << c.mode;
  }
  // Published scores on the page; the probe's answer is kept.
  FinalPageOutputs out;
  const auto page = build_final_page(values("fast", rows), out, recording());
  EXPECT_DOUBLE_EQ(page[0].score, 0.5);
  // The row came without a docid, so the page derives one from its path.
  EXPECT_EQ(page[0].docid, fallback_docid("a"));

  // A final model name of only spaces is no final model.
  settings.final_rerank_model = "   ";
  // The rerank model must be blank too, because a blank final model falls back to it.
  settings.rerank_model = "   ";
  calls.clear();
  config.search.code_mode = false;
  build_final_page(values("normal", rows), out, recording());
  EXPECT_EQ(calls, (Strings{"probe:2", "units:off"}));
}

// The page of two is probed with one row left for the tail, and a fired answer empties both. The
// probe is also the last call logged, so return units are not built for a page that is thrown
// away.
TEST_F(FinalPageTest, FiredProbeEmptiesPageAndTailButKeepsItsMetadata) {
  settings.rerank_url = "http://127.0.0.1:9/rerank";
  probe = Json{{"fired", true}, {"min_score", 0.2}};
  FinalPageOutputs out;
  const auto page = build_final_page(values("normal", {row("a", 0.9, 0.5), row("b", 0.8), row("c", 0.7)}), out,
                                     recording());
  EXPECT_TRUE(page.empty());
  EXPECT_TRUE(out.candidate_tail.empty());
  EXPECT_EQ(out.noanswer_meta, probe);
  EXPECT_EQ(calls.back(), "probe:2");
}

// Setting result_candidate_top_k marks a child window whose rows are merged later, so row a keeps
// its raw 0.9 and not the fused 0.5. Fenced blocks need both switches: the config turns them on,
// and the value in the request can still turn them off.
TEST_F(FinalPageTest, ChildWindowAndReturnUnitSwitches) {
  config.search.noindex_preserve_fenced_blocks = true;
  FinalPageValues v = values("fast", {row("a", 0.9, 0.5), row("b", 0.8, 0.4), row("c", 0.7, 0.3)});
  v.result_candidate_top_k = 3;
  v.result_top_k = 3;
  FinalPageOutputs out;
  const auto page = build_final_page(v, out, recording());
  EXPECT_EQ(files(page), (Strings{"a", "b", "c"}));
  EXPECT_DOUBLE_EQ(page[0].score, 0.9);  // the merging caller publishes scores
  EXPECT_TRUE(out.candidate_tail.empty());
  EXPECT_EQ(calls, (Strings{"units:on"}));
  calls.clear();
  v.materialize_fenced_blocks = false;
  build_final_page(v, out, recording());
  EXPECT_EQ(calls, (Strings{"units:off"}));
}

// The hook stores the root it was given, so an empty root_seen proves that it was not called. With
// a context set, it receives recency_root and its answer becomes the diagnostics.
TEST_F(FinalPageTest, FinalRecencyRunsOnlyWithItsContext) {
  RecencyRequestContext context;
  SearchDependencies deps;
  std::string root_seen;
  deps.recency.apply_local_recency = [&](const std::vector<SearchResult>&, const std::string& root,
                                         const RecencyRequestContext&) {
    root_seen = root;
    return Json{{"moved_count", 0}};
  };
  FinalPageOutputs without;
  build_final_page(values("fast", {row("a", 0.9), row("b", 0.8)}), without, deps);
  EXPECT_FALSE(without.recency_diagnostics);
  EXPECT_TRUE(root_seen.empty());
  FinalPageValues v = values("fast", {row("a", 0.9), row("b", 0.8)});
  v.final_recency_context = &context;
  FinalPageOutputs with;
  EXPECT_EQ(files(build_final_page(v, with, deps)), (Strings{"a", "b"}));
  EXPECT_EQ(with.recency_diagnostics, (Json{{"moved_count", 0}}));
  EXPECT_EQ(root_seen, "/proj");
}

}  // namespace
}  // namespace kavri::search
