// Model provider policy: what one model request must carry for the endpoint and
// model family at hand, and how a model's answer is cleaned before use.
//
// The policy holds no connection of its own. The model clients ask it, per call,
// for the request pieces: the message list and sampling (build_chat_messages,
// chat_sampling_kwargs), the completion budget (thinking_off_max_tokens), the
// provider-specific extra body (build_llm_extra_body), which rests on the model
// family and endpoint predicates, the declared and learned gateway dialects and
// the retrieval provider contract. After the response they fill the result
// records (LLMGenerateResult, ToolCapabilityProbeResult), strip reasoning blocks
// from the answer, and, for a DeepSeek V4 thinking-off request that still
// reasoned, drive the thinking-switch escalation (generate_with_dialect_escalation)
// that learns which switch a gateway honours and remembers it in the shared cache
// store. Query understanding takes its sampling and its cleaner
// (sanitize_query_transform_text) from here and keys cached rewrites by
// retrieval_llm_provider_contract. Rerank calls are cut into requests, validated,
// mapped back and sorted by the rerank batching operations.
//
// Model ids are compared by their tail (trimmed, lower-cased, cut after the last
// "/"), endpoints by their host; an id or endpoint of no known kind gets the generic
// behaviour and is never an error. Process-wide state (the dialect parse memo, the
// learned dialects, the closed escalation keys, the warn-once sets) lives for the
// life of the process; each lookup or insertion is atomic under a lock held for
// that one operation only.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavri::clients {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Model family and endpoint recognition

// The model id trimmed, lower-cased and cut after its last "/".
std::string model_tail(std::string_view model);

namespace detail {

// The strict cloud hosts, which answer HTTP 400 to body fields they do not support.
inline constexpr std::string_view STRICT_OPENAI_HOST_SUFFIXES[] = {
    "openai.com", "anthropic.com", "googleapis.com", "azure.com", "azurewebsites.net"};
inline constexpr std::string_view OPENAI_API_HOST = "api.openai.com";
inline constexpr std::string_view DEEPSEEK_API_HOST = "api.deepseek.com";
inline constexpr std::string_view GEMINI_API_HOST = "generativelanguage.googleapis.com";

bool is_strict_openai_compatible_host(std::string_view url);
bool is_openai_cloud_endpoint(std::string_view url);
// These two let ValueError of a URL that cannot be split reach the caller.
bool is_deepseek_public_api_endpoint(std::string_view url);
bool is_google_gemini_openai_endpoint(std::string_view url);

bool is_qwen3_text_chat_model(std::string_view model);
bool is_deepseek_v4_model(std::string_view model);
bool is_deepseek_v4_flash_model(std::string_view model);
bool is_gpt6_chat_model(std::string_view model);
bool is_claude_haiku5_model(std::string_view model);
bool claude_requires_thinking(std::string_view model);
bool is_claude_adaptive_thinking_model(std::string_view model);
bool is_luna_chat_model(std::string_view model);
// True when the model is a -luna chat alias and the endpoint has a declared dialect.
bool luna_chat_rejects_reasoning_effort(std::string_view model, std::string_view url);
bool is_gemini_level_model(std::string_view model);

}  // namespace detail

// ---------------------------------------------------------------------------
// Declared gateway dialects
//
// A dialect names the thinking-switch family of one route: "" (chat-template, the
// default), "vendor" or "flag". A deployment declares its gateways in
// KAVRI_LLM_GATEWAY_DIALECTS as "<base-url>=vendor|flag" entries separated by ",".

inline constexpr std::string_view GATEWAY_DIALECTS_ENV = "KAVRI_LLM_GATEWAY_DIALECTS";

namespace detail {

// "vendor" or "flag": the only dialects that are declared, learned or stored.
bool is_gateway_dialect(std::string_view dialect);

using DeclaredDialects = std::vector<std::pair<std::string, std::string>>;
// The (normalized base URL, dialect) entries of a raw value, in input order. Each
// malformed entry is logged at WARNING and skipped; parsed values are memoized
// (the 8 most recently used), so a value's warnings appear once while it stays.
DeclaredDialects parse_gateway_dialects(std::string_view raw);
// The declared dialect of an endpoint, or "". Reads the variable on every call;
// ValueError when the URL cannot be normalized.
std::string gateway_dialect(std::string_view url);

}  // namespace detail

// ---------------------------------------------------------------------------
// Model call result records

// The outcome of one text generation.
struct LLMGenerateResult {
  std::string text;                            // visible answer, reasoning blocks removed
  std::optional<std::string> finish_reason;    // "stop", "tool_calls", "length", "content_filter", "error"
  std::optional<Json> usage;                   // the provider's usage block
  Json token_limit = Json::object();           // the one token-limit argument the request carried
  std::optional<Json> extra_body;              // the extra body computed for the request
  std::int64_t reasoning_content_chars = 0;    // only the count, never the reasoning text
  std::optional<std::string> provider_request_id;
  std::optional<int> http_status;
  bool reasoning_dropped = false;              // answer of the one thinking-off retry after burns
  std::vector<Json> discarded_attempts;        // burned earlier requests, oldest first

  bool operator==(const LLMGenerateResult&) const = default;
};

// The outcome of the tool-call capability probe.
struct ToolCapabilityProbeResult {
  bool capable = false;
  // "supported", "no_llm", "unsupported", "http_error", "timeout", "transport_error", "stream_error"
  std::string reason;
  std::string message;
  std::optional<int> status_code;         // "http_error" only
  std::optional<std::string> tool_choice; // "required" or "auto" of the attempt described

  bool operator==(const ToolCapabilityProbeResult&) const = default;
};

namespace detail {

// The one tool offered to the model during the capability probe.
const Json& TOOL_CAPABILITY_PROBE_TOOLS();
inline constexpr double TOOL_CAPABILITY_PROBE_TIMEOUT_S = 10.0;
// Repeats of a request that burned its budget on reasoning before thinking is dropped.
inline constexpr int REASONING_BURN_RESAMPLES = 2;

// The discarded-attempt entry of a request that burned its completion budget on
// reasoning: reason, status, finish_reason, reasoning_content_chars, usage.
Json reasoning_burn_entry(const LLMGenerateResult& burned);

// True the first time in the process for (endpoint, model, kind), kind being
// "resample" or "drop": the burn warning of that kind is then due.
bool claim_reasoning_burn_warning(std::string_view url, std::string_view model, std::string_view kind);

}  // namespace detail

// ---------------------------------------------------------------------------
// Learned gateway dialects and thinking-switch escalation

namespace detail {

inline constexpr std::string_view LEARNED_DIALECT_TABLE = "gateway_dialect_cache";
inline constexpr std::int64_t LEARNED_DIALECT_TTL_SECONDS = 2592000;

// One route and model: (normalized endpoint URL, model tail).
struct DialectKey {
  std::string url;
  std::string model;
  auto operator<=>(const DialectKey&) const = default;
};
// ValueError when the URL cannot be normalized.
DialectKey dialect_key(std::string_view url, std::string_view model);
// XXH3-128 of url, NUL and model, as 32 lower-case hex digits.
std::string dialect_cache_key(const DialectKey& key);

// The switch a sent body carried: "vendor", "flag", "" (chat-template), or none.
std::optional<std::string> sent_deepseek_dialect(const std::optional<Json>& extra_body);
// True when the response carried reasoning text or counted reasoning tokens.
bool reasoning_observed(const LLMGenerateResult& result);
// The next switch to try after a thinking-off response that still reasoned, or
// none to stop (closing the key, with one warning, when the declared switch or
// every switch was ignored).
std::optional<std::string> next_dialect_when_switch_ignored(const LLMGenerateResult& result, std::string_view model,
                                                            std::string_view url,
                                                            const std::vector<std::string>& attempted);

// Forgets the learned dialects and closed escalation keys of this process, as a
// new process starts (tests only).
void reset_dialect_state_for_testing();

}  // namespace detail

// "vendor", "flag" or "": may read the shared cache store once per route and model.
std::string learned_gateway_dialect(std::string_view url, std::string_view model);
// Remembers "vendor" or "flag" for the process and, best effort, for 30 days in the
// shared cache store; "" is never remembered.
void remember_gateway_dialect(std::string_view url, std::string_view model, std::string_view dialect);
// The declared dialect when there is one, else the learned one.
std::string effective_gateway_dialect(std::string_view url, std::string_view model);

// One Chat Completions generation under thinking-switch escalation. `build` makes
// the extra body for a dialect override (none on the first attempt); `send` makes
// one request with it. A thinking-off request whose response still reasons is
// sent again under the next switch; a switch that works after another was ignored
// is remembered for the route. Returns the last response.
LLMGenerateResult generate_with_dialect_escalation(
    std::string_view model, std::string_view url, bool thinking_off,
    const std::function<std::optional<Json>(const std::optional<std::string>& dialect_override)>& build,
    const std::function<LLMGenerateResult(const std::optional<Json>& extra_body)>& send);

// ---------------------------------------------------------------------------
// Reasoning defaults and completion budgets

namespace detail {
inline constexpr double COMPLETION_TOKENS_PER_SECOND_FLOOR = 150.0;
inline constexpr double COMPLETION_REQUEST_OVERHEAD_S = 15.0;
inline constexpr std::int64_t GATEWAY_OUTPUT_ALLOWANCE = 1024;
inline constexpr std::int64_t GEMINI3_THINKING_OFF_ALLOWANCE = 8192;
}  // namespace detail

// "max" for the DeepSeek V4 Flash family, "high" otherwise.
std::string default_reasoning_effort(std::string_view model);
// At least 24000 for DeepSeek V4 models, `fallback` otherwise.
std::int64_t default_reasoning_max_tokens(std::string_view model, std::int64_t fallback);
// The shortest deadline, in seconds, under which a completion budget is reachable.
double min_timeout_for_completion_budget(std::int64_t max_tokens);
// The wire completion limit of a thinking-off call for families that reason anyway.
std::int64_t thinking_off_max_tokens(std::string_view model, std::int64_t max_tokens, std::string_view url = "");

namespace detail {
// "low" or "minimal".
std::string gemini_lowest_effort(std::string_view model);
// The Gemini 3/4 thinking field for the endpoint, or an empty object.
Json gemini_reasoning_defaults(std::string_view model, std::string_view url, std::string_view effort);
// Agent-mode provider defaults (DeepSeek V4 by effective dialect, then Gemini).
Json agent_reasoning_defaults(std::string_view model, std::string_view url, std::string_view effort);
// The effort a request body carries, for the request log.
std::optional<std::string> llm_reasoning_effort(const std::optional<Json>& value);
}  // namespace detail

// ---------------------------------------------------------------------------
// Retrieval provider contracts and non-thinking switches

namespace detail {
inline constexpr std::string_view CLAUDE_HAIKU5_RETRIEVAL_CONTRACT = "claude-haiku-5-gateway-disabled-v4";
inline constexpr std::string_view GPT6_CHAT_RETRIEVAL_CONTRACT = "gpt-6-chat-reasoning-none-v1";
inline constexpr std::string_view DEEPSEEK_V4_FLAG_RETRIEVAL_CONTRACT = "deepseek-v4-flag-nonthinking-v2";
inline constexpr std::string_view DEEPSEEK_V4_PUBLIC_RETRIEVAL_CONTRACT = "deepseek-v4-public-nonthinking-v2";
inline constexpr std::string_view DEEPSEEK_V4_CHAT_TEMPLATE_RETRIEVAL_CONTRACT =
    "deepseek-v4-chat-template-nonthinking-v2";

// Writes exactly one DeepSeek V4 thinking-off switch, the one of the contract.
void force_deepseek_v4_non_thinking(Json& extra_body, std::string_view provider_contract);
// Sets chat_template_kwargs.enable_thinking to false.
void force_chat_template_thinking_off(Json& extra_body);
}  // namespace detail

// The versioned, cache-visible id of a special provider's retrieval request body,
// or none. `dialect` forces one DeepSeek V4 switch ("" included).
std::optional<std::string> retrieval_llm_provider_contract(std::string_view model, std::string_view url,
                                                           const std::optional<std::string>& dialect = std::nullopt);

// ---------------------------------------------------------------------------
// Request extra body

struct ExtraBodyOptions {
  std::string url;
  bool retrieval = true;
  std::optional<std::string> reasoning_effort;
  bool auto_reasoning_effort = true;
  std::optional<std::string> dialect_override;
};

namespace detail {

// Qwen3 non-thinking sampling extras: top_k 20, min_p 0.0, repetition_penalty 1.0.
const Json& QWEN35_NON_THINKING_GENERAL_EXTRA_BODY();

// The user's JSON object, or none (an empty text silently; bad JSON or a value that
// is not an object with a WARNING).
std::optional<Json> parse_llm_extra_body(std::string_view raw);
void strip_local_reasoning_hints(Json& extra_body);
void set_reasoning_default(Json& extra_body, std::string_view key, const Json& value);
void force_reasoning_value(Json& extra_body, std::string_view key, const Json& value);
void strip_agent_mode_thinking_off(Json& extra_body);
void apply_qwen3_non_thinking_defaults(Json& extra_body);

}  // namespace detail

namespace detail {
// The provider-specific top-level fields of one chat-completions request, from the
// user's extras (`raw`, the llm_extra_body setting), provider defaults and hard
// bounds; none when nothing applies. Errors of the URL predicates reach the caller.
std::optional<Json> build_llm_extra_body(std::string_view raw, std::string_view model,
                                         const ExtraBodyOptions& options = {});
}  // namespace detail

// ---------------------------------------------------------------------------
// Chat messages and sampling parameters

// (label, data URL) of one image the prompt cites.
using ImagePair = std::pair<std::string, std::string>;

namespace detail {
// {"temperature": 0.7, "top_p": 0.8, "presence_penalty": 1.5}
const Json& QWEN35_NON_THINKING_GENERAL_SAMPLING();

// An optional system message and one user message, with images as labelled parts.
Json build_chat_messages(const std::string& prompt, const std::optional<std::string>& system_prompt = std::nullopt,
                         const std::vector<ImagePair>& images = {});
// The sampling fields the model family accepts: family defaults, then the
// caller's overrides, less the knobs the family rejects. Always a new object.
Json chat_sampling_kwargs(std::string_view model, const std::optional<Json>& overrides = std::nullopt);
}  // namespace detail
// Stable sampling for grounded retrieval transforms.
Json deterministic_query_transform_sampling_kwargs(std::string_view model);
// Bounded sampling for hypothesis channels.
Json exploratory_query_transform_sampling_kwargs(std::string_view model);

// ---------------------------------------------------------------------------
// Query-transform output sanitizing

// The text without wrapped <think> blocks, trimmed; "" when nothing is an answer.
std::string strip_reasoning_blocks(std::string_view text);
// The usable answer of one query-transform output, or "" when it holds none.
std::string sanitize_query_transform_text(std::string_view text, bool allow_multiline = true);
// The first complete JSON object or array of a model answer, as written (reasoning
// blocks and one code fence removed first); without one, the cleaned answer, which
// then fails to decode. "" for a blank answer. Never raises for text.
std::string extract_json_payload(std::string_view text);

// ---------------------------------------------------------------------------
// Keyword-group extraction prompt

// The system prompt of keyword-group extraction: grounded groups, a JSON array of
// arrays, nothing invented.
extern const std::string_view LLM_KEYWORD_PROMPT;
// "<query>" + the query with its closing query tags neutralized + "</query>\n<output>";
// the open output section invites the answer.
std::string keyword_query_user_prompt(std::string_view query);

namespace detail {
std::string normalize_query_reasoning_line(std::string_view line);
bool is_query_reasoning_intro(std::string_view line);
bool is_query_reasoning_meta(std::string_view line);
}  // namespace detail

// ---------------------------------------------------------------------------
// Rerank request batching and result validation

namespace detail {

inline constexpr std::int64_t LISTWISE_MAX_DOCS = 64;
inline constexpr std::int64_t POINTWISE_RERANK_INPUT_TOKEN_BUDGET = 20000;
inline constexpr std::int64_t POINTWISE_RERANK_PAIR_OVERHEAD_TOKENS = 128;
inline constexpr int RERANK_BATCH_CONCURRENCY = 3;

using RerankBatch = std::pair<std::int64_t, std::vector<std::string>>;

std::int64_t rerank_request_batch_size(std::string_view model, std::int64_t configured, std::int64_t document_count);
// Contiguous batches covering the documents once, by count (and by estimated
// tokens for pointwise Qwen3 rerankers).
std::vector<RerankBatch> rerank_request_batches(std::string_view model, std::int64_t configured,
                                                std::string_view query, const std::vector<std::string>& documents);
// Counts a split listwise window and warns once per model.
void warn_listwise_window_split(std::string_view model, std::int64_t document_count, std::int64_t batch_count,
                                std::int64_t batch_size);
// The reply's items with list-wide indices; items without a valid local index are dropped.
std::vector<Json> merge_rerank_batch_results(const std::vector<Json>& batch_results, std::int64_t batch_start,
                                             std::int64_t batch_size);
// ValueError unless `results` is a list of expected_count items with each index once
// and finite scores in [-1, 1].
void validate_complete_rerank_results(const Json& results, std::int64_t expected_count);
// Stable, by descending score (a missing score counts 0.0).
std::vector<Json> sort_rerank_results(const std::vector<Json>& results);

}  // namespace detail

// ---------------------------------------------------------------------------
// Embedding input shaping

namespace detail {
inline constexpr std::size_t EMBED_CHARS_PER_TOKEN = 1;
// The most characters (code points) of one text an embedding request carries.
inline constexpr std::size_t EMBED_MAX_CHARS = 4000 * EMBED_CHARS_PER_TOKEN;
inline constexpr std::string_view QWEN3_EMBED_QUERY_PREFIX =
    "Instruct: Given a web search query, retrieve relevant passages that answer the query\nQuery:";
inline constexpr std::string_view HARRIER_EMBED_QUERY_PREFIX =
    "Instruct: Given a web search query, retrieve relevant passages that answer the query\nQuery: ";

struct EmbedPrefixEntry {
  std::string_view pattern;
  std::string_view query_prefix;
  std::string_view doc_prefix;
};
// Known embedding model families, in matching order: the first pattern found
// inside the model's lower-cased leaf name wins.
inline constexpr EmbedPrefixEntry MODEL_PREFIX_REGISTRY[] = {
    {"harrier-oss-v1", HARRIER_EMBED_QUERY_PREFIX, ""},
    {"qwen3-", QWEN3_EMBED_QUERY_PREFIX, ""},
    {"jina-embeddings-v5", "Query: ", "Document: "},
};

// The registry's prefix for the model's leaf name and side, "" when none matches.
std::string auto_detect_prefix(std::string_view model, bool is_query);
// The texts with the configured prefix of their side in front (both configured
// prefixes empty: the model's known prefix); with no prefix, the texts unchanged.
std::vector<std::string> apply_embed_prefix(const std::vector<std::string>& texts, bool is_query, std::string_view model,
                                            std::string_view query_prefix = "", std::string_view doc_prefix = "");
// Every text acceptable to an embedding back end: "" becomes " ", a text longer
// than EMBED_MAX_CHARS characters is cut to its first EMBED_MAX_CHARS.
std::vector<std::string> normalize_embedding_input_texts(const std::vector<std::string>& texts);
}  // namespace detail

// ---------------------------------------------------------------------------
// Local endpoint request models

namespace detail {
// "localhost", "127.0.0.1" or "::1", in any case; nothing else.
bool is_loopback_host(const std::optional<std::string>& hostname);
// The API-visible leaf id of a model hub repo id or a local model path.
std::string omlx_request_model(std::string_view model);
// The base URL is one of the managed local model server's endpoints, exactly.
bool is_managed_omlx_base_url(std::string_view base_url);
// The model id a request to this endpoint carries: the leaf id for the managed
// local model server, the configured id everywhere else.
std::string managed_local_openai_request_model(std::string_view base_url, std::string_view model);
// The model id for callers that may talk to any local server: a remote endpoint
// gets the configured id, the managed server its leaf id, and another loopback
// server the model's directory when the model is a path or sits in the managed
// model store (else the configured id).
std::string localhost_request_model(std::string_view base_url, std::string_view model);
}  // namespace detail

// ---------------------------------------------------------------------------
// Response metadata readers
//
// Responses reach the clients as wire records, decoded stream objects or plain
// JSON; these readers turn what the clients keep of them into one vocabulary, so
// that no consumer learns a provider's own finish-reason strings. None fails on
// an odd input: a missing member or a wrong type gives none, 0 or {}.

namespace detail {
// Finish reason of a Responses reply object from its "status" (completed: stop;
// incomplete: length or content_filter from "incomplete_details"; failed,
// cancelled, canceled, expired: error), else from its "finish_reason".
std::optional<std::string> responses_finish_reason(const Json& response);
// A copy of a usage object; none for anything that is not a JSON object.
std::optional<Json> usage_dict(const Json& value);
// The object itself, or {} for anything else.
Json sdk_object_to_dict(const Json& value);
// The length in characters of a message's "reasoning_content" (surrounding white
// space counted), 0 when it is missing or blank. The text itself never leaves.
std::int64_t reasoning_content_chars(const Json& message);
// The largest integer "reasoning_tokens" or "reasoning_token_count" at any depth
// of a usage object (booleans and floats do not count), 0 without one.
std::int64_t reasoning_tokens_from_usage(const Json& usage);
// The first non-blank of "_request_id" and "request_id", trimmed.
std::optional<std::string> llm_provider_request_id(const Json& response);
// "_http_status" when it is an integer (not a boolean).
std::optional<int> llm_http_status(const Json& response);
// The trimmed request id when it is not blank.
std::optional<std::string> provider_request_id_text(const std::optional<std::string>& request_id);
}  // namespace detail

// ---------------------------------------------------------------------------
// Vision OCR transcripts

namespace detail {
// The completion token limit of every OCR request.
inline constexpr std::int64_t OCR_MAX_TOKENS = 4096;
// The line with a phrase repeated three or more times from its first character
// collapsed to one copy (the shortest such phrase, 2 to 50 characters).
std::string dedup_line_intra(std::string_view line);
// The transcript without repeated leading phrases, consecutive duplicate lines
// and blocks of lines repeated at its start or end; blank text unchanged.
std::string dedup_ocr_text(std::string_view text);
}  // namespace detail

// ---------------------------------------------------------------------------
// Streamed turns: retries and the agent SDK route

inline constexpr std::string_view AGENT_OPENAI_SDK_ENV = "KAVRI_AGENT_OPENAI_SDK";

namespace detail {
// The keyword names the vendor library's Responses operation accepts.
inline constexpr std::string_view OPENAI_SDK_RESPONSES_CREATE_KWARGS[] = {
    "background",     "conversation",   "include",          "input",
    "instructions",   "max_output_tokens", "max_tool_calls", "metadata",
    "model",          "parallel_tool_calls", "previous_response_id", "prompt",
    "prompt_cache_key", "prompt_cache_retention", "reasoning", "safety_identifier",
    "service_tier",   "store",          "stream",           "stream_options",
    "temperature",    "text",           "tool_choice",      "tools",
    "top_logprobs",   "top_p",          "truncation",       "user"};

// A route's retry budget as given, never below 0.
std::int64_t llm_stream_max_retries(std::int64_t route_max_retries);
// A time-out or a transport failure (refused, reset, broken body); never an HTTP
// status, an error reported inside the stream or any other failure.
bool is_retryable_llm_stream_error(const std::exception_ptr& error);
// "on", "off" or "auto" from KAVRI_AGENT_OPENAI_SDK, read at every call.
std::string agent_openai_sdk_policy();
// Moves Responses extras into the library call's keyword arguments: names the
// library accepts become arguments of their own, the rest go to "extra_body"
// (merged over an existing one, the new keys winning).
void merge_openai_sdk_responses_extra_body(Json& request_kwargs, const Json& extra_body);
}  // namespace detail

}  // namespace kavri::clients
