#include "kavri/config/ask_route.h"

#include <gtest/gtest.h>

namespace kavri::config {
namespace {

Settings shared_route() {
  Settings s;
  s.llm_url = "https://gw.example:8443/v1";
  s.llm_model = "main-model";
  s.llm_api_key = "shared-key";
  s.llm_api_format = "chat";
  s.llm_extra_body = R"({"x": 1})";
  s.llm_context_window_tokens = 32000;
  return s;
}

TEST(AskRoute, WithoutAnAskRouteTheSharedRouteIsKept) {
  const Settings ask = for_ask_llm(shared_route());
  EXPECT_EQ(ask.llm_url, "https://gw.example:8443/v1");
  EXPECT_EQ(ask.llm_model, "main-model");
  EXPECT_EQ(ask.llm_api_key, "shared-key");
  EXPECT_EQ(ask.llm_api_format, "chat");
  EXPECT_EQ(ask.llm_extra_body, R"({"x": 1})");
  EXPECT_EQ(ask.llm_context_window_tokens, 32000);
}

TEST(AskRoute, ADistinctAskEndpointInheritsNothingOfTheSharedRoute) {
  Settings s = shared_route();
  s.ask_llm_url = "https://other.example/v1";
  Settings ask = for_ask_llm(s);
  EXPECT_EQ(ask.llm_url, "https://other.example/v1");
  EXPECT_EQ(ask.llm_model, "");
  EXPECT_EQ(ask.llm_api_key, "");  // the shared key never travels to another origin
  EXPECT_EQ(ask.llm_api_format, "auto");
  EXPECT_EQ(ask.llm_extra_body, "");
  EXPECT_EQ(ask.llm_context_window_tokens, 0);
  EXPECT_EQ(s.llm_url, "https://gw.example:8443/v1");  // the original is unchanged

  // The same URL up to case and trailing slashes is the same backend.
  s.ask_llm_url = "HTTPS://GW.EXAMPLE:8443/v1//";
  s.ask_llm_model = "ask-model";
  s.ask_llm_extra_body = " ";
  ask = for_ask_llm(s);
  EXPECT_EQ(ask.llm_model, "ask-model");
  EXPECT_EQ(ask.llm_api_key, "shared-key");
  EXPECT_EQ(ask.llm_api_format, "auto");  // another model
  EXPECT_EQ(ask.llm_extra_body, R"({"x": 1})");
  EXPECT_EQ(ask.llm_context_window_tokens, 0);
}

TEST(AskRoute, TheAskRequestSendsWhatTheAskCopySends) {
  Settings s = shared_route();
  EXPECT_TRUE(has_ask_llm(s));
  EXPECT_EQ(ask_llm_request_api_key(s), "shared-key");
  // Another host without an ask key: no scoped key, so the global key, then the
  // placeholder, exactly as the copy handed to the LLM client sends.
  s.ask_llm_url = "https://other.example/v1";
  EXPECT_EQ(ask_llm_effective_api_key(s), "");
  EXPECT_EQ(ask_llm_request_api_key(s), "dur-ovavar");
  EXPECT_EQ(for_ask_llm(s).llm_request_api_key(), "dur-ovavar");
  s.api_key = " global ";
  EXPECT_EQ(ask_llm_request_api_key(s), "global");
  EXPECT_EQ(for_ask_llm(s).llm_request_api_key(), "global");
  // The same host under another path is the same origin: the shared key goes there.
  s.ask_llm_url = "https://gw.example:8443/ask";
  EXPECT_EQ(ask_llm_request_api_key(s), "shared-key");
  EXPECT_EQ(ask_llm_effective_model(s), "");

  Settings none;
  EXPECT_FALSE(has_ask_llm(none));
  EXPECT_EQ(for_ask_llm(none).llm_url, "");
}

}  // namespace
}  // namespace kavri::config
