#include "kavri/store/cache_db/redis.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "cache_db_redis_fixture.h"
#include "kavri/store/cache_db/cache_db.h"
#include "kavri/core/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/process.h"

extern char** environ;

namespace kavri::cache_db {
namespace {

using detail::RedisAddress;
using detail::RedisBackend;
using detail::RespReader;
using detail::RespLimits;
using testing::RedisServer;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether something still accepts connections on the Unix socket.
bool answers(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// ---- Wire codec ----------------------------------------------------------------

TEST(RespPack, CommandsAreArraysOfBulkStrings) {
  EXPECT_EQ(detail::pack_command({"PING"}), "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(detail::pack_command({"PING"}).size(), 14u);
  EXPECT_EQ(detail::pack_command({"SET", "k", "v", "EX", 30}),
            "*5\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nEX\r\n$2\r\n30\r\n");
  // Lengths count UTF-8 bytes, not characters.
  EXPECT_EQ(detail::pack_command({"GET", "k\xC3\xA9"}), "*2\r\n$3\r\nGET\r\n$3\r\nk\xC3\xA9\r\n");
  EXPECT_EQ(detail::pack_command({"SET", "k", ""}), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$0\r\n\r\n");
  EXPECT_EQ(detail::pack_command({"EXPIRE", "k", -5}), "*3\r\n$6\r\nEXPIRE\r\n$1\r\nk\r\n$2\r\n-5\r\n");
  const std::string binary("a\0\r\nb", 5);
  EXPECT_EQ(detail::pack_command({binary}), std::string("*1\r\n$5\r\na\0\r\nb\r\n", 15));
}

// Hands out a fixed byte stream in chunks of a chosen size, then end of stream.
class ScriptedStream : public detail::RedisSocket {
 public:
  ScriptedStream(std::string data, std::size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  void send_all(std::string_view) override {}
  std::size_t recv_some(char* buffer, std::size_t max) override {
    const std::size_t n = std::min({chunk_, max, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    ++receives_;
    return n;
  }
  void close() noexcept override {}
  std::size_t receives() const { return receives_; }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
  std::size_t receives_ = 0;
};

RespValue B(std::string s) { return RespValue::bytes(std::move(s)); }
RespValue T(std::string s) { return RespValue::text(std::move(s)); }
RespValue I(std::int64_t v) { return RespValue::integer_value(v); }
RespValue L(std::vector<RespValue> v) { return RespValue::list_value(std::move(v)); }

TEST(RespReader, RepliesDecodeTheSameWhateverTheChunking) {
  struct Case {
    std::string wire;
    std::vector<RespValue> replies;
  };
  const std::vector<Case> cases = {
      {"+OK\r\n", {T("OK")}},
      {":-42\r\n:0\r\n", {I(-42), I(0)}},
      {"$3\r\nabc\r\n", {B("abc")}},
      {"$-1\r\n*-1\r\n", {RespValue::nil(), RespValue::nil()}},
      {"$0\r\n\r\n*0\r\n", {B(""), L({})}},
      {"+a\xFF" "b\r\n", {T("a\xEF\xBF\xBD" "b")}},
      {"+a\rb\nc\r\n", {T("a\rb\nc")}},
      {"$4\r\na\r\nb\r\n", {B("a\r\nb")}},
      {"$3\r\nabcXY+next\r\n", {B("abc"), T("next")}},  // the trailer is not checked
      {"*2\r\n$2\r\n17\r\n*3\r\n$1\r\na\r\n$-1\r\n:5\r\n", {L({B("17"), L({B("a"), RespValue::nil(), I(5)})})}},
      {":9223372036854775807\r\n", {I(9223372036854775807LL)}},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
      ScriptedStream stream(c.wire, chunk);
      RespReader reader(stream);
      for (const auto& expected : c.replies) {
        EXPECT_EQ(reader.read(), expected) << "wire " << ::testing::PrintToString(c.wire) << " chunk " << chunk;
      }
      EXPECT_THROW(reader.read(), rt::ConnectionError) << "nothing may be left over";
    }
  }
}

TEST(RespReader, PipelinedRepliesReceivedInOneChunkAreReadOneByOne) {
  ScriptedStream stream("+A\r\n:1\r\n$1\r\nx\r\n", 8192);
  RespReader reader(stream);
  EXPECT_EQ(reader.read(), T("A"));
  EXPECT_EQ(reader.read(), I(1));
  EXPECT_EQ(reader.read(), B("x"));
  EXPECT_EQ(stream.receives(), 1u);
}

TEST(RespReader, MalformedRepliesFailByKind) {
  enum class Kind { cache_error, closed, number };
  struct Case {
    std::string wire;
    Kind kind;
    std::string message;  // exact for cache errors and end of stream
  };
  const std::vector<Case> cases = {
      {"%2\r\n+a\r\n+b\r\n", Kind::cache_error, "unexpected redis response prefix: b'%'"},
      {"|1\r\n", Kind::cache_error, "unexpected redis response prefix: b'|'"},
      {std::string("\0", 1), Kind::cache_error, "unexpected redis response prefix: b'\\x00'"},
      {"'", Kind::cache_error, "unexpected redis response prefix: b\"'\""},
      {"-LOADING Redis is loading the dataset in memory\r\n", Kind::cache_error,
       "LOADING Redis is loading the dataset in memory"},
      {"*3\r\n:1\r\n-ERR bad thing\r\n:3\r\n", Kind::cache_error, "ERR bad thing"},
      {":abc\r\n", Kind::number, ""},
      {":\r\n", Kind::number, ""},
      {":+5\r\n", Kind::number, ""},
      {"$x\r\n", Kind::number, ""},
      {"*1 \r\n", Kind::number, ""},
      {":99999999999999999999\r\n", Kind::number, ""},
      {"", Kind::closed, "redis connection closed"},
      {"+OK", Kind::closed, "redis connection closed"},
      {"$5\r\nab", Kind::closed, "redis connection closed"},
      {"$2\r\nab\r", Kind::closed, "redis connection closed"},
      {"*2\r\n:1\r\n", Kind::closed, "redis connection closed"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.wire);
    ScriptedStream stream(c.wire, 2);
    RespReader reader(stream);
    try {
      reader.read();
      ADD_FAILURE() << label << " read without failing";
    } catch (const RedisCacheError& e) {
      EXPECT_EQ(c.kind, Kind::cache_error) << label;
      EXPECT_EQ(std::string(e.what()), c.message) << label;
    } catch (const rt::ConnectionError& e) {
      EXPECT_EQ(c.kind, Kind::closed) << label;
      EXPECT_EQ(std::string(e.what()), c.message) << label;
    } catch (const rt::ValueError&) {
      EXPECT_EQ(c.kind, Kind::number) << label;
    }
  }
}

TEST(RespReader, DeeplyNestedArraysFailInsteadOfExhaustingTheStack) {
  std::string wire;
  for (int i = 0; i < 100000; ++i) wire += "*1\r\n";
  ScriptedStream stream(wire, 8192);
  RespReader reader(stream);
  EXPECT_THROW(reader.read(), RedisCacheError);
}

// A peer that never stops talking: `head` once, then `filler` repeated forever.
class EndlessStream : public detail::RedisSocket {
 public:
  EndlessStream(std::string head, std::string filler) : head_(std::move(head)), filler_(std::move(filler)) {}
  void send_all(std::string_view) override {}
  std::size_t recv_some(char* buffer, std::size_t max) override {
    for (std::size_t i = 0; i < max; ++i, ++pos_) {
      buffer[i] = pos_ < head_.size() ? head_[pos_] : filler_[(pos_ - head_.size()) % filler_.size()];
    }
    return max;
  }
  void close() noexcept override {}
  std::size_t sent() const { return pos_; }

 private:
  std::string head_;
  std::string filler_;
  std::size_t pos_ = 0;
};

TEST(RespReader, HostilePeersAreCutOffBeforeTheyCostMemory) {
  struct Case {
    std::string head;
    std::string filler;
    std::string message;
    RespLimits limits;
  };
  RespLimits small_reply;
  small_reply.reply_bytes = 1 << 20;
  const std::vector<Case> cases = {
      {"+", "a", "redis reply exceeds the line limit", {}},
      {"-ERR ", "a", "redis reply exceeds the line limit", {}},
      {"*", "1", "redis reply exceeds the line limit", {}},
      {"$1000000000000000\r\n", "x", "redis reply exceeds the bulk string limit: 1000000000000000", {}},
      {"*2147483648\r\n", ":1\r\n", "redis reply exceeds the array limit: 2147483648", {}},
      // Many small elements, then many large ones, each within its own bound.
      {"*1000000\r\n", ":1\r\n", "redis reply exceeds the size limit", small_reply},
      {"*1000\r\n", "$100000\r\n" + std::string(100000, 'b') + "\r\n", "redis reply exceeds the size limit",
       small_reply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EndlessStream stream(c.head, c.filler);
    RespReader reader(stream, c.limits);
    try {
      reader.read();
      ADD_FAILURE() << "read without failing";
    } catch (const RedisCacheError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_LT(stream.sent(), std::size_t{2} << 20) << "bytes taken from the peer";
  }
  // Within the limits, a big reply still reads.
  const std::string big(1 << 20, 'z');
  ScriptedStream stream("$" + std::to_string(big.size()) + "\r\n" + big + "\r\n", 65536);
  EXPECT_EQ(RespReader(stream).read(), B(big));
}

TEST(RedisCacheError, IsARuntimeErrorNotATransportError) {
  const RedisCacheError e("x");
  EXPECT_STREQ(e.type_name(), "RedisCacheError");
  static_assert(std::is_base_of_v<rt::RuntimeError, RedisCacheError>);
  static_assert(!std::is_base_of_v<rt::OSError, RedisCacheError>);
}

// ---- Addresses -------------------------------------------------------------------

RedisAddress tcp(std::string url, std::string host, std::int64_t port, std::int64_t db,
                 std::optional<std::string> user = std::nullopt, std::optional<std::string> password = std::nullopt,
                 bool ssl = false) {
  RedisAddress a;
  a.url = std::move(url);
  a.kind = "tcp";
  a.host = std::move(host);
  a.port = port;
  a.db = db;
  a.username = std::move(user);
  a.password = std::move(password);
  a.use_ssl = ssl;
  return a;
}

RedisAddress unix_socket(std::string url, std::string path, std::int64_t db,
                         std::optional<std::string> password = std::nullopt) {
  RedisAddress a;
  a.url = std::move(url);
  a.kind = "unix";
  a.path = std::move(path);
  a.db = db;
  a.password = std::move(password);
  return a;
}

TEST(ParseRedisUrl, AcceptedForms) {
  const std::vector<RedisAddress> cases = {
      tcp("redis://localhost:6379/2", "localhost", 6379, 2),
      tcp("redis://", "127.0.0.1", 6379, 0),
      tcp("redis://h:0/", "h", 6379, 0),
      tcp("REDIS://CacheHost/1", "cachehost", 6379, 1),
      tcp("redis://h/3?db=5", "h", 6379, 5),
      tcp("redis://h/3?db=", "h", 6379, 3),
      tcp("redis://h/?db=2&db=4", "h", 6379, 2),
      tcp("redis://h//7//", "h", 6379, 7),
      tcp("redis://h/?db=%2B3", "h", 6379, 3),
      tcp("redis://h/ -4 ", "h", 6379, -4),
      tcp("rediss://u:p%40ss@h:6380", "h", 6380, 0, "u", "p@ss", true),
      tcp("redis://:secret@h/0", "h", 6379, 0, std::nullopt, "secret"),
      tcp("redis://u@h/0", "h", 6379, 0, "u", std::nullopt),
      tcp("redis://u:@h/0", "h", 6379, 0, "u", std::nullopt),
      tcp("redis://a@b:c@h:1/0", "h", 1, 0, "a@b", "c"),
      tcp("redis://[::1]:6379/0", "::1", 6379, 0),
      tcp("redis://[FE80::1]/0", "fe80::1", 6379, 0),
      tcp("redis://h:0065535", "h", 65535, 0),
      unix_socket("unix:///tmp/redis.sock?db=1", "/tmp/redis.sock", 1),
      unix_socket("unix:///tmp/3", "/tmp/3", 0),
      unix_socket("unix:/tmp/redis.sock", "/tmp/redis.sock", 0),
      unix_socket("unix:///tmp/a%20b/r.sock", "/tmp/a b/r.sock", 0),
      unix_socket("unix://:pw@/tmp/r.sock", "/tmp/r.sock", 0, "pw"),
  };
  for (const auto& expected : cases) {
    RedisAddress got;
    ASSERT_NO_THROW(got = detail::parse_redis_url(expected.url)) << expected.url;
    EXPECT_EQ(got, expected) << expected.url;
  }
}

TEST(ParseRedisUrl, RefusedForms) {
  struct Case {
    std::string url;
    std::string message;  // exact when not empty
  };
  const std::vector<Case> cases = {
      {"redis://h/0/extra", ""},
      {"redis://h/x", ""},
      {"ftp://h/?db=x", ""},  // the database text fails before the scheme
      {"redis://[::1/0", ""},
      {"redis://::1]/0", ""},
      {"redis://x[::1]/0", ""},
      {"redis://[::1]x/0", ""},
      {"redis://[zz]/0", ""},
      {"redis://[1.2.3.4]/0", ""},
      {"redis://h:port/0", ""},
      {"redis://h:70000/0", ""},
      {"redis://h:-1/0", ""},
      {"unix://", "unix Redis URL must include a socket path"},
      {"unix://?db=1", "unix Redis URL must include a socket path"},
      {"tcp://h", "unsupported Redis URL scheme: tcp"},
      {"localhost:6379", "unsupported Redis URL scheme: localhost"},
      {"//h/0", "unsupported Redis URL scheme: <empty>"},
      {"", "unsupported Redis URL scheme: <empty>"},
  };
  for (const auto& c : cases) {
    try {
      detail::parse_redis_url(c.url);
      ADD_FAILURE() << c.url << " was accepted";
    } catch (const errors::InvalidArgumentsError& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(e.what()), c.message) << c.url;
      }
      EXPECT_FALSE(std::string(e.what()).empty()) << c.url;
    }
  }
  try {
    detail::parse_redis_url("ftp://h/?db=x");
  } catch (const rt::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'x'"), std::string::npos) << e.what();
  }
}

TEST(RedactUrl, MasksOnlyThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis://user:secret@CacheHost:6380/0?x=1#f", "redis://user:***@cachehost:6380/0?x=1#f"},
      {"redis://:secret@h/0", "redis://***@h/0"},
      {"redis://user:@h/0", "redis://user:***@h/0"},
      {"rediss://u%20x:p@[::1]:7000/1", "rediss://u%20x:***@::1:7000/1"},
      {"redis://u:p@h:99999/0", "redis://u:***@h/0"},
      {"redis://u:p@h:0/0", "redis://u:***@h/0"},
      {"unix://:pw@/tmp/r.sock?db=2", "unix://***@/tmp/r.sock?db=2"},
      {"redis://h:6379/0", "redis://h:6379/0"},
      {"redis://User@H:1/0", "redis://User@H:1/0"},
      {"not a url at all", "not a url at all"},
      {"redis://[::1/0", "<invalid>"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

TEST(RedisUrlForUnixSocket, RoundTripsThroughTheParser) {
  EXPECT_EQ(redis_url_for_unix_socket("/tmp/a dir/r.sock"), "unix:///tmp/a%20dir/r.sock?db=0");
  EXPECT_EQ(redis_url_for_unix_socket("/run/r.sock", 3), "unix:///run/r.sock?db=3");
  for (const std::string path : {"/tmp/a dir/r.sock", "/tmp/q?h#p%x/r.sock", "/tmp/\xC3\xA9+&=/r.sock"}) {
    const auto a = detail::parse_redis_url(redis_url_for_unix_socket(path, 5));
    EXPECT_EQ(a.kind, "unix");
    EXPECT_EQ(a.path, path);
    EXPECT_EQ(a.db, 5);
  }
  // A relative path reads back as an authority and leaves no socket path.
  EXPECT_EQ(redis_url_for_unix_socket("redis.sock"), "unix://redis.sock?db=0");
  EXPECT_THROW(detail::parse_redis_url("unix://redis.sock?db=0"), errors::InvalidArgumentsError);
}

TEST(MakeRedisBackend, RefusesABadUrlAndOpensNothing) {
  EXPECT_THROW(make_redis_backend("tcp://h"), rt::ValueError);
  auto backend = make_redis_backend("unix:///nonexistent/r.sock");
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<RedisBackend>(backend)->connection_count(), 0u);
}

// ---- Against a real server ---------------------------------------------------------

// A Unix socket whose peer is scripted: silent (listens, never accepts), or
// answering each request it receives with the next reply of a list (the last
// one repeats). It records what it received.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    char templ[] = "/tmp/kavri-fake-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = templ;
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("bind/listen");
    }
    if (!replies_.empty()) thread_ = std::thread([this] { serve(); });
  }
  explicit ScriptedServer(std::string reply) : ScriptedServer(std::vector<std::string>{std::move(reply)}) {}
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string socket_path() const { return dir_ + "/s.sock"; }
  std::string url() const { return "unix://" + socket_path(); }
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve() {
    std::size_t next = 0;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) clients_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        {
          std::lock_guard lock(mu_);
          received_.append(buf, static_cast<std::size_t>(n));
        }
        const std::string& reply = replies_[std::min(next++, replies_.size() - 1)];
        (void)!::send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
  }

  std::vector<std::string> replies_;
  std::string dir_;
  int fd_ = -1;
  std::vector<int> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string received_;
};

TEST(RedisBackendReplies, AnOversizedReplyDropsTheConnectionAndFailsTheCall) {
  ScriptedServer server(std::string("*2147483648\r\n"));
  auto b = RedisBackend::create(server.url());
  EXPECT_THROW(b->get("k"), RedisCacheError);
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_EQ(b->idle_count(), 0u);
}

TEST(RedisBackendReplies, UnexpectedShapesBecomeEmptyResults) {
  {
    ScriptedServer server(std::string("*3\r\n$1\r\nx\r\n$-1\r\n:1\r\n"));
    auto b = RedisBackend::create(server.url());
    EXPECT_EQ(b->mget({"a", "b", "c"}), (std::vector<std::optional<std::string>>{"x", std::nullopt, std::nullopt}));
  }
  {
    ScriptedServer server(std::string(":7\r\n"));
    auto b = RedisBackend::create(server.url());
    EXPECT_EQ(b->mget({"a", "b", "c"}), (std::vector<std::optional<std::string>>(3)));
    EXPECT_EQ(b->get("a"), std::nullopt);
  }
  {
    ScriptedServer server(std::string("$-1\r\n"));
    auto b = RedisBackend::create(server.url());
    EXPECT_EQ(b->delete_keys({"a"}), 0);
  }
  {
    ScriptedServer server(std::string("+OK\r\n"));
    auto b = RedisBackend::create(server.url());
    EXPECT_FALSE(b->ping());
  }
  {
    // TTL replies that are no integer leave their keys alone.
    ScriptedServer server(std::vector<std::string>{"$2\r\n10\r\n"});
    auto b = RedisBackend::create(server.url());
    EXPECT_EQ(b->refresh_ttl_if_below({"a"}, 100, 60), 0);
  }
}

TEST(RedisBackendReplies, ScanFollowsTheCursorAndSkipsOddKeys) {
  {
    ScriptedServer server(std::vector<std::string>{
        "*2\r\n$2\r\n17\r\n*3\r\n:5\r\n$1\r\na\r\n$2\r\nb\xFF\r\n",
        "*2\r\n$1\r\n0\r\n*1\r\n$1\r\nc\r\n",
        "-ERR no third page expected\r\n",
    });
    auto b = RedisBackend::create(server.url());
    auto scan = b->scan_prefix("p:");
    std::vector<std::string> keys;
    while (auto key = scan->next()) keys.push_back(*key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b\xEF\xBF\xBD", "c"}));
    EXPECT_EQ(server.received(),
              detail::pack_command({"SCAN", "0", "MATCH", "p:*", "COUNT", "1000"}) +
                  detail::pack_command({"SCAN", "17", "MATCH", "p:*", "COUNT", "1000"}));
  }
  for (const std::string reply : {"$-1\r\n", "*3\r\n$1\r\n5\r\n*0\r\n*0\r\n"}) {
    ScriptedServer server(reply);
    auto b = RedisBackend::create(server.url());
    EXPECT_EQ(b->scan_prefix("p:")->next(), std::nullopt) << reply;
  }
}

TEST(PingRedisUrl, ReportsTheAnswerAndLetsFailuresThrough) {
  RedisServer server;
  EXPECT_TRUE(ping_redis_url(server.url()));
  EXPECT_THROW(ping_redis_url("tcp://127.0.0.1"), errors::InvalidArgumentsError);

  ScriptedServer bulk_pong(std::string("$4\r\nPONG\r\n"));
  EXPECT_FALSE(ping_redis_url(bulk_pong.url()));

  ScriptedServer loading(std::string("-LOADING Redis is loading the dataset in memory\r\n"));
  try {
    ping_redis_url(loading.url());
    ADD_FAILURE() << "a loading server must fail the probe";
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("LOADING", 0), 0u) << e.what();
  }

  server.stop();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(ping_redis_url(server.url()), RedisCacheError);
  EXPECT_LT(seconds_since(start), 0.5);  // two quick connection attempts
}

TEST(PingRedisUrl, RefusedTcpPortFailsAsRedisCacheError) {
  // Port 1 on the loopback is closed on any test machine.
  try {
    ping_redis_url("redis://127.0.0.1:1/0");
    ADD_FAILURE() << "no server listens on port 1";
  } catch (const RedisCacheError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
}

class RedisBackendTest : public ::testing::Test {
 protected:
  std::shared_ptr<RedisBackend> backend(const std::string& query = "") {
    return RedisBackend::create(server_.url("", query));
  }
  std::int64_t ttl_of(RedisBackend& b, const std::string& key) { return b.command({"TTL", key}).integer; }

  RedisServer server_;
};

TEST_F(RedisBackendTest, SingleKeyOperations) {
  auto b = backend();
  EXPECT_TRUE(b->ping());
  EXPECT_EQ(b->get("missing"), std::nullopt);
  const std::string binary("v\0\r\n\xFF", 5);
  b->set("k", binary);
  EXPECT_EQ(b->get("k"), binary);
  EXPECT_EQ(ttl_of(*b, "k"), -1);
  // A lifetime is sent only when it is above zero.
  for (std::optional<std::int64_t> ttl : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
                                          std::optional<std::int64_t>{-5}}) {
    b->set("t", "v", ttl);
    EXPECT_EQ(ttl_of(*b, "t"), -1);
  }
  b->set("t", "v", 100);
  EXPECT_GT(ttl_of(*b, "t"), 90);
  // A key of another type reads as a miss, not as its value.
  b->command({"RPUSH", "list", "a"});
  EXPECT_EQ(b->get("k"), binary);
  EXPECT_THROW(b->get("list"), RedisCacheError);  // WRONGTYPE: an error reply
  EXPECT_EQ(b->command({"ECHO", "hi"}), B("hi"));
  EXPECT_EQ(b->connection_count(), 1u) << "one connection reused throughout, the failed one closed";
}

TEST_F(RedisBackendTest, BatchOperationsArePipelined) {
  auto b = backend();
  CacheItems items;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    items.emplace_back("batch:" + std::to_string(i), std::string(i, 'x'));
    keys.push_back("batch:" + std::to_string(i));
  }
  items.emplace_back("batch:0", "later wins");
  b->set_many(items, 1000);
  keys.push_back("batch:absent");
  b->command({"RPUSH", "batch:list", "a"});
  keys.push_back("batch:list");

  const auto values = b->mget(keys);
  ASSERT_EQ(values.size(), keys.size());
  EXPECT_EQ(values[0], "later wins");
  EXPECT_EQ(values[299], std::string(299, 'x'));
  EXPECT_EQ(values[300], std::nullopt);
  EXPECT_EQ(values[301], std::nullopt) << "an element that is no byte string is a miss";
  EXPECT_GT(ttl_of(*b, "batch:5"), 900);

  const auto exists = b->exists_many({"batch:1", "batch:absent", "batch:list"});
  EXPECT_EQ(exists, (std::vector<bool>{true, false, true}));

  EXPECT_EQ(b->delete_keys({"batch:1", "batch:2", "batch:absent"}), 2);
  EXPECT_EQ(b->get("batch:1"), std::nullopt);
  EXPECT_EQ(b->connection_count(), 1u);
}

TEST_F(RedisBackendTest, RefreshTtlOnlyTouchesNearExpiryAndPermanentKeys) {
  auto b = backend();
  b->set("forever", "v");
  b->set("soon", "v", 30);
  b->set("edge", "v", 60);
  b->set("later", "v", 1000);
  const std::int64_t refreshed =
      b->refresh_ttl_if_below({"forever", "soon", "edge", "later", "missing"}, 500, 60);
  EXPECT_EQ(refreshed, 3);
  EXPECT_GT(ttl_of(*b, "forever"), 400);
  EXPECT_GT(ttl_of(*b, "soon"), 400);
  EXPECT_GT(ttl_of(*b, "edge"), 400);
  EXPECT_GT(ttl_of(*b, "later"), 900);
  EXPECT_EQ(b->get("soon"), "v") << "values are never rewritten";
  EXPECT_EQ(b->refresh_ttl_if_below({"later", "missing"}, 500, 60), 0);
  // A key listed twice is judged once per listing.
  b->set("dup", "v");
  EXPECT_EQ(b->refresh_ttl_if_below({"dup", "dup"}, 500, 60), 2);
}

TEST_F(RedisBackendTest, ScanPrefixWalksEveryPage) {
  auto b = backend();
  CacheItems items;
  for (int i = 0; i < 2500; ++i) items.emplace_back("scan:ns:" + std::to_string(i), "v");
  items.emplace_back("scan:other", "v");
  items.emplace_back(std::string("scan:ns:bad\xFF"), "v");
  b->set_many(items);
  auto scan = b->scan_prefix("scan:ns:");
  std::set<std::string> seen;
  std::size_t yielded = 0;
  while (auto key = scan->next()) {
    seen.insert(*key);
    ++yielded;
  }
  EXPECT_EQ(seen.size(), 2501u);
  EXPECT_GE(yielded, seen.size());
  EXPECT_TRUE(seen.count("scan:ns:2499"));
  EXPECT_TRUE(seen.count("scan:ns:bad\xEF\xBF\xBD"));
  EXPECT_FALSE(seen.count("scan:other"));
  EXPECT_EQ(b->connection_count(), 1u) << "pages share the pooled connection";

  auto empty = b->scan_prefix("nothing:");
  EXPECT_EQ(empty->next(), std::nullopt);
  EXPECT_EQ(empty->next(), std::nullopt);
}

TEST_F(RedisBackendTest, ScanOutlivesTheCallersHandle) {
  auto b = backend();
  b->set("p:1", "v");
  auto scan = b->scan_prefix("p:");
  b.reset();
  EXPECT_EQ(scan->next(), "p:1");
  EXPECT_EQ(scan->next(), std::nullopt);
}

TEST_F(RedisBackendTest, SelectsTheDatabaseOfTheUrl) {
  auto db2 = backend("db=2");
  auto db0 = backend();
  db2->set("where", "two");
  EXPECT_EQ(db2->get("where"), "two");
  EXPECT_EQ(db0->get("where"), std::nullopt);
  // Redis refuses an out-of-range database when the connection opens.
  auto bad = backend("db=99999");
  EXPECT_THROW(bad->get("x"), RedisCacheError);
  EXPECT_EQ(bad->unavailable_until(), 0.0);
  EXPECT_EQ(bad->connection_count(), 0u);
}

TEST_F(RedisBackendTest, ErrorReplyInsideAPipelineClosesTheConnection) {
  auto b = backend();
  b->set("n", "not a number");
  try {
    b->run([](detail::RedisConnection& c) {
      c.sock->send_all(detail::pack_command({"GET", "n"}) + detail::pack_command({"INCR", "n"}) +
                       detail::pack_command({"PING"}));
      c.reader->read();
      c.reader->read();
      return c.reader->read();
    });
    ADD_FAILURE() << "INCR of a text must fail";
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "ERR value is not an integer or out of range");
  }
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_EQ(b->unavailable_until(), 0.0);
  // The next operation sees no leftover PONG.
  EXPECT_EQ(b->get("n"), "not a number");
}

TEST_F(RedisBackendTest, OwnFailuresOfAnOperationPassThroughUnchanged) {
  auto b = backend();
  EXPECT_THROW(b->run([](detail::RedisConnection&) -> int { throw rt::KeyError("mine"); }), rt::KeyError);
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_EQ(b->unavailable_until(), 0.0);
}

TEST_F(RedisBackendTest, CloseRefusesLaterOperations) {
  auto b = backend();
  b->set("k", "v");
  b->close();
  b->close();
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(b->connection_count(), 0u);
  try {
    b->get("k");
    ADD_FAILURE();
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "Redis cache backend is closed");
  }
  // Empty batches send nothing, so they still answer.
  EXPECT_TRUE(b->mget({}).empty());
  EXPECT_TRUE(b->exists_many({}).empty());
  b->set_many({});
  EXPECT_EQ(b->refresh_ttl_if_below({}, 10, 5), 0);
  EXPECT_EQ(b->delete_keys({}), 0);
}

TEST_F(RedisBackendTest, StaleIdleConnectionIsReplacedWithoutLatching) {
  auto b = backend();
  b->set("k", "v");
  ASSERT_EQ(b->idle_count(), 1u);
  auto killer = backend();
  EXPECT_GE(killer->command({"CLIENT", "KILL", "TYPE", "normal"}).integer, 1);
  EXPECT_EQ(b->get("k"), "v");
  EXPECT_EQ(b->unavailable_until(), 0.0);
  EXPECT_EQ(b->connection_count(), 1u);
}

TEST_F(RedisBackendTest, PoolCapsConnectionsAndHandsOutTheNewestIdleOne) {
  auto b = backend();
  std::vector<std::unique_ptr<detail::RedisConnection>> leased;
  for (std::size_t i = 0; i < detail::REDIS_POOL_MAX_CONNECTIONS; ++i) leased.push_back(b->acquire_connection());
  EXPECT_EQ(b->connection_count(), 16u);

  auto start = std::chrono::steady_clock::now();
  try {
    b->acquire_connection();
    ADD_FAILURE();
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "Redis cache connection pool exhausted");
  }
  EXPECT_GE(seconds_since(start), 0.95);
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(b->unavailable_until(), 0.0);

  // A waiter receives the connection released while it waits.
  detail::RedisConnection* released = leased.back().get();
  auto waiter = std::async(std::launch::async, [&] { return b->acquire_connection(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b->release_connection(std::move(leased.back()), true);
  leased.pop_back();
  auto got = waiter.get();
  EXPECT_EQ(got.get(), released);
  leased.push_back(std::move(got));

  // Most recently released first.
  detail::RedisConnection* first = leased[0].get();
  detail::RedisConnection* second = leased[1].get();
  b->release_connection(std::move(leased[0]), true);
  b->release_connection(std::move(leased[1]), true);
  auto next = b->acquire_connection();
  EXPECT_EQ(next.get(), second);
  EXPECT_NE(next.get(), first);
  b->release_connection(std::move(next), false);
  EXPECT_EQ(b->connection_count(), 15u);

  // Closing wakes waiters; connections leased at that moment close on release.
  while (b->connection_count() < 16) leased.push_back(b->acquire_connection());
  std::erase(leased, nullptr);
  auto blocked = std::async(std::launch::async, [&] {
    try {
      b->acquire_connection();
      return std::string("acquired");
    } catch (const RedisCacheError& e) {
      return std::string(e.what());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  start = std::chrono::steady_clock::now();
  b->close();
  EXPECT_EQ(blocked.get(), "Redis cache backend is closed");
  EXPECT_LT(seconds_since(start), 0.5);
  for (auto& c : leased) b->release_connection(std::move(c), true);
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_EQ(b->idle_count(), 0u);
}

TEST_F(RedisBackendTest, ConcurrentOperationsShareThePool) {
  auto b = backend();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "c:" + std::to_string(t) + ":" + std::to_string(i);
        try {
          b->set(key, key);
          if (b->get(key) == key) ++ok;
        } catch (const rt::Error&) {
          // Counted as a miss below.
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 24 * 50);
  EXPECT_LE(b->connection_count(), 16u);
}

TEST_F(RedisBackendTest, DeadServerLatchesTheBackendForThirtySeconds) {
  auto b = backend();
  b->set("k", "v");
  server_.stop();

  const auto previous_level = rt::log::level();
  rt::log::set_level(rt::log::Level::DEBUG);
  rt::log::CaptureSink capture;
  auto start = std::chrono::steady_clock::now();
  try {
    b->get("k");
    ADD_FAILURE();
  } catch (const RedisCacheError& e) {
    // The last transport failure: the socket file is gone.
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_GT(b->unavailable_until(), detail::monotonic_now() + 29.0);
  EXPECT_EQ(b->connection_count(), 0u);
  const auto records = capture.records();
  rt::log::set_level(previous_level);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "kavri.cache_db");
  EXPECT_EQ(records[0].level, rt::log::Level::DEBUG);
  EXPECT_EQ(records[0].message.rfind("Redis cache unreachable ([Errno 2] No such file or directory", 0), 0u)
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("; skipping the cache for 30s")) << records[0].message;

  // While latched nothing touches the network, even with the server back.
  server_.start();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    try {
      b->set("k", "v");
      ADD_FAILURE();
    } catch (const RedisCacheError& e) {
      EXPECT_EQ(std::string(e.what()), "Redis cache backend unavailable; backing off");
    }
  }
  EXPECT_LT(seconds_since(start), 0.2);
  EXPECT_EQ(b->connection_count(), 0u);

  // The latch lapses with time alone (here: moved to now); a success leaves it.
  const double lapsed = detail::monotonic_now();
  b->set_unavailable_until(lapsed);
  EXPECT_EQ(b->get("k"), std::nullopt);  // a fresh server: the value went with the old one
  EXPECT_EQ(b->unavailable_until(), lapsed);

  // A latch set before close outranks the closed state until it lapses.
  b->set_unavailable_until(detail::monotonic_now() + 30.0);
  b->close();
  try {
    b->get("k");
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "Redis cache backend unavailable; backing off");
  }
  b->set_unavailable_until(0.0);
  try {
    b->get("k");
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "Redis cache backend is closed");
  }
}

TEST_F(RedisBackendTest, KilledServerWithAPooledConnectionLatchesOnTheRefusal) {
  auto b = backend();
  b->set("k", "v");
  ASSERT_EQ(b->idle_count(), 1u);
  // SIGKILL leaves the socket file behind, so a new connection is refused.
  ASSERT_TRUE(rt::process::kill_group(server_.pid(), SIGKILL));
  while (answers(server_.socket_path())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = std::chrono::steady_clock::now();
  try {
    b->get("k");
    ADD_FAILURE();
  } catch (const RedisCacheError& e) {
    // The stale pooled connection failed first; the retry met the refusal.
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(b->connection_count(), 0u);
  EXPECT_EQ(b->idle_count(), 0u);
  EXPECT_GT(b->unavailable_until(), detail::monotonic_now() + 29.0);
}

TEST(RedisBackendTimeout, SilentServerCostsOneSecondThenLatches) {
  ScriptedServer silent(std::vector<std::string>{});  // accepts at the kernel level, never answers
  auto b = RedisBackend::create(silent.url());
  const auto start = std::chrono::steady_clock::now();
  try {
    b->get("k");
    ADD_FAILURE();
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()), "timed out");
  }
  const double spent = seconds_since(start);
  EXPECT_GE(spent, 0.95);
  EXPECT_LT(spent, 1.8) << "a timeout is not retried";
  EXPECT_GT(b->unavailable_until(), detail::monotonic_now() + 28.0);
  EXPECT_EQ(b->connection_count(), 0u);
}

TEST(RedisBackendAuth, PasswordProtectedServer) {
  RedisServer server({"--requirepass", "s3cret"});
  EXPECT_TRUE(ping_redis_url(server.url(":s3cret")));
  EXPECT_TRUE(ping_redis_url(server.url("default:s3cret")));

  auto good = RedisBackend::create(server.url(":s3cret"));
  good->set("k", "v");
  EXPECT_EQ(good->get("k"), "v");

  // A rejected AUTH is an answer: no latch, and every operation tries again.
  auto wrong = RedisBackend::create(server.url(":nope"));
  for (int i = 0; i < 2; ++i) {
    try {
      wrong->get("k");
      ADD_FAILURE();
    } catch (const RedisCacheError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("WRONGPASS", 0), 0u) << e.what();
    }
    EXPECT_EQ(wrong->unavailable_until(), 0.0);
    EXPECT_EQ(wrong->connection_count(), 0u);
  }

  // A user name alone sends no AUTH, so the server asks for one.
  auto user_only = RedisBackend::create(server.url("default"));
  try {
    user_only->get("k");
    ADD_FAILURE();
  } catch (const RedisCacheError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("NOAUTH", 0), 0u) << e.what();
  }
}

// ---- TLS ---------------------------------------------------------------------------

// A self-signed certificate for "localhost", made once per process with the
// openssl tool and trusted through SSL_CERT_FILE, which the platform's default
// trust store honours. Made once because the client's verifying context reads
// the trust store once.
struct TestCertificate {
  std::filesystem::path dir;
  std::string cert;
  std::string key;
  bool ok = false;

  TestCertificate() {
    char templ[] = "/tmp/kavri-tls-XXXXXX";
    if (::mkdtemp(templ) == nullptr) return;
    dir = templ;
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    rt::process::SpawnOptions options;
    options.argv = {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"};
    options.stdin_mode = rt::process::Stdio::devnull();
    const auto result = rt::process::run(options);
    ok = result.exit_code == 0;
    if (ok) ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  }
  ~TestCertificate() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

const TestCertificate& test_certificate() {
  static TestCertificate certificate;
  return certificate;
}

TEST(RedisBackendTls, VerifiesTheServerCertificateAndItsHostName) {
  const auto& certificate = test_certificate();
  ASSERT_TRUE(certificate.ok) << "openssl could not make a test certificate";
  const int port = RedisServer::free_tcp_port();
  RedisServer server({"--tls-port", std::to_string(port), "--tls-cert-file", certificate.cert, "--tls-key-file",
                      certificate.key, "--tls-ca-cert-file", certificate.cert, "--tls-auth-clients", "no"});
  const std::string url = "rediss://localhost:" + std::to_string(port) + "/3";
  EXPECT_TRUE(ping_redis_url(url));
  auto b = RedisBackend::create(url);
  const std::string big(100000, 'z');  // many TLS records each way
  b->set("tls", big);
  EXPECT_EQ(b->get("tls"), big);
  EXPECT_EQ(RedisBackend::create(server.url("", "db=3"))->get("tls"), big) << "the URL's database was selected";

  // The certificate names localhost, not the address.
  try {
    ping_redis_url("rediss://127.0.0.1:" + std::to_string(port) + "/0");
    ADD_FAILURE() << "a host-name mismatch must fail verification";
  } catch (const RedisCacheError& e) {
    EXPECT_NE(std::string(e.what()).find("certificate verify failed"), std::string::npos) << e.what();
  }
  // Plain RESP against the TLS port never gets a reply it can read.
  EXPECT_THROW(ping_redis_url("redis://localhost:" + std::to_string(port) + "/0"), rt::Error);
}

constexpr const char* EXIT_CHILD_ENV = "KAVRI_REDIS_TEST_EXIT_CHILD";

// Run by a child process: leaves a pooled connection in the process-wide
// facade and ends the process normally, so the exit hook closes it.
TEST(RedisExitChild, Driver) {
  const char* url = std::getenv(EXIT_CHILD_ENV);
  if (url == nullptr) GTEST_SKIP() << "runs as a child of the exit test";
  ::setenv("REDIS_URL", url, 1);
  get_cache_db()->set_bytes("ns", "k", "v");
  std::exit(get_cache_db()->get_bytes("ns", "k") == std::optional<std::string>("v") ? 0 : 3);
}

TEST(RedisBackendTls, AProcessWithPooledConnectionsExitsCleanly) {
  const auto& certificate = test_certificate();
  ASSERT_TRUE(certificate.ok) << "openssl could not make a test certificate";
  const int port = RedisServer::free_tcp_port();
  RedisServer server({"--tls-port", std::to_string(port), "--tls-cert-file", certificate.cert, "--tls-key-file",
                      certificate.key, "--tls-ca-cert-file", certificate.cert, "--tls-auth-clients", "no"});
  for (const std::string& url : {"rediss://localhost:" + std::to_string(port) + "/0", server.url()}) {
    rt::process::SpawnOptions spawn;
    spawn.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=RedisExitChild.*"};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(EXIT_CHILD_ENV) + "=" + url);
    spawn.env = env;
    spawn.stdout_mode = rt::process::Stdio::devnull();
    rt::process::Child child = rt::process::spawn(spawn);
    const auto status = child.wait(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << url;
    EXPECT_EQ(status->term_signal, std::nullopt) << url;
    EXPECT_EQ(status->exit_code, 0) << url;
  }
}

}  // namespace
}  // namespace kavri::cache_db
