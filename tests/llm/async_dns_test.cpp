/*
 * Exercises DNS lookups that run on a small pool of worker threads bounded by permits. Most tests
 * inject a blocking resolver, so they can hold lookups open and watch permits, deadlines and the
 * calling thread. A host name takes a permit and goes to a worker, while an IP literal is answered
 * on the caller's own thread and starts no workers. The last two tests use the real system
 * resolver, one to check worker thread names, the other to check how address records become
 * connection results.
 */
#include "kavri/llm/async_dns.h"

#include <dirent.h>
#include <net/if.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavri::async_dns {
namespace {

using Clock = std::chrono::steady_clock;
using rt::deadline::Deadline;

// Reads the thread names from the comm files under /proc/self/task. The result is empty if that
// directory can't be opened, and a thread that exits after being listed gives an empty name.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A system resolver that blocks until opened, counting its calls.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  std::atomic<int> last_flags{0};
  std::thread::id last_thread;

  SystemResolver resolver() {
    return [this](const std::optional<std::string>&, const Port&, int, int, int, int flags) {
      // Counted before blocking, so a test can wait on calls to know that a worker is really
      // inside the resolver.
      ++calls;
      last_flags = flags;
      {
        std::lock_guard lock(mu);
        last_thread = std::this_thread::get_id();
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      AddrInfo info;
      info.family = AF_INET;
      info.sockaddr.host = "192.0.2.1";
      info.sockaddr.port = 80;
      return std::vector<AddrInfo>{info};
    };
  }
  void release() {
    {
      std::lock_guard lock(mu);
      // The gate stays open from here on, so later lookups pass straight through as well.
      open = true;
    }
    cv.notify_all();
  }
};

TEST(DnsLane, IpLiterals) {
  // A zone after % is accepted on IPv6 literals.
  for (const char* h : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "::1", "fe80::1%en0", "::ffff:10.0.0.1", "2001:db8::"}) {
    EXPECT_TRUE(detail::is_ip_literal(std::string(h))) << h;
  }
  // Near misses must count as names: brackets, a short IPv4 form, a leading zero, a prefix length,
  // an empty or doubled zone, a port.
  for (const char* h : {"[::1]", "127.1", "010.0.0.1", "10.0.0.1/32", "256.0.0.1", "1.2.3.4.5", "localhost",
                        "fe80::1%", "fe80::1%a%b", "::1:80:", "", "1.2.3.4:80", "\xc3\xa9::1"}) {
    EXPECT_FALSE(detail::is_ip_literal(std::string(h))) << h;
  }
  EXPECT_FALSE(detail::is_ip_literal(std::nullopt));
}

TEST(DnsLane, PassedDeadlineFailsFirstAndLiteralsStayOnTheCaller) {
  Gate gate;
  // Opened up front because the literal lookup below runs the resolver on this thread, which would
  // otherwise block for good.
  gate.release();
  DaemonDNSResolverLane lane(4, gate.resolver());
  ResolveOptions past;
  past.deadline = Deadline::at(Clock::now() - std::chrono::seconds(1));
  // The deadline is checked before the literal shortcut, so even an address that needs no lookup
  // times out and the resolver is not called.
  EXPECT_THROW(lane.resolve(std::string("127.0.0.1"), 80, past), rt::TimeoutError);
  EXPECT_THROW(lane.resolve(std::string("example.test"), 80, past), rt::TimeoutError);
  EXPECT_EQ(gate.calls, 0);

  ResolveOptions opts;
  opts.flags = AI_ADDRCONFIG_FLAG;
  EXPECT_EQ(lane.resolve(std::string("fe80::1%en0"), 80, opts).size(), 1u);
  EXPECT_EQ(gate.last_thread, std::this_thread::get_id());
  // The lane adds AI_NUMERICHOST to the caller's flags for a literal.
  EXPECT_EQ(gate.last_flags, AI_ADDRCONFIG_FLAG | AI_NUMERICHOST);
  EXPECT_FALSE(lane.started());
  EXPECT_EQ(lane.available_permits(), 4u);
}

TEST(DnsLane, BoundedPermitsAndDeadlinesWhileTheResolverHangs) {
  Gate gate;
  DaemonDNSResolverLane lane(4, gate.resolver());
  std::vector<std::future<std::vector<AddrInfo>>> running;
  for (int i = 0; i < 4; ++i) {
    // Each lookup gets its own thread because resolve blocks its caller until the gate opens.
    running.push_back(std::async(std::launch::async, [&lane] { return lane.resolve(std::string("a.test"), 80); }));
  }
  while (gate.calls < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lane.available_permits(), 0u);

  // A fifth lookup waits for a permit and times out under its deadline.
  ResolveOptions soon;
  soon.deadline = Deadline::after(0.05);
  const auto t0 = Clock::now();
  EXPECT_THROW(lane.resolve(std::string("b.test"), 80, soon), rt::TimeoutError);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  // Still four: the fifth lookup gave up while waiting for a permit and never reached the
  // resolver.
  EXPECT_EQ(gate.calls, 4);

  // Without a deadline it goes ahead as soon as one of the four returns.
  auto fifth = std::async(std::launch::async, [&lane] { return lane.resolve(std::string("c.test"), 80); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // A zero wait only polls, which shows that the lookup is still queued after 30 ms.
  EXPECT_EQ(fifth.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.release();
  EXPECT_EQ(fifth.get().at(0).sockaddr.host, "192.0.2.1");
  for (auto& f : running) EXPECT_EQ(f.get().size(), 1u);
  while (lane.available_permits() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(DnsLane, CallerGivesUpButTheWorkerKeepsItsPermitUntilTheCallReturns) {
  Gate gate;
  DaemonDNSResolverLane lane(2, gate.resolver());
  ResolveOptions soon;
  soon.deadline = Deadline::after(0.03);
  const auto t0 = Clock::now();
  EXPECT_THROW(lane.resolve(std::string("slow.test"), 80, soon), rt::TimeoutError);
  const auto waited = Clock::now() - t0;
  // One millisecond below the 30 ms deadline leaves room for rounding.
  EXPECT_GE(waited, std::chrono::milliseconds(29));
  EXPECT_LT(waited, std::chrono::milliseconds(300));
  // The caller has gone, but its worker is still blocked in the resolver and holds one of the two
  // permits.
  EXPECT_EQ(lane.available_permits(), 1u);
  gate.release();
  while (lane.available_permits() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(DnsLane, ResolverFailuresPassThroughUnchanged) {
  // The throw happens on a worker, so the error has to cross to the caller with its type and
  // number intact.
  DaemonDNSResolverLane lane(1, [](const std::optional<std::string>&, const Port&, int, int, int, int)
                                    -> std::vector<AddrInfo> { throw GaiError(EAI_NONAME, gai_strerror(EAI_NONAME)); });
  try {
    lane.resolve(std::string("nowhere.invalid"), 80);
    FAIL();
  } catch (const GaiError& e) {
    EXPECT_EQ(e.error_number(), EAI_NONAME);
    EXPECT_EQ(std::string(e.type_name()), "gaierror");
  }
  EXPECT_EQ(lane.available_permits(), 1u);
}

TEST(DnsLane, DefaultLaneStartsFourNamedDaemonWorkersOnce) {
  const auto dns_threads = [] {
    std::multiset<std::string> dns;
    for (const auto& n : thread_names()) {
      if (n.rfind("kavri-dns-", 0) == 0) dns.insert(n);
    }
    return dns;
  };
  // The default lane is shared by the whole process, so an earlier test may already have started
  // its workers; the expected number of new threads is then 0 instead of 4.
  const bool was_started = DEFAULT_DNS_RESOLVER.started();
  const auto before = dns_threads();
  auto infos = DEFAULT_DNS_RESOLVER.resolve(std::string("localhost"), 80, {0, SOCK_STREAM, 0, 0, {}});
  EXPECT_FALSE(infos.empty());
  // Each worker names itself once it runs, which may trail the first answer.
  auto after_first = dns_threads();
  // Waits at most 500 times 10 ms, about five seconds, for the names to appear.
  for (int i = 0; i < 500 && after_first.size() < before.size() + (was_started ? 0 : 4); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after_first = dns_threads();
  }
  DEFAULT_DNS_RESOLVER.resolve(std::string("localhost"), std::string("http"), {0, SOCK_STREAM, 0, 0, {}});
  // A second lookup must not add workers.
  EXPECT_EQ(dns_threads(), after_first);
  EXPECT_TRUE(DEFAULT_DNS_RESOLVER.started());
  if (!was_started) {
    auto added = after_first;
    // Erasing by iterator removes one entry, where erasing by value would drop every thread with
    // that name.
    for (const auto& n : before) added.erase(added.find(n));
    EXPECT_EQ(added, (std::multiset<std::string>{"kavri-dns-0", "kavri-dns-1", "kavri-dns-2", "kavri-dns-3"}));
  }
}

TEST(DaemonResolver, PoolAddressesFromRecords) {
  const auto scoped = detail::system_getaddrinfo(std::string("fe80::1%lo"), 8443, AF_INET6, SOCK_STREAM, 0,
                                                 AI_NUMERICHOST);
  ASSERT_FALSE(scoped.empty());
  // The scope id is what lets the conversion below write the zone back as %lo.
  ASSERT_NE(scoped[0].sockaddr.scope_id, 0u);
  const auto plain = detail::system_getaddrinfo(std::string("127.0.0.1"), 80, AF_INET, SOCK_STREAM, 0, AI_NUMERICHOST);
  auto v6 = detail::system_getaddrinfo(std::string("::1"), 81, AF_INET6, SOCK_STREAM, 0, AI_NUMERICHOST);
  std::vector<AddrInfo> infos = {scoped[0], plain[0], v6[0]};
  const auto results = detail::to_resolve_results("svc.test", infos);
  const int flags = AI_NUMERICHOST | AI_NUMERICSERV_FLAG;
  EXPECT_EQ(results, (std::vector<AiohttpResolveResult>{
                         {"svc.test", "fe80::1%lo", 8443, AF_INET6, scoped[0].proto, flags},
                         {"svc.test", "127.0.0.1", 80, AF_INET, plain[0].proto, flags},
                         {"svc.test", "::1", 81, AF_INET6, v6[0].proto, flags},
                     }));

  AiohttpDaemonResolver resolver;
  // Closing the resolver first shows that it can still resolve afterwards.
  resolver.close();
  const auto local = resolver.resolve("127.0.0.1", 8080);
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0].host, "127.0.0.1");
  EXPECT_EQ(local[0].port, 8080);
}

}  // namespace
}  // namespace kavri::async_dns
