// The bounded public execution ledger of one search, projected from its trace
// report through closed key sets.
#include <cmath>
#include <map>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/digest.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t TRACE_NAME_CHARS = 80;
// Two places are held back for search_pipeline and final_page, which are added after the report's
// own stages, so the total stays within EXECUTION_TRACE_STAGE_LIMIT.
constexpr std::size_t REPORT_STAGE_LIMIT = EXECUTION_TRACE_STAGE_LIMIT - 2;

// Accepts null and non-objects so that lookups can be chained without checks between them. The
// result points into the report and is valid only while that report is alive and unchanged.
const Json* member(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Treats a value of the wrong type like a missing one, so a malformed section is skipped.
const Json* mapping_member(const Json* object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// The argument order matters: with 0.0 first, NaN also comes out as 0, because the comparison
// inside std::max is false.
double rounded_nonnegative(double value) { return rt::pyfmt::py_round(std::max(0.0, value), 2); }

}  // namespace

// Works as an allow list: a recency key not named here is left out of the ledger. Output follows
// this order, so put a new key in its sorted place.
const std::vector<std::string>& RECENCY_TRACE_KEYS() {
  static const std::vector<std::string> keys{
      "arm",           "cache_hits",          "cache_misses",          "candidate_count",       "demoted_count",
      "failure_reason", "filesystem_mtime_count", "git_last_change_count", "known_count",         "moved_count",
      "orphan_count",  "outside_root_count",  "reason",                "resolution",            "resolver_ms",
      "revision",      "subprocess_bytes",    "subprocess_count",      "tie_group_count",       "top_k_boundary_changes",
      "unique_file_count", "unknown_count",   "working_tree_mtime_count"};
  return keys;
}

// A negative number becomes 0 and is not refused, unlike in trace_nonnegative_int; none is
// returned for non-numbers, infinities and NaN.
std::optional<double> trace_finite_nonnegative(const Json& value) {
  if (!value.is_number()) return std::nullopt;  // booleans are not numbers here
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return rounded_nonnegative(number);
}

std::optional<std::int64_t> trace_nonnegative_int(const Json& value) {
  // Unsigned values are handled first because the JSON library also reports them as integers, and
  // one above INT64_MAX would not fit the signed read below.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (!value.is_number_integer()) return std::nullopt;
  const auto v = value.get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return v;
}

// Bounds each value by its type: booleans and integers pass as they are, finite floats are
// rounded, strings are cut, and nulls, arrays, objects and non-finite floats are dropped.
std::vector<std::pair<std::string, Json>> bounded_recency_trace(const Json& value) {
  std::vector<std::pair<std::string, Json>> out;
  if (!value.is_object()) return out;
  // RECENCY_TRACE_KEYS is already in ascending order.
  for (const std::string& key : RECENCY_TRACE_KEYS()) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (it->is_boolean() || it->is_number_integer()) {
      out.emplace_back(key, *it);
    } else if (it->is_number_float()) {
      const double number = it->get<double>();
      if (std::isfinite(number)) out.emplace_back(key, rt::pyfmt::py_round(number, 3));
    } else if (it->is_string()) {
      out.emplace_back(key, rt::text::cp_prefix(it->get_ref<const std::string&>(), TRACE_NAME_CHARS));
    }
  }
  return out;
}

std::vector<std::pair<std::string, Json>> recency_trace_from_report(const Json* report) {
  const Json* recency = member(report, "recency");
  // The nested section is used only when the top-level one is absent or null. A top-level value of
  // another wrong type blocks this fallback and ends in an empty trace.
  if (recency == nullptr || recency->is_null()) recency = member(mapping_member(report, "noindex"), "recency");
  if (recency == nullptr) return {};
  return bounded_recency_trace(*recency);
}

// Works without a report too: the two measured stages, the two result counts and the invariants
// are still filled from the inputs.
SearchExecutionTrace build_search_execution_trace(const ExecutionTraceInputs& in) {
  SearchExecutionTrace trace;
  const Json* report = in.pipeline_trace;
  if (in.prepared_query != nullptr) {
    trace.prepared_trace_id = in.prepared_query->planner_trace_id;
    trace.prepared_source = in.prepared_query->planner_trace.source;
  }
  // The nonce keeps runs that share a prepared plan apart. Without a usable plan id, nonce 5 gives
  // the seed "5:root-local".
  const std::string seed = std::to_string(in.execution_nonce_ns) + ":" +
                           (trace.prepared_trace_id && !trace.prepared_trace_id->empty() ? *trace.prepared_trace_id
                                                                                         : std::string("root-local"));
  trace.trace_id = rt::digest::sha256_hex(seed).substr(0, 20);

  std::map<std::string, double> stages;
  if (const Json* stages_ms = mapping_member(report, "stages_ms")) {
    std::vector<std::pair<std::string, const Json*>> entries;
    for (const auto& [name, value] : stages_ms->items()) entries.emplace_back(name, &value);
    // Sorting before the cap makes the surviving stages depend on their names and not on their
    // order in the report.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t recorded = 0;
    for (const auto& [name, value] : entries) {
      // Tested before the value is read, so one more entry sets the flag even if its duration
      // would have been skipped as invalid.
      if (recorded >= REPORT_STAGE_LIMIT) {
        trace.stage_durations_truncated = true;
        break;
      }
      const std::optional<double> ms = trace_finite_nonnegative(*value);
      if (!ms) continue;
      const std::string key = rt::text::cp_prefix(name, TRACE_NAME_CHARS);
      // Names that become equal after the cut share one entry: the later value replaces the
      // earlier one and takes no extra place.
      if (stages.find(key) == stages.end()) ++recorded;
      stages[key] = *ms;
    }
  }
  // Written after the report's stages so that the durations measured by the caller replace any
  // report entries of the same names.
  stages["search_pipeline"] = rounded_nonnegative(in.pipeline_duration_ms);
  stages["final_page"] = rounded_nonnegative(in.final_page_duration_ms);
  trace.stage_durations_ms.assign(stages.begin(), stages.end());

  std::map<std::string, std::int64_t> counts;
  counts["pipeline_results"] = std::max<std::int64_t>(0, in.pipeline_result_count);
  counts["visible_results"] = std::max<std::int64_t>(0, in.visible_result_count);
  if (const Json* total = member(report, "total_matches")) {
    if (auto v = trace_nonnegative_int(*total)) counts["total_matches"] = *v;
  }
  // Declared outside the lookups because the budget invariant below needs it; it stays none when
  // the report has no valid count.
  std::optional<std::int64_t> strict_actual;
  if (const Json* noindex = mapping_member(report, "noindex")) {
    if (const Json* candidates = mapping_member(noindex, "candidates")) {
      if (const Json* files = member(candidates, "files")) {
        if (auto v = trace_nonnegative_int(*files)) counts["candidate_files"] = *v;
      }
      if (const Json* chunks = member(candidates, "chunks")) {
        if (auto v = trace_nonnegative_int(*chunks)) counts["candidate_chunks"] = *v;
      }
    }
    if (const Json* budget = mapping_member(noindex, "candidate_budget")) {
      if (const Json* actual = member(budget, "actual")) {
        strict_actual = trace_nonnegative_int(*actual);
        if (strict_actual) counts["strict_candidate_actual"] = *strict_actual;
      }
    }
  }
  trace.candidate_actual_counts.assign(counts.begin(), counts.end());

  // Stays "not_applicable" without a prepared plan. With one, a missing report is "unavailable",
  // while a report whose id is absent or different is "fail".
  std::string identity = "not_applicable";
  if (in.prepared_query != nullptr) {
    if (report == nullptr) {
      identity = "unavailable";
    } else {
      const Json* id = member(report, "planner_trace_id");
      identity = id != nullptr && id->is_string() && id->get<std::string>() == in.prepared_query->planner_trace_id
                     ? "pass"
                     : "fail";
    }
  }
  std::string budget = "not_applicable";
  // The limit is inclusive: with a budget of 50, an actual count of 50 passes and 51 fails. A
  // budget without a recorded count is "unavailable", not a pass.
  if (in.candidate_budget) budget = !strict_actual ? "unavailable" : *strict_actual <= *in.candidate_budget ? "pass" : "fail";
  trace.invariants = {{"candidate_budget_hard_limit", budget},
                      {"prepared_trace_identity", identity},
                      {"top_k_hard_limit", in.visible_result_count <= in.top_k ? "pass" : "fail"}};

  trace.recency = recency_trace_from_report(report);

  std::size_t kept = 0;
  for (const std::string& reason : in.degrade_reasons) {
    if (reason.empty()) continue;
    // Checked only when another non-empty reason turns up, so a list of exactly the limit is not
    // marked as truncated.
    if (kept == EXECUTION_TRACE_REASON_LIMIT) {
      trace.degrade_reasons_truncated = true;
      break;
    }
    trace.degrade_reasons.push_back(rt::text::cp_prefix(reason, EXECUTION_TRACE_REASON_CHARS));
    ++kept;
  }

  trace.planner_ledger_reference_only = in.prepared_query != nullptr;
  // Tells a search without a deadline from one that started with no time left: -12 ms remaining is
  // recorded as 0 with this flag true.
  trace.deadline_configured = in.deadline_remaining_ms_at_start.has_value();
  if (in.deadline_remaining_ms_at_start) trace.deadline_remaining_ms_at_start = rounded_nonnegative(*in.deadline_remaining_ms_at_start);
  trace.deadline_exceeded = in.deadline_exceeded;
  return trace;
}

}  // namespace kavri::search
