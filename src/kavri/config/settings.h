// Settings: the one typed record of kavri's run-time configuration.
//
// Every field is read from one variable, "KAVRI_" + the field name in upper case,
// through the layered environment (shell over project `.kavri/.env` over user
// `~/.kavrirc/.env`, see layers.h). `Settings::from_env` is the one way a record is
// built from configuration; it coerces each raw string by the field's declared type
// and lets the record validate and normalise itself (`post_init`). A malformed value
// is a ConfigurationError naming the variable, never a crash.
//
// The process-level switch readers `env_bool`, `env_int` and `env_float` live here
// too: they read one variable straight from the process environment and never fail.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavri/config/local_model_policy.h"
#include "kavri/rt/dotenv.h"

namespace kavri::config {

inline constexpr std::string_view DEFAULT_RECALL_MODE = "normal";
inline constexpr std::string_view LLM_FINAL_SORT_URL_ENV = "KAVRI_LLM_FINAL_SORT_URL";
inline constexpr std::string_view LLM_FINAL_SORT_API_KEY_ENV = "KAVRI_LLM_FINAL_SORT_API_KEY";

// A resolved environment: variable name to value. The empty string is a value.
using EnvMap = std::map<std::string, std::string, std::less<>>;
// A parse of an env file, in file order; a name written without `=` has no value.
using EnvAssignments = std::vector<rt::dotenv::Assignment>;
// Changes to mirror or apply: a string sets the variable, no value removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Declared types of the fields, named as the settings schema reports them.
enum class FieldType { Str, Int, Bool, Float };
std::string_view field_type_name(FieldType type);  // "str", "int", "bool", "float"

struct Settings;
using FieldMember = std::variant<std::string Settings::*, std::int64_t Settings::*, bool Settings::*,
                                 double Settings::*>;
// A typed field value, as `coerce_env_setting` produces it.
using FieldValue = std::variant<std::string, std::int64_t, bool, double>;

struct FieldInfo {
  std::string_view name;
  FieldType type;
  FieldMember member;
  bool visible;    // in the user-facing schema
  bool sensitive;  // a credential: shown and logged only masked
};

// How one capability finds its endpoint and its own key, and whether it may fall
// back to the shared LLM key.
struct CredentialRoute {
  std::string_view capability;
  std::string_view url_attribute;
  std::string_view key_field;
  bool inherits_shared_llm_key;
};

struct Settings {
  std::string api_key;
  std::string embedding_url;
  std::string embed_model = local_model_policy::DEFAULT_LOCAL_MODEL_POLICY().embed_model;
  std::string embedding_api_key;
  std::string embed_query_prefix;
  std::string embed_doc_prefix;
  std::string sparse_url;
  std::string sparse_model;
  std::string sparse_api_key;
  std::string sparse_tokenizer_path;
  bool fast_sparse_expansion = false;
  std::string llm_url;
  std::string llm_model;
  std::int64_t llm_context_window_tokens = 0;
  std::string llm_api_key;
  std::string llm_api_format = "auto";
  std::string llm_extra_body;
  std::string qmd_model_name;
  std::string ask_llm_url;
  std::string ask_llm_model;
  std::int64_t ask_llm_context_window_tokens = 0;
  std::string ask_llm_api_key;
  std::string ask_llm_extra_body;
  bool mem_authored_lane = false;
  bool mem_change_lane = true;
  std::string mem_extract_reasoning;
  double mem_assistant_role_weight = 1.0;
  double mem_llm_min_interval_s = 0.0;
  bool mem_decision_judge = false;
  std::string rerank_url;
  std::string rerank_model = local_model_policy::DEFAULT_LOCAL_MODEL_POLICY().rerank_model;
  std::string final_rerank_model;
  std::string rerank_api_key;
  std::string rerank_api_format = "omlx";
  std::string rerank_instruction;
  std::string rerank_task;
  std::int64_t rerank_batch_size = 100;
  std::string ocr_url;
  std::string ocr_api_key;
  std::string ocr_model = local_model_policy::DEFAULT_LOCAL_MODEL_POLICY().ocr_model;
  std::string decision_url;
  std::string decision_api_key;
  std::string decision_model;
  std::string vlm_url;
  std::string vlm_model;
  std::string vlm_api_key;
  std::string vlm_emoji_model;
  std::string image_augmentation_mode = "full";
  std::string searxng_url;
  std::string searxng_api_key;
  std::string searxng_engines;
  std::string web_search_provider;
  std::string tavily_api_key;
  std::string serper_api_key;
  std::string exa_api_key;
  std::string web_search_url;
  std::string web_search_api_key;
  std::string default_recall_mode = std::string(DEFAULT_RECALL_MODE);
  std::string bm25_index_backend = "none";
  std::string bm25_index_path;
  std::string isearch_default_source;
  std::string nlp_backend = "rjieba";
  std::string system_prompt_extra;
  std::int64_t embed_dim = 1024;
  std::int64_t rerank_cap = 100;
  // Validates and normalises the record (bounds of rerank_batch_size,
  // mem_llm_min_interval_s and mem_assistant_role_weight; embedding_url and
  // llm_api_format normalised). Runs at the end of every construction from
  // configuration and of every copy_with; throws ConfigurationError.
  void post_init();

  // Capability probes: whether a model-backed capability is configured, answered
  // from the fields alone (never by contacting an endpoint). A field is "set" when it
  // is non-empty after trimming. Each read recomputes from the record.
  bool has_llm() const;
  bool has_embedding() const;
  bool has_rerank() const;
  bool has_ocr() const;
  bool has_vlm() const;  // the shared language-model endpoint does not count
  bool has_decision_judge() const;
  bool has_qmd() const;  // qmd_model_name set and llm_url on this machine
  // A web search provider resolves (web_search_provider.h); a provider selected
  // without its credential does not count.
  bool has_web_search() const;
  // nlp_backend names a recognised word-segmentation backend; both are built into
  // this program, so a recognised name is an installed one.
  bool has_nlp() const;
  // The model or endpoint a capability uses once its fallbacks apply.
  std::string effective_final_rerank_model() const;  // else rerank_model as stored
  std::string vlm_effective_model() const;
  std::string vlm_effective_url() const;
  std::string vlm_emoji_effective_model() const;

  // Credential routes: the key one request to a capability sends. A capability's
  // own key; else, for the routes that may inherit it, the shared LLM key when the
  // endpoint shares the origin of llm_url; else the global api_key; else the
  // placeholder "dur-ovavar", which is no credential. `capability` must be a row
  // of CREDENTIAL_ROUTES (std::out_of_range otherwise).
  std::string credential_for(std::string_view endpoint, std::string_view explicit_key = "",
                             bool inherit_shared = false) const;
  std::string request_api_key(std::string_view capability) const;
  std::string embedding_request_api_key() const { return request_api_key("embedding"); }
  std::string llm_request_api_key() const { return request_api_key("llm"); }
  std::string ocr_request_api_key() const { return request_api_key("ocr"); }
  std::string rerank_request_api_key() const { return request_api_key("rerank"); }
  std::string vlm_request_api_key() const { return request_api_key("vlm"); }
  // The key of the web search provider in force, "" when none is configured. Web
  // search is no credential route: neither the global key nor the placeholder.
  std::string web_search_request_api_key() const;

  // Vets a proposed configuration write before it is stored: builds a record from
  // the code defaults and the candidate values alone (a change without a value is a
  // deletion and is left out) and lets its ConfigurationError through unchanged.
  // Nothing is read or stored; a change set of deletions only always passes.
  static void validate_candidate_env(const EnvChanges& values);

  // A copy with some fields replaced by `edit`, validated again.
  Settings copy_with(const std::function<void(Settings&)>& edit) const;

  // Field table in declaration order (65 entries); lookup by field name.
  static std::span<const FieldInfo> fields();
  static const FieldInfo* find_field(std::string_view name);
  // "KAVRI_" + the field name with ASCII letters raised.
  static std::string variable_of(std::string_view field_name);
  // The 65 variables of the fields.
  static const std::set<std::string, std::less<>>& environment_names();
  // ~/.kavrirc, fixed the first time it is asked for.
  static const std::filesystem::path& USER_CONFIG_DIR();
  // The eight capability routes, in order.
  static std::span<const CredentialRoute> CREDENTIAL_ROUTES();

  // Builds from `resolved_env` when given (taken as is: no file read, `root` unused),
  // else from EnvLayers::load(root).resolve(). Logs the OPENAI_* fallback at INFO.
  static Settings from_env(const std::optional<std::filesystem::path>& root = std::nullopt,
                           const EnvMap* resolved_env = nullptr);
  // Builds from one resolved map and logs nothing.
  static Settings from_resolved(const EnvMap& active_env);

  // True only when from_resolved filled the LLM triple from OPENAI_*.
  bool llm_from_openai_fallback() const { return llm_from_openai_fallback_; }

  // The user file ~/.kavrirc/.env parsed with expansion on (defined with the layers).
  static EnvAssignments user_env_values();
  // Copies the user file's values into the process environment without overriding.
  static void load_user_env();
  // load_user_env, then the OPENAI_* fallback switched off in every layer.
  static void load_benchmark_env();

  bool operator==(const Settings&) const = default;

 private:
  bool llm_from_openai_fallback_ = false;
};

// One user-facing field as the configuration editors show it: its default is the
// code default rendered as text ("True"/"False" for a boolean), its group "Other"
// and description "" when the field has no metadata.
struct SettingsSchemaEntry {
  std::string name;
  std::string env_name;
  std::string type;
  std::string default_value;
  std::string group;
  bool sensitive = false;
  std::string desc;
  bool operator==(const SettingsSchemaEntry&) const = default;
};
// The 47 user-visible fields in declaration order; a new list on every call.
std::vector<SettingsSchemaEntry> get_settings_schema();

// The first candidate that is non-blank, trimmed; the placeholder "dur-ovavar",
// which is no credential, when none is, so that a client that insists on a key
// always has one. The last step of every capability's key chain.
std::string resolve_api_key(std::initializer_list<std::string_view> candidates);

// The credential origin of an endpoint URL: (scheme, host, port), the port
// defaulting to 80 for http and 443 for https; none for a blank or unparsable
// URL or one without a scheme or host.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::optional<int> port;
  bool operator==(const UrlOrigin&) const = default;
};
std::optional<UrlOrigin> url_origin(std::string_view url);
// Two blank endpoints share an origin; an endpoint without an origin shares none.
bool shares_origin(std::string_view url, std::string_view other);

// One credentialed route of a resolved configuration: the variable that holds its
// own key, the endpoint it sends to (trimmed; "" when none), the key it actually
// sends after every fallback, and the variable whose value supplied the endpoint
// ("" when none did: a built-in default is nobody's endpoint). Carries a key value:
// in memory only, never reported.
struct CredentialRequest {
  std::string key_env;
  std::string endpoint;
  std::string key;
  std::string url_env;
  bool operator==(const CredentialRequest&) const = default;
};
// Route name -> request, in route order: the eight CREDENTIAL_ROUTES, then
// final_sort (only when KAVRI_LLM_FINAL_SORT_URL is non-blank or
// KAVRI_LLM_FINAL_SORT_API_KEY is present, even empty), searxng and web_search.
using CredentialRequests = std::vector<std::pair<std::string, CredentialRequest>>;
// The routes of `settings`, which was built from `env`.
CredentialRequests credential_requests(const Settings& settings, const EnvMap& env);

// The only place a raw variable string becomes a typed value; throws
// ConfigurationError "<VAR> must be an integer, got '<raw>'" (or "must be a number").
FieldValue coerce_env_setting(std::string_view field_name, FieldType field_type, std::string_view raw);

// "auto", "chat" or "responses"; anything else is "auto".
std::string normalize_llm_api_format(std::string_view value);

// Process-level switches, read from the process environment at the time of the
// call. Never fail: a malformed, non-finite or out-of-range value gives the default
// and one warning on kavri.config.
bool env_bool(std::string_view name, bool default_value);
std::int64_t env_int(std::string_view name, std::int64_t default_value,
                     std::optional<std::int64_t> minimum = std::nullopt,
                     std::optional<std::int64_t> maximum = std::nullopt);
double env_float(std::string_view name, double default_value, std::optional<double> minimum = std::nullopt,
                 std::optional<double> maximum = std::nullopt);

namespace detail {
// Whether the URL's host is exactly localhost, 127.0.0.1 or ::1 (case-insensitive);
// false for an empty or unparsable URL.
bool is_loopback_endpoint(std::string_view url);
// Tests point the user configuration directory elsewhere before anything reads it.
void set_user_config_dir_for_testing(const std::filesystem::path& dir);
}  // namespace detail

}  // namespace kavri::config
