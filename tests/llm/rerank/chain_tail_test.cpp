/*
 * Tests the stage that may swap a few rows from below the visible page into its back part, using
 * scores conditioned on the top row. Most tests replace the rerank route with scripted clients,
 * which record the query, documents and deadline they were given; the last one goes through a real
 * client bundle and a local server. A result is a pair of rows and JSON metadata. Whenever the
 * stage cannot or does not admit anything, the rows must come back in their original order and the
 * metadata must say why.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kavri/core/request_env.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "model_endpoint_server.h"
#include "scripted_clients.h"

namespace kavri::rerank {
namespace {

using namespace kavri::rerank::testing;
using nlohmann::ordered_json;

// A model name the conditioned pass supports; the gate test sets it against a blank name and a
// jina model, which it refuses.
constexpr const char* kQwen = "Qwen/Qwen3-Reranker-4B";

// Rows named A, B, C, ... (or r0, r1, ... past the alphabet), content "text <name>".
SearchResultRefs rows_named(std::size_t n) {
  SearchResultRefs rows;
  for (std::size_t i = 0; i < n; ++i) {
    // The number past the alphabet is the row's own index, so index 26 is "r26" and the pool test
    // can name row 29 as "r29".
    const std::string name = i < 26 ? std::string(1, static_cast<char>('A' + i)) : "r" + std::to_string(i);
    rows.push_back(make_row(name, "text " + name));
  }
  return rows;
}

// Joins the row names with commas, so that a whole order can be compared as one readable string.
std::string names(const SearchResultRefs& rows) {
  std::string out;
  for (const auto& row : rows) out += (out.empty() ? "" : ",") + row->file_path;
  return out;
}

// Scores every sent document by the row it cites ("[X]" -> by_name[X]).
void score_by_name(ScriptedClients& clients, std::map<std::string, double> by_name) {
  // Documents begin with the name in brackets, as in "[C]\ntext C". Matching on the bracketed form
  // keeps a one-letter name from matching some other part of the text.
  std::map<std::string, double> by_text;
  for (const auto& [name, score] : by_name) by_text["[" + name + "]"] = score;
  clients.score_by_text(std::move(by_text));
}

// The refusals that happen before any request. The candidate count is the number of rows below the
// page, so 8 rows with a page of 4 give 4, and 3 rows with the same page give 0 rather than a
// negative number. A page of one row is refused even with 4 candidates, because it has no row that
// could be displaced. The padded model name is trimmed before it is judged and reported.
TEST(ChainTailAdmissionTest, GatesReturnTheRowsUnchangedWithoutACall) {
  ScriptedClients qwen(rerank_settings(std::string("  ") + kQwen + " "));
  ScriptedClients blank(rerank_settings("   "));
  ScriptedClients jina(rerank_settings("jinaai/jina-reranker-v3"));
  const struct {
    clients::Clients* bundle;
    std::size_t rows;
    std::size_t top_k;
    std::string meta;
  } cases[] = {
      {nullptr, 8, 4, R"({"enabled":true,"model":"","candidates":4,"reason":"model_unsupported"})"},
      {&blank, 8, 4, R"({"enabled":true,"model":"","candidates":4,"reason":"model_unsupported"})"},
      // The model is ruled out before the rows are looked at.
      {&jina, 2, 4, R"({"enabled":true,"model":"jinaai/jina-reranker-v3","candidates":0,"reason":"model_unsupported"})"},
      {&qwen, 5, 1, std::string(R"({"enabled":true,"model":")") + kQwen + R"(","candidates":4,"reason":"insufficient_candidates"})"},
      {&qwen, 3, 4, std::string(R"({"enabled":true,"model":")") + kQwen + R"(","candidates":0,"reason":"insufficient_candidates"})"},
      {&qwen, 4, 4, std::string(R"({"enabled":true,"model":")") + kQwen + R"(","candidates":0,"reason":"insufficient_candidates"})"},
  };
  for (const auto& c : cases) {
    const auto rows = rows_named(c.rows);
    const auto [out, meta] = chain_tail_admission("q", rows, c.bundle, c.top_k);
    EXPECT_EQ(out, rows);
    // Compares the serialized text, so the order of the metadata members is part of what is
    // checked.
    EXPECT_EQ(meta.dump(), c.meta);
  }
  EXPECT_TRUE(qwen.rerank_calls.empty() && blank.rerank_calls.empty() && jina.rerank_calls.empty());
}

// A candidate must beat the weakest unprotected page row by a margin of 0.53. In the first case E
// at 0.9 beats D at 0.1 and takes its place, but F at 0.5 is only 0.2 above C and stays out. In
// the second, G at 0.9 also beats C at 0.3 by 0.6. Admitted rows go to the back of the page,
// displaced rows head the tail, and the rest keep their order.
TEST(ChainTailAdmissionTest, SwapsAtMostTwoUnprotectedRowsForConditionedWinners) {
  const auto rows = rows_named(7);  // page A-D, A and B immune, candidates E-G
  const struct {
    std::map<std::string, double> scores;
    std::string order;
    std::string admitted;
    std::string displaced;
  } cases[] = {
      {{{"C", 0.3}, {"D", 0.1}, {"E", 0.9}, {"F", 0.5}, {"G", 0.4}}, "A,B,C,E,D,F,G", R"(["E"])", R"(["D"])"},
      {{{"C", 0.3}, {"D", 0.1}, {"E", 0.95}, {"F", 0.5}, {"G", 0.9}}, "A,B,E,G,D,C,F", R"(["E","G"])", R"(["D","C"])"},
      // Two swaps at most, though a third candidate would clear the margin too.
      {{{"C", 0.0}, {"D", 0.0}, {"E", 1.0}, {"F", 1.0}, {"G", 1.0}}, "A,B,E,F,D,C,G", R"(["E","F"])", R"(["D","C"])"},
  };
  for (const auto& c : cases) {
    ScriptedClients clients(rerank_settings(kQwen));
    score_by_name(clients, c.scores);
    // Kept in a variable so that the recorded call can be compared with it: the stage has to hand
    // the caller's deadline on unchanged.
    const auto deadline = rt::deadline::Deadline::after(30.0);
    const auto [out, meta] = chain_tail_admission("who wrote it?", rows, &clients, 4, deadline);
    EXPECT_EQ(names(out), c.order);
    EXPECT_EQ(meta["reason"], "admitted");
    EXPECT_EQ(meta["admitted"].dump(), c.admitted);
    EXPECT_EQ(meta["displaced"].dump(), c.displaced);
    for (const auto& row : out) EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end());  // same records
    ASSERT_EQ(clients.rerank_calls.size(), 1u);
    const RouteCall& call = clients.rerank_calls[0];
    // Only the top row is quoted as evidence. B is immune as well, but it appears neither here nor
    // among the documents, which are the two displaceable page rows C and D followed by the
    // candidates E, F and G.
    EXPECT_EQ(call.query, "[QUESTION] who wrote it?\n[EVIDENCE SO FAR] [A]\ntext A\n"
                          "[MISSING] the next fact needed to answer the question");
    ASSERT_EQ(call.documents.size(), 5u);
    EXPECT_EQ(call.documents.front(), "[C]\ntext C");
    EXPECT_EQ(call.documents.back(), "[G]\ntext G");
    EXPECT_EQ(call.deadline, deadline);
  }
}

TEST(ChainTailAdmissionTest, PoolIsTwentyRowsBelowThePageAndTheRestStaysInOrder) {
  const auto rows = rows_named(40);
  ScriptedClients clients(rerank_settings(kQwen));
  std::map<std::string, double> scores;
  // Starts at 5 because the first five rows of a page of ten are immune and are not sent. The 25
  // documents are the page rows 5 to 9 and the pool rows 10 to 29.
  for (std::size_t i = 5; i < 40; ++i) scores[rows[i]->file_path] = 0.1;
  scores["r29"] = 0.9;  // the last row of the pool
  scores["r30"] = 0.99;  // beyond the pool: never sent
  score_by_name(clients, scores);
  const auto [out, meta] = chain_tail_admission("q", rows, &clients, 10);
  ASSERT_EQ(clients.rerank_calls.size(), 1u);
  EXPECT_EQ(clients.rerank_calls[0].documents.size(), 25u);
  EXPECT_EQ(meta["candidates"], 20);
  EXPECT_EQ(meta["admitted"].dump(), R"(["r29"])");
  // The lowest unprotected page row on ties is the one standing last.
  EXPECT_EQ(meta["displaced"].dump(), R"(["J"])");
  ASSERT_EQ(out.size(), 40u);
  // r29 takes the last page slot, J moves to the first slot below the page, and the pool rows r10
  // to r28 each shift down by one, which puts row 28 at index 29.
  EXPECT_EQ(out[9], rows[29]);
  EXPECT_EQ(out[10], rows[9]);
  EXPECT_EQ(out[11], rows[10]);
  EXPECT_EQ(out[29], rows[28]);
  for (std::size_t i = 30; i < 40; ++i) EXPECT_EQ(out[i], rows[i]);
  for (const auto& row : out) EXPECT_FALSE(row->rerank_norm.has_value());  // nothing rescored
}

TEST(ChainTailAdmissionTest, FailedShortAndWeakAnswersKeepTheRows) {
  const auto rows = rows_named(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Answer indices refer to the sent documents: 0 and 1 are the page rows C and D, 2 to 4 are the
  // candidates E, F and G. All five need a finite score, otherwise the stage makes no swap, even
  // if the scores it did get would justify one.
  const struct {
    ScriptedClients::Responder responder;
    std::string reason;
  } cases[] = {
      {[](const RouteCall&) -> Answer { throw rt::RuntimeError("down"); }, "api_error"},
      {[](const RouteCall&) { return Answer{{0, 0.1}, {1, 0.1}, {2, 0.9}, {3, 0.1}}; }, "incomplete_scores"},
      {[&](const RouteCall&) { return Answer{{0, 0.1}, {1, 0.1}, {2, nan}, {3, 0.1}, {4, 0.1}}; }, "incomplete_scores"},
      // Out-of-range indices are skipped, so the set falls short.
      {[](const RouteCall&) { return Answer{{0, 0.1}, {1, 0.1}, {2, 0.9}, {3, 0.1}, {7, 0.1}}; }, "incomplete_scores"},
      // 0.6 does not clear the weakest unprotected row (0.1) by 0.53.
      {[](const RouteCall&) { return Answer{{0, 0.3}, {1, 0.1}, {2, 0.6}, {3, 0.5}, {4, 0.2}}; }, "no_admission"},
  };
  for (const auto& c : cases) {
    rt::log::CaptureSink capture;
    ScriptedClients clients(rerank_settings(kQwen));
    clients.rerank_responder = c.responder;
    const auto [out, meta] = chain_tail_admission("q", rows, &clients, 4);
    EXPECT_EQ(out, rows);
    EXPECT_EQ(meta["reason"], c.reason);
    EXPECT_FALSE(meta.contains("admitted"));
    // A thrown error is logged once, with its type and message; an incomplete or too weak answer
    // shows in the metadata alone.
    if (c.reason == "api_error") {
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].message, "Chain tail admission rerank call failed\nRuntimeError: down");
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

// Through the real model-client bundle and a local rerank server: a short
// answer is refused by the route and the stage keeps its rows.
TEST(ChainTailAdmissionTest, RealRerankEndpoint) {
  using test_support::make_local_rerank;
  test_support::ModelEndpointServer server;
  request_env::use_request_env env{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
  config::Settings settings = rerank_settings(kQwen);
  settings.rerank_url = server.base_url();
  auto bundle = clients::Clients::from_settings(settings);
  const auto rows = rows_named(6);  // page A-D, candidates E and F

  // The scores belong to C, D, E and F in that order. F at 0.95 beats D at 0.1, so it joins the
  // page and D leads the tail.
  server.script("/v1/rerank", {make_local_rerank({0.2, 0.1, 0.05, 0.95})});
  auto [out, meta] = chain_tail_admission("q", rows, bundle.get(), 4);
  EXPECT_EQ(names(out), "A,B,C,F,D,E");
  EXPECT_EQ(meta["reason"], "admitted");
  const auto sent = server.requests("/v1/rerank");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["documents"].size(), 4u);
  EXPECT_NE(sent[0].json()["query"].get<std::string>().find("[EVIDENCE SO FAR] [A]\ntext A"), std::string::npos);

  rt::log::CaptureSink capture;
  // Three scores for four documents. The real route throws on this, so the reason is "api_error"
  // and one record is logged, whereas the scripted clients above pass a short answer through and
  // get "incomplete_scores".
  server.script("/v1/rerank", {make_local_rerank({0.2, 0.1, 0.95})});
  std::tie(out, meta) = chain_tail_admission("q2", rows, bundle.get(), 4);
  EXPECT_EQ(out, rows);
  EXPECT_EQ(meta["reason"], "api_error");
  EXPECT_EQ(capture.records().size(), 1u);
}

}  // namespace
}  // namespace kavri::rerank
