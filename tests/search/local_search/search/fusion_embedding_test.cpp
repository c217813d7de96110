/*
 * Checks the embedding channel from its on/off switch to the ranked list it feeds. The channel
 * picks a bounded pool of the best rows, embeds them with the query and writes the scaled cosine
 * to vec_score; embedding_rank_list then keeps the rows with a positive value and sorts them.
 * Scripted vectors make the cosines exact, while a real client is used for the unavailable route
 * and for the local HTTP server. Tests that read the channel's counts open a perf trace session
 * before the call and end it afterwards, since the report is where those counts appear.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fusion_fixture.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"
#include "model_endpoint_server.h"

namespace kavri::local_search::search {
namespace {

using test_support::row;
using Vec = std::vector<double>;

// Having a URL is enough to count as a configured endpoint. The tests expect no answer at this
// loopback address, so a client that really calls it exercises the unavailable route.
std::shared_ptr<const config::Settings> embedding_settings() {
  config::Settings s;
  s.embedding_url = "http://127.0.0.1:9";
  return std::make_shared<const config::Settings>(s);
}

// The bundle's embeddings route answers from the test: the query points along the
// first axis and each document's vector comes from its text, "cos=<value>".
class ScriptedEmbeddings : public clients::Clients {
 public:
  ScriptedEmbeddings() : Clients(embedding_settings()) {}
  std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                           bool is_query, bool) override {
    // Query calls return before the counter, so embedded counts document texts alone.
    if (is_query) return {{1.0, 0.0}};
    embedded += texts.size();
    std::vector<clients::Vector> out;
    for (const auto& t : texts) {
      const auto at = t.find("cos=");
      // A text without the marker gets cosine 0. The npos test has to come first, as npos + 4
      // would wrap round to a small offset and parse the wrong part of the text.
      const double c = at == std::string::npos ? 0.0 : std::stod(t.substr(at + 4));
      // The second coordinate completes a unit vector, so the dot product with the query (1, 0) is
      // c itself: c = 0.6 gives (0.6, 0.8). The max keeps the root from turning into NaN if c lies
      // outside -1 to 1.
      out.push_back({c, std::sqrt(std::max(0.0, 1.0 - c * c))});
    }
    return out;
  }
  // Adds up over the life of the object, so a test that wants a fresh count makes a new instance.
  std::size_t embedded = 0;
};

// A default Config leaves the channel off, which the switch test relies on, so the other tests
// start from this one.
config::Config embedding_config() {
  config::Config c;
  c.search.noindex_embed_rerank = true;
  return c;
}

TEST(EmbeddingChannelTest, SwitchNeedsTheSettingAndAnEndpoint) {
  config::Config off;
  clients::Clients with_endpoint(embedding_settings());
  clients::Clients without;
  EXPECT_FALSE(noindex_embedding_enabled(off, &with_endpoint));
  EXPECT_FALSE(noindex_embedding_enabled(embedding_config(), &without));
  // A null bundle is a valid input and counts as having no endpoint.
  EXPECT_FALSE(noindex_embedding_enabled(embedding_config(), nullptr));
  EXPECT_TRUE(noindex_embedding_enabled(embedding_config(), &with_endpoint));

  // The session is open around a call with the switch off: the rows come back equal, nothing is
  // embedded, and the trace must not even hold an empty entry for the channel.
  perf::start_trace_session("q", "normal");
  const Rows rows = {row("a", 1, 5, 0.5, "cos=0.9")};
  ScriptedEmbeddings scripted;
  EXPECT_EQ(apply_noindex_embedding_channel("q", rows, off, &scripted, std::nullopt, 10, false), rows);
  EXPECT_EQ(scripted.embedded, 0u);
  const auto report = perf::end_trace_session();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->contains("noindex_embedding_channel"));
}

TEST(EmbeddingChannelTest, ScaleIsClampedPerMode) {
  config::Config c;
  // Values above 1 and below 0 go to the nearest bound. NaN compares false with both bounds, so a
  // plain clamp would let it through; the expected result is the full scale of 1.0.
  const std::pair<double, double> cases[] = {
      {2.5, 1.0}, {-1.0, 0.0}, {0.8, 0.8}, {std::numeric_limits<double>::quiet_NaN(), 1.0}};
  for (const auto& [value, expected] : cases) {
    c.search.noindex_embed_channel_w_doc = value;
    // A code weight unlike any document case exposes a mix-up of the two modes.
    c.search.noindex_embed_channel_w_code = 0.3;
    EXPECT_EQ(noindex_embedding_channel_scale(c, false), expected) << value;
    EXPECT_EQ(noindex_embedding_channel_scale(c, true), 0.3);
  }
}

TEST(EmbeddingChannelTest, BoundedPoolOfTheBestRowsGetsScaledCosines) {
  auto config = embedding_config();
  config.search.noindex_embed_channel_w_doc = 0.8;
  config.search.noindex_embed_cap = 2;
  // If this row were embedded it would get 0.9 * 0.8 = 0.72, so the 0.0 expected below proves that
  // it stayed outside the pool.
  auto negative = row("n", 1, 5, 0.1, "cos=0.9");
  negative.vec_score = -0.2;
  auto higher = row("h", 1, 5, 0.7, "cos=0.5");
  higher.vec_score = 0.6;
  // Equal scores straddle the bound: the earlier row is embedded.
  const Rows rows = {row("first", 1, 5, 0.9, "cos=0.5"), negative, higher, row("tie", 1, 5, 0.9, "cos=0.5")};
  ScriptedEmbeddings scripted;
  perf::start_trace_session("q", "normal");
  const auto out = apply_noindex_embedding_channel("q", rows, config, &scripted, std::nullopt, 1, false);
  const auto report = perf::end_trace_session();
  ASSERT_EQ(out.size(), 4u);
  // The cosine 0.5 times the document weight 0.8.
  EXPECT_NEAR(out[0].vec_score, 0.4, 1e-9);
  EXPECT_EQ(out[1].vec_score, 0.0);  // outside the pool, negative becomes 0.0
  EXPECT_EQ(out[2].vec_score, 0.6);  // outside the pool (score 0.7 < 0.9 ties), keeps its own
  EXPECT_NEAR(out[3].vec_score, 0.4, 1e-9);
  EXPECT_EQ(scripted.embedded, 2u);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("noindex_embedding_channel").dump(), R"({"phase1_pool_size":2,"embed_cap":2,"positive":2})");

  // A rerank budget above the bound raises it.
  ScriptedEmbeddings all;
  // A budget of 400 lifts the bound of 2, so the pool takes in all four rows. A second embedder
  // keeps the two counts apart.
  apply_noindex_embedding_channel("q", rows, config, &all, std::nullopt, 400, false);
  EXPECT_EQ(all.embedded, 4u);
}

TEST(EmbeddingChannelTest, AnUnavailableRouteLeavesRowsUnchanged) {
  // The bundle's own embeddings route: the scorer answers zeros, the trace says so.
  clients::Clients real(embedding_settings());
  const Rows rows = {row("a", 1, 5, 0.5, "cos=0.9")};
  perf::start_trace_session("q", "normal");
  EXPECT_EQ(apply_noindex_embedding_channel("q", rows, embedding_config(), &real, std::nullopt, 10, false), rows);
  const auto report = perf::end_trace_session();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("noindex_embedding_channel")["positive"], 0);
}

TEST(EmbeddingChannelTest, TheConfiguredEndpointReordersTheEmbeddingList) {
  // The real embeddings route against a real endpoint: texts that name the timer
  // point along the query, the rest across it, so the lexically weakest row leads
  // the embedding list.
  kavri::test_support::ModelEndpointServer server;
  // The query itself contains "timer" and so gets the first axis as well. Documents that name it
  // have cosine 1 with the query, the others 0.
  server.on("/v1/embeddings", [](const kavri::test_support::RecordedRequest& r) {
    kavri::test_support::Json data = kavri::test_support::Json::array();
    std::size_t i = 0;
    const kavri::test_support::Json body = r.json();
    for (const auto& text : body.at("input")) {
      const std::string t = text.get<std::string>();
      const bool along = t.find("timer") != std::string::npos;
      // The index ties each vector to its input text, in the order the texts were sent.
      data.push_back({{"index", i++},
                      {"embedding", along ? kavri::test_support::Json::array({1.0, 0.0}) : kavri::test_support::Json::array({0.0, 1.0})}});
    }
    return kavri::test_support::make_json({{"data", data}});
  });
  config::Settings settings;
  settings.embedding_url = server.base_url() + "/v1";
  const auto bundle = clients::Clients::from_settings(settings);
  const Rows rows = {row("sched.c", 1, 5, 0.9, "pick the next task"), row("irq.c", 1, 5, 0.6, "mask the line"),
                     row("time.c", 1, 5, 0.3, "the timer fires")};
  const auto out = apply_noindex_embedding_channel("when does the timer fire", rows, embedding_config(), bundle.get(),
                                                   std::nullopt, 10, false);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].vec_score, 0.0);
  EXPECT_GT(out[2].vec_score, 0.0);
  // The two rows with cosine 0 drop out, so time.c, last by lexical score at 0.3, is alone in the
  // list.
  const auto ranked = embedding_rank_list(out);
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0].file_path, "time.c");
  EXPECT_EQ(server.requests("/v1/embeddings").size(), 2u);  // the query, then the pool
}

TEST(EmbeddingChannelTest, RankListOrdersPositiveValuesStably) {
  Rows rows;
  for (double v : {0.0, 0.3, 0.7, 0.3}) {
    // The size is read before the push, so the names run from f0 to f3. f0 has the value 0.0 and
    // is dropped, f2 leads with 0.7, and the equal f1 and f3 keep their input order.
    rows.push_back(row("f" + std::to_string(rows.size()), 1, 2));
    rows.back().vec_score = v;
  }
  const auto ranked = embedding_rank_list(rows);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].file_path, "f2");
  EXPECT_EQ(ranked[1].file_path, "f1");
  EXPECT_EQ(ranked[2].file_path, "f3");
  EXPECT_TRUE(embedding_rank_list({row("a", 1, 2)}).empty());
}

}  // namespace
}  // namespace kavri::local_search::search
