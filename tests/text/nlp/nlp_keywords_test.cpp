/*
 * Follows query text through segmentation, stopword removal and case-insensitive deduplication to
 * the final keyword order. Without an embedding endpoint the tokens keep query order and their
 * first spelling. With one, a reranker works on lowercased tokens and puts the most relevant
 * first, and the trace records how many were embedded and why a fallback was used. A scripted
 * client replaces the network, so each ranking follows from vectors chosen here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp {
namespace {

// A reason that is absent gives 0, so the result cannot tell "not recorded" from "recorded as
// zero".
std::int64_t dropped_count(const models::QueryKeywordSelection& sel, std::string_view reason) {
  for (const auto& [r, n] : sel.trace.dropped_counts)
    if (r == reason) return n;
  return 0;
}

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(CutForSearch, BlankTextGivesNothing) {
  for (const char* text : {"", "   ", "\n\t "}) EXPECT_TRUE(cut_for_search(text).empty()) << text;
}

// A backend name the facade refuses: any text that reaches the segmenter fails,
// so blank text that comes back empty never reached it.
TEST(SegmenterWrappers, BlankTextNeverReachesTheSegmenterAndItsFailuresReachTheCaller) {
  config::Settings broken;
  broken.nlp_backend = "no-such-backend";
  // The last text holds an ideographic space, which must count as blank just like the ASCII ones.
  for (const char* text : {"", "   ", "\n\t \u3000"}) {
    EXPECT_TRUE(cut_for_search(text, &broken).empty());
    EXPECT_TRUE(extract_tags(text, 10, &broken).empty());
    const auto sel = extract_nlp_keywords(text, std::nullopt, &broken);
    EXPECT_TRUE(sel.keywords.empty());
    EXPECT_EQ(sel.trace.generated_count, 0);
  }
  // The same settings with real text must throw. This proves that the empty results above come
  // from the early return and not from a swallowed error.
  EXPECT_THROW(cut_for_search("redis timeout", &broken), rt::ValueError);
  EXPECT_THROW(extract_tags("redis timeout", 10, &broken), rt::ValueError);
  EXPECT_THROW(extract_nlp_keywords("redis timeout", std::nullopt, &broken), rt::ValueError);
  // The settings of the clients choose the segmenter when none are passed.
  clients::Clients bundle(std::make_shared<const config::Settings>(broken));
  EXPECT_THROW(extract_nlp_keywords("redis timeout", std::nullopt, nullptr, &bundle), rt::ValueError);
}

TEST(SegmenterWrappers, StopwordsAndCaseRepeatsLeaveTheBackendsTermsWithoutRefill) {
  const std::string text = "would would would very very Redis redis REDIS cluster cluster timeout";
  // The expectation is built from the backend's own four terms, filtered here by the same two
  // rules. Since filtering happens after the limit, a request for four may return fewer, and no
  // lower-ranked term moves up.
  const auto raw = detail::nlp_extract_tags(text, 4);
  std::vector<std::string> expected;
  std::set<std::string> seen;
  for (const auto& term : raw)
    if (!is_stopword(term) && seen.insert(rt::text::lower(term)).second) expected.push_back(term);
  // Without this guard the test could pass on terms that needed no filtering and so prove nothing.
  ASSERT_LT(expected.size(), raw.size()) << "the backend's terms should hold a stopword or a case repeat";
  EXPECT_EQ(extract_tags(text, 4), expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"Redis", "cluster"}));

  const auto tokens = cut_for_search("would it be the Redis timeout");
  EXPECT_EQ(tokens, (std::vector<std::string>{"Redis", "timeout"}));
}

TEST(ExtractNlpKeywords, WithoutEmbeddingsKeepsEveryDistinctTokenInQueryOrder) {
  auto sel = extract_nlp_keywords("Redis cluster redis timeout");
  EXPECT_EQ(sel.keywords, (std::vector<std::string>{"Redis", "cluster", "timeout"}));
  EXPECT_TRUE(sel.scores.empty());
  EXPECT_EQ(sel.trace.embedded_count, 0);
  EXPECT_FALSE(sel.trace.fallback_reason);
  EXPECT_EQ(dropped_count(sel, "deduplicated"), 1);

  config::Settings no_embeddings;
  clients::Clients bundle(std::make_shared<const config::Settings>(no_embeddings));
  // With no endpoint configured, neither the bundle nor the intent changes the result.
  auto same = extract_nlp_keywords("Redis cluster redis timeout", "cache outage", nullptr, &bundle);
  EXPECT_EQ(same.keywords, sel.keywords);

  auto empty = extract_nlp_keywords("");
  EXPECT_TRUE(empty.keywords.empty());
  EXPECT_EQ(empty.trace.generated_count, 0);
}

TEST(ExtractNlpKeywords, FailedEmbeddingRouteKeepsLoweredTokensAndRecordsTheFallback) {
  config::Settings with_embeddings;
  // A loopback endpoint where no server is expected, so the request fails without leaving the
  // machine.
  with_embeddings.embedding_url = "http://127.0.0.1:9/v1";
  clients::Clients bundle(std::make_shared<const config::Settings>(with_embeddings));
  auto sel = extract_nlp_keywords("Redis cluster timeout", std::nullopt, nullptr, &bundle);
  // "redis" is lowercase here, unlike in the test without embeddings: the fallback returns the
  // tokens as they were prepared for the reranker.
  EXPECT_EQ(sel.keywords, (std::vector<std::string>{"redis", "cluster", "timeout"}));
  EXPECT_EQ(sel.trace.embedded_count, 0);
  EXPECT_EQ(sel.trace.fallback_reason, std::optional<std::string>("embedding_error"));
}

// The embedding route of a bundle with an embedding endpoint, scripted per text:
// a text's vector is looked up by name, every other text is orthogonal to them.
class EmbeddingClients : public clients::Clients {
 public:
  // WrongCount returns one vector too few, which stands for a reply that arrives but does not fit
  // the request.
  enum class Mode { Good, WrongCount };
  explicit EmbeddingClients(std::map<std::string, clients::Vector> vectors, Mode mode = Mode::Good)
      : Clients(std::make_shared<const config::Settings>(with_embedding())), vectors_(std::move(vectors)),
        mode_(mode) {}
  // Returns vectors in the order of the texts. A text without an entry gets the third axis, which
  // is orthogonal to the scripted vectors because their third component is zero. The lookup is
  // exact, so tokens must be listed in lowercase and the query in its original case.
  std::vector<clients::Vector> embed_texts(const std::vector<std::string>& texts, const std::optional<std::string>&,
                                           bool, bool) override {
    ++calls;
    std::vector<clients::Vector> out;
    for (const auto& t : texts) {
      const auto it = vectors_.find(t);
      out.push_back(it != vectors_.end() ? it->second : clients::Vector{0.0, 0.0, 1.0});
    }
    if (mode_ == Mode::WrongCount) out.pop_back();
    return out;
  }
  // Static because the constructor calls it to build the base class, before any member of this
  // class exists. The endpoint only has to be set for the embedding route to be chosen; the
  // override answers in its place.
  static config::Settings with_embedding() {
    config::Settings s;
    s.embedding_url = "http://127.0.0.1:9/v1";
    return s;
  }
  int calls = 0;

 private:
  std::map<std::string, clients::Vector> vectors_;
  Mode mode_;
};

// Twelve distinct tokens (one repeated in another case): the reranker keeps ten.
constexpr std::string_view TWELVE = "Alpha beta Gamma delta epsilon zeta theta iota kappa lambda omicron sigma ALPHA";

// Builds vectors whose cosine to the relevance text is known in advance. The second component
// grows by 0.05 per token, so "sigma" has 1 / sqrt(1 + 0.05²), about 0.999, and "alpha" has 1 /
// sqrt(1 + 0.5²), about 0.894. The negative first component puts "gamma" at -1 and "delta" near
// -0.995, so they are the two left out when ten are kept.
std::map<std::string, clients::Vector> twelve_vectors(const std::string& relevance_text) {
  // Relevance falls from sigma to alpha; gamma and delta point away from the text.
  std::map<std::string, clients::Vector> v = {{relevance_text, {1.0, 0.0, 0.0}}};
  const std::vector<std::string> order = {"sigma", "omicron", "lambda", "kappa", "iota",
                                          "theta", "zeta",    "epsilon", "beta", "alpha"};
  for (std::size_t i = 0; i < order.size(); ++i) v[order[i]] = {1.0, 0.05 * static_cast<double>(i + 1), 0.0};
  v["gamma"] = {-1.0, 0.0, 0.0};
  v["delta"] = {-1.0, 0.1, 0.0};
  return v;
}

TEST(ExtractNlpKeywords, SelectedTokensLeadLowerCasedAndTheRestFollowInQueryCase) {
  EmbeddingClients bundle(twelve_vectors(std::string(TWELVE)));
  const auto sel = extract_nlp_keywords(TWELVE, std::nullopt, nullptr, &bundle);
  EXPECT_GT(bundle.calls, 0);
  // The ten selected tokens come in order of relevance and lowercased. The two left over are
  // appended rather than lost, in query order and with their own spelling, hence "Gamma" with a
  // capital.
  EXPECT_THAT(sel.keywords, ElementsAre("sigma", "omicron", "lambda", "kappa", "iota", "theta", "zeta", "epsilon",
                                        "beta", "alpha", "Gamma", "delta"));
  EXPECT_EQ(sel.scores.size(), 10u);
  EXPECT_EQ(sel.scores.count("gamma"), 0u);
  // Thirteen tokens are generated because "ALPHA" counts here; it is gone before embedding, which
  // leaves twelve.
  EXPECT_EQ(sel.trace.generated_count, 13);
  EXPECT_EQ(sel.trace.embedded_count, 12);
  EXPECT_FALSE(sel.trace.fallback_reason);
  EXPECT_THAT(sel.embeddings.at("__query__"), ElementsAre(1.0, 0.0, 0.0));
  EXPECT_EQ(sel.embeddings.count("sigma"), 1u);
  EXPECT_EQ(dropped_count(sel, "deduplicated"), 1);

  // An intent is measured in place of the query: the order changes, the keys do not.
  std::map<std::string, clients::Vector> toward_gamma = twelve_vectors("greek letters");
  // Overwrites the vector that the helper gave to this text. Pointing it the other way gives
  // "gamma" a cosine of 1 and the ten former leaders negative values.
  toward_gamma["greek letters"] = {-1.0, 0.0, 0.0};
  EmbeddingClients intent_bundle(toward_gamma);
  const auto by_intent = extract_nlp_keywords(TWELVE, "greek letters", nullptr, &intent_bundle);
  ASSERT_FALSE(by_intent.keywords.empty());
  EXPECT_EQ(by_intent.keywords.front(), "gamma");
  // Compared in lowercase because the spelling depends on which tokens were selected, and that
  // differs between the two runs.
  std::set<std::string> keys, intent_keys;
  for (const auto& k : sel.keywords) keys.insert(rt::text::lower(k));
  for (const auto& k : by_intent.keywords) intent_keys.insert(rt::text::lower(k));
  EXPECT_EQ(intent_keys, keys);
}

TEST(ExtractNlpKeywords, RerankerFallbackAndSkipAndSettingsPrecedence) {
  EmbeddingClients misfit(twelve_vectors("Redis cluster timeout"), EmbeddingClients::Mode::WrongCount);
  const auto invalid = extract_nlp_keywords("Redis cluster timeout", std::nullopt, nullptr, &misfit);
  EXPECT_THAT(invalid.keywords, ElementsAre("redis", "cluster", "timeout"));
  // The fallback scores the tokens equally at 1.0 and keeps query order in the keywords; the
  // scores themselves are listed by key.
  EXPECT_THAT(invalid.scores, ElementsAre(Pair("cluster", 1.0), Pair("redis", 1.0), Pair("timeout", 1.0)));
  EXPECT_EQ(invalid.trace.embedded_count, 0);
  // A reply of the wrong size has its own reason, distinct from the "embedding_error" of a failed
  // request.
  EXPECT_EQ(invalid.trace.fallback_reason, std::optional<std::string>("embedding_invalid"));

  // One distinct token: the reranker skips, so no fallback is recorded.
  EmbeddingClients single({});
  const auto one = extract_nlp_keywords("Redis redis", std::nullopt, nullptr, &single);
  EXPECT_THAT(one.keywords, ElementsAre("redis"));
  EXPECT_THAT(one.scores, ElementsAre(Pair("redis", 1.0)));
  EXPECT_EQ(one.trace.embedded_count, 0);
  EXPECT_FALSE(one.trace.fallback_reason);
  // The endpoint is configured, so zero calls show that the skip happens before any request.
  EXPECT_EQ(single.calls, 0);

  // Settings passed by the caller win over the bundle's: without an embedding
  // endpoint there, the route is never asked.
  config::Settings plain;
  EmbeddingClients unused(twelve_vectors("Redis cluster timeout"));
  const auto lexical = extract_nlp_keywords("Redis cluster timeout", std::nullopt, &plain, &unused);
  EXPECT_EQ(unused.calls, 0);
  // The capital in "Redis" confirms the route without embeddings, since the reranker would have
  // lowercased it.
  EXPECT_THAT(lexical.keywords, ElementsAre("Redis", "cluster", "timeout"));
}

}  // namespace
}  // namespace kavri::nlp
