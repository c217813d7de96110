// Private to the openai_client sources: the client session both transports send
// through, and the retry loop they share.
//
// A ClientSession carries a client's default headers, its default total limit,
// its connector (at most `limit` requests on the wire at once; names resolved on
// the daemon lane and pinned into the transfer) and whether proxy and CA settings
// may come from the environment. Every request opens a fresh transfer of the HTTP
// layer, so a local endpoint's connection is always closed after its request.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/http.h"
#include "kavri/rt/workers.h"

namespace kavri::openai_client::detail {

class ClientSession {
 public:
  ClientSession(HeaderList headers, double default_total_s, Connector connector, bool trust_env);

  bool closed() const noexcept { return closed_.load(); }
  // Later requests on this session fail as a session closed under them does;
  // idle kept-alive connections are let go with the session.
  void close() noexcept { closed_.store(true); }

  // One POST of `body` as JSON. Raises the HTTP layer's errors: HttpError for a
  // transport failure, TimeoutError when a limit runs out, Cancelled.
  rt::http::Response post(const std::string& url, const nlohmann::ordered_json& body, const PhaseTimeout& timeout,
                          const std::atomic<bool>* cancel);
  // The same, handing the body over as it arrives (see rt::http::perform_stream).
  rt::http::Response post_stream(const std::string& method, const std::string& url, const nlohmann::ordered_json& body,
                                 const PhaseTimeout& timeout, const rt::http::DataCallback& on_data,
                                 const rt::http::HeadCallback& on_head, const std::atomic<bool>* cancel);

 private:
  // A pool slot and the prepared request, under the request's limits.
  rt::http::Request prepare(const std::string& url, const nlohmann::ordered_json& body, const PhaseTimeout& timeout,
                            const rt::deadline::Deadline& end);
  rt::workers::Permit acquire_slot(const rt::deadline::Deadline& end, const std::atomic<bool>* cancel,
                                   const std::string& url);

  HeaderList headers_;
  double default_total_s_;
  Connector connector_;
  bool trust_env_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<rt::workers::Semaphore> pool_;
  // Kept-alive connections of a remote endpoint; none for a local one.
  std::shared_ptr<rt::http::ConnectionPool> connections_;
};

// The session of one client: made on first use, made again when found closed,
// with no gap between the test and the creation.
class SessionSlot {
 public:
  SessionSlot(std::string base_url, HeaderList headers, double timeout_s, bool trust_env)
      : base_url_(std::move(base_url)), headers_(std::move(headers)), timeout_s_(timeout_s), trust_env_(trust_env) {}

  std::shared_ptr<ClientSession> get();
  // Closes the current session, if one is open.
  void close();
  bool has_open_session();

 private:
  std::string base_url_;
  HeaderList headers_;
  double timeout_s_;
  bool trust_env_;
  std::mutex lock_;
  std::shared_ptr<ClientSession> session_;
};

// Sleeps, waking early with Cancelled when *cancel is set.
void cancellable_sleep(double seconds, const std::atomic<bool>* cancel);

// The wire requests of one call: at most 1 + retries attempts, each counted on the
// route audit; transport failures and timeouts retried after 0.1 s times the
// failed attempts so far; the last attempt's error raised unchanged. With `sse`
// the reply is read as a chat event stream up to "[DONE]" and folded.
WireJSONResponse post_json_with_retries(const std::function<std::shared_ptr<ClientSession>()>& get_session,
                                        const std::string& url, const nlohmann::ordered_json& body,
                                        std::optional<double> timeout, std::int64_t retries, bool sse,
                                        double default_timeout_s, const std::atomic<bool>* cancel);

// The default headers merged into an injected client's: a header of the same
// name (in any case) is replaced, others are added.
void merge_into_injected_headers(HeaderList& target, const HeaderList& headers);
// One request through an injected synchronous client: recorded once, never retried.
WireJSONResponse injected_post_json(SyncHttpClient& http, const std::string& url, const nlohmann::ordered_json& body,
                                    std::optional<double> timeout, bool sse);
// The decoded body of an injected client's reply as a wire result.
WireJSONResponse injected_reply(HttpClientResponse& response);

}  // namespace kavri::openai_client::detail
