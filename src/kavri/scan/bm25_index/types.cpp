/*
 * Turns row kinds into their stored text and back through one shared table, and words two
 * refusals: an exceeded nomination budget and an unusable backend name.
 */
#include "kavri/scan/bm25_index/types.h"

#include <array>

#include <fmt/format.h>

#include "kavri/rt/pyfmt.h"

namespace kavri::bm25_index::types {

namespace {

// Both conversions search this table, so a kind added here is written and parsed alike; one
// missing here would be written as "main".
constexpr std::array<std::pair<FileKind, std::string_view>, 3> KINDS{{
    {FileKind::MAIN, "main"},
    {FileKind::CACHE_MD, "cache_md"},
    {FileKind::VISION_MD, "vision_md"},
}};

std::string budget_message(const std::string& reason_code, std::int64_t budget_limit,
                           std::int64_t observed_lower_bound, std::int64_t universe_count) {
  // The observed bound is printed before the limit, the reverse of the parameter order: limit 500
  // and bound 501 read "lower bound 501 exceeds limit 500".
  return fmt::format("nomination {} exceeded: candidate lower bound {} exceeds limit {} for {} files",
                     reason_code, observed_lower_bound, budget_limit, universe_count);
}

}  // namespace

std::string_view file_kind_value(FileKind kind) noexcept {
  for (const auto& [k, v] : KINDS)
    if (k == kind) return v;
  return "main";
}

std::optional<FileKind> parse_file_kind(std::string_view value) noexcept {
  for (const auto& [k, v] : KINDS)
    if (v == value) return k;
  // Matching is exact, so "Main" or an empty text is absent, not MAIN.
  return std::nullopt;
}

// The base is initialized first, so the message reads reason_code before the member initializer
// moves it away.
NominationBudgetExceeded::NominationBudgetExceeded(std::string reason_code, std::int64_t budget_limit,
                                                   std::int64_t observed_lower_bound,
                                                   std::int64_t universe_count)
    : IndexUnavailable(budget_message(reason_code, budget_limit, observed_lower_bound, universe_count)),
      reason_code_(std::move(reason_code)),
      budget_limit_(budget_limit),
      observed_lower_bound_(observed_lower_bound),
      universe_count_(universe_count) {}

std::string unknown_backend_reason(std::string_view backend) {
  if (backend == "es") return "KAVRI_BM25_INDEX_BACKEND='es': the es backend was removed; use sqlite or none";
  return "KAVRI_BM25_INDEX_BACKEND=" + rt::pyfmt::py_repr(backend) + " is not a known backend (sqlite)";
}

}  // namespace kavri::bm25_index::types
