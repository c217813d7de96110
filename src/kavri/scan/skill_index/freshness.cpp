#include "kavri/scan/skill_index/freshness.h"

namespace kavri::skill_index {

std::vector<std::filesystem::path> FreshnessReport::unknown() const {
  std::vector<std::filesystem::path> out = missing_paths;
  out.insert(out.end(), stale_paths.begin(), stale_paths.end());
  return out;
}

std::vector<std::int64_t> FreshnessReport::excluded_rows() const {
  std::vector<std::int64_t> out = stale_rows;
  out.insert(out.end(), extra_rows.begin(), extra_rows.end());
  return out;
}

std::string_view FreshnessReport::state(std::int64_t unknown_limit) const noexcept {
  const auto unknown_count = static_cast<std::int64_t>(missing() + stale());
  if (unknown_count > unknown_limit) return "stale";
  if (fresh()) return "fresh";
  return "partial";
}

}  // namespace kavri::skill_index
