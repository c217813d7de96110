/*
 * Posts a JSON body to a model endpoint and returns the decoded reply, retrying failures that may
 * pass. post_json_with_retries asks for a session on each attempt and hands it to one_attempt,
 * which reads either a plain JSON reply or an event stream. Below that, ClientSession waits for a
 * pool slot, prepares the request and performs the transfer, all against one deadline and one
 * cancel flag. SessionSlot shares a session between threads under its lock and replaces it once
 * closed. Injected clients take a shorter path that uses neither these sessions nor the retry
 * loop.
 */
#include "kavri/llm/openai_client/session.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/async_dns.h"
#include "kavri/llm/http_transport.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::openai_client::detail {

using nlohmann::ordered_json;

namespace {

// libcurl's code for a body shorter than its announced length.
constexpr int CURLE_PARTIAL_FILE_CODE = 18;

// A variable set to nothing counts as unset, so prepare() does not pass on an empty CA path.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Drops fractions of a millisecond but returns at least 1: 1.2345 s gives 1234 ms, and 0.0004 s
// gives 1 ms, not 0.
std::chrono::milliseconds millis(double seconds) {
  return std::chrono::milliseconds(std::max<long long>(1, static_cast<long long>(seconds * 1000.0)));
}

// The longest plain JSON reply of the endpoint a URL names.
std::size_t json_reply_limit(std::string_view url) {
  return rt::text::endswith(url, "/embeddings") ? http_transport::EMBEDDING_REPLY_MAX_BYTES
                                                : http_transport::CHAT_REPLY_MAX_BYTES;
}

// Runs one exchange that ends at `end`; a time-out that the request deadline
// caused leaves as DeadlineExceeded, so that nobody retries it.
template <class F>
rt::http::Response ending_at(const rt::deadline::Deadline& end, F&& exchange) {
  try {
    return exchange();
  } catch (const rt::deadline::DeadlineExceeded&) {
    throw;
  } catch (const rt::TimeoutError& e) {
    // Here the call's own limit ran out, not the request's, so the error stays a time-out that
    // post_json_with_retries may retry.
    if (!http_transport::ends_with_request(end)) throw;
    throw rt::deadline::DeadlineExceeded(std::string("request deadline reached: ") + e.what());
  }
}

// Parameters and letter case do not count: "Application/JSON; charset=utf-8" passes,
// "application/problem+json" does not. Without a ';' find() gives npos and substr() keeps the
// whole value.
bool declares_json(const rt::http::Response& reply) {
  const auto type = reply.header("content-type");
  if (!type) return false;
  std::string mime = rt::text::lower(rt::text::strip(type->substr(0, type->find(';'))));
  return mime == "application/json";
}

}  // namespace

// A limit of zero or less still gives one slot, since a pool without slots would block each
// request until its deadline. pool_ and connections_ read connector_, so connector_ must stay
// declared before them in the class. With force_close there is no connection pool at all.
ClientSession::ClientSession(HeaderList headers, double default_total_s, Connector connector, bool trust_env)
    : headers_(std::move(headers)),
      default_total_s_(default_total_s),
      connector_(std::move(connector)),
      trust_env_(trust_env),
      pool_(std::make_unique<rt::workers::Semaphore>(static_cast<std::size_t>(std::max(1, connector_.limit)))),
      connections_(connector_.force_close ? nullptr
                                          : std::make_shared<rt::http::ConnectionPool>(
                                                static_cast<std::size_t>(std::max(1, connector_.limit)))) {}

rt::workers::Permit ClientSession::acquire_slot(const rt::deadline::Deadline& end, const std::atomic<bool>* cancel,
                                                const std::string& url) {
  // Waits in short slices so that a cancelled request stops waiting for a slot.
  while (true) {
    if (cancel != nullptr && cancel->load()) {
      throw rt::http::Cancelled("request cancelled: " + rt::http::redact_url(url));
    }
    // Whichever comes first: with 20 ms left before `end` the wait is 20 ms, otherwise 50 ms,
    // which is also about how long a cancellation can go unnoticed.
    const auto slice = rt::deadline::earliest(end, rt::deadline::Deadline::after(0.05));
    if (auto permit = rt::workers::Permit::try_acquire_until(*pool_, slice)) return std::move(*permit);
    // Tested only after a failed try, so a slot that frees up at the last moment still wins over
    // the time-out.
    if (end.expired()) throw rt::TimeoutError("timed out waiting for a connection: " + rt::http::redact_url(url));
  }
}

// Builds the request but sends nothing. It may block on name resolution, which is why it gets
// `end` and runs while the caller already holds its slot.
rt::http::Request ClientSession::prepare(const std::string& url, const ordered_json& body, const PhaseTimeout& timeout,
                                         const rt::deadline::Deadline& end) {
  // An HttpError, so post_json_with_retries may try again, and SessionSlot::get() then supplies a
  // new session.
  if (closed()) throw rt::http::HttpError("Session is closed", 0);
  rt::http::Request req;
  req.method = "POST";
  req.url = url;
  for (const auto& [name, value] : headers_) req.headers.emplace_back(name, value);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = rt::json_text::dumps_default(body);
  req.pool = connections_;
  if (timeout.total) req.timeout = millis(*timeout.total);
  // The connect limit falls back from sock_connect to the total and then to the session default,
  // so connecting is bounded even when the call sets no limit.
  req.connect_timeout = timeout.sock_connect ? millis(*timeout.sock_connect)
                                             : timeout.total ? millis(*timeout.total) : millis(default_total_s_);
  if (timeout.sock_read) req.idle_timeout = millis(*timeout.sock_read);
  if (trust_env_) {
    req.proxy = api_client::detail::env_proxy_for(url);
    req.ca_file = env("SSL_CERT_FILE");
    req.ca_path = env("SSL_CERT_DIR");
  }
  // The host the connection goes to: the proxy when there is one, else the URL's.
  if (const auto parts = rt::http::split_url(req.proxy ? *req.proxy : url)) {
    // An explicit port wins; otherwise https gives 443, http gives 80 and any other scheme, such
    // as a socks5 proxy, gives 1080.
    const int port = parts->port.value_or(parts->scheme == "https" ? 443 : parts->scheme == "http" ? 80 : 1080);
    // An address needs no lookup, and without a resolver nothing is pinned.
    if (!async_dns::detail::is_ip_literal(parts->host) && connector_.resolver) {
      std::vector<async_dns::AiohttpResolveResult> addrs;
      try {
        addrs = connector_.resolver->resolve(parts->host, port, AF_UNSPEC, end);
      } catch (const rt::TimeoutError&) {
        // Leaves unchanged, so that ending_at can tell whether the request deadline caused it.
        throw;
      } catch (const rt::OSError& e) {
        // Lookup failures become HttpError, which puts them among the transport failures that the
        // retry loop handles.
        throw rt::http::HttpError(fmt::format("Cannot connect to host {}:{} [{}]", parts->host, port, e.what()), 6);
      }
      if (addrs.empty()) {
        throw rt::http::HttpError(fmt::format("Cannot connect to host {}:{}: no addresses", parts->host, port), 6);
      }
      req.resolve.push_back(async_dns::curl_resolve_entry(parts->host, port, addrs));
    }
  }
  return req;
}

rt::http::Response ClientSession::post(const std::string& url, const ordered_json& body, const PhaseTimeout& timeout,
                                       const std::atomic<bool>* cancel) {
  // Fixed before the wait for a slot, so waiting uses up the total: with a total of 30 s and 4 s
  // spent in acquire_slot, 26 s remain for lookup and transfer. req.timeout is set to the full
  // total again, so req.deadline has to carry this end.
  const auto end = http_transport::call_end(timeout.total ? rt::deadline::Deadline::after(*timeout.total)
                                                          : rt::deadline::Deadline::none());
  return ending_at(end, [&] {
    // Held until the lambda returns, so the slot covers the lookup and the whole transfer and is
    // released on an exception too.
    const auto slot = acquire_slot(end, cancel, url);
    auto req = prepare(url, body, timeout, end);
    req.deadline = end.time_point();
    req.max_response_bytes = json_reply_limit(url);
    req.fail_over_limit = true;
    return rt::http::perform(req, cancel);
  });
}

rt::http::Response ClientSession::post_stream(const std::string& method, const std::string& url, const ordered_json& body,
                                              const PhaseTimeout& timeout, const rt::http::DataCallback& on_data,
                                              const rt::http::HeadCallback& on_head, const std::atomic<bool>* cancel) {
  // A stream has no total limit of its own, but it ends with the request.
  const auto end = http_transport::call_end(timeout.total ? rt::deadline::Deadline::after(*timeout.total)
                                                          : rt::deadline::Deadline::none());
  return ending_at(end, [&] {
    // The slot stays taken while the callbacks run, so a long stream occupies one of the
    // connector's places until it ends.
    const auto slot = acquire_slot(end, cancel, url);
    auto req = prepare(url, body, timeout, end);
    // Replaces the POST that prepare() filled in.
    req.method = method;
    req.deadline = end.time_point();
    req.max_response_bytes = http_transport::STREAM_REPLY_MAX_BYTES;
    req.fail_over_limit = true;
    return rt::http::perform_stream(req, on_data, on_head, cancel);
  });
}

// Callers share ownership of the session, so one that is replaced here lives on until the last
// request using it has finished.
std::shared_ptr<ClientSession> SessionSlot::get() {
  std::lock_guard guard(lock_);
  if (!session_ || session_->closed()) {
    session_ = std::make_shared<ClientSession>(headers_, timeout_s_, aiohttp_connector(base_url_), trust_env_);
  }
  return session_;
}

// The closed session stays in the slot; the next get() sees that it is closed and makes another.
void SessionSlot::close() {
  std::lock_guard guard(lock_);
  if (session_) session_->close();
}

bool SessionSlot::has_open_session() {
  std::lock_guard guard(lock_);
  return session_ && !session_->closed();
}

// Sleeps in slices of at most 10 ms and looks at the flag before each: 0.025 s becomes about 10,
// 10 and 5 ms. The flag is tested before the time, so a cancelled call throws even for a zero
// pause. The steady clock keeps changes of the system time out of it.
void cancellable_sleep(double seconds, const std::atomic<bool>* cancel) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    if (cancel != nullptr && cancel->load()) throw rt::http::Cancelled("request cancelled during backoff");
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    // Declared as the clock's own duration type because std::min needs both arguments to have the
    // same type.
    const std::chrono::steady_clock::duration slice = std::chrono::milliseconds(10);
    std::this_thread::sleep_for(std::min(end - now, slice));
  }
}

namespace {

// Makes a single request and either returns a complete result or throws; the type of the exception
// decides whether post_json_with_retries goes on. A streamed reply is collected line by line and
// folded only after the transfer has ended.
WireJSONResponse one_attempt(ClientSession& session, const std::string& url, const ordered_json& body,
                             std::optional<double> timeout, bool sse, double default_timeout_s,
                             const std::atomic<bool>* cancel) {
  if (sse) {
    std::vector<std::string> lines;
    ByteLineSplitter splitter(http_transport::STREAM_EVENT_MAX_BYTES, rt::http::redact_url(url));
    bool done = false;
    bool head_seen = false;
    const auto on_head = [&](const rt::http::Response& head) {
      // Set before the status check, which may throw, so the handler below knows that a reply had
      // begun.
      head_seen = true;
      raise_aiohttp_for_status(head.status, head.headers, "POST", url);
    };
    const auto on_data = [&](std::string_view chunk) {
      for (const auto& raw : splitter.feed(chunk)) {
        lines.push_back(decode_stream_line(raw));
        if (is_done_line(lines.back())) {
          done = true;
          // Ends the transfer at "[DONE]"; lines that follow it in the same chunk are dropped.
          return false;
        }
      }
      return true;
    };
    rt::http::Response head;
    try {
      head = session.post_stream("POST", url, body, aiohttp_stream_timeout(timeout, default_timeout_s), on_data, on_head,
                                 cancel);
    } catch (const rt::http::ResponseTooLarge&) {
      // Kept apart from the HttpError handler so that it reaches the retry loop under its own type
      // and is not turned into a ChatStreamError.
      throw;
    } catch (const rt::http::HttpError& e) {
      // A body cut short after the reply began is a cut stream, never retried:
      // part of the answer may already have been generated.
      if (e.curl_code() == CURLE_PARTIAL_FILE_CODE || head_seen) {
        throw ChatStreamError("chat stream closed before a finish_reason", std::current_exception());
      }
      // No reply had begun, so this is an ordinary transport failure that may be retried.
      throw;
    }
    if (!done) {
      // Without "[DONE]" the last line may lack its newline and still sit in the splitter; it
      // could hold the finish_reason.
      if (auto rest = splitter.finish()) lines.push_back(decode_stream_line(*rest));
    }
    ordered_json data = chat_stream_payload(lines);
    return WireJSONResponse{std::move(data), head.status, request_id_from_headers(&head.headers)};
  }
  const rt::http::Response reply = session.post(url, body, aiohttp_timeout(timeout, default_timeout_s), cancel);
  // The status goes first, so an error page in HTML is reported by its status and not as a wrong
  // content type.
  raise_aiohttp_for_status(reply.status, reply.headers, "POST", url);
  if (!declares_json(reply)) {
    throw ContentTypeError(fmt::format("Attempt to decode JSON with unexpected mimetype: {}",
                                       reply.header("content-type").value_or("")));
  }
  ordered_json data = rt::json_text::loads(reply.body);
  // Callers get an object in every case: a reply of [1,2] becomes {"data":[1,2]}.
  if (!data.is_object()) data = ordered_json{{"data", std::move(data)}};
  return WireJSONResponse{std::move(data), reply.status, request_id_from_headers(&reply.headers)};
}

}  // namespace

WireJSONResponse post_json_with_retries(const std::function<std::shared_ptr<ClientSession>()>& get_session,
                                        const std::string& url, const ordered_json& body,
                                        std::optional<double> timeout, std::int64_t retries, bool sse,
                                        double default_timeout_s, const std::atomic<bool>* cancel) {
  // With retries = 2 the attempts are 0, 1 and 2, with pauses of 0.1 s and 0.2 s between them, and
  // the third failure is thrown. Zero or a negative number still gives one attempt. Exceptions
  // that no handler below names leave at once.
  for (std::int64_t attempt = 0;; ++attempt) {
    try {
      if (cancel != nullptr && cancel->load()) throw rt::http::Cancelled("request cancelled: " + rt::http::redact_url(url));
      // Fetched anew for each attempt, because the session of the previous one may have been
      // closed meanwhile.
      const auto session = get_session();
      // Recorded before sending, so an attempt that fails in transfer is counted as well.
      http_transport::record_model_request(url, &body);
      return one_attempt(*session, url, body, timeout, sse, default_timeout_s, cancel);
    } catch (const rt::http::ResponseTooLarge&) {
      throw;  // the same reply again
    } catch (const rt::deadline::DeadlineExceeded&) {
      throw;  // no time is left for another attempt
    } catch (const rt::http::HttpError&) {
      if (attempt >= retries) throw;
    } catch (const rt::TimeoutError&) {
      if (attempt >= retries) throw;
    } catch (const ContentTypeError&) {
      if (attempt >= retries) throw;
    }
    cancellable_sleep(0.1 * static_cast<double>(attempt + 1), cancel);
  }
}

// A replaced header keeps the target's spelling of the name and takes only the new value. If
// `headers` repeats a name, its last value wins.
void merge_into_injected_headers(HeaderList& target, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    const std::string wanted = rt::text::lower(name);
    bool replaced = false;
    for (auto& [existing, existing_value] : target) {
      if (rt::text::lower(existing) == wanted) {
        existing_value = value;
        // The search goes on after a match, so duplicates of the name in the target all get the
        // new value.
        replaced = true;
      }
    }
    if (!replaced) target.emplace_back(name, value);
  }
}

WireJSONResponse injected_reply(HttpClientResponse& response) {
  // A reply without a status is checked as status 0, and the body is decoded only once this check
  // has passed.
  raise_for_status(response.status_code().value_or(0), response.headers(), response.request());
  ordered_json data = response.json();
  if (!data.is_object()) data = ordered_json{{"data", std::move(data)}};
  const HeaderList headers = response.headers();
  return WireJSONResponse{std::move(data), response.status_code(), request_id_from_headers(&headers)};
}

WireJSONResponse injected_post_json(SyncHttpClient& http, const std::string& url, const ordered_json& body,
                                    std::optional<double> timeout, bool sse) {
  http_transport::record_model_request(url, &body);
  if (!sse) {
    auto response = http.post(url, body, timeout);
    return injected_reply(*response);
  }
  auto response = http.stream("POST", url, body, timeout);
  const HeaderList headers = response->headers();
  // Checked before the first line is read, so the body of a failed reply is not taken for events.
  raise_for_status(response->status_code().value_or(0), headers, response->request());
  std::vector<std::string> lines;
  // Reading stops at the end of the reply or at "[DONE]"; chat_stream_payload then decides whether
  // the answer was complete.
  while (auto line = response->next_line()) {
    lines.push_back(std::move(*line));
    if (is_done_line(lines.back())) break;
  }
  ordered_json data = chat_stream_payload(lines);
  return WireJSONResponse{std::move(data), response->status_code(), request_id_from_headers(&headers)};
}

}  // namespace kavri::openai_client::detail
