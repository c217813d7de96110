// The wire format of the tokenize service: newline-delimited JSON over a Unix
// domain stream socket, spoken between the long-lived tokenize server (which keeps
// the LTP models loaded) and the remote segmentation provider of every other
// process (tokenize_client).
//
// Every message is one JSON value on one line: non-ASCII written as raw UTF-8,
// members separated by ", " and keys by ": ", ended by one line feed. A request is
// an object {"id", "op", ...params}; a reply is {"id", "ok": true, "backend"} for
// ping, {"id", "results"} for a batch and {"id", "error"} for any failure. The id
// is only echoed: absent in the request, it comes back as null.
//
// This module holds what both sides must agree on byte for byte: the encoder, the
// reply shapes, the error texts and the reading of a request's parameters. The
// server's connection loop builds on reply_for_line; the client on encode_message.
//
// The server itself (the second half of this header) is the process behind the
// hidden `kavri tokenize-server` command (cli/tokenize_server), which the control
// plane's tokenize supervisor starts as its child. main() parses the worker's own
// options, starts the parent watchdog and runs serve(): one Dispatcher loads the
// LTP models once and answers every connection, one batch at a time under its
// predict lock; the main thread accepts connections and each connection is served
// on a thread of its own, so a ping is answered while another connection's batch
// runs. The server ends on SIGTERM or SIGINT (ordered shutdown) or at once when its
// parent dies.
//
// The socket is private to the user: its directory is created 0700 and an existing
// one owned by someone else or writable by group or others is refused, the bind
// happens under umask 077, and only the very inode this server bound (device and
// inode compared) is ever unlinked; a stale path is removed only when it is a
// socket of this user. A request line over MAX_NDJSON_LINE_BYTES drops the
// connection instead of being buffered.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/rt/json_text.h"

namespace kavri::tokenize_server {

// The longest request line the server reads, in bytes before its line feed; a
// line of exactly this length is still served, one byte more ends the connection.
inline constexpr std::size_t MAX_NDJSON_LINE_BYTES = 16777216;

inline constexpr std::string_view OP_PING = "ping";
inline constexpr std::string_view OP_CUT_BATCH = "cut_batch";
inline constexpr std::string_view OP_TAG_BATCH = "tag_batch";
inline constexpr std::string_view OP_EXTRACT_TAGS_BATCH = "extract_tags_batch";
inline constexpr int DEFAULT_TOP_K = 10;

// One message as it goes on the wire: the JSON line and its "\n".
std::string encode_message(const nlohmann::ordered_json& message);

// The three reply shapes, keys in wire order.
nlohmann::ordered_json ping_reply(const nlohmann::ordered_json& id, std::string_view backend = "ltp");
nlohmann::ordered_json batch_reply(const nlohmann::ordered_json& id, nlohmann::ordered_json results);
nlohmann::ordered_json error_reply(const nlohmann::ordered_json& id, std::string error);

// A reply is an error reply exactly when it holds "error".
bool is_error_reply(const nlohmann::ordered_json& reply);

// The op as error texts show it: a string between single quotes, absent or null
// as None, anything else as the Python form of the value.
std::string quote_op(const nlohmann::ordered_json* op);
// "unknown op: 'Ping'" / "unknown op: None".
std::string unknown_op_error(const nlohmann::ordered_json* op);
// "invalid json: " and the reader's description with its position.
std::string invalid_json_error(const rt::json_text::JSONDecodeError& error);
// "<TypeName>: <message>" for any other failure while handling a request.
std::string failure_error(const std::exception& error);

// A request line (its line feed or "\r\n" may still be attached) decoded into
// a JSON value. Raises UnicodeError when the bytes are not UTF-8 and
// JSONDecodeError when they are not one well-formed JSON value (an empty line
// included). The value need not be an object: request_id tells.
nlohmann::ordered_json decode_request(std::string_view line);

// The request's "id" (null when absent). TypeError when the request is not a
// JSON object.
nlohmann::ordered_json request_id(const nlohmann::ordered_json& request);
// The request's "op" member, or nullptr when absent. TypeError for a non-object.
const nlohmann::ordered_json* request_op(const nlohmann::ordered_json& request);
// The batch: absent, null, false, zero or an empty array give no texts; an array
// of strings gives them in order; anything else is a TypeError.
std::vector<std::string> request_texts(const nlohmann::ordered_json& request);
// "top_k" as an integer, DEFAULT_TOP_K when absent: an integer unchanged (held
// within int), a float cut toward zero, a boolean as 0 or 1, a string of a whole
// decimal number as that number. Null, another string, an array or an object:
// ValueError or TypeError. Values beyond int are clamped.
int request_top_k(const nlohmann::ordered_json& request);

// Handles one request line: decodes it, takes its id and runs `dispatch` on the
// request object, mapping every failure to its error reply (malformed JSON to
// "invalid json: ...", anything else to the failure form, logged at ERROR as
// "tokenize-server: dispatch failed"). Never raises for a bad request; the reply
// of `dispatch` is returned as it is.
using Dispatch = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& request)>;
nlohmann::ordered_json reply_for_line(std::string_view line, const Dispatch& dispatch);

// ---- the server ------------------------------------------------------------------

inline constexpr double PPID_POLL_INTERVAL_S = 1.0;
inline constexpr std::string_view SERVER_BACKEND = "ltp";

// The segmentation operations a Dispatcher serves. ltp_backend() binds the LTP
// backend (ltp_tokenizer); a test may hand in stand-ins.
struct Backend {
  std::function<void()> ensure_loaded;
  std::function<std::vector<std::string>(std::string_view)> cut;
  std::function<std::vector<std::pair<std::string, std::string>>(std::string_view)> tag_universal;
  std::function<std::vector<std::string>(std::string_view, int)> extract_tags;
};
Backend ltp_backend();

// Maps the protocol's ops onto the backend. One per server process, shared by all
// connections; dispatch is safe to call from several threads at once.
class Dispatcher {
 public:
  // ValueError "tokenize-server only supports the 'ltp' backend; got '<name>'" for
  // any other name, before anything is loaded; otherwise loads the models, and a
  // failure to load leaves unchanged.
  explicit Dispatcher(std::string backend, Backend ops = ltp_backend());
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  const std::string& backend() const noexcept { return backend_; }

  // The reply to one request object. ping takes no lock; each batch holds the
  // predict lock from its first text to its last. A backend failure propagates
  // (the caller turns it into an error reply); so do bad texts or top_k, before
  // the lock is taken.
  nlohmann::ordered_json dispatch(const nlohmann::ordered_json& request);

 private:
  std::string backend_;
  Backend ops_;
  std::mutex predict_lock_;
};

// One accepted connection: its descriptor, closed once, and a cancel that wakes the
// thread serving it (blocked reads and writes end at once).
class Connection {
 public:
  explicit Connection(int fd) noexcept : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const noexcept { return fd_; }
  bool cancelled() const noexcept { return cancelled_.load(); }
  void cancel() noexcept;
  void close() noexcept;

 private:
  int fd_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> cancelled_{false};
};

// The connections being served; shutdown cancels a snapshot of them.
class ActiveConnections {
 public:
  void add(const std::shared_ptr<Connection>& c);
  void remove(const std::shared_ptr<Connection>& c);
  std::size_t size() const;
  std::vector<std::shared_ptr<Connection>> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> items_;
};

// Serves one connection: reads request lines (at most MAX_NDJSON_LINE_BYTES before
// the line feed; a last line without one is still answered), answers each with one
// reply line, and ends at end of stream, when the peer is gone, when cancelled, or
// after logging a failed read (an over-long line) or write. Closes the connection
// and leaves `active` (may be null) on every way out. Never raises.
void handle_client(const std::shared_ptr<Connection>& connection, Dispatcher& dispatcher,
                   ActiveConnections* active = nullptr);

// Builds the dispatcher (models loaded before the path is touched), prepares the
// directory and removes a stale socket of this user, binds and serves until SIGTERM
// or SIGINT or the end of the accept loop, then shuts down in order: connections
// cancelled, listener closed, the bound socket unlinked, and every connection thread
// finished. 0 after the shutdown; 2 when a stale entry cannot be removed (logged).
// The errors of a refused directory, a failed bind and of loading propagate; an
// interrupt of the runtime layer (SIGHUP) ends the wait like a signal and then
// propagates after the shutdown.
int serve(const std::string& socket_path, const std::string& backend, Backend ops = ltp_backend());

// Starts the "ppid-watchdog" thread: every PPID_POLL_INTERVAL_S it compares the
// parent pid with the one read now, and when the parent is gone (the pid changed
// or became 1) logs a warning and ends the process at once with status 0. It stops
// once a signal started the ordered shutdown.
void start_ppid_watchdog();

// The worker's entry: parses argv ("--socket PATH" required, "--backend ltp",
// "--log-level LEVEL"), starts the watchdog and runs serve() on the socket path
// with a leading "~" expanded. Returns serve's status, or 0 when an interrupt ended
// the run first. Usage errors are the parser's exit requests (status 2). The
// command line has configured logging before it calls this, so the server logs in
// the command line's format and level and "--log-level" changes neither.
int main(const std::vector<std::string>& argv);

namespace detail {
// Refuses a socket directory that is not a directory, is owned by another user or
// is writable by group or others: PermissionError naming the directory.
void check_socket_dir(const std::string& dir);
}  // namespace detail

}  // namespace kavri::tokenize_server
