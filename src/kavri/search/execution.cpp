// Degrade reasons, the completeness verdict of a search and its publication on
// the request's trace report.
#include <set>

#include "kavri/core/perf.h"
#include "kavri/rt/text.h"
#include "kavri/search/search.h"

namespace kavri::search {
namespace {

using Json = nlohmann::ordered_json;

// The text form of one reason entry of a report: strings as they are, anything
// else as its JSON text.
std::string reason_text(const Json& entry) { return entry.is_string() ? entry.get<std::string>() : entry.dump(); }

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Matches a substring in any letter case, so reasons with a stage suffix such as
// "budget_exhausted:final_page" count too.
bool is_deadline_degrade_reason(std::string_view reason) {
  const std::string folded = rt::text::lower(reason);
  return contains(folded, "deadline") || contains(folded, "budget_exhausted");
}

// Covers every deadline reason and adds others. The kind of match differs: capacity_exhausted may
// stand anywhere, dropped files match by prefix, and the remaining two must be the whole text, so
// "unreadable_paths:3" does not count.
bool is_incomplete_degrade_reason(std::string_view reason) {
  if (is_deadline_degrade_reason(reason)) return true;
  const std::string folded = rt::text::lower(reason);
  return contains(folded, "capacity_exhausted") || folded == "auxiliary_acquisition_failed" ||
         rt::text::startswith(folded, "materialization_dropped_file") || folded == "unreadable_paths";
}

// Both texts are recognised by is_incomplete_degrade_reason, but only the budget one by
// is_deadline_degrade_reason; changing the wording changes the verdict.
std::string final_page_degrade_reason(bool capacity_exhausted) {
  return capacity_exhausted ? "capacity_exhausted:final_page" : "budget_exhausted:final_page";
}

// Merges reasons in order of first appearance, seed groups before rows: a group {a, b} and a row
// {b, c} give a, b, c.
std::vector<std::string> search_degrade_reasons(const std::vector<SearchResult>& results,
                                                const std::vector<std::vector<std::string>>& seed_groups) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& reason) {
    if (!reason.empty() && seen.insert(reason).second) out.push_back(reason);
  };
  for (const auto& group : seed_groups) {
    for (const auto& reason : group) add(reason);
  }
  for (const auto& row : results) {
    if (!row.degrade_reasons) continue;
    for (const auto& reason : *row.degrade_reasons) add(reason);
  }
  return out;
}

// A missing or wrongly typed level on the way to noindex.degrade_reason yields an empty list.
// Duplicates are kept; search_degrade_reasons can remove them when this list is passed as a seed
// group.
std::vector<std::string> trace_incomplete_degrade_reasons(const Json* pipeline_trace) {
  if (pipeline_trace == nullptr || !pipeline_trace->is_object()) return {};
  const auto noindex = pipeline_trace->find("noindex");
  if (noindex == pipeline_trace->end() || !noindex->is_object()) return {};
  const auto reasons = noindex->find("degrade_reason");
  if (reasons == noindex->end() || !reasons->is_array()) return {};
  std::vector<std::string> out;
  for (const Json& entry : *reasons) {
    std::string text = reason_text(entry);
    if (!text.empty() && is_incomplete_degrade_reason(text)) out.push_back(std::move(text));
  }
  return out;
}

// Changes the caller's report as well as publishing it. A null report means nothing is published.
void publish_execution_completeness(Json* pipeline_trace, bool complete, const std::vector<std::string>& degrade_reasons) {
  if (pipeline_trace == nullptr) return;
  (*pipeline_trace)["complete"] = complete;
  (*pipeline_trace)["degrade_reasons"] = degrade_reasons;
  // Publishing comes last so that the report already carries both keys that
  // trace_report_completeness reads.
  perf::publish_trace_report(*pipeline_trace);
}

// Absence counts as complete: no report, no "complete" key or a null one all give true. The
// reasons are returned beside the verdict and do not alter it.
std::pair<bool, std::vector<std::string>> trace_report_completeness(const std::optional<Json>& report) {
  if (!report || !report->is_object()) return {true, {}};
  bool complete = true;
  if (const auto it = report->find("complete"); it != report->end() && !it->is_null()) {
    // Any other value counts by its truth value.
    if (it->is_boolean()) {
      complete = it->get<bool>();
    } else if (it->is_number()) {
      complete = it->get<double>() != 0.0;
    } else if (it->is_string()) {
      complete = !it->get_ref<const std::string&>().empty();
    } else if (it->is_array() || it->is_object()) {
      complete = !it->empty();
    }
  }
  std::vector<std::string> reasons;
  if (const auto it = report->find("degrade_reasons"); it != report->end() && it->is_array()) {
    for (const Json& entry : *it) {
      std::string text = reason_text(entry);
      if (!text.empty()) reasons.push_back(std::move(text));
    }
  }
  return {complete, reasons};
}

// Permissions are suggested only when unreadable paths are the sole reason; any other reason in
// the list, or an empty list, gives "retry".
std::string incomplete_search_action(const std::vector<std::string>& degrade_reasons) {
  if (degrade_reasons.empty()) return "retry";
  for (const auto& reason : degrade_reasons) {
    if (reason != "unreadable_paths") return "retry";
  }
  return "check_permissions";
}

}  // namespace kavri::search
