/*
 * Checks how per-chunk ranking signals are built, sliced and paired with a weight preset. A
 * first-phase record comes from make_chunk_signals or precompute_chunk_signals, and
 * subset_with_rerank then cuts it down to the survivors and may add model scores. Tests with a
 * model run in a fixture whose rerank calls reach a local scripted server, so request counts show
 * when the model was asked and when it was left alone. Those counts grow through a test, so the
 * order of calls within one matters. The closing tests cover the keyword coverage table and the
 * bigram similarity on their own.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/perf.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"

namespace kavri::chunk_level_score {
namespace {

using test_support::ModelEndpointServer;
using Indices = std::vector<std::optional<std::int64_t>>;

SearchResult row(const std::string& path, const std::string& content, std::int64_t start = 1) {
  return SearchResult(-1, path, content, std::nullopt, std::nullopt, start, start + 2, 0.0);
}

// Only the pointer is stored, so the caller keeps the clients alive until the subset call returns.
SubsetOptions subset_on(clients::Clients* clients) {
  SubsetOptions o;
  o.clients = clients;
  return o;
}

// Phase-1 signals with distinct values per chunk, so a slice shows where each
// value came from.
ChunkSignals phase1(std::size_t n) {
  std::vector<double> bm25, jac, channel, prior, bonus;
  for (std::size_t i = 0; i < n; ++i) {
    // Chunk 0 gets bm25 0.1, jac 0.11, prior 0.13 and bonus 0.14, and chunk 1 starts again at 0.2,
    // so no two of these values are the same.
    const double v = 0.1 * static_cast<double>(i + 1);
    bm25.push_back(v);
    jac.push_back(v + 0.01);
    // The channel stays at zero to agree with the no-channel preset below, so a nonzero channel
    // value seen later comes from phase two.
    channel.push_back(0.0);
    prior.push_back(v + 0.03);
    bonus.push_back(v + 0.04);
  }
  return make_chunk_signals(bm25, jac, {}, channel, prior, bonus, presets::W_NO_RERANK_NO_CHANNEL);
}

// The model clients of a request whose rerank endpoint is the scripted server;
// the embeddings route answers from the test.
class SignalsTest : public ::testing::Test {
 protected:
  class TestClients : public clients::Clients {
   public:
    using Clients::Clients;
    // A query and a text containing "embedded" share one unit vector (similarity 1), while other
    // texts get the orthogonal one (similarity 0). Channel values are then exact numbers that can
    // be compared for equality.
    std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                             bool is_query, bool) override {
      if (is_query) return {{1.0, 0.0}};
      std::vector<clients::Vector> out;
      for (const auto& t : texts) out.push_back(t.find("embedded") != std::string::npos ? clients::Vector{1.0, 0.0}
                                                                                        : clients::Vector{0.0, 1.0});
      return out;
    }
  };

  std::shared_ptr<TestClients> make_clients(bool embedding = false) {
    config::Settings s;
    s.rerank_url = server_.base_url();
    s.rerank_api_format = "tei";
    s.rerank_model = "bge-reranker-v2-m3";
    if (embedding) s.embedding_url = "http://127.0.0.1:9";
    return std::make_shared<TestClients>(std::make_shared<const config::Settings>(s));
  }
  // Counts since the fixture was built. Each TEST_F gets a fresh fixture and server, so the count
  // starts at zero and adds up across the calls of one test.
  std::size_t rerank_requests() { return server_.requests("/rerank").size(); }

  ModelEndpointServer server_;
  // Holds the cache switch at 0 for the whole test; a rerank answer taken from a cache would make
  // the request counts too low.
  request_env::use_request_env env_{request_env::EnvMap{{"KAVRI_RERANK_CACHE", "0"}}};
};

TEST(ChunkSignalsTest, DefaultsAndTheModelAxis) {
  auto s = make_chunk_signals({0.1, 0.2, 0.3}, {0, 0, 0}, {}, {0, 0, 0}, std::nullopt, {0, 0, 0},
                              presets::W_NO_RERANK_NO_CHANNEL);
  EXPECT_EQ(s.web_prior_scores, (std::vector<double>{0.0, 0.0, 0.0}));
  // An empty prior vector counts as absent and is filled with zeros, one per chunk.
  EXPECT_EQ(make_chunk_signals({0.1}, {0}, {}, {0}, std::vector<double>{}, {0}, {}).web_prior_scores,
            (std::vector<double>{0.0}));
  // An unscored chunk has no norm at all, which is different from a norm of 0.0.
  EXPECT_EQ(s.rerank_norms(), (std::vector<std::optional<double>>(3)));

  // A pool-relative model: min-max over the scored chunks of this pool only.
  s.rerank_model = "jina-reranker-v3";
  // With one scored chunk the minimum equals the maximum, so there is no range to divide by and
  // the norm is the midpoint 0.5.
  s.rerank_scores = {{1, 0.3}};
  EXPECT_EQ(s.rerank_norms(), (std::vector<std::optional<double>>{std::nullopt, 0.5, std::nullopt}));
  // The range runs from -0.2 to 0.4, giving 0 and 1. Had index 7 counted, the maximum would be 0.9
  // and chunk 2 would get 0.6 / 1.1, about 0.55.
  s.rerank_scores = {{0, -0.2}, {2, 0.4}, {7, 0.9}};  // an index outside the pool is ignored
  EXPECT_EQ(s.rerank_norms(), (std::vector<std::optional<double>>{0.0, std::nullopt, 1.0}));
  // A unit-axis model passes valid scores through and drops the rest.
  s.rerank_model = "bge-reranker-v2-m3";
  // 1.5 lies outside 0 to 1, so chunk 1 ends up without a norm instead of being clamped to 1.0.
  s.rerank_scores = {{0, 0.7}, {1, 1.5}};
  EXPECT_EQ(s.rerank_norms(), (std::vector<std::optional<double>>{0.7, std::nullopt, std::nullopt}));
}

TEST_F(SignalsTest, PhaseTwoSlicesByIndexAndReranksOnlyTheSurvivors) {
  auto clients = make_clients();
  const auto p1 = phase1(3);
  const std::vector<SearchResult> survivors = {row("c.txt", "alpha beta"), row("new.txt", "alpha"),
                                               row("a.txt", "nothing")};
  // The session has to be open around the call, because the rerank counter is read from the report
  // that closing it returns.
  perf::start_trace_session("q", "test");
  // The indices are in survivor order: survivor 0 was phase-1 chunk 2, survivor 1 is new, and
  // survivor 2 was chunk 0.
  const auto p2 = p1.subset_with_rerank(survivors, {}, Indices{2, std::nullopt, 0}, "alpha beta",
                                        subset_on(clients.get()));
  const auto report = *perf::end_trace_session();

  // A survivor with no phase-1 index gets 0.0, so bm25 becomes 0.3, 0.0, 0.1.
  auto sliced = [](const std::vector<double>& from) { return std::vector<double>{from[2], 0.0, from[0]}; };
  EXPECT_EQ(p2.bm25_scores, sliced(p1.bm25_scores));
  EXPECT_EQ(p2.jac_scores, sliced(p1.jac_scores));
  EXPECT_EQ(p2.web_prior_scores, sliced(*p1.web_prior_scores));
  EXPECT_EQ(p2.phrase_bonuses, sliced(p1.phrase_bonuses));
  EXPECT_EQ(rerank_requests(), 1u);
  EXPECT_EQ(report["rerank_api_calls"].dump(), R"({"phase2":1})");
  // The scripted endpoint scores the share of query words each document holds.
  EXPECT_EQ(p2.rerank_scores, (RerankScores{{0, 1.0}, {1, 0.5}, {2, 0.0}}));
  EXPECT_EQ(p2.rerank_model, "bge-reranker-v2-m3");
  // Having rerank scores moves the record from the phase-1 preset without rerank to this one.
  EXPECT_EQ(p2.w, presets::W_RERANK_NO_CHANNEL);
  EXPECT_TRUE(p1.rerank_scores.empty());  // the phase-1 record is untouched

  // Located by (file path, start line) without explicit indices.
  const auto by_map = p1.subset_with_rerank({row("b.txt", "x", 5)}, {{{"b.txt", 5}, 1}}, std::nullopt, "q");
  EXPECT_EQ(by_map.bm25_scores, (std::vector<double>{p1.bm25_scores[1]}));
  EXPECT_EQ(by_map.w, presets::W_NO_RERANK_NO_CHANNEL);  // no clients: no rerank
}

TEST_F(SignalsTest, SkipRerankOnlyWhenTheChannelCarriesSignal) {
  auto clients = make_clients(/*embedding=*/true);
  const auto p1 = phase1(2);
  const std::vector<SearchResult> survivors = {row("a.txt", "embedded text"), row("b.txt", "other")};
  SubsetOptions skip = subset_on(clients.get());
  skip.skip_rerank = true;
  // The embedding channel is not enabled here, so skip_rerank is overruled and the first request
  // goes out.
  const auto no_channel = p1.subset_with_rerank(survivors, {}, Indices{0, 1}, "q", skip);
  EXPECT_EQ(rerank_requests(), 1u);  // nothing in the channel: skipping would lose all model signal
  EXPECT_EQ(no_channel.channel_scores, (std::vector<double>{0.0, 0.0}));

  struct Case {
    double scale;
    std::vector<double> channel;
  };
  // The first text has similarity 1. Scale 2.0 would give 2.0 and is capped at 1.0, while scale
  // 0.5 gives 0.5; the second text stays at 0.
  for (const auto& c : {Case{2.0, {1.0, 0.0}}, Case{0.5, {0.5, 0.0}}}) {
    SubsetOptions with_embedding = skip;
    with_embedding.enable_embedding_channel = true;
    with_embedding.embedding_channel_scale = c.scale;
    const auto p2 = p1.subset_with_rerank(survivors, {}, Indices{0, 1}, "q", with_embedding);
    EXPECT_EQ(p2.channel_scores, c.channel);
    EXPECT_TRUE(p2.rerank_scores.empty());
    EXPECT_EQ(p2.w, presets::W_NO_RERANK_CHANNEL);
  }
  // Both runs above had a channel signal, so the count is still the one request made before them.
  EXPECT_EQ(rerank_requests(), 1u);

  // Starts from options without skip_rerank, after the last request count, so a rerank here cannot
  // disturb it. A negative scale yields zeros, not negative channel values.
  SubsetOptions negative = subset_on(clients.get());
  negative.enable_embedding_channel = true;
  negative.embedding_channel_scale = -1.0;
  EXPECT_EQ(p1.subset_with_rerank(survivors, {}, Indices{0, 1}, "q", negative).channel_scores,
            (std::vector<double>{0.0, 0.0}));
}

TEST_F(SignalsTest, BadPhaseOneIndicesFailBeforeAnyModelCall) {
  auto clients = make_clients();
  const auto p1 = phase1(2);
  const std::vector<SearchResult> survivors = {row("a.txt", "x"), row("b.txt", "y")};
  try {
    p1.subset_with_rerank(survivors, {}, Indices{0}, "q", subset_on(clients.get()));
    FAIL() << "no error";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "p1_indices must align with survivors");
  }
  // Phase one has only chunks 0 and 1. The lengths agree this time, so the failure is about the
  // range and has its own exception type.
  EXPECT_THROW(p1.subset_with_rerank(survivors, {}, Indices{0, 2}, "q", subset_on(clients.get())),
               rt::IndexError);
  // Both calls were given working clients, so zero requests shows that the indices are checked
  // before the reranker is reached.
  EXPECT_EQ(rerank_requests(), 0u);
}

TEST_F(SignalsTest, PhaseOneSignalsOfARemoteBatch) {
  auto clients = make_clients();
  auto a = row("doc-1", "parse_config is defined here");
  auto b = row("doc-2", "unrelated words");
  // Both rows must carry a remote kind, because the web prior and the short-exact bonus need a
  // batch with no local row.
  for (auto* r : {&a, &b}) r->remote_source_kind = "notion";
  a.fts_score = 0.8;
  b.fts_score = 0.3;
  b.title = std::string("Parse config guide");
  perf::start_trace_session("q", "test");
  SignalOptions options;
  options.clients = clients.get();
  options.query_phrases = {"parse config"};
  const auto s = precompute_chunk_signals("parse_config", {a, b}, options);
  const auto report = *perf::end_trace_session();

  EXPECT_EQ(report["rerank_api_calls"].dump(), R"({"path":1})");
  EXPECT_EQ(s.rerank_scores, (RerankScores{{0, 1.0}, {1, 0.0}}));
  EXPECT_EQ(s.web_prior_scores, (std::vector<double>{0.8, 0.3}));
  EXPECT_GT(s.bm25_scores[0], 0.0);
  // The title of b mentions parse and config, yet its bm25 stays at zero because the content has
  // neither.
  EXPECT_EQ(s.bm25_scores[1], 0.0);
  EXPECT_EQ(s.jac_scores[0], rerank::jaccard_2gram("parse_config", a.content));
  // Short exact at position 0 for a remote batch; the title bonus through the row's title.
  EXPECT_NEAR(s.phrase_bonuses[0], 0.25, 1e-12);
  // The content of b lacks the phrase, so the whole 0.15 comes from its title.
  EXPECT_NEAR(s.phrase_bonuses[1], 0.15, 1e-12);
  EXPECT_EQ(s.w, presets::W_WEB_KEYWORD_RERANK);

  // Given precomputed scores (even none at all), the reranker is not asked.
  const PrecomputedRerank precomputed = {{"doc-2:1", 0.6}};
  // The key finds b at index 1. Row a has no entry and stays unscored instead of getting 0. The
  // options hold a pointer, so the map must outlive the call.
  SignalOptions given = options;
  given.precomputed_rerank = &precomputed;
  EXPECT_EQ(precompute_chunk_signals("parse_config", {a, b}, given).rerank_scores, (RerankScores{{1, 0.6}}));
  const PrecomputedRerank none;
  // A pointer to an empty map still counts as given, so no request is made and the weights fall
  // back to the preset without rerank.
  given.precomputed_rerank = &none;
  EXPECT_EQ(precompute_chunk_signals("parse_config", {a, b}, given).w, presets::W_WEB_KEYWORD_NO_RERANK);
  SignalOptions off = options;
  off.use_rerank = false;
  EXPECT_TRUE(precompute_chunk_signals("parse_config", {a, b}, off).rerank_scores.empty());
  // Four computations have run, and only the first one asked the model.
  EXPECT_EQ(rerank_requests(), 1u);
}

TEST(ChunkSignalsTest, LocalPoolsGetNoPriorNoShortExactAndTheChannelOnlyFromVecScore) {
  auto a = row("src/parse_config.py", "parse_config = 1");
  auto b = row("b.txt", "other");
  a.fts_score = 0.9;
  // One nonzero vector score is enough to select the channel preset for the whole pool.
  b.vec_score = 0.4;
  const auto s = precompute_chunk_signals("parse_config", {a, b}, SignalOptions{});
  EXPECT_EQ(s.web_prior_scores, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(s.phrase_bonuses, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(s.channel_scores, (std::vector<double>{0.0, 0.4}));
  EXPECT_EQ(s.w, presets::W_NO_RERANK_CHANNEL);
  EXPECT_EQ(s.rerank_model, "");

  // One local row among remote ones: not a remote batch, so no web prior and no
  // short-exact bonus for any row, and the rerank key is path and start line.
  auto r1 = row("doc-1", "parse_config here", 120);
  // Same path and text as r1 with only the start line changed, so the key ending in 120 must score
  // r1 alone.
  auto r2 = row("doc-1", "parse_config here", 121);
  for (auto* r : {&r1, &r2}) {
    r->remote_source_kind = "notion";
    r->fts_score = 0.7;
  }
  const PrecomputedRerank precomputed = {{"doc-1:120", 0.4}};
  SignalOptions given;
  given.precomputed_rerank = &precomputed;
  const auto mixed = precompute_chunk_signals("parse_config", {r1, r2, b}, given);
  EXPECT_EQ(mixed.web_prior_scores, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(mixed.phrase_bonuses, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(mixed.rerank_scores, (RerankScores{{0, 0.4}}));
  // The 0.4 vector score of b is still set from above and supplies the channel half of this
  // preset.
  EXPECT_EQ(mixed.w, presets::W_RERANK_CHANNEL);
}

TEST(MaterializedCoverageTest, CountsUnmatchedTermsAndKeepsTheFullDenominator) {
  auto headed = row("c.md", "alpha");
  headed.document_header = "Head";
  const std::vector<SearchResult> pool = {row("a.txt", "alpha here"), row("b.txt", "alpha here"), headed};
  const auto table = precompute_materialized_keyword_coverage(pool, {{"alpha", 1.0}, {"beta", 0.5}});
  EXPECT_EQ(table.input_keyword_count, 2);
  EXPECT_EQ(table.matched_keyword_count, 1);
  EXPECT_EQ(table.zero_contribution_count(), 1);
  EXPECT_EQ(table.scores_by_content.size(), 2u);  // shared text, one entry
  // Only alpha is found, but the divisor remains 1.0 + 0.5, so an unmatched term lowers the score.
  EXPECT_NEAR(table.score("alpha here"), 1.0 / 1.5, 1e-12);
  // A row with a document header is stored under header, newline and content, and a lookup needs
  // that joined text.
  EXPECT_NEAR(table.score("Head\nalpha"), 1.0 / 1.5, 1e-12);
  try {
    // An unknown text throws; a silent zero would look like a real score without matches.
    table.score("from another pool");
    FAIL() << "no error";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "materialized keyword coverage does not contain ranked content");
  }
}

TEST(JaccardTest, CharacterBigramSets) {
  // Repeats count once: abab has the pairs ab and ba and shares ab with the other side, giving
  // 1/2. Night and nacht share ht out of 7 distinct pairs. The Chinese row shows that pairs are
  // made of characters, since UTF-8 bytes would give 5/8.
  const std::tuple<const char*, const char*, double> cases[] = {
      {"", "abc", 0.0}, {"abc", "", 0.0},   {"ABC", "abc", 1.0},          {"a", "a", 1.0},
      {"a", "ab", 0.0}, {"abab", "ab", 0.5}, {"night", "nacht", 1.0 / 7.0}, {"数据库", "数据", 0.5},
  };
  for (const auto& [x, y, expected] : cases) EXPECT_NEAR(rerank::jaccard_2gram(x, y), expected, 1e-12) << x << y;
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "ab";
  // The 800 characters hold just the pairs ab and ba, so the result is 1/2 whatever the length.
  EXPECT_EQ(rerank::jaccard_2gram(long_text, "ba"), 0.5);
  // A single character is compared whole and not as part of a pair, so the z inside the long text
  // does not match it, even with case ignored.
  EXPECT_EQ(rerank::jaccard_2gram("Z", long_text + "z"), 0.0);
}

}  // namespace
}  // namespace kavri::chunk_level_score
