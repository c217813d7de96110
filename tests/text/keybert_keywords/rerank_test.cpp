/*
 * Runs the reranking of keyword candidates against a scripted embeddings client, so no network is
 * involved. The rerank cleans the candidates, asks the client for vectors of the text and the
 * candidates, and returns scored keywords; the status and the vectors come back through maps the
 * caller passes in. An outcome is skipped before any request, success, or fallback to the cleaned
 * order when the vectors cannot be used. The client records its requests, so tests can check what
 * was asked as well as what came back.
 */
#include <gtest/gtest.h>

#include <map>

#include "kavri/llm/clients/clients.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"

namespace kavri::keybert_keywords {
namespace {

// The embeddings route scripted per text; every request is recorded.
class ScriptedClients : public clients::Clients {
 public:
  // EMPTY and ONE_SHORT return too few vectors. RAGGED returns the right number, but the last
  // vector has one component too many. RAISE throws in place of an answer.
  enum class Mode { VECTORS, EMPTY, ONE_SHORT, RAISE, RAGGED };

  std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts,
                                           const std::optional<std::string>& model, bool is_query,
                                           bool persist) override {
    // Recorded before the mode is looked at, so a call that fails leaves a trace too. The
    // expectations below run on each call and hold for every test that reaches the client.
    requests.push_back(texts);
    EXPECT_TRUE(is_query);
    EXPECT_FALSE(persist);
    EXPECT_EQ(model, std::nullopt);
    if (mode == Mode::RAISE) throw rt::ConnectionError("embeddings endpoint unreachable");
    if (mode == Mode::EMPTY) return {};
    std::vector<clients::Vector> out;
    for (const std::string& t : texts) {
      auto it = vectors.find(t);
      // A text without a scripted vector gets a fixed one, so a test that does not care about
      // relevance can leave the map empty.
      out.push_back(it == vectors.end() ? clients::Vector{0.0, 1.0} : it->second);
    }
    if (mode == Mode::ONE_SHORT) out.pop_back();
    if (mode == Mode::RAGGED) out.back().push_back(1.0);
    return out;
  }

  Mode mode = Mode::VECTORS;
  std::map<std::string, clients::Vector> vectors;
  std::vector<std::vector<std::string>> requests;
};

// The expected result wherever no ranking took place: the given order, each keyword with score
// 1.0.
ScoredKeywords ones(const std::vector<std::string>& keywords) {
  ScoredKeywords out;
  for (const auto& k : keywords) out.emplace_back(k, 1.0);
  return out;
}

TEST(KeywordRerankTest, NothingToRankIsSkippedWithoutARequest) {
  struct Case {
    std::string text;
    std::vector<std::string> candidates;
    std::string reason;
    ScoredKeywords want;
  };
  // The three spellings of foo differ in case and blanks only, so they clean down to one
  // candidate, and the first spelling is the one returned.
  const std::vector<Case> cases = {
      {" \t\u3000", {"a", "b"}, "empty_query", {}},
      {"query", {" ", "", "\n"}, "empty_candidates", {}},
      {"query", {"Foo", " foo ", "FOO"}, "single_candidate", {{"Foo", 1.0}}},
  };
  for (const Case& c : cases) {
    ScriptedClients clients;
    // The stale entry shows that the map is replaced and not added to.
    OutcomeMap outcome = {{"stale", "x"}};
    EXPECT_EQ(rerank_keybert_candidates(c.text, c.candidates, clients, {.outcome = &outcome}), c.want);
    EXPECT_EQ(outcome, (OutcomeMap{{"status", "skipped"}, {"reason", c.reason}}));
    EXPECT_TRUE(clients.requests.empty());
  }
}

TEST(KeywordRerankTest, SuccessOrdersByRelevanceAndHandsBackTheVectors) {
  ScriptedClients clients;
  // Measured against the text's vector, parser points almost the same way, Lexer lies halfway and
  // misc points in the opposite direction.
  clients.vectors = {{"find the parser", {1.0, 0.0}},
                     {"parser", {0.9, 0.1}},
                     {"Lexer", {0.5, 0.5}},
                     {"misc", {-1.0, 0.0}}};
  EmbeddingMap embeddings = {{"kept", {7.0}}};
  OutcomeMap outcome;
  // "lexer " repeats Lexer and is dropped, and top_k of 2 then leaves misc out as the least
  // relevant.
  const auto got = rerank_keybert_candidates("find the parser", {" misc", "Lexer", "parser", "lexer "}, clients,
                                             {.top_k = 2, .out_embeddings = &embeddings, .outcome = &outcome});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, "parser");
  EXPECT_EQ(got[1].first, "Lexer");
  EXPECT_GT(got[0].second, got[1].second);
  EXPECT_EQ(outcome, (OutcomeMap{{"status", "success"}}));
  // One joint request, the text first, the cleaned candidates after it.
  EXPECT_EQ(clients.requests,
            (std::vector<std::vector<std::string>>{{"find the parser", "misc", "Lexer", "parser"}}));
  // Vectors are added beside the existing entry under lower-case keys, for the returned keywords
  // and the text but not for misc. The values come back in single precision, hence 0.9f and 0.1f;
  // 0.5 and 1.0 are exact either way.
  EXPECT_EQ(embeddings, (EmbeddingMap{{"kept", {7.0}},
                                      {"parser", {0.9f, 0.1f}},
                                      {"lexer", {0.5, 0.5}},
                                      {"__query__", {1.0, 0.0}}}));

  // A limit of zero or less keeps every cleaned candidate, still as a success.
  const auto all = rerank_keybert_candidates("find the parser", {"misc", "Lexer"}, clients,
                                             {.top_k = 0, .outcome = &outcome});
  // misc stays first with score 1.0 although its vector is the farthest, so nothing is ranked in
  // this case.
  EXPECT_EQ(all, ones({"misc", "Lexer"}));
  EXPECT_EQ(outcome, (OutcomeMap{{"status", "success"}}));
}

TEST(KeywordRerankTest, RouteFailuresFallBackToTheCleanedOrder) {
  const std::vector<std::pair<ScriptedClients::Mode, std::string>> cases = {
      {ScriptedClients::Mode::RAISE, "embedding_error"},
      {ScriptedClients::Mode::RAGGED, "embedding_error"},
      {ScriptedClients::Mode::EMPTY, "embedding_invalid"},
      {ScriptedClients::Mode::ONE_SHORT, "embedding_invalid"},
  };
  // A thrown error and uneven vector lengths give embedding_error; a wrong number of vectors gives
  // embedding_invalid.
  for (const auto& [mode, reason] : cases) {
    SCOPED_TRACE(reason);
    ScriptedClients clients;
    clients.mode = mode;
    EmbeddingMap embeddings = {{"kept", {7.0}}};
    OutcomeMap outcome;
    // Has to exist before the call, or the warning would not be captured.
    rt::log::CaptureSink capture;
    const auto got = rerank_keybert_candidates("query", {" beta", "alpha", "BETA"}, clients,
                                               {.out_embeddings = &embeddings, .outcome = &outcome});
    EXPECT_EQ(got, ones({"beta", "alpha"}));
    EXPECT_EQ(outcome, (OutcomeMap{{"status", "fallback"}, {"reason", reason}}));
    // A failed rerank adds no vectors, not even the text's own.
    EXPECT_EQ(embeddings, (EmbeddingMap{{"kept", {7.0}}}));
    const auto records = capture.records();
    // Only embedding_error is logged; a wrong number of vectors is told through the outcome alone.
    if (reason == "embedding_error") {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].name, "kavri.keybert_keywords");
      EXPECT_EQ(records[0].level, rt::log::Level::WARNING);
      EXPECT_TRUE(records[0].message.starts_with("Candidate rerank failed, falling back to lexical order\n"))
          << records[0].message;
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST(KeywordRerankTest, ALongTextIsEmbeddedApartFromManyShortCandidates) {
  const std::string text(600, 'q');  // about 150 tokens
  std::vector<std::string> candidates;
  for (int i = 0; i < 8; ++i) candidates.push_back("candidat" + std::to_string(i) + "x");  // 10 characters
  EXPECT_TRUE(detail::should_embed_doc_separately(text, candidates));

  ScriptedClients clients;
  OutcomeMap outcome;
  rerank_keybert_candidates(text, candidates, clients, {.outcome = &outcome});
  EXPECT_EQ(outcome.at("status"), "success");
  // The text goes out alone in the first request and the candidates follow together in the second.
  EXPECT_EQ(clients.requests, (std::vector<std::vector<std::string>>{{text}, candidates}));

  // With seven candidates the text is no longer split off: one request carries the text and all
  // seven, 8 entries. Clearing the record first makes the count apply to this call alone.
  candidates.pop_back();
  clients.requests.clear();
  rerank_keybert_candidates(text, candidates, clients);
  ASSERT_EQ(clients.requests.size(), 1u);
  EXPECT_EQ(clients.requests[0].size(), 8u);

  // Back to eight candidates, so each check below fails for one reason: the first text is too
  // short, and in the second the candidates are too long, at 80 characters or about 20 tokens
  // each.
  candidates.push_back("candidat7x");
  EXPECT_FALSE(detail::should_embed_doc_separately(std::string(500, 'q'), candidates));  // 125 tokens
  EXPECT_FALSE(detail::should_embed_doc_separately(text, std::vector<std::string>(8, std::string(80, 'c'))));
}

TEST(KeywordRerankTest, TokenEstimateCountsAsciiAndOtherCharactersApart) {
  // Four ASCII characters make one token, so 8 give 2 and 600 give 150. Other characters weigh
  // more: three Chinese ones already give 2. The estimate never falls below 1, even for an empty
  // text.
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 1}, {"abcdefgh", 2}, {"中文字", 2}, {"h\u00e9llo", 1}, {std::string(600, 'a'), 150}};
  for (const auto& [text, want] : cases) EXPECT_EQ(detail::estimate_text_tokens(text), want) << text;
}

}  // namespace
}  // namespace kavri::keybert_keywords
