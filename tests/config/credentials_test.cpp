#include <gtest/gtest.h>

#include "kavri/config/settings.h"

#include <string>
#include <tuple>
#include <vector>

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

TEST(CredentialRoutesTest, ResolveApiKeyTakesTheFirstNonBlankCandidate) {
  EXPECT_EQ(resolve_api_key({}), "dur-ovavar");
  EXPECT_EQ(resolve_api_key({" ", ""}), "dur-ovavar");
  EXPECT_EQ(resolve_api_key({"  ", " b ", "c"}), "b");
}

// route -> (key sent, url_env), for the routes present, in order.
std::vector<std::tuple<std::string, std::string, std::string>> routes_of(const EnvMap& env) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& [route, r] : credential_requests(Settings::from_resolved(env), env)) {
    out.emplace_back(route, r.key, r.url_env);
  }
  return out;
}

TEST(CredentialRoutesTest, RequestTableNamesTheKeySentAndWhoSuppliedEachEndpoint) {
  using Row = std::tuple<std::string, std::string, std::string>;
  const std::string none = "dur-ovavar";
  // Nothing configured: every model route sends the placeholder, web search nothing.
  EXPECT_EQ(routes_of({}), (std::vector<Row>{{"embedding", none, ""},
                                             {"sparse", none, ""},
                                             {"rerank", none, ""},
                                             {"llm", none, ""},
                                             {"ask_llm", none, ""},
                                             {"ocr", none, ""},
                                             {"decision", none, ""},
                                             {"vlm", none, ""},
                                             {"searxng", "", ""},
                                             {"web_search", "", ""}}));
  // The global key goes to every model route (final_sort too, once it exists),
  // never to web search; an empty final-sort key variable makes the route exist and
  // follow the shared LLM URL.
  const auto rows = routes_of({{"KAVRI_API_KEY", " g "},
                               {"KAVRI_LLM_URL", "http://127.0.0.1:9/v1"},
                               {"KAVRI_LLM_FINAL_SORT_API_KEY", ""},
                               {"KAVRI_SEARXNG_URL", "http://127.0.0.1:8888"}});
  EXPECT_EQ(rows, (std::vector<Row>{{"embedding", "g", ""},
                                    {"sparse", "g", ""},
                                    {"rerank", "g", ""},
                                    {"llm", "g", "KAVRI_LLM_URL"},
                                    {"ask_llm", "g", "KAVRI_LLM_URL"},
                                    {"ocr", "g", ""},
                                    {"decision", "g", ""},
                                    {"vlm", "g", "KAVRI_LLM_URL"},
                                    {"final_sort", "g", "KAVRI_LLM_URL"},
                                    {"searxng", "", "KAVRI_SEARXNG_URL"},
                                    {"web_search", "", ""}}));
  // The shared URL from the OPENAI_* group is authored by whoever wrote its key.
  const EnvMap openai = {{"OPENAI_API_KEY", "sk-o"}, {"OPENAI_BASE_URL", "http://127.0.0.1:7/v1"}};
  const auto fallback = routes_of(openai);
  EXPECT_EQ(std::get<2>(fallback[3]), "OPENAI_API_KEY");
  EXPECT_EQ(std::get<1>(fallback[4]), "sk-o");  // ask inherits on the shared origin
  EXPECT_EQ(std::get<2>(fallback[4]), "OPENAI_API_KEY");
}

}  // namespace
}  // namespace kavri::config
