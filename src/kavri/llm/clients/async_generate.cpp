// One-shot text generation of the asynchronous bundle: always a thinking-off
// call, one plain request, no recovery loop. It shapes its request with the same
// functions as the synchronous route, so both send the same model, messages,
// token limit and extra body for the same settings.
#include <string>
#include <utility>
#include <variant>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/stream_support.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

// allm_generate checks that settings, an endpoint and a client exist, takes a permit if a
// semaphore is set, and calls do_llm_generate, which builds the request for one of two API formats
// and blocks until the reply arrives. The reply is a variant whose held type follows that format,
// so allm_generate branches on the type and does not consult the format setting again. Both
// branches pass the text through strip_reasoning_blocks. do_llm_generate dereferences settings and
// llm without a test, so the check has to come first.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

bool blank(std::string_view text) { return rt::text::strip(text).empty(); }

bool responses_format(const config::Settings& s) {
  return responses_adapter::resolve_llm_api_format(s) == responses_adapter::LLMApiFormat::responses;
}

// The printable form of a message for the empty-content warning.
std::string message_dump(const openai_client::Message& message) {
  // This text only feeds a log line, so a dump that throws falls back to the content alone instead
  // of failing the generation.
  try {
    return rt::pyfmt::py_str(message.model_dump());
  } catch (const std::exception&) {
    return "Message(content=" + (message.content ? rt::pyfmt::py_repr(*message.content) : std::string("None")) +
           ")";
  }
}

}  // namespace

AsyncClients::GenerateResponse AsyncClients::do_llm_generate(const std::string& prompt, std::int64_t max_tokens,
                                                             const std::optional<std::string>& system_prompt,
                                                             const std::optional<Json>& sampling_kwargs) {
  const config::Settings& s = *settings;
  const std::string& model = s.llm_model;
  // The adjusted limit replaces the argument before the formats part, so both branches send the
  // same value.
  max_tokens = thinking_off_max_tokens(model, max_tokens, s.llm_url);
  // Only request_model goes on the wire. The configured name in model still drives the token
  // limit, sampling, extra body and log lines.
  const std::string request_model = detail::managed_local_openai_request_model(s.llm_url, model);
  const Json messages = detail::build_chat_messages(prompt, system_prompt);

  if (responses_format(s)) {
    Json kwargs = {{"model", request_model}, {"store", false}};
    detail::merge_top_level(kwargs, responses_adapter::chat_messages_to_responses_fields(messages));
    detail::merge_top_level(kwargs, responses_adapter::responses_token_limit_kwargs(max_tokens));
    const auto extra = responses_adapter::build_responses_extra_body(s.llm_extra_body, model, /*retrieval=*/true);
    // The key is left out when there is nothing to send, so the request never carries an empty
    // extra_body.
    if (extra && !extra->empty()) kwargs["extra_body"] = *extra;
    logger().debug("LLM async request: llm_api_format=responses endpoint=/responses model={} tools_count=0 "
                   "reasoning_effort={}",
                   model, detail::none_or(detail::llm_reasoning_effort(extra)));
    return llm->responses.create(std::move(kwargs))->get();
  }

  Json kwargs = {{"model", request_model}, {"messages", messages}};
  detail::merge_top_level(kwargs, openai_client::chat_token_limit_kwargs(model, max_tokens));
  // Sampling options reach chat requests only; the Responses branch has returned by now without
  // reading sampling_kwargs.
  detail::merge_top_level(kwargs, detail::chat_sampling_kwargs(model, sampling_kwargs));
  ExtraBodyOptions extra_options;
  extra_options.url = s.llm_url;
  const auto extra = detail::build_llm_extra_body(s.llm_extra_body, model, extra_options);
  if (extra && !extra->empty()) kwargs["extra_body"] = *extra;
  logger().debug("LLM async request: llm_api_format=chat endpoint=/chat/completions model={} tools_count=0 "
                 "reasoning_effort={}",
                 model, detail::none_or(detail::llm_reasoning_effort(extra)));
  return llm->chat.completions.create(std::move(kwargs))->get();
}

std::string AsyncClients::allm_generate(const std::string& prompt, std::int64_t max_tokens,
                                        const std::optional<std::string>& system_prompt,
                                        const std::optional<Json>& sampling_kwargs) {
  // The null test on settings must stay ahead of has_llm(). A missing configuration gives an empty
  // string, not an exception.
  if (!settings || !settings->has_llm() || !llm) {
    logger().debug("LLM not configured, skipping async generation");
    return "";
  }
  GenerateResponse response = [&] {
    // The permit covers building, sending and awaiting the request, and goes back
    // however the request ends; reading the answer needs none.
    std::optional<rt::workers::Permit> permit;
    // Without a semaphore the optional stays empty and nothing here limits how many calls run at
    // once.
    if (llm_semaphore) permit.emplace(*llm_semaphore);
    return do_llm_generate(prompt, max_tokens, system_prompt, sampling_kwargs);
  }();
  const std::string& model = settings->llm_model;
  if (const auto* reply = std::get_if<openai_client::Response>(&response)) {
    // A blank answer is only logged; the caller still gets the stripped text and no exception.
    if (blank(reply->output_text)) logger().warning("LLM Responses returned empty output_text: model={}", model);
    return strip_reasoning_blocks(reply->output_text);
  }
  const auto& completion = std::get<openai_client::ChatCompletion>(response);
  // A reply with no choices is an error, unlike one with blank content, and front() below needs at
  // least one element.
  if (completion.choices.empty()) throw rt::IndexError("list index out of range");
  const auto& choice = completion.choices.front();
  // Absent content becomes an empty string, so it takes the same warning path as blank content.
  const std::string text = choice.message.content.value_or("");
  // The test sees the text before reasoning blocks are stripped, so a result that becomes empty
  // only through stripping is not logged here.
  if (blank(text)) {
    logger().warning("LLM returned empty content: model={} finish_reason={} message={}", model,
                     detail::none_or(choice.finish_reason), message_dump(choice.message));
  }
  return strip_reasoning_blocks(text);
}

}  // namespace kavri::clients
