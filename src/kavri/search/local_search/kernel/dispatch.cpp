// The S2 acquisition executor: every plan of a request runs on a bounded pool of
// detached workers, outcomes fan in through one queue, and the calling thread
// waits only on that queue, so a hung upstream call never holds it past its
// deadline. Workers hold one slot of the process-wide upstream pool for their
// whole life; whatever they publish after the request closed is dropped.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <source_location>
#include <unordered_map>

#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::kernel {

namespace {

using Clock = std::chrono::steady_clock;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search.kernel");
  return log;
}

std::string exception_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

struct Item {
  bool ok = false;
  std::string plan_name;  // the plan's own name
  detail::ErasedOutcome outcome;
  std::exception_ptr error;
};

// What the calling thread shares with its workers; workers that outlive the call
// keep it alive.
struct Request {
  std::vector<std::string> names;
  detail::ErasedSearch search;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<StopEvent> stop;

  std::mutex plan_mu;
  std::deque<std::size_t> plan_queue;

  std::mutex publish_lock;  // guards closed and result_queue
  std::condition_variable published;
  bool closed = false;
  std::deque<Item> result_queue;

  // Noticing the deadline also raises the stop flag.
  bool deadline_reached() {
    if (!deadline || Clock::now() < *deadline) return false;
    stop->set();
    return true;
  }

  bool should_leave() { return stop->is_set() || deadline_reached(); }

  std::optional<std::size_t> next_plan() {
    std::lock_guard lock(plan_mu);
    if (plan_queue.empty()) return std::nullopt;
    const std::size_t index = plan_queue.front();
    plan_queue.pop_front();
    return index;
  }

  void publish(Item item) {
    std::lock_guard lock(publish_lock);
    if (closed || deadline_reached()) return;
    result_queue.push_back(std::move(item));
    published.notify_one();
  }

  void run_plan(std::size_t index) {
    Item item;
    item.plan_name = names[index];
    try {
      item.outcome = search(index);
      item.ok = true;
    } catch (...) {
      item.error = std::current_exception();
    }
    publish(std::move(item));
  }
};

void pool_worker(const std::shared_ptr<Request>& request) {
  while (!request->should_leave()) {
    const auto index = request->next_plan();
    if (!index) return;
    // A plan taken just as the request stopped is dropped unsearched.
    if (request->should_leave()) return;
    request->run_plan(*index);
  }
}

// The failure whose plan comes first in the request; ties keep the earlier arrival.
std::exception_ptr earliest_plan_failure(const std::vector<std::pair<std::string, std::exception_ptr>>& failures,
                                         const std::unordered_map<std::string, std::size_t>& plan_order) {
  const std::pair<std::string, std::exception_ptr>* best = nullptr;
  for (const auto& failure : failures)
    if (!best || plan_order.at(failure.first) < plan_order.at(best->first)) best = &failure;
  return best->second;
}

void write_stats(DispatchStats& stats, std::int64_t total, std::int64_t remaining, bool deadline_exceeded,
                 const std::vector<std::pair<std::string, std::exception_ptr>>& errors) {
  stats = DispatchStats{};
  stats.total = total;
  stats.completed = total - remaining;
  stats.failed = static_cast<std::int64_t>(errors.size());
  stats.timed_out = deadline_exceeded ? remaining : 0;
  stats.deadline_exceeded = deadline_exceeded;
  if (errors.empty()) return;
  stats.plan_errors.emplace();
  for (const auto& [name, error] : errors) {
    auto it = std::find_if(stats.plan_errors->begin(), stats.plan_errors->end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it == stats.plan_errors->end())
      stats.plan_errors->emplace_back(name, error);
    else
      it->second = error;
  }
}

}  // namespace

namespace detail {

rt::workers::Semaphore& dispatch_upstream_slots() {
  // Never destroyed: detached workers may hold slots until the process ends.
  static auto* slots = new rt::workers::Semaphore(DISPATCH_UPSTREAM_SLOT_COUNT);
  return *slots;
}

ErasedDispatch dispatch_erased(std::vector<std::string> plan_names, ErasedSearch search,
                               const DispatchOptions& options) {
  const auto total = static_cast<std::int64_t>(plan_names.size());
  if (plan_names.empty()) {
    if (options.stats_out) *options.stats_out = DispatchStats{};
    return {};
  }

  std::unordered_map<std::string, std::size_t> plan_order;
  for (std::size_t i = 0; i < plan_names.size(); ++i) plan_order[plan_names[i]] = i;

  auto request = std::make_shared<Request>();
  request->names = std::move(plan_names);
  request->search = std::move(search);
  request->deadline = options.deadline;
  request->stop = options.stop_event ? options.stop_event : std::make_shared<StopEvent>();
  const std::int64_t concurrency_cap = std::max<std::int64_t>(std::min(total, options.max_workers), 1);
  for (std::size_t i = 0; i < request->names.size(); ++i) request->plan_queue.push_back(i);

  auto& slots = dispatch_upstream_slots();
  for (std::int64_t worker_idx = 0; worker_idx < concurrency_cap; ++worker_idx) {
    if (request->should_leave()) break;
    std::optional<rt::workers::Permit> permit;
    if (worker_idx == 0) {
      // Only the first worker waits for a slot; in a crowded process the others
      // are simply not started and the first carries the plans.
      if (!options.deadline) {
        permit.emplace(slots);
      } else if (Clock::now() < *options.deadline) {
        permit = rt::workers::Permit::try_acquire_until(slots, rt::deadline::Deadline::at(*options.deadline));
      }
    } else {
      // An expired deadline takes a slot only when one is free at once.
      permit = rt::workers::Permit::try_acquire_until(slots, rt::deadline::Deadline::after(0.0));
    }
    if (!permit) break;
    // A failed start destroys the task and with it the permit, so the slot goes
    // back; the workers already running take no further plans.
    try {
      rt::workers::submit_with_context(
          [request, held = std::move(*permit)]() mutable {
            pool_worker(request);
            held.release();
          },
          options.thread_name_prefix + "-" + std::to_string(worker_idx));
    } catch (...) {
      request->stop->set();
      throw;
    }
  }

  std::vector<std::pair<std::string, std::exception_ptr>> errors;
  ErasedDispatch result;
  std::int64_t remaining = total;
  bool deadline_exceeded = false;
  const bool watch_stop = options.stop_event != nullptr;
  const auto past_deadline = [&] { return options.deadline && Clock::now() >= *options.deadline; };

  while (remaining > 0) {
    if (request->stop->is_set()) {
      deadline_exceeded = past_deadline();
      break;
    }
    std::optional<Clock::time_point> wait_until = options.deadline;
    if (wait_until && Clock::now() >= *wait_until) {
      deadline_exceeded = true;
      break;
    }
    if (watch_stop) {
      // A stop set by the caller is seen within 0.05 s.
      const auto slice = Clock::now() + std::chrono::milliseconds(50);
      wait_until = wait_until ? std::min(*wait_until, slice) : slice;
    }
    std::unique_lock lock(request->publish_lock);
    const auto ready = [&] { return !request->result_queue.empty(); };
    bool got;
    if (wait_until) {
      got = request->published.wait_until(lock, *wait_until, ready);
    } else {
      request->published.wait(lock, ready);
      got = true;
    }
    if (!got) {
      lock.unlock();
      if (past_deadline()) {
        deadline_exceeded = true;
        break;
      }
      continue;
    }
    Item item = std::move(request->result_queue.front());
    request->result_queue.pop_front();
    lock.unlock();
    --remaining;
    if (!item.ok) {
      errors.emplace_back(item.plan_name, item.error);
      if (options.raise_request_error && options.raise_request_error(item.error)) {
        request->stop->set();
        break;
      }
      continue;
    }
    auto& outcome = item.outcome;
    auto it = std::find_if(result.plan_results.begin(), result.plan_results.end(),
                           [&](const auto& entry) { return entry.first == outcome.plan_name; });
    if (it == result.plan_results.end())
      result.plan_results.emplace_back(std::move(outcome.plan_name), std::move(outcome.payload));
    else
      it->second = std::move(outcome.payload);
    if (outcome.was_cache_hit) ++result.cache_hits;
  }

  {
    std::lock_guard lock(request->publish_lock);
    request->closed = true;
  }
  if (deadline_exceeded) request->stop->set();
  if (options.stats_out) write_stats(*options.stats_out, total, remaining, deadline_exceeded, errors);

  const auto level = result.plan_results.empty() ? rt::log::Level::WARNING : rt::log::Level::DEBUG;
  if (logger().enabled(level)) {
    for (const auto& [name, error] : errors) {
      std::string message =
          fmt::format("{} plan '{}' failed: {}", options.failure_log_label, name, exception_message(error));
      if (options.failure_exc_info)
        if (auto info = options.failure_exc_info(error)) message += rt::log::detail::describe_exception(info);
      logger().emit(level, std::move(message), std::source_location::current());
    }
  }

  std::vector<std::pair<std::string, std::exception_ptr>> request_errors;
  if (options.raise_request_error)
    for (const auto& failure : errors)
      if (options.raise_request_error(failure.second)) request_errors.push_back(failure);
  if (!request_errors.empty()) std::rethrow_exception(earliest_plan_failure(request_errors, plan_order));

  if (result.plan_results.empty() && static_cast<std::int64_t>(errors.size()) == total && options.raise_single_error &&
      std::all_of(errors.begin(), errors.end(),
                  [&](const auto& failure) { return options.raise_single_error(failure.second); }))
    std::rethrow_exception(earliest_plan_failure(errors, plan_order));

  return result;
}

}  // namespace detail

}  // namespace kavri::local_search::kernel
