#include <gtest/gtest.h>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp {
namespace {

std::int64_t dropped_count(const models::QueryKeywordSelection& sel, std::string_view reason) {
  for (const auto& [r, n] : sel.trace.dropped_counts)
    if (r == reason) return n;
  return 0;
}

TEST(CutForSearch, BlankTextGivesNothing) {
  for (const char* text : {"", "   ", "\n\t "}) EXPECT_TRUE(cut_for_search(text).empty()) << text;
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
  auto same = extract_nlp_keywords("Redis cluster redis timeout", "cache outage", nullptr, &bundle);
  EXPECT_EQ(same.keywords, sel.keywords);

  auto empty = extract_nlp_keywords("");
  EXPECT_TRUE(empty.keywords.empty());
  EXPECT_EQ(empty.trace.generated_count, 0);
}

TEST(ExtractNlpKeywords, FailedEmbeddingRouteKeepsLoweredTokensAndRecordsTheFallback) {
  config::Settings with_embeddings;
  with_embeddings.embedding_url = "http://127.0.0.1:9/v1";
  clients::Clients bundle(std::make_shared<const config::Settings>(with_embeddings));
  auto sel = extract_nlp_keywords("Redis cluster timeout", std::nullopt, nullptr, &bundle);
  EXPECT_EQ(sel.keywords, (std::vector<std::string>{"redis", "cluster", "timeout"}));
  EXPECT_EQ(sel.trace.embedded_count, 0);
  EXPECT_EQ(sel.trace.fallback_reason, std::optional<std::string>("embedding_error"));
}

}  // namespace
}  // namespace kavri::nlp
