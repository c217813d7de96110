/*
 * Sends segmentation work to a tokenize server over a Unix socket and turns its JSON replies into
 * token and tag lists. A provider operation packs its texts into parameters, takes the shared
 * client for its path from a mutex-guarded cache, and calls request(), which holds that client's
 * own lock for the whole exchange. Methods ending in _locked rely on that lock, because they share
 * the descriptor and the receive buffer. Connecting is lazy, and a failed exchange closes the
 * socket so that the replay starts on a new one. The shape of the results is checked after the
 * exchange, outside the replay loop.
 */
#include "kavri/text/tokenize_client.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include <nlohmann/json.hpp>

#include "kavri/rt/errors.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"
#include "kavri/text/tokenize_server.h"
#include "kavri/rt/fsio.h"

namespace kavri::tokenize_client {
namespace {

using nlohmann::ordered_json;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.tokenize_client");
  return log;
}

// Upper bound of one recv, not of a reply: read_line_locked joins as many chunks as a line needs.
constexpr std::size_t RECV_CHUNK = 64 * 1024;

// A reply line over MAX_REPLY_LINE_BYTES: a corrupted stream, like a reply that is
// no JSON object.
class ReplyTooLong : public rt::ValueError {
 public:
  using ValueError::ValueError;
};


// Splits seconds into whole seconds and microseconds: 0.5 becomes 0 s and 500000 us, 60.0 becomes
// 60 s and 0 us.
timeval to_timeval(double seconds) {
  timeval tv{};
  const double whole = std::floor(seconds);
  tv.tv_sec = static_cast<time_t>(whole);
  tv.tv_usec = static_cast<suseconds_t>((seconds - whole) * 1e6);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "wait forever"
  return tv;
}

// Sets both directions, since a send to a stalled server can block just as a receive can.
// connect_locked calls it twice, first with the short connect limit and then with the request
// limit.
void set_timeouts(int fd, double seconds) {
  const timeval tv = to_timeval(seconds);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    rt::raise_errno();
  }
}

// The text an operating-system failure shows in messages: "timed out" for a
// timeout, else "[Errno N] text".
std::string os_error_text(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "timed out";
  return rt::OSError(err, std::strerror(err)).what();
}

// An expired socket timeout shows up as EAGAIN, so it is reported as a timeout together with
// ETIMEDOUT, which read_line_locked passes in itself when its poll runs out. The set of codes must
// match the one in os_error_text.
[[noreturn]] void raise_socket_error(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) throw rt::TimeoutError("timed out");
  rt::raise_os_error(err);
}

// The reply's "results" as an array: a lookup error when missing, a type error
// when it is not a list.
const ordered_json& results_of(const ordered_json& reply) {
  // The returned reference points into the reply, so callers keep the reply in a named local while
  // they loop over the results.
  const auto it = reply.find("results");
  if (it == reply.end()) throw rt::KeyError("'results'");
  if (!it->is_array()) {
    throw rt::TypeError(std::string("results must be a list, got ") + rt::json_text::python_type_name(*it));
  }
  return *it;
}

std::string string_item(const ordered_json& item) {
  if (!item.is_string()) {
    throw rt::TypeError(std::string("expected a string, got ") + rt::json_text::python_type_name(item));
  }
  return item.get<std::string>();
}

// Strict conversion: one item that is not a string fails the whole list, and nothing is converted
// or skipped.
std::vector<std::string> string_list(const ordered_json& value) {
  if (!value.is_array()) {
    throw rt::TypeError(std::string("expected a list, got ") + rt::json_text::python_type_name(value));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(string_item(item));
  return out;
}

// Turns [["a","n"],["b","v"]] into the pairs (a, n) and (b, v). The size is checked before item[0]
// and item[1] are read, because indexing a const JSON array past its end is undefined.
std::vector<TagPair> pair_list(const ordered_json& value) {
  if (!value.is_array()) {
    throw rt::TypeError(std::string("expected a list, got ") + rt::json_text::python_type_name(value));
  }
  std::vector<TagPair> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_array()) {
      throw rt::TypeError(std::string("expected a (word, tag) pair, got ") + rt::json_text::python_type_name(item));
    }
    if (item.size() != 2) {
      throw rt::ValueError("expected a (word, tag) pair, got " + std::to_string(item.size()) + " values");
    }
    out.emplace_back(string_item(item[0]), string_item(item[1]));
  }
  return out;
}

// Unwraps the answer to a one-text batch. An empty batch means that the server sent no result for
// that text; front() on it would be undefined, so it becomes an index error.
template <class T>
T first_of(std::vector<T> batch) {
  if (batch.empty()) throw rt::IndexError("list index out of range");
  return std::move(batch.front());
}

ordered_json texts_params(const std::vector<std::string>& texts) {
  ordered_json params = ordered_json::object();
  params["texts"] = texts;
  return params;
}

// The lock guards the map alone, not the clients in it, which have their own. Shared ownership
// lets a caller finish with a client that reset_client has already taken out of the map.
struct ClientCache {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<detail::UDSClient>, std::less<>> clients;
};

ClientCache& client_cache() {
  static ClientCache cache;
  return cache;
}

}  // namespace

// Trailing slashes are cut so that the path has no double slash: "/home/u/" gives
// "/home/u/.kavrirc/tokenize.sock", and a home of "/" gives "/.kavrirc/tokenize.sock".
const std::string& DEFAULT_SOCKET_PATH() {
  static const std::string path = [] {
    std::string home = rt::fsio::home_directory();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return (home == "/" ? std::string() : home) + "/.kavrirc/tokenize.sock";
  }();
  return path;
}

namespace detail {

std::string default_socket_path() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* raw = std::getenv(std::string(SOCKET_ENV).c_str());
  const std::string value = rt::text::strip(raw != nullptr ? raw : "");
  if (value.empty()) return DEFAULT_SOCKET_PATH();
  return rt::fsio::expand_user(value);
}

UDSClient::UDSClient(std::string socket_path, double connect_timeout_s)
    : socket_path_(std::move(socket_path)), connect_timeout_s_(connect_timeout_s) {}

// Takes no lock: by the time the last owner lets go, no other thread may be using the object.
UDSClient::~UDSClient() { close_locked(); }

// Does nothing when already connected. Otherwise it checks the file's owner, connects, checks the
// peer's owner, and only then stores the descriptor. The caller holds lock_.
void UDSClient::connect_locked() {
  if (sock_ >= 0) return;
  struct stat st {};
  if (::stat(socket_path_.c_str(), &st) != 0) {
    throw RemoteUnavailable("tokenize socket missing: " + socket_path_);
  }
  // Whoever owns the socket reads every text sent to it and decides every token
  // that comes back: it must be this user's own.
  if (st.st_uid != ::geteuid()) {
    throw RemoteUnavailable("tokenize socket not owned by this user: " + socket_path_);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The length must stay below the array size, not equal it: the zeroed address then keeps at
  // least one null byte after the copied path.
  if (socket_path_.size() >= sizeof addr.sun_path) throw rt::OSError("AF_UNIX path too long");
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) rt::raise_errno();
  try {
    // On a Unix socket a blocking connect waits for room in the listener's backlog
    // for at most the send timeout, then fails with EAGAIN.
    set_timeouts(fd, connect_timeout_s_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      // These codes mean that no server is accepting at the path now. They become
      // RemoteUnavailable, which send_recv_locked passes on without a replay.
      if (err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) {
        // The socket error is thrown and caught at once because throw_with_nested attaches the
        // exception being handled; without this step the cause would be lost.
        try {
          raise_socket_error(err);
        } catch (...) {
          std::throw_with_nested(
              RemoteUnavailable("cannot connect " + socket_path_ + ": " + os_error_text(err)));
        }
      }
      rt::raise_os_error(err);
    }
    // The file may have been replaced since it was checked: the process that
    // accepted is what counts.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) rt::raise_errno();
    if (peer.uid != ::geteuid()) {
      throw RemoteUnavailable("tokenize-server runs as another user (uid " + std::to_string(peer.uid) +
                              "): " + socket_path_);
    }
    // Connecting should fail fast, but a batch may take long to compute, so the accepted
    // connection gets the longer limit.
    set_timeouts(fd, REQUEST_TIMEOUT_S);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Assigned last, so a non-negative sock_ always means a connection that passed the checks above.
  // A failure on the way closes the local descriptor and leaves the client unconnected.
  sock_ = fd;
  buffer_.clear();
}

// May be called repeatedly. The buffer goes with the socket, since bytes left from a broken stream
// would otherwise be read as the start of the next connection's reply.
void UDSClient::close_locked() noexcept {
  buffer_.clear();
  if (sock_ >= 0) {
    ::close(sock_);
    sock_ = -1;
  }
}

void UDSClient::close() {
  std::lock_guard guard(lock_);
  close_locked();
}

// send may accept part of the data, so the loop continues from the first unsent byte. After a
// throw the server may hold half a line, which is why the caller closes the connection.
void UDSClient::send_all_locked(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a server that went away is an EPIPE here, never a SIGPIPE.
    const ssize_t n = ::send(sock_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_socket_error(errno);
    }
    sent += static_cast<std::size_t>(n);
  }
}

// Returns one line with its line feed and keeps any later bytes in buffer_. At end of stream it
// returns an unfinished line as it is, leaving the JSON parser to judge it, or nothing when no
// byte is pending.
std::optional<std::string> UDSClient::read_line_locked() {
  std::size_t scanned = 0;
  for (;;) {
    if (const std::size_t nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      // Needed besides the check below, because the last chunk can bring both the excess bytes and
      // the line feed. nl equals the line's length without its feed, so a line of exactly the
      // limit passes.
      if (nl > MAX_REPLY_LINE_BYTES) {
        throw ReplyTooLong("reply line longer than " + std::to_string(MAX_REPLY_LINE_BYTES) + " bytes");
      }
      std::string line = buffer_.substr(0, nl + 1);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // The bytes so far hold no line feed, so the next search starts at the new ones; a long reply
    // is not rescanned from its start for each chunk.
    scanned = buffer_.size();
    if (buffer_.size() > MAX_REPLY_LINE_BYTES) {
      throw ReplyTooLong("reply line longer than " + std::to_string(MAX_REPLY_LINE_BYTES) + " bytes");
    }
    char chunk[RECV_CHUNK];
    // Waiting in poll lets an interrupt end the wait; the bound is the socket's
    // own receive timeout.
    const auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(REQUEST_TIMEOUT_S));
    // The deadline is computed anew on each pass, so it bounds the wait for the next bytes, not
    // the time for the whole reply.
    if (!rt::interrupt::wait_fd(sock_, POLLIN, std::chrono::steady_clock::now() + timeout)) {
      raise_socket_error(ETIMEDOUT);
    }
    const ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_socket_error(errno);
    }
    if (n == 0) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      return line;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Runs one exchange, connecting if needed. With two attempts, a first failure is logged, closes
// the socket and loops; a second throws RemoteUnavailable with the cause nested.
ordered_json UDSClient::send_recv_locked(const ordered_json& request) {
  // Serialised once: the replay sends the very same bytes, id included.
  const std::string line = tokenize_server::encode_message(request);
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt >= ATTEMPTS_PER_REQUEST;
    // Must be called from inside a catch block, because throw_with_nested picks up the exception
    // being handled. It returns when an attempt is left, and the loop then goes round again.
    auto bad_response = [&](const rt::ValueError& error) {
      logger().warning("tokenize-client: bad response (attempt {}): {}", attempt, error.what());
      close_locked();
      if (last) {
        std::throw_with_nested(RemoteUnavailable(std::string("tokenize-server stream corrupted: ") + error.what()));
      }
    };
    std::optional<std::string> reply_line;
    try {
      connect_locked();
      send_all_locked(line);
      reply_line = read_line_locked();
      if (!reply_line) throw rt::ConnectionError("tokenize-server closed connection");
    } catch (const RemoteUnavailable&) {
      // Comes before the other handlers so that a missing or foreign socket ends the request at
      // once, with no second attempt.
      throw;
    } catch (const rt::OSError& error) {
      logger().warning("tokenize-client: request failed (attempt {}): {}", attempt, error.what());
      close_locked();
      if (last) std::throw_with_nested(RemoteUnavailable(std::string("tokenize-server unreachable: ") + error.what()));
      continue;
    } catch (const ReplyTooLong& error) {
      bad_response(error);
      continue;
    }
    try {
      ordered_json reply = rt::json_text::loads(*reply_line);
      if (!reply.is_object()) {
        throw rt::ValueError(std::string("expected JSON object, got ") + rt::json_text::python_type_name(reply));
      }
      return reply;
    } catch (const rt::ValueError& error) {
      bad_response(error);
    }
  }
}

ordered_json UDSClient::request(std::string_view op) { return request(op, ordered_json::object()); }

// Builds the request and runs the exchange under lock_, so threads sharing a client take turns on
// its one connection. The error check needs only the local reply and runs after the lock is
// released.
ordered_json UDSClient::request(std::string_view op, const ordered_json& params) {
  if (!params.is_object()) {
    throw rt::TypeError(std::string("request parameters must be an object, got ") +
                        rt::json_text::python_type_name(params));
  }
  ordered_json reply;
  {
    std::lock_guard guard(lock_);
    ordered_json req = ordered_json::object();
    req["id"] = ++next_id_;
    req["op"] = std::string(op);
    // Copied after id and op, so a parameter with either name would replace the value set above;
    // callers must not use those names.
    for (const auto& [key, value] : params.items()) req[key] = value;
    reply = send_recv_locked(req);
  }
  if (const auto it = reply.find("error"); it != reply.end()) {
    throw rt::RuntimeError("tokenize-server: " + rt::pyfmt::py_str(*it));
  }
  return reply;
}

std::shared_ptr<UDSClient> get_client(const std::string& socket_path) {
  ClientCache& cache = client_cache();
  std::lock_guard guard(cache.lock);
  // Indexing creates an empty slot for a new path. Lookup and creation share one lock hold, so two
  // threads asking at once get the same client; the constructor does not connect, so the hold is
  // short.
  auto& slot = cache.clients[socket_path];
  if (!slot) slot = std::make_shared<UDSClient>(socket_path);
  return slot;
}

void reset_client(const std::string& socket_path) {
  // Declared outside the inner block so that the client outlives the cache lock and can be closed
  // after its release.
  std::shared_ptr<UDSClient> removed;
  {
    ClientCache& cache = client_cache();
    std::lock_guard guard(cache.lock);
    if (const auto it = cache.clients.find(socket_path); it != cache.clients.end()) {
      removed = std::move(it->second);
      cache.clients.erase(it);
    }
  }
  // Outside the cache lock: close waits for the client's exchange in flight.
  if (removed) removed->close();
}

}  // namespace detail

RemoteSegmentationProvider::RemoteSegmentationProvider()
    : RemoteSegmentationProvider(detail::default_socket_path()) {}

RemoteSegmentationProvider::RemoteSegmentationProvider(std::string socket_path, std::string provider_id)
    : provider_id_(std::move(provider_id)), socket_path_(std::move(socket_path)) {}

// Looked up for each operation rather than stored, so a provider moves to the new client after
// reset_client has dropped the old one.
std::shared_ptr<detail::UDSClient> RemoteSegmentationProvider::client() const {
  return detail::get_client(socket_path_);
}

std::vector<std::string> RemoteSegmentationProvider::cut(std::string_view text) const {
  return first_of(cut_batch({std::string(text)}));
}

std::vector<std::string> RemoteSegmentationProvider::extract_tags(std::string_view text, int top_k) const {
  return first_of(extract_tags_batch({std::string(text)}, top_k));
}

std::vector<TagPair> RemoteSegmentationProvider::tag(std::string_view text) const {
  return first_of(tag_batch({std::string(text)}));
}

// The reply's content is ignored: request() has already thrown if the server was unavailable or
// answered with an error.
void RemoteSegmentationProvider::ensure_loaded() const { client()->request(tokenize_server::OP_PING); }

std::vector<std::vector<std::string>> RemoteSegmentationProvider::cut_batch(
    const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  const ordered_json reply = client()->request(tokenize_server::OP_CUT_BATCH, texts_params(texts));
  std::vector<std::vector<std::string>> out;
  for (const auto& item : results_of(reply)) out.push_back(string_list(item));
  return out;
}

// Each entry of the results is itself a list of pairs, one entry per text, so pair_list runs once
// per entry.
std::vector<std::vector<TagPair>> RemoteSegmentationProvider::tag_batch(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  const ordered_json reply = client()->request(tokenize_server::OP_TAG_BATCH, texts_params(texts));
  std::vector<std::vector<TagPair>> out;
  for (const auto& item : results_of(reply)) out.push_back(pair_list(item));
  return out;
}

std::vector<std::vector<std::string>> RemoteSegmentationProvider::extract_tags_batch(
    const std::vector<std::string>& texts, int top_k) const {
  if (texts.empty()) return {};
  ordered_json params = texts_params(texts);
  // Added beside texts at the top level of the request, where the server looks it up by this name.
  params["top_k"] = top_k;
  const ordered_json reply = client()->request(tokenize_server::OP_EXTRACT_TAGS_BATCH, params);
  std::vector<std::vector<std::string>> out;
  for (const auto& item : results_of(reply)) out.push_back(string_list(item));
  return out;
}

bool probe_remote(const std::optional<std::string>& socket_path) {
  const std::string path = socket_path ? *socket_path : detail::default_socket_path();
  // Goes through the cached client, so a successful probe leaves a connection open for the
  // operations that follow.
  try {
    RemoteSegmentationProvider(path).ensure_loaded();
    return true;
  } catch (const RemoteUnavailable&) {
    detail::reset_client(path);
    return false;
  } catch (const rt::KeyboardInterrupt&) {
    // An interrupt says nothing about the server, so it must reach the caller rather than count as
    // a failed probe.
    throw;
  } catch (const std::exception& error) {
    logger().debug("tokenize-client: probe failed: {}", error.what());
    detail::reset_client(path);
    return false;
  }
}

// Both callbacks work out the socket path when they run, not here, so a change of the environment
// variable takes effect at the next probe or provider creation.
void install_remote_route() {
  segmentation::detail::set_remote_route(segmentation::detail::RemoteRoute{
      [] { return probe_remote(); },
      [] { return std::make_shared<const RemoteSegmentationProvider>(); }});
}

}  // namespace kavri::tokenize_client
