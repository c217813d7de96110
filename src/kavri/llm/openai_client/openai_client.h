// OpenAI-compatible wire client: how every model-backed stage reaches chat
// completions, embeddings and the Responses API.
//
// Calls keep the provider's official call shape: client.chat.completions.create,
// client.embeddings.create and client.responses.create take named options (an
// ordered JSON object) and answer with records read by field name. A call splits
// its transport options from its body options and builds the JSON body (body
// shaping), hands the body to a transport, and parses the decoded reply into a
// result record. A streamed chat completion is folded into the plain reply body
// before parsing, so callers see one result shape.
//
// Two clients share that surface. OpenAIClient serves stages on ordinary
// threads: its SyncAiohttpRunner owns one loop thread ("kavri-aiohttp-client")
// that starts each request on a worker carrying the caller's context, retries
// transport failures and timeouts with a linear backoff, counts every attempt on
// the request's route audit, and bounds the caller's wait. AsyncOpenAIClient owns
// no thread: its calls return Futures, and stream() gives an AiohttpStreamContext
// whose entering opens a streamed request and hands out an AiohttpStreamResponse
// read line by line. A failing status is an HTTPStatusError that never holds the
// reply body. The model clients build one client per route and hold it for the
// life of their bundle; the image describers and the site authoring adapters
// build their own OpenAIClient.
//
// Model-family rules that other subsystems share live here too:
// chat_token_limit_kwargs is the one place a chat request's token-limit member is
// chosen (the provider policy, the model clients, the image describer and the
// site authoring adapters take it from here), and is_gpt5_plus_model serves the
// provider policy's sampling decisions.
#pragma once

#include <cstdint>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/pull_range.h"
#include "kavri/rt/workers.h"

namespace kavri::async_dns {
class AiohttpDaemonResolver;
}

namespace kavri::openai_client {

// ---------------------------------------------------------------------------
// Request body shaping

// Whether a model id names the GPT family at major version 5 or later
// ("gpt-5", "openai/gpt-5.4-nano", "gpt-10"), matched on the last "/" segment.
bool is_gpt5_plus_model(std::string_view model);

// The one token-limit member a chat-completions request for this model carries:
// {"max_completion_tokens": n} for GPT-5 and later, else {"max_tokens": n}.
nlohmann::ordered_json chat_token_limit_kwargs(std::string_view model, std::int64_t max_tokens);

namespace detail {
// Moves "timeout" and "max_retries" (in that order, null values too) out of the
// caller's named options and returns them as the transport options.
nlohmann::ordered_json split_transport_kwargs(nlohmann::ordered_json& kwargs);
// The JSON body: every named option but "extra_body", in order, with the members
// of "extra_body" merged in at the top level (a known name keeps its place).
nlohmann::ordered_json build_request_body(const nlohmann::ordered_json& kwargs);
}  // namespace detail

// ---------------------------------------------------------------------------
// Result records, read by field name as the official library's results are.

struct Message {
  std::optional<std::string> content;
  // Absent only when the reply carried "role" as null.
  std::optional<std::string> role = "assistant";
  // The choice's "message" object as received (empty when the choice had none).
  std::optional<nlohmann::ordered_json> raw;

  // A copy of `raw` when present (even empty), else {"role", "content"}.
  nlohmann::ordered_json model_dump() const;
};

struct Choice {
  Message message;
  std::optional<std::string> finish_reason;
  std::int64_t index = 0;
};

struct ChatCompletion {
  std::vector<Choice> choices;
  std::optional<nlohmann::ordered_json> usage;
  std::optional<std::string> id;
  // The provider request id from the reply headers, and the reply's HTTP status.
  std::optional<std::string> request_id;
  std::optional<std::int64_t> http_status;
};

struct EmbeddingItem {
  std::vector<double> embedding;
  // The input position this vector belongs to, as the server reports it.
  std::int64_t index = 0;
};

struct EmbeddingResponse {
  std::vector<EmbeddingItem> data;  // in reply order, not sorted by index
};

struct ResponseOutputItem {
  std::string type;
  std::optional<std::string> content;  // absent when its text is empty
  std::optional<std::string> name;
  std::optional<std::string> call_id;
  std::optional<std::string> arguments;
  std::optional<nlohmann::ordered_json> raw;
};

struct Response {
  std::optional<std::string> id;
  std::string output_text;
  std::vector<ResponseOutputItem> output;
  std::optional<nlohmann::ordered_json> usage;
  std::optional<std::string> request_id;
  std::optional<std::int64_t> http_status;
  // The reply's "status", "incomplete_details" and "finish_reason" as received.
  nlohmann::ordered_json status = nullptr;
  nlohmann::ordered_json incomplete_details = nullptr;
  nlohmann::ordered_json finish_reason = nullptr;
  // Those three members that were present, as one object.
  nlohmann::ordered_json status_fields() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!status.is_null()) out["status"] = status;
    if (!incomplete_details.is_null()) out["incomplete_details"] = incomplete_details;
    if (!finish_reason.is_null()) out["finish_reason"] = finish_reason;
    return out;
  }
};

// One decoded reply as a transport hands it to a client: always a JSON object
// (another JSON value arrives wrapped as {"data": value}; a streamed chat reply
// arrives folded into the plain reply body).
struct WireJSONResponse {
  nlohmann::ordered_json data;
  std::optional<std::int64_t> status_code;
  std::optional<std::string> request_id;
};

// ---------------------------------------------------------------------------
// Response parsing. Lenient: a missing or ill-typed member becomes an absent
// field or a default; only a reply whose basic structure is wrong (not an
// object, "choices" not a list, a choice that is not an object, an embedding
// without "embedding") fails, with the error of the failed access.

// Header names searched for the provider request id, in priority order.
inline constexpr std::string_view REQUEST_ID_HEADERS[] = {"x-request-id",     "request-id",        "x-ms-request-id",
                                                         "x-amzn-requestid", "x-goog-request-id", "trace-id"};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

namespace detail {
// The first non-blank value (trimmed) of REQUEST_ID_HEADERS, names matched in any case.
std::optional<std::string> request_id_from_headers(const HeaderList* headers);
// A chat message's "content" as text: a string unchanged, the joined "text" and
// "output_text" parts of a list; absent (with a warning) for any other kind.
std::optional<std::string> chat_message_content_text(const nlohmann::ordered_json* raw_content);
ChatCompletion parse_chat_response(const nlohmann::ordered_json& data, std::optional<std::string> request_id = {},
                                   std::optional<std::int64_t> http_status = {});
EmbeddingResponse parse_embedding_response(const nlohmann::ordered_json& data);
std::string response_content_text(const nlohmann::ordered_json& item);
Response parse_response(const nlohmann::ordered_json& data, std::optional<std::string> request_id = {},
                        std::optional<std::int64_t> http_status = {});
}  // namespace detail

// ---------------------------------------------------------------------------
// Chat completion stream folding

// A chat event stream that ended before any choice reported a finish reason, or
// that carried an error event. A broken connection, not an answer: it is a kind
// of connection error. `cause` holds the transport failure that cut the stream.
class ChatStreamError : public rt::ConnectionError {
 public:
  explicit ChatStreamError(std::string message, std::exception_ptr cause = nullptr)
      : rt::ConnectionError(std::move(message)), cause_(std::move(cause)) {}
  const char* type_name() const noexcept override { return "ChatStreamError"; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

namespace detail {
// Folds the lines of a chat-completions event stream (without line ends) into
// the body of a plain reply: one choice whose message joins the content and
// reasoning deltas. Reading stops at "data: [DONE]". Raises ChatStreamError for
// an error event or a stream without a finish reason, JSONDecodeError for a data
// line that is not JSON.
nlohmann::ordered_json chat_stream_payload(const std::vector<std::string>& lines);
// Whether a line is the stream's end marker ("data:" then "[DONE]" within blanks).
bool is_done_line(std::string_view line);
}  // namespace detail

// ---------------------------------------------------------------------------
// Streamed response lines

namespace detail {
// Cuts a body fed in arbitrary pieces into byte lines, each ending after a line
// feed; finish() gives the unterminated rest at the end of the body. A line
// longer than `max_line` bytes (its line feed included) raises
// rt::http::ResponseTooLarge naming `where`: one event of a stream never grows
// without bound.
class ByteLineSplitter {
 public:
  ByteLineSplitter() = default;
  ByteLineSplitter(std::size_t max_line, std::string where) : max_line_(max_line), where_(std::move(where)) {}
  std::vector<std::string> feed(std::string_view chunk);
  std::optional<std::string> finish();

 private:
  void check(std::size_t line_bytes) const;

  std::string partial_;
  std::size_t max_line_ = static_cast<std::size_t>(-1);
  std::string where_;
};
// One byte line as text: UTF-8 with U+FFFD for invalid bytes, every trailing CR
// and LF removed.
std::string decode_stream_line(std::string_view bytes);
}  // namespace detail

// ---------------------------------------------------------------------------
// HTTP status errors and transport settings

// Default per-request timeout of both clients, and the least read-idle timeout
// of a streamed reply when the caller gives none.
inline constexpr double DEFAULT_TIMEOUT_S = 30.0;
inline constexpr double DEFAULT_STREAM_READ_TIMEOUT_S = 300.0;

// The family of HTTP errors of the wire layer.
class HTTPError : public rt::Error {
 public:
  using Error::Error;
  const char* type_name() const noexcept override { return "HTTPError"; }
};

// The method and URL of a request, nothing more: no header travels with it.
struct WireRequest {
  std::string method;
  std::string url;
  bool operator==(const WireRequest&) const = default;
};

// A reply as a status error keeps it: status and headers, never the body.
struct WireResponse {
  std::int64_t status_code = 0;
  HeaderList headers;
  WireRequest request;
  std::string body;  // always empty: provider text never enters an error
};

// The one error of a failing HTTP status: "OpenAI API error <status>".
class HTTPStatusError : public HTTPError {
 public:
  HTTPStatusError(std::string message, WireRequest request, WireResponse response)
      : HTTPError(std::move(message)), request_(std::move(request)), response_(std::move(response)) {}
  const char* type_name() const noexcept override { return "HTTPStatusError"; }
  const WireRequest& request() const noexcept { return request_; }
  const WireResponse& response() const noexcept { return response_; }

 private:
  WireRequest request_;
  WireResponse response_;
};

// A plain reply that does not declare a JSON content type; a transport failure
// like a broken connection, so the runner retries it.
KAVRI_DEFINE_ERROR(ContentTypeError, HTTPError, "ContentTypeError");

// Per-phase time limits of one request, in seconds; absent means unbounded.
struct PhaseTimeout {
  std::optional<double> total;
  std::optional<double> sock_connect;
  std::optional<double> sock_read;
  bool operator==(const PhaseTimeout&) const = default;
};

namespace detail {
// Always raises HTTPStatusError for this status.
[[noreturn]] void raise_http_status_error(std::string_view method, std::string_view url, std::int64_t status_code,
                                          const HeaderList* headers);
// Raises HTTPStatusError unless 200 <= status < 400 (the own transport's test).
void raise_aiohttp_for_status(std::int64_t status, const HeaderList& headers, std::string_view method,
                              std::string_view url);
// Raises HTTPStatusError unless the status is 2xx (the injected clients' test).
void raise_for_status(std::int64_t status, const HeaderList& headers, const WireRequest& request);
// A caller's "timeout" option in seconds: null is absent; a number or numeric
// text converts; anything else raises ValueError.
std::optional<double> timeout_seconds(const nlohmann::ordered_json& value);
PhaseTimeout aiohttp_timeout(std::optional<double> value, double default_s);
// No total bound; connect within default_s; read-idle the value, else the larger
// of default_s and DEFAULT_STREAM_READ_TIMEOUT_S.
PhaseTimeout aiohttp_stream_timeout(std::optional<double> value, double default_s);
// How long a blocking caller waits for every attempt, the backoff sleeps and a grace.
double sync_future_timeout_s(std::optional<double> value, double default_s, std::int64_t max_retries);
// The call's retry count, else the default; truncated toward zero, never below 0.
// Raises ValueError for a value that is not a number.
std::int64_t request_max_retries(const nlohmann::ordered_json& value, std::int64_t default_retries);
// Bearer credential when the key is not empty; "Connection: close" for a local endpoint.
HeaderList aiohttp_headers(std::string_view base_url, std::string_view api_key);
}  // namespace detail

// How a client session connects: a local endpoint closes each connection after
// its request; at most `limit` requests of one session are on the wire at once;
// names resolve on the process-wide daemon lane.
struct Connector {
  bool force_close = false;
  int limit = 20;
  int limit_per_host = 20;
  std::shared_ptr<async_dns::AiohttpDaemonResolver> resolver;
};

namespace detail {
Connector aiohttp_connector(std::string_view base_url);
}  // namespace detail

// ---------------------------------------------------------------------------
// Clients

// A result the caller waits on (get(), or wait_for under a deadline).
template <class T>
using Future = std::shared_ptr<rt::workers::ResultCell<T>>;

namespace detail {
class ClientSession;
class SessionSlot;
struct AsyncTarget;
class EventLoop;
struct StreamState;

// Runs the wire requests of one OpenAIClient on a private event-loop thread
// ("kavri-aiohttp-client", started at construction) so that its calls stay plain
// blocking calls. Each call runs in a copy of the caller's context, with
// retries, and waits no longer than every attempt, the backoff and a grace
// allow; a streamed chat reply comes back folded.
class SyncAiohttpRunner {
 public:
  SyncAiohttpRunner(std::string base_url, HeaderList headers, double timeout_s, std::int64_t max_retries);
  ~SyncAiohttpRunner();
  SyncAiohttpRunner(const SyncAiohttpRunner&) = delete;
  SyncAiohttpRunner& operator=(const SyncAiohttpRunner&) = delete;

  // RuntimeError "OpenAIClient is closed" after close(); TimeoutError "OpenAI API
  // request timed out after <s>s" when a plain call outlasts its wait bound (the
  // request is cancelled); otherwise the request's own result or error.
  WireJSONResponse post_json(const std::string& url, const nlohmann::ordered_json& body,
                             const nlohmann::ordered_json& timeout = nullptr,
                             const nlohmann::ordered_json& max_retries = nullptr, bool sse = false);
  // Idempotent. Closes the session, stops the loop and waits for its thread (5 s each).
  void close();

 private:
  std::string base_url_;
  HeaderList headers_;
  double timeout_s_;
  std::int64_t max_retries_;
  bool trust_env_;
  std::shared_ptr<SessionSlot> sessions_;
  std::shared_ptr<EventLoop> loop_;
  std::atomic<bool> closed_{false};
};
}  // namespace detail

class OpenAIClient;
class AsyncOpenAIClient;

// A response of an injected HTTP client.
class HttpClientResponse {
 public:
  virtual ~HttpClientResponse() = default;
  virtual bool is_success() const = 0;           // a 2xx status
  virtual std::optional<std::int64_t> status_code() const = 0;
  virtual HeaderList headers() const = 0;        // names matched in any case
  virtual WireRequest request() const = 0;
  virtual nlohmann::ordered_json json() const = 0;  // the decoded body
  // The body's lines of a streamed reply, one per call; none at the end.
  virtual std::optional<std::string> next_line() = 0;
  // The client's own status test, for consumers of a streamed reply.
  virtual void raise_for_status() const = 0;
};

// A synchronous HTTP client a caller may inject instead of the own transport; its
// own timeouts, retries and thread-safety apply. stream() opens a POST read
// incrementally; the reply is released when the returned object is destroyed.
class SyncHttpClient {
 public:
  virtual ~SyncHttpClient() = default;
  virtual HeaderList& headers() = 0;  // the mutable default headers
  virtual std::unique_ptr<HttpClientResponse> post(const std::string& url, const nlohmann::ordered_json& body,
                                                   std::optional<double> timeout) = 0;
  virtual std::unique_ptr<HttpClientResponse> stream(const std::string& method, const std::string& url,
                                                     const nlohmann::ordered_json& body,
                                                     std::optional<double> timeout) = 0;
  virtual void close() = 0;
};

// A scoped streamed request of an injected asynchronous client: enter() opens it
// and gives its response, leave() releases it.
class HttpClientStream {
 public:
  virtual ~HttpClientStream() = default;
  virtual HttpClientResponse& enter() = 0;
  virtual void leave() noexcept = 0;
};

// The asynchronous counterpart: post() returns at once with a Future.
class AsyncHttpClient {
 public:
  virtual ~AsyncHttpClient() = default;
  virtual HeaderList& headers() = 0;
  virtual Future<std::shared_ptr<HttpClientResponse>> post(const std::string& url, const nlohmann::ordered_json& body,
                                                            std::optional<double> timeout) = 0;
  virtual std::unique_ptr<HttpClientStream> stream(const std::string& method, const std::string& url,
                                                   const nlohmann::ordered_json& body,
                                                   std::optional<double> timeout) = 0;
  virtual void aclose() = 0;
};

// The call surface: namespaces that forward to their client and add nothing.
// Named options are a JSON object in the caller's order.
struct Completions {
  OpenAIClient* client;
  ChatCompletion create(nlohmann::ordered_json kwargs) const;
};
struct SyncChat {
  Completions completions;
};
struct Embeddings {
  OpenAIClient* client;
  EmbeddingResponse create(const std::string& model, const std::vector<std::string>& input) const;
};
struct Responses {
  OpenAIClient* client;
  Response create(nlohmann::ordered_json kwargs) const;
};
struct AsyncCompletions {
  AsyncOpenAIClient* client;
  Future<ChatCompletion> create(nlohmann::ordered_json kwargs) const;
};
struct AsyncChat {
  AsyncCompletions completions;
};
struct AsyncEmbeddings {
  AsyncOpenAIClient* client;
  Future<EmbeddingResponse> create(const std::string& model, const std::vector<std::string>& input) const;
};
struct AsyncResponses {
  AsyncOpenAIClient* client;
  Future<Response> create(nlohmann::ordered_json kwargs) const;
};

// The synchronous client for stages on ordinary threads. `base_url` loses its
// trailing "/" and each path is appended to it directly. Any number of threads
// may share one client; it is closed by close() or when it goes out of scope.
class OpenAIClient {
 public:
  // With an injected http_client every request goes through it, once, and
  // max_retries is ignored; otherwise the runner's loop thread starts here.
  explicit OpenAIClient(std::string base_url, std::string_view api_key = "", std::int64_t max_retries = 0,
                        std::shared_ptr<SyncHttpClient> http_client = nullptr);
  ~OpenAIClient();
  OpenAIClient(const OpenAIClient&) = delete;
  OpenAIClient& operator=(const OpenAIClient&) = delete;

  void close();

  WireJSONResponse post_json(const std::string& path, const nlohmann::ordered_json& body,
                             const nlohmann::ordered_json& timeout = nullptr,
                             const nlohmann::ordered_json& max_retries = nullptr, bool sse = false);
  ChatCompletion post_chat(nlohmann::ordered_json kwargs);
  EmbeddingResponse post_embeddings(const std::string& model, const std::vector<std::string>& input);
  Response post_response(nlohmann::ordered_json kwargs);

  const std::string base_url;
  const HeaderList headers;

 private:
  std::unique_ptr<detail::SyncAiohttpRunner> runner_;
  std::shared_ptr<SyncHttpClient> http_;

 public:
  SyncChat chat;
  Embeddings embeddings;
  Responses responses;
};

// A streamed reply read as text lines. Handed out by entering an
// AiohttpStreamContext, whose leaving releases the connection.
class AiohttpStreamResponse {
 public:
  explicit AiohttpStreamResponse(std::shared_ptr<detail::StreamState> state) : state_(std::move(state)) {}
  // Over the response of an injected client's stream.
  explicit AiohttpStreamResponse(HttpClientResponse* injected) : injected_(injected) {}

  // Does nothing on the own transport: the status was checked before the
  // response was handed out. An injected client's response applies its own test.
  void raise_for_status() const {
    if (injected_ != nullptr) injected_->raise_for_status();
  }

  // The body's lines as they arrive (split after each line feed, UTF-8 with
  // U+FFFD for invalid bytes, trailing CR and LF removed); read at most once.
  class Lines : public rt::PullRange<Lines, std::string> {
   public:
    explicit Lines(AiohttpStreamResponse* owner) : owner_(owner) {}
    std::optional<std::string> next() { return owner_->next_line(); }

   private:
    AiohttpStreamResponse* owner_;
  };
  Lines aiter_lines() { return Lines(this); }
  // The next line; none at the end of the body. A read-idle timeout, a dropped
  // connection or a cancel() raise here.
  std::optional<std::string> next_line();
  // Stops the stream from any thread: a waiting or later read raises Cancelled.
  void cancel() noexcept;

 private:
  std::shared_ptr<detail::StreamState> state_;
  HttpClientResponse* injected_ = nullptr;
};

// One streamed request of an AsyncOpenAIClient. Nothing is sent until enter();
// enter() records the call, opens the request with the stream timeouts and
// checks the status before any line is read; leave() (also run on destruction)
// releases the connection.
class AiohttpStreamContext {
 public:
  AiohttpStreamContext(AsyncOpenAIClient* client, std::string method, std::string url,
                       nlohmann::ordered_json json_body, std::optional<double> timeout = std::nullopt);
  // The stream of an injected client, entered and left through this object.
  explicit AiohttpStreamContext(std::unique_ptr<HttpClientStream> injected);
  ~AiohttpStreamContext();
  AiohttpStreamContext(AiohttpStreamContext&&) noexcept;
  AiohttpStreamContext(const AiohttpStreamContext&) = delete;
  AiohttpStreamContext& operator=(const AiohttpStreamContext&) = delete;
  AiohttpStreamContext& operator=(AiohttpStreamContext&&) = delete;

  // Raises the transport error, or HTTPStatusError for a status outside 200..399
  // (the connection released first).
  AiohttpStreamResponse& enter();
  void leave() noexcept;

 private:
  AsyncOpenAIClient* client_;
  std::string method_;
  std::string url_;
  nlohmann::ordered_json json_;
  std::optional<double> timeout_;
  std::shared_ptr<detail::StreamState> ctx_;
  std::unique_ptr<AiohttpStreamResponse> resp_;
  std::unique_ptr<HttpClientStream> injected_;
};

// The asynchronous client: each call returns at once with a Future and runs on a
// worker thread in a copy of the caller's context, with the same retry policy as
// the synchronous client; stream() opens streamed requests. It owns no thread;
// its session is made on first use and made again after close().
class AsyncOpenAIClient {
 public:
  // With an injected http_client every request goes through it, once.
  explicit AsyncOpenAIClient(std::string base_url, std::string_view api_key = "", std::int64_t max_retries = 0,
                             std::shared_ptr<AsyncHttpClient> http_client = nullptr);
  AsyncOpenAIClient(const AsyncOpenAIClient&) = delete;
  AsyncOpenAIClient& operator=(const AsyncOpenAIClient&) = delete;

  // `url` is a full URL; the body is sent unchanged; never retried.
  AiohttpStreamContext stream(std::string method, std::string url, nlohmann::ordered_json json,
                              std::optional<double> timeout = std::nullopt);
  void close();

  // On the calling thread (the body of each Future's work).
  WireJSONResponse post_json(const std::string& path, const nlohmann::ordered_json& body,
                             const nlohmann::ordered_json& timeout = nullptr,
                             const nlohmann::ordered_json& max_retries = nullptr);
  ChatCompletion post_chat(nlohmann::ordered_json kwargs);
  EmbeddingResponse post_embeddings(const std::string& model, const std::vector<std::string>& input);
  Response post_response(nlohmann::ordered_json kwargs);
  std::shared_ptr<detail::ClientSession> get_session();
  // The retry budget the client was built with.
  std::int64_t max_retries() const noexcept { return max_retries_; }

  const std::string base_url;
  const HeaderList headers;
  const double timeout_s = DEFAULT_TIMEOUT_S;

 private:
  friend struct AsyncCompletions;
  friend struct AsyncEmbeddings;
  friend struct AsyncResponses;
  detail::AsyncTarget target() const;

  std::int64_t max_retries_;
  bool trust_env_;
  std::shared_ptr<AsyncHttpClient> http_;
  std::shared_ptr<detail::SessionSlot> sessions_;

 public:
  AsyncChat chat;
  AsyncEmbeddings embeddings;
  AsyncResponses responses;
};

}  // namespace kavri::openai_client
