// The bounded page merge: fill before evict, the protected head, the margin, the
// weakest measured tail row, unmeasured rows that are never evicted, the sample
// caps, and the margin each reranker family gets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kavri/search/bridge_chain/bridge_chain.h"

namespace kavri::bridge_chain {
namespace {

using Strings = std::vector<std::string>;

SearchResult row(const std::string& path, double rerank, double score = 0.5) {
  SearchResult r(-1, path, "text of " + path, std::nullopt, std::nullopt, 1, 3, score);
  r.rerank_score = rerank;
  return r;
}

std::vector<SearchResult> page_of(std::size_t n, double rerank = 0.9) {
  std::vector<SearchResult> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(row("p" + std::to_string(i), rerank));
  return out;
}

Strings paths(const std::vector<SearchResult>& rows) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.file_path);
  return out;
}

MergeOptions opts(std::int64_t top_k, double margin = 0.0, std::int64_t max_evictions = 2) {
  MergeOptions o;
  o.top_k = top_k;
  o.measured = [](const SearchResult& r) { return r.extractor != std::optional<std::string>("bridge_rescue"); };
  o.eviction_margin = margin;
  o.max_evictions = max_evictions;
  return o;
}

TEST(MergeBridgeAdmissions, NothingAdmittedCutsThePageAndKnownUnitsAreNotQueued) {
  const auto [page, meta] = merge_bridge_admissions(page_of(12), {}, opts(10));
  EXPECT_EQ(paths(page), paths(page_of(10)));
  EXPECT_EQ(meta.dump(), R"({"queued":0,"filled":0,"evictions":[]})");

  // Same unit as a page row (other text and scores): not queued.
  SearchResult again = row("p1", 5.0);
  again.content = "re-rendered";
  const auto [same, same_meta] = merge_bridge_admissions(page_of(3), {again}, opts(10));
  EXPECT_EQ(paths(same), (Strings{"p0", "p1", "p2"}));
  EXPECT_EQ(same_meta["queued"], 0);
}

TEST(MergeBridgeAdmissions, FreeSeatsFillFirstThenOnlyTheTailIsReplaced) {
  const std::vector<SearchResult> admitted = {row("b0", 0.1), row("b1", 0.2), row("b2", 0.3), row("b3", 0.95)};
  auto first = page_of(7);
  first[2].rerank_score = 0.01;  // weak, but in the head
  const auto [page, meta] = merge_bridge_admissions(first, admitted, opts(10));
  // b0..b2 fill seats 7..9; seat 7 is head, so b3 evicts b1, the weakest tail row.
  EXPECT_EQ(paths(page), (Strings{"p0", "p1", "p2", "p3", "p4", "p5", "p6", "b0", "b3", "b2"}));
  EXPECT_EQ(meta["filled"], 3);
  EXPECT_EQ(meta["queued"], 4);
  EXPECT_EQ(meta["evictions"].dump(), R"([{"in":"b3","in_score":0.95,"out":"b1","out_score":0.2}])");
  for (std::size_t i = 7; i < 10; ++i) EXPECT_TRUE(page[i].bridge_admitted);
  EXPECT_FALSE(admitted[3].bridge_admitted);  // the caller's rows stay as they were
  EXPECT_FALSE(page[0].bridge_admitted);

  // top_k 1: the whole page is tail.
  const auto [one, one_meta] = merge_bridge_admissions({row("p0", 0.2)}, {row("b", 0.3)}, opts(1));
  EXPECT_EQ(paths(one), Strings{"b"});
}

TEST(MergeBridgeAdmissions, TheMarginDecidesAndBlockedComparisonsAreSampled) {
  auto full = page_of(10);
  full[8].rerank_score = 0.50;
  const auto [page, meta] = merge_bridge_admissions(full, {row("weak", 0.55), row("strong", 0.75)}, opts(10, 0.10));
  EXPECT_EQ(page[8].file_path, "strong");
  EXPECT_EQ(meta["blocked_evictions"].dump(), R"([{"in":"weak","in_score":0.55,"out":"p8","out_score":0.5}])");

  // Margin 0.0: an equal score evicts. Scores are rounded to 4 decimals.
  auto equal = page_of(10, 0.123456);
  const auto [even, even_meta] = merge_bridge_admissions(equal, {row("b", 0.123456)}, opts(10));
  EXPECT_EQ(even[8].file_path, "b");
  EXPECT_EQ(even_meta["evictions"][0]["in_score"].get<double>(), 0.1235);

  // Six rows that fail the margin: only four are recorded.
  std::vector<SearchResult> losers;
  for (int i = 0; i < 6; ++i) losers.push_back(row("l" + std::to_string(i), 0.1));
  const auto [kept, blocked_meta] = merge_bridge_admissions(page_of(10), losers, opts(10, 0.1));
  EXPECT_EQ(paths(kept), paths(page_of(10)));
  EXPECT_EQ(blocked_meta["blocked_evictions"].size(), 4u);
  EXPECT_TRUE(blocked_meta["evictions"].empty());
}

TEST(MergeBridgeAdmissions, EvictionLimitAndZeroEvictions) {
  std::vector<SearchResult> winners;
  for (int i = 0; i < 4; ++i) winners.push_back(row("w" + std::to_string(i), 2.0));
  winners.push_back(row("loser", 0.0));
  const auto [page, meta] = merge_bridge_admissions(page_of(10), winners, opts(10));
  EXPECT_EQ(meta["evictions"].size(), 2u);
  EXPECT_FALSE(meta.contains("blocked_evictions"));  // later rows are not compared at all
  EXPECT_EQ(page[8].file_path, "w0");
  EXPECT_EQ(page[9].file_path, "w1");

  const auto [none, none_meta] = merge_bridge_admissions(page_of(10), winners, opts(10, 0.0, 0));
  EXPECT_EQ(paths(none), paths(page_of(10)));
  EXPECT_TRUE(none_meta["evictions"].empty());
  EXPECT_FALSE(none_meta.contains("blocked_evictions"));
}

TEST(MergeBridgeAdmissions, UnmeasuredTailRowsAreNeverEvictedAndTiesGoByPageScoreThenPosition) {
  auto tail = page_of(10);
  tail[8] = row("rescued", 0.0);
  tail[8].extractor = "bridge_rescue";
  tail[9].rerank_score = -0.30;  // measured, weak
  const auto [page, meta] = merge_bridge_admissions(tail, {row("b0", 0.1), row("b1", 0.1)}, opts(10));
  EXPECT_EQ(page[8].file_path, "rescued");
  EXPECT_EQ(meta["protected_unmeasured"].dump(), R"(["rescued"])");
  // b0 evicts the -0.30 row; b1 then meets b0, a measured tail row now, and evicts
  // it at margin 0.
  EXPECT_EQ(page[9].file_path, "b1");
  EXPECT_EQ(meta["evictions"][0]["out"], "p9");
  EXPECT_EQ(meta["evictions"][1]["out"], "b0");

  auto all_unmeasured = page_of(10);
  for (int i : {8, 9}) all_unmeasured[i].extractor = "bridge_rescue";
  const auto [same, same_meta] = merge_bridge_admissions(all_unmeasured, {row("b", 9.0)}, opts(10));
  EXPECT_EQ(paths(same), paths(page_of(10)));
  EXPECT_EQ(same_meta.dump(),
            R"({"queued":1,"filled":0,"evictions":[],"protected_unmeasured":["p8","p9"]})");

  auto ties = page_of(10);
  ties[8] = row("high", 0.2, 0.5);
  ties[9] = row("low", 0.2, 0.4);
  EXPECT_EQ(merge_bridge_admissions(ties, {row("b", 1.0)}, opts(10)).first[9].file_path, "b");
  ties[9].score = 0.5;
  EXPECT_EQ(merge_bridge_admissions(ties, {row("b", 1.0)}, opts(10)).first[8].file_path, "b");
}

TEST(EvictionMargin, FollowsTheRerankersScoreAxis) {
  EXPECT_EQ(eviction_margin(std::nullopt), 0.0);
  EXPECT_EQ(eviction_margin(std::string()), 0.0);
  EXPECT_EQ(eviction_margin(std::string("bge-reranker-v2-m3")), 0.0);
  EXPECT_EQ(eviction_margin(std::string("jinaai/jina-reranker-v2-base-multilingual")),
            BRIDGE_LISTWISE_EVICTION_MARGIN);
}

}  // namespace
}  // namespace kavri::bridge_chain
