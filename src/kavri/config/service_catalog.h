// Service catalog: the one table of the backend capabilities that configuration,
// status output and the management server show, and where the managed local model
// server (oMLX) listens.
//
// Each capability row names the Settings fields and variables that configure it,
// the search mode that needs it and how a status probe checks it. The embedding,
// LLM, rerank, OCR and vision capabilities, when managed locally, share oMLX's one
// endpoint, built from the port in the server's own settings file, which is read
// afresh on every call so that a changed port is seen without a restart. The model
// clients compare base URLs with these endpoints to tell the managed server from
// other local servers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavri::service_catalog {

// One backend capability. An empty text (or list) means the capability has no
// such thing: no endpoint, no model, no search mode that requires it.
struct CapabilityDescriptor {
  std::string id;
  std::string label;
  std::string url_field;
  std::string model_field;
  std::string mode_required;  // "fast", "normal" or ""
  std::vector<std::string> endpoint_env_keys;
  std::string model_env_key;
  std::string backend_field;  // the field naming a backend, for a capability without an endpoint
  std::string backend_env_key;
  // "openai-models": GET <endpoint>/models; "tarmelion": the decision protocol's
  // <endpoint>/v1/tarmelion; "builtin-local": built in, nothing to probe; "none": no
  // probe; "configured-endpoint": the configured endpoint itself.
  std::string probe_kind = "configured-endpoint";
  bool operator==(const CapabilityDescriptor&) const = default;
};

// The nine capabilities in listing order: embedding, llm, ask_llm, rerank, ocr,
// vlm, decision, nlp, web_search.
const std::vector<CapabilityDescriptor>& CAPABILITY_DESCRIPTORS();
const std::map<std::string, CapabilityDescriptor, std::less<>>& CAPABILITY_DESCRIPTOR_MAP();
const std::set<std::string, std::less<>>& VALID_CAPABILITY_IDS();
// Variable -> capability id: endpoint variables (8), model variables (7), backend
// variables (1).
const std::map<std::string, std::string, std::less<>>& CAPABILITY_ENDPOINT_ENV_KEY_TO_ID();
const std::map<std::string, std::string, std::less<>>& CAPABILITY_MODEL_ENV_KEY_TO_ID();
const std::map<std::string, std::string, std::less<>>& CAPABILITY_BACKEND_ENV_KEY_TO_ID();

// The row of an id (compared exactly); none for any other id.
std::optional<CapabilityDescriptor> get_capability_descriptor(std::string_view capability_id);

inline constexpr std::int64_t DEFAULT_OMLX_PORT = 8765;
// The loopback interface's host name, as the managed endpoint is written.
inline constexpr std::string_view LOOPBACK_HOST = "localhost";

// "http://<host>:<port>/v1", host and port inserted verbatim.
std::string default_omlx_endpoint(std::int64_t port = DEFAULT_OMLX_PORT, std::string_view host = LOOPBACK_HOST);

// (port, API key) from the oMLX settings file (~/.omlx/settings.json unless a
// path is given); (8765, "") when the file is missing, unreadable or malformed.
std::pair<std::int64_t, std::string> read_omlx_settings(const std::optional<std::string>& settings_path = std::nullopt);

// oMLX's serving window (sampling.max_context_window) in tokens; 0 when the file
// gives none, gives one below 1, or cannot be read or parsed.
std::int64_t read_omlx_context_window(const std::optional<std::string>& settings_path = std::nullopt);

// default_omlx_endpoint with the configured port; never carries the key.
std::string configured_omlx_endpoint(std::string_view host = LOOPBACK_HOST,
                                     const std::optional<std::string>& settings_path = std::nullopt);

// The one oMLX endpoint for embedding, llm, rerank, ocr and vlm; "" for every other
// id (ask_llm, decision, nlp and web_search have no managed endpoint).
std::string managed_endpoint_for_capability(std::string_view capability_id, std::string_view host = LOOPBACK_HOST);

}  // namespace kavri::service_catalog
