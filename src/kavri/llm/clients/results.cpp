// Model call result records: the constants that shape them and the warn-once set
// of the reasoning-burn rule.
#include <mutex>
#include <set>
#include <tuple>

#include "kavri/llm/clients/provider_policy.h"

namespace kavri::clients::detail {

// Supplies the single tool offered by the capability probe, the JSON record of a reasoning burn,
// and the test that lets its warning through once per key. The tool list and the set of warned
// keys live for the whole process; the list is constant after its first use, and the set is
// guarded by a mutex.
const Json& TOOL_CAPABILITY_PROBE_TOOLS() {
  static const Json tools = [] {
    Json parameters = Json::object();
    parameters["type"] = "object";
    parameters["properties"] = Json::object();
    parameters["properties"]["query"] = Json{{"type", "string"}};
    parameters["required"] = Json::array({"query"});
    parameters["additionalProperties"] = false;
    Json function = Json::object();
    function["name"] = "search";
    function["description"] = "Capability probe tool; call it with any short query.";
    function["parameters"] = std::move(parameters);
    Json tool = Json::object();
    tool["type"] = "function";
    tool["function"] = std::move(function);
    return Json::array({std::move(tool)});
  }();
  return tools;
}

Json reasoning_burn_entry(const LLMGenerateResult& burned) {
  Json entry = Json::object();
  entry["reason"] = "reasoning_burn";
  // Absent values are written as null rather than left out, so each entry has the same keys.
  entry["status"] = burned.http_status ? Json(*burned.http_status) : Json(nullptr);
  entry["finish_reason"] = burned.finish_reason ? Json(*burned.finish_reason) : Json(nullptr);
  entry["reasoning_content_chars"] = burned.reasoning_content_chars;
  entry["usage"] = burned.usage && burned.usage->is_object() ? *burned.usage : Json(nullptr);
  return entry;
}

bool claim_reasoning_burn_warning(std::string_view url, std::string_view model, std::string_view kind) {
  static std::mutex mu;
  static std::set<std::tuple<std::string, std::string, std::string>> reasoning_burn_warned;
  const DialectKey key = dialect_key(url, model);
  std::lock_guard lock(mu);
  // emplace reports true only for the first insertion, so with concurrent callers exactly one
  // claims the warning. Inputs that dialect_key maps to the same key share one claim per kind.
  return reasoning_burn_warned.emplace(key.url, key.model, std::string(kind)).second;
}

}  // namespace kavri::clients::detail
