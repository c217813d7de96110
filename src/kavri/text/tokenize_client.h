// The client side of the tokenize service: lets any process use the LTP models
// that the long-lived tokenize server already holds, instead of loading them itself.
//
// The segmentation facade reaches it through its remote route: install_remote_route
// (called once at program start by every entry program that segments text) plugs
// probe_remote and RemoteSegmentationProvider into the facade, which catches
// RemoteUnavailable from any operation and falls back to the in-process LTP
// provider. The tokenize-server supervisor of the control plane takes its socket
// path from detail::default_socket_path and calls detail::reset_client for it after
// the child has stopped. The client never starts a server.
//
// One persistent connection per socket path per process (the cached UDSClient);
// each request is one JSON line out and one line in, with one reconnect and replay
// of the very same line when the connection broke or the reply was garbled. Only a
// server of this user is spoken to: a socket file owned by someone else, or a peer
// running as someone else, is unavailable.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/text/segmentation.h"

namespace kavri::tokenize_client {

// The tokenize server cannot be used now. The facade owns the catch, so the type
// is declared beside it; this is the same class.
using RemoteUnavailable = segmentation::RemoteUnavailable;
using segmentation::TagPair;

inline constexpr double REQUEST_TIMEOUT_S = 60.0;
inline constexpr double CONNECT_TIMEOUT_S = 0.5;
inline constexpr int ATTEMPTS_PER_REQUEST = 2;
inline constexpr int DEFAULT_TOP_K = 10;
inline constexpr std::string_view SOCKET_ENV = "KAVRI_TOKENIZE_SOCKET";
// The longest reply line read, in bytes before its line feed: room for the reply to
// the longest request the server reads, whose tokens and tags may take several
// times the bytes of their text. A longer line is a corrupted stream, dropped
// rather than buffered.
inline constexpr std::size_t MAX_REPLY_LINE_BYTES = 8 * std::size_t{16777216};

// ~/.kavrirc/tokenize.sock, with the home directory as known on first use.
const std::string& DEFAULT_SOCKET_PATH();

namespace detail {

// KAVRI_TOKENIZE_SOCKET of the process environment (a per-process switch, read on
// every call), stripped, with a leading ~ or ~user expanded; DEFAULT_SOCKET_PATH
// when unset or blank.
std::string default_socket_path();

// A thread-safe client bound to one socket path. Not connected until the first
// request; reconnects on demand after a failure or close().
class UDSClient {
 public:
  explicit UDSClient(std::string socket_path, double connect_timeout_s = CONNECT_TIMEOUT_S);
  ~UDSClient();
  UDSClient(const UDSClient&) = delete;
  UDSClient& operator=(const UDSClient&) = delete;

  const std::string& socket_path() const noexcept { return socket_path_; }

  // Sends {"id", "op", ...params} (params: a JSON object whose members follow in
  // their order) and returns the reply object. RemoteUnavailable when the server
  // cannot be reached or both attempts failed; RuntimeError "tokenize-server: <text>"
  // for an error reply (no replay, the connection stays open).
  nlohmann::ordered_json request(std::string_view op, const nlohmann::ordered_json& params);
  nlohmann::ordered_json request(std::string_view op);

  // Closes the connection after any exchange in flight; the client stays usable.
  void close();

 private:
  void connect_locked();
  void close_locked() noexcept;
  nlohmann::ordered_json send_recv_locked(const nlohmann::ordered_json& request);
  void send_all_locked(std::string_view bytes);
  std::optional<std::string> read_line_locked();

  std::string socket_path_;
  double connect_timeout_s_;
  std::mutex lock_;
  int sock_ = -1;
  std::string buffer_;  // bytes received past the last line read; dropped on close
  long long next_id_ = 0;
};

// The process-wide client of a socket path (keyed by the path's text as given),
// created unconnected on first use.
std::shared_ptr<UDSClient> get_client(const std::string& socket_path);
// Drops the cached client of the path, if any, and closes it once its exchange in
// flight has finished. Holders of the old client may still use it.
void reset_client(const std::string& socket_path);

}  // namespace detail

// Segmentation through the tokenize server's batch operations. Holds no
// connection state: every operation uses the shared client of socket_path.
// Batch operations on an empty list return at once without connecting.
class RemoteSegmentationProvider final : public segmentation::SegmentationProvider {
 public:
  // The socket path of detail::default_socket_path(), read now.
  RemoteSegmentationProvider();
  explicit RemoteSegmentationProvider(std::string socket_path, std::string provider_id = "ltp-remote");

  const std::string& provider_id() const override { return provider_id_; }
  const std::string& socket_path() const noexcept { return socket_path_; }

  std::vector<std::string> cut(std::string_view text) const override;
  std::vector<std::string> extract_tags(std::string_view text, int top_k = DEFAULT_TOP_K) const override;
  std::vector<TagPair> tag(std::string_view text) const override;
  void ensure_loaded() const override;
  std::vector<std::vector<std::string>> cut_batch(const std::vector<std::string>& texts) const override;
  std::vector<std::vector<TagPair>> tag_batch(const std::vector<std::string>& texts) const override;
  std::vector<std::vector<std::string>> extract_tags_batch(const std::vector<std::string>& texts,
                                                           int top_k = DEFAULT_TOP_K) const override;

  bool operator==(const RemoteSegmentationProvider& other) const {
    return provider_id_ == other.provider_id_ && socket_path_ == other.socket_path_;
  }

 private:
  std::shared_ptr<detail::UDSClient> client() const;

  std::string provider_id_;
  std::string socket_path_;
};

// Whether a server at the path (default: detail::default_socket_path()) answers a
// ping. Every failure is false and drops the cached client of the path.
bool probe_remote(const std::optional<std::string>& socket_path = std::nullopt);

// Plugs probe_remote and RemoteSegmentationProvider into the segmentation facade.
// Call once at program start; calling again is harmless.
void install_remote_route();

}  // namespace kavri::tokenize_client
