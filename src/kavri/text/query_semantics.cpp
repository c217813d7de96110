#include "kavri/text/query_semantics.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"

namespace kavri::query_semantics {

namespace {

using rt::deadline::Deadline;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.query_semantics");
  return log;
}

// The work of a submission that was cancelled before its worker picked it up.
using rt::Error;
KAVRI_DEFINE_ERROR(CancelledError, Error, "CancelledError");

// The pending result of one operation on its worker. A submission can be
// cancelled only while it has not started; once its worker runs it, it ends
// with the channel's result or error, which nobody may read any more.
template <class T>
class Pending {
 public:
  explicit Pending(const SemanticOperation<T>& op, std::size_t index) : state_(std::make_shared<State>()) {
    auto state = state_;
    cell_ = rt::workers::submit_with_context(
        [state, run = op.run]() -> T {
          int expected = QUEUED;
          if (!state->phase.compare_exchange_strong(expected, RUNNING))
            throw CancelledError("the channel was cancelled before it started");
          return run();
        },
        fmt::format("{}_{}", QUERY_SEMANTICS_THREAD_PREFIX, index));
  }

  rt::workers::WaitResult<T> wait_for(const Deadline& d) { return cell_->wait_for(d); }
  bool done() const { return cell_->done(); }
  // True when the work had not started and now never will.
  bool cancel() {
    int expected = QUEUED;
    return state_->phase.compare_exchange_strong(expected, CANCELLED);
  }

 private:
  enum : int { QUEUED = 0, RUNNING = 1, CANCELLED = 2 };
  struct State {
    std::atomic<int> phase{QUEUED};
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<rt::workers::ResultCell<T>> cell_;
};

template <class T>
using PendingSlot = std::unique_ptr<Pending<T>>;

template <class T>
void submit(const std::optional<SemanticOperation<T>>& op, PendingSlot<T>& slot, std::size_t& index) {
  if (op) slot = std::make_unique<Pending<T>>(*op, index++);
}

// Cancels every submission that has not started yet when the call ends, however
// it ends; running workers are left to finish on their own.
struct Release {
  std::vector<std::function<void()>> cancels;
  ~Release() {
    for (auto& cancel : cancels) cancel();
  }
};

template <class T>
void add_release(Release& release, PendingSlot<T>& slot) {
  if (slot) release.cancels.push_back([p = slot.get()] { p->cancel(); });
}

void record_failure(const std::string& name, const std::string& reason, const std::exception_ptr& error,
                    Texts& degrade_reasons) {
  logger().warning("Query semantic channel {} failed{}", name, rt::log::detail::describe_exception(error));
  degrade_reasons.push_back(reason);
}

// The resolve step of one slot: the channel's result, or its default artifact
// after its failure is logged and its reason recorded.
template <class T>
T resolve(const std::optional<SemanticOperation<T>>& op, PendingSlot<T>& pending, T fallback,
          const Deadline& deadline, Texts& degrade_reasons) {
  if (!op) return fallback;
  // Deadline::at keeps the absolute instant, so the time left is measured afresh
  // right before this wait; after the deadline the wait is only a poll.
  auto waited = pending->wait_for(deadline);
  if (waited.has_value()) return std::move(waited).value();

  std::exception_ptr error;
  bool timed_out = false;
  bool inflight = false;
  if (waited.timed_out()) {
    timed_out = true;
    error = std::make_exception_ptr(rt::TimeoutError(fmt::format("channel {} missed the deadline", op->name)));
  } else {
    error = waited.error();
    try {
      std::rethrow_exception(error);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const rt::SystemExit&) {
      throw;
    } catch (const InflightTimeoutError& e) {
      timed_out = true;
      inflight = e.inflight();
    } catch (const rt::TimeoutError&) {
      timed_out = true;
    } catch (...) {
    }
  }

  if (timed_out) {
    if (!pending->done()) {
      // Work that could not be cancelled was running at the deadline, even if it
      // finishes a moment later: its late result is dropped all the same.
      const bool cancelled = pending->cancel();
      inflight = inflight || !cancelled;
    }
    if (inflight && op->on_inflight_timeout) op->on_inflight_timeout();
  }
  record_failure(op->name, op->failure_reason, error, degrade_reasons);
  return fallback;
}

Texts distinct_in_order(const Texts& reasons) {
  Texts out;
  for (const auto& r : reasons)
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  return out;
}

}  // namespace

Texts text_tuple(const Texts& values) {
  Texts out;
  for (const auto& v : values)
    if (!rt::text::strip(v).empty()) out.push_back(v);
  return out;
}

PreparedQuerySemantics prepare_query_semantics(const std::string& query, const QuerySemanticOperations& operations,
                                               const std::optional<std::string>& intent, const Deadline& deadline) {
  PreparedQuerySemantics record;
  record.original_query = query;
  record.intent = intent;
  const auto& ops = operations;
  if (!ops.phrases && !ops.rewrites && !ops.decompositions && !ops.translation && !ops.hyde && !ops.reasoning &&
      !ops.skill_capabilities && !ops.code_hyde)
    return record;

  PendingSlot<Texts> phrases, rewrites, decompositions, skill_capabilities;
  PendingSlot<std::string> translation, hyde, reasoning;
  PendingSlot<CodeHydeResult> code_hyde;

  Release release;
  {
    // Every selected channel starts before any is waited for. Registering the
    // cancels as each one is submitted means a failed submission still lets the
    // earlier ones go.
    std::size_t index = 0;
    submit(ops.phrases, phrases, index);
    add_release(release, phrases);
    submit(ops.rewrites, rewrites, index);
    add_release(release, rewrites);
    submit(ops.decompositions, decompositions, index);
    add_release(release, decompositions);
    submit(ops.translation, translation, index);
    add_release(release, translation);
    submit(ops.hyde, hyde, index);
    add_release(release, hyde);
    submit(ops.reasoning, reasoning, index);
    add_release(release, reasoning);
    submit(ops.skill_capabilities, skill_capabilities, index);
    add_release(release, skill_capabilities);
    submit(ops.code_hyde, code_hyde, index);
    add_release(release, code_hyde);
  }

  Texts reasons;
  Texts phrase_items = resolve(ops.phrases, phrases, Texts{}, deadline, reasons);
  Texts rewrite_items = resolve(ops.rewrites, rewrites, Texts{}, deadline, reasons);
  Texts decomposition_items = resolve(ops.decompositions, decompositions, Texts{}, deadline, reasons);
  std::string translation_text = resolve(ops.translation, translation, std::string{}, deadline, reasons);
  std::string hyde_text = resolve(ops.hyde, hyde, std::string{}, deadline, reasons);
  std::string reasoning_text = resolve(ops.reasoning, reasoning, std::string{}, deadline, reasons);
  Texts capability_items = resolve(ops.skill_capabilities, skill_capabilities, Texts{}, deadline, reasons);
  CodeHydeResult code = resolve(ops.code_hyde, code_hyde, CodeHydeResult{}, deadline, reasons);

  record.phrases = text_tuple(phrase_items);
  record.rewrites = text_tuple(rewrite_items);
  record.decompositions = text_tuple(decomposition_items);
  record.translation = std::move(translation_text);
  record.hyde_document = std::move(hyde_text);
  record.reasoning = std::move(reasoning_text);
  record.skill_capabilities = text_tuple(capability_items);
  record.code_hyde_keywords = text_tuple(code.first);
  record.code_hyde_phrases = text_tuple(code.second);
  record.degrade_reasons = distinct_in_order(reasons);
  return record;
}

}  // namespace kavri::query_semantics
