/*
 * Carries a call from its named options to a parsed result record, for a blocking and a
 * Future-returning client. Both split off the transport options, build the body, append a fixed
 * path to the trimmed base URL, post it and parse the reply. The blocking client posts through
 * either an injected HTTP client or its own runner. The asynchronous one first copies what a call
 * needs into a small target object, then runs the same steps on it, on a worker for a Future or on
 * the calling thread for the direct methods.
 */
#include <fmt/format.h>

#include "kavri/llm/http_transport.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/openai_client/session.h"

namespace kavri::openai_client {

using nlohmann::ordered_json;

namespace {

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A missing option reads as null, so leaving it out and passing null mean the same further on. The
// result refers either to the static null or into `transport`, which must therefore outlive its
// use; callers keep it in a local variable.
const ordered_json& option(const ordered_json& transport, std::string_view name) {
  static const ordered_json absent;
  auto it = transport.find(name);
  return it == transport.end() ? absent : *it;
}

// Only the boolean true asks for a folded stream.
bool asks_for_stream(const ordered_json& body) {
  auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

ordered_json embeddings_body(const std::string& model, const std::vector<std::string>& input) {
  ordered_json body = ordered_json::object();
  body["model"] = model;
  body["input"] = input;
  return body;
}

}  // namespace

namespace detail {

// What an asynchronous call needs of its client, copied into the call so that
// the client may be dropped while calls are still running.
struct AsyncTarget {
  std::string base_url;
  std::int64_t max_retries;
  double timeout_s;
  std::shared_ptr<detail::SessionSlot> sessions;
  std::shared_ptr<AsyncHttpClient> http;

  WireJSONResponse post_json(const std::string& path, const ordered_json& body, const ordered_json& timeout = nullptr,
                             const ordered_json& max_retries_option = nullptr) const {
    // Converted before either branch, so a timeout that is not a number raises before anything is
    // recorded or sent.
    const std::optional<double> per_call = detail::timeout_seconds(timeout);
    if (http) {
      http_transport::record_model_request(base_url + path, &body);
      // The get() blocks this thread until the injected client's Future is done; for the
      // Future-returning calls that is a worker, not the caller. The request is posted once and
      // max_retries_option is not read.
      auto response = http->post(base_url + path, body, per_call)->get();
      return injected_reply(*response);
    }
    const std::int64_t retries = request_max_retries(max_retries_option, max_retries);
    const auto slot = sessions;
    // The retry code receives a getter rather than a session, so the slot is asked when a session
    // is needed and not when the call was made. `slot` is a shared pointer, which keeps it alive
    // for the whole call.
    return detail::post_json_with_retries([&] { return slot->get(); }, base_url + path, body, per_call, retries,
                                          false, timeout_s, nullptr);
  }
  ChatCompletion post_chat(ordered_json kwargs) const {
    const ordered_json transport = detail::split_transport_kwargs(kwargs);
    const ordered_json body = detail::build_request_body(kwargs);
    auto wire = post_json("/chat/completions", body, option(transport, "timeout"), option(transport, "max_retries"));
    return detail::parse_chat_response(wire.data, wire.request_id, wire.status_code);
  }
  EmbeddingResponse post_embeddings(const std::string& model, const std::vector<std::string>& input) const {
    auto wire = post_json("/embeddings", embeddings_body(model, input));
    return detail::parse_embedding_response(wire.data);
  }
  Response post_response(ordered_json kwargs) const {
    const ordered_json transport = detail::split_transport_kwargs(kwargs);
    const ordered_json body = detail::build_request_body(kwargs);
    auto wire = post_json("/responses", body, option(transport, "timeout"), option(transport, "max_retries"));
    return detail::parse_response(wire.data, wire.request_id, wire.status_code);
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The call surface

ChatCompletion Completions::create(ordered_json kwargs) const { return client->post_chat(std::move(kwargs)); }
// `client` is a plain pointer back to the client that holds this member. Both client classes
// forbid copying, since a copied member would still point at the first object.
EmbeddingResponse Embeddings::create(const std::string& model, const std::vector<std::string>& input) const {
  return client->post_embeddings(model, input);
}
Response Responses::create(ordered_json kwargs) const { return client->post_response(std::move(kwargs)); }

// The capture runs target() on the calling thread, so `client` is not touched once create() has
// returned. The lambda is mutable because it moves the captured options out, which makes it good
// for a single run.
Future<ChatCompletion> AsyncCompletions::create(ordered_json kwargs) const {
  return rt::workers::submit_with_context(
      [t = client->target(), kwargs = std::move(kwargs)]() mutable { return t.post_chat(std::move(kwargs)); });
}
Future<EmbeddingResponse> AsyncEmbeddings::create(const std::string& model,
                                                  const std::vector<std::string>& input) const {
  // `model` and `input` are captured by copy: the caller's references may be gone before the
  // worker starts.
  return rt::workers::submit_with_context([t = client->target(), model, input] { return t.post_embeddings(model, input); });
}
Future<Response> AsyncResponses::create(ordered_json kwargs) const {
  return rt::workers::submit_with_context(
      [t = client->target(), kwargs = std::move(kwargs)]() mutable { return t.post_response(std::move(kwargs)); });
}

// ---------------------------------------------------------------------------
// OpenAIClient

OpenAIClient::OpenAIClient(std::string base_url_arg, std::string_view api_key, std::int64_t max_retries,
                           std::shared_ptr<SyncHttpClient> http_client)
    : base_url(trim_trailing_slashes(std::move(base_url_arg))),
      headers(detail::aiohttp_headers(base_url, api_key)),
      runner_(http_client ? nullptr
                          : std::make_unique<detail::SyncAiohttpRunner>(base_url, headers, DEFAULT_TIMEOUT_S,
                                                                        max_retries)),
      http_(std::move(http_client)),
      chat{Completions{this}},
      embeddings{this},
      responses{this} {
  // Members are initialised in declaration order, which matters above: base_url is trimmed before
  // the headers are made from it, and runner_ tests http_client before http_ moves it away. The
  // runner got the headers when it was built; an injected client gets them here, by a change to
  // its own header list that its other holders see too.
  if (http_ && !headers.empty()) detail::merge_into_injected_headers(http_->headers(), headers);
}

OpenAIClient::~OpenAIClient() {
  try {
    close();
  } catch (const std::exception&) {
    // Leaving scope never raises from here; close() logged what it could.
  }
}

// An injected client is closed here even if others still hold it. The destructor calls this again
// after an explicit close(), so an injected client can see close() twice; the runner's close is
// idempotent.
void OpenAIClient::close() {
  if (http_) http_->close();
  if (runner_) runner_->close();
}

WireJSONResponse OpenAIClient::post_json(const std::string& path, const ordered_json& body,
                                         const ordered_json& timeout, const ordered_json& max_retries, bool sse) {
  // The injected path takes the timeout and the stream flag but drops max_retries, leaving any
  // retry to the injected client.
  if (http_) return detail::injected_post_json(*http_, base_url + path, body, detail::timeout_seconds(timeout), sse);
  if (!runner_) throw rt::RuntimeError("OpenAIClient is not initialized");
  return runner_->post_json(base_url + path, body, timeout, max_retries, sse);
}

ChatCompletion OpenAIClient::post_chat(ordered_json kwargs) {
  const ordered_json transport = detail::split_transport_kwargs(kwargs);
  const ordered_json body = detail::build_request_body(kwargs);
  // The stream flag is read from the finished body, so "stream": true given inside extra_body also
  // counts. The transport then folds the events, and the parser below sees a plain reply either
  // way.
  auto wire = post_json("/chat/completions", body, option(transport, "timeout"), option(transport, "max_retries"),
                        asks_for_stream(body));
  return detail::parse_chat_response(wire.data, wire.request_id, wire.status_code);
}

EmbeddingResponse OpenAIClient::post_embeddings(const std::string& model, const std::vector<std::string>& input) {
  // No transport options are passed, so timeout and max_retries are null and the client's defaults
  // apply.
  auto wire = post_json("/embeddings", embeddings_body(model, input));
  return detail::parse_embedding_response(wire.data);
}

Response OpenAIClient::post_response(ordered_json kwargs) {
  const ordered_json transport = detail::split_transport_kwargs(kwargs);
  const ordered_json body = detail::build_request_body(kwargs);
  auto wire = post_json("/responses", body, option(transport, "timeout"), option(transport, "max_retries"));
  return detail::parse_response(wire.data, wire.request_id, wire.status_code);
}

// ---------------------------------------------------------------------------
// AsyncOpenAIClient

AsyncOpenAIClient::AsyncOpenAIClient(std::string base_url_arg, std::string_view api_key, std::int64_t max_retries,
                                     std::shared_ptr<AsyncHttpClient> http_client)
    : base_url(trim_trailing_slashes(std::move(base_url_arg))),
      headers(detail::aiohttp_headers(base_url, api_key)),
      max_retries_(max_retries),
      trust_env_(http_transport::trust_env_for_endpoint(base_url)),
      http_(std::move(http_client)),
      sessions_(std::make_shared<detail::SessionSlot>(base_url, headers, timeout_s, trust_env_)),
      chat{AsyncCompletions{this}},
      embeddings{this},
      responses{this} {
  // The session slot is built from base_url, headers, timeout_s and trust_env_, so these must stay
  // declared before sessions_ in the class. The slot exists even with an injected client, whose
  // headers are merged here because its requests bypass the slot.
  if (http_ && !headers.empty()) detail::merge_into_injected_headers(http_->headers(), headers);
}

std::shared_ptr<detail::ClientSession> AsyncOpenAIClient::get_session() { return sessions_->get(); }

// Targets copied by running calls share this same slot, so closing it reaches them as well as
// later calls.
void AsyncOpenAIClient::close() {
  if (http_) http_->aclose();
  sessions_->close();
}

// Copies the strings and numbers and shares ownership of the slot and the injected client; a
// target holds no pointer to this object, so it stays valid after the client is destroyed.
detail::AsyncTarget AsyncOpenAIClient::target() const {
  return detail::AsyncTarget{base_url, max_retries_, timeout_s, sessions_, http_};
}

WireJSONResponse AsyncOpenAIClient::post_json(const std::string& path, const ordered_json& body,
                                              const ordered_json& timeout, const ordered_json& max_retries) {
  return target().post_json(path, body, timeout, max_retries);
}
ChatCompletion AsyncOpenAIClient::post_chat(ordered_json kwargs) { return target().post_chat(std::move(kwargs)); }
EmbeddingResponse AsyncOpenAIClient::post_embeddings(const std::string& model,
                                                     const std::vector<std::string>& input) {
  return target().post_embeddings(model, input);
}
Response AsyncOpenAIClient::post_response(ordered_json kwargs) { return target().post_response(std::move(kwargs)); }

AiohttpStreamContext AsyncOpenAIClient::stream(std::string method, std::string url, ordered_json json,
                                               std::optional<double> timeout) {
  if (http_) {
    // Recorded when the stream is asked for: the injected context is its own.
    http_transport::record_model_request(url, &json);
    // `url` and `json` are passed on without base_url being added. Unlike the Future calls, the
    // context made below keeps a plain pointer to this client, so the client must outlive it.
    return AiohttpStreamContext(http_->stream(method, url, json, timeout));
  }
  return AiohttpStreamContext(this, std::move(method), std::move(url), std::move(json), timeout);
}

}  // namespace kavri::openai_client
