// async_dns: the process-wide, bounded name-resolution lane of model, API and web
// search requests.
//
// System resolution (getaddrinfo) runs on a small fixed set of detached daemon
// threads ("kavri-dns-0".."kavri-dns-3"), started by the first host-name lookup and
// never stopped, so a stuck lookup never holds the process open at exit and
// lookups never pile up past the lane's capacity: a caller takes one of the
// lane's permits without blocking, queues its call, and then looks at its permit
// or its result every few milliseconds until the answer is in or its deadline
// passes (the call then stays with its worker, which gives the permit back when
// the system call returns). IP literals bypass the lane and are resolved
// numerically on the caller's thread.
//
// The HTTP clients of api_client resolve through AiohttpDaemonResolver over
// DEFAULT_DNS_RESOLVER and pin the answer into the transfer; the web search
// providers call DEFAULT_DNS_RESOLVER.resolve directly with their deadline. The
// lane knows no HTTP client.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/workers.h"

namespace kavri::async_dns {

inline constexpr std::size_t DNS_RESOLVER_CAPACITY = 4;
inline constexpr double DNS_RESOLVER_POLL_S = 0.005;
#if defined(AI_MASK)
inline constexpr int AI_ADDRCONFIG_FLAG = AI_ADDRCONFIG & AI_MASK;
#elif defined(AI_ADDRCONFIG)
inline constexpr int AI_ADDRCONFIG_FLAG = AI_ADDRCONFIG;
#else
inline constexpr int AI_ADDRCONFIG_FLAG = 0;
#endif
#if defined(AI_NUMERICSERV)
inline constexpr int AI_NUMERICSERV_FLAG = AI_NUMERICSERV;
#else
inline constexpr int AI_NUMERICSERV_FLAG = 0;
#endif
inline constexpr int NI_NUMERICHOST_FLAG = NI_NUMERICHOST;
inline constexpr int NI_NUMERICSERV_FLAG = NI_NUMERICSERV;

// A failure of the system resolver: its EAI_* code and gai_strerror text, as in
// "[Errno -2] Name or service not known".
class GaiError : public rt::OSError {
 public:
  GaiError(int code, std::string text) : rt::OSError(code, std::move(text)) {}
  const char* type_name() const noexcept override { return "gaierror"; }
};

// The socket address of one record: host text and port, plus the flow
// information and scope id of an IPv6 address. `raw` keeps the system's bytes.
struct SockAddr {
  std::string host;
  int port = 0;
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;
  sockaddr_storage raw{};
  socklen_t raw_len = 0;
};

// One address record as the system resolver returns it.
struct AddrInfo {
  int family = 0;  // AF_INET or AF_INET6
  int type = 0;
  int proto = 0;
  std::string canonname;
  SockAddr sockaddr;
};

// The port (or service) of a lookup: absent, a number or a text.
using Port = std::variant<std::monostate, int, std::string>;

struct ResolveOptions {
  int family = 0;
  int type = 0;
  int proto = 0;
  int flags = 0;
  rt::deadline::Deadline deadline;  // none: no limit
};

// The system call a lane makes: getaddrinfo(host, port, family, type, proto, flags).
using SystemResolver = std::function<std::vector<AddrInfo>(const std::optional<std::string>& host, const Port& port,
                                                           int family, int type, int proto, int flags)>;

class DaemonDNSResolverLane {
 public:
  // `system` replaces getaddrinfo (for a resolver that can be made to hang); the
  // default is the system's own.
  explicit DaemonDNSResolverLane(std::size_t capacity = DNS_RESOLVER_CAPACITY, SystemResolver system = {});
  DaemonDNSResolverLane(const DaemonDNSResolverLane&) = delete;
  DaemonDNSResolverLane& operator=(const DaemonDNSResolverLane&) = delete;

  // The system resolver's list for these arguments. Raises rt::TimeoutError (no
  // message) once options.deadline has passed, or the system resolver's own
  // failure (GaiError, or an OSError for EAI_SYSTEM) unchanged. Blocks the calling
  // thread only in short polls; never sleeps past the deadline.
  std::vector<AddrInfo> resolve(const std::optional<std::string>& host, const Port& port,
                                const ResolveOptions& options = {});

  std::size_t capacity() const noexcept { return capacity_; }
  bool started() const noexcept { return started_.load(std::memory_order_acquire); }
  // Permits free right now (a test hook for the bound).
  std::size_t available_permits() const { return slots_->available(); }

  // Shared between callers and the detached workers.
  struct Call;
  struct Queue;

 private:
  void ensure_started();

  std::size_t capacity_;
  // Shared with the workers, which outlive any caller.
  std::shared_ptr<rt::workers::Semaphore> slots_;
  std::shared_ptr<const SystemResolver> system_;
  std::shared_ptr<Queue> pending_;
  std::mutex start_lock_;
  std::atomic<bool> started_{false};
};

// The lane every caller in the process uses; it starts no thread until the first
// host-name lookup. Never destroyed, so its workers outlive static destruction.
DaemonDNSResolverLane& default_dns_resolver();
extern DaemonDNSResolverLane& DEFAULT_DNS_RESOLVER;

// One connectable address for an HTTP connection pool.
struct AiohttpResolveResult {
  std::string hostname;  // as asked for
  std::string host;      // numeric; with its zone for a scoped IPv6 address
  int port = 0;
  int family = 0;
  int proto = 0;
  int flags = 0;  // AI_NUMERICHOST | AI_NUMERICSERV_FLAG
  bool operator==(const AiohttpResolveResult&) const = default;
};

// The libcurl pin (CURLOPT_RESOLVE entry) of host:port to the looked-up addresses.
std::string curl_resolve_entry(const std::string& host, int port, const std::vector<AiohttpResolveResult>& addrs);

// The resolver the HTTP clients plug into their connection pools.
class AiohttpDaemonResolver {
 public:
  explicit AiohttpDaemonResolver(DaemonDNSResolverLane* lane = nullptr)
      : lane_(lane != nullptr ? lane : &default_dns_resolver()) {}

  // Stream addresses of host:port. The pool's wait for the answer is bounded by
  // the request's own deadline (none: until the lookup ends).
  std::vector<AiohttpResolveResult> resolve(const std::string& host, int port = 0, int family = AF_INET,
                                            const rt::deadline::Deadline& deadline = {});
  // Does nothing: the shared lane keeps running.
  void close() {}

 private:
  DaemonDNSResolverLane* lane_;
};

namespace detail {
// Seconds left before the deadline (negative once passed); none for no deadline.
std::optional<double> remaining_seconds(const rt::deadline::Deadline& deadline);
// A complete textual IPv4 address (no leading zeros) or IPv6 address (optionally
// with a %zone); brackets or a port make it no literal.
bool is_ip_literal(const std::optional<std::string>& host);
// The records of one resolution, as AiohttpDaemonResolver turns them into pool
// addresses (exposed so that scoped records can be checked without a network).
std::vector<AiohttpResolveResult> to_resolve_results(const std::string& hostname, const std::vector<AddrInfo>& infos);
// getaddrinfo on this thread.
std::vector<AddrInfo> system_getaddrinfo(const std::optional<std::string>& host, const Port& port, int family,
                                         int type, int proto, int flags);
}  // namespace detail

}  // namespace kavri::async_dns
