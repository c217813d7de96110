// Trace sessions: a cheap, machine-readable record of how one search request
// spent its time.
//
// The search entry points (the local search driver, the internal-source search,
// the web search pipeline) open a session with start_trace_session and end it with
// end_trace_session. Code anywhere below them, worker threads included, times
// named stages with the RAII scope `trace` and adds fields, counters and events to
// whatever session is current in its own context; without a session every one of
// these calls does nothing, so the same code runs traced or untraced. The end
// builds one trace report (an ordered JSON map), publishes it and logs it at DEBUG
// on "kavri.perf" as "PERF REPORT " followed by one JSON line.
//
// Readers never see a session, only reports: the search command's diagnostics read
// the newest report of the process (get_last_trace_report); callers that run
// searches in parallel (the MCP tools, the agent's search tool, multi-root search,
// web dig) wrap each call in capture_trace_reports and read the last report of
// their own sink. Search orchestration republishes finished or aggregate reports
// with publish_trace_report.
//
// The session, the capture sink and the last report live in context variables
// (rt/context), so worker threads started with workers::submit_with_context record
// into the caller's session and publish into the caller's sink. start and end bind
// the session in the calling thread's context the way an assignment does: a
// binding scope (ContextVar::set, use_request_env) that ends between them puts back
// the bindings it saw at its start, the session included, so a request opens and
// ends its session at the same binding depth.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kavri::perf {

// Starts a new session for the calling context with a copy of the top-level
// entries of `metadata` (null or an empty object give none). A session current
// here before is dropped without being ended. TypeError when metadata is neither
// null nor an object.
void start_trace_session(std::string query, std::string mode, const nlohmann::ordered_json& metadata);
void start_trace_session(std::string query, std::string mode);

// Merges the top-level entries of `fields` (an object) into the current session:
// an existing key takes the new value in place, a new key goes to the end.
void add_trace_fields(const nlohmann::ordered_json& fields);

// Adds n to the integer bucket metadata[key][bucket] of the current session; a
// key that holds no object is replaced by a new one. n == 0 does nothing at all.
// A bucket value that is not an integer is converted the way int() converts it
// (floats truncate); one that cannot be (text that is no integer, null, a list)
// raises ValueError or TypeError and leaves the counter unchanged.
void add_trace_counter(std::string_view key, std::string_view bucket, std::int64_t n = 1);

// Appends a copy of `event` (an object) to the list metadata[key] of the current
// session; a key that holds no list is replaced by a new one.
void add_trace_event(std::string_view key, const nlohmann::ordered_json& event);

// Ends the calling context's session: builds the report (query, mode, total_ms,
// stages_ms, then every metadata key), publishes and logs it, and returns it; the
// caller owns it. Without a current session returns nullopt and publishes nothing.
// A context that still refers to a session another context ended may end it again,
// which reports the same record a second time with a later total_ms.
std::optional<nlohmann::ordered_json> end_trace_session();

// Publishes a complete report as the newest trace: the calling context's last
// report, the innermost capture sink of this context (if any) and the process-wide
// newest report each keep their own copy.
void publish_trace_report(const nlohmann::ordered_json& report);

// A copy of the newest report published anywhere in the process, or nullopt when
// nothing was published yet. Per process, not per call: use a capture scope to
// read one call's report.
std::optional<nlohmann::ordered_json> get_last_trace_report();

// The list of reports one capture scope collects, shared with every worker that
// inherited it; appends from many threads land once each, in publication order.
class TraceReportSink {
 public:
  TraceReportSink() = default;
  TraceReportSink(const TraceReportSink&) = delete;
  TraceReportSink& operator=(const TraceReportSink&) = delete;

  // Copies of the collected reports, oldest first.
  std::vector<nlohmann::ordered_json> reports() const;
  // A copy of the newest report: the report of the caller's own call.
  std::optional<nlohmann::ordered_json> last() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  friend void publish_trace_report(const nlohmann::ordered_json& report);
  void append(std::shared_ptr<const nlohmann::ordered_json> report);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const nlohmann::ordered_json>> reports_;
};

// Installs a new empty sink as this context's capture sink for the scope's
// lifetime and restores the previous one when it ends, also by an exception. Only
// the innermost open scope of a context receives a report. The sink outlives the
// scope: a worker that inherited it and publishes later still appends to it.
//   perf::capture_trace_reports capture;
//   run_search(...);
//   auto report = capture.sink().last();
class [[nodiscard]] capture_trace_reports {
 public:
  capture_trace_reports();
  ~capture_trace_reports();
  capture_trace_reports(const capture_trace_reports&) = delete;
  capture_trace_reports& operator=(const capture_trace_reports&) = delete;
  capture_trace_reports(capture_trace_reports&&) = delete;
  capture_trace_reports& operator=(capture_trace_reports&&) = delete;

  TraceReportSink& sink() const noexcept { return *sink_; }
  const std::shared_ptr<TraceReportSink>& shared_sink() const noexcept { return sink_; }

 private:
  std::shared_ptr<TraceReportSink> sink_;
  std::shared_ptr<TraceReportSink> previous_;
};

// A timed stage: from construction to destruction, whether the block ends
// normally or by an exception (which goes on unchanged). At the end the elapsed
// milliseconds are added to stages_ms[stage] of the session current at that
// moment (not at the start), unless it is closed, and "PERF <stage>: <ms>ms" is
// logged at DEBUG. Nested scopes each record their own inclusive time.
//   { perf::trace t("preprocess"); preprocess(); }
class [[nodiscard]] trace {
 public:
  explicit trace(std::string stage);
  ~trace();
  trace(const trace&) = delete;
  trace& operator=(const trace&) = delete;
  trace(trace&&) = delete;
  trace& operator=(trace&&) = delete;

 private:
  std::string stage_;
  std::source_location where_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kavri::perf
