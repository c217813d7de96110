#include "kavri/rt/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavri::rt::http {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::milliseconds;

// One request as the test server received it.
struct Seen {
  std::string head;  // request line and headers, as sent
  std::string body;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  bool has_header_line(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// A tiny HTTP/1.1 server on an ephemeral 127.0.0.1 port that answers one
// connection at a time with a handler. It stops when destroyed or, should a test
// forget it, after a minute on its own.
class TestServer {
 public:
  using Handler = std::function<void(int fd, const Seen& request, TestServer& server)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  bool stopping() const { return stop_; }

  // Sleeps up to d, waking early when the server is being stopped.
  void idle(milliseconds d) const {
    const auto end = std::chrono::steady_clock::now() + d;
    while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::string response(int status, const std::string& reason, const std::string& body,
                              const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra_headers + "\r\n" + body;
  }

  static std::string chunk(std::string_view data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return std::string(size) + std::string(data) + "\r\n";
  }

 private:
  void serve() {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < give_up) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      Seen request;
      if (read_request(fd, request)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          seen_.push_back(request);
        }
        handler_(fd, request, *this);
      }
      ::close(fd);
    }
  }

  bool read_request(int fd, Seen& out) {
    std::string data;
    char buf[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(fd, buf, sizeof buf, data)) return false;
    }
    out.head = data.substr(0, head_end + 2);
    std::size_t length = 0;
    std::string lower = out.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) length = std::stoul(lower.substr(cl + 17));
    out.body = data.substr(head_end + 4);
    while (out.body.size() < length) {
      if (!read_some(fd, buf, sizeof buf, out.body)) return false;
    }
    return true;
  }

  bool read_some(int fd, char* buf, std::size_t size, std::string& into) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) {
        const ssize_t n = ::recv(fd, buf, size, 0);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
      }
    }
    return false;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// A port with nothing listening on it.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(HttpTest, GetReturnsStatusHeadersInOrderAndBody) {
  TestServer server([](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", "hello",
                                                  "Content-Type: text/plain\r\nX-Multi: a\r\nx-multi:  b \r\n"));
  });
  Request req;
  req.url = server.url("/path?q=1");
  req.headers = {{"X-First", "1"}, {"Authorization", "Bearer k"}, {"X-Empty", ""}};
  const Response r = perform(req);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.effective_url, server.url("/path?q=1"));
  const Headers expected = {
      {"content-length", "5"}, {"content-type", "text/plain"}, {"x-multi", "a"}, {"x-multi", "b"}};
  EXPECT_EQ(r.headers, expected);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(r.header("X-MULTI"), "a");
  EXPECT_EQ(r.header("missing"), std::nullopt);

  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line(), "GET /path?q=1 HTTP/1.1");
  const auto& head = seen[0].head;
  EXPECT_LT(head.find("X-First: 1"), head.find("Authorization: Bearer k"));
  EXPECT_TRUE(seen[0].has_header_line("X-Empty:"));
  EXPECT_EQ(head.find("Expect"), std::string::npos);
}

TEST(HttpTest, BodiesAreSentExactlyForEveryMethod) {
  TestServer server([](int fd, const Seen& req, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", req.body));
  });
  std::string binary(1'200'000, 'x');  // large enough for libcurl to send "Expect: 100-continue"
  binary[7] = '\0';
  binary[8] = '\xff';
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    Request req;
    req.method = method;
    req.url = server.url("/echo");
    req.body = binary;
    const auto start = std::chrono::steady_clock::now();
    const Response r = perform(req);
    EXPECT_LT(seconds_since(start), 0.9) << method;  // no wait for a "100 Continue"
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_TRUE(r.body == binary) << method;
    EXPECT_EQ(server.seen().back().request_line(), method + " /echo HTTP/1.1");
  }
  Request empty;
  empty.method = "POST";
  empty.url = server.url("/echo");
  EXPECT_EQ(perform(empty).body, "");
  EXPECT_TRUE(server.seen().back().has_header_line("Content-Length: 0"));
  EXPECT_EQ(server.seen().back().head.find("Content-Type"), std::string::npos);

  empty.method = "DELETE";
  empty.headers = {{"Content-Type", "application/json"}};
  perform(empty);
  EXPECT_EQ(server.seen().back().request_line(), "DELETE /echo HTTP/1.1");
  EXPECT_EQ(server.seen().back().head.find("Content-Length"), std::string::npos);

  Request json;
  json.method = "POST";
  json.url = server.url("/echo");
  json.headers = {{"Content-Type", "application/json"}};
  json.body = "{}";
  perform(json);
  EXPECT_TRUE(server.seen().back().has_header_line("Content-Type: application/json"));
}

TEST(HttpTest, ErrorStatusesAreResponsesAndRedirectsFollowOnlyWhenAsked) {
  TestServer server([](int fd, const Seen& req, TestServer&) {
    const std::string line = req.request_line();
    if (line.find(" /missing ") != std::string::npos) {
      TestServer::send_all(fd, TestServer::response(404, "Not Found", "nope"));
    } else if (line.find(" /old ") != std::string::npos) {
      TestServer::send_all(fd, TestServer::response(302, "Found", "moved", "Location: /new\r\n"));
    } else if (line.find(" /loop ") != std::string::npos) {
      TestServer::send_all(fd, TestServer::response(302, "Found", "", "Location: /loop\r\n"));
    } else if (line.find(" /ftp ") != std::string::npos) {
      TestServer::send_all(fd, TestServer::response(302, "Found", "", "Location: file:///etc/passwd\r\n"));
    } else {
      TestServer::send_all(fd, TestServer::response(200, "OK", "fresh", "X-Final: yes\r\n"));
    }
  });
  Request req;
  req.url = server.url("/missing");
  const Response missing = perform(req);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "nope");

  req.url = server.url("/old");
  const Response not_followed = perform(req);
  EXPECT_EQ(not_followed.status, 302);
  EXPECT_EQ(not_followed.header("location"), "/new");

  req.follow_redirects = true;
  const Response followed = perform(req);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "fresh");
  EXPECT_EQ(followed.effective_url, server.url("/new"));
  EXPECT_EQ(followed.header("location"), std::nullopt);  // only the final response's headers
  EXPECT_EQ(followed.header("x-final"), "yes");

  Request head;
  head.method = "HEAD";
  head.url = server.url("/");
  const Response headed = perform(head);
  EXPECT_EQ(headed.status, 200);
  EXPECT_EQ(headed.body, "");
  EXPECT_EQ(server.seen().back().request_line(), "HEAD / HTTP/1.1");

  req.url = server.url("/loop");
  req.max_redirects = 3;
  EXPECT_THROW(perform(req), HttpError);
  req.url = server.url("/ftp");
  EXPECT_THROW(perform(req), HttpError);
}

TEST(HttpTest, RefusedConnectionIsHttpErrorWithoutSecrets) {
  Request req;
  req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port()) + "/v1/x?api_key=SECRET#frag";
  req.headers = {{"Authorization", "Bearer TOKEN"}};
  req.body = "BODY";
  req.method = "POST";
  try {
    perform(req);
    FAIL() << "no error";
  } catch (const TimeoutError&) {
    FAIL() << "a refused connection is not a timeout";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.type_name(), "HttpError");
    EXPECT_NE(dynamic_cast<const ConnectionError*>(&e), nullptr);
    const std::string what = e.what();
    EXPECT_NE(what.find("/v1/x"), std::string::npos) << what;
    for (const char* secret : {"SECRET", "hunter2", "TOKEN", "BODY", "frag", "api_key"}) {
      EXPECT_EQ(what.find(secret), std::string::npos) << what;
    }
  }
}

TEST(HttpTest, RedactUrlDropsQueryFragmentAndUserInfo) {
  EXPECT_EQ(redact_url("https://u:p@host:8/a/b?k=v#f"), "https://host:8/a/b");
  EXPECT_EQ(redact_url("https://host/a@b?x"), "https://host/a@b");
  EXPECT_EQ(redact_url("http://host"), "http://host");
  EXPECT_EQ(redact_url("not a url?x=1"), "not a url");
}

TEST(HttpTest, TimeLimitsRaiseTimeoutError) {
  // Answers the head and one byte, then goes silent.
  TestServer server([](int fd, const Seen& req, TestServer& s) {
    if (req.request_line().find(" /trickle ") != std::string::npos) {
      TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nx");
    }
    s.idle(10s);
  });
  struct Case {
    const char* name;
    std::string path;
    std::function<void(Request&)> limit;
  };
  const std::vector<Case> cases = {
      {"total timeout", "/silent", [](Request& r) { r.timeout = 500ms; }},
      {"deadline", "/silent", [](Request& r) { r.deadline = Clock::now() + 500ms; }},
      {"earlier of the two", "/silent", [](Request& r) { r.timeout = 30s; r.deadline = Clock::now() + 500ms; }},
      {"idle before the head", "/silent", [](Request& r) { r.idle_timeout = 500ms; }},
      {"idle mid-body", "/trickle", [](Request& r) { r.idle_timeout = 500ms; }},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = server.url(c.path);
    c.limit(req);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(perform(req), TimeoutError) << c.name;
    const double took = seconds_since(start);
    EXPECT_GT(took, 0.4) << c.name;
    EXPECT_LT(took, 3.0) << c.name;
  }
  Request late;
  late.url = server.url("/silent");
  late.deadline = Clock::now() - 1ms;
  EXPECT_THROW(perform(late), TimeoutError);
}

TEST(HttpTest, MaxResponseBytesTruncatesAndStops) {
  const std::string big(100'000, 'b');
  TestServer server([&big](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", big));
  });
  for (const std::size_t cap : {std::size_t{0}, std::size_t{1000}, big.size() - 1}) {
    Request req;
    req.url = server.url();
    req.max_response_bytes = cap;
    const Response r = perform(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, big.substr(0, cap));
    EXPECT_TRUE(r.truncated) << cap;

    std::string streamed;
    const Response s = perform_stream(req, [&](std::string_view c) { streamed += c; return true; });
    EXPECT_EQ(streamed, big.substr(0, cap));
    EXPECT_TRUE(s.truncated);
  }
  Request exact;
  exact.url = server.url();
  exact.max_response_bytes = big.size();
  const Response r = perform(exact);
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_FALSE(r.truncated);
}

// Bodies a caller can use only whole: past a failing cap the call raises instead
// of returning a truncated body, promptly, however the server frames the body.
TEST(HttpTest, FailingCapRefusesOversizedBodiesPromptly) {
  constexpr std::size_t cap = 64 * 1024;
  // A gigabyte announced (and sent slowly), an endless chunked body, and a body
  // of no announced length that runs until the connection closes.
  const std::vector<std::pair<std::string, std::string>> heads = {
      {"announced", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"close-delimited", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"}};
  for (const auto& [name, head] : heads) {
    const bool chunked = name == "chunked";
    TestServer server([&head, chunked](int fd, const Seen&, TestServer& srv) {
      if (!TestServer::send_all(fd, head)) return;
      const std::string piece(16 * 1024, 'x');
      while (!srv.stopping()) {
        if (!TestServer::send_all(fd, chunked ? TestServer::chunk(piece) : piece)) return;
        srv.idle(1ms);
      }
    });
    for (const bool streamed : {false, true}) {
      Request req;
      req.url = server.url("/v1/rerank?key=secret");
      req.max_response_bytes = cap;
      req.fail_over_limit = true;
      req.timeout = 20s;
      std::size_t handed_on = 0;
      const auto started = Clock::now();
      try {
        if (streamed) {
          perform_stream(req, [&](std::string_view c) {
            handed_on += c.size();
            return true;
          });
        } else {
          perform(req);
        }
        ADD_FAILURE() << name << ": an oversized body was returned";
      } catch (const ResponseTooLarge& e) {
        EXPECT_EQ(e.limit(), cap);
        EXPECT_EQ(std::string(e.what()), "reply from " + server.url("/v1/rerank") + " exceeded 65536 bytes") << name;
        EXPECT_EQ(std::string(e.type_name()), "ResponseTooLarge");
      }
      EXPECT_LT(Clock::now() - started, 5s) << name;
      EXPECT_LE(handed_on, cap) << name;
      // An announced length beyond the cap is refused before any body byte.
      if (name == "announced") {
        EXPECT_EQ(handed_on, 0u);
      }
    }
  }

  // A body of exactly the cap is whole, not too large.
  const std::string exact(cap, 'e');
  TestServer fits([&exact](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", exact));
  });
  Request req;
  req.url = fits.url();
  req.max_response_bytes = cap;
  req.fail_over_limit = true;
  const Response r = perform(req);
  EXPECT_EQ(r.body, exact);
  EXPECT_FALSE(r.truncated);
}

// A server that drips a byte at a time is stopped by the total limit, not kept
// alive by the idle limit it never trips.
TEST(HttpTest, TotalLimitStopsADrippingBody) {
  TestServer server([](int fd, const Seen&, TestServer& srv) {
    if (!TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    while (!srv.stopping()) {
      if (!TestServer::send_all(fd, TestServer::chunk(" "))) return;
      srv.idle(100ms);
    }
  });
  Request req;
  req.url = server.url();
  req.idle_timeout = 1s;
  req.deadline = Clock::now() + 600ms;
  const auto started = Clock::now();
  EXPECT_THROW(perform(req), TimeoutError);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
}

// An SSE reply whose events are cut at awkward places, with a pause between
// pieces so they arrive as separate chunks; after "[DONE]" the server stalls.
void send_sse(int fd, TestServer& server, bool chunked) {
  const std::vector<std::string> pieces = {
      ": keep-alive\r", "\n", "data: {\"a\":", "1}\r", "\n\r\ndata: caf\xC3", "\xA9\n", "\n", "event: end\ndata: [DO",
      "NE]\n\n"};
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
  TestServer::send_all(fd, head);
  for (const auto& p : pieces) {
    server.idle(50ms);
    if (!TestServer::send_all(fd, chunked ? TestServer::chunk(p) : p)) return;
  }
  server.idle(10s);
}

TEST(HttpTest, StreamsServerSentEventsChunkByChunk) {
  for (const bool chunked : {true, false}) {
    TestServer server([chunked](int fd, const Seen&, TestServer& s) { send_sse(fd, s, chunked); });
    Request req;
    req.method = "POST";
    req.url = server.url("/v1/chat/completions");
    req.body = R"({"stream":true})";
    req.timeout = 20s;
    SseParser parser;
    std::vector<SseEvent> events;
    int chunks = 0;
    std::optional<long> head_status;
    const auto start = std::chrono::steady_clock::now();
    const Response r = perform_stream(
        req,
        [&](std::string_view chunk) {
          EXPECT_TRUE(head_status.has_value());
          ++chunks;
          for (auto& e : parser.feed(chunk)) {
            const bool done = e.data == "[DONE]";
            events.push_back(std::move(e));
            if (done) return false;
          }
          return true;
        },
        [&](const Response& head) {
          head_status = head.status;
          EXPECT_EQ(head.header("content-type"), "text/event-stream");
        });
    EXPECT_LT(seconds_since(start), 5.0) << "returning false must end the transfer";
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(head_status, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_GE(chunks, 2) << "chunks must arrive as they are sent";
    ASSERT_EQ(events.size(), 3u) << chunked;
    EXPECT_EQ(events[0].data, "{\"a\":1}");
    EXPECT_EQ(events[1].data, "caf\xC3\xA9");
    EXPECT_EQ(events[2].event, "end");
    EXPECT_EQ(events[2].data, "[DONE]");
  }
}

TEST(HttpTest, CancellationStopsAStreamPromptly) {
  TestServer server([](int fd, const Seen&, TestServer& s) {
    TestServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    TestServer::send_all(fd, "data: first\n\n");
    s.idle(10s);
  });
  Request req;
  req.url = server.url();
  std::atomic<bool> cancel{false};
  std::thread canceller;
  std::chrono::steady_clock::time_point cancelled_at;
  const auto got_first = [&](std::string_view) {
    if (!canceller.joinable()) {
      canceller = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        cancelled_at = std::chrono::steady_clock::now();
        cancel = true;
      });
    }
    return true;
  };
  EXPECT_THROW(perform_stream(req, got_first, {}, &cancel), Cancelled);
  ASSERT_TRUE(canceller.joinable());
  canceller.join();
  EXPECT_LT(seconds_since(cancelled_at), 1.5);

  // Already cancelled: nothing is sent.
  const auto before = server.seen().size();
  EXPECT_THROW(perform(req, &cancel), Cancelled);
  EXPECT_EQ(server.seen().size(), before);
}

TEST(HttpTest, CallbackExceptionsPropagateUnchanged) {
  TestServer server([](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", "abc"));
  });
  Request req;
  req.url = server.url();
  EXPECT_THROW(perform_stream(req, [](std::string_view) -> bool { throw KeyError("from data"); }), KeyError);
  EXPECT_THROW(perform_stream(
                   req, [](std::string_view) { return true; },
                   [](const Response&) { throw ValueError("from head"); }),
               ValueError);
}

TEST(HttpTest, HeadIsDeliveredForAnEmptyBody) {
  TestServer server([](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(204, "No Content", ""));
  });
  Request req;
  req.url = server.url();
  long status = 0;
  int chunks = 0;
  const Response r = perform_stream(
      req, [&](std::string_view) { ++chunks; return true; }, [&](const Response& h) { status = h.status; });
  EXPECT_EQ(status, 204);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(chunks, 0);
}

TEST(HttpTest, ResolvePinConnectsToTheGivenAddress) {
  TestServer server([](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", "pinned"));
  });
  const std::string port = std::to_string(server.port());
  Request req;
  req.url = "http://pinned.test:" + port + "/";
  req.resolve = {"pinned.test:" + port + ":127.0.0.1"};
  req.timeout = 10s;
  const Response r = perform(req);
  EXPECT_EQ(r.body, "pinned");
  EXPECT_TRUE(server.seen().back().has_header_line("Host: pinned.test:" + port));
}

TEST(HttpTest, ThreadsPerformRequestsAtTheSameTime) {
  TestServer server([](int fd, const Seen& req, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", req.body));
  });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 3; ++j) {
        Request req;
        req.method = "POST";
        req.url = server.url();
        req.body = std::to_string(i * 10 + j);
        req.timeout = 20s;
        if (perform(req).body == req.body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 12);
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpTest, EnvironmentProxiesAreIgnoredAndAnExplicitProxyIsUsed) {
  TestServer origin([](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", "direct"));
  });
  TestServer proxy([](int fd, const Seen&, TestServer&) {
    TestServer::send_all(fd, TestServer::response(200, "OK", "via proxy"));
  });
  {
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    ScopedEnv a("http_proxy", dead), b("HTTPS_PROXY", dead), c("ALL_PROXY", dead), d("all_proxy", dead);
    Request req;
    req.url = origin.url("/x");
    EXPECT_EQ(perform(req).body, "direct");
  }
  Request req;
  req.url = "http://origin.invalid/page?x=1";
  req.proxy = proxy.url();
  EXPECT_EQ(perform(req).body, "via proxy");
  EXPECT_EQ(proxy.seen().back().request_line(), "GET http://origin.invalid/page?x=1 HTTP/1.1");
}

TEST(HttpTest, RequestsThatCannotBeSentAreValueErrors) {
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
  };
  const std::vector<Case> cases = {
      {"file scheme", [](Request& r) { r.url = "file:///etc/passwd"; }},
      {"no scheme", [](Request& r) { r.url = "127.0.0.1/x"; }},
      {"empty url", [](Request& r) { r.url = ""; }},
      {"method with space", [](Request& r) { r.method = "GET /x"; }},
      {"empty method", [](Request& r) { r.method = ""; }},
      {"header value with CRLF", [](Request& r) { r.headers = {{"X-A", "v\r\nX-Injected: 1"}}; }},
      {"header name with colon", [](Request& r) { r.headers = {{"X-A:", "v"}}; }},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
    c.spoil(req);
    EXPECT_THROW(perform(req), ValueError) << c.name;
  }
}

TEST(LineReaderTest, SplitsOnEveryLineEndWhereverTheInputIsCut) {
  const std::string input = "a\r\nb\rc\n\n\r\rd\xC3\xA9\r\n\r\ntail";
  const std::vector<std::string> expected = {"a", "b", "c", "", "", "", "d\xC3\xA9", ""};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    LineReader reader;
    auto lines = reader.feed(input.substr(0, cut));
    for (auto& l : reader.feed(input.substr(cut))) lines.push_back(std::move(l));
    EXPECT_EQ(lines, expected) << "cut at " << cut;
    EXPECT_EQ(reader.finish(), "tail");
    EXPECT_EQ(reader.finish(), std::nullopt);
  }
  LineReader bytewise;
  std::vector<std::string> lines;
  for (char ch : input) {
    for (auto& l : bytewise.feed(std::string_view(&ch, 1))) lines.push_back(std::move(l));
  }
  EXPECT_EQ(lines, expected);
}

struct Ev {
  std::string event;
  std::string data;
  std::string id;
  std::optional<long long> retry;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{" << e.event << "|" << e.data << "|" << e.id << "|" << (e.retry ? *e.retry : -1) << "}";
}

std::vector<Ev> collect(SseParser& parser, std::string_view chunk, std::vector<Ev> into) {
  for (auto& e : parser.feed(chunk)) into.push_back({e.event, e.data, e.id, e.retry});
  return into;
}

TEST(SseParserTest, TrickyStreamsGiveTheSameEventsHoweverTheyAreCut) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Ev> expected;
  };
  const std::vector<Case> cases = {
      {"simple", "data: a\n\n", {{"message", "a", "", {}}}},
      {"crlf", "data: a\r\n\r\ndata: b\r\n\r\n", {{"message", "a", "", {}}, {"message", "b", "", {}}}},
      {"lone cr", "data: a\r\rdata: b\r\r", {{"message", "a", "", {}}, {"message", "b", "", {}}}},
      {"multi-line data", "data: a\ndata:b\ndata:  c\n\n", {{"message", "a\nb\n c", "", {}}}},
      {"comments", ": ping\ndata: x\n:more\n\n:\n\n", {{"message", "x", "", {}}}},
      {"no blank line at the end", "data: x\n", {}},
      {"unterminated after one event", "data: 1\n\ndata: 2", {{"message", "1", "", {}}}},
      {"event and id persist", "event: delta\nid: 7\ndata: {}\n\ndata: y\n\n",
       {{"delta", "{}", "7", {}}, {"message", "y", "7", {}}}},
      {"no data no dispatch", "event: foo\nid: 3\n\ndata: z\n\n", {{"message", "z", "3", {}}}},
      {"empty data fields", "data\n\ndata:\ndata\n\n", {{"message", "", "", {}}, {"message", "\n", "", {}}}},
      {"unknown fields", "foo: bar\nDATA: no\ndata: q\n\n", {{"message", "q", "", {}}}},
      {"colon in value", "data: a: b\n\n", {{"message", "a: b", "", {}}}},
      {"retry", "retry: 1500\ndata: r\n\nretry: 15x\ndata: s\n\n",
       {{"message", "r", "", 1500}, {"message", "s", "", {}}}},
      {"id with NUL ignored", "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
       {{"message", "a", "1", {}}, {"message", "b", "1", {}}}},
      {"byte order mark", "\xEF\xBB\xBF" "data: b\n\n", {{"message", "b", "", {}}}},
      {"utf-8 split", "data: caf\xC3\xA9 \xE2\x82\xAC\n\n", {{"message", "caf\xC3\xA9 \xE2\x82\xAC", "", {}}}},
      {"done marker", "data: {\"x\":1}\n\ndata: [DONE]\n\n",
       {{"message", "{\"x\":1}", "", {}}, {"message", "[DONE]", "", {}}}},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SseParser parser;
      auto got = collect(parser, std::string_view(c.input).substr(0, cut), {});
      got = collect(parser, std::string_view(c.input).substr(cut), std::move(got));
      EXPECT_EQ(got, c.expected) << c.name << ", cut at " << cut;
    }
    SseParser bytewise;
    std::vector<Ev> got;
    for (char ch : c.input) got = collect(bytewise, std::string_view(&ch, 1), std::move(got));
    EXPECT_EQ(got, c.expected) << c.name << ", byte by byte";
  }
}

TEST(SseParserTest, StreamStateIsKept) {
  SseParser parser;
  parser.feed("id: 9\nretry: 250\n\ndata: x\n\n");
  EXPECT_EQ(parser.last_event_id(), "9");
  EXPECT_EQ(parser.reconnection_time(), 250);
  // A second byte order mark is data, not skipped.
  auto events = parser.feed("\xEF\xBB\xBF" "data: y\n\n");
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace kavri::rt::http
