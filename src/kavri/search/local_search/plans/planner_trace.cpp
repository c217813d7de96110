/*
 * Keeps a mutex-guarded ledger of planner channel calls and turns it into a sorted snapshot, then
 * into the trace of the request. A call passes the id it got from begin to finish; records are
 * only appended, so that index stays valid while other threads add theirs. Snapshots work on a
 * copy, which leaves the ledger open to calls still running.
 */
#include "kavri/search/local_search/plans/planner_trace.h"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "kavri/rt/pyfmt.h"

namespace kavri::local_search::plans {

namespace detail {
const rt::context::ContextVar<PlannerTraceCaptureRef> PLANNER_TRACE_CAPTURE("kavri_planner_trace_capture");
}  // namespace detail

namespace {

// Steady clock: readings serve only for differences and ordering, and wall-clock changes cannot
// distort them.
double monotonic_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string normalized_channel_name(std::string_view name) {
  std::string cut = rt::text::cp_prefix(rt::text::strip(name), detail::PLANNER_TRACE_NAME_LIMIT);
  return cut.empty() ? std::string("unknown") : cut;
}

double round_ms(double ms) { return rt::pyfmt::py_round(ms, 2); }

}  // namespace

PlannerTraceCapture::RecordId PlannerTraceCapture::begin(std::string_view name) {
  std::string normalized = normalized_channel_name(name);
  std::lock_guard lock(mu_);
  // Counted before the limit check, so 18 calls yield a count of 18 with 16 records and the
  // truncated flag set.
  ++logical_calls_;
  if (records_.size() >= detail::PLANNER_TRACE_CHANNEL_LIMIT) {
    truncated_ = true;
    return std::nullopt;
  }
  records_.push_back(Record{std::move(normalized), monotonic_s(), std::string(channel_outcomes::INFLIGHT), {}});
  return records_.size() - 1;
}

void PlannerTraceCapture::finish(RecordId record, std::string_view outcome) {
  if (!record) return;
  std::lock_guard lock(mu_);
  // Throws if the id lies outside this ledger, so pass only ids from the same capture. A second
  // finish overwrites the first.
  Record& r = records_.at(*record);
  r.outcome = std::string(outcome);
  r.finished_at = monotonic_s();
}

PlannerChannelSnapshot PlannerTraceCapture::snapshot() const {
  // Read once before locking, so all running records are measured to the same instant.
  const double captured_at = monotonic_s();
  std::vector<Record> records;
  PlannerChannelSnapshot out;
  {
    // Only the copy is made under the lock; sorting and rounding then hold up no channel call.
    std::lock_guard lock(mu_);
    records = records_;
    out.logical_calls = logical_calls_;
    out.truncated = truncated_;
  }
  // Byte order of UTF-8 text is code-point order.
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return std::tie(a.name, a.started_at) < std::tie(b.name, b.started_at);
  });
  out.outcomes.reserve(records.size());
  for (const Record& r : records) {
    PlannerChannelOutcome o;
    o.name = r.name;
    o.outcome = r.outcome;
    o.logical_calls = 1;
    o.provider_attempts = 0;
    o.provider_attempts_available = false;
    o.usage_missing = true;
    // A record begun between the clock reading and the lock starts after captured_at, hence the
    // clamp to zero. Started at 10.0 s and finished at 10.01234 s gives 12.34 ms.
    o.duration_ms = round_ms(std::max(0.0, r.finished_at.value_or(captured_at) - r.started_at) * 1000.0);
    out.outcomes.push_back(std::move(o));
  }
  return out;
}

PlannerTraceCaptureRef current_planner_trace_capture() {
  const auto bound = detail::PLANNER_TRACE_CAPTURE.get_ptr();
  return bound ? *bound : nullptr;
}

// Relies on capture_ being declared before binding_: members initialise in declaration order, and
// the binding needs the finished pointer.
PlannerChannelCapture::PlannerChannelCapture()
    : capture_(std::make_shared<PlannerTraceCapture>()), binding_(detail::PLANNER_TRACE_CAPTURE.set(capture_)) {}

PlannerTrace make_planner_trace(const PlannerTraceCapture& capture, std::string trace_id, std::string source,
                                std::string outcome, std::optional<std::string> fallback_reason,
                                double duration_ms) {
  PlannerChannelSnapshot snap = capture.snapshot();
  // Must run before the outcomes are moved out below. With no records the outcome stays "success";
  // one "empty" channel is enough to degrade it.
  if (outcome == channel_outcomes::SUCCESS &&
      std::any_of(snap.outcomes.begin(), snap.outcomes.end(),
                  [](const PlannerChannelOutcome& o) { return o.outcome != channel_outcomes::SUCCESS; }))
    outcome = "degraded";
  PlannerTrace trace;
  trace.trace_id = std::move(trace_id);
  trace.source = std::move(source);
  trace.outcome = std::move(outcome);
  trace.channel_outcomes = std::move(snap.outcomes);
  trace.channel_outcomes_truncated = snap.truncated;
  trace.logical_calls = snap.logical_calls;
  trace.usage_missing = snap.logical_calls > 0;
  trace.provider_attempts = 0;
  // With no calls made, zero attempts is an exact figure and counts as available; after any call,
  // the number is unknown.
  trace.provider_attempts_available = !trace.usage_missing;
  if (fallback_reason) trace.fallback_reason = rt::text::cp_prefix(*fallback_reason, detail::PLANNER_TRACE_REASON_LIMIT);
  trace.duration_ms = round_ms(std::max(0.0, duration_ms));
  return trace;
}

}  // namespace kavri::local_search::plans
