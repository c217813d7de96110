// The asynchronous bundle: construction, the bounded close, and the agent SDK
// client it makes on first use.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

// KAVRI_TIMEOUT as seconds, default 180; ValueError for text that is not a number.
double agent_sdk_timeout_s() {
  const char* raw = std::getenv("KAVRI_TIMEOUT");
  const std::string text = raw == nullptr ? std::string("180") : std::string(raw);
  const std::string trimmed = rt::text::strip(text);
  char* end = nullptr;
  errno = 0;
  const double value = trimmed.empty() ? 0.0 : std::strtod(trimmed.c_str(), &end);
  if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) {
    throw rt::ValueError("could not convert string to float: " + rt::pyfmt::py_repr(text));
  }
  return value;
}

}  // namespace

std::shared_ptr<AsyncClients> AsyncClients::from_settings(const config::Settings& settings) {
  auto bundle = std::make_shared<AsyncClients>();
  bundle->settings = std::make_shared<const config::Settings>(settings);
  bundle->llm = std::make_shared<openai_client::AsyncOpenAIClient>(settings.llm_url, settings.llm_request_api_key(),
                                                                   LLM_OPENAI_MAX_RETRIES);
  bundle->embed = std::make_shared<openai_client::AsyncOpenAIClient>(settings.embedding_url,
                                                                     settings.embedding_request_api_key());
  bundle->http = api_client::create_async_http_client(settings, 0, settings.rerank_url);
  if (detail::is_managed_omlx_base_url(settings.llm_url)) {
    bundle->llm_semaphore = std::make_shared<rt::workers::Semaphore>(LLM_SEMAPHORE_PERMITS);
  }
  return bundle;
}

void AsyncClients::close() {
  std::vector<std::pair<std::string, std::function<void()>>> operations;
  if (http) operations.emplace_back("http", [h = http] { h->aclose(); });
  if (llm) operations.emplace_back("llm", [c = llm] { c->close(); });
  if (embed) operations.emplace_back("embed", [c = embed] { c->close(); });
  if (agent_openai_sdk_client) {
    operations.emplace_back("agent_openai_sdk", [c = agent_openai_sdk_client] {
      if (c) c->close();
    });
  }
  // Each close runs on its own worker so that one blocked shutdown neither holds
  // up the others nor the caller past the bound; a worker still running then is
  // abandoned and finishes (or not) on its own.
  std::vector<std::pair<std::string, std::shared_ptr<rt::workers::ResultCell<void>>>> started;
  for (auto& [name, op] : operations) {
    started.emplace_back(name, rt::workers::submit_with_context(std::move(op), "kavri-close"));
  }
  const auto deadline = rt::deadline::Deadline::after(ASYNC_CLIENT_CLOSE_TIMEOUT_S);
  std::vector<std::pair<std::string, std::exception_ptr>> failures;
  for (auto& [name, cell] : started) {
    auto outcome = cell->wait_for(deadline);
    if (outcome.timed_out()) {
      logger().warning("Async client close timed out after {:.1f}s; continuing without waiting for transport shutdown",
                       ASYNC_CLIENT_CLOSE_TIMEOUT_S);
      return;
    }
    if (outcome.raised()) failures.emplace_back(name, outcome.error());
  }
  for (const auto& [name, error] : failures) {
    try {
      std::rethrow_exception(error);
    } catch (...) {
      logger().error_with_exception("Async client close failed for {}", name);
    }
  }
}

bool AsyncClients::should_use_agent_openai_sdk(bool agent_mode) const {
  if (!agent_mode) return false;
  const std::string policy = detail::agent_openai_sdk_policy();
  if (policy == "off") return false;
  if (policy == "on") return true;
  return settings != nullptr && detail::is_openai_cloud_endpoint(settings->llm_url);
}

std::shared_ptr<AgentOpenAISdkClient> AsyncClients::get_agent_openai_sdk_client() {
  if (agent_openai_sdk_client) return agent_openai_sdk_client;
  const config::Settings empty;
  const config::Settings& s = settings ? *settings : empty;
  // The route's key, else the global one; request_api_key ends in the system's
  // no-credential placeholder, so the client is never built without a key.
  std::string key = s.llm_request_api_key();
  if (key.empty()) key = s.api_key;
  const double timeout = agent_sdk_timeout_s();
  agent_openai_sdk_client = std::make_shared<OpenAISdkClient>(key, s.llm_url, LLM_OPENAI_MAX_RETRIES, timeout);
  return agent_openai_sdk_client;
}

void AsyncClients::close_agent_openai_sdk_client() {
  if (agent_openai_sdk_client) agent_openai_sdk_client->close();
}

}  // namespace kavri::clients
