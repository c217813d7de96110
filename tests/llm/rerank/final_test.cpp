/*
 * Tests the last ordering step before results are shown. Without a final model the window is
 * sorted by primary scores, which are reused or fetched as needed; with one, a first pass permutes
 * the window and, for a supported model and a given page size, a second pass conditioned on the
 * top row may reorder the page and swap in tail rows. A third call with wider evidence follows
 * when the second admits nothing. Scripted responders are consumed in call order, so their
 * sequence in a test mirrors these passes. Failures fall back to the last good order and leave a
 * reason in the diagnostics.
 */
#include <gtest/gtest.h>

#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "scripted_clients.h"

namespace kavri::rerank {
namespace {

using namespace kavri::rerank::testing;
using nlohmann::ordered_json;
using Responder = ScriptedClients::Responder;

// Used as the final model where the chain pass is wanted; a bge final model gets the first pass
// alone.
constexpr const char* kQwen = "Qwen/Qwen3-Reranker-4B";

// Row i is named "r<i>" with content "text <i>", so a document reads "[r0]\ntext 0", which is 11
// characters long. The evidence_chars values below rest on that length.
SearchResultRefs window(std::size_t n) {
  SearchResultRefs rows;
  for (std::size_t i = 0; i < n; ++i) rows.push_back(make_row("r" + std::to_string(i), "text " + std::to_string(i)));
  return rows;
}

// The answer that lists `order` with the given scores, as the route hands it back.
Responder respond(Answer answer) {
  // The answer is moved into the closure, because the responder is called long after this function
  // has returned.
  return [answer = std::move(answer)](const RouteCall&) { return answer; };
}
// Positions in this order, scored from 1.0 down.
Responder respond_order(const std::vector<std::int64_t>& order) {
  Answer answer;
  double score = 1.0;
  // The subtraction happens before the value is stored, so the first position gets 0.99 and the
  // next 0.98. The scores stay strictly decreasing, which leaves no ties.
  for (std::int64_t pos : order) answer.push_back({pos, score -= 0.01});
  return respond(answer);
}
Responder fail() {
  // The return type has to be spelled out: the body only throws, so it would otherwise be deduced
  // as void and not fit the responder type.
  return [](const RouteCall&) -> Answer { throw rt::RuntimeError("down"); };
}

// Translates an output order into input indices by comparing the row references. A row that is a
// copy matches nothing and adds no index, so the result can be shorter than the output; one test
// uses this to show that records were copied.
std::vector<std::size_t> positions_of(const SearchResultRefs& out, const SearchResultRefs& rows) {
  std::vector<std::size_t> p;
  for (const auto& row : out)
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i] == row) p.push_back(i);
  return p;
}

// Builds options with a page size and the chain pass on by default. An empty size means no page
// was given.
FinalRerankOptions page_of(std::optional<std::size_t> k, bool chain = true) {
  FinalRerankOptions o;
  o.visible_top_k = k;
  o.chain_conditioned = chain;
  return o;
}

TEST(FinalRerankTest, NoModelLeavesTheWindowAlone) {
  const auto rows = window(3);
  // Both model names are blank but not empty, so they have to be trimmed before the stage can tell
  // that no model is set. A null bundle must lead to the same diagnostics.
  auto s = rerank_settings("  ", " ");
  ScriptedClients clients(s);
  for (clients::Clients* bundle : {static_cast<clients::Clients*>(&clients), static_cast<clients::Clients*>(nullptr)}) {
    const auto [out, diag] = final_rerank_results("q", rows, bundle);
    EXPECT_EQ(out, rows);
    EXPECT_EQ(diag.dump(), R"({"enabled":false,"model":"","input_count":3,"reason":"model_unavailable"})");
  }
  EXPECT_TRUE(clients.rerank_calls.empty() && clients.final_calls.empty());
}

// With no final model the window is sorted by the primary scores. All three rows already carry
// one, so 0.9, 0.5 and 0.2 give r1, r2, r0 without a request. The page size of 2 does not cut the
// result: three rows come back.
TEST(FinalRerankTest, PrimaryRefreshReusesCarriedScores) {
  auto rows = window(3);
  const double carried[] = {0.2, 0.9, 0.5};
  for (std::size_t i = 0; i < 3; ++i) {
    rows[i]->rerank_score = carried[i];
    rows[i]->rerank_norm = carried[i];
  }
  // Nothing is scripted: a call to the route would fail.
  ScriptedClients clients(rerank_settings(" bge-reranker "));
  auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(2));
  EXPECT_TRUE(clients.rerank_calls.empty());
  EXPECT_EQ(diag.dump(), R"({"enabled":true,"model":"bge-reranker","input_count":3,"reason":"primary_scores_reused"})");
  EXPECT_EQ(positions_of(out, rows), std::vector<std::size_t>{});  // copies, not the input records
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0]->file_path, "r1");
  EXPECT_EQ(out[1]->file_path, "r2");
  EXPECT_EQ(out[2]->file_path, "r0");
}

// The reason tells how many scores could be reused. With the bge model, rows that carry a score
// are not sent again, so one carried row out of three leaves two to send. The jina model scores
// rows relative to each other, so old scores cannot be mixed with new ones and the whole window is
// sent although all three rows carry a score.
TEST(FinalRerankTest, PrimaryRefreshReasons) {
  struct Case {
    std::string model;
    std::size_t carrying;  // rows 0..carrying-1 carry a score
    std::size_t window;
    std::string reason;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"bge-reranker", 1, 3, "primary_scores_partially_reused", 2},
      {"bge-reranker", 0, 3, "primary_scores_refreshed", 3},
      {"bge-reranker", 0, 1, "primary_scores_refreshed", 1},  // no two-row minimum here
      {"bge-reranker", 0, 0, "primary_scores_reused", 0},
      {"jina-reranker-v3.5", 3, 3, "listwise_scores_refreshed", 3},
      {"jina-reranker-v3.5", 0, 0, "listwise_scores_refreshed", 0},
  };
  for (const auto& c : cases) {
    auto rows = window(c.window);
    for (std::size_t i = 0; i < c.carrying; ++i) {
      rows[i]->rerank_score = 0.5;
      rows[i]->rerank_norm = 0.5;
    }
    ScriptedClients clients(rerank_settings(c.model));
    // The key "text" occurs in each row's document, so they all get 0.3 and the case turns on the
    // count sent, not on the order.
    clients.score_by_text({{"text", 0.3}});
    const auto [out, diag] = final_rerank_results("q", rows, &clients);
    EXPECT_EQ(diag["reason"], c.reason) << c.model << " " << c.window;
    EXPECT_EQ(out.size(), c.window);
    // No recorded call counts as zero sent; reading the first call without this check would be out
    // of bounds for the fully reused and empty windows.
    const std::size_t sent = clients.rerank_calls.empty() ? 0 : clients.rerank_calls[0].documents.size();
    EXPECT_EQ(sent, c.sent) << c.reason;
  }

  // A primary model named without an endpoint: enabled, but the scores stay incomplete.
  auto no_url = rerank_settings("bge-reranker");
  no_url.rerank_url = "";
  ScriptedClients clients(no_url);
  const auto rows = window(2);
  const auto [out, diag] = final_rerank_results("q", rows, &clients);
  EXPECT_EQ(out, rows);
  EXPECT_EQ(diag["enabled"], true);
  EXPECT_EQ(diag["reason"], "primary_scores_incomplete");
}

TEST(FinalRerankTest, FinalModelFailuresKeepTheInputOrder) {
  const auto rows = window(3);
  rt::log::CaptureSink capture;

  ScriptedClients one(rerank_settings("bge", kQwen));
  // One row cannot be reordered, so the final model is not asked. The primary refresh has no such
  // minimum and does send a single row.
  auto [out, diag] = final_rerank_results("q", window(1), &one);
  EXPECT_EQ(diag["reason"], "insufficient_candidates");
  EXPECT_TRUE(one.final_calls.empty());

  // The real route refuses a TEI endpoint asked for another model, and a final
  // model without an endpoint.
  auto tei = rerank_settings("bge", kQwen);
  tei.rerank_api_format = "tei";
  auto no_url = rerank_settings("bge", kQwen);
  no_url.rerank_url = "";
  for (const auto& settings : {tei, no_url}) {
    ScriptedClients clients(settings);
    std::tie(out, diag) = final_rerank_results("q", rows, &clients);
    EXPECT_EQ(out, rows);
    EXPECT_EQ(diag.dump(), ordered_json({{"enabled", true}, {"model", kQwen}, {"input_count", 3},
                                         {"reason", "api_error"}}).dump());
  }
  // One record per refused setting, in loop order. The sink stays open for the rest of the test,
  // so the count of two at the end shows that the invalid answers added none.
  ASSERT_EQ(capture.records().size(), 2u);
  EXPECT_EQ(capture.records()[0].message,
            "Final rerank API call failed\nValueError: TEI rerank endpoints cannot select a different final model");
  EXPECT_EQ(capture.records()[1].message, "Final rerank API call failed\nValueError: rerank is not configured");

  // Answers that are no permutation of the window: reported, not logged.
  for (const Answer& bad : {Answer{{0, 0.9}, {0, 0.8}, {2, 0.1}}, Answer{{0, 0.9}, {2, 0.1}},
                            Answer{{0, 0.9}, {1, 0.5}, {3, 0.1}}, Answer{{0, 0.9}, {1, 0.5}, {-1, 0.1}}}) {
    ScriptedClients clients(rerank_settings("bge", kQwen));
    // The bad answers are, in turn: index 0 twice with 1 left out, one entry too few, index 3 in a
    // window of three, and a negative index. Each must be rejected whole, since applying it would
    // lose or repeat a row or read outside the window.
    clients.final_script.push_back(respond(bad));
    std::tie(out, diag) = final_rerank_results("q", rows, &clients, page_of(2));
    EXPECT_EQ(out, rows);
    EXPECT_EQ(diag["reason"], "invalid_permutation");
  }
  EXPECT_EQ(capture.records().size(), 2u);
}

// The final pass moves the input records themselves rather than copies, and does not write its
// scores into them: r2 comes out first with the 0.25 it had before. Without a page size there is
// no second pass, so one scripted answer is enough.
TEST(FinalRerankTest, FirstPassAppliesThePermutationToTheSameRecords) {
  auto rows = window(3);
  rows[2]->rerank_score = 0.25;
  ScriptedClients clients(rerank_settings("bge", kQwen));
  clients.final_script.push_back(respond_order({2, 0, 1}));
  FinalRerankOptions opts;
  opts.intent = "why";
  opts.deadline_s = rt::deadline::Deadline::after(20);
  const auto [out, diag] = final_rerank_results("q", rows, &clients, opts);
  EXPECT_EQ(positions_of(out, rows), (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(out[0]->rerank_score, 0.25);
  EXPECT_EQ(diag.dump(), ordered_json({{"enabled", true}, {"model", kQwen}, {"input_count", 3},
                                       {"reason", "used"}}).dump());
  ASSERT_EQ(clients.final_calls.size(), 1u);
  // The intent is placed ahead of the query in its own tag.
  EXPECT_EQ(clients.final_calls[0].query, "<intent>why</intent>\n<query>q</query>");
  EXPECT_EQ(clients.final_calls[0].documents[2], "[r2]\ntext 2");
  EXPECT_EQ(clients.final_calls[0].deadline, opts.deadline_s);

  // Without the chain pass, or with a final model outside the Qwen3 family, one
  // call and no chain diagnostics even with a page.
  for (const auto& [final_model, chain] : {std::pair{kQwen, false}, std::pair{"bge-reranker-large", true}}) {
    ScriptedClients other(rerank_settings("bge", final_model));
    // Just one answer is scripted, matching the single call expected below.
    other.final_script.push_back(respond_order({2, 0, 1}));
    const auto [o, d] = final_rerank_results("q", rows, &other, page_of(2, chain));
    EXPECT_EQ(d["reason"], "used");
    EXPECT_FALSE(d.contains("chain_conditioned"));
    EXPECT_EQ(other.final_calls.size(), 1u);
  }
}

TEST(FinalRerankTest, PageOfDeclaredUnitsSkipsTheChainPass) {
  auto rows = window(4);
  // Both rows of the two-row page are marked, so the second pass is skipped and the diagnostics
  // name the reason. The first pass still runs, which is why one answer is scripted.
  rows[0]->judged_by_header = true;
  rows[1]->judged_by_header = true;
  ScriptedClients clients(rerank_settings("bge", kQwen));
  clients.final_script.push_back(respond_order({0, 1, 2, 3}));
  const auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(2));
  EXPECT_EQ(out, rows);
  EXPECT_EQ(diag["chain_conditioned"].dump(), R"({"enabled":false,"reason":"declared_units"})");
  EXPECT_EQ(clients.final_calls.size(), 1u);
}

TEST(FinalRerankTest, ChainPassAdmitsATailRowIntoTheBackOfThePage) {
  const auto rows = window(6);
  ScriptedClients clients(rerank_settings("bge", kQwen));
  clients.final_script.push_back(respond_order({0, 1, 2, 3, 4, 5}));
  // Row 0 stays on top whatever its score. The other page rows sort by conditioned score into 3,
  // 1, 2, and the tail into 5, 4. Row 5 at 0.9 then beats row 2 at 0.1 and takes the last page
  // slot, while row 4 at 0.3 is too weak to enter. That gives 0, 3, 1, 5 on the page and 2, 4
  // below it.
  clients.final_script.push_back(respond({{3, 0.95}, {5, 0.9}, {0, 0.8}, {1, 0.7}, {4, 0.3}, {2, 0.1}}));
  const auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(4));
  EXPECT_EQ(positions_of(out, rows), (std::vector<std::size_t>{0, 3, 1, 5, 2, 4}));
  EXPECT_EQ(diag["reason"], "used");
  EXPECT_EQ(diag["chain_conditioned"].dump(),
            R"({"enabled":true,"input_count":6,"evidence_chars":11,"reason":"used","admission_axis":"top1","tail_swaps":1})");
  ASSERT_EQ(clients.final_calls.size(), 2u);  // no widened call once a row was admitted
  EXPECT_EQ(clients.final_calls[1].query,
            "[QUESTION] q\n[EVIDENCE SO FAR] [r0]\ntext 0\n[MISSING] the next fact needed to answer the question");
  // Both passes send the same documents here because the first pass kept the window's order; what
  // differs is the query.
  EXPECT_EQ(clients.final_calls[1].documents, clients.final_calls[0].documents);
  // Scores from the final model decide the order but are not stored on the rows.
  for (const auto& row : out) EXPECT_EQ(row->rerank_norm, std::nullopt);
}

TEST(FinalRerankTest, PipelineHeadAndTopRowAreNeverDisplaced) {
  const auto rows = window(6);
  ScriptedClients clients(rerank_settings("bge", kQwen));
  // The first pass reverses the window; the rescue keeps rows 0 and 1 on the page:
  // ordered = r5, r4, r1, r0, r3, r2.
  clients.final_script.push_back(respond_order({5, 4, 3, 2, 1, 0}));
  // Conditioned scores favour both tail rows over every page row.
  clients.final_script.push_back(respond({{4, 1.0}, {5, 0.99}, {0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}}));
  const auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(4));
  // Only r4 was displaceable: one swap.
  EXPECT_EQ(positions_of(out, rows), (std::vector<std::size_t>{5, 1, 0, 3, 4, 2}));
  EXPECT_EQ(diag["chain_conditioned"]["tail_swaps"], 1);
}

// When the top-row evidence admits nothing, a third call quotes the first two rows and its scores
// alone decide admission; the page order still comes from the second call. With the widened answer
// 4 at 0.95 and 1 at 0.1, row 4 replaces row 1 and the order becomes 0, 2, 4, 1, 3. If that call
// throws or returns too few entries, the second call's order stands.
TEST(FinalRerankTest, WidenedEvidenceWhenTheTopRowAdmitsNothing) {
  const auto rows = window(5);
  // Chain order 2, 1, 0, 3, 4: page [0, 2, 1], tail [3, 4]; the tail is too weak on
  // the top-1 axis.
  const Answer chain{{2, 0.6}, {1, 0.5}, {0, 0.4}, {3, 0.3}, {4, 0.2}};
  struct Case {
    Responder widened;
    std::string axis;
    std::vector<std::size_t> order;
    bool swapped;
  };
  const std::vector<Case> cases = {
      {respond({{4, 0.95}, {0, 0.9}, {3, 0.2}, {1, 0.1}}), "top1:invalid_permutation", {0, 2, 1, 3, 4}, false},
      {respond({{4, 0.95}, {0, 0.9}, {2, 0.5}, {3, 0.2}, {1, 0.1}}), "widened", {0, 2, 4, 1, 3}, true},
      {respond({{0, 0.9}, {2, 0.5}, {1, 0.4}, {3, 0.2}, {4, 0.1}}), "widened", {0, 2, 1, 3, 4}, false},
      {fail(), "top1:api_error", {0, 2, 1, 3, 4}, false},
  };
  for (const auto& c : cases) {
    ScriptedClients clients(rerank_settings("bge", kQwen));
    clients.final_script = {respond_order({0, 1, 2, 3, 4}), respond(chain), c.widened};
    rt::log::CaptureSink capture;
    const auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(3));
    EXPECT_EQ(positions_of(out, rows), c.order) << c.axis;
    EXPECT_EQ(diag["chain_conditioned"]["admission_axis"], c.axis);
    // The swap count is left out when nothing was swapped, so its absence is checked, not a zero.
    EXPECT_EQ(diag["chain_conditioned"].contains("tail_swaps"), c.swapped) << c.axis;
    ASSERT_EQ(clients.final_calls.size(), 3u);
    // The evidence is r0 and r1, the first two of the first pass, even though the second pass has
    // put r2 ahead of r1.
    EXPECT_EQ(clients.final_calls[2].query,
              "[QUESTION] q\n[EVIDENCE SO FAR] [r0]\ntext 0\n[r1]\ntext 1\n[MISSING] the next fact needed to answer "
              "the question");
    if (c.axis == "top1:api_error") {
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].message,
                "Widened-evidence admission rerank API call failed\nRuntimeError: down");
    } else {
      EXPECT_TRUE(capture.records().empty());
    }
  }
}

// A failed second pass costs nothing of the first: the order 1, 0, 2, 3 stays, the outer reason is
// still "used", and the inner block holds the failure. There is no admission_axis and no third
// call either, because there are no valid conditioned scores to start from.
TEST(FinalRerankTest, FailedOrInvalidChainPassKeepsTheFirstPass) {
  const auto rows = window(4);
  for (const auto& [second, reason] : {std::pair{fail(), "api_error"},
                                       std::pair{respond({{0, 0.5}, {1, 0.5}}), "invalid_permutation"}}) {
    ScriptedClients clients(rerank_settings("bge", kQwen));
    clients.final_script = {respond_order({1, 0, 2, 3}), second};
    rt::log::CaptureSink capture;
    const auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(2));
    EXPECT_EQ(positions_of(out, rows), (std::vector<std::size_t>{1, 0, 2, 3}));
    EXPECT_EQ(diag["reason"], "used");
    EXPECT_EQ(diag["chain_conditioned"].dump(),
              ordered_json({{"enabled", true}, {"input_count", 4}, {"evidence_chars", 11}, {"reason", reason}})
                  .dump());
    // The thrown error is logged; the answer with two entries for four rows is only reported.
    EXPECT_EQ(capture.records().size(), std::string(reason) == "api_error" ? 1u : 0u);
    if (!capture.records().empty()) {
      EXPECT_EQ(capture.records()[0].message, "Chain-conditioned final rerank API call failed\nRuntimeError: down");
    }
  }
}

TEST(FinalRerankTest, WholeWindowVisibleReordersAllButTheTopRow) {
  auto rows = window(4);
  // Longer than the evidence limit, so the quoted text is cut and evidence_chars reports 1200.
  rows[0]->content = std::string(2000, 'e');
  ScriptedClients clients(rerank_settings("bge", kQwen));
  clients.final_script = {respond_order({0, 1, 2, 3}), respond_order({3, 1, 0, 2})};
  const auto [out, diag] = final_rerank_results("q", rows, &clients, page_of(10));
  // The page of 10 covers all four rows, so no tail exists to swap from. The answer 3, 1, 0, 2 is
  // applied with row 0 held on top, giving 0, 3, 1, 2, and with no candidates the widened call is
  // not made.
  EXPECT_EQ(positions_of(out, rows), (std::vector<std::size_t>{0, 3, 1, 2}));
  EXPECT_EQ(diag["chain_conditioned"].dump(),
            R"({"enabled":true,"input_count":4,"evidence_chars":1200,"reason":"used","admission_axis":"top1"})");
  EXPECT_EQ(clients.final_calls.size(), 2u);
}

}  // namespace
}  // namespace kavri::rerank
