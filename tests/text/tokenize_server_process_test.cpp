// The tokenize server: its dispatcher over a stand-in backend, the serving loop in
// this process, and the real `kavri tokenize-server` program as a second process
// (trained LTP models, the real client, signals, a dying parent, the socket's
// safety rules).
#include "kavri/text/tokenize_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/process_env_guard.h"
#include "kavri/config/settings.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/text/ltp_extension/perceptron.h"
#include "kavri/text/segmentation.h"
#include "kavri/text/tokenize_client.h"
#include "test_files.h"
#include "test_paths.h"
#include "text/ltp_extension/test_corpus.h"

namespace kavri::tokenize_server {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using ::testing::HasSubstr;
using test_support::read_all;
using Clock = std::chrono::steady_clock;

constexpr uid_t NOBODY = 65534;

// Creates a fresh directory that the caller must remove. mkdtemp gives it mode 0700, which matters
// because the server refuses a socket directory that group or others can write to.
fs::path make_temp_dir() {
  // Short: a Unix socket path must fit in 108 bytes.
  std::string templ = "/tmp/kts-XXXXXX";
  // mkdtemp overwrites the XXXXXX in place, so it needs the string's own writable buffer. The name
  // returned below is the finished one.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return templ;
}

// Returns a descriptor the caller must close, or -1 when nothing accepts at the path. Start-up
// loops depend on the -1, since a server that is not up yet is an expected state there and not an
// error.
int connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // std::string::copy writes no terminator. The zeroed struct and the byte held back by the -1
  // supply it, so a path may have at most 107 characters.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because one send may take only part of a large message. On false, some of the bytes may
// already have gone out, so the connection cannot be reused for another request.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it the
    // SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One reply line (line feed included), or nullopt at the end of stream.
std::optional<std::string> read_line(int fd, int timeout_ms = 10000) {
  std::string line;
  char c = 0;
  // Reads one byte at a time so that nothing past the line feed leaves the socket. When several
  // replies arrive together, the next call starts exactly at the next one. The timeout applies to
  // each byte, not to the whole line.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Silence throws, while a closed connection returns nullopt below, so a hanging server is
    // never mistaken for one that hung up.
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("no reply in time");
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // A receive error counts as the end of stream too. Text cut off before its line feed is
    // returned as it stands, and then fails the comparison with a full reply.
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    line += c;
    if (c == '\n') return line;
  }
}

// A raw protocol connection to a server.
struct Peer {
  int fd = -1;
  explicit Peer(const std::string& path) : fd(connect_unix(path)) {
    if (fd < 0) throw std::runtime_error("cannot connect " + path);
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  // The caller supplies the line feed. A nullopt means either that the request could not be sent
  // or that the server closed without replying.
  std::optional<std::string> ask(const std::string& line) {
    if (!send_all(fd, line)) return std::nullopt;
    return read_line(fd);
  }
};

// ---- the dispatcher over a stand-in backend ---------------------------------------

// Records what the backend saw; a text "fail" raises, a text "wait" blocks until
// released.
struct StandIn {
  // Guards every field below, because the server's threads call into the backend while the test
  // thread reads and releases it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  int loads = 0;
  bool waiting = false;
  bool released = false;

  // Records the text before it acts on it, so a failing or blocked text still appears in seen.
  // While a "wait" text blocks, cv.wait gives up the mutex, which lets texts() and release() go
  // on.
  void see(std::string_view text) {
    std::unique_lock lock(mu);
    seen.emplace_back(text);
    if (text == "fail") throw rt::RuntimeError("backend broke");
    if (text == "wait") {
      waiting = true;
      cv.notify_all();
      // The predicate covers a release that came first. released is never reset, so after one
      // release() later "wait" texts pass straight through.
      cv.wait(lock, [this] { return released; });
    }
  }
  // Lets a test go on only once a batch is really inside the backend. The assertion returns from
  // this helper alone, so after a timeout the calling test continues with a recorded failure.
  void wait_until_waiting() {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this] { return waiting; }));
  }
  void release() {
    std::lock_guard guard(mu);
    released = true;
    cv.notify_all();
  }
  // Returns a copy taken under the lock, so the caller can compare it while the server is still
  // adding texts.
  std::vector<std::string> texts() {
    std::lock_guard guard(mu);
    return seen;
  }

  // The functions capture this, so the StandIn must outlive every Backend made from it and every
  // server that uses one.
  Backend backend() {
    return Backend{
        [this] {
          std::lock_guard guard(mu);
          ++loads;
        },
        [this](std::string_view text) {
          see(text);
          return std::vector<std::string>{std::string(text), "!"};
        },
        [this](std::string_view text) {
          see(text);
          return std::vector<std::pair<std::string, std::string>>{{std::string(text), "NOUN"}};
        },
        [this](std::string_view text, int top_k) {
          // Returns top_k as the second tag, so the reply itself shows which value the dispatcher
          // passed on after defaulting or converting it.
          see(text);
          return std::vector<std::string>{std::string(text), std::to_string(top_k)};
        },
    };
  }
};

TEST(TokenizeDispatcherTest, OnlyTheLtpBackendAndNothingLoadedForAnother) {
  StandIn backend;
  try {
    Dispatcher d("jieba", backend.backend());
    FAIL() << "built";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "tokenize-server only supports the 'ltp' backend; got 'jieba'");
  }
  // The constructor rejects the name before it calls ensure_loaded. With the right name it loads
  // exactly once, as the count of 1 below shows.
  EXPECT_EQ(backend.loads, 0);
  Dispatcher d("ltp", backend.backend());
  EXPECT_EQ(backend.loads, 1);
}

TEST(TokenizeDispatcherTest, AFailedLoadEndsTheStartUnchangedBeforeThePathIsTouched) {
  const fs::path dir = make_temp_dir();
  // The directory "sub" does not exist yet. Its absence at the end proves that serve fails before
  // it creates directories for the socket.
  const std::string sock = (dir / "sub" / "t.sock").string();
  StandIn backend;
  Backend broken = backend.backend();
  // Replaces only the load function of this copy, so the shared counter stays at 0 for the broken
  // backend. The later "jieba" call must leave it at 0 as well, because the name is refused first.
  broken.ensure_loaded = [] { throw rt::RuntimeError("Failed to obtain LTP/legacy models in /m: offline"); };
  try {
    serve(sock, "ltp", broken);
    ADD_FAILURE() << "served without models";
  } catch (const rt::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to obtain LTP/legacy models in /m: offline");
  }
  EXPECT_THROW(serve(sock, "jieba", backend.backend()), rt::ValueError);
  EXPECT_EQ(backend.loads, 0);
  EXPECT_FALSE(fs::exists(dir / "sub"));
  fs::remove_all(dir);
}

TEST(TokenizeDispatcherTest, AnswersEachOpInTheWireForm) {
  StandIn backend;
  Dispatcher d("ltp", backend.backend());
  rt::log::CaptureSink log;
  // Runs a request line through parsing, dispatch and encoding without a socket, so the expected
  // strings below are the exact bytes of a reply, line feed included.
  const auto reply = [&](std::string_view line) {
    return encode_message(reply_for_line(line, [&](const ordered_json& r) { return d.dispatch(r); }));
  };
  struct Case {
    std::string line;
    std::string reply;
  };
  // The top_k cases show the conversion: absent gives 10, 3.9 is cut to 3, and the string "5"
  // becomes 5. Op names are case-sensitive, so "Ping" is unknown, and a missing op is reported as
  // None.
  const std::vector<Case> cases = {
      {R"({"id": 1, "op": "ping"})", "{\"id\": 1, \"ok\": true, \"backend\": \"ltp\"}\n"},
      {R"({"id": 2, "op": "cut_batch", "texts": ["中文", "b"]})",
       "{\"id\": 2, \"results\": [[\"中文\", \"!\"], [\"b\", \"!\"]]}\n"},
      {R"({"id": 3, "op": "tag_batch", "texts": ["x"]})", "{\"id\": 3, \"results\": [[[\"x\", \"NOUN\"]]]}\n"},
      {R"({"id": 4, "op": "tag_batch", "texts": []})", "{\"id\": 4, \"results\": []}\n"},
      {R"({"id": 5, "op": "extract_tags_batch", "texts": ["k"]})", "{\"id\": 5, \"results\": [[\"k\", \"10\"]]}\n"},
      {R"({"id": 6, "op": "extract_tags_batch", "texts": ["k"], "top_k": 3.9})",
       "{\"id\": 6, \"results\": [[\"k\", \"3\"]]}\n"},
      {R"({"id": 7, "op": "extract_tags_batch", "texts": ["k"], "top_k": "5"})",
       "{\"id\": 7, \"results\": [[\"k\", \"5\"]]}\n"},
      {R"({"id": 8, "op": "Ping"})", "{\"id\": 8, \"error\": \"unknown op: 'Ping'\"}\n"},
      {R"({"id": 9})", "{\"id\": 9, \"error\": \"unknown op: None\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply(c.line), c.reply) << c.line;
  // An unknown op is answered with an error but not logged. Only a dispatch that throws writes a
  // record, as the next request shows.
  EXPECT_TRUE(log.lines().empty());

  // A top_k that is no number fails before the backend sees a text, and is logged.
  const std::size_t before = backend.texts().size();
  EXPECT_EQ(reply(R"({"id": 10, "op": "extract_tags_batch", "texts": ["k"], "top_k": "many"})"),
            "{\"id\": 10, \"error\": \"ValueError: invalid literal for int() with base 10: 'many'\"}\n");
  // An unchanged count shows that top_k is converted before the first text is handed over, so a
  // bad value costs no backend work.
  EXPECT_EQ(backend.texts().size(), before);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_THAT(log.records()[0].message, HasSubstr("tokenize-server: dispatch failed"));

  // A failure on the third of five texts: one error reply, no partial results, and
  // the lock is free for the next batch.
  EXPECT_EQ(reply(R"({"id": 11, "op": "cut_batch", "texts": ["a", "b", "fail", "c", "d"]})"),
            "{\"id\": 11, \"error\": \"RuntimeError: backend broke\"}\n");
  // This would hang if the failed batch had kept the dispatcher's lock.
  EXPECT_EQ(reply(R"({"id": 12, "op": "cut_batch", "texts": ["e"]})"), "{\"id\": 12, \"results\": [[\"e\", \"!\"]]}\n");
}

// ---- the serving loop in this process ----------------------------------------------

// serve() on a thread of this process with a stand-in backend, stopped by a real
// SIGTERM to the process (serve holds the signal while it runs).
class InProcessServer {
 public:
  // Returns only once a ping has been answered, so a test can connect, or signal the process,
  // straight away. path_ is built from dir_, which works because members are initialised in the
  // order they are declared.
  explicit InProcessServer(StandIn& backend) : dir_(make_temp_dir()), path_((dir_ / "s.sock").string()) {
    // The thread starts in the body, after all members including status_ are initialised. It
    // captures the backend by reference, so the StandIn must be declared before this object in a
    // test and thus be destroyed after it.
    thread_ = std::thread([this, &backend] { status_ = serve(path_, "ltp", backend.backend()); });
    // A ping answered means the accept loop runs, and so the signal handlers are in.
    const auto until = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const int fd = connect_unix(path_);
      if (fd >= 0) {
        // A connection alone proves little, since the kernel can accept it into the backlog before
        // the server's loop runs. Only an answer shows that the loop is serving.
        const bool ok = send_all(fd, "{\"op\": \"ping\"}\n") && read_line(fd).has_value();
        ::close(fd);
        if (ok) break;
      }
      if (Clock::now() > until) throw std::runtime_error("server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~InProcessServer() {
    // A test that has already called stop() leaves the thread joined. The check then avoids a
    // second SIGTERM, which would reach the process when no serve call is running.
    if (thread_.joinable()) stop();
    fs::remove_all(dir_);
  }
  // Call it at most once per server. The join comes before the read of status_, so the value
  // written by the server thread is complete and the access is no data race.
  int stop() {
    ::kill(::getpid(), SIGTERM);
    thread_.join();
    return status_;
  }
  const std::string& path() const { return path_; }

 private:
  fs::path dir_;
  std::string path_;
  std::thread thread_;
  int status_ = -1;
};

TEST(TokenizeServeTest, PingIsAnsweredWhileAnotherConnectionsBatchRunsAndBatchesNeverMix) {
  rt::log::CaptureSink quiet;
  StandIn backend;
  InProcessServer server(backend);
  Peer slow(server.path());
  // The first text blocks in the backend, so this batch stays in progress until release() while
  // the other connection is tried.
  ASSERT_TRUE(send_all(slow.fd, "{\"id\": 1, \"op\": \"cut_batch\", \"texts\": [\"wait\", \"w2\", \"w3\"]}\n"));
  backend.wait_until_waiting();

  Peer other(server.path());
  EXPECT_EQ(other.ask("{\"id\": 2, \"op\": \"ping\"}\n"), "{\"id\": 2, \"ok\": true, \"backend\": \"ltp\"}\n");
  // Another batch queues behind the running one.
  ASSERT_TRUE(send_all(other.fd, "{\"id\": 3, \"op\": \"cut_batch\", \"texts\": [\"o1\", \"o2\"]}\n"));
  // Gives the second batch time to reach the dispatcher and queue there. If it were slower the
  // test would still pass, but it would check less.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  backend.release();
  EXPECT_EQ(read_line(slow.fd),
            "{\"id\": 1, \"results\": [[\"wait\", \"!\"], [\"w2\", \"!\"], [\"w3\", \"!\"]]}\n");
  EXPECT_EQ(read_line(other.fd), "{\"id\": 3, \"results\": [[\"o1\", \"!\"], [\"o2\", \"!\"]]}\n");
  // The order in which the backend saw the texts proves that batches do not interleave: all three
  // texts of the first batch come before o1 and o2, although the second batch was sent while the
  // first was blocked.
  EXPECT_EQ(backend.texts(), (std::vector<std::string>{"wait", "w2", "w3", "o1", "o2"}));

  // Back to back on one connection, and a last line without a line feed.
  ASSERT_TRUE(send_all(other.fd, "{\"id\": 4, \"op\": \"ping\"}\n[1]\n{\"id\": 5, \"op\": \"ping\"}"));
  ::shutdown(other.fd, SHUT_WR);
  EXPECT_EQ(read_line(other.fd), "{\"id\": 4, \"ok\": true, \"backend\": \"ltp\"}\n");
  // The line [1] is valid JSON but not an object, so there is no id to echo and the reply carries
  // null. The connection survives it, and the ping after it is still answered.
  EXPECT_THAT(read_line(other.fd).value_or(""), HasSubstr("{\"id\": null, \"error\": \"TypeError: "));
  EXPECT_EQ(read_line(other.fd), "{\"id\": 5, \"ok\": true, \"backend\": \"ltp\"}\n");
  // The half-closed connection still gets all its replies, and only then does the server close its
  // side.
  EXPECT_EQ(read_line(other.fd), std::nullopt);

  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(fs::exists(server.path()));
}

TEST(TokenizeServeTest, ShutdownCancelsConnectionsAndDropsTheReplyOfARunningBatch) {
  rt::log::CaptureSink log;
  // The log level is shared by the whole process, so it is saved here and put back once the server
  // has stopped.
  const rt::log::Level level = rt::log::level();
  rt::log::set_level(rt::log::Level::INFO);
  StandIn backend;
  InProcessServer server(backend);
  Peer idle(server.path());
  Peer busy(server.path());
  ASSERT_TRUE(send_all(busy.fd, "{\"id\": 1, \"op\": \"tag_batch\", \"texts\": [\"wait\"]}\n"));
  // The signal must arrive while the batch is inside the backend. Otherwise the batch might not
  // have started, and the test would not cover a drain that has to wait.
  backend.wait_until_waiting();
  // Must be running before stop() is called, because stop() joins a server thread that is itself
  // waiting for this release. The first signal comes at about 0 ms, the second at 200 ms and the
  // release at 400 ms.
  std::thread release([&] {
    // A second signal during the drain is only logged.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    backend.release();
  });
  // serve returns only after the running batch ended; its reply never goes out.
  EXPECT_EQ(server.stop(), 0);
  release.join();
  rt::log::set_level(level);
  EXPECT_EQ(read_line(idle.fd), std::nullopt);
  EXPECT_EQ(read_line(busy.fd), std::nullopt);
  int signal_lines = 0;
  for (const auto& r : log.records()) signal_lines += r.message == "tokenize-server: signal 15 received, draining";
  // One line comes from the signal sent by stop() and one from the release thread.
  EXPECT_EQ(signal_lines, 2);
}

// ---- the program as a second process -------------------------------------------------

std::string kavri_binary() { return std::string(KAVRI_BINARY_DIR) + "/bin/kavri"; }

// Real models trained once for the suite, a private home, and downloads pointed
// at a closed port.
class TokenizeServerProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Held by pointer so that the suite decides when it is created and freed. The tests share
    // these models and only read them, since training them for each test would be slow.
    models_ = new fs::path(make_temp_dir());
    ltp_extension::perceptron::CWSModel::train(test_support::ltp_corpus_words(), 10).save(*models_ / "cws_model.bin");
    ltp_extension::perceptron::POSModel::train(test_support::ltp_corpus(), 10).save(*models_ / "pos_model.bin");
  }
  static void TearDownTestSuite() {
    fs::remove_all(*models_);
    delete models_;
  }
  void SetUp() override {
    root_ = make_temp_dir();
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    // started_ holds only children that wait_exit has not reaped. A pid already reaped could
    // belong to another process by now, so it must not be signalled here.
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    // Gives the owner full access again before the removal. Both calls take an error code, so a
    // failed clean-up does not throw out of TearDown.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // This is the complete environment of the server. Nothing is inherited from the test process, so
  // settings of the machine or of the user running the tests cannot change the result.
  std::vector<std::string> environment(const fs::path& models) const {
    return {"HOME=" + (root_ / "home").string(), "KAVRI_LTP_MODEL_DIR=" + models.string(),
            "HF_ENDPOINT=http://127.0.0.1:1", "PATH=/usr/bin:/bin"};
  }

  // Starts `kavri [pre...] tokenize-server args...` with standard error in err.log.
  // through_parent: under an intermediate process (its pid is returned in
  // parent_pid) that does nothing but wait, so that the test can kill it.
  pid_t start(const std::vector<std::string>& args, const std::vector<std::string>& pre = {},
              std::optional<fs::path> models = std::nullopt, pid_t* parent_pid = nullptr) {
    std::vector<std::string> argv{kavri_binary()};
    argv.insert(argv.end(), pre.begin(), pre.end());
    argv.emplace_back("tokenize-server");
    argv.insert(argv.end(), args.begin(), args.end());
    // Must stay alive until the exec, because the pointer arrays below refer into these strings,
    // as they do into argv.
    const std::vector<std::string> env = environment(models.value_or(*models_));
    std::vector<char*> av, ev;
    // The arrays are built before the fork because allocating memory in the child is not
    // async-signal-safe: another thread may have held the allocator's lock at the moment of the
    // fork.
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
    av.push_back(nullptr);
    ev.push_back(nullptr);
    // O_APPEND lets several servers of one test write to the same log, so err_log() returns the
    // output of all of them. The descriptor closes on exec, but its dup2 copy on standard error
    // does not.
    const int err = ::open((root_ / "err.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int pids[2];
    // Carries the server's pid back from the intermediate process, which is the only one to learn
    // it from its own fork.
    if (::pipe2(pids, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls until exec.
      const auto exec_server = [&] {
        ::dup2(err, STDERR_FILENO);
        ::execve(av[0], av.data(), ev.data());
        ::_exit(127);
      };
      if (parent_pid == nullptr) exec_server();
      const pid_t server = ::fork();
      if (server == 0) exec_server();
      [[maybe_unused]] const ssize_t n = ::write(pids[1], &server, sizeof server);
      // The intermediate process must stay alive, since its death is the event the server watches
      // for.
      for (;;) ::pause();
    }
    ::close(err);
    ::close(pids[1]);
    pid_t server = child;
    if (parent_pid != nullptr) {
      *parent_pid = child;
      // A short read means that the intermediate process ended before it could report a pid.
      if (::read(pids[0], &server, sizeof server) != sizeof server) throw std::runtime_error("no server pid");
    }
    ::close(pids[0]);
    // With an intermediate process only that process is recorded, not the server. TearDown
    // therefore ends such a server indirectly, by killing its parent.
    started_.push_back(child);
    return server;
  }

  // The exit status of a child, or nullopt when it is still running after timeout.
  std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto until = Clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        std::erase(started_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Waits until a server at path answers the real client's probe.
  static void wait_ready(const std::string& path) {
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!tokenize_client::probe_remote(path)) {
      if (Clock::now() > until) throw std::runtime_error("server at " + path + " never answered");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::string err_log() const { return read_all((root_ / "err.log").string()); }

  fs::path root_;
  std::vector<pid_t> started_;
  static fs::path* models_;
};
fs::path* TokenizeServerProcessTest::models_ = nullptr;

// Uses lstat, so a symbolic link is reported as itself. A missing file gives 0, which matches no
// file type and so fails the socket checks.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

TEST_F(TokenizeServerProcessTest, TheClientReachesTheServerWhichEndsWhenItsParentDies) {
  // This process adopts the orphaned server, so its parent pid changes to ours
  // (not 1) and its exit status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A destructor does the reset because a failed ASSERT returns early, and the setting would
  // otherwise leak into later tests of this process.
  struct Reset {
    ~Reset() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } reset;

  const fs::path sock = root_ / "home" / "run" / "deep" / "t.sock";
  pid_t parent = 0;
  // No shell is involved, so the server itself has to expand the tilde, using the HOME from
  // environment().
  const pid_t server = start({"--socket", "~/run/deep/t.sock"}, {}, std::nullopt, &parent);
  wait_ready(sock.string());

  // Under the home directory; missing directories are made owner-only, and the
  // socket is the user's alone.
  EXPECT_EQ(mode_of(root_ / "home" / "run") & 07777, 0700u);
  EXPECT_EQ(mode_of(root_ / "home" / "run" / "deep") & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
  EXPECT_EQ(mode_of(sock) & 07777, 0600u);

  tokenize_client::RemoteSegmentationProvider remote(sock.string());
  EXPECT_EQ(remote.cut_batch({"我爱北京天安门。", "他爱hello北京"}),
            (std::vector<std::vector<std::string>>{{"我", "爱", "北京", "天安门"}, {"他", "爱", "hello", "北京"}}));
  EXPECT_EQ(remote.tag("我爱北京天安门。"), (std::vector<std::pair<std::string, std::string>>{
                                                {"我", "PRON"}, {"爱", "VERB"}, {"北京", "PROPN"}, {"天安门", "PROPN"}}));
  EXPECT_EQ(remote.extract_tags("我爱北京天安门。", 1).size(), 1u);

  // The facade's ltp route reaches the server too, never the models of this process.
  {
    config::test_support::ProcessEnvGuard env;
    ::setenv("KAVRI_TOKENIZE_SOCKET", sock.c_str(), 1);
    const auto previous_route = segmentation::detail::set_remote_route(std::nullopt);
    // Every in-process function throws, so if the facade fell back to local segmentation the test
    // would fail and not pass with the same tokens.
    const auto previous_backend = segmentation::detail::set_ltp_backend(segmentation::detail::LtpBackend{
        [](std::string_view) -> std::vector<std::string> { throw rt::RuntimeError("in process"); },
        [](std::string_view) -> std::vector<segmentation::TagPair> { throw rt::RuntimeError("in process"); },
        [](std::string_view, int) -> std::vector<std::string> { throw rt::RuntimeError("in process"); },
        [] { throw rt::RuntimeError("in process"); }});
    // A provider cached by earlier code could bypass the replaced functions and the new route, so
    // it is dropped before cut() picks one.
    segmentation::detail::invalidate_ltp_provider_cache();
    tokenize_client::install_remote_route();
    config::Settings ltp;
    ltp.nlp_backend = "ltp";
    EXPECT_EQ(segmentation::cut("他爱hello北京", &ltp), (std::vector<std::string>{"他", "爱", "hello", "北京"}));
    // Dropped again before the old state is put back, so that no later test keeps a provider tied
    // to this server's socket.
    segmentation::detail::invalidate_ltp_provider_cache();
    segmentation::detail::set_ltp_backend(previous_backend);
    segmentation::detail::set_remote_route(previous_route);
  }

  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  // Reaps the parent, which also makes sure that it is gone before the server's reaction is timed.
  ASSERT_EQ(wait_exit(parent), 128 + SIGKILL);
  const auto start_wait = Clock::now();
  // The server was a grandchild, and waitpid works on it only because this process adopted it. The
  // 5 second wait is generous so that a slow exit shows up as a failed time check below and not as
  // a missing status.
  EXPECT_EQ(wait_exit(server, std::chrono::seconds(5)), 0);
  EXPECT_LT(Clock::now() - start_wait, std::chrono::milliseconds(2500));
  EXPECT_THAT(err_log(), HasSubstr(fmt::format("tokenize-server: parent pid changed ({} -> {}), exiting", parent,
                                               ::getpid())));
  // The immediate exit leaves the socket file; the next server takes the path over.
  EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
  // Drops the client's old connection so that the probe has to connect anew. The file is still
  // there but nobody listens on it, and the probe must report that as no server.
  tokenize_client::detail::reset_client(sock.string());
  EXPECT_FALSE(tokenize_client::probe_remote(sock.string()));
  const pid_t next = start({"--socket", sock.string()});
  wait_ready(sock.string());
  EXPECT_EQ(mode_of(sock) & 07777, 0600u);
  ::kill(next, SIGTERM);
  EXPECT_EQ(wait_exit(next), 0);
  // Unlike the exit after a parent's death, a stop by SIGTERM removes the socket file.
  EXPECT_FALSE(fs::exists(sock));
  tokenize_client::detail::reset_client(sock.string());
}

TEST_F(TokenizeServerProcessTest, SigtermDrainsInOrderAndUnlinksOnlyTheSocketItBound) {
  const fs::path sock = root_ / "t.sock";
  const pid_t server = start({"--socket", sock.string()}, {"-v"});
  wait_ready(sock.string());
  // The probe's connection is gone before the two below are counted.
  tokenize_client::detail::reset_client(sock.string());
  // Waits for the server to log that the probe's connection ended. Otherwise that connection could
  // still be counted, and the shutdown line would say active=3.
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       err_log().find("tokenize-server: client disconnected uds") == std::string::npos;) {
    ASSERT_LT(Clock::now(), until);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Peer a(sock.string());
  Peer b(sock.string());
  // The answered pings prove that the server has taken up both connections. After connect alone
  // they might still sit in the backlog and be missing from active=2.
  EXPECT_EQ(a.ask("{\"id\": 1, \"op\": \"ping\"}\n"), "{\"id\": 1, \"ok\": true, \"backend\": \"ltp\"}\n");
  EXPECT_EQ(b.ask("{\"id\": 2, \"op\": \"ping\"}\n"), "{\"id\": 2, \"ok\": true, \"backend\": \"ltp\"}\n");
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0);
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_EQ(read_line(a.fd), std::nullopt);
  EXPECT_EQ(read_line(b.fd), std::nullopt);

  const std::string log = err_log();
  std::size_t at = 0;
  for (const char* line :
       {"tokenize-server: listening on ", "tokenize-server: signal 15 received, draining",
        "tokenize-server: main wait returned", "tokenize-server: shutdown \u2014 active=2",
        "tokenize-server: closing server", "tokenize-server: unlinking socket", "tokenize-server: shutdown complete"}) {
    // Each search starts where the previous line was found, so the list checks the order of the
    // shutdown steps as well as their presence.
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found;
  }

  // A path that names another file by the time of the shutdown is left alone.
  const pid_t second = start({"--socket", sock.string()});
  wait_ready(sock.string());
  tokenize_client::detail::reset_client(sock.string());
  // The listening socket keeps its identity under the new name, while the old path now holds a
  // different file. A server that unlinked by name alone would delete that file.
  fs::rename(sock, root_ / "moved.sock");
  test_support::write_file(sock.string(), "someone else's file");
  ::kill(second, SIGTERM);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_EQ(read_all(sock.string()), "someone else's file");
  EXPECT_THAT(err_log(), HasSubstr("is no longer the socket this server bound; left in place"));
}

TEST_F(TokenizeServerProcessTest, RefusesToUnlinkWhatIsNotItsOwnStaleSocket) {
  const fs::path sock = root_ / "t.sock";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"regular file", [&] { test_support::write_file(sock.string(), "data"); }, "not a socket"},
      {"directory", [&] { fs::create_directory(sock); }, "not a socket"},
      {"another user's socket",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         sock.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
         // Giving a file to another user needs root. The socket is already stale here, because
         // closing the descriptor leaves the file behind, so ownership is the only reason left to
         // refuse it.
         ASSERT_EQ(::lchown(sock.c_str(), NOBODY, NOBODY), 0);
       },
       "owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // The mode includes the file type, so the comparison after the run also notices a file that
    // was replaced by a socket.
    const mode_t before = mode_of(sock);
    const pid_t server = start({"--socket", sock.string()});
    EXPECT_EQ(wait_exit(server), 2);
    EXPECT_THAT(err_log(), HasSubstr("tokenize-server: cannot remove stale socket " + sock.string() + ": " + c.reason));
    EXPECT_EQ(mode_of(sock), before);
    // Clears the path for the next case, which creates its own kind of file under the same name.
    fs::remove_all(sock);
  }
}

TEST_F(TokenizeServerProcessTest, RefusesASocketDirectoryOfAnotherUserOrOpenToOthers) {
  struct Case {
    std::string name;
    uid_t owner;
    fs::perms perms;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another user's", NOBODY, fs::perms::owner_all, "is owned by another user (uid 65534)"},
      {"world-writable", ::geteuid(), fs::perms::all, "is writable by group or others (mode 0777)"},
      {"group-writable", ::geteuid(), fs::perms::owner_all | fs::perms::group_write,
       "is writable by group or others (mode 0720)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The position in the vector numbers the directories d-0 to d-2, so each case has its own and
    // its error line cannot be confused with that of another case.
    const fs::path dir = root_ / ("d-" + std::to_string(&c - cases.data()));
    fs::create_directory(dir);
    // Set after the creation because the umask would remove bits from the mode passed to mkdir.
    // The group case is 0700 plus 0020, hence the 0720 in the message.
    fs::permissions(dir, c.perms);
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    const pid_t server = start({"--socket", (dir / "t.sock").string()});
    EXPECT_EQ(wait_exit(server), 5);
    EXPECT_THAT(err_log(), HasSubstr("socket directory " + dir.string() + " " + c.reason));
    // The refusal must come before anything is created, so neither a socket nor a helper file may
    // remain.
    EXPECT_TRUE(fs::is_empty(dir));
  }
}

TEST_F(TokenizeServerProcessTest, AnEndlessRequestLineDropsOnlyItsConnection) {
  const fs::path sock = root_ / "t.sock";
  const pid_t server = start({"--socket", sock.string()});
  wait_ready(sock.string());
  tokenize_client::detail::reset_client(sock.string());
  Peer bystander(sock.string());

  // Exactly the limit before the line feed is still a request.
  const std::string head = "{\"id\": 1, \"op\": \"ping\", \"pad\": \"";
  // The padding is the limit less the head and the 2 closing characters, so the whole line is
  // exactly the limit long and the line feed comes on top.
  std::string longest = head + std::string(MAX_NDJSON_LINE_BYTES - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), MAX_NDJSON_LINE_BYTES);
  Peer full(sock.string());
  EXPECT_EQ(full.ask(longest + "\n"), "{\"id\": 1, \"ok\": true, \"backend\": \"ltp\"}\n");

  // A peer that never ends its line is cut off once it passes the limit, without a
  // reply; the server never buffers beyond it.
  Peer endless(sock.string());
  // With a limit of 16777216 bytes, 16 chunks of 1 MiB fill it exactly. The loop's own bound of 64
  // times the limit only stops the test from running forever if the server kept reading.
  const std::string chunk(1 << 20, 'y');
  std::size_t sent = 0;
  while (sent < 64 * MAX_NDJSON_LINE_BYTES && send_all(endless.fd, chunk)) sent += chunk.size();
  // The count may exceed the limit because socket buffers take bytes the server never reads, so
  // the test allows up to twice the limit.
  EXPECT_LT(sent, 2 * MAX_NDJSON_LINE_BYTES);
  EXPECT_EQ(read_line(endless.fd), std::nullopt);
  // This connection was opened before the flood and still works, so only the offending one was
  // dropped.
  EXPECT_EQ(bystander.ask("{\"id\": 2, \"op\": \"ping\"}\n"), "{\"id\": 2, \"ok\": true, \"backend\": \"ltp\"}\n");
  EXPECT_THAT(err_log(), HasSubstr("request line longer than 16777216 bytes"));
  ::kill(server, SIGTERM);
  EXPECT_EQ(wait_exit(server), 0);
}

TEST_F(TokenizeServerProcessTest, AbsentModelsEndTheStartBeforeTheSocketIsTouched) {
  const fs::path empty = root_ / "no-models";
  const fs::path sock = root_ / "sub" / "t.sock";
  // The model directory does not exist and the download endpoint points at a closed port, so the
  // models can come from neither place.
  const pid_t server = start({"--socket", sock.string()}, {}, empty);
  EXPECT_EQ(wait_exit(server), 5);
  EXPECT_THAT(err_log(), HasSubstr("Failed to obtain LTP/legacy models in " + empty.string()));
  EXPECT_FALSE(fs::exists(root_ / "sub"));
}

TEST_F(TokenizeServerProcessTest, UsageErrors) {
  // The cases are a missing required option, a backend outside the allowed choices, and --sock,
  // which must not be accepted as a short form of --socket.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--socket", (root_ / "t.sock").string(), "--backend", "jieba"}, {"--sock", "x"}}) {
    const pid_t server = start(args);
    EXPECT_EQ(wait_exit(server), 2) << ::testing::PrintToString(args);
  }
  // All three runs append to one err.log, so the messages can be checked together after the loop.
  EXPECT_THAT(err_log(), HasSubstr("the following arguments are required: --socket"));
  EXPECT_THAT(err_log(), HasSubstr("invalid choice: 'jieba'"));
  EXPECT_FALSE(fs::exists(root_ / "t.sock"));
}

// ---- the client refuses a server of another user -------------------------------------

// A forked child of this test, killed and reaped however the test ends.
struct ChildGuard {
  pid_t pid;
  ~ChildGuard() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(TokenizeClientOwnershipTest, RefusesASocketOrAServerOfAnotherUser) {
  const fs::path dir = make_temp_dir();
  // mkdtemp made the directory 0700. The child drops to another user before it binds, so it needs
  // write access here to create the socket file.
  fs::permissions(dir, fs::perms::all);
  const std::string path = (dir / "t.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  // The groups and the gid are dropped before the uid, because after setuid the process no longer
  // has the right to change them. The exit codes 3 and 4 tell a failed drop from a failed bind or
  // listen.
  if (child == 0) {
    // A listener running as another user, answering every ping.
    if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    for (std::size_t i = 0; i < path.size(); ++i) addr.sun_path[i] = path[i];
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(4);
    // Sent only after listen has succeeded, so once the parent has read this byte a connect to the
    // path cannot come too early.
    [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
    const char reply[] = "{\"id\": 1, \"ok\": true, \"backend\": \"ltp\"}\n";
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[256];
      // The length leaves out the terminating null, which is not part of the protocol. Each
      // connection gets one reply and is then closed.
      if (c >= 0 && ::read(c, buf, sizeof buf) > 0) n = ::write(c, reply, sizeof reply - 1);
      if (c >= 0) ::close(c);
    }
  }
  const ChildGuard guard{child};
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so if the child exits early this read returns 0 and
  // the assertion fails, where it would otherwise block.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  rt::log::CaptureSink quiet;
  tokenize_client::RemoteSegmentationProvider remote(path);
  try {
    remote.ensure_loaded();
    ADD_FAILURE() << "a socket of another user was used";
  } catch (const tokenize_client::RemoteUnavailable& e) {
    EXPECT_EQ(e.message(), "tokenize socket not owned by this user: " + path);
  }
  // The file made ours, the listener is still someone else's.
  ASSERT_EQ(::lchown(path.c_str(), ::geteuid(), ::getegid()), 0);
  try {
    remote.ensure_loaded();
    ADD_FAILURE() << "a server of another user was used";
  } catch (const tokenize_client::RemoteUnavailable& e) {
    // The uid in this message is that of the listening process, because the file now belongs to
    // this user. Checking the file alone would have let this server through.
    EXPECT_EQ(e.message(), "tokenize-server runs as another user (uid 65534): " + path);
  }
  EXPECT_FALSE(tokenize_client::probe_remote(path));
  fs::remove_all(dir);
}

TEST(TokenizeClientOwnershipTest, AnEndlessReplyLineIsACorruptedStreamNotABuffer) {
  const fs::path dir = make_temp_dir();
  const std::string path = (dir / "t.sock").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  // Allocated before the fork, so the child only reads memory that already exists.
  std::vector<char> chunk(1 << 20, 'z');
  const pid_t child = ::fork();
  if (child == 0) {
    // A server process that answers every request with a line that never ends.
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      // Sends until the client closes the connection, then goes back to accept, so a retry by the
      // client meets the same endless line.
      while (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(c);
    }
  }
  const ChildGuard guard{child};
  ::close(fd);
  rt::log::CaptureSink log;
  tokenize_client::RemoteSegmentationProvider remote(path);
  try {
    remote.cut_batch({"x"});
    ADD_FAILURE() << "an endless reply was accepted";
  } catch (const tokenize_client::RemoteUnavailable& e) {
    // The limit of 134217728 bytes is 128 of the 1 MiB chunks, so the client gives up soon after
    // that many have arrived without a line feed.
    EXPECT_EQ(e.message(), "tokenize-server stream corrupted: reply line longer than 134217728 bytes");
  }
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "tokenize-client: bad response (attempt 1): reply line longer than 134217728 bytes");
  // Clears the client's state for this path before the directory goes, so that nothing carries
  // over into later tests.
  tokenize_client::detail::reset_client(path);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavri::tokenize_server
