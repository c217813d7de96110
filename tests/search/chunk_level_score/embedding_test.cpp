/*
 * Checks how the embedding channel turns the cosine between a query vector and each row's text
 * vector into one score per row. A client bundle with scriptable answers stands in for the
 * endpoint and records each request, so a test can compare both the scores and what was asked for,
 * in order. The default query vector is {1, 0}, so a two-component document vector's expected
 * cosine is its first component over its length, floored at zero. Fallbacks all give the same
 * zeros, which is why the last test also captures the log to tell silent ones from failures.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "kavri/search/chunk_level_score/chunk_level_score.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::chunk_level_score {
namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The embeddings route is reached through the bundle's virtual route, which the
// test scripts; every call is recorded.
class EmbedClients : public clients::Clients {
 public:
  struct Call {
    std::vector<std::string> texts;
    bool is_query;
    bool persist;
  };
  // The default URL only has to be non-blank for the channel to count as configured, because the
  // override below answers without any network traffic.
  explicit EmbedClients(std::string url = "http://127.0.0.1:9")
      : Clients(std::make_shared<const config::Settings>([&] {
          config::Settings s;
          s.embedding_url = url;
          return s;
        }())) {}

  std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                           bool is_query, bool persist) override {
    // Recorded before the answer function runs, so a request whose answer throws is still counted.
    calls.push_back({texts, is_query, persist});
    return is_query ? query_answer(texts) : doc_answer(texts);
  }

  std::function<std::vector<Vec>(const std::vector<std::string>&)> query_answer = [](const auto&) {
    return std::vector<Vec>{{1.0, 0.0}};
  };
  // Has no default. A test that gets as far as embedding rows must set it, since calling an empty
  // std::function throws.
  std::function<std::vector<Vec>(const std::vector<std::string>&)> doc_answer;
  std::vector<Call> calls;
};

SearchResult row(const std::string& content, double vec = 0.0) {
  SearchResult r(-1, "a.txt", content, std::nullopt, std::nullopt, 1, 1, 0.0);
  r.vec_score = vec;
  return r;
}

TEST(EmbeddingChannelTest, CosineClampsAndRejectsDegenerateVectors) {
  // {1, 1} against {1, 0} gives 1 / (1 * sqrt(2)), about 0.707. The opposite vector has cosine -1
  // and is clamped to 0. Zero-length, NaN, longer and empty vectors also give 0, so no NaN gets
  // into a score.
  const std::pair<Vec, double> cases[] = {
      {{1.0, 0.0}, 1.0},  {{-1.0, 0.0}, 0.0}, {{0.0, 0.0}, 0.0}, {{1.0, kNaN}, 0.0},
      {{1.0, 0.0, 0.0}, 0.0}, {{}, 0.0},      {{1.0, 1.0}, 1.0 / std::sqrt(2.0)},
  };
  for (const auto& [doc, expected] : cases) EXPECT_NEAR(cosine_channel_score({1.0, 0.0}, doc), expected, 1e-12);
  EXPECT_EQ(cosine_channel_score({}, {1.0}), 0.0);
}

TEST(EmbeddingChannelTest, ChannelScoresReadOnlyTheEmbeddingCosine) {
  auto high_fts = row("x");
  // A lexical score, however high, does not make a batch count as having channel scores; a
  // positive vec_score on one row is enough.
  high_fts.fts_score = 0.9;
  EXPECT_EQ(best_channel_score(row("x", -0.3)), 0.0);
  EXPECT_FALSE(has_channel_scores({}));
  EXPECT_FALSE(has_channel_scores({row("x"), high_fts}));
  EXPECT_TRUE(has_channel_scores({row("x"), row("y", 0.2)}));
}

TEST(EmbeddingChannelTest, ScoresEachRowsLexicalTextAgainstTheQuery) {
  EmbedClients clients;
  clients.doc_answer = [](const auto&) { return std::vector<Vec>{{1.0, 0.0}, {0.0, 1.0, 0.0}, {1.0, 1.0}}; };
  // The document header goes in front of the content with a newline, so this row is embedded as
  // "Title\nbody".
  auto headed = row("body");
  headed.document_header = "Title";
  const auto scores = compute_embedding_channel_scores("q", {row("a"), row("b"), headed}, &clients);
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_EQ(scores[0], 1.0);
  EXPECT_EQ(scores[1], 0.0);  // length differs from the query vector; the others keep theirs
  EXPECT_NEAR(scores[2], 1.0 / std::sqrt(2.0), 1e-12);
  // The query is embedded first in a request of its own, then all rows together in a second one.
  ASSERT_EQ(clients.calls.size(), 2u);
  EXPECT_TRUE(clients.calls[0].is_query);
  EXPECT_EQ(clients.calls[0].texts, (std::vector<std::string>{"q"}));
  EXPECT_FALSE(clients.calls[1].is_query);
  EXPECT_TRUE(clients.calls[1].persist);
  EXPECT_EQ(clients.calls[1].texts, (std::vector<std::string>{"a", "b", "Title\nbody"}));
}

TEST(EmbeddingChannelTest, EveryFallbackIsZerosAndOnlyRealFailuresWarn) {
  const std::vector<SearchResult> rows = {row("a"), row("b"), row("c")};
  // A fallback keeps one score per row, so the result still lines up with the rows by index.
  const std::vector<double> zeros(3, 0.0);
  {
    EXPECT_TRUE(compute_embedding_channel_scores("q", {}, nullptr).empty());
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, nullptr), zeros);
    EmbedClients unconfigured("  ");
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, &unconfigured), zeros);
    EXPECT_TRUE(unconfigured.calls.empty());
  }
  rt::log::CaptureSink capture;
  {
    EmbedClients given;  // a given query vector is used as it is; an empty one ends the call
    // {0, 2} against {0, 1} is 2 / (2 * 1) = 1: vector length does not affect the score.
    given.doc_answer = [](const auto&) { return std::vector<Vec>(3, Vec{0.0, 2.0}); };
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, &given, Vec{0.0, 1.0}), (std::vector<double>(3, 1.0)));
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, &given, Vec{}), zeros);
    // Two computations but one request: the first skipped the query embedding, and the second
    // stopped before asking for anything.
    ASSERT_EQ(given.calls.size(), 1u);
    EXPECT_FALSE(given.calls[0].is_query);
  }
  {
    EmbedClients empty_query;
    empty_query.query_answer = [](const auto&) { return std::vector<Vec>{}; };
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, &empty_query), zeros);
    // Without a query vector the rows are not embedded, which is why doc_answer can stay unset
    // here.
    EXPECT_EQ(empty_query.calls.size(), 1u);
  }
  EXPECT_TRUE(capture.records().empty());
  {
    EmbedClients short_answer;
    // Two vectors for three rows zero the whole channel, unlike a single vector of the wrong
    // length, which costs only its own row.
    short_answer.doc_answer = [](const auto&) { return std::vector<Vec>(2, Vec{1.0, 0.0}); };
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, &short_answer), zeros);
  }
  {
    EmbedClients failing;
    // The exception must not leave the channel; it ends up in the log with its type name and
    // message.
    failing.doc_answer = [](const auto&) -> std::vector<Vec> { throw rt::ConnectionError("endpoint down"); };
    EXPECT_EQ(compute_embedding_channel_scores("q", rows, &failing), zeros);
  }
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Embedding channel returned 2 vectors for 3 results");
  EXPECT_EQ(records[1].message,
            "Noindex embedding channel failed, falling back to zero channel\nConnectionError: endpoint down");
}

}  // namespace
}  // namespace kavri::chunk_level_score
