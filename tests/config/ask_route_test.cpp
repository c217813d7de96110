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

}  // namespace
}  // namespace kavri::config
