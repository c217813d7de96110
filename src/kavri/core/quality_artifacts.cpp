/*
 * Builds run names from a UTC timestamp plus a random suffix, and reduces loose recency
 * diagnostics to a small, fixed set of scalar entries. The two functions are independent and share
 * no mutable state. The projection drops what it can't use instead of raising an error, so a
 * partial input gives a partial summary.
 */
#include "kavri/core/quality_artifacts.h"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "kavri/rt/digest.h"
#include "kavri/rt/text.h"

namespace kavri::quality_artifacts {

namespace {

// In ascending order, which is the order of the summary.
constexpr std::array<std::string_view, 23> RECENCY_TRACE_KEYS{
    "arm",           "cache_hits",          "cache_misses",          "candidate_count",
    "demoted_count", "failure_reason",      "filesystem_mtime_count", "git_last_change_count",
    "known_count",   "moved_count",         "orphan_count",          "outside_root_count",
    "reason",        "resolution",          "resolver_ms",           "revision",
    "subprocess_bytes", "subprocess_count", "tie_group_count",       "top_k_boundary_changes",
    "unique_file_count", "unknown_count",   "working_tree_mtime_count",
};

constexpr std::int64_t COUNTER_MAX = 1000000000;
constexpr std::size_t TEXT_MAX_CHARS = 160;

}  // namespace

std::string new_run_id(std::optional<std::chrono::system_clock::time_point> now) {
  // The stamp resolves only to the second, so runs started within the same second differ by the
  // random suffix alone.
  const std::time_t t = std::chrono::system_clock::to_time_t(now.value_or(std::chrono::system_clock::now()));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  // The first 6 hex digits of a version-4 UUID are all random bits.
  return std::string(stamp) + "-" + rt::digest::token_hex(3);
}

nlohmann::ordered_json bounded_recency_summary(const nlohmann::ordered_json& value) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!value.is_object()) return out;
  // Walking the table rather than the input bounds the output size and fixes its order, since
  // ordered_json keeps insertion order.
  for (std::string_view key : RECENCY_TRACE_KEYS) {
    const auto it = value.find(std::string(key));
    if (it == value.end()) continue;
    const auto& v = *it;
    if (v.is_boolean()) {
      out[std::string(key)] = v;
    } else if (v.is_number_integer()) {
      // Large unsigned values are capped before the signed conversion: 18446744073709551615 would
      // otherwise turn into -1 and be clamped to 0 instead of 1000000000.
      const std::int64_t n = v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(COUNTER_MAX)
                                 ? COUNTER_MAX
                                 : v.get<std::int64_t>();
      out[std::string(key)] = std::max<std::int64_t>(0, std::min<std::int64_t>(n, COUNTER_MAX));
    } else if (v.is_number_float()) {
      const double d = v.get<double>();
      // NaN and infinities have no JSON number form, so the key is omitted rather than clamped.
      if (!std::isfinite(d)) continue;
      out[std::string(key)] = std::max(0.0, std::min(d, static_cast<double>(COUNTER_MAX)));
    } else if (v.is_string()) {
      out[std::string(key)] = rt::text::cp_prefix(v.get<std::string>(), TEXT_MAX_CHARS);
    }
  }
  return out;
}

}  // namespace kavri::quality_artifacts
