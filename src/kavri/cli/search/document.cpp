// The search JSON document, the incomplete-page error and the `_meta` explain member.

#include <iostream>
#include <string>
#include <utility>

#include "kavri/cli/search/search.h"
#include "kavri/search/formatter/formatter.h"
#include "kavri/core/quality_artifacts.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"

namespace kavri::cli::search {

namespace detail {

// Flushes after each line, so a reader on a pipe sees it at once instead of when the buffer fills.
void print_line(const std::string& line) {
  std::cout << line << '\n';
  std::cout.flush();
}

// Leaves by throwing instead of calling exit, so the stack unwinds and destructors run. Output is
// flushed first, ahead of whatever handles the exception.
[[noreturn]] void exit_with(int code) {
  std::cout.flush();
  throw rt::SystemExit(code);
}

// A missing argument and an explicit None both become nullopt, while an empty string stays a
// value. Other types are turned into text by str().
std::optional<std::string> optional_text(const argparse::Namespace& args, std::string_view dest) {
  const argparse::Value* v = args.find(dest);
  if (v == nullptr || v->is_none()) return std::nullopt;
  return v->is_string() ? v->as_string() : v->str();
}

}  // namespace detail

using nlohmann::ordered_json;

std::string incomplete_reason_text(const std::vector<std::string>& degrade_reasons) {
  // Gives the message a readable reason even when none was recorded. Otherwise the reasons are
  // joined in order: "a" and "b" become "a, b".
  if (degrade_reasons.empty()) return "search pipeline did not complete";
  std::string out;
  for (const auto& reason : degrade_reasons) {
    if (!out.empty()) out += ", ";
    out += reason;
  }
  return out;
}

// Builds the member from the trace where it can and from defaults where it cannot. With a trace
// that is no object, the mode is resolved_mode, the timing an empty object and the route null, so
// these keys are always present; path_traces and recency appear only when there is something to
// show.
ordered_json explain_meta(const ordered_json& trace_report, const ordered_json& payload_results,
                          std::string_view resolved_mode) {
  const bool is_map = trace_report.is_object();
  auto member = [&](const char* name) -> const ordered_json* {
    if (!is_map) return nullptr;
    const auto it = trace_report.find(name);
    return it == trace_report.end() ? nullptr : &*it;
  };
  ordered_json meta = ordered_json::object();
  const ordered_json* mode = member("mode");
  meta["mode_effective"] = mode ? *mode : ordered_json(std::string(resolved_mode));
  const ordered_json* stages = member("stages_ms");
  meta["pipeline_timing"] = stages ? *stages : ordered_json::object();
  // Same precedence as the route in the diagnostics text, so both name the same source; change
  // them together.
  if (const ordered_json* route = member("route")) {
    meta["route"] = *route;
  } else if (const ordered_json* pipeline = member("pipeline")) {
    meta["route"] = *pipeline;
  } else {
    meta["route"] = nullptr;
  }
  ordered_json channels = ordered_json::array();
  if (payload_results.is_array()) {
    for (const auto& row : payload_results) {
      // Each row gets an entry, even a row that is no object, so entry n always describes result
      // n. The defaults are set first and replaced only by what the row really holds.
      ordered_json entry = ordered_json::object();
      entry["ref"] = "";
      entry["channels"] = ordered_json::array();
      if (row.is_object()) {
        if (auto ref = row.find("ref"); ref != row.end()) entry["ref"] = *ref;
        if (auto debug = row.find("debug"); debug != row.end() && debug->is_object()) {
          if (auto ch = debug->find("channels"); ch != debug->end()) entry["channels"] = *ch;
        }
      }
      channels.push_back(std::move(entry));
    }
  }
  meta["channels"] = std::move(channels);
  if (const ordered_json* traces = member("path_traces"); traces && traces->is_array()) meta["path_traces"] = *traces;
  const ordered_json* recency = member("recency");
  // A missing recency member is passed on as JSON null, and an empty summary leaves the key out
  // altogether.
  ordered_json summary = quality_artifacts::bounded_recency_summary(recency ? *recency : ordered_json());
  if (!summary.empty()) meta["recency"] = std::move(summary);
  return meta;
}

namespace {

void put_completeness(ordered_json& doc, const PageState& state) {
  // A complete page carries neither key, so a reader must take a missing "complete" as true.
  if (state.complete) return;
  doc["complete"] = false;
  ordered_json reasons = ordered_json::array();
  for (const auto& r : state.degrade_reasons) reasons.push_back(r);
  doc["degrade_reasons"] = std::move(reasons);
}

void put_coverage(ordered_json& doc, const PageState& state) {
  if (!state.coverage.is_object()) return;
  // Coverage members land at the top level of the document and overwrite a key of the same name
  // already there.
  for (const auto& [key, value] : state.coverage.items()) doc[key] = value;
}

}  // namespace

// The order of the steps is the order of the keys in the output, because ordered_json keeps
// insertion order: results, completeness, coverage, then _meta. Rows that are no array become an
// empty list, so "results" is always an array.
ordered_json search_document(const ordered_json& rows, const PageState& state, const std::optional<ordered_json>& meta) {
  ordered_json doc = ordered_json::object();
  doc["results"] = rows.is_array() ? rows : ordered_json::array();
  put_completeness(doc, state);
  put_coverage(doc, state);
  if (meta) doc["_meta"] = *meta;
  return doc;
}

ordered_json incomplete_empty_document(const PageState& state) {
  // Works on a copy with complete forced to false; otherwise a state still marked complete would
  // give a document with an error but no completeness keys.
  PageState incomplete = state;
  incomplete.complete = false;
  ordered_json doc = search_document(ordered_json::array(), incomplete, std::nullopt);
  const std::string message = "Search did not complete: " + incomplete_reason_text(state.degrade_reasons);
  // The same object an error line carries, read back from its one serialization.
  const ordered_json error =
      rt::json_text::loads(formatter::format_error_json("INCOMPLETE_SEARCH", message,
                                                        incomplete_search_action(state.degrade_reasons)));
  // Only the inner object is taken, and at() throws if the serialization has no "error" member.
  doc["error"] = error.at("error");
  return doc;
}

}  // namespace kavri::cli::search
