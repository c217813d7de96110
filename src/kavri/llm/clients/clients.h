// Model clients: the one place through which every model-backed stage of an
// operation reaches a model endpoint.
//
// An operation (a search request, a preparation run, an evaluation case) builds
// one Clients bundle from its settings with from_settings, hands it to every
// stage, and closes it when it ends. The bundle owns its transports (the HTTP
// client of the scoring endpoints and, once the wire client is wired in, the
// OpenAI-compatible clients), the run's cache accounting and the in-memory rerank
// score cache. Stages ask it for routes: the rerank layer calls `rerank` and
// `final_rerank`, query keyword extraction and the keyword reranker call
// `embed_texts` and `embed_keybert_texts`. A route whose endpoint is not
// configured answers at once with its neutral value (or the error its caller
// asked for with a strict option) and never touches the network; whether a stage
// fails open on a transport error is its caller's choice. A deadline worker that
// may outlive its caller gets its own bundle from fork_for_stage, which shares
// only the cache accounting.
//
// A rerank call goes: documents to their wire form; a listwise model straight to
// the HTTP batches; a pointwise model through the in-memory and persistent score
// caches and the singleflight of concurrent callers, then only the remaining
// documents through rerank_api_batch, which cuts request batches, sends them on
// up to 3 threads and records one "rerank_http_batches" trace event per batch.
//
// The routes stay virtual so that tests can script a bundle.
//
// AsyncClients is the bundle of callers that serve an event loop (chat turns,
// the agent loop, the web research agent). Their streamed turns go through one
// entry, allm_chat_stream, which applies the GPT-6 tool-calling rules and picks
// the route: the agent SDK client for agent turns against OpenAI's first-party
// API, the Responses stream, or the Chat Completions stream (retried before its
// first event). Each route hands the caller's sink the text deltas as they
// arrive, then the turn's complete tool calls, then exactly one FinishEvent. A
// managed local model server bounds the bundle to 4 LLM requests at once; a
// streamed turn holds its permit until its body has been read, a one-shot
// generation (allm_generate) until its response has arrived.
//
// Besides the bundle this module holds the small pure helpers of model output:
// strip_json_fence, and the chat stream chunk parser with its tool-call folding.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/store/cache_accounting.h"
#include "kavri/llm/chat_stream_events.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/config/settings.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/workers.h"

namespace kavri::api_client {
class AiohttpClient;
class AsyncAiohttpClient;
}
namespace kavri::cache_db {
class CacheAccounting;
}
namespace kavri::openai_client {
class OpenAIClient;
class AsyncOpenAIClient;
class HTTPStatusError;
struct ChatCompletion;
struct Response;
}

namespace kavri::clients {

// ---------------------------------------------------------------------------
// Model output helpers

// The text without one surrounding Markdown code fence; pure, never fails.
std::string strip_json_fence(std::string_view text);

// Keyword groups, each an ordered list of keywords, in the model's order.
using KeywordGroups = std::vector<std::vector<std::string>>;
// The line reader of a keyword answer that is not a JSON array: one group per
// cleaned line, list markers dropped, keywords split at ASCII commas.
KeywordGroups parse_keyword_groups(std::string_view text);
// The groups of one keyword answer: a JSON array of arrays (or a flat array of
// strings as one group) when the answer holds one, else the line reader.
KeywordGroups keyword_groups_from_answer(std::string_view raw);

// ---------------------------------------------------------------------------
// Rerank records

// One scored document: its 0-based position in the list sent and the model's raw
// score.
struct RerankResult {
  std::int64_t index = 0;
  double relevance_score = 0.0;
  bool operator==(const RerankResult&) const = default;
};

// Called on the request's thread with one row per provider attempt ("attempt",
// "latencyMs", "outcome", ...), as the retry loop reports it.
using AttemptObserver = std::function<void(const nlohmann::ordered_json& row)>;

struct RerankOptions {
  std::optional<std::string> model;
  bool require_complete = false;
  std::string cache_namespace;
  std::optional<int> max_retries;
  std::optional<std::set<int>> retryable_status_codes;
  AttemptObserver attempt_observer;
  std::optional<double> timeout_s;
  std::optional<rt::deadline::Deadline> absolute_deadline;
};

using Vector = std::vector<double>;

// The retry budget of the LLM routes.
inline constexpr int LLM_OPENAI_MAX_RETRIES = 1;

// The options of one synchronous generation. `timeout` and `max_retries` are
// transport options of that one request and never enter its body.
struct GenerateOptions {
  std::optional<std::string> system_prompt;
  std::optional<double> timeout;
  // The call serves retrieval (direct structured output): thinking off.
  bool retrieval = true;
  std::optional<std::string> reasoning_effort;
  bool auto_reasoning_effort = true;
  std::optional<Json> sampling_kwargs;
  std::optional<int> max_retries;
  // (label, data URL) pairs; Chat Completions only.
  std::vector<ImagePair> images;
};

// A set-once event that wakes every waiter.
class OneShotEvent {
 public:
  void set();
  // True when the event was set within the wait.
  bool wait_for(double seconds);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// An insertion-ordered map from rerank cache key to score: overwriting keeps an
// entry's place, reads never move it, so eviction drops the oldest insertions.
class RerankScoreMap {
 public:
  std::optional<double> get(const std::string& key) const;
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  void put(const std::string& key, double score);
  void erase(const std::string& key);
  std::size_t size() const { return entries_.size(); }
  // Keys in insertion order.
  std::vector<std::string> keys() const;

 private:
  std::list<std::pair<std::string, double>> entries_;
  std::unordered_map<std::string, std::list<std::pair<std::string, double>>::iterator> index_;
};

using RerankInflight = std::map<std::string, std::shared_ptr<OneShotEvent>>;

// The pending vector of a text one call is asking the endpoint for.
using PendingVector = std::shared_ptr<rt::workers::ResultCell<Vector>>;
// Texts being embedded now, each with its owner's pending vector.
struct EmbeddingInflight {
  std::mutex lock;
  std::map<std::string, PendingVector> pending;
};

// An insertion-ordered map from prepared embedding text to vector, each single
// operation under the map's own lock; trimming drops the oldest insertions.
class EmbeddingMemory {
 public:
  std::optional<Vector> get(const std::string& text) const;
  // Overwriting keeps an entry's place.
  void put(const std::string& text, const Vector& vec);
  // Drops the oldest entries until at most `cap` remain.
  void trim(std::size_t cap);
  std::size_t size() const;

  // `texts` looked up in order: the vectors found (an empty vector for a miss),
  // and the texts missed with their positions.
  struct Lookup {
    std::vector<Vector> results;
    std::vector<std::string> miss_texts;
    std::vector<std::size_t> miss_indices;
  };
  Lookup lookup(const std::vector<std::string>& texts) const;

 private:
  mutable std::mutex mu_;
  std::list<std::pair<std::string, Vector>> entries_;
  std::unordered_map<std::string, std::list<std::pair<std::string, Vector>>::iterator> index_;
};

// The rerank memory of one cold request (one per scope and credential), kept in
// the request's cache so that every bundle and worker of the request shares it.
struct RerankMemoryCache {
  RerankScoreMap scores;
  std::mutex lock;
  RerankInflight inflight;
};

namespace detail {
// The JSON text of ["v1", kind, parts...], compact, non-ASCII kept.
std::string cache_scope_id(std::string_view kind, const std::vector<std::string>& parts);
// The scope of the rerank score caches: endpoint, wire format, model,
// instruction, task and namespace.
std::string rerank_cache_model_id(const config::Settings& settings, std::string_view cache_namespace,
                                  const std::optional<std::string>& model);
// A provider's finish reason on the stream vocabulary ("stop", "tool_calls",
// "length", "content_filter"; "error" for an unknown one); none stays none.
std::optional<std::string> normalize_chat_finish_reason(const Json& value);
// (host and port, path) of an endpoint URL, for trace events; no user
// information, query or fragment.
std::pair<std::string, std::string> endpoint_trace_fields(std::string_view url);
// The trace event of one answered rerank batch: its format, model, position and
// size, its characters (sum and largest), the time since `started` and the endpoint.
Json rerank_batch_event(const std::string& format, const std::string& model, std::int64_t start,
                        const std::vector<std::string>& batch, std::chrono::steady_clock::time_point started,
                        const std::string& host, const std::string& path);
// The scope under which the persistent embedding cache keeps vectors: the
// endpoint and the configured model, never a credential.
std::string embedding_cache_model_id(const config::Settings& settings, std::string_view configured_model);
// The request-cache key of a cold request's embedding memory: the persistent scope
// plus the credential the request sends, so vectors fetched under one key are
// never served to a request that sends another.
std::vector<std::string> embedding_memory_scope(const config::Settings& settings, std::string_view configured_model);
// The vectors of one embedding call as the caller gets them: a text left without a
// vector gets zeros of the others' length (one warning naming `route`); none
// answered gives the empty list (one warning).
std::vector<Vector> fill_missing_vectors(std::vector<Vector> results, std::string_view route);

// Whether persistent caching is on, and whether the rerank score cache is.
struct PersistentCacheFlags {
  bool persistent = false;
  bool rerank = false;
};
// The cache store's answer for the current request; fails when the chosen store
// does not answer a ping.
PersistentCacheFlags read_persistent_cache_flags();
// cache_manifest over `accounting` with the flags that `read_flags` gives; when it
// fails, both flags are off and one error is counted on each persistent component.
nlohmann::ordered_json cache_manifest(cache_accounting::CacheAccounting& accounting, std::string_view requested_lane,
                                      const std::function<PersistentCacheFlags()>& read_flags);
}  // namespace detail

namespace detail {
// One vision chat request on `client`: the image as a data URL, then `prompt`,
// at most OCR_MAX_TOKENS of answer; the first choice's text de-duplicated, ""
// when the reply has no choices. Every failure reaches the caller.
std::string vision_ocr_extract(openai_client::OpenAIClient& client, const std::string& model, const std::string& prompt,
                               const std::string& image_path);
}  // namespace detail

// ---------------------------------------------------------------------------
// The synchronous bundle

class Clients {
 public:
  // A bundle without settings: every route is unavailable.
  Clients();
  // Builds the transports for these settings (no connection is made).
  explicit Clients(std::shared_ptr<const config::Settings> settings_);
  virtual ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  static constexpr std::size_t RERANK_CACHE_MAX = 4096;

  static std::shared_ptr<Clients> from_settings(const config::Settings& settings);

  // Closes every transport the bundle owns. A route used afterwards fails as its
  // closed transport fails. A closed bundle keeps its settings and accounting.
  virtual void close();
  bool closed() const noexcept { return closed_.load(); }

  // A transport-isolated copy for a deadline worker: its own transports and
  // caches, the parent's cache accounting. The caller closes it.
  std::shared_ptr<Clients> fork_for_stage(const std::optional<config::Settings>& settings = std::nullopt) const;

  // The run's measured cache proof for a benchmark artifact: the accounting's
  // manifest with the persistent components enabled as the cache store answers
  // now. A store that cannot answer turns them off and counts one error on each,
  // so such a run is never reported complete or verified. `requested_lane` is
  // metadata: only "warm" and "cold" are kept, anything else is "uncontrolled".
  nlohmann::ordered_json cache_manifest(std::string_view requested_lane) const;

  // One generation on the configured LLM over Chat Completions or the Responses
  // API, with its metadata. Not configured: an empty result without a request.
  // On Chat Completions a reasoning model that burns its budget on reasoning is
  // resampled twice and then asked once without thinking, and a gateway that
  // ignores a thinking-off switch is tried with the next one. Transport and HTTP
  // errors reach the caller.
  LLMGenerateResult llm_generate_with_meta(const std::string& prompt, std::int64_t max_tokens = 500,
                                           const GenerateOptions& options = {});
  // The text of llm_generate_with_meta (images ignored).
  std::string llm_generate(const std::string& prompt, std::int64_t max_tokens = 500,
                           const GenerateOptions& options = {});

  // The query as model-written keyword groups (one short thinking-off request).
  // No LLM or an empty answer: no groups. Request failures reach the caller.
  KeywordGroups llm_extract_keywords(const std::string& query);

  // Entries an in-memory embedding map keeps after a call that reached the endpoint.
  static constexpr std::size_t EMBED_CACHE_MAX = 2048;
  // Texts per embeddings request.
  static constexpr std::size_t EMBED_BATCH_SIZE = 100;

  // Dense vectors in input order from the configured embeddings endpoint, through
  // an in-memory cache (the request's own inside a cold request) and, for queries
  // or with `persist`, the persistent embedding cache. A text the endpoint left
  // unanswered gets a zero vector; none answered gives the empty list. Only the
  // endpoint request's own failure reaches the caller; an empty `texts` gives the
  // empty list without any request.
  virtual std::vector<Vector> embed_texts(const std::vector<std::string>& texts,
                                          const std::optional<std::string>& model = std::nullopt,
                                          bool is_query = false, bool persist = false);
  // The keyword reranker's door to the embeddings route: embed_texts unchanged.
  std::vector<Vector> embed_keybert_texts(const std::vector<std::string>& texts,
                                          const std::optional<std::string>& model = std::nullopt,
                                          bool is_query = false) {
    return embed_texts(texts, model, is_query);
  }

  // Raw scores of `documents` against `query`, highest first (ties in document
  // order). With no rerank endpoint or model configured every document scores 1.0
  // (unless complete scores are required: "rerank is not configured", "rerank
  // model is not configured"). Pointwise scores are reused from memory and the
  // persistent cache and shared with concurrent callers.
  virtual std::vector<RerankResult> rerank(const std::string& query, const std::vector<std::string>& documents,
                                           const RerankOptions& options = {});
  // The final rerank model's raw scores of the window, highest first.
  virtual std::vector<RerankResult> final_rerank(const std::string& query,
                                                 const std::vector<std::string>& documents,
                                                 std::optional<double> timeout_s = std::nullopt,
                                                 std::optional<rt::deadline::Deadline> absolute_deadline =
                                                     std::nullopt);

  // The raw batched request of `documents` to the rerank endpoint, uncached and
  // unsorted: batch order, then the service's order within a batch. Only
  // `model`, `require_complete` and the retry options of `options` are read.
  std::vector<RerankResult> rerank_api_batch(const std::string& query, const std::vector<std::string>& documents,
                                             const RerankOptions& options = {});
  // The probability of yes for every question about `state`, in question order,
  // from the configured decision endpoint (one call, the HTTP route's retries
  // under the deadline). Raises ValueError "decision judge is not configured"
  // without a request when the settings name no decision URL and model; every
  // failure of the call reaches the caller unchanged.
  virtual api_client::DecisionProbabilities decide(const std::string& state,
                                                   const api_client::DecisionQuestions& questions,
                                                   rt::deadline::Deadline absolute_deadline = {},
                                                   std::optional<int> max_retries = std::nullopt);
  // The same call, with the endpoint's usage object.
  api_client::DecisionResult decide_with_meta(const std::string& state, const api_client::DecisionQuestions& questions,
                                              rt::deadline::Deadline absolute_deadline = {},
                                              std::optional<int> max_retries = std::nullopt);

  // The text of one image read by the configured vision model ("Free OCR."),
  // repetitions removed. Not configured: "" without a request. RuntimeError when
  // OCR is configured but the bundle has no OCR client; failures of reading the
  // image or of the request reach the caller.
  std::string ocr(const std::string& image_path);

  // 16 hex digits of xxh64 over the compact JSON ["v2", model_id, query, doc].
  static std::string rerank_cache_key(std::string_view model_id, std::string_view query, std::string_view doc);
  // Past RERANK_CACHE_MAX entries, drops the oldest half. The caller holds the
  // map's lock.
  static void evict_rerank_cache(RerankScoreMap& cache);

  // The settings the bundle was built from; null means no route is available.
  std::shared_ptr<const config::Settings> settings;
  // The LLM, embedding and (when configured) OCR routes.
  std::shared_ptr<openai_client::OpenAIClient> llm;
  std::shared_ptr<openai_client::OpenAIClient> embed;
  std::shared_ptr<openai_client::OpenAIClient> ocr_llm;
  // The HTTP route of the rerank and decision endpoints.
  std::shared_ptr<api_client::AiohttpClient> http;
  // Run-scoped cache counters, shared with forks.
  std::shared_ptr<cache_accounting::CacheAccounting> cache_accounting;

 private:
  struct MemoryHome;
  MemoryHome memory_home(const std::string& scope_id);

  // Steps of embed_texts over the persistent cache; neither raises for a cache failure.
  std::pair<std::vector<std::string>, std::vector<std::size_t>> resolve_from_persistent_cache(
      const std::vector<std::string>& miss_texts, const std::vector<std::size_t>& miss_indices,
      std::vector<Vector>& results, EmbeddingMemory& mem_cache, const std::string& cache_model_id);
  void persist_to_cache(const std::vector<std::pair<std::string, Vector>>& new_embeddings,
                        const std::string& cache_model_id);

  // By model scope id, each made by the first embedding call outside a cold
  // request for that endpoint and model; forks start without any.
  std::map<std::string, std::shared_ptr<EmbeddingMemory>> embed_cache_;
  std::mutex embed_cache_lock_;

  RerankScoreMap rerank_cache_;
  std::mutex rerank_lock_;
  RerankInflight rerank_inflight_;
  std::atomic<bool> closed_{false};
};

// ---------------------------------------------------------------------------
// Chat stream chunk parsing and tool-call folding

// The fragments of one tool call gathered so far, by tool index.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string args_json;
  std::optional<nlohmann::ordered_json> extra_content;
};
using PartialToolCalls = std::map<std::int64_t, PartialToolCall>;

// Folds one chunk's "tool_calls" list into the map by tool index.
void merge_tool_call_deltas(PartialToolCalls& partial_tool_calls, const nlohmann::ordered_json& tool_deltas);

// Reads a streamed Chat Completions body line by line: forwards text deltas to
// `emit` at once, counts reasoning, folds tool-call fragments into
// `partial_tool_calls`, and returns the closing FinishEvent when the body ends.
// `next_line` gives the next body line, none at the end. Raises for a JSON value
// that is not an object and RuntimeError "LLM stream error: ..." for an error
// object; no FinishEvent then.
chat_stream_events::FinishEvent consume_chat_stream_response(
    const std::function<std::optional<std::string>()>& next_line, PartialToolCalls& partial_tool_calls,
    const std::function<void(const chat_stream_events::ContentDelta&)>& emit);

// The turn's complete tool calls in ascending index, and the finish reason they
// imply: a non-empty map turns none or "stop" into "tool_calls".
std::vector<chat_stream_events::ToolCallDelta> folded_tool_calls(const PartialToolCalls& partial_tool_calls,
                                                                 std::string& finish_reason);

// ---------------------------------------------------------------------------
// Streamed chat turns

// How one streamed turn is asked for. Without tools and without force_reasoning
// a turn is a thinking-off call: the request asks the model to keep reasoning off.
struct ChatStreamOptions {
  // Chat Completions function tools; none asks for a direct answer.
  std::optional<nlohmann::ordered_json> tools;
  std::string tool_choice = "auto";
  std::int64_t max_tokens = 2000;
  bool force_reasoning = false;
  std::optional<std::string> reasoning_effort;
  // Raise a request or stream failure instead of ending with FinishEvent "error".
  bool raise_errors = false;
  // The turn belongs to the agent loop (only the agent SDK decision reads it).
  bool agent_mode = false;
  // The longest wait for the stream's next bytes, in seconds, on the bundle's own
  // client; none keeps the client's default.
  std::optional<double> timeout;
};

// Receives each event of a turn as it arrives, on the streaming thread. Returning
// false closes the stream early: it ends silently, its response and permit released.
using ChatStreamSink = std::function<bool(const chat_stream_events::ChatStreamEvent&)>;

// One streamed call of the agent SDK client: decoded event objects in arrival
// order, none at the end. Destroying it releases the connection.
class SdkEventStream {
 public:
  virtual ~SdkEventStream() = default;
  virtual std::optional<nlohmann::ordered_json> next() = 0;
};

// The client through which agent turns reach OpenAI's first-party API: the shape
// of the vendor's asynchronous client (create calls taking keyword arguments and
// giving a stream of chunk or event objects, and close). OpenAISdkClient is the
// system's own implementation over the wire client.
class AgentOpenAISdkClient {
 public:
  virtual ~AgentOpenAISdkClient() = default;
  virtual std::unique_ptr<SdkEventStream> chat_completions_create(nlohmann::ordered_json kwargs) = 0;
  virtual std::unique_ptr<SdkEventStream> responses_create(nlohmann::ordered_json kwargs) = 0;
  virtual void close() = 0;
};

class OpenAISdkClient : public AgentOpenAISdkClient {
 public:
  // `max_retries` bounds retries of a request that failed before its stream
  // opened; `timeout` is the read-idle limit of each stream, in seconds.
  OpenAISdkClient(std::string api_key, std::string base_url, std::int64_t max_retries, double timeout);
  ~OpenAISdkClient() override;

  std::unique_ptr<SdkEventStream> chat_completions_create(nlohmann::ordered_json kwargs) override;
  std::unique_ptr<SdkEventStream> responses_create(nlohmann::ordered_json kwargs) override;
  void close() override;

  const std::string api_key;
  const std::string base_url;
  const std::int64_t max_retries;
  const double timeout;

 private:
  std::unique_ptr<SdkEventStream> open(const std::string& path, nlohmann::ordered_json kwargs, bool chat);
  std::shared_ptr<openai_client::AsyncOpenAIClient> wire_;
};

namespace detail {
// One library chat chunk as events (per choice its text, then its finish), with
// the tool-call fragments folded into `partial_tool_calls` and both counters
// updated in place.
std::vector<chat_stream_events::ChatStreamEvent> chat_sdk_chunk_events(const nlohmann::ordered_json& chunk,
                                                                       PartialToolCalls& partial_tool_calls,
                                                                       std::int64_t& reasoning_content_chars,
                                                                       std::int64_t& reasoning_tokens);
}  // namespace detail

// ---------------------------------------------------------------------------
// The asynchronous bundle

// The bundle of callers that serve one event loop's tasks: chat turns with their
// agent loop, question answering, web chat and the web research agent. Built once
// per operation, closed (within a bounded time) when the operation ends. Every
// streamed turn goes through allm_chat_stream.
class AsyncClients {
 public:
  static constexpr double ASYNC_CLIENT_CLOSE_TIMEOUT_S = 5.0;
  static constexpr std::size_t LLM_SEMAPHORE_PERMITS = 4;

  static std::shared_ptr<AsyncClients> from_settings(const config::Settings& settings);

  // Closes every transport concurrently; returns within
  // ASYNC_CLIENT_CLOSE_TIMEOUT_S and never raises (failures are logged).
  void close();

  // One streamed turn through the route its settings pick: the agent SDK client,
  // the Responses API or Chat Completions. Text deltas first, then the complete
  // tool calls, then exactly one FinishEvent.
  void allm_chat_stream(const nlohmann::ordered_json& messages, const ChatStreamOptions& options,
                        const ChatStreamSink& sink);

  // The routes (options.agent_mode is not read).
  void allm_chat_completions_stream(const nlohmann::ordered_json& messages, const ChatStreamOptions& options,
                                    const ChatStreamSink& sink);
  void allm_responses_stream(const nlohmann::ordered_json& messages, const ChatStreamOptions& options,
                             const ChatStreamSink& sink);
  void allm_openai_sdk_stream(const nlohmann::ordered_json& messages, const ChatStreamOptions& options,
                              const ChatStreamSink& sink);
  void allm_openai_sdk_chat_stream(const nlohmann::ordered_json& messages, const ChatStreamOptions& options,
                                   const ChatStreamSink& sink);
  void allm_openai_sdk_responses_stream(const nlohmann::ordered_json& messages, const ChatStreamOptions& options,
                                        const ChatStreamSink& sink);

  // Whether the configured model emits a tool call on the agent's streaming path:
  // at most two streamed turns ("required", then "auto" when "required" gave no
  // tool call or was refused with 400 or 422), all under `budget_s` seconds.
  // Never raises for the endpoint, the network or the stream path: every failure
  // is a result that says what went wrong. Stateless; callers cache verdicts.
  ToolCapabilityProbeResult probe_tools_capability_result(double budget_s = detail::TOOL_CAPABILITY_PROBE_TIMEOUT_S);
  // The probe's `capable` alone.
  bool probe_tools_capability(double budget_s = detail::TOOL_CAPABILITY_PROBE_TIMEOUT_S);
  // The result of an endpoint that answered the probe with an error status.
  static ToolCapabilityProbeResult tool_probe_http_error_result(const openai_client::HTTPStatusError& error,
                                                                const std::string& tool_choice);
  // Raw scores of `documents` against `query` from the configured rerank
  // endpoint, highest first (ties in batch order, then the service's order).
  // Uncached and not checked for completeness: a document the service left out
  // is absent. Not configured: every document scores 1.0 in input order.
  // Pointwise batches run up to 3 at once; a failed batch fails the call.
  std::vector<RerankResult> arerank(const std::string& query, const std::vector<std::string>& documents);
  // One plain (not streamed) thinking-off generation on the configured LLM, on
  // the caller's thread: the answer without reasoning blocks, trimmed. No LLM
  // configured: "" without a request. On a managed local model server the request
  // holds one of the bundle's LLM permits. Request failures reach the caller.
  std::string allm_generate(const std::string& prompt, std::int64_t max_tokens = 500,
                            const std::optional<std::string>& system_prompt = std::nullopt,
                            const std::optional<Json>& sampling_kwargs = std::nullopt);
  // The one request of allm_generate, sent on the LLM route; the provider's
  // response unchanged.
  using GenerateResponse = std::variant<openai_client::ChatCompletion, openai_client::Response>;
  GenerateResponse do_llm_generate(const std::string& prompt, std::int64_t max_tokens,
                                   const std::optional<std::string>& system_prompt,
                                   const std::optional<Json>& sampling_kwargs = std::nullopt);
  // The query as model-written keyword groups, through allm_generate.
  KeywordGroups allm_extract_keywords(const std::string& query);

  // Whether an agent turn streams through the agent SDK client.
  bool should_use_agent_openai_sdk(bool agent_mode) const;
  // The bundle's agent SDK client, made at the first call. Raises ValueError for
  // a KAVRI_TIMEOUT that is not a number (nothing is stored then).
  std::shared_ptr<AgentOpenAISdkClient> get_agent_openai_sdk_client();
  void close_agent_openai_sdk_client();

  // Dense vectors of the configured embedding model in input order, as
  // Clients::embed_texts gives them, for callers on many threads at once: a text
  // that another call is already asking the endpoint for is waited for, not sent
  // again, and a call sends all its own misses in one request. Queries also use
  // the persistent embedding cache (never inside a cold request). Raises what its
  // own endpoint request raises, never for a cache or for a call it waited on.
  std::vector<Vector> aembed_texts(const std::vector<std::string>& texts, bool is_query = false);

  // One embedded document text.
  struct DenseRecord {
    Vector dense;
    bool operator==(const DenseRecord&) const = default;
  };
  // Documents embedded in consecutive batches of `batch_size` (at least 1), one
  // after another, each call holding one slot of `api_sem` (when given) while it
  // runs. One record per returned vector, in order; a batch that got no vector
  // adds none. `model` and `mode` change nothing.
  std::vector<DenseRecord> aembed_batch(const std::vector<std::string>& texts, std::size_t batch_size = 32,
                                        const std::optional<std::string>& model = std::nullopt,
                                        std::string_view mode = "normal", rt::workers::Semaphore* api_sem = nullptr);

  std::shared_ptr<const config::Settings> settings;
  std::shared_ptr<openai_client::AsyncOpenAIClient> llm;
  std::shared_ptr<openai_client::AsyncOpenAIClient> embed;
  std::shared_ptr<api_client::AsyncAiohttpClient> http;
  // Bounds concurrent LLM requests; only for the managed local model server.
  std::shared_ptr<rt::workers::Semaphore> llm_semaphore;
  // Set by the first agent turn that takes the SDK route; closed by close().
  std::shared_ptr<AgentOpenAISdkClient> agent_openai_sdk_client;

 private:
  // The embedding memory by model scope id, and the texts being embedded now.
  std::mutex embed_lock_;
  std::map<std::string, std::shared_ptr<EmbeddingMemory>> embed_cache_;
  std::shared_ptr<EmbeddingInflight> embed_inflight_ = std::make_shared<EmbeddingInflight>();
};

// Closes its bundle when the scope ends, however it ends.
class AsyncClientsScope {
 public:
  explicit AsyncClientsScope(std::shared_ptr<AsyncClients> bundle) : bundle_(std::move(bundle)) {}
  ~AsyncClientsScope() {
    if (bundle_) bundle_->close();
  }
  AsyncClientsScope(const AsyncClientsScope&) = delete;
  AsyncClientsScope& operator=(const AsyncClientsScope&) = delete;
  AsyncClients& operator*() const { return *bundle_; }
  AsyncClients* operator->() const { return bundle_.get(); }

 private:
  std::shared_ptr<AsyncClients> bundle_;
};

}  // namespace kavri::clients
