/*
 * Runs system name lookups on detached worker threads, so that a caller can stop waiting at its
 * deadline while the blocking lookup goes on. A caller takes a permit, queues a shared call and
 * polls its done flag; a worker performs the lookup, publishes the outcome and gives the permit
 * back. Permits, queue bound and worker count all follow the lane's capacity, which limits the
 * lookups in flight. Numeric addresses skip the queue and are resolved on the calling thread. The
 * remaining code turns address lists into resolver results and into a host entry for curl.
 */
#include "kavri/llm/async_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <thread>
#include <utility>

namespace kavri::async_dns {

// One queued lookup, shared by its caller and the worker that runs it. The worker
// stores result or error and then sets done (release); the caller reads them only
// after it saw done (acquire).
struct DaemonDNSResolverLane::Call {
  std::optional<std::string> host;
  Port port;
  int family = 0;
  int type = 0;
  int proto = 0;
  int flags = 0;
  std::atomic<bool> done{false};
  std::optional<std::vector<AddrInfo>> result;
  std::exception_ptr error;
};

// A FIFO bounded at the lane's capacity. The permits keep it from ever being full
// when a permit holder adds its call; push refuses rather than blocks if it were.
struct DaemonDNSResolverLane::Queue {
  explicit Queue(std::size_t cap) : capacity(cap) {}
  void push(std::shared_ptr<Call> call) {
    {
      std::lock_guard lock(mu);
      if (calls.size() >= capacity) throw rt::RuntimeError("DNS resolver queue is full");
      calls.push_back(std::move(call));
    }
    // Notified after the lock is released, so the woken worker need not wait for this thread to
    // let go of the mutex.
    cv.notify_one();
  }
  std::shared_ptr<Call> pop() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and also a call that was pushed before this worker
    // began to wait.
    cv.wait(lock, [this] { return !calls.empty(); });
    auto call = std::move(calls.front());
    calls.pop_front();
    return call;
  }

  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Call>> calls;
};

namespace {

void sleep_seconds(double s) {
  if (s <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// Fails with the lane's timeout (no message) once the deadline has passed.
std::optional<double> check_deadline(const rt::deadline::Deadline& deadline) {
  const auto remaining = detail::remaining_seconds(deadline);
  if (remaining && *remaining <= 0.0) throw rt::TimeoutError();
  return remaining;
}

// Shortens the last sleep to the time left, so a waiter does not oversleep its deadline by a whole
// poll interval.
double poll_slice(const std::optional<double>& remaining) {
  return remaining ? std::min(DNS_RESOLVER_POLL_S, *remaining) : DNS_RESOLVER_POLL_S;
}

bool is_ipv4_literal(std::string_view s) {
  int parts = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = s.find('.', pos);
    const std::string_view octet = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // The limit of three characters also keeps std::stoi below within range.
    if (octet.empty() || octet.size() > 3) return false;
    for (char c : octet) {
      if (c < '0' || c > '9') return false;
    }
    if (octet.size() > 1 && octet.front() == '0') return false;
    if (std::stoi(std::string(octet)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// A zone is cut off before the check because inet_pton does not accept one: "fe80::1%eth0" is
// tested as "fe80::1". An empty zone or a second '%' is refused.
bool is_ipv6_literal(std::string_view s) {
  const std::size_t pct = s.find('%');
  if (pct != std::string_view::npos) {
    const std::string_view zone = s.substr(pct + 1);
    if (zone.empty() || zone.find('%') != std::string_view::npos) return false;
    s = s.substr(0, pct);
  }
  if (s.find(':') == std::string_view::npos) return false;
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// Keeps the raw address beside the decoded fields, because the reverse lookup for scoped IPv6
// addresses needs it. For other families than IPv4 and IPv6 the text and port are not filled in.
SockAddr to_sockaddr(const ::sockaddr* sa, socklen_t len) {
  SockAddr out;
  if (sa == nullptr) return out;
  std::memcpy(&out.raw, sa, std::min<std::size_t>(len, sizeof out.raw));
  out.raw_len = len;
  char text[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    out.host = text;
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    out.host = text;
    out.port = ntohs(in6->sin6_port);
    out.flowinfo = ntohl(in6->sin6_flowinfo);
    out.scope_id = in6->sin6_scope_id;
  }
  return out;
}

// Runs for the life of the process. The shared pointers are the worker's own, so the queue,
// permits and resolver stay alive even if the lane is destroyed.
void worker_loop(std::shared_ptr<DaemonDNSResolverLane::Queue> queue, std::shared_ptr<rt::workers::Semaphore> slots,
                 std::shared_ptr<const SystemResolver> system) {
  for (;;) {
    auto call = queue->pop();
    // Every exception is caught and stored for the caller; one that escaped the thread would
    // terminate the process.
    try {
      call->result = (*system)(call->host, call->port, call->family, call->type, call->proto, call->flags);
    } catch (...) {
      call->error = std::current_exception();
    }
    call->done.store(true, std::memory_order_release);
    // The permit returns when the lookup ends, not when the caller gives up, so an abandoned
    // lookup still counts against the capacity.
    slots->release();
  }
}

}  // namespace

namespace detail {

// nullopt means that there is no deadline; a passed deadline gives a negative number.
std::optional<double> remaining_seconds(const rt::deadline::Deadline& deadline) {
  const auto when = deadline.time_point();
  if (!when) return std::nullopt;
  return std::chrono::duration<double>(*when - rt::deadline::Deadline::clock::now()).count();
}

bool is_ip_literal(const std::optional<std::string>& host) {
  if (!host) return false;
  for (unsigned char c : *host) {
    if (c >= 0x80) return false;
  }
  return is_ipv4_literal(*host) || is_ipv6_literal(*host);
}

std::vector<AddrInfo> system_getaddrinfo(const std::optional<std::string>& host, const Port& port, int family,
                                         int type, int proto, int flags) {
  std::string service;
  const char* service_ptr = nullptr;
  // An integer port is passed as decimal text and a string as a service name; otherwise the
  // service pointer stays null. The text lives in service, which must outlast the getaddrinfo
  // call.
  if (const int* n = std::get_if<int>(&port)) {
    service = std::to_string(*n);
    service_ptr = service.c_str();
  } else if (const std::string* s = std::get_if<std::string>(&port)) {
    service = *s;
    service_ptr = service.c_str();
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = type;
  hints.ai_protocol = proto;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host ? host->c_str() : nullptr, service_ptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the real cause is in errno, which has to be read before another call
    // can overwrite it.
    if (rc == EAI_SYSTEM) rt::raise_os_error(errno);
    throw GaiError(rc, ::gai_strerror(rc));
  }
  std::vector<AddrInfo> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    AddrInfo info;
    info.family = ai->ai_family;
    info.type = ai->ai_socktype;
    info.proto = ai->ai_protocol;
    if (ai->ai_canonname != nullptr) info.canonname = ai->ai_canonname;
    info.sockaddr = to_sockaddr(ai->ai_addr, ai->ai_addrlen);
    out.push_back(std::move(info));
  }
  ::freeaddrinfo(list);
  return out;
}

// Keeps the order of the addresses. A single entry of another family fails the whole conversion
// instead of being skipped.
std::vector<AiohttpResolveResult> to_resolve_results(const std::string& hostname, const std::vector<AddrInfo>& infos) {
  std::vector<AiohttpResolveResult> out;
  for (const auto& info : infos) {
    AiohttpResolveResult r;
    r.hostname = hostname;
    r.family = info.family;
    r.proto = info.proto;
    r.flags = AI_NUMERICHOST | AI_NUMERICSERV_FLAG;
    if (info.family == AF_INET6) {
      if (info.sockaddr.scope_id != 0) {
        // The numeric reverse lookup gives the address with its zone; no network.
        char host[NI_MAXHOST] = {0};
        char serv[NI_MAXSERV] = {0};
        const int rc = ::getnameinfo(reinterpret_cast<const ::sockaddr*>(&info.sockaddr.raw), info.sockaddr.raw_len,
                                     host, sizeof host, serv, sizeof serv, NI_NUMERICHOST_FLAG | NI_NUMERICSERV_FLAG);
        if (rc != 0) throw GaiError(rc, ::gai_strerror(rc));
        r.host = host;
        // The numeric service flag makes serv a string of digits, which std::stoi relies on.
        r.port = std::stoi(serv);
      } else {
        r.host = info.sockaddr.host;
        r.port = info.sockaddr.port;
      }
    } else if (info.family == AF_INET) {
      r.host = info.sockaddr.host;
      r.port = info.sockaddr.port;
    } else {
      throw rt::RuntimeError("stream lookup returned an address that is neither IPv4 nor IPv6");
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace detail

// Starts no threads; the first queued lookup does that. An empty resolver function is replaced by
// the real system lookup.
DaemonDNSResolverLane::DaemonDNSResolverLane(std::size_t capacity, SystemResolver system)
    : capacity_(capacity),
      slots_(std::make_shared<rt::workers::Semaphore>(capacity)),
      system_(std::make_shared<const SystemResolver>(system ? std::move(system) : SystemResolver(detail::system_getaddrinfo))),
      pending_(std::make_shared<Queue>(capacity)) {}

// The first check avoids the lock once the workers run; the second, under the lock, stops two
// first callers from both starting a set.
void DaemonDNSResolverLane::ensure_started() {
  if (started_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(start_lock_);
  if (started_.load(std::memory_order_acquire)) return;
  for (std::size_t i = 0; i < capacity_; ++i) {
    const std::string name = "kavri-dns-" + std::to_string(i);
    try {
      // Captures the shared state by value and not the lane itself, since a detached thread may
      // outlive the lane.
      std::thread([queue = pending_, slots = slots_, system = system_, name] {
        rt::workers::set_thread_name(name);
        worker_loop(queue, slots, system);
      }).detach();
    } catch (const std::system_error& e) {
      rt::workers::detail::raise_thread_start_failure(e);
    }
  }
  started_.store(true, std::memory_order_release);
}

std::vector<AddrInfo> DaemonDNSResolverLane::resolve(const std::optional<std::string>& host, const Port& port,
                                                     const ResolveOptions& options) {
  const auto& deadline = options.deadline;
  check_deadline(deadline);
  if (detail::is_ip_literal(host)) {
    // Numeric: the system resolver answers without a network lookup.
    return (*system_)(host, port, options.family, options.type, options.proto, options.flags | AI_NUMERICHOST);
  }
  // Polls for a permit instead of blocking, so the deadline is checked before each try.
  for (;;) {
    const auto remaining = check_deadline(deadline);
    if (slots_->try_acquire()) break;
    sleep_seconds(poll_slice(remaining));
  }
  auto call = std::make_shared<Call>();
  // Until the push succeeds the permit belongs to this caller, so any failure here must give it
  // back or the lane would lose a slot for good.
  try {
    ensure_started();
    // Starting the workers can take time, so the deadline is checked again before the call is
    // queued.
    check_deadline(deadline);
    call->host = host;
    call->port = port;
    call->family = options.family;
    call->type = options.type;
    call->proto = options.proto;
    call->flags = options.flags;
    pending_->push(call);
  } catch (...) {
    slots_->release();
    throw;
  }
  // From here the worker owns the permit; a caller that stops waiting leaves the
  // call with it.
  while (!call->done.load(std::memory_order_acquire)) {
    const auto remaining = check_deadline(deadline);
    sleep_seconds(poll_slice(remaining));
  }
  // The wait loop ends without a deadline check once done is set, so an answer that came too late
  // is turned into a timeout here.
  if (const auto when = deadline.time_point(); when && rt::deadline::Deadline::clock::now() > *when) {
    throw rt::TimeoutError();
  }
  if (call->error) std::rethrow_exception(call->error);
  if (!call->result) throw rt::RuntimeError("DNS resolver call finished without a result");
  return std::move(*call->result);
}

// The lane is deliberately left undeleted, so no destructor runs for it at process exit, when
// callers may still use it.
DaemonDNSResolverLane& default_dns_resolver() {
  static DaemonDNSResolverLane* lane = new DaemonDNSResolverLane();
  return *lane;
}

// Creates the lane during static initialisation, but no threads, as those wait for the first
// queued lookup.
DaemonDNSResolverLane& DEFAULT_DNS_RESOLVER = default_dns_resolver();

// Asking for stream sockets keeps the system from listing the same address once per socket type.
std::vector<AiohttpResolveResult> AiohttpDaemonResolver::resolve(const std::string& host, int port, int family,
                                                                 const rt::deadline::Deadline& deadline) {
  ResolveOptions options;
  options.family = family;
  options.type = SOCK_STREAM;
  options.flags = AI_ADDRCONFIG_FLAG;
  options.deadline = deadline;
  return detail::to_resolve_results(host, lane_->resolve(host, Port(port), options));
}

std::string curl_resolve_entry(const std::string& host, int port, const std::vector<AiohttpResolveResult>& addrs) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addrs[i].family == AF_INET6 ? "[" + addrs[i].host + "]" : addrs[i].host;
  }
  return entry;
}

}  // namespace kavri::async_dns
