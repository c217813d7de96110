// Streamed chat turns over the bundle's own client: the routing entry, the Chat
// Completions stream (retried before its first event) and the Responses stream.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/stream_support.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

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
using responses_adapter::LLMApiFormat;


}  // namespace

// Settles the wire format and the tool rules first, then hands the whole turn to one route, which
// talks to the sink itself. Without settings the model is empty and the format is chat. Apart from
// StreamClosed, exceptions pass through to the caller.
void AsyncClients::allm_chat_stream(const Json& messages, const ChatStreamOptions& options,
                                    const ChatStreamSink& sink) {
  try {
    const std::string model = settings ? settings->llm_model : std::string();
    const LLMApiFormat format =
        settings ? responses_adapter::resolve_llm_api_format(*settings) : LLMApiFormat::chat;
    const bool tools_present = options.tools && options.tools->is_array() && !options.tools->empty();
    // Checked before a route is chosen, so this refusal reaches the caller as an exception even
    // when raise_errors is false, and the sink gets no FinishEvent.
    if (tools_present && format == LLMApiFormat::chat && responses_adapter::requires_reasoning_model(model)) {
      throw rt::ValueError("GPT-6 Astra / GPT-6.1 Sol tool calling requires KAVRI_LLM_API_FORMAT=auto or responses");
    }
    // The caller's options are const, so the effort override below goes into a copy that lives for
    // this turn only.
    ChatStreamOptions route = options;
    // GPT-6 tool calls over Chat Completions are only accepted without reasoning.
    if (tools_present && format == LLMApiFormat::chat && responses_adapter::is_gpt6_model(model)) {
      route.reasoning_effort = "none";
    }
    // Asked before the format, so a turn that qualifies for the SDK client goes there even when
    // the format is responses.
    if (should_use_agent_openai_sdk(options.agent_mode)) {
      allm_openai_sdk_stream(messages, route, sink);
    } else if (format == LLMApiFormat::responses) {
      allm_responses_stream(messages, route, sink);
    } else {
      allm_chat_completions_stream(messages, route, sink);
    }
  } catch (const StreamClosed&) {
  }
}

// Builds one request body, then loops over attempts until a body has been read to its end. Tool
// calls and the FinishEvent are held back until after the loop, so a failed attempt never leaks
// its partial tool calls to the sink.
void AsyncClients::allm_chat_completions_stream(const Json& messages, const ChatStreamOptions& options,
                                                const ChatStreamSink& sink) {
  // Each route catches StreamClosed itself, so calling it without allm_chat_stream still ends
  // quietly when the stream is closed early.
  try {
    // A missing configuration is reported as an "error" finish without a request, and raise_errors
    // does not change that.
    if (!settings || !settings->has_llm()) {
      deliver(sink, FinishEvent{"error"});
      return;
    }
    const config::Settings& s = *settings;
    // The body and the logs carry request_model, while the model-specific rules below (token
    // limit, sampling, extra body) are looked up by the configured llm_model. Keep the two apart
    // when adding a rule.
    const std::string request_model = detail::managed_local_openai_request_model(s.llm_url, s.llm_model);
    // Only the presence of the optional counts, so an empty tool list also makes this false.
    const bool thinking_off = !options.tools && !options.force_reasoning;
    const std::int64_t budget =
        thinking_off ? thinking_off_max_tokens(s.llm_model, options.max_tokens, s.llm_url) : options.max_tokens;
    ExtraBodyOptions extra_options;
    extra_options.url = s.llm_url;
    extra_options.retrieval = thinking_off;
    extra_options.reasoning_effort = options.reasoning_effort;
    const std::optional<Json> extra_body = detail::build_llm_extra_body(s.llm_extra_body, s.llm_model, extra_options);

    Json body = {{"model", request_model}, {"messages", messages}, {"stream", true}};
    if (options.tools) {
      body["tools"] = *options.tools;
      body["tool_choice"] = options.tool_choice;
    }
    merge_top_level(body, openai_client::chat_token_limit_kwargs(s.llm_model, budget));
    merge_top_level(body, detail::chat_sampling_kwargs(s.llm_model));
    if (detail::is_deepseek_v4_model(s.llm_model)) body["stream_options"] = {{"include_usage", true}};
    if (extra_body) merge_top_level(body, *extra_body);

    // Stripping trailing slashes keeps the join clean: a base ending in /v1/ gives
    // /v1/chat/completions, without a double slash.
    const std::string url = detail::rstrip_slashes(llm->base_url) + "/chat/completions";
    stream_logger().debug(
        "LLM stream request: llm_api_format=chat endpoint=/chat/completions model={} tools_count={} "
        "reasoning_effort={}",
        request_model, tools_count(options.tools), detail::none_or(detail::llm_reasoning_effort(extra_body)));

    const std::int64_t max_retries = detail::llm_stream_max_retries(llm->max_retries());
    std::int64_t attempt = 0;
    // Stays true across attempts once text was handed to the sink. From then on a retry is ruled
    // out, because a second answer would repeat text the caller already has.
    bool delivered = false;
    std::string finish_reason;
    PartialToolCalls partial_tool_calls;
    std::int64_t reasoning_chars = 0;
    std::int64_t reasoning_tokens = 0;
    while (true) {
      // Fragments of a failed attempt must go before the next one, or the new stream's pieces
      // would be folded onto old ones under the same tool index. Tool fragments do not set
      // delivered, so an attempt that got only those can still be retried.
      finish_reason.clear();
      partial_tool_calls.clear();
      try {
        // Declared before the request so that the response is released first.
        std::optional<rt::workers::Permit> permit;
        if (llm_semaphore) permit.emplace(*llm_semaphore);
        auto request = llm->stream("POST", url, body, options.timeout);
        auto& resp = request.enter();
        // Turns an HTTP error status into an exception before any body line is read, so it takes
        // the same retry or error path as a broken stream.
        resp.raise_for_status();
        const FinishEvent closing = consume_chat_stream_response(
            [&resp] { return resp.next_line(); }, partial_tool_calls, [&](const ContentDelta& delta) {
              // Set before the sink is called, so a delivery that throws already counts as
              // delivered.
              delivered = true;
              deliver(sink, delta);
            });
        request.leave();
        // The closing event is unpacked rather than forwarded, because the tool calls must reach
        // the sink before it and may still change its reason.
        finish_reason = closing.reason;
        reasoning_chars = closing.reasoning_content_chars;
        reasoning_tokens = closing.reasoning_tokens;
        break;
      } catch (...) {
        const auto error = std::current_exception();
        // Comes before the retry test, so raise_errors also turns retries off: the first failure
        // reaches the caller with its original type.
        if (detail::passes_through(error) || options.raise_errors) throw;
        // Retries count extra requests. With max_retries 1, the first failure sees 0 < 1 and tries
        // again, the second sees 1 < 1 and ends the turn, so two requests are sent at most.
        if (!delivered && attempt < max_retries && detail::is_retryable_llm_stream_error(error)) {
          ++attempt;
          stream_logger().warning("Async chat stream failed before first event; retrying attempt={}/{} error={}",
                                  attempt, max_retries, detail::error_text(error));
          // The wait grows linearly: 0.1 s after the first failure, 0.2 s after the second.
          // Unwinding has already released the response and the permit, so other turns can use the
          // slot meanwhile.
          detail::pause_s(static_cast<double>(attempt) * 0.1);
          continue;
        }
        stream_logger().error_with_exception("Async chat stream request failed");
        stream_logger().debug(
            "LLM stream terminal: llm_api_format=chat endpoint=/chat/completions model={} terminal_reason=error "
            "parser_error_count=0",
            request_model);
        // Text delivered earlier stays with the caller and this event closes it. Returning here
        // skips the folding below, so incomplete tool calls are dropped.
        deliver(sink, FinishEvent{"error"});
        return;
      }
    }
    // Takes finish_reason by reference and may rewrite it, for example from "stop" to
    // "tool_calls", so it has to run before terminal is computed.
    for (const auto& call : folded_tool_calls(partial_tool_calls, finish_reason)) deliver(sink, call);
    const std::string terminal = finish_reason.empty() ? std::string("stop") : finish_reason;
    stream_logger().debug(
        "LLM stream terminal: llm_api_format=chat endpoint=/chat/completions model={} terminal_reason={} "
        "parser_error_count=0",
        request_model, terminal);
    deliver(sink, FinishEvent{terminal, reasoning_chars, reasoning_tokens});
  } catch (const StreamClosed&) {
  }
}

// Unlike the chat route this makes a single attempt, with no retry even before the first text. The
// parser keeps the state of the turn: feed_line yields deltas while the body is read, finalize the
// closing events.
void AsyncClients::allm_responses_stream(const Json& messages, const ChatStreamOptions& options,
                                         const ChatStreamSink& sink) {
  try {
    if (!settings || !settings->has_llm()) {
      deliver(sink, FinishEvent{"error"});
      return;
    }
    const config::Settings& s = *settings;
    const std::string request_model = detail::managed_local_openai_request_model(s.llm_url, s.llm_model);
    const bool thinking_off = !options.tools && !options.force_reasoning;

    Json body = detail::responses_stream_body(messages, options, request_model);
    if (const auto extras = responses_adapter::build_responses_extra_body(s.llm_extra_body, s.llm_model, thinking_off,
                                                                           options.reasoning_effort)) {
      merge_top_level(body, *extras);
    }
    const std::string url = detail::rstrip_slashes(llm->base_url) + "/responses";
    // Lives outside the inner try so that the error handler can log its error_count and finalize
    // can run after the request is over.
    responses_adapter::ResponsesStreamParser parser;
    stream_logger().debug(
        "LLM stream request: llm_api_format=responses endpoint=/responses model={} tools_count={} "
        "reasoning_effort={}",
        request_model, detail::body_tools_count(body), detail::none_or(detail::llm_reasoning_effort(body)));

    try {
      std::optional<rt::workers::Permit> permit;
      // Declared before the request here too, so on every exit the response is released before the
      // permit.
      if (llm_semaphore) permit.emplace(*llm_semaphore);
      auto request = llm->stream("POST", url, body, options.timeout);
      auto& resp = request.enter();
      resp.raise_for_status();
      while (auto line = resp.next_line()) {
        // One body line may yield no delta or several, and each goes to the sink before the next
        // line is read.
        for (const auto& delta : parser.feed_line(*line)) deliver(sink, delta);
      }
      request.leave();
    } catch (...) {
      if (detail::passes_through(std::current_exception()) || options.raise_errors) throw;
      stream_logger().error_with_exception("Async Responses stream request failed");
      stream_logger().debug(
          "LLM stream terminal: llm_api_format=responses endpoint=/responses model={} terminal_reason=error "
          "parser_error_count={}",
          request_model, parser.error_count);
      // finalize is not reached on this path, so this stays the turn's only FinishEvent.
      deliver(sink, FinishEvent{"error"});
      return;
    }
    const std::vector<ChatStreamEvent> terminal = parser.finalize();
    // Serves the log line only. "stop" is logged when the parser gave no FinishEvent, but none is
    // made up for the sink.
    std::string reason = "stop";
    for (const auto& event : terminal) {
      if (const auto* finish = std::get_if<FinishEvent>(&event)) {
        reason = finish->reason;
        break;
      }
    }
    stream_logger().debug(
        "LLM stream terminal: llm_api_format=responses endpoint=/responses model={} terminal_reason={} "
        "parser_error_count={}",
        request_model, reason, parser.error_count);
    // Sent in the parser's order, after the permit has been released, so a slow sink does not hold
    // up other LLM requests here.
    for (const auto& event : terminal) deliver(sink, event);
  } catch (const StreamClosed&) {
  }
}

}  // namespace kavri::clients
