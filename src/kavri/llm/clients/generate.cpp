// Synchronous text generation over Chat Completions or the Responses API, with
// the recovery from reasoning burns and from ignored thinking-off switches.
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::clients {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.clients");
  return log;
}

std::string none_or(const std::optional<std::string>& v) { return v ? *v : "None"; }
template <class T>
std::string none_or_num(const std::optional<T>& v) {
  return v ? std::to_string(*v) : "None";
}

// Whitespace alone counts as blank, so a reply of only line feeds is treated as empty.
bool blank(std::string_view text) { return rt::text::strip(text).empty(); }

std::int64_t reasoning_content_chars(const openai_client::Message& message) {
  return detail::reasoning_content_chars(message.model_dump());
}

std::optional<Json> usage_of(const std::optional<Json>& usage) {
  return usage ? detail::usage_dict(*usage) : std::nullopt;
}

void put_transport_options(Json& kwargs, const GenerateOptions& options) {
  if (options.timeout) kwargs["timeout"] = *options.timeout;
  if (options.max_retries) kwargs["max_retries"] = *options.max_retries;
}

// The completion budget shown in the burn warnings.
std::string budget_of(const Json& token_limit) {
  // The first of the two keys that holds a non-zero integer is shown; "None" appears when neither
  // does.
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    const auto it = token_limit.find(key);
    if (it != token_limit.end() && it->is_number_integer() && it->get<std::int64_t>() != 0) {
      return std::to_string(it->get<std::int64_t>());
    }
  }
  return "None";
}

}  // namespace

// Images are cleared on a copy of the options, so the caller's stay intact and the Responses path
// cannot throw over image input from here.
std::string Clients::llm_generate(const std::string& prompt, std::int64_t max_tokens, const GenerateOptions& options) {
  GenerateOptions text_only = options;
  text_only.images.clear();
  return llm_generate_with_meta(prompt, max_tokens, text_only).text;
}

LLMGenerateResult Clients::llm_generate_with_meta(const std::string& prompt, std::int64_t max_tokens,
                                                  const GenerateOptions& options) {
  // Declared at function scope because s, model and url may refer to it until the function
  // returns.
  const config::Settings empty;
  const config::Settings& s = settings ? *settings : empty;
  const std::string& model = s.llm_model;
  const std::string& url = s.llm_url;
  // Matches how build_llm_extra_body decides on direct runs, so token budget and request body
  // agree. It is not const because the burn recovery below switches it on.
  bool thinking_off = options.retrieval || (!options.auto_reasoning_effort && !options.reasoning_effort);
  if (thinking_off) max_tokens = thinking_off_max_tokens(model, max_tokens, url);
  const bool responses = responses_adapter::resolve_llm_api_format(s) == responses_adapter::LLMApiFormat::responses;
  // Computed before the configuration check so that even a skipped generation reports its token
  // limit.
  const Json token_limit = responses ? responses_adapter::responses_token_limit_kwargs(max_tokens)
                                     : openai_client::chat_token_limit_kwargs(model, max_tokens);
  if (!s.has_llm() || !llm) {
    logger().debug("LLM not configured, skipping generation");
    LLMGenerateResult none;
    none.token_limit = token_limit;
    return none;
  }
  // The managed local server knows each model by its leaf id only.
  const std::string request_model = detail::managed_local_openai_request_model(url, model);

  if (responses) {
    // Refused before any request is sent, instead of dropping the images silently.
    if (!options.images.empty()) {
      throw rt::ValueError("image input is only supported on the Chat Completions wire format");
    }
    Json kwargs = {{"model", request_model}, {"store", false}};
    const Json fields = responses_adapter::chat_messages_to_responses_fields(
        detail::build_chat_messages(prompt, options.system_prompt));
    // Later writes win when a key repeats, so the token limit overrides a message field of the
    // same name.
    for (const auto& [k, v] : fields.items()) kwargs[k] = v;
    for (const auto& [k, v] : token_limit.items()) kwargs[k] = v;
    put_transport_options(kwargs, options);
    auto extra = responses_adapter::build_responses_extra_body(s.llm_extra_body, model, options.retrieval,
                                                               options.reasoning_effort, options.auto_reasoning_effort);
    if (extra && !extra->empty()) kwargs["extra_body"] = *extra;
    logger().debug("LLM request: llm_api_format=responses endpoint=/responses model={} tools_count=0 "
                   "reasoning_effort={}",
                   model, none_or(detail::llm_reasoning_effort(extra)));
    // This path sends one request and returns its result as is; the resampling and the retry
    // without thinking below apply to Chat Completions only.
    const auto response = llm->responses.create(kwargs);
    LLMGenerateResult result;
    result.text = strip_reasoning_blocks(response.output_text);
    result.finish_reason = detail::responses_finish_reason(response.status_fields());
    result.usage = usage_of(response.usage);
    result.token_limit = token_limit;
    result.extra_body = extra && !extra->empty() ? extra : std::nullopt;
    result.provider_request_id = detail::provider_request_id_text(response.request_id);
    if (response.http_status) result.http_status = static_cast<int>(*response.http_status);
    // Tests the raw output, not the stripped text, so a reply made up only of reasoning blocks
    // returns empty text without this warning.
    if (blank(response.output_text)) {
      logger().warning("LLM Responses returned empty output_text: model={} status={} request_id={}", model,
                       none_or_num(result.http_status), none_or(result.provider_request_id));
    }
    return result;
  }

  // The two lambdas capture these by reference. Changing them at the end of a loop round is
  // therefore enough to change the next request's body and the history in its result.
  std::optional<std::string> effort = options.reasoning_effort;
  bool auto_effort = options.auto_reasoning_effort;
  bool reasoning_dropped = false;
  int resamples = 0;
  std::vector<Json> discarded;

  auto build = [&](const std::optional<std::string>& dialect_override) {
    ExtraBodyOptions o;
    o.url = url;
    o.retrieval = options.retrieval;
    o.reasoning_effort = effort;
    o.auto_reasoning_effort = auto_effort;
    o.dialect_override = dialect_override;
    return detail::build_llm_extra_body(s.llm_extra_body, model, o);
  };
  // Performs one request and turns the reply into a result. The extra body arrives as a parameter,
  // so the escalation helper can pair it with different bodies from build.
  auto send = [&](const std::optional<Json>& extra_body) {
    Json kwargs = {{"model", request_model},
                   {"messages", detail::build_chat_messages(prompt, options.system_prompt, options.images)}};
    for (const auto& [k, v] : token_limit.items()) kwargs[k] = v;
    const Json sampling = detail::chat_sampling_kwargs(model, options.sampling_kwargs);
    for (const auto& [k, v] : sampling.items()) kwargs[k] = v;
    // Set after the sampling options, so those cannot switch streaming off. A streamed chat
    // completion reports token usage only when include_usage asks for it.
    kwargs["stream"] = true;
    kwargs["stream_options"] = {{"include_usage", true}};
    put_transport_options(kwargs, options);
    if (extra_body && !extra_body->empty()) kwargs["extra_body"] = *extra_body;
    logger().debug("LLM request: llm_api_format=chat endpoint=/chat/completions model={} tools_count=0 "
                   "reasoning_effort={}",
                   model, none_or(detail::llm_reasoning_effort(extra_body)));
    const auto response = llm->chat.completions.create(kwargs);
    LLMGenerateResult result;
    result.token_limit = token_limit;
    result.extra_body = extra_body;
    result.usage = usage_of(response.usage);
    result.provider_request_id = detail::provider_request_id_text(response.request_id);
    if (response.http_status) result.http_status = static_cast<int>(*response.http_status);
    std::string content;
    // A reply without choices leaves content empty and no finish reason, and so ends in the
    // warning below.
    if (!response.choices.empty()) {
      const auto& choice = response.choices.front();
      content = choice.message.content.value_or("");
      result.finish_reason =
          detail::normalize_chat_finish_reason(choice.finish_reason ? Json(*choice.finish_reason) : Json(nullptr));
      result.reasoning_content_chars = reasoning_content_chars(choice.message);
    }
    // Checks content before reasoning blocks are stripped, while the loop below checks the
    // stripped text. A reply of nothing but such blocks can thus count as a burn without being
    // logged here.
    if (blank(content)) {
      std::string completion_tokens = "None";
      if (result.usage && result.usage->is_object() && result.usage->contains("completion_tokens")) {
        completion_tokens = (*result.usage)["completion_tokens"].dump();
      }
      logger().warning("LLM returned empty content: model={} finish_reason={} status={} request_id={} "
                       "reasoning_content_chars={} completion_tokens={}",
                       model, none_or(result.finish_reason), none_or_num(result.http_status),
                       none_or(result.provider_request_id), result.reasoning_content_chars, completion_tokens);
    }
    result.text = strip_reasoning_blocks(content);
    result.reasoning_dropped = reasoning_dropped;
    // Copies the attempts discarded so far, so a result lists the burns before it but not itself.
    result.discarded_attempts = discarded;
    return result;
  };

  // Runs at most REASONING_BURN_RESAMPLES + 2 rounds: the first try, the resamples, and one round
  // without thinking. With a value of 1 that is three rounds.
  while (true) {
    LLMGenerateResult result = generate_with_dialect_escalation(model, url, thinking_off, build, send);
    // Blank text is returned as is when thinking was off, which ends the loop after the last
    // retry, or when no reasoning was seen, since then it was not a burn.
    if (thinking_off || !blank(result.text) || !detail::reasoning_observed(result)) return result;
    // A reasoning burn: the whole budget went to reasoning and nothing is visible.
    discarded.push_back(detail::reasoning_burn_entry(result));
    const std::string finish = none_or(result.finish_reason);
    if (resamples < detail::REASONING_BURN_RESAMPLES) {
      ++resamples;
      // The claim decides only whether the warning is logged; the resample happens either way.
      if (detail::claim_reasoning_burn_warning(url, model, "resample")) {
        logger().warning("LLM {} returned no visible text after {} chars of reasoning (finish_reason={}, "
                         "max_tokens={}); resampling at the same effort",
                         model, result.reasoning_content_chars, finish, budget_of(token_limit));
      }
      continue;
    }
    if (detail::claim_reasoning_burn_warning(url, model, "drop")) {
      logger().warning("LLM {} burned its completion budget on reasoning {} times in a row (finish_reason={}, "
                       "max_tokens={}); retrying once without thinking",
                       model, resamples + 1, finish, budget_of(token_limit));
    }
    // Clearing both effort settings makes build ask for the thinking-off body; retrieval is
    // already false here, or the loop would have returned. The token limit is not recomputed, so
    // the last try keeps the budget of the reasoning attempts.
    reasoning_dropped = true;
    effort.reset();
    auto_effort = false;
    thinking_off = true;
  }
}

}  // namespace kavri::clients
