/*
 * Runs the tokenize client against a small scripted server on a Unix socket in a temporary
 * directory. Each test supplies a handler that answers, garbles or drops a request, then checks
 * the client's result or error, its log records, and the lines and connections the server counted.
 * Clients are cached by socket path outside the provider objects, so request ids and the
 * connection carry on from one provider to the next until the path is reset. The last tests cover
 * how the socket path is chosen and how the segmentation facade uses the remote route or falls
 * back to the local backend.
 */
#include "kavri/text/tokenize_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"
#include "kavri/rt/interrupt.h"
#include "kavri/rt/log.h"
#include "kavri/text/segmentation.h"
#include "kavri/text/tokenize_server.h"

namespace kavri::tokenize_client {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using Lists = std::vector<std::vector<std::string>>;

fs::path make_temp_dir() {
  // Short: a Unix socket path must fit in 108 bytes.
  std::string templ = "/tmp/ktc-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer, and
  // templ holds the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Creates the socket file but does not listen on it, so a caller that closes the descriptor at
// once gets a stale socket file.
int bind_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most size - 1 bytes are copied into the zeroed array, so the path stays terminated; a
  // longer one would be cut short.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind failed");
  return fd;
}

// What the test server does with one request line: the bytes to send back, or
// nullopt to drop the connection without a reply.
struct Call {
  int connection = 0;  // 1-based count of accepted connections
  std::string line;    // the request line, line feed included
};
using Handler = std::function<std::optional<std::string>(const Call&)>;

// A tiny tokenize server: one thread, one connection at a time (the client has
// at most one), answering every line through the handler.
class TestServer {
 public:
  TestServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    // Binding and listening come before the thread starts, so a client can connect as soon as the
    // constructor returns.
    listen_fd_ = bind_unix(path_);
    ::listen(listen_fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  // The thread must be joined before the listening socket is closed, because it still polls that
  // descriptor. It notices stop_ within one 20 ms poll, or after a running handler returns. The
  // socket file stays on disk, so tests that need the path free remove it themselves.
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  // Returns a copy made under the lock, since the server thread may be appending at the same time.
  std::vector<Call> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.line);
    return out;
  }
  int connections() const { return connections_.load(); }

  // The ping reply of the protocol, for any request.
  static std::optional<std::string> pong(const Call& call) {
    // The reply carries the id of the request, read from the line itself.
    const auto req = ordered_json::parse(call.line);
    return tokenize_server::encode_message(tokenize_server::ping_reply(req["id"]));
  }

 private:
  // Waits in steps of 20 ms so that a stop request is seen even when no data comes; false means
  // the server is stopping. A closed peer also counts as readable, and the recv that follows then
  // reports the end.
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Connections are served one after another: a second client would wait in the backlog until the
  // first one is closed.
  void run() {
    while (wait_readable(listen_fd_)) {
      const int conn = ::accept(listen_fd_, nullptr, nullptr);
      if (conn < 0) continue;
      // The counter is raised before use, so handlers see 1 for the first connection and 2 for the
      // first reconnect.
      const int index = ++connections_;
      serve(conn, index);
      ::close(conn);
    }
  }

  // Returning from here ends the connection, since run closes it right afterwards.
  void serve(int conn, int index) {
    std::string buffer;
    while (wait_readable(conn)) {
      char chunk[4096];
      const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      // One recv may bring part of a line or several lines. With "a\nb" the loop below handles
      // "a\n" and leaves "b" in the buffer until its line feed arrives.
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
        Call call{index, buffer.substr(0, nl + 1)};
        buffer.erase(0, nl + 1);
        {
          // The call is recorded before the handler runs, so requests that are dropped without a
          // reply are counted too. The lock covers only the append, so a handler that sleeps does
          // not block calls().
          std::lock_guard g(mu_);
          calls_.push_back(call);
        }
        const auto reply = handler_(call);
        // Without a reply the connection is closed, which the client sees as the end of the
        // stream.
        if (!reply) return;
        ::send(conn, reply->data(), reply->size(), MSG_NOSIGNAL);
      }
    }
  }

  std::string path_;
  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  // Mutable so that the const accessor calls() can lock it.
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::thread thread_;
};

class TokenizeClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    path_ = (dir_ / "tok.sock").string();
  }
  // The client is reset while the server is still there, then the server thread is stopped, and
  // only then does the directory holding the socket go away. Without the reset the cached client
  // for this path would outlive the test.
  void TearDown() override {
    detail::reset_client(path_);
    server_.reset();
    fs::remove_all(dir_);
  }
  // Any earlier server is destroyed first, but its socket file stays, and bind fails on an
  // existing path; a test that serves twice must remove the file in between.
  void serve(Handler handler) { server_.emplace(path_, std::move(handler)); }
  RemoteSegmentationProvider provider() const { return RemoteSegmentationProvider(path_); }

  std::vector<std::string> warnings(const rt::log::CaptureSink& capture) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.level == rt::log::Level::WARNING) out.push_back(r.message);
    }
    return out;
  }

  fs::path dir_;
  std::string path_;
  std::optional<TestServer> server_;
};

TEST_F(TokenizeClientTest, NoSocketFileIsUnavailableAtOnceAndSilently) {
  rt::log::CaptureSink capture;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_remote(path_));
  // The limit is far below any network timeout: a missing file has to be noticed without waiting
  // or retrying.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  try {
    provider().cut("x");
    FAIL() << "expected RemoteUnavailable";
  } catch (const RemoteUnavailable& e) {
    EXPECT_EQ(e.message(), "tokenize socket missing: " + path_);
    EXPECT_STREQ(e.type_name(), "RemoteUnavailable");
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TokenizeClientTest, StaleSocketFileCannotConnectWithoutReplay) {
  ::close(bind_unix(path_));  // the file stays, nobody listens
  // A socket that is bound but has no listener refuses connections, which gives another message
  // than a missing file. Neither case is logged.
  rt::log::CaptureSink capture;
  EXPECT_FALSE(probe_remote(path_));
  try {
    provider().tag("x");
    FAIL() << "expected RemoteUnavailable";
  } catch (const RemoteUnavailable& e) {
    EXPECT_EQ(e.message(), "cannot connect " + path_ + ": [Errno 111] Connection refused");
  }
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(TokenizeClientTest, ProbeOkSendsPingWithFirstId) {
  serve(TestServer::pong);
  EXPECT_TRUE(probe_remote(path_));
  // The probe keeps the cached connection for the provider's next request.
  EXPECT_TRUE(probe_remote(path_));
  // Ids 1 and 2 on a single connection show that both probes went through the same client.
  EXPECT_EQ(server_->lines(),
            (std::vector<std::string>{"{\"id\": 1, \"op\": \"ping\"}\n", "{\"id\": 2, \"op\": \"ping\"}\n"}));
  EXPECT_EQ(server_->connections(), 1);
}

TEST_F(TokenizeClientTest, BatchRequestsAndTheirResults) {
  serve([](const Call& call) -> std::optional<std::string> {
    const auto req = ordered_json::parse(call.line);
    const std::string op = req["op"];
    ordered_json results = ordered_json::array();
    if (op == "cut_batch") {
      // Echoing each text lets the test see that results come back in the order of the inputs.
      for (const auto& t : req["texts"]) results.push_back(ordered_json::array({t, "!"}));
    } else if (op == "tag_batch") {
      results.push_back(ordered_json::parse(R"([["中文", "NOUN"], ["run", "eng"]])"));
    } else {
      // The handler turns top_k into a term, so "k3" and "k10" show which value was sent; 10 is
      // the default when the caller gives none.
      results.push_back(ordered_json::array({"k" + std::to_string(req["top_k"].get<int>())}));
    }
    return tokenize_server::encode_message(tokenize_server::batch_reply(req["id"], results));
  });
  const auto p = provider();
  EXPECT_EQ(p.cut_batch({"中文", "b"}), (Lists{{"中文", "!"}, {"b", "!"}}));
  // An empty text still makes a request, unlike an empty batch. Single-text calls travel as a
  // batch of one, and the first result is returned.
  EXPECT_EQ(p.cut(""), (std::vector<std::string>{"", "!"}));
  EXPECT_EQ(p.tag("中文 run"),
            (std::vector<TagPair>{{"中文", "NOUN"}, {"run", "eng"}}));
  EXPECT_EQ(p.extract_tags_batch({"x"}, 3), (Lists{{"k3"}}));
  EXPECT_EQ(p.extract_tags("x"), (std::vector<std::string>{"k10"}));
  EXPECT_EQ(server_->lines(), (std::vector<std::string>{
                                  "{\"id\": 1, \"op\": \"cut_batch\", \"texts\": [\"中文\", \"b\"]}\n",
                                  "{\"id\": 2, \"op\": \"cut_batch\", \"texts\": [\"\"]}\n",
                                  "{\"id\": 3, \"op\": \"tag_batch\", \"texts\": [\"中文 run\"]}\n",
                                  "{\"id\": 4, \"op\": \"extract_tags_batch\", \"texts\": [\"x\"], \"top_k\": 3}\n",
                                  "{\"id\": 5, \"op\": \"extract_tags_batch\", \"texts\": [\"x\"], \"top_k\": 10}\n",
                              }));
  EXPECT_EQ(server_->connections(), 1);
  // After a reset the path gets a new client, numbering from 1 again.
  detail::reset_client(path_);
  p.cut_batch({"y"});
  EXPECT_EQ(server_->lines().back(), "{\"id\": 1, \"op\": \"cut_batch\", \"texts\": [\"y\"]}\n");
  EXPECT_EQ(server_->connections(), 2);
}

TEST_F(TokenizeClientTest, EmptyBatchesNeverConnect) {
  // No server and no socket file: any connection attempt would raise.
  const auto p = provider();
  EXPECT_TRUE(p.cut_batch({}).empty());
  EXPECT_TRUE(p.tag_batch({}).empty());
  EXPECT_TRUE(p.extract_tags_batch({}, 3).empty());
}

TEST_F(TokenizeClientTest, ADroppedConnectionIsReplayedOnceWithTheSameLine) {
  serve([](const Call& call) -> std::optional<std::string> {
    // The first connection is closed after its line was read, so the client has already sent the
    // request when it fails.
    if (call.connection == 1) return std::nullopt;
    return TestServer::pong(call);
  });
  rt::log::CaptureSink capture;
  provider().ensure_loaded();
  const auto lines = server_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"id\": 1, \"op\": \"ping\"}\n");
  // The replay repeats the line byte for byte, id included, instead of taking the next number.
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   "tokenize-client: request failed (attempt 1): tokenize-server closed connection"}));
  EXPECT_EQ(capture.records().at(0).name, "kavri.tokenize_client");
}

TEST_F(TokenizeClientTest, TwoDroppedConnectionsAreUnreachable) {
  serve([](const Call&) -> std::optional<std::string> { return std::nullopt; });
  rt::log::CaptureSink capture;
  try {
    provider().cut("x");
    FAIL() << "expected RemoteUnavailable";
  } catch (const RemoteUnavailable& e) {
    EXPECT_EQ(e.message(), "tokenize-server unreachable: tokenize-server closed connection");
  }
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{
                "tokenize-client: request failed (attempt 1): tokenize-server closed connection",
                "tokenize-client: request failed (attempt 2): tokenize-server closed connection"}));
  // One line for each of the two attempts: there is no third.
  EXPECT_EQ(server_->lines().size(), 2u);
  // Gone for good: the next request finds no socket file.
  server_.reset();
  fs::remove(path_);
  EXPECT_THROW(provider().cut("x"), RemoteUnavailable);
}

TEST_F(TokenizeClientTest, MalformedRepliesAreReplayedThenCorrupted) {
  serve([](const Call& call) -> std::optional<std::string> {
    // This is valid JSON but not an object, so the line is read and then rejected as a reply.
    if (call.connection == 1) return std::string("[1, 2]\n");
    return TestServer::pong(call);
  });
  {
    rt::log::CaptureSink capture;
    provider().ensure_loaded();
    const auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], "tokenize-client: bad response (attempt 1): expected JSON object, got list");
    EXPECT_EQ(server_->connections(), 2);  // the bad connection was closed
  }
  // The order matters: the old server must stop and its socket file must go before a new server
  // can bind the same path, and the reset makes the client start afresh.
  server_.reset();
  detail::reset_client(path_);
  fs::remove(path_);
  serve([](const Call&) -> std::optional<std::string> { return std::string("not json\n"); });
  rt::log::CaptureSink capture;
  try {
    provider().cut("x");
    FAIL() << "expected RemoteUnavailable";
  } catch (const RemoteUnavailable& e) {
    // Only the start of the parser's message is pinned, so its details may change.
    EXPECT_TRUE(e.message().starts_with("tokenize-server stream corrupted: Expecting value")) << e.message();
  }
  const auto w = warnings(capture);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(w[1].starts_with("tokenize-client: bad response (attempt 2): ")) << w[1];
}

TEST_F(TokenizeClientTest, ErrorReplyIsARuntimeErrorWithoutReplay) {
  serve([](const Call& call) -> std::optional<std::string> {
    const auto req = ordered_json::parse(call.line);
    return tokenize_server::encode_message(tokenize_server::error_reply(req["id"], "boom"));
  });
  rt::log::CaptureSink capture;
  try {
    provider().cut("x");
    FAIL() << "expected an error";
  } catch (const RemoteUnavailable&) {
    FAIL() << "an error reply is not RemoteUnavailable";
  } catch (const rt::RuntimeError& e) {
    EXPECT_EQ(e.message(), "tokenize-server: boom");
  }
  EXPECT_EQ(server_->lines().size(), 1u);
  EXPECT_TRUE(capture.records().empty());
  // The connection stays open for the next request.
  EXPECT_THROW(provider().cut("y"), rt::RuntimeError);
  EXPECT_EQ(server_->connections(), 1);

  // In a probe the error reply is a DEBUG line, false, and a fresh client.
  const auto previous = rt::log::level();
  // The probe's failure is logged at DEBUG, so the level is lowered for this one call and put back
  // before the checks.
  rt::log::set_level(rt::log::Level::DEBUG);
  EXPECT_FALSE(probe_remote(path_));
  rt::log::set_level(previous);
  const auto records = capture.records();
  // The two failed cuts before the probe left no record, so this one comes from the probe.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, rt::log::Level::DEBUG);
  EXPECT_EQ(records[0].message, "tokenize-client: probe failed: tokenize-server: boom");
  EXPECT_THROW(provider().cut("z"), rt::RuntimeError);
  // Id 1 on a second connection shows that the failed probe threw away the old client; cut alone
  // had kept it.
  EXPECT_EQ(server_->lines().back(), "{\"id\": 1, \"op\": \"cut_batch\", \"texts\": [\"z\"]}\n");
  EXPECT_EQ(server_->connections(), 2);
}

TEST_F(TokenizeClientTest, ResultsOfTheWrongShapeFailWithoutReplay) {
  // Written by the test and read by the server thread, hence atomic. It picks the reply: no
  // results key, an empty list, a tag entry of three items, or a number where a token should be.
  // The replies carry id 0 whatever the request's id, and the expected errors still come from the
  // results.
  std::atomic<int> which{0};
  serve([&which](const Call& call) -> std::optional<std::string> {
    const auto req = ordered_json::parse(call.line);
    static const char* bodies[] = {R"({"id": 0})", R"({"id": 0, "results": []})",
                                   R"({"id": 0, "results": [[["a", "B", "c"]]]})",
                                   R"({"id": 0, "results": [[1]]})"};
    return std::string(bodies[which.load()]) + "\n";
  });
  const auto p = provider();
  which = 0;
  EXPECT_THROW(p.cut_batch({"x"}), rt::KeyError);
  which = 1;
  EXPECT_THROW(p.cut("x"), rt::IndexError);
  which = 2;
  EXPECT_THROW(p.tag_batch({"x"}), rt::ValueError);
  which = 3;
  EXPECT_THROW(p.cut_batch({"x"}), rt::TypeError);
  // Four calls and four lines: none of these errors led to a replay.
  EXPECT_EQ(server_->lines().size(), 4u);
}

TEST_F(TokenizeClientTest, ResetWaitsForTheExchangeInFlight) {
  std::atomic<bool> received{false};
  serve([&received](const Call& call) -> std::optional<std::string> {
    // Set before the sleep, so once the test sees it the request has arrived and the reply is
    // still pending.
    received = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return TestServer::pong(call);
  });
  std::atomic<bool> ok{false};
  std::thread caller([&] {
    provider().ensure_loaded();
    ok = true;
  });
  while (!received) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The reply is still 200 ms away: the reset blocks until the exchange is over,
  // and the exchange itself is not cut short.
  const auto start = std::chrono::steady_clock::now();
  detail::reset_client(path_);
  // Half of the handler's 200 ms leaves room for the 2 ms polling and for slow scheduling, yet a
  // reset that did not wait would still fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  caller.join();
  EXPECT_TRUE(ok.load());
}

TEST_F(TokenizeClientTest, AnInterruptEndsTheWaitForAReply) {
  std::atomic<bool> received{false};
  std::atomic<bool> release{false};
  serve([&](const Call&) -> std::optional<std::string> {
    received = true;
    // Holds the reply back until the test releases it, for at most 500 * 20 ms = 10 s. That is
    // well past the 2 s limit checked below, so a client that waited for the server would fail the
    // test.
    for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  });
  // The interrupt request is shared by the whole process, so it is cleared here and again at the
  // end to keep other tests from seeing it.
  rt::interrupt::detail::reset_for_tests();
  std::atomic<bool> interrupted{false};
  std::thread caller([&] {
    try {
      provider().ensure_loaded();
    } catch (const rt::KeyboardInterrupt&) {
      // The exception has to be caught inside the thread: one that leaves a thread function ends
      // the process.
      interrupted = true;
    }
  });
  while (!received) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto sent = std::chrono::steady_clock::now();
  rt::interrupt::request();
  caller.join();
  EXPECT_TRUE(interrupted.load());
  // Neither the 60 s reply timeout nor a replay stood in the way.
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  // A replay would have opened a second connection.
  EXPECT_EQ(server_->connections(), 1);
  release = true;
  rt::interrupt::detail::reset_for_tests();
}

TEST_F(TokenizeClientTest, ConcurrentCallersShareOneConnectionInOrder) {
  serve(TestServer::pong);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      for (int j = 0; j < 10; ++j) provider().ensure_loaded();
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = server_->lines();
  // Four threads with ten requests each.
  ASSERT_EQ(lines.size(), 40u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The server received the ids as 1 to 40 without a gap or swap, so numbering a request and
    // sending it must happen as one step across threads.
    EXPECT_EQ(ordered_json::parse(lines[i])["id"], i + 1);
  }
  EXPECT_EQ(server_->connections(), 1);
}

TEST(TokenizeSocketPathTest, FromTheProcessEnvironment) {
  config::test_support::ProcessEnvGuard env;
  // Taken before HOME changes below. The blank cases expect this same value afterwards, so the
  // default does not follow a later change of HOME.
  const std::string& fallback = DEFAULT_SOCKET_PATH();
  EXPECT_TRUE(fallback.ends_with("/.kavrirc/tokenize.sock")) << fallback;
  EXPECT_EQ(detail::default_socket_path(), fallback);
  ::setenv("HOME", "/home/someone", 1);
  struct Case {
    const char* value;
    std::string path;
  };
  // Surrounding whitespace is trimmed, and a blank value counts as unset. A tilde is expanded only
  // at the very start: alone or before a slash it means HOME, with a user name it means that
  // user's home directory, and an unknown user leaves the text unchanged. The ~root case expects
  // root's home to be /root on the test machine.
  const std::vector<Case> cases = {
      {"", fallback},
      {" \t\n", fallback},
      {"  ~/tok.sock  ", "/home/someone/tok.sock"},
      {"~", "/home/someone"},
      {"rel/tok.sock", "rel/tok.sock"},
      {"/abs/~/t.sock", "/abs/~/t.sock"},
      {"~root/t.sock", "/root/t.sock"},
      {"~no-such-user-kavri/t.sock", "~no-such-user-kavri/t.sock"},
  };
  for (const auto& c : cases) {
    ::setenv("KAVRI_TOKENIZE_SOCKET", c.value, 1);
    EXPECT_EQ(detail::default_socket_path(), c.path) << c.value;
  }
  // The default provider reads the path at construction.
  ::setenv("KAVRI_TOKENIZE_SOCKET", "/x/t.sock", 1);
  EXPECT_EQ(RemoteSegmentationProvider().socket_path(), "/x/t.sock");
  EXPECT_EQ(RemoteSegmentationProvider().provider_id(), "ltp-remote");
  // Providers compare equal when built for the same path, whether it came from the environment or
  // from the caller.
  EXPECT_EQ(RemoteSegmentationProvider(), RemoteSegmentationProvider("/x/t.sock"));
}

TEST_F(TokenizeClientTest, InstalledRouteServesTheFacadeAndFallsBack) {
  config::test_support::ProcessEnvGuard env;
  ::setenv("KAVRI_TOKENIZE_SOCKET", path_.c_str(), 1);
  serve([](const Call& call) -> std::optional<std::string> {
    const auto req = ordered_json::parse(call.line);
    // Pings get a proper reply so that the probe succeeds; other requests answer "remote", which
    // tells this server apart from the local backend.
    if (req["op"] == "ping") return TestServer::pong(call);
    return tokenize_server::encode_message(
        tokenize_server::batch_reply(req["id"], ordered_json::array({ordered_json::array({"remote"})})));
  });
  // The route and the backend are shared by the whole process, so the old values are kept and put
  // back at the end.
  const auto previous_route = segmentation::detail::set_remote_route(std::nullopt);
  const auto previous_backend = segmentation::detail::set_ltp_backend(segmentation::detail::LtpBackend{
      [](std::string_view) { return std::vector<std::string>{"local"}; },
      [](std::string_view) { return std::vector<TagPair>{}; },
      [](std::string_view, int) { return std::vector<std::string>{}; }, [] {}});
  // Drops any provider chosen by earlier tests, so that the next lookup has to use the newly
  // installed route.
  segmentation::detail::invalidate_ltp_provider_cache();
  install_remote_route();

  config::Settings ltp;
  ltp.nlp_backend = "ltp";
  EXPECT_EQ(segmentation::provider_for(&ltp)->provider_id(), "ltp-remote");
  EXPECT_EQ(segmentation::cut("x", &ltp), (std::vector<std::string>{"remote"}));

  // The server goes away between probe and request: the facade runs in process.
  server_.reset();
  fs::remove(path_);
  // Drops the cached connection, so the next request has to look for the socket file and finds it
  // missing.
  detail::reset_client(path_);
  {
    rt::log::CaptureSink capture;
    EXPECT_EQ(segmentation::cut("x", &ltp), (std::vector<std::string>{"local"}));
    const auto w = warnings(capture);
    // The fallback is not silent: exactly one warning gives the reason.
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("tokenize socket missing: " + path_), std::string::npos) << w[0];
  }

  // The cached provider was chosen with this test's route, so it must go too, or later tests could
  // still be given it.
  segmentation::detail::invalidate_ltp_provider_cache();
  segmentation::detail::set_ltp_backend(previous_backend);
  segmentation::detail::set_remote_route(previous_route);
}

}  // namespace
}  // namespace kavri::tokenize_client
