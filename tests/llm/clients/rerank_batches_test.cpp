/*
 * Checks the helpers around a rerank request without a server: cutting a document list into
 * batches, warning when a listwise list is split, mapping batch answers back to list positions,
 * validating a complete answer and sorting it. Each batch carries the offset of its first
 * document, and the merge step adds such an offset to the provider's batch-local indices. The
 * merge drops items with a bad index, whereas the completeness check throws on them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/core/perf.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::clients {
namespace {

const std::string POINTWISE = "bge-reranker-v2-m3";
const std::string LISTWISE = "jina-reranker-v3";
const std::string QWEN3 = "Qwen/Qwen3-Reranker-4B";

std::vector<std::string> docs(std::size_t n, const std::string& text = "d") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(text + std::to_string(i));
  return out;
}

// A document of n CJK characters: 2 estimated tokens each.
std::string cjk(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\u4E2D";
  return out;
}

std::vector<std::pair<std::int64_t, std::size_t>> shape(const std::vector<detail::RerankBatch>& batches) {
  std::vector<std::pair<std::int64_t, std::size_t>> out;
  for (const auto& [start, batch] : batches) out.emplace_back(start, batch.size());
  return out;
}

using Shape = std::vector<std::pair<std::int64_t, std::size_t>>;

// A pointwise model obeys the configured batch size, so 10 documents at 4 give 4, 4 and 2. A
// listwise model compares documents within one request, so a small setting is raised to a window
// of 64 and 100 documents at 16 become 64 and 36; a setting above 64, such as 128, is kept.
TEST(RerankBatches, CountSplitsAndListwiseWindows) {
  EXPECT_TRUE(detail::rerank_request_batches(POINTWISE, 4, "q", {}).empty());
  EXPECT_TRUE(detail::rerank_request_batches(LISTWISE, 4, "q", {}).empty());
  const auto ten = detail::rerank_request_batches(POINTWISE, 4, "q", docs(10));
  EXPECT_EQ(shape(ten), (Shape{{0, 4}, {4, 4}, {8, 2}}));
  EXPECT_EQ(ten[2].second, (std::vector<std::string>{"d8", "d9"}));
  EXPECT_EQ(shape(detail::rerank_request_batches(LISTWISE, 16, "q", docs(50))), (Shape{{0, 50}}));
  EXPECT_EQ(shape(detail::rerank_request_batches(LISTWISE, 16, "q", docs(100))), (Shape{{0, 64}, {64, 36}}));
  EXPECT_EQ(shape(detail::rerank_request_batches(LISTWISE, 128, "q", docs(100))), (Shape{{0, 100}}));
  EXPECT_EQ(detail::rerank_request_batch_size(POINTWISE, 8, 1000), 8);
}

// Besides query and document, the numbers charge each pair 128 tokens: 2936 characters at 2 tokens
// are 5872, plus 128 makes 6000, and 2436 characters give 4872 plus 128, or 5000. The empty query
// adds nothing.
TEST(RerankBatches, TokenAwareSplitForQwen3Rerankers) {
  // Pairs of 6000 estimated tokens: three fit, a fourth would make 24000.
  EXPECT_EQ(shape(detail::rerank_request_batches(QWEN3, 32, "", std::vector<std::string>(7, cjk(2936)))),
            (Shape{{0, 3}, {3, 3}, {6, 1}}));
  // Pairs of 5000: four fit exactly (20000 is not above the budget).
  EXPECT_EQ(shape(detail::rerank_request_batches(QWEN3, 32, "", std::vector<std::string>(5, cjk(2436)))),
            (Shape{{0, 4}, {4, 1}}));
  // A pair over the budget on its own travels alone.
  const std::string query(2800, 'q');  // 700 tokens counted in every pair
  std::string huge;
  // At 4 tokens each, the 4800 emoji make 19200; with 700 for the query and the 128 per pair this
  // reaches 20028, just above the budget of 20000. Without the query it would be 19328 and fit.
  for (int i = 0; i < 4800; ++i) huge += "\U0001F600";  // 19200 tokens after the wire cap
  const auto mixed = detail::rerank_request_batches(QWEN3, 32, query, {"small", huge, "small"});
  EXPECT_EQ(shape(mixed), (Shape{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(mixed[1].second.front(), huge);  // neither cut nor dropped
  // The count limit still applies.
  EXPECT_EQ(shape(detail::rerank_request_batches(QWEN3, 16, "q", docs(40))), (Shape{{0, 16}, {16, 16}, {32, 8}}));
}

TEST(RerankBatches, SplitListwiseWindowIsCountedAndWarnedOnce) {
  rt::log::CaptureSink sink;
  perf::start_trace_session("q", "test");
  const std::string model = "jina-reranker-split-check";
  // The first two calls both count, but only the first warns. The call with a single batch has
  // split nothing and the pointwise model has no window, so neither adds to the count or the log.
  detail::warn_listwise_window_split(model, 100, 2, 64);
  detail::warn_listwise_window_split(model, 100, 2, 64);
  detail::warn_listwise_window_split(model, 10, 1, 10);
  detail::warn_listwise_window_split(POINTWISE, 100, 2, 64);
  const auto report = perf::end_trace_session();
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["rerank_listwise_window_split"], (Json{{model, 2}}));
  ASSERT_EQ(sink.records().size(), 1u);
  EXPECT_EQ(sink.records()[0].message,
            "listwise rerank model 'jina-reranker-split-check' received 100 documents in 2 batches of 64; scores are "
            "not comparable across batches");
}

TEST(RerankResults, MergeRestoresListIndices) {
  const std::vector<Json> reply = {
      Json{{"index", 5}, {"relevance_score", 0.4}, {"document", "text"}},
      Json{{"index", 36}, {"relevance_score", 0.1}},
      Json{{"index", -1}, {"relevance_score", 0.1}},
      Json{{"index", "5"}, {"relevance_score", 0.1}},
      Json{{"index", true}, {"relevance_score", 0.1}},
      Json{{"relevance_score", 0.1}},
      Json{{"index", 0}, {"relevance_score", 0.9}},
  };
  // The batch starts at 64 and holds 36 documents, so index 5 becomes 69 and 0 becomes 64. Index
  // 36 is one past the end; negative, string, boolean and absent indices are dropped too. Rows
  // keep the reply's order.
  const auto merged = detail::merge_rerank_batch_results(reply, 64, 36);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], (Json{{"index", 69}, {"relevance_score", 0.4}, {"document", "text"}}));
  EXPECT_EQ(merged[1]["index"], 64);
  EXPECT_EQ(reply[0]["index"], 5);  // the reply itself is untouched
}

TEST(RerankResults, CompletenessCheck) {
  auto item = [](Json index, Json score) { return Json{{"index", std::move(index)}, {"relevance_score", std::move(score)}}; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Two documents are expected, so the indices must be the integers 0 and 1, each once; true and
  // 1.0 are refused although they would convert to 1. Scores must be finite numbers from -1 to 1.
  const std::pair<Json, const char*> cases[] = {
      {Json::array({item(0, 0.5)}), "rerank provider response is incomplete"},
      {Json::object(), "rerank provider response is incomplete"},
      {Json::array({item(0, 0.5), Json::array({1})}), "rerank provider response item is invalid"},
      {Json::array({item(0, 0.5), item(0, 0.2)}), "rerank provider response index is invalid"},
      {Json::array({item(true, 0.5), item(1, 0.2)}), "rerank provider response index is invalid"},
      {Json::array({item(1.0, 0.5), item(0, 0.2)}), "rerank provider response index is invalid"},
      {Json::array({item(2, 0.5), item(0, 0.2)}), "rerank provider response index is invalid"},
      {Json::array({item(0, "0.5"), item(1, 0.2)}), "rerank provider response score is invalid"},
      {Json::array({item(0, true), item(1, 0.2)}), "rerank provider response score is invalid"},
      {Json::array({item(0, nan), item(1, 0.2)}), "rerank provider response score is invalid"},
      {Json::array({item(0, inf), item(1, 0.2)}), "rerank provider response score is invalid"},
      {Json::array({item(0, -1.01), item(1, 0.2)}), "rerank provider response score is invalid"},
      {Json::array({item(0, 1.5), item(1, 0.2)}), "rerank provider response score is invalid"},
      {Json::array({Json{{"index", 0}}, item(1, 0.2)}), "rerank provider response score is invalid"},
  };
  for (const auto& [results, message] : cases) {
    try {
      detail::validate_complete_rerank_results(results, 2);
      ADD_FAILURE() << "accepted " << results.dump();
    } catch (const rt::ValueError& e) {
      EXPECT_STREQ(e.what(), message) << results.dump();
    }
  }
  // Both ends of the score range are allowed, in any index order, and an empty answer is complete
  // when nothing was asked.
  EXPECT_NO_THROW(detail::validate_complete_rerank_results(Json::array({item(1, -1), item(0, 1)}), 2));
  EXPECT_NO_THROW(detail::validate_complete_rerank_results(Json::array(), 0));
}

TEST(RerankResults, StableDescendingSort) {
  const std::vector<Json> results = {
      Json{{"index", 0}, {"relevance_score", 0.2}}, Json{{"index", 1}, {"relevance_score", 0.9}},
      Json{{"index", 2}, {"relevance_score", 0.9}}, Json{{"index", 3}, {"relevance_score", -0.5}},
      Json{{"index", 4}},                           Json{{"index", 5}, {"relevance_score", "0.5"}},
  };
  // Equal scores keep their input order, so 1 stays ahead of 2. A missing score ranks between 0.2
  // and -0.5, as 0 would, and the string "0.5" is read as a number; text that is no number throws.
  std::vector<int> order;
  for (const Json& r : detail::sort_rerank_results(results)) order.push_back(r["index"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 5, 0, 4, 3}));
  EXPECT_THROW(detail::sort_rerank_results({Json{{"index", 0}, {"relevance_score", "high"}}}), rt::ValueError);
}

}  // namespace
}  // namespace kavri::clients
