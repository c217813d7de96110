// The KAVRI_* search overrides of a request's resolved environment, and the
// request-scoped switch that turns persistent caches off.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

// The function-local static is built on the first call and reused after it, so a warning does not
// depend on the order in which globals of different source files are initialised.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

// Callers pass the value as it stood in the environment, not the stripped copy they test, so the
// log shows the text that was really set.
void warn_invalid(std::string_view name, const std::string& raw) {
  logger().warning("Ignoring invalid {}={}", name, rt::pyfmt::py_repr(raw));
}

// Needed because strtoll and strtod stop at an underscore. Run it after the literal check: it
// would also turn the malformed "1__0" into "10".
std::string without_underscores(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// The integer literal forms int() accepts: a sign, digits, single underscores
// between digits.
const rt::re::Pattern& int_literal() {
  static const rt::re::Pattern p = rt::re::compile(R"([+-]?\d(?:_?\d)*)", rt::re::Flags::ASCII);
  return p;
}

// The real literal forms float() accepts, infinities and NaN included.
const rt::re::Pattern& float_literal() {
  static const rt::re::Pattern p = rt::re::compile(
      R"([+-]?(?:(?:\d(?:_?\d)*(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:e[+-]?\d(?:_?\d)*)?|inf(?:inity)?|nan))",
      rt::re::Flags::ASCII | rt::re::Flags::IGNORECASE);
  return p;
}

// Keeps an unset variable (none) apart from one set to the empty string, a difference
// env_bool_override depends on.
std::optional<std::string> raw_of(const ResolvedEnv& env, std::string_view name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Gives three outcomes: true, false, or none when the variable is unset or unreadable, so the
// caller can leave the setting alone. Case and outer whitespace do not matter: " ON " is true,
// while "maybe" logs a warning and gives none.
std::optional<bool> env_bool_override(std::string_view name, const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  const std::string value = rt::text::lower(rt::text::strip(*raw));
  if (value == "true" || value == "1" || value == "yes" || value == "on") return true;
  // Empty or blank text means false here, so exporting a switch with no value turns it off. The
  // number parsers below reject the same text with a warning.
  if (value.empty() || value == "false" || value == "0" || value == "no" || value == "off") return false;
  warn_invalid(name, *raw);
  return std::nullopt;
}

// Returns a value only after the literal form, the 64-bit range and the bounds have all been
// passed. Bounds are inclusive, and a value outside them is dropped, not clamped: with a maximum
// of 500, "501" gives none and the setting keeps what it had.
std::optional<std::int64_t> env_int_override(std::string_view name, const std::optional<std::string>& raw,
                                             std::optional<std::int64_t> minimum, std::optional<std::int64_t> maximum) {
  if (!raw) return std::nullopt;
  const std::string text = rt::text::strip(*raw);
  // The whole text has to match, since strtoll alone would read "12abc" as 12 and an empty text as
  // 0.
  if (!int_literal().fullmatch(text)) {
    warn_invalid(name, *raw);
    return std::nullopt;
  }
  const std::string digits = without_underscores(text);
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number look out of range.
  errno = 0;
  char* end = nullptr;
  // The base is fixed at 10, so "010" is 10 and not octal 8.
  const long long value = std::strtoll(digits.c_str(), &end, 10);
  // On overflow strtoll returns the nearest limit, so errno is what tells 9223372036854775808 from
  // a genuine 9223372036854775807.
  if (errno == ERANGE || end != digits.c_str() + digits.size()) {
    warn_invalid(name, *raw);  // beyond what a setting can hold
    return std::nullopt;
  }
  if (minimum && value < *minimum) {
    logger().warning("Ignoring {}={} below minimum {}", name, rt::pyfmt::py_repr(*raw), *minimum);
    return std::nullopt;
  }
  if (maximum && value > *maximum) {
    logger().warning("Ignoring {}={} above maximum {}", name, rt::pyfmt::py_repr(*raw), *maximum);
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// Follows the same steps as env_int_override, with the finite check in place of the overflow
// check.
std::optional<double> env_float_override(std::string_view name, const std::optional<std::string>& raw,
                                         std::optional<double> minimum, std::optional<double> maximum) {
  if (!raw) return std::nullopt;
  const std::string text = rt::text::strip(*raw);
  if (!float_literal().fullmatch(text)) {
    warn_invalid(name, *raw);
    return std::nullopt;
  }
  const std::string literal = without_underscores(text);
  // The literal was checked above, so strtod reads all of it.
  const double value = std::strtod(literal.c_str(), nullptr);
  // The literal pattern lets "inf" and "nan" through, and "1e999" overflows to infinity. All are
  // refused here, before the bounds, because NaN compares false with both limits and would pass
  // them.
  if (!std::isfinite(value)) {
    warn_invalid(name, *raw);
    return std::nullopt;
  }
  if (minimum && value < *minimum) {
    logger().warning("Ignoring {}={} below minimum {:.3f}", name, rt::pyfmt::py_repr(*raw), *minimum);
    return std::nullopt;
  }
  if (maximum && value > *maximum) {
    logger().warning("Ignoring {}={} above maximum {:.3f}", name, rt::pyfmt::py_repr(*raw), *maximum);
    return std::nullopt;
  }
  return value;
}

// Edits config in place. Fields of the search section listed in cli_explicit keep their value; the
// others take each override that parses.
void apply_search_env_overrides(config::Config& config, const ResolvedEnv& resolved_env) {
  const std::set<std::string> explicit_fields = config.search.cli_explicit;
  config::SearchConfig& search = config.search;
  // The name is what gets looked up in cli_explicit and the member pointer is what gets written,
  // so both must denote the same field or the wrong setting is protected.
  auto set_search = [&](std::string_view attr_name, auto config::SearchConfig::*field, auto value) {
    if (explicit_fields.count(std::string(attr_name)) != 0) return;
    search.*field = value;
  };
  using S = config::SearchConfig;

  // A new switch needs one row here: the variable, the field name as cli_explicit spells it, and
  // the member.
  const struct {
    const char* variable;
    const char* field;
    bool S::*member;
  } bools[] = {
      {"KAVRI_NOINDEX_QMD_EXPAND", "noindex_qmd_expand", &S::noindex_qmd_expand},
      {"KAVRI_CODE_LOCALIZER", "code_localizer_enabled", &S::code_localizer_enabled},
      {"KAVRI_NOINDEX_PRESERVE_FENCED_BLOCKS", "noindex_preserve_fenced_blocks", &S::noindex_preserve_fenced_blocks},
      {"KAVRI_NOINDEX_SOURCE_METADATA", "noindex_source_metadata_enabled", &S::noindex_source_metadata_enabled},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK", "noindex_ultra_feedback_enabled", &S::noindex_ultra_feedback_enabled},
      {"KAVRI_NOINDEX_ULTRA_EVIDENCE_STATE", "noindex_ultra_evidence_state_enabled",
       &S::noindex_ultra_evidence_state_enabled},
      {"KAVRI_NOINDEX_GROUNDED_INTENT", "noindex_grounded_intent_enabled", &S::noindex_grounded_intent_enabled},
      {"KAVRI_NOINDEX_CORPUS_REGIME", "noindex_corpus_regime_enabled", &S::noindex_corpus_regime_enabled},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_ADAPTIVE_SEED", "noindex_ultra_feedback_adaptive_seed",
       &S::noindex_ultra_feedback_adaptive_seed},
  };
  // The condition tests whether an override exists, not its value, so a parsed false is still
  // written. Parsing comes before the cli_explicit check, so a bad value is logged even for a
  // field that is set explicitly.
  for (const auto& row : bools) {
    if (auto v = env_bool_override(row.variable, raw_of(resolved_env, row.variable))) set_search(row.field, row.member, *v);
  }

  // An empty limit means that side is not checked; the other limits are inclusive, such as 0 to
  // 500 for the window lines.
  const struct {
    const char* variable;
    const char* field;
    std::int64_t S::*member;
    std::optional<std::int64_t> minimum;
    std::optional<std::int64_t> maximum;
  } ints[] = {
      {"KAVRI_NOINDEX_RG_EXPAND_FACTOR_NLP", "noindex_rg_expand_factor_nlp", &S::noindex_rg_expand_factor_nlp,
       std::nullopt, std::nullopt},
      {"KAVRI_NOINDEX_RG_EXPAND_FACTOR_AUX", "noindex_rg_expand_factor_aux", &S::noindex_rg_expand_factor_aux,
       std::nullopt, std::nullopt},
      {"KAVRI_NOINDEX_WINDOW_LINES", "noindex_window_lines", &S::noindex_window_lines, 0, 500},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_SEED_TOP_K", "noindex_ultra_feedback_seed_top_k",
       &S::noindex_ultra_feedback_seed_top_k, 1, 100},
      {"KAVRI_INDEXED_ULTRA_FEEDBACK_SEED_TOP_K", "indexed_ultra_feedback_seed_top_k",
       &S::indexed_ultra_feedback_seed_top_k, 1, 100},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_FILES", "noindex_ultra_feedback_max_files",
       &S::noindex_ultra_feedback_max_files, 1, config::NOINDEX_ULTRA_FEEDBACK_MAX_FILES_LIMIT},
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS", "noindex_ultra_feedback_max_chunks",
       &S::noindex_ultra_feedback_max_chunks, 1, config::NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS_LIMIT},
  };
  for (const auto& row : ints) {
    if (auto v = env_int_override(row.variable, raw_of(resolved_env, row.variable), row.minimum, row.maximum)) {
      set_search(row.field, row.member, *v);
    }
  }

  // The timeouts have a floor of 0.1 and no ceiling, so "0" is ignored with a warning instead of
  // setting a zero timeout.
  const struct {
    const char* variable;
    const char* field;
    double S::*member;
    std::optional<double> minimum;
    std::optional<double> maximum;
  } floats[] = {
      {"KAVRI_NOINDEX_ULTRA_FEEDBACK_PRIOR_WEIGHT", "noindex_ultra_feedback_prior_weight",
       &S::noindex_ultra_feedback_prior_weight, 0.0, 0.5},
      {"KAVRI_NOINDEX_ULTRA_SECOND_PASS_TIMEOUT_S", "noindex_ultra_second_pass_timeout_s",
       &S::noindex_ultra_second_pass_timeout_s, 0.1, std::nullopt},
      {"KAVRI_LLM_FINAL_SORT_TIMEOUT_S", "noindex_llm_final_sort_timeout_s", &S::noindex_llm_final_sort_timeout_s, 0.1,
       std::nullopt},
  };
  for (const auto& row : floats) {
    if (auto v = env_float_override(row.variable, raw_of(resolved_env, row.variable), row.minimum, row.maximum)) {
      set_search(row.field, row.member, *v);
    }
  }

  // The web search section is not named by cli_explicit.
  if (auto v = env_float_override("KAVRI_WEB_LLM_TIMEOUT_S", raw_of(resolved_env, "KAVRI_WEB_LLM_TIMEOUT_S"), 0.1)) {
    config.web_search.llm_timeout_s = *v;
  }

  // Kept out of the switch table because one false value has to change five fields together.
  const std::optional<bool> channels =
      env_bool_override("KAVRI_QUERY_LLM_CHANNELS", raw_of(resolved_env, "KAVRI_QUERY_LLM_CHANNELS"));
  // Only a parsed false acts. True leaves the weights and the flag as configured, and does not
  // turn on channels that the configuration has off.
  if (channels && !*channels) {
    // Each field passes the cli_explicit check by itself: with phrase_weight explicit, that weight
    // stays while the other weights drop to 0 and the flag is cleared.
    set_search("phrase_weight", &S::phrase_weight, 0.0);
    set_search("english_weight", &S::english_weight, 0.0);
    set_search("llm_kw_weight", &S::llm_kw_weight, 0.0);
    set_search("hyde_kw_weight", &S::hyde_kw_weight, 0.0);
    set_search("query_llm_channels_enabled", &S::query_llm_channels_enabled, false);
  }
}

// The body is empty because scope_ does the work; as a member it ends together with this object,
// so the object has to outlive the code it should cover.
request_no_cache_env::request_no_cache_env(bool no_cache) : scope_(no_cache, "kavri search --no-cache") {}

}  // namespace kavri::search
