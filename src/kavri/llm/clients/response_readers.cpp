// Readers of response metadata: finish reasons, usage, reasoning signals, request
// ids and HTTP status, read the same way whatever shape the response came in.
#include <algorithm>
#include <string>

#include "kavri/llm/clients/clients.h"
#include "kavri/llm/responses_adapter.h"
#include "kavri/rt/text.h"

namespace kavri::clients::detail {

namespace {

// Lookups go through a helper that answers null for a missing key or a value that is not an
// object, so readers can probe loosely shaped responses without checking each level. The pointer
// refers into the caller's JSON and lives no longer than it. Unusable fields become an empty
// optional, an empty string or zero rather than an exception.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string normalized_status(const Json* status) {
  if (status == nullptr || !status->is_string() || status->get_ref<const std::string&>().empty()) return "";
  // Spelling variants fold together before comparison: " In-Complete " becomes "in_complete".
  std::string text = rt::text::lower(rt::text::strip(status->get_ref<const std::string&>()));
  std::replace(text.begin(), text.end(), '-', '_');
  return text;
}

}  // namespace

// The status decides first, and finish_reason is read only when the status settles nothing.
std::optional<std::string> responses_finish_reason(const Json& response) {
  const std::string status = normalized_status(member(response, "status"));
  if (status == "completed") return "stop";
  if (status == "incomplete") {
    Json reason = nullptr;
    if (const Json* details = member(response, "incomplete_details")) {
      if (const Json* r = member(*details, "reason")) reason = *r;
    }
    const auto normalized = normalize_chat_finish_reason(reason);
    if (normalized == "length" || normalized == "content_filter") return normalized;
    // An incomplete response with a missing or different reason still counts as cut short, so it
    // is never reported as a normal stop.
    return "length";
  }
  if (status == "failed" || status == "cancelled" || status == "canceled" || status == "expired") return "error";
  const Json* finish = member(response, "finish_reason");
  if (finish != nullptr && finish->is_string()) return normalize_chat_finish_reason(*finish);
  return std::nullopt;
}

std::optional<Json> usage_dict(const Json& value) {
  if (value.is_object()) return value;
  return std::nullopt;
}

// Unlike usage_dict, a value that is not an object becomes an empty object, so the caller can
// always look up keys in the result.
Json sdk_object_to_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

std::int64_t reasoning_content_chars(const Json& message) {
  const Json* reasoning = member(message, "reasoning_content");
  if (reasoning == nullptr || !reasoning->is_string()) return 0;
  const auto& text = reasoning->get_ref<const std::string&>();
  // Blank reasoning counts as none, but otherwise the untrimmed text is measured, surrounding
  // whitespace included.
  if (rt::text::strip(text).empty()) return 0;
  return static_cast<std::int64_t>(rt::text::cp_len(text));
}

std::int64_t reasoning_tokens_from_usage(const Json& usage) {
  return responses_adapter::detail::usage_reasoning_tokens(usage);
}

std::optional<std::string> provider_request_id_text(const std::optional<std::string>& request_id) {
  if (!request_id) return std::nullopt;
  std::string trimmed = rt::text::strip(*request_id);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> llm_provider_request_id(const Json& response) {
  // The underscored key has priority; if it is absent, not a string or blank, the plain key is
  // tried.
  for (const char* key : {"_request_id", "request_id"}) {
    const Json* id = member(response, key);
    if (id != nullptr && id->is_string()) {
      if (auto trimmed = provider_request_id_text(id->get<std::string>())) return trimmed;
    }
  }
  return std::nullopt;
}

std::optional<int> llm_http_status(const Json& response) {
  const Json* status = member(response, "_http_status");
  // A status given as a string, such as "200", is not converted and yields no value.
  if (status == nullptr || !status->is_number_integer()) return std::nullopt;
  return static_cast<int>(status->get<std::int64_t>());
}

}  // namespace kavri::clients::detail
