/*
 * Drives the rerank route from a bundle built out of settings to a local HTTP server, and checks
 * ranked rows, request counts and trace events. For pointwise models the bundle first looks in its
 * in-memory scores, sends only the unknown texts in batches, then maps the answers back to the
 * caller's positions and sorts them by score. Since those scores outlive a call, later calls in a
 * test depend on earlier ones, and an empty start needs a fresh bundle or a fork.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "model_endpoint_server.h"
#include "kavri/llm/api_client/api_client.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"

namespace kavri::clients {
namespace {

using test_support::Json;
using test_support::ModelEndpointServer;
using test_support::RecordedRequest;
using test_support::ScriptedResponse;

// The persistent score cache stays out of these tests unless one asks for it.
class RerankRouteTest : public ::testing::Test {
 protected:
  config::Settings settings(const std::string& format = "tei", const std::string& model = "bge-reranker-v2-m3") {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = format;
    s.rerank_model = model;
    return s;
  }
  // Counts texts over all requests so far, so tests compare running totals. It reads the texts
  // field of the TEI format; the listwise requests below carry documents instead.
  std::size_t docs_sent(const std::string& path = "/rerank") {
    std::size_t n = 0;
    for (const auto& r : server_.requests(path)) n += r.json()["texts"].size();
    return n;
  }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

// A TEI answer scoring each text by its number, in reverse order of the batch.
ScriptedResponse score_by_number(const RecordedRequest& req) {
  Json out = Json::array();
  const auto texts = req.json()["texts"];
  // The index is the position inside this batch. Going from last to first exposes a caller that
  // relies on the order of the answer instead of the index. Testing before decrementing ends the
  // unsigned loop at 0.
  for (std::size_t i = texts.size(); i-- > 0;) {
    out.push_back({{"index", i}, {"score", std::stod(texts[i].get<std::string>()) / 100.0}});
  }
  return test_support::make_json(out);
}

TEST_F(RerankRouteTest, PointwiseBatchesRunInParallelAndMapBackWithOneTraceEventEach) {
  auto s = settings();
  // 45 documents at 10 per request give batches starting at 0, 10, 20, 30 and 40, the last with 5
  // documents.
  s.rerank_batch_size = 10;
  server_.on("/rerank", [](const RecordedRequest& req) {
    auto r = score_by_number(req);
    // The delay holds requests open long enough to overlap, which the peak counts below rely on:
    // at least two at once, but no more than three.
    r.delay = std::chrono::milliseconds(60);
    return r;
  });
  std::vector<std::string> docs;
  for (int i = 0; i < 45; ++i) docs.push_back(std::to_string(i));
  auto bundle = Clients::from_settings(s);
  perf::start_trace_session("q", "test");
  const auto rows = bundle->rerank("q", docs);
  const auto trace = *perf::end_trace_session();

  ASSERT_EQ(rows.size(), 45u);
  EXPECT_EQ(rows.front(), (RerankResult{44, 0.44}));
  EXPECT_EQ(rows.back(), (RerankResult{0, 0.0}));
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_LE(server_.peak_active(), 3);
  EXPECT_GE(server_.peak_active(), 2);
  const auto& events = trace["rerank_http_batches"];
  ASSERT_EQ(events.size(), 5u);
  for (std::size_t b = 0; b < 5; ++b) {
    EXPECT_EQ(events[b]["batch_start"], b * 10);
    EXPECT_EQ(events[b]["format"], "tei");
  }
  EXPECT_EQ(events[4]["batch_docs"], 5);
  // Documents 40 to 44 have 2 characters each, so 10 in all; the query is not counted.
  EXPECT_EQ(events[4]["sum_chars"], 10);
  EXPECT_EQ(events[0]["endpoint_host"], "127.0.0.1:" + std::to_string(server_.port()));
  bundle->close();
}

TEST_F(RerankRouteTest, PointwiseScoresAreSentOnceAndReusedListwiseOnesNever) {
  auto bundle = Clients::from_settings(settings());
  // Three positions but two distinct texts: the repeated one is sent once and its score is given
  // to both positions, which tie and keep their order.
  auto rows = bundle->rerank("alpha", {"alpha one", "beta", "alpha one"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].index, 0);
  EXPECT_EQ(rows[1].index, 2);
  EXPECT_EQ(rows[0].relevance_score, rows[1].relevance_score);
  EXPECT_EQ(docs_sent(), 2u);

  const auto before = bundle->cache_accounting->counter("rerank_memory");
  EXPECT_EQ(bundle->rerank("alpha", {"alpha one", "beta", "alpha one"}), rows);
  EXPECT_EQ(docs_sent(), 2u);
  // Hits count positions, not distinct texts, so the repeated text adds two of the three.
  EXPECT_EQ(bundle->cache_accounting->counter("rerank_memory").hits - before.hits, 3);

  // Another namespace is another scope; a fork starts empty but counts into the
  // parent's ledger.
  RerankOptions other;
  other.cache_namespace = "final";
  bundle->rerank("alpha", {"beta"}, other);
  EXPECT_EQ(docs_sent(), 3u);
  auto fork = bundle->fork_for_stage();
  fork->rerank("alpha", {"beta"});
  EXPECT_EQ(docs_sent(), 4u);
  EXPECT_EQ(fork->cache_accounting, bundle->cache_accounting);
  fork->close();

  // A listwise score depends on the other documents in the list, so nothing is reused or merged:
  // both calls send all three texts, the repeated one included.
  auto listwise = Clients::from_settings(settings("omlx", "jinaai/jina-reranker-v3"));
  listwise->rerank("alpha", {"alpha one", "beta", "alpha one"});
  listwise->rerank("alpha", {"alpha one", "beta", "alpha one"});
  const auto sent = server_.requests("/v1/rerank");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].json()["documents"], Json::array({"alpha one", "beta", "alpha one"}));
}

TEST_F(RerankRouteTest, UnconfiguredRoutesAnswerAtOnceWithoutTouchingTheNetwork) {
  struct Case {
    std::string url, model;
    bool strict;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "m", false, ""},
      {"", "m", true, "rerank is not configured"},
      {"URL", "   ", false, ""},
      {"URL", "   ", true, "rerank model is not configured"},
  };
  // "URL" is replaced by the server's address, known only at run time. Without a URL or model, a
  // lenient call keeps the input order with 1.0 for each document and a strict one throws. An
  // empty document list gives no rows even when strict.
  for (const auto& c : cases) {
    config::Settings s;
    s.rerank_url = c.url == "URL" ? server_.base_url() : c.url;
    s.rerank_model = c.model;
    auto bundle = Clients::from_settings(s);
    RerankOptions o;
    o.require_complete = c.strict;
    if (c.error.empty()) {
      const auto rows = bundle->rerank("q", {"a", "b", "c"}, o);
      EXPECT_EQ(rows, (std::vector<RerankResult>{{0, 1.0}, {1, 1.0}, {2, 1.0}}));
    } else {
      try {
        bundle->rerank("q", {"a"}, o);
        ADD_FAILURE() << c.error;
      } catch (const rt::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    EXPECT_TRUE(bundle->rerank("q", {}, o).empty());
  }
  EXPECT_EQ(server_.request_count(), 0u);

  // A fresh machine: nothing configured, so building, asking and closing a
  // bundle costs no connection attempt and no waiting.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto bundle = Clients::from_settings(config::Settings{});
    bundle->rerank("q", {"a", "b"});
    EXPECT_THROW(bundle->final_rerank("q", {"a"}), rt::ValueError);
    bundle->close();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
}

TEST_F(RerankRouteTest, ConcurrentCallersShareOneRequestAndWaitersHonourTheDeadline) {
  server_.on("/rerank", [](const RecordedRequest& req) {
    auto r = score_by_number(req);
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  auto bundle = Clients::from_settings(settings());
  std::vector<RerankResult> first;
  std::thread owner([&] { first = bundle->rerank("q", {"42"}); });
  // Gives the owner thread time to send its request, whose answer takes 300 ms, so that the next
  // call finds the score in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  RerankOptions late;
  // A deadline that is already reached: this caller gives up waiting without sending a request of
  // its own and without disturbing the owner.
  late.absolute_deadline = rt::deadline::Deadline::after(0);
  try {
    bundle->rerank("q", {"42"}, late);
    ADD_FAILURE() << "expected a timeout";
  } catch (const api_client::HttpTimeoutError& e) {
    EXPECT_STREQ(e.what(), "rerank deadline exhausted while waiting for an inflight score");
  }
  const auto second = bundle->rerank("q", {"42"});
  // The owner thread writes the first result, so it may be read only after the join. Checks before
  // this point are non-fatal, because returning early would destroy a joinable thread and end the
  // process.
  owner.join();
  EXPECT_EQ(first, (std::vector<RerankResult>{{0, 0.42}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(RerankRouteTest, UnscoredDocumentsAndTheStrictContract) {
  // The provider leaves out document 1 and gives document 2 a score that is no
  // number: both stay unscored and uncached.
  server_.script("/rerank", {test_support::make_json(Json::array(
                                {{{"index", 0}, {"score", 0.5}}, {{"index", 2}, {"score", nullptr}}}))});
  auto bundle = Clients::from_settings(settings());
  perf::start_trace_session("q", "test");
  const auto rows = bundle->rerank("q", {"a", "b", "c"});
  const auto trace = *perf::end_trace_session();
  EXPECT_EQ(rows, (std::vector<RerankResult>{{0, 0.5}}));
  EXPECT_EQ(trace["rerank_unscored_documents"]["provider"], 1);

  RerankOptions strict;
  strict.require_complete = true;
  // Strict: the answer to the two documents not held in memory is checked
  // before anything is merged.
  try {
    // Document a is in memory, so only b and c are sent. The answer has the expected two items,
    // but its index 2 lies outside 0 to 1.
    bundle->rerank("q", {"a", "b", "c"}, strict);
    ADD_FAILURE();
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "rerank provider response index is invalid");
  }
  // Strict mode ignores an out-of-range score held in memory and asks again.
  server_.script("/rerank", {test_support::make_tei_rerank({1.7}), test_support::make_tei_rerank({0.25})});
  // The lenient call accepts and stores 1.7; the strict one wants a score from -1 to 1, so it asks
  // again and gets the second scripted answer.
  EXPECT_EQ(bundle->rerank("q", {"z"}), (std::vector<RerankResult>{{0, 1.7}}));
  EXPECT_EQ(bundle->rerank("q", {"z"}, strict), (std::vector<RerankResult>{{0, 0.25}}));
}

TEST_F(RerankRouteTest, FailedRequestsPropagateAndReleaseTheirKeys) {
  server_.script("/rerank", {test_support::make_json({{"error", "down"}}, 500), test_support::make_tei_rerank({0.5})});
  auto bundle = Clients::from_settings(settings());
  RerankOptions once;
  // With retries on, the first call could use up the 0.5 answer itself instead of throwing.
  once.max_retries = 0;
  EXPECT_THROW(bundle->rerank("q", {"a"}, once), api_client::HttpStatusError);
  // The failed owner released its key: the next call sends it again at once.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(bundle->rerank("q", {"a"}, once), (std::vector<RerankResult>{{0, 0.5}}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(RerankCacheMapTest, EvictionDropsTheOldestHalf) {
  RerankScoreMap map;
  // 4097 entries go in, one above the limit. Overwriting k0 adds none and does not make it
  // younger, so eviction drops k0 to k2047, 2048 entries, and leaves 2049.
  for (std::size_t i = 0; i < Clients::RERANK_CACHE_MAX + 1; ++i) map.put("k" + std::to_string(i), 0.0);
  map.put("k0", 1.0);  // overwriting keeps the entry's place
  Clients::evict_rerank_cache(map);
  EXPECT_EQ(map.size(), 2049u);
  EXPECT_FALSE(map.contains("k0"));
  EXPECT_FALSE(map.contains("k2047"));
  EXPECT_TRUE(map.contains("k2048"));
  EXPECT_EQ(Clients::rerank_cache_key("m", "q", "d").size(), 16u);
  EXPECT_NE(Clients::rerank_cache_key("m", "q", "d"), Clients::rerank_cache_key("m", "q", "e"));
}

}  // namespace
}  // namespace kavri::clients
