// http_transport: the transport policy every model and API client shares.
//
// Two pieces. The local-endpoint rule: an endpoint on the user's own machine gets
// hermetic transport (no proxy or CA settings from the environment, no connection
// reuse); is_local_endpoint decides what counts as local and trust_env_for_endpoint
// is the one switch the HTTP clients read. And the model route audit: a
// content-free count of the wire calls one request made per (endpoint origin,
// model). A request owner makes an audit active with the model_route_audit scope
// and reads routes() at the end; every client calls record_model_request before
// each attempt it sends, which counts on the active audit of the request context
// (also on worker threads that run with a copy of it) and does nothing without one.
// The audit keeps no path, query, user information, header, prompt, document or key.
//
// Two bounds every model call keeps. Its reply is read up to the limit of its kind
// (the *_REPLY_MAX_BYTES and STREAM_* constants below) and a longer one fails the
// call, never parsed as if whole. And its time ends with the request: call_end
// gives the earlier of the call's own limit and the request deadline bound in the
// request context (rt/deadline), which also stops a reply that drips in forever.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/rt/context.h"
#include "kavri/rt/deadline.h"

namespace kavri::http_transport {

// The longest reply of each kind, in bytes. A rerank or decision answer is a few
// numbers per document; a chat or Responses answer is bounded by its token limit;
// an embeddings answer carries one vector of some thousand numbers per input.
inline constexpr std::size_t SCORE_REPLY_MAX_BYTES = std::size_t{4} << 20;
inline constexpr std::size_t CHAT_REPLY_MAX_BYTES = std::size_t{8} << 20;
inline constexpr std::size_t EMBEDDING_REPLY_MAX_BYTES = std::size_t{64} << 20;
// A streamed reply: one line (one event's data) and the whole stream.
inline constexpr std::size_t STREAM_EVENT_MAX_BYTES = std::size_t{1} << 20;
inline constexpr std::size_t STREAM_REPLY_MAX_BYTES = std::size_t{32} << 20;

// The end of one model call: `own` (the call's own total limit, none for no
// limit), but never later than the request deadline.
rt::deadline::Deadline call_end(const rt::deadline::Deadline& own);
// True when a call that ended at `end` ran into the request deadline rather than a
// limit of its own: the request deadline is bound and not later than `end`.
bool ends_with_request(const rt::deadline::Deadline& end);

// True for endpoints that need hermetic transport: a host of "localhost" (any
// case), "::1" or beginning with "127.", a URL without a host, and a URL that
// cannot be parsed. Never fails.
bool is_local_endpoint(std::string_view url);
// Exactly !is_local_endpoint(url).
bool trust_env_for_endpoint(std::string_view url);

// One route of an audit snapshot.
struct ModelRoute {
  std::string provider;  // scheme://host[:port]
  std::string model;     // the body's "model", or "server-configured"
  std::int64_t requests = 0;
  bool operator==(const ModelRoute&) const = default;
};

class ModelRouteAudit {
 public:
  ModelRouteAudit() = default;
  ModelRouteAudit(const ModelRouteAudit&) = delete;
  ModelRouteAudit& operator=(const ModelRouteAudit&) = delete;

  // Counts one wire call to `url` with the JSON `body` (null: no body). Raises
  // ValueError for a URL that cannot be parsed or names a port outside 0..65535.
  void record(std::string_view url, const nlohmann::ordered_json* body);
  // A copy of the counts, sorted by provider, then model.
  std::vector<ModelRoute> routes() const;

 private:
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::string>, std::int64_t> routes_;
};

// While the returned scope lives, `audit` is the active audit of this request
// context; ending it restores the previous one (also on the way out of a failure).
[[nodiscard]] rt::context::Scope model_route_audit(std::shared_ptr<ModelRouteAudit> audit);

// The active audit of this request context; null when none is open.
std::shared_ptr<ModelRouteAudit> active_model_route_audit();

// Records one wire call on the active audit; does nothing without one. Failures of
// record() pass through, so a call to an unparseable URL is never sent.
void record_model_request(std::string_view url, const nlohmann::ordered_json* body);

namespace detail {
// What the rules read of a URL, as a generic URL parser splits it.
struct ParsedUrl {
  std::string scheme;         // lower-cased; empty when none
  std::string host;           // lower-cased, no user information, port or brackets
  std::optional<int> port;    // none when the URL names no port
};
// Raises ValueError for an unclosed IPv6 bracket or a bad port.
ParsedUrl parse_url(std::string_view url);
// scheme://host[:port] of the URL; raises as parse_url does.
std::string provider_origin(std::string_view url);
}  // namespace detail

}  // namespace kavri::http_transport
