#include "kavri/scan/rg_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::rg_process {

namespace {

using Clock = std::chrono::steady_clock;

// Past this, stderr bytes are dropped: a capture cut there no longer ends in a
// per-path record, so the run stays an execution failure rather than a guess.
constexpr std::size_t STDERR_CAP_BYTES = 16u << 20;
constexpr int RG_STDOUT_PIPE_BYTES = 1 << 20;
// One queued chunk holds at most what the deepened pipe holds.
constexpr std::size_t SPOOL_CHUNK_BYTES = 1u << 20;
// What the spool holds ahead of the reader. Past it the pump waits, the pipe fills
// and rg's writes wait: a scan whose events come faster than they are parsed is held
// back rather than read into memory, so a scan the reader stops at a cap has
// written little past it. Sixteen chunks ride out the reader's pauses.
constexpr std::size_t SPOOL_MAX_BYTES = 16u << 20;
constexpr std::size_t SPOOL_PADDING = simdjson::SIMDJSON_PADDING;
constexpr std::size_t SPOOL_SPARE_CHUNKS = 4;
constexpr std::size_t SPOOL_READ_BYTES = 64u << 10;
// The longest and the shortest pause worth taking, and the part of the pipe that
// may fill during one.
constexpr auto SPOOL_BATCH_PAUSE = std::chrono::milliseconds(2);
constexpr auto SPOOL_MIN_PAUSE = std::chrono::microseconds(50);
constexpr double SPOOL_PAUSE_FILL = 0.125;
constexpr std::size_t SPOOL_PAUSE_MIN_PIPE_BYTES = 512u << 10;

int code_of(const rt::process::ExitStatus& s) {
  if (s.exit_code) return *s.exit_code;
  if (s.term_signal) return -*s.term_signal;
  return RG_UNREAPED_EXIT_CODE;
}

Clock::duration seconds(double s) {
  if (!(s > 0)) return Clock::duration::zero();
  s = std::min(s, 1e9);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Python's "%d" of a float: truncated toward zero.
long long whole_seconds(double s) {
  if (std::isnan(s)) return 0;
  return static_cast<long long>(std::clamp(s, -9e18, 9e18));
}

// Text as a text-mode pipe reads it: invalid bytes replaced, CR LF and lone CR as LF.
std::string as_text(std::string_view bytes) {
  std::string text = rt::text::decode_utf8(bytes);
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A one-shot timer on its own thread; cancel() (or the end of its life) wakes and
// joins it, so it never outlives the run and the child it may stop.
class OneShotTimer {
 public:
  void start(double delay_sec, std::function<void()> fn) {
    const auto when = Clock::now() + seconds(delay_sec);
    thread_ = std::thread([this, when, fn = std::move(fn)] {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, when, [this] { return cancelled_; })) return;
      lock.unlock();
      fn();
    });
  }
  void cancel() noexcept {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ~OneShotTimer() { cancel(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::thread thread_;
};

// Reads the child's stderr to its end on a detached thread that owns its descriptor,
// so a drain still blocked by a grandchild can be left behind safely.
struct StderrDrain {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string text;
};

std::shared_ptr<StderrDrain> start_drain(rt::fsio::UniqueFd fd) {
  auto state = std::make_shared<StderrDrain>();
  if (!fd) {
    state->done = true;
    return state;
  }
  std::thread([state, fd = std::move(fd)]() mutable {
    std::string bytes;
    try {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (bytes.size() < STDERR_CAP_BYTES) {
          bytes.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), STDERR_CAP_BYTES - bytes.size()));
        }
      }
      fd.reset();
      std::string text = as_text(bytes);
      std::lock_guard lock(state->mu);
      state->text = std::move(text);
    } catch (...) {
      // A failed read leaves the text empty.
    }
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  }).detach();
  return state;
}

// The drained text when the drain ended within the join limit, else empty.
std::string join_drain(const std::shared_ptr<StderrDrain>& drain) {
  if (!drain) return {};
  std::unique_lock lock(drain->mu);
  if (!drain->cv.wait_for(lock, seconds(RG_STDERR_JOIN_SECONDS), [&] { return drain->done; })) return {};
  return drain->text;
}

std::size_t line_chars_with_lf(std::string_view line, std::size_t limit) {
  // A code point takes 1 to 4 bytes: most lines are decided without counting.
  if (line.size() + 1 <= limit) return line.size() + 1;
  if (line.size() >= 4 * limit) return line.size();
  return rt::text::cp_len(line) + 1;
}


// Drains the child's stdout on a thread of its own into an in-memory queue, so rg
// never stalls on a full pipe while the caller parses; the queue is bounded, past
// which rg waits as it would on the pipe. Lines are handed out in order. The thread
// ends at end of stream, at the read deadline, or once stop() was called and the
// stream ended; the destructor joins it.
//
// Every line handed out has SPOOL_PADDING readable bytes after it, so the JSON
// parser can read it in place instead of copying it into a padded buffer first.
class SpooledLines {
 public:
  enum class Result { line, eof, timeout };

  SpooledLines(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {
    thread_ = std::thread([this] { pump(); });
  }
  ~SpooledLines() {
    stop();
    if (thread_.joinable()) thread_.join();
  }
  SpooledLines(const SpooledLines&) = delete;
  SpooledLines& operator=(const SpooledLines&) = delete;

  // Whatever arrives from now on is dropped, so the pump never waits for room.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    room_.notify_all();
  }

  // The view stays valid until the next call. may_hold_cr is false when the line
  // surely holds no CR, which spares most lines a second pass.
  Result next_line(std::string_view& line, bool& may_hold_cr) {
    for (;;) {
      if (pos_ < chunk_.size) {
        const char* begin = chunk_.data.get() + pos_;
        const void* nl = std::memchr(begin, '\n', chunk_.size - pos_);
        if (nl) {
          const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - begin);
          pos_ += len + 1;
          if (carry_.empty()) {
            line = std::string_view(begin, len);
            may_hold_cr = chunk_has_cr_;
          } else {
            carry_.append(begin, len);
            line = hold_carry();
            may_hold_cr = true;
          }
          return Result::line;
        }
        carry_.append(begin, chunk_.size - pos_);
        pos_ = chunk_.size;
      }
      std::unique_lock lock(mu_);
      if (chunk_.data && spare_.size() < SPOOL_SPARE_CHUNKS) spare_.push_back(std::move(chunk_.data));
      chunk_ = {};
      pos_ = 0;
      // The one wait of the run that an interrupt ends: the caller then stops the
      // child, which ends the pump.
      rt::interrupt::wait_until(ready_, lock, std::nullopt, [&] { return !queue_.empty() || finished_; });
      if (queue_.empty()) {
        if (!carry_.empty()) {
          line = hold_carry();
          may_hold_cr = true;
          return Result::line;
        }
        return timed_out_ ? Result::timeout : Result::eof;
      }
      chunk_ = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= SPOOL_CHUNK_BYTES;
      lock.unlock();
      room_.notify_all();
      chunk_has_cr_ = std::memchr(chunk_.data.get(), '\r', chunk_.size) != nullptr;
    }
  }

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;  // SPOOL_CHUNK_BYTES + SPOOL_PADDING
    std::size_t size = 0;
  };

  std::string_view hold_carry() {
    held_.swap(carry_);
    carry_.clear();
    held_.reserve(held_.size() + SPOOL_PADDING);
    return held_;
  }

  void pump() {
    bool timed_out = false;
    // Only a deep pipe absorbs rg's output during a pause without making it wait.
    const int pipe_bytes = ::fcntl(fd_, F_GETPIPE_SZ);
    const bool pause_on_short_reads = pipe_bytes >= static_cast<int>(SPOOL_PAUSE_MIN_PIPE_BYTES);
    // Bytes read since the pipe was last found empty, and when that was.
    std::size_t arrived = 0;
    auto emptied_at = Clock::now();
    try {
      for (;;) {
        auto now = Clock::now();
        if (now >= deadline_) {
          timed_out = true;
          break;
        }
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count() + 1;
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (r == 0) continue;
        Chunk chunk;
        {
          std::lock_guard lock(mu_);
          if (!spare_.empty()) {
            chunk.data = std::move(spare_.back());
            spare_.pop_back();
          }
        }
        // Uninitialized on purpose: read() fills what is used, and the padding is
        // only ever read past the end of a line, never interpreted.
        if (!chunk.data) chunk.data.reset(new char[SPOOL_CHUNK_BYTES + SPOOL_PADDING]);
        // Reads in slices: a read holds the pipe's lock for all it copies, and rg's
        // writers wait for it meanwhile.
        bool ended = false;
        while (chunk.size < SPOOL_CHUNK_BYTES) {
          const std::size_t want = std::min(SPOOL_READ_BYTES, SPOOL_CHUNK_BYTES - chunk.size);
          ssize_t n;
          do {
            n = ::read(fd_, chunk.data.get() + chunk.size, want);
          } while (n < 0 && errno == EINTR);
          if (n <= 0) {
            ended = true;
            break;
          }
          chunk.size += static_cast<std::size_t>(n);
          if (static_cast<std::size_t>(n) < want) break;
          pollfd more{fd_, POLLIN, 0};
          if (::poll(&more, 1, 0) != 1) break;
        }
        if (chunk.size == 0) break;
        arrived += chunk.size;
        // A chunk that is not full ended at an empty pipe.
        const bool drained = chunk.size < SPOOL_CHUNK_BYTES;
        std::unique_lock lock(mu_);
        room_.wait(lock, [&] { return stopped_ || queued_bytes_ + SPOOL_CHUNK_BYTES <= SPOOL_MAX_BYTES; });
        if (stopped_) {
          if (ended) break;
          continue;
        }
        queued_bytes_ += SPOOL_CHUNK_BYTES;
        queue_.push_back(std::move(chunk));
        lock.unlock();
        ready_.notify_one();
        if (ended) break;
        // The pipe ran dry: let it fill for a moment. While the pipe holds data rg's
        // writes wake nobody, and both sides make a few large transfers instead of
        // one small read and one wake-up per file. The pause is sized to the rate
        // just seen so that the pipe fills only in part: a scan that streams much
        // context fills a 1 MB pipe in about a millisecond, and a fixed pause would
        // leave rg waiting for room.
        if (pause_on_short_reads && drained) {
          now = Clock::now();
          const double secs = std::chrono::duration<double>(now - emptied_at).count();
          const double rate = static_cast<double>(arrived) / std::max(secs, 1e-6);
          const auto pause =
              std::min<Clock::duration>(SPOOL_BATCH_PAUSE, seconds(SPOOL_PAUSE_FILL * pipe_bytes / rate));
          if (pause >= SPOOL_MIN_PAUSE && now < deadline_) {
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline_ - now));
          }
          arrived = 0;
          emptied_at = Clock::now();
        }
      }
    } catch (...) {
      // An allocation failure ends the stream; the run judges what it read.
    }
    {
      std::lock_guard lock(mu_);
      finished_ = true;
      timed_out_ = timed_out;
    }
    ready_.notify_all();
  }

  int fd_;
  Clock::time_point deadline_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::condition_variable room_;
  std::deque<Chunk> queue_;
  std::vector<std::unique_ptr<char[]>> spare_;  // emptied chunks, reused by the pump
  std::size_t queued_bytes_ = 0;
  bool stopped_ = false;
  bool finished_ = false;
  bool timed_out_ = false;
  Chunk chunk_;
  bool chunk_has_cr_ = false;
  std::size_t pos_ = 0;
  std::string carry_;
  std::string held_;
  std::thread thread_;
};

}  // namespace

// ---- The child handle -------------------------------------------------------

RgChild::RgChild(rt::process::Child child)
    : child_(std::move(child)), pid_(child_.pid()), stdout_fd_(child_.stdout_fd()) {}

std::optional<int> RgChild::poll() {
  std::lock_guard lock(mu_);
  if (returncode_) return returncode_;
  if (auto s = child_.poll_exit()) returncode_ = code_of(*s);
  return returncode_;
}

std::optional<int> RgChild::wait(double timeout_sec) {
  // Reaping is bounded and is clean-up: it runs to its end after an interrupt too.
  const rt::interrupt::Shield shield;
  const auto deadline = Clock::now() + seconds(timeout_sec);
  for (;;) {
    {
      // Short slices keep the lock free for a timer that wants to stop the child.
      std::lock_guard lock(mu_);
      if (returncode_) return returncode_;
      const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(20));
      if (auto s = child_.wait(slice)) {
        returncode_ = code_of(*s);
        return returncode_;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<int> RgChild::returncode() const {
  std::lock_guard lock(mu_);
  return returncode_;
}

void RgChild::send(int sig) {
  std::lock_guard lock(mu_);
  if (returncode_) return;
  if (auto s = child_.poll_exit()) {
    returncode_ = code_of(*s);
    return;
  }
  // Not reaped while we hold the lock, so the pid is still this child's.
  if (pid_ > 1) ::kill(pid_, sig);
}

void RgChild::terminate() { send(SIGTERM); }
void RgChild::kill() { send(SIGKILL); }

rt::fsio::UniqueFd RgChild::take_stderr() {
  std::lock_guard lock(mu_);
  const int fd = child_.stderr_fd();
  if (fd < 0) return {};
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  child_.close_stderr();
  return rt::fsio::UniqueFd(copy);
}

// ---- Launch, stop, reap -------------------------------------------------------

std::unique_ptr<RgChild> default_popen_rg(const std::vector<std::string>& cmd,
                                          const std::optional<std::vector<std::string>>& env, double timeout_sec) {
  (void)timeout_sec;
  rt::process::SpawnOptions options;
  options.argv = cmd;
  options.cwd = "/";
  options.env = env;
  options.stdin_mode = rt::process::Stdio::inherit();
  options.stdout_mode = rt::process::Stdio::pipe();
  options.stderr_mode = rt::process::Stdio::pipe();
  options.new_session = true;
  auto child = std::make_unique<RgChild>(rt::process::spawn(options));
  // A deeper pipe lets rg run ahead while we parse: fewer stalls on a full buffer.
  if (child->stdout_fd() >= 0) ::fcntl(child->stdout_fd(), F_SETPIPE_SZ, RG_STDOUT_PIPE_BYTES);
  return child;
}

namespace {
void signal_rg_process(RgChild& child, int sig) noexcept {
  try {
    if (child.poll()) return;
    const pid_t pid = child.pid();
    if (pid > 0) {
      const pid_t pgid = ::getpgid(pid);
      // Never our own group: that would stop us with it.
      if (pgid > 1 && pgid != ::getpgrp() && ::killpg(pgid, sig) == 0) return;
    }
    if (sig == SIGKILL) {
      child.kill();
    } else {
      child.terminate();
    }
  } catch (...) {
    // Stopping is best effort and idempotent.
  }
}
}  // namespace

void terminate_rg_process(RgChild& child) noexcept { signal_rg_process(child, SIGTERM); }
void kill_rg_process(RgChild& child) noexcept { signal_rg_process(child, SIGKILL); }

int wait_rg_process(RgChild& child) {
  if (auto code = child.wait(RG_REAP_GRACE_SECONDS)) return *code;
  kill_rg_process(child);
  if (auto code = child.wait(RG_REAP_GRACE_SECONDS)) return *code;
  return child.returncode().value_or(RG_UNREAPED_EXIT_CODE);
}

// ---- The run -------------------------------------------------------------------

RgRunResult run_rg_impl(const std::vector<std::string>& cmd, const std::string& label, std::int64_t keyword_count,
                        std::int64_t target_count, double timeout_sec, const RunRgOptions& options,
                        const RgProcessHooks& hooks) {
  rg_status::RipgrepSearchStatus* status = options.status;
  const double requested_timeout_sec = timeout_sec;
  auto empty = [&] { return RgRunResult{{}, hooks.make_context_store(nullptr), 0}; };
  if (status && status->deadline_s) {
    timeout_sec = status->remaining_timeout(timeout_sec);
    if (timeout_sec <= 0) return empty();
  }
  const std::int64_t match_event_limit = hooks.coerce_rg_max_match_events(options.max_match_events);
  const std::optional<std::int64_t> work_unit_limit =
      status ? status->work_unit_limit : std::optional<std::int64_t>{};

  std::unique_ptr<RgChild> proc;
  try {
    proc = hooks.popen_rg(cmd, options.env, timeout_sec);
  } catch (const rt::FileNotFoundError&) {
    std::throw_with_nested(rt::RuntimeError(std::string(RG_NOT_FOUND_MESSAGE)));
  } catch (const rt::TimeoutError&) {
    if (status) status->mark_timed_out();
    if (hooks.logger) {
      hooks.logger->warning("{} timed out after {}s (kw={}, targets={}), returning empty", label,
                            whole_seconds(requested_timeout_sec), keyword_count, target_count);
    }
    return empty();
  }
  RgChild& child = *proc;

  const LineDecoder decoder = hooks.rg_event_projection_decoder ? hooks.rg_event_projection_decoder() : nullptr;
  std::shared_ptr<fast_search::RgContextStore> ctx_map = hooks.make_context_store(decoder);
  std::function<bool(const std::string&, std::int64_t)> trim;
  if (options.after_context_trim) {
    trim = hooks.make_after_context_trim(options.after_context_trim->first, options.after_context_trim->second);
  }
  std::vector<fast_search::RgMatch> matches;
  std::optional<std::string> current_path;
  std::vector<std::string> undecodable_paths;
  std::int64_t total_files_searched = 0;
  std::int64_t match_events = 0;
  std::int64_t match_lines = 0;
  bool cutoff_hit = false;
  std::atomic<bool> timed_out{false};

  // Declared after the child so that it is joined before the child goes away.
  OneShotTimer timer;
  std::shared_ptr<StderrDrain> drain;
  try {
    drain = start_drain(child.take_stderr());
    timer.start(timeout_sec, [&] {
      if (child.poll()) return;
      timed_out.store(true);
      hooks.terminate_rg_process(child);
    });
  } catch (...) {
    const rt::interrupt::Shield shield;
    timer.cancel();
    hooks.terminate_rg_process(child);
    try {
      hooks.wait_rg_process(child);
    } catch (...) {
    }
    join_drain(drain);
    throw;
  }

  int returncode = 0;
  try {
    if (child.stdout_fd() >= 0) {
      simdjson::dom::parser parser;
      std::string decoded;
      // A grandchild holding stdout open must not keep us reading past the stop.
      const auto read_deadline = Clock::now() + seconds(timeout_sec) + seconds(2 * RG_REAP_GRACE_SECONDS + 1.0);
      SpooledLines reader(child.stdout_fd(), read_deadline);
      const std::string_view prefix = hooks.context_event_prefix;
      const auto max_chars = static_cast<std::size_t>(std::max<std::int64_t>(0, hooks.deferred_context_max_chars));

      const std::unique_ptr<RgLineReader> line_reader = hooks.make_line_reader ? hooks.make_line_reader() : nullptr;

      // The budget check of a match event about to be parsed; false once spent.
      auto admit_match = [&]() -> bool {
        const bool reached = work_unit_limit ? (match_lines >= match_event_limit || match_events >= *work_unit_limit)
                                             : match_events >= match_event_limit;
        if (!reached) return true;
        cutoff_hit = true;
        hooks.terminate_rg_process(child);
        return false;
      };

      // Returns false when the loop must end (the budget is spent).
      auto handle = [&](std::string_view line) -> bool {
        if (current_path && line.starts_with(prefix) && line_chars_with_lf(line, max_chars) <= max_chars) {
          ctx_map->defer(*current_path, line);
          return true;
        }
        for (const std::string& ignored : hooks.ignored_event_prefixes) {
          if (!ignored.empty() && line.starts_with(ignored)) return true;
        }
        // The same steps as below, on a line read without a JSON document.
        switch (line_reader ? line_reader->scan(line) : RgLineReader::Kind::other) {
          case RgLineReader::Kind::begin:
            current_path = line_reader->begin_path();
            return true;
          case RgLineReader::Kind::match: {
            if (trim && current_path && trim(*current_path, line_reader->match_line_number())) return true;
            if (!admit_match()) return false;
            const RgEventOutcome outcome = line_reader->add_match(matches, *ctx_map);
            match_events += outcome.payload.value_or(1);
            match_lines += 1;
            return true;
          }
          case RgLineReader::Kind::other:
            break;
        }
        try {
          simdjson::dom::element event;
          // Read in place: the spool keeps padding readable past every line.
          auto error = parser.parse(line.data(), line.size(), false).get(event);
          if (error == simdjson::UTF8_ERROR) {
            decoded = rt::text::decode_utf8(line);
            error = parser.parse(decoded.data(), decoded.size()).get(event);
          }
          if (error) return true;  // not one JSON document
          simdjson::dom::object obj;
          if (event.get(obj)) return true;  // not an object
          std::string_view type;
          const bool has_type = !obj["type"].get(type);
          simdjson::dom::object data;
          const bool data_is_object = !obj["data"].get(data);
          if (has_type && type == "begin") {
            current_path.reset();
            if (data_is_object) {
              simdjson::dom::element path;
              if (!data["path"].get(path)) current_path = hooks.rg_arbitrary_text(path);
            }
            return true;
          }
          const bool is_match = has_type && type == "match";
          if (is_match && trim && current_path && data_is_object) {
            int64_t line_number = 0;
            if (!data["line_number"].get(line_number) && trim(*current_path, line_number)) return true;
          }
          if (is_match && !admit_match()) return false;
          const RgEventOutcome outcome = hooks.parse_rg_json_event(event, matches, *ctx_map);
          switch (outcome.type) {
            case RgEventType::match:
              match_events += outcome.payload.value_or(1);
              match_lines += 1;
              break;
            case RgEventType::summary:
              if (outcome.payload) total_files_searched = *outcome.payload;
              break;
            case RgEventType::undecodable:
              if (current_path) undecodable_paths.push_back(*current_path);
              break;
            default:
              break;
          }
        } catch (const fast_search::RgMalformedEvent&) {
          // A malformed event costs its line only.
        } catch (const simdjson::simdjson_error&) {
        }
        return true;
      };

      std::string_view line;
      bool may_hold_cr = true;
      bool go_on = true;
      // The spool joins its thread when it goes away: stop the child first on a
      // failure, or the join would wait for rg to finish on its own.
      struct StopOnFailure {
        const RgProcessHooks& hooks;
        RgChild& child;
        int exceptions = std::uncaught_exceptions();
        ~StopOnFailure() {
          if (std::uncaught_exceptions() > exceptions) hooks.terminate_rg_process(child);
        }
      } stop_on_failure{hooks, child};
      while (go_on) {
        const auto r = reader.next_line(line, may_hold_cr);
        if (r == SpooledLines::Result::eof) break;
        if (r == SpooledLines::Result::timeout) {
          timed_out.store(true);
          hooks.terminate_rg_process(child);
          break;
        }
        if (!may_hold_cr || line.find('\r') == std::string_view::npos) {
          go_on = handle(line);
          continue;
        }
        // A text-mode read ends lines at CR LF and at a lone CR too.
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::size_t begin = 0;
        while (go_on) {
          const std::size_t cr = line.find('\r', begin);
          go_on = handle(line.substr(begin, cr == std::string_view::npos ? std::string_view::npos : cr - begin));
          if (cr == std::string_view::npos) break;
          begin = cr + 1;
        }
      }
    }
    returncode = hooks.wait_rg_process(child);
  } catch (...) {
    // Any failure or an interrupt: the child's group is stopped and reaped first.
    const rt::interrupt::Shield shield;
    hooks.terminate_rg_process(child);
    try {
      hooks.wait_rg_process(child);
    } catch (...) {
    }
    timer.cancel();
    join_drain(drain);
    throw;
  }
  timer.cancel();
  const std::string stderr_text = join_drain(drain);

  if (timed_out.load()) {
    if (status) status->mark_timed_out();
    if (hooks.logger) {
      hooks.logger->warning("{} timed out after {}s (kw={}, targets={}), returning {} partial matches", label,
                            whole_seconds(timeout_sec), keyword_count, target_count, matches.size());
    }
    total_files_searched = 0;
  }
  if (status) status->add_work_units(match_events);
  if (!undecodable_paths.empty()) {
    std::vector<std::string> distinct;
    for (const auto& p : undecodable_paths) {
      if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
    }
    if (!status) {
      std::string text;
      for (const auto& p : distinct) text += "rg: " + p + ": projected line is not decodable (os error 5)\n";
      throw hooks.execution_error(label, 2, text, {.target_count = target_count, .keyword_count = keyword_count});
    }
    status->record_unreadable(distinct);
  }
  RgRunResult result{std::move(matches), std::move(ctx_map), total_files_searched};
  if (cutoff_hit) {
    if (status) status->mark_cut_off();
    if (options.warn_on_match_event_limit) {
      if (status) status->mark_truncated();
      if (hooks.logger) {
        hooks.logger->warning("{} stopped after {} match events (kw={}, targets={})", label, match_event_limit,
                              keyword_count, target_count);
      }
      return result;
    }
  }
  // A child this run stopped is never judged by its exit code.
  if (cutoff_hit || timed_out.load()) return result;
  if (returncode == 0 || returncode == 1) return result;
  if (auto paths = hooks.rg_per_path_failures(returncode, stderr_text); paths && status) {
    status->record_unreadable(*paths);
    return result;
  }
  throw hooks.execution_error(label, returncode, stderr_text,
                              {.target_count = target_count, .keyword_count = keyword_count});
}

}  // namespace kavri::rg_process
