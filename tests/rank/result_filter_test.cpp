#include "kavri/rank/result_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace kavri::result_filter {
namespace {

using Terms = std::vector<std::string>;

SearchResult row(double score, const std::string& path = "a.txt", const std::string& content = "") {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, 1, 1, score);
}

std::vector<SearchResult> rows(const std::vector<double>& scores) {
  std::vector<SearchResult> out;
  for (double s : scores) out.push_back(row(s));
  return out;
}

TEST(QueryEvidenceTermsTest, Examples) {
  const std::vector<std::pair<std::string, Terms>> cases = {
      {"get_user_by_id", {"get_user_by_id", "user"}},
      {"How does the parser handle NULL values?", {"parser", "handle", "values"}},
      {"e.g. src/main.py line 42", {"e.g", "main.py", "main", "line"}},
      {"2024 and 2024-01-15", {"2024-01-15"}},
      {"foo-", {"foo-"}},
      {"Parser parser PARSER", {"parser"}},
      {"向量检索 怎么 做", {"向量检索", "向量", "量检", "检索", "怎么"}},
      {"", {}},
      {"the and of it", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(detail::query_evidence_terms(query), expected) << query;

  std::string many;
  for (int i = 0; i < 40; ++i) many += "word" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i) + " ";
  const Terms capped = detail::query_evidence_terms(many + "向量检索");
  ASSERT_EQ(capped.size(), 32u);
  EXPECT_EQ(capped.back(), "wordf31");
}

TEST(EvidenceTestsTest, LiteralAndDirectEvidence) {
  const Terms parser = {"parser"};
  EXPECT_TRUE(detail::has_literal_evidence(row(0, "src/SubParsers.py"), parser));
  SearchResult titled = row(0, "x.md");
  titled.title = "The Parser";
  EXPECT_TRUE(detail::has_literal_evidence(titled, parser));
  SearchResult body = row(0, "x.md", "uses a parser");
  body.display_content = "";
  EXPECT_TRUE(detail::has_literal_evidence(body, parser));
  body.display_content = "L1: nothing";
  EXPECT_FALSE(detail::has_literal_evidence(body, parser));
  EXPECT_FALSE(detail::has_literal_evidence(body, {}));

  SearchResult local = row(0.9);
  EXPECT_FALSE(detail::has_scored_direct_evidence(local));  // score alone is no evidence
  local.path_score = 0.2;
  EXPECT_TRUE(detail::has_scored_direct_evidence(local));
  local.path_score = std::nan("");
  local.vec_score = -1;
  EXPECT_FALSE(detail::has_scored_direct_evidence(local));
  local.rerank_norm = 0.1;
  local.rerank_score = -0.8;
  EXPECT_TRUE(detail::has_scored_direct_evidence(local));

  SearchResult remote = row(0.5);
  remote.remote_source_kind = "web";
  remote.fts_score = 5;
  remote.source_score = 0.3;
  remote.remote_meta = nlohmann::ordered_json{{"source_prior", "0.4"}};
  EXPECT_EQ(detail::remote_provider_prior(remote), 0.4);
  remote.remote_meta = nlohmann::ordered_json{{"source_prior", "n/a"}};
  EXPECT_EQ(detail::remote_provider_prior(remote), 0.3);
  remote.remote_meta = nlohmann::ordered_json{{"source_prior", nlohmann::ordered_json::array()}};
  EXPECT_EQ(detail::remote_provider_prior(remote), 0.3);
  remote.remote_meta = nlohmann::ordered_json("not a mapping");
  EXPECT_EQ(detail::remote_provider_prior(remote), 0.3);
  remote.remote_meta = nlohmann::ordered_json{{"source_prior", std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(detail::remote_provider_prior(remote), 0.0);
  remote.remote_meta = nlohmann::ordered_json{{"source_prior", 0.0}};
  EXPECT_FALSE(detail::has_scored_direct_evidence(remote));  // a large fts_score does not count

  for (auto [value, expected] : std::vector<std::pair<nlohmann::ordered_json, double>>{
           {nullptr, 0.0}, {"abc", 0.0}, {0.7, 0.7}, {"0.7", 0.7}, {"inf", 0.0}}) {
    remote.remote_meta = nlohmann::ordered_json{{"direct_evidence_score", value}};
    EXPECT_EQ(detail::remote_direct_evidence(remote), expected) << value.dump();
  }
  remote.remote_meta = nlohmann::ordered_json::object();
  EXPECT_EQ(detail::remote_direct_evidence(remote), 0.0);

  SearchResult stub = row(0.9);
  stub.fused_score = 0.0;
  EXPECT_EQ(detail::page_axis_score(stub), 0.0);
}

TEST(AutocutTest, CutsAtCliffsAndKeepsSmoothCurves) {
  struct Case {
    std::vector<double> scores;
    std::int64_t min_results;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {{}, 0, 0},
      {{0.5}, 0, 1},
      {{0.9, 0.2}, 0, 2},
      {{0.5, 0.5, 0.5}, 0, 3},
      {{0.8, 0.7, 0.6, 0.5, 0.4, 0.3, 0.2, 0.1}, 0, 8},
      {{0.9, 0.85, 0.8, 0.3, 0.28}, 0, 3},  // hard cliff
      {{0.9, 0.85, 0.8, 0.3, 0.28}, 4, 4},
      {{0.9, 0.85, 0.8, 0.3, 0.28}, 9, 5},
      {{1.0, 0.9, 0.6, 0.55, 0.5, 0.45, 0.4, 0.25}, 0, 7},  // soft cut at the largest proposal
      {{1.0, 0.95, 0.9, 0.6, 0.55, 0.5, 0.45, 0.4}, 0, 8},  // no row below 30 %
      {{0.0, -0.5, -2.0, -2.1}, 0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autocut_filter(rows(c.scores), 0.01, c.min_results).size(), c.kept)
        << ::testing::PrintToString(c.scores) << " min " << c.min_results;
  }
}

TEST(AutocutTest, RecallFloorOfTheFinalPage) {
  for (auto [top_k, floor] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-1, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}, {5, 3}, {10, 3}, {20, 3}, {24, 3}, {25, 4}, {33, 5}, {41, 6},
           {50, 7}, {100, 13}}) {
    EXPECT_EQ(final_autocut_min_results(top_k), floor) << top_k;
  }
}

}  // namespace
}  // namespace kavri::result_filter

namespace kavri::result_filter {
namespace {

TEST(WeakEvidenceFilterTest, KeepsOrDropsTheWholePage) {
  const std::string query = "vector retrieval";
  const std::string signed_model = "jinaai/jina-reranker-v3.5";
  EXPECT_TRUE(weak_evidence_filter(query, {}).empty());

  // A literal hit in the last row's path saves every row, whatever the rerank says.
  std::vector<SearchResult> page;
  for (int i = 0; i < 10; ++i) {
    SearchResult r(-1, "doc" + std::to_string(i) + ".md", "unrelated", std::nullopt, std::nullopt, 1, 1, 0.5);
    r.rerank_norm = 0.1;
    r.rerank_score = -0.9;
    page.push_back(r);
  }
  EXPECT_TRUE(weak_evidence_filter(query, page, 0.1, 0.15, signed_model).empty());
  page.back().file_path = "src/vector.py";
  EXPECT_EQ(weak_evidence_filter(query, page, 0.1, 0.15, signed_model).size(), 10u);
  page.back().file_path = "doc9.md";

  // A reranked page is judged on its raw maximum only under a backstop model.
  EXPECT_EQ(weak_evidence_filter(query, page).size(), 10u);
  EXPECT_EQ(weak_evidence_filter(query, page, 0.1, 0.15, "bge-reranker-v2-m3").size(), 10u);
  page[3].rerank_score = 0.15;
  EXPECT_EQ(weak_evidence_filter(query, page, 0.1, 0.15, signed_model).size(), 10u);
  page[3].rerank_score = 0.149;
  EXPECT_TRUE(weak_evidence_filter(query, page, 0.1, 0.15, signed_model).empty());

  // Only reranked rows count on that branch, however strong the others look.
  std::vector<SearchResult> mixed = {page[0], row(0.9)};
  mixed[0].rerank_score = 0.01;
  mixed[1].fts_score = 0.9;
  EXPECT_TRUE(weak_evidence_filter(query, mixed, 0.1, 0.15, signed_model).empty());

  // Non-finite rerank scores count as no rerank at all.
  std::vector<SearchResult> nan_page = {row(0.9)};
  nan_page[0].rerank_norm = 0.5;
  nan_page[0].rerank_score = std::nan("");
  EXPECT_TRUE(weak_evidence_filter(query, nan_page, 0.1, 0.15, signed_model).empty());
  nan_page[0].vec_score = 0.3;
  EXPECT_EQ(weak_evidence_filter(query, nan_page, 0.1, 0.15, signed_model).size(), 1u);

  // Without rerank: direct evidence and the page score decide; fused_score is not read.
  std::vector<SearchResult> plain = {row(0.9), row(0.9)};
  EXPECT_TRUE(weak_evidence_filter(query, plain).empty());
  plain[1].vec_score = 0.3;
  plain[0].score = 0.1;
  plain[1].score = 0.05;
  EXPECT_EQ(weak_evidence_filter(query, plain).size(), 2u);
  plain[0].score = 0.09;
  plain[0].fused_score = 0.9;
  EXPECT_TRUE(weak_evidence_filter(query, plain).empty());

  // Remote rows need a positive provider prior.
  std::vector<SearchResult> remote = {row(0.5)};
  remote[0].remote_source_kind = "web";
  remote[0].fts_score = 0.8;
  EXPECT_TRUE(weak_evidence_filter(query, remote).empty());
  remote[0].remote_meta = nlohmann::ordered_json{{"source_prior", 0.2}};
  EXPECT_EQ(weak_evidence_filter(query, remote).size(), 1u);
}


std::vector<double> axis(const std::vector<SearchResult>& page) {
  std::vector<double> out;
  for (const auto& r : page) out.push_back(detail::page_axis_score(r));
  return out;
}

TEST(TailQualityFilterTest, HeadStaysAndTailNeedsTheFloorOrEvidence) {
  EXPECT_TRUE(tail_quality_filter("q", {}).empty());
  // A page no longer than the head, or a gate switched off, comes back whole.
  EXPECT_EQ(axis(tail_quality_filter("q", rows({1.0, 0.0, 0.0}))), (std::vector<double>{1.0, 0.0, 0.0}));
  for (std::int64_t off : {0, -1}) {
    TailQualityOptions o;
    o.protected_results = off;
    EXPECT_EQ(tail_quality_filter("q", rows({1.0, 0.0, 0.0, 0.0, 0.0}), o).size(), 5u);
  }
  // Floor 0.5 of the best: 0.6 and exactly 0.5 stay, 0.4 and 0.3 go, and the
  // survivors keep their order with nothing filled in.
  EXPECT_EQ(axis(tail_quality_filter("q", rows({1.0, 0.9, 0.8, 0.4, 0.6, 0.5, 0.3}))),
            (std::vector<double>{1.0, 0.9, 0.8, 0.6, 0.5}));
  // The page maximum counts the head, and fused_score is the axis when present.
  auto seats = rows({0.1, 0.1, 0.1, 0.1, 0.1});
  seats[0].fused_score = 1.0;
  seats[3].fused_score = 0.6;
  seats[4].fused_score = 0.4;
  EXPECT_EQ(tail_quality_filter("q", seats).size(), 4u);
  // Every score 0.0, or a ratio of 0: an infinite floor, so tail rows need evidence.
  EXPECT_EQ(tail_quality_filter("q", rows({0.0, 0.0, 0.0, 0.0})).size(), 3u);
  TailQualityOptions zero_ratio;
  zero_ratio.relative_floor_ratio = 0.0;
  EXPECT_EQ(tail_quality_filter("q", rows({1.0, 1.0, 1.0, 1.0}), zero_ratio).size(), 3u);
}

TEST(TailQualityFilterTest, EvidenceRescuesRowsBelowTheFloor) {
  const auto weak = [](auto&& change) {
    auto page = rows({1.0, 1.0, 1.0, 0.1});
    change(page[3]);
    return page;
  };
  const auto kept = [](const std::vector<SearchResult>& page, bool allow_raw = false) {
    TailQualityOptions o;
    o.allow_raw_evidence_with_low_rerank = allow_raw;
    return tail_quality_filter("parser handle", page, o).size() == 4;
  };
  // A literal term keeps the row even with the worst model verdict.
  EXPECT_TRUE(kept(weak([](SearchResult& r) {
    r.file_path = "src/parser.py";
    r.rerank_norm = 0.0;
  })));
  // A low verdict decides unless raw evidence may override it; 0.05 is enough.
  const auto low = weak([](SearchResult& r) {
    r.rerank_norm = 0.04;
    r.fts_score = 0.9;
  });
  EXPECT_FALSE(kept(low));
  EXPECT_TRUE(kept(low, true));
  EXPECT_TRUE(kept(weak([](SearchResult& r) { r.rerank_norm = 0.05; })));
  // Without a verdict, the best local raw value must reach 0.1.
  EXPECT_TRUE(kept(weak([](SearchResult& r) { r.path_score = 0.1; })));
  EXPECT_FALSE(kept(weak([](SearchResult& r) {
    r.source_score = r.fts_score = r.vec_score = 0.09;
    r.path_score = 0.09;
  })));
  // A remote row's lexical axis is no evidence; its provider values are.
  EXPECT_FALSE(kept(weak([](SearchResult& r) {
    r.remote_source_kind = "web";
    r.fts_score = 0.9;
  })));
  EXPECT_TRUE(kept(weak([](SearchResult& r) {
    r.remote_source_kind = "web";
    r.remote_meta = nlohmann::ordered_json{{"direct_evidence_score", 0.2}};
  })));
}

}  // namespace
}  // namespace kavri::result_filter
