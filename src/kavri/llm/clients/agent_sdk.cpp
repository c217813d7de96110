// Agent turns against OpenAI's first-party API: the system's own client in the
// shape of the vendor library's (create calls with keyword arguments giving a
// stream of decoded chunk or event objects), and the chat and Responses streams
// that drive it.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/stream_support.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

using chat_stream_events::ChatStreamEvent;
using chat_stream_events::ContentDelta;
using chat_stream_events::FinishEvent;
using detail::deliver;
using detail::merge_top_level;
using detail::stream_logger;
using detail::StreamClosed;
using detail::tools_count;


bool nonempty_text(const Json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A status the library retries before the stream opens: conflicts, rate limits
// and server errors, besides time-outs and transport failures.
bool retryable_open_failure(const std::exception_ptr& error) {
  if (detail::is_retryable_llm_stream_error(error)) return true;
  try {
    std::rethrow_exception(error);
  } catch (const openai_client::HTTPStatusError& e) {
    const auto status = e.response().status_code;
    return status == 408 || status == 409 || status == 429 || status >= 500;
  } catch (...) {
    return false;
  }
}

// The decoded events of one streamed call: every "data:" line's JSON object until
// "[DONE]" or the end of the body. A payload carrying an "error" raises, as the
// library does.
class WireSdkEventStream : public SdkEventStream {
 public:
  // Opens the request during construction, so connection failures and error statuses surface here,
  // inside the retry loop of OpenAISdkClient::open, and not at the first next().
  explicit WireSdkEventStream(std::unique_ptr<openai_client::AiohttpStreamContext> request)
      : request_(std::move(request)), resp_(&request_->enter()) {
    resp_->raise_for_status();
  }
  // Covers a stream dropped half-read or ended by an exception. After a stream read to its end,
  // next() has already called leave(), so leave() has to accept a second call.
  ~WireSdkEventStream() override { request_->leave(); }

  // Both "[DONE]" and the end of the body fall out of the loop to the code that sets done_ and
  // leaves the request; later calls then return nothing without touching the response. Text that
  // is not JSON raises out of loads and leaves done_ unset.
  std::optional<Json> next() override {
    if (done_) return std::nullopt;
    while (auto raw = resp_->next_line()) {
      const std::string line = rt::text::strip(*raw);
      if (line.rfind("data:", 0) != 0) continue;  // blank, "event:" and comment lines
      const std::string data = rt::text::strip(std::string_view(line).substr(5));
      if (data.empty()) continue;
      if (data.rfind("[DONE]", 0) == 0) break;
      Json payload = rt::json_text::loads(data);
      if (payload.is_object()) {
        const auto err = payload.find("error");
        // Some payloads carry the key without a failure, so null, {} and "" count as no error. Any
        // other value raises, even one that is not an object or a string.
        if (err != payload.end() && !err->is_null() && !(err->is_object() && err->empty()) &&
            !(err->is_string() && err->get_ref<const std::string&>().empty())) {
          std::string message = "An error occurred during streaming";
          // Only an object's "message" text replaces the general wording; an error given as a
          // plain string keeps it. The limit of 500 below counts code points, so a multi-byte
          // character is not cut in half.
          if (err->is_object() && nonempty_text(*err, "message")) message = (*err)["message"].get<std::string>();
          throw rt::RuntimeError("LLM stream error: " + rt::text::cp_prefix(message, 500));
        }
      }
      return payload;
    }
    done_ = true;
    request_->leave();
    return std::nullopt;
  }

 private:
  std::unique_ptr<openai_client::AiohttpStreamContext> request_;
  // Points into what request_ holds, so it is usable only while request_ lives. It must stay
  // declared after request_, because its initializer calls request_->enter() and members are
  // initialized in declaration order.
  openai_client::AiohttpStreamResponse* resp_;
  bool done_ = false;
};

}  // namespace

// The wire client is built from the members api_key and base_url, since the parameters have been
// moved from by then.
OpenAISdkClient::OpenAISdkClient(std::string api_key_, std::string base_url_, std::int64_t max_retries_,
                                 double timeout_)
    : api_key(std::move(api_key_)),
      base_url(std::move(base_url_)),
      max_retries(max_retries_),
      timeout(timeout_),
      wire_(std::make_shared<openai_client::AsyncOpenAIClient>(base_url, api_key)) {}

OpenAISdkClient::~OpenAISdkClient() = default;

std::unique_ptr<SdkEventStream> OpenAISdkClient::chat_completions_create(Json kwargs) {
  return open("/chat/completions", std::move(kwargs), true);
}

std::unique_ptr<SdkEventStream> OpenAISdkClient::responses_create(Json kwargs) {
  return open("/responses", std::move(kwargs), false);
}

void OpenAISdkClient::close() { wire_->close(); }

// Retries cover only the opening of the stream. Once a WireSdkEventStream is returned, a failure
// in next() goes to the caller, so text already delivered is never requested and streamed a second
// time. The unnamed flag has no effect.
std::unique_ptr<SdkEventStream> OpenAISdkClient::open(const std::string& path, Json kwargs, bool) {
  openai_client::detail::split_transport_kwargs(kwargs);  // transport options never enter the body
  const Json body = openai_client::detail::build_request_body(kwargs);
  const std::string url = wire_->base_url + path;
  std::int64_t attempt = 0;
  while (true) {
    try {
      auto request = std::make_unique<openai_client::AiohttpStreamContext>(wire_->stream("POST", url, body, timeout));
      return std::make_unique<WireSdkEventStream>(std::move(request));
    } catch (...) {
      const auto error = std::current_exception();
      // With max_retries 2 there are at most three tries: the test sees attempt 0, then 1, and
      // throws at 2. The pauses between them grow by half a second, 0.5 s and then 1.0 s.
      if (detail::passes_through(error) || attempt >= max_retries || !retryable_open_failure(error)) throw;
      ++attempt;
      detail::pause_s(0.5 * static_cast<double>(attempt));
    }
  }
}

namespace detail {

// Turns one chunk into events and folds the rest into the caller's state: tool call fragments go
// to partial_tool_calls and produce no event, and both counters run on from chunk to chunk. The
// caller must pass the same three objects for the whole stream.
std::vector<ChatStreamEvent> chat_sdk_chunk_events(const Json& chunk, PartialToolCalls& partial_tool_calls,
                                                   std::int64_t& reasoning_content_chars,
                                                   std::int64_t& reasoning_tokens) {
  std::vector<ChatStreamEvent> events;
  if (!chunk.is_object()) return events;
  if (const auto usage = chunk.find("usage"); usage != chunk.end()) {
    // Usage is read before the choices are checked, so a chunk without choices still counts. The
    // largest figure is kept and not a sum, because usage can be reported repeatedly as a running
    // total: 120 followed by 150 gives 150.
    reasoning_tokens = std::max(reasoning_tokens, responses_adapter::detail::usage_reasoning_tokens(*usage));
  }
  const auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array()) return events;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) continue;
    if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      if (const auto rc = delta->find("reasoning_content"); rc != delta->end() && rc->is_string()) {
        // Reasoning text is only measured, in code points, and never becomes a ContentDelta, so it
        // cannot leak into the answer.
        reasoning_content_chars += static_cast<std::int64_t>(rt::text::cp_len(rc->get_ref<const std::string&>()));
      }
      if (nonempty_text(*delta, "content")) events.emplace_back(ContentDelta{(*delta)["content"].get<std::string>()});
      if (const auto tc = delta->find("tool_calls"); tc != delta->end() && tc->is_array()) {
        merge_tool_call_deltas(partial_tool_calls, *tc);
      }
    }
    const auto fr = choice.find("finish_reason");
    if (fr == choice.end()) continue;
    if (auto reason = normalize_chat_finish_reason(*fr)) {
      // The counts are those known at this chunk. A later usage chunk can still raise them, which
      // is why the chat stream below takes only the reason from this event.
      events.emplace_back(FinishEvent{*reason, reasoning_content_chars, reasoning_tokens});
    }
  }
  return events;
}

}  // namespace detail

// Without settings the chat route is taken, and it reports the missing configuration as an "error"
// finish.
void AsyncClients::allm_openai_sdk_stream(const Json& messages, const ChatStreamOptions& options,
                                          const ChatStreamSink& sink) {
  if (settings && responses_adapter::resolve_llm_api_format(*settings) == responses_adapter::LLMApiFormat::responses) {
    allm_openai_sdk_responses_stream(messages, options, sink);
  } else {
    allm_openai_sdk_chat_stream(messages, options, sink);
  }
}

// Builds the keyword arguments, streams answer text to the sink as it arrives, and holds back tool
// calls and the finish until the stream has ended. A StreamClosed that reaches the outer catch
// ends the turn quietly, with no further event.
void AsyncClients::allm_openai_sdk_chat_stream(const Json& messages, const ChatStreamOptions& options,
                                               const ChatStreamSink& sink) {
  try {
    if (!settings || !settings->has_llm()) {
      deliver(sink, FinishEvent{"error"});
      return;
    }
    const config::Settings& s = *settings;
    const std::string request_model = detail::managed_local_openai_request_model(s.llm_url, s.llm_model);
    Json kwargs = {{"model", request_model}, {"messages", messages}, {"stream", true}};
    if (options.tools) {
      kwargs["tools"] = *options.tools;
      kwargs["tool_choice"] = options.tool_choice;
    }
    // A turn counts as thinking-off only when it has no tools and no forced reasoning. The flag
    // picks the token budget here and is passed on as extra_options.retrieval below, so both must
    // follow the same value.
    const bool thinking_off = !options.tools && !options.force_reasoning;
    const std::int64_t budget =
        thinking_off ? thinking_off_max_tokens(s.llm_model, options.max_tokens, s.llm_url) : options.max_tokens;
    merge_top_level(kwargs, openai_client::chat_token_limit_kwargs(s.llm_model, budget));
    merge_top_level(kwargs, detail::chat_sampling_kwargs(s.llm_model));
    // Asks for the usage record from which chat_sdk_chunk_events takes the reasoning token count.
    if (detail::is_deepseek_v4_model(s.llm_model)) kwargs["stream_options"] = {{"include_usage", true}};
    ExtraBodyOptions extra_options;
    extra_options.url = s.llm_url;
    extra_options.retrieval = thinking_off;
    extra_options.reasoning_effort = options.reasoning_effort;
    const std::optional<Json> extra_body = detail::build_llm_extra_body(s.llm_extra_body, s.llm_model, extra_options);
    if (extra_body && !extra_body->empty()) kwargs["extra_body"] = *extra_body;
    stream_logger().debug(
        "LLM stream request: transport=openai_sdk llm_api_format=chat endpoint=/chat/completions model={} "
        "tools_count={} reasoning_effort={}",
        request_model, tools_count(options.tools), detail::none_or(detail::llm_reasoning_effort(extra_body)));

    PartialToolCalls partial_tool_calls;
    std::string finish_reason;
    std::int64_t reasoning_chars = 0;
    std::int64_t reasoning_tokens = 0;
    try {
      auto client = get_agent_openai_sdk_client();
      auto stream = client->chat_completions_create(kwargs);
      while (auto chunk = stream->next()) {
        for (auto& event : detail::chat_sdk_chunk_events(*chunk, partial_tool_calls, reasoning_chars,
                                                         reasoning_tokens)) {
          if (const auto* finish = std::get_if<FinishEvent>(&event)) {
            // Remembered and not delivered: the tool calls have to go out before the finish, and
            // the final counts are known only after the last chunk. If several chunks carry a
            // reason, the last one wins.
            finish_reason = finish->reason;
          } else {
            deliver(sink, event);
          }
        }
      }
    } catch (...) {
      // With raise_errors the caller gets the exception and no finish event. Otherwise the turn
      // closes with "error"; text already sent stays sent, while tool calls gathered so far are
      // dropped because the return skips the loop below.
      if (detail::passes_through(std::current_exception()) || options.raise_errors) throw;
      stream_logger().error_with_exception("Official OpenAI SDK chat stream request failed");
      deliver(sink, FinishEvent{"error"});
      return;
    }
    for (auto call : folded_tool_calls(partial_tool_calls, finish_reason)) {
      // Provider data is removed on this route, so as_openai_dict later writes no "extra_content"
      // for these calls.
      call.extra_content.reset();
      deliver(sink, call);
    }
    // A stream that ended without naming a reason is reported as "stop". The counts are the
    // running totals, including usage that arrived after the reason.
    deliver(sink, FinishEvent{finish_reason.empty() ? std::string("stop") : finish_reason, reasoning_chars,
                              reasoning_tokens});
  } catch (const StreamClosed&) {
  }
}

// Same course as the chat route, but the parser keeps the turn's state and decides which events
// each payload yields.
void AsyncClients::allm_openai_sdk_responses_stream(const Json& messages, const ChatStreamOptions& options,
                                                    const ChatStreamSink& sink) {
  try {
    if (!settings || !settings->has_llm()) {
      deliver(sink, FinishEvent{"error"});
      return;
    }
    const config::Settings& s = *settings;
    const std::string request_model = detail::managed_local_openai_request_model(s.llm_url, s.llm_model);
    Json kwargs = detail::responses_stream_body(messages, options, request_model);
    const bool thinking_off = !options.tools && !options.force_reasoning;
    const auto extras = responses_adapter::build_responses_extra_body(s.llm_extra_body, s.llm_model, thinking_off,
                                                                      options.reasoning_effort);
    // Merged after the body is built, and before the log line, which reads the tool count and
    // reasoning effort from the merged arguments.
    if (extras && !extras->empty()) detail::merge_openai_sdk_responses_extra_body(kwargs, *extras);
    responses_adapter::ResponsesStreamParser parser;
    stream_logger().debug(
        "LLM stream request: transport=openai_sdk llm_api_format=responses endpoint=/responses model={} "
        "tools_count={} reasoning_effort={}",
        request_model, detail::body_tools_count(kwargs), detail::none_or(detail::llm_reasoning_effort(kwargs)));

    try {
      auto client = get_agent_openai_sdk_client();
      auto stream = client->responses_create(kwargs);
      while (auto event = stream->next()) {
        for (const auto& delta : parser.feed_payload(*event)) deliver(sink, delta);
      }
    } catch (...) {
      if (detail::passes_through(std::current_exception()) || options.raise_errors) throw;
      stream_logger().error_with_exception("Official OpenAI SDK Responses stream request failed");
      deliver(sink, FinishEvent{"error"});
      return;
    }
    // Reached only when the stream ended without an exception. The error branch returns first, so
    // what finalize() yields is never added after an "error" finish.
    for (const auto& event : parser.finalize()) deliver(sink, event);
  } catch (const StreamClosed&) {
  }
}

}  // namespace kavri::clients
