// The HTTP client every outbound call goes through: model endpoints (chat
// completions streamed as server-sent events, embeddings, rerank), web search
// providers and web pages.
//
// perform() reads a whole response; perform_stream() hands the body over chunk by
// chunk as it arrives, after the status and headers. A response with any status
// (404, 500, ...) is a normal Response: only transport failures raise. Failures
// name the URL without its query string or user information (either may hold keys)
// and never repeat request headers or bodies.
//
// Proxies are off unless a caller names one: environment proxy variables are never
// honoured by accident. Only http and https are spoken, also after redirects.
//
// libcurl is opened on the first request (rt/curl_library), not at process start;
// when it cannot be opened, requests raise HttpError.
//
// SseParser turns a text/event-stream body into events; it is built on LineReader,
// which also splits NDJSON streams into lines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::rt::http {

// A transport failure: no connection, a reset, a TLS or protocol error, too many
// redirects. Time-outs raise kavri::rt::TimeoutError instead and cancellation
// raises Cancelled, so callers can tell the three apart.
class HttpError : public ConnectionError {
 public:
  HttpError(std::string message, int curl_code)
      : ConnectionError(std::move(message)), curl_code_(curl_code) {}
  const char* type_name() const noexcept override { return "HttpError"; }
  // The libcurl CURLcode behind the failure.
  int curl_code() const noexcept { return curl_code_; }

 private:
  int curl_code_;
};

// The body outgrew the request's max_response_bytes where the caller asked for
// failure instead of truncation (fail_over_limit): announced by Content-Length or
// counted as it arrived. Nothing of the body is handed on as if it were whole.
class ResponseTooLarge : public HttpError {
 public:
  // libcurl's CURLE_FILESIZE_EXCEEDED.
  static constexpr int CURL_CODE = 63;
  ResponseTooLarge(std::string message, std::size_t limit)
      : HttpError(std::move(message), CURL_CODE), limit_(limit) {}
  const char* type_name() const noexcept override { return "ResponseTooLarge"; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
};

// The caller's cancel flag was set while the request was running.
KAVRI_DEFINE_ERROR(Cancelled, Error, "Cancelled");

using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Connections kept open between requests (HTTP keep-alive). A request that names a
// pool runs on one of its idle transfer handles, whose connection to the same host
// and port is reused, and leaves the handle there when it ends normally; a failed
// or stopped transfer drops its handle. At most `capacity` idle handles are kept.
// Thread-safe; each handle serves one transfer at a time.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t capacity = 20);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  std::size_t idle() const;

  struct Impl;

 private:
  friend struct PoolAccess;
  std::unique_ptr<Impl> impl_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header with an empty value is sent empty, not dropped.
  Headers headers;
  std::string body;
  // Time allowed to establish the connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10'000};
  // Time allowed for the whole exchange; none means no limit. When both this and
  // deadline are given, the earlier end wins.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<Clock::time_point> deadline;
  // Longest wait for the next byte from the server once the connection is up;
  // none means no limit. Catches a stream that stalls without closing.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Body bytes kept (perform) or delivered (perform_stream); the transfer stops
  // there and the Response is marked truncated. None means no cap.
  std::optional<std::size_t> max_response_bytes;
  // A body longer than max_response_bytes raises ResponseTooLarge instead of
  // ending truncated: for replies that are only usable whole. A Content-Length
  // above the cap fails before any body byte is taken.
  bool fail_over_limit = false;
  bool follow_redirects = false;
  long max_redirects = 10;
  // "host:port:address" entries: connect to address whenever host:port is asked
  // for, bypassing DNS (TLS still checks the certificate against host).
  std::vector<std::string> resolve;
  // An explicit proxy URL; none means a direct connection whatever the environment says.
  std::optional<std::string> proxy;
  bool verify_tls = true;
  // Certificate authorities to verify against instead of the built-in bundle: a
  // bundle file and/or a hashed directory. None keeps the default.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
  // Reuse connections of this pool; none: a fresh connection, closed at the end.
  std::shared_ptr<ConnectionPool> pool;
};

struct Response {
  long status = 0;
  // Of the final response, in arrival order; names lower-cased; repeated headers
  // kept as separate entries; values without surrounding blanks.
  Headers headers;
  std::string body;  // empty from perform_stream
  std::string effective_url;
  // The body stopped at max_response_bytes.
  bool truncated = false;

  // The first value of the header with this (case-insensitive) name.
  std::optional<std::string> header(std::string_view name) const;
};

// Returns the response whatever its status. Raises ValueError for a request that
// cannot be sent (no http/https URL, a bad method or header), TimeoutError when a
// time limit runs out, ResponseTooLarge past a failing body cap, Cancelled when
// *cancel becomes true, KeyboardInterrupt when an interrupt arrives
// (rt/interrupt), HttpError for any other transport failure.
Response perform(const Request& request, const std::atomic<bool>* cancel = nullptr);

// Called with the status and headers before the first body chunk (or at the end
// when there is no body). The Response it gets has no body yet.
using HeadCallback = std::function<void(const Response& head)>;
// Called with each body chunk as it arrives; returning false ends the transfer
// quietly (perform_stream then returns normally).
using DataCallback = std::function<bool(std::string_view chunk)>;

// Streams the body to on_data. Returns status, headers, effective URL and the
// truncated flag (the body is left empty). Raises as perform() does; an exception
// thrown by a callback ends the transfer and propagates unchanged.
Response perform_stream(const Request& request, const DataCallback& on_data,
                        const HeadCallback& on_head = {},
                        const std::atomic<bool>* cancel = nullptr);

// The URL as it may appear in messages: without query string, fragment and
// user information.
std::string redact_url(std::string_view url);

// The parts of a URL that routing decisions read, from the generic URL syntax.
struct UrlParts {
  std::string scheme;            // lower-cased
  std::string host;              // lower-cased, no user information, no IPv6 brackets
  std::optional<int> port;       // as written; none when the URL names no port
};
// None when the text is not a URL with a scheme and a host. Raises HttpError when
// libcurl, whose parser this is, cannot be opened.
std::optional<UrlParts> split_url(std::string_view url);

// Splits a byte stream, fed in arbitrary pieces, into lines ending with "\n",
// "\r\n" or a lone "\r" (a "\r\n" split between two pieces still ends one line).
// Lines come back without their end. Bytes are not interpreted otherwise, so a
// UTF-8 sequence split across pieces comes out whole.
class LineReader {
 public:
  std::vector<std::string> feed(std::string_view chunk);
  // At the end of the stream: the last line if it had no line end.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool after_cr_ = false;
};

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when none was given
  std::string data;               // the "data" lines joined with "\n"
  std::string id;                 // the last event id seen so far in the stream
  // The "retry" field (milliseconds) given within this event, if any.
  std::optional<long long> retry;
};

// A text/event-stream parser as browsers read one: a leading byte order mark is
// skipped; a line starting with ":" is a comment; "field: value" drops one space
// after the colon and a line without a colon is a field with an empty value; data
// lines accumulate; a blank line dispatches the event, unless it has no data;
// "id" persists across events (a value with a NUL is ignored); "retry" takes only
// digits; unknown fields are ignored. An event not closed by a blank line when the
// stream ends is never dispatched.
class SseParser {
 public:
  std::vector<SseEvent> feed(std::string_view chunk);
  const std::string& last_event_id() const noexcept { return last_event_id_; }
  // The latest valid "retry" value of the stream, in milliseconds.
  std::optional<long long> reconnection_time() const noexcept { return reconnection_time_; }

 private:
  void process_line(std::string_view line, std::vector<SseEvent>& out);

  LineReader lines_;
  std::string bom_probe_;
  bool bom_checked_ = false;
  std::string data_;
  std::string event_;
  std::optional<long long> retry_;
  std::string last_event_id_;
  std::optional<long long> reconnection_time_;
};

}  // namespace kavri::rt::http
