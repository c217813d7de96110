// The local recency arm: one bounded, fail-open run of the document or the code
// arm over a final page. The caller's page comes back unless the run applied its
// arm and finished; a failure, a cancellation or a late resolver leaves it as it
// was and says why in the diagnostics.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <system_error>

#include "kavri/rt/pyfmt.h"
#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency {

namespace detail {

// Age 0 gives 1.0, and growing age approaches the floor without falling below it. With a floor of
// 0.8, one half-life would give 0.9 and two would give 0.85.
double code_multiplier(double age_days) {
  return CODE_FLOOR + (1.0 - CODE_FLOOR) * std::exp(-std::numbers::ln2 * age_days / CODE_HALF_LIFE_DAYS);
}

CodePage code_page(const std::vector<SearchResult>& results, const std::vector<std::optional<double>>& times,
                   double reference_epoch) {
  CodePage out;
  out.rows.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& row = results[i];
    const std::optional<double> time = i < times.size() ? times[i] : std::nullopt;
    // A row without a time, or changed at or after the reference, keeps its score. This also keeps
    // the age positive, so the multiplier cannot exceed 1.
    if (!time || *time >= reference_epoch) {
      out.rows.push_back(row);
      continue;
    }
    const double age_days = (reference_epoch - *time) / 86400.0;
    const double score = rt::pyfmt::py_round(row.score * code_multiplier(age_days), 4);
    // Rounding can lift a score: 0.12346 with a multiplier near 1 rounds to 0.1235. The test keeps
    // the original row then, so this step never promotes a row.
    if (score < row.score) {
      ++out.demoted_count;
      out.rows.push_back(models::copy_search_result(row, [&](SearchResult& r) { r.score = score; }));
    } else {
      out.rows.push_back(row);
    }
  }
  // Stability keeps page order among equal scores. The sort runs even when no row was demoted, so
  // a page that was not in score order comes back sorted.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });
  return out;
}

std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t> evidence_identity(const SearchResult& result) {
  return {result.file_path, result.start_line, result.end_line, result.chunk_id};
}

}  // namespace detail

namespace {

namespace fs = std::filesystem;
using detail::Clock;

// Milliseconds since `start`, to 3 decimals.
double elapsed_ms(Clock::time_point start) {
  return rt::pyfmt::py_round(std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 3);
}

// The specific cause goes under its own key, while "reason" gets one common value for all
// failures. The results are not touched, so a caller can return its outcome directly afterwards.
void fail(Json& diagnostics, const std::string& failure) {
  diagnostics["failure_reason"] = failure;
  diagnostics["reason"] = "arm_failure";
}

// The search root, canonical and a directory; none when it is missing, refused
// or not a directory.
std::optional<fs::path> resolved_root(const fs::path& root) {
  std::error_code ec;
  // The error_code overloads report a missing or refused path without throwing, which lets the
  // caller turn it into a failure reason.
  fs::path resolved = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  if (!fs::is_directory(resolved, ec) || ec) return std::nullopt;
  return resolved;
}

}  // namespace

// The outcome starts as a copy of the input page, and only the two "apply" branches replace its
// rows, so each early return hands back the original page. Steps run in order: policy check, root,
// file times, reordering, counters. An observing run does all of this and fills the same counters
// but keeps the page.
RecencyOutcome apply_local_recency(const std::vector<models::SearchResult>& results, const fs::path& root,
                                   const RecencyPolicy& policy,
                                   std::chrono::system_clock::time_point request_started_at,
                                   std::optional<Clock::time_point> deadline, const RecencyCancelEvent* cancel_event) {
  RecencyOutcome outcome{results, detail::base_diagnostics(policy, results)};
  Json& d = outcome.diagnostics;
  // Validation comes before the disabled check, so an invalid policy is reported as such even when
  // its resolution says "disabled".
  if (!valid_recency_policy(policy)) {
    d["resolution"] = "disabled";
    d["arm"] = "none";
    d["reason"] = "invalid_policy";
    return outcome;
  }
  if (policy.resolution == "disabled") return outcome;

  // The clock starts before the root is resolved, so resolver_ms includes that lookup as well as
  // the reordering.
  const Clock::time_point started = Clock::now();
  const Clock::time_point subdeadline = detail::subdeadline(deadline);
  const std::optional<fs::path> canonical_root = resolved_root(root);
  if (!canonical_root) {
    fail(d, "root_unavailable");
    return outcome;
  }
  const bool apply = policy.resolution == "apply";

  if (policy.arm == "document_mtime") {
    detail::DocumentTimes times =
        detail::document_mtimes_ns(outcome.results, *canonical_root, subdeadline, cancel_event, d);
    if (times.failure) {
      fail(d, *times.failure);
      d["resolver_ms"] = elapsed_ms(started);
      return outcome;
    }
    detail::TiePage page = detail::document_tie_page(outcome.results, times.mtimes_ns);
    d["tie_group_count"] = page.tie_group_count;
    d["moved_count"] = page.moved_count;
    d["resolver_ms"] = elapsed_ms(started);
    // Reordering needs at least two known times. The count is read from the diagnostics that
    // document_mtimes_ns filled, so that call has to come first.
    if (detail::diagnostic_count(d, "known_count") < 2) {
      d["reason"] = "insufficient_timestamp_coverage";
      return outcome;
    }
    d["reason"] = apply ? "applied" : "observed";
    if (apply) outcome.results = std::move(page.rows);
    return outcome;
  }

  // Any arm other than "document_mtime" that passed validation takes this path.
  detail::GitTimes times = detail::resolve_git_times(outcome.results, *canonical_root, request_started_at,
                                                     subdeadline, cancel_event, d);
  if (times.failure) {
    fail(d, *times.failure);
    d["resolver_ms"] = elapsed_ms(started);
    return outcome;
  }
  detail::CodePage page = detail::code_page(outcome.results, times.values, times.reference_epoch);
  d["demoted_count"] = page.demoted_count;
  std::int64_t moved = 0;
  // Compares position by position, which works because code_page returns as many rows as it
  // received. It counts changed positions, not demotions: one row falling from first to third
  // shifts two others and gives 3.
  for (std::size_t i = 0; i < page.rows.size(); ++i) {
    if (detail::evidence_identity(page.rows[i]) != detail::evidence_identity(outcome.results[i])) ++moved;
  }
  d["moved_count"] = moved;
  d["resolver_ms"] = elapsed_ms(started);
  d["reason"] = apply ? "applied" : "observed";
  // This comes last because the move count above still needs the original rows.
  if (apply) outcome.results = std::move(page.rows);
  return outcome;
}

}  // namespace kavri::local_search::recency
