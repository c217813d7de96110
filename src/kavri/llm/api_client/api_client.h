// api_client: the client side of the scoring endpoints that are not
// OpenAI-compatible (the cross-encoder rerank endpoints and the yes/no decision
// endpoint), and the two JSON-over-HTTP clients they and the sparse query encoder
// send through.
//
// Data flows one way: an endpoint function (tei_rerank, omlx_rerank) turns its
// texts into rerank wire text, builds the request body and hands it to the retry
// loop (request_with_retry), which calls an HTTP client's `request` once per
// attempt. The clients (AiohttpClient, blocking; AsyncAiohttpClient, future-based)
// carry the transport policy of http_transport (hermetic transport for local
// endpoints, one route-audit count per attempt) and resolve host names through the
// async_dns lane; they never retry and never interpret a status. The retry loop
// classifies statuses, backs off, keeps within the caller's absolute deadline (and
// the request deadline of rt/deadline) and turns every failing status into an
// HttpStatusError that carries none of the provider's content. A reply past the
// scoring-reply limit of http_transport fails as HttpReplyTooLargeError, and a
// request the request deadline ended as HttpDeadlineExceededError; neither is
// retried.
//
// The model clients are the callers of the endpoint functions: they also call
// rerank_wire_query/rerank_wire_document, is_qwen3_reranker and
// rerank_instruction_for_request themselves, so that what they key, estimate and
// cache is exactly what is sent. The request-scope rerank cache canonicalizes its
// documents with rerank_wire_document too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/settings.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::clients {
// The rerank result record of the model clients (kavri/clients.h): declared here
// only, so that the model clients can include this header from theirs.
struct RerankResult;
}  // namespace kavri::clients

namespace kavri::api_client {

// ---------------------------------------------------------------------------
// Headers, requests, responses and the three request failures.

// Header names and values in insertion order, names kept exactly as written.
// Only get() and contains() ignore letter case; find() and set() use exact names,
// so two names that differ only in case can both be present.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  Headers() = default;
  Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

  // The value of the first entry whose name equals `key` ignoring case.
  std::optional<std::string> get(std::string_view key) const;
  std::string get(std::string_view key, std::string fallback) const;
  bool contains(std::string_view key) const { return get(key).has_value(); }
  // Exact-name lookup; null when absent.
  const std::string* find(std::string_view name) const;
  // Replaces the value of the entry with exactly this name, else appends.
  void set(std::string name, std::string value);

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool operator==(const Headers&) const = default;

 private:
  std::vector<Entry> entries_;
};

// The method and URL of a request, exactly as the client was given them.
struct RequestInfo {
  std::string method;
  std::string url;
  bool operator==(const RequestInfo&) const = default;
};

// A response with a failing status: the status, the request's method and URL and
// the response headers. It never carries the response body.
class HttpStatusError : public rt::Error {
 public:
  HttpStatusError(std::string message, int status_code, RequestInfo request, Headers headers)
      : rt::Error(std::move(message)),
        status_code_(status_code),
        request_(std::move(request)),
        headers_(std::move(headers)) {}
  const char* type_name() const noexcept override { return "HttpStatusError"; }
  int status_code() const noexcept { return status_code_; }
  const RequestInfo& request() const noexcept { return request_; }
  const Headers& headers() const noexcept { return headers_; }

 private:
  int status_code_;
  RequestInfo request_;
  Headers headers_;
};

// A failure below HTTP (name resolution, connect, TLS, a broken or malformed
// response). The message is the underlying failure's text; `cause` is that failure.
class HttpTransportError : public rt::Error {
 public:
  HttpTransportError(std::string message, RequestInfo request, std::exception_ptr cause = nullptr)
      : rt::Error(std::move(message)), request_(std::move(request)), cause_(std::move(cause)) {}
  const char* type_name() const noexcept override { return "HttpTransportError"; }
  const RequestInfo& request() const noexcept { return request_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  RequestInfo request_;
  std::exception_ptr cause_;
};

// The request's total time limit ran out: a kind of transport failure.
class HttpTimeoutError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
  const char* type_name() const noexcept override { return "HttpTimeoutError"; }
};

// The request deadline came before the reply: a kind of time-out, never retried.
class HttpDeadlineExceededError : public HttpTimeoutError {
 public:
  using HttpTimeoutError::HttpTimeoutError;
  const char* type_name() const noexcept override { return "HttpDeadlineExceededError"; }
};

// The reply outgrew the limit of its kind (http_transport): a broken response,
// never parsed cut short and never retried.
class HttpReplyTooLargeError : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
  const char* type_name() const noexcept override { return "HttpReplyTooLargeError"; }
};

// A scoring endpoint answered with a body of the wrong shape.
class MalformedResponseError : public rt::Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "MalformedResponseError"; }
};

// The response of one request, whatever its status.
class AiohttpResponse {
 public:
  AiohttpResponse(std::string method, std::string url, int status_code, std::string text,
                  std::optional<nlohmann::ordered_json> json_data, Headers headers = {})
      : status_code(status_code),
        text(std::move(text)),
        json_data(std::move(json_data)),
        headers(std::move(headers)),
        request{std::move(method), std::move(url)} {}

  // The body parsed at read time, else parsed now: an empty or non-JSON body
  // raises the JSON reader's JSONDecodeError on every call.
  nlohmann::ordered_json json() const;
  // HttpStatusError "HTTP <status>" for a status of 400 or more; no body attached.
  void raise_for_status() const;

  int status_code = 0;
  std::string text;
  std::optional<nlohmann::ordered_json> json_data;
  Headers headers;
  RequestInfo request;
};

struct SimpleTimeout {
  double read = 0.0;  // seconds: the default total limit of one request
};

// Per-request options. `json` is sent as the body (with a JSON content type) and
// is what the route audit reads; `headers` lie over the client's defaults;
// `timeout` is this request's total limit in seconds; `allow_redirects` false
// returns a redirect as the response (redirects are followed otherwise).
struct RequestOptions {
  std::optional<nlohmann::ordered_json> json;
  std::optional<Headers> headers;
  std::optional<double> timeout;
  std::optional<bool> allow_redirects;
};

// What the synchronous retry loop needs of a client: one blocking request.
class SyncRequester {
 public:
  virtual ~SyncRequester() = default;
  virtual AiohttpResponse request(const std::string& method, const std::string& url,
                                  const RequestOptions& options = {}) = 0;
};

// A result the caller waits on (get(), or wait_for under a deadline).
template <class T>
using Future = std::shared_ptr<rt::workers::ResultCell<T>>;

namespace detail {
// The connection settings one client's requests share.
struct ClientCore;
}  // namespace detail

// The synchronous JSON-over-HTTP client of model and API endpoints. `base_url`
// only classifies the client as local or remote (requests carry absolute URLs):
// a local client gets hermetic transport, a remote one honours the environment's
// proxy and CA settings. Each request runs on the calling thread under one total
// time limit that covers waiting for one of the client's 20 connections, name
// resolution through the daemon DNS lane, connecting, sending and reading; every
// request is counted on the active route audit before it is sent. Never retries.
// Any number of threads may call request() at once.
class AiohttpClient : public SyncRequester {
 public:
  AiohttpClient(std::string base_url, Headers headers, double timeout_s, int max_retries = 0);
  ~AiohttpClient() override;
  AiohttpClient(const AiohttpClient&) = delete;
  AiohttpClient& operator=(const AiohttpClient&) = delete;

  // Raises RuntimeError "AiohttpClient is closed" after close(), HttpTimeoutError
  // or HttpTransportError below HTTP; a failing status is a normal response.
  AiohttpResponse request(const std::string& method, const std::string& url,
                          const RequestOptions& options = {}) override;
  // Idempotent; later requests fail before anything is recorded or sent.
  void close();
  bool closed() const noexcept { return closed_.load(); }

  const Headers& headers() const noexcept;
  const SimpleTimeout& timeout() const noexcept;
  bool trust_env() const noexcept;

 private:
  std::shared_ptr<detail::ClientCore> core_;
  int max_retries_;
  std::atomic<bool> closed_{false};
};

// The asynchronous twin: request() returns at once with a Future the caller waits
// on; the exchange runs on a worker thread with a copy of the caller's request
// context, so the route audit is found there. aclose() ends the current session;
// the next request opens a new one.
class AsyncAiohttpClient {
 public:
  AsyncAiohttpClient(std::string base_url, Headers headers, double timeout_s, int max_retries = 0);

  Future<AiohttpResponse> request(const std::string& method, const std::string& url,
                                  const RequestOptions& options = {});
  void aclose();

  const Headers& headers() const noexcept;
  const SimpleTimeout& timeout() const noexcept;
  bool trust_env() const noexcept;

 private:
  std::shared_ptr<detail::ClientCore> core_;
  int max_retries_;
};

// The default total limit of factory-made clients: KAVRI_TIMEOUT from the process
// environment, read once, in whole seconds; 180 when unset (or not a positive
// whole number).
double default_timeout();

// Clients for a model client bundle. `settings` is not read; the bundle passes its
// rerank URL as base_url. A local base_url gets the default header
// "Connection: close".
std::shared_ptr<AiohttpClient> create_http_client(const config::Settings& settings, int max_retries = 0,
                                                  const std::string& base_url = "");
std::shared_ptr<AsyncAiohttpClient> create_async_http_client(const config::Settings& settings, int max_retries = 0,
                                                             const std::string& base_url = "");

namespace detail {
Headers headers_for_settings(const config::Settings& settings, std::string_view base_url);
Headers merge_headers(const Headers& base, const std::optional<Headers>& override_headers);
// The total limit of one request: the option, else the client's default; a
// non-positive or non-finite value falls back to the default.
double aiohttp_timeout(const std::optional<double>& value, double default_s);
// The text of a body under the charset its content type names (UTF-8 otherwise);
// raises UnicodeError when it does not decode.
std::string decode_body(const std::string& body, const std::optional<std::string>& content_type);
// The proxy the environment names for this URL, honouring no_proxy.
std::optional<std::string> env_proxy_for(std::string_view url);
}  // namespace detail

// ---------------------------------------------------------------------------
// Rerank wire text: the one canonical, capped form of every text sent to a
// rerank endpoint. Pointwise rerankers are not whitespace-invariant, so trailing
// whitespace, CRs and blank-line runs are removed while indentation and single
// blank lines stay. Caps count code points and apply after canonicalization.
// Idempotent: canonicalizing wire text again returns it unchanged.

inline constexpr std::size_t RERANK_DOCUMENT_MAX_CHARS = 4800;
inline constexpr std::size_t RERANK_QUERY_MAX_CHARS = 8000;

std::string rerank_wire_document(std::string_view document);
std::string rerank_wire_query(std::string_view query);

namespace detail {
std::string canonical_rerank_text(std::string_view text, std::size_t max_chars);
}  // namespace detail

// ---------------------------------------------------------------------------
// Qwen3 reranker instructions.

// The instruction a Qwen3 reranker gets when none is configured.
inline constexpr std::string_view QWEN3_RERANK_DEFAULT_TASK =
    "Given a multi-hop question, retrieve passages that support any necessary reasoning step. A relevant "
    "passage may answer the question directly, identify an intermediate entity or relation, or connect one "
    "hop to the next. Do not require one passage to answer the full question by itself.";

// True when the last path segment of the model name (trailing slashes ignored),
// lower-cased, contains "qwen3-rerank".
bool is_qwen3_reranker(std::string_view model);

// The effective instruction of a local-server rerank request: the trimmed
// instruction, else the trimmed task, else the Qwen3 default task for a Qwen3
// reranker, else the empty text.
std::string rerank_instruction_for_request(std::string_view model, std::string_view instruction = {},
                                           std::string_view task = {});

namespace detail {
// "<Instruct>: " + instruction + "\n<Query>: " + query, exactly.
std::string qwen3_rerank_query(std::string_view instruction, std::string_view query);
// "<Document>: " + document, exactly.
std::string qwen3_rerank_document(std::string_view document);
}  // namespace detail

// ---------------------------------------------------------------------------
// The retry loop: every rerank and decision request goes through it, and only it
// retries. Rate limiting, the common server errors and transport failures are
// retried with exponential backoff and jitter under the caller's absolute
// deadline; every attempt is reported to the optional observer; every failing
// status leaves as a sanitized HttpStatusError ("HTTP <status>", the request's
// method and URL, at most the provider's "x-request-id") with none of the
// provider's body or other headers.

inline constexpr int MAX_RETRIES = 3;
inline constexpr double RETRY_BASE_DELAY = 1.0;
inline constexpr double RETRY_MAX_DELAY = 30.0;
inline const std::set<int> RETRYABLE_STATUS_CODES = {429, 500, 502, 503, 504};
inline constexpr std::string_view REQUEST_ID_HEADERS[] = {"x-request-id",     "request-id",        "x-ms-request-id",
                                                         "x-amzn-requestid", "x-goog-request-id", "trace-id"};

// Called on the loop's thread with one row per attempt that reached the provider
// or failed in transport: "attempt", "latencyMs", "outcome" ("success", "retry",
// "error", "invalid_response"), "httpStatus", "providerErrorKind",
// "providerRequestId", "errorClass". A failing observer is logged and ignored.
using AttemptObserver = std::function<void(const nlohmann::ordered_json& row)>;

struct RetryOptions {
  // Retries after the first attempt; 0 is one attempt, negative is none.
  int max_retries = MAX_RETRIES;
  // None: RETRYABLE_STATUS_CODES; an empty set retries no status.
  std::optional<std::set<int>> retryable_status_codes;
  AttemptObserver attempt_observer;
  // No attempt starts, and no backoff is slept, past this point, nor past the
  // request deadline bound in the request context; none: only that one.
  rt::deadline::Deadline absolute_deadline;
};

// The parsed JSON body of the first successful response (a status below 400).
// Raises the sanitized HttpStatusError, the last HttpTransportError or
// HttpTimeoutError, HttpDeadlineExceededError "request deadline exhausted before
// provider attempt", the body's JSONDecodeError, or RuntimeError "Request failed after
// retries" (negative max_retries). Other failures of the client pass at once.
nlohmann::ordered_json request_with_retry(SyncRequester& client, const std::string& method, const std::string& url,
                                          const RetryOptions& retry = {}, const RequestOptions& options = {});

// The asynchronous twin: default retryable statuses, no deadline, no observer,
// the options passed unchanged to every attempt.
Future<nlohmann::ordered_json> async_request_with_retry(std::shared_ptr<AsyncAiohttpClient> client,
                                                        const std::string& method, const std::string& url,
                                                        int max_retries = MAX_RETRIES, RequestOptions options = {});

namespace detail {
// The delay after the failed attempt k (0-based): min(1 * 2^k, 30) plus a jitter
// drawn uniformly from [0, 0.1 x that].
double backoff_delay(int attempt);
// No header, or the one "Authorization: Bearer <trimmed key>"; an empty key, a key
// of whitespace and the sentinel "dur-ovavar" add none.
Headers auth_headers(std::string_view api_key);
// The per-request headers option for the key: none when auth_headers is empty.
std::optional<Headers> auth_request_kwargs(std::string_view api_key);
HttpStatusError sanitized_http_status_error(const AiohttpResponse& response);
std::optional<std::string> response_request_id(const Headers& headers);
std::string http_error_kind(int status);
void observe_request_attempt(const AttemptObserver& observer, int attempt, std::chrono::steady_clock::time_point started,
                             std::string_view outcome, std::optional<int> http_status,
                             std::optional<std::string> provider_error_kind,
                             std::optional<std::string> provider_request_id, std::optional<std::string> error_class);
// The URL of a sanitized error whose response names no request.
inline constexpr std::string_view PLACEHOLDER_REQUEST_URL = "http://unknown-request.invalid/";
}  // namespace detail

// ---------------------------------------------------------------------------
// Rerank endpoint clients. One request per call, carrying every document as wire
// text; one result per element of the answer, in the server's order, with the
// document's position in this request and its raw score. Nothing is cached,
// batched, sorted or validated here: the model clients do that. Values the record
// cannot hold are mapped to values their check rejects: an index that is not an
// integer becomes -1, a score that is not a number (null included) becomes NaN.

// The retry options of one endpoint call; absent ones take the loop's defaults.
struct EndpointOptions {
  std::optional<int> max_retries;
  std::optional<std::set<int>> retryable_status_codes;
  AttemptObserver attempt_observer;
  // Sent as each attempt's total limit; none: the client's own.
  std::optional<double> timeout_s;
  rt::deadline::Deadline absolute_deadline;
};

// text-embeddings-inference: POST url (trailing slashes removed) + "/rerank" with
// {"query", "texts", "truncate": true}; the answer is [{index, score}, ...].
std::vector<clients::RerankResult> tei_rerank(SyncRequester& client, std::string_view url, std::string_view query,
                                              const std::vector<std::string>& documents, std::string_view api_key = {},
                                              const EndpointOptions& options = {});
Future<std::vector<clients::RerankResult>> async_tei_rerank(std::shared_ptr<AsyncAiohttpClient> client,
                                                            std::string url, std::string query,
                                                            std::vector<std::string> documents,
                                                            std::string api_key = {});

// The local model server: POST to omlx_rerank_endpoint(url) with {"model",
// "query", "documents", "top_n", "return_documents": false[, "instruct"]}; the
// answer is {"results": [{index, relevance_score}, ...]}. A Qwen3 reranker with
// no instruction or task configured gets the Qwen3 templates with the default
// task instead of an "instruct" member.
std::vector<clients::RerankResult> omlx_rerank(SyncRequester& client, std::string_view url, std::string_view query,
                                               const std::vector<std::string>& documents, std::string_view model,
                                               std::string_view api_key = {}, std::string_view instruction = {},
                                               std::string_view task = {}, const EndpointOptions& options = {});
Future<std::vector<clients::RerankResult>> async_omlx_rerank(std::shared_ptr<AsyncAiohttpClient> client,
                                                             std::string url, std::string query,
                                                             std::vector<std::string> documents, std::string model,
                                                             std::string api_key = {}, std::string instruction = {},
                                                             std::string task = {});

namespace detail {
std::string omlx_rerank_endpoint(std::string_view url);
// The request bodies and the answer readers, shared by the blocking and the
// asynchronous forms.
nlohmann::ordered_json tei_rerank_body(std::string_view query, const std::vector<std::string>& documents);
nlohmann::ordered_json omlx_rerank_body(std::string_view query, const std::vector<std::string>& documents,
                                        std::string_view model, std::string_view instruction, std::string_view task);
std::vector<clients::RerankResult> read_tei_rerank(const nlohmann::ordered_json& body);
std::vector<clients::RerankResult> read_omlx_rerank(const nlohmann::ordered_json& body);
}  // namespace detail

// ---------------------------------------------------------------------------
// The yes/no decision endpoint ("tarmelion"): one POST of a state text and named
// questions, answered with the probability of yes for each. The answer is read
// strictly: every asked key must come back with a finite number in [0, 1], or the
// call fails with MalformedResponseError; a partial answer set is never returned.
// The callers (the model clients' decide route) own the fail-open decision. The
// input budget below is the callers' to keep, estimated with tarmelion_tokens.

inline constexpr int TARMELION_INPUT_TOKEN_BUDGET = 56000;

// The coarse token estimate of the decision budget: ASCII letters and ASCII
// whitespace (tab, LF, VT, FF, CR, U+001C-U+001F, space) a quarter token each,
// every other code point one token. Never rounded.
double tarmelion_tokens(std::string_view text) noexcept;

// Question key -> question text, in the order they are asked.
using DecisionQuestions = std::vector<std::pair<std::string, std::string>>;
// Question key -> probability of yes, in the order of the questions.
using DecisionProbabilities = std::vector<std::pair<std::string, double>>;

struct DecisionResult {
  DecisionProbabilities probabilities;
  // The endpoint's "usage" object when the answer holds one.
  std::optional<nlohmann::ordered_json> usage;
};

// POSTs {"model", "state", "questions": {key: {"type": "noul", "instructions"}}}
// to base_url (trailing slashes removed) + "/v1/tarmelion" through the retry loop;
// max_retries and absolute_deadline reach the loop only when given.
DecisionResult tarmelion_noul_with_meta(SyncRequester& client, std::string_view base_url, std::string_view model,
                                        std::string_view state, const DecisionQuestions& questions,
                                        std::string_view api_key = {}, std::optional<int> max_retries = std::nullopt,
                                        rt::deadline::Deadline absolute_deadline = {});
// The probabilities of tarmelion_noul_with_meta.
DecisionProbabilities tarmelion_noul(SyncRequester& client, std::string_view base_url, std::string_view model,
                                     std::string_view state, const DecisionQuestions& questions,
                                     std::string_view api_key = {}, std::optional<int> max_retries = std::nullopt,
                                     rt::deadline::Deadline absolute_deadline = {});

namespace detail {
nlohmann::ordered_json tarmelion_body(std::string_view model, std::string_view state,
                                      const DecisionQuestions& questions);
// The strict reading of an answer body.
DecisionResult read_tarmelion_answer(const nlohmann::ordered_json& body, const DecisionQuestions& questions);
}  // namespace detail

}  // namespace kavri::api_client
