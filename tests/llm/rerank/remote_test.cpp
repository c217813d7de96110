#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/log.h"
#include "scripted_clients.h"

namespace kavri::rerank {
namespace {

using namespace kavri::rerank::testing;

std::vector<std::string> paths(const SearchResultRefs& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row->file_path);
  return out;
}

SearchResultRefs abcde() {
  SearchResultRefs rows;
  for (const char* name : {"A", "B", "C", "D", "E"}) rows.push_back(make_row(name, std::string("text ") + name));
  return rows;
}

TEST(RemoteRerankTest, ScoredHeadFirstByNormUnscoredBehindOnCopies) {
  ScriptedClients clients(rerank_settings("bge-reranker"));
  // B gets no score; D's raw 1.3 is off the unit axis, so it loses its norm too.
  clients.score_by_text({{"[A]", 0.2}, {"[C]", 0.9}, {"[D]", 1.3}, {"[E]", 0.0}});
  auto rows = abcde();
  rows[1]->rerank_score = 0.4;
  rows[1]->rerank_norm = 0.3;
  rows[3]->rerank_norm = 0.8;
  rt::log::CaptureSink quiet;
  const auto [out, ok] = remote_rerank("q", rows, &clients, 20);
  EXPECT_TRUE(ok);
  // A norm of 0 still beats every row without one.
  EXPECT_EQ(paths(out), (std::vector<std::string>{"C", "A", "E", "B", "D"}));
  EXPECT_EQ(out[0]->rerank_score, 0.9);
  EXPECT_EQ(out[0]->rerank_norm, 0.9);
  EXPECT_EQ(out[3]->rerank_score, 0.4);  // unscored: keeps its old raw score, loses its norm
  EXPECT_EQ(out[3]->rerank_norm, std::nullopt);
  EXPECT_EQ(out[4]->rerank_score, 1.3);
  EXPECT_EQ(out[4]->rerank_norm, std::nullopt);
  // Copies: the caller's rows are untouched.
  for (const auto& row : out) EXPECT_TRUE(std::find(rows.begin(), rows.end(), row) == rows.end());
  EXPECT_EQ(rows[1]->rerank_norm, 0.3);
  EXPECT_EQ(rows[3]->rerank_score, 0.0);
}

TEST(RemoteRerankTest, EqualNormsKeepInputOrderAndTheTailStaysAsItWas) {
  ScriptedClients clients(rerank_settings("bge-reranker"));
  clients.score_by_text({{"[A]", 0.2}, {"[B]", 0.2}, {"[C]", 0.9}});
  const auto rows = abcde();
  auto [out, ok] = remote_rerank("q", rows, &clients, 2, nullptr, std::string("why"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(paths(out), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  ASSERT_EQ(clients.rerank_calls.size(), 1u);
  EXPECT_EQ(clients.rerank_calls[0].documents.size(), 2u);
  EXPECT_EQ(clients.rerank_calls[0].query, "<intent>why</intent>\n<query>q</query>");
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(out[i], rows[i]);

  // top_k 0: nothing sent, the rows in their order, and the rerank counts as run.
  std::tie(out, ok) = remote_rerank("q", rows, &clients, 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(out, rows);
  EXPECT_EQ(clients.rerank_calls.size(), 1u);
}

TEST(RemoteRerankTest, ListwiseNormsAreRelativeToThePool) {
  ScriptedClients clients(rerank_settings("jina-reranker-v3"));
  clients.score_by_text({{"[A]", -0.5}, {"[B]", 0.5}, {"[C]", 0.0}});
  const auto rows = abcde();
  const auto [out, ok] = remote_rerank("q", SearchResultRefs(rows.begin(), rows.begin() + 3), &clients);
  EXPECT_TRUE(ok);
  EXPECT_EQ(paths(out), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_EQ(out[0]->rerank_norm, 1.0);
  EXPECT_EQ(out[1]->rerank_norm, 0.5);
  EXPECT_EQ(out[2]->rerank_score, -0.5);
  EXPECT_EQ(out[2]->rerank_norm, 0.0);
}

TEST(RemoteRerankTest, NoUsableScoresGiveTheCallersRowsBack) {
  const auto rows = abcde();
  // Empty input: empty and true, even without a reranker.
  auto [out, ok] = remote_rerank("q", {}, nullptr);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(ok);

  std::tie(out, ok) = remote_rerank("q", rows, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, rows);

  // Completeness required and one head row unscored.
  ScriptedClients partial(rerank_settings("m"));
  partial.score_by_text({{"[A]", 0.5}, {"[B]", 0.6}});
  RemoteRerankOptions complete;
  complete.require_complete_scores = true;
  std::tie(out, ok) = remote_rerank("q", rows, &partial, 3, nullptr, std::nullopt, complete);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, rows);

  // The provider fails: the rows as they were, no new score anywhere.
  ScriptedClients failing(rerank_settings("m"));
  failing.rerank_responder = [](const RouteCall&) -> Answer { throw rt::RuntimeError("rerank endpoint failed"); };
  rt::log::CaptureSink capture;
  std::tie(out, ok) = remote_rerank("q", rows, &failing);
  EXPECT_FALSE(ok);
  EXPECT_EQ(out, rows);
  EXPECT_EQ(capture.records().size(), 1u);

  // A bad source tag is the caller's programming error.
  RemoteRerankOptions bad;
  bad.source = "nowhere";
  EXPECT_THROW(remote_rerank("q", rows, &partial, 3, nullptr, std::nullopt, bad), rt::ValueError);
}

TEST(RemoteRerankTest, RequestCacheSparesRepeatedScoring) {
  ScriptedClients clients(rerank_settings("m"));
  clients.score_by_text({{"[A]", 0.1}, {"[B]", 0.8}});
  const auto rows = abcde();
  RerankCache cache;
  RemoteRerankOptions opts;
  opts.absolute_deadline = rt::deadline::Deadline::after(10);
  remote_rerank("q", {rows[0], rows[1]}, &clients, 20, &cache, std::nullopt, opts);
  const auto [out, ok] = remote_rerank("q", {rows[1], rows[0]}, &clients, 20, &cache);
  EXPECT_TRUE(ok);
  EXPECT_EQ(clients.rerank_calls.size(), 1u);
  EXPECT_EQ(clients.rerank_calls[0].deadline, opts.absolute_deadline);
  EXPECT_EQ(paths(out), (std::vector<std::string>{"B", "A"}));
}

}  // namespace
}  // namespace kavri::rerank
