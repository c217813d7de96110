#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/request_env.h"

namespace kavri::chunk_level_score {
namespace {

using test_support::ModelEndpointServer;

SearchResult row(const std::string& path, const std::string& content, std::int64_t start = 1, double score = 0.0) {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, start, start + 2, score);
}

std::vector<std::string> paths(const std::vector<SearchResult>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

RankByFileOptions no_rerank() {
  RankByFileOptions o;
  o.use_rerank = false;
  return o;
}

TEST(ChunkLevelRankByFileTest, OneRowPerFileScoredOverTheUnionOfItsWindows) {
  // The query's two words sit in different windows of a.py: only the union sees both.
  auto a1 = row("a.py", "def alpha(): pass", 1, 0.1);
  auto a2 = row("a.py", "beta = 2", 10, 0.1);
  auto a3 = row("a.py", "gamma", 20, 0.05);
  a3.vec_score = 0.3;  // the only channel score, above the others' own scores: the best window
  a3.rerank_score = 0.42;
  a3.rerank_norm = 0.9;  // stale, replaced by the file's own (none)
  auto b = row("b.py", "alpha beta", 1, 0.2);
  const std::vector<SearchResult> pool = {a1, a2, a3, b};
  const KeywordWeights weights = {{"alpha", 1.0}, {"beta", 1.0}};
  const auto ranked = chunk_level_rank_by_file("alpha beta", pool, weights, no_rerank());
  ASSERT_EQ(ranked.size(), 2u);
  const bool a_first = ranked[0].file_path == "a.py";
  const SearchResult& top = ranked[a_first ? 0 : 1];
  const SearchResult& other = ranked[a_first ? 1 : 0];
  EXPECT_EQ(other.file_path, "b.py");
  EXPECT_GE(ranked[0].score, ranked[1].score);

  const std::vector<std::string> unions = {"def alpha(): pass\nbeta = 2\ngamma", "alpha beta"};
  lexical_scoring::OptionalTexts languages = {"python", "python"};
  lexical_scoring::Bm25Options bm25_options;
  bm25_options.document_languages = &languages;
  const auto bm25 = lexical_scoring::compute_bm25_scores("alpha beta", unions, bm25_options);
  const WeightPreset& w = presets::W_NO_RERANK_CHANNEL;
  ASSERT_EQ(&select_weight_preset("alpha beta", false, false, true), &w);
  auto composite = [&](std::size_t i, double channel) {
    return 1.0 * w.get("coverage") + bm25[i] * w.get("bm25") + rerank::jaccard_2gram("alpha beta", unions[i]) * w.get("jac") +
           channel * w.get("channel") + query_text_bonus("alpha beta", i == 0 ? "a.py" : "b.py", unions[i], {}, std::nullopt, false);
  };
  EXPECT_EQ(top.start_line, 20);  // the window, not the file's strongest own score
  EXPECT_EQ(top.content, "gamma");
  EXPECT_NEAR(top.score, composite(0, 0.3), 1e-12);
  EXPECT_EQ(top.fts_score, top.score);  // no rerank term to take out
  EXPECT_EQ(top.source_score, top.score);
  EXPECT_EQ(top.vec_score, 0.3);
  EXPECT_EQ(top.rerank_score, 0.42);
  EXPECT_EQ(top.rerank_norm, std::nullopt);
  EXPECT_NEAR(other.score, composite(1, 0.0), 1e-12);
  EXPECT_EQ(pool[2].score, 0.05);  // inputs are never modified

  // Without any channel score the best window is the one with the highest own score,
  // the first of equal ones.
  a3.vec_score = 0.0;
  a1.score = a2.score = 0.9;
  EXPECT_EQ(chunk_level_rank_by_file("alpha beta", {a1, a2, a3}, weights, no_rerank())[0].start_line, 1);
  // Equal composites keep the order in which their paths first appeared.
  EXPECT_EQ(paths(chunk_level_rank_by_file("alpha", {row("z.txt", "alpha"), row("y.txt", "alpha")}, {{"alpha", 1.0}},
                                           no_rerank())),
            (std::vector<std::string>{"z.txt", "y.txt"}));
  // A file with nothing in common with the query scores 0.0 and is dropped.
  EXPECT_EQ(paths(chunk_level_rank_by_file("alpha", {row("n.txt", "zzz"), row("m.txt", "alpha")}, {{"alpha", 1.0}},
                                           no_rerank())),
            (std::vector<std::string>{"m.txt"}));
}

TEST(ChunkLevelRankByFileTest, WeightFallbacksAndTheDocumentHeader) {
  const std::vector<SearchResult> pool = {row("a.txt", "alpha"), row("b.txt", "beta alpha"), row("c.txt", "foo")};
  auto scores_of = [](const std::vector<SearchResult>& ranked) {
    std::vector<std::pair<std::string, double>> out;
    for (const auto& r : ranked) out.emplace_back(r.file_path, r.score);
    return out;
  };
  // Weights from the key order of the raw scores (beta 1.0, alpha 1/1.15), not their values.
  RankByFileOptions from_scores = no_rerank();
  from_scores.keyword_scores = KeywordScores{{"beta", 0.1}, {"alpha", 0.9}};
  const auto by_position = nlp::compute_keyword_weights({"beta", "alpha"});
  EXPECT_EQ(scores_of(chunk_level_rank_by_file("q", pool, {}, from_scores)),
            scores_of(chunk_level_rank_by_file("q", pool, by_position, no_rerank())));
  // Given weights win over raw scores; with neither, the query's distinct words weigh 1.0.
  EXPECT_EQ(scores_of(chunk_level_rank_by_file("q", pool, {{"foo", 1.0}}, from_scores)),
            scores_of(chunk_level_rank_by_file("q", pool, {{"foo", 1.0}}, no_rerank())));
  EXPECT_EQ(scores_of(chunk_level_rank_by_file("Foo  foo bar", pool, {}, no_rerank())),
            scores_of(chunk_level_rank_by_file("Foo  foo bar", pool, {{"foo", 1.0}, {"bar", 1.0}}, no_rerank())));

  // A declared header counts for coverage (and BM25) of its file.
  auto with_header = row("r.txt", "totals below");
  auto second = row("r.txt", "more lines", 9);
  second.document_header = "Title: Budget 2024";
  const auto headed = chunk_level_rank_by_file("budget", {with_header, second, row("s.txt", "budget")}, {{"budget", 1.0}},
                                               no_rerank());
  ASSERT_EQ(headed.size(), 2u);
  const auto bare = chunk_level_rank_by_file("budget", {with_header, row("s.txt", "budget")}, {{"budget", 1.0}},
                                             no_rerank());
  EXPECT_EQ(paths(bare), (std::vector<std::string>{"s.txt"}));
}

TEST(ChunkLevelRankByFileTest, RemoteBatchesKeepTheirPriorAndOneLocalRowMakesTheBatchLocal) {
  auto d1 = row("doc-1", "zzz", 1);
  auto d2 = row("doc-1", "yyy", 5);
  auto d3 = row("doc-2", "xxx");
  for (auto* r : {&d1, &d2, &d3}) {
    r->remote_source_kind = "web";
    r->source_score = 0.01;
  }
  d1.fts_score = 0.2;
  d2.fts_score = 0.6;
  d3.fts_score = 0.4;
  const auto remote = chunk_level_rank_by_file("q", {d1, d2, d3}, {{"q", 1.0}}, no_rerank());
  ASSERT_EQ(paths(remote), (std::vector<std::string>{"doc-1", "doc-2"}));
  // Nothing but the web prior: the largest fts_score of a file's windows, weighted.
  const double prior_w = select_weight_preset("q", true, false, false).get("web_prior");
  ASSERT_GT(prior_w, 0.0);
  EXPECT_NEAR(remote[0].score, 0.6 * prior_w, 1e-12);
  EXPECT_EQ(remote[0].source_score, 0.01);

  auto local = row("l.txt", "zzz");
  const auto mixed = chunk_level_rank_by_file("q", {d1, d2, d3, local}, {{"q", 1.0}}, no_rerank());
  EXPECT_TRUE(mixed.empty());  // no prior for a local batch, and nothing else matches
  const auto mixed_hit = chunk_level_rank_by_file("zzz", {d1, local}, {{"zzz", 1.0}}, no_rerank());
  ASSERT_EQ(mixed_hit.size(), 2u);
  EXPECT_EQ(mixed_hit[0].source_score, mixed_hit[0].score);
}

class ChunkLevelRankByFileEndpointTest : public ::testing::Test {
 protected:
  std::shared_ptr<clients::Clients> make_clients() {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    return clients::Clients::from_settings(s);
  }
  std::size_t rerank_requests() { return server_.requests("/rerank").size(); }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST_F(ChunkLevelRankByFileEndpointTest, EveryWindowIsRerankedOnceAndFoldedPerFile) {
  auto clients = make_clients();
  RankByFileOptions options;
  options.clients = clients.get();
  EXPECT_TRUE(chunk_level_rank_by_file("alpha", {}, {{"alpha", 1.0}}, options).empty());
  EXPECT_EQ(rerank_requests(), 0u);

  // Documents go files first, windows in input order: a.txt@1, a.txt@9, b.txt.
  server_.script("/rerank", {test_support::make_tei_rerank({0.7, 0.2, 0.4})});
  auto a1 = row("a.txt", "alpha one", 1);
  auto a2 = row("a.txt", "alpha two", 9, 0.5);
  a2.vec_score = 0.5;  // the best window, though the other one earned the rerank score
  auto b = row("b.txt", "alpha three");
  const auto ranked = chunk_level_rank_by_file("alpha", {a1, b, a2}, {{"alpha", 1.0}}, options);
  EXPECT_EQ(rerank_requests(), 1u);
  ASSERT_EQ(paths(ranked), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(ranked[0].start_line, 9);
  EXPECT_EQ(ranked[0].rerank_score, 0.7);
  EXPECT_EQ(ranked[0].rerank_norm, 0.7);
  EXPECT_EQ(ranked[1].rerank_score, 0.4);
  const double w_rerank = select_weight_preset("alpha", false, true, true).get("rerank");
  EXPECT_NEAR(ranked[0].score - ranked[0].fts_score, 0.7 * w_rerank, 1e-12);

  // Precomputed scores by file path replace the call, even an empty map; a file
  // without one keeps its window's raw score and gets no norm.
  const PrecomputedFileRerank precomputed = {{"b.txt", 0.9}, {"gone.txt", 1.0}};
  options.precomputed_rerank = &precomputed;
  options.use_rerank = false;
  auto kept_raw = a1;
  kept_raw.rerank_score = 0.33;
  const auto pre = chunk_level_rank_by_file("alpha", {kept_raw, b}, {{"alpha", 1.0}}, options);
  ASSERT_EQ(paths(pre), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(pre[0].rerank_norm, 0.9);
  EXPECT_EQ(pre[1].rerank_score, 0.33);
  EXPECT_EQ(pre[1].rerank_norm, std::nullopt);
  const PrecomputedFileRerank empty;
  options.precomputed_rerank = &empty;
  options.use_rerank = true;
  const auto none = chunk_level_rank_by_file("alpha", {a1, b}, {{"alpha", 1.0}}, options);
  EXPECT_EQ(rerank_requests(), 1u);
  for (const auto& r : none) EXPECT_EQ(r.fts_score, r.score);
}

}  // namespace
}  // namespace kavri::chunk_level_score
