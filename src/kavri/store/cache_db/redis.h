// The Redis side of the shared cache store: kavri's own small RESP2 client.
//
// A Redis URL (REDIS_URL, the facade's URL argument, or the Unix socket of the
// Redis that the management server runs) becomes a RedisAddress; a RedisBackend
// keeps a pool of at most 16 connections to that server and runs every cache
// operation on one leased connection. Caches fail open and fast: every socket
// step waits at most one second, a broken connection is retried once on a
// fresh one, and a transport failure that survives the retry makes the backend
// refuse everything for 30 seconds without touching the network. Error replies
// prove the server alive and never start that refusal.
//
// Callers: the cache facade builds backends through make_redis_backend
// (backend.h) and keys its handles by the parsed address; the
// management server's Redis supervisor builds its socket URL with
// redis_url_for_unix_socket and waits for its server with ping_redis_url, which
// lets every failure through so that a server still loading its snapshot
// ("LOADING ...") can be told from one that does not answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavri/store/cache_db/backend.h"
#include "kavri/rt/errors.h"

namespace kavri::cache_db {

// A reply the server sent that means "no" (an error reply, a reply that breaks
// the protocol) or a refusal of the client itself (closed backend, exhausted
// pool, latched backend, a transport failure that survived the retry). Callers
// read it as "the cache is not available for this operation".
class RedisCacheError : public rt::RuntimeError {
 public:
  using rt::RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "RedisCacheError"; }
};

// One decoded RESP2 reply. Text (a simple string) and bytes (a bulk string)
// stay apart: the health probe wants the text "PONG", a cache read accepts only
// bytes. Nil stands for both the nil bulk string and the nil array.
struct RespValue {
  enum class Kind { nil, text, integer, bytes, list };
  Kind kind = Kind::nil;
  std::string str;           // text or bytes
  std::int64_t integer = 0;  // integer
  std::vector<RespValue> list;

  static RespValue nil() { return {}; }
  static RespValue text(std::string s) { return {Kind::text, std::move(s), 0, {}}; }
  static RespValue bytes(std::string s) { return {Kind::bytes, std::move(s), 0, {}}; }
  static RespValue integer_value(std::int64_t v) { return {Kind::integer, {}, v, {}}; }
  static RespValue list_value(std::vector<RespValue> items) { return {Kind::list, {}, 0, std::move(items)}; }

  bool is_nil() const noexcept { return kind == Kind::nil; }
  bool is_text() const noexcept { return kind == Kind::text; }
  bool is_bytes() const noexcept { return kind == Kind::bytes; }
  bool is_integer() const noexcept { return kind == Kind::integer; }
  bool is_list() const noexcept { return kind == Kind::list; }

  bool operator==(const RespValue&) const = default;
};

// One argument of a command: bytes (or UTF-8 text) as they are, an integer as
// its decimal digits.
class RespPart {
 public:
  // Implicit, so that commands read like {"SET", key, value, "EX", 30}.
  RespPart(std::string_view data) : data_(data) {}
  RespPart(const std::string& data) : data_(data) {}
  RespPart(const char* data) : data_(data) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  RespPart(I value) : data_(std::to_string(value)) {}

  const std::string& data() const noexcept { return data_; }

 private:
  std::string data_;
};

using RespCommand = std::vector<RespPart>;

// "unix://" + the percent-encoded path ("/" kept) + "?db=" + db. The address
// parser reads it back to the same path and number. No I/O, never fails.
std::string redis_url_for_unix_socket(const std::string& path, std::int64_t db = 0);

// True when the Redis at the URL answers PING with the simple string "PONG",
// false for any other reply. Builds and closes a backend of its own. Fails with
// the failure itself: InvalidArgumentsError for a URL the parser refuses
// (before any I/O), RedisCacheError for an error reply (e.g. "LOADING ..."), a
// timeout or a transport failure that remained after one retry.
bool ping_redis_url(const std::string& url);

namespace detail {

inline constexpr double CONNECT_TIMEOUT_S = 1.0;
inline constexpr double UNAVAILABLE_BACKOFF_S = 30.0;
inline constexpr std::size_t REDIS_POOL_MAX_CONNECTIONS = 16;
// Receives take at most this many bytes at a time.
inline constexpr std::size_t RECV_CHUNK_BYTES = 8192;

// ---- Addresses -------------------------------------------------------------

// A parsed Redis URL; immutable once made.
struct RedisAddress {
  std::string url;   // exactly as passed in
  std::string kind;  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  std::int64_t port = 6379;
  std::string path;  // percent-decoded socket path (unix)
  std::int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool use_ssl = false;

  bool operator==(const RedisAddress&) const = default;
};

// Accepts redis://, rediss:// and unix:// (or unix:/path) URLs. Every refusal
// is an errors::InvalidArgumentsError (a ValueError) whose text the facade
// shows after "invalid REDIS_URL: ". No I/O.
RedisAddress parse_redis_url(const std::string& url);

// ---- Wire codec --------------------------------------------------------------

// The bytes of one RESP2 request: an array of bulk strings. Pipelines are the
// concatenation of several.
std::string pack_command(const RespCommand& parts);

// A connected byte stream (plain TCP, TLS or Unix-domain). Every send and
// receive waits at most CONNECT_TIMEOUT_S; a wait that runs out raises
// rt::TimeoutError, any other failure an rt::OSError.
class RedisSocket {
 public:
  virtual ~RedisSocket() = default;
  // Sends every byte or raises.
  virtual void send_all(std::string_view data) = 0;
  // Receives at least one and at most max bytes; 0 means the peer closed.
  virtual std::size_t recv_some(char* buffer, std::size_t max) = 0;
  // Releases the socket; never fails, a second call does nothing.
  virtual void close() noexcept = 0;
};

// How much of one reply a peer may make the reader hold. A server that breaks
// a bound is dropped like one that breaks the protocol: the call fails open.
struct RespLimits {
  // Redis's own ceiling for one string value.
  std::size_t bulk_bytes = std::size_t{512} << 20;
  // A status or error line.
  std::size_t line_bytes = std::size_t{64} << 10;
  // An integer, length or count line: a sign and 19 digits fit.
  std::size_t number_line_bytes = 32;
  std::int64_t array_elements = std::int64_t{1} << 20;
  // Everything one reply holds in memory: its bytes on the wire, and each
  // decoded element counted at the size of its record.
  std::size_t reply_bytes = std::size_t{1} << 30;
};

// Reads replies from one connection, one complete reply per read(). Bytes of
// later pipelined replies stay buffered for the next read(). After any failure
// the stream position is unknown and the connection must not be reused.
class RespReader {
 public:
  explicit RespReader(RedisSocket& sock, RespLimits limits = {}) : sock_(&sock), limits_(limits) {}

  // Raises RedisCacheError for an error reply, an unknown type byte, a length
  // or count below -1, arrays nested absurdly deep, or a reply over one of the
  // limits (named in the message: "redis reply exceeds ..."); rt::ConnectionError
  // "redis connection closed" when the stream ends early; the socket's own
  // error or timeout; and rt::ValueError for a length, count or integer line
  // that is not a decimal integer.
  RespValue read();

  // The next n bytes of the stream.
  std::string read_exact(std::size_t n);
  // The bytes up to the next CR LF, which is consumed; a line longer than `max`
  // bytes raises RedisCacheError once that many bytes have arrived without one.
  std::string readline(std::size_t max = static_cast<std::size_t>(-1));

 private:
  RespValue read_value(int depth);
  void fill();
  // Counts n more bytes against the reply's limit.
  void charge(std::size_t n);

  RedisSocket* sock_;
  RespLimits limits_;
  std::size_t reply_used_ = 0;
  std::string buf_;
  std::size_t start_ = 0;  // first unconsumed byte of buf_
  std::size_t scan_ = 0;   // [start_, scan_) is known to hold no CR LF
};

// One open connection: the socket and the reader over it, made and dropped
// together.
struct RedisConnection {
  std::unique_ptr<RedisSocket> sock;
  std::unique_ptr<RespReader> reader;
};

// The printed form of one byte as a one-byte bytes literal: b'%', b'\x00'.
std::string bytes_literal(unsigned char byte);

// ---- Backend -----------------------------------------------------------------

// Monotonic clock reading in seconds, the clock of the latch and pool waits.
double monotonic_now();

// The Redis backend of the cache facade. Thread-safe: each operation runs on
// its own leased connection; one mutex guards the pool fields and the latch,
// and no socket work ever happens while it is held.
class RedisBackend final : public CacheBackend, public std::enable_shared_from_this<RedisBackend> {
 public:
  // Parses the URL (InvalidArgumentsError when it is refused); opens nothing.
  static std::shared_ptr<RedisBackend> create(const std::string& url);
  ~RedisBackend() override;

  const RedisAddress& address() const noexcept { return address_; }

  // The one-command entry: the parts as one command, its decoded reply.
  RespValue command(const RespCommand& parts);

  std::optional<std::string> get(const std::string& key) override;
  std::vector<std::optional<std::string>> mget(const std::vector<std::string>& keys) override;
  std::vector<bool> exists_many(const std::vector<std::string>& keys) override;
  void set(const std::string& key, const std::string& value,
           std::optional<std::int64_t> ttl_seconds = std::nullopt) override;
  void set_many(const CacheItems& items, std::optional<std::int64_t> ttl_seconds = std::nullopt) override;
  std::int64_t refresh_ttl_if_below(const std::vector<std::string>& keys, std::int64_t ttl_seconds,
                                    std::int64_t threshold_seconds) override;
  std::int64_t delete_keys(const std::vector<std::string>& keys) override;
  std::unique_ptr<KeyScan> scan_prefix(const std::string& prefix) override;
  bool ping() override;
  void close() override;

  // ---- Connection code (the operations above are built on it) ----

  // Opens, authenticates and selects the database of a new connection.
  RedisConnection connect();
  static void close_connection(RedisConnection& connection) noexcept;
  // An idle connection (most recently released first) or a new one within
  // the cap; waits at most CONNECT_TIMEOUT_S for a slot.
  std::unique_ptr<RedisConnection> acquire_connection();
  void release_connection(std::unique_ptr<RedisConnection> connection, bool reusable);
  void discard_available_connections();
  // Sends one command and reads its one reply.
  static RespValue command_on(RedisConnection& connection, const RespCommand& parts);

  // Runs the operation on a leased connection under the fail-fast rules:
  // latch check, at most two attempts (a timeout ends them, another
  // transport error drops the idle connections and tries once more), latch
  // and RedisCacheError when no attempt got through. RedisCacheError and
  // failures that are not transport errors pass through unchanged.
  template <class F>
  auto run(F&& operation) -> std::invoke_result_t<F&, RedisConnection&> {
    using R = std::invoke_result_t<F&, RedisConnection&>;
    if constexpr (std::is_void_v<R>) {
      run_erased([&](RedisConnection& c) { operation(c); });
    } else {
      std::optional<R> result;
      run_erased([&](RedisConnection& c) { result.emplace(operation(c)); });
      return std::move(*result);
    }
  }

  // Pool facts, for diagnostics and tests.
  std::size_t connection_count() const;
  std::size_t idle_count() const;
  bool closed() const;
  double unavailable_until() const;
  void set_unavailable_until(double monotonic_seconds);

 private:
  explicit RedisBackend(RedisAddress address);
  void run_erased(const std::function<void(RedisConnection&)>& operation);

  const RedisAddress address_;
  mutable std::mutex mu_;
  std::condition_variable pool_changed_;
  std::vector<std::unique_ptr<RedisConnection>> available_;
  std::size_t connection_count_ = 0;
  bool closed_ = false;
  double unavailable_until_ = 0.0;
};

}  // namespace detail
}  // namespace kavri::cache_db
