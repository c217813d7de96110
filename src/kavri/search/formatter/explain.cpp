// The human "Pipeline Diagnostics" block of one trace report.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kavri/search/formatter/formatter.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::formatter {

namespace {

using Json = nlohmann::ordered_json;

// Null means that the map is no object or lacks the key. A key holding JSON null still yields a
// pointer, so callers that want to hide nulls test for them. The pointer reaches into the map and
// is valid only while that lives unchanged.
const Json* member(const Json& map, const char* name) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(name);
  return it == map.end() ? nullptr : &*it;
}

// The fallback covers an absent key only; a null that is present goes through py_str.
std::string text_or(const Json& map, const char* name, const std::string& fallback) {
  const Json* v = member(map, name);
  return v ? rt::pyfmt::py_str(*v) : fallback;
}

// Width is counted in code points, not bytes, so a non-ASCII name is not padded short. Longer text
// is returned uncut, and the comparison also keeps the unsigned subtraction from wrapping.
std::string pad_right(const std::string& text, std::size_t width) {
  const std::size_t len = rt::text::cp_len(text);
  return len >= width ? text : text + std::string(width - len, ' ');
}

const std::string RULE(60, '=');

}  // namespace

void format_explain(const std::optional<Json>& report_value, std::ostream& output) {
  // A report that is not an object, such as an array, passes this test; member then finds nothing
  // and the fallbacks are printed.
  if (!report_value || report_value->is_null() || (report_value->is_object() && report_value->empty())) {
    output << "No trace data available.\n";
    return;
  }
  const Json& report = *report_value;
  output << "\n" << RULE << "\nPipeline Diagnostics\n" << RULE << "\n";
  output << "Route: " << text_or(report, "route", "unknown") << "\n";
  output << "Mode: " << text_or(report, "mode", "unknown") << "\n";
  if (const Json* total = member(report, "total_ms"); total && !total->is_null())
    output << "Total: " << rt::pyfmt::py_str(*total) << "ms\n";
  output << "Results: " << text_or(report, "result_count", "?") << "\n";

  if (const Json* stages = member(report, "stages_ms"); stages && stages->is_object() && !stages->empty()) {
    output << "\nStages:\n";
    std::vector<std::pair<std::string, double>> rows;
    // A duration that is not a number becomes 0.0, which keeps the stage listed; get<double>()
    // would throw on a string.
    for (const auto& [name, ms] : stages->items()) rows.emplace_back(name, ms.is_number() ? ms.get<double>() : 0.0);
    // The stable sort leaves stages of equal duration in report order, which ordered_json
    // preserves.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [name, ms] : rows) {
      // One mark stands for 50 full milliseconds, with at least one drawn: 240 gives 4, 30 gives 0
      // and is raised to 1. The lower bound also stops a negative duration from turning into a
      // huge unsigned length below.
      const auto bar = std::max<std::int64_t>(1, static_cast<std::int64_t>(ms / 50.0));
      output << "  " << pad_right(name, 30) << " " << fmt::format("{:>8.1f}", ms) << "ms "
             << std::string(static_cast<std::size_t>(bar), '#') << "\n";
    }
  }

  if (const Json* traces = member(report, "path_traces"); traces && traces->is_array()) {
    output << "\nRoots:\n";
    for (const Json& entry : *traces) {
      if (!entry.is_object()) continue;
      // An entry without a trace object reads from this empty one, so the lookups below need no
      // null checks. It is static because the reference must outlive the conditional.
      static const Json empty = Json::object();
      const Json* trace_member = member(entry, "trace");
      const Json& trace = trace_member && trace_member->is_object() ? *trace_member : empty;
      std::string route = "unknown";
      // Presence decides here: a route that is null still wins over pipeline.
      if (const Json* r = member(trace, "route")) {
        route = rt::pyfmt::py_str(*r);
      } else if (const Json* p = member(trace, "pipeline")) {
        route = rt::pyfmt::py_str(*p);
      }
      output << "  [" << text_or(entry, "status", "unknown") << "] " << text_or(entry, "path", "?")
             << " route=" << route << " results=" << text_or(entry, "result_count", "?");
      if (const Json* total = member(trace, "total_ms"); total && !total->is_null())
        output << " total=" << rt::pyfmt::py_str(*total) << "ms";
      output << "\n";
      if (const Json* error = member(entry, "error"); error && error->is_object()) {
        const Json* message = member(*error, "message");
        // The is_string test must come before get_ref, which throws on other types. A null or
        // empty message prints no error line.
        if (message && !message->is_null() && !(message->is_string() && message->get_ref<const std::string&>().empty()))
          output << "    error: " << rt::pyfmt::py_str(*message) << "\n";
      }
    }
  }
  output << RULE << "\n";
  output.flush();
}

}  // namespace kavri::formatter
