/*
 * Covers the final rerank in three parts: how many candidates it takes, which intent it sends and
 * what it returns when the model pass fails. The depth and intent cases are plain calls on
 * settings and rows. The last case runs the real window function against a local test server.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/core/request_env.h"
#include "kavri/search/multi_root.h"
#include "model_endpoint_server.h"

namespace kavri::search {
namespace {

using test_support::ModelEndpointServer;

// The default address serves cases that just need a rerank route to be configured; the window test
// passes its server's own.
config::Settings with_final_model(std::string final_model, std::string url = "http://127.0.0.1:9") {
  config::Settings s;
  s.rerank_url = std::move(url);
  s.rerank_api_format = "tei";
  s.rerank_model = "bge-reranker-v2-m3";
  s.final_rerank_model = std::move(final_model);
  return s;
}

// In normal mode with a route the depth is twice top_k, capped at 50: 10 gives 20, and 30 gives 50
// instead of 60. Code mode has a floor of 20 instead, so 5 gives 20 and 25 stays 25. The fast and
// ultra cases, and normal mode without a route, keep top_k.
TEST(FinalRerankLimit, WindowDepthPerMode) {
  config::Settings no_route;
  no_route.rerank_url = "";
  const struct {
    std::string mode;
    bool code_mode;
    config::Settings settings;
    std::int64_t top_k;
    std::int64_t limit;
  } cases[] = {
      {"normal", false, with_final_model("bge-final"), 10, 20},
      {"normal", false, with_final_model("bge-final"), 1, 2},
      {"normal", false, with_final_model("bge-final"), 25, 50},
      {"normal", false, with_final_model("bge-final"), 30, 50},
      {"normal", false, with_final_model("bge-final"), 50, 50},
      {"normal", false, no_route, 10, 10},
      {"normal", true, with_final_model("bge-final"), 5, 20},
      {"normal", true, no_route, 20, 20},
      {"normal", true, no_route, 25, 25},
      {"fast", false, with_final_model("bge-final"), 10, 10},
      {"ultra", true, with_final_model("bge-final"), 10, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(final_rerank_candidate_limit(c.top_k, c.mode, c.code_mode, c.settings), c.limit)
        << c.mode << " code=" << c.code_mode << " top_k=" << c.top_k;
  }
  // A blank final model falls back to the rerank model; both blank is no model.
  config::Settings blank = with_final_model("   ");
  blank.rerank_model = " ";
  EXPECT_EQ(final_rerank_candidate_limit(10, "normal", false, blank), 10);
}

SearchResult row(std::string path, std::optional<std::string> rerank_intent = std::nullopt) {
  SearchResult r(-1, std::move(path), "alpha text", std::nullopt, std::nullopt, 1, 3, 1.0);
  r.rerank_intent = std::move(rerank_intent);
  return r;
}

// Rows with no intent or an empty one have no vote, so x, none, x and empty still agree on x. Two
// different intents, or none at all, give the caller's value, which may itself be unset.
TEST(FinalRerankWindow, IntentTheRowsAgreeOnElseTheCallers) {
  const std::optional<std::string> caller = "caller";
  EXPECT_EQ(window_rerank_intent({row("a", "x"), row("b"), row("c", "x"), row("d", "")}, caller), "x");
  EXPECT_EQ(window_rerank_intent({row("a", "x"), row("b", "y")}, caller), caller);
  EXPECT_EQ(window_rerank_intent({row("a"), row("b")}, caller), caller);
  EXPECT_EQ(window_rerank_intent({row("a")}, std::nullopt), std::nullopt);
}

// The null argument makes the pass create its own clients. The override turns the rerank cache off
// for as long as env lives. The paths are deliberately out of order: c, a, b in the result shows
// that the input order was kept and not sorted.
TEST(FinalRerankWindow, OwnClientsAndAFailedPassKeepTheInputOrder) {
  ModelEndpointServer server;
  request_env::use_request_env env(request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}});
  // This endpoint kind cannot serve a final model of its own: the pass reports it.
  const std::vector<SearchResult> rows{row("c.md"), row("a.md"), row("b.md")};
  const auto [ordered, meta] = final_rerank_candidate_window(
      "alpha", rows, with_final_model("bge-final", server.base_url()), nullptr, std::nullopt, std::nullopt, 3);
  EXPECT_EQ(meta["enabled"], true) << meta.dump();
  EXPECT_EQ(meta["model"], "bge-final");
  EXPECT_EQ(meta["input_count"], 3);
  EXPECT_FALSE(meta.contains("doc_decision_judge"));  // no judge configured
  ASSERT_EQ(ordered.size(), 3u);
  EXPECT_EQ(ordered[0].file_path, "c.md");
  EXPECT_EQ(ordered[1].file_path, "a.md");
  EXPECT_EQ(ordered[2].file_path, "b.md");
}

}  // namespace
}  // namespace kavri::search
