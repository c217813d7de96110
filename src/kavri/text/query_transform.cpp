// The three query transforms: prompts, sampling and answer handling.
#include "kavri/text/query_transform.h"

#include <exception>

#include "kavri/config/file_types.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/llm/clients/provider_policy.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/text/query_channels/query_channels.h"

namespace kavri::query_transform {

// The 100-word rule keeps an answer well inside HYDE_MAX_TOKENS (300). This matters because
// transform_hyde looks at no finish reason, so it would pass on a passage that stopped halfway.
const std::string_view HYDE_PROMPT =
    R"(<role>You generate bounded hypothetical passages for multi-hop retrieval.</role>
<task>Write one concise hypothetical evidence passage as a search hypothesis, not a user-facing answer.</task>
<rules>
- Preserve every explicit entity, title, number, date, comparison and relationship of the query.
- Preserve at least one explicit anchor verbatim.
- You may include at most two plausible bridge candidates when they directly connect explicit anchors to unresolved hops.
- Bridge candidates are search hypotheses, not verified facts or final answers.
- Add no unsupported secondary details, decorative facts or unrelated candidates.
- Use the document vocabulary that would occur near the anchors, relationships and candidates.
- Write in the language of the query.
- Stay under 100 words and include no preamble or meta-text.
</rules>)";

// The placeholder shares its line with the last rule because the hint brings its own newline. A
// filled hint becomes a rule line of its own, and an empty one leaves "- Output only code" at the
// start of the line, with no blank line in the list.
const std::string_view CODE_HYDE_PROMPT = R"(<role>You generate hypothetical code snippets for retrieval.</role>
<task>Write one small, complete code fragment illustrating the query's core operation. This is a search hypothesis; repository access is not needed.</task>
<rules>
- Use realistic function names, variable names and API calls.
- Stay within 12 non-empty lines and implement only one core operation.
- Include only the essential imports and calls: no configuration loaders, classes, validation, examples or application scaffolding.
- Use the common libraries and frameworks for the task.
- Put external inputs in function parameters; define every referenced name.
- Complete every statement and block.
{language_hint}- Output only code, without Markdown fences, explanation, or comments.
</rules>)";

// The last rule matters to the parsing: transform_stepback keeps just the first line of the
// answer, so a preamble would be taken for the question itself.
const std::string_view STEPBACK_PROMPT =
    R"(<task>Generate a broader retrieval question that moves one level up in abstraction while staying anchored to the original constraints.</task>
<rules>
- Reply in the language of the query.
- Keep the core entities, numbers, dates, rankings, comparisons and bridge constraints that keep retrieval on topic.
- Do not answer the question and do not invent missing facts.
- Broaden only one level: move from the exact ask to the underlying concept or evidence frame.
- For a bridge or comparison question, keep the missing bridge fact or the comparison axis explicit.
- Return ONLY the broader question, no explanation.
</rules>)";

namespace {

// Allocated once and never deleted, so a transform still running on another thread while the
// process exits can log without touching a destroyed object.
const rt::log::Logger& logger() {
  static const auto* log = new rt::log::Logger(rt::log::get_logger("kavri.query_transform"));
  return *log;
}

// A bundle without settings gives an empty name, so callers need no null check of their own.
std::string model_name(const clients::Clients& clients) {
  return clients.settings ? clients.settings->llm_model : std::string();
}

// Without timeout_s, the time-out and the retry count keep the defaults of GenerateOptions.
clients::GenerateOptions generate_options(const clients::Clients& clients, std::string_view system_prompt,
                                          bool exploratory, const TransformOptions& options) {
  clients::GenerateOptions out;
  out.system_prompt = std::string(system_prompt);
  out.sampling_kwargs = sampling_kwargs(clients, exploratory);
  if (options.timeout_s) {
    // A budgeted transform makes exactly one attempt within its time-out.
    out.timeout = *options.timeout_s;
    // Retries would multiply the budget: with 2 s per attempt, two retries could stretch the call
    // to about 6 s.
    out.max_retries = 0;
  }
  return out;
}

// Runs a transform's guarded steps: interrupts and exits always pass; another
// failure is raised again when asked, else logged as "<label>: <message>".
template <class Body>
std::string guarded(bool raise_on_error, const char* label, Body&& body) {
  try {
    return body();
  } catch (const rt::KeyboardInterrupt&) {
    // Handlers are tried in order, so these two must stay above the std::exception one. Below it,
    // an interrupt or exit type derived from std::exception would be logged and turned into an
    // empty string.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception& error) {
    // A bare throw passes on the original object, so a caller still sees a ValueError as a
    // ValueError.
    if (raise_on_error) throw;
    logger().warning("{}: {}", label, error.what());
    // The caller cannot tell this empty string from an answer that cleaned to nothing; the warning
    // above is the one difference.
    return "";
  }
}

}  // namespace

// HyDE asks for the exploratory set, while code HyDE and step-back ask for the deterministic one.
nlohmann::ordered_json sampling_kwargs(const clients::Clients& clients, bool exploratory) {
  const std::string model = model_name(clients);
  return exploratory ? clients::exploratory_query_transform_sampling_kwargs(model)
                     : clients::deterministic_query_transform_sampling_kwargs(model);
}

// Works in two lookups: an alias is first resolved to its language name, then that name is looked
// up for its display form. A name that is no alias goes to the second lookup unchanged.
std::string code_language_hint(std::string_view code_lang) {
  std::string_view name = code_lang;
  for (const auto& [alias, lang] : config::CODE_LANG_ALIASES()) {
    if (alias == code_lang) {
      // An alias listed without a language keeps the caller's spelling, which may still match a
      // display entry.
      if (!lang.empty()) name = lang;
      break;
    }
  }
  for (const auto& [lang, display] : config::LANG_DISPLAY_NAMES) {
    if (lang == name) return "- Write in " + std::string(display) + "\n";
  }
  // An unknown language is no error: the prompt then leaves the choice of language to the model.
  return "";
}

std::string code_hyde_system_prompt(std::string_view code_lang) {
  return rt::text::replace(CODE_HYDE_PROMPT, "{language_hint}", code_language_hint(code_lang));
}

std::string transform_hyde(const std::string& query, clients::Clients& clients, const TransformOptions& options) {
  // Built before guarded starts, so an exception raised here reaches the caller even when
  // raise_on_error is false. The other two transforms do the same.
  const std::string prompt = query_channels::detail::query_user_prompt(query, "passage", std::nullopt,
                                                                       options.project_context);
  return guarded(options.raise_on_error, "HyDE transform failed", [&] {
    const std::string answer =
        clients.llm_generate(prompt, HYDE_MAX_TOKENS, generate_options(clients, HYDE_PROMPT, true, options));
    return clients::sanitize_query_transform_text(answer, true);
  });
}

std::string transform_code_hyde(const std::string& query, clients::Clients& clients, std::string_view code_lang,
                                const TransformOptions& options) {
  const std::string system_prompt = code_hyde_system_prompt(code_lang);
  const std::string prompt =
      query_channels::detail::query_user_prompt(query, "code", std::nullopt, options.project_context);
  return guarded(options.raise_on_error, "Code HyDE transform failed", [&] {
    // The variant with metadata is needed here for the finish reason and the request id, which the
    // plain text call of the other transforms does not return.
    const clients::LLMGenerateResult result = clients.llm_generate_with_meta(
        prompt, CODE_HYDE_MAX_TOKENS, generate_options(clients, system_prompt, false, options));
    // Read before the checks because both error messages carry it.
    const std::string request_id = result.provider_request_id.value_or("None");
    // A fragment cut off by the token limit would feed half an identifier to
    // the search, so only a finished generation counts.
    if (result.finish_reason != "stop") {
      // An absent finish reason also compares unequal to "stop", so it is refused too and reported
      // as "None". The error is thrown inside the guarded body, so by default it becomes a warning
      // and an empty result.
      throw rt::ValueError("incomplete code generation: finish_reason=" + result.finish_reason.value_or("None") +
                           " request_id=" + request_id);
    }
    std::string code = clients::sanitize_query_transform_text(result.text, true);
    // Tested after cleaning, so an answer that holds nothing usable fails here, whereas
    // transform_hyde returns it as an empty string without a warning.
    if (code.empty()) throw rt::ValueError("empty code generation: request_id=" + request_id);
    return code;
  });
}

std::string transform_stepback(const std::string& query, clients::Clients& clients, const TransformOptions& options) {
  const std::string prompt =
      query_channels::detail::query_user_prompt(query, "broader", std::nullopt, options.project_context);
  return guarded(false, "Step-back transform failed", [&] {
    const std::string answer =
        clients.llm_generate(prompt, STEPBACK_MAX_TOKENS, generate_options(clients, STEPBACK_PROMPT, false, options));
    // An answer of "- What drives inflation?" followed by an explanation comes back as "What
    // drives inflation?".
    return query_channels::detail::first_line(answer);
  });
}

}  // namespace kavri::query_transform
