/*
 * Answers lookups on a fixed table of service capabilities and reads the port, key and context
 * window from an omlx settings file. The table is the single source for the id map, the id set and
 * the three variable-name indexes, which are derived from it on first use and then kept. The
 * settings readers cache nothing: they open the file on every call and answer missing or unusable
 * content with defaults or 0 rather than an error. The endpoint functions build on the port
 * reader, and managed_endpoint_for_capability picks its ids from its own short list, not from the
 * table.
 */
#include "kavri/config/service_catalog.h"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/text.h"

namespace kavri::service_catalog {

namespace {

// A JSON port value as an integer: a number loses its fraction, a text must spell
// an integer. Anything else raises.
std::int64_t port_of(const nlohmann::ordered_json& value) {
  // Booleans count as 1 and 0, the way Python's int() treats them.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a NaN or an infinity to an integer is undefined in C++, so it is refused before
    // the cast. A finite 8000.9 becomes 8000.
    if (!std::isfinite(d)) throw rt::ValueError("port is not finite");
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    // Trailing blanks have to go first, because stoll stops at them and the length check below
    // would then refuse the text.
    const std::string text = rt::text::strip(value.get<std::string>());
    std::size_t used = 0;
    // stoll accepts a numeric prefix, so used is compared with the full length: "80a" parses as 80
    // with used at 2 of 3 characters and is refused. Empty or non-numeric text and overflow throw
    // standard exceptions derived from std::logic_error, not rt::Error, which is why the readers
    // catch that type as well.
    const std::int64_t port = std::stoll(text, &used, 10);
    if (used != text.size()) throw rt::ValueError("port is not an integer");
    return port;
  }
  throw rt::TypeError("port is not a number");
}

std::string default_settings_path() {
  return rt::fsio::join_path(rt::fsio::join_path(rt::fsio::home_directory(), ".omlx"), "settings.json");
}

CapabilityDescriptor row(std::string id, std::string label, std::string url_field, std::string model_field,
                         std::string mode_required, std::vector<std::string> endpoint_env_keys,
                         std::string model_env_key, std::string backend_field, std::string backend_env_key,
                         std::string probe_kind) {
  // The values are matched by position, and apart from the key list they are all strings, so two
  // swapped arguments would still compile. Keep the parameter order, this list and the table rows
  // in step.
  return {std::move(id),          std::move(label),         std::move(url_field),     std::move(model_field),
          std::move(mode_required), std::move(endpoint_env_keys), std::move(model_env_key), std::move(backend_field),
          std::move(backend_env_key), std::move(probe_kind)};
}

template <typename Pick>
std::map<std::string, std::string, std::less<>> index_by(Pick pick) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& d : CAPABILITY_DESCRIPTORS()) {
    for (const std::string& key : pick(d)) {
      // Empty keys are skipped; otherwise rows without a variable, such as nlp and web_search in
      // the model index, would share one meaningless entry. If two rows named the same variable,
      // the later row would win.
      if (!key.empty()) out[key] = d.id;
    }
  }
  return out;
}

}  // namespace

const std::vector<CapabilityDescriptor>& CAPABILITY_DESCRIPTORS() {
  static const std::vector<CapabilityDescriptor> table = {
      row("embedding", "Dense Embedding", "embedding_url", "embed_model", "fast", {"KAVRI_EMBEDDING_URL"},
          "KAVRI_EMBED_MODEL", "", "", "openai-models"),
      row("llm", "LLM", "llm_url", "llm_model", "normal", {"KAVRI_LLM_URL"}, "KAVRI_LLM_MODEL", "", "",
          "openai-models"),
      row("ask_llm", "Ask LLM", "ask_llm_url", "ask_llm_model", "", {"KAVRI_ASK_LLM_URL"}, "KAVRI_ASK_LLM_MODEL", "",
          "", "openai-models"),
      row("rerank", "Rerank", "rerank_url", "rerank_model", "normal", {"KAVRI_RERANK_URL"}, "KAVRI_RERANK_MODEL", "",
          "", "openai-models"),
      row("ocr", "OCR", "ocr_url", "ocr_model", "", {"KAVRI_OCR_URL"}, "KAVRI_OCR_MODEL", "", "", "openai-models"),
      row("vlm", "VLM (Vision-Language)", "vlm_url", "vlm_model", "", {"KAVRI_VLM_URL"}, "KAVRI_VLM_MODEL", "", "",
          "openai-models"),
      row("decision", "Decision Judge", "decision_url", "decision_model", "", {"KAVRI_DECISION_URL"},
          "KAVRI_DECISION_MODEL", "", "", "tarmelion"),
      row("nlp", "Chinese NLP", "", "", "fast", {}, "", "nlp_backend", "KAVRI_NLP_BACKEND", "builtin-local"),
      row("web_search", "Web Search", "searxng_url", "", "", {"KAVRI_SEARXNG_URL"}, "", "", "", "none"),
  };
  return table;
}

const std::map<std::string, CapabilityDescriptor, std::less<>>& CAPABILITY_DESCRIPTOR_MAP() {
  static const auto map = [] {
    std::map<std::string, CapabilityDescriptor, std::less<>> out;
    // The map holds copies of the rows and iterates in id order, not in table order.
    for (const auto& d : CAPABILITY_DESCRIPTORS()) out[d.id] = d;
    return out;
  }();
  return map;
}

const std::set<std::string, std::less<>>& VALID_CAPABILITY_IDS() {
  static const auto ids = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& d : CAPABILITY_DESCRIPTORS()) out.insert(d.id);
    return out;
  }();
  return ids;
}

const std::map<std::string, std::string, std::less<>>& CAPABILITY_ENDPOINT_ENV_KEY_TO_ID() {
  // A row may list several endpoint variables, and each gets its own entry leading to the same id.
  // nlp lists none and is absent here.
  static const auto map = index_by([](const CapabilityDescriptor& d) { return d.endpoint_env_keys; });
  return map;
}

const std::map<std::string, std::string, std::less<>>& CAPABILITY_MODEL_ENV_KEY_TO_ID() {
  static const auto map =
      index_by([](const CapabilityDescriptor& d) { return std::vector<std::string>{d.model_env_key}; });
  return map;
}

const std::map<std::string, std::string, std::less<>>& CAPABILITY_BACKEND_ENV_KEY_TO_ID() {
  // With the present table this index has one entry, from KAVRI_NLP_BACKEND to nlp.
  static const auto map =
      index_by([](const CapabilityDescriptor& d) { return std::vector<std::string>{d.backend_env_key}; });
  return map;
}

std::optional<CapabilityDescriptor> get_capability_descriptor(std::string_view capability_id) {
  const auto& map = CAPABILITY_DESCRIPTOR_MAP();
  // The match is exact and case-sensitive. The caller receives its own copy, so changing it leaves
  // the shared map as it was.
  if (auto it = map.find(capability_id); it != map.end()) return it->second;
  return std::nullopt;
}

std::string default_omlx_endpoint(std::int64_t port, std::string_view host) {
  return "http://" + std::string(host) + ":" + std::to_string(port) + "/v1";
}

std::pair<std::int64_t, std::string> read_omlx_settings(const std::optional<std::string>& settings_path) {
  const std::pair<std::int64_t, std::string> defaults{DEFAULT_OMLX_PORT, ""};
  try {
    // Resolved inside the try, so an rt::Error raised while finding the default path also ends in
    // the defaults.
    const std::string path = settings_path ? *settings_path : default_settings_path();
    const auto text = rt::fsio::read_file_if_exists(path);
    if (!text) return defaults;
    const auto doc = rt::json_text::loads(*text);
    if (!doc.is_object()) return defaults;
    // Starts from the defaults so that each part is optional: a file with only a port keeps the
    // empty key, and one with only a key keeps the default port.
    std::pair<std::int64_t, std::string> out = defaults;
    if (const auto server = doc.find("server"); server != doc.end() && server->is_object()) {
      // A port that cannot be converted throws out of the whole block, so both defaults are
      // returned even when the file also holds a key.
      if (const auto port = server->find("port"); port != server->end()) out.first = port_of(*port);
    }
    if (const auto auth = doc.find("auth"); auth != doc.end() && auth->is_object()) {
      if (const auto key = auth->find("api_key"); key != auth->end()) {
        // A key that is not a string is kept as its JSON text instead of being dropped, so a
        // numeric key is still usable.
        out.second = rt::text::strip(key->is_string() ? key->get<std::string>() : rt::json_text::dumps_default(*key));
      }
    }
    return out;
  } catch (const rt::Error&) {
    return defaults;
  } catch (const nlohmann::ordered_json::exception&) {
    return defaults;
  } catch (const std::logic_error&) {  // std::stoll: not a number, out of range
    return defaults;
  }
}

std::int64_t read_omlx_context_window(const std::optional<std::string>& settings_path) {
  try {
    // A missing file is a read failure like any other: no window.
    const auto doc = rt::json_text::loads(rt::fsio::read_file(settings_path ? *settings_path : default_settings_path()));
    if (!doc.is_object()) return 0;
    // Zero stands for an absent section or entry; it passes through port_of below and comes out as
    // 0, meaning no window.
    nlohmann::ordered_json raw = 0;
    if (const auto sampling = doc.find("sampling"); sampling != doc.end() && sampling->is_object()) {
      if (const auto window = sampling->find("max_context_window"); window != sampling->end()) raw = *window;
    }
    // A null, false or empty window means none.
    if (raw.is_null() || (raw.is_boolean() && !raw.get<bool>()) || (raw.is_string() && raw.get<std::string>().empty())) {
      return 0;
    }
    const std::int64_t window = port_of(raw);
    // Negative windows are reported as none. A window of "4096" or 4096.0 gives 4096, and -1 gives
    // 0.
    return window > 0 ? window : 0;
  } catch (const rt::Error&) {
    return 0;
  } catch (const nlohmann::ordered_json::exception&) {
    return 0;
  } catch (const std::logic_error&) {
    return 0;
  }
}

std::string configured_omlx_endpoint(std::string_view host, const std::optional<std::string>& settings_path) {
  // Only the port is taken from the settings; the key is dropped, so a caller that needs it must
  // call read_omlx_settings itself.
  return default_omlx_endpoint(read_omlx_settings(settings_path).first, host);
}

std::string managed_endpoint_for_capability(std::string_view capability_id, std::string_view host) {
  static constexpr std::string_view MANAGED[] = {"embedding", "llm", "rerank", "ocr", "vlm"};
  for (std::string_view id : MANAGED) {
    // The settings file is read only after an id has matched, and again on each such call, so a
    // changed port shows in the next result.
    if (id == capability_id) return configured_omlx_endpoint(host);
  }
  // An unknown id and a known one outside the list, such as ask_llm or decision, get the same
  // empty text, so the result cannot tell them apart.
  return "";
}

}  // namespace kavri::service_catalog
