/*
 * Builds the search configuration record and adjusts it to a mode. The from_env() methods start
 * from a default-constructed section and pass a field's current value as the fallback for its
 * variable, the planning timeout excepted, so defaults are kept in the struct declarations.
 * Config::from_env chains them and load_config returns the result. apply_mode_preset then copies
 * named values from a fixed table into that record through member pointers; it belongs after
 * loading, because loading returns a new record without any preset. Unknown mode names are refused
 * by validate_mode and get_mode_preset, but normalize_default_recall_mode replaces them with the
 * default.
 */
#include "kavri/config/sections.h"

#include <algorithm>
#include <type_traits>

#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::config {
namespace {

const rt::log::Logger& logger() {
  // A function-local static is built on first use, so a call made during another file's static
  // initialisation still gets a constructed logger.
  static const rt::log::Logger log = rt::log::get_logger("kavri.config");
  return log;
}

// Marked noreturn so that request_budget_s_for and max_plans_for can end with this call and need
// no return value after it.
[[noreturn]] void invalid_web_search_mode(std::string_view mode) {
  throw rt::ValueError("Invalid web search mode: " + std::string(mode));
}

using SearchMember = std::variant<double SearchConfig::*, bool SearchConfig::*>;

// The search fields a preset may write. Presets only name fields listed here, which
// a test checks against the preset table.
std::optional<SearchMember> preset_search_member(std::string_view field) {
  // The result is a pointer to a member, not to a value: set_search_field applies it to whichever
  // record it was given. The variant alternative carries the field's type, double for the weights
  // and bool for rerank. An unlisted name gives nullopt, which set_search_field turns into a
  // KeyError, so a new preset field needs a line here.
  if (field == "llm_kw_weight") return &SearchConfig::llm_kw_weight;
  if (field == "english_weight") return &SearchConfig::english_weight;
  if (field == "hyde_kw_weight") return &SearchConfig::hyde_kw_weight;
  if (field == "phrase_weight") return &SearchConfig::phrase_weight;
  if (field == "rerank") return &SearchConfig::rerank;
  return std::nullopt;
}

void set_search_field(SearchConfig& search, std::string_view field, const PresetValue& value) {
  auto member = preset_search_member(field);
  if (!member) throw rt::KeyError("SearchConfig has no preset field " + rt::pyfmt::py_repr(field));
  // Visits the member pointer and the value together, so the body is compiled for all four
  // pairings of double and bool.
  std::visit(
      [&](auto ptr, auto v) {
        using Field = std::remove_reference_t<decltype(search.*ptr)>;
        // Without this test the mixed pairs would compile too, because C++ converts between double
        // and bool: a weight of 0.12 written to rerank would silently become true. Such a pair
        // raises a TypeError instead.
        if constexpr (std::is_same_v<Field, decltype(v)>) {
          search.*ptr = v;
        } else {
          throw rt::TypeError("preset value of " + std::string(field) + " has the wrong type");
        }
      },
      *member, value);
}

// Preset name -> preset, in table order. Built once; nothing changes it afterwards.
const std::vector<std::pair<std::string, ModePreset>>& mode_presets() {
  // get_mode_preset returns references into this vector, so its entries must stay in place for the
  // life of the process. A vector, unlike a map, also keeps the written order, which the
  // unknown-mode message shows.
  static const std::vector<std::pair<std::string, ModePreset>> presets = [] {
    // Shared by the noindex and normal entries below, so a change here moves both.
    const PresetFields normal = {{"llm_kw_weight", 0.12},
                                 {"english_weight", 0.08},
                                 {"hyde_kw_weight", 0.13},
                                 {"phrase_weight", 0.1},
                                 {"rerank", true}};
    // fast has no hyde_kw_weight entry: applying it keeps the record's value.
    const PresetFields fast = {
        {"llm_kw_weight", 0.0}, {"english_weight", 0.0}, {"phrase_weight", 0.15}, {"rerank", true}};
    const PresetFields ultra = {{"llm_kw_weight", 0.1},
                                {"english_weight", 0.1},
                                {"hyde_kw_weight", 0.12},
                                {"phrase_weight", 0.1},
                                {"rerank", true}};
    return std::vector<std::pair<std::string, ModePreset>>{
        {"noindex", {{"search", normal}}},
        {"fast", {{"search", fast}}},
        {"normal", {{"search", normal}}},
        {"ultra", {{"search", ultra}}},
    };
  }();
  return presets;
}

}  // namespace

// ---- Sections ---------------------------------------------------------------------

SearchConfig SearchConfig::from_env() {
  // Fields not assigned below, such as top_k, rrf_k and the plan weights, keep their declared
  // values whatever the environment holds.
  SearchConfig s;
  // The planning limit falls back to the web model time limit, not to a constant,
  // so one variable moves both when planning is not tuned on its own.
  const double web_llm_timeout_s = env_float("KAVRI_WEB_LLM_TIMEOUT_S", WebSearchConfig{}.llm_timeout_s, 0.1);
  // With KAVRI_WEB_LLM_TIMEOUT_S=45 and no planning variable this gives 45; a planning variable of
  // 10 gives 10 whatever the web limit is; with neither set it is 30, the default declared in
  // WebSearchConfig.
  s.noindex_planning_timeout_s = env_float("KAVRI_NOINDEX_PLANNING_TIMEOUT_S", web_llm_timeout_s, 0.1);
  s.noindex_window_lines = env_int("KAVRI_NOINDEX_WINDOW_LINES", s.noindex_window_lines, 0, 500);
  s.noindex_preserve_fenced_blocks =
      env_bool("KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS", s.noindex_preserve_fenced_blocks);
  s.noindex_ultra_feedback_enabled = env_bool("KAVRI_NOINDEX_ULTRA_FEEDBACK", s.noindex_ultra_feedback_enabled);
  s.noindex_normal_bridge_enabled = env_bool("KAVRI_NOINDEX_NORMAL_BRIDGE", s.noindex_normal_bridge_enabled);
  s.code_localizer_enabled = env_bool("KAVRI_CODE_LOCALIZER", s.code_localizer_enabled);
  s.noindex_ultra_evidence_state_enabled =
      env_bool("KAVRI_NOINDEX_ULTRA_EVIDENCE_STATE", s.noindex_ultra_evidence_state_enabled);
  s.noindex_grounded_intent_enabled = env_bool("KAVRI_NOINDEX_GROUNDED_INTENT", s.noindex_grounded_intent_enabled);
  s.noindex_corpus_regime_enabled = env_bool("KAVRI_NOINDEX_CORPUS_REGIME", s.noindex_corpus_regime_enabled);
  s.noindex_ultra_feedback_seed_top_k =
      env_int("KAVRI_NOINDEX_ULTRA_FEEDBACK_SEED_TOP_K", s.noindex_ultra_feedback_seed_top_k, 1, 100);
  s.indexed_ultra_feedback_seed_top_k =
      env_int("KAVRI_INDEXED_ULTRA_FEEDBACK_SEED_TOP_K", s.indexed_ultra_feedback_seed_top_k, 1, 100);
  s.noindex_ultra_feedback_adaptive_seed =
      env_bool("KAVRI_NOINDEX_ULTRA_FEEDBACK_ADAPTIVE_SEED", s.noindex_ultra_feedback_adaptive_seed);
  s.noindex_ultra_feedback_prior_weight =
      env_float("KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT", s.noindex_ultra_feedback_prior_weight, 0.0, 0.5);
  s.noindex_ultra_second_pass_timeout_s =
      env_float("KAVRI_NOINDEX_ULTRA_SECOND_PASS_TIMEOUT_S", s.noindex_ultra_second_pass_timeout_s, 0.1);
  // Deliberately without NOINDEX_: the older name is retired and refused by the layers.
  s.noindex_llm_final_sort_timeout_s =
      env_float("KAVRI_LLM_FINAL_SORT_TIMEOUT_S", s.noindex_llm_final_sort_timeout_s, 0.1);
  s.noindex_ultra_feedback_max_files = env_int("KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES",
                                               s.noindex_ultra_feedback_max_files, 1,
                                               NOINDEX_ULTRA_FEEDBACK_MAX_FILES_LIMIT);
  s.noindex_ultra_feedback_max_chunks = env_int("KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS",
                                                s.noindex_ultra_feedback_max_chunks, 1,
                                                NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS_LIMIT);
  s.noindex_source_metadata_enabled = env_bool("KAVRI_NOINDEX_SOURCE_METADATA", s.noindex_source_metadata_enabled);
  return s;
}

const kavri::query_policy::QueryPolicy& SearchConfig::query_policy() const {
  return kavri::query_policy::resolve_query_policy(query_expansion_target);
}

WebSearchConfig WebSearchConfig::from_env() {
  WebSearchConfig w;
  // Counts are held to at least 1 and times to at least 0.1 seconds, with no upper bound. The plan
  // counts, fast_rerank_cap and the ranking weights have no variable and keep their declared
  // values.
  w.max_results_per_plan = env_int("KAVRI_WEB_MAX_RESULTS_PER_PLAN", w.max_results_per_plan, 1);
  w.max_parallel_plans = env_int("KAVRI_WEB_MAX_PARALLEL_PLANS", w.max_parallel_plans, 1);
  // Independent of the per-mode caps: setting only this variable to 50 leaves normal and ultra at
  // 100 and changes what rerank_cap_for returns for other mode names.
  w.rerank_cap = env_int("KAVRI_WEB_RERANK_CAP", w.rerank_cap, 1);
  w.llm_timeout_s = env_float("KAVRI_WEB_LLM_TIMEOUT_S", w.llm_timeout_s, 0.1);
  w.provider_timeout_s = env_float("KAVRI_WEB_PROVIDER_TIMEOUT_S", w.provider_timeout_s, 0.1);
  w.fast_request_budget_s = env_float("KAVRI_WEB_FAST_BUDGET_S", w.fast_request_budget_s, 0.1);
  w.normal_request_budget_s = env_float("KAVRI_WEB_NORMAL_BUDGET_S", w.normal_request_budget_s, 0.1);
  w.ultra_request_budget_s = env_float("KAVRI_WEB_ULTRA_BUDGET_S", w.ultra_request_budget_s, 0.1);
  w.normal_rerank_cap = env_int("KAVRI_WEB_NORMAL_RERANK_CAP", w.normal_rerank_cap, 1);
  w.ultra_rerank_cap = env_int("KAVRI_WEB_ULTRA_RERANK_CAP", w.ultra_rerank_cap, 1);
  return w;
}

std::int64_t WebSearchConfig::rerank_cap_for(std::string_view mode) const {
  // With the defaults, fast gives 20 and normal and ultra give 100. An unlisted mode is no error
  // here because rerank_cap serves as a general answer; the budget and plan lookups have no such
  // field and throw.
  if (mode == "fast") return fast_rerank_cap;
  if (mode == "normal") return normal_rerank_cap;
  if (mode == "ultra") return ultra_rerank_cap;
  return rerank_cap;
}

double WebSearchConfig::request_budget_s_for(std::string_view mode) const {
  if (mode == "fast") return fast_request_budget_s;
  if (mode == "normal") return normal_request_budget_s;
  if (mode == "ultra") return ultra_request_budget_s;
  invalid_web_search_mode(mode);
}

std::int64_t WebSearchConfig::max_plans_for(std::string_view mode) const {
  if (mode == "fast") return fast_max_plans;
  if (mode == "normal" || mode == "ultra") return normal_max_plans;
  invalid_web_search_mode(mode);
}

std::int64_t WebSearchConfig::max_parallel_plans_for(std::string_view provider_name) const {
  // Only the policy lookup depends on the provider's name. The arithmetic is in the detail
  // function, which takes a policy directly and so can be called without a named provider.
  return detail::parallel_plans_under_policy(*this, web_providers::provider_policy(provider_name));
}

namespace detail {
std::int64_t parallel_plans_under_policy(const WebSearchConfig& config,
                                         const web_providers::WebProviderPolicy& policy) {
  std::int64_t cap = config.max_parallel_plans;
  // A policy without a plan cap leaves nothing to narrow, whatever the result depth.
  if (!policy.max_parallel_plans) return cap;
  // Acquisition depth, not the provider's name, is what makes a gateway contend.
  if (config.max_results_per_plan > policy.parallel_cap_above_results) {
    // With 8 parallel plans and 30 results per plan, a policy cap of 3 above 20 results gives 3. A
    // cap of 12 leaves 8, since min only narrows, and a cap of 0 counts as 1 so that a plan can
    // still run. At exactly 20 results the test above is false and 8 stands.
    cap = std::min(cap, std::max<std::int64_t>(1, *policy.max_parallel_plans));
  }
  return cap;
}
}  // namespace detail

WatchConfig WatchConfig::from_env() {
  WatchConfig w;
  w.nightly_full_enabled = env_bool("KAVRI_WATCH_NIGHTLY_FULL_ENABLED", w.nightly_full_enabled);
  // Hour and minute fall back separately: an unreadable hour with a minute of 30 gives 3:30.
  w.nightly_full_hour = env_int("KAVRI_WATCH_NIGHTLY_FULL_HOUR", w.nightly_full_hour, 0, 23);
  w.nightly_full_minute = env_int("KAVRI_WATCH_NIGHTLY_FULL_MINUTE", w.nightly_full_minute, 0, 59);
  return w;
}

Config Config::from_env() {
  Config c;
  // The general, index and rerank sections have no variables and keep their defaults.
  // KAVRI_WEB_LLM_TIMEOUT_S is read by both of the next two calls, as the planning fallback and as
  // the web limit, so the two agree only if the environment does not change in between.
  c.search = SearchConfig::from_env();
  c.web_search = WebSearchConfig::from_env();
  c.watch = WatchConfig::from_env();
  return c;
}

// ---- Modes and presets ------------------------------------------------------------

const std::set<std::string, std::less<>>& VALID_MODES() {
  // The transparent std::less<> lets validate_mode look up a string_view without building a
  // std::string. The set sorts its members, so the error message takes its order from
  // MODE_SEQUENCE.
  static const std::set<std::string, std::less<>> modes(MODE_SEQUENCE.begin(), MODE_SEQUENCE.end());
  return modes;
}

std::string validate_mode(std::string_view mode) {
  if (VALID_MODES().contains(mode)) return std::string(mode);
  throw rt::ValueError("Invalid mode '" + std::string(mode) +
                       "'. Must be one of: " + rt::text::join(", ", MODE_SEQUENCE));
}

std::string normalize_default_recall_mode(std::optional<std::string_view> raw) {
  // A missing value is treated as blank text, so both give the default without a warning. " Ultra
  // " becomes "ultra" and is returned in that form.
  const std::string value = rt::text::lower(rt::text::strip(raw.value_or("")));
  if (value.empty()) return std::string(DEFAULT_RECALL_MODE);
  // The value is non-empty from here on, so raw must hold something; that makes *raw valid in the
  // warning. The preset name noindex is not in this sequence and ends there too.
  for (std::string_view mode : DEFAULT_RECALL_MODE_SEQUENCE) {
    if (value == mode) return value;
  }
  // The raw text exactly as received, so a stray blank or letter case shows.
  logger().warning("{}", rt::pyfmt::percent_format("Ignoring invalid KAVRI_DEFAULT_RECALL_MODE=%r, using %s",
                                                   {*raw, DEFAULT_RECALL_MODE}));
  return std::string(DEFAULT_RECALL_MODE);
}

std::string resolve_default_recall_mode(const std::optional<std::filesystem::path>& root,
                                        const Settings* settings) {
  // Both paths go through the normaliser, so the caller gets fast, normal or ultra from either
  // source.
  if (settings) return normalize_default_recall_mode(settings->default_recall_mode);
  const Settings built = Settings::from_env(root);
  return normalize_default_recall_mode(built.default_recall_mode);
}

const ModePreset& get_mode_preset(std::string_view mode) {
  const auto& presets = mode_presets();
  for (const auto& [name, preset] : presets) {
    if (name == mode) return preset;
  }
  // Collected from the table itself, and only after the lookup has failed, so the message follows
  // the presets without a second list.
  std::vector<std::string> names;
  for (const auto& entry : presets) names.push_back(entry.first);
  throw rt::ValueError("Unknown mode: " + rt::pyfmt::py_repr(mode) + ". Must be one of " +
                       rt::pyfmt::py_repr(names));
}

Config& apply_mode_preset(Config& config, std::string_view mode) {
  const ModePreset& preset = get_mode_preset(mode);
  // The name is copied into its own string first, so mode may even be a view of
  // config.general.mode.
  config.general.mode = std::string(mode);
  for (const auto& [section, fields] : preset) {
    // Every preset names only the search section.
    if (section != "search") throw rt::KeyError("Config has no preset section " + rt::pyfmt::py_repr(section));
    // Only the named fields change, so the outcome depends on what the record held: fast on a new
    // record leaves hyde_kw_weight at 0.0, but fast applied after ultra leaves it at 0.12. A
    // caller's own value for a named field has to be assigned after this step or it is
    // overwritten.
    for (const auto& [field, value] : fields) set_search_field(config.search, field, value);
  }
  return config;
}

Config load_config([[maybe_unused]] const std::filesystem::path& root) { return Config::from_env(); }

}  // namespace kavri::config
