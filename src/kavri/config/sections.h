// The search configuration record Config and its mode presets.
//
// Config is the internal tuning of one search: weights, budgets, switches and time
// limits for local search (search), web search and the shared remote retrieval
// pipeline (web_search), reranking (rerank) and the background watcher (watch). It
// holds no endpoint, model route or credential (those live in Settings) and has no
// file or wire form. The search entry points build one per request with
// load_config, apply a mode preset with apply_mode_preset, and may then override
// fields from the request's own environment, leaving alone every search field named
// in search.cli_explicit because a flag on the command line outranks configuration.
// The management server checks a requested mode with validate_mode; the command line
// and the server find the mode of a request that names none with
// resolve_default_recall_mode.
//
// How a record gets its values: a few operational fields of SearchConfig,
// WebSearchConfig and WatchConfig follow KAVRI_* variables of the process
// environment. `X::from_env()` reads them in field order through env_int, env_float
// and env_bool at the moment it is called (a bad value gives the default and one
// warning, never an error); Config::from_env and load_config build every section
// that way. A record built directly (`SearchConfig s;` then `s.top_k = 5;`) holds
// the built-in defaults and the values the caller assigns and reads nothing, so a
// value given by the caller is never replaced by a variable. Ranking weights never follow a variable: they change with
// the code and with the mode presets.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/config/local_model_policy.h"
#include "kavri/config/query_policy.h"
#include "kavri/config/web_providers.h"

namespace kavri::config {

// Default time limit of one ripgrep run, in seconds; ripgrep callers take it as theirs.
inline constexpr std::int64_t RIPGREP_TIMEOUT_DEFAULT_SEC = 120;
// Highest accepted file and chunk budgets of the ultra feedback second pass.
inline constexpr std::int64_t NOINDEX_ULTRA_FEEDBACK_MAX_FILES_LIMIT = 200;
inline constexpr std::int64_t NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS_LIMIT = 320;

struct GeneralConfig {
  // The active search mode; a mode preset writes its own name here.
  std::string mode = "normal";
  // The user's --include patterns; one that matches a built-in exclusion cancels it.
  std::vector<std::string> include_patterns;

  bool operator==(const GeneralConfig&) const = default;
};

struct IndexConfig {
  std::int64_t max_file_size = 10485760;  // bytes: largest file candidate building reads
  std::int64_t batch_size = 32;
  std::vector<std::string> exclude_patterns;
  bool conversion_cache = true;

  bool operator==(const IndexConfig&) const = default;
};

// Tuning of local search. Fields prefixed noindex_ tune the index-free pipeline; the
// one indexed_ field serves the remote retrieval pipeline of web and internal
// sources. Fields marked with a variable are read by from_env(); time limits are in
// seconds.
struct SearchConfig {
  // Names of the fields an explicit command-line flag set for this invocation.
  std::set<std::string> cli_explicit;
  std::int64_t top_k = 10;
  bool rerank = true;  // every mode preset sets it
  std::int64_t noindex_max_candidate_files = 200;
  // Share of the file budget kept for declared-field matches; 0 turns that lane off.
  double noindex_declared_field_admission_ratio = 0.0;
  bool noindex_judge_declared_fields = false;
  std::int64_t noindex_max_candidate_chunks = 320;
  // KAVRI_NOINDEX_PLANNING_TIMEOUT_S (>= 0.1), defaulting to KAVRI_WEB_LLM_TIMEOUT_S
  // (30.0, >= 0.1).
  double noindex_planning_timeout_s = 30.0;
  std::int64_t noindex_window_lines = 20;        // KAVRI_NOINDEX_WINDOW_LINES, 0..500
  bool noindex_preserve_fenced_blocks = false;   // KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS
  std::int64_t noindex_rg_timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  std::int64_t noindex_rg_expand_factor_nlp = 5;
  std::int64_t noindex_rg_expand_factor_aux = 4;
  bool noindex_use_rerank = true;
  bool noindex_qmd_expand = false;
  bool noindex_embed_rerank = false;
  std::int64_t noindex_embed_cap = 256;
  bool noindex_embed_phase1_channel = false;
  bool noindex_embed_rrf = false;
  double noindex_embed_rrf_weight = 0.5;
  bool noindex_embed_cascade = false;
  double noindex_embed_channel_w_doc = 1.0;
  double noindex_embed_channel_w_code = 1.0;
  bool noindex_ultra_feedback_enabled = false;        // KAVRI_NOINDEX_ULTRA_FEEDBACK
  bool noindex_normal_bridge_enabled = true;          // KAVRI_NOINDEX_NORMAL_BRIDGE
  bool code_localizer_enabled = true;                 // KAVRI_CODE_LOCALIZER
  bool noindex_ultra_evidence_state_enabled = true;   // KAVRI_NOINDEX_ULTRA_EVIDENCE_STATE
  bool noindex_grounded_intent_enabled = true;        // KAVRI_NOINDEX_GROUNDED_INTENT
  bool noindex_corpus_regime_enabled = true;          // KAVRI_NOINDEX_CORPUS_REGIME
  std::int64_t noindex_ultra_feedback_seed_top_k = 10;  // KAVRI_NOINDEX_ULTRA_FEEDBACK_SEED_TOP_K, 1..100
  std::int64_t indexed_ultra_feedback_seed_top_k = 10;  // KAVRI_INDEXED_ULTRA_FEEDBACK_SEED_TOP_K, 1..100
  bool noindex_ultra_feedback_adaptive_seed = true;     // KAVRI_NOINDEX_ULTRA_FEEDBACK_ADAPTIVE_SEED
  double noindex_ultra_feedback_prior_weight = 0.2;     // KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT, 0..0.5
  double noindex_ultra_second_pass_timeout_s = 30.0;    // KAVRI_NOINDEX_ULTRA_SECOND_PASS_TIMEOUT_S, >= 0.1
  double noindex_llm_final_sort_timeout_s = 30.0;       // KAVRI_LLM_FINAL_SORT_TIMEOUT_S, >= 0.1
  std::int64_t noindex_ultra_feedback_max_files = 120;  // KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES, 1..200
  std::int64_t noindex_ultra_feedback_max_chunks = 80;  // KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS, 1..320
  bool noindex_source_metadata_enabled = false;         // KAVRI_NOINDEX_SOURCE_METADATA
  // Plan weights before a mode preset; every preset replaces them (fast keeps
  // hyde_kw_weight).
  double llm_kw_weight = 0.2;
  double english_weight = 0.0;
  double hyde_kw_weight = 0.0;
  double phrase_weight = 0.0;
  bool query_llm_channels_enabled = true;
  // "document" or "skill"; another text is not refused here but fails at the next
  // query_policy() call.
  std::string query_expansion_target = "document";
  std::int64_t rrf_k = 64;
  double rerank_min_score = 0.15;  // raw reranker score floor of the weak-evidence gate
  double autocut_epsilon = 0.01;
  bool code_mode = false;
  std::string code_lang = "go";
  bool rg_rank_enabled = true;
  std::int64_t rg_rank_cluster_gap = 20;
  std::int64_t rg_rank_max_clusters = 10000;
  // The three cluster-ranking weights sum to 1.0.
  double rg_rank_w_bm25 = 0.5;
  double rg_rank_w_coverage = 0.35;
  double rg_rank_w_proximity = 0.15;

  // The built-in defaults with the variable-backed fields read now, in field order.
  static SearchConfig from_env();

  // The policy of query_expansion_target, asked anew on every call (nothing cached
  // in the record). Throws rt::ValueError for a target other than "document" or
  // "skill".
  const kavri::query_policy::QueryPolicy& query_policy() const;

  bool operator==(const SearchConfig&) const = default;
};

// Tuning of web search and of the remote retrieval pipeline shared by web and
// internal searches. Weights have no variable, so two runs whose recorded variable
// overrides agree also order their results alike.
struct WebSearchConfig {
  double w_nlp = 0.3;
  double w_expand_each = 0.2;
  double w_english = 0.1;
  double w_hyde = 0.1;
  double w_reasoning = 0.1;
  double doc_prior_weight = 0.15;
  // The three finalize shares sum to 1.0.
  double finalize_model_w = 0.6;
  double finalize_prerank_w = 0.25;
  double finalize_rrf_w = 0.15;
  std::int64_t max_results_per_plan = 30;   // KAVRI_WEB_MAX_RESULTS_PER_PLAN, >= 1
  std::int64_t max_parallel_plans = 8;      // KAVRI_WEB_MAX_PARALLEL_PLANS, >= 1
  std::int64_t rerank_cap = 100;            // KAVRI_WEB_RERANK_CAP, >= 1
  double llm_timeout_s = 30.0;              // KAVRI_WEB_LLM_TIMEOUT_S, >= 0.1
  double provider_timeout_s = 20.0;         // KAVRI_WEB_PROVIDER_TIMEOUT_S, >= 0.1
  double fast_request_budget_s = 12.0;      // KAVRI_WEB_FAST_BUDGET_S, >= 0.1
  double normal_request_budget_s = 30.0;    // KAVRI_WEB_NORMAL_BUDGET_S, >= 0.1
  double ultra_request_budget_s = 40.0;     // KAVRI_WEB_ULTRA_BUDGET_S, >= 0.1
  std::int64_t fast_max_plans = 1;
  std::int64_t normal_max_plans = 4;        // also the plan count of ultra
  std::int64_t fast_rerank_cap = 20;
  std::int64_t normal_rerank_cap = 100;     // KAVRI_WEB_NORMAL_RERANK_CAP, >= 1
  std::int64_t ultra_rerank_cap = 100;      // KAVRI_WEB_ULTRA_RERANK_CAP, >= 1

  static WebSearchConfig from_env();

  // Mode lookups compare exactly ("fast", "normal", "ultra"; case-sensitive, no
  // trimming) and read the fields at the time of the call.
  // Any other mode gets the general rerank_cap.
  std::int64_t rerank_cap_for(std::string_view mode) const;
  // Any other mode throws rt::ValueError "Invalid web search mode: <mode>".
  double request_budget_s_for(std::string_view mode) const;
  // Ultra uses normal_max_plans. Any other mode throws like request_budget_s_for.
  std::int64_t max_plans_for(std::string_view mode) const;
  // The plan fan-out used with one provider: max_parallel_plans, narrowed (never
  // widened, never below 1) by the provider's policy while max_results_per_plan is
  // above the policy's threshold. The dispatch and benchmark records use this value.
  std::int64_t max_parallel_plans_for(std::string_view provider_name) const;

  bool operator==(const WebSearchConfig&) const = default;
};

// Tuning of the background watcher that keeps registered projects prepared.
struct WatchConfig {
  bool enabled = true;  // when false the watcher does not start
  double debounce_s = 2.0;
  double max_wait_s = 30.0;
  double poll_interval_s = 3600.0;
  bool nightly_full_enabled = true;       // KAVRI_WATCH_NIGHTLY_FULL_ENABLED
  std::int64_t nightly_full_hour = 3;     // KAVRI_WATCH_NIGHTLY_FULL_HOUR, 0..23, local time
  std::int64_t nightly_full_minute = 0;   // KAVRI_WATCH_NIGHTLY_FULL_MINUTE, 0..59

  static WatchConfig from_env();

  bool operator==(const WatchConfig&) const = default;
};

struct RerankConfig {
  // Taken from the default local model policy, which is fixed once per process, so
  // every record has the same default.
  std::string model = local_model_policy::DEFAULT_LOCAL_MODEL_POLICY().rerank_model;
  std::int64_t top_k = 20;

  bool operator==(const RerankConfig&) const = default;
};

struct Config {
  GeneralConfig general;
  IndexConfig index;
  SearchConfig search;
  WebSearchConfig web_search;
  RerankConfig rerank;
  WatchConfig watch;

  // The six sections in field order, each section's variables read now.
  static Config from_env();

  bool operator==(const Config&) const = default;
};

// ---- Modes and presets ----------------------------------------------------------

// The public modes, in the order messages list them.
inline constexpr std::array<std::string_view, 3> MODE_SEQUENCE = {"fast", "normal", "ultra"};
// The values the default recall mode may take.
inline constexpr std::array<std::string_view, 3> DEFAULT_RECALL_MODE_SEQUENCE = {"fast", "normal", "ultra"};
// The set of MODE_SEQUENCE ("noindex" is a preset but not a mode a user may name).
const std::set<std::string, std::less<>>& VALID_MODES();

// A preset value: every weight is a double, `rerank` a flag.
using PresetValue = std::variant<double, bool>;
// Field name -> value, in table order.
using PresetFields = std::vector<std::pair<std::string, PresetValue>>;
// Section name -> fields, in table order.
using ModePreset = std::vector<std::pair<std::string, PresetFields>>;

// Returns `mode` when it is a public mode (exact comparison); otherwise throws
// rt::ValueError "Invalid mode '<mode>'. Must be one of: fast, normal, ultra".
std::string validate_mode(std::string_view mode);

// Trimmed and lower-cased `raw` when it names a mode; "normal" for no value or blank
// text; "normal" with a warning on kavri.config for anything else. Never throws.
std::string normalize_default_recall_mode(std::optional<std::string_view> raw);

// The normalised default_recall_mode of `settings` when given (nothing else is read,
// `root` is ignored), else of Settings::from_env(root). A ConfigurationError of
// building the settings reaches the caller unchanged.
std::string resolve_default_recall_mode(const std::optional<std::filesystem::path>& root = std::nullopt,
                                        const Settings* settings = nullptr);

// The table's own entry for one of the presets noindex, fast, normal, ultra (exact
// comparison); otherwise throws rt::ValueError
// "Unknown mode: '<mode>'. Must be one of ['noindex', 'fast', 'normal', 'ultra']".
const ModePreset& get_mode_preset(std::string_view mode);

// Writes `mode` into config.general.mode and the preset's values over the named
// search fields (cli_explicit is neither read nor changed); returns `config`. An
// unknown mode throws as get_mode_preset does, before anything is written.
Config& apply_mode_preset(Config& config, std::string_view mode);

// A new record with every section at its defaults, variables read now (one new record
// per call). `root` is required by the callers' contract but not used.
Config load_config(const std::filesystem::path& root);

namespace detail {
// The narrowing step of WebSearchConfig::max_parallel_plans_for for a given policy.
std::int64_t parallel_plans_under_policy(const WebSearchConfig& config,
                                         const web_providers::WebProviderPolicy& policy);
}  // namespace detail

}  // namespace kavri::config
