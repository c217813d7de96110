// The planner channel trace: which planner channels of one request ran and how each
// ended.
//
// A request opens a capture with capture_planner_channels(); the capture is bound in
// the request context, and since a worker's copy of the context shares the bound
// object, channel calls that run on planning workers record into the same capture.
// Each traced channel call goes through trace_planner_channel, which opens a record
// when the call starts and closes it with its outcome ("success", "empty",
// "timeout", "error") when the call ends. The ledger is bounded (16 records, names
// of 64 and fallback reasons of 160 characters); make_planner_trace freezes it into
// an immutable PlannerTrace that every root of the request may share, and later
// writes by late workers never reach that copy.
//
// The channel transport returns text only, so every channel counts as one logical
// call with no provider attempts and no tokens, and usage is marked missing.
//
// Callers: planning_channel_operation (builders.h) traces the semantic channels, the
// local-expansion path its two model calls; the no-index search entry opens the
// capture around the root planner and publishes the snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {

namespace channel_outcomes {
inline constexpr std::string_view INFLIGHT = "inflight";
inline constexpr std::string_view SUCCESS = "success";
inline constexpr std::string_view EMPTY = "empty";
inline constexpr std::string_view TIMEOUT = "timeout";
inline constexpr std::string_view ERROR = "error";
}  // namespace channel_outcomes

// What a snapshot of a capture holds: the channel outcomes sorted by name, then start
// time; every traced call that started (recorded or not); whether a call found the
// ledger full.
struct PlannerChannelSnapshot {
  std::vector<PlannerChannelOutcome> outcomes;
  std::int64_t logical_calls = 0;
  bool truncated = false;
};

// The thread-safe sink of one request's channel records. Records are addressed by
// their position in the ledger; a call that found the ledger full has none.
class PlannerTraceCapture {
 public:
  using RecordId = std::optional<std::size_t>;

  PlannerTraceCapture() = default;
  PlannerTraceCapture(const PlannerTraceCapture&) = delete;
  PlannerTraceCapture& operator=(const PlannerTraceCapture&) = delete;

  // Counts one logical call and opens an "inflight" record under the normalised
  // name (stripped, cut to 64 characters, "unknown" when nothing is left); none when
  // the ledger already holds 16 records.
  RecordId begin(std::string_view name);
  // Sets the record's outcome and finish time; nothing for a call without a record.
  void finish(RecordId record, std::string_view outcome);
  // A consistent copy of the ledger; a record still running lasts until now.
  PlannerChannelSnapshot snapshot() const;

 private:
  struct Record {
    std::string name;
    double started_at = 0.0;
    std::string outcome;
    std::optional<double> finished_at;
  };

  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::int64_t logical_calls_ = 0;
  bool truncated_ = false;
};

using PlannerTraceCaptureRef = std::shared_ptr<PlannerTraceCapture>;

namespace detail {
extern const rt::context::ContextVar<PlannerTraceCaptureRef> PLANNER_TRACE_CAPTURE;
}  // namespace detail

// The capture bound in this thread's request context, or null.
PlannerTraceCaptureRef current_planner_trace_capture();

// The scope of one capture: binds a fresh capture for its lifetime and restores the
// binding it found when it ends (scopes nest; an inner one hides the outer capture).
class [[nodiscard]] PlannerChannelCapture {
 public:
  PlannerChannelCapture();
  PlannerChannelCapture(const PlannerChannelCapture&) = delete;
  PlannerChannelCapture& operator=(const PlannerChannelCapture&) = delete;

  const PlannerTraceCaptureRef& capture() const noexcept { return capture_; }

 private:
  PlannerTraceCaptureRef capture_;
  rt::context::Scope binding_;
};

inline PlannerChannelCapture capture_planner_channels() { return {}; }

// Freezes the capture into the request's ledger. A "success" outcome becomes
// "degraded" when any channel did not succeed (still running included); any other
// outcome stays. The fallback reason is cut to 160 characters and the duration kept
// at or above 0.0, both durations to two decimals.
PlannerTrace make_planner_trace(const PlannerTraceCapture& capture, std::string trace_id, std::string source,
                                std::string outcome, std::optional<std::string> fallback_reason,
                                double duration_ms);

// ---- Whether a channel's value has content ---------------------------------------

namespace detail {

template <class T>
concept PlannerStructuredOutput = requires(const T& v) {
  v.lex_phrases;
  v.hyde_doc;
};
template <class T>
concept PlannerMapValue = requires {
  typename T::key_type;
  typename T::mapped_type;
};
template <class T>
concept PlannerCollectionValue = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

}  // namespace detail

// Absent: false; text: some character is not white space; a map: not empty; a
// sequence or set (a pair counts as a two-element sequence): some element has
// content; a structured expansion result: its lexical phrases have content, else its
// hypothetical document; any other value (numbers and booleans, false and 0 too):
// true.
template <class T>
bool planner_value_has_content(const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::monostate>) {
    return false;
  } else if constexpr (detail::is_optional<V>::value) {
    return value.has_value() && planner_value_has_content(*value);
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    const std::string_view text(value);
    return !text.empty() && !rt::text::isspace(text);
  } else if constexpr (detail::PlannerMapValue<V>) {
    return !value.empty();
  } else if constexpr (detail::is_pair<V>::value) {
    return planner_value_has_content(value.first) || planner_value_has_content(value.second);
  } else if constexpr (detail::PlannerCollectionValue<V>) {
    for (const auto& element : value)
      if (planner_value_has_content(element)) return true;
    return false;
  } else if constexpr (detail::PlannerStructuredOutput<V>) {
    return planner_value_has_content(value.lex_phrases) || planner_value_has_content(value.hyde_doc);
  } else {
    return true;
  }
}

// Runs one planner channel call and, when a capture is bound, records it: opened as
// it starts, closed "timeout" for a time-out failure (the planning deadline's
// included), "error" for any other failure, else "success" or "empty" by the value's
// content. The value and the failure pass through unchanged.
template <class F>
auto trace_planner_channel(std::string_view name, F& operation) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  const PlannerTraceCaptureRef capture = current_planner_trace_capture();
  if (!capture) return operation();
  const PlannerTraceCapture::RecordId record = capture->begin(name);
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  try {
    if constexpr (std::is_void_v<R>) {
      operation();
    } else {
      value.emplace(operation());
    }
  } catch (const rt::TimeoutError&) {
    capture->finish(record, channel_outcomes::TIMEOUT);
    throw;
  } catch (...) {
    capture->finish(record, channel_outcomes::ERROR);
    throw;
  }
  if constexpr (std::is_void_v<R>) {
    capture->finish(record, channel_outcomes::EMPTY);  // nothing returned: no content
  } else {
    capture->finish(record,
                    planner_value_has_content(*value) ? channel_outcomes::SUCCESS : channel_outcomes::EMPTY);
    return std::move(*value);
  }
}

}  // namespace kavri::local_search::plans
