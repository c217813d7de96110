// The search trace: the JSON Lines record of one search (schema "kavri.trace/1"),
// from its query plan through the candidate pool and the feedback round to the
// visible rows and the runtime cost.
//
// Everything in a trace comes from the arguments of one call: the page's rows and
// the request's published trace report. The builders are pure; the writer replaces
// the file atomically, so a reader never sees half a trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"

namespace kavri::quality_artifacts {

inline constexpr const char* TRACE_SCHEMA = "kavri.trace/1";

struct SearchTraceInput {
  std::string run_id;
  std::string query;
  std::string mode;
  std::int64_t top_k = 0;
  std::vector<models::SearchResult> results;
  // None or not an object acts as an empty report.
  nlohmann::ordered_json trace_report = nlohmann::ordered_json::object();
  // "diagnostic" and "full" add the candidate decisions; any other word is "summary".
  std::string trace_level = "summary";
  std::vector<std::string> source_roots;
  std::optional<std::string> case_id;
  // Not null: a gold_check event with these members (must then be an object).
  nlohmann::ordered_json gold_check = nullptr;
};

// The events of one trace, in order.
std::vector<nlohmann::ordered_json> build_search_trace_events(const SearchTraceInput& input);

// Builds the events and writes them, one JSON text per line, to `path`: replacing the
// file through a temporary and a rename (a symbolic link at `path` is replaced, never
// written through), creating missing parent directories. An empty path writes
// nothing. File errors propagate; the previous file is then left as it was.
void write_search_trace(const std::string& path, const SearchTraceInput& input);

// ---- Pieces of the trace, for its tests --------------------------------------------

// "file_path:start_line".
std::string result_ref(const models::SearchResult& result);
// {lexical, semantic, rerank} of a row.
nlohmann::ordered_json result_channels(const models::SearchResult& result);
// The row's object entries of a list value, copied; nothing for any other value.
std::vector<nlohmann::ordered_json> trace_rows(const nlohmann::ordered_json& value);
// The pool size per channel: the report's own counts, else the internal or web
// dispatch, else the local candidates, else {"results": result_count}.
nlohmann::ordered_json channel_counts(const nlohmann::ordered_json& report, std::size_t result_count);

// The keyword-selection diagnostics of a request, bounded: the stable counts and the
// selected keywords' text and kind, and at the diagnostic levels their provenance,
// drop samples and per-keyword match, dispatch and evidence rows. None when the value
// records no selection (not an object, or no revision).
std::optional<nlohmann::ordered_json> bounded_keyword_selection_diagnostics(const nlohmann::ordered_json& value,
                                                                            std::string_view trace_level);
// The dispatch-side cut measurement, its fields of the right type only; none for a
// value that is not an object.
std::optional<nlohmann::ordered_json> bounded_dispatch_autocut_shadow(const nlohmann::ordered_json& value);

}  // namespace kavri::quality_artifacts
