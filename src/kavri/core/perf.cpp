/*
 * Times one request per context and turns the timings into an ordered JSON report. A session is
 * bound to the calling context, and stage timers, fields, counters and events write into it under
 * its own mutex, so threads that share the session can record at once. Ending it unbinds the
 * session, closes it, copies its data and publishes the report; recorders that come later find it
 * closed and drop what they have. A published report is one immutable shared object, referenced by
 * the context's capture sink, the process-wide slot and the context's own slot, and a generation
 * number decides which slot is newer.
 */
#include "kavri/core/perf.h"

#include <cmath>
#include <exception>
#include <limits>
#include <source_location>
#include <utility>

#include <nlohmann/json.hpp>

#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::perf {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

struct TraceSession {
  std::string query;
  std::string mode;
  Clock::time_point started_at;
  json metadata = json::object();
  // First-seen order of stage names matters to the report; a session has few
  // stages, so a linear scan beats a map.
  std::vector<std::pair<std::string, double>> stages_ms;
  // Guards stages_ms, metadata and closed. The query, mode and start time are set before the
  // session is bound and only read afterwards, so end_trace_session reads them without the lock.
  std::mutex lock;
  bool closed = false;
};

using SessionPtr = std::shared_ptr<TraceSession>;
using ReportPtr = std::shared_ptr<const json>;
using SinkPtr = std::shared_ptr<TraceReportSink>;

// This context's last publication: the report and its process-wide number.
struct LastReport {
  ReportPtr report;
  std::uint64_t generation = 0;
};

const rt::context::ContextVar<SessionPtr>& current_session() {
  static const rt::context::ContextVar<SessionPtr> var("kavri_perf_session", nullptr);
  return var;
}

const rt::context::ContextVar<LastReport>& last_report_store() {
  static const rt::context::ContextVar<LastReport> var("kavri_last_report", LastReport{});
  return var;
}

const rt::context::ContextVar<SinkPtr>& trace_report_capture_store() {
  static const rt::context::ContextVar<SinkPtr> var("kavri_trace_report_capture", nullptr);
  return var;
}

// report and generation change together under the lock. Generation 0 means nothing was published
// yet; the first publication gets 1.
struct GlobalLastReport {
  std::mutex lock;
  ReportPtr report;
  std::uint64_t generation = 0;
};

GlobalLastReport& last_report_global() {
  // Never destroyed: abandoned workers may still publish while the process exits.
  static auto* global = new GlobalLastReport();
  return *global;
}

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.perf");
  return log;
}

// Rebinds one variable in this thread's context and keeps the binding, as an
// assignment would: the bindings a scope sets up are installed, then kept when the
// scope itself is dropped.
template <class T>
void assign(const rt::context::ContextVar<T>& var, T value) {
  // Declared outside the block because leaving the block ends the scope and brings the old binding
  // back. The new bindings must be read while the scope lives and installed after it is gone.
  rt::context::Context next;
  {
    auto scope = var.set(std::move(value));
    next = rt::context::current();
  }
  rt::context::detail::exchange_current(std::move(next));
}

SessionPtr session_now() {
  const auto p = current_session().get_ptr();
  // An unset variable and a bound null session both come out as null, so callers need a single
  // test.
  return p ? *p : nullptr;
}

double elapsed_ms(Clock::time_point since, Clock::time_point until) {
  return std::chrono::duration<double, std::milli>(until - since).count();
}

void require_object(const json& v, const char* what) {
  if (!v.is_object()) {
    throw rt::TypeError(std::string(what) + " must be a dict, not '" + rt::json_text::python_type_name(v) + "'");
  }
}

// An integer as int() produces it, wide enough for every JSON integer: the
// magnitude and a sign.
struct WideInt {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

[[noreturn]] void out_of_range() { throw rt::ValueError("trace counter value out of range"); }

WideInt wide(std::int64_t v) {
  if (v >= 0) return {false, static_cast<std::uint64_t>(v)};
  // Negating the smallest int64 directly would overflow. For -2^63, v + 1 negates to 2^63 - 1, and
  // the last 1 is added in unsigned arithmetic, giving 2^63.
  return {true, static_cast<std::uint64_t>(-(v + 1)) + 1};
}

WideInt add(WideInt a, WideInt b) {
  if (a.negative == b.negative) {
    // Compared by subtraction, because the sum itself would wrap around before it could be tested.
    if (a.magnitude > std::numeric_limits<std::uint64_t>::max() - b.magnitude) out_of_range();
    return {a.negative, a.magnitude + b.magnitude};
  }
  // Opposite signs: the smaller magnitude is taken from the larger, whose sign wins, so -5 + 3
  // gives -2. Equal magnitudes drop the sign, so -3 + 3 is plain zero.
  if (a.magnitude >= b.magnitude) return {a.negative && a.magnitude != b.magnitude, a.magnitude - b.magnitude};
  return {b.negative, b.magnitude - a.magnitude};
}

// The result must lie between -2^63 and 2^64 - 1. Positive values above the int64 maximum are
// stored as unsigned; 2^63 as a negative magnitude needs its own branch because int64 cannot hold
// it before negation.
json to_json(WideInt v) {
  constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!v.negative) {
    if (v.magnitude <= int_max) return json(static_cast<std::int64_t>(v.magnitude));
    return json(v.magnitude);
  }
  if (v.magnitude <= int_max) return json(-static_cast<std::int64_t>(v.magnitude));
  if (v.magnitude == int_max + 1) return json(std::numeric_limits<std::int64_t>::min());
  out_of_range();
}

// int(text) in base 10: surrounding whitespace, one sign, digits with single
// underscores between them.
WideInt parse_int_text(const std::string& original) {
  const std::string s = rt::text::strip(original);
  const auto invalid = [&] {
    return rt::ValueError("invalid literal for int() with base 10: " + rt::pyfmt::py_repr(original));
  };
  std::size_t i = 0;
  WideInt out;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) out.negative = s[i++] == '-';
  if (i == s.size()) throw invalid();
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore needs a digit right before it and something after it: "1_000" passes, while
      // "_1", "1__0" and "1_" are refused.
      if (!prev_digit || i + 1 == s.size()) throw invalid();
      prev_digit = false;
      continue;
    }
    if (c < '0' || c > '9') throw invalid();
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which could wrap. With 1844674407370955161 read so far, a next
    // digit 5 still fits in 64 bits and a 6 is out of range.
    if (out.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) out_of_range();
    out.magnitude = out.magnitude * 10 + digit;
    prev_digit = true;
  }
  if (out.magnitude == 0) out.negative = false;
  return out;
}

// The bucket's value as int() takes it.
WideInt bucket_as_int(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer:
      return wide(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return {false, v.get<std::uint64_t>()};
    case json::value_t::boolean:
      return {false, v.get<bool>() ? 1u : 0u};
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) throw rt::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw rt::ValueError("cannot convert float infinity to integer");
      // Truncates toward zero: -2.7 becomes -2, and -0.4 becomes 0 with its sign dropped. The
      // bound is tested before the cast, since casting a double of 2^64 or more to uint64 is
      // undefined.
      const double t = std::fabs(std::trunc(d));
      if (t >= 0x1p64) out_of_range();
      return {d < 0 && t != 0, static_cast<std::uint64_t>(t)};
    }
    case json::value_t::string:
      return parse_int_text(v.get_ref<const std::string&>());
    default:
      throw rt::TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                          rt::json_text::python_type_name(v) + "'");
  }
}

}  // namespace

void start_trace_session(std::string query, std::string mode, const json& metadata) {
  // Read first, so checking and copying the metadata count toward total_ms. The type check comes
  // before the binding, so bad metadata leaves the previous session current.
  const auto started = Clock::now();
  if (!metadata.is_null()) require_object(metadata, "trace metadata");
  auto session = std::make_shared<TraceSession>();
  session->query = std::move(query);
  session->mode = std::move(mode);
  session->started_at = started;
  if (!metadata.is_null()) session->metadata = metadata;
  assign(current_session(), std::move(session));
}

void start_trace_session(std::string query, std::string mode) {
  start_trace_session(std::move(query), std::move(mode), json(nullptr));
}

void add_trace_fields(const json& fields) {
  // The session is looked up before the argument is checked, so an untraced run raises no
  // TypeError for a wrong argument.
  const auto session = session_now();
  if (!session) return;
  require_object(fields, "trace fields");
  std::lock_guard guard(session->lock);
  if (session->closed) return;
  for (auto it = fields.begin(); it != fields.end(); ++it) session->metadata[it.key()] = it.value();
}

void add_trace_counter(std::string_view key, std::string_view bucket, std::int64_t n) {
  if (n == 0) return;
  const auto session = session_now();
  if (!session) return;
  std::lock_guard guard(session->lock);
  if (session->closed) return;
  auto& metadata = session->metadata;
  const std::string k(key);
  auto it = metadata.find(k);
  if (it == metadata.end() || !it->is_object()) {
    metadata[k] = json::object();
    // Looked up again because inserting into an ordered JSON object can move its entries and leave
    // the old iterator dangling.
    it = metadata.find(k);
  }
  auto& counter = *it;
  const std::string b(bucket);
  const auto bit = counter.find(b);
  const WideInt current = bit == counter.end() ? WideInt{} : bucket_as_int(*bit);
  // The sum is computed before the bucket is touched, so a conversion or range error leaves the
  // bucket as it was. A bucket holding the text "7" becomes the integer 8 after adding 1.
  counter[b] = to_json(add(current, wide(n)));
}

void add_trace_event(std::string_view key, const json& event) {
  const auto session = session_now();
  if (!session) return;
  require_object(event, "trace event");
  std::lock_guard guard(session->lock);
  if (session->closed) return;
  auto& metadata = session->metadata;
  const std::string k(key);
  auto it = metadata.find(k);
  if (it == metadata.end() || !it->is_array()) {
    metadata[k] = json::array();
    it = metadata.find(k);
  }
  it->push_back(event);
}

std::optional<json> end_trace_session() {
  const auto session = session_now();
  if (!session) return std::nullopt;
  // Unbound before the report is built, so an error further down cannot leave this session
  // current.
  assign(current_session(), SessionPtr{});

  // Read before taking the lock: waiting for it is not the request's time.
  const auto ended = Clock::now();
  std::vector<std::pair<std::string, double>> stages;
  json metadata;
  {
    // Only the copies are made under the lock; rounding and building JSON happen after it is
    // released.
    std::lock_guard guard(session->lock);
    session->closed = true;
    stages = session->stages_ms;
    metadata = session->metadata;
  }

  json report = json::object();
  report["query"] = session->query;
  report["mode"] = session->mode;
  report["total_ms"] = rt::pyfmt::py_round(elapsed_ms(session->started_at, ended), 2);
  json stages_json = json::object();
  for (const auto& [name, ms] : stages) stages_json[name] = rt::pyfmt::py_round(ms, 2);
  report["stages_ms"] = std::move(stages_json);
  // Merged last, so a metadata key named like a built-in one, such as "mode", replaces that value
  // in its place. The values are moved out of the local copy, not out of the session.
  for (auto it = metadata.begin(); it != metadata.end(); ++it) report[it.key()] = std::move(it.value());

  publish_trace_report(report);

  if (logger().enabled(rt::log::Level::DEBUG)) {
    rt::json_text::DumpOptions options;
    options.sort_keys = true;
    options.ensure_ascii = false;
    logger().debug("PERF REPORT {}", rt::json_text::dumps(report, options));
  }
  return report;
}

void publish_trace_report(const json& report) {
  // Readers only ever get copies of this one, so the context slot, the sink and
  // the process-wide slot may share it.
  auto stored = std::make_shared<const json>(report);
  // Both tests are needed: the variable may have no value, or may hold a null sink because no
  // capture scope is open.
  if (const auto sink = trace_report_capture_store().get_ptr(); sink && *sink) (*sink)->append(stored);
  std::uint64_t generation = 0;
  {
    auto& global = last_report_global();
    std::lock_guard guard(global.lock);
    // Drawn under the lock that stores the report, so a reader sees a matching pair. The context
    // slot below gets the same number.
    generation = ++global.generation;
    global.report = stored;
  }
  assign(last_report_store(), LastReport{std::move(stored), generation});
}

std::optional<json> get_last_trace_report() {
  const auto own = last_report_store().get_ptr();
  ReportPtr report = own ? own->report : nullptr;
  const std::uint64_t context_generation = own ? own->generation : 0;
  ReportPtr global_report;
  std::uint64_t global_generation = 0;
  {
    auto& global = last_report_global();
    std::lock_guard guard(global.lock);
    global_report = global.report;
    global_generation = global.generation;
  }
  // A context that published number 3 gets the process-wide report once another context has
  // published number 5. With equal numbers both slots hold the same object, so its own is kept.
  if (global_report && global_generation > context_generation) report = std::move(global_report);
  if (!report) return std::nullopt;
  return *report;
}

std::vector<json> TraceReportSink::reports() const {
  std::lock_guard guard(mu_);
  std::vector<json> out;
  out.reserve(reports_.size());
  for (const auto& r : reports_) out.push_back(*r);
  return out;
}

std::optional<json> TraceReportSink::last() const {
  std::lock_guard guard(mu_);
  if (reports_.empty()) return std::nullopt;
  return *reports_.back();
}

std::size_t TraceReportSink::size() const {
  std::lock_guard guard(mu_);
  return reports_.size();
}

void TraceReportSink::append(std::shared_ptr<const json> report) {
  std::lock_guard guard(mu_);
  reports_.push_back(std::move(report));
}

capture_trace_reports::capture_trace_reports() : sink_(std::make_shared<TraceReportSink>()) {
  const auto previous = trace_report_capture_store().get_ptr();
  // Kept for the destructor, which binds it again; null when no outer scope was open.
  previous_ = previous ? *previous : nullptr;
  assign(trace_report_capture_store(), sink_);
}

capture_trace_reports::~capture_trace_reports() {
  // Only the sink is put back: a session started or a report published inside the
  // scope stays visible after it, as after any other block.
  assign(trace_report_capture_store(), std::move(previous_));
}

// The DEBUG line is attributed to the stage scope itself, wherever it was opened.
trace::trace(std::string stage)
    : stage_(std::move(stage)), where_(std::source_location::current()), start_(Clock::now()) {}

trace::~trace() {
  // Read before the session lock is taken, so waiting for other recorders does not count as stage
  // time.
  const double ms = elapsed_ms(start_, Clock::now());
  try {
    if (const auto session = session_now()) {
      std::lock_guard guard(session->lock);
      if (!session->closed) {
        auto& stages = session->stages_ms;
        auto it = stages.begin();
        while (it != stages.end() && it->first != stage_) ++it;
        if (it == stages.end()) {
          stages.emplace_back(stage_, ms);
        } else {
          // Repeated stages add up: runs of 3.0 and 4.5 ms give one entry of 7.5. Stages timed in
          // parallel threads can therefore sum to more than total_ms.
          it->second += ms;
        }
      }
    }
    // Runs after the session lock is released and reports this one run, not the accumulated stage
    // time.
    if (logger().enabled(rt::log::Level::DEBUG)) {
      logger().emit(rt::log::Level::DEBUG, fmt::format("PERF {}: {:.1f}ms", stage_, ms), where_);
    }
  } catch (const std::exception&) {
    // A destructor may run during unwinding; losing one stage time beats terminating.
  }
}

}  // namespace kavri::perf
