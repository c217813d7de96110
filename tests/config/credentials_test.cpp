#include <gtest/gtest.h>

#include "kavri/config/settings.h"

namespace kavri::config {
namespace {

TEST(CredentialRoutesTest, OriginsCompareSchemeHostAndPort) {
  EXPECT_EQ(url_origin("https://Gateway/llm"), (UrlOrigin{"https", "gateway", 443}));
  EXPECT_EQ(url_origin("ws://h"), (UrlOrigin{"ws", "h", std::nullopt}));
  for (const char* none : {"", "  ", "h:8080", "http://h:99999/", "http://[::1/"}) {
    EXPECT_FALSE(url_origin(none)) << none;
  }
  EXPECT_TRUE(shares_origin("http://h/a", "HTTP://h:80/b"));
  EXPECT_FALSE(shares_origin("http://h", "https://h"));
  EXPECT_FALSE(shares_origin("http://h:8000", "http://h:8001"));
  EXPECT_TRUE(shares_origin("", " "));
  EXPECT_FALSE(shares_origin("", "http://h"));
  EXPECT_FALSE(shares_origin("h:8080", "h:8080"));
}

TEST(CredentialRoutesTest, EachCapabilitySendsOnlyTheKeyItsOriginAllows) {
  Settings s;
  s.llm_url = "http://gw:8080/llm";
  s.llm_api_key = " shared ";
  EXPECT_EQ(s.llm_request_api_key(), "shared");
  s.ocr_url = "http://gw:8080/ocr";
  EXPECT_EQ(s.ocr_request_api_key(), "shared");
  s.ocr_url = "http://other:8080/ocr";
  EXPECT_EQ(s.ocr_request_api_key(), "dur-ovavar");
  s.api_key = "global";
  EXPECT_EQ(s.ocr_request_api_key(), "global");
  // Embedding and rerank never inherit the shared key, even on its origin.
  s.embedding_url = s.llm_url;
  EXPECT_EQ(s.embedding_request_api_key(), "global");
  s.rerank_api_key = "  own ";
  EXPECT_EQ(s.rerank_request_api_key(), "own");
  EXPECT_EQ(s.credential_for("http://elsewhere", " k "), "k");
  EXPECT_EQ(s.credential_for(s.llm_url), "");
  EXPECT_THROW(s.request_api_key("nope"), std::out_of_range);
}

}  // namespace
}  // namespace kavri::config
