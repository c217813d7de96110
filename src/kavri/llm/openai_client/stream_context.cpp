/*
 * Runs one streamed model request on a worker thread and hands its lines to a consumer on another.
 * enter() submits the worker, waits until the response head or a failure arrives, checks the
 * status and returns the response, whose next_line() then takes lines from the shared queue.
 * leave() cancels the transfer and waits a bounded time for the worker. Both sides hold the state
 * through shared pointers, so a worker that is slow to stop can outlive the context. A context
 * built around an injected stream uses no worker and forwards to that stream instead.
 */
#include <condition_variable>
#include <deque>

#include "kavri/llm/http_transport.h"
#include "kavri/llm/openai_client/openai_client.h"
#include "kavri/llm/openai_client/session.h"

namespace kavri::openai_client {

using nlohmann::ordered_json;

namespace detail {

// What the reader worker of one streamed request shares with its consumer. The
// worker runs the transfer and queues byte lines; the consumer takes them. The
// queue is bounded, so a slow consumer slows the transfer instead of filling
// memory.
struct StreamState {
  static constexpr std::size_t MAX_QUEUED_BYTES = 1 << 20;

  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  std::int64_t status = 0;
  HeaderList headers;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  bool reader_done = false;
  std::exception_ptr error;
  std::atomic<bool> cancel{false};

  // The flag is set before the mutex is taken, and the mutex is taken before notifying: a waiter
  // that has just found its condition false is then already asleep when the wake-up comes, so it
  // cannot miss it.
  void stop() {
    cancel.store(true);
    std::lock_guard guard(mu);
    cv.notify_all();
  }
  // Waits at most `seconds` for the reader to finish.
  void wait_reader(double seconds) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return reader_done; });
  }
};

}  // namespace detail

std::optional<std::string> AiohttpStreamResponse::next_line() {
  if (injected_ != nullptr) return injected_->next_line();
  auto& s = *state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.lines.empty() || s.reader_done || s.cancel.load(); });
  // Cancellation wins over queued lines, which are then no longer delivered. On a normal or failed
  // end the queue is drained first, so the consumer gets the lines that came before the error.
  if (!s.lines.empty() && !s.cancel.load()) {
    std::string raw = std::move(s.lines.front());
    s.lines.pop_front();
    // Takes off exactly what the worker added for this line, and the notification wakes a worker
    // waiting for room in the queue.
    s.queued_bytes -= raw.size();
    s.cv.notify_all();
    lock.unlock();
    return detail::decode_stream_line(raw);
  }
  if (s.cancel.load()) throw rt::http::Cancelled("stream cancelled");
  if (s.error) std::rethrow_exception(s.error);
  return std::nullopt;
}

void AiohttpStreamResponse::cancel() noexcept {
  if (state_) state_->stop();
}

AiohttpStreamContext::AiohttpStreamContext(AsyncOpenAIClient* client, std::string method, std::string url,
                                           ordered_json json_body, std::optional<double> timeout)
    : client_(client),
      method_(std::move(method)),
      url_(std::move(url)),
      json_(std::move(json_body)),
      timeout_(timeout) {}

AiohttpStreamContext::AiohttpStreamContext(std::unique_ptr<HttpClientStream> injected)
    : client_(nullptr), injected_(std::move(injected)) {}

// Moving leaves ctx_ and injected_ null in the source, so its destructor's leave() does nothing
// and the running transfer belongs to the new object alone.
AiohttpStreamContext::AiohttpStreamContext(AiohttpStreamContext&& other) noexcept
    : client_(other.client_),
      method_(std::move(other.method_)),
      url_(std::move(other.url_)),
      json_(std::move(other.json_)),
      timeout_(other.timeout_),
      ctx_(std::move(other.ctx_)),
      resp_(std::move(other.resp_)),
      injected_(std::move(other.injected_)) {}

AiohttpStreamContext::~AiohttpStreamContext() { leave(); }

AiohttpStreamResponse& AiohttpStreamContext::enter() {
  if (injected_) {
    resp_ = std::make_unique<AiohttpStreamResponse>(&injected_->enter());
    return *resp_;
  }
  auto session = client_->get_session();
  http_transport::record_model_request(url_, &json_);
  auto state = std::make_shared<detail::StreamState>();
  const PhaseTimeout timeout = detail::aiohttp_stream_timeout(timeout_, client_->timeout_s);
  ctx_ = state;

  // Everything is captured by value, never `this`: the worker may still be running after leave()
  // has given up waiting and the context is gone.
  rt::workers::submit_with_context([state, session, method = method_, url = url_, body = json_, timeout] {
    detail::ByteLineSplitter splitter(http_transport::STREAM_EVENT_MAX_BYTES, rt::http::redact_url(url));
    const auto push = [&](std::vector<std::string> raw_lines) {
      std::unique_lock lock(state->mu);
      for (auto& raw : raw_lines) {
        state->queued_bytes += raw.size();
        state->lines.push_back(std::move(raw));
      }
      state->cv.notify_all();
      // The wait comes after the whole batch is queued, so the bound can be overshot by one
      // chunk's lines. That also lets a single line larger than the bound through instead of
      // blocking forever.
      state->cv.wait(lock, [&] {
        return state->queued_bytes < detail::StreamState::MAX_QUEUED_BYTES || state->cancel.load();
      });
    };
    try {
      session->post_stream(
          method, url, body, timeout,
          [&](std::string_view chunk) {
            push(splitter.feed(chunk));
            return !state->cancel.load();
          },
          [&](const rt::http::Response& head) {
            std::lock_guard guard(state->mu);
            state->status = head.status;
            state->headers = head.headers;
            state->head_ready = true;
            state->cv.notify_all();
          },
          &state->cancel);
      if (auto rest = splitter.finish()) push({std::move(*rest)});
    } catch (...) {
      std::lock_guard guard(state->mu);
      state->error = std::current_exception();
    }
    std::lock_guard guard(state->mu);
    // Set last, on success and failure alike, so that whoever sees reader_done also sees the final
    // error and the last queued line.
    state->reader_done = true;
    state->cv.notify_all();
  });

  {
    std::unique_lock lock(state->mu);
    // A failed connection never sets head_ready, so reader_done must end the wait too. When both
    // are set, the head wins and a later transfer error is left for next_line() to raise.
    state->cv.wait(lock, [&] { return state->head_ready || state->reader_done; });
    if (!state->head_ready) {
      // Opening failed: connection, name lookup or connect timeout.
      std::exception_ptr error = state->error;
      lock.unlock();
      if (error) std::rethrow_exception(error);
      throw rt::http::HttpError("stream ended before a response arrived: " + rt::http::redact_url(url_), 0);
    }
  }
  try {
    detail::raise_aiohttp_for_status(state->status, state->headers, method_, url_);
  } catch (...) {
    // A refused status gives the caller no response to read from, so the worker is stopped here.
    // Clearing ctx_ makes the later leave() a no-op.
    state->stop();
    state->wait_reader(5.0);
    ctx_.reset();
    throw;
  }
  resp_ = std::make_unique<AiohttpStreamResponse>(state);
  return *resp_;
}

void AiohttpStreamContext::leave() noexcept {
  if (injected_) {
    if (resp_) injected_->leave();  // only an entered stream is left
    injected_.reset();              // and only once, however often leave() is called
    return;
  }
  if (!ctx_) return;
  // Stop must come before the wait, since a worker blocked on a full queue would otherwise not
  // finish. After the reset, a repeated call, such as the destructor's, returns at once.
  ctx_->stop();
  ctx_->wait_reader(5.0);
  ctx_.reset();
}

}  // namespace kavri::openai_client
