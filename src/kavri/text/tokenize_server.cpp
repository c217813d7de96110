#include "kavri/text/tokenize_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/argparse.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/rt/workers.h"
#include "kavri/text/ltp_tokenizer.h"

namespace kavri::tokenize_server {
namespace {

using nlohmann::ordered_json;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.tokenize_server");
  return log;
}

// Nesting beyond the reader's limit is a limit of the server, not malformed text:
// it is answered in the failure form, as a recursion failure would be.
class RecursionError : public rt::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "RecursionError"; }
};

constexpr std::string_view DEPTH_EXCEEDED = "Maximum nesting depth exceeded";

}  // namespace

namespace {

int clamp_to_int(long double v) {
  if (v >= static_cast<long double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<long double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// int(text) for base 10: optional surrounding white space, an optional sign, and
// ASCII digits with single underscores between them.
int parse_int_text(const std::string& raw) {
  const std::string s = rt::text::strip(raw);
  auto invalid = [&]() -> rt::ValueError {
    return rt::ValueError("invalid literal for int() with base 10: " + rt::pyfmt::py_repr(raw));
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) throw invalid();
  long double value = 0;
  bool prev_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      prev_digit = true;
    } else if (c == '_' && prev_digit && i + 1 < s.size()) {
      prev_digit = false;
    } else {
      throw invalid();
    }
  }
  if (!prev_digit) throw invalid();
  return clamp_to_int(negative ? -value : value);
}

}  // namespace

std::string encode_message(const ordered_json& message) {
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  std::string line = rt::json_text::dumps(message, options);
  line += '\n';
  return line;
}

ordered_json ping_reply(const ordered_json& id, std::string_view backend) {
  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["ok"] = true;
  reply["backend"] = std::string(backend);
  return reply;
}

ordered_json batch_reply(const ordered_json& id, ordered_json results) {
  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["results"] = std::move(results);
  return reply;
}

ordered_json error_reply(const ordered_json& id, std::string error) {
  ordered_json reply = ordered_json::object();
  reply["id"] = id;
  reply["error"] = std::move(error);
  return reply;
}

bool is_error_reply(const ordered_json& reply) { return reply.is_object() && reply.contains("error"); }

std::string quote_op(const ordered_json* op) {
  if (op == nullptr || op->is_null()) return "None";
  return rt::pyfmt::py_repr(*op);
}

std::string unknown_op_error(const ordered_json* op) { return "unknown op: " + quote_op(op); }

std::string invalid_json_error(const rt::json_text::JSONDecodeError& error) {
  return std::string("invalid json: ") + error.what();
}

std::string failure_error(const std::exception& error) {
  return std::string(rt::exception_type_name(error)) + ": " + error.what();
}

ordered_json decode_request(std::string_view line) {
  if (!rt::text::is_valid_utf8(line)) {
    throw rt::UnicodeError("'utf-8' codec can't decode the request line: invalid UTF-8");
  }
  try {
    return rt::json_text::loads(line);
  } catch (const rt::json_text::JSONDecodeError& error) {
    if (error.msg() == DEPTH_EXCEEDED) throw RecursionError("maximum recursion depth exceeded while decoding JSON");
    throw;
  }
}

ordered_json request_id(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("id");
  return it == request.end() ? ordered_json(nullptr) : *it;
}

const ordered_json* request_op(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("op");
  return it == request.end() ? nullptr : &*it;
}

std::vector<std::string> request_texts(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("texts");
  if (it == request.end()) return {};
  const ordered_json& texts = *it;
  // Every "empty" value means an empty batch, as a falsy value would.
  if (texts.is_null() || (texts.is_boolean() && !texts.get<bool>()) ||
      (texts.is_number() && texts.get<double>() == 0.0)) {
    return {};
  }
  if (!texts.is_array()) throw rt::TypeError(std::string("texts must be a list, got ") + rt::json_text::python_type_name(texts));
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    if (!text.is_string()) {
      throw rt::TypeError(std::string("texts must hold strings, got ") + rt::json_text::python_type_name(text));
    }
    out.push_back(text.get<std::string>());
  }
  return out;
}

int request_top_k(const ordered_json& request) {
  if (!request.is_object()) {
    throw rt::TypeError(std::string("request must be a JSON object, got ") + rt::json_text::python_type_name(request));
  }
  const auto it = request.find("top_k");
  if (it == request.end()) return DEFAULT_TOP_K;
  const ordered_json& v = *it;
  switch (v.type()) {
    case ordered_json::value_t::boolean: return v.get<bool>() ? 1 : 0;
    case ordered_json::value_t::number_integer: return clamp_to_int(static_cast<long double>(v.get<std::int64_t>()));
    case ordered_json::value_t::number_unsigned:
      return clamp_to_int(static_cast<long double>(v.get<std::uint64_t>()));
    case ordered_json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isnan(d)) throw rt::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw rt::ValueError("cannot convert float infinity to integer");
      return clamp_to_int(std::trunc(static_cast<long double>(d)));
    }
    case ordered_json::value_t::string: return parse_int_text(v.get<std::string>());
    default:
      throw rt::TypeError(std::string("int() argument must be a string or a real number, not '") + rt::json_text::python_type_name(v) +
                          "'");
  }
}

ordered_json reply_for_line(std::string_view line, const Dispatch& dispatch) {
  ordered_json id = nullptr;
  try {
    ordered_json request;
    try {
      request = decode_request(line);
    } catch (const rt::json_text::JSONDecodeError& error) {
      // Malformed text is the client's mistake, answered without a log line.
      return error_reply(id, invalid_json_error(error));
    }
    id = request_id(request);
    return dispatch(request);
  } catch (const std::exception& error) {
    logger().error_with_exception("tokenize-server: dispatch failed");
    return error_reply(id, failure_error(error));
  }
}

}  // namespace kavri::tokenize_server

// ---- the server ------------------------------------------------------------------

namespace kavri::tokenize_server {
namespace {

constexpr std::size_t RECV_CHUNK = 64 * 1024;

// Cleared by every main(), set by the first SIGTERM or SIGINT the server handles:
// from then on the watchdog stops and a dying parent no longer ends the drain.
struct ShutdownEvent {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
};

ShutdownEvent& shutdown_event() {
  // Never destroyed: the detached watchdog may still wait on it at exit.
  static ShutdownEvent* event = new ShutdownEvent();
  return *event;
}

void set_shutdown_event() {
  ShutdownEvent& e = shutdown_event();
  {
    std::lock_guard guard(e.mu);
    e.set = true;
  }
  e.cv.notify_all();
}

void clear_shutdown_event() {
  ShutdownEvent& e = shutdown_event();
  std::lock_guard guard(e.mu);
  e.set = false;
}

// The write end of the signal pipe of the serving loop, for the handler.
std::atomic<int> g_signal_write_fd{-1};

extern "C" void on_server_signal(int sig) {
  const int saved = errno;
  const int fd = g_signal_write_fd.load();
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// SIGTERM and SIGINT handled by the serving loop for as long as it lives; the
// actions the process had before come back afterwards.
class ServerSignals {
 public:
  ServerSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) rt::raise_errno();
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    g_signal_write_fd.store(write_fd_);
    struct sigaction sa {};
    sa.sa_handler = on_server_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
      if (::sigaction(SIGNALS[i], &sa, &previous_[i]) != 0) {
        const int err = errno;
        restore(i);
        close_pipe();
        rt::raise_os_error(err);
      }
    }
    installed_ = SIGNALS.size();
  }
  ~ServerSignals() {
    restore(installed_);
    close_pipe();
  }
  ServerSignals(const ServerSignals&) = delete;
  ServerSignals& operator=(const ServerSignals&) = delete;

  int read_fd() const noexcept { return read_fd_; }

 private:
  static constexpr std::array<int, 2> SIGNALS = {SIGTERM, SIGINT};

  void restore(std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
  }
  void close_pipe() noexcept {
    g_signal_write_fd.store(-1);
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
    read_fd_ = write_fd_ = -1;
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::array<struct sigaction, 2> previous_{};
  std::size_t installed_ = 0;
};

// A request line longer than the limit: the connection is dropped unanswered.
class LineTooLong : public rt::ValueError {
 public:
  using ValueError::ValueError;
  const char* type_name() const noexcept override { return "LimitOverrunError"; }
};

// Reads request lines from one connection with a bounded buffer.
class LineReader {
 public:
  explicit LineReader(const Connection& c) : connection_(c) {}

  // The next line with its line feed, the bytes before the end of stream without
  // one, or nothing at the end of stream. LineTooLong when no line feed comes
  // within MAX_NDJSON_LINE_BYTES + 1 bytes; the OSError of a failed read.
  std::optional<std::string> next() {
    for (;;) {
      if (const std::size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        if (nl > MAX_NDJSON_LINE_BYTES) throw too_long();
        std::string line = buffer_.substr(0, nl + 1);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      if (buffer_.size() > MAX_NDJSON_LINE_BYTES) throw too_long();
      if (eof_) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return line;
      }
      char chunk[RECV_CHUNK];
      const ssize_t n = ::recv(connection_.fd(), chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        rt::raise_errno();
      }
      if (n == 0 || connection_.cancelled()) {
        eof_ = true;
        if (connection_.cancelled()) buffer_.clear();
        continue;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  static LineTooLong too_long() {
    return LineTooLong(fmt::format("request line longer than {} bytes", MAX_NDJSON_LINE_BYTES));
  }

  const Connection& connection_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
};

// Whether the error of a write means the peer is gone.
bool peer_gone(int err) { return err == EPIPE || err == ECONNRESET; }

// Writes the whole reply; false when the peer is gone (or the connection was
// cancelled), the OSError of any other failure.
bool write_all(const Connection& c, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (c.cancelled()) return false;
    // MSG_NOSIGNAL: a vanished peer is an EPIPE here, never a SIGPIPE.
    const ssize_t n = ::send(c.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (peer_gone(errno) || c.cancelled()) return false;
      rt::raise_errno();
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ordered_json pairs_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ordered_json out = ordered_json::array();
  for (const auto& [token, tag] : pairs) out.push_back(ordered_json::array({token, tag}));
  return out;
}

// The connection threads of one serve(): counted so that serve returns only when
// the last of them has finished with the dispatcher.
struct ThreadCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t live = 0;

  void enter() {
    std::lock_guard guard(mu);
    ++live;
  }
  void leave() {
    {
      std::lock_guard guard(mu);
      --live;
    }
    cv.notify_all();
  }
  void wait_none() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return live == 0; });
  }
  bool wait_none_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [this] { return live == 0; });
  }
};

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
};

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// mkdir -p with owner-only modes for what it creates.
void make_private_dirs(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  make_private_dirs(rt::fsio::parent_dir(dir));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) rt::raise_errno(dir);
}

// Sets the process umask for its lifetime.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) noexcept : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t previous_;
};

int bind_listener(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    throw rt::OSError(ENAMETOOLONG, "AF_UNIX path too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking: a connection that is gone between the poll and the accept must
  // not hold the accept loop.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) rt::raise_errno();
  int rc;
  {
    // The socket file is born owner-only: there is no moment in which another user
    // could connect before the mode is set.
    UmaskScope mask(077);
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    rt::raise_os_error(err, path);
  }
  return fd;
}

// Why an entry at the socket path may not be removed as a stale socket; empty when
// it may.
std::string stale_refusal(const struct stat& st) {
  if (!S_ISSOCK(st.st_mode)) return "not a socket";
  if (st.st_uid != ::geteuid()) return fmt::format("owned by another user (uid {})", st.st_uid);
  return {};
}

std::string strerror_text(int err) { return rt::OSError(err, std::strerror(err)).what(); }

}  // namespace

Backend ltp_backend() {
  return Backend{
      [] { ltp_tokenizer::ensure_loaded(); },
      [](std::string_view text) { return ltp_tokenizer::cut(text); },
      [](std::string_view text) { return ltp_tokenizer::tag_universal(text); },
      [](std::string_view text, int top_k) { return ltp_tokenizer::extract_tags(text, top_k); },
  };
}

Dispatcher::Dispatcher(std::string backend, Backend ops) {
  if (backend != SERVER_BACKEND) {
    throw rt::ValueError("tokenize-server only supports the 'ltp' backend; got " + rt::pyfmt::py_repr(backend));
  }
  backend_ = std::move(backend);
  ops.ensure_loaded();
  ops_ = std::move(ops);
}

ordered_json Dispatcher::dispatch(const ordered_json& request) {
  const ordered_json* op = request_op(request);
  const ordered_json id = request_id(request);
  const std::string name = op != nullptr && op->is_string() ? op->get<std::string>() : std::string();
  const bool string_op = op != nullptr && op->is_string();
  if (string_op && name == OP_PING) return ping_reply(id, backend_);
  if (string_op && name == OP_CUT_BATCH) {
    const std::vector<std::string> texts = request_texts(request);
    ordered_json results = ordered_json::array();
    std::lock_guard guard(predict_lock_);
    for (const auto& text : texts) results.push_back(ops_.cut(text));
    return batch_reply(id, std::move(results));
  }
  if (string_op && name == OP_TAG_BATCH) {
    const std::vector<std::string> texts = request_texts(request);
    ordered_json results = ordered_json::array();
    std::lock_guard guard(predict_lock_);
    for (const auto& text : texts) results.push_back(pairs_json(ops_.tag_universal(text)));
    return batch_reply(id, std::move(results));
  }
  if (string_op && name == OP_EXTRACT_TAGS_BATCH) {
    const std::vector<std::string> texts = request_texts(request);
    const int top_k = request_top_k(request);
    ordered_json results = ordered_json::array();
    std::lock_guard guard(predict_lock_);
    for (const auto& text : texts) results.push_back(ops_.extract_tags(text, top_k));
    return batch_reply(id, std::move(results));
  }
  return error_reply(id, unknown_op_error(op));
}

Connection::~Connection() { close(); }

void Connection::cancel() noexcept {
  cancelled_.store(true);
  std::lock_guard guard(mu_);
  // Only a descriptor still ours is shut down: once closed, its number may already
  // name another file of the process.
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::close() noexcept {
  std::lock_guard guard(mu_);
  if (closed_) return;
  closed_ = true;
  ::close(fd_);
}

void ActiveConnections::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard guard(mu_);
  if (std::find(items_.begin(), items_.end(), c) == items_.end()) items_.push_back(c);
}

void ActiveConnections::remove(const std::shared_ptr<Connection>& c) {
  std::lock_guard guard(mu_);
  std::erase(items_, c);
}

std::size_t ActiveConnections::size() const {
  std::lock_guard guard(mu_);
  return items_.size();
}

std::vector<std::shared_ptr<Connection>> ActiveConnections::snapshot() const {
  std::lock_guard guard(mu_);
  return items_;
}

void handle_client(const std::shared_ptr<Connection>& connection, Dispatcher& dispatcher, ActiveConnections* active) {
  // A Unix-domain client has no name of its own.
  const std::string peer = "uds";
  logger().debug("tokenize-server: client connected {}", peer);
  if (active != nullptr) active->add(connection);
  try {
    LineReader reader(*connection);
    const Dispatch dispatch = [&dispatcher](const ordered_json& request) { return dispatcher.dispatch(request); };
    for (;;) {
      const std::optional<std::string> line = reader.next();
      if (!line || connection->cancelled()) break;
      const ordered_json reply = reply_for_line(*line, dispatch);
      // A batch that ran on past a cancel has its reply dropped.
      if (connection->cancelled()) break;
      if (!write_all(*connection, encode_message(reply))) break;
    }
  } catch (const std::exception& error) {
    if (!connection->cancelled()) {
      logger().error_with_exception("tokenize-server: connection handler failed: {}", error.what());
    }
  }
  if (active != nullptr) active->remove(connection);
  connection->close();
  logger().debug("tokenize-server: client disconnected {}", peer);
}

namespace detail {

void check_socket_dir(const std::string& dir) {
  const std::string shown = dir.empty() ? "." : dir;
  struct stat st {};
  if (::stat(shown.c_str(), &st) != 0) rt::raise_errno(shown);
  if (!S_ISDIR(st.st_mode)) throw rt::NotADirectoryError(ENOTDIR, std::strerror(ENOTDIR), shown);
  if (st.st_uid != ::geteuid()) {
    throw rt::PermissionError(fmt::format("tokenize-server: socket directory {} is owned by another user (uid {})",
                                          shown, st.st_uid));
  }
  if ((st.st_mode & 022) != 0) {
    throw rt::PermissionError(fmt::format(
        "tokenize-server: socket directory {} is writable by group or others (mode {:04o})", shown,
        st.st_mode & 07777));
  }
}

}  // namespace detail

int serve(const std::string& socket_path, const std::string& backend, Backend ops) {
  // The models load before the path is touched: nothing is bound until every
  // client that reaches the socket can be answered.
  Dispatcher dispatcher(backend, std::move(ops));
  // An interrupt that came while the models loaded ends the run before anything
  // is bound.
  rt::interrupt::check();

  const std::string dir = rt::fsio::parent_dir(socket_path);
  struct stat dir_st {};
  if (::stat(dir.empty() ? "." : dir.c_str(), &dir_st) == 0) detail::check_socket_dir(dir);

  struct stat st {};
  if (::lstat(socket_path.c_str(), &st) == 0) {
    // The stale socket of an earlier server of this user; anything else at the
    // path is someone else's and stays.
    std::string refusal = stale_refusal(st);
    if (refusal.empty() && ::unlink(socket_path.c_str()) != 0 && errno != ENOENT) refusal = strerror_text(errno);
    if (!refusal.empty()) {
      logger().error("tokenize-server: cannot remove stale socket {}: {}", socket_path, refusal);
      return 2;
    }
  }

  make_private_dirs(dir);
  detail::check_socket_dir(dir);

  ActiveConnections active;
  const int listen_fd = bind_listener(socket_path);
  const std::optional<FileId> bound = file_id(socket_path);
  if (::chmod(socket_path.c_str(), 0600) != 0) logger().warning("tokenize-server: chmod 600 on {} failed", socket_path);

  std::optional<ServerSignals> signals;
  try {
    signals.emplace();
  } catch (...) {
    ::close(listen_fd);
    throw;
  }
  logger().info("tokenize-server: listening on {} (backend={})", socket_path, backend);

  auto threads = std::make_shared<ThreadCount>();
  std::exception_ptr pending;
  try {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {signals->read_fd(), POLLIN, 0}};
      rt::interrupt::poll_fds(fds, 2, std::nullopt);
      if (fds[1].revents != 0) {
        unsigned char sig = 0;
        if (::read(signals->read_fd(), &sig, 1) == 1) {
          logger().info("tokenize-server: signal {} received, draining", static_cast<int>(sig));
          set_shutdown_event();
          break;
        }
      }
      if (fds[0].revents == 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: the connections being served free
          // them; accepting again at once would only spin.
          logger().error("tokenize-server: accept failed: {}", strerror_text(err));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        logger().error("tokenize-server: accept loop ended: {}", strerror_text(err));
        break;
      }
      auto connection = std::make_shared<Connection>(fd);
      // Registered before its thread runs: a shutdown that comes first must still
      // cancel it, or its handler would wait on an idle peer for ever.
      active.add(connection);
      threads->enter();
      try {
        std::thread([connection, &dispatcher, &active, threads] {
          handle_client(connection, dispatcher, &active);
          threads->leave();
        }).detach();
      } catch (...) {
        active.remove(connection);
        threads->leave();
        logger().error_with_exception("tokenize-server: cannot serve a connection");
      }
    }
  } catch (...) {
    pending = std::current_exception();
  }
  logger().debug("tokenize-server: main wait returned");

  logger().debug("tokenize-server: shutdown \u2014 active={}", active.size());
  for (const auto& connection : active.snapshot()) connection->cancel();
  logger().debug("tokenize-server: closing server");
  ::close(listen_fd);
  logger().debug("tokenize-server: unlinking socket");
  // Only the socket this server bound goes: a path that now names another file
  // (a newer server's socket, anything someone else put there) stays.
  const std::optional<FileId> now = file_id(socket_path);
  if (now && bound && now->dev == bound->dev && now->ino == bound->ino) {
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
      const int err = errno;
      threads->wait_none();
      rt::raise_os_error(err, socket_path);
    }
  } else if (now) {
    logger().warning("tokenize-server: {} is no longer the socket this server bound; left in place", socket_path);
  }
  logger().debug("tokenize-server: shutdown complete");
  // The connection threads still hold the dispatcher: a batch that was running
  // finishes and its reply is dropped. A signal meanwhile changes nothing.
  while (!threads->wait_none_for(std::chrono::milliseconds(50))) {
    unsigned char sig = 0;
    while (::read(signals->read_fd(), &sig, 1) == 1) {
      logger().info("tokenize-server: signal {} received, draining", static_cast<int>(sig));
    }
  }
  if (pending) std::rethrow_exception(pending);
  return 0;
}

void start_ppid_watchdog() {
  const pid_t original = ::getppid();
  std::thread([original] {
    rt::workers::set_thread_name("ppid-watchdog");
    ShutdownEvent& event = shutdown_event();
    for (;;) {
      const pid_t current = ::getppid();
      if (current == 1 || current != original) {
        logger().warning("tokenize-server: parent pid changed ({} -> {}), exiting", original, current);
        // At once: no shutdown step, no exit handler; the next server removes the
        // socket file left behind.
        ::_exit(0);
      }
      std::unique_lock lock(event.mu);
      if (event.cv.wait_for(lock, std::chrono::duration<double>(PPID_POLL_INTERVAL_S), [&] { return event.set; })) {
        return;
      }
    }
  }).detach();
}

int main(const std::vector<std::string>& argv) {
  using rt::argparse::Value;
  rt::argparse::ArgumentParser parser(rt::argparse::ParserOptions{
      .prog = "kavri tokenize-server",
      .description = "Long-lived LTP tokenize RPC worker (internal). Spawned by `kavri serve` via "
                     "TokenizeSupervisor; not meant for direct use.",
  });
  parser.add_argument({"--socket"},
                      {.required = true, .help = "Unix domain socket path to bind (e.g. ~/.kavrirc/tokenize.sock)"});
  parser.add_argument({"--backend"}, {.default_value = Value(std::string(SERVER_BACKEND)),
                                      .choices = std::vector<Value>{Value(std::string(SERVER_BACKEND))},
                                      .help = "Tokenizer backend (only ltp is supported here)"});
  parser.add_argument({"--log-level"}, {.default_value = Value("INFO"), .help = "Logging level (default INFO)"});
  const rt::argparse::Namespace args = parser.parse_args(argv);
  auto text = [&args](const char* dest) {
    const Value* v = args.find(dest);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };

  clear_shutdown_event();
  start_ppid_watchdog();
  const std::string socket_path = rt::fsio::expand_user(text("socket"));
  try {
    return serve(socket_path, text("backend"));
  } catch (const rt::KeyboardInterrupt&) {
    return 0;
  }
}

}  // namespace kavri::tokenize_server
