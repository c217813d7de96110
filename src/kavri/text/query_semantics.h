// The semantic channel runner: the optional model-backed query channels of one
// request, run together under one absolute deadline.
//
// The request planner decides which channels apply, wraps each one's call as a
// SemanticOperation in its slot of QuerySemanticOperations, and hands the record
// to prepare_query_semantics. The runner starts one worker per selected channel
// (all at once, each inside a copy of the caller's context), then collects the
// slots in their fixed order, each wait limited by the time left until the
// deadline, and returns one immutable PreparedQuerySemantics of the artifacts.
// It knows nothing of what a channel does and returns artifacts, never plans.
//
// Two rules hold for every call: one channel's failure never removes a sibling's
// artifact (a failed or late channel yields its empty artifact and adds its
// failure reason to the record's degrade reasons), and once the deadline has
// passed the runner never waits for a late worker. A channel whose bounded
// wrapper gave up while its work still runs reports that through
// InflightTimeoutError; the runner then calls the operation's in-flight hook on
// the caller's thread before it records the failure.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"

namespace kavri::query_semantics {

using Texts = std::vector<std::string>;
// Hypothetical code: (identifier keywords, dotted-path phrases).
using CodeHydeResult = std::pair<Texts, Texts>;

// The timeout a channel's bounded wrapper raises when it returns at the deadline.
// `inflight` says whether the channel's work was still running; a planner's own
// deadline error derives from this class to carry the flag to the runner.
class InflightTimeoutError : public rt::TimeoutError {
 public:
  explicit InflightTimeoutError(std::string message, bool inflight = false)
      : rt::TimeoutError(std::move(message)), inflight_(inflight) {}
  bool inflight() const noexcept { return inflight_; }

 private:
  bool inflight_;
};

// One optional, independently degradable query-understanding channel.
template <class T>
struct SemanticOperation {
  // Keys the channel in the log line; unique within one call.
  std::string name;
  // The channel's whole work, called once on a worker.
  std::function<T()> run;
  // The degrade reason of a failed or late channel.
  std::string failure_reason;
  // Called once on the caller's thread when the channel missed the deadline
  // while its work was still running; empty: none.
  std::function<void()> on_inflight_timeout;
};

// Typed operations selected by one product's planner policy. A slot left empty
// is a channel not selected. The member order is the order of submission, of
// collection and of the degrade reasons.
struct QuerySemanticOperations {
  std::optional<SemanticOperation<Texts>> phrases;
  std::optional<SemanticOperation<Texts>> rewrites;
  std::optional<SemanticOperation<Texts>> decompositions;
  std::optional<SemanticOperation<std::string>> translation;
  std::optional<SemanticOperation<std::string>> hyde;
  std::optional<SemanticOperation<std::string>> reasoning;
  std::optional<SemanticOperation<Texts>> skill_capabilities;
  std::optional<SemanticOperation<CodeHydeResult>> code_hyde;
};

// Immutable intermediate meaning before the canonical planner compiles it.
struct PreparedQuerySemantics {
  std::string original_query;
  std::optional<std::string> intent;
  Texts phrases;
  Texts rewrites;
  Texts decompositions;
  std::string translation;
  std::string hyde_document;
  std::string reasoning;
  Texts skill_capabilities;
  Texts code_hyde_keywords;
  Texts code_hyde_phrases;
  // Failure reasons of failed or late channels, distinct, in first-occurrence order.
  Texts degrade_reasons;

  bool operator==(const PreparedQuerySemantics&) const = default;
};

inline constexpr const char* QUERY_SEMANTICS_THREAD_PREFIX = "kavri-query-semantics";

// Runs the selected channels concurrently within one absolute budget: `deadline`
// is the end of the semantic phase on the monotonic clock (none: no limit).
// Never raises for a channel's error or a missed deadline; an interrupt, or an
// error raised by an in-flight hook, leaves the call after its workers are let go.
PreparedQuerySemantics prepare_query_semantics(const std::string& query, const QuerySemanticOperations& operations,
                                               const std::optional<std::string>& intent = std::nullopt,
                                               const rt::deadline::Deadline& deadline = rt::deadline::Deadline::none());

// The cleaning of the sequence artifacts: the items that are not blank after
// trimming, kept unchanged and in order (duplicates stay).
Texts text_tuple(const Texts& values);

}  // namespace kavri::query_semantics
