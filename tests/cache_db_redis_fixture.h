// A real redis-server for tests: started as a child on a Unix socket in a
// private temporary directory, with persistence off, and stopped by its pid.
//
//   RedisServer server;                    // waits until the socket answers PING
//   server.url()                           // "unix:///tmp/kavri-redis-XXXXXX/r.sock"
//   RedisServer locked({"--requirepass", "secret"});
//   server.stop();                         // SIGTERM to its group, then SIGKILL
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavri/rt/process.h"

namespace kavri::testing {

class RedisServer {
 public:
  static constexpr const char* PROGRAM = "/usr/bin/redis-server";

  explicit RedisServer(std::vector<std::string> extra_args = {}) : extra_args_(std::move(extra_args)) {
    char templ[] = "/tmp/kavri-redis-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    try {
      start();
    } catch (...) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      throw;
    }
  }

  ~RedisServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // A TCP port on the loopback that was free a moment ago, for --port or
  // --tls-port (the server binds it a little later).
  static int free_tcp_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("no free TCP port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::string socket_path() const { return (dir_ / "r.sock").string(); }
  // The socket URL, with an optional "user:password@" part in the authority.
  std::string url(const std::string& userinfo = "", const std::string& query = "") const {
    std::string out = "unix://";
    if (!userinfo.empty()) out += userinfo + "@";
    out += socket_path();
    if (!query.empty()) out += "?" + query;
    return out;
  }
  pid_t pid() const { return child_.pid(); }
  bool running() const { return running_; }

  // (Re)starts the server with the same arguments and waits until it answers.
  void start() {
    if (running_) return;
    rt::process::SpawnOptions options;
    options.argv = {PROGRAM,          "--port",         "0",    "--unixsocket", socket_path(), "--unixsocketperm",
                    "700",            "--save",         "",     "--appendonly", "no",          "--dir",
                    dir_.string(),    "--daemonize",    "no"};
    options.argv.insert(options.argv.end(), extra_args_.begin(), extra_args_.end());
    options.stdin_mode = rt::process::Stdio::devnull();
    options.stdout_mode = rt::process::Stdio::devnull();
    options.stderr_mode = rt::process::Stdio::devnull();
    child_ = rt::process::spawn(options);
    running_ = true;
    wait_until_answering();
  }

  void stop() {
    if (!running_) return;
    child_.terminate_group(5.0);
    running_ = false;
    std::error_code ec;
    std::filesystem::remove(socket_path(), ec);
  }

 private:
  // Any reply to PING counts: a server with a password answers "-NOAUTH".
  bool answers_ping() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = socket_path();
    std::memcpy(addr.sun_path, path.data(), path.size());
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char ping[] = "*1\r\n$4\r\nPING\r\n";
      if (::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof ping - 1)) {
        pollfd p{fd, POLLIN, 0};
        char c = 0;
        ok = ::poll(&p, 1, 1000) == 1 && ::recv(fd, &c, 1, 0) == 1 && (c == '+' || c == '-');
      }
    }
    ::close(fd);
    return ok;
  }

  void wait_until_answering() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers_ping()) return;
      if (auto status = child_.poll_exit()) {
        running_ = false;
        throw std::runtime_error("redis-server exited during start-up");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    throw std::runtime_error("redis-server did not answer within 10 s");
  }

  std::vector<std::string> extra_args_;
  std::filesystem::path dir_;
  rt::process::Child child_;
  bool running_ = false;
};

}  // namespace kavri::testing
