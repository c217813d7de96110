// Test support: run a piece of a test as a user whom file modes bind. A test
// process running as root reads a file of mode 000 anyway, so the body then runs
// in a forked child that has handed `tree` to nobody and become nobody.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace kavri::test_support {

inline constexpr uid_t NOBODY = 65534;

// Runs `body` in a forked child (as nobody when this process is root, after
// handing every entry of `tree` to nobody) and returns the text it returned, or
// "child failed: ..." when it raised or died.
inline std::string run_unprivileged(const std::filesystem::path& tree, const std::function<std::string()>& body) {
  if (::geteuid() == 0) {
    ::lchown(tree.c_str(), NOBODY, NOBODY);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
      ::lchown(entry.path().c_str(), NOBODY, NOBODY);
    }
  }
  int fds[2];
  if (::pipe(fds) != 0) return "child failed: no pipe";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    int code = 0;
    try {
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
        out = "child failed: cannot become nobody";
        code = 1;
      } else {
        out = body();
      }
    } catch (const std::exception& e) {
      out = std::string("child failed: ") + e.what();
      code = 1;
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child failed: died";
  return out;
}

}  // namespace kavri::test_support
