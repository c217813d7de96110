// Query transforms: model-written text the user did not write, to widen recall.
//
// transform_hyde writes a short hypothetical evidence passage, whose vocabulary
// sits closer to real documents than the bare query; transform_code_hyde writes
// a small hypothetical code fragment, whose identifiers bridge natural language
// and code; transform_stepback writes one broader retrieval question. Each is one
// uncached model call: the fixed instructions travel in the system prompt, the
// query (and an optional domain context) in the tagged user message that ends
// with the opened output tag. Caching belongs to the callers: the hypothetical
// document and code channels (rank/hypothetical_channels) wrap the first two and
// hash the same prompts into their keys. No search stage calls
// transform_stepback; it is part of this module's interface.
//
// Unless the caller asks for the error (raise_on_error), a failed call returns ""
// with a warning and the caller decides the fallback. The module keeps no state,
// so every transform may run on any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kavri/text/query_channels/query_channels.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients

namespace kavri::query_transform {

inline constexpr std::int64_t HYDE_MAX_TOKENS = 300;
inline constexpr std::int64_t CODE_HYDE_MAX_TOKENS = 600;
inline constexpr std::int64_t STEPBACK_MAX_TOKENS = 160;
// The version tag of HYDE_PROMPT, recorded in a captured first phase's HyDE
// generator fingerprint.
using query_channels::HYDE_PROMPT_VERSION;

extern const std::string_view HYDE_PROMPT;
// Holds "{language_hint}" once, at the start of its last rule line.
extern const std::string_view CODE_HYDE_PROMPT;
extern const std::string_view STEPBACK_PROMPT;

// The options every transform takes beyond the query and the bundle.
struct TransformOptions {
  std::optional<std::string> project_context;
  // The call's own time-out; with it the call makes one attempt.
  std::optional<double> timeout_s;
  // Raise a failure instead of logging it and returning "" (not read by
  // transform_stepback, which always degrades).
  bool raise_on_error = false;
};

// The sampling parameters of a transform call for the bundle's configured model
// (an empty object for a bundle without a model name).
nlohmann::ordered_json sampling_kwargs(const clients::Clients& clients, bool exploratory = false);

// "- Write in <display name>\n" for a known language (aliases resolved), or "".
std::string code_language_hint(std::string_view code_lang);
// CODE_HYDE_PROMPT with its placeholder filled for the language.
std::string code_hyde_system_prompt(std::string_view code_lang);

// The cleaned passage (several lines kept), or "" when the answer cleans to
// nothing (no warning then) or the call failed.
std::string transform_hyde(const std::string& query, clients::Clients& clients, const TransformOptions& options = {});

// The cleaned code of a generation that finished with "stop". A cut-off
// generation fails with ValueError "incomplete code generation: finish_reason=..
// request_id=..", an empty one with "empty code generation: request_id=..".
std::string transform_code_hyde(const std::string& query, clients::Clients& clients, std::string_view code_lang = "go",
                                const TransformOptions& options = {});

// The first line of the answer without a list marker, or "" (a failure is
// always logged and degrades to "").
std::string transform_stepback(const std::string& query, clients::Clients& clients,
                               const TransformOptions& options = {});

}  // namespace kavri::query_transform
