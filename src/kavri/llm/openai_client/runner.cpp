#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "kavri/llm/http_transport.h"
#include "kavri/llm/openai_client/module_log.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/openai_client/session.h"
#include "kavri/rt/context.h"

namespace kavri::openai_client::detail {

using nlohmann::ordered_json;

// The private event loop of a runner: one daemon thread that takes submitted
// work in order and starts each request on a worker of its own (carrying the
// submitter's context), so requests of several callers run at once. Stopping
// it cancels every request still in flight; afterwards nothing is accepted.
class EventLoop : public std::enable_shared_from_this<EventLoop> {
 public:
  using Work = std::function<void()>;

  static std::shared_ptr<EventLoop> start(const std::string& thread_name) {
    auto loop = std::shared_ptr<EventLoop>(new EventLoop());
    auto ready = std::make_shared<rt::workers::ResultCell<void>>();
    std::thread([loop, ready, thread_name] { loop->run(thread_name, *ready); }).detach();
    ready->get();
    return loop;
  }

  // Runs `work` on the loop thread; RuntimeError once the loop is closed.
  void call_soon(Work work) {
    std::lock_guard guard(mu_);
    if (stopping_ || closed_) throw rt::RuntimeError("Event loop is closed");
    tasks_.push_back(std::move(work));
    cv_.notify_all();
  }

  // Starts `work` on a worker in the caller's context. `cancel` is set when the
  // loop stops first, also for work still waiting in the queue, so every
  // submitted request ends.
  void submit(std::function<void()> work, const std::shared_ptr<std::atomic<bool>>& cancel) {
    auto ctx = rt::context::current();
    {
      std::lock_guard guard(mu_);
      if (stopping_ || closed_) throw rt::RuntimeError("Event loop is closed");
      std::erase_if(in_flight_, [](const auto& w) { return w.expired(); });
      in_flight_.push_back(cancel);
    }
    call_soon([ctx, work = std::move(work)]() mutable {
      std::thread([ctx, work = std::move(work)] { rt::context::run_with_context(ctx, work); }).detach();
    });
  }

  // Asks the loop to stop, from any thread.
  void stop() {
    std::lock_guard guard(mu_);
    stopping_ = true;
    cv_.notify_all();
  }

  // Waits at most `seconds` for the loop thread to end.
  bool wait_ended(double seconds) { return ended_.wait_for(rt::deadline::Deadline::after(seconds)).has_value(); }

 private:
  EventLoop() = default;

  void run(const std::string& thread_name, rt::workers::ResultCell<void>& ready) {
    rt::workers::set_thread_name(thread_name);
    ready.set_value(std::monostate{});
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) break;
      Work work = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (...) {
        // A task's failure belongs to its submitter, who gets it through its cell.
      }
      lock.lock();
    }
    closed_ = true;
    for (auto& weak : in_flight_) {
      if (auto cancel = weak.lock()) cancel->store(true);
    }
    in_flight_.clear();
    // Queued work still runs, cancelled, so that its callers hear of the stop.
    std::deque<Work> left = std::move(tasks_);
    tasks_.clear();
    lock.unlock();
    for (auto& work : left) {
      try {
        work();
      } catch (...) {
      }
    }
    ended_.set_value(std::monostate{});
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Work> tasks_;
  std::vector<std::weak_ptr<std::atomic<bool>>> in_flight_;
  bool stopping_ = false;
  bool closed_ = false;
  rt::workers::ResultCell<void> ended_;
};

SyncAiohttpRunner::SyncAiohttpRunner(std::string base_url, HeaderList headers, double timeout_s,
                                     std::int64_t max_retries)
    : base_url_(std::move(base_url)),
      headers_(std::move(headers)),
      timeout_s_(timeout_s),
      max_retries_(max_retries),
      trust_env_(http_transport::trust_env_for_endpoint(base_url_)),
      sessions_(std::make_shared<SessionSlot>(base_url_, headers_, timeout_s_, trust_env_)),
      loop_(EventLoop::start("kavri-aiohttp-client")) {}

SyncAiohttpRunner::~SyncAiohttpRunner() {
  try {
    close();
  } catch (const std::exception&) {
    // A destructor must not throw; close() has already logged what it could.
  }
}

WireJSONResponse SyncAiohttpRunner::post_json(const std::string& url, const ordered_json& body,
                                              const ordered_json& timeout, const ordered_json& max_retries,
                                              bool sse) {
  if (closed_.load()) throw rt::RuntimeError("OpenAIClient is closed");
  const auto loop = loop_;
  if (!loop) throw rt::RuntimeError("OpenAIClient event loop did not start");
  const std::int64_t retries = request_max_retries(max_retries, max_retries_);
  const std::optional<double> per_call = timeout_seconds(timeout);

  auto cell = std::make_shared<rt::workers::ResultCell<WireJSONResponse>>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto sessions = sessions_;
  const double default_s = timeout_s_;
  loop->submit(
      [cell, cancel, sessions, url, body, per_call, retries, sse, default_s] {
        try {
          cell->set_value(post_json_with_retries([&] { return sessions->get(); }, url, body, per_call, retries, sse,
                                                 default_s, cancel.get()));
        } catch (...) {
          cell->set_exception(std::current_exception());
        }
      },
      cancel);

  if (sse) return cell->get();
  const double wait_s = sync_future_timeout_s(per_call, timeout_s_, retries);
  auto result = cell->wait_for(rt::deadline::Deadline::after(wait_s));
  if (result.timed_out()) {
    result = cell->wait_for(rt::deadline::Deadline::after(0));
    if (result.timed_out()) {
      cancel->store(true);
      throw rt::TimeoutError(fmt::format("OpenAI API request timed out after {:.3g}s", wait_s));
    }
  }
  return std::move(result).value();
}

void SyncAiohttpRunner::close() {
  if (closed_.exchange(true)) return;
  const auto loop = loop_;
  if (!loop) return;
  auto done = std::make_shared<rt::workers::ResultCell<void>>();
  auto sessions = sessions_;
  try {
    loop->call_soon([done, sessions] {
      sessions->close();
      done->set_value(std::monostate{});
    });
    if (done->wait_for(rt::deadline::Deadline::after(5.0)).timed_out()) {
      logger().warning("Timed out closing OpenAIClient");
    }
  } catch (const rt::RuntimeError& e) {
    logger().warning("Timed out closing OpenAIClient\n{}: {}", e.type_name(), e.what());
  }
  loop->stop();
  loop->wait_ended(5.0);
}

}  // namespace kavri::openai_client::detail
