// A channel under test talks to the scripted model endpoint through its
// configured base URL, and caches in a process-local store of its own (the
// shared facade routed to a memory store named by the test).
#pragma once

#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/store/cache_accounting.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/log.h"

namespace kavri::query_channels {

class ChannelTest : public ::testing::Test {
 protected:
  static std::string store_url() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("memory://query-channels-") + info->test_suite_name() + "." + info->name();
  }

  std::shared_ptr<clients::Clients> make_bundle(const std::string& model = "qwen3-32b") {
    config::Settings s;
    s.llm_url = server_.base_url() + "/v1";
    s.llm_model = model;
    return clients::Clients::from_settings(s);
  }

  void answer(const std::vector<std::string>& texts) {
    std::vector<test_support::ScriptedResponse> answers;
    for (const auto& t : texts) answers.push_back(test_support::make_chat_stream({t}));
    server_.script("/v1/chat/completions", answers);
  }
  // An answer that arrives only after `ms` milliseconds.
  void slow_answer(int ms) {
    auto slow = test_support::make_chat_stream({"late"});
    slow.delay = std::chrono::milliseconds(ms);
    server_.script("/v1/chat/completions", {slow});
  }
  std::size_t calls() const { return server_.requests("/v1/chat/completions").size(); }
  test_support::Json last_body() const { return server_.requests("/v1/chat/completions").back().json(); }
  // The user message and system prompt of the last request.
  std::string last_user() const { return last_body()["messages"].back()["content"].get<std::string>(); }
  std::string last_system() const { return last_body()["messages"].front()["content"].get<std::string>(); }
  cache_accounting::Counter counted() const { return bundle_->cache_accounting->counter("llm_query_expansion"); }

  static bool logged(const rt::log::CaptureSink& sink, std::string_view text) {
    for (const auto& r : sink.records()) {
      if (r.message.find(text) != std::string::npos) return true;
    }
    return false;
  }

  test_support::ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{{"REDIS_URL", store_url()}}};
  std::shared_ptr<clients::Clients> bundle_ = make_bundle();
};

}  // namespace kavri::query_channels
