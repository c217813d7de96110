// The ask view of the settings: the copy whose shared model route (URL, model,
// key, API format, extra body) is the ask route. The late selectors of ultra mode
// and the ask command read their model route from it. A distinct ask endpoint
// inherits none of the shared route's model, key, API format or extra body.
#pragma once

#include <string>

#include "kavri/config/settings.h"

namespace kavri::config {

// ask_llm_url trimmed when set, else llm_url trimmed.
std::string ask_llm_effective_url(const Settings& settings);
// Whether ask has no URL of its own or the same URL as the shared route (trailing
// slashes and letter case aside).
bool ask_inherits_from_shared(const Settings& settings);
// The ask model; "" when a distinct ask URL names no model of its own.
std::string ask_llm_effective_model(const Settings& settings);
// Whether ask can reach an LLM at all: its effective URL is not empty.
bool has_ask_llm(const Settings& settings);
// The key that may go to the ask URL (never the shared key to another origin).
std::string ask_llm_effective_api_key(const Settings& settings);
// The key a real ask request sends: the scoped key, else api_key, else the
// placeholder; the same as the llm_request_api_key of for_ask_llm's copy, so a
// probe of the ask capability sends what the runtime sends.
std::string ask_llm_request_api_key(const Settings& settings);
// A new record whose shared model route is the ask route; the record it is called
// on is not changed.
Settings for_ask_llm(const Settings& settings);

}  // namespace kavri::config
