// The model download against a server on 127.0.0.1 that trickles its body: the
// idle limit never fires, so only the overall deadline (or an interrupt) ends it,
// and nothing of the partial file may stay behind.
#include "kavri/text/ltp_extension/hub.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/deadline.h"
#include "kavri/rt/interrupt.h"
#include "local_http_server.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace hub = kavri::ltp_extension::hub;
namespace interrupt = kavri::rt::interrupt;
using kavri::rt::deadline::Deadline;
using kavri::test_support::LocalHttpServer;
using Clock = std::chrono::steady_clock;

// Announces a large body and sends one byte of it every 100 ms.
void trickle(int fd, const std::string&, LocalHttpServer& self) {
  LocalHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n");
  while (!self.stopping()) {
    LocalHttpServer::send_all(fd, "x");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(HubDownload, GivesUpOnATricklingServerAndLeavesNoPartialFile) {
  struct Case {
    const char* name;
    std::optional<Deadline> deadline;
    std::function<void()> during;  // runs on another thread while the download trickles
    bool expect_interrupt;
  };
  const std::vector<Case> cases = {
      {"the caller's deadline", Deadline::after(0.8), nullptr, false},
      {"an interrupt", std::nullopt,
       [] {
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         interrupt::request();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interrupt::detail::reset_for_tests();
    kavri::test_support::TempTree models("kavri-hub");
    LocalHttpServer server(trickle);
    ::setenv("HF_ENDPOINT", server.endpoint().c_str(), 1);
    std::thread side;
    if (c.during) side = std::thread(c.during);
    const auto start = Clock::now();
    try {
      hub::hf_hub_download("LTP/legacy", "cws_model.bin", models.root().string(), c.deadline);
      ADD_FAILURE() << "the download finished";
    } catch (const kavri::rt::TimeoutError&) {
      EXPECT_FALSE(c.expect_interrupt);
    } catch (const kavri::rt::KeyboardInterrupt&) {
      EXPECT_TRUE(c.expect_interrupt);
    }
    if (side.joinable()) side.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(entries(models.root()), std::vector<std::string>{});
    ::unsetenv("HF_ENDPOINT");
  }
  interrupt::detail::reset_for_tests();
}

}  // namespace
