// Policy of streamed turns: which failures a stream may retry, whether an agent
// turn takes the vendor library route, and how Responses extras become that
// route's call arguments.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "kavri/llm/clients/provider_policy.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/http.h"
#include "kavri/rt/text.h"

namespace kavri::clients::detail {

namespace {
// Holds the decisions around a streamed turn: the retry limit, the failure types worth retrying,
// the on, off or auto choice for the vendor library route, and the sorting of extra fields into
// call arguments. An unset environment variable reads as an empty string, which leads to the
// automatic choice.
std::string process_env(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  return raw == nullptr ? std::string() : std::string(raw);
}
}  // namespace

std::int64_t llm_stream_max_retries(std::int64_t route_max_retries) { return std::max<std::int64_t>(0, route_max_retries); }

bool is_retryable_llm_stream_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const openai_client::ChatStreamError&) {
    return false;  // the provider reported a failure inside the stream
  } catch (const rt::TimeoutError&) {
    return true;
  } catch (const rt::ConnectionError&) {
    return true;
  } catch (...) {
    // Anything not listed as a timeout or connection failure is final, including exceptions of
    // unknown type.
    return false;
  }
}

std::string agent_openai_sdk_policy() {
  const std::string value = rt::text::lower(rt::text::strip(process_env(AGENT_OPENAI_SDK_ENV)));
  if (value == "true" || value == "1" || value == "on" || value == "yes" || value == "force") return "on";
  if (value == "off" || value == "no" || value == "0" || value == "false" || value == "none") return "off";
  // Unset, blank and unrecognized values all end here; " Force " is trimmed and lowered first, so
  // it still means on.
  return "auto";
}

// Keys listed in OPENAI_SDK_RESPONSES_CREATE_KWARGS become direct arguments and replace existing
// ones; the rest are gathered under extra_body.
void merge_openai_sdk_responses_extra_body(Json& request_kwargs, const Json& extra_body) {
  if (!extra_body.is_object()) return;
  Json collected = Json::object();
  for (const auto& [key, value] : extra_body.items()) {
    const bool known = std::find(std::begin(OPENAI_SDK_RESPONSES_CREATE_KWARGS),
                                 std::end(OPENAI_SDK_RESPONSES_CREATE_KWARGS), key) !=
                       std::end(OPENAI_SDK_RESPONSES_CREATE_KWARGS);
    if (known) {
      request_kwargs[key] = value;
    } else {
      collected[key] = value;
    }
  }
  // Without leftover keys, request_kwargs keeps its extra_body exactly as it was, or stays without
  // one.
  if (collected.empty()) return;
  Json merged = Json::object();
  // Existing extra_body members survive unless a new key has the same name: {a:1, b:2} merged with
  // {b:3} gives {a:1, b:3}.
  if (const auto it = request_kwargs.find("extra_body"); it != request_kwargs.end() && it->is_object()) merged = *it;
  for (const auto& [key, value] : collected.items()) merged[key] = value;
  request_kwargs["extra_body"] = std::move(merged);
}

}  // namespace kavri::clients::detail
