// Whether round 2 runs, how wide its windows are and how far its second pass may
// grow, read through tolerant readers that fall back to the caller's default.
#include <cmath>
#include <limits>
#include <string>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback_stage {

namespace {

using json = nlohmann::ordered_json;

// The threshold is inclusive: a visible_top_k of 9 stays 9, while 10 may already be widened.
constexpr int SEED_WINDOW_WIDENING_MIN_TOP_K = 10;
constexpr int COMPLEX_QUERY_MIN_MARKERS = 2;

// Compiled once, on the first call, and reused after that. The word boundaries keep "order" or
// "android" from counting as "or" or "and", and case is ignored.
const rt::re::Pattern& complex_query_marker_re() {
  static const rt::re::Pattern re =
      rt::re::compile(R"(\b(?:and|or|that|when|where|which|who|whose|whom)\b)", rt::re::Flags::IGNORECASE);
  return re;
}

// Underscores are accepted only between digits, so "1_000" and " +5 " match while "_5", "1__0" and
// "2.5" do not. Group 1 holds the sign and digits without the surrounding whitespace.
const rt::re::Pattern& integer_text_re() {
  static const rt::re::Pattern re = rt::re::compile(R"(^\s*([+-]?\d+(?:_\d+)*)\s*$)");
  return re;
}

// Checks the whole shape before std::stod sees the text, because std::stod stops at the first
// character it cannot use and would read "5abc" as 5. Forms such as ".5", "1.", "1_000.5" and
// "2e3" pass.
const rt::re::Pattern& float_text_re() {
  static const rt::re::Pattern re = rt::re::compile(
      R"(^\s*[+-]?(?:(?:\d+(?:_\d+)*)?\.?\d+(?:_\d+)*(?:[eE][+-]?\d+)?|\d+\.|nan|inf|infinity)\s*$)",
      rt::re::Flags::IGNORECASE);
  return re;
}

}  // namespace

namespace detail {

// Wraps a setting as JSON so that the readers below can dispatch on its type. Names are matched
// one by one: a setting without a line here yields nullopt, and the search_config_* readers then
// silently return the caller's default.
std::optional<json> search_setting(const config::Config& config, std::string_view name) {
  const config::SearchConfig& s = config.search;
  if (name == "noindex_ultra_feedback_enabled") return json(s.noindex_ultra_feedback_enabled);
  if (name == "noindex_ultra_feedback_seed_top_k") return json(s.noindex_ultra_feedback_seed_top_k);
  if (name == "noindex_ultra_feedback_adaptive_seed") return json(s.noindex_ultra_feedback_adaptive_seed);
  if (name == "noindex_ultra_feedback_max_files") return json(s.noindex_ultra_feedback_max_files);
  if (name == "noindex_ultra_feedback_max_chunks") return json(s.noindex_ultra_feedback_max_chunks);
  if (name == "noindex_ultra_second_pass_timeout_s") return json(s.noindex_ultra_second_pass_timeout_s);
  if (name == "noindex_llm_final_sort_timeout_s") return json(s.noindex_llm_final_sort_timeout_s);
  if (name == "noindex_ultra_feedback_prior_weight") return json(s.noindex_ultra_feedback_prior_weight);
  return std::nullopt;
}

// Turns a boolean, number or numeric text into a finite double. With a minimum of 1.0, "1_000.5"
// gives 1000.5, while 0.5 gives the default: a low value is replaced, not clamped to the minimum.
double float_setting(const json& raw, double default_value, double minimum) {
  double value = 0.0;
  if (raw.is_boolean()) {
    value = raw.get<bool>() ? 1.0 : 0.0;
  } else if (raw.is_number()) {
    value = raw.get<double>();
  } else if (raw.is_string()) {
    const std::string text = raw.get<std::string>();
    if (!float_text_re().fullmatch(text)) return default_value;
    const std::string digits = rt::text::replace(rt::text::strip(text), "_", "");
    try {
      value = std::stod(digits);
    } catch (const std::exception&) {
      // "inf"/"nan" spellings std::stod does not take, and overflow, read as infinite.
      value = std::numeric_limits<double>::infinity();
    }
  } else {
    return default_value;
  }
  // The finiteness test has to be explicit: NaN compares false with everything, so the minimum
  // test alone would let it through.
  if (!std::isfinite(value) || value < minimum) return default_value;
  return value;
}

std::int64_t int_setting(const json& raw, std::int64_t default_value, std::int64_t minimum,
                         std::optional<std::int64_t> maximum) {
  std::int64_t value = 0;
  if (raw.is_boolean()) {
    value = raw.get<bool>() ? 1 : 0;
  } else if (raw.is_number_integer()) {
    value = raw.get<std::int64_t>();
  } else if (raw.is_number_float()) {
    const double d = raw.get<double>();
    // An infinite or out-of-range value has no integer: the default stands.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return default_value;
    // Truncation comes before the range check, so 0.9 with a minimum of 1 becomes 0 and ends as
    // the default.
    value = static_cast<std::int64_t>(std::trunc(d));
  } else if (raw.is_string()) {
    const std::string text = raw.get<std::string>();
    const auto m = integer_text_re().fullmatch(text);
    if (!m) return default_value;
    try {
      // std::stoll throws when the digits do not fit in 64 bits, and the catch turns that into the
      // default. "+1_000" arrives here as "+1000".
      value = std::stoll(rt::text::replace(m->group(1).value_or(""), "_", ""));
    } catch (const std::exception&) {
      return default_value;
    }
  } else {
    return default_value;
  }
  // Both bounds are inclusive, and a value outside them is replaced by the default, not moved to
  // the nearest bound. The default itself is not checked against them.
  if (value < minimum) return default_value;
  if (maximum && value > *maximum) return default_value;
  return value;
}

}  // namespace detail

double search_config_float(const config::Config& config, std::string_view name, double default_value,
                           double minimum) {
  const auto raw = detail::search_setting(config, name);
  if (!raw) return default_value;
  return detail::float_setting(*raw, default_value, minimum);
}

std::int64_t search_config_int(const config::Config& config, std::string_view name, std::int64_t default_value,
                               std::int64_t minimum, std::optional<std::int64_t> maximum) {
  const auto raw = detail::search_setting(config, name);
  if (!raw) return default_value;
  return detail::int_setting(*raw, default_value, minimum, maximum);
}

// Returns the file limit first, then the chunk limit. A configured 0, or a value above its limit,
// falls back to 120 files or 80 chunks.
std::pair<std::int64_t, std::int64_t> feedback_second_pass_limits(const config::Config& config) {
  return {search_config_int(config, "noindex_ultra_feedback_max_files", 120, 1,
                            config::NOINDEX_ULTRA_FEEDBACK_MAX_FILES_LIMIT),
          search_config_int(config, "noindex_ultra_feedback_max_chunks", 80, 1,
                            config::NOINDEX_ULTRA_FEEDBACK_MAX_CHUNKS_LIMIT)};
}

// Mode "ultra" ignores the setting, "normal" follows it, and other modes never run the round.
bool noindex_ultra_feedback_enabled(std::string_view mode, const config::Config& config) {
  if (mode == "ultra") return true;
  if (mode == "normal") return config.search.noindex_ultra_feedback_enabled;
  return false;
}

// Counts occurrences, not distinct words: "who and who" gives 3.
int ultra_feedback_complex_query_marker_count(std::string_view query) {
  const std::string text(query);
  int count = 0;
  for (const auto& m : complex_query_marker_re().finditer(text)) {
    (void)m;
    ++count;
  }
  return count;
}

// The window is never narrower than the visible page. With 10 visible rows, a configured 30 gives
// 30 and the query is not examined; a configured 5 gives 10, which two marker words can raise to
// the complex-query width.
int ultra_feedback_seed_top_k(std::string_view query, const config::Config& config, int visible_top_k) {
  if (visible_top_k <= 0) return 0;
  // A small visible page is never widened.
  if (visible_top_k < SEED_WINDOW_WIDENING_MIN_TOP_K) return visible_top_k;
  const std::int64_t configured = config.search.noindex_ultra_feedback_seed_top_k;
  std::int64_t seed_top_k = std::max<std::int64_t>(visible_top_k, configured);
  // seed_top_k is at least visible_top_k here, so this comparison holds only when the configured
  // width added nothing. The marker count comes last and is skipped when the cheaper tests fail.
  if (config.search.noindex_ultra_feedback_adaptive_seed && seed_top_k <= visible_top_k &&
      ultra_feedback_complex_query_marker_count(query) >= COMPLEX_QUERY_MIN_MARKERS) {
    seed_top_k = std::max<std::int64_t>(seed_top_k, ULTRA_FEEDBACK_COMPLEX_QUERY_SEED_TOP_K);
  }
  return static_cast<int>(seed_top_k);
}

// Widens round 1 only for non-code ultra searches that have a rerank and a named final model;
// otherwise top_k comes back unchanged, including zero and negative values.
int ultra_first_round_top_k(std::string_view mode, const config::Settings* settings, int top_k, bool code_mode) {
  if (mode != "ultra" || code_mode || top_k <= 0) return top_k;
  if (settings == nullptr || !settings->has_rerank()) return top_k;
  // Without a final model there is no window pass to feed.
  if (rt::text::strip(settings->effective_final_rerank_model()).empty()) return top_k;
  // The inner min caps the widened window at MAX_TOP_K. The outer max keeps that cap from
  // shrinking a top_k that is already larger.
  return std::max(top_k, std::min(retrieval_limits::MAX_TOP_K, top_k * FINAL_RERANK_WINDOW_MULTIPLIER));
}

}  // namespace kavri::local_search::feedback_stage
